// The service applications under the prefix's service control manager: the
// run without a switch as the manager starts it, stopped by the manager or
// by a user's /T, and the same start outside the manager, also in a copy
// that Wine tells Windows NT 4.0 (AppDefaults of its own name). The hosts are
// copies under names of their own (service_app_support.h).
#include "service_app_support.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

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

// The COM server's registration as a service is written only once the
// manager has connected: a start by hand, or with a mistyped switch (which
// gets the usage text), leaves a plain server's registration as it was; a
// registration that fails under the manager stops the service with its
// HRESULT before Run.
TEST(ComServiceAppService, OnlyTheManagersStartRegistersAsAService) {
    PlacedApp app(L"handstart", kComHost);
    const struct {
        const wchar_t* arguments;
        std::vector<std::string> log;
    } starts[] = {
        {L"", {}},
        {L"/Instal", {"help 0"}},
        {L"-Embeding", {"help 0"}},
    };
    for (const auto& start : starts) {
        SCOPED_TRACE(app.Narrow(start.arguments));
        app.ForgetLog();
        // The dispatcher could otherwise take the control pipe of a service
        // that another test is starting.
        ServiceStartLock lock;
        EXPECT_EQ(kFailed, app.Run(start.arguments));
        EXPECT_EQ(start.log, app.Log());
    }

    ASSERT_EQ(0, app.Run(L"/Install /M"));
    app.Setting(L"RegisterFails", L"1");
    app.ForgetLog();
    app.Start();
    ASSERT_TRUE(app.WaitUntilStopped());
    const SERVICE_STATUS_PROCESS stopped = app.Query();
    EXPECT_EQ(DWORD(ERROR_SERVICE_SPECIFIC_ERROR), stopped.dwWin32ExitCode);
    EXPECT_EQ(DWORD(E_FAIL), stopped.dwServiceSpecificExitCode);
    EXPECT_EQ(std::vector<std::string>{"Register 1 " + app.NarrowName()}, app.Log());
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

namespace {

// The program path the manager holds for a service; empty when it cannot
// be read (the service is gone, say).
std::wstring ConfiguredPath(const std::wstring& name) {
    ScHandle manager(OpenManager());
    ScHandle service(OpenServiceW(manager, name.c_str(), SERVICE_QUERY_CONFIG));
    if (!service) return L"";
    DWORD needed = 0;
    QueryServiceConfigW(service, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed ? needed : 1);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(service, config, needed, &needed)) return L"";
    return config->lpBinaryPathName ? config->lpBinaryPathName : L"";
}

// A service that another program registered, removed when the test ends.
class ForeignService {
public:
    ForeignService(const std::wstring& name, const std::wstring& displayName)
        : m_name(name), m_path(L"\"C:\\other\\program.exe\"") {
        ScHandle manager(OpenManager());
        ScHandle service(CreateServiceW(manager, name.c_str(), displayName.c_str(), SERVICE_ALL_ACCESS,
                                        SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                        m_path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
        m_error = service ? 0 : GetLastError();
    }
    ~ForeignService() {
        ScHandle manager(OpenManager());
        ScHandle service(OpenServiceW(manager, m_name.c_str(), DELETE));
        if (service) DeleteService(service);
    }
    DWORD Error() const { return m_error; }
    const std::wstring& Path() const { return m_path; }

private:
    std::wstring m_name, m_path;
    DWORD m_error = 0;
};

} // namespace

// A service of the same name that runs another program is not this
// program's to replace or remove: both switches fail and leave it as it was.
TEST(ServiceAppInstall, InstallAndRemoveLeaveAnotherProgramsServiceOfTheSameName) {
    PlacedApp app(L"foreign", kPlainHost);
    ForeignService foreign(app.Name(), L"Dv Foreign " + app.Name());
    ASSERT_EQ(0u, foreign.Error());

    EXPECT_EQ(kFailed, app.Run(L"/Install /M"));
    EXPECT_EQ(foreign.Path(), ConfiguredPath(app.Name()));
    EXPECT_EQ(kFailed, app.Run(L"/Remove"));
    EXPECT_EQ(foreign.Path(), ConfiguredPath(app.Name()));
}

// One's own service is updated in place: a re-install that the manager
// refuses (its display name taken meanwhile) leaves the service it had, and
// one that succeeds changes what the switches ask for.
TEST(ServiceAppInstall, AReinstallUpdatesTheServiceInPlaceAndAFailedOneKeepsIt) {
    PlacedApp app(L"reinstall", kPlainHost);
    ASSERT_EQ(0, app.Run(L"/Install /M"));
    const std::wstring own = L"\"" + app.Exe() + L"\"";
    ASSERT_EQ(own, ConfiguredPath(app.Name()));
    {
        ScHandle manager(OpenManager());
        ScHandle service(OpenServiceW(manager, app.Name().c_str(), SERVICE_CHANGE_CONFIG));
        ASSERT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr,
                                         (L"Dv Moved " + app.Name()).c_str()));
    }
    {
        ForeignService taker(app.Name() + L"_taker", app.AppDisplayName());
        ASSERT_EQ(0u, taker.Error());
        EXPECT_EQ(kFailed, app.Run(L"/Install /M"));
        EXPECT_EQ(own, ConfiguredPath(app.Name())) << "the failed re-install lost the service";
    }
    EXPECT_EQ(0, app.Run(L"/Install"));
    EXPECT_EQ(own, ConfiguredPath(app.Name()));
    {
        ScHandle manager(OpenManager());
        ScHandle service(OpenServiceW(manager, app.Name().c_str(), SERVICE_QUERY_CONFIG));
        DWORD needed = 0;
        QueryServiceConfigW(service, nullptr, 0, &needed);
        std::vector<BYTE> buffer(needed ? needed : 1);
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        ASSERT_TRUE(QueryServiceConfigW(service, config, needed, &needed));
        EXPECT_EQ(DWORD(SERVICE_AUTO_START), config->dwStartType);
        EXPECT_EQ(app.AppDisplayName(), config->lpDisplayName);
    }
    EXPECT_EQ(0, app.Run(L"/Remove"));
    EXPECT_EQ(L"", ConfiguredPath(app.Name()));
}

