// The reader-group lock, lock sets and the message-pumping wait through the
// export table.
#include <gtest/gtest.h>
#include <memory>
#include <vector>
#include "dvLocks.h"
#include "threads.h"

namespace {

using namespace dvLib;
using testing_threads::Signal;
using testing_threads::Thread;
using testing_threads::Watchdog;

// ---------------------------------------------------------- CSharedGroupLock

TEST(SharedGroupLock, SharedHoldersExcludeWritersAsAGroup) {
    CSharedGroupLock lock;
    Signal aIn, bIn, aLeave, aOut;
    // A takes the group's semaphore; B joins; A leaves first, so B (the last
    // holder) releases what A acquired.
    Thread a([&] {
        ASSERT_TRUE(lock.LockShared(INFINITE, FALSE));
        aIn.Set();
        aLeave.Wait();
        ASSERT_TRUE(lock.UnlockShared());
        aOut.Set();
    });
    ASSERT_TRUE(aIn.Wait());
    Thread b([&] {
        ASSERT_TRUE(lock.LockShared(0, FALSE));
        bIn.Set();
        aOut.Wait();
        EXPECT_FALSE(lock.LockExclusive(0, FALSE));
        ASSERT_TRUE(lock.UnlockShared());
    });
    ASSERT_TRUE(bIn.Wait());
    EXPECT_FALSE(lock.LockExclusive(50, FALSE));
    aLeave.Set();
    b.Join(INFINITE);

    ASSERT_TRUE(lock.LockExclusive(0, FALSE));
    BOOL sharedGot = TRUE;
    Thread([&] { sharedGot = lock.LockShared(0, TRUE); });
    EXPECT_FALSE(sharedGot);
    EXPECT_TRUE(lock.UnlockExclusive());
    // The failed shared attempt undid its count: the lock is free again.
    EXPECT_TRUE(lock.LockShared(0, FALSE));
    EXPECT_TRUE(lock.UnlockShared());
    EXPECT_TRUE(lock.LockExclusive(0, FALSE));
    EXPECT_TRUE(lock.UnlockExclusive());
}

TEST(SharedGroupLock, AnUnbalancedUnlockIsRefusedAndChangesNothing) {
    CSharedGroupLock lock;
    EXPECT_FALSE(lock.UnlockShared());
    EXPECT_TRUE(lock.LockExclusive(0, FALSE));
    EXPECT_FALSE(lock.LockShared(0, FALSE));
    EXPECT_TRUE(lock.UnlockExclusive());
    EXPECT_TRUE(lock.LockShared(0, FALSE));
    EXPECT_TRUE(lock.UnlockShared());
}

// A reader that dies while it waits for the group (terminated, as a stop at
// its time-out does) must leave no trace in the lock: the writer keeps it
// alone, and the lock serves readers and writers afterwards.
TEST(SharedGroupLock, AReaderKilledWhileItWaitsLeavesTheLockWhole) {
    Watchdog watchdog(60000);
    for (BOOL pump : {FALSE, TRUE}) {
        SCOPED_TRACE(pump ? "pumping" : "plain");
        CSharedGroupLock lock;
        ASSERT_TRUE(lock.LockExclusive(0, FALSE));
        Signal waiting;
        Thread reader([&] {
            waiting.Set();
            lock.LockShared(INFINITE, pump);
        });
        ASSERT_TRUE(waiting.Wait());
        Sleep(100); // well inside its wait
        ASSERT_TRUE(TerminateThread(reader.Handle(), 9));
        ASSERT_EQ(WAIT_OBJECT_0, reader.Join(10000));

        BOOL got = TRUE;
        Thread([&] {
            got = lock.LockShared(100, FALSE);
            if (got) lock.UnlockShared();
        });
        EXPECT_FALSE(got) << "a reader came in beside the writer";
        EXPECT_TRUE(lock.UnlockExclusive());
        EXPECT_TRUE(lock.LockShared(1000, FALSE));
        EXPECT_FALSE(lock.LockExclusive(0, FALSE));
        EXPECT_TRUE(lock.UnlockShared());
        EXPECT_TRUE(lock.LockExclusive(1000, FALSE));
        EXPECT_TRUE(lock.UnlockExclusive());
    }
}

// The time-out bounds the whole call, also while another reader waits for
// the writer; readers that waited together all come in once the writer
// leaves, and hold the lock together.
TEST(SharedGroupLock, TheTimeOutBoundsTheCallBesideAWaitingReader) {
    Watchdog watchdog(60000);
    CSharedGroupLock lock;
    ASSERT_TRUE(lock.LockExclusive(0, FALSE));
    Signal waiting[2], in[2], leave;
    BOOL got[2] = {FALSE, FALSE};
    std::unique_ptr<Thread> readers[2];
    for (int i = 0; i < 2; ++i) {
        readers[i].reset(new Thread([&, i] {
            waiting[i].Set();
            got[i] = lock.LockShared(8000, FALSE);
            in[i].Set();
            leave.Wait();
            if (got[i]) lock.UnlockShared();
        }));
        ASSERT_TRUE(waiting[i].Wait());
    }
    Sleep(100);
    for (DWORD timeout : {0u, 100u}) {
        BOOL tried = TRUE;
        DWORD elapsed = 0;
        Thread([&] {
            const DWORD start = GetTickCount();
            tried = lock.LockShared(timeout, FALSE);
            elapsed = GetTickCount() - start;
            if (tried) lock.UnlockShared();
        });
        EXPECT_FALSE(tried) << timeout;
        EXPECT_LT(elapsed, timeout + 500) << timeout;
    }
    EXPECT_FALSE(in[0].IsSet() || in[1].IsSet());
    EXPECT_TRUE(lock.UnlockExclusive());
    // Both come in while neither has left: they share it.
    EXPECT_TRUE(in[0].Wait(5000) && in[1].Wait(5000));
    EXPECT_TRUE(got[0] && got[1]);
    BOOL exclusive = TRUE;
    Thread([&] { exclusive = lock.LockExclusive(0, FALSE); });
    EXPECT_FALSE(exclusive);
    leave.Set();
    for (auto& reader : readers) reader->Join(INFINITE);
    EXPECT_TRUE(lock.LockExclusive(0, FALSE));
    EXPECT_TRUE(lock.UnlockExclusive());
}

// ------------------------------------------------------------------ CLockSet

// Auto-reset events, all set, as the objects of a set.
struct EventPool {
    explicit EventPool(size_t n, BOOL set = TRUE) {
        for (size_t i = 0; i < n; ++i) {
            events.emplace_back(new CEvent(nullptr, FALSE, set));
            objects.push_back(events.back().get());
        }
    }
    std::vector<std::unique_ptr<CEvent>> events;
    std::vector<CSyncObject*> objects;
};

TEST(LockSet, RefusesCountsOutsideOneTo63) {
    EventPool pool(64);
    for (DWORD count : {0u, 64u}) {
        CLockSet set(count, pool.objects.data());
        EXPECT_EQ(WAIT_FAILED, set.Lock(0, TRUE, FALSE)) << count;
        EXPECT_FALSE(set.IsLocked(0));
    }
    CLockSet noArray(1, nullptr);
    EXPECT_EQ(WAIT_FAILED, noArray.Lock(0, FALSE, FALSE));
    // Refused events were not consumed.
    EXPECT_TRUE(pool.events[0]->IsSignaled());
}

TEST(LockSet, WaitsForAllOf63WithAndWithoutPumping) {
    for (BOOL pump : {FALSE, TRUE}) {
        EventPool pool(63);
        CLockSet set(63, pool.objects.data(), 5000, TRUE, pump);
        for (DWORD i = 0; i < 63; ++i) EXPECT_TRUE(set.IsLocked(i)) << i;
        EXPECT_FALSE(set.IsLocked(63));
        for (auto& e : pool.events) EXPECT_FALSE(e->IsSignaled()) << "all consumed";
        EXPECT_TRUE(set.Unlock());
        EXPECT_FALSE(set.IsLocked(0));
    }
}

TEST(LockSet, WaitAnyMarksOnlyTheSignalledObject) {
    EventPool pool(63, FALSE);
    pool.events[40]->Set();
    CLockSet set(63, pool.objects.data());
    EXPECT_EQ(WAIT_OBJECT_0 + 40, set.Lock(0, FALSE, FALSE));
    for (DWORD i = 0; i < 63; ++i) EXPECT_EQ(i == 40, set.IsLocked(i) != FALSE) << i;
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), set.Lock(0, FALSE, TRUE));
}

