// Benchmark support: the median time per operation of a timed loop.
#pragma once
#include <windows.h>
#include <algorithm>
#include <vector>

namespace bench_support {

inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Median nanoseconds per operation of body(iterations), over repeats rounds,
// after one shorter round that warms caches and lazy initialisation.
template <typename F>
double Measure(F body, long iterations, int repeats) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    body(iterations / 10 + 1);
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

} // namespace bench_support
