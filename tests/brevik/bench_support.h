// Benchmark support: medians of timed rounds and the side-by-side line with
// the ratio against the peer and its target.
#pragma once
#include <windows.h>
#include <stdio.h>
#include <algorithm>
#include <vector>

namespace bench_support {

// Counts completions from any thread and sets `done` when the armed number
// is reached: the end of a throughput round.
struct Counter {
    volatile LONG count = 0;
    LONG target = 0;
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ~Counter() { CloseHandle(done); }
    void Arm(LONG n) {
        count = 0;
        target = n;
    }
    void Hit() {
        if (InterlockedIncrement(&count) == target) SetEvent(done);
    }
};

inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Median nanoseconds per operation of body(iterations), over repeats rounds.
template <typename F>
inline double Measure(F body, long iterations, int repeats) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    body(iterations / 10 + 1); // warm caches and lazy initialisation
    std::vector<double> rounds;
    for (int r = 0; r < repeats; ++r) {
        LARGE_INTEGER start, end;
        QueryPerformanceCounter(&start);
        body(iterations);
        QueryPerformanceCounter(&end);
        rounds.push_back((double)(end.QuadPart - start.QuadPart) * 1e9 / (double)frequency.QuadPart / iterations);
    }
    return Median(rounds);
}

// Both bodies, round by round in turn, so that a machine that drifts
// during the run weighs on both alike: the median of each.
template <typename A, typename B>
inline void MeasureInTurn(A first, B second, long iterations, int repeats, double& firstNs, double& secondNs) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    first(iterations / 10 + 1);
    second(iterations / 10 + 1);
    std::vector<double> a, b;
    for (int r = 0; r < repeats; ++r) {
        LARGE_INTEGER start, middle, end;
        QueryPerformanceCounter(&start);
        first(iterations);
        QueryPerformanceCounter(&middle);
        second(iterations);
        QueryPerformanceCounter(&end);
        a.push_back((double)(middle.QuadPart - start.QuadPart) * 1e9 / (double)frequency.QuadPart / iterations);
        b.push_back((double)(end.QuadPart - middle.QuadPart) * 1e9 / (double)frequency.QuadPart / iterations);
    }
    firstNs = Median(a);
    secondNs = Median(b);
}

inline volatile LONG g_sink; // keeps the bodies from being optimised away

struct Result {
    const char* what;
    double library, raw, target;
    bool targetIsCeiling; // ratio must stay at or below the target, else below it
};

inline void Print(const Result& r) {
    double ratio = r.library / r.raw;
    bool met = r.targetIsCeiling ? ratio <= r.target : ratio < r.target;
    printf("%-44s library %8.2f ns  raw %8.2f ns  ratio %5.3f  (target %s %.2f: %s)\n", r.what, r.library, r.raw,
           ratio, r.targetIsCeiling ? "<=" : "<", r.target, met ? "met" : "MISSED");
}

} // namespace bench_support
