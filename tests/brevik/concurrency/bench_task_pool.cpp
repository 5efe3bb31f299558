// The task pool side by side with the system's thread pools, as a host sees
// them through the import library:
//   - throughput: empty tasks through CTaskThreadPool started with n workers
//     (minimum = maximum = n), through TrySubmitThreadpoolCallback on a
//     private system pool of n threads, and through QueueUserWorkItem;
//   - round trip: one task and a wait for its completion event, repeated.
//
//   brevik_bench_task_pool.exe [tasks] [round trips] [repeats]
//
// Each figure is the median of `repeats` rounds; the rounds of the library
// and of its peers alternate, so that a change in the machine's load falls
// on both sides alike. Throughput ratios are
// library / private pool (at least 1.0 wanted); round-trip ratios are
// library / private pool (at most 2.0 wanted with one worker; reported for
// more, where every task wakes every waiting worker).
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <algorithm>
#include <vector>
#include "dvTaskScheduler.h"
#include "bench_support.h"

namespace {

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double Now() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return (double)t.QuadPart / (double)frequency.QuadPart;
}

using bench_support::Counter;

class EmptyTask : public dvLib::ITask {
public:
    explicit EmptyTask(Counter& counter) : m_counter(counter) {}
    void Run(HANDLE) override { m_counter.Hit(); }

private:
    Counter& m_counter;
};

class NothingTask : public dvLib::ITask {
public:
    void Run(HANDLE) override {}
};

VOID CALLBACK PoolCallback(PTP_CALLBACK_INSTANCE, PVOID context) { static_cast<Counter*>(context)->Hit(); }
DWORD WINAPI WorkItem(PVOID context) {
    static_cast<Counter*>(context)->Hit();
    return 0;
}
VOID CALLBACK SignalCallback(PTP_CALLBACK_INSTANCE, PVOID event) { SetEvent(static_cast<HANDLE>(event)); }

// A private system pool of exactly n threads.
class PrivatePool {
public:
    explicit PrivatePool(DWORD n) : m_pool(CreateThreadpool(nullptr)) {
        SetThreadpoolThreadMaximum(m_pool, n);
        SetThreadpoolThreadMinimum(m_pool, n);
        InitializeThreadpoolEnvironment(&m_environment);
        SetThreadpoolCallbackPool(&m_environment, m_pool);
    }
    ~PrivatePool() {
        DestroyThreadpoolEnvironment(&m_environment);
        CloseThreadpool(m_pool);
    }
    bool Submit(PTP_SIMPLE_CALLBACK callback, void* context) {
        return TrySubmitThreadpoolCallback(callback, context, &m_environment) != FALSE;
    }

private:
    PTP_POOL m_pool;
    TP_CALLBACK_ENVIRON m_environment;
};

// One round of throughput, in tasks per second: submit `tasks` and wait
// for the last to have run.
template <typename Submit>
double Throughput(Counter& counter, long tasks, Submit submit) {
    counter.Arm(tasks);
    double start = Now();
    for (long i = 0; i < tasks; ++i)
        if (!submit()) {
            fprintf(stderr, "submit failed\n");
            exit(1);
        }
    WaitForSingleObject(counter.done, INFINITE);
    return tasks / (Now() - start);
}

// One round of round trips, in microseconds from submitting one task to its
// completion event.
template <typename Submit>
double RoundTrip(HANDLE event, long trips, Submit submit) {
    double start = Now();
    for (long i = 0; i < trips; ++i) {
        submit();
        WaitForSingleObject(event, INFINITE);
    }
    return (Now() - start) * 1e6 / trips;
}

// Medians of alternating rounds of each measurement; round 0 only warms up.
template <typename... M>
std::vector<double> Alternate(int repeats, M... measurements) {
    std::vector<std::vector<double>> rounds(sizeof...(M));
    for (int r = 0; r <= repeats; ++r) {
        size_t i = 0;
        for (double value : {measurements()...}) {
            if (r > 0) rounds[i].push_back(value);
            ++i;
        }
    }
    std::vector<double> medians;
    for (auto& v : rounds) medians.push_back(Median(v));
    return medians;
}

} // namespace

int main(int argc, char** argv) {
    long tasks = argc > 1 ? atol(argv[1]) : 50000;
    long trips = argc > 2 ? atol(argv[2]) : 1000;
    int repeats = argc > 3 ? atoi(argv[3]) : 5;
    if (tasks < 1000) tasks = 1000;
    if (trips < 100) trips = 100;
    if (repeats < 3) repeats = 3;
    printf("%ld tasks and %ld round trips per round, median of %d rounds\n", tasks, trips, repeats);

    Counter counter;
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EmptyTask task(counter);
    NothingTask nothing;
    for (DWORD n : {1u, 4u, 8u}) {
        dvLib::CTaskThreadPool pool;
        if (!pool.Start(n)) {
            fprintf(stderr, "CTaskThreadPool::Start(%lu) failed\n", n);
            return 1;
        }
        PrivatePool system(n);
        std::vector<double> rates = Alternate(
            repeats, [&] { return Throughput(counter, tasks, [&] { return pool.AddTask(&task); }); },
            [&] { return Throughput(counter, tasks, [&] { return system.Submit(&PoolCallback, &counter); }); },
            [&] { return Throughput(counter, tasks, [&] { return QueueUserWorkItem(&WorkItem, &counter, 0) != FALSE; }); });
        std::vector<double> trip = Alternate(
            repeats, [&] { return RoundTrip(event, trips, [&] { pool.AddTask(&nothing, event); }); },
            [&] { return RoundTrip(event, trips, [&] { system.Submit(&SignalCallback, event); }); });
        pool.Stop(INFINITE);
        const double library = rates[0], peer = rates[1], queued = rates[2];
        const double libraryTrip = trip[0], peerTrip = trip[1];

        double ratio = library / peer, tripRatio = libraryTrip / peerTrip;
        printf("n=%lu  throughput: CTaskThreadPool %.0f/s, private pool %.0f/s, QueueUserWorkItem %.0f/s; "
               "ratio %.2f (target >= 1.00: %s)\n",
               n, library, peer, queued, ratio, ratio >= 1.0 ? "met" : "MISSED");
        printf("n=%lu  round trip: CTaskThreadPool %.1f us, private pool %.1f us; ratio %.2f%s\n", n, libraryTrip,
               peerTrip, tripRatio, n == 1 ? (tripRatio <= 2.0 ? " (target <= 2.00: met)" : " (target <= 2.00: MISSED)")
                                            : " (reported)");
        char what[64];
        snprintf(what, sizeof what, "task pool empty tasks, workers: %lu", n);
        bench_support::Collect({what, 1e9 / library, 1e9 / peer, 1.0, false, true});
        if (n == 1) bench_support::Collect({"task pool round trip, workers: 1", libraryTrip, peerTrip, 2.0, true});
    }
    CloseHandle(event);
    return 0;
}
