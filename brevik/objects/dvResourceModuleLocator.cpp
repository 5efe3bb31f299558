#include "dvResourceModuleLocator.h"
#include "dvLockGuard.h"
#include "dvFindHandle.h"
#include "dvHandle.h"
#include "dvIsolation.h"
#include "dvLanguageInfo.h"
#include "dvLanguageListInternal.h"
#include "dvLocks.h"
#include "dvPathExpansion.h"
#include "dvStringConvert.h"
#include "dvSync.h"
#include "dvCatch.h"
#include "dvTraceProvider.h"
#include <cwchar>
#include <cwctype>
#include <map>
#include <string>

// {2b6d2170-c0dd-4bee-b770-a8a3f6397127}
DV_TRACE_UNIT(0x2b6d2170, 0xc0dd, 0x4bee, 0xb7, 0x70, 0xa8, 0xa3, 0xf6, 0x39, 0x71, 0x27);
DV_SOURCE_UNIT("dvResourceModuleLocator");

namespace dvLib {

namespace {
enum : USHORT {
    MsgNullArgument = 1,
    MsgNoPrimaryPart,
    MsgPathFailed,
    MsgSearchFailed,
    MsgMapRead,
    MsgMapSizeIgnored,
    MsgLangverRead,
    MsgLangverFailed,
    MsgFallbackTooLarge,
    MsgFallbackNotAnId,
    MsgNothingFound,
    MsgException,
};

// Files that count as present: read-only, hidden, archive, normal,
// temporary, compressed, not content-indexed or encrypted.
const DWORD kFileAttributes = 0x69A3;
const DWORD kMapMinBytes = 9, kMapMaxBytes = 900;
const DWORD kFallbackMaxBytes = 14;
// The UTF-16 form reads 3998 bytes after its mark; the single-byte form
// fills a 4000-byte buffer, its terminator included.
const DWORD kLangverWideBytes = 3998, kLangverAnsiBytes = 3999;

bool IsDotEntry(const wchar_t* name) { return !wcscmp(name, L".") || !wcscmp(name, L".."); }
bool IsFolder(const WIN32_FIND_DATAW& data) { return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// Calls visit with the name of each subfolder of base ("." and ".." left
// out) of at most maxChars characters; false when the search can't start.
template <class Visit> bool ForEachSubfolder(const wchar_t* base, size_t maxChars, Visit visit) {
    CStringW search;
    if (!FormatPath(search, base, L"%s", L"*.*")) return false;
    WIN32_FIND_DATAW data;
    CFindHandle find(search, data);
    if (!find.IsValid()) {
        DV_TRACE_INFO(MsgSearchFailed, search.GetString(), ::GetLastError());
        return false;
    }
    do {
        if (IsFolder(data) && !IsDotEntry(data.cFileName) && wcslen(data.cFileName) <= maxChars)
            visit(data.cFileName);
    } while (find.Next(data));
    return true;
}

// "%x" alone reads "bin" as 0xB: a folder is a language only when every
// character of its name is a hexadecimal digit.
bool ParseHexName(const wchar_t* name, unsigned int& value) {
    if (!*name) return false;
    for (const wchar_t* c = name; *c; ++c)
        if (!iswxdigit(*c)) return false;
    return swscanf(name, L"%x", &value) == 1;
}

bool ParseHex(const std::wstring& text, unsigned int& value) {
    return !text.empty() && swscanf(text.c_str(), L"%x", &value) == 1;
}

// Up to limit bytes from the start of the file and the file's size; false
// when it can't be opened or read.
bool ReadFileHead(const wchar_t* path, DWORD limit, std::string& bytes, ULONGLONG& fileSize) {
    CHandle file(::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL));
    if (!file.IsValid()) return false;
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(file, &size)) return false;
    fileSize = (ULONGLONG)size.QuadPart;
    const DWORD wanted = fileSize < limit ? (DWORD)fileSize : limit;
    bytes.assign(wanted, '\0');
    DWORD got = 0;
    if (wanted && !::ReadFile(file, &bytes[0], wanted, &got, NULL)) return false;
    bytes.resize(got);
    return true;
}

// UTF-16LE after the mark FF FE (an odd last byte is no character), else one
// character per byte; the text ends at its first NUL.
std::wstring SmallFileText(const std::string& bytes) {
    std::wstring text;
    if (bytes.size() >= 2 && (BYTE)bytes[0] == 0xFF && (BYTE)bytes[1] == 0xFE) {
        const size_t chars = (bytes.size() - 2) / 2;
        text.resize(chars);
        if (chars) memcpy(&text[0], bytes.data() + 2, chars * sizeof(wchar_t));
    } else {
        for (char c : bytes) text.push_back((wchar_t)(BYTE)c);
    }
    const size_t end = text.find(L'\0');
    if (end != std::wstring::npos) text.resize(end);
    return text;
}

// --- the alternates of "maplngid.dat" -----------------------------------

struct AlternateMap {
    CCriticalSection lock;
    std::map<LANGID, LANGID> map;
    bool loaded = false;
};
AlternateMap& TheAlternates() {
    static AlternateMap alternates;
    return alternates;
}

// Entries "X Y" separated by ","; a number of five characters or more ends
// the list, an entry whose numbers don't parse is passed over.
void ParseAlternates(const std::wstring& text, std::map<LANGID, LANGID>& map) {
    size_t at = 0;
    for (;;) {
        size_t comma = text.find(L',', at);
        if (comma == std::wstring::npos) comma = text.size();
        const std::wstring entry = text.substr(at, comma - at);
        const size_t space = entry.find(L' ');
        const std::wstring from = entry.substr(0, space);
        const std::wstring to = space == std::wstring::npos ? std::wstring() : entry.substr(space + 1);
        if (from.size() >= 5 || to.size() >= 5) break;
        unsigned int x = 0, y = 0;
        if (ParseHex(from, x) && ParseHex(to, y)) map[(LANGID)x] = (LANGID)y;
        if (comma == text.size()) break;
        at = comma + 1;
    }
}

// The first usable file of the common silo folder and the component folder.
// An empty folder is passed over: joined with the file name it would name
// the root of the current drive or the current folder, and a stray file
// there would become the machine's map.
void LoadAlternates(AlternateMap& alternates, const wchar_t* componentFolder) {
    const wchar_t* places[] = {CIsolation::GetCommonSiloDataPath(), componentFolder};
    for (const wchar_t* place : places) {
        if (!place || !*place) continue;
        CStringW path;
        if (!FormatPath(path, place, L"%s", L"maplngid.dat")) continue;
        std::string bytes;
        ULONGLONG size = 0;
        if (!ReadFileHead(path, kMapMaxBytes, bytes, size)) continue;
        if (size < kMapMinBytes || size > kMapMaxBytes) {
            DV_TRACE_WARNING(MsgMapSizeIgnored, path.GetString(), size);
            continue;
        }
        ParseAlternates(SmallFileText(bytes), alternates.map);
        DV_TRACE_INFO(MsgMapRead, path.GetString(), (ULONG)alternates.map.size());
        return;
    }
}

LANGID AlternateOf(LANGID language, const wchar_t* componentFolder) {
    AlternateMap& alternates = TheAlternates();
    CLockGuard guard(alternates.lock);
    if (!alternates.loaded) {
        alternates.loaded = true;
        LoadAlternates(alternates, componentFolder);
    }
    auto found = alternates.map.find(language);
    return found == alternates.map.end() ? 0 : found->second;
}

// --- the records of "Langver.map" ---------------------------------------

struct LangverStore {
    CReaderWriterLock lock;
    std::vector<CResourceLanguageRecord> records;
    std::vector<CStringW> folders;
};
LangverStore& TheLangver() {
    static LangverStore store;
    return store;
}

bool FolderWasRead(const LangverStore& store, const wchar_t* folder) {
    for (const CStringW& read : store.folders)
        if (_wcsicmp(read.GetString(), folder) == 0) return true;
    return false;
}

std::wstring LangverText(const std::string& bytes) {
    if (bytes.size() >= 2 && (BYTE)bytes[0] == 0xFF && (BYTE)bytes[1] == 0xFE) return SmallFileText(bytes);
    // The single-byte form is in the thread's code page and ends at its
    // first NUL as well.
    const std::string ansi(bytes.c_str());
    std::wstring text;
    const int chars = ::MultiByteToWideChar(CP_THREAD_ACP, 0, ansi.data(), (int)ansi.size(), NULL, 0);
    if (chars > 0) {
        text.resize(chars);
        ::MultiByteToWideChar(CP_THREAD_ACP, 0, ansi.data(), (int)ansi.size(), &text[0], chars);
    }
    return text;
}

std::wstring Trimmed(const std::wstring& text) {
    size_t first = 0, end = text.size();
    while (first < end && iswspace(text[first])) ++first;
    while (end > first && iswspace(text[end - 1])) --end;
    return text.substr(first, end - first);
}

// Lines "id=subfolder" separated by LF; a line whose id doesn't parse is
// passed over.
void ParseLangver(const std::wstring& text, const wchar_t* folder, std::vector<CResourceLanguageRecord>& records) {
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find(L'\n', at);
        if (end == std::wstring::npos) end = text.size();
        const std::wstring line = Trimmed(text.substr(at, end - at));
        at = end + 1;
        const size_t equals = line.find(L'=');
        if (equals == std::wstring::npos) continue;
        unsigned int id = 0;
        if (!ParseHex(line.substr(0, equals), id) || id == 0 || id > 0xFFFF) continue;
        CResourceLanguageRecord record;
        record.m_strFolder = folder;
        record.m_nLanguage = (long)id;
        record.m_strText = Trimmed(line.substr(equals + 1)).c_str();
        records.push_back(record);
    }
}

