// Registered waits as a host uses them: callbacks on the system thread pool
// for signals and time-outs, replacing and removing registrations, the stop
// event a running callback watches, the timer wait that stays silent until
// its timer is armed, and the task waits: tasks run on pool threads, a burst
// wakes the batch variant once, queued tasks outlive a registration, and a
// bounded stress of producers against re-registration.
//
// Wine calls a wait with a finite time-out back for its first time-out and
// then never again, so the time-out rule is checked on the first callback of
// each registration; the test of repeated time-outs skips under Wine. Wine
// also registers a wait on any handle, so a refused registration is tested
// through a stand-in, in internal_registered_wait.cpp.
#include "dvRegisteredWait.h"
#include "registered_wait_support.h"
#include "task_journal.h"
#include "threads.h"
#include <gtest/gtest.h>
#include <stdio.h>
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

using dvLib::CRegisteredBatchTaskWait;
using dvLib::CRegisteredTaskWait;
using dvLib::CRegisteredTimerWait;
using dvLib::CRegisteredWait;
using testing_threads::Signal;
using testing_threads::WaitUntil;
using testing_waits::AutoEvent;
using testing_waits::Recorder;

namespace {

bool IsWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(RegisteredWait, SignalsAndTimeOutsReachOnWaitWithTheirFlag) {
    Recorder wait;
    AutoEvent object;
    ASSERT_TRUE(wait.Register(object.h, INFINITE, 0));
    EXPECT_TRUE(wait.IsRegistered());
    EXPECT_EQ(0u, wait.GetLastError());
    // Every signal of an INFINITE wait is one callback.
    for (int i = 1; i <= 20; ++i) {
        SetEvent(object.h);
        ASSERT_TRUE(WaitUntil([&] { return wait.Calls() == i; }, 5000)) << "signal " << i;
    }
    EXPECT_EQ(std::vector<bool>(20, true), wait.Flags());
    EXPECT_EQ(wait.StopEvent(), wait.StopEventSeen(0));

    // A finite time-out with nothing signalled: the first callback says so.
    Recorder timed;
    ASSERT_TRUE(timed.Register(object.h, 50, WT_EXECUTEONLYONCE));
    ASSERT_TRUE(WaitUntil([&] { return timed.Calls() == 1; }, 5000));
    EXPECT_EQ(std::vector<bool>{false}, timed.Flags());
    // And a signal before the first time-out counts as a signal.
    Recorder early;
    AutoEvent own;
    ASSERT_TRUE(early.Register(own.h, 5000, WT_EXECUTEONLYONCE));
    SetEvent(own.h);
    ASSERT_TRUE(WaitUntil([&] { return early.Calls() == 1; }, 5000));
    EXPECT_EQ(std::vector<bool>{true}, early.Flags());
}

TEST(RegisteredWait, RepeatedTimeOutsEachCallBack) {
    if (IsWine()) GTEST_SKIP() << "Wine calls a finite wait back for its first time-out only";
    Recorder wait;
    AutoEvent object;
    ASSERT_TRUE(wait.Register(object.h, 30, 0));
    ASSERT_TRUE(WaitUntil([&] { return wait.Calls() >= 3; }, 5000));
    ASSERT_TRUE(wait.Unregister());
    for (bool flag : wait.Flags()) EXPECT_FALSE(flag);
}

TEST(RegisteredWait, RegisteringAgainReplacesTheRegistration) {
    Recorder wait;
    AutoEvent first, second;
    ASSERT_TRUE(wait.Register(first.h, INFINITE, 0));
    ASSERT_TRUE(wait.Register(second.h, INFINITE, 0));
    EXPECT_TRUE(wait.IsRegistered());
    SetEvent(first.h);
    Sleep(200);
    EXPECT_EQ(0, wait.Calls()) << "the first registration is gone";
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(first.h, 0)) << "nobody consumed the first object's signal";
    SetEvent(second.h);
    ASSERT_TRUE(WaitUntil([&] { return wait.Calls() == 1; }, 5000));
    Sleep(100);
    EXPECT_EQ(1, wait.Calls()) << "exactly one registration is left";

