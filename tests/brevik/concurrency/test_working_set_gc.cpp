// The working-set collector as a host uses it, against the real system: its
// memory bindings, the factory (also in a process that Wine runs as Windows
// XP), the shared instance, and Start and Stop.
// Under Wine SetProcessWorkingSetSize succeeds and changes nothing, so what
// a trim decides is tested over a script (internal_working_set_gc*.cpp).
#include "dvWorkingSetGarbageCollector.h"
#include "privilege_witness.h"
#include "process_runner.h"
#include "threads.h"
#include <gtest/gtest.h>
#include <memory>
#include <vector>

using dvLib::CKernel32MemoryModule;
using dvLib::CPsapiMemoryModule;
using dvLib::CWorkingSetGarbageCollector;

namespace {

TEST(WorkingSetMemoryBindings, LoadAnswersWhetherEveryFunctionBound) {
    // KERNEL32 carries "GetProcessMemoryInfo" only under its K32 name here:
    // the binding loads, binds the power status and still answers FALSE.
    CKernel32MemoryModule kernel32;
    EXPECT_FALSE(kernel32.Load());
    EXPECT_TRUE(kernel32.IsLoaded());
    EXPECT_NE(nullptr, kernel32.GetSystemPowerStatus);
    EXPECT_EQ(nullptr, kernel32.GetProcessMemoryInfo);
    SYSTEM_POWER_STATUS power = {};
    ASSERT_TRUE(kernel32.GetSystemPowerStatus(&power));

    CPsapiMemoryModule psapi;
    ASSERT_TRUE(psapi.Load());
    ASSERT_NE(nullptr, psapi.GetProcessMemoryInfo);
    PROCESS_MEMORY_COUNTERS counters = {sizeof counters};
    EXPECT_TRUE(psapi.GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters));
    EXPECT_GT(counters.WorkingSetSize, 0u);

    psapi.Free();
    EXPECT_FALSE(psapi.IsLoaded());
    EXPECT_EQ(nullptr, psapi.GetProcessMemoryInfo);
    kernel32.Unload();
    EXPECT_EQ(nullptr, kernel32.GetSystemPowerStatus);

    EXPECT_FALSE(psapi.Load(L"C:\\no such folder\\psapi.dll"));
    EXPECT_FALSE(psapi.IsLoaded());
    // A DLL with both functions by these names binds them all.
    ASSERT_TRUE(psapi.LoadEx(L"psapi.dll", 0));
    EXPECT_TRUE(psapi.Bind(true));
    EXPECT_TRUE(psapi.Bind(false));
    EXPECT_EQ(nullptr, psapi.GetProcessMemoryInfo);
}

TEST(WorkingSetCollector, StartsStopsAndTrimsThisProcess) {
    std::unique_ptr<CWorkingSetGarbageCollector> collector(CWorkingSetGarbageCollector::Create());
    ASSERT_TRUE(collector);
    EXPECT_FALSE(collector->IsRegistered()) << "made, not started";
    ASSERT_EQ(S_OK, collector->Start());
    EXPECT_TRUE(collector->IsRegistered());
    EXPECT_TRUE(collector->IsCreated());
    ASSERT_EQ(S_OK, collector->Start()) << "a second Start starts over";

    // Far above this process: nothing to do. Out of range: refused.
    EXPECT_TRUE(collector->TrimWorkingSet(209715200));
    EXPECT_FALSE(collector->TrimWorkingSet(1048575));
    EXPECT_FALSE(collector->TrimWorkingSet(209715201));
    EXPECT_TRUE(collector->TrimWorkingSet());

    collector->Stop();
    EXPECT_FALSE(collector->IsRegistered());
    EXPECT_FALSE(collector->IsCreated());
    collector->Stop();

    // The count alone: one Resume too many answers -1 and leaves 0.
    collector->Suspend();
    EXPECT_EQ(0, collector->Resume());
    EXPECT_EQ(-1, collector->Resume());
    collector->Suspend();
    EXPECT_EQ(0, collector->Resume());
}

TEST(WorkingSetCollector, SharedInstanceIsOneObjectForEveryThread) {
    std::vector<CWorkingSetGarbageCollector*> seen(8, nullptr);
    {
        testing_threads::Signal go;
        std::vector<std::unique_ptr<testing_threads::Thread>> threads;
        for (size_t i = 0; i < seen.size(); ++i)
            threads.emplace_back(new testing_threads::Thread([&, i] {
                go.Wait();
                seen[i] = i % 2 ? CWorkingSetGarbageCollector::GetInstance()
                                : CWorkingSetGarbageCollector::GetInstance(L"Thread", 0x2000000);
            }));
        go.Set();
    }
    ASSERT_NE(nullptr, seen[0]);
    for (CWorkingSetGarbageCollector* one : seen) EXPECT_EQ(seen[0], one);
    EXPECT_EQ(seen[0], CWorkingSetGarbageCollector::GetInstance());
    std::unique_ptr<CWorkingSetGarbageCollector> own(CWorkingSetGarbageCollector::Create(L"Own", 0));
    EXPECT_NE(seen[0], own.get()) << "Create always makes a new one";
}

// Before Vista a collector exists only in a process that holds the privilege
// enabled; later systems do not ask.
TEST(WorkingSetCollector, OnXpOnlyAProcessWithThePrivilegeEnabledGetsOne) {
    testing_support::RenamedProgram xp(L"probe_working_set_gc.exe",
                                       L"probe_working_set_gc_xp_" + std::to_wstring(GetCurrentProcessId()) + L".exe",
                                       L"Version", L"winxp64");
    const struct {
        const wchar_t* arguments;
        const char* expected;
    } cases[] = {
        {L"enable", "xp 1 privilege 2 made 1\r\n"},
        {L"disable", "xp 1 privilege 0 made 0\r\n"},
    };
    for (const auto& c : cases) {
        std::string output;
        EXPECT_EQ(0, xp.Run(c.arguments, output)) << output;
        EXPECT_EQ(c.expected, output);
    }

    const wchar_t* name = L"SeIncreaseBasePriorityPrivilege";
    ASSERT_TRUE(testing_support::SetRawAttributes(name, 0));
    std::unique_ptr<CWorkingSetGarbageCollector> collector(CWorkingSetGarbageCollector::Create());
    EXPECT_TRUE(collector) << "this system is later than Windows Server 2003";
}

} // namespace
