// The service applications under the prefix's service control manager: the
// run without a switch as the manager starts it, stopped by the manager or
// by a user's /T, and the same start outside the manager, also in a copy
// that Wine tells Windows NT 4.0 (AppDefaults of its own name). The hosts are
// copies under names of their own (service_app_support.h).
#include "service_app_support.h"
#include <gtest/gtest.h>
#include <string>

using namespace brevik_test;
using testing_support::RunCommandLine;

namespace {

const int kFailed = -1;
const DWORD kAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;

TEST(ServiceAppService, RunsAsAServiceUntilTheManagerStopsIt) {
    struct Case {
        const wchar_t* result;
        DWORD win32Exit, specificExit;
    } cases[] = {
        {L"0", NO_ERROR, 0},
        {L"5", ERROR_SERVICE_SPECIFIC_ERROR, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "result " << c.result[0]);
        PlacedApp app(std::wstring(L"service") + c.result, kPlainHost);
        app.Setting(L"Result", c.result);
        ASSERT_EQ(0, app.Run(L"/Install /M"));
        ASSERT_TRUE(app.Start()) << app.StartError();
        SERVICE_STATUS_PROCESS running = app.Query();
        EXPECT_EQ(DWORD(SERVICE_RUNNING), running.dwCurrentState);
        EXPECT_EQ(kAccepted, running.dwControlsAccepted);
        EXPECT_TRUE(app.WaitForLine("run debug=0 service=1 window=0 apartment=-1"));

        std::string output;
        EXPECT_EQ(0, RunCommandLine(nullptr, L"sc.exe stop " + app.Name(), output));
        // Stop pending, or already stopped when Run was quick to end.
        EXPECT_TRUE(output.find("STOP_PENDING") != std::string::npos ||
                    output.find("STOPPED") != std::string::npos)
            << output;
        ASSERT_TRUE(app.WaitUntilStopped());
        SERVICE_STATUS_PROCESS stopped = app.Query();
        EXPECT_EQ(c.win32Exit, stopped.dwWin32ExitCode);
        EXPECT_EQ(c.specificExit, stopped.dwServiceSpecificExitCode);
        // The dispatcher did its work; the service's result is the manager's.
        EXPECT_EQ(0u, app.ProcessExitCode());
        EXPECT_TRUE(app.Logged("run end 1"));
    }
}

TEST(ServiceAppService, AUsersTerminateStopsTheService) {
    PlacedApp app(L"userstop", kComHost);
    ASSERT_EQ(0, app.Run(L"/Install /M"));
    app.ForgetLog();
    ASSERT_TRUE(app.Start()) << app.StartError();
    EXPECT_TRUE(app.WaitForLine("Register 1 " + app.NarrowName()));
    EXPECT_EQ(0, app.Run(L"/T"));
    ASSERT_TRUE(app.WaitUntilStopped());
    SERVICE_STATUS_PROCESS stopped = app.Query();
    EXPECT_EQ(0u, stopped.dwWin32ExitCode);
    EXPECT_EQ(0u, stopped.dwServiceSpecificExitCode);
    EXPECT_EQ(0u, app.ProcessExitCode());
    EXPECT_TRUE(app.Logged("run end 1"));
}

TEST(ServiceAppService, AStartWithoutASwitchFailsOutsideTheManager) {
    PlacedApp app(L"direct", kPlainHost);
    // The dispatcher could otherwise take the control pipe of a service that
    // another test is starting.
    ServiceStartLock lock;
    EXPECT_EQ(kFailed, app.Run(L""));
    EXPECT_FALSE(app.Logged("run debug=0 service=1 window=0 apartment=-1"));
}

TEST(ServiceAppService, RunsAsAServiceOfWindowsNT4) {
    PlacedApp app(L"nt40", kPlainHost);
    testing_support::AppDefaults defaults(app.Name() + L".exe");
    defaults.Set(L"Version", L"nt40");
    app.Setting(L"Result", L"5");
    ASSERT_EQ(0, app.Run(L"/Install /M"));
    auto values = ServiceKey(app.Name());
    EXPECT_EQ("0x3", values["Start"].second);
    // Descriptions came with Windows 2000.
    EXPECT_EQ(0u, values.count("Description"));
    EXPECT_TRUE(app.HasEventSource());

    ASSERT_TRUE(app.Start()) << app.StartError();
    EXPECT_EQ(kAccepted, app.Query().dwControlsAccepted);
    EXPECT_TRUE(app.WaitForLine("run debug=0 service=1 window=0 apartment=-1"));
    EXPECT_TRUE(app.Logged("running reported 1"));
    EXPECT_EQ(0u, app.Control(SERVICE_CONTROL_INTERROGATE));
    EXPECT_EQ(0u, app.Control(SERVICE_CONTROL_STOP));
    ASSERT_TRUE(app.WaitUntilStopped());
    SERVICE_STATUS_PROCESS stopped = app.Query();
    EXPECT_EQ(DWORD(ERROR_SERVICE_SPECIFIC_ERROR), stopped.dwWin32ExitCode);
    EXPECT_EQ(5u, stopped.dwServiceSpecificExitCode);
    EXPECT_EQ(0u, app.ProcessExitCode());
    EXPECT_TRUE(app.Logged("run end 1"));

    EXPECT_EQ(0, app.Run(L"/Remove"));
    EXPECT_EQ(1u, Reg(L"query HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + app.Name()));
    EXPECT_FALSE(app.HasEventSource());
}

} // namespace
