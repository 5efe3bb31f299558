// Lock abstractions: the exclusive lock (CSyncObject) with its most used
// implementation, the critical section, and the shared/exclusive lock
// (CLockable); and the guards that nearly every method puts on its stack.
#pragma once
#include "dvBase.h"
#include <atl.h>

namespace dvLib {

class CSyncObject {
    DV_DECLARE_ALLOCATORS();

public:
    CSyncObject();
    virtual ~CSyncObject();
    virtual BOOL Lock(DWORD timeout, BOOL pumpMessages) = 0;
    virtual BOOL Unlock() = 0;
    virtual HANDLE GetHandle() const = 0;

    // True for WAIT_OBJECT_0..+63 and WAIT_ABANDONED_0..+63: an abandoned
    // mutex counts as acquired everywhere in the library.
    static BOOL IsWaitSuccess(DWORD waitResult);
    static DWORD GetWaitIndex(DWORD waitResult);
    // "Global\" and the silo around a kernel object's name.
    static BOOL BuildSyncObjectName(const wchar_t* name, CStringW& out, BOOL global, BOOL isolated);
};

class CCriticalSection : public CSyncObject {
    DV_DECLARE_ALLOCATORS();

public:
    CCriticalSection();
    virtual ~CCriticalSection();

    CRITICAL_SECTION* GetCriticalSection();
    void GetCriticalSection(CRITICAL_SECTION* copy) const;
    BOOL Delete();
    BOOL Enter();
    // Takes the section only if no other thread holds it, without waiting.
    BOOL TryLock();
    BOOL IsInitialized() const;
    // Waits like Enter, for as long as it takes: a critical section can
    // neither time out nor pump messages, so a finite timeout or
    // pumpMessages TRUE is traced as a warning and ignored (also when the
    // call comes through a guard). Use TryLock where waiting is not allowed,
    // or a kernel lock (dvKernelSync.h) for a wait with a time-out.
    virtual BOOL Lock(DWORD timeout = INFINITE, BOOL pumpMessages = FALSE);
    virtual BOOL Unlock();
    virtual HANDLE GetHandle() const;
    BOOL Initialize();

private:
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    CRITICAL_SECTION m_cs;
    BOOL m_bInitialized;
};

class CLockable {
    DV_DECLARE_ALLOCATORS();

public:
    CLockable();
    virtual ~CLockable();
    virtual BOOL LockShared(DWORD timeout, BOOL pumpMessages) = 0;
    virtual BOOL UnlockShared() = 0;
    virtual BOOL LockExclusive(DWORD timeout, BOOL pumpMessages) = 0;
    virtual BOOL UnlockExclusive() = 0;
};

// The three guards share one shape: they never own their lock, remember
// whether the last lock call succeeded, and unlock at most once.
//
// The one-argument constructor takes NO lock: it only binds the guard, for a
// later Lock(timeout, pumpMessages). To lock at construction use the
// three-argument form, e.g. `CScopedLock guard(&cs, INFINITE, FALSE);`.
// IsLocked() tells whether the guard holds its lock.
#define DV_DECLARE_GUARD(Class, LockType)                      \
    DV_DECLARE_ALLOCATORS();                                   \
                                                               \
public:                                                        \
    /* Binds the guard without locking. */                     \
    explicit Class(LockType* lock);                            \
    /* Locks now; the destructor unlocks if this succeeded. */ \
    Class(LockType* lock, DWORD timeout, BOOL pumpMessages);   \
    virtual ~Class();                                          \
    BOOL Lock(DWORD timeout, BOOL pumpMessages);               \
    BOOL Unlock();                                             \
    BOOL IsLocked() const;                                     \
                                                               \
private:                                                       \
    Class(const Class&) = delete;                              \
    Class& operator=(const Class&) = delete;                   \
    LockType* m_pLock;                                         \
    BOOL m_bHeld

class CScopedLock {
    DV_DECLARE_GUARD(CScopedLock, CSyncObject);
};

class CSharedLockGuard {
    DV_DECLARE_GUARD(CSharedLockGuard, CLockable);
};

class CSyncLockGuard {
    DV_DECLARE_GUARD(CSyncLockGuard, CLockable);
};

} // namespace dvLib
