// Test support: runs a program of the test folder in a process of its own
// and hands back what it printed, optionally under another file name (Wine
// keys per-program settings, such as the reported Windows version or DLL
// overrides, by the executable's name), or keeps it running while a test
// looks at it.
#pragma once
#include <windows.h>
#include <string>
#include <utility>
#include <vector>


namespace testing_support {

// CreateProcessW, asked again when Wine fails the start itself: on a machine
// with every core busy, about one start in two thousand fails with
// ERROR_INTERNAL_ERROR and hands back no process. The children seen failing
// so had run none of their own code, so asking again is the same request,
// not a second run.
inline BOOL StartProcess(const wchar_t* application, wchar_t* commandLine, SECURITY_ATTRIBUTES* processSecurity,
                         BOOL inheritHandles, DWORD flags, STARTUPINFOW* si, PROCESS_INFORMATION* pi) {
    for (int attempt = 1;; ++attempt) {
        if (CreateProcessW(application, commandLine, processSecurity, nullptr, inheritHandles, flags, nullptr, nullptr,
                           si, pi))
            return TRUE;
        if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == 3) return FALSE;
    }
}

inline std::wstring TestFolder() {
    wchar_t path[MAX_PATH] = L"";
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path);
    return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

// exe as given when it has a drive letter, else in the test folder.
inline std::wstring ProgramPath(const std::wstring& exe) {
    return exe.size() > 1 && exe[1] == L':' ? exe : TestFolder() + exe;
}

// Runs a command line (the program found by the system's search when
// application is null); returns its exit code, or -1 when it could not
// start, and fills output with its standard output and error.
inline int RunCommandLine(const wchar_t* application, std::wstring commandLine, std::string& output) {
    output.clear();
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return -1;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si = {sizeof si};
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi = {};
    BOOL started = StartProcess(application, &commandLine[0], nullptr, TRUE, CREATE_NO_WINDOW, &si, &pi);
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        return -1;
    }
    // Read until the program ends, not until every writer is gone: a process
    // it starts may inherit the pipe and outlive it (Wine's desktop does).
    char buffer[4096];
    for (bool ended = false;;) {
        DWORD available = 0, got = 0;
        if (!PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr)) break;
        if (available) {
            if (!ReadFile(readEnd, buffer, available < sizeof buffer ? available : sizeof buffer, &got, nullptr)) break;
            output.append(buffer, got);
        } else if (ended) {
            break;
        } else {
            ended = WaitForSingleObject(pi.hProcess, 5) == WAIT_OBJECT_0;
        }
    }
    CloseHandle(readEnd);
    WaitForSingleObject(pi.hProcess, 30000);
    DWORD code = (DWORD)-1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return (int)code;
}

// Runs exe (see ProgramPath) with the command line given, as RunCommandLine
// does.
inline int RunProgram(const std::wstring& exe, const std::wstring& arguments, std::string& output) {
    std::wstring path = ProgramPath(exe);
    return RunCommandLine(path.c_str(), L"\"" + path + L"\" " + arguments, output);
}

// A program of the test folder started and left running, for tests that act
// while it lives: Wait collects its exit code, Terminate ends it the hard
// way. One still running when the object goes is terminated.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() {
        if (!m_process) return;
        Terminate(99);
        CloseHandle(m_process);
    }

    // flags: CreateProcess's creation flags (CREATE_NEW_PROCESS_GROUP, say).
    // output, when given, is an inheritable handle that takes the program's
    // standard output and error (the program then inherits the test's other
    // inheritable handles too).
    bool Start(const std::wstring& exe, const std::wstring& arguments, DWORD flags = CREATE_NO_WINDOW,
               HANDLE output = nullptr) {
        if (m_process) return false;
        STARTUPINFOW si = {sizeof si};
        if (output) {
            si.dwFlags = STARTF_USESTDHANDLES;
            si.hStdOutput = output;
            si.hStdError = output;
            si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        }
        PROCESS_INFORMATION pi = {};
        std::wstring path = ProgramPath(exe);
        std::wstring commandLine = L"\"" + path + L"\" " + arguments;
        if (!StartProcess(path.c_str(), &commandLine[0], nullptr, output != nullptr, flags, &si, &pi)) return false;
        CloseHandle(pi.hThread);
        m_process = pi.hProcess;
        m_id = pi.dwProcessId;
        return true;
    }
    HANDLE Handle() const { return m_process; }
    DWORD Id() const { return m_id; }
    // The exit code once the program has ended within timeout ms, else -1.
    int Wait(DWORD timeout) {
        if (!m_process || WaitForSingleObject(m_process, timeout) != WAIT_OBJECT_0) return -1;
        DWORD code = (DWORD)-1;
        GetExitCodeProcess(m_process, &code);
        return (int)code;
    }
    // Ends the program and waits until it is gone.
    bool Terminate(UINT code) {
        if (!m_process) return false;
        TerminateProcess(m_process, code);
        return WaitForSingleObject(m_process, 30000) == WAIT_OBJECT_0;
    }

private:
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    HANDLE m_process = nullptr;
    DWORD m_id = 0;
};

