#include "dvThread.h"
#include "dvThreadInternal.h"
#include "dvComHelpers.h"
#include "dvLocks.h"
#include "dvCatch.h"
#include "dvTraceProvider.h"
#include <process.h>
#include <winternl.h>

// {2154ba68-245f-4119-9c25-bf0984e470cc}
DV_TRACE_UNIT(0x2154ba68, 0x245f, 0x4119, 0x9c, 0x25, 0xbf, 0x09, 0x84, 0xe4, 0x70, 0xcc);
DV_SOURCE_UNIT("dvThread");

namespace dvLib {

namespace {
enum : USHORT {
    MsgStartedEventFailed = 1,
    MsgCreateThreadFailed,
    MsgStartFailed,
    MsgComFailed,
    MsgInitInstanceFailed,
    MsgStopTimedOut,
    MsgTerminateFailed,
    MsgNotRunning,
    MsgSuspendFailed,
    MsgResumeFailed,
    MsgNullName,
    MsgOwnThread,
    MsgNullParameter,
    MsgStopRequestedIdle,
};

// The exception a debugger reads thread names from, and the record it
// carries (type 0x1000, the name, the thread, flags 0).
const DWORD kThreadNameException = 0x406D1388;
struct ThreadNameInfo {
    DWORD dwType;
    LPCSTR szName;
    DWORD dwThreadId;
    DWORD dwFlags;
};

// Set on a thread whose CThread object was deleted on the thread itself
// (from Run, say): from then on the thread leaves without touching it.
thread_local bool t_bOwnObjectDeleted = false;

// Set while this thread raises the name exception, so that the handler
// swallows only the exception we raised ourselves.
thread_local bool t_bRaisingThreadName = false;

LONG CALLBACK SwallowThreadName(EXCEPTION_POINTERS* pointers) {
    if (t_bRaisingThreadName && pointers->ExceptionRecord->ExceptionCode == kThreadNameException)
        return EXCEPTION_CONTINUE_EXECUTION;
    return EXCEPTION_CONTINUE_SEARCH;
}

std::atomic<detail::PFN_IS_DEBUGGER_PRESENT> s_pfnDebuggerPresent(nullptr);
std::atomic<detail::PFN_AFTER_RESUME> s_pfnAfterResume(nullptr);
std::atomic<LONG> s_nCreationFailure(0);
} // namespace

namespace detail {

PFN_IS_DEBUGGER_PRESENT SetDebuggerPresentStandIn(PFN_IS_DEBUGGER_PRESENT standIn) {
    return s_pfnDebuggerPresent.exchange(standIn);
}

BOOL IsDebuggerAttached() {
    PFN_IS_DEBUGGER_PRESENT standIn = s_pfnDebuggerPresent.load();
    return standIn ? standIn() : ::IsDebuggerPresent();
}

PFN_AFTER_RESUME SetAfterResumeHook(PFN_AFTER_RESUME hook) {
    return s_pfnAfterResume.exchange(hook);
}

DWORD SetThreadCreationFailure(DWORD error) {
    return static_cast<DWORD>(s_nCreationFailure.exchange(static_cast<LONG>(error)));
}

bool IsOwnThreadObjectDeleted() { return t_bOwnObjectDeleted; }

bool IsLoaderLockHeld() {
    // The process's loader lock is a critical section that the process
    // block points to; its owner is recorded by thread id.
#ifdef _WIN64
    const size_t kLoaderLockOffset = 0x110;
#else
    const size_t kLoaderLockOffset = 0xA0;
#endif
    typedef LONG(NTAPI * PFN_QUERY)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
    static const PFN_QUERY query = reinterpret_cast<PFN_QUERY>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    PROCESS_BASIC_INFORMATION basic = {};
    if (!query || query(::GetCurrentProcess(), ProcessBasicInformation, &basic, sizeof basic, nullptr) < 0 ||
        !basic.PebBaseAddress)
        return false;
    const BYTE* peb = reinterpret_cast<const BYTE*>(basic.PebBaseAddress);
    const RTL_CRITICAL_SECTION* loaderLock = *reinterpret_cast<RTL_CRITICAL_SECTION* const*>(peb + kLoaderLockOffset);
    return loaderLock &&
           static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(loaderLock->OwningThread)) == ::GetCurrentThreadId();
}

} // namespace detail

// --------------------------------------------------------- CThreadParameters

DV_IMPLEMENT_ALLOCATORS(CThreadParameters)

