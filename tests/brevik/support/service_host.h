// Test support for services under the prefix's service control manager.
//
// Services outlive the test programs and the tests run in parallel, so a test
// places its own copy of a service host program (with brevik.dll and a
// probe.ini beside it) under a service name of its own, and the copy's owner
// stops and deletes the service whatever the test's outcome.
//
// This Wine's manager tells a starting service process which control pipe is
// its own through one registry value, which the next start overwrites. Two
// starts at once can cross (one process then serves the other's service),
// and a dispatcher run outside the manager can take a starting service's
// pipe. So every start, and every dispatcher run outside the manager, holds
// ServiceStartLock until the process has connected.
#pragma once
#include "process_runner.h"
#include "registry_witness.h"
#include "threads.h"
#include <windows.h>
#include <map>
#include <string>
#include <vector>

namespace brevik_test {

class ScHandle {
public:
    explicit ScHandle(SC_HANDLE handle) : m_handle(handle) {}
    ~ScHandle() {
        if (m_handle) CloseServiceHandle(m_handle);
    }
    operator SC_HANDLE() const { return m_handle; }

private:
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    SC_HANDLE m_handle;
};

inline SC_HANDLE OpenManager() { return OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS); }

// One service start at a time in the prefix (see above).
class ServiceStartLock {
public:
    ServiceStartLock() : m_mutex(CreateMutexW(nullptr, FALSE, L"Global\\brevik_test_service_start")) {
        DWORD wait = WaitForSingleObject(m_mutex, 60000);
        m_held = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    }
    ~ServiceStartLock() {
        if (m_held) ReleaseMutex(m_mutex);
        CloseHandle(m_mutex);
    }

private:
    ServiceStartLock(const ServiceStartLock&) = delete;
    ServiceStartLock& operator=(const ServiceStartLock&) = delete;
    HANDLE m_mutex;
    bool m_held;
};

// Polls a service's state every 20 ms, for ten seconds at most.
template <typename F>
bool WaitForService(F condition) {
    return testing_threads::WaitUntil(condition, 10000, 20);
}

// A copy of a service host program at folder\exeName (by default in a folder
// named after the service, beside the tests), with brevik.dll and a probe.ini
// whose [service] section names the service. The named event
// "Global\dvsvc_end_NAME" is the test's way to end a service that no longer
// takes a stop. The service's name is made from the tag unless serviceName
// gives one that callers outside the test expect (a test that takes such a
// name holds the manager's ctest lock).
class PlacedService {
public:
    PlacedService(const std::wstring& tag, const std::wstring& program, std::wstring folder = L"",
                  std::wstring exeName = L"", const std::wstring& serviceName = L"")
        : m_name(serviceName.empty() ? L"dvsvc_" + Pid() + L"_" + tag : serviceName),
          m_folder(folder.empty() ? OwnFolder() + L"\\svc_" + m_name : folder),
          m_exe(m_folder + L"\\" + (exeName.empty() ? program : exeName)),
          m_end(CreateEventW(nullptr, TRUE, FALSE, (L"Global\\dvsvc_end_" + m_name).c_str())) {
        MakeFolders(m_folder);
        CopyFileW((OwnFolder() + L"\\" + program).c_str(), m_exe.c_str(), FALSE);
        CopyFileW((OwnFolder() + L"\\brevik.dll").c_str(), (m_folder + L"\\brevik.dll").c_str(), FALSE);
        Set(L"Name", m_name);
    }

    ~PlacedService() {
        SetEvent(m_end);
        ScHandle manager(OpenManager());
        ScHandle service(OpenServiceW(manager, m_name.c_str(), SERVICE_ALL_ACCESS));
        if (service) {
            SERVICE_STATUS status;
            ControlService(service, SERVICE_CONTROL_STOP, &status);
            WaitForService([&] { return Query().dwCurrentState == SERVICE_STOPPED; });
            DeleteService(service);
        }
        if (m_process) {
            WaitForSingleObject(m_process, 10000);
            CloseHandle(m_process);
        }
        CloseHandle(m_end);
        RemovePlacedFiles(m_folder);
    }

