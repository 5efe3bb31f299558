// The process's text console: made or attached, its standard input taken
// over, and its input events and control events turned into virtual calls.
//
// CConsole is a thread: while the console is open it waits on the console's
// input queue and hands each record to OnKeyEvent, OnMouseEvent and the
// others. Control events (Ctrl+C, Ctrl+Break, closing the window, log-off,
// shutdown) arrive on a thread of the system's and reach the newest console
// object of the process through a static handler. A subclass answers them;
// the defaults let the system end the process.
//
// CMultiConsole shows one of several screen buffers, each registered under a
// virtual-key code: the left Ctrl key with that key makes the buffer the
// active one and its title the console's.
#pragma once
#include "dvConsoleScreenBuffer.h"
#include "dvModule.h"
#include "dvSync.h"
#include "dvThread.h"
#include <map>

namespace dvLib {

class CConsole : public CThread {
    DV_DECLARE_ALLOCATORS();

public:
    // The size of the C runtime's stream record that Open swaps for stdin.
    enum { StreamRecordSize = 48 };

    // The newest console object is the one control events reach.
    CConsole();
    // Closes the console; control events stop reaching this object. A
    // subclass whose virtuals use its own members closes in its own
    // destructor, before those members go: the input thread calls them.
    virtual ~CConsole();

    // A new console for the process, replacing whatever console it had.
    // inputMode (when not 0) is added to the console's input mode.
    BOOL Create(DWORD inputMode);
    // The process's own console when it has one (never freed by Close), else
    // the console of process processId (ATTACH_PARENT_PROCESS: the parent's).
    BOOL Attach(DWORD processId, DWORD inputMode);
    // Stops the input thread, removes the control handler, gives the
    // standard input back and frees a console this object made or attached.
    // Every step runs; FALSE when one of them failed.
    BOOL Close();

    // Stores the text and makes it the console's title.
    BOOL SetTitle(const wchar_t* title);
    // The console's title read back, whatever its length; empty without a
    // console window.
    const CStringW& GetTitle();

    static BOOL HasConsoleWindow();
    HANDLE GetInputHandle() const;
    // The standard output's screen information taken when the console was
    // opened; zero when closed or when the output was not a console.
    const CONSOLE_SCREEN_BUFFER_INFO& GetScreenBufferInfo() const;
    BOOL IsOpen() const;

    // What the system calls for a control event; forwards it to the
    // process's console object. FALSE (not handled) when there is none.
    static BOOL WINAPI ControlHandler(DWORD ctrlType);

protected:
    // The input loop: reads the console's input until the stop flag is set.
    DWORD Run() override;
    BOOL InitInstance() override;
    void ExitInstance() override;

    // Dispatches a control event to its virtual; TRUE when it was handled.
    virtual BOOL OnControlEvent(DWORD ctrlType);
    // Alt+F4 pressed (not released) calls OnClose.
    virtual void OnKeyEvent(const KEY_EVENT_RECORD& record);
    virtual void OnMouseEvent(const MOUSE_EVENT_RECORD& record);
    virtual void OnBufferSizeEvent(const WINDOW_BUFFER_SIZE_RECORD& record);
    virtual void OnMenuEvent(const MENU_EVENT_RECORD& record);
    virtual void OnFocusEvent(const FOCUS_EVENT_RECORD& record);
    // FALSE: not handled, so the system's next handler ends the process.
    virtual BOOL OnClose();
    // Each calls OnClose and answers its result.
    virtual BOOL OnCtrlC();
    virtual BOOL OnCtrlBreak();
    virtual BOOL OnLogoff();
    virtual BOOL OnShutdown();

    HANDLE m_hInput;
    CONSOLE_SCREEN_BUFFER_INFO m_screenInfo;
    BOOL m_bConsoleOwned;
    BOOL m_bHandlerInstalled;
    BOOL m_bModeChanged;
    DWORD m_dwSavedInputMode;
    // The runtime's stdin record while the console's stream stands in it;
    // zero when nothing is saved.
    BYTE m_abSavedStdInput[StreamRecordSize];
    CStringW m_strTitle;
    CKernel32Module m_kernel32;
    // The runtime stream on the console input: opened on a duplicate of the
    // standard input handle, so closing it never closes the process's own.
    FILE* m_pInputStream;
    int m_nInputDescriptor;

private:
    CConsole(const CConsole&) = delete;
    CConsole& operator=(const CConsole&) = delete;

    BOOL Open(DWORD inputMode);
    void ReadInput();
};

class CMultiConsole : public CConsole {
    DV_DECLARE_ALLOCATORS();

public:
    CMultiConsole();
    // Empties the map and closes the console.
    virtual ~CMultiConsole();

    // Registers a buffer under a virtual-key code; a key already present
    // keeps its buffer and the call fails. The buffer is not owned: it must
    // stay alive while it is registered.
    BOOL AddScreenBuffer(UINT key, CConsoleScreenBuffer* buffer);
    BOOL RemoveScreenBuffer(UINT key);
    // Empties the map, then closes the console.
    BOOL Close();

protected:
    // The base's handling, then left Ctrl with a registered key activates
    // that key's buffer (pressed or released alike).
    void OnKeyEvent(const KEY_EVENT_RECORD& record) override;

    std::map<UINT, CConsoleScreenBuffer*> m_buffers;
    CCriticalSection m_mapLock;

private:
    CMultiConsole(const CMultiConsole&) = delete;
    CMultiConsole& operator=(const CMultiConsole&) = delete;
};

} // namespace dvLib
