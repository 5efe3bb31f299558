#include "dvSync.h"
#include "dvTraceProvider.h"

// {5d0c7a41-3b8e-4f55-9a7c-2e61d4b0c913}
DV_TRACE_UNIT(0x5d0c7a41, 0x3b8e, 0x4f55, 0x9a, 0x7c, 0x2e, 0x61, 0xd4, 0xb0, 0xc9, 0x13);

namespace dvLib {

namespace {
enum : USHORT {
    MsgBadWaitResult = 1,
    MsgInitializeFailed,
    MsgNotInitialized,
    MsgPumpIgnored,
    MsgTimeoutIgnored,
    MsgNoHandle,
};

// The one implementation behind the three guards.
template <typename L>
struct Guard {
    typedef BOOL (L::*LockFn)(DWORD, BOOL);
    typedef BOOL (L::*UnlockFn)();
    static BOOL Lock(L* lock, BOOL& held, LockFn fn, DWORD timeout, BOOL pump) {
        held = lock ? (lock->*fn)(timeout, pump) : FALSE;
        return held;
    }
    static BOOL Unlock(L* lock, BOOL& held, UnlockFn fn) {
        if (held) held = !(lock->*fn)();
        return !held;
    }
};
} // namespace

// ---------------------------------------------------------------- CSyncObject

DV_IMPLEMENT_ALLOCATORS(CSyncObject)

CSyncObject::CSyncObject() {}
CSyncObject::~CSyncObject() {}

BOOL CSyncObject::IsWaitSuccess(DWORD r) {
    return r <= WAIT_OBJECT_0 + 63 || (r >= WAIT_ABANDONED_0 && r <= WAIT_ABANDONED_0 + 63);
}

DWORD CSyncObject::GetWaitIndex(DWORD r) {
    if (r <= WAIT_OBJECT_0 + 63) return r - WAIT_OBJECT_0;
    if (r >= WAIT_ABANDONED_0 && r <= WAIT_ABANDONED_0 + 63) return r - WAIT_ABANDONED_0;
    DV_TRACE_WARNING(MsgBadWaitResult, r);
    return 0;
}

// ----------------------------------------------------------- CCriticalSection

DV_IMPLEMENT_ALLOCATORS(CCriticalSection)

CCriticalSection::CCriticalSection() : m_bInitialized(FALSE) {
    ZeroMemory(&m_cs, sizeof m_cs);
    Initialize();
}

CCriticalSection::~CCriticalSection() { Delete(); }

CRITICAL_SECTION* CCriticalSection::GetCriticalSection() { return &m_cs; }
void CCriticalSection::GetCriticalSection(CRITICAL_SECTION* copy) const {
    if (copy) *copy = m_cs;
}

BOOL CCriticalSection::Initialize() {
    Delete();
    // Older systems raise from InitializeCriticalSection when memory is low;
    // the spin-count form reports the same failure as FALSE instead.
    if (!::InitializeCriticalSectionAndSpinCount(&m_cs, 0)) {
        DWORD error = ::GetLastError();
        DV_TRACE_ERROR(MsgInitializeFailed, error);
        return FALSE;
    }
    m_bInitialized = TRUE;
    return TRUE;
}

BOOL CCriticalSection::Delete() {
    BOOL was = m_bInitialized;
    if (m_bInitialized) {
        ::DeleteCriticalSection(&m_cs);
        m_bInitialized = FALSE;
    }
    return was;
}

BOOL CCriticalSection::Enter() {
    if (!m_bInitialized) {
        DV_TRACE_ERROR(MsgNotInitialized);
        return FALSE;
    }
    ::EnterCriticalSection(&m_cs);
    return TRUE;
}

BOOL CCriticalSection::TryLock() {
    if (!m_bInitialized) {
        DV_TRACE_ERROR(MsgNotInitialized);
        return FALSE;
    }
    return ::TryEnterCriticalSection(&m_cs);
}

BOOL CCriticalSection::IsInitialized() const { return m_bInitialized; }

BOOL CCriticalSection::Lock(DWORD timeout, BOOL pumpMessages) {
    // A critical section can neither time out nor pump messages: say so, then wait.
    if (pumpMessages)
        DV_TRACE_WARNING(MsgPumpIgnored);
    else if (timeout != INFINITE)
        DV_TRACE_WARNING(MsgTimeoutIgnored, timeout);
    return Enter();
}

BOOL CCriticalSection::Unlock() {
    if (!m_bInitialized) {
        DV_TRACE_ERROR(MsgNotInitialized);
        return FALSE;
    }
    ::LeaveCriticalSection(&m_cs);
    return TRUE;
}

HANDLE CCriticalSection::GetHandle() const {
    DV_TRACE_WARNING(MsgNoHandle);
    return nullptr;
}

// ------------------------------------------------------------------ CLockable

DV_IMPLEMENT_ALLOCATORS(CLockable)

CLockable::CLockable() {}
CLockable::~CLockable() {}

// --------------------------------------------------------------------- guards

#define DV_IMPLEMENT_GUARD(Class, LockType, LockFn, UnlockFn)                                       \
    DV_IMPLEMENT_ALLOCATORS(Class)                                                                   \
    Class::Class(LockType* lock) : m_pLock(lock), m_bHeld(FALSE) {}                                  \
    Class::Class(LockType* lock, DWORD timeout, BOOL pump) : m_pLock(lock), m_bHeld(FALSE) {         \
        Lock(timeout, pump);                                                                         \
    }                                                                                                \
    Class::~Class() { Unlock(); }                                                                    \
    BOOL Class::Lock(DWORD timeout, BOOL pump) {                                                     \
        return Guard<LockType>::Lock(m_pLock, m_bHeld, &LockType::LockFn, timeout, pump);            \
    }                                                                                                \
    BOOL Class::Unlock() { return Guard<LockType>::Unlock(m_pLock, m_bHeld, &LockType::UnlockFn); } \
    BOOL Class::IsLocked() const { return m_bHeld; }

DV_IMPLEMENT_GUARD(CScopedLock, CSyncObject, Lock, Unlock)
DV_IMPLEMENT_GUARD(CSharedLockGuard, CLockable, LockShared, UnlockShared)
DV_IMPLEMENT_GUARD(CSyncLockGuard, CLockable, LockExclusive, UnlockExclusive)

} // namespace dvLib