// Reads the folder's "Langver.map" the first time the folder is asked about.
void LoadLangver(const wchar_t* folder) {
    LangverStore& store = TheLangver();
    {
        CSharedLockGuard shared(&store.lock, INFINITE, FALSE);
        if (FolderWasRead(store, folder)) return;
    }
    CSyncLockGuard exclusive(&store.lock, INFINITE, FALSE);
    if (FolderWasRead(store, folder)) return;
    CExceptionInfo info;
    try {
        std::vector<CResourceLanguageRecord> records;
        CStringW path;
        std::string bytes;
        ULONGLONG size = 0;
        if (FormatPath(path, folder, L"%s", L"Langver.map") &&
            ReadFileHead(path, 2 + kLangverWideBytes, bytes, size)) {
            const bool wide = bytes.size() >= 2 && (BYTE)bytes[0] == 0xFF && (BYTE)bytes[1] == 0xFE;
            if (!wide && bytes.size() > kLangverAnsiBytes) bytes.resize(kLangverAnsiBytes);
            ParseLangver(LangverText(bytes), folder, records);
            DV_TRACE_INFO(MsgLangverRead, path.GetString(), (ULONG)records.size());
        }
        store.records.insert(store.records.end(), records.begin(), records.end());
        store.folders.push_back(CStringW(folder));
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException()) DV_TRACE_ERROR(MsgLangverFailed, folder);
}

