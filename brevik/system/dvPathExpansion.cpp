#include "dvPathExpansion.h"
#include "dvIsolation.h"
#include "dvLayerSeams.h"
#include "dvOSInfo.h"
#include "dvRegistry.h"
#include "dvCatch.h"
#include "dvTraceProvider.h"
#include <shlobj.h>
#include <shlwapi.h>
#include <wchar.h>
#include <map>
#include <string>

// {7c25e9b4-0f6a-4d31-b8c7-93d4a1e5f062}
DV_TRACE_UNIT(0x7c25e9b4, 0x0f6a, 0x4d31, 0xb8, 0xc7, 0x93, 0xd4, 0xa1, 0xe5, 0xf0, 0x62);
DV_SOURCE_UNIT("dvPathExpansion");

namespace dvLib {

namespace {
enum : USHORT {
    MsgNullInput = 1,
    MsgNoMap,
    MsgTrailingPercent,
    MsgUnclosedToken,
    MsgEmptyName,
    MsgUnknownName,
    MsgRepeatedName,
    MsgFolderFailed,
    MsgSiloFolderNested,
    MsgSiloFolderFailed,
    MsgTooLong,
    MsgTooDeep,
};

const DWORD kCommonSiloData = 0xF0000000;
const DWORD kLocalSiloData = 0xF0000001;
const DWORD kProgramFilesX64 = 0xF0000002;
const DWORD kCommonFilesX64 = 0xF0000003;

struct Entry {
    const wchar_t* name;
    DWORD id;
};

// Sorted the way _wcsicmp compares, on lower-case forms: the binary search
// uses the same comparison.
const Entry kTable[] = {
    {L"COMMON_SILO_DATA", kCommonSiloData},
    {L"CSIDL_ADMINTOOLS", 0x30},
    {L"CSIDL_ALTSTARTUP", 0x1D},
    {L"CSIDL_APPDATA", 0x1A},
    {L"CSIDL_BITBUCKET", 0x0A},
    {L"CSIDL_CDBURN_AREA", 0x3B},
    {L"CSIDL_COMMON_ADMINTOOLS", 0x2F},
    {L"CSIDL_COMMON_ALTSTARTUP", 0x1E},
    {L"CSIDL_COMMON_APPDATA", 0x23},
    {L"CSIDL_COMMON_DESKTOPDIRECTORY", 0x19},
    {L"CSIDL_COMMON_DOCUMENTS", 0x2E},
    {L"CSIDL_COMMON_FAVORITES", 0x1F},
    {L"CSIDL_COMMON_MUSIC", 0x35},
    {L"CSIDL_COMMON_OEM_LINKS", 0x3A},
    {L"CSIDL_COMMON_PICTURES", 0x36},
    {L"CSIDL_COMMON_PROGRAMS", 0x17},
    {L"CSIDL_COMMON_STARTMENU", 0x16},
    {L"CSIDL_COMMON_STARTUP", 0x18},
    {L"CSIDL_COMMON_TEMPLATES", 0x2D},
    {L"CSIDL_COMMON_VIDEO", 0x37},
    {L"CSIDL_COMPUTERSNEARME", 0x3D},
    {L"CSIDL_CONNECTIONS", 0x31},
    {L"CSIDL_CONTROLS", 0x03},
    {L"CSIDL_COOKIES", 0x21},
    {L"CSIDL_DESKTOP", 0x00},
    {L"CSIDL_DESKTOPDIRECTORY", 0x10},
    {L"CSIDL_DRIVES", 0x11},
    {L"CSIDL_FAVORITES", 0x06},
    {L"CSIDL_FONTS", 0x14},
    {L"CSIDL_HISTORY", 0x22},
    {L"CSIDL_INTERNET", 0x01},
    {L"CSIDL_INTERNET_CACHE", 0x20},
    {L"CSIDL_LOCAL_APPDATA", 0x1C},
    {L"CSIDL_MYMUSIC", 0x0D},
    {L"CSIDL_MYPICTURES", 0x27},
    {L"CSIDL_MYVIDEO", 0x0E},
    {L"CSIDL_NETHOOD", 0x13},
    {L"CSIDL_NETWORK", 0x12},
    {L"CSIDL_PERSONAL", 0x05},
    {L"CSIDL_PRINTERS", 0x04},
    {L"CSIDL_PRINTHOOD", 0x1B},
    {L"CSIDL_PROFILE", 0x28},
    {L"CSIDL_PROGRAM_FILES", 0x26},
    {L"CSIDL_PROGRAM_FILES_COMMON", 0x2B},
    {L"CSIDL_PROGRAM_FILES_COMMONX64", kCommonFilesX64},
    {L"CSIDL_PROGRAM_FILES_COMMONX86", 0x2C},
    {L"CSIDL_PROGRAM_FILESX64", kProgramFilesX64},
    {L"CSIDL_PROGRAM_FILESX86", 0x2A},
    {L"CSIDL_PROGRAMS", 0x02},
    {L"CSIDL_RECENT", 0x08},
    {L"CSIDL_RESOURCES", 0x38},
    {L"CSIDL_RESOURCES_LOCALIZED", 0x39},
    {L"CSIDL_SENDTO", 0x09},
    {L"CSIDL_STARTMENU", 0x0B},
    {L"CSIDL_STARTUP", 0x07},
    {L"CSIDL_SYSTEM", 0x25},
    {L"CSIDL_SYSTEMX86", 0x29},
    {L"CSIDL_TEMPLATES", 0x15},
    {L"CSIDL_WINDOWS", 0x24},
    {L"LOCAL_SILO_DATA", kLocalSiloData},
};

PFN_PATH_EXPANSION_CALLBACK volatile g_callback = NULL;

PFN_PATH_EXPANSION_CALLBACK Callback() {
    return reinterpret_cast<PFN_PATH_EXPANSION_CALLBACK>(
        ::InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&g_callback), NULL, NULL));
}

