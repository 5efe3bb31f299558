// CThreadPool with workers that block on test events: growing, shrinking
// idle workers before busy ones, reusing ended workers, stops that wait and
// stops that terminate, stops from inside a worker, failed starts, a
// template that asks for auto-delete, and the system's own thread count as
// the witness that workers are gone.
#include <gtest/gtest.h>
#include <stdlib.h>
#include "dvThreadPool.h"
#include "fresh_process.h"
#include "threads.h"

namespace {

using namespace dvLib;
using testing_threads::CountProcessThreads;
using testing_threads::Signal;

class CountedWorker : public CThreadPoolThread {
public:
    explicit CountedWorker(volatile LONG* deleted) : m_pDeleted(deleted) {}
    ~CountedWorker() { InterlockedIncrement(m_pDeleted); }

private:
    volatile LONG* m_pDeleted;
};

class TestPool : public CThreadPool {
public:
    enum Behaviour {
        UntilStopped,  // the worker waits for its own or the pool's stop
        IgnoresStop,   // the worker waits for `release` only
        StopsThePool,  // the worker calls Stop on its pool, then waits
    };

    TestPool() : entered(CreateSemaphoreW(nullptr, 0, 1000, nullptr)) {}
    ~TestPool() {
        release.Set();
        Stop(INFINITE);
        CloseHandle(entered);
    }

    // Waits until n more workers have entered WorkerProc.
    bool Entered(int n) {
        for (int i = 0; i < n; ++i)
            if (WaitForSingleObject(entered, 10000) != WAIT_OBJECT_0) return false;
        return true;
    }
    const CWorkers& Workers() { return m_workers; }
    // Waits for the threads of every worker that was asked to stop.
    void WaitForStoppedWorkers() {
        for (CThreadPoolThread* worker : m_workers)
            if (worker->IsStopRequested()) worker->Wait(INFINITE);
    }

