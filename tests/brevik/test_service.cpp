// The service base under the prefix's service control manager, through the
// service host probe (probe_service_host.cpp). Services outlive the test
// programs and the tests run in parallel, so each test places its own copy
// of the host under a service name of its own, and the copy's owner stops
// and deletes the service whatever the test's outcome. Outside witnesses:
// reg.exe for what Install wrote, sc.exe for what a stop reports, and the
// manager's own status.
#include "dvService.h"
#include "process_runner.h"
#include "registry_witness.h"
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

using brevik_test::MakeFolders;
using brevik_test::OwnFolder;
using brevik_test::Pid;
using brevik_test::Reg;
using testing_support::RunCommandLine;

namespace {

// The flags add up to 1 + 2 + 4 = 7. The constructor below hands the number to the host through
// probe.ini, and the run test expects the manager to report the same set.
const DWORD kAccept = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;

// Cuts each wide character down to one char, so the result is right only for ASCII text.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Owns one service manager handle and closes it at the end of the scope. A null handle is allowed,
// so a failed open can be wrapped and tested afterwards.
class ScHandle {
public:
    explicit ScHandle(SC_HANDLE handle) : m_handle(handle) {}
    ~ScHandle() {
        if (m_handle) CloseServiceHandle(m_handle);
    }
    // Implicit, so that the object can go straight into the service calls and into an if.
    operator SC_HANDLE() const { return m_handle; }

private:
    // A copy would close the same handle a second time.
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    SC_HANDLE m_handle;
};

// The caller owns the handle; the callers here wrap it in a ScHandle at once.
SC_HANDLE OpenManager() { return OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS); }

// Polls until the condition holds; false after ten seconds.
template <typename F>
bool Within10s(F condition) {
    // The condition is tested before the first sleep, so one that already holds returns without
    // delay. The unsigned subtraction survives a wrap of the tick count: from 0xFFFFFF00 to
    // 0x00000100 it gives 0x200, or 512 ms.
    for (DWORD start = GetTickCount(); !condition(); Sleep(20))
        if (GetTickCount() - start > 10000) return false;
    return true;
}

// A copy of the service host with brevik.dll and probe.ini beside it, under
// a service name of this process's own. Stops and deletes its service and
// removes the copy when it goes.
class PlacedService {
public:
    // With a Pid() of 123 the tag "run" gives the service name dvsvc_123_run, which also names the
    // default folder and the end event. The event is manual-reset, so once set it stays set, and
    // its Global prefix makes it reachable from a service in another session.
    PlacedService(const std::wstring& tag, DWORD result, std::wstring folder = L"",
                  const std::wstring& exeName = L"probe_service_host.exe")
        : m_name(L"dvsvc_" + Pid() + L"_" + tag),
          m_folder(folder.empty() ? OwnFolder() + L"\\svc_" + m_name : folder),
          m_exe(m_folder + L"\\" + exeName),
          m_end(CreateEventW(nullptr, TRUE, FALSE, (L"Global\\dvsvc_end_" + m_name).c_str())) {
        MakeFolders(m_folder);
        CopyFileW((OwnFolder() + L"\\probe_service_host.exe").c_str(), m_exe.c_str(), FALSE);
        CopyFileW((OwnFolder() + L"\\brevik.dll").c_str(), (m_folder + L"\\brevik.dll").c_str(), FALSE);
        // A full path is needed here: given a bare file name, the profile functions would use the
        // Windows directory.
        std::wstring ini = m_folder + L"\\probe.ini";
        WritePrivateProfileStringW(L"service", L"Name", m_name.c_str(), ini.c_str());
        WritePrivateProfileStringW(L"service", L"Accept", std::to_wstring(kAccept).c_str(), ini.c_str());
        WritePrivateProfileStringW(L"service", L"Result", std::to_wstring(result).c_str(), ini.c_str());
    }

    // The order matters: the service has to end before its process can, and the process has to be
    // gone before its executable and DLL can be deleted. Without an installed service, or after a
    // test has removed it, the middle part is skipped.
    ~PlacedService() {
        SetEvent(m_end);  // ends a service that no longer takes a stop
        ScHandle manager(OpenManager());
        ScHandle service(OpenServiceW(manager, m_name.c_str(), SERVICE_ALL_ACCESS));
        if (service) {
            SERVICE_STATUS status;
            // The result is ignored, because a service that has already stopped or accepts no
            // controls refuses this; for the latter the event set above does the work.
            ControlService(service, SERVICE_CONTROL_STOP, &status);
            Within10s([&] { return Query().dwCurrentState == SERVICE_STOPPED; });
            // This only marks the service for deletion. The entry goes once the service has
            // stopped and its open handles are closed, the two here at the end of the destructor.
            DeleteService(service);
        }
        // Null unless Start found a process. The service can report itself stopped while its
        // process is still shutting down, hence the separate wait.
        if (m_process) {
            WaitForSingleObject(m_process, 10000);
            CloseHandle(m_process);
        }
        CloseHandle(m_end);
        brevik_test::RemovePlacedFiles(m_folder);
    }

