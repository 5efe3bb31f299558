#include "dvLocks.h"
#include "dvLockGuard.h"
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
    MsgCountAbandoned,
    MsgGroupWaitFailed,
    MsgStaleCount,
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

// An emulated wait-all never keeps part of the set while it waits for the
// rest: two threads waiting for the same objects in other orders would each
// hold what the other waits for. It takes the whole set at once or nothing,
// and between attempts waits, with the message queue, for a change in the
// objects not yet seen signalled; each one such a wait acquires is given
// back at once.
class WaitAllWatch {
public:
    WaitAllWatch(DWORD count, const HANDLE* handles)
        : m_all(handles), m_count(count), m_watched(handles, handles + count), m_abandoned(kNone) {}
    // The wait-all result when the whole set could be taken now, else
    // WAIT_TIMEOUT (or WAIT_FAILED).
    DWORD TryAll() const {
        DWORD result = ::WaitForMultipleObjectsEx(m_count, m_all, TRUE, 0, FALSE);
        if (result == WAIT_FAILED) {
            DWORD error = ::GetLastError();
            DV_TRACE_ERROR(MsgWaitFailed, error);
            ::SetLastError(error);
            return result;
        }
        // A mutex seen abandoned on the way was given back as owned: the
        // caller still learns of it, as from a real wait-all.
        if (CSyncObject::IsWaitSuccess(result) && m_abandoned != kNone) return WAIT_ABANDONED_0 + m_abandoned;
        return result;
    }
    const HANDLE* Watched() const { return m_watched.data(); }
    DWORD WatchedCount() const { return static_cast<DWORD>(m_watched.size()); }
    // A watched object the wait acquired: given back and not watched again
    // until every object has been seen. True when the watch starts over.
    bool Seen(DWORD result) {
        const DWORD index = CSyncObject::GetWaitIndex(result);
        const HANDLE handle = m_watched[index];
        GiveBack(handle);
        if (result >= WAIT_ABANDONED_0 && result <= WAIT_ABANDONED_0 + 63) {
            for (DWORD i = 0; i < m_count; ++i)
                if (m_all[i] == handle) m_abandoned = i;
        }
        m_watched.erase(m_watched.begin() + index);
        if (!m_watched.empty()) return false;
        m_watched.assign(m_all, m_all + m_count); // within capacity: never throws
        return true;
    }

private:
    static const DWORD kNone = 0xFFFFFFFF;
    const HANDLE* m_all;
    DWORD m_count;
    std::vector<HANDLE> m_watched;
    DWORD m_abandoned;
};

