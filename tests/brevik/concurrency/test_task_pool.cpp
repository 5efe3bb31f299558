// The task queue, the task thread and the task pool as a host uses them:
// arrival order, the queue limit, completion events and deletion of tasks
// handed over, what stopping does with queued tasks, when the pool grows and
// when idle workers retire, and the arguments it refuses. Tasks block on
// test events or on the stop event they are given; the system's thread
// count witnesses that workers are gone.
#include <gtest/gtest.h>
#include <algorithm>
#include <memory>
#include <vector>
#include "dvTaskScheduler.h"
#include "freed_mark.h"
#include "fresh_process.h"
#include "process_runner.h"
#include "task_journal.h"
#include "threads.h"
#include "trace_witness.h"

namespace {

using namespace dvLib;
using testing_threads::CountProcessThreads;
using testing_threads::Signal;
using testing_threads::WaitUntil;
using testing_threads::Watchdog;
using testing_tasks::Journal;
using testing_tasks::JournalTask;
using testing_tasks::OpenOnExit;
using testing_tasks::Sequence;

// ------------------------------------------------------------ the queue

class BareScheduler : public CTaskScheduler {
public:
    LONG signals = 0;

protected:
    void Signal() override { ++signals; }
};

TEST(TaskScheduler, QueuesInOrderUpToItsLimitAndExecutesInOrder) {
    Journal journal;
    Signal done;
    BareScheduler scheduler;
    EXPECT_FALSE(scheduler.AddTask(nullptr));
    EXPECT_EQ(0, scheduler.signals);

    JournalTask kept(journal, 0);
    auto* handedOver = new JournalTask(journal, 1);
    handedOver->completion = done.h;
    JournalTask refused(journal, 2);
    scheduler.SetMaxQueueLength(2);
    EXPECT_EQ(2u, scheduler.GetMaxQueueLength());
    EXPECT_TRUE(scheduler.AddTask(&kept));
    EXPECT_TRUE(scheduler.AddTask(handedOver, done.h, true));
    EXPECT_FALSE(scheduler.AddTask(&refused, nullptr, true)); // full: still ours
    EXPECT_EQ(2, scheduler.signals);
    EXPECT_EQ(2u, scheduler.GetQueuedCount());

    CTaskEntry entry;
    ASSERT_TRUE(scheduler.GetNextTask(entry));
    EXPECT_EQ(&kept, entry.m_pTask);
    scheduler.ExecuteTask(nullptr, entry);
    EXPECT_EQ(&kept, entry.m_pTask); // not handed over: not deleted
    ASSERT_TRUE(scheduler.GetNextTask(entry));
    EXPECT_EQ(done.h, entry.m_hCompletionEvent);
    EXPECT_TRUE(entry.m_bAutoDelete);
    scheduler.ExecuteTask(nullptr, entry);
    EXPECT_EQ(nullptr, entry.m_pTask);
    EXPECT_FALSE(scheduler.GetNextTask(entry));

    EXPECT_EQ((std::vector<int>{0, 1}), journal.Order());
    EXPECT_TRUE(done.IsSet());
    EXPECT_EQ(1, journal.deleted);
    EXPECT_EQ(0, journal.deletedBeforeCompletion);

    // No limit: the queue takes what it is given.
    scheduler.SetMaxQueueLength(0);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(scheduler.AddTask(&refused));
    EXPECT_EQ(5u, scheduler.GetQueuedCount());
}

TEST(TaskScheduler, DestructionDeletesHandedOverTasksWithoutRunningThem) {
    Journal journal;
    Signal completion;
    JournalTask kept(journal, 0);
    {
        BareScheduler scheduler;
        auto* handedOver = new JournalTask(journal, 1);
        ASSERT_TRUE(scheduler.AddTask(handedOver, completion.h, true));
        ASSERT_TRUE(scheduler.AddTask(&kept, completion.h, false));
    }
    EXPECT_EQ(1, journal.deleted);
    EXPECT_TRUE(journal.Order().empty());
    EXPECT_FALSE(completion.IsSet()); // the event says "it ran"
}

// ------------------------------------------------------- the task thread

TEST(TaskThread, RunsTasksInArrivalOrderWhileRunning) {
    Journal journal;
    Signal done;
    JournalTask early(journal, -1);
    std::vector<std::unique_ptr<JournalTask>> tasks;
    for (int i = 0; i < 20; ++i) tasks.emplace_back(new JournalTask(journal, i));
    CTaskThread thread;
    EXPECT_FALSE(thread.AddTask(&early));
    ASSERT_TRUE(thread.Create());
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(thread.AddTask(tasks[i].get(), i == 19 ? done.h : nullptr));
    }
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(Sequence(20), journal.Order());
    thread.RequestStop();
    EXPECT_FALSE(thread.AddTask(&early));
    EXPECT_TRUE(thread.Stop(INFINITE));
    EXPECT_FALSE(thread.AddTask(&early));
}