    const std::wstring& Name() const { return m_name; }
    const std::wstring& Exe() const { return m_exe; }
    // Display names are unique in the manager too.
    std::wstring DisplayName() const { return L"Dv Service Test " + m_name; }

    // The host's exit code for a maintenance switch.
    int Run(const std::wstring& arguments) {
        std::string output;
        // The path is quoted so that a folder or file name with spaces still arrives as one
        // program name. The captured output is dropped; only the exit code counts.
        return RunCommandLine(m_exe.c_str(), L"\"" + m_exe + L"\" " + arguments, output);
    }

    int Install(DWORD startType, const std::wstring& dependencies) {
        // The display name and description contain spaces and are quoted to stay single arguments.
        // The dependencies are left unquoted on purpose: "dvdepA dvdepB" arrives as two arguments,
        // and an empty string adds none.
        return Run(L"/install " + m_name + L" \"" + DisplayName() + L"\" \"Installed by the service test\" " +
                   std::to_wstring(startType) + L" " + dependencies);
    }

    // Starts the service and waits for it to leave START_PENDING; true when
    // it is then running.
    bool Start() {
        ScHandle manager(OpenManager());
        ScHandle service(OpenServiceW(manager, m_name.c_str(), SERVICE_START));
        if (!StartServiceW(service, 0, nullptr)) {
            ADD_FAILURE() << "StartServiceW: " << GetLastError();
            return false;
        }
        // A timeout needs no handling of its own, since the state is then still START_PENDING and
        // the final comparison returns false.
        Within10s([&] { return Query().dwCurrentState != SERVICE_START_PENDING; });
        SERVICE_STATUS_PROCESS status = Query();
        // The handle has to be taken while the service runs, because the manager reports process
        // id 0 once it has stopped. An open handle keeps the exit code readable after the process
        // ends.
        if (status.dwProcessId)
            m_process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, status.dwProcessId);
        return status.dwCurrentState == SERVICE_RUNNING;
    }

    SERVICE_STATUS_PROCESS Query() const {
        // If the service cannot be opened or queried, the status stays zero. State 0 is none of
        // the SERVICE_ states, so Start then returns false and WaitUntilStopped runs into its
        // timeout.
        SERVICE_STATUS_PROCESS status = {};
        ScHandle manager(OpenManager());
        ScHandle service(OpenServiceW(manager, m_name.c_str(), SERVICE_QUERY_STATUS));
        DWORD needed = 0;
        QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                             &needed);
        return status;
    }

    // ControlService's error, 0 when it succeeded.
    DWORD Control(DWORD control) {
        ScHandle manager(OpenManager());
        ScHandle service(OpenServiceW(manager, m_name.c_str(), SERVICE_ALL_ACCESS));
        SERVICE_STATUS status;
        // The error is read before the two ScHandle destructors run, so closing the handles cannot
        // overwrite it.
        return ControlService(service, control, &status) ? 0 : GetLastError();
    }

    bool WaitUntilStopped() {
        return Within10s([&] { return Query().dwCurrentState == SERVICE_STOPPED; });
    }

    // The way to end a service that accepts no stop, as in the pause test.
    void End() { SetEvent(m_end); }

    // The host process's exit code, once it has ended.
    DWORD ProcessExitCode() {
        // Returned unchanged when Start opened no process or the process outlives the wait, so a
        // test expecting 0 fails in those cases.
        DWORD code = STILL_ACTIVE;
        if (m_process && WaitForSingleObject(m_process, 10000) == WAIT_OBJECT_0) GetExitCodeProcess(m_process, &code);
        return code;
    }

    std::vector<std::string> Log() const {
        std::vector<std::string> lines;
        // Write sharing lets the log be opened while the host still holds it open for writing.
        HANDLE file = CreateFileW((m_folder + L"\\probe.log").c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        // A log that does not exist yet reads as no lines.
        if (file == INVALID_HANDLE_VALUE) return lines;
        char buffer[4096];
        DWORD got = 0;
        std::string text;
        while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got) text.append(buffer, got);
        CloseHandle(file);
        // Only lines closed by CR LF count. In "run\r\ncon" the first pass finds end = 3, stores
        // "run" and moves to 5; the unfinished "con" is left out.
        for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
            lines.push_back(text.substr(at, end - at));
        return lines;
    }

