/*
 * Wraps Win32 events, mutexes and semaphores, and builds on the event a boolean flag and a scope
 * object that raises it. Create and Open drop the handle held before, then go through MakeNamed,
 * which builds the kernel name and makes the Win32 call; Lock goes through WaitOn to a
 * CMessageLock. Each object owns one handle, and null means that it has none. Only the mutex keeps
 * an error code for its caller; the others return FALSE and put the code in the trace.
 */
#include "dvKernelSync.h"
#include "dvLocks.h"
#include "dvLayerSeams.h"
#include "dvCatch.h"
#include "dvTraceProvider.h"

// {cb5210ee-76a9-4e7e-843f-afd3d7cda308}
DV_TRACE_UNIT(0xcb5210ee, 0x76a9, 0x4e7e, 0x84, 0x3f, 0xaf, 0xd3, 0xd7, 0xcd, 0xa3, 0x08);
DV_SOURCE_UNIT("dvKernelSync");

namespace dvLib {

namespace {
// One list for all the classes here, so the same number can come from an event, a mutex or a
// semaphore.
enum : USHORT {
    MsgNoSilo = 1,
    MsgNameFailed,
    MsgCreateFailed,
    MsgOpenFailed,
    MsgOpenWithoutName,
    MsgNoHandle,
    MsgSetFailed,
    MsgPulseFailed,
    MsgResetFailed,
    MsgWaitFailed,
    MsgReleaseFailed,
    MsgCloseFailed,
    MsgNullFlag,
};

// The kernel name for a Create or Open: null when no name was given, else the
// built name. False when the name could not be built; the caller then must
// not call Win32 (an isolated object exists only where there is a silo).
bool ResolveName(const wchar_t* name, BOOL global, BOOL isolated, CStringW& built, const wchar_t*& kernelName) {
    kernelName = nullptr;
    // Without a name, global and isolated have no effect, so an unnamed object can be made with
    // isolated set and no silo present.
    if (!name) return true;
    if (!CSyncObject::BuildSyncObjectName(name, built, global, isolated)) {
        DV_TRACE_ERROR(MsgNameFailed, name);
        return false;
    }
    // Points into built, which must stay alive and unchanged until the Win32 call is done.
    kernelName = built.GetString();
    return true;
}

// Closes an owned handle; true when there was none or it closed.
bool CloseOwned(HANDLE& handle) {
    // Null is the one value for "no handle" here, as the Win32 create and open calls for these
    // objects return null on failure.
    if (!handle) return true;
    if (!::CloseHandle(handle)) {
        DWORD error = ::GetLastError();
        DV_TRACE_ERROR(MsgCloseFailed, error);
        return false;
    }
    // Reached only after a successful close; on failure the caller's handle keeps its value.
    handle = nullptr;
    return true;
}

// The road that every Create and Open takes: build the kernel name, call
// Win32 with it (or with null when no name was given), trace a failure.
// A non-null `error` receives the call's Win32 code, also on success, where
// ERROR_ALREADY_EXISTS tells that a named object was there before.
template <typename Call>
BOOL MakeNamed(HANDLE& handle, const wchar_t* name, BOOL global, BOOL isolated, USHORT failure, Call call,
               DWORD* error = nullptr) {
    // Lives in this frame because kernelName may point into it during the call.
    CStringW built;
    const wchar_t* kernelName;
    if (!ResolveName(name, global, isolated, built, kernelName)) {
        // No Win32 call was made, so the thread's last error would say nothing about this failure.
        if (error) *error = ERROR_FUNCTION_FAILED;
        return FALSE;
    }
    handle = call(kernelName);
    // Read straight after the call, before the trace can change it.
    const DWORD callError = ::GetLastError();
    if (error) *error = callError;
    if (!handle) {
        DV_TRACE_ERROR(failure, kernelName ? kernelName : L"", callError);
        return FALSE;
    }
    return TRUE;
}

// Only a name can open an existing object: checked before anything is
// closed, so that a call without one leaves the held object alone.
bool HasNameToOpen(const wchar_t* name) {
    if (name) return true;
    DV_TRACE_ERROR(MsgOpenWithoutName);
    return false;
}

// Hands back the raw wait result, because the callers differ in what they accept: a mutex also
// takes WAIT_ABANDONED_0, an event or semaphore only WAIT_OBJECT_0.
DWORD WaitOn(HANDLE handle, DWORD timeout, BOOL pumpMessages) {
    CMessageLock wait(pumpMessages, FALSE);
    return wait.WaitForSingle(handle, timeout);
}
} // namespace

// ------------------------------------------------------------- the name rule

BOOL CSyncObject::BuildSyncObjectName(const wchar_t* name, CStringW& out, BOOL global, BOOL isolated) {
    // Puts the name together as prefix, name, silo: "Cfg" with both options and a silo of "_s1"
    // gives "Global\Cfg_s1". A null name counts as empty.
    CExceptionInfo info;
    try {
        CStringW built;
        // Windows recognizes the namespace prefix only at the very start of a name.
        if (global) built = L"Global\\";
        built += name ? name : L"";
        if (isolated) {
            // Without a silo an isolated name would equal the plain one and reach a shared object,
            // so the call fails instead.
            const wchar_t* silo = detail::CurrentSilo();
            if (!silo) {
                DV_TRACE_ERROR(MsgNoSilo, name ? name : L"");
                return FALSE;
            }
            built += silo;
        }
        // Assigned only when the whole name is ready, so a missing silo leaves out as it was.
        out = built;
    }
    // Building the strings can run out of memory; callers see that as FALSE, not as an exception.
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException()) return FALSE;
    return TRUE;
}