// The first task blocks until its thread is asked to stop; the rest queue
// behind it. Whether the thread is stopped or deleted, all of them run.
TEST(TaskThread, StoppingOrDeletingARunningThreadRunsWhatIsQueued) {
    for (bool deleteIt : {false, true}) {
        Journal journal;
        Signal entered;
        auto* thread = new CTaskThread;
        ASSERT_TRUE(thread->Create());
        auto* first = new JournalTask(journal, 0);
        first->entered = entered.h;
        first->waitForStop = true;
        ASSERT_TRUE(thread->AddTask(first, nullptr, true));
        ASSERT_TRUE(entered.Wait());
        for (int i = 1; i <= 10; ++i) ASSERT_TRUE(thread->AddTask(new JournalTask(journal, i), nullptr, true));
        if (deleteIt) {
            delete thread;
        } else {
            EXPECT_TRUE(thread->Stop(INFINITE));
            EXPECT_EQ(0u, thread->GetQueuedCount());
            delete thread;
        }
        EXPECT_EQ(Sequence(11), journal.Order()) << deleteIt;
        EXPECT_EQ(11, journal.deleted) << deleteIt;
    }
}

// A producer keeps adding while another thread stops the task thread: a task
// that AddTask accepted must have run by the time Stop returns (a host waits
// for its completion event), and once the thread is gone AddTask refuses.
// Each round is bounded: the producer stops at its first refusal or after
// kMostAdds, and the watchdog ends a round that hangs.
TEST(TaskThread, EveryTaskAcceptedWhileAnotherThreadStopsItRunsBeforeStopReturns) {
    struct CountingTask : ITask {
        volatile LONG ran = 0;
        void Run(HANDLE) override { InterlockedIncrement(&ran); }
    };
    const int kRounds = 200;
    const LONG kMostAdds = 200000;
    testing_threads::Watchdog watchdog(120000);
    int lostRounds = 0;
    LONG lost = 0;
    for (int round = 0; round < kRounds; ++round) {
        CountingTask task;
        CTaskThread thread;
        ASSERT_TRUE(thread.Create());
        volatile LONG accepted = 0;
        LONG ranWhenStopped = -1;
        {
            testing_threads::Thread producer([&] {
                while (accepted < kMostAdds && thread.AddTask(&task)) InterlockedIncrement(&accepted);
            });
            // Stop once the producer is under way, so that the stop meets it
            // in full flow rather than before its first add.
            ASSERT_TRUE(WaitUntil([&] { return accepted > 0; }));
            ASSERT_TRUE(thread.Stop(INFINITE));
            ranWhenStopped = task.ran;
        }
        EXPECT_FALSE(thread.AddTask(&task));
        // The producer may count its last acceptance after Stop returned;
        // the task itself had run by then.
        if (ranWhenStopped != accepted) {
            ++lostRounds;
            lost += accepted - ranWhenStopped;
        }
        EXPECT_EQ(accepted, task.ran);
    }
    EXPECT_EQ(0, lostRounds) << lost << " accepted tasks never ran";
}

// --------------------------------------------------------- the task pool

// A task deletes the task thread it runs on, with tasks queued before and
// after it: every task runs, in order, the thread ends, and nothing touches
// the freed object. In a process of its own: such a touch may crash.
class MarkedTaskThread : public CTaskThread, public testing_support::FreedMark {
public:
    using FreedMark::operator new;
    using FreedMark::operator delete;
};

class DeleteTaskThreadTask : public ITask {
public:
    explicit DeleteTaskThreadTask(CTaskThread* thread) : m_pThread(thread) {}
    void Run(HANDLE) override { delete m_pThread; }

private:
    CTaskThread* m_pThread;
};