CThreadParameters::CThreadParameters()
    : m_bAutoDelete(FALSE), m_bUseWin32Thread(FALSE), m_bPumpMessages(FALSE), m_nComMode(CCoInitialize::ModeNone),
      m_bWaitForStart(FALSE) {}

CThreadParameters::CThreadParameters(const CThreadParameters& other) : CThreadParameters() { *this = other; }

CThreadParameters::~CThreadParameters() {}

CThreadParameters& CThreadParameters::operator=(const CThreadParameters& other) {
    if (this == &other) return *this;
    m_bAutoDelete = other.m_bAutoDelete;
    m_bUseWin32Thread = other.m_bUseWin32Thread;
    m_bPumpMessages = other.m_bPumpMessages;
    m_nComMode = other.m_nComMode;
    m_bWaitForStart = other.m_bWaitForStart;
    CExceptionInfo info;
    try {
        m_strName = other.m_strName;
    }
    DV_CATCH_ALLOC_ATL(info)
    return *this;
}

// ------------------------------------------------------------------- CThread

DV_IMPLEMENT_ALLOCATORS(CThread)

CThread::CThread() : m_bInitResult(FALSE), m_dwThreadId(0), m_bSelfDelete(FALSE), m_nSelfDeleteHolds(0) {}

CThread::~CThread() {
    // Deleted on its own thread, the object cannot wait for that thread:
    // the thread is told to leave without it.
    if (IsOwnThread()) {
        t_bOwnObjectDeleted = true;
    } else if (!m_parameters.m_bAutoDelete) {
        // A self-deleting object is destroyed on its own thread, or by
        // Create after the thread has ended: there is nothing left to stop.
        CThread::Stop(INFINITE);
    }
    m_hThread.Close();
}

CThreadParameters& CThread::GetParameters() { return m_parameters; }
HANDLE CThread::GetHandle() const { return m_hThread; }
DWORD CThread::GetThreadId() const { return m_dwThreadId; }
BOOL CThread::InitInstance() { return TRUE; }
void CThread::ExitInstance() {}

BOOL CThread::IsRunning() const {
    return m_hThread.IsValid() && ::WaitForSingleObject(m_hThread, 0) == WAIT_TIMEOUT;
}

BOOL CThread::IsOwnThread() const { return m_dwThreadId == ::GetCurrentThreadId() && IsRunning(); }

BOOL CThread::IsStopRequested() { return m_stopFlag.IsSet() ? TRUE : FALSE; }

BOOL CThread::WaitForStopRequest(DWORD timeout) {
    CMessageLock wait(m_parameters.m_bPumpMessages, FALSE);
    return wait.WaitForSingle(m_stopFlag.GetHandle(), timeout) == WAIT_OBJECT_0;
}

BOOL CThread::Wait(DWORD timeout) {
    if (!IsRunning()) return TRUE;
    CMessageLock wait(m_parameters.m_bPumpMessages, FALSE);
    // A failed wait counts as ended: only a time-out keeps the caller waiting.
    return wait.WaitForSingle(m_hThread, timeout) != WAIT_TIMEOUT;
}

namespace {
// SuspendThread and ResumeThread share their answers: the previous count,
// or 0xFFFFFFFF when the thread is not running or the call fails.
DWORD ChangeSuspendCount(const CThread& thread, DWORD(WINAPI* change)(HANDLE), USHORT failure) {
    if (!thread.IsRunning()) {
        DV_TRACE_WARNING(MsgNotRunning, thread.GetThreadId());
        return (DWORD)-1;
    }
    DWORD previous = change(thread.GetHandle());
    if (previous == (DWORD)-1) {
        DWORD error = ::GetLastError();
        DV_TRACE_ERROR(failure, thread.GetThreadId(), error);
    }
    return previous;
}
} // namespace

DWORD CThread::Suspend() { return ChangeSuspendCount(*this, &::SuspendThread, MsgSuspendFailed); }
DWORD CThread::Resume() { return ChangeSuspendCount(*this, &::ResumeThread, MsgResumeFailed); }

BOOL CThread::SetPriority(int priority) { return ::SetThreadPriority(m_hThread, priority); }
int CThread::GetPriority() const { return ::GetThreadPriority(m_hThread); }

