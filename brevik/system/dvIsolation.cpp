#include "dvIsolation.h"
#include "dvLayerSeams.h"
#include "dvLockGuard.h"
#include "dvHandle.h"
#include "dvPathExpansion.h"
#include "dvSync.h"
#include "dvCatch.h"
#include "dvTraceProvider.h"
#include <shlwapi.h>
#include <stdlib.h>
#include <string>
#include <vector>

// {b3f1d6a2-57c4-4e0b-8d19-6a2e0f4c7b85}
DV_TRACE_UNIT(0xb3f1d6a2, 0x57c4, 0x4e0b, 0x8d, 0x19, 0x6a, 0x2e, 0x0f, 0x4c, 0x7b, 0x85);
DV_SOURCE_UNIT("dvIsolation");

namespace dvLib {

namespace {
enum : USHORT {
    MsgNotIsolated = 1,
    MsgIniUnreadable,
    MsgHiveFailed,
    MsgSetHiveNotIsolated,
    MsgSiloPathFailed,
    MsgIniWithoutSilo,
};

const wchar_t kDefaultHive[] = L"Software\\Talvane\\Isolation";
const wchar_t kIniName[] = L"isolate.ini";

// Process-wide state. The flags are published with interlocked operations
// after the strings are complete; readers that see a flag see its strings.
struct State {
    CCriticalSection lock;
    CStringW silo;
    CStringW root;
    // The root that SetRegistryHive makes. It lives beside the first one
    // instead of replacing it: callers on other threads may still hold the
    // text that GetRegistryRoot gave them before the override.
    CStringW overrideRoot;
    CStringW localSiloData;
    CStringW commonSiloData;
    volatile LONG initialized = 0;
    volatile LONG overridden = 0;
};
State& TheState() {
    static State s;
    return s;
}

bool IsSet(volatile LONG& flag) { return ::InterlockedCompareExchange(&flag, 0, 0) != 0; }

HMODULE ThisModule() {
    HMODULE module = NULL;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&ThisModule), &module);
    return module;
}

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

std::wstring TrimRight(const std::wstring& s) {
    size_t end = s.size();
    while (end > 0 && IsBlank(s[end - 1])) --end;
    return s.substr(0, end);
}

std::wstring Trim(const std::wstring& s) {
    size_t begin = 0;
    while (begin < s.size() && IsBlank(s[begin])) ++begin;
    return TrimRight(s.substr(begin));
}

bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() && ::_wcsicmp(a.c_str(), b.c_str()) == 0;
}

// The default is cut one character shorter than a value read from the file;
// a buffer too small for even that gets an empty text.
DWORD CopyDefault(const wchar_t* def, wchar_t* buffer, DWORD bufferChars) {
    size_t len = def ? ::wcslen(def) : 0;
    size_t room = bufferChars >= 2 ? bufferChars - 2 : 0;
    if (len > room) len = room;
    if (len) ::memcpy(buffer, def, len * sizeof(wchar_t));
    buffer[len] = 0;
    return static_cast<DWORD>(len);
}

DWORD CopyValue(const std::wstring& value, wchar_t* buffer, DWORD bufferChars) {
    size_t len = value.size();
    if (len > bufferChars - 1) len = bufferChars - 1;
    if (len) ::memcpy(buffer, value.data(), len * sizeof(wchar_t));
    buffer[len] = 0;
    return static_cast<DWORD>(len);
}

// A double-NUL list; one that does not fit is cut and still ends in two NULs.
DWORD CopyList(const std::wstring& list, wchar_t* buffer, DWORD bufferChars) {
    if (list.empty()) {
        buffer[0] = 0;
        if (bufferChars >= 2) buffer[1] = 0;
        return 0;
    }
    if (list.size() + 1 <= bufferChars) {
        ::memcpy(buffer, list.data(), list.size() * sizeof(wchar_t));
        buffer[list.size()] = 0;
        return static_cast<DWORD>(list.size());
    }
    if (bufferChars < 2) {
        buffer[0] = 0;
        return 0;
    }
    DWORD len = bufferChars - 2;
    ::memcpy(buffer, list.data(), len * sizeof(wchar_t));
    buffer[len] = 0;
    buffer[len + 1] = 0;
    return len;
}