TEST(TaskThread, ATaskMayDeleteItsThreadAndEveryQueuedTaskStillRuns) {
    if (!testing_support::InFreshProcess()) return;
    Watchdog watchdog(30000);
    for (BOOL pump : {FALSE, TRUE}) {
        Journal journal;
        Signal gate, deleted;
        std::vector<std::unique_ptr<JournalTask>> tasks;
        for (int i = 0; i < 20; ++i) tasks.emplace_back(new JournalTask(journal, i));
        tasks[0]->gate = gate.h;
        auto* thread = new MarkedTaskThread;
        thread->GetParameters().m_bPumpMessages = pump;
        ASSERT_TRUE(thread->Create());
        HANDLE handle = nullptr;
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), thread->GetHandle(), GetCurrentProcess(), &handle, 0, FALSE,
                                    DUPLICATE_SAME_ACCESS));
        DeleteTaskThreadTask deleter(thread);
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(thread->AddTask(tasks[i].get()));
        ASSERT_TRUE(thread->AddTask(&deleter, deleted.h));
        for (int i = 10; i < 20; ++i) ASSERT_TRUE(thread->AddTask(tasks[i].get()));
        gate.Set();
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(handle, 10000)) << "the thread did not end, pump " << pump;
        CloseHandle(handle);
        EXPECT_TRUE(deleted.IsSet());
        EXPECT_EQ(Sequence(20), journal.Order()) << "pump " << pump;
        EXPECT_TRUE(MarkedTaskThread::FreedUntouched()) << "pump " << pump;
        MarkedTaskThread::Release();
    }
}

class TestTaskPool : public CTaskThreadPool {
public:
    LONG Waiting() { return m_nWaitingWorkers.load(); }
    bool WaitForWaiting(LONG n) {
        return WaitUntil([&] { return Waiting() == n; });
    }
    // Queues a task behind the pool's back (no worker woken or added),
    // then queues another through AddTask, both under the queue lock.
    bool AddBehindQueued(ITask* queued, ITask* added) {
        CScopedLock lock(&m_queueLock, INFINITE, FALSE);
        return CTaskScheduler::AddTask(queued) && AddTask(added);
    }
    // Asks every worker to leave and adds a task before any of them can
    // have taken the pool lock on its way out.
    bool ShrinkToNoneAndAdd(ITask* task, HANDLE completion) {
        CScopedLock lock(&m_poolLock, INFINITE, FALSE);
        return SetThreadCount(0) && AddTask(task, completion);
    }
    // Lowers the limits once every worker's idle wait has timed out and
    // before any of them has asked, under the pool lock, whether to retire.
    bool SetLimitsAsIdleWorkersTimeOut(SIZE_T minimum, SIZE_T maximum) {
        CScopedLock lock(&m_poolLock, INFINITE, FALSE);
        return WaitForWaiting(0) && SetThreadLimits(minimum, maximum);
    }
};

TEST(TaskPool, RefusesBadArgumentsAndAnUnstartedPool) {
    struct Case {
        SIZE_T minimum, maximum;
        DWORD idle;
        bool started;
    } cases[] = {
        {0, 1, 0, false}, {0, 0, 60000, false}, {2, 1, 60000, false}, {0, 1, 4999, true}, {1, 1, INFINITE, true},
    };
    for (const Case& c : cases) {
        TestTaskPool pool;
        EXPECT_EQ(c.started, pool.Start(c.minimum, c.maximum, c.idle)) << c.minimum << " " << c.maximum << " " << c.idle;
        EXPECT_EQ(c.started, pool.IsStarted());
    }
    TestTaskPool pool;
    Journal journal;
    JournalTask task(journal, 0);
    EXPECT_FALSE(pool.AddTask(&task));
    EXPECT_FALSE(pool.Start(0));
    EXPECT_FALSE(pool.SetThreadLimits(0, 0));
    EXPECT_FALSE(pool.SetThreadLimits(2, 1));
    EXPECT_FALSE(pool.SetIdleTimeout(0));
    SIZE_T minimum = 9, maximum = 9;
    pool.GetThreadLimits(&minimum, &maximum);
    EXPECT_EQ(0u, minimum);
    EXPECT_EQ(1u, maximum);
    EXPECT_EQ(INFINITE, pool.GetIdleTimeout());
    ASSERT_TRUE(pool.Start(1));
    EXPECT_FALSE(pool.AddTask(nullptr));
    EXPECT_TRUE(pool.Stop(INFINITE));
    EXPECT_FALSE(pool.AddTask(&task));
    EXPECT_TRUE(journal.Order().empty());
}

