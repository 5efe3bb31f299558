// A service host for the service tests, placed by each test in a folder of
// its own with brevik.dll and a probe.ini beside it:
//   probe_service_host /install NAME DISPLAY DESCRIPTION STARTTYPE [DEPENDENCY...]
//   probe_service_host /remove NAME
//   probe_service_host            runs the dispatcher, as the service manager starts it
// probe.ini's [service] section gives Name, Accept (the controls accepted),
// Result (what Run answers) and StopWaits (1: OnStop returns only once the
// manager holds SERVICE_STOPPED). Everything the service sees goes to
// probe.log beside it, a line at a time: the controls on the dispatcher's
// thread, Run's steps on the service thread, the end of that thread and the
// dispatcher's return. Run ends when OnStop is called or when the test sets
// the named event "Global\dvsvc_end_NAME" (a paused service refuses stops).
#include "dvService.h"
#include "host_log.h"
#include <shellapi.h>
#include <stdio.h>
#include <string>

namespace {

std::wstring Beside(const wchar_t* file) {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring s(path);
    return s.substr(0, s.find_last_of(L'\\') + 1) + file;
}

CRITICAL_SECTION g_logLock;

void Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    EnterCriticalSection(&g_logLock);
    testing_support::AppendLogLineV(Beside(L"probe.log"), format, args);
    LeaveCriticalSection(&g_logLock);
    va_end(args);
}

// Runs when the service thread ends, after ServiceMain has returned. The
// pause leaves the dispatcher time to return first if it did not wait for
// the thread.
void WINAPI OnServiceThreadEnd(void*) {
    Sleep(300);
    Log("service thread end");
}

// Whether the manager holds SERVICE_STOPPED for the service, within five
// seconds.
bool ManagerSeesStopped(const std::wstring& name) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
    SERVICE_STATUS status = {};
    for (int i = 0; i < 500 && QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED; ++i)
        Sleep(10);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return status.dwCurrentState == SERVICE_STOPPED;
}

class CProbeService : public dvLib::CService {
public:
    CProbeService(DWORD result, bool stopWaits, const std::wstring& name)
        : m_name(name),
          m_result(result),
          m_stopWaits(stopWaits),
          m_stop(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          m_end(CreateEventW(nullptr, TRUE, FALSE, (L"Global\\dvsvc_end_" + name).c_str())) {}
    ~CProbeService() {
        CloseHandle(m_stop);
        CloseHandle(m_end);
    }

    DWORD Run() override {
        DWORD fls = FlsAlloc(&OnServiceThreadEnd);
        FlsSetValue(fls, this);
        Log("run");
        // Checkpoint and hint must not reach the manager with a stable state.
        SetStatus(SERVICE_RUNNING, 5000, 7, 0, 0);
        HANDLE handles[] = {m_stop, m_end};
        WaitForMultipleObjects(2, handles, FALSE, 60000);
        Log("run end %lu", m_result);
        return m_result;
    }

    BOOL OnStop() override {
        Log("control stop");
        BOOL reported = CService::OnStop();
        SetEvent(m_stop);
        // The manager answers a stop with the status it holds when the
        // handler returns: waiting here makes that the final one.
        if (m_stopWaits && !ManagerSeesStopped(m_name)) Log("stop not seen");
        return reported;
    }
    BOOL OnPause() override {
        Log("control pause");
        return CService::OnPause();
    }
    BOOL OnInterrogate() override {
        Log("control interrogate");
        return CService::OnInterrogate();
    }
    BOOL OnUserControl(DWORD control) override {
        Log("control user %lu", control);
        return CService::OnUserControl(control);
    }

private:
    std::wstring m_name;
    DWORD m_result;
    bool m_stopWaits;
    HANDLE m_stop;
    HANDLE m_end;
};

int Fail() {
    DWORD error = GetLastError();
    return error ? (int)error : 1;
}

} // namespace

int main() {
    InitializeCriticalSection(&g_logLock);
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"/install" && argc >= 6) {
        // The dependencies as the manager wants them: each name ended by a
        // NUL, the list by an empty name.
        std::wstring dependencies;
        for (int i = 6; i < argc; ++i) dependencies.append(argv[i]).push_back(L'\0');
        dependencies.push_back(L'\0');
        return dvLib::CService::Install(argv[2], argv[3], argv[4], wcstoul(argv[5], nullptr, 10),
                                        argc > 6 ? dependencies.c_str() : nullptr, nullptr, nullptr, FALSE)
                   ? 0
                   : Fail();
    }
    if (mode == L"/remove" && argc == 3) return dvLib::CService::Remove(argv[2]) ? 0 : Fail();
    if (argc != 1) return 2;

    std::wstring ini = Beside(L"probe.ini");
    wchar_t name[256];
    GetPrivateProfileStringW(L"service", L"Name", L"", name, 256, ini.c_str());
    DWORD accept = GetPrivateProfileIntW(L"service", L"Accept", 0, ini.c_str());
    DWORD result = GetPrivateProfileIntW(L"service", L"Result", 0, ini.c_str());
    bool stopWaits = GetPrivateProfileIntW(L"service", L"StopWaits", 0, ini.c_str()) != 0;
    CProbeService service(result, stopWaits, name);
    BOOL ran = service.StartDispatcher(name, accept);
    DWORD error = ran ? 0 : GetLastError();
    Log("dispatcher returned %d %lu", ran, error);
    return ran ? 0 : error ? (int)error : 1;
}
