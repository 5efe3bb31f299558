// Many producers against one task pool while another thread keeps changing
// its limits and its idle time-out (each change of the time-out replaces
// every worker, short ones make workers retire and come back): every task
// must run exactly once, every completion event must be set, and after Stop
// no worker may be busy or alive. Bounded: a run that is not done in 10 s
// fails at once instead of waiting for ctest's time-out.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <vector>
#include "dvTaskScheduler.h"
#include "threads.h"

namespace {

using namespace dvLib;
using testing_threads::CountProcessThreads;
using testing_threads::Thread;
using testing_threads::WaitUntil;
using testing_threads::Watchdog;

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

// A seeded random sequence of limit changes while producers keep the
// queue full: a task that starts never finds the maximum in force, or more,
// already running (a lowered maximum is in force once SetThreadLimits has
// returned; a raised one as soon as the call starts). Workers above a lowered
// maximum finish their task and take no other: once the queue is empty the
// pool keeps no more threads than its last maximum. BREVIK_WIDE=1 runs many
// seeds and longer sequences.
TEST(TaskPoolStress, ConcurrencyNeverPassesTheLimitInForce) {
    const bool wide = getenv("BREVIK_WIDE") && *getenv("BREVIK_WIDE") == '1';
    const unsigned seeds = wide ? 24 : 2;
    const int changes = wide ? 200 : 50;
    struct Witness {
        std::atomic<LONG> running{0};
        std::atomic<LONG> limit{0};
        std::atomic<LONG> started{0};
        std::atomic<LONG> ran{0};
        std::atomic<LONG> violations{0};
        std::atomic<LONG> worst{0};
        std::atomic<LONG> worstLimit{0};
    };
    struct LimitedTask : public ITask {
        LimitedTask(Witness& w, DWORD sleep) : m_w(w), m_sleep(sleep) {}
        void Run(HANDLE) override {
            const LONG now = ++m_w.running;
            const LONG limit = m_w.limit.load();
            ++m_w.started;
            if (now > limit) {
                ++m_w.violations;
                m_w.worst = now;
                m_w.worstLimit = limit;
            }
            if (m_sleep)
                Sleep(m_sleep);
            else
                SwitchToThread();
            --m_w.running;
            ++m_w.ran;
        }
        Witness& m_w;
        DWORD m_sleep;
    };
    Watchdog watchdog(wide ? 600000 : 60000);
    LONG totalStarted = 0, totalViolations = 0;
    for (unsigned seed = 1; seed <= seeds; ++seed) {
        std::mt19937 random(seed);
        Witness w;
        const int before = CountProcessThreads();
        std::atomic<bool> producing{true};
        std::atomic<LONG> added{0};
        SIZE_T lastMaximum = 0;
        {
            CTaskThreadPool pool;
            w.limit = 4;
            ASSERT_TRUE(pool.Start(1, 4, seed % 2 ? 30 : 60000));
            std::vector<std::unique_ptr<Thread>> producers;
            for (int p = 0; p < 3; ++p) {
                producers.emplace_back(new Thread([&, p] {
                    std::mt19937 mine(seed * 7 + p);
                    while (producing) {
                        // Keep a backlog, so that every worker finds a next task.
                        if (pool.GetQueuedCount() > 24) {
                            Sleep(1);
                            continue;
                        }
                        auto* task = new LimitedTask(w, mine() % 4 == 0 ? 1 : 0);
                        if (pool.AddTask(task, nullptr, true))
                            ++added;
                        else
                            delete task;
                    }
                }));
            }
            for (int i = 0; i < changes; ++i) {
                const SIZE_T maximum = 1 + random() % 6;
                const SIZE_T minimum = random() % (maximum + 1);
                const LONG old = w.limit.load();
                // Raised: in force from the start of the call; lowered: once
                // it has returned and the tasks then in hand are done (one
                // taken just before the call may reach its Run only after
                // the call returned: the running tasks stay within the busy
                // count, which must fall to the maximum and stay there).
                if (static_cast<LONG>(maximum) > old) w.limit = static_cast<LONG>(maximum);
                const bool set = pool.SetThreadLimits(minimum, maximum);
                EXPECT_TRUE(set) << "seed " << seed << ", change " << i;
                if (!set) break;
                if (static_cast<LONG>(maximum) < old)
                    EXPECT_TRUE(WaitUntil([&] { return pool.GetBusyCount() <= static_cast<LONG>(maximum); }))
                        << pool.GetBusyCount() << " busy, maximum " << maximum << ", seed " << seed;
                w.limit = static_cast<LONG>(maximum);
                lastMaximum = maximum;
                Sleep(random() % 8);
            }
            producing = false;
            producers.clear();
            EXPECT_TRUE(WaitUntil([&] { return w.ran.load() == added.load(); }, 30000))
                << w.ran.load() << " of " << added.load() << ", seed " << seed;
            // The workers above the last maximum have left by now, or leave
            // at their next look at the queue.
            EXPECT_TRUE(WaitUntil([&] { return CountProcessThreads() - before <= static_cast<int>(lastMaximum); }))
                << CountProcessThreads() - before << " workers, maximum " << lastMaximum << ", seed " << seed;
            EXPECT_LE(pool.GetThreadCount(), lastMaximum);
        }
        EXPECT_EQ(0, w.violations.load()) << "seed " << seed << ": " << w.worst.load()
                                          << " tasks running at once with a maximum of " << w.worstLimit.load();
        totalStarted += w.started.load();
        totalViolations += w.violations.load();
    }
    printf("%u seeds, %d limit changes each: %ld tasks started, %ld over the limit in force\n", seeds, changes,
           totalStarted, totalViolations);
}

} // namespace