// -------------------------------------------------------------------- CEvent

DV_IMPLEMENT_ALLOCATORS(CEvent)

CEvent::CEvent() : m_hEvent(nullptr) {}

// A constructor cannot return the failure, so the caller has to ask IsValid.
CEvent::CEvent(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, const wchar_t* name, BOOL global,
               BOOL isolated)
    : m_hEvent(nullptr) {
    if (!Create(security, manualReset, initialState, name, global, isolated)) DV_TRACE_ERROR(MsgCreateFailed);
}

CEvent::~CEvent() { Close(); }

// Lends the handle; the object still owns it and closes it.
CEvent::operator HANDLE() const { return m_hEvent; }
HANDLE CEvent::GetHandle() const { return m_hEvent; }
BOOL CEvent::IsValid() const { return m_hEvent != nullptr; }

BOOL CEvent::Close() { return CloseOwned(m_hEvent); }

BOOL CEvent::Create(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, const wchar_t* name,
                    BOOL global, BOOL isolated) {
    Close();
    // If the name already exists, CreateEventW opens that event and ignores manualReset and
    // initialState, and the result is TRUE all the same. The lambda may capture by reference
    // because MakeNamed runs it before returning.
    return MakeNamed(m_hEvent, name, global, isolated, MsgCreateFailed, [&](const wchar_t* kernelName) {
        return ::CreateEventW(security, manualReset, initialState, kernelName);
    });
}

BOOL CEvent::Open(DWORD desiredAccess, BOOL inheritHandle, const wchar_t* name, BOOL global, BOOL isolated) {
    if (!HasNameToOpen(name)) return FALSE;
    Close();
    return MakeNamed(m_hEvent, name, global, isolated, MsgOpenFailed, [&](const wchar_t* kernelName) {
        return ::OpenEventW(desiredAccess, inheritHandle, kernelName);
    });
}

BOOL CEvent::Set() {
    if (!m_hEvent) {
        DV_TRACE_ERROR(MsgNoHandle);
        return FALSE;
    }
    if (::SetEvent(m_hEvent)) return TRUE;
    DWORD error = ::GetLastError();
    DV_TRACE_ERROR(MsgSetFailed, error);
    return FALSE;
}

BOOL CEvent::Set(BOOL state) { return state ? Set() : Reset(); }

// PulseEvent wakes threads waiting at that moment and leaves the event clear. With nobody waiting,
// the pulse is lost.
BOOL CEvent::Pulse() {
    if (!m_hEvent) {
        DV_TRACE_ERROR(MsgNoHandle);
        return FALSE;
    }
    if (::PulseEvent(m_hEvent)) return TRUE;
    DWORD error = ::GetLastError();
    DV_TRACE_ERROR(MsgPulseFailed, error);
    return FALSE;
}

BOOL CEvent::Reset() {
    if (!m_hEvent) {
        DV_TRACE_ERROR(MsgNoHandle);
        return FALSE;
    }
    if (::ResetEvent(m_hEvent)) return TRUE;
    DWORD error = ::GetLastError();
    DV_TRACE_ERROR(MsgResetFailed, error);
    return FALSE;
}

// FALSE covers a timeout, a failed wait and a missing handle alike. On an auto-reset event a
// successful wait also clears it.
BOOL CEvent::Lock(DWORD timeout, BOOL pumpMessages) {
    if (!m_hEvent) {
        DV_TRACE_ERROR(MsgNoHandle);
        return FALSE;
    }
    return WaitOn(m_hEvent, timeout, pumpMessages) == WAIT_OBJECT_0;
}

// An event has no owner, so there is nothing to give back.
BOOL CEvent::Unlock() { return TRUE; }

// Tests with a wait of 0 ms, so on an auto-reset event an answer of TRUE uses up the signal.
BOOL CEvent::IsSignaled() { return Lock(0, FALSE); }

// -------------------------------------------------------------------- CMutex

