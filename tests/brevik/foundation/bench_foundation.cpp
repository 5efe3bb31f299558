// Side-by-side timings of the foundation's hot paths against the raw Win32
// calls they wrap, as a host sees them through the import library.
//
//   brevik_bench_foundation.exe [iterations] [repeats]
//
// Each measurement runs `repeats` rounds of `iterations` operations and
// reports the median nanoseconds per operation; the ratio is
// library / raw, so below 1 means the library is faster.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include "dvMemory.h"
#include "dvSync.h"
#include "bench_support.h"

using namespace bench_support;

int main(int argc, char** argv) {
    long iterations = argc > 1 ? atol(argv[1]) : 2000000;
    int repeats = argc > 2 ? atoi(argv[2]) : 11;
    if (iterations < 1000) iterations = 1000;
    if (repeats < 3) repeats = 3;
    printf("%ld operations per round, median of %d rounds\n", iterations, repeats);

    // A scoped lock over the library's critical section against a bare
    // Enter/LeaveCriticalSection pair, both uncontended.
    dvLib::CCriticalSection section;
    CRITICAL_SECTION raw;
    InitializeCriticalSection(&raw);
    // Round by round in turn: a few nanoseconds apart, so drift of a busy
    // machine would otherwise decide the ratio.
    double scoped = 0, bare = 0;
    MeasureInTurn(
        [&](long n) {
            for (long i = 0; i < n; ++i) {
                dvLib::CScopedLock lock(&section, INFINITE, FALSE);
                g_sink = g_sink + 1;
            }
        },
        [&](long n) {
            for (long i = 0; i < n; ++i) {
                EnterCriticalSection(&raw);
                g_sink = g_sink + 1;
                LeaveCriticalSection(&raw);
            }
        },
        iterations, repeats, scoped, bare);
    DeleteCriticalSection(&raw);

    // A small buffer: the library's inline block against a heap block of the
    // same size, each obtained, touched and released.
    const ULONGLONG size = 64;
    double inlineBlock = Measure(
        [&](long n) {
            for (long i = 0; i < n; ++i) {
                dvLib::CMemory m;
                BYTE* p = static_cast<BYTE*>(m.AllocateNew(size));
                p[size - 1] = (BYTE)i;
                g_sink = g_sink + p[0];
            }
        },
        iterations, repeats);
    HANDLE heap = GetProcessHeap();
    double heapBlock = Measure(
        [&](long n) {
            for (long i = 0; i < n; ++i) {
                BYTE* p = static_cast<BYTE*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, (SIZE_T)size));
                p[size - 1] = (BYTE)i;
                g_sink = g_sink + p[0];
                HeapFree(heap, 0, p);
            }
        },
        iterations, repeats);

    Print({"CScopedLock(CCriticalSection) vs Enter/Leave", scoped, bare, 1.10, true});
    Print({"CMemory 64-byte inline vs HeapAlloc/HeapFree", inlineBlock, heapBlock, 1.00, false});
    return 0;
}
