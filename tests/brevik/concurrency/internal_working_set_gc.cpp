// The working-set collector's internal steps in a process that is not
// isolated: the defaults every wake-up then uses, the trim and its range,
// the memory query's binding, and the CPU sampling arithmetic, over the
// scripted system of working_set_gc_support.h.
#include <gtest/gtest.h>
#include <memory>
#include "dvIsolation.h"
#include "working_set_gc_support.h"

using dvLib::CWorkingSetGarbageCollector;
using dvLib::CWorkingSetGarbageCollectorProbe;
using dvLib::Script;

namespace {

// The unique_ptr owns what Create returns, so a collector is destroyed when its test scope or loop
// pass ends.
typedef std::unique_ptr<CWorkingSetGarbageCollector> Collector;
// Each pair holds the minimum and the maximum of one trim, in the order SetProcessWorkingSetSize
// takes them.
typedef std::vector<std::pair<SIZE_T, SIZE_T>> Trims;

const SIZE_T MB = 1024 * 1024;

// Every test starts from the same script, whatever ran before it.
using WorkingSetCollectorDefaults = dvLib::ScriptedSystemTest;
using WorkingSetCollectorTrim = dvLib::ScriptedSystemTest;
using WorkingSetCollectorMemory = dvLib::ScriptedSystemTest;
using WorkingSetCollectorSampling = dvLib::ScriptedSystemTest;

// Builds a collector and then swaps its system calls for the script's. A null result from Create
// is passed on unscripted, so the caller's own assertion can report it.
Collector Scripted(SIZE_T threshold = MB) {
    Collector c(CWorkingSetGarbageCollector::Create(nullptr, threshold));
    if (c) CWorkingSetGarbageCollectorProbe::Script(*c);
    return c;
}

TEST_F(WorkingSetCollectorDefaults, WithoutIsolationEveryValueIsItsDefault) {
    // Precondition of the whole test: with no registry root there is no key to read settings from,
    // so the values below can come only from the defaults and from Create's arguments.
    ASSERT_EQ(nullptr, dvLib::CIsolation::GetRegistryRoot());
    // The threshold is clamped to 1048576 through 209715200 (1 to 200 MiB), both ends included: 0
    // is raised to 1048576, while 300000000 and SIZE_MAX are lowered to 209715200. A value inside
    // the range, such as 32 MiB, is kept, and giving a name changes nothing here.
    const struct {
        const wchar_t* name;
        SIZE_T threshold, expected;
    } cases[] = {
        {nullptr, 0, 1048576},          {nullptr, 1048576, 1048576},     {L"Host", 32 * MB, 32 * MB},
        {nullptr, 209715200, 209715200}, {nullptr, 300000000, 209715200}, {nullptr, SIZE_MAX, 209715200},
    };
    for (const auto& c : cases) {
        Collector collector(CWorkingSetGarbageCollector::Create(c.name, c.threshold));
        ASSERT_TRUE(collector) << c.threshold;
        // 60 s between wake-ups, 10 %, enabled, 50 samples of 100 ms, and the
        // clamped threshold as the cap.
        EXPECT_EQ((std::vector<DWORD>{60000, 10, 1, 100, 50, (DWORD)c.expected}),
                  CWorkingSetGarbageCollectorProbe::Settings(*collector))
            << c.threshold;
    }
    // Create without arguments must end up with the same 1 MiB cap as an explicit 0; the cap is
    // the last entry of the settings list.
    Collector plain(CWorkingSetGarbageCollector::Create());
    ASSERT_TRUE(plain);
    EXPECT_EQ(1048576u, CWorkingSetGarbageCollectorProbe::Settings(*plain).back());
}

TEST_F(WorkingSetCollectorTrim, CapsOnlyInRangeAndOnlyWhatIsNotAlreadyBelow) {
    // A maximum one byte outside 1 to 200 MiB is refused without a system call. Within the range
    // the minimum is 1 MiB, and the call is made unless the working set is known to be below the
    // maximum, so 50 MiB against 200 MiB succeeds with no trim. SIZE_MAX skips both the range and
    // the size comparison: it trims even at 5 MiB and passes SIZE_MAX for both limits.
    const struct {
        SIZE_T maximum, workingSet;
        BOOL memoryResult;
        bool result;
        Trims trims;
    } cases[] = {
        {1048575, 50 * MB, TRUE, false, {}},
        {209715201, 50 * MB, TRUE, false, {}},
        {10 * MB, 5 * MB, TRUE, true, {}},                    // already below: nothing to do
        {10 * MB, 10 * MB, TRUE, true, {{MB, 10 * MB}}},      // at the cap counts as above
        {10 * MB, 50 * MB, TRUE, true, {{MB, 10 * MB}}},
        {10 * MB, 5 * MB, FALSE, true, {{MB, 10 * MB}}},      // size unknown: trim anyway
        {1048576, 50 * MB, TRUE, true, {{MB, MB}}},
        {209715200, 50 * MB, TRUE, true, {}},
        {SIZE_MAX, 5 * MB, TRUE, true, {{SIZE_MAX, SIZE_MAX}}}, // as far as the system can
    };
    for (const auto& c : cases) {
        Collector collector = Scripted();
        ASSERT_TRUE(collector);
        {
            // The list of trims is guarded by the script's lock; the inner block releases it again
            // before the trim runs.
            std::lock_guard<std::mutex> g(Script().lock);
            Script().trims.clear();
        }
        Script().workingSet = c.workingSet;
        // When the query is scripted to fail, the 5 MiB set above must not be taken for a known
        // size, or the trim would be skipped.
        Script().memoryResult = c.memoryResult;
        EXPECT_EQ(c.result, collector->TrimWorkingSet(c.maximum)) << c.maximum << " " << c.workingSet;
        EXPECT_EQ(c.trims, Script().Trims()) << c.maximum << " " << c.workingSet;
    }
    Collector collector = Scripted();
    Script().trims.clear();
    // The default argument has to act like SIZE_MAX. Windows takes that value in both limits as a
    // request to remove as many pages as possible.
    EXPECT_TRUE(collector->TrimWorkingSet());
    EXPECT_EQ((Trims{{SIZE_MAX, SIZE_MAX}}), Script().Trims());
    // Without the system function both forms report failure, the capped one and the unlimited one.
    dvLib::CWorkingSetGarbageCollectorProbe::Kernel32(*collector).SetProcessWorkingSetSize = nullptr;
    EXPECT_FALSE(collector->TrimWorkingSet(10 * MB));
    EXPECT_FALSE(collector->TrimWorkingSet());
}

TEST_F(WorkingSetCollectorTrim, AFailedTrimIsReportedWithItsError) {
    Collector collector = Scripted();
    // The replacement fails with a chosen error code, so the test can tell that code from whatever
    // an earlier call left behind.
    CWorkingSetGarbageCollectorProbe::Kernel32(*collector).SetProcessWorkingSetSize =
        [](HANDLE, SIZE_T, SIZE_T) -> BOOL {
        SetLastError(ERROR_PRIVILEGE_NOT_HELD);
        return FALSE;
    };
    EXPECT_FALSE(collector->TrimWorkingSet(10 * MB));
    // The error must survive the return from TrimWorkingSet, so nothing that method does after the
    // failed call may overwrite the thread's last error.
    EXPECT_EQ(DWORD(ERROR_PRIVILEGE_NOT_HELD), GetLastError());
}

TEST_F(WorkingSetCollectorMemory, KernelQueryFirstThenPsapi) {
    Collector collector = Scripted();
    auto& kernel32 = CWorkingSetGarbageCollectorProbe::Kernel32Memory(*collector);
    auto& psapi = CWorkingSetGarbageCollectorProbe::PsapiMemory(*collector);
    Script().workingSet = 12345678;
    SIZE_T size = 0;
    // With both bindings present, the KERNEL32 one has to answer.
    kernel32.GetProcessMemoryInfo = &dvLib::ScriptedKernel32Memory;
    EXPECT_TRUE(CWorkingSetGarbageCollectorProbe::GetWorkingSetSize(*collector, &size));
    EXPECT_EQ(12345678u, size);
    kernel32.GetProcessMemoryInfo = nullptr;
    EXPECT_TRUE(CWorkingSetGarbageCollectorProbe::GetWorkingSetSize(*collector, &size));
    // One letter is logged per query. Exactly k then p shows that the first call stopped at
    // KERNEL32 and that PSAPI was asked only after that pointer was cleared.
    EXPECT_EQ((std::vector<char>{'k', 'p'}), Script().memoryQueries);
    // With neither binding left, the query reports failure.
    psapi.GetProcessMemoryInfo = nullptr;
    EXPECT_FALSE(CWorkingSetGarbageCollectorProbe::GetWorkingSetSize(*collector, &size));
}

TEST_F(WorkingSetCollectorMemory, RealQueryFindsThisProcess) {
    // Under this system only PSAPI answers "GetProcessMemoryInfo".
    Collector collector(CWorkingSetGarbageCollector::Create());
    ASSERT_TRUE(collector);
    SIZE_T size = 0;
    EXPECT_TRUE(CWorkingSetGarbageCollectorProbe::GetWorkingSetSize(*collector, &size));
    // KERNEL32's own name for it, as the independent answer.
    auto query = reinterpret_cast<decltype(&GetProcessMemoryInfo)>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "K32GetProcessMemoryInfo")));
    ASSERT_NE(nullptr, query);
    PROCESS_MEMORY_COUNTERS counters = {sizeof counters};
    ASSERT_TRUE(query(GetCurrentProcess(), &counters, sizeof counters));
    EXPECT_GT(size, 1 * MB);
    // The peak is read after the collector's query, so it covers the size found earlier; the extra
    // 1 MiB is slack.
    EXPECT_LT(size, counters.PeakWorkingSetSize + MB);
}