    EXPECT_TRUE(wait.Unregister());
    EXPECT_FALSE(wait.IsRegistered());
    SetEvent(second.h);
    Sleep(100);
    EXPECT_EQ(1, wait.Calls());
}

TEST(RegisteredWait, UnregisterWithoutRegistrationFailsAndStillSetsTheStopEvent) {
    Recorder wait;
    EXPECT_FALSE(wait.IsRegistered());
    EXPECT_FALSE(wait.IsStopSet());
    EXPECT_FALSE(wait.Unregister());
    EXPECT_TRUE(wait.IsStopSet());
    AutoEvent object;
    ASSERT_TRUE(wait.Register(object.h, INFINITE, 0));
    EXPECT_FALSE(wait.IsStopSet()) << "a registration starts with the stop event clear";
    ASSERT_TRUE(wait.Unregister());
    EXPECT_TRUE(wait.IsStopSet());
    EXPECT_FALSE(wait.Unregister()) << "already removed";
}

TEST(RegisteredWait, UnregisterSetsTheStopEventFirstAndWaitsForARunningCallback) {
    for (DWORD extraMs : {0u, 300u}) {
        SCOPED_TRACE(extraMs);
        Recorder wait;
        wait.HoldCallbacks(extraMs);
        AutoEvent object;
        ASSERT_TRUE(wait.Register(object.h, INFINITE, 0));
        SetEvent(object.h);
        ASSERT_TRUE(wait.entered.Wait(5000));
        const DWORD start = GetTickCount();
        EXPECT_TRUE(wait.Unregister());
        const DWORD elapsed = GetTickCount() - start;
        EXPECT_TRUE(wait.m_returned.load()) << "Unregister returned before the callback did";
        EXPECT_TRUE(wait.m_sawStop) << "the callback was not told to stop";
        // Told at once: far sooner than the callback's own 10 s limit.
        EXPECT_GE(elapsed + 20, extraMs);
        EXPECT_LT(elapsed, extraMs + 5000);
    }
}

// Counts timer expiries.
class TimerRecorder : public CRegisteredTimerWait {
public:
    ~TimerRecorder() override { Stop(); }
    void OnWait(HANDLE, bool signalled) override {
        if (signalled) m_calls.fetch_add(1);
    }
    int Calls() const { return m_calls.load(); }

private:
    std::atomic<int> m_calls{0};
};

TEST(RegisteredTimerWait, SilentUntilArmedThenEveryExpiryCallsBack) {
    TimerRecorder wait;
    ASSERT_TRUE(wait.Register(0));
    EXPECT_TRUE(wait.IsRegistered());
    EXPECT_TRUE(wait.IsCreated());
    Sleep(200);
    EXPECT_EQ(0, wait.Calls()) << "Register leaves the timer unarmed";

    ASSERT_TRUE(wait.SetRelative(0));
    ASSERT_TRUE(WaitUntil([&] { return wait.Calls() == 1; }, 5000));
    Sleep(150);
    EXPECT_EQ(1, wait.Calls()) << "one-shot";

    // An auto-reset timer with a period: one callback per expiry.
    ASSERT_TRUE(wait.SetPeriodic(50));
    ASSERT_TRUE(WaitUntil([&] { return wait.Calls() >= 6; }, 5000));

    EXPECT_TRUE(wait.Stop());
    EXPECT_FALSE(wait.IsRegistered());
    EXPECT_FALSE(wait.IsCreated());
    const int stopped = wait.Calls();
    Sleep(150);
    EXPECT_EQ(stopped, wait.Calls());
    EXPECT_TRUE(wait.Stop()) << "stopping a stopped wait";

    // A fresh run after Stop.
    ASSERT_TRUE(wait.Register(0));
    ASSERT_TRUE(wait.SetRelative(1));
    EXPECT_TRUE(WaitUntil([&] { return wait.Calls() == stopped + 1; }, 5000));
}

TEST(RegisteredTimerWait, RegisterAgainStartsOverWithAFreshUnarmedTimer) {
    TimerRecorder wait;
    ASSERT_TRUE(wait.Register(0));
    ASSERT_TRUE(wait.SetRelative(200));
    ASSERT_TRUE(wait.SetTolerableDelay(100));
    ASSERT_TRUE(wait.Register(0));
    EXPECT_EQ(0u, wait.GetTolerableDelay());
    Sleep(400);
    EXPECT_EQ(0, wait.Calls()) << "the earlier arming went with the earlier timer";
}