// Whole file as text; false when it can't be had.
bool ReadIniText(const wchar_t* path, std::wstring& text) {
    CHandle file(::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL));
    if (!file.IsValid()) return false;
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(file, &size) || size.QuadPart <= 0 || size.QuadPart > 0x7FFFFFF0) return false;
    std::vector<unsigned char> bytes(static_cast<size_t>(size.QuadPart) + 2, 0);
    DWORD read = 0;
    if (!::ReadFile(file, bytes.data(), static_cast<DWORD>(size.QuadPart), &read, NULL) ||
        read != static_cast<DWORD>(size.QuadPart))
        return false;
    if (read > 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        text.assign(reinterpret_cast<const wchar_t*>(bytes.data() + 2), (read - 2) / sizeof(wchar_t));
        return true;
    }
    const char* ansi = reinterpret_cast<const char*>(bytes.data());
    size_t chars = ::mbstowcs(NULL, ansi, 0);
    if (chars == static_cast<size_t>(-1)) return false;
    text.assign(chars + 1, L'\0');
    ::mbstowcs(&text[0], ansi, chars + 1);
    text.resize(chars);
    return true;
}

// Lines are separated by CR LF only: a text without one has no lines.
std::vector<std::wstring> SplitLines(const std::wstring& text) {
    std::vector<std::wstring> lines;
    if (text.find(L"\r\n") == std::wstring::npos) return lines;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(L"\r\n", start);
        if (end == std::wstring::npos) {
            lines.push_back(Trim(text.substr(start)));
            break;
        }
        lines.push_back(Trim(text.substr(start, end - start)));
        start = end + 2;
    }
    return lines;
}

// The non-blank, non-comment lines of the wanted section.
std::vector<std::wstring> SectionLines(const std::vector<std::wstring>& lines, const wchar_t* section) {
    std::wstring wanted = Trim(section ? section : L"");
    if (!wanted.empty() && wanted.front() == L'[') wanted.erase(0, 1);
    if (!wanted.empty() && wanted.back() == L']') wanted.pop_back();
    std::vector<std::wstring> result;
    bool inside = false;
    for (const std::wstring& line : lines) {
        if (!line.empty() && line[0] == L'[') {
            // The name ends at the closing bracket: what follows it is a
            // note ("[isolation] ; written by setup"), not part of the name.
            const size_t close = line.find(L']', 1);
            const std::wstring name = line.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1);
            // The whole name: "[isolation_old]" is another section.
            inside = EqualNoCase(Trim(name), wanted);
            continue;
        }
        if (!inside || line.empty() || line[0] == L';' || line[0] == L'#') continue;
        result.push_back(line);
    }
    return result;
}

// 0 with the ini's path, ERROR_FILE_NOT_FOUND when there is none above the
// module, or the code that stopped the search.
DWORD FindIni(HMODULE module, wchar_t (&ini)[MAX_PATH]) {
    wchar_t folder[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(module, folder, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        DWORD error = ::GetLastError();
        return error ? error : ERROR_INSUFFICIENT_BUFFER;
    }
    while (::PathRemoveFileSpecW(folder)) {
        if (::PathIsUNCServerW(folder)) break;
        if (!::PathCombineW(ini, folder, kIniName)) return ERROR_INTERNAL_ERROR;
        DWORD attributes = ::GetFileAttributesW(ini);
        if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return 0;
    }
    return ERROR_FILE_NOT_FOUND;
}

void DebuggerMessage(const wchar_t* text) { ::OutputDebugStringW(text); }

} // namespace

BOOL CIsolation::IsGuidString(const wchar_t* text) {
    if (!text || ::wcslen(text) != 38 || text[0] != L'{' || text[37] != L'}') return FALSE;
    for (int i = 1; i <= 36; ++i) {
        if (i == 9 || i == 14 || i == 19 || i == 24) {
            if (text[i] != L'-') return FALSE;
        } else if (!::iswxdigit(text[i])) {
            return FALSE;
        }
    }
    return TRUE;
}

