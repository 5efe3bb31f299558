/*
 * Answers which UI languages Windows has installed and which one applies to the user. The
 * installed ids are collected by a Windows enumeration whose callback appends to one process-wide
 * cache; callers get a copy, or a new collection built from that copy, and filling and copying run
 * under the cache's lock. Configured languages are text values in the registry below the isolation
 * root, read anew at each call, with 0 standing for no usable value. The choice for the user tries
 * the configured language first, then the defaults Windows reports.
 */
#include "dvLanguageInfo.h"
#include "dvLockGuard.h"
#include "dvLanguageListInternal.h"
#include "dvIsolation.h"
#include "dvOSInfo.h"
#include "dvRegistry.h"
#include "dvStringConvert.h"
#include "dvSync.h"
#include "dvCatch.h"
#include "dvTraceProvider.h"
#include <cwchar>

// {3c82ee1d-161a-45a8-8c1f-70bcf56f009b}
DV_TRACE_UNIT(0x3c82ee1d, 0x161a, 0x45a8, 0x8c, 0x1f, 0x70, 0xbc, 0xf5, 0x6f, 0x00, 0x9b);
DV_SOURCE_UNIT("dvLanguageInfo");

namespace dvLib {

namespace {
enum : USHORT {
    MsgNotIsolated = 1,
    MsgPathFailed,
    MsgKeyMissing,
    MsgValueMissing,
    MsgValueNotAnId,
    MsgEnumFailed,
    MsgCopyFailed,
    MsgAppendFailed,
    MsgListFailed,
};

// The installed UI languages, filled once for the life of the process. The
// section is recursive: Windows calls the enumeration callback on the thread
// that fills the cache, while it holds the lock.
struct UILanguageCache {
    CCriticalSection lock;
    std::vector<LANGID> languages;
    // Raised only after an id is in the vector and reset together with it, so the two agree even
    // when an append throws.
    ULONG count = 0;
};
UILanguageCache& TheCache() {
    static UILanguageCache cache;
    return cache;
}

// The id a configuration text holds: one hexadecimal number of at most four
// characters, else 0.
LANGID ParseLanguageText(const wchar_t* text) {
    // Five characters are enough to see that a text is too long: "0409" has length 4 and gives
    // 0x0409, "00409" has length 5 and gives 0. Four hexadecimal digits fit the 16 bits of a
    // LANGID.
    const size_t length = wcsnlen(text, 5);
    unsigned int value = 0;
    if (length == 0 || length > 4 || swscanf(text, L"%x", &value) != 1) return 0;
    return static_cast<LANGID>(value);
}

LANGID ReadConfiguredLanguage(HKEY hive, const wchar_t* keyName, const wchar_t* valueName) {
    const wchar_t* root = CIsolation::GetRegistryRoot();
    if (!root) {
        DV_TRACE_INFO(MsgNotIsolated, valueName);
        return 0;
    }
    CStringW path;
    CExceptionInfo info;
    try {
        path = root;
        path += L"\\";
        path += keyName;
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException()) {
        DV_TRACE_ERROR(MsgPathFailed, keyName);
        return 0;
    }
    CRegistry key;
    if (!key.Open(hive, path, KEY_READ, FALSE)) {
        DV_TRACE_INFO(MsgKeyMissing, path.GetString());
        return 0;
    }
    wchar_t text[130] = L"";
    DWORD size = sizeof text;
    if (!key.QueryStringValue(valueName, text, &size)) {
        DV_TRACE_INFO(MsgValueMissing, valueName);
        return 0;
    }
    // Registry strings need not be stored with a terminator, so the last of the 130 characters is
    // set to 0 before the text is parsed or traced.
    text[_countof(text) - 1] = 0;
    const LANGID language = ParseLanguageText(text);
    if (!language) DV_TRACE_WARNING(MsgValueNotAnId, valueName, text);
    return language;
}

// Asks Windows once the cache is empty; the caller holds the lock.
void FillCache(UILanguageCache& cache) {
    if (!cache.languages.empty()) return;
    // The callbacks run before this call returns and find the cache through TheCache, so no
    // parameter is passed.
    if (!::EnumUILanguagesW(&CLanguageInfoBase::EnumUILanguagesProc, 0, 0)) {
        DV_TRACE_ERROR(MsgEnumFailed, ::GetLastError());
        // Tried again at the next call: nothing half-filled stays.
        cache.languages.clear();
        cache.count = 0;
    }
}
} // namespace

IIndexValueCollection* NewLanguageList(const std::vector<LANGID>& languages) {
    CObjectPtr<CIndexValueCollectionImpl> list(CIndexValueCollectionImpl::Create());
    if (!list) {
        DV_TRACE_ERROR(MsgListFailed);
        return nullptr;
    }
    for (LANGID language : languages) {
        // One failed append gives up the whole list: a caller gets every id or null, not a
        // shortened list.
        if (!list->AddUInt16(language)) {
            DV_TRACE_ERROR(MsgAppendFailed, language);
            return nullptr;
        }
    }
    return list.Detach();
}

IIndexValueCollection* CLanguageInfoBase::GetUILanguages() {
    std::vector<LANGID> languages;
    GetUILanguageList(languages);
    return NewLanguageList(languages);
}

LANGID CLanguageInfoBase::GetSystemDefaultUILanguage() { return ::GetSystemDefaultUILanguage(); }
LANGID CLanguageInfoBase::GetUserDefaultUILanguage() { return ::GetUserDefaultUILanguage(); }

LANGID CLanguageInfoBase::GetCurrentUILanguage() {
    return ReadConfiguredLanguage(HKEY_CURRENT_USER, L"ResourceConfig", L"Current UI Language");
}

LANGID CLanguageInfoBase::GetDefaultLanguage() {
    return ReadConfiguredLanguage(HKEY_LOCAL_MACHINE, L"LanguageConfig", L"Default Language");
}

BOOL CALLBACK CLanguageInfoBase::EnumUILanguagesProc(LPWSTR text, LONG_PTR) {
    UILanguageCache& cache = TheCache();
    CLockGuard guard(cache.lock);
    // FALSE ends the enumeration; a text of fitting length that isn't a number is only passed
    // over, with TRUE.
    if (!text || wcsnlen(text, 5) >= 5) return FALSE;
    unsigned int value = 0;
    if (swscanf(text, L"%x", &value) != 1) return TRUE;
    CExceptionInfo info;
    // An exception must not travel through the Windows code that calls this function.
    try {
        cache.languages.push_back(static_cast<LANGID>(value));
        ++cache.count;
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException()) DV_TRACE_ERROR(MsgAppendFailed, value);
    return TRUE;
}

LANGID CLanguageInfoBase::GetUILanguage() {
    if (LANGID language = GetCurrentUILanguage()) return language;
    if (LANGID language = GetUserDefaultUILanguage()) return language;
    return GetSystemDefaultUILanguage();
}

bool CLanguageInfoBase::GetUILanguageList(std::vector<LANGID>& languages) {
    UILanguageCache& cache = TheCache();
    CLockGuard guard(cache.lock);
    FillCache(cache);
    CExceptionInfo info;
    try {
        languages = cache.languages;
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException()) DV_TRACE_ERROR(MsgCopyFailed, (ULONG)cache.languages.size());
    return true;
}

bool CLanguageInfoBase::IsMultilingual() {
    const OSVERSIONINFOEXW* version = COSInfo::GetVersionInfo();
    // From version 6 (Windows Vista) on the answer needs no count. Before that two installed
    // languages are needed, and a failed enumeration leaves the count at 0 and gives false.
    if (version && version->dwMajorVersion >= 6) return true;
    UILanguageCache& cache = TheCache();
    CLockGuard guard(cache.lock);
    if (cache.count == 0) FillCache(cache);
    return cache.count > 1;
}

} // namespace dvLib