DV_IMPLEMENT_ALLOCATORS(CMutex)

CMutex::CMutex() : m_hMutex(nullptr), m_dwLastError(0) {}

// With initialOwner set, look at GetLastError as well: ERROR_ALREADY_EXISTS means that the mutex
// was there before and this thread was not made its owner.
CMutex::CMutex(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, const wchar_t* name, BOOL global, BOOL isolated)
    : m_hMutex(nullptr), m_dwLastError(0) {
    if (!Create(security, initialOwner, name, global, isolated)) DV_TRACE_ERROR(MsgCreateFailed, m_dwLastError);
}

// Closing the handle does not release ownership; a thread that holds the mutex has to call Unlock
// first.
CMutex::~CMutex() { Close(); }

CMutex::operator HANDLE() const { return m_hMutex; }
HANDLE CMutex::GetHandle() const { return m_hMutex; }
BOOL CMutex::IsValid() const { return m_hMutex != nullptr; }
DWORD CMutex::GetLastError() const { return m_dwLastError; }

// Does not use CloseOwned because the error has to be stored too. A successful close resets it to
// 0; with no handle held, the old code stays.
BOOL CMutex::Close() {
    if (!m_hMutex) return TRUE;
    if (!::CloseHandle(m_hMutex)) {
        m_dwLastError = ::GetLastError();
        DV_TRACE_ERROR(MsgCloseFailed, m_dwLastError);
        return FALSE;
    }
    m_hMutex = nullptr;
    m_dwLastError = 0;
    return TRUE;
}

BOOL CMutex::Create(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, const wchar_t* name, BOOL global,
                    BOOL isolated) {
    Close();
    return MakeNamed(m_hMutex, name, global, isolated, MsgCreateFailed, [&](const wchar_t* kernelName) {
        return ::CreateMutexW(security, initialOwner, kernelName);
    }, &m_dwLastError);
}

BOOL CMutex::Open(DWORD desiredAccess, BOOL inheritHandle, const wchar_t* name, BOOL global, BOOL isolated) {
    if (!HasNameToOpen(name)) return FALSE;
    Close();
    return MakeNamed(m_hMutex, name, global, isolated, MsgOpenFailed, [&](const wchar_t* kernelName) {
        return ::OpenMutexW(desiredAccess, inheritHandle, kernelName);
    }, &m_dwLastError);
}

// The owning thread can lock again without blocking, and each successful Lock needs its own
// Unlock.
BOOL CMutex::Lock(DWORD timeout, BOOL pumpMessages) {
    if (!m_hMutex) {
        m_dwLastError = ERROR_INVALID_HANDLE;
        DV_TRACE_ERROR(MsgNoHandle);
        return FALSE;
    }
    DWORD result = WaitOn(m_hMutex, timeout, pumpMessages);
    // Stored after every wait, so it tells something only when the wait failed. A timeout returns
    // FALSE without a trace.
    m_dwLastError = ::GetLastError();
    if (result == WAIT_FAILED) DV_TRACE_ERROR(MsgWaitFailed, m_dwLastError);
    // An abandoned mutex is owned by the waiter all the same.
    return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED_0;
}

BOOL CMutex::Unlock() {
    if (!m_hMutex) {
        m_dwLastError = ERROR_INVALID_HANDLE;
        DV_TRACE_ERROR(MsgNoHandle);
        return FALSE;
    }
    // Fails when the calling thread does not own the mutex, so Unlock belongs on the thread that
    // locked it.
    BOOL released = ::ReleaseMutex(m_hMutex);
    m_dwLastError = ::GetLastError();
    if (!released) DV_TRACE_ERROR(MsgReleaseFailed, m_dwLastError);
    return released;
}

// ---------------------------------------------------------------- CSemaphore

DV_IMPLEMENT_ALLOCATORS(CSemaphore)

CSemaphore::CSemaphore() : m_hSemaphore(nullptr) {}

CSemaphore::CSemaphore(LPSECURITY_ATTRIBUTES security, LONG initialCount, LONG maximumCount, const wchar_t* name,
                       BOOL global, BOOL isolated)
    : m_hSemaphore(nullptr) {
    if (!Create(security, initialCount, maximumCount, name, global, isolated)) DV_TRACE_ERROR(MsgCreateFailed);
}

CSemaphore::~CSemaphore() { Close(); }

CSemaphore::operator HANDLE() const { return m_hSemaphore; }
HANDLE CSemaphore::GetHandle() const { return m_hSemaphore; }
BOOL CSemaphore::IsValid() const { return m_hSemaphore != nullptr; }

