// A thread that owns a hidden top-level window and runs its message loop, so
// that the notifications Windows sends only to top-level windows (the end of
// the session) and the window's own destruction reach a subclass as virtual
// calls. The window is never shown.
//
// Stopping goes through the window: WM_CLOSE destroys it, WM_DESTROY tells
// the subclass (OnDestroy) and posts WM_QUIT, and the loop ends with that
// code (0). Everything that touches the window runs on the object's thread.
#pragma once
#include "dvThread.h"
#include <atomic>

namespace dvLib {

class CMessageWindowThread : public CThread {
    DV_DECLARE_ALLOCATORS();

public:
    // Create waits until the window is made and answers whether it was.
    CMessageWindowThread();
    // Stops the thread without a time limit. From here on the window's
    // messages no longer reach the notifications: a subclass that did not
    // stop the thread in its own destructor is already gone.
    virtual ~CMessageWindowThread();

    // Posts WM_CLOSE to the window, or WM_QUIT to the thread while it runs
    // without one, and sets the stop flag. Any thread.
    void RequestStop() override;

    // Ends an earlier thread of this object, then starts one that registers
    // the window class (unless the process has it already) and makes the
    // window. FALSE for a null or empty name (no thread is started), or when
    // the class or window cannot be made; refused on the object's own thread.
    // As for CThread::Create, whenever it answers FALSE a self-deleting
    // object has been deleted (except when refused on its own thread).
    BOOL Create(const wchar_t* className, const wchar_t* windowName);
    // Stops the thread without a time limit and forgets both names.
    void Cleanup();

protected:
    // The message loop; the exit code is WM_QUIT's wParam.
    DWORD Run() override;
    // Registers the class if needed and makes the window, on the new thread.
    BOOL InitInstance() override;
    // Destroys a window that is left and unregisters a class this object
    // registered. May be called again: what is gone is not touched twice.
    void ExitInstance() override;

    // The window received WM_DESTROY; the thread ends after it.
    virtual void OnDestroy() = 0;
    // The answer to WM_QUERYENDSESSION: whether the session may end.
    virtual BOOL OnQueryEndSession() = 0;
    // WM_ENDSESSION: whether the session ends, and whether that is more than
    // a log-off (the system shuts down or restarts).
    virtual void OnEndSession(BOOL ending, BOOL notLogOff) = 0;
    // The object's window procedure: the three notifications above, the
    // default handling for everything else.
    virtual LRESULT WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    // Null before InitInstance and once the window is destroyed. Other
    // threads read it in RequestStop.
    std::atomic<HWND> m_hWnd;
    // Not 0 only when this object registered the class.
    ATOM m_atomClass;
    CStringW m_strClassName;
    CStringW m_strWindowName;

private:
    CMessageWindowThread(const CMessageWindowThread&) = delete;
    CMessageWindowThread& operator=(const CMessageWindowThread&) = delete;

    static LRESULT CALLBACK StaticWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    // Set by the destructor before it stops the thread.
    std::atomic<bool> m_bEnding;
};

} // namespace dvLib