    Behaviour behaviour = UntilStopped;
    LONG created = 0;
    LONG failCreationAt = -1; // the creation with this index answers null
    volatile LONG deleted = 0;
    bool stopFromWorker = true, startFromWorker = true;
    Signal release, stopCalled;
    HANDLE entered;

protected:
    CThreadPoolThread* CreatePoolThread() override {
        if (created == failCreationAt) return nullptr;
        ++created;
        return new CountedWorker(&deleted);
    }
    DWORD WorkerProc(CThreadPoolThread* worker) override {
        ReleaseSemaphore(entered, 1, nullptr);
        if (behaviour == IgnoresStop) {
            release.Wait(INFINITE);
            return 5;
        }
        if (behaviour == StopsThePool) {
            stopFromWorker = Stop(INFINITE);
            startFromWorker = Start(1);
            stopCalled.Set();
        }
        HANDLE stops[2] = {worker->GetStopEvent(), m_stopFlag.GetHandle()};
        WaitForMultipleObjects(2, stops, FALSE, INFINITE);
        return 5;
    }
};

TEST(ThreadPool, StartWithNoWorkersAndBadCounts) {
    TestPool pool;
    EXPECT_FALSE(pool.SetThreadCount(1)); // not started
    EXPECT_FALSE(pool.IsStarted());
    EXPECT_FALSE(pool.Start(-1));
    ASSERT_TRUE(pool.Start(0));
    EXPECT_TRUE(pool.IsStarted());
    EXPECT_FALSE(pool.IsStopRequested());
    EXPECT_EQ(0u, pool.GetThreadCount());
    EXPECT_EQ(0, pool.created);
    EXPECT_FALSE(pool.SetThreadCount(-2));
    EXPECT_EQ(0u, pool.GetThreadCount());
    EXPECT_TRUE(pool.Stop(0));
}

TEST(ThreadPool, ShrinksIdleWorkersFirstAndReusesEndedOnes) {
    const int before = CountProcessThreads();
    TestPool pool;
    ASSERT_TRUE(pool.Start(4));
    ASSERT_TRUE(pool.Entered(4));
    EXPECT_EQ(before + 4, CountProcessThreads());
    ASSERT_EQ(4u, pool.Workers().size());
    CThreadPoolThread* busy = pool.Workers()[1];
    busy->SetBusy(true);

    struct Step {
        int count;
        const bool stopRequested[4]; // by position in the pool
    } steps[] = {
        {3, {true, false, false, false}},
        {1, {true, false, true, true}},
        {0, {true, true, true, true}},
    };
    // No SCOPED_TRACE: it would start a gtest thread (see threads.h).
    for (const Step& step : steps) {
        ASSERT_TRUE(pool.SetThreadCount(step.count)) << step.count;
        EXPECT_EQ(static_cast<SIZE_T>(step.count), pool.GetThreadCount()) << step.count;
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(step.stopRequested[i], pool.Workers()[i]->IsStopRequested() != FALSE) << step.count << " " << i;
    }
    pool.WaitForStoppedWorkers();
    EXPECT_EQ(before, CountProcessThreads());

    // The ended workers come back before any new one is made.
    ASSERT_TRUE(pool.SetThreadCount(4));
    ASSERT_TRUE(pool.Entered(4));
    EXPECT_EQ(4, pool.created);
    EXPECT_EQ(4u, pool.Workers().size());
    ASSERT_TRUE(pool.SetThreadCount(5));
    ASSERT_TRUE(pool.Entered(1));
    EXPECT_EQ(5, pool.created);
    EXPECT_EQ(before + 5, CountProcessThreads());

    EXPECT_TRUE(pool.Stop(INFINITE));
    EXPECT_EQ(5, pool.deleted);
    EXPECT_TRUE(pool.Workers().empty());
    EXPECT_EQ(0u, pool.GetThreadCount());
    EXPECT_FALSE(pool.IsStarted());
    EXPECT_EQ(before, CountProcessThreads());
}

TEST(ThreadPool, StopWithoutTimeTerminatesBusyWorkersAndDeletesThem) {
    const int before = CountProcessThreads();
    TestPool pool;
    pool.behaviour = TestPool::IgnoresStop;
    ASSERT_TRUE(pool.Start(3));
    ASSERT_TRUE(pool.Entered(3));
    EXPECT_FALSE(pool.Stop(0));
    EXPECT_EQ(3, pool.deleted);
    EXPECT_TRUE(pool.Workers().empty());
    EXPECT_EQ(0u, pool.GetThreadCount());
    EXPECT_EQ(before, CountProcessThreads());
}

TEST(ThreadPool, StopFromAWorkerIsRefusedAndKeepsTheWorkers) {
    TestPool pool;
    pool.behaviour = TestPool::StopsThePool;
    ASSERT_TRUE(pool.Start(2));
    ASSERT_TRUE(pool.stopCalled.Wait());
    EXPECT_FALSE(pool.stopFromWorker);
    EXPECT_FALSE(pool.startFromWorker);
    // Only the stop requests happened: the pool still holds its workers.
    EXPECT_FALSE(pool.IsStarted());
    EXPECT_TRUE(pool.IsStopRequested());
    EXPECT_EQ(2u, pool.Workers().size());
    EXPECT_EQ(2u, pool.GetThreadCount());
    EXPECT_EQ(0, pool.deleted);
    EXPECT_TRUE(pool.Stop(INFINITE));
    EXPECT_EQ(2, pool.deleted);
}

// A pool deleted from one of its own workers: the other workers end and
// are deleted, the deleting worker's thread ends and its object goes with
// it, and nothing of the pool is used after it was freed.
class SelfDeletingPool : public CThreadPool {
public:
    // go: the workers wait for it; the first to see it deletes the pool,
    // the others wait for the stop that the deletion makes. entered counts
    // the workers inside WorkerProc: a subclass's part is gone once its
    // destructor has run, so a worker that only then starts it would call
    // a pure function.
    SelfDeletingPool(volatile LONG* deleted, volatile LONG* deleter, HANDLE go, HANDLE entered)
        : m_pDeleted(deleted), m_pDeleter(deleter), m_hGo(go), m_hEntered(entered) {}

protected:
    CThreadPoolThread* CreatePoolThread() override { return new CountedWorker(m_pDeleted); }
    DWORD WorkerProc(CThreadPoolThread* worker) override {
        volatile LONG* deleter = m_pDeleter;
        HANDLE waits[2] = {worker->GetStopEvent(), m_hGo};
        ReleaseSemaphore(m_hEntered, 1, nullptr);
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1 &&
            InterlockedExchange(deleter, 1) == 0) {
            delete this;
            return 3;
        }
        WaitForSingleObject(worker->GetStopEvent(), INFINITE);
        return 5;
    }

private:
    volatile LONG* m_pDeleted;
    volatile LONG* m_pDeleter;
    HANDLE m_hGo;
    HANDLE m_hEntered;
};

TEST(ThreadPool, DeletedFromItsOwnWorkerItLetsTheLastWorkerFinishIt) {
    testing_threads::Watchdog watchdog(60000);
    const int before = CountProcessThreads();
    for (int count : {1, 2, 4}) {
        volatile LONG deleted = 0, deleter = 0;
        Signal go;
        HANDLE entered = CreateSemaphoreW(nullptr, 0, 16, nullptr);
        auto* pool = new SelfDeletingPool(&deleted, &deleter, go.h, entered);
        ASSERT_TRUE(pool->Start(count));
        for (int i = 0; i < count; ++i) ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(entered, 10000));
        go.Set();
        EXPECT_TRUE(testing_threads::WaitUntil([&] { return deleted == count; })) << deleted << " of " << count;
        EXPECT_TRUE(testing_threads::WaitUntil([&] { return CountProcessThreads() == before; }))
            << CountProcessThreads() - before << " threads left";
        CloseHandle(entered);
    }
}