// The silo folders expand "%APPDATAEXTENSION%" on their own; a value that
// names a silo folder again would recurse without end, so a silo folder asked
// for inside that nested expansion is refused.
thread_local int t_siloFolderDepth = 0;
struct DepthGuard {
    DepthGuard() { ++t_siloFolderDepth; }
    ~DepthGuard() { --t_siloFolderDepth; }
};

bool SiloFolder(int csidl, std::wstring& value) {
    if (t_siloFolderDepth > 0) {
        DV_TRACE_WARNING(MsgSiloFolderNested, csidl);
        return false;
    }
    CStringW extension;
    BOOL expanded;
    {
        DepthGuard nested;
        expanded = CPathExpansion::Expand(L"%APPDATAEXTENSION%", extension);
    }
    if (expanded)
        extension = extension.Left(49);
    else
        extension = L"Talvane";
    const wchar_t* silo = CIsolation::GetSilo();
    wchar_t buffer[MAX_PATH + 1] = {};
    if (!silo || !::SHGetSpecialFolderPathW(NULL, buffer, csidl, FALSE) ||
        !::PathAppendW(buffer, extension.GetString()) || !::PathAppendW(buffer, silo)) {
        DV_TRACE_WARNING(MsgSiloFolderFailed, csidl);
        return false;
    }
    value = buffer;
    return true;
}

bool ProgramFolderX64(const wchar_t* valueName, std::wstring& value) {
    // The 64-bit folders are named in the 64-bit view, which only 64-bit Windows has.
    const REGSAM access = COSInfo::Is64BitWindows() ? KEY_READ | KEY_WOW64_64KEY : KEY_READ;
    CRegistry key;
    CStringW text;
    if (!key.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", access, FALSE) ||
        !key.QueryCStringValue(valueName, text))
        return false;
    value = text.GetString();
    return true;
}

// listed: whether the table has the name, found or not.
bool LookupTable(const std::wstring& name, std::wstring& value, bool* listed) {
    *listed = false;
    CExceptionInfo info;
    try {
        size_t low = 0, high = sizeof kTable / sizeof kTable[0];
        while (low < high) {
            size_t mid = (low + high) / 2;
            int order = ::_wcsicmp(name.c_str(), kTable[mid].name);
            if (order < 0) {
                high = mid;
            } else if (order > 0) {
                low = mid + 1;
            } else {
                *listed = true;
                switch (kTable[mid].id) {
                case kCommonSiloData: return SiloFolder(CSIDL_COMMON_APPDATA, value);
                case kLocalSiloData: return SiloFolder(CSIDL_LOCAL_APPDATA, value);
                case kProgramFilesX64: return ProgramFolderX64(L"ProgramFilesDir", value);
                case kCommonFilesX64: return ProgramFolderX64(L"CommonFilesDir", value);
                default: break;
                }
                wchar_t buffer[MAX_PATH] = {};
                HRESULT hr = ::SHGetFolderPathW(NULL, static_cast<int>(kTable[mid].id), NULL, SHGFP_TYPE_DEFAULT, buffer);
                if (FAILED(hr)) {
                    DV_TRACE_WARNING(MsgFolderFailed, kTable[mid].id, static_cast<ULONG>(hr));
                    return false;
                }
                value = buffer;
                return true;
            }
        }
        return false;
    }
    DV_CATCH_ALLOC_ATL(info)
    return false;
}

