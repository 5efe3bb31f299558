// Locks built from the primitives: the writer-preferring reader/writer lock,
// the reader-group lock over a semaphore, the lock set that waits on up to 63
// kernel objects at once, and the wait that keeps a thread's window messages
// flowing (and emulates wait-all while it does).
#pragma once
#include "dvKernelSync.h"

namespace dvLib {

// Writers are preferred: no reader enters while a writer holds or waits, and
// a releasing holder hands the lock straight to a waiting writer. Not
// recursive, and timeouts are not supported (the waits are unlimited).
class CReaderWriterLock : public CLockable {
    DV_DECLARE_ALLOCATORS();

public:
    CReaderWriterLock();
    virtual ~CReaderWriterLock();
    virtual BOOL LockShared(DWORD timeout = INFINITE, BOOL pumpMessages = FALSE);
    virtual BOOL UnlockShared();
    virtual BOOL LockExclusive(DWORD timeout = INFINITE, BOOL pumpMessages = FALSE);
    virtual BOOL UnlockExclusive();

private:
    CReaderWriterLock(const CReaderWriterLock&) = delete;
    CReaderWriterLock& operator=(const CReaderWriterLock&) = delete;

    enum : LONG { SharedMask = 0xFFFF, Exclusive = 0x10000 };
    // White-box tests read the counters to know when a thread has queued.
    friend struct CReaderWriterLockProbe;

    CCriticalSection m_lock;
    CEvent m_readersEvent;
    CSemaphore m_writersSemaphore;
    LONG m_nWaitingWriters;
    LONG m_nWaitingReaders;
    LONG m_nState;
};

// Shared holders hold one semaphore as a group; an exclusive holder takes it
// alone. The last shared holder may release what another thread acquired.
class CSharedGroupLock : public CLockable {
    DV_DECLARE_ALLOCATORS();

public:
    CSharedGroupLock();
    virtual ~CSharedGroupLock();
    virtual BOOL LockShared(DWORD timeout = INFINITE, BOOL pumpMessages = FALSE);
    virtual BOOL UnlockShared();
    virtual BOOL LockExclusive(DWORD timeout = INFINITE, BOOL pumpMessages = FALSE);
    virtual BOOL UnlockExclusive();

private:
    CSharedGroupLock(const CSharedGroupLock&) = delete;
    CSharedGroupLock& operator=(const CSharedGroupLock&) = delete;

    CSemaphore m_semaphore;
    CMutex m_countMutex;
    LONG m_nSharedCount;
};

// Waits on the kernel handles of up to 63 sync objects (events, mutexes,
// semaphores; not critical sections) and unlocks what it got. Belongs to one
// thread.
class CLockSet {
    DV_DECLARE_ALLOCATORS();

public:
    enum : DWORD { MaxObjects = 63 };

    CLockSet(DWORD count, CSyncObject** objects, DWORD timeout, BOOL waitAll, BOOL pumpMessages);
    CLockSet(DWORD count, CSyncObject** objects);
    virtual ~CLockSet();

    void Init(DWORD count, CSyncObject** objects);
    // The raw wait result: WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i,
    // WAIT_TIMEOUT or WAIT_FAILED.
    DWORD Lock(DWORD timeout, BOOL waitAll, BOOL pumpMessages);
    BOOL Unlock();
    BOOL IsLocked(DWORD index) const;

private:
    CLockSet(const CLockSet&) = delete;
    CLockSet& operator=(const CLockSet&) = delete;

    CSyncObject** m_ppObjects;
    DWORD m_dwCount;
    HANDLE m_handles[64];
    BOOL m_locked[64];
};

// The wait behind every kernel lock of the library. With message pumping the
// thread keeps dispatching window messages while it waits, under one
// deadline for the whole call. Belongs to one thread.
class CMessageLock {
    DV_DECLARE_ALLOCATORS();

public:
    CMessageLock(BOOL pumpMessages, BOOL quitOnWmQuit);
    virtual ~CMessageLock();

    // Result: WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i, WAIT_TIMEOUT,
    // WAIT_IO_COMPLETION, WAIT_FAILED, or `count` when a WM_QUIT ended the
    // wait (quitOnWmQuit). A wait-all that does not complete gives back what
    // it had acquired.
    DWORD WaitWithMessages(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeout, BOOL alertable);
    DWORD WaitForMultiple(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeout, BOOL alertable);
    DWORD WaitForSingleEx(HANDLE handle, DWORD timeout, BOOL alertable);
    DWORD WaitForSingle(HANDLE handle, DWORD timeout);

private:
    BOOL m_bPumpMessages;
    BOOL m_bQuitOnWmQuit;
};

} // namespace dvLib