// The manager runs an unquoted command line's program as the shortest part
// before a space that names a file (".exe" added when it has none), and the
// rest as its arguments: one's own service registered so, by another tool
// or by hand, is still one's own to update and to remove. A line whose
// program is another one stays another program's. A name without an
// extension is only ever looked for with ".exe" (a file of the bare name
// beside the program is not what the manager runs).
TEST(ServiceAppInstall, OnesOwnServiceRegisteredWithArgumentsIsStillOnesOwn) {
    PlacedApp app(L"arguments", kPlainHost);
    const std::wstring own = L"\"" + app.Exe() + L"\"";
    const std::wstring bare = app.Exe().substr(0, app.Exe().size() - 4);
    const struct {
        const char* name;
        std::wstring line;
        bool ours;
        bool bareFileBeside = false;
    } cases[] = {
        {"unquoted, with arguments", app.Exe() + L" /Service -x", true},
        {"unquoted, without .exe, with arguments", bare + L" -x", true},
        {"unquoted, without .exe", bare, true},
        {"unquoted, without .exe, with arguments, beside a file of that bare name", bare + L" -x", true, true},
        {"quoted, with arguments", own + L" -x", true},
        {"unquoted, another program given this one as its argument",
         L"C:\\windows\\system32\\cmd.exe /c " + app.Exe(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct BareFile {
            std::wstring path;
            ~BareFile() {
                if (!path.empty()) DeleteFileW(path.c_str());
            }
        } bareFile;
        if (c.bareFileBeside) {
            HANDLE file = CreateFileW(bare.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            ASSERT_NE(INVALID_HANDLE_VALUE, file);
            CloseHandle(file);
            bareFile.path = bare;
        }
        for (const wchar_t* action : {L"/Install /M", L"/Remove"}) {
            SCOPED_TRACE(std::string(action, action + wcslen(action)));
            if (ConfiguredPath(app.Name()).empty()) ASSERT_EQ(0, app.Run(L"/Install /M"));
            {
                ScHandle manager(OpenManager());
                ScHandle service(OpenServiceW(manager, app.Name().c_str(), SERVICE_CHANGE_CONFIG));
                ASSERT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                                 c.line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr));
            }
            const bool install = action[1] == L'I';
            EXPECT_EQ(c.ours ? 0 : kFailed, app.Run(action));
            EXPECT_EQ(c.ours ? (install ? own : L"") : c.line, ConfiguredPath(app.Name()));
        }
    }
    app.Run(L"/Remove");
    // The last case's service is not the program's to remove.
    ScHandle manager(OpenManager());
    ScHandle service(OpenServiceW(manager, app.Name().c_str(), DELETE));
    if (service) DeleteService(service);
}