TEST(LockSet, UnlockReleasesTheMutexesItHolds) {
    CMutex mutex(nullptr, FALSE);
    CSemaphore semaphore(nullptr, 1, 1);
    CSyncObject* objects[] = {&mutex, &semaphore};
    {
        CLockSet set(2, objects, 1000, TRUE, FALSE);
        ASSERT_TRUE(set.IsLocked(0));
        BOOL other = TRUE;
        Thread([&] { other = mutex.Lock(0, FALSE); });
        EXPECT_FALSE(other);
        EXPECT_FALSE(semaphore.Lock(0, FALSE));
    } // the destructor unlocks
    BOOL other = FALSE;
    Thread([&] {
        other = mutex.Lock(0, FALSE);
        mutex.Unlock();
    });
    EXPECT_TRUE(other);
    EXPECT_TRUE(semaphore.Lock(0, FALSE));
}

// Two threads take the same two mutexes in opposite orders, each as one
// set, with messages pumped: a wait-all that kept one mutex while it waited
// for the other would deadlock with its peer. Each holder checks that it is
// alone.
TEST(LockSet, OppositeOrdersWithPumpingNeverDeadlock) {
    Watchdog watchdog(120000);
    for (BOOL pump : {TRUE, FALSE}) {
        SCOPED_TRACE(pump ? "pumping" : "plain");
        CMutex a(nullptr, FALSE), b(nullptr, FALSE);
        volatile LONG inside = 0;
        LONG timedOut = 0, together = 0, rounds = 0;
        auto body = [&](CSyncObject* first, CSyncObject* second) {
            CSyncObject* objects[] = {first, second};
            for (int i = 0; i < 300 && timedOut == 0; ++i) {
                CLockSet set(2, objects);
                DWORD result = set.Lock(3000, TRUE, pump);
                if (result == WAIT_TIMEOUT) {
                    InterlockedIncrement(&timedOut);
                    break;
                }
                if (!set.IsLocked(0) || !set.IsLocked(1)) continue;
                if (InterlockedIncrement(&inside) != 1) InterlockedIncrement(&together);
                SwitchToThread();
                InterlockedDecrement(&inside);
                InterlockedIncrement(&rounds);
            }
        };
        {
            Thread one([&] { body(&a, &b); });
            Thread other([&] { body(&b, &a); });
        }
        EXPECT_EQ(0, timedOut);
        EXPECT_EQ(0, together);
        EXPECT_EQ(600, rounds);
    }
}