// Starting, using and stopping a pool is ordinary work: nothing in it may
// trace at warning level or above, or a host's trace fills with it.
TEST(TaskPool, OrdinaryUseTracesNothingAboveInformation) {
    testing_support::TraceWitness witness;
    // A whole count, limits with a long idle time-out, and a short one.
    for (int round = 0; round < 3; ++round) {
        CTaskThreadPool pool;
        ASSERT_TRUE(round == 0 ? pool.Start(2) : pool.Start(0, 4, round == 1 ? 60000 : 1000));
        ASSERT_TRUE(pool.SetIdleTimeout(round == 2 ? 500 : 60000));
        Journal journal;
        JournalTask task(journal, 1);
        ASSERT_TRUE(pool.AddTask(&task));
        ASSERT_TRUE(pool.Stop(INFINITE));
    }
    for (const testing_support::TraceEvent& e : witness.Events())
        EXPECT_GT(e.level, 3) << "trace " << e.number << " of unit " << std::hex << e.guid.Data1 << " at level "
                              << (int)e.level;
}

TEST(TaskPool, GrowsOnlyWhenNoIdleWorkerWouldBeLeft) {
    Journal journal;
    Signal gate;
    const int before = CountProcessThreads();
    {
        Signal entered;
        JournalTask blocking(journal, 0), second(journal, 1);
        blocking.entered = entered.h;
        blocking.gate = gate.h;
        // No minimum: no thread until the first task.
        TestTaskPool pool;
        OpenOnExit open{gate.h};
        ASSERT_TRUE(pool.Start(0, 4, 60000));
        EXPECT_EQ(0u, pool.GetThreadCount());
        EXPECT_EQ(before, CountProcessThreads());
        ASSERT_TRUE(pool.AddTask(&blocking));
        EXPECT_EQ(1u, pool.GetThreadCount());
        // Its only worker is busy and none waits: the next task gets one
        // more, even though nothing is queued.
        ASSERT_TRUE(entered.Wait());
        ASSERT_TRUE(pool.AddTask(&second));
        EXPECT_EQ(2u, pool.GetThreadCount());
        gate.Set();
        ASSERT_TRUE(pool.WaitForWaiting(2));
    }
    ResetEvent(gate.h);
    {
        Signal done, entered1, entered2;
        JournalTask quick(journal, 2), queued(journal, 3), added(journal, 4);
        JournalTask busy1(journal, 5), busy2(journal, 6), third(journal, 7);
        busy1.entered = entered1.h;
        busy2.entered = entered2.h;
        busy1.gate = busy2.gate = gate.h;
        TestTaskPool pool;
        OpenOnExit open{gate.h};
        ASSERT_TRUE(pool.Start(1, 4, 60000));
        EXPECT_EQ(1u, pool.GetThreadCount());
        ASSERT_TRUE(pool.WaitForWaiting(1));
        // One worker waiting, nothing queued: it takes the task.
        ASSERT_TRUE(pool.AddTask(&quick, done.h));
        EXPECT_EQ(1u, pool.GetThreadCount());
        ASSERT_TRUE(done.Wait());
        ASSERT_TRUE(pool.WaitForWaiting(1));
        // One waiting and one queued already: the new task needs another.
        ASSERT_TRUE(pool.AddBehindQueued(&queued, &added));
        EXPECT_EQ(2u, pool.GetThreadCount());
        ASSERT_TRUE(pool.WaitForWaiting(2));
        // At the maximum the pool only queues.
        ASSERT_TRUE(pool.SetThreadLimits(1, 2));
        ASSERT_TRUE(pool.AddTask(&busy1));
        ASSERT_TRUE(entered1.Wait());
        ASSERT_TRUE(pool.AddTask(&busy2));
        ASSERT_TRUE(entered2.Wait());
        ASSERT_TRUE(pool.AddTask(&third));
        EXPECT_EQ(2u, pool.GetThreadCount());
        EXPECT_EQ(1u, pool.GetQueuedCount());
        gate.Set();
        EXPECT_TRUE(pool.Stop(INFINITE));
        EXPECT_EQ(0u, pool.GetQueuedCount());
    }
    EXPECT_EQ(8u, journal.Order().size());
    EXPECT_EQ(before, CountProcessThreads());
}

