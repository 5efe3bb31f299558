// Test helpers: Wine's own reg.exe as the outside witness of registry writes
// (its exit code, or what it printed about a key tree), and copies of the
// library placed in folders of their own (each copy keeps its own
// process-wide state, so one process can try several scenarios).
#pragma once
#include <windows.h>
#include <shellapi.h>
#include <wchar.h>
#include <map>
#include <string>
#include <vector>
#include "process_runner.h"

namespace brevik_test {

// reg.exe's exit code (0 found or done, 1 missing or failed), and what it
// printed when output is given.
inline DWORD Reg(const std::wstring& arguments, std::string* output) {
    std::wstring line = L"reg.exe " + arguments;
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                               OPEN_EXISTING, 0, NULL);
    HANDLE readEnd = NULL, writeEnd = NULL;
    if (output) {
        output->clear();
        if (!::CreatePipe(&readEnd, &writeEnd, &sa, 0)) writeEnd = readEnd = NULL;
        if (readEnd) ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    }
    STARTUPINFOW si = {sizeof si};
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = si.hStdError = nul;
    si.hStdOutput = writeEnd ? writeEnd : nul;
    PROCESS_INFORMATION pi = {};
    DWORD code = 0xFFFFFFFF;
    BOOL started = testing_support::StartProcess(NULL, &line[0], NULL, TRUE, 0, &si, &pi);
    if (writeEnd) ::CloseHandle(writeEnd);
    if (readEnd) {
        char buffer[4096];
        DWORD got = 0;
        while (started && ::ReadFile(readEnd, buffer, sizeof buffer, &got, NULL) && got) output->append(buffer, got);
        ::CloseHandle(readEnd);
    }
    if (started) {
        ::WaitForSingleObject(pi.hProcess, 30000);
        ::GetExitCodeProcess(pi.hProcess, &code);
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
    }
    ::CloseHandle(nul);
    return code;
}

inline DWORD Reg(const std::wstring& arguments) { return Reg(arguments, nullptr); }

// What "reg query KEY /s" printed, by key: each key's full path (as reg.exe
// spells it, from HKEY_...) to its values, each value's name to its type and
// data as one text ("REG_DWORD 0x1", "REG_SZ C:\x.etl").
typedef std::map<std::string, std::map<std::string, std::string>> RegTree;

inline RegTree ParseRegQuery(const std::string& output) {
    RegTree tree;
    std::map<std::string, std::string>* values = nullptr;
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, 5, "HKEY_") == 0) {
            values = &tree[line];
        } else if (values && line.compare(0, 4, "    ") == 0) {
            // "    name    TYPE    data"
            const size_t typeAt = line.find("    ", 4);
            if (typeAt == std::string::npos) continue;
            const size_t dataAt = line.find("    ", typeAt + 4);
            std::string type = line.substr(typeAt + 4, dataAt == std::string::npos ? std::string::npos : dataAt - typeAt - 4);
            std::string data = dataAt == std::string::npos ? "" : line.substr(dataAt + 4);
            (*values)[line.substr(4, typeAt - 4)] = type + " " + data;
        }
    }
    return tree;
}

// What "reg query KEY" (without /s) printed, in its order: the key's value
// names ("(Default)" for the default value) and its subkeys' names.
struct RegListing {
    std::vector<std::string> values, subkeys;
};

inline RegListing ParseRegListing(const std::string& output) {
    RegListing listing;
    std::string self;
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, 5, "HKEY_") == 0) {
            // The key itself comes first, then each subkey under it.
            if (self.empty()) self = line + "\\";
            else if (line.compare(0, self.size(), self) == 0) listing.subkeys.push_back(line.substr(self.size()));
        } else if (line.compare(0, 4, "    ") == 0) {
            const size_t typeAt = line.find("    REG_", 4);
            if (typeAt != std::string::npos) listing.values.push_back(line.substr(4, typeAt - 4));
        }
    }
    return listing;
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

// One value as reg.exe shows it, its type and data as one text
// ("REG_DWORD 0x2a", "REG_BINARY 0102FF", "REG_SZ text"); empty when reg.exe
// finds no such value. key: "HKLM\..." or "HKCU\..."; view: L"/reg:32",
// L"/reg:64" or L"". The name must be ASCII.
inline std::string RegValue(const std::wstring& key, const std::wstring& name, const wchar_t* view = L"") {
    std::string output;
    if (Reg(L"query \"" + key + L"\" /v \"" + name + L"\" " + view, &output) != 0) return "";
    for (const auto& k : ParseRegQuery(output)) {
        auto found = k.second.find(std::string(name.begin(), name.end()));
        if (found != k.second.end()) return found->second;
    }
    return "";
}

// A string value's data as a .reg file writes it: quoted, with its
// backslashes and quotes escaped.
inline std::wstring RegText(const std::wstring& text) {
    std::wstring quoted = L"\"";
    for (wchar_t c : text) {
        if (c == L'\\' || c == L'"') quoted += L'\\';
        quoted += c;
    }
    return quoted + L"\"";
}

// The values reg.exe shows in one key, by name ("REG_DWORD 0x1",
// "REG_SZ text"); {"missing": ""} when there is no such key. view: L"/reg:32",
// L"/reg:64" or L"".
inline std::map<std::string, std::string> RegKeyValues(const std::wstring& key, const wchar_t* view = L"") {
    std::string output;
    if (Reg(L"query \"" + key + L"\" " + view, &output) != 0) return {{"missing", ""}};
    for (const auto& k : ParseRegQuery(output)) return k.second;
    return {};
}

// .reg data of a value of any type: hex bytes, with the type's number when
// it is not REG_BINARY.
inline std::wstring RegHex(DWORD type, const void* data, size_t size) {
    std::wstring text = type == REG_BINARY ? L"hex:" : L"hex(" + std::to_wstring(type) + L"):";
    wchar_t byte[4];
    for (size_t i = 0; i < size; ++i) {
        swprintf(byte, 4, L"%02x", static_cast<const BYTE*>(data)[i]);
        text += (i ? L"," : L"") + std::wstring(byte);
    }
    return text;
}
inline std::wstring RegExpandText(const std::wstring& text) {
    return RegHex(REG_EXPAND_SZ, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}

// Imports the body of a .reg file (the lines after its header; sections in
// full, "[HKEY_LOCAL_MACHINE\...]", string data as RegText writes it) in
// the view given, with reg.exe, as an installer would: one process for many
// values.
inline DWORD RegImport(const std::wstring& body, const wchar_t* view = L"") {
    static LONG s_files;
    wchar_t folder[MAX_PATH];
    ::GetTempPathW(MAX_PATH, folder);
    const std::wstring path = std::wstring(folder) + L"brevik-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(::InterlockedIncrement(&s_files)) + L".reg";
    const std::wstring text = L"\xFEFF" L"Windows Registry Editor Version 5.00\r\n\r\n" + body + L"\r\n";
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    DWORD written = 0;
    ::WriteFile(file, text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)), &written, NULL);
    ::CloseHandle(file);
    DWORD code = Reg(L"import \"" + path + L"\" " + view);
    ::DeleteFileW(path.c_str());
    return code;
}

} // namespace brevik_test
