// The in-process trace sink while other threads are tracing: replacing or
// removing it must not race with calls already under way.
#include <gtest/gtest.h>
#include <atomic>
#include <memory>
#include <vector>
#include "dvSync.h"
#include "dvTrace.h"
#include "threads.h"

namespace {

using namespace dvLib;
using testing_threads::Signal;
using testing_threads::Thread;

// A critical section asked for a timeout traces a warning: a trace point
// that any thread can reach through the export table.
void TraceOneWarning() {
    CCriticalSection cs;
    cs.Lock(5000, FALSE);
    cs.Unlock();
}

struct BlockingSink {
    Signal entered, release;
    std::atomic<bool> left{false};
    static void WINAPI Call(void* ctx, const GUID*, USHORT, UCHAR, ULONG, ULONG, const void* const*, const ULONG*) {
        auto* self = static_cast<BlockingSink*>(ctx);
        self->entered.Set();
        self->release.Wait();
        self->left = true;
    }
};

TEST(TraceSink, RemovalWaitsForTheCallInFlight) {
    BlockingSink sink;
    SetTraceSink(&BlockingSink::Call, &sink, 5, 0xFFFFFFFF);
    Thread tracer(&TraceOneWarning);
    ASSERT_TRUE(sink.entered.Wait());

    std::atomic<bool> leftWhenRemoved{false};
    Thread remover([&] {
        SetTraceSink(nullptr, nullptr, 0, 0);
        leftWhenRemoved = sink.left.load();
    });
    // While the sink is still running, removing it does not return.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), remover.Join(200));

    sink.release.Set();
    ASSERT_EQ(WAIT_OBJECT_0, remover.Join(10000));
    EXPECT_TRUE(leftWhenRemoved);
}

// Two sinks that each know their own context: every call must reach a sink
// with the context it was installed with, however often they are swapped.
struct PairedSink {
    std::atomic<long> calls{0};
    std::atomic<long> mismatches{0};
};
PairedSink g_first, g_second;
void WINAPI FirstSink(void* ctx, const GUID*, USHORT, UCHAR, ULONG, ULONG, const void* const*, const ULONG*) {
    ++g_first.calls;
    if (ctx != &g_first) ++g_first.mismatches;
}
void WINAPI SecondSink(void* ctx, const GUID*, USHORT, UCHAR, ULONG, ULONG, const void* const*, const ULONG*) {
    ++g_second.calls;
    if (ctx != &g_second) ++g_second.mismatches;
}

TEST(TraceSink, SinkAndContextChangeTogether) {
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<Thread>> tracers;
    for (int i = 0; i < 4; ++i)
        tracers.emplace_back(new Thread([&] {
            while (!stop) TraceOneWarning();
        }));
    // At least a few thousand swaps, and enough calls to have raced with them.
    DWORD start = GetTickCount();
    for (int i = 0; i < 2000 || (g_first.calls + g_second.calls < 200 && GetTickCount() - start < 10000); ++i) {
        if (i % 2) SetTraceSink(&FirstSink, &g_first, 5, 0xFFFFFFFF);
        else SetTraceSink(&SecondSink, &g_second, 5, 0xFFFFFFFF);
    }
    SetTraceSink(nullptr, nullptr, 0, 0);
    stop = true;
    tracers.clear();
    EXPECT_GE(g_first.calls + g_second.calls, 200);
    EXPECT_EQ(0, g_first.mismatches);
    EXPECT_EQ(0, g_second.mismatches);
}

} // namespace
