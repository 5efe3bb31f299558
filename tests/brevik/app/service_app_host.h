// The body of the service application test hosts (probe_service_app.cpp,
// probe_com_service_app.cpp). A test runs a copy of a host under a name of
// its own: the executable's base name is the service's name, and so names
// the event source and the kernel objects. Beside the copy:
//   NAME.log  one line per event: the switch operation that ran, Run's run
//             flags and apartment, Run's end, the COM module's calls
//   NAME.ini  [host] Result (what Run answers), RegisterFails and
//             UnregisterFails (1: the COM module's call fails)
// Run prints a line with printf and one with std::wcout, reports running
// when it runs as a service (and logs the report's result), and waits (60 s
// at most) for the terminate event.
#pragma once
#include "dvServiceApp.h"
#include "host_log.h"
#include <objbase.h>
#include <stdarg.h>
#include <stdio.h>
#include <iostream>
#include <string>

namespace service_app_host {

inline std::wstring OwnPath() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

// The copy's base name.
inline std::wstring OwnName() {
    std::wstring path = OwnPath();
    std::wstring file = path.substr(path.find_last_of(L'\\') + 1);
    return file.substr(0, file.find_last_of(L'.'));
}

inline std::wstring Beside(const std::wstring& extension) {
    std::wstring path = OwnPath();
    return path.substr(0, path.find_last_of(L'\\') + 1) + OwnName() + extension;
}

inline int Setting(const wchar_t* key) {
    return (int)GetPrivateProfileIntW(L"host", key, 0, Beside(L".ini").c_str());
}

// Appends one line; every thread's lines stay whole.
inline void Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    testing_support::AppendLogLineV(Beside(L".log"), format, args);
    va_end(args);
}

inline std::string Narrow(const wchar_t* text) {
    std::string s;
    for (; text && *text; ++text) s.push_back((char)*text);
    return s;
}

// The calling thread's apartment type, -1 outside COM.
inline int Apartment() {
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    return SUCCEEDED(CoGetApartmentType(&type, &qualifier)) ? (int)type : -1;
}

template <typename Base> class CHostApp : public Base {
public:
    DWORD Run() override {
        printf("printed by printf\n");
        fflush(stdout);
        std::wcout << L"printed by wcout" << std::endl;
        Log("run debug=%d service=%d window=%d apartment=%d", this->IsDebugMode(), this->IsServiceMode(),
            this->IsWindowMode(), Apartment());
        // Before NT nothing is sent, and the report still succeeds.
        if (this->IsServiceMode()) Log("running reported %d", this->ReportRunning());
        BOOL ended = this->WaitForTerminate(60000);
        Log("run end %d", ended);
        return (DWORD)Setting(L"Result");
    }

    int OnVersion() override { return Logged("version", Base::OnVersion()); }
    int OnHelp() override { return Logged("help", Base::OnHelp()); }
    int OnTerminate() override { return Logged("terminate", Base::OnTerminate()); }
    int OnInstall() override { return Logged("install", Base::OnInstall()); }
    int OnRemove() override { return Logged("remove", Base::OnRemove()); }
    int OnDebug() override {
        Log("debug");
        return Base::OnDebug();
    }
    int OnAlreadyRunning() override { return Logged("already running", Base::OnAlreadyRunning()); }

private:
    static int Logged(const char* what, int result) {
        Log("%s %d", what, result);
        return result;
    }
};

// What the service accepts while it runs.
const DWORD kAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;

inline std::wstring DisplayName() { return L"Dv App Test " + OwnName(); }
const wchar_t kDescription[] = L"Runs the service application tests";

} // namespace service_app_host
