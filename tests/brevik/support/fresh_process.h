// Test support: a case that needs a process no other case has touched (one
// that was never isolated, say: isolation cannot be undone) says so at its
// start,
//     if (!testing_support::InFreshProcess()) return;
// Run among the program's other cases, it then starts the program again for
// itself alone and passes or fails with that child, whose output it shows on
// failure; in the child it goes on with its body. So the case holds whatever
// ran before it in the program, and in whatever order.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>
#include <string>
#include "process_runner.h"

namespace testing_support {

const wchar_t kFreshProcessMarker[] = L"--dv-fresh-process";

inline bool InFreshProcess() {
    if (wcsstr(GetCommandLineW(), kFreshProcessMarker)) return true;
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    wchar_t self[MAX_PATH] = L"";
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The child runs this one case, whatever share of the cases this
    // process was given.
    SetEnvironmentVariableW(L"GTEST_TOTAL_SHARDS", nullptr);
    SetEnvironmentVariableW(L"GTEST_SHARD_INDEX", nullptr);
    std::string output;
    const int code = RunProgram(self, std::wstring(kFreshProcessMarker) + L" --gtest_filter=" +
                                          std::wstring(name.begin(), name.end()), output);
    EXPECT_EQ(0, code) << "the case in a process of its own:\n" << output;
    EXPECT_NE(std::string::npos, output.find("[  PASSED  ] 1 test."))
        << "the case did not run in a process of its own:\n" << output;
    return false;
}

} // namespace testing_support
