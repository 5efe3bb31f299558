// Benchmark support: medians of timed rounds and the side-by-side line with
// the ratio against the peer and its target.
#pragma once
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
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
    // The figure is a speed, the peer's time over the library's (higher is
    // faster), and the target is its floor; targetIsCeiling is not used.
    bool speed;
};

inline double Figure(const Result& r) { return r.speed ? r.raw / r.library : r.library / r.raw; }

inline bool Met(const Result& r) {
    const double figure = Figure(r);
    return r.speed ? figure >= r.target : r.targetIsCeiling ? figure <= r.target : figure < r.target;
}

// A whole benchmark run (the brevik_bench target) names a file in
// BREVIK_BENCH_RESULTS; every result is appended there as one tab-separated
// line (program, what, figure, comparison, target, met, library, peer) for
// the run's closing table. Programs that print their own lines call this
// beside them.
inline void Collect(const Result& r) {
    const char* path = getenv("BREVIK_BENCH_RESULTS");
    if (!path || !*path) return;
    char program[MAX_PATH] = "";
    GetModuleFileNameA(nullptr, program, MAX_PATH);
    const char* name = program;
    for (const char* p = program; *p; ++p)
        if (*p == '\\' || *p == '/') name = p + 1;
    FILE* file = fopen(path, "a");
    if (!file) return;
    fprintf(file, "%s\t%s\t%.4g\t%s\t%.4g\t%s\t%.6g\t%.6g\n", name, r.what, Figure(r),
            r.speed ? ">=" : r.targetIsCeiling ? "<=" : "<", r.target, Met(r) ? "met" : "MISSED", r.library, r.raw);
    fclose(file);
}

inline void Print(const Result& r) {
    printf("%-44s library %8.2f ns  raw %8.2f ns  %s %5.3f  (target %s %.2f: %s)\n", r.what, r.library, r.raw,
           r.speed ? "speed" : "ratio", Figure(r), r.speed ? ">=" : r.targetIsCeiling ? "<=" : "<", r.target,
           Met(r) ? "met" : "MISSED");
    Collect(r);
}

} // namespace bench_support
