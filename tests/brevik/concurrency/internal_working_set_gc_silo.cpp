// The working-set collector in an isolated process (a silo of its own, made
// fresh for each test process): settings written from outside with reg.exe
// into the native 64-bit view, the wake-up's decisions over the scripted
// system of working_set_gc_support.h, Start and Stop against real timers and
// waits, and Start's failures when the timer cannot be made or armed.
//
// Wake-ups are driven by calling OnWakeUp with the test's own stop event; the
// collector's shortest interval is 30 s, so a started collector is woken
// early through its timer's SetRelative.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include "dvIsolation.h"
#include "registry_witness.h"
#include "silo_support.h"
#include "working_set_gc_support.h"
#include <objbase.h>

using dvLib::CWorkingSetGarbageCollector;
using dvLib::CWorkingSetGarbageCollectorProbe;
using dvLib::Script;
using namespace brevik_test;

namespace {

typedef std::unique_ptr<CWorkingSetGarbageCollector> Collector;
// Minimum and maximum of each trim, as handed to SetProcessWorkingSetSize.
typedef std::vector<std::pair<SIZE_T, SIZE_T>> Trims;

const SIZE_T MB = 1024 * 1024;

using silo_support::DeleteSiloTrees;

// An empty name gives the key of unnamed collectors; any other name is appended as a subkey, so
// L"Host" gives a path ending in WorkingSetGarbageCollector\Host.
std::wstring KeyPath(const std::wstring& name = L"") {
    return silo_support::RegKey(L"Druvan\\WorkingSetGarbageCollector" + (name.empty() ? L"" : L"\\" + name));
}

// Writes a value as a host's installer would, from outside the process.
void Write(const std::wstring& name, const std::wstring& type, const std::wstring& data,
           const wchar_t* view = L"/reg:64", const std::wstring& key = KeyPath()) {
    // The /f switch overwrites an existing value without a prompt, which would otherwise block the
    // test. A failed assertion returns from this function only, and the calling test goes on.
    ASSERT_EQ(0u, Reg(L"add \"" + key + L"\" /v " + name + L" /t " + type + L" /d \"" + data + L"\" /f " + view))
        << "reg add " << std::string(name.begin(), name.end());
}

// Fixture for tests that read real registry keys. It resets the script, enters the process's silo
// and clears its keys, in that order, so that each test begins with no settings stored.
class WorkingSetCollectorSilo : public dvLib::ScriptedSystemTest {
protected:
    void SetUp() override {
        dvLib::ScriptedSystemTest::SetUp();
        // A GUID in braces has 38 characters: 32 digits, 4 hyphens and 2 braces. Any other length
        // stops the test before isolation is set up.
        ASSERT_EQ(38u, silo_support::ProcessSilo().size());
        ASSERT_TRUE(dvLib::CIsolation::Init(silo_support::ProcessSilo().c_str()));
        // Keys are removed before the test as well as after it, because the tests of one process
        // share its silo and a leftover value would change the defaults they expect.
        DeleteSiloTrees();
    }
    void TearDown() override { DeleteSiloTrees(); }