bool FindLangverRecord(const wchar_t* folder, LANGID language, CStringW* text) {
    LangverStore& store = TheLangver();
    CSharedLockGuard shared(&store.lock, INFINITE, FALSE);
    for (const CResourceLanguageRecord& record : store.records) {
        if (record.m_nLanguage == (long)language && _wcsicmp(record.m_strFolder.GetString(), folder) == 0) {
            if (text) *text = record.m_strText;
            return true;
        }
    }
    return false;
}

void AppendLangverLanguages(const wchar_t* folder, std::vector<LANGID>& languages) {
    LangverStore& store = TheLangver();
    CSharedLockGuard shared(&store.lock, INFINITE, FALSE);
    for (const CResourceLanguageRecord& record : store.records)
        if (_wcsicmp(record.m_strFolder.GetString(), folder) == 0) languages.push_back((LANGID)record.m_nLanguage);
}

// The per-user choice once it was found (it never changes for the process).
volatile LONG g_userLanguage = 0;

// The fallback language of the folder: 0 when there is none, -1 when the
// file is too large to be one.
long FallbackLanguage(const wchar_t* folder) {
    CStringW path;
    if (!FormatPath(path, folder, L"%s", L"fallback.dat")) return 0;
    std::string bytes;
    ULONGLONG size = 0;
    if (!ReadFileHead(path, kFallbackMaxBytes, bytes, size)) return 0;
    if (size > kFallbackMaxBytes) {
        DV_TRACE_WARNING(MsgFallbackTooLarge, path.GetString(), size);
        return -1;
    }
    unsigned int id = 0;
    // Four digits make a language id; a larger number names none.
    if (!ParseHex(SmallFileText(bytes), id) || id > 0xFFFF) {
        DV_TRACE_WARNING(MsgFallbackNotAnId, path.GetString());
        return 0;
    }
    return (long)id;
}
} // namespace