// A timer wait that runs one call on itself from its own callback and notes
// what the call answered.
class SelfCaller : public CRegisteredTimerWait {
public:
    explicit SelfCaller(std::function<bool(SelfCaller&)> call) : m_call(std::move(call)) {}
    ~SelfCaller() override { Stop(); }
    void OnWait(HANDLE, bool) override {
        m_answer = m_call(*this);
        m_error = ::GetLastError();
        returned.Set();
    }

    Signal returned;
    bool m_answer = true;
    DWORD m_error = 0;

private:
    std::function<bool(SelfCaller&)> m_call;
};

// The calls that wait for a registration's callbacks, made from that very
// callback: each would wait for itself. It is refused at once with
// ERROR_POSSIBLE_DEADLOCK, and the registration stays until a call from
// outside removes it.
TEST(RegisteredTimerWait, ACallThatWouldWaitForItsOwnCallbackIsRefusedFromThatCallback) {
    const struct {
        const char* name;
        std::function<bool(SelfCaller&)> call;
    } cases[] = {
        {"Unregister", [](SelfCaller& w) { return w.Unregister(); }},
        {"the base Register, replacing",
         [](SelfCaller& w) { return w.CRegisteredWait::Register(w.GetHandle(), INFINITE, 0); }},
        {"Register", [](SelfCaller& w) { return w.Register(0); }},
        {"Stop", [](SelfCaller& w) { return w.Stop(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A call that waits for itself never returns: the object stays to
        // the process's end then, for the pool thread still uses it.
        SelfCaller* wait = new SelfCaller(c.call);
        ASSERT_TRUE(wait->Register(0));
        ASSERT_TRUE(wait->SetRelative(0));
        if (!wait->returned.Wait(10000)) {
            ADD_FAILURE() << "the callback did not return within 10 s";
            continue;
        }
        EXPECT_FALSE(wait->m_answer);
        EXPECT_EQ(DWORD(ERROR_POSSIBLE_DEADLOCK), wait->m_error);
        EXPECT_TRUE(wait->IsRegistered());
        EXPECT_TRUE(wait->IsCreated());
        EXPECT_TRUE(wait->Stop());
        EXPECT_FALSE(wait->IsRegistered());
        delete wait;
    }
}

// ------------------------------------------------------------ task waits

// A task wait that counts the OnWait calls that have returned and shows its
// stop event.
template <class Base>
class Observed : public Base {
public:
    ~Observed() override {
        if (this->IsRegistered()) this->Unregister();
    }
    void OnWait(HANDLE stopEvent, bool signalled) override {
        Base::OnWait(stopEvent, signalled);
        m_returned.fetch_add(1);
    }
    int Returned() const { return m_returned.load(); }
    HANDLE StopEvent() { return this->m_stopEvent.GetHandle(); }

private:
    std::atomic<int> m_returned{0};
};

using testing_tasks::Journal;
using testing_tasks::JournalTask;

TEST(RegisteredTaskWait, RefusesBeforeRegisterThenRunsTasksOnPoolThreads) {
    Journal journal;
    Observed<CRegisteredTaskWait> wait;
    auto* early = new JournalTask(journal, 9);
    EXPECT_FALSE(wait.AddTask(early, nullptr, true));
    EXPECT_EQ(0u, wait.GetQueuedCount());
    EXPECT_EQ(0, journal.deleted) << "a refused task stays the caller's";
    delete early;

    ASSERT_TRUE(wait.Register(0));
    Signal ran, deleted;
    JournalTask kept(journal, 0);
    auto* handedOver = new JournalTask(journal, 1);
    handedOver->completion = deleted.h;
    ASSERT_TRUE(wait.AddTask(&kept, ran.h));
    ASSERT_TRUE(wait.AddTask(handedOver, deleted.h, true));
    ASSERT_TRUE(ran.Wait(5000));
    ASSERT_TRUE(deleted.Wait(5000));
    EXPECT_NE(0u, kept.ranOn);
    EXPECT_NE(GetCurrentThreadId(), kept.ranOn) << "not on a thread of the pool";
    EXPECT_EQ(wait.StopEvent(), kept.stopSeen) << "tasks get the wait's stop event";
    EXPECT_TRUE(WaitUntil([&] { return journal.deleted == 2; }, 5000));
    EXPECT_EQ(0, journal.deletedBeforeCompletion);

    ASSERT_TRUE(wait.Unregister());
    JournalTask late(journal, 2);
    EXPECT_FALSE(wait.AddTask(&late));
    EXPECT_EQ(0u, wait.GetQueuedCount());
}

// A burst of tasks added while the first one is held inside Run, after
// Register's own wake-up has come and gone. The gate opens when it goes,
// before the wait and the tasks do.
template <class Wait>
struct HeldBurst {
    static const int kTasks = 10;
    HeldBurst() {
        for (int i = 0; i < kTasks; ++i) tasks.emplace_back(new JournalTask(journal, i));
        tasks[0]->entered = entered.h;
        tasks[0]->gate = gate.h;
    }
    ~HeldBurst() { gate.Set(); }
    bool Add() {
        if (!wait.Register(0) || !WaitUntil([&] { return wait.Returned() == 1; }, 5000)) return false;
        if (!wait.AddTask(tasks[0].get()) || !entered.Wait(5000)) return false;
        for (int i = 1; i < kTasks; ++i)
            if (!wait.AddTask(tasks[i].get())) return false;
        return true;
    }

    Journal journal;
    Signal entered, gate;
    std::vector<std::unique_ptr<JournalTask>> tasks;
    Observed<Wait> wait;
};

TEST(RegisteredTaskWait, EveryTaskWakesTheWait) {
    // So another pool thread runs the rest of the burst beside the held one.
    HeldBurst<CRegisteredTaskWait> burst;
    ASSERT_TRUE(burst.Add());
    EXPECT_TRUE(WaitUntil([&] { return burst.journal.Ran() == (size_t)burst.kTasks; }, 5000));
}

TEST(RegisteredBatchTaskWait, ABurstWakesTheWaitOnceAndRunsInOrder) {
    HeldBurst<CRegisteredBatchTaskWait> burst;
    ASSERT_TRUE(burst.Add());
    Sleep(150);
    EXPECT_EQ(1u, burst.journal.Ran()) << "the burst waits for the wake-up that is running";
    burst.gate.Set();
    ASSERT_TRUE(WaitUntil([&] { return burst.journal.Ran() == (size_t)burst.kTasks; }, 5000));
    EXPECT_EQ(testing_tasks::Sequence(burst.kTasks), burst.journal.Order());
    Sleep(100);
    EXPECT_EQ(2, burst.wait.Returned()) << "Register's wake-up and one for the burst";
}

// WT_EXECUTEONLYONCE spends the registration's one callback on Register's
// own wake-up, so tasks added afterwards stay queued.
template <class Wait>
void QueuedTasksOutliveTheirRegistration() {
    Journal journal;
    std::unique_ptr<Observed<Wait>> wait(new Observed<Wait>);
    auto registerSpent = [&] {
        const int before = wait->Returned();
        return wait->Register(WT_EXECUTEONLYONCE) && WaitUntil([&] { return wait->Returned() == before + 1; }, 5000);
    };
    ASSERT_TRUE(registerSpent());
    std::vector<std::unique_ptr<JournalTask>> kept;
    for (int i = 0; i < 3; ++i) kept.emplace_back(new JournalTask(journal, i));
    ASSERT_TRUE(wait->AddTask(kept[0].get()));
    ASSERT_TRUE(wait->AddTask(new JournalTask(journal, 1), nullptr, true));
    ASSERT_TRUE(wait->AddTask(kept[2].get()));
    ASSERT_TRUE(wait->Unregister());
    EXPECT_EQ(3u, wait->GetQueuedCount()) << "unregistering keeps what is queued";
    EXPECT_FALSE(wait->AddTask(kept[1].get()));
    ASSERT_TRUE(wait->Register(0));
    ASSERT_TRUE(WaitUntil([&] { return journal.Ran() == 3; }, 5000));
    EXPECT_EQ(testing_tasks::Sequence(3), journal.Order());
    EXPECT_EQ(1, journal.deleted);

    // Destruction: queued tasks handed over are deleted, never run; the
    // others stay the caller's.
    ASSERT_TRUE(registerSpent());
    ASSERT_TRUE(wait->AddTask(new JournalTask(journal, 3), nullptr, true));
    ASSERT_TRUE(wait->AddTask(kept[0].get()));
    // Wine's pool sometimes calls a just-spent once-only registration back
    // one more time when its event is set again (seen under load): then
    // tasks run before the destruction, and the handed-over one is deleted
    // after running. Whichever way, it is deleted exactly once and the
    // caller's own task is never deleted.
    wait.reset();
    EXPECT_GE(journal.Ran(), 3u);
    EXPECT_LE(journal.Ran(), 5u);
    EXPECT_EQ(2, journal.deleted);
}

TEST(RegisteredTaskWait, QueuedTasksRunAfterTheNextRegisterAndHandedOverOnesGoWithTheWait) {
    QueuedTasksOutliveTheirRegistration<CRegisteredTaskWait>();
}

TEST(RegisteredBatchTaskWait, QueuedTasksRunAfterTheNextRegisterAndHandedOverOnesGoWithTheWait) {
    QueuedTasksOutliveTheirRegistration<CRegisteredBatchTaskWait>();
}

// Stress, bounded: producers add tasks to a task wait and a batch wait
// while another thread keeps registering both again. Every task must run
// exactly once and be deleted once.
TEST(RegisteredTaskWaitStress, ProducersAgainstReRegistration) {
    const int kProducers = 8, kTasksEach = 2000, kTasks = kProducers * kTasksEach;
    const DWORD kBoundMs = 10000;
    Journal plainJournal, batchJournal;
    LONG refused = 0, registrations = 0;
    const DWORD start = GetTickCount();
    {
        testing_threads::Watchdog watchdog(kBoundMs + 5000);
        CRegisteredTaskWait plain;
        CRegisteredBatchTaskWait batch;
        ASSERT_TRUE(plain.Register(0));
        ASSERT_TRUE(batch.Register(0));
        Signal produced;
        {
            testing_threads::Thread registrar([&] {
                while (!produced.IsSet()) {
                    if (plain.Register(0)) ++registrations;
                    if (batch.Register(0)) ++registrations;
                }
            });
            std::vector<std::unique_ptr<testing_threads::Thread>> producers;
            for (int p = 0; p < kProducers; ++p)
                producers.emplace_back(new testing_threads::Thread([&, p] {
                    for (int i = 0; i < kTasksEach; ++i) {
                        const int id = p * kTasksEach + i;
                        if (!plain.AddTask(new JournalTask(plainJournal, id), nullptr, true))
                            InterlockedIncrement(&refused);
                        if (!batch.AddTask(new JournalTask(batchJournal, id), nullptr, true))
                            InterlockedIncrement(&refused);
                    }
                }));
            producers.clear();
            produced.Set();
        }
        EXPECT_TRUE(WaitUntil([&] { return plainJournal.Ran() == (size_t)kTasks; }, kBoundMs))
            << plainJournal.Ran() << " queued " << plain.GetQueuedCount();
        EXPECT_TRUE(WaitUntil([&] { return batchJournal.Ran() == (size_t)kTasks; }, kBoundMs))
            << batchJournal.Ran() << " queued " << batch.GetQueuedCount();
    }
    const DWORD elapsed = GetTickCount() - start;
    printf("%d tasks to each wait, %ld registrations, in %lu ms\n", kTasks, registrations, elapsed);
    EXPECT_LT(elapsed, kBoundMs);
    EXPECT_EQ(0, refused);
    for (testing_tasks::Journal* journal : {&plainJournal, &batchJournal}) {
        std::vector<int> order = journal->Order();
        std::sort(order.begin(), order.end());
        EXPECT_EQ(testing_tasks::Sequence(kTasks), order) << "some task ran twice or never";
        EXPECT_EQ(kTasks, journal->deleted);
    }
}

} // namespace