// A wait that must get past a WM_QUIT takes it out of the queue; the quit is
// the thread's own loop's to see, so it is posted again when the wait ends,
// however it ends, as a modal loop does.
class QuitRepost {
public:
    QuitRepost() : m_bTaken(false), m_code(0) {}
    ~QuitRepost() {
        if (m_bTaken) ::PostQuitMessage(m_code);
    }
    void Taken(WPARAM code) {
        m_bTaken = true;
        m_code = static_cast<int>(code);
    }

private:
    bool m_bTaken;
    int m_code;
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
    CLockGuard guard(m_lock);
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

namespace {
// A reader that waits for the group's semaphore looks this often whether
// another reader has formed a group meanwhile, which it then joins.
const DWORD kGroupJoinSlice = 10;

// Holds the count mutex, which is held only while the count is read and
// changed, never across a wait for the semaphore. An abandoned mutex means
// that a thread died inside such a change: the only change it can have left
// half done is the last holder's, which gives the semaphore back before it
// counts itself out; a count above 0 beside a free semaphore is such a
// leftover and is set right.
class CountHold {
public:
    CountHold(CMutex& mutex, CSemaphore& semaphore, LONG& count, DWORD timeout, BOOL pumpMessages)
        : m_mutex(mutex), m_bHeld(false) {
        CMessageLock wait(pumpMessages, FALSE);
        const DWORD result = wait.WaitForSingle(mutex.GetHandle(), timeout);
        if (result == WAIT_ABANDONED_0) {
            m_bHeld = true;
            DV_TRACE_ERROR(MsgCountAbandoned, count);
            if (count > 0 && ::WaitForSingleObject(semaphore.GetHandle(), 0) == WAIT_OBJECT_0) {
                DV_TRACE_ERROR(MsgStaleCount, count);
                count = 0;
                semaphore.Unlock();
            }
        } else if (result == WAIT_OBJECT_0) {
            m_bHeld = true;
        } else if (result != WAIT_TIMEOUT) {
            DV_TRACE_ERROR(MsgCountLockFailed);
        }
    }
    ~CountHold() {
        if (m_bHeld) m_mutex.Unlock();
    }
    bool IsHeld() const { return m_bHeld; }

private:
    CountHold(const CountHold&) = delete;
    CountHold& operator=(const CountHold&) = delete;
    CMutex& m_mutex;
    bool m_bHeld;
};
} // namespace

BOOL CSharedGroupLock::LockShared(DWORD timeout, BOOL pumpMessages) {
    // A reader is counted only once it holds its share: one that dies or
    // gives up while it waits leaves the count as it was.
    const DWORD start = ::GetTickCount();
    CMessageLock wait(pumpMessages, FALSE);
    for (;;) {
        DWORD remaining = 0;
        if (!CTickInterval::GetRemainingTimeout(start, ::GetTickCount(), timeout, &remaining)) return FALSE;
        {
            CountHold hold(m_countMutex, m_semaphore, m_nSharedCount, remaining, pumpMessages);
            if (!hold.IsHeld()) return FALSE;
            if (m_nSharedCount > 0) {
                ++m_nSharedCount;
                return TRUE;
            }
        }
        // No group: the semaphore makes one, unless another reader makes it
        // first, which the next round joins.
        const DWORD result = wait.WaitForSingle(m_semaphore.GetHandle(), remaining < kGroupJoinSlice ? remaining : kGroupJoinSlice);
        if (result == WAIT_OBJECT_0) {
            CTickInterval::GetRemainingTimeout(start, ::GetTickCount(), timeout, &remaining);
            CountHold hold(m_countMutex, m_semaphore, m_nSharedCount, remaining, pumpMessages);
            if (!hold.IsHeld()) {
                m_semaphore.Unlock();
                return FALSE;
            }
            // The semaphore is the group's whenever the count is above 0.
            if (m_nSharedCount != 0) DV_TRACE_ERROR(MsgStaleCount, m_nSharedCount);
            m_nSharedCount = 1;
            return TRUE;
        }
        if (result != WAIT_TIMEOUT) {
            DV_TRACE_ERROR(MsgGroupWaitFailed, result);
            return FALSE;
        }
        if (timeout == 0) return FALSE;
    }
}

BOOL CSharedGroupLock::UnlockShared() {
    CountHold hold(m_countMutex, m_semaphore, m_nSharedCount, INFINITE, FALSE);
    if (!hold.IsHeld()) return FALSE;
    if (m_nSharedCount <= 0) {
        DV_TRACE_ERROR(MsgUnbalancedUnlock, m_nSharedCount);
        return FALSE;
    }
    // The semaphore goes back before the count goes down: a holder that
    // dies in between leaves a count that the next holder of the mutex
    // recognises (see CountHold).
    if (m_nSharedCount == 1 && !m_semaphore.Unlock()) {
        DV_TRACE_ERROR(MsgGroupReleaseFailed);
        return FALSE;
    }
    --m_nSharedCount;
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
        QuitRepost quit;

        // A real wait-all cannot wake for messages: see WaitAllWatch.
        std::unique_ptr<WaitAllWatch> all;
        if (waitAll) all.reset(new WaitAllWatch(count, handles));

        for (;;) {
            if (waitAll) {
                DWORD whole = all->TryAll();
                if (whole != WAIT_TIMEOUT) return whole;
            }
            if (!timeLeft()) return WAIT_TIMEOUT;
            const HANDLE* current = waitAll ? all->Watched() : handles;
            const DWORD n = waitAll ? all->WatchedCount() : count;
            DWORD result =
                ::MsgWaitForMultipleObjectsEx(n, current, remaining, WakeMask, alertable ? MWMO_ALERTABLE : 0);
            if (result == WAIT_IO_COMPLETION || result == WAIT_TIMEOUT) return result;
            if (result == WAIT_FAILED) {
                DWORD error = ::GetLastError();
                DV_TRACE_ERROR(MsgWaitFailed, error);
                ::SetLastError(error);
                return WAIT_FAILED;
            }
            if (result == WAIT_OBJECT_0 + n) {
                // Input is waiting: dispatch it, checking the handles after
                // each message and the deadline after each check.
                bool any = false;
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
                    if (got == 0 && msg.message == WM_QUIT) {
                        quit.Taken(msg.wParam);
                    } else if (got == -1 || got == 0) {
                        DWORD error = ::GetLastError();
                        DV_TRACE_WARNING(MsgGetMessageFailed, error);
                    } else {
                        ::TranslateMessage(&msg);
                        if (ansi)
                            ::DispatchMessageA(&msg);
                        else
                            ::DispatchMessageW(&msg);
                    }
                    if (waitAll) {
                        DWORD whole = all->TryAll();
                        if (whole != WAIT_TIMEOUT) return whole;
                    } else if (n) {
                        DWORD check = ::WaitForMultipleObjects(n, current, FALSE, 0);
                        if (CSyncObject::IsWaitSuccess(check)) return check;
                    }
                    if (!timeLeft()) return WAIT_TIMEOUT;
                }
                if (!any) DV_TRACE(::dvLib::trace::Verbose, MsgNoMessage);
                continue;
            }
            if (!CSyncObject::IsWaitSuccess(result)) {
                DV_TRACE_WARNING(MsgWaitResult, result);
                return result;
            }
            if (!waitAll) return result;
            // One object of the set changed; a try without a wait has looked
            // at them all once the watch starts over.
            if (all->Seen(result) && timeout == 0) return all->TryAll();
        }
    }
    DV_CATCH_ALLOC_ATL(info)
    return WAIT_FAILED;
}

} // namespace dvLib
