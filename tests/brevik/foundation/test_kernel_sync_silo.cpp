// Kernel names in a process that belongs to a silo: the silo text follows the
// name directly, after "Global\" when asked for. A program of its own, since
// the silo is fixed once per process.
#include <gtest/gtest.h>
#include <string>
#include "dvIsolation.h"
#include "dvKernelSync.h"

namespace {

using namespace dvLib;

const wchar_t kSilo[] = L"{3F2504E0-4F89-11D3-9A0C-0305E82C3301}";

TEST(KernelNamesInASilo, SiloFollowsTheName) {
    ASSERT_TRUE(CIsolation::Init(kSilo));
    ASSERT_STREQ(kSilo, CIsolation::GetSilo());

    struct Case {
        const wchar_t* name;
        BOOL global, isolated;
        std::wstring built;
    } cases[] = {
        {L"Obj", FALSE, FALSE, L"Obj"},
        {L"Obj", FALSE, TRUE, std::wstring(L"Obj") + kSilo},
        {L"Obj", TRUE, TRUE, std::wstring(L"Global\\Obj") + kSilo},
        {nullptr, TRUE, TRUE, std::wstring(L"Global\\") + kSilo},
    };
    for (const Case& c : cases) {
        CStringW out;
        EXPECT_TRUE(CSyncObject::BuildSyncObjectName(c.name, out, c.global, c.isolated));
        EXPECT_EQ(c.built, out.GetString());
    }
}

TEST(KernelNamesInASilo, IsolatedObjectsCarryTheSiloInTheirKernelName) {
    ASSERT_TRUE(CIsolation::Init(kSilo));
    std::wstring name = L"dvSiloTest_" + std::to_wstring(GetCurrentProcessId());
    CEvent event(nullptr, TRUE, FALSE, name.c_str(), TRUE, TRUE);
    ASSERT_TRUE(event.IsValid());
    HANDLE raw = OpenEventW(EVENT_MODIFY_STATE, FALSE, (L"Global\\" + name + kSilo).c_str());
    ASSERT_NE(nullptr, raw);
    SetEvent(raw);
    CloseHandle(raw);
    EXPECT_TRUE(event.IsSignaled());
    // The same name without the silo is another object.
    EXPECT_EQ(nullptr, OpenEventW(SYNCHRONIZE, FALSE, (L"Global\\" + name).c_str()));

    CMutex mutex, same;
    ASSERT_TRUE(mutex.Create(nullptr, FALSE, name.c_str(), FALSE, TRUE));
    ASSERT_TRUE(same.Open(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str(), FALSE, TRUE));
    EXPECT_TRUE(same.IsValid());
}

} // namespace
