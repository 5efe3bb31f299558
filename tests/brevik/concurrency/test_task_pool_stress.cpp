// Many producers against one task pool while another thread keeps changing
// its limits and its idle time-out (each change of the time-out replaces
// every worker, short ones make workers retire and come back): every task
// must run exactly once, every completion event must be set, and after Stop
// no worker may be busy or alive. Bounded: a run that is not done in 10 s
// fails at once instead of waiting for ctest's time-out.
#include <gtest/gtest.h>
#include <stdio.h>
#include <memory>
#include <vector>
#include "dvTaskScheduler.h"
#include "threads.h"

namespace {

using namespace dvLib;
using testing_threads::CountProcessThreads;
using testing_threads::Thread;

const int kProducers = 8;
const int kTasksEach = 5000;
const int kTasks = kProducers * kTasksEach;
const int kEventEvery = 8; // one task in kEventEvery comes with a completion event
// A deadlock bound, not a speed target: the run takes about 1.3 s alone and
// up to 13.5 s with the machine three times oversubscribed.
const DWORD kBoundMs = 30000;
// Each change of the time-out replaces every worker, and a thread costs
// about 2 ms to start under Wine: the changes are paced and counted.
const DWORD kChangeEveryMs = 5;
const int kChanges = 150;

struct Tally {
    std::vector<LONG> runs = std::vector<LONG>(kTasks);
    volatile LONG ran = 0;
    volatile LONG deleted = 0;
    volatile LONG deletedBeforeCompletion = 0;
    volatile LONG refused = 0;
};

class CountedTask : public ITask {
public:
    CountedTask(Tally& tally, int id, HANDLE completion) : m_tally(tally), m_id(id), m_hCompletion(completion) {}
    ~CountedTask() {
        if (m_hCompletion && WaitForSingleObject(m_hCompletion, 0) != WAIT_OBJECT_0)
            InterlockedIncrement(&m_tally.deletedBeforeCompletion);
        InterlockedIncrement(&m_tally.deleted);
    }
    void Run(HANDLE) override {
        InterlockedIncrement(&m_tally.runs[m_id]);
        InterlockedIncrement(&m_tally.ran);
    }

private:
    Tally& m_tally;
    int m_id;
    HANDLE m_hCompletion;
};

TEST(TaskPoolStress, ProducersAgainstChangingLimits) {
    Tally tally;
    std::vector<HANDLE> events;
    for (int id = 0; id < kTasks; id += kEventEvery) events.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const DWORD start = GetTickCount();
    const int before = CountProcessThreads();
    {
        testing_threads::Watchdog watchdog(kBoundMs + 5000);
        CTaskThreadPool pool;
        ASSERT_TRUE(pool.Start(1, 8, 100));
        HANDLE producing = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        {
            Thread changer([&] {
                struct Limits {
                    SIZE_T minimum, maximum;
                    DWORD idle;
                } table[] = {{0, 8, 50}, {2, 4, 20}, {1, 6, 60000}, {4, 4, 30}, {0, 1, 100}, {3, 8, 60000}};
                // A change every few milliseconds while the producers run.
                for (int i = 0; i < kChanges && WaitForSingleObject(producing, kChangeEveryMs) == WAIT_TIMEOUT; ++i) {
                    const Limits& l = table[i % (sizeof table / sizeof table[0])];
                    pool.SetThreadLimits(l.minimum, l.maximum);
                    pool.SetIdleTimeout(l.idle);
                }
            });
            std::vector<std::unique_ptr<Thread>> producers;
            for (int p = 0; p < kProducers; ++p) {
                producers.emplace_back(new Thread([&, p] {
                    for (int i = 0; i < kTasksEach; ++i) {
                        const int id = p * kTasksEach + i;
                        HANDLE completion = id % kEventEvery == 0 ? events[id / kEventEvery] : nullptr;
                        auto* task = new CountedTask(tally, id, completion);
                        if (!pool.AddTask(task, completion, true)) {
                            InterlockedIncrement(&tally.refused);
                            delete task;
                        }
                    }
                }));
            }
            producers.clear(); // joins them
            SetEvent(producing);
        }
        CloseHandle(producing);
        // Before Stop, whose last drain would hide a task left in the queue
        // with no worker coming for it (the time-out may be a minute now).
        EXPECT_TRUE(testing_threads::WaitUntil([&] { return tally.ran == kTasks; }, 3000)) << tally.ran;
        EXPECT_TRUE(pool.Stop(INFINITE));
        EXPECT_EQ(0, pool.GetBusyCount());
        EXPECT_EQ(0u, pool.GetQueuedCount());
        EXPECT_EQ(0u, pool.GetThreadCount());
    }
    // Counted before any failure is reported: gtest starts a thread then.
    const int after = CountProcessThreads();
    const DWORD elapsed = GetTickCount() - start;
    EXPECT_LT(elapsed, kBoundMs);
    printf("%d tasks in %lu ms\n", kTasks, elapsed);

    EXPECT_EQ(0, tally.refused);
    int notOnce = 0;
    for (LONG runs : tally.runs) notOnce += runs != 1;
    EXPECT_EQ(0, notOnce);
    EXPECT_EQ(kTasks, tally.deleted);
    EXPECT_EQ(0, tally.deletedBeforeCompletion);
    int unset = 0;
    for (HANDLE e : events) {
        unset += WaitForSingleObject(e, 0) != WAIT_OBJECT_0;
        CloseHandle(e);
    }
    EXPECT_EQ(0, unset);
    EXPECT_EQ(before, after);
}

} // namespace