// Wine's settings for one executable name, whatever folder it runs from
// (HKCU\Software\Wine\AppDefaults\<exeName>): a value such as the reported
// Windows version ("Version" = "nt40", "win98", ...) and DLL overrides (name
// and load order: "" hides a DLL, "native" or "native,builtin" picks the
// file). Registry writes outlast the prefix's processes: the key goes when
// the object does. Give the executable a name of its own, as tests run side
// by side.
class AppDefaults {
public:
    explicit AppDefaults(const std::wstring& exeName) : m_key(L"Software\\Wine\\AppDefaults\\" + exeName) {}
    ~AppDefaults() {
        RegDeleteKeyW(HKEY_CURRENT_USER, (m_key + L"\\DllOverrides").c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, m_key.c_str());
    }
    void Set(const wchar_t* value, const wchar_t* data) { SetValue(m_key, value, data); }
    void SetDllOverride(const std::wstring& dll, const std::wstring& order) {
        SetValue(m_key + L"\\DllOverrides", dll.c_str(), order.c_str());
    }

private:
    AppDefaults(const AppDefaults&) = delete;
    AppDefaults& operator=(const AppDefaults&) = delete;

    static void SetValue(const std::wstring& keyPath, const wchar_t* value, const wchar_t* data) {
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, keyPath.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                            nullptr) != ERROR_SUCCESS)
            return;
        RegSetValueExW(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(data),
                       (DWORD)((wcslen(data) + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
    }

    std::wstring m_key;
};

// A copy of a program of the test folder under another name, with Wine's
// settings for that name (AppDefaults): one value and DLL overrides. The
// copy and its settings go when the object does.
class RenamedProgram {
public:
    typedef std::vector<std::pair<std::wstring, std::wstring>> Overrides;

    RenamedProgram(const std::wstring& original, const std::wstring& name, const wchar_t* value, const wchar_t* data,
                   const Overrides& dllOverrides = Overrides())
        : m_name(name), m_defaults(name) {
        CopyFileW((TestFolder() + original).c_str(), (TestFolder() + name).c_str(), FALSE);
        if (value) m_defaults.Set(value, data);
        for (const auto& o : dllOverrides) m_defaults.SetDllOverride(o.first, o.second);
    }
    ~RenamedProgram() { DeleteFileW((TestFolder() + m_name).c_str()); }
    const std::wstring& Name() const { return m_name; }
    int Run(const std::wstring& arguments, std::string& output) { return RunProgram(m_name, arguments, output); }

private:
    RenamedProgram(const RenamedProgram&) = delete;
    RenamedProgram& operator=(const RenamedProgram&) = delete;

    std::wstring m_name;
    AppDefaults m_defaults;
};

// A program kept running while a test looks at it. It prints what it wants
// to show, then a line "ready", and waits for its standard input to close;
// the object closes it and waits for the end (or ends the process) when it
// goes. commandLine is the whole command line the program gets; security,
// when given, guards the new process object.
class RunningProgram {
public:
    RunningProgram(const std::wstring& exe, const std::wstring& commandLine,
                   SECURITY_ATTRIBUTES* security = nullptr)
        : m_process(nullptr), m_id(0), m_input(nullptr), m_ready(false) {
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        HANDLE outRead = nullptr, outWrite = nullptr, inRead = nullptr;
        if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) return;
        if (!CreatePipe(&inRead, &m_input, &inherit, 0)) {
            CloseHandle(outRead);
            CloseHandle(outWrite);
            return;
        }
        SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(m_input, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW si = {sizeof si};
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = outWrite;
        si.hStdError = outWrite;
        si.hStdInput = inRead;
        PROCESS_INFORMATION pi = {};
        std::wstring path = ProgramPath(exe);
        std::wstring line = commandLine;
        BOOL started = StartProcess(path.c_str(), &line[0], security, TRUE, CREATE_NO_WINDOW, &si, &pi);
        CloseHandle(outWrite);
        CloseHandle(inRead);
        if (started) {
            CloseHandle(pi.hThread);
            m_process = pi.hProcess;
            m_id = pi.dwProcessId;
            char buffer[4096];
            DWORD got = 0;
            while (!m_ready && ReadFile(outRead, buffer, sizeof buffer, &got, nullptr) && got) {
                m_output.append(buffer, got);
                m_ready = m_output.find("\nready") != std::string::npos || m_output.rfind("ready", 0) == 0;
            }
        }
        CloseHandle(outRead);
    }
    ~RunningProgram() { Finish(); }

    bool Ready() const { return m_ready; }
    DWORD Id() const { return m_id; }
    HANDLE Handle() const { return m_process; }
    // What the program printed up to "ready".
    const std::string& Output() const { return m_output; }

    // Lets the program end; its exit code, or -1.
    int Finish() {
        if (m_input) {
            CloseHandle(m_input);
            m_input = nullptr;
        }
        if (!m_process) return -1;
        if (WaitForSingleObject(m_process, 30000) != WAIT_OBJECT_0) TerminateProcess(m_process, 99);
        DWORD code = (DWORD)-1;
        GetExitCodeProcess(m_process, &code);
        CloseHandle(m_process);
        m_process = nullptr;
        return (int)code;
    }

private:
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    HANDLE m_process;
    DWORD m_id;
    HANDLE m_input;
    bool m_ready;
    std::string m_output;
};

} // namespace testing_support
