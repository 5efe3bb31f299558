#include "dvSync.h"
#include "dvTraceProvider.h"

// {5d0c7a41-3b8e-4f55-9a7c-2e61d4b0c913}
DV_TRACE_UNIT(0x5d0c7a41, 0x3b8e, 0x4f55, 0x9a, 0x7c, 0x2e, 0x61, 0xd4, 0xb0, 0xc9, 0x13);

// Leaving a critical section raises nothing. Said so, a destructor that
// leaves one last needs no frame of its own to stop an exception with.
extern "C" WINBASEAPI VOID WINAPI LeaveCriticalSection(LPCRITICAL_SECTION) __attribute__((nothrow));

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

// The address a CCriticalSection's table pointer holds: GCC's table for the
// class, two entries in (past the offset to the top and the type
// information). The table is defined in this file; naming it in the
// instruction itself spares the load through an import-style pointer that
// GCC emits for a symbol it cannot see is local.
inline const void* CriticalSectionTable() {
    const void* table;
    __asm__("leaq _ZTVN5dvLib16CCriticalSectionE+16(%%rip), %0" : "=r"(table));
    return table;
}

// The library's own critical section is the lock behind nearly every guard.
// A guard takes and leaves it itself, without the two virtual calls, when
// the object is exactly a CCriticalSection (its table is the class's own, so
// no subclass has replaced Lock or Unlock), it is initialized and the guard
// asks for what Lock does without a word: an infinite wait, no pumping.
// Everything else goes through the virtual operations. The lock must not be
// null.
inline CCriticalSection* PlainCriticalSection(CSyncObject* lock) {
    if (*reinterpret_cast<const void* const*>(lock) != CriticalSectionTable()) return nullptr;
    CCriticalSection* section = static_cast<CCriticalSection*>(lock);
    return section->IsInitialized() ? section : nullptr;
}

// An infinite wait without pumping, in one test: INFINITE is the one
// timeout that wraps to 0.
inline bool PlainWait(DWORD timeout, BOOL pump) { return ((timeout + 1) | (DWORD)pump) == 0; }

template <typename L> inline bool LockDirectly(L*, BOOL&, DWORD, BOOL) { return false; }
template <typename L> inline bool UnlockDirectly(L*, BOOL&) { return false; }

template <> inline bool LockDirectly<CSyncObject>(CSyncObject* lock, BOOL& held, DWORD timeout, BOOL pump) {
    if (!PlainWait(timeout, pump) || !lock) return false;
    CCriticalSection* section = PlainCriticalSection(lock);
    if (!section) return false;
    // Entering cannot fail, so the mark goes first and the call comes last,
    // where it costs a jump rather than a call.
    held = TRUE;
    ::EnterCriticalSection(section->GetCriticalSection());
    return true;
}

// Only for a guard that holds its lock, which is then never null.
template <> inline bool UnlockDirectly<CSyncObject>(CSyncObject* lock, BOOL& held) {
    CCriticalSection* section = PlainCriticalSection(lock);
    if (!section) return false;
    held = FALSE;
    ::LeaveCriticalSection(section->GetCriticalSection());
    return true;
}

// The one implementation behind the three guards, over a lock class and
// its pair of operations.
template <typename L, BOOL (L::*LockFn)(DWORD, BOOL), BOOL (L::*UnlockFn)()>
struct Guard {
    static BOOL Lock(L* lock, BOOL& held, DWORD timeout, BOOL pump) {
        if (LockDirectly(lock, held, timeout, pump)) return TRUE;
        return LockVirtually(lock, held, timeout, pump);
    }
    static BOOL Unlock(L* lock, BOOL& held) {
        if (held && !UnlockDirectly(lock, held)) return UnlockVirtually(lock, held);
        return !held;
    }
    // Out of line, so that the direct road needs no stack frame.
    __attribute__((noinline)) static BOOL LockVirtually(L* lock, BOOL& held, DWORD timeout, BOOL pump) {
        held = lock ? (lock->*LockFn)(timeout, pump) : FALSE;
        return held;
    }
    __attribute__((noinline)) static BOOL UnlockVirtually(L* lock, BOOL& held) {
        held = !(lock->*UnlockFn)();
        return !held;
    }
    // The destructor's Unlock. What it would leave in the guard is never read
    // again, so the mark lives in a local and the guard's fields need no
    // stores; both roads end the destructor with a jump, without a frame.
    static void Release(L* lock, BOOL held) noexcept {
        if (held && !UnlockDirectly(lock, held)) ReleaseVirtually(lock);
    }
    // An exception out of the lock's Unlock ends the process here as it
    // would leaving the destructor.
    __attribute__((noinline)) static void ReleaseVirtually(L* lock) noexcept { (lock->*UnlockFn)(); }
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
    /* Lock sets m_bHeld on every road. */                                                           \
    Class::Class(LockType* lock, DWORD timeout, BOOL pump) : m_pLock(lock) { Lock(timeout, pump); }  \
    Class::~Class() { Guard<LockType, &LockType::LockFn, &LockType::UnlockFn>::Release(m_pLock, m_bHeld); } \
    BOOL Class::Lock(DWORD timeout, BOOL pump) {                                                     \
        return Guard<LockType, &LockType::LockFn, &LockType::UnlockFn>::Lock(m_pLock, m_bHeld, timeout, pump); \
    }                                                                                                \
    BOOL Class::Unlock() { return Guard<LockType, &LockType::LockFn, &LockType::UnlockFn>::Unlock(m_pLock, m_bHeld); } \
    BOOL Class::IsLocked() const { return m_bHeld; }

DV_IMPLEMENT_GUARD(CScopedLock, CSyncObject, Lock, Unlock)
DV_IMPLEMENT_GUARD(CSharedLockGuard, CLockable, LockShared, UnlockShared)
DV_IMPLEMENT_GUARD(CSyncLockGuard, CLockable, LockExclusive, UnlockExclusive)

} // namespace dvLib
