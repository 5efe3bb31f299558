// Critical sections, the exclusive and shared/exclusive abstractions and
// their guards, through the export table.
#include <gtest/gtest.h>
#include <vector>
#include "dvSync.h"
#include "dvTrace.h"
#include "threads.h"

namespace {

using namespace dvLib;

using testing_threads::Thread;
using Event = testing_threads::Signal;

TEST(CriticalSection, LockIgnoresItsTimeoutWhileAnotherThreadHoldsIt) {
    CCriticalSection cs;
    Event held, release;
    // Enter and Unlock run on the same thread because a critical section belongs to the thread
    // that entered it.
    Thread holder([&] {
        cs.Enter();
        SetEvent(held.h);
        WaitForSingleObject(release.h, INFINITE);
        cs.Unlock();
    });
    // Without this wait the waiter could get to the section before the holder does and find it
    // free.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(held.h, 10000));

    // -1 stands for "no answer yet", which differs from both TRUE and FALSE.
    volatile LONG got = -1;
    Thread waiter([&] {
        CScopedLock lock(&cs, 10, FALSE);
        got = lock.IsLocked();
    });
    // Far past the 10 ms asked for, the waiter is still inside Lock.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), waiter.Join(300));
    // Still -1, so the guard's constructor has not returned: the waiter neither gave up after 10
    // ms nor got the lock.
    EXPECT_EQ(-1, got);
    // TryLock does not wait, so this thread gets its refusal at once while the holder owns the
    // section.
    EXPECT_FALSE(cs.TryLock());

    SetEvent(release.h);
    // The waiter must have ended before the section goes out of scope, since its guard unlocks the
    // section on the way out.
    ASSERT_EQ(WAIT_OBJECT_0, waiter.Join(10000));
    EXPECT_EQ(TRUE, got);
}

TEST(CriticalSection, IsRecursiveForItsOwner) {
    CCriticalSection cs;
    ASSERT_TRUE(cs.IsInitialized());
    EXPECT_TRUE(cs.Lock(INFINITE, FALSE));
    // The owner may enter again without blocking. Entries are counted, so two locks need the two
    // Unlocks below before the section is free.
    EXPECT_TRUE(cs.TryLock());
    EXPECT_TRUE(cs.Unlock());
    EXPECT_TRUE(cs.Unlock());
    // A critical section is no kernel object, so there is no handle that could be passed to the
    // wait functions.
    EXPECT_EQ(nullptr, cs.GetHandle());
}

TEST(CriticalSection, DeletedSectionRefusesEverythingUntilInitializedAgain) {
    CCriticalSection cs;
    EXPECT_TRUE(cs.Delete());
    // Delete answers TRUE just for a live section; a second call finds nothing to delete and
    // reports that.
    EXPECT_FALSE(cs.Delete());
    EXPECT_FALSE(cs.IsInitialized());
    EXPECT_FALSE(cs.Enter());
    EXPECT_FALSE(cs.TryLock());
    EXPECT_FALSE(cs.Unlock());
    {
        // The guard takes over the refusal: it holds nothing, so its destructor has nothing to
        // release.
        CScopedLock lock(&cs, INFINITE, FALSE);
        EXPECT_FALSE(lock.IsLocked());
    }
    // The same object can be brought back to life, after which guards work on it as before.
    EXPECT_TRUE(cs.Initialize());
    CScopedLock lock(&cs, INFINITE, FALSE);
    EXPECT_TRUE(lock.IsLocked());
}

// Warning-level trace events of the library, with their first argument.
struct Warning {
    USHORT number;
    std::vector<BYTE> firstArg;
};
// The context is the vector handed to SetTraceSink. The bytes of the first argument are copied, so
// the test can read them after the traced call has returned.
void WINAPI CollectWarnings(void* ctx, const GUID*, USHORT number, UCHAR level, ULONG, ULONG count,
                            const void* const* data, const ULONG* sizes) {
    if (level != 3) return;
    const BYTE* p = count ? static_cast<const BYTE*>(data[0]) : nullptr;
    // An event without arguments gives a null pointer and a length of 0, which makes an empty
    // vector.
    static_cast<std::vector<Warning>*>(ctx)->push_back({number, std::vector<BYTE>(p, p + (count ? sizes[0] : 0))});
}

// A critical section can neither time out nor pump: asking for either is
// worth a warning (the timeout travels with it), and the lock is taken anyway.
TEST(CriticalSection, LockWarnsAboutWhatItCannotDo) {
    // Asking for a timeout and pumping together gives one warning, not two. The timeout is looked
    // for just in the second row, where it is the sole thing wrong.
    const struct { DWORD timeout; BOOL pump; size_t warnings; bool carriesTimeout; } table[] = {
        {INFINITE, FALSE, 0, false},
        {5000, FALSE, 1, true},
        {INFINITE, TRUE, 1, false},
        {5000, TRUE, 1, false},
    };
    CCriticalSection cs;
    for (const auto& t : table) {
        SCOPED_TRACE(testing::Message() << "timeout " << t.timeout << " pump " << t.pump);
        std::vector<Warning> warnings;
        // The sink is installed around Lock alone, so the count leaves out whatever Unlock may
        // trace.
        SetTraceSink(&CollectWarnings, &warnings, 5, 0xFFFFFFFF);
        BOOL locked = cs.Lock(t.timeout, t.pump);
        SetTraceSink(nullptr, nullptr, 0, 0);
        EXPECT_TRUE(locked);
        // Released before the ASSERT below, which can leave the test at once.
        cs.Unlock();
        ASSERT_EQ(t.warnings, warnings.size());
        if (t.carriesTimeout) {
            // The size is checked first, since the copy below reads a whole DWORD from the
            // recorded bytes.
            ASSERT_EQ(sizeof(DWORD), warnings[0].firstArg.size());
            DWORD traced;
            memcpy(&traced, warnings[0].firstArg.data(), sizeof traced);
            EXPECT_EQ(t.timeout, traced);
        }
    }
}

// A lock that counts what its guards do to it and fails on request.
class CountingLock : public CSyncObject {
public:
    // Counts the call even when it is set to fail, so the tests see attempts and not just
    // successes.
    BOOL Lock(DWORD, BOOL) override { ++locks; return lockResult; }
    BOOL Unlock() override { ++unlocks; return unlockResult; }
    HANDLE GetHandle() const override { return nullptr; }
    int locks = 0, unlocks = 0;
    BOOL lockResult = TRUE, unlockResult = TRUE;
};

// Each of the four operations has its own counter, so a guard that calls the wrong pair shows up.
// lockResult governs both kinds of lock, while the unlocks succeed every time.
class CountingLockable : public CLockable {
public:
    BOOL LockShared(DWORD, BOOL) override { ++shared; return lockResult; }
    BOOL UnlockShared() override { ++unshared; return TRUE; }
    BOOL LockExclusive(DWORD, BOOL) override { ++exclusive; return lockResult; }
    BOOL UnlockExclusive() override { ++unexclusive; return TRUE; }
    int shared = 0, unshared = 0, exclusive = 0, unexclusive = 0;
    BOOL lockResult = TRUE;
};

TEST(ScopedLock, FailedLockIsNeverUnlocked) {
    CountingLock lock;
    lock.lockResult = FALSE;
    {
        CScopedLock guard(&lock, INFINITE, FALSE);
        EXPECT_FALSE(guard.IsLocked());
        // A guard that holds nothing answers TRUE without calling the lock, which is why the
        // unlock count below stays 0.
        EXPECT_TRUE(guard.Unlock());  // nothing held afterwards
    }
    EXPECT_EQ(1, lock.locks);
    EXPECT_EQ(0, lock.unlocks);
}

TEST(ScopedLock, UnlocksOnceHoweverOftenAsked) {
    CountingLock lock;
    {
        CScopedLock guard(&lock, INFINITE, FALSE);
        EXPECT_TRUE(guard.IsLocked());
        EXPECT_TRUE(guard.Unlock());
        // Answered from the guard's own state. Neither this call nor the destructor reaches the
        // lock again, so the count ends at 1.
        EXPECT_TRUE(guard.Unlock());
        EXPECT_FALSE(guard.IsLocked());
    }
    EXPECT_EQ(1, lock.unlocks);
}

TEST(ScopedLock, FailedUnlockKeepsTheGuardHeld) {
    CountingLock lock;
    {
        CScopedLock guard(&lock, INFINITE, FALSE);
        lock.unlockResult = FALSE;
        // When the lock refuses, the guard goes on counting itself as the holder, so that a later
        // attempt is still made.
        EXPECT_FALSE(guard.Unlock());
        EXPECT_TRUE(guard.IsLocked());
        lock.unlockResult = TRUE;
    }
    EXPECT_EQ(2, lock.unlocks);  // the destructor tried again
}

TEST(ScopedLock, DeferredGuardLocksOnlyWhenAsked) {
    CountingLock lock;
    {
        // The constructor with one argument just remembers the lock; nothing is taken until Lock
        // is called.
        CScopedLock guard(&lock);
        EXPECT_FALSE(guard.IsLocked());
        EXPECT_EQ(0, lock.locks);
        EXPECT_TRUE(guard.Lock(INFINITE, FALSE));
        EXPECT_TRUE(guard.IsLocked());
    }
    EXPECT_EQ(1, lock.locks);
    EXPECT_EQ(1, lock.unlocks);
    {
        // This guard is never locked, so its destructor leaves the lock alone and the count stays
        // at the 1 from the block above.
        CScopedLock unused(&lock);
    }
    EXPECT_EQ(1, lock.unlocks);
}

// Whether another thread finds the section free.
bool FreeForOthers(CCriticalSection& cs) {
    volatile LONG free = -1;
    // A second thread is needed because the section is recursive: TryLock on the owning thread
    // would succeed even while it is held. What this thread takes it also gives back itself.
    Thread other([&] {
        free = cs.TryLock();
        if (free) cs.Unlock();
    });
    // Waits for the end of the thread, so the answer is written and the captured references are
    // still valid.
    other.Join(INFINITE);
    return free == TRUE;
}

// The guard takes a plain critical section itself; whatever it is asked,
// the section is held while the guard is and free after it, and asking for
// a timeout or pumping still draws the section's warning.
TEST(ScopedLock, HoldsAPlainCriticalSectionForItsScope) {
    const struct { DWORD timeout; BOOL pump; size_t warnings; } table[] = {
        {INFINITE, FALSE, 0},
        {10, FALSE, 1},
        {INFINITE, TRUE, 1},
    };
    CCriticalSection cs;
    for (const auto& t : table) {
        SCOPED_TRACE(testing::Message() << "timeout " << t.timeout << " pump " << t.pump);
        std::vector<Warning> warnings;
        {
            // The sink covers the guard's constructor alone; the later Lock on the same guard is
            // outside the count.
            SetTraceSink(&CollectWarnings, &warnings, 5, 0xFFFFFFFF);
            CScopedLock guard(&cs, t.timeout, t.pump);
            SetTraceSink(nullptr, nullptr, 0, 0);
            EXPECT_TRUE(guard.IsLocked());
            EXPECT_FALSE(FreeForOthers(cs));
            EXPECT_TRUE(guard.Unlock());
            EXPECT_TRUE(FreeForOthers(cs));
            // A guard can be locked again after an unlock, and its destructor then releases this
            // second hold.
            EXPECT_TRUE(guard.Lock(INFINITE, FALSE));
            EXPECT_FALSE(FreeForOthers(cs));
        }
        EXPECT_TRUE(FreeForOthers(cs));
        EXPECT_EQ(t.warnings, warnings.size());
    }
}

// A subclass's own Lock and Unlock are what its guards call.
class CountingSection : public CCriticalSection {
public:
    BOOL Lock(DWORD timeout, BOOL pump) override {
        ++locks;
        // The qualified name calls the base version directly; a plain Lock call would end up in
        // this override again.
        return CCriticalSection::Lock(timeout, pump);
    }
    BOOL Unlock() override {
        ++unlocks;
        return CCriticalSection::Unlock();
    }
    int locks = 0, unlocks = 0;
};

TEST(ScopedLock, CallsTheOperationsOfACriticalSectionsSubclass) {
    CountingSection cs;
    {
        CScopedLock guard(&cs, INFINITE, FALSE);
        EXPECT_TRUE(guard.IsLocked());
        EXPECT_FALSE(FreeForOthers(cs));
    }
    // If the guard entered the section directly, it would still be held and freed correctly, but
    // these counts would stay 0.
    EXPECT_EQ(1, cs.locks);
    EXPECT_EQ(1, cs.unlocks);
    EXPECT_TRUE(FreeForOthers(cs));
}

// Guards that take a plain section themselves must still see what is not
// one: no lock at all, and a section deleted while a guard held it, which
// its Unlock refuses (with its error) rather than leaving a dead section.
void WINAPI CountErrors(void* ctx, const GUID*, USHORT, UCHAR level, ULONG, ULONG, const void* const*,
                        const ULONG*) {
    if (level == 2) ++*static_cast<int*>(ctx);
}

TEST(ScopedLock, NoLockIsNeverHeld) {
    // A guard without a lock can be built and used: Lock answers FALSE, and Unlock answers TRUE
    // because nothing is held.
    CScopedLock guard(nullptr, INFINITE, FALSE);
    EXPECT_FALSE(guard.IsLocked());
    EXPECT_FALSE(guard.Lock(INFINITE, FALSE));
    EXPECT_TRUE(guard.Unlock());
}

TEST(ScopedLock, SectionDeletedUnderItsGuardIsNotLeft) {
    CCriticalSection cs;
    int errors = 0;
    {
        // Both guards can hold the section at once because one thread may enter it repeatedly; one
        // is unlocked by hand, the other just by its destructor.
        CScopedLock explicitUnlock(&cs, INFINITE, FALSE);
        CScopedLock destructorUnlock(&cs, INFINITE, FALSE);
        ASSERT_TRUE(cs.Delete());
        SetTraceSink(&CountErrors, &errors, 5, 0xFFFFFFFF);
        EXPECT_FALSE(explicitUnlock.Unlock());
        EXPECT_TRUE(explicitUnlock.IsLocked());
        EXPECT_EQ(1, errors);
    }
    // Removed after the block has closed, so that the errors of both destructors are counted.
    SetTraceSink(nullptr, nullptr, 0, 0);
    // One refusal from the explicit Unlock, one from each destructor. The first guard tries twice
    // because its failed Unlock left it held.
    EXPECT_EQ(3, errors);  // both destructors tried, and were refused
    ASSERT_TRUE(cs.Initialize());
    EXPECT_TRUE(FreeForOthers(cs));
}

TEST(LockGuards, SharedAndExclusiveGuardsCallTheirOwnPair) {
    CountingLockable lock;
    {
        CSharedLockGuard shared(&lock, INFINITE, FALSE);
        EXPECT_TRUE(shared.IsLocked());
        // Holding both guards at once works here because this lock just counts; one that really
        // excluded others would make the exclusive request wait for the shared one.
        CSyncLockGuard exclusive(&lock);
        EXPECT_FALSE(exclusive.IsLocked());
        EXPECT_TRUE(exclusive.Lock(INFINITE, FALSE));
        EXPECT_TRUE(exclusive.Unlock());
        EXPECT_TRUE(exclusive.Unlock());
    }
    EXPECT_EQ(1, lock.shared);
    EXPECT_EQ(1, lock.unshared);
    EXPECT_EQ(1, lock.exclusive);
    EXPECT_EQ(1, lock.unexclusive);

    lock.lockResult = FALSE;
    {
        CSharedLockGuard shared(&lock, INFINITE, FALSE);
        CSyncLockGuard exclusive(&lock, INFINITE, FALSE);
        EXPECT_FALSE(shared.IsLocked());
        EXPECT_FALSE(exclusive.IsLocked());
    }
    // Both unlock counts are still the 1 from the first block, so guards whose lock failed
    // released nothing.
    EXPECT_EQ(1, lock.unshared);
    EXPECT_EQ(1, lock.unexclusive);
}

TEST(SyncObject, WaitResults) {
    // A wait covers at most 64 objects, so offsets 0 to 63 from either base are valid and the
    // index is that offset. WAIT_ABANDONED_0 + 5 would thus mean object 5. Failures also give
    // index 0, the same as the first object, so callers must ask IsWaitSuccess first.
    const struct { DWORD result; BOOL success; DWORD index; } table[] = {
        {WAIT_OBJECT_0, TRUE, 0},
        {WAIT_OBJECT_0 + 5, TRUE, 5},
        {WAIT_OBJECT_0 + 63, TRUE, 63},
        {WAIT_OBJECT_0 + 64, FALSE, 0},
        {WAIT_ABANDONED_0, TRUE, 0},
        {WAIT_ABANDONED_0 + 63, TRUE, 63},
        {WAIT_ABANDONED_0 + 64, FALSE, 0},  // also WAIT_IO_COMPLETION
        {WAIT_TIMEOUT, FALSE, 0},
        {WAIT_FAILED, FALSE, 0},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(testing::Message() << "wait result 0x" << std::hex << t.result);
        EXPECT_EQ(t.success, CSyncObject::IsWaitSuccess(t.result));
        EXPECT_EQ(t.index, CSyncObject::GetWaitIndex(t.result));
    }
}

} // namespace