DV_IMPLEMENT_ALLOCATORS(CResourceLanguageRecord)

CResourceLanguageRecord::CResourceLanguageRecord() : m_nLanguage(0) {}
CResourceLanguageRecord::CResourceLanguageRecord(const CResourceLanguageRecord& other)
    : m_strFolder(other.m_strFolder), m_nLanguage(other.m_nLanguage), m_strText(other.m_strText) {}
CResourceLanguageRecord::~CResourceLanguageRecord() {}

IIndexValueCollection* CResourceModuleLocatorBase::GetAvailableLanguages(const wchar_t* folder) {
    if (!folder) {
        DV_TRACE_ERROR(MsgNullArgument);
        return nullptr;
    }
    std::vector<LANGID> languages;
    GetAvailableLanguages(folder, languages);
    return NewLanguageList(languages);
}

bool CResourceModuleLocatorBase::BuildLanguageFolderPath(const wchar_t* base, const wchar_t* name, LANGID language,
                                                         CStringW& out) {
    const unsigned primary = language & 0x3FF;
    if (!base || !name || !primary) {
        DV_TRACE_ERROR(MsgNoPrimaryPart, language);
        return false;
    }
    return FormatPath(out, base, primary > 0xFF ? L"%03x\\%s" : L"%02x\\%s", primary, name);
}

bool CResourceModuleLocatorBase::BuildLanguageSubFolderPath(const wchar_t* base, const wchar_t* name,
                                                            LANGID language, CStringW& out) {
    const unsigned primary = language & 0x3FF, sub = (language >> 10) & 0x3F;
    if (!base || !name || !primary) {
        DV_TRACE_ERROR(MsgNoPrimaryPart, language);
        return false;
    }
    return FormatPath(out, base, primary > 0xFF ? L"%03x\\%02x\\%s" : L"%02x\\%02x\\%s", primary, sub, name);
}

bool CResourceModuleLocatorBase::HasMatchingFile(const wchar_t* pattern) {
    if (!pattern) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    const wchar_t* last = pattern;
    for (const wchar_t* c = pattern; *c; ++c)
        if (*c == L'\\' || *c == L'/') last = c + 1;
    const bool anything = wcscmp(last, L"*.*") == 0;
    CStringW search;
    CExceptionInfo info;
    try {
        search = pattern;
        // "name.*" matches "name" without an extension too.
        if (!anything && !wcschr(last, L'.')) search += L".*";
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException()) return false;
    WIN32_FIND_DATAW data;
    CFindHandle find(search, data);
    if (!find.IsValid()) return false;
    do {
        // "." and ".." are in every folder but a drive root: they say nothing
        // about what the folder holds.
        if (IsFolder(data) ? anything && !IsDotEntry(data.cFileName) : (data.dwFileAttributes & kFileAttributes) != 0)
            return true;
    } while (find.Next(data));
    return false;
}

bool CResourceModuleLocatorBase::EnumLanguageFolders(const wchar_t* base, std::vector<LANGID>& languages) {
    if (!base) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    CExceptionInfo info;
    bool searched = false;
    try {
        searched = ForEachSubfolder(base, 2, [&](const wchar_t* name) {
            unsigned int id = 0;
            CStringW inner;
            if (ParseHexName(name, id) && FormatPath(inner, base, L"%s\\*.*", name) && HasMatchingFile(inner))
                languages.push_back((LANGID)id);
        });
    }
    DV_CATCH_ALLOC_ATL(info)
    return searched && !info.HasException();
}

bool CResourceModuleLocatorBase::IsLanguageAvailable(const wchar_t* folder, LANGID language) {
    if (!folder || !language) return false;
    LoadLangver(folder);
    if (FindLangverRecord(folder, language, nullptr)) return true;
    CStringW pattern;
    const bool built = language > 0x3FF ? BuildLanguageSubFolderPath(folder, L"*.*", language, pattern)
                                        : BuildLanguageFolderPath(folder, L"*.*", language, pattern);
    return built && HasMatchingFile(pattern);
}