TEST_F(WorkingSetCollectorSampling, AveragesTheProcessShareOfTheWholeMachine) {
    Collector collector = Scripted();
    testing_threads::Signal stop;
    // 10 %; more idle than time (adds nothing); no time at all (adds
    // nothing); 300 %, capped at 100. All four count: (10 + 100) / 4.
    Script().samples = {{1000, 0, 100}, {1000, 2000, 500}, {0, 0, 0}, {1000, 0, 3000}};
    DWORD average = 0;
    ASSERT_TRUE(CWorkingSetGarbageCollectorProbe::SampleCpu(*collector, 1, 4, &average, stop.h));
    // The sum of 110 over four samples is 27.5, and integer division drops the half.
    EXPECT_EQ(27u, average);
    // Each sample needs a reading at both ends of its interval, so four samples make eight calls
    // of each function.
    EXPECT_EQ(8, Script().systemTimesCalls);
    EXPECT_EQ(8, Script().processTimesCalls);

    // Shares are whole percent: 0.9 % counts as 0.
    Script().samples = {{100000, 99000, 900}};
    Script().systemTimesCalls = Script().processTimesCalls = 0;
    // Truncation happens per sample: 900 * 100 / 100000 is 0 each time, so three samples do not
    // add up to 2.7. The idle time is not taken out of the divisor; otherwise 900 of the remaining
    // 1000 would count as 90 %.
    ASSERT_TRUE(CWorkingSetGarbageCollectorProbe::SampleCpu(*collector, 1, 3, &average, stop.h));
    EXPECT_EQ(0u, average);
}

