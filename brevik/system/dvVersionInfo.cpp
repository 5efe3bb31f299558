/*
 * Reads the version resource of a file: the fixed block and twelve strings in one language. Load
 * clears the old data, takes the path from CSplitPath, reads the resource into a temporary buffer
 * and copies out what it needs, so the getters do not depend on that buffer. GetStringValue finds
 * one string at a time through a key built from language and code page. The string getters return
 * pointers into the object's own strings, which the next Load changes.
 */
#include "dvVersionInfo.h"
#include "dvCatch.h"
#include "dvMemory.h"
#include "dvSplitPath.h"
#include "dvTraceProvider.h"

// {bdbab0ee-55ca-40cf-af21-a2a218777a08}
DV_TRACE_UNIT(0xbdbab0ee, 0x55ca, 0x40cf, 0xaf, 0x21, 0xa2, 0xa2, 0x18, 0x77, 0x7a, 0x08);
DV_SOURCE_UNIT("dvVersionInfo");

namespace dvLib {

namespace {

enum : USHORT {
    MsgBadKeyIndex = 10,
    MsgBadValueIndex = 11,
    MsgStringMissing = 12,
    MsgSplitFailed = 13,
    MsgNoResource = 14,
    MsgNoBuffer = 15,
    MsgReadFailed = 16,
    MsgNoFixedInfo = 17,
    MsgNoTranslations = 18,
    MsgTranslationNotFound = 19,
    MsgEmptyTranslations = 20,
    MsgValueAbsent = 21,
};

// The order must match the index constants of CVersionInfo: Load stores the text for kKeyNames[i]
// in m_entries[i], and GetCompanyName and its siblings read by constant.
const wchar_t* const kKeyNames[CVersionInfo::ValueCount] = {
    L"Comments",         L"CompanyName",      L"FileDescription", L"FileVersion",
    L"InternalName",     L"LegalCopyright",   L"LegalTrademarks", L"OriginalFilename",
    L"ProductName",      L"ProductVersion",   L"PrivateBuild",    L"SpecialBuild",
};

// Mirrors one 4-byte entry of the translation table, language first; Load lays it over the raw
// resource, so no field may be added or moved.
struct Translation {
    WORD language;
    WORD codePage;
};

} // namespace

DV_IMPLEMENT_ALLOCATORS(CVersionInfo::CEntry)

CVersionInfo::CEntry::CEntry() : m_pszKeyName(nullptr) {}
CVersionInfo::CEntry::~CEntry() {}

DV_IMPLEMENT_ALLOCATORS(CVersionInfo)

CVersionInfo::CVersionInfo() { ::ZeroMemory(&m_fixedFileInfo, sizeof m_fixedFileInfo); }
CVersionInfo::~CVersionInfo() {}

const VS_FIXEDFILEINFO* CVersionInfo::GetFixedFileInfo() const { return &m_fixedFileInfo; }

int CVersionInfo::GetValueCount() { return ValueCount; }

// Null for a bad index, and also for a good one before the first Load.
const wchar_t* CVersionInfo::GetKeyName(int index) const {
    if (index < 0 || index >= ValueCount) {
        DV_TRACE_ERROR(MsgBadKeyIndex, index);
        return nullptr;
    }
    return m_entries[index].m_pszKeyName;
}

// Null means a bad index; an absent string gives an empty text.
const wchar_t* CVersionInfo::GetValue(int index) const {
    if (index < 0 || index >= ValueCount) {
        DV_TRACE_ERROR(MsgBadValueIndex, index);
        return nullptr;
    }
    return m_entries[index].m_strValue.GetString();
}

const wchar_t* CVersionInfo::GetComments() const { return m_entries[Comments].m_strValue.GetString(); }
const wchar_t* CVersionInfo::GetCompanyName() const { return m_entries[CompanyName].m_strValue.GetString(); }
const wchar_t* CVersionInfo::GetFileDescription() const { return m_entries[FileDescription].m_strValue.GetString(); }
const wchar_t* CVersionInfo::GetFileVersion() const { return m_entries[FileVersion].m_strValue.GetString(); }
const wchar_t* CVersionInfo::GetInternalName() const { return m_entries[InternalName].m_strValue.GetString(); }
const wchar_t* CVersionInfo::GetLegalCopyright() const { return m_entries[LegalCopyright].m_strValue.GetString(); }
const wchar_t* CVersionInfo::GetLegalTrademarks() const { return m_entries[LegalTrademarks].m_strValue.GetString(); }
const wchar_t* CVersionInfo::GetOriginalFilename() const { return m_entries[OriginalFilename].m_strValue.GetString(); }
const wchar_t* CVersionInfo::GetProductName() const { return m_entries[ProductName].m_strValue.GetString(); }
const wchar_t* CVersionInfo::GetProductVersion() const { return m_entries[ProductVersion].m_strValue.GetString(); }
const wchar_t* CVersionInfo::GetPrivateBuild() const { return m_entries[PrivateBuild].m_strValue.GetString(); }
const wchar_t* CVersionInfo::GetSpecialBuild() const { return m_entries[SpecialBuild].m_strValue.GetString(); }

bool CVersionInfo::GetStringValue(WORD language, WORD codePage, const wchar_t* keyName, const void* block,
                                  CStringW& value) {
    value.Empty();
    CExceptionInfo info;
    try {
        CStringW subBlock;
        // Both numbers are written as four hex digits: language 1033 and code page 1200 with
        // CompanyName give \StringFileInfo\040904b0\CompanyName.
        subBlock.Format(L"\\StringFileInfo\\%04x%04x\\%s", language, codePage, keyName ? keyName : L"");
        void* text = nullptr;
        UINT length = 0;
        if (::VerQueryValueW(block, subBlock.GetString(), &text, &length) && length != 0 && text) {
            // The length counts the terminator; a resource whose text ends
            // early keeps only what lies before its first NUL.
            const wchar_t* chars = static_cast<const wchar_t*>(text);
            // Bounded by length, so text without a terminator is not read past its end.
            int n = 0;
            while (n < (int)length && chars[n]) ++n;
            // Copied, because the block lives only as long as the Load that reads it.
            value.SetString(chars, n);
            return true;
        }
        DV_TRACE_INFO(MsgStringMissing, subBlock.GetString());
        return false;
    }
    DV_CATCH_ALLOC_ATL(info)
    value.Empty();
    return false;
}

// A language of 0 takes the first translation. A failure after the fixed block was read leaves
// that block filled and the strings empty.
bool CVersionInfo::Load(const wchar_t* path, WORD language) {
    ::ZeroMemory(&m_fixedFileInfo, sizeof m_fixedFileInfo);
    for (int i = 0; i < ValueCount; ++i) {
        m_entries[i].m_pszKeyName = kKeyNames[i];
        m_entries[i].m_strValue.Empty();
    }

    CSplitPath split;
    if (!split.Split(path)) {
        DV_TRACE_ERROR(MsgSplitFailed, path);
        return false;
    }
    const wchar_t* file = split.GetPath();

    DWORD handle = 0;
    DWORD size = ::GetFileVersionInfoSizeW(file, &handle);
    if (size == 0) {
        DV_TRACE_ERROR(MsgNoResource, file, ::GetLastError());
        return false;
    }
    CMemory buffer;
    void* block = buffer.AllocateHeap(size);
    if (!block) {
        DV_TRACE_ERROR(MsgNoBuffer, file, size);
        return false;
    }
    if (!::GetFileVersionInfoW(file, 0, size, block)) {
        DV_TRACE_ERROR(MsgReadFailed, file, ::GetLastError());
        return false;
    }

    void* fixed = nullptr;
    UINT length = 0;
    // The exact size is required because the copy below takes the whole structure.
    if (!::VerQueryValueW(block, L"\\", &fixed, &length) || !fixed || length != sizeof m_fixedFileInfo) {
        DV_TRACE_ERROR(MsgNoFixedInfo, file, length);
        return false;
    }
    ::CopyMemory(&m_fixedFileInfo, fixed, sizeof m_fixedFileInfo);

    void* table = nullptr;
    length = 0;
    if (!::VerQueryValueW(block, L"\\VarFileInfo\\Translation", &table, &length) || !table) {
        DV_TRACE_ERROR(MsgNoTranslations, file);
        return false;
    }
    const Translation* translations = static_cast<const Translation*>(table);
    // Whole entries only: 8 bytes give two, and a cut-off tail is ignored.
    const UINT count = length / sizeof(Translation);
    const Translation* chosen = nullptr;
    if (count != 0) {
        if (language == 0) {
            chosen = &translations[0];
        } else {
            // The first entry with exactly this language wins, whatever its code page.
            for (UINT i = 0; i < count && !chosen; ++i)
                if (translations[i].language == language) chosen = &translations[i];
        }
    }
    // A language asked for by number must exist; an empty table is an error for it too.
    if (language != 0 && !chosen) {
        DV_TRACE_ERROR(MsgTranslationNotFound, file, (ULONG)language, count);
        return false;
    }
    // Nothing is chosen here only when language is 0 and the table is empty. That counts as
    // success: the fixed block is filled and the strings stay empty.
    if (!chosen) {
        DV_TRACE_WARNING(MsgEmptyTranslations, file);
        return true;
    }

    for (int i = 0; i < ValueCount; ++i) {
        // A missing string does not fail the Load; its entry stays empty.
        if (!GetStringValue(chosen->language, chosen->codePage, kKeyNames[i], block, m_entries[i].m_strValue))
            DV_TRACE_INFO(MsgValueAbsent, kKeyNames[i]);
    }
    return true;
}

bool CVersionInfo::Load(const wchar_t* path) { return Load(path, 0); }

} // namespace dvLib