DWORD CIsolation::ReadIniString(const wchar_t* section, const wchar_t* key, const wchar_t* defaultValue,
                                wchar_t* buffer, DWORD bufferChars, const wchar_t* iniPath) {
    if (!iniPath || !buffer || bufferChars == 0) return 0;
    CExceptionInfo info;
    try {
        std::wstring text;
        if (!ReadIniText(iniPath, text)) {
            DV_TRACE_INFO(MsgIniUnreadable, iniPath);
            return CopyDefault(defaultValue, buffer, bufferChars);
        }
        std::vector<std::wstring> lines = SectionLines(SplitLines(text), section);
        if (key) {
            const std::wstring wantedKey = Trim(key);
            for (const std::wstring& line : lines) {
                // The whole key: "silo_backup=" is another key.
                size_t eq = line.find(L'=');
                if (!EqualNoCase(TrimRight(line.substr(0, eq)), wantedKey)) continue;
                if (eq == std::wstring::npos) break;
                std::wstring value = line.substr(eq + 1);
                size_t cr = value.find(L'\r');
                if (cr != std::wstring::npos) value.erase(cr);
                value = Trim(value);
                if (value.empty()) break;
                return CopyValue(value, buffer, bufferChars);
            }
            return CopyDefault(defaultValue, buffer, bufferChars);
        }
        std::wstring list;
        for (const std::wstring& line : lines) {
            size_t eq = line.find(L'=');
            if (eq == std::wstring::npos)
                list += line;
            else
                list += TrimRight(line.substr(0, eq)) + L"=" + Trim(line.substr(eq + 1));
            list += L'\0';
        }
        return CopyList(list, buffer, bufferChars);
    }
    DV_CATCH_ALLOC_ATL(info)
    buffer[0] = 0;
    return 0;
}

DWORD CIsolation::GetRegistryHive(HMODULE module, wchar_t* buffer, DWORD bufferChars) {
    if (!module || !buffer || bufferChars < 100) return ERROR_INVALID_PARAMETER;
    buffer[0] = 0;
    wchar_t ini[MAX_PATH];
    DWORD found = FindIni(module, ini);
    if (found == ERROR_FILE_NOT_FOUND) {
        ::wcscpy(buffer, kDefaultHive);
        return 0;
    }
    if (found) return found;
    if (ReadIniString(L"isolation", L"reghive", kDefaultHive, buffer, bufferChars, ini) == bufferChars - 1)
        return ERROR_INSUFFICIENT_BUFFER;
    // Only a check: a hive that is missing or closed to this user is still
    // the one the installation names, so it is used all the same.
    HKEY key = NULL;
    LONG opened = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, buffer, 0, KEY_READ | KEY_WOW64_32KEY, &key);
    if (opened == ERROR_SUCCESS) {
        ::RegCloseKey(key);
    } else if (opened == ERROR_ACCESS_DENIED) {
        DebuggerMessage(L"CIsolation::GetRegistryHive(): RegOpenKeyEx() returned ERROR_ACCESS_DENIED");
    } else if (opened == ERROR_FILE_NOT_FOUND) {
        DebuggerMessage(L"CIsolation::GetRegistryHive(): RegOpenKeyEx() returned ERROR_FILE_NOT_FOUND");
    } else {
        DV_TRACE_ERROR(MsgHiveFailed, opened);
        buffer[0] = 0;
    }
    return buffer[0] ? 0 : ERROR_INVALID_DATA;
}

DWORD CIsolation::ReadSiloFromIni(HMODULE module, wchar_t* buffer, DWORD bufferChars) {
    if (!module || !buffer || bufferChars < 38) return ERROR_INVALID_PARAMETER;
    buffer[0] = 0;
    wchar_t ini[MAX_PATH];
    DWORD found = FindIni(module, ini);
    if (found) return found;
    DWORD result = 0;
    if (ReadIniString(L"isolation", L"silo", L"", buffer, bufferChars, ini) == bufferChars - 1)
        result = ERROR_INSUFFICIENT_BUFFER;
    else if (!IsGuidString(buffer))
        result = ERROR_INVALID_DATA;
    if (result) {
        // A file that is there but gives no silo (LF line ends, a UTF-8 mark,
        // a GUID without braces) leaves the process quietly unisolated:
        // this is the one place that can tell the installer why.
        DV_TRACE_WARNING(MsgIniWithoutSilo, static_cast<const wchar_t*>(ini), buffer, result);
        if (result == ERROR_INVALID_DATA) buffer[0] = 0;
    }
    return result;
}