void CThread::RequestStop() {
    if (IsRunning()) {
        // However often it was suspended, the thread must run to see the flag.
        // It may end on its own meanwhile, which is no one's mistake: the
        // resumes go straight to the system, without Resume's warning.
        for (;;) {
            DWORD previous = ::ResumeThread(m_hThread);
            if (previous == 0 || previous == 1 || previous == (DWORD)-1) break;
        }
    } else {
        DV_TRACE_INFO(MsgStopRequestedIdle, m_dwThreadId);
    }
    m_stopFlag = true;
}

BOOL CThread::Stop(DWORD timeout) {
    if (IsRunning()) {
        // A thread cannot wait for its own end, and terminating itself would
        // end the caller's work half done.
        if (IsOwnThread()) {
            DV_TRACE_ERROR(MsgOwnThread, m_dwThreadId);
            return FALSE;
        }
        RequestStop();
        if (!Wait(timeout)) {
            DV_TRACE_ERROR(MsgStopTimedOut, m_dwThreadId, timeout);
            if (::TerminateThread(m_hThread, ExitFailed)) {
                // Termination completes asynchronously; the object may be
                // deleted next, so let the thread be gone first.
                ::WaitForSingleObject(m_hThread, INFINITE);
            } else {
                DWORD error = ::GetLastError();
                DV_TRACE_ERROR(MsgTerminateFailed, m_dwThreadId, error);
            }
            m_hThread.Close();
            return FALSE;
        }
    }
    m_hThread.Close();
    return TRUE;
}

BOOL CThread::Create(LPSECURITY_ATTRIBUTES security, UINT stackSize, DWORD flags) {
    if (IsOwnThread()) {
        DV_TRACE_ERROR(MsgOwnThread, m_dwThreadId);
        return FALSE;
    }
    Stop(INFINITE);
    m_hThread.Close();
    m_stopFlag = false;
    m_bInitResult = FALSE;

    const BOOL waitForStart = m_parameters.m_bWaitForStart;
    const BOOL pumpMessages = m_parameters.m_bPumpMessages;
    if (waitForStart) {
        if (!m_startedEvent.IsValid() && !m_startedEvent.Create(nullptr, TRUE, FALSE)) {
            DWORD error = ::GetLastError();
            DV_TRACE_ERROR(MsgStartedEventFailed, error);
            return FailCreate(error);
        }
        m_startedEvent.Reset();
    }

    // A self-deleting thread may end and delete the object while this call
    // still reads it: both keep a hold, and whoever lets go last deletes.
    const BOOL selfDelete = m_parameters.m_bAutoDelete;
    m_bSelfDelete = selfDelete;
    m_nSelfDeleteHolds = selfDelete ? 2 : 0;

    const DWORD createFlags = flags | CREATE_SUSPENDED;
    if (const DWORD refusal = static_cast<DWORD>(s_nCreationFailure.load())) {
        ::SetLastError(refusal);
    } else if (m_parameters.m_bUseWin32Thread) {
        m_hThread = ::CreateThread(security, stackSize, &CThread::Win32Entry, this, createFlags, &m_dwThreadId);
    } else {
        unsigned id = 0;
        m_hThread = reinterpret_cast<HANDLE>(
            ::_beginthreadex(security, stackSize, &CThread::CrtEntry, this, createFlags, &id));
        m_dwThreadId = id;
    }
    if (!m_hThread.IsValid()) {
        DWORD error = ::GetLastError();
        DV_TRACE_ERROR(MsgCreateThreadFailed, error);
        m_hThread.Detach(); // _beginthreadex answers 0, never a handle to close
        m_bSelfDelete = FALSE;
        m_nSelfDeleteHolds = 0;
        return FailCreate(error);
    }

    BOOL result = TRUE;
    if (!(flags & CREATE_SUSPENDED)) {
        Resume();
        if (detail::PFN_AFTER_RESUME hook = s_pfnAfterResume.load()) hook(this, m_hThread);
        if (waitForStart) {
            CMessageLock wait(pumpMessages, FALSE);
            wait.WaitForSingle(m_startedEvent.GetHandle(), INFINITE);
            result = m_bInitResult;
            if (!result) {
                DV_TRACE_ERROR(MsgStartFailed, m_dwThreadId);
                // The thread is on its way out: once it is gone, our hold is
                // the last and the object is deleted before we answer, as
                // when no thread could be made.
                if (selfDelete) wait.WaitForSingle(m_hThread, INFINITE);
            }
        }
    }
    // A thread left suspended sets no event later on a closed handle; that
    // only leaves a trace.
    m_startedEvent.Close();
    if (selfDelete) ReleaseSelfDeleteHold();
    return result;
}