// A host's own pool as the public header allows it: a destructor of its own
// that does nothing for the workers, a WorkerProc that touches none of the
// subclass's members once it was told to go. Its one worker grows the pool
// and deletes it at once, while the new workers are still on their way into
// WorkerProc. Every worker must end and be deleted, nothing may crash. In a
// process of its own: a worker that called WorkerProc on what is left of the
// object would end it.
HANDLE g_plainGo = nullptr;
volatile LONG g_plainGrowTo = 0;
class PlainSelfDeletingPool : public CThreadPool {
public:
    explicit PlainSelfDeletingPool(volatile LONG* deleted) : m_pDeleted(deleted) {}
    ~PlainSelfDeletingPool() override {}

protected:
    CThreadPoolThread* CreatePoolThread() override { return new CountedWorker(m_pDeleted); }
    DWORD WorkerProc(CThreadPoolThread* worker) override {
        if (const LONG count = InterlockedExchange(&g_plainGrowTo, 0)) {
            WaitForSingleObject(g_plainGo, INFINITE);
            SetThreadCount(count);
            delete this;
            return 3;
        }
        WaitForSingleObject(worker->GetStopEvent(), INFINITE);
        return 5;
    }

private:
    volatile LONG* m_pDeleted;
};

TEST(ThreadPool, AHostsPoolDeletedFromAWorkerBeforeTheOthersStartedEndsThemAll) {
    if (!testing_support::InFreshProcess()) return;
    testing_threads::Watchdog watchdog(60000);
    const int before = CountProcessThreads();
    Signal go;
    g_plainGo = go.h;
    const bool wide = getenv("BREVIK_WIDE") && *getenv("BREVIK_WIDE") == '1';
    for (int round = 0; round < (wide ? 70 : 7); ++round) {
        const int count = 2 + round % 7;
        volatile LONG deleted = 0;
        ResetEvent(go.h);
        g_plainGrowTo = count;
        auto* pool = new PlainSelfDeletingPool(&deleted);
        ASSERT_TRUE(pool->Start(1));
        go.Set();
        EXPECT_TRUE(testing_threads::WaitUntil([&] { return deleted == count; }))
            << deleted << " of " << count << " workers deleted, round " << round;
        EXPECT_TRUE(testing_threads::WaitUntil([&] { return CountProcessThreads() == before; }))
            << CountProcessThreads() - before << " threads left, round " << round;
    }
}

TEST(ThreadPool, AFailedStartStopsEverythingAndAFailedGrowthKeepsWhatItAdded) {
    const int before = CountProcessThreads();
    TestPool pool;
    pool.failCreationAt = 2;
    EXPECT_FALSE(pool.Start(4));
    EXPECT_FALSE(pool.IsStarted());
    EXPECT_EQ(2, pool.created);
    EXPECT_EQ(2, pool.deleted);
    EXPECT_TRUE(pool.Workers().empty());
    EXPECT_EQ(before, CountProcessThreads());

    pool.failCreationAt = 4;
    ASSERT_TRUE(pool.Start(1));
    ASSERT_TRUE(pool.Entered(1));
    EXPECT_FALSE(pool.SetThreadCount(4));
    ASSERT_TRUE(pool.Entered(1));
    EXPECT_EQ(2u, pool.GetThreadCount());
    EXPECT_EQ(2u, pool.Workers().size());
    EXPECT_TRUE(pool.IsStarted());
}

TEST(ThreadPool, TheTemplateIsCopiedButThePoolKeepsOwningItsWorkers) {
    TestPool pool;
    pool.GetParameters().m_bAutoDelete = TRUE;
    pool.GetParameters().m_strName = "pool worker";
    ASSERT_TRUE(pool.Start(3));
    ASSERT_TRUE(pool.Entered(3));
    for (CThreadPoolThread* worker : pool.Workers()) {
        EXPECT_FALSE(worker->GetParameters().m_bAutoDelete);
        EXPECT_STREQ("pool worker", worker->GetParameters().m_strName.GetString());
    }
    // Workers that end on a shrink stay in the pool for reuse.
    ASSERT_TRUE(pool.SetThreadCount(1));
    pool.WaitForStoppedWorkers();
    EXPECT_EQ(0, pool.deleted);
    ASSERT_TRUE(pool.SetThreadCount(3));
    ASSERT_TRUE(pool.Entered(2));
    EXPECT_EQ(3, pool.created);
    EXPECT_TRUE(pool.Stop(INFINITE));
    EXPECT_EQ(3, pool.deleted);
}

TEST(ThreadPoolStopGuard, StopsAStartedPool) {
    TestPool pool;
    ASSERT_TRUE(pool.Start(2));
    ASSERT_TRUE(pool.Entered(2));
    { CThreadPoolStopGuard guard(&pool, INFINITE); }
    EXPECT_FALSE(pool.IsStarted());
    EXPECT_TRUE(pool.Workers().empty());
    EXPECT_EQ(2, pool.deleted);
}

} // namespace