    // A collector whose system calls are the script's.
    Collector Scripted(const wchar_t* name = nullptr, SIZE_T threshold = 4 * MB) {
        Collector c(CWorkingSetGarbageCollector::Create(name, threshold));
        if (c) CWorkingSetGarbageCollectorProbe::Script(*c);
        return c;
    }
};

// Defaults: 60000, 10, 1, 100, 50 and the threshold given to Create (4 MiB).
TEST_F(WorkingSetCollectorSilo, SettingsFromTheNativeViewAreScaledAndClamped) {
    // The entries are the wake-up interval in ms, the CPU threshold in percent, the enabled flag,
    // the sample interval in ms, the number of samples and the cap in bytes. The index in the
    // cases below refers to this order.
    const std::vector<DWORD> defaults = {60000, 10, 1, 100, 50, 4 * MB};
    // The wake-up interval is stored in seconds and kept between 30 s and one hour: 45 becomes
    // 45000, 10 becomes 30000. The enabled flag is passed through as it is, so 7 stays 7. A value
    // of another type, or one written to the 32-bit view, is ignored and leaves the default.
    const struct {
        const wchar_t *name, *type, *data, *view;
        size_t index;
        DWORD expected;
    } cases[] = {
        {L"WakeUpInterval", L"REG_DWORD", L"45", L"/reg:64", 0, 45000},
        {L"WakeUpInterval", L"REG_DWORD", L"10", L"/reg:64", 0, 30000},
        {L"WakeUpInterval", L"REG_DWORD", L"7200", L"/reg:64", 0, 3600000},
        // 4,294,968 s is 704 ms after the 32-bit product wraps: clamped up.
        {L"WakeUpInterval", L"REG_DWORD", L"4294968", L"/reg:64", 0, 30000},
        {L"WakeUpInterval", L"REG_DWORD", L"45", L"/reg:32", 0, 60000},
        {L"CpuThreshold", L"REG_DWORD", L"0", L"/reg:64", 1, 1},
        {L"CpuThreshold", L"REG_DWORD", L"51", L"/reg:64", 1, 50},
        {L"Enabled", L"REG_DWORD", L"0", L"/reg:64", 2, 0},
        {L"Enabled", L"REG_DWORD", L"7", L"/reg:64", 2, 7},
        {L"CpuSampleInterval", L"REG_DWORD", L"1000", L"/reg:64", 3, 500},
        {L"NumCpuSamples", L"REG_DWORD", L"500", L"/reg:64", 4, 100},
        {L"NumCpuSamples", L"REG_DWORD", L"1", L"/reg:64", 4, 20},
        {L"WorkingSetThreshold", L"REG_DWORD", L"33554432", L"/reg:64", 5, 32 * MB},
        {L"WorkingSetThreshold", L"REG_DWORD", L"4294967295", L"/reg:64", 5, 209715200},
        {L"WorkingSetThreshold", L"REG_SZ", L"5", L"/reg:64", 5, 4 * MB},
        {L"WorkingSetThreshold", L"REG_QWORD", L"33554432", L"/reg:64", 5, 4 * MB},
    };
    Collector collector = Scripted();
    ASSERT_TRUE(collector);
    EXPECT_EQ(defaults, CWorkingSetGarbageCollectorProbe::Settings(*collector)) << "no key yet";
    for (const auto& c : cases) {
        // The one collector made before the loop serves every case, so a setting cached at
        // creation or at first use would fail here.
        Write(c.name, c.type, c.data, c.view);
        // Starting from the defaults and changing one entry also checks that the written value
        // leaves the other five alone.
        std::vector<DWORD> expected = defaults;
        expected[c.index] = c.expected;
        EXPECT_EQ(expected, CWorkingSetGarbageCollectorProbe::Settings(*collector))
            << std::string(c.name, c.name + wcslen(c.name)) << " " << std::string(c.data, c.data + wcslen(c.data))
            << " " << std::string(c.view, c.view + wcslen(c.view));
        // Without this, the 30000 from the wrapped interval would still be read when the 32-bit
        // case expects 60000.
        DeleteSiloTrees();
    }
    // Read again at every use: the key's removal brings the defaults back.
    EXPECT_EQ(defaults, CWorkingSetGarbageCollectorProbe::Settings(*collector));
}

TEST_F(WorkingSetCollectorSilo, NamedCollectorReadsItsOwnSubkeyOnly) {
    Write(L"CpuThreshold", L"REG_DWORD", L"20");
    Write(L"CpuThreshold", L"REG_DWORD", L"30", L"/reg:64", KeyPath(L"Host"));
    Collector plain = Scripted();
    Collector named = Scripted(L"Host");
    ASSERT_TRUE(plain && named);
    EXPECT_EQ(20u, CWorkingSetGarbageCollectorProbe::Settings(*plain)[1]);
    EXPECT_EQ(30u, CWorkingSetGarbageCollectorProbe::Settings(*named)[1]);
    // No subkey exists for this name, while the parent key holds 20. Getting 10 shows that the
    // built-in default applies, not the parent's value.
    Collector other = Scripted(L"Other");
    EXPECT_EQ(10u, CWorkingSetGarbageCollectorProbe::Settings(*other)[1]) << "no fallback to the parent key";
}

// Wake-ups sample 20 times 50 ms (the shortest the settings allow).
class WorkingSetCollectorWakeUp : public WorkingSetCollectorSilo {
protected:
    // The base class must go first: it enters the silo and clears its keys, which would wipe
    // values imported earlier.
    void SetUp() override {
        WorkingSetCollectorSilo::SetUp();
        // A registry file needs the root's full name, so the five characters of the short root and
        // its backslash are cut off and the long form is put in front. The data is hexadecimal: 32
        // is 50 ms and 14 is 20 samples, which makes a fully sampled wake-up last about a second.
        ASSERT_EQ(0u, RegImport(L"[HKEY_LOCAL_MACHINE\\" + KeyPath().substr(5) +
                                    L"]\r\n\"CpuSampleInterval\"=dword:00000032\r\n\"NumCpuSamples\"=dword:00000014",
                                L"/reg:64"));
    }
    // One wake-up with the test's own stop event.
    void WakeUp(CWorkingSetGarbageCollector& collector, bool stopped = false) {
        // The wake-up runs on the calling thread, so its effects can be checked as soon as this
        // returns. A new event for each call keeps one stopped wake-up from affecting the next.
        testing_threads::Signal stop;
        if (stopped) stop.Set();
        collector.OnWakeUp(stop.h, true);
    }
    // As a member it is built before the test body creates a collector and destroyed after that
    // collector is gone.
    dvLib::ScriptedTimerCalls m_timerCalls;
};

// Re-armed for the next wake-up 60 s (the default) after this one.
const std::pair<LONGLONG, LONG> kRearmed = {-600000000LL, 0};

TEST_F(WorkingSetCollectorWakeUp, TrimsOnlyOnMainsWithTheShareAtOrBelowTheThreshold) {
    // A share equal to the default 10 % still trims, 11 % does not. Forty readings are 20 samples
    // with two readings each. Any line status other than 1 ends the wake-up before sampling,
    // including 255, which Windows reports for an unknown source. If the status call itself fails,
    // the battery value 0 beside it is ignored.
    const struct {
        const char* what;
        ULONGLONG share;
        BOOL powerResult;
        BYTE acLine;
        LONG expectedReadings;
        Trims trims;
    } cases[] = {
        {"share at the threshold", 10, TRUE, 1, 40, {{MB, 4 * MB}}},
        {"one percent above", 11, TRUE, 1, 40, {}},
        {"idle process", 0, TRUE, 1, 40, {{MB, 4 * MB}}},
        {"on battery", 0, TRUE, 0, 0, {}},
        {"power source unknown", 0, TRUE, 255, 0, {}},
        {"power status fails: as on mains", 10, FALSE, 0, 40, {{MB, 4 * MB}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Collector collector = Scripted();
        ASSERT_TRUE(collector);
        ASSERT_EQ(S_OK, collector->Start());
        Script().SetShare(c.share);
        Script().powerResult = c.powerResult;
        Script().acLineStatus = c.acLine;
        Script().systemTimesCalls = Script().processTimesCalls = 0;
        Script().trims.clear();
        // Start arms the timer too, so its entry must go before the wake-up; the check below then
        // sees only the re-arming, which is expected whether or not a trim took place.
        Script().armings.clear();
        WakeUp(*collector);
        EXPECT_EQ(c.expectedReadings, Script().systemTimesCalls);
        EXPECT_EQ(c.trims, Script().Trims());
        EXPECT_EQ((std::vector<std::pair<LONGLONG, LONG>>{kRearmed}), Script().Armings());
    }
}

TEST_F(WorkingSetCollectorWakeUp, SettingsOfEachWakeUpDecide) {
    Collector collector = Scripted();
    ASSERT_TRUE(collector);
    ASSERT_EQ(S_OK, collector->Start());
    // A share of 25 is above the default threshold of 10, so the trim below happens only if the 25
    // written after Start is read by this wake-up.
    Script().SetShare(25);
    Write(L"CpuThreshold", L"REG_DWORD", L"25");
    Write(L"WorkingSetThreshold", L"REG_DWORD", L"16777216");
    Write(L"WakeUpInterval", L"REG_DWORD", L"90");
    Script().armings.clear();
    WakeUp(*collector);
    EXPECT_EQ((Trims{{MB, 16 * MB}}), Script().Trims());
    // Timer due times count 100 ns units and are negative when relative: 90 s is 900,000,000
    // units.
    EXPECT_EQ((std::vector<std::pair<LONGLONG, LONG>>{{-900000000LL, 0}}), Script().Armings());

    // Disabled: neither sampling nor trimming, but the timer keeps going.
    Write(L"Enabled", L"REG_DWORD", L"0");
    Script().systemTimesCalls = 0;
    Script().trims.clear();
    Script().armings.clear();
    WakeUp(*collector);
    EXPECT_EQ(0, Script().systemTimesCalls);
    EXPECT_EQ(Trims{}, Script().Trims());
    EXPECT_EQ((std::vector<std::pair<LONGLONG, LONG>>{{-900000000LL, 0}}), Script().Armings());
}

TEST_F(WorkingSetCollectorWakeUp, SuspendCountSkipsWakeUpsUntilResumedAsOftenAsSuspended) {
    Collector collector = Scripted();
    ASSERT_TRUE(collector);
    ASSERT_EQ(S_OK, collector->Start());
    Script().SetShare(0);
    auto wakeUpTrimmed = [&] {
        Script().trims.clear();
        // Zeroed on every call, so the check on power queries below speaks of the latest wake-up
        // alone.
        Script().powerCalls = 0;
        WakeUp(*collector);
        return !Script().Trims().empty();
    };
    collector->Suspend();
    collector->Suspend();
    // Resume returns the suspensions still outstanding: after two calls to Suspend the first
    // leaves 1, and the next wake-up is still skipped.
    EXPECT_EQ(1, collector->Resume());
    EXPECT_FALSE(wakeUpTrimmed());
    EXPECT_EQ(0, Script().powerCalls) << "a suspended wake-up asks nothing";
    EXPECT_EQ(0, collector->Resume());
    EXPECT_TRUE(wakeUpTrimmed());
    EXPECT_EQ(-1, collector->Resume()) << "one too many";
    EXPECT_EQ(-1, collector->Resume()) << "the count was left at 0";
    EXPECT_TRUE(wakeUpTrimmed());
}

TEST_F(WorkingSetCollectorWakeUp, StoppedWakeUpDoesNothingAndIsNotRearmed) {
    Collector collector = Scripted();
    ASSERT_TRUE(collector);
    ASSERT_EQ(S_OK, collector->Start());
    // Drops the arming made by Start, so an empty list at the end means that the stopped wake-up
    // did not arm the timer.
    Script().armings.clear();
    WakeUp(*collector, true);
    EXPECT_EQ(0, Script().systemTimesCalls);
    EXPECT_EQ(0, Script().powerCalls);
    EXPECT_EQ(Trims{}, Script().Trims());
    EXPECT_TRUE(Script().Armings().empty());
}

TEST_F(WorkingSetCollectorSilo, StopDuringSamplingReturnsAtOnceWithoutTrimming) {
    // 20 samples of 500 ms: ten seconds unless the stop cuts it short.
    Write(L"CpuSampleInterval", L"REG_DWORD", L"500");
    Write(L"NumCpuSamples", L"REG_DWORD", L"20");
    Collector collector = Scripted();
    ASSERT_TRUE(collector);
    // An idle process would be trimmed once sampling finished, so the absence of a trim below
    // shows that the stop cut it short.
    Script().SetShare(0);
    ASSERT_EQ(S_OK, collector->Start());
    EXPECT_TRUE(collector->IsRegistered());
    ASSERT_TRUE(collector->SetRelative(1)) << "woken early";
    // Stop must arrive while the wake-up is sampling. Calling it without this wait could stop the
    // collector before the timer fired and test nothing.
    ASSERT_TRUE(Script().samplingStarted.Wait(10000)) << "the timer's wake-up never sampled";
    const DWORD start = GetTickCount();
    collector->Stop();
    const DWORD elapsed = GetTickCount() - start;
    EXPECT_LT(elapsed, 1000u) << "within two sample intervals";
    EXPECT_EQ(Trims{}, Script().Trims());
    // One reading opens the first sample, and a second is allowed in case an interval ended just
    // before the stop.
    EXPECT_LE(Script().systemTimesCalls, 2);
    EXPECT_FALSE(collector->IsRegistered());
    // Stop gives up the timer itself as well as its registration, so the Start below has to create
    // a new one.
    EXPECT_FALSE(collector->IsCreated());

    // Started again, it wakes up again (and samples for one second).
    Write(L"CpuSampleInterval", L"REG_DWORD", L"50");
    ASSERT_EQ(S_OK, collector->Start());
    ASSERT_TRUE(collector->SetRelative(1));
    // The wake-up now runs on another thread, and its trim follows about a second of sampling, so
    // the result is polled for up to ten seconds.
    EXPECT_TRUE(testing_threads::WaitUntil([] { return !Script().Trims().empty(); }, 10000));
}

TEST_F(WorkingSetCollectorSilo, StartArmsTheTimerOnceForTheConfiguredInterval) {
    Write(L"WakeUpInterval", L"REG_DWORD", L"45");
    // Declared before the collector, hence destroyed after it.
    dvLib::ScriptedTimerCalls timerCalls;
    Collector collector = Scripted();
    ASSERT_TRUE(collector);
    ASSERT_EQ(S_OK, collector->Start());
    EXPECT_TRUE(collector->IsRegistered());
    // 45 s is 450,000,000 units of 100 ns. The period of 0 makes the timer fire once; later
    // wake-ups depend on each one arming it again.
    EXPECT_EQ((std::vector<std::pair<LONGLONG, LONG>>{{-450000000LL, 0}}), Script().Armings());
}

TEST_F(WorkingSetCollectorSilo, StartFailsWhenTheTimerCannotBeMadeOrArmed) {
    dvLib::ScriptedTimerCalls timerCalls;
    Collector collector = Scripted();
    ASSERT_TRUE(collector);
    // Start turns the failing call's error into an HRESULT. When that error is 0 the conversion
    // would yield S_OK, so E_FAIL has to stand in for it.
    const struct {
        const char* what;
        BOOL createResult;
        BOOL armResult;
        DWORD error;
        HRESULT expected;
    } cases[] = {
        {"creation fails", FALSE, TRUE, ERROR_NOT_ENOUGH_MEMORY, HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY)},
        {"arming fails", TRUE, FALSE, ERROR_INVALID_PARAMETER, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER)},
        {"arming fails without an error", TRUE, FALSE, 0, E_FAIL},
        {"both work", TRUE, TRUE, 0, S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Script().createResult = c.createResult;
        Script().createError = Script().armError = c.error;
        Script().armResult = c.armResult;
        // The same collector is used throughout without a Stop in between, so a failed Start must
        // leave it in a state from which the last case can still succeed.
        EXPECT_EQ(c.expected, collector->Start());
        // The wait's own record of registration errors stays clean: the
        // answer comes from the call that failed.
        EXPECT_EQ(0u, collector->GetLastError());
    }
    // Missing system functions: nothing is registered.
    collector->Stop();
    CWorkingSetGarbageCollectorProbe::Kernel32(*collector).GetProcessTimes = nullptr;
    EXPECT_EQ(E_POINTER, collector->Start());
    EXPECT_FALSE(collector->IsRegistered());
}

} // namespace
