#include "dvLocks.h"
#include "dvTickInterval.h"
#include "dvCatch.h"
#include "dvTraceProvider.h"
#include <memory>
#include <vector>

// {80f5a1c5-5bd7-4765-9dbb-aa5888e5bc0c}
DV_TRACE_UNIT(0x80f5a1c5, 0x5bd7, 0x4765, 0x9d, 0xbb, 0xaa, 0x58, 0x88, 0xe5, 0xbc, 0x0c);
DV_SOURCE_UNIT("dvLocks");

namespace dvLib {

namespace {
enum : USHORT {
    MsgTimeoutIgnored = 1,
    MsgReaderWaitFailed,
    MsgWriterWaitFailed,
    MsgUnbalancedUnlock,
    MsgCountLockFailed,
    MsgGroupReleaseFailed,
    MsgBadInit,
    MsgNotInitialized,
    MsgBadIndex,
    MsgWaitFailed,
    MsgWaitResult,
    MsgQuitSeen,
    MsgGetMessageFailed,
    MsgNoMessage,
    MsgBadArguments,
    MsgGaveBack,
};

const DWORD WakeMask = QS_ALLINPUT | QS_ALLPOSTMESSAGE;

// An auto-reset event is consumed by a successful wait and must be set again
// to give it back; a manual-reset one is not. Only the native API tells them
// apart from a handle.
bool IsAutoResetEvent(HANDLE handle) {
    struct EventBasicInformation {
        int eventType; // 0 notification (manual), 1 synchronization (auto)
        LONG eventState;
    };
    typedef LONG(NTAPI * NtQueryEventFn)(HANDLE, int, void*, ULONG, ULONG*);
    static const NtQueryEventFn query = reinterpret_cast<NtQueryEventFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryEvent")));
    EventBasicInformation info = {};
    return query && query(handle, 0, &info, sizeof info, nullptr) >= 0 && info.eventType == 1;
}

// Undoes what a successful wait did to one object: a mutex is released, a
// semaphore gets its count back, an auto-reset event is set again. Other
// objects (manual-reset events, processes, threads) were not changed by it.
void GiveBack(HANDLE handle) {
    if (::ReleaseMutex(handle)) return;
    if (::ReleaseSemaphore(handle, 1, nullptr)) return;
    if (IsAutoResetEvent(handle)) ::SetEvent(handle);
}

// The progress of an emulated wait-all: the handles still to wait for and
// those already acquired. Unless the wait completes, whatever was acquired
// is given back, whichever way the wait ends.
class WaitAllProgress {
public:
    WaitAllProgress(DWORD count, const HANDLE* handles) : m_pending(handles, handles + count), m_complete(false) {
        m_acquired.reserve(count);
    }
    ~WaitAllProgress() {
        if (m_complete) return;
        for (auto it = m_acquired.rbegin(); it != m_acquired.rend(); ++it) GiveBack(*it);
        if (!m_acquired.empty()) DV_TRACE_INFO(MsgGaveBack, static_cast<ULONG>(m_acquired.size()));
    }
    const HANDLE* Handles() const { return m_pending.data(); }
    DWORD Count() const { return static_cast<DWORD>(m_pending.size()); }
    // Moves the signalled handle to the acquired ones; true when none is left.
    bool Acquired(DWORD index) {
        m_acquired.push_back(m_pending[index]); // capacity reserved: never throws
        m_pending.erase(m_pending.begin() + index);
        m_complete = m_pending.empty();
        return m_complete;
    }

private:
    std::vector<HANDLE> m_pending;
    std::vector<HANDLE> m_acquired;
    bool m_complete;
};

void WarnTimeout(DWORD timeout) {
    if (timeout != INFINITE) DV_TRACE_WARNING(MsgTimeoutIgnored, timeout);
}
} // namespace

// --------------------------------------------------------- CReaderWriterLock

DV_IMPLEMENT_ALLOCATORS(CReaderWriterLock)

CReaderWriterLock::CReaderWriterLock()
    : m_readersEvent(nullptr, TRUE, FALSE), m_writersSemaphore(nullptr, 0, 1), m_nWaitingWriters(0),
      m_nWaitingReaders(0), m_nState(0) {}

CReaderWriterLock::~CReaderWriterLock() {}

BOOL CReaderWriterLock::LockShared(DWORD timeout, BOOL pumpMessages) {
    WarnTimeout(timeout);
    CScopedLock guard(&m_lock, INFINITE, FALSE);
    if (m_nWaitingWriters > 0 || (m_nState & ~SharedMask)) {
        ++m_nWaitingReaders;
        do {
            // Reset only while readers must wait: whoever changes that sets
            // the event again after counting the waiting readers.
            m_readersEvent.Reset();
            guard.Unlock();
            if (!m_readersEvent.Lock(INFINITE, pumpMessages)) {
                guard.Lock(INFINITE, FALSE);
                --m_nWaitingReaders;
                DV_TRACE_ERROR(MsgReaderWaitFailed);
                return FALSE;
            }
            guard.Lock(INFINITE, FALSE);
        } while (m_nWaitingWriters > 0 || (m_nState & ~SharedMask));
        --m_nWaitingReaders;
        ++m_nState;
        return TRUE;
    }
    bool wakeReaders = ++m_nState == 1 && m_nWaitingReaders != 0;
    guard.Unlock();
    if (wakeReaders) m_readersEvent.Set();
    return TRUE;
}

BOOL CReaderWriterLock::UnlockShared() {
    CScopedLock guard(&m_lock, INFINITE, FALSE);
    if ((m_nState & SharedMask) == 0) {
        DV_TRACE_ERROR(MsgUnbalancedUnlock, m_nState);
        return FALSE;
    }
    --m_nState;
    // A reader counted in m_nWaitingReaders may be between leaving the lock
    // and starting its wait; resetting the event under it would lose its
    // wake-up and strand it while the lock is free.
    if (m_nState == 0 && m_nWaitingReaders == 0) m_readersEvent.Reset();
    if (m_nWaitingWriters != 0 && m_nState == 0) {
        m_nState = Exclusive;
        --m_nWaitingWriters;
        m_writersSemaphore.Release(1, nullptr);
    }
    return TRUE;
}

BOOL CReaderWriterLock::LockExclusive(DWORD timeout, BOOL pumpMessages) {
    WarnTimeout(timeout);
    CScopedLock guard(&m_lock, INFINITE, FALSE);
    if (m_nState == 0) {
        m_nState = Exclusive;
        return TRUE;
    }
    ++m_nWaitingWriters;
    guard.Unlock();
    // The releaser sets the state to exclusive and counts this writer out
    // before it releases the semaphore: waking up means owning the lock.
    if (m_writersSemaphore.Lock(INFINITE, pumpMessages)) return TRUE;

    DV_TRACE_ERROR(MsgWriterWaitFailed);
    guard.Lock(INFINITE, FALSE);
    if (m_nWaitingWriters > 0) {
        --m_nWaitingWriters;
    } else if (m_nState == Exclusive) {
        // Already handed to this writer: pass it on as an unlock would.
        guard.Unlock();
        UnlockExclusive();
    }
    return FALSE;
}

BOOL CReaderWriterLock::UnlockExclusive() {
    CScopedLock guard(&m_lock, INFINITE, FALSE);
    if (m_nState != Exclusive) {
        DV_TRACE_ERROR(MsgUnbalancedUnlock, m_nState);
        return FALSE;
    }
    if (m_nWaitingWriters != 0) {
        // Writer to writer: the state stays exclusive in between.
        --m_nWaitingWriters;
        guard.Unlock();
        m_writersSemaphore.Release(1, nullptr);
        return TRUE;
    }
    m_nState = 0;
    bool wakeReaders = m_nWaitingReaders != 0;
    guard.Unlock();
    if (wakeReaders) m_readersEvent.Set();
    return TRUE;
}

// ---------------------------------------------------------- CSharedGroupLock

DV_IMPLEMENT_ALLOCATORS(CSharedGroupLock)

CSharedGroupLock::CSharedGroupLock()
    : m_semaphore(nullptr, 1, 1), m_countMutex(nullptr, FALSE), m_nSharedCount(0) {}

CSharedGroupLock::~CSharedGroupLock() {}

BOOL CSharedGroupLock::LockShared(DWORD timeout, BOOL pumpMessages) {
    CScopedLock hold(&m_countMutex, INFINITE, pumpMessages);
    if (!hold.IsLocked()) {
        DV_TRACE_ERROR(MsgCountLockFailed);
        return FALSE;
    }
    if (m_nSharedCount++ == 0 && !m_semaphore.Lock(timeout, pumpMessages)) {
        --m_nSharedCount;
        return FALSE;
    }
    return TRUE;
}

BOOL CSharedGroupLock::UnlockShared() {
    CScopedLock hold(&m_countMutex, INFINITE, FALSE);
    if (!hold.IsLocked()) {
        DV_TRACE_ERROR(MsgCountLockFailed);
        return FALSE;
    }
    if (m_nSharedCount <= 0) {
        DV_TRACE_ERROR(MsgUnbalancedUnlock, m_nSharedCount);
        return FALSE;
    }
    if (m_nSharedCount-- == 1 && !m_semaphore.Unlock()) {
        DV_TRACE_ERROR(MsgGroupReleaseFailed);
        ++m_nSharedCount;
        return FALSE;
    }
    return TRUE;
}

BOOL CSharedGroupLock::LockExclusive(DWORD timeout, BOOL pumpMessages) { return m_semaphore.Lock(timeout, pumpMessages); }
BOOL CSharedGroupLock::UnlockExclusive() { return m_semaphore.Unlock(); }

// ------------------------------------------------------------------ CLockSet

DV_IMPLEMENT_ALLOCATORS(CLockSet)

CLockSet::CLockSet(DWORD count, CSyncObject** objects, DWORD timeout, BOOL waitAll, BOOL pumpMessages)
    : m_ppObjects(nullptr), m_dwCount(0), m_handles(), m_locked() {
    Init(count, objects);
    Lock(timeout, waitAll, pumpMessages);
}

CLockSet::CLockSet(DWORD count, CSyncObject** objects) : m_ppObjects(nullptr), m_dwCount(0), m_handles(), m_locked() {
    Init(count, objects);
}

CLockSet::~CLockSet() { Unlock(); }

void CLockSet::Init(DWORD count, CSyncObject** objects) {
    if (count < 1 || count > MaxObjects || !objects) {
        DV_TRACE_ERROR(MsgBadInit, count);
        return;
    }
    m_ppObjects = objects;
    m_dwCount = count;
    ZeroMemory(m_handles, sizeof m_handles);
    ZeroMemory(m_locked, sizeof m_locked);
    for (DWORD i = 0; i < count; ++i) m_handles[i] = objects[i] ? objects[i]->GetHandle() : nullptr;
}

DWORD CLockSet::Lock(DWORD timeout, BOOL waitAll, BOOL pumpMessages) {
    // A set whose Init was refused has no handles to wait on.
    if (m_dwCount == 0) {
        DV_TRACE_ERROR(MsgNotInitialized);
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    CMessageLock wait(pumpMessages, FALSE);
    DWORD result = wait.WaitForMultiple(m_dwCount, m_handles, waitAll, timeout, FALSE);
    if (CSyncObject::IsWaitSuccess(result)) {
        if (waitAll) {
            for (DWORD i = 0; i < m_dwCount; ++i) m_locked[i] = TRUE;
        } else {
            m_locked[CSyncObject::GetWaitIndex(result)] = TRUE;
        }
    }
    return result;
}

BOOL CLockSet::Unlock() {
    BOOL all = TRUE;
    for (DWORD i = 0; i < m_dwCount; ++i) {
        if (!m_locked[i]) continue;
        if (m_ppObjects[i] && m_ppObjects[i]->Unlock())
            m_locked[i] = FALSE;
        else
            all = FALSE;
    }
    return all;
}

BOOL CLockSet::IsLocked(DWORD index) const {
    if (index >= 64 || index >= m_dwCount) {
        DV_TRACE_ERROR(MsgBadIndex, index);
        return FALSE;
    }
    return m_locked[index];
}

// -------------------------------------------------------------- CMessageLock

DV_IMPLEMENT_ALLOCATORS(CMessageLock)

CMessageLock::CMessageLock(BOOL pumpMessages, BOOL quitOnWmQuit)
    : m_bPumpMessages(pumpMessages), m_bQuitOnWmQuit(quitOnWmQuit) {}

CMessageLock::~CMessageLock() {}

DWORD CMessageLock::WaitForMultiple(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeout, BOOL alertable) {
    if (m_bPumpMessages) return WaitWithMessages(count, handles, waitAll, timeout, alertable);
    return ::WaitForMultipleObjectsEx(count, handles, waitAll, timeout, alertable);
}

DWORD CMessageLock::WaitForSingleEx(HANDLE handle, DWORD timeout, BOOL alertable) {
    if (m_bPumpMessages || alertable) return WaitForMultiple(1, &handle, FALSE, timeout, alertable);
    return ::WaitForSingleObject(handle, timeout);
}

DWORD CMessageLock::WaitForSingle(HANDLE handle, DWORD timeout) { return WaitForSingleEx(handle, timeout, FALSE); }

DWORD CMessageLock::WaitWithMessages(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeout, BOOL alertable) {
    if ((count && !handles) || (waitAll && count == 0)) {
        DV_TRACE_ERROR(MsgBadArguments, count);
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    CExceptionInfo info;
    try {
        const DWORD start = ::GetTickCount();
        DWORD remaining;
        auto timeLeft = [&]() { return CTickInterval::GetRemainingTimeout(start, ::GetTickCount(), timeout, &remaining); };

        // Wait-all is emulated: wait for any handle and drop each signalled
        // one until none is left (a real wait-all cannot wake for messages).
        std::unique_ptr<WaitAllProgress> all;
        if (waitAll) all.reset(new WaitAllProgress(count, handles));
        const HANDLE* current = waitAll ? all->Handles() : handles;
        DWORD n = count;

        for (;;) {
            if (!timeLeft()) return WAIT_TIMEOUT;
            DWORD result =
                ::MsgWaitForMultipleObjectsEx(n, current, remaining, WakeMask, alertable ? MWMO_ALERTABLE : 0);
            if (result == WAIT_IO_COMPLETION || result == WAIT_TIMEOUT) return result;
            if (result == WAIT_FAILED) {
                DWORD error = ::GetLastError();
                DV_TRACE_ERROR(MsgWaitFailed, error);
                return WAIT_FAILED;
            }
            if (result == WAIT_OBJECT_0 + n) {
                // Input is waiting: dispatch it, checking the handles after
                // each message and the deadline after each check.
                bool signalled = false, any = false;
                MSG msg;
                while (::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
                    any = true;
                    if (msg.message == WM_QUIT) {
                        DV_TRACE_INFO(MsgQuitSeen, static_cast<ULONG>(msg.wParam));
                        // Left in the queue for the thread's own message loop.
                        if (m_bQuitOnWmQuit) return count;
                    }
                    const bool ansi = msg.hwnd && !::IsWindowUnicode(msg.hwnd);
                    BOOL got = ansi ? ::GetMessageA(&msg, nullptr, 0, 0) : ::GetMessageW(&msg, nullptr, 0, 0);
                    if (got == -1 || (!got && msg.message != WM_QUIT)) {
                        DWORD error = ::GetLastError();
                        DV_TRACE_WARNING(MsgGetMessageFailed, error);
                    }
                    if (got != -1) {
                        ::TranslateMessage(&msg);
                        if (ansi)
                            ::DispatchMessageA(&msg);
                        else
                            ::DispatchMessageW(&msg);
                    }
                    if (n) {
                        DWORD check = ::WaitForMultipleObjects(n, current, FALSE, 0);
                        if (CSyncObject::IsWaitSuccess(check)) {
                            result = check;
                            signalled = true;
                            break;
                        }
                    }
                    if (!timeLeft()) return WAIT_TIMEOUT;
                }
                if (!any) DV_TRACE(::dvLib::trace::Verbose, MsgNoMessage);
                if (!signalled) continue;
            }
            if (!CSyncObject::IsWaitSuccess(result)) {
                DV_TRACE_WARNING(MsgWaitResult, result);
                return result;
            }
            if (!waitAll) return result;
            if (all->Acquired(CSyncObject::GetWaitIndex(result))) return result;
            current = all->Handles();
            n = all->Count();
        }
    }
    DV_CATCH_ALLOC_ATL(info)
    return WAIT_FAILED;
}

} // namespace dvLib
