// Test support for the service applications: a copy of a test host
// (service_app_host.h) placed under a name of its own, which names its
// service, event source and kernel objects, so that tests run side by side.
// The copy's owner removes the service (service_host.h), the event source
// and the files, whatever the test's outcome.
#pragma once
#include "service_host.h"
#include <algorithm>

namespace brevik_test {

const wchar_t kPlainHost[] = L"probe_service_app.exe";
const wchar_t kComHost[] = L"probe_com_service_app.exe";

inline std::wstring EventSourceKey(const std::wstring& name) {
    return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + name;
}

class PlacedApp : public PlacedService {
public:
    PlacedApp(const std::wstring& tag, const wchar_t* program, const std::wstring& folder = L"")
        : PlacedService(tag, program, folder, AppName(tag) + L".exe", AppName(tag)) {}
    ~PlacedApp() {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, EventSourceKey(Name()).c_str());
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, EventSourceKey(Name()).c_str());
    }

    static std::wstring AppName(const std::wstring& tag) { return L"dvapp_" + Pid() + L"_" + tag; }
    std::wstring AppDisplayName() const { return L"Dv App Test " + Name(); }

    // A value of the host's [host] settings.
    void Setting(const wchar_t* key, const wchar_t* value) {
        WritePrivateProfileStringW(L"host", key, value, (Folder() + L"\\" + Name() + L".ini").c_str());
    }
    std::vector<std::string> Log() const { return Lines(Name() + L".log"); }
    void ForgetLog() { DeleteFileW((Folder() + L"\\" + Name() + L".log").c_str()); }
    bool Logged(const std::string& line) const {
        std::vector<std::string> lines = Log();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Whether the line is in the log within ten seconds.
    bool WaitForLine(const std::string& line) const {
        return testing_threads::WaitUntil([&] { return Logged(line); }, 10000, 20);
    }
    std::string Narrow(const std::wstring& text) const { return std::string(text.begin(), text.end()); }
    std::string NarrowName() const { return Narrow(Name()); }

    // Starts the copy and leaves it running, without standard handles: a
    // console the debug run makes then owns them.
    bool Launch(testing_support::ChildProcess& child, const std::wstring& arguments) {
        return child.Start(Exe(), arguments);
    }
    // Whether the event source's key is there (reg.exe's view).
    bool HasEventSource() const {
        return Reg(L"query \"HKLM\\" + EventSourceKey(Name()) + L"\" /reg:64") == 0;
    }
};

} // namespace brevik_test
