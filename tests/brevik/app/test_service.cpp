// The service base under the prefix's service control manager, through the
// service host probe (probe_service_host.cpp), each test with a copy and a
// service of its own (service_host.h). Outside witnesses: reg.exe for what
// Install wrote, sc.exe for what a stop reports, and the manager's own status.
// The paths of older systems run in copies under executable names of their
// own, which Wine tells "nt40" or "win98" (AppDefaults).
#include "dvService.h"
#include "service_host.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace brevik_test;
using testing_support::RunCommandLine;

namespace {

const DWORD kAccept = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
const wchar_t kHost[] = L"probe_service_host.exe";

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// A copy of the host whose Run answers result.
struct Host : PlacedService {
    Host(const std::wstring& tag, DWORD result, const std::wstring& folder = L"", const std::wstring& exeName = L"")
        : PlacedService(tag, kHost, folder, exeName) {
        Set(L"Accept", std::to_wstring(kAccept));
        Set(L"Result", std::to_wstring(result));
    }
    int Install(DWORD startType, const std::wstring& dependencies) {
        return Run(L"/install " + Name() + L" \"" + DisplayName() + L"\" \"Installed by the service test\" " +
                   std::to_wstring(startType) + L" " + dependencies);
    }
    std::vector<std::string> Log() const { return Lines(L"probe.log"); }
};

TEST(ServiceInstall, WritesEveryValueAndRemoveDeletesTheService) {
    for (DWORD startType : {SERVICE_AUTO_START, SERVICE_DEMAND_START}) {
        SCOPED_TRACE(startType);
        Host host(L"install" + std::to_wstring(startType), 0);
        ASSERT_EQ(0, host.Install(startType, L"dvdepA dvdepB"));

        auto values = ServiceKey(host.Name());
        EXPECT_EQ("\"" + Narrow(host.Exe()) + "\"", values["ImagePath"].second);
        EXPECT_EQ("0x" + std::to_string(startType), values["Start"].second);
        EXPECT_EQ("0x10", values["Type"].second);
        EXPECT_EQ("0x1", values["ErrorControl"].second);
        EXPECT_EQ(Narrow(host.DisplayName()), values["DisplayName"].second);
        EXPECT_EQ("Installed by the service test", values["Description"].second);
        EXPECT_EQ("LocalSystem", values["ObjectName"].second);
        EXPECT_EQ("REG_MULTI_SZ", values["DependOnService"].first);
        EXPECT_EQ("dvdepA\\0dvdepB", values["DependOnService"].second);

        EXPECT_EQ(0, host.Run(L"/remove " + host.Name()));
        EXPECT_EQ(1u, Reg(L"query HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + host.Name()));
        ScHandle manager(OpenManager());
        EXPECT_EQ(nullptr, OpenServiceW(manager, host.Name().c_str(), SERVICE_QUERY_STATUS));
        EXPECT_EQ(DWORD(ERROR_SERVICE_DOES_NOT_EXIST), GetLastError());
    }
    // A service that is not there counts as removed.
    EXPECT_TRUE(dvLib::CService::Remove((L"dvsvc_" + Pid() + L"_missing").c_str()));
}

// Removes a planted file and the marker it may leave.
struct PlantedFile {
    explicit PlantedFile(const std::wstring& path) : path(path) {
        CopyFileW((OwnFolder() + L"\\probe_service_marker.exe").c_str(), path.c_str(), FALSE);
    }
    ~PlantedFile() {
        DeleteFileW(path.c_str());
        DeleteFileW(Marker().c_str());
    }
    std::wstring Marker() const { return path + L".marker"; }
    bool MarkerExists() const { return GetFileAttributesW(Marker().c_str()) != INVALID_FILE_ATTRIBUTES; }
    std::wstring path;
};

TEST(ServiceInstall, APathWithSpacesStartsTheServiceNotAPlantedProgram) {
    // Read unquoted, "C:\dv svc test\svc host.exe" leads to C:\dv.exe.
    PlantedFile planted(L"C:\\dv.exe");
    std::string output;
    ASSERT_EQ(0, RunCommandLine(planted.path.c_str(), L"C:\\dv.exe", output));
    ASSERT_TRUE(planted.MarkerExists()) << "the planted program leaves its marker when it runs";
    DeleteFileW(planted.Marker().c_str());

    Host host(L"spaces", 0, L"C:\\dv svc test", L"svc host.exe");
    ASSERT_EQ(0, host.Install(SERVICE_DEMAND_START, L""));
    EXPECT_EQ("\"C:\\dv svc test\\svc host.exe\"", ServiceKey(host.Name())["ImagePath"].second);
    EXPECT_TRUE(host.Start()) << host.StartError();
    EXPECT_FALSE(planted.MarkerExists());
    EXPECT_EQ(0u, host.Control(SERVICE_CONTROL_STOP));
    EXPECT_TRUE(host.WaitUntilStopped());
}

TEST(ServiceRun, RunsTakesControlsAndStopsAfterTheServiceThreadEnds) {
    Host host(L"run", 0);
    ASSERT_EQ(0, host.Install(SERVICE_DEMAND_START, L""));
    ASSERT_TRUE(host.Start()) << host.StartError();

    // Run passed checkpoint 7 and hint 5000 with SERVICE_RUNNING.
    SERVICE_STATUS_PROCESS running = host.Query();
    EXPECT_EQ(DWORD(SERVICE_RUNNING), running.dwCurrentState);
    EXPECT_EQ(kAccept, running.dwControlsAccepted);
    EXPECT_EQ(0u, running.dwCheckPoint);
    EXPECT_EQ(0u, running.dwWaitHint);

    EXPECT_EQ(0u, host.Control(SERVICE_CONTROL_INTERROGATE));
    EXPECT_EQ(0u, host.Control(200));
    EXPECT_EQ(0u, host.Control(SERVICE_CONTROL_STOP));
    ASSERT_TRUE(host.WaitUntilStopped());
    SERVICE_STATUS_PROCESS stopped = host.Query();
    EXPECT_EQ(0u, stopped.dwWin32ExitCode);
    EXPECT_EQ(0u, stopped.dwServiceSpecificExitCode);
    EXPECT_EQ(0u, host.ProcessExitCode());

    // The user control's default sends the status again; the dispatcher
    // returns only after the service thread has ended.
    const std::vector<std::string> expected = {
        "run",          "control interrogate", "control user 200",   "control interrogate",
        "control stop", "run end 0",           "service thread end", "dispatcher returned 1 0",
    };
    EXPECT_EQ(expected, host.Log());
}

// A host that takes pause and keeps the default OnPause has nothing to do
// for it: the pause completes at once, and the service can be stopped.
TEST(ServiceRun, AfterTheDefaultPauseTheServiceIsPausedAndCanBeStopped) {
    Host host(L"pause", 0);
    ASSERT_EQ(0, host.Install(SERVICE_DEMAND_START, L""));
    ASSERT_TRUE(host.Start()) << host.StartError();

    EXPECT_EQ(0u, host.Control(SERVICE_CONTROL_PAUSE));
    SERVICE_STATUS_PROCESS paused = host.Query();
    EXPECT_EQ(DWORD(SERVICE_PAUSED), paused.dwCurrentState);
    EXPECT_EQ(0u, paused.dwCheckPoint);
    EXPECT_EQ(0u, paused.dwWaitHint);
    EXPECT_EQ(kAccept, paused.dwControlsAccepted);
    EXPECT_EQ(0u, host.Control(SERVICE_CONTROL_STOP));
    ASSERT_TRUE(host.WaitUntilStopped());
    EXPECT_EQ(0u, host.ProcessExitCode());
    const std::vector<std::string> expected = {"run", "control pause", "control stop", "run end 0",
                                               "service thread end", "dispatcher returned 1 0"};
    EXPECT_EQ(expected, host.Log());
}

TEST(ServiceRun, ARunResultIsTheServiceSpecificExitCode) {
    Host host(L"result", 5);
    host.Set(L"StopWaits", L"1");
    ASSERT_EQ(0, host.Install(SERVICE_DEMAND_START, L""));
    ASSERT_TRUE(host.Start()) << host.StartError();

    std::string output;
    EXPECT_EQ(0, RunCommandLine(nullptr, L"sc.exe stop " + host.Name(), output));
    EXPECT_NE(std::string::npos, output.find("STOPPED")) << output;
    EXPECT_NE(std::string::npos, output.find("WIN32_EXIT_CODE    : 1066  (0x42a)")) << output;
    EXPECT_NE(std::string::npos, output.find("SERVICE_EXIT_CODE  : 5  (0x5)")) << output;

    ASSERT_TRUE(host.WaitUntilStopped());
    SERVICE_STATUS_PROCESS stopped = host.Query();
    EXPECT_EQ(DWORD(ERROR_SERVICE_SPECIFIC_ERROR), stopped.dwWin32ExitCode);
    EXPECT_EQ(5u, stopped.dwServiceSpecificExitCode);
    // The service failed, the dispatcher did not.
    EXPECT_EQ(0u, host.ProcessExitCode());
}

TEST(ServiceDispatcher, FailsInAProcessTheManagerDidNotStart) {
    Host host(L"direct", 0);
    {
        // Else the dispatcher could take the control pipe of a service that
        // another test is starting.
        ServiceStartLock lock;
        EXPECT_EQ(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, host.Run(L""));
    }
    const std::vector<std::string> expected = {"dispatcher returned 0 1063"};
    EXPECT_EQ(expected, host.Log());
}

// ------------------------------------------------------------ older systems

std::wstring OldHostExe(const std::wstring& tag) { return L"dvsvc_" + Pid() + L"_" + tag + L".exe"; }

// A copy of the host that Wine tells the Windows version given.
struct OldHost : Host {
    OldHost(const std::wstring& tag, const wchar_t* version)
        : Host(tag, 0, L"", OldHostExe(tag)), defaults(OldHostExe(tag)) {
        defaults.Set(L"Version", version);
    }
    testing_support::AppDefaults defaults;
};

TEST(ServiceBeforeWindows2000, InstallsWithoutADescriptionAndRunsUnderTheOldHandler) {
    OldHost host(L"nt40", L"nt40");
    host.Set(L"Accept", std::to_wstring(kAccept | SERVICE_ACCEPT_PARAMCHANGE));
    ASSERT_EQ(0, host.Install(SERVICE_DEMAND_START, L""));
    auto values = ServiceKey(host.Name());
    EXPECT_EQ("\"" + Narrow(host.Exe()) + "\"", values["ImagePath"].second);
    EXPECT_EQ(Narrow(host.DisplayName()), values["DisplayName"].second);
    EXPECT_EQ(0u, values.count("Description"));

    ASSERT_TRUE(host.Start()) << host.StartError();
    SERVICE_STATUS_PROCESS running = host.Query();
    EXPECT_EQ(DWORD(SERVICE_RUNNING), running.dwCurrentState);
    EXPECT_EQ(kAccept | SERVICE_ACCEPT_PARAMCHANGE, running.dwControlsAccepted);
    EXPECT_EQ(0u, host.Control(SERVICE_CONTROL_INTERROGATE));
    EXPECT_EQ(0u, host.Control(200));
    EXPECT_EQ(0u, host.Control(SERVICE_CONTROL_PARAMCHANGE));
    EXPECT_EQ(0u, host.Control(SERVICE_CONTROL_STOP));
    ASSERT_TRUE(host.WaitUntilStopped());
    SERVICE_STATUS_PROCESS stopped = host.Query();
    EXPECT_EQ(0u, stopped.dwWin32ExitCode);
    EXPECT_EQ(0u, host.ProcessExitCode());

    // The old handler knows five controls: a parameter change reaches the
    // user control's virtual.
    const std::vector<std::string> expected = {
        "run", "control interrogate", "control user 200", "control interrogate", "control user 6",
        "control interrogate", "control stop", "run end 0", "service thread end", "dispatcher returned 1 0",
    };
    EXPECT_EQ(expected, host.Log());
    EXPECT_EQ(0, host.Run(L"/remove " + host.Name()));
    EXPECT_EQ(1u, Reg(L"query HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + host.Name()));
}

TEST(ServiceOnWindows9x, InstallRemoveAndTheDispatcherAnswerFalse) {
    OldHost host(L"win98", L"win98");
    EXPECT_NE(0, host.Install(SERVICE_DEMAND_START, L""));
    EXPECT_EQ(1u, Reg(L"query HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + host.Name()));

    // A service that exists stays.
    Host installed(L"w98installed", 0);
    ASSERT_EQ(0, installed.Install(SERVICE_DEMAND_START, L""));
    EXPECT_NE(0, host.Run(L"/remove " + installed.Name()));
    EXPECT_EQ(0u, Reg(L"query HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + installed.Name()));

    {
        // Should the dispatcher run after all, it must not take the control
        // pipe of a service that another test is starting.
        ServiceStartLock lock;
        EXPECT_NE(0, host.Run(L""));
    }
    const std::vector<std::string> log = host.Log();
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ(0u, log[0].rfind("dispatcher returned 0 ", 0)) << log[0];
}

} // namespace