// Runs of backslashes become one; a leading pair (a UNC prefix) survives.
std::wstring FoldBackslashes(const std::wstring& text) {
    if (text.find(L"\\\\") == std::wstring::npos) return text;
    const bool unc = text.compare(0, 2, L"\\\\") == 0;
    std::wstring folded;
    folded.reserve(text.size() + 1);
    if (unc) folded += L'\\';
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] != L'\\' || i == 0 || text[i - 1] != L'\\') folded += text[i];
    return folded;
}

// The longest text an expansion hands back (the environment's limit); the
// doubled backslashes it may still hold count.
const size_t kMaxExpandedChars = 32767;
// Values that name values that name values...: deeper than any real map, and
// shallow enough for the stack of any thread.
const int kMaxNesting = 256;

bool HasSeparator(const std::wstring& text, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        if (text[i] == L'\\' || text[i] == L'/') return true;
    return false;
}

std::wstring LowerCase(const std::wstring& name) {
    std::wstring lower(name);
    if (!lower.empty() &&
        !::LCMapStringW(LOCALE_INVARIANT, LCMAP_LOWERCASE, name.c_str(), static_cast<int>(name.size()), &lower[0],
                        static_cast<int>(lower.size())))
        for (wchar_t& c : lower) c = static_cast<wchar_t>(::towlower(c));
    return lower;
}

// One expansion: the text is read once, left to right, into a new string.
// A name is resolved once; a value that holds tokens is expanded once, when
// its name is first met, and its expansion kept for every later use. What a
// value brought in is never read for tokens again, so a value may hold a
// literal '%'.
class Expansion {
public:
    Expansion(CRegistry& map, const wchar_t* text) : m_map(map), m_text(text) {}

    bool Run(std::wstring& out) { return Expand(m_text, true, out); }

private:
    enum State { Resolving, Done, Failed, Unknown };
    struct Name {
        State state;
        std::wstring value;
    };

    // In the caller's text every '%' opens a token that must close and
    // resolve. In a value, a '%' that opens no token (no closing '%', an
    // empty name, or a path separator before the close) is the character
    // itself: "C:\100%\data" is a folder; and a token whose name nothing
    // knows stays as written, as the system leaves an unknown variable in
    // an environment string: "my%20file%20x" is a file name.
    bool Expand(const std::wstring& text, bool callers, std::wstring& out) {
        out.clear();
        size_t at = 0;
        while (at < text.size()) {
            const size_t first = text.find(L'%', at);
            if (first == std::wstring::npos) {
                if (!Append(out, text, at, text.size() - at)) return false;
                break;
            }
            if (!Append(out, text, at, first - at)) return false;
            const size_t second = first + 1 < text.size() ? text.find(L'%', first + 1) : std::wstring::npos;
            if (second == std::wstring::npos || second == first + 1 ||
                (!callers && HasSeparator(text, first + 1, second))) {
                if (callers) {
                    if (first + 1 == text.size()) DV_TRACE_WARNING(MsgTrailingPercent, m_text);
                    else if (second == std::wstring::npos) DV_TRACE_WARNING(MsgUnclosedToken, m_text);
                    else DV_TRACE_WARNING(MsgEmptyName, m_text);
                    return false;
                }
                if (!Append(out, text, first, 1)) return false;
                at = first + 1;
                continue;
            }
            bool unknown = false;
            const std::wstring* value = Resolve(text.substr(first + 1, second - first - 1), &unknown);
            if (!value && unknown && !callers) value = &(m_asWritten = text.substr(first, second - first + 1));
            if (!value || !Append(out, *value, 0, value->size())) return false;
            at = second + 1;
        }
        return true;
    }

    bool Append(std::wstring& out, const std::wstring& from, size_t at, size_t count) {
        if (out.size() + count > kMaxExpandedChars) {
            if (!m_tooLong) DV_TRACE_WARNING(MsgTooLong, m_text, static_cast<ULONGLONG>(out.size() + count));
            m_tooLong = true;
            return false;
        }
        out.append(from, at, count);
        return true;
    }

