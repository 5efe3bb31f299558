// One console screen buffer: created or adopted, made the console's active
// buffer, written with formatted text, and able to take the process's
// standard output and error (the handles and the C runtime's streams) for
// as long as it is redirected.
//
// The object owns its handle. Writes (Write, WriteFormat and the insertion
// operators) are serialised by an output lock; the other operations take no
// lock and belong to the owner's thread.
#pragma once
#include "dvBase.h"
#include "dvHandle.h"
#include "dvSync.h"
#include <atl.h>
#include <stdarg.h>
#include <stdio.h>

namespace dvLib {

class CConsole;

class CConsoleScreenBuffer {
    DV_DECLARE_ALLOCATORS();

public:
    // The size of the C runtime's stream record that redirection swaps.
    enum { StreamRecordSize = 48 };

    CConsoleScreenBuffer();
    // Adopts the handle; a handle that cannot be adopted leaves the object
    // empty.
    explicit CConsoleScreenBuffer(HANDLE buffer);
    virtual ~CConsoleScreenBuffer();

    // A new text-mode buffer of the process's console. inputMode (when not 0)
    // is added to the buffer's mode; info (optional) gives its size,
    // attribute and window, applied in that order. A failure after the
    // creation closes the buffer again.
    BOOL Create(DWORD inputMode, const CONSOLE_SCREEN_BUFFER_INFO* info, const wchar_t* title);
    // Closes what is held and owns the handle from now on; TRUE if it is valid.
    BOOL Attach(HANDLE buffer);
    // Gives the handle up without closing it (the standard handles and
    // streams are restored first if redirected).
    HANDLE Detach();
    // Takes the other buffer's handle, leaving the other empty.
    BOOL TakeOver(CConsoleScreenBuffer& other);
    // Restores any redirection, then closes the handle.
    BOOL Close();
    BOOL IsValid() const;
    HANDLE GetHandle() const;
    // The handle is the process's current standard output handle.
    BOOL IsStdOutput() const;

    // TRUE: the process's standard output and error handles and the C
    // runtime's stdout and stderr (and so the standard stream objects that
    // write through them) go to this buffer. FALSE: back to what they were.
    BOOL RedirectStdHandles(bool redirect);

    // Makes this the console's active buffer; with a console given, the
    // console's title becomes this buffer's title.
    BOOL Activate(CConsole* console);

    // The title is only stored here; Activate shows it.
    BOOL SetTitle(const wchar_t* title);
    const CStringW& GetTitle() const;

    // Blanks every cell with the current attribute; the cursor goes to (0,0).
    BOOL Clear();
    // Writes at the cursor without moving it, in the attribute given.
    BOOL WriteAt(const wchar_t* text, WORD attribute);
    // Coordinates are {x, y}; setters use the low 16 bits of each.
    BOOL GetCursorPosition(int position[2]) const;
    BOOL SetCursorPosition(const int position[2]);
    BOOL GetSize(int size[2]) const;
    BOOL SetSize(const int size[2]);
    // The attribute of text written from now on; with wholeBuffer also of
    // every cell already there.
    BOOL SetColour(WORD attribute, bool wholeBuffer);
    BOOL SetCursorVisible(bool visible);
    BOOL IsCursorVisible() const;

    // printf-style wide formatting ("%s" is wide text), written at the
    // cursor; the two are one operation under two names. TRUE when at least
    // one character was written: an empty result answers FALSE.
    BOOL Write(const wchar_t* format, ...);
    BOOL WriteFormat(const wchar_t* format, ...);
    CConsoleScreenBuffer& operator<<(long value);
    CConsoleScreenBuffer& operator<<(double value);
    CConsoleScreenBuffer& operator<<(unsigned long value);
    CConsoleScreenBuffer& operator<<(wchar_t value);
    CConsoleScreenBuffer& operator<<(const wchar_t* text);

private:
    CConsoleScreenBuffer(const CConsoleScreenBuffer&) = delete;
    CConsoleScreenBuffer& operator=(const CConsoleScreenBuffer&) = delete;

    BOOL WriteV(const wchar_t* format, va_list args);

    CHandle m_buffer;
    CStringW m_strTitle;
    // What redirection replaced: INVALID_HANDLE_VALUE and zero records when
    // nothing is saved.
    HANDLE m_hSavedStdOutput;
    HANDLE m_hSavedStdError;
    BYTE m_abSavedStdOutput[StreamRecordSize];
    BYTE m_abSavedStdError[StreamRecordSize];
    CCriticalSection m_outputLock;
    // The runtime stream whose record stdout and stderr carry while
    // redirected. It is opened on a duplicate of the buffer handle and
    // closed after the restore, so neither the buffer handle nor the
    // standard ones are closed with it.
    FILE* m_pStream;
};

} // namespace dvLib