// The leaving worker may still count as waiting when the task comes, so
// AddTask adds no worker for it: the leaving worker must take it along.
TEST(TaskPool, ATaskAddedWhileTheLastWorkerLeavesStillRuns) {
    Journal journal;
    for (int round = 0; round < 20; ++round) {
        Signal done;
        JournalTask task(journal, round);
        TestTaskPool pool;
        ASSERT_TRUE(pool.Start(1, 1, INFINITE));
        ASSERT_TRUE(pool.WaitForWaiting(1));
        ASSERT_TRUE(pool.ShrinkToNoneAndAdd(&task, done.h));
        EXPECT_TRUE(done.Wait(2000)) << round;
        EXPECT_TRUE(pool.Stop(INFINITE));
    }
    EXPECT_EQ(Sequence(20), journal.Order());
}

TEST(TaskPool, ASingleWorkerRunsTasksInArrivalOrder) {
    Journal journal;
    Signal gate, entered, done;
    std::vector<std::unique_ptr<JournalTask>> tasks;
    for (int i = 0; i < 30; ++i) tasks.emplace_back(new JournalTask(journal, i));
    tasks[0]->gate = gate.h;
    tasks[0]->entered = entered.h;
    TestTaskPool pool;
    OpenOnExit open{gate.h};
    ASSERT_TRUE(pool.Start(0, 1, 60000));
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(pool.AddTask(tasks[i].get(), i == 29 ? done.h : nullptr));
        if (i == 0) {
            ASSERT_TRUE(entered.Wait());
        }
    }
    EXPECT_EQ(1u, pool.GetThreadCount());
    EXPECT_EQ(29u, pool.GetQueuedCount());
    gate.Set();
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(Sequence(30), journal.Order());
}

TEST(TaskPool, IdleWorkersRetireAfterTheTimeOutDownToTheMinimum) {
    Journal journal;
    Signal gate;
    Signal entered[3], done;
    std::vector<std::unique_ptr<JournalTask>> tasks;
    for (int i = 0; i < 4; ++i) tasks.emplace_back(new JournalTask(journal, i));
    const int before = CountProcessThreads();
    TestTaskPool pool;
    OpenOnExit open{gate.h};
    ASSERT_TRUE(pool.Start(1, 3, 200));
    ASSERT_TRUE(pool.WaitForWaiting(1));
    for (int i = 0; i < 3; ++i) {
        tasks[i]->entered = entered[i].h;
        tasks[i]->gate = gate.h;
        ASSERT_TRUE(pool.AddTask(tasks[i].get()));
        ASSERT_TRUE(entered[i].Wait());
    }
    EXPECT_EQ(3u, pool.GetThreadCount());
    EXPECT_EQ(before + 3, CountProcessThreads());
    gate.Set();
    ASSERT_TRUE(WaitUntil([&] { return pool.GetThreadCount() == 1; }, 5000));
    ASSERT_TRUE(WaitUntil([&] { return CountProcessThreads() == before + 1; }, 5000));
    // The last one stays, however long it idles.
    EXPECT_FALSE(WaitUntil([&] { return pool.GetThreadCount() < 1; }, 600));
    EXPECT_EQ(before + 1, CountProcessThreads());
    // and still serves.
    ASSERT_TRUE(pool.AddTask(tasks[3].get(), done.h));
    ASSERT_TRUE(done.Wait());
}

