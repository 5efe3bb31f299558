// Test helpers: Wine's own reg.exe as the outside witness of registry writes,
// and copies of the library placed in folders of their own (each copy keeps
// its own process-wide state, so one process can try several scenarios).
#pragma once
#include <windows.h>
#include <shellapi.h>
#include <string>
#include <vector>

namespace brevik_test {

// reg.exe's exit code: 0 found or done, 1 missing or failed.
inline DWORD Reg(const std::wstring& arguments) {
    std::wstring line = L"reg.exe " + arguments;
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                               OPEN_EXISTING, 0, NULL);
    STARTUPINFOW si = {sizeof si};
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = si.hStdOutput = si.hStdError = nul;
    PROCESS_INFORMATION pi = {};
    DWORD code = 0xFFFFFFFF;
    if (::CreateProcessW(NULL, &line[0], NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) {
        ::WaitForSingleObject(pi.hProcess, 30000);
        ::GetExitCodeProcess(pi.hProcess, &code);
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
    }
    ::CloseHandle(nul);
    return code;
}

inline std::wstring Pid() { return std::to_wstring(::GetCurrentProcessId()); }

inline std::wstring OwnFolder() {
    wchar_t path[MAX_PATH];
    ::GetModuleFileNameW(NULL, path, MAX_PATH);
    std::wstring s(path);
    return s.substr(0, s.find_last_of(L'\\'));
}

inline void WriteFileBytes(const std::wstring& path, const void* data, size_t size) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    DWORD written = 0;
    ::WriteFile(h, data, static_cast<DWORD>(size), &written, NULL);
    ::CloseHandle(h);
}

inline void MakeFolders(const std::wstring& path) {
    for (size_t at = path.find(L'\\', 3); ; at = path.find(L'\\', at + 1)) {
        ::CreateDirectoryW(path.substr(0, at).c_str(), NULL);
        if (at == std::wstring::npos) break;
    }
}

inline std::vector<HMODULE>& LoadedCopies() {
    static std::vector<HMODULE> copies;
    return copies;
}

// Copies brevik.dll to folder\name and loads it.
inline HMODULE LoadLibraryCopy(const std::wstring& folder, const std::wstring& name) {
    MakeFolders(folder);
    std::wstring target = folder + L"\\" + name;
    ::CopyFileW((OwnFolder() + L"\\brevik.dll").c_str(), target.c_str(), FALSE);
    HMODULE module = ::LoadLibraryW(target.c_str());
    if (module) LoadedCopies().push_back(module);
    return module;
}

// Unloads the copies and removes the folder tree they were placed in.
inline void RemovePlacedFiles(const std::wstring& folder) {
    for (HMODULE module : LoadedCopies()) ::FreeLibrary(module);
    LoadedCopies().clear();
    std::wstring from = folder + L'\0';
    SHFILEOPSTRUCTW op = {};
    op.wFunc = FO_DELETE;
    op.pFrom = from.c_str();
    op.fFlags = FOF_NO_UI;
    ::SHFileOperationW(&op);
}

template <typename F>
F Ordinal(HMODULE module, WORD ordinal) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, MAKEINTRESOURCEA(ordinal))));
}

} // namespace brevik_test