bool CResourceModuleLocatorBase::GetAvailableLanguages(const wchar_t* folder, std::vector<LANGID>& languages) {
    if (!folder) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    CExceptionInfo info;
    try {
        languages.clear();
        LoadLangver(folder);
        AppendLangverLanguages(folder, languages);
        if (!languages.empty()) return true;

        // The component folder's own name (its last element) is no language
        // of it.
        const wchar_t* own = folder;
        for (const wchar_t* c = folder; *c; ++c)
            if ((*c == L'\\' || *c == L'/') && c[1]) own = c + 1;
        const size_t ownChars = wcscspn(own, L"\\/");
        return ForEachSubfolder(folder, 3, [&](const wchar_t* name) {
            if (wcslen(name) == ownChars && _wcsnicmp(name, own, ownChars) == 0) return;
            unsigned int primary = 0;
            // Only names the folder naming can give: a primary part of 1 to
            // 0x3FF, sub-language parts of 1 to 0x3F.
            if (!ParseHexName(name, primary) || primary == 0 || primary > 0x3FF) return;
            CStringW inner;
            if (!FormatPath(inner, folder, L"%s", name)) return;
            std::vector<LANGID> subs;
            EnumLanguageFolders(inner, subs);
            for (LANGID sub : subs)
                if (sub > 0 && sub <= 0x3F) languages.push_back((LANGID)((sub << 10) | primary));
            if (IsLanguageAvailable(folder, (LANGID)primary)) languages.push_back((LANGID)primary);
        });
    }
    DV_CATCH_ALLOC_ATL(info)
    return false;
}

bool CResourceModuleLocatorBase::GetResourceModulePath(const wchar_t* folder, const wchar_t* name, LANGID language,
                                                       CStringW& out) {
    if (!folder || !name) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    CExceptionInfo info;
    try {
        LoadLangver(folder);
        CStringW base(folder), text;
        if (FindLangverRecord(folder, language, &text) && !AppendPath(base, text)) return false;
        const bool built = language > 0x3FF ? BuildLanguageSubFolderPath(base, name, language, out)
                                            : BuildLanguageFolderPath(base, name, language, out);
        if (built && HasMatchingFile(out)) return true;
        out.Empty();
    }
    DV_CATCH_ALLOC_ATL(info)
    return false;
}

bool CResourceModuleLocatorBase::FindResourceLanguage(const wchar_t* folder, const wchar_t* name, CStringW& out,
                                                      LANGID* found) {
    if (found) *found = 0;
    if (!folder || !name) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    auto tryLanguage = [&](LANGID language) {
        if (!language || !GetResourceModulePath(folder, name, language, out)) return false;
        if (found) *found = language;
        return true;
    };
    // Each language, then its alternate.
    auto tryWithAlternate = [&](LANGID language) {
        return language && (tryLanguage(language) || tryLanguage(AlternateOf(language, folder)));
    };
    if (tryWithAlternate(CLanguageInfoBase::GetUserDefaultUILanguage())) return true;
    if (tryWithAlternate(CLanguageInfoBase::GetSystemDefaultUILanguage())) return true;
    if (tryWithAlternate(CLanguageInfoBase::GetDefaultLanguage())) return true;
    const long fallback = FallbackLanguage(folder);
    if (fallback > 0 && tryLanguage((LANGID)fallback)) return true;
    DV_TRACE_INFO(MsgNothingFound, folder, name);
    if (found) *found = 0;
    out.Empty();
    return false;
}

bool CResourceModuleLocatorBase::LocateResourceModule(const wchar_t* folder, const wchar_t* name, CStringW& out,
                                                      LANGID* found) {
    if (!folder || !name) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    CExceptionInfo info;
    try {
        LANGID user = (LANGID)::InterlockedCompareExchange(&g_userLanguage, 0, 0);
        if (!user) {
            user = CLanguageInfoBase::GetCurrentUILanguage();
            ::InterlockedExchange(&g_userLanguage, user);
        }
        if (user && GetResourceModulePath(folder, name, user, out)) {
            if (found) *found = user;
            return true;
        }
        return FindResourceLanguage(folder, name, out, found);
    }
    DV_CATCH_ALLOC_ATL(info)
    DV_TRACE_ERROR(MsgException, folder);
    return false;
}

bool CResourceModuleLocatorBase::LocateResourceFolder(const wchar_t* folder, LANGID* found) {
    if (!folder) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    CExceptionInfo info;
    try {
        CStringW expanded;
        if (!CPathExpansion::Expand(folder, expanded)) expanded = folder;
        CStringW out;
        return LocateResourceModule(expanded, L"*.*", out, found);
    }
    DV_CATCH_ALLOC_ATL(info)
    return false;
}

} // namespace dvLib