// A worker that a lowered maximum asks to leave just as its idle time-out
// ends leaves once and is counted out once: had it been counted out twice, a
// worker would stay for good above the minimum, and the next task would
// start a thread more than the maximum.
TEST(TaskPool, AWorkerAskedToLeaveAsItsIdleTimeOutEndsIsCountedOutOnce) {
    Journal journal;
    Signal gate, entered, done;
    JournalTask first(journal, 0), second(journal, 1);
    first.entered = entered.h;
    first.gate = gate.h;
    const int before = CountProcessThreads();
    TestTaskPool pool;
    OpenOnExit open{gate.h};
    ASSERT_TRUE(pool.Start(2, 2, 20));
    ASSERT_TRUE(pool.WaitForWaiting(2));
    ASSERT_TRUE(pool.SetLimitsAsIdleWorkersTimeOut(0, 1));
    EXPECT_TRUE(WaitUntil([&] { return CountProcessThreads() == before; }, 3000))
        << CountProcessThreads() - before << " workers left, a minimum of none";
    EXPECT_EQ(0u, pool.GetThreadCount());
    ASSERT_TRUE(pool.AddTask(&first));
    ASSERT_TRUE(entered.Wait());
    ASSERT_TRUE(pool.AddTask(&second, done.h));
    EXPECT_EQ(before + 1, CountProcessThreads()) << "a maximum of one";
    gate.Set();
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(2u, journal.Ran());
}

// The first task holds the only worker until the pool is asked to stop.
TEST(TaskPool, StoppingOrDestroyingThePoolRunsWhatIsQueued) {
    const int before = CountProcessThreads();
    for (bool destroy : {false, true}) {
        Journal journal;
        Signal entered;
        std::vector<std::unique_ptr<Signal>> completions;
        auto* pool = new TestTaskPool;
        ASSERT_TRUE(pool->Start(1));
        auto* first = new JournalTask(journal, 0);
        first->entered = entered.h;
        first->waitForStop = true;
        ASSERT_TRUE(pool->AddTask(first, nullptr, true));
        ASSERT_TRUE(entered.Wait());
        for (int i = 1; i <= 10; ++i) {
            completions.emplace_back(new Signal);
            auto* task = new JournalTask(journal, i);
            task->completion = completions.back()->h;
            ASSERT_TRUE(pool->AddTask(task, task->completion, true));
        }
        if (!destroy) {
            EXPECT_TRUE(pool->Stop(INFINITE));
            EXPECT_EQ(0, pool->GetBusyCount());
            EXPECT_EQ(0u, pool->GetQueuedCount());
            EXPECT_FALSE(pool->IsStarted());
        }
        delete pool;
        EXPECT_EQ(Sequence(11), journal.Order()) << destroy;
        EXPECT_EQ(11, journal.deleted) << destroy;
        EXPECT_EQ(0, journal.deletedBeforeCompletion) << destroy;
        EXPECT_EQ(before, CountProcessThreads()) << destroy;
    }
}

TEST(TaskPool, AFullQueueRefusesAndTheTaskStaysTheCallers) {
    Journal journal;
    Signal gate, entered, done;
    JournalTask blocking(journal, 0), a(journal, 1), b(journal, 2), refused(journal, 3);
    blocking.gate = gate.h;
    blocking.entered = entered.h;
    TestTaskPool pool;
    OpenOnExit open{gate.h};
    ASSERT_TRUE(pool.Start(1));
    ASSERT_TRUE(pool.AddTask(&blocking));
    ASSERT_TRUE(entered.Wait());
    pool.SetMaxQueueLength(2);
    EXPECT_TRUE(pool.AddTask(&a));
    EXPECT_TRUE(pool.AddTask(&b, done.h));
    EXPECT_FALSE(pool.AddTask(&refused, nullptr, true));
    gate.Set();
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ((std::vector<int>{0, 1, 2}), journal.Order());
    EXPECT_EQ(0, journal.deleted);
}