    // The name's expanded value; null when it can't be had (unknown set
    // when no source knows the name), or when it is met again while its
    // own value is being expanded (a loop).
    const std::wstring* Resolve(const std::wstring& token, bool* unknown) {
        const std::wstring name = LowerCase(token);
        auto known = m_names.find(name);
        if (known != m_names.end()) {
            if (known->second.state == Done) return &known->second.value;
            if (known->second.state == Resolving) DV_TRACE_WARNING(MsgRepeatedName, name.c_str());
            *unknown = known->second.state == Unknown;
            return nullptr;
        }
        Name& entry = m_names[name];
        entry.state = Resolving;
        if (m_depth >= kMaxNesting) {
            DV_TRACE_WARNING(MsgTooDeep, name.c_str());
            entry.state = Failed;
            return nullptr;
        }
        std::wstring raw;
        bool listed = false;
        if (!Lookup(name, raw, &listed)) {
            DV_TRACE_WARNING(MsgUnknownName, name.c_str());
            // A listed folder that can't be had is a failure, not a name
            // nothing knows.
            entry.state = listed ? Failed : Unknown;
            *unknown = !listed;
            return nullptr;
        }
        std::wstring expanded;
        if (raw.find(L'%') == std::wstring::npos) {
            if (raw.size() > kMaxExpandedChars) {
                if (!m_tooLong) DV_TRACE_WARNING(MsgTooLong, m_text, static_cast<ULONGLONG>(raw.size()));
                m_tooLong = true;
                entry.state = Failed;
                return nullptr;
            }
            expanded.swap(raw);
        } else {
            ++m_depth;
            const bool expandedOk = Expand(raw, false, expanded);
            --m_depth;
            if (!expandedOk) {
                entry.state = Failed;
                return nullptr;
            }
        }
        // The map's nodes stay where they are while it grows.
        entry.value.swap(expanded);
        entry.state = Done;
        return &entry.value;
    }

    bool Lookup(const std::wstring& name, std::wstring& value, bool* listed) {
        CStringW resolved;
        PFN_PATH_EXPANSION_CALLBACK callback = Callback();
        const bool found = callback ? callback(name.c_str(), resolved) != FALSE
                                    : m_map.IsOpen() && m_map.QueryCStringValue(name.c_str(), resolved);
        if (found) {
            value.assign(resolved.GetString(), resolved.GetLength());
            return true;
        }
        value.clear();
        return LookupTable(name, value, listed);
    }

    CRegistry& m_map;
    const wchar_t* m_text;
    std::map<std::wstring, Name> m_names;
    // An unknown token of a value, kept as written.
    std::wstring m_asWritten;
    bool m_tooLong = false;
    int m_depth = 0;
};

// map may be closed when a callback serves.
bool Expander(CRegistry& map, const wchar_t* text, CStringW& out) {
    CExceptionInfo info;
    try {
        // The text may be out's own buffer (a path expanded in place), which
        // the first assignment to out frees: it is copied first.
        const std::wstring given(text);
        out = given.c_str();
        if (given.size() < 3) return true;
        std::wstring expanded;
        const bool ok = Expansion(map, given.c_str()).Run(expanded);
        out = FoldBackslashes(ok ? expanded : given).c_str();
        return ok;
    }
    DV_CATCH_ALLOC_ATL(info)
    return false;
}

// A caller's key used as the map for one expansion and handed back open.
class BorrowedKey {
public:
    explicit BorrowedKey(HKEY key) { m_key.Attach(key); }
    ~BorrowedKey() { m_key.Detach(); }
    CRegistry& Get() { return m_key; }

private:
    CRegistry m_key;
};
} // namespace

void CPathExpansion::SetCallback(PFN_PATH_EXPANSION_CALLBACK callback) {
    ::InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&g_callback), reinterpret_cast<PVOID>(callback));
}

BOOL CPathExpansion::OpenMap(CRegistry& key, HKEY given) {
    if (Callback()) return TRUE;
    if (given) {
        key.Attach(given);
        return TRUE;
    }
    CExceptionInfo info;
    try {
        const wchar_t* root = CIsolation::GetRegistryRoot();
        if (!root) {
            DV_TRACE_INFO(MsgNoMap);
            return FALSE;
        }
        CStringW path(root);
        path += L"\\Druvan\\PathExpansionMap";
        return key.Open(HKEY_LOCAL_MACHINE, path.GetString(), KEY_READ | KEY_WOW64_32KEY, FALSE);
    }
    DV_CATCH_ALLOC_ATL(info)
    return FALSE;
}

BOOL CPathExpansion::Expand(const wchar_t* text, CStringW& out) {
    if (!text) {
        DV_TRACE_WARNING(MsgNullInput);
        return FALSE;
    }
    CRegistry map;
    if (!OpenMap(map, NULL)) return FALSE;
    return Expander(map, text, out);
}

namespace {
// Foundation's module and temporary-file code expands its paths through here.
struct CPathExpanderNamer {
    CPathExpanderNamer() {
        detail::SetPathExpander(static_cast<BOOL (*)(const wchar_t*, CStringW&)>(&CPathExpansion::Expand));
    }
} g_pathExpanderNamer;
} // namespace

BOOL CPathExpansion::Expand(HKEY mapKey, const wchar_t* text, CStringW& out) {
    if (!mapKey || !text) {
        DV_TRACE_WARNING(MsgNullInput);
        return FALSE;
    }
    BorrowedKey map(mapKey);
    return Expander(map.Get(), text, out);
}

} // namespace dvLib