    const std::wstring& Name() const { return m_name; }
    const std::wstring& Folder() const { return m_folder; }
    const std::wstring& Exe() const { return m_exe; }
    // Display names are unique in the manager too.
    std::wstring DisplayName() const { return L"Dv Service Test " + m_name; }

    // A setting in probe.ini's [service] section.
    void Set(const std::wstring& key, const std::wstring& value) {
        WritePrivateProfileStringW(L"service", key.c_str(), value.c_str(), (m_folder + L"\\probe.ini").c_str());
    }

    // Runs the copy with the arguments given (not as a service); its exit code.
    int Run(const std::wstring& arguments) {
        std::string output;
        return testing_support::RunCommandLine(m_exe.c_str(), L"\"" + m_exe + L"\" " + arguments, output);
    }

    // Starts the service and waits for it to leave START_PENDING; true when
    // it is then running.
    bool Start() {
        ServiceStartLock lock;
        ScHandle manager(OpenManager());
        ScHandle service(OpenServiceW(manager, m_name.c_str(), SERVICE_START));
        if (!StartServiceW(service, 0, nullptr)) {
            m_startError = GetLastError();
            return false;
        }
        WaitForService([&] { return Query().dwCurrentState != SERVICE_START_PENDING; });
        SERVICE_STATUS_PROCESS status = Query();
        if (status.dwProcessId && !m_process)
            m_process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, status.dwProcessId);
        return status.dwCurrentState == SERVICE_RUNNING;
    }
    // StartServiceW's error when Start failed there.
    DWORD StartError() const { return m_startError; }

    SERVICE_STATUS_PROCESS Query() const {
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
        return ControlService(service, control, &status) ? 0 : GetLastError();
    }

    bool WaitUntilStopped() {
        return WaitForService([&] { return Query().dwCurrentState == SERVICE_STOPPED; });
    }

    void End() { SetEvent(m_end); }

    // The service process's exit code once it has ended; STILL_ACTIVE when
    // it did not end within ten seconds or was never seen.
    DWORD ProcessExitCode() {
        DWORD code = STILL_ACTIVE;
        if (m_process && WaitForSingleObject(m_process, 10000) == WAIT_OBJECT_0) GetExitCodeProcess(m_process, &code);
        return code;
    }

    // The lines of a text file that the host wrote beside itself.
    std::vector<std::string> Lines(const std::wstring& file) const {
        std::vector<std::string> lines;
        HANDLE h = CreateFileW((m_folder + L"\\" + file).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return lines;
        char buffer[4096];
        DWORD got = 0;
        std::string text;
        while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got) text.append(buffer, got);
        CloseHandle(h);
        for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
            lines.push_back(text.substr(at, end - at));
        return lines;
    }

private:
    PlacedService(const PlacedService&) = delete;
    PlacedService& operator=(const PlacedService&) = delete;

    std::wstring m_name;
    std::wstring m_folder;
    std::wstring m_exe;
    HANDLE m_end;
    HANDLE m_process = nullptr;
    DWORD m_startError = 0;
};

// reg.exe's account of a service's key: value name to {type, data}.
inline std::map<std::string, std::pair<std::string, std::string>> ServiceKey(const std::wstring& name) {
    std::string output;
    testing_support::RunCommandLine(nullptr, L"reg.exe query HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + name,
                                    output);
    std::map<std::string, std::pair<std::string, std::string>> values;
    for (size_t at = 0, end; (end = output.find("\r\n", at)) != std::string::npos; at = end + 2) {
        std::string line = output.substr(at, end - at);
        if (line.compare(0, 4, "    ") != 0) continue;
        size_t type = line.find("    ", 4), data = line.find("    ", type + 4);
        if (type == std::string::npos || data == std::string::npos) continue;
        values[line.substr(4, type - 4)] = {line.substr(type + 4, data - type - 4), line.substr(data + 4)};
    }
    return values;
}

} // namespace brevik_test