TEST(TaskPool, LimitsAndIdleTimeOutApplyToTheRunningPool) {
    Journal journal;
    const int before = CountProcessThreads();
    {
        Signal done;
        JournalTask task(journal, 0);
        TestTaskPool pool;
        // Not started: the limits are kept, but no worker can be added.
        EXPECT_TRUE(pool.SetThreadLimits(0, 3));
        EXPECT_FALSE(pool.SetThreadLimits(1, 3));
        EXPECT_FALSE(pool.SetIdleTimeout(30000));

        ASSERT_TRUE(pool.Start(1, 4, 60000));
        struct Step {
            SIZE_T minimum, maximum, count;
        } steps[] = {{3, 4, 3}, {1, 4, 3}, {1, 2, 2}, {2, 2, 2}};
        for (const Step& s : steps) {
            ASSERT_TRUE(pool.SetThreadLimits(s.minimum, s.maximum)) << s.minimum << " " << s.maximum;
            SIZE_T minimum = 0, maximum = 0;
            pool.GetThreadLimits(&minimum, &maximum);
            EXPECT_EQ(s.minimum, minimum);
            EXPECT_EQ(s.maximum, maximum);
            EXPECT_EQ(s.count, pool.GetThreadCount()) << s.minimum << " " << s.maximum;
        }
        ASSERT_TRUE(WaitUntil([&] { return CountProcessThreads() == before + 2; }));

        // A new time-out replaces the workers; the same one changes nothing.
        EXPECT_TRUE(pool.SetIdleTimeout(60000));
        EXPECT_TRUE(pool.SetIdleTimeout(30000));
        EXPECT_EQ(30000u, pool.GetIdleTimeout());
        EXPECT_EQ(2u, pool.GetThreadCount());
        ASSERT_TRUE(WaitUntil([&] { return CountProcessThreads() == before + 2; }));
        ASSERT_TRUE(pool.AddTask(&task, done.h));
        ASSERT_TRUE(done.Wait());
    }
    EXPECT_EQ(before, CountProcessThreads());
}

// A task deletes the pool it runs on, with tasks queued before and after
// it: the pool is never freed under its workers, every other task runs,
// and every worker thread ends.
class DeletePoolTask : public ITask {
public:
    explicit DeletePoolTask(CTaskThreadPool* pool) : m_pPool(pool) {}
    void Run(HANDLE) override { delete m_pPool; }

private:
    CTaskThreadPool* m_pPool;
};

TEST(TaskPool, ATaskThatDeletesItsPoolLetsEveryOtherTaskRunAndEveryWorkerEnd) {
    Watchdog watchdog(120000);
    const int before = CountProcessThreads();
    for (SIZE_T workers : {1u, 2u, 4u}) {
        Journal journal;
        Signal gate, deleted;
        auto* pool = new CTaskThreadPool;
        ASSERT_TRUE(pool->Start(workers));
        std::vector<std::unique_ptr<JournalTask>> tasks;
        for (int i = 0; i < 100; ++i) tasks.emplace_back(new JournalTask(journal, i));
        tasks[0]->gate = gate.h;
        DeletePoolTask deleter(pool);
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(pool->AddTask(tasks[i].get()));
        ASSERT_TRUE(pool->AddTask(&deleter, deleted.h));
        for (int i = 50; i < 100; ++i) ASSERT_TRUE(pool->AddTask(tasks[i].get()));
        gate.Set();
        ASSERT_TRUE(deleted.Wait(30000));
        EXPECT_TRUE(WaitUntil([&] { return journal.Ran() == 100; })) << journal.Ran() << " ran, " << workers << " workers";
        EXPECT_TRUE(WaitUntil([&] { return CountProcessThreads() == before; }))
            << CountProcessThreads() - before << " threads left";
    }
}

// A task deletes its pool while another thread is inside Stop (the stop has
// reached the workers: the task waits for it): both calls return, every
// worker ends, and the pool is freed only once Stop has left it. In a
// process of its own: a touch of the freed pool may crash.
class MarkedTaskPool : public CTaskThreadPool, public testing_support::FreedMark {
public:
    using FreedMark::operator new;
    using FreedMark::operator delete;
};

class DeleteOnStopTask : public ITask {
public:
    DeleteOnStopTask(CTaskThreadPool* pool, DWORD delay) : m_pPool(pool), m_delay(delay) {}
    void Run(HANDLE stopEvent) override {
        WaitForSingleObject(stopEvent, INFINITE);
        Sleep(m_delay);
        delete m_pPool;
    }

private:
    CTaskThreadPool* m_pPool;
    DWORD m_delay;
};