// -------------------------------------------------------------- CMessageLock

// A thread timer whose procedure counts its calls, which only a dispatched
// WM_TIMER makes, and sets an event at the third. (A thread timer needs no
// window, and so no desktop.)
struct CountingTimer {
    explicit CountingTimer(UINT period) {
        s_self = this;
        id = SetTimer(nullptr, 0, period, &Tick);
    }
    ~CountingTimer() {
        KillTimer(nullptr, id);
        s_self = nullptr;
    }
    static void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {
        if (s_self && ++s_self->seen == 3) s_self->third.Set();
    }
    static CountingTimer* s_self;
    UINT_PTR id;
    int seen = 0;
    Signal third;
};
CountingTimer* CountingTimer::s_self = nullptr;

TEST(MessageLock, DispatchesPostedMessagesWhileWaiting) {
    // Posted thread messages are taken from the queue without ending the wait.
    for (int i = 0; i < 3; ++i) PostThreadMessageW(GetCurrentThreadId(), WM_APP, 0, 0);
    CountingTimer timer(10);
    ASSERT_NE(0u, timer.id);
    CMessageLock wait(TRUE, FALSE);
    // Only this thread's dispatching can set the event it waits for.
    EXPECT_EQ(WAIT_OBJECT_0, wait.WaitWithMessages(1, &timer.third.h, FALSE, 5000, FALSE));
    EXPECT_EQ(3, timer.seen);
    MSG msg;
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_APP, WM_APP, PM_NOREMOVE));

    // Without pumping nothing is dispatched and the wait times out.
    CountingTimer idle(10);
    CMessageLock plain(FALSE, FALSE);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), plain.WaitForSingle(idle.third.h, 100));
    EXPECT_EQ(0, idle.seen);
}

TEST(MessageLock, OneDeadlineForTheWholeCallWhileMessagesKeepComing) {
    Signal never;
    // The timer wakes the wait every 10 ms; no wake may restart the 100 ms
    // allowance.
    CountingTimer timer(10);
    CMessageLock wait(TRUE, FALSE);
    DWORD start = GetTickCount();
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), wait.WaitWithMessages(1, &never.h, FALSE, 100, FALSE));
    DWORD elapsed = GetTickCount() - start;
    EXPECT_GE(elapsed, 90u);
    // A wait whose allowance restarted at every wake would never end; the
    // bound is loose because a loaded machine may be slow to schedule us.
    EXPECT_LT(elapsed, 3000u);
    EXPECT_GE(timer.seen, 3) << "the timer kept the wait busy";
}

TEST(MessageLock, WmQuitEndsTheWaitOnlyWhenAskedAndStaysQueued) {
    Signal never;
    {
        PostQuitMessage(7);
        CMessageLock wait(TRUE, TRUE);
        EXPECT_EQ(1u, wait.WaitWithMessages(1, &never.h, FALSE, 5000, FALSE));
        MSG msg;
        ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(static_cast<UINT>(WM_QUIT), msg.message);
        EXPECT_EQ(7u, msg.wParam);
    }
}