private:
    PlacedService(const PlacedService&) = delete;
    PlacedService& operator=(const PlacedService&) = delete;

    // The constructor builds each of the first four members from earlier ones, and members are
    // initialised in the order declared here, so this order must stay.
    std::wstring m_name;
    std::wstring m_folder;
    std::wstring m_exe;
    HANDLE m_end;
    HANDLE m_process = nullptr;
};

// reg.exe's account of a service's key: value name to {type, data}.
std::map<std::string, std::pair<std::string, std::string>> ServiceKey(const std::wstring& name) {
    std::string output;
    RunCommandLine(nullptr, L"reg.exe query HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + name, output);
    std::map<std::string, std::pair<std::string, std::string>> values;
    for (size_t at = 0, end; (end = output.find("\r\n", at)) != std::string::npos; at = end + 2) {
        std::string line = output.substr(at, end - at);
        // Value lines are indented by four spaces; the key's own path and blank lines are not.
        if (line.compare(0, 4, "    ") != 0) continue;
        // For "    Start    REG_DWORD    0x2" type is 9 and data is 22, which gives "Start",
        // "REG_DWORD" and "0x2". When the first search fails, type + 4 wraps round to 3, which is
        // harmless because the next line rejects the entry.
        size_t type = line.find("    ", 4), data = line.find("    ", type + 4);
        if (type == std::string::npos || data == std::string::npos) continue;
        values[line.substr(4, type - 4)] = {line.substr(type + 4, data - type - 4), line.substr(data + 4)};
    }
    return values;
}

TEST(ServiceInstall, WritesEveryValueAndRemoveDeletesTheService) {
    for (DWORD startType : {SERVICE_AUTO_START, SERVICE_DEMAND_START}) {
        SCOPED_TRACE(startType);
        // The start type is part of the tag, so the two rounds use different service names and
        // folders.
        PlacedService host(L"install" + std::to_wstring(startType), 0);
        ASSERT_EQ(0, host.Install(startType, L"dvdepA dvdepB"));

        // Looking up a value that was not written yields empty strings, so its expectation fails
        // without disturbing the others.
        auto values = ServiceKey(host.Name());
        EXPECT_EQ("\"" + Narrow(host.Exe()) + "\"", values["ImagePath"].second);
        // Decimal digits serve as hexadecimal here because the start types are 2 and 3.
        EXPECT_EQ("0x" + std::to_string(startType), values["Start"].second);
        EXPECT_EQ("0x10", values["Type"].second);
        EXPECT_EQ("0x1", values["ErrorControl"].second);
        EXPECT_EQ(Narrow(host.DisplayName()), values["DisplayName"].second);
        EXPECT_EQ("Installed by the service test", values["Description"].second);
        EXPECT_EQ("LocalSystem", values["ObjectName"].second);
        EXPECT_EQ("REG_MULTI_SZ", values["DependOnService"].first);
        // reg.exe prints the separator between the strings as a backslash and a zero, two visible
        // characters.
        EXPECT_EQ("dvdepA\\0dvdepB", values["DependOnService"].second);

        EXPECT_EQ(0, host.Run(L"/remove " + host.Name()));
        // reg.exe exits with 1 when the key does not exist. The manager is asked separately below,
        // as its own list is a second witness.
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

// The planted program is first run directly to prove that it leaves a marker; without that, a
// missing marker after the service start would prove nothing.
TEST(ServiceInstall, APathWithSpacesStartsTheServiceNotAPlantedProgram) {
    // Read unquoted, "C:\dv svc test\svc host.exe" leads to C:\dv.exe.
    PlantedFile planted(L"C:\\dv.exe");
    std::string output;
    ASSERT_EQ(0, RunCommandLine(planted.path.c_str(), L"C:\\dv.exe", output));
    ASSERT_TRUE(planted.MarkerExists()) << "the planted program leaves its marker when it runs";
    // From here on a marker can only come from the service start.
    DeleteFileW(planted.Marker().c_str());

    PlacedService host(L"spaces", 0, L"C:\\dv svc test", L"svc host.exe");
    ASSERT_EQ(0, host.Install(SERVICE_DEMAND_START, L""));
    EXPECT_EQ("\"C:\\dv svc test\\svc host.exe\"", ServiceKey(host.Name())["ImagePath"].second);
    EXPECT_TRUE(host.Start());
    EXPECT_FALSE(planted.MarkerExists());
    EXPECT_EQ(0u, host.Control(SERVICE_CONTROL_STOP));
    EXPECT_TRUE(host.WaitUntilStopped());
}

TEST(ServiceRun, RunsTakesControlsAndStopsAfterTheServiceThreadEnds) {
    PlacedService host(L"run", 0);
    ASSERT_EQ(0, host.Install(SERVICE_DEMAND_START, L""));
    ASSERT_TRUE(host.Start());

    // Run passed checkpoint 7 and hint 5000 with SERVICE_RUNNING.
    SERVICE_STATUS_PROCESS running = host.Query();
    EXPECT_EQ(DWORD(SERVICE_RUNNING), running.dwCurrentState);
    EXPECT_EQ(kAccept, running.dwControlsAccepted);
    EXPECT_EQ(0u, running.dwCheckPoint);
    EXPECT_EQ(0u, running.dwWaitHint);

    EXPECT_EQ(0u, host.Control(SERVICE_CONTROL_INTERROGATE));
    // 200 lies in the range 128 to 255 that the manager leaves to user-defined controls.
    EXPECT_EQ(0u, host.Control(200));
    EXPECT_EQ(0u, host.Control(SERVICE_CONTROL_STOP));
    ASSERT_TRUE(host.WaitUntilStopped());
    SERVICE_STATUS_PROCESS stopped = host.Query();
    EXPECT_EQ(0u, stopped.dwWin32ExitCode);
    EXPECT_EQ(0u, stopped.dwServiceSpecificExitCode);
    // Waiting for the process also completes the log: the dispatcher's line is written after the
    // service has reported itself stopped.
    EXPECT_EQ(0u, host.ProcessExitCode());

    // The user control's default sends the status again; the dispatcher
    // returns only after the service thread has ended.
    const std::vector<std::string> expected = {
        "run",          "control interrogate", "control user 200",   "control interrogate",
        "control stop", "run end 0",           "service thread end", "dispatcher returned 1 0",
    };
    EXPECT_EQ(expected, host.Log());
}

TEST(ServiceRun, TheDefaultPauseLeavesThePendingStateWithoutControls) {
    PlacedService host(L"pause", 0);
    ASSERT_EQ(0, host.Install(SERVICE_DEMAND_START, L""));
    ASSERT_TRUE(host.Start());

    EXPECT_EQ(0u, host.Control(SERVICE_CONTROL_PAUSE));
    SERVICE_STATUS_PROCESS paused = host.Query();
    EXPECT_EQ(DWORD(SERVICE_PAUSE_PENDING), paused.dwCurrentState);
    EXPECT_EQ(1u, paused.dwCheckPoint);
    EXPECT_EQ(30000u, paused.dwWaitHint);
    EXPECT_EQ(0u, paused.dwControlsAccepted);
    // No controls accepted: the manager refuses a stop.
    EXPECT_EQ(DWORD(ERROR_INVALID_SERVICE_CONTROL), host.Control(SERVICE_CONTROL_STOP));

    // With the stop refused, the event is what lets the service's run finish.
    host.End();
    ASSERT_TRUE(host.WaitUntilStopped());
    EXPECT_EQ(0u, host.ProcessExitCode());
    const std::vector<std::string> expected = {"run", "control pause", "run end 0", "service thread end",
                                               "dispatcher returned 1 0"};
    EXPECT_EQ(expected, host.Log());
}

TEST(ServiceRun, ARunResultIsTheServiceSpecificExitCode) {
    PlacedService host(L"result", 5);
    ASSERT_EQ(0, host.Install(SERVICE_DEMAND_START, L""));
    ASSERT_TRUE(host.Start());

    std::string output;
    EXPECT_EQ(0, RunCommandLine(nullptr, L"sc.exe stop " + host.Name(), output));
    // No wait comes before this check, so the reply to the stop itself must already show the final
    // state and both codes.
    EXPECT_NE(std::string::npos, output.find("STOPPED")) << output;
    EXPECT_NE(std::string::npos, output.find("WIN32_EXIT_CODE    : 1066  (0x42a)")) << output;
    EXPECT_NE(std::string::npos, output.find("SERVICE_EXIT_CODE  : 5  (0x5)")) << output;

    ASSERT_TRUE(host.WaitUntilStopped());
    SERVICE_STATUS_PROCESS stopped = host.Query();
    // A result other than 0 travels in the specific code, and the Win32 code becomes 1066 (0x42a)
    // to point there. Result 0 leaves both at 0, as the run test shows.
    EXPECT_EQ(DWORD(ERROR_SERVICE_SPECIFIC_ERROR), stopped.dwWin32ExitCode);
    EXPECT_EQ(5u, stopped.dwServiceSpecificExitCode);
    // The service failed, the dispatcher did not.
    EXPECT_EQ(0u, host.ProcessExitCode());
}

TEST(ServiceDispatcher, FailsInAProcessTheManagerDidNotStart) {
    PlacedService host(L"direct", 0);
    // Started directly and without a switch, the host tries to reach the manager and gets error
    // 1063, which shows both as its exit code and in the log. Nothing was installed, so the
    // destructor has only the files to clear.
    EXPECT_EQ(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, host.Run(L""));
    const std::vector<std::string> expected = {"dispatcher returned 0 1063"};
    EXPECT_EQ(expected, host.Log());
}

} // namespace