TEST(TaskPool, ATaskDeletingItsPoolWhileAnotherThreadStopsItLetsBothReturn) {
    if (!testing_support::InFreshProcess()) return;
    Watchdog watchdog(60000);
    const int before = CountProcessThreads();
    for (SIZE_T workers : {1u, 2u, 4u}) {
        for (DWORD delay : {0u, 1u, 5u}) {
            Journal journal;
            Signal deleted;
            std::vector<std::unique_ptr<JournalTask>> tasks;
            for (int i = 0; i < 20; ++i) tasks.emplace_back(new JournalTask(journal, i));
            auto* pool = new MarkedTaskPool;
            ASSERT_TRUE(pool->Start(workers));
            DeleteOnStopTask deleter(pool, delay);
            for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool->AddTask(tasks[i].get()));
            ASSERT_TRUE(pool->AddTask(&deleter, deleted.h));
            for (int i = 10; i < 20; ++i) ASSERT_TRUE(pool->AddTask(tasks[i].get()));
            {
                testing_threads::Thread stopper([pool] { pool->Stop(INFINITE); });
                EXPECT_EQ(WAIT_OBJECT_0, stopper.Join(20000))
                    << "Stop did not return, " << workers << " workers, delay " << delay;
            }
            EXPECT_TRUE(deleted.Wait(20000)) << "the deletion did not return";
            EXPECT_EQ(20u, journal.Ran());
            EXPECT_TRUE(WaitUntil([&] { return CountProcessThreads() == before; }))
                << CountProcessThreads() - before << " threads left";
            EXPECT_TRUE(MarkedTaskPool::FreedUntouched()) << workers << " workers, delay " << delay;
            MarkedTaskPool::Release();
        }
    }
}

// Changing the idle time-out of a running pool changes only the time-out:
// a serial pool stays serial and in order, and no pool passes its maximum.
TEST(TaskPool, ChangingTheIdleTimeOutKeepsTheMaximumAndTheOrder) {
    Watchdog watchdog(120000);
    struct CountingTask : public ITask {
        void Run(HANDLE) override {
            LONG now = InterlockedIncrement(running);
            for (LONG seen = *most; now > seen; seen = *most) InterlockedCompareExchange(most, now, seen);
            EnterCriticalSection(&journal->lock);
            journal->order.push_back(id);
            LeaveCriticalSection(&journal->lock);
            Sleep(1);
            InterlockedDecrement(running);
        }
        volatile LONG* running;
        volatile LONG* most;
        Journal* journal;
        int id;
    };
    const int before = CountProcessThreads();
    for (SIZE_T maximum : {1u, 3u}) {
        Journal journal;
        volatile LONG running = 0, most = 0;
        int mostThreads = 0;
        std::vector<CountingTask> tasks(400);
        {
            CTaskThreadPool pool;
            ASSERT_TRUE(pool.Start(1, maximum, 60000));
            Signal done;
            for (int round = 0; round < 20; ++round) {
                for (int i = 0; i < 20; ++i) {
                    CountingTask& task = tasks[round * 20 + i];
                    task = CountingTask();
                    task.running = &running;
                    task.most = &most;
                    task.journal = &journal;
                    task.id = round * 20 + i;
                    ASSERT_TRUE(pool.AddTask(&task, round == 19 && i == 19 ? done.h : nullptr));
                }
                EXPECT_TRUE(pool.SetIdleTimeout(60000 + round + 1));
                mostThreads = std::max(mostThreads, CountProcessThreads() - before);
            }
            EXPECT_EQ(60020u, pool.GetIdleTimeout());
            ASSERT_TRUE(done.Wait(60000));
            EXPECT_TRUE(WaitUntil([&] { return pool.GetBusyCount() == 0; }));
            EXPECT_LE(pool.GetThreadCount(), maximum);
        }
        EXPECT_LE(most, static_cast<LONG>(maximum)) << "tasks ran at once, maximum " << maximum;
        EXPECT_LE(mostThreads, static_cast<int>(maximum)) << "live workers, maximum " << maximum;
        if (maximum == 1) EXPECT_EQ(Sequence(400), journal.Order());
    }
}

// A component DLL whose task pool is a global object, unloaded with the
// pool running: the pool's destructor runs under the loader lock, where no
// worker can end. The unload must return (in a child process, bounded).
TEST(TaskPool, UnloadingAComponentWithARunningGlobalPoolReturns) {
    testing_support::ChildProcess child;
    ASSERT_TRUE(child.Start(L"probe_global_pool_unload.exe", L""));
    EXPECT_EQ(0, child.Wait(30000)) << "FreeLibrary of the component did not return";
}

} // namespace