BOOL CSemaphore::Close() {
    if (!m_hSemaphore) return TRUE;
    BOOL closed = ::CloseHandle(m_hSemaphore);
    if (!closed) {
        DWORD error = ::GetLastError();
        DV_TRACE_ERROR(MsgCloseFailed, error);
    }
    // Cleared even when CloseHandle failed, unlike in the event and the mutex; the return value
    // still reports the failure.
    m_hSemaphore = nullptr;
    return closed;
}

BOOL CSemaphore::Create(LPSECURITY_ATTRIBUTES security, LONG initialCount, LONG maximumCount, const wchar_t* name,
                        BOOL global, BOOL isolated) {
    Close();
    // Win32 wants a maximum above 0 and an initial count from 0 up to it. For a name that already
    // exists both counts are ignored.
    return MakeNamed(m_hSemaphore, name, global, isolated, MsgCreateFailed, [&](const wchar_t* kernelName) {
        return ::CreateSemaphoreW(security, initialCount, maximumCount, kernelName);
    });
}

BOOL CSemaphore::Open(DWORD desiredAccess, BOOL inheritHandle, const wchar_t* name, BOOL global, BOOL isolated) {
    if (!HasNameToOpen(name)) return FALSE;
    Close();
    return MakeNamed(m_hSemaphore, name, global, isolated, MsgOpenFailed, [&](const wchar_t* kernelName) {
        return ::OpenSemaphoreW(desiredAccess, inheritHandle, kernelName);
    });
}

// Fails without changing anything if the count would pass the maximum: at 3 of 4, Release(2)
// leaves 3. previousCount may be null.
BOOL CSemaphore::Release(LONG count, LONG* previousCount) {
    if (!m_hSemaphore) {
        DV_TRACE_ERROR(MsgNoHandle);
        return FALSE;
    }
    if (::ReleaseSemaphore(m_hSemaphore, count, previousCount)) return TRUE;
    DWORD error = ::GetLastError();
    DV_TRACE_ERROR(MsgReleaseFailed, error);
    return FALSE;
}

BOOL CSemaphore::Unlock() { return Release(1, nullptr); }

BOOL CSemaphore::Lock(DWORD timeout, BOOL pumpMessages) {
    if (!m_hSemaphore) {
        DV_TRACE_ERROR(MsgNoHandle);
        return FALSE;
    }
    // Success takes one from the count; Unlock gives one back, and any thread may do that.
    return WaitOn(m_hSemaphore, timeout, pumpMessages) == WAIT_OBJECT_0;
}

// ---------------------------------------------------------------- CEventFlag

DV_IMPLEMENT_ALLOCATORS(CEventFlag)

void CEventFlag::CreateClear() { CEvent::Create(nullptr, TRUE, FALSE, nullptr, FALSE, TRUE); }

// CreateClear makes an unnamed manual-reset event that starts clear. Manual reset matters: IsSet
// tests by waiting, and an auto-reset event would be cleared by the test.
CEventFlag::CEventFlag() { CreateClear(); }

// Copies the state, not the handle: the new flag has its own event, and later changes to one do
// not show in the other. Sharing the handle would close it twice. The cast is there because IsSet
// is not const.
CEventFlag::CEventFlag(const CEventFlag& other) : CEvent() {
    CreateClear();
    Set(const_cast<CEventFlag&>(other).IsSet());
}

CEventFlag::CEventFlag(bool state) {
    CreateClear();
    Set(state);
}

CEventFlag::~CEventFlag() {}

HANDLE CEventFlag::GetHandle() const { return CEvent::GetHandle(); }
BOOL CEventFlag::Set(bool state) { return CEvent::Set(state ? TRUE : FALSE); }
// Also false when the event could not be created, since Lock fails without a handle.
bool CEventFlag::IsSet() { return IsSignaled() != FALSE; }
CEventFlag::operator bool() { return IsSignaled() != FALSE; }

CEventFlag& CEventFlag::operator=(const CEventFlag& other) {
    // Keeps this flag's own event, so threads waiting on its handle see the new state.
    if (this != &other) Set(const_cast<CEventFlag&>(other).IsSet());
    return *this;
}

CEventFlag& CEventFlag::operator=(bool state) {
    Set(state);
    return *this;
}

// ---------------------------------------------------------- CEventFlagSetter

DV_IMPLEMENT_ALLOCATORS(CEventFlagSetter)

CEventFlagSetter::CEventFlagSetter(CEventFlag* flag) : m_pFlag(flag) {
    // A null flag is accepted with a warning, and the destructor then does nothing.
    if (m_pFlag)
        m_pFlag->Set(true);
    else
        DV_TRACE_WARNING(MsgNullFlag);
}

// Clears the flag without restoring its earlier state: of two nested setters on one flag, the
// inner one clears it while the outer still lives. The flag has to outlive its setter.
CEventFlagSetter::~CEventFlagSetter() {
    if (m_pFlag) m_pFlag->Set(false);
}

} // namespace dvLib