DWORD CIsolation::ReadSiloFromIni(wchar_t* buffer, DWORD bufferChars) {
    return ReadSiloFromIni(ThisModule(), buffer, bufferChars);
}

BOOL CIsolation::Init(const wchar_t* silo) {
    State& s = TheState();
    if (IsSet(s.initialized)) return TRUE;
    CLockGuard guard(s.lock);
    if (IsSet(s.initialized)) return TRUE;
    CExceptionInfo info;
    try {
        wchar_t fromIni[40];
        if (!silo) {
            if (ReadSiloFromIni(ThisModule(), fromIni, 40) != 0) return FALSE;
            silo = fromIni;
        } else if (!IsGuidString(silo)) {
            return FALSE;
        }
        s.silo = silo;
        wchar_t hive[100];
        if (GetRegistryHive(ThisModule(), hive, 100) != 0) return FALSE;
        s.root.Format(L"%s\\%s", hive, s.silo.GetString());
        ::InterlockedExchange(&s.initialized, 1);
        return TRUE;
    }
    DV_CATCH_ATL(info)
    return FALSE;
}

const wchar_t* CIsolation::GetSilo() {
    if (!Init(NULL)) {
        DV_TRACE_INFO(MsgNotIsolated);
        return NULL;
    }
    return TheState().silo.GetString();
}

namespace {
// Named kernel objects (foundation) take their silo suffix from here.
struct CSiloSourceNamer {
    CSiloSourceNamer() { detail::SetSiloSource(&CIsolation::GetSilo); }
} g_siloSourceNamer;
} // namespace

const wchar_t* CIsolation::GetRegistryRoot() {
    if (!Init(NULL)) {
        DV_TRACE_INFO(MsgNotIsolated);
        return NULL;
    }
    State& s = TheState();
    return IsSet(s.overridden) ? s.overrideRoot.GetString() : s.root.GetString();
}

namespace {
const wchar_t* SiloDataPath(CStringW& cache, const wchar_t* token) {
    State& s = TheState();
    if (!CIsolation::Init(NULL)) return cache.GetString();
    {
        CLockGuard guard(s.lock);
        if (!cache.IsEmpty()) return cache.GetString();
    }
    // Expanded outside the lock: the expansion may call the host's callback,
    // which must not run under a lock that other threads ask for. The first
    // text stored wins and is never changed, so handed-out pointers stay valid.
    CStringW path;
    if (!CPathExpansion::Expand(token, path)) {
        DV_TRACE_WARNING(MsgSiloPathFailed, token);
        path.Empty();
    }
    CLockGuard guard(s.lock);
    if (cache.IsEmpty()) cache = path;
    return cache.GetString();
}
} // namespace

const wchar_t* CIsolation::GetLocalSiloDataPath() {
    return SiloDataPath(TheState().localSiloData, L"%LOCAL_SILO_DATA%");
}

const wchar_t* CIsolation::GetCommonSiloDataPath() {
    return SiloDataPath(TheState().commonSiloData, L"%COMMON_SILO_DATA%");
}

BOOL CIsolation::SetRegistryHive(const wchar_t* hive) {
    if (!Init(NULL)) {
        DV_TRACE_WARNING(MsgSetHiveNotIsolated);
        return FALSE;
    }
    State& s = TheState();
    if (IsSet(s.overridden)) return TRUE;
    CLockGuard guard(s.lock);
    if (IsSet(s.overridden)) return TRUE;
    CExceptionInfo info;
    try {
        wchar_t own[100];
        if (!hive) {
            if (GetRegistryHive(ThisModule(), own, 100) != 0) return FALSE;
            hive = own;
        }
        s.overrideRoot.Format(L"%s\\%s", hive, s.silo.GetString());
        ::InterlockedExchange(&s.overridden, 1);
        return TRUE;
    }
    DV_CATCH_ATL(info)
    return FALSE;
}

} // namespace dvLib
