// The library's worker thread: a subclass writes Run (and, if it likes,
// InitInstance and ExitInstance); the base starts the Win32 thread, enters
// the requested COM apartment on it, names it for a debugger, tells the
// creator how the start went and stops it through a stop flag, terminating
// it only when a stop with a time limit runs out.
#pragma once
#include "dvHandle.h"
#include "dvKernelSync.h"
#include <atl.h>
#include <atomic>

namespace dvLib {

// How a thread is created and run. Filled through CThread::GetParameters
// before Create; a thread pool copies its template into every worker.
class CThreadParameters {
    DV_DECLARE_ALLOCATORS();

public:
    CThreadParameters();
    // The name cannot be copied when memory runs out: the copy then has an
    // empty name (the failure is recorded and traced), never an exception.
    CThreadParameters(const CThreadParameters& other);
    virtual ~CThreadParameters();
    // Copies the flags; a name that cannot be copied is recorded and traced
    // and the old name kept.
    CThreadParameters& operator=(const CThreadParameters& other);

    // The thread deletes its CThread object when it ends.
    BOOL m_bAutoDelete;
    // CreateThread/ExitThread instead of the C runtime's _beginthreadex.
    BOOL m_bUseWin32Thread;
    // The creator's waits on the thread (start-up, Wait, WaitForStopRequest)
    // keep dispatching window messages.
    BOOL m_bPumpMessages;
    // The apartment the thread enters, a mode of CCoInitialize: 0 the
    // library default, 1 multithreaded, 2 apartment-threaded, 3 none.
    LONG m_nComMode;
    // Create waits until InitInstance has run and answers its result.
    BOOL m_bWaitForStart;
    // Shown by an attached debugger; empty for none.
    CStringA m_strName;
};

class CThread {
    DV_DECLARE_ALLOCATORS();

public:
    // The exit code of a thread that did not start or was terminated.
    enum : DWORD { ExitFailed = 0xFFFFFFFF };

    CThread();
    // Stops the thread without a time limit, unless it deletes itself.
    // Deleted on its own thread (from Run), the object goes at once and the
    // thread then ends without touching it: ExitInstance is not called.
    virtual ~CThread();

    // Asks the thread to end and waits for it; a thread still running when
    // the time is up is terminated (exit code 0xFFFFFFFF) and the answer is
    // FALSE. Called on the thread itself it answers FALSE at once.
    virtual BOOL Stop(DWORD timeout);
    // Releases a suspended thread and sets the stop flag. Any thread.
    virtual void RequestStop();

    CThreadParameters& GetParameters();
    // Stops an earlier run of this object first. Answers FALSE when the
    // thread cannot be made (the system's error left as the thread's last
    // error); with m_bWaitForStart, InitInstance's result. CREATE_SUSPENDED
    // in the flags leaves the thread for Resume to start. Refused on the
    // object's own thread.
    //
    // A self-deleting object (m_bAutoDelete) is the library's from this
    // call on: whenever Create answers FALSE, the object has been deleted by
    // the time it answers (the thread could not be made, or it was made and
    // its start failed: Create then waits for it to end), and the caller
    // must not touch or delete it; when Create answers TRUE, the thread
    // deletes it when it ends. The one exception is a call refused on the
    // object's own thread, which leaves it to that thread.
    BOOL Create(LPSECURITY_ATTRIBUTES security = nullptr, UINT stackSize = 0, DWORD flags = 0);
    // FALSE only when the wait timed out; TRUE when the thread is not running.
    BOOL Wait(DWORD timeout);
    BOOL IsRunning() const;
    BOOL IsStopRequested();
    BOOL WaitForStopRequest(DWORD timeout);
    // The previous suspend count; 0xFFFFFFFF when the thread is not running.
    DWORD Suspend();
    DWORD Resume();
    BOOL SetPriority(int priority);
    int GetPriority() const;
    // Not duplicated: valid while the object holds it.
    HANDLE GetHandle() const;
    DWORD GetThreadId() const;

    // Tells an attached debugger the thread's name (0xFFFFFFFF: the calling
    // thread). Nothing is raised without a debugger.
    static BOOL SetDebuggerThreadName(DWORD threadId, const char* name);

protected:
    // What the thread does; its result is the exit code. It should return
    // once the stop flag is set.
    virtual DWORD Run() = 0;
    virtual BOOL InitInstance();
    virtual void ExitInstance();

    // The thread's life between the entry and its end: the apartment, the
    // name, InitInstance, Run, ExitInstance.
    DWORD ThreadMain();
    // Whether the caller runs on this object's thread.
    BOOL IsOwnThread() const;
    // For a Create that makes no running thread (a subclass's too):
    // deletes a self-deleting object, leaves the error as the thread's last
    // error and answers FALSE.
    BOOL FailCreate(DWORD error);
    // Called on the object's own thread by an owner that goes away while
    // the thread still runs (a pool deleted from its own worker): the
    // object then deletes itself when its thread ends.
    void DeleteWhenEnded();

    CEventFlag m_stopFlag;
    CEvent m_startedEvent;
    CHandle m_hThread;
    CThreadParameters m_parameters;
    BOOL m_bInitResult;
    DWORD m_dwThreadId;

private:
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    static unsigned __stdcall CrtEntry(void* parameter);
    static DWORD WINAPI Win32Entry(void* parameter);
    static DWORD ThreadProc(void* parameter);
    // Drops one of the two holds that a self-deleting thread's Create and the
    // thread itself keep on the object; the last one deletes it.
    void ReleaseSelfDeleteHold();

    // Set by Create before the thread exists: the object deletes itself and
    // two holds (Create's and the thread's) keep it alive until then.
    BOOL m_bSelfDelete;
    std::atomic<LONG> m_nSelfDeleteHolds;
};
static_assert(sizeof(std::atomic<LONG>) == sizeof(LONG) && alignof(std::atomic<LONG>) == alignof(LONG),
              "the hold count keeps the exported layout");

// Stops a thread when a scope ends: asks it (unless it was asked already)
// and waits the given time. Never terminates it.
class CThreadStopGuard {
    DV_DECLARE_ALLOCATORS();

public:
    CThreadStopGuard(CThread* thread, DWORD timeout);
    virtual ~CThreadStopGuard();

private:
    CThreadStopGuard(const CThreadStopGuard&) = delete;
    CThreadStopGuard& operator=(const CThreadStopGuard&) = delete;

    CThread* m_pThread;
    DWORD m_dwTimeout;
};

} // namespace dvLib