TEST_F(WorkingSetCollectorSampling, RefusalsAndAStopEndSamplingWithoutAnAverage) {
    Collector collector = Scripted();
    testing_threads::Signal stop;
    DWORD average = 0;
    // A count of 0 and an interval of 0 are both refused before the first reading, which the call
    // counter below confirms.
    EXPECT_FALSE(CWorkingSetGarbageCollectorProbe::SampleCpu(*collector, 1, 0, &average, stop.h));
    EXPECT_FALSE(CWorkingSetGarbageCollectorProbe::SampleCpu(*collector, 0, 5, &average, stop.h));
    EXPECT_EQ(0, Script().systemTimesCalls);

    Script().timesFail = true;
    // The arguments are valid and the stop is not set, so the failing time functions alone end
    // this run.
    EXPECT_FALSE(CWorkingSetGarbageCollectorProbe::SampleCpu(*collector, 1, 5, &average, stop.h));
    Script().timesFail = false;

    // A stop ends the first wait at once, long before 50 samples of 500 ms.
    stop.Set();
    Script().systemTimesCalls = 0;
    const DWORD start = GetTickCount();
    EXPECT_FALSE(CWorkingSetGarbageCollectorProbe::SampleCpu(*collector, 500, 50, &average, stop.h));
    // The limit lies below one 500 ms interval, so even a single completed wait would fail the
    // test. The unsigned subtraction stays right if the tick count wraps.
    EXPECT_LT(GetTickCount() - start, 400u);
    // Only the opening reading of the first sample is taken; the stop ends the wait before the
    // closing one.
    EXPECT_EQ(1, Script().systemTimesCalls);

    CWorkingSetGarbageCollectorProbe::Kernel32(*collector).GetProcessTimes = nullptr;
    EXPECT_FALSE(CWorkingSetGarbageCollectorProbe::SampleCpu(*collector, 1, 5, &average, stop.h));
}

} // namespace