// A wait that does not end on WM_QUIT takes it out of the queue to get past
// it, and posts it again before it answers, as a modal loop does: the
// thread's own loop still sees it, with its code, however the wait ended.
TEST(MessageLock, AWaitThatTakesWmQuitPostsItAgain) {
    Signal never, set;
    set.Set();
    struct Case {
        HANDLE handle;
        DWORD timeout, expected;
    } cases[] = {{never.h, 100, WAIT_TIMEOUT}, {set.h, 100, WAIT_OBJECT_0}};
    for (const Case& c : cases) {
        PostQuitMessage(8);
        PostThreadMessageW(GetCurrentThreadId(), WM_APP, 0, 0);
        CMessageLock wait(TRUE, FALSE);
        EXPECT_EQ(c.expected, wait.WaitWithMessages(1, &c.handle, FALSE, c.timeout, FALSE));
        MSG msg;
        ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "swallowed by the wait";
        EXPECT_EQ(8u, msg.wParam);
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        }
    }
}

TEST(MessageLock, EmulatedWaitAllCompletesAfterTheLastHandle) {
    CEvent e[3] = {{nullptr, FALSE, FALSE}, {nullptr, FALSE, FALSE}, {nullptr, FALSE, FALSE}};
    HANDLE handles[] = {e[0], e[1], e[2]};
    CMessageLock wait(TRUE, FALSE);
    // Two of three are not enough, and the two are given back.
    e[0].Set();
    e[1].Set();
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), wait.WaitWithMessages(3, handles, TRUE, 50, FALSE));
    EXPECT_TRUE(e[0].IsSignaled());
    EXPECT_TRUE(e[1].IsSignaled());

    // Signalled one by one by another thread while the wait runs.
    Thread signaller([&] {
        for (auto& ev : e) ev.Set();
    });
    EXPECT_EQ(WAIT_OBJECT_0, wait.WaitWithMessages(3, handles, TRUE, 10000, FALSE));
    signaller.Join(INFINITE);
    for (auto& ev : e) EXPECT_FALSE(ev.IsSignaled()) << "each consumed once";

    EXPECT_EQ(WAIT_FAILED, wait.WaitWithMessages(0, handles, TRUE, 0, FALSE));
}

TEST(MessageLock, AnIncompleteWaitAllGivesBackWhatItAcquired) {
    CMutex mutex(nullptr, FALSE);
    CSemaphore semaphore(nullptr, 1, 5);
    CEvent autoEvent(nullptr, FALSE, TRUE), manualEvent(nullptr, TRUE, TRUE), never(nullptr, TRUE, FALSE);
    HANDLE handles[] = {mutex, semaphore, autoEvent, manualEvent, never};
    CMessageLock wait(TRUE, FALSE);
    DWORD start = GetTickCount();
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), wait.WaitWithMessages(5, handles, TRUE, 100, FALSE));
    EXPECT_LT(GetTickCount() - start, 600u);

    BOOL mutexFree = FALSE;
    Thread([&] {
        mutexFree = mutex.Lock(0, FALSE);
        mutex.Unlock();
    });
    EXPECT_TRUE(mutexFree);
    LONG previous = -1;
    EXPECT_TRUE(semaphore.Release(1, &previous));
    EXPECT_EQ(1, previous); // its count was restored
    EXPECT_TRUE(autoEvent.IsSignaled());
    EXPECT_TRUE(manualEvent.IsSignaled());

    // The same through a lock set, whose marks stay clear.
    CSyncObject* objects[] = {&autoEvent, &never};
    autoEvent.Set();
    CLockSet set(2, objects);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), set.Lock(100, TRUE, TRUE));
    EXPECT_FALSE(set.IsLocked(0));
    EXPECT_TRUE(autoEvent.IsSignaled());
}

void CALLBACK NoteApc(ULONG_PTR flag) { *reinterpret_cast<bool*>(flag) = true; }

TEST(MessageLock, PlainAndAlertableWaits) {
    CEvent set(nullptr, TRUE, TRUE), clear(nullptr, TRUE, FALSE);
    HANDLE both[] = {clear, set};
    for (BOOL pump : {FALSE, TRUE}) {
        CMessageLock wait(pump, FALSE);
        EXPECT_EQ(WAIT_OBJECT_0, wait.WaitForSingle(set, 0)) << pump;
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), wait.WaitForSingle(clear, 10)) << pump;
        EXPECT_EQ(WAIT_OBJECT_0 + 1, wait.WaitForMultiple(2, both, FALSE, 0, FALSE)) << pump;
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), wait.WaitForMultiple(2, both, TRUE, 10, FALSE)) << pump;

        bool ran = false;
        QueueUserAPC(NoteApc, GetCurrentThread(), reinterpret_cast<ULONG_PTR>(&ran));
        EXPECT_EQ(static_cast<DWORD>(WAIT_IO_COMPLETION), wait.WaitForSingleEx(clear, 5000, TRUE)) << pump;
        EXPECT_TRUE(ran);
    }
}

} // namespace