BOOL CThread::FailCreate(DWORD error) {
    // No thread will ever delete a self-deleting object now: we do, as a
    // thread that fails its start does.
    if (m_parameters.m_bAutoDelete) delete this;
    ::SetLastError(error);
    return FALSE;
}

void CThread::ReleaseSelfDeleteHold() {
    if (--m_nSelfDeleteHolds == 0) delete this;
}

void CThread::DeleteWhenEnded() {
    // Only the thread itself still holds the object: the hold that
    // ThreadProc lets go when the thread ends is the last.
    m_parameters.m_bAutoDelete = TRUE;
    m_nSelfDeleteHolds = 1;
    m_bSelfDelete = TRUE;
}

DWORD CThread::ThreadMain() {
    // Left when this returns, before a self-deleting object goes.
    CCoInitialize apartment;
    HRESULT hr = apartment.Initialize(m_parameters.m_nComMode);
    if (FAILED(hr)) {
        DV_TRACE_ERROR(MsgComFailed, m_parameters.m_nComMode, hr);
        m_bInitResult = FALSE;
        if (m_parameters.m_bWaitForStart) m_startedEvent.Set();
        return ExitFailed;
    }
    if (!m_parameters.m_strName.IsEmpty()) SetDebuggerThreadName((DWORD)-1, m_parameters.m_strName);

    m_bInitResult = InitInstance();
    // The creator reads the result as soon as the event is set.
    if (m_parameters.m_bWaitForStart) m_startedEvent.Set();

    DWORD exitCode;
    if (!m_bInitResult) {
        DV_TRACE_ERROR(MsgInitInstanceFailed, m_dwThreadId);
        RequestStop();
        exitCode = ExitFailed;
    } else {
        exitCode = Run();
        if (t_bOwnObjectDeleted) return exitCode;
    }
    ExitInstance();
    return exitCode;
}

DWORD CThread::ThreadProc(void* parameter) {
    if (!parameter) {
        DV_TRACE_ERROR(MsgNullParameter);
        return ExitFailed;
    }
    CThread* thread = static_cast<CThread*>(parameter);
    DWORD exitCode = thread->ThreadMain();
    if (!t_bOwnObjectDeleted && thread->m_bSelfDelete) thread->ReleaseSelfDeleteHold();
    return exitCode;
}

unsigned __stdcall CThread::CrtEntry(void* parameter) {
    DWORD exitCode = ThreadProc(parameter);
    ::_endthreadex(exitCode);
    return exitCode;
}

DWORD WINAPI CThread::Win32Entry(void* parameter) {
    DWORD exitCode = ThreadProc(parameter);
    ::ExitThread(exitCode);
}

BOOL CThread::SetDebuggerThreadName(DWORD threadId, const char* name) {
    if (!name) {
        DV_TRACE_ERROR(MsgNullName, threadId);
        return FALSE;
    }
    if (!detail::IsDebuggerAttached()) return TRUE;
    ::Sleep(10);
    ThreadNameInfo info = {0x1000, name, threadId, 0};
    // The debugger reads the name on the first chance; without one that
    // takes it, the handler (last in line, so others see it first) lets the
    // thread go on as if an __except had swallowed it.
    PVOID handler = ::AddVectoredExceptionHandler(0, &SwallowThreadName);
    if (!handler) return TRUE; // nothing would catch it if the debugger passes it on
    t_bRaisingThreadName = true;
    ::RaiseException(kThreadNameException, 0, sizeof info / sizeof(ULONG_PTR),
                     reinterpret_cast<const ULONG_PTR*>(&info));
    t_bRaisingThreadName = false;
    ::RemoveVectoredExceptionHandler(handler);
    return TRUE;
}

// ---------------------------------------------------------- CThreadStopGuard

DV_IMPLEMENT_ALLOCATORS(CThreadStopGuard)

CThreadStopGuard::CThreadStopGuard(CThread* thread, DWORD timeout) : m_pThread(thread), m_dwTimeout(timeout) {}

CThreadStopGuard::~CThreadStopGuard() {
    if (!m_pThread || !m_pThread->IsRunning()) return;
    if (!m_pThread->IsStopRequested()) m_pThread->RequestStop();
    m_pThread->Wait(m_dwTimeout);
}

} // namespace dvLib
