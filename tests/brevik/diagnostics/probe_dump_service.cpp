// The stand-in for the dump service "daRedOve", which the crash handler asks
// to write the minidump of a crashing process. The tests register it with the
// image path
//   "probe_dump_service.exe" MODE "FOLDER" "LOG"
// and it appends "service" and its start arguments to LOG, then by MODE:
//   deliver  writes the dump of the process named by the arguments (process
//            id, thread id, the address of its exception pointers) to
//            FOLDER\service.dmp and stops with 1066 and specific code 0;
//   fail     stops with 1066 and specific code 5, without a dump;
//   die      stops as the manager reports a service that died: 1067, 0 (this
//            Wine's manager would show a process that simply ends as
//            running for ever);
//   hold     runs until stopped or until "Global\dvsvc_end_daRedOve" is set.
#include <windows.h>
#include <dbghelp.h>
#include <shellapi.h>
#include <stdlib.h>
#include <string>

namespace {

const wchar_t kName[] = L"daRedOve";
std::wstring g_mode, g_folder, g_log;
SERVICE_STATUS_HANDLE g_status = nullptr;
HANDLE g_stop = nullptr;

void Log(const std::wstring& line) {
    std::string text;
    for (wchar_t c : line) text += static_cast<char>(c);
    text += "\r\n";
    HANDLE file = CreateFileW(g_log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, text.data(), (DWORD)text.size(), &written, nullptr);
    CloseHandle(file);
}

void Report(DWORD state, DWORD win32, DWORD specific) {
    SERVICE_STATUS status = {SERVICE_WIN32_OWN_PROCESS, state, state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0u,
                             win32, specific, 0, 0};
    SetServiceStatus(g_status, &status);
}

DWORD WINAPI Control(DWORD control, DWORD, void*, void*) {
    if (control == SERVICE_CONTROL_STOP) SetEvent(g_stop);
    return NO_ERROR;
}

// The crashing process's dump, its exception read from that process.
bool WriteDump(DWORD argc, wchar_t** argv) {
    if (argc != 5) return false;
    const DWORD processId = wcstoul(argv[1], nullptr, 10), threadId = wcstoul(argv[2], nullptr, 10);
    auto* pointers = reinterpret_cast<EXCEPTION_POINTERS*>(_wcstoui64(argv[3], nullptr, 16));
    auto write = reinterpret_cast<decltype(&MiniDumpWriteDump)>(
        reinterpret_cast<void*>(GetProcAddress(LoadLibraryW(L"dbghelp.dll"), "MiniDumpWriteDump")));
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId);
    HANDLE file = CreateFileW((g_folder + L"\\service.dmp").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    MINIDUMP_EXCEPTION_INFORMATION exception = {threadId, pointers, TRUE};
    bool written = write && process && file != INVALID_HANDLE_VALUE &&
                   write(process, processId, file, MiniDumpNormal, &exception, nullptr, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (process) CloseHandle(process);
    return written;
}

void WINAPI ServiceMain(DWORD argc, wchar_t** argv) {
    g_status = RegisterServiceCtrlHandlerExW(kName, Control, nullptr);
    Report(SERVICE_RUNNING, 0, 0);
    std::wstring line = L"service";
    for (DWORD i = 0; i < argc; ++i) line += std::wstring(L" ") + argv[i];
    Log(line);
    if (g_mode == L"deliver") {
        bool written = WriteDump(argc, argv);
        Log(written ? L"dumped" : L"not dumped");
        Report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, written ? 0 : 1);
    } else if (g_mode == L"fail") {
        Report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 5);
    } else if (g_mode == L"die") {
        Report(SERVICE_STOPPED, ERROR_PROCESS_ABORTED, 0);
    } else {
        HANDLE end = CreateEventW(nullptr, TRUE, FALSE, L"Global\\dvsvc_end_daRedOve");
        HANDLE waits[] = {g_stop, end};
        WaitForMultipleObjects(2, waits, FALSE, 60000);
        CloseHandle(end);
        Report(SERVICE_STOPPED, NO_ERROR, 0);
    }
}

} // namespace

int main() {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (count != 4) return 2;
    g_mode = argv[1];
    g_folder = argv[2];
    g_log = argv[3];
    g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(kName), ServiceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
