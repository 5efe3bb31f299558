// Test support: runs a program of the test folder in a process of its own
// and hands back what it printed, optionally under another file name (Wine
// keys per-program settings, such as the reported Windows version, by the
// executable's name).
#pragma once
#include <windows.h>
#include <string>

namespace testing_support {

inline std::wstring TestFolder() {
    wchar_t path[MAX_PATH] = L"";
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path);
    return folder.substr(0, folder.find_last_of(L'\\') + 1);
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
    BOOL started = CreateProcessW(application, &commandLine[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                  nullptr, &si, &pi);
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        return -1;
    }
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got) output.append(buffer, got);
    CloseHandle(readEnd);
    WaitForSingleObject(pi.hProcess, 30000);
    DWORD code = (DWORD)-1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return (int)code;
}

// Runs folder\exe with the command line given, as RunCommandLine does.
inline int RunProgram(const std::wstring& exe, const std::wstring& arguments, std::string& output) {
    std::wstring path = TestFolder() + exe;
    return RunCommandLine(path.c_str(), L"\"" + path + L"\" " + arguments, output);
}

// A copy of a program under another name, with a Wine AppDefaults setting
// for that name; both go when the object does.
class RenamedProgram {
public:
    RenamedProgram(const std::wstring& original, const std::wstring& name, const wchar_t* value, const wchar_t* data)
        : m_name(name), m_key(L"Software\\Wine\\AppDefaults\\" + name) {
        CopyFileW((TestFolder() + original).c_str(), (TestFolder() + name).c_str(), FALSE);
        if (value) {
            HKEY key = nullptr;
            if (RegCreateKeyExW(HKEY_CURRENT_USER, m_key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                                nullptr) == ERROR_SUCCESS) {
                RegSetValueExW(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(data),
                               (DWORD)((wcslen(data) + 1) * sizeof(wchar_t)));
                RegCloseKey(key);
            }
        }
    }
    ~RenamedProgram() {
        RegDeleteKeyW(HKEY_CURRENT_USER, m_key.c_str());
        DeleteFileW((TestFolder() + m_name).c_str());
    }
    int Run(const std::wstring& arguments, std::string& output) { return RunProgram(m_name, arguments, output); }

private:
    std::wstring m_name;
    std::wstring m_key;
};

} // namespace testing_support
