// The version resource of a file: its fixed file information and the twelve
// standard string values of one translation. A plain reader over the
// system's version functions; nothing is kept from one load to the next.
#pragma once
#include "dvBase.h"
#include <atl.h>

namespace dvLib {

class CVersionInfo {
public:
    // One standard key and the value read for it.
    class CEntry {
    public:
        CEntry();
        ~CEntry();

        DV_DECLARE_ALLOCATORS();

        // A static text of the library; null until the first load.
        const wchar_t* m_pszKeyName;
        CStringW m_strValue;
    };

    // The entry indexes, in key order.
    enum : int {
        Comments = 0,
        CompanyName,
        FileDescription,
        FileVersion,
        InternalName,
        LegalCopyright,
        LegalTrademarks,
        OriginalFilename,
        ProductName,
        ProductVersion,
        PrivateBuild,
        SpecialBuild,
        ValueCount
    };

    CVersionInfo();
    virtual ~CVersionInfo();

    // All zero until a load reaches the fixed information.
    const VS_FIXEDFILEINFO* GetFixedFileInfo() const;
    static int GetValueCount();
    // Null for an index outside 0..11, and for every index before a load.
    const wchar_t* GetKeyName(int index) const;
    // Null for an index outside 0..11; otherwise the value, empty when the
    // resource lacks the key.
    const wchar_t* GetValue(int index) const;

    const wchar_t* GetComments() const;
    const wchar_t* GetCompanyName() const;
    const wchar_t* GetFileDescription() const;
    const wchar_t* GetFileVersion() const;
    const wchar_t* GetInternalName() const;
    const wchar_t* GetLegalCopyright() const;
    const wchar_t* GetLegalTrademarks() const;
    const wchar_t* GetOriginalFilename() const;
    const wchar_t* GetProductName() const;
    const wchar_t* GetProductVersion() const;
    const wchar_t* GetPrivateBuild() const;
    const wchar_t* GetSpecialBuild() const;

    // One string of a version block read with GetFileVersionInfoW: true with
    // the text in value when the key is there and not empty.
    static bool GetStringValue(WORD language, WORD codePage, const wchar_t* keyName, const void* block,
                               CStringW& value);

    // Reads the file's resource (null or empty path: the process executable)
    // for the first translation whose language is the one given, or for the
    // first translation when it is 0. Every value of an earlier load is gone
    // first, so a failure leaves them empty; the fixed information stays
    // filled when only the translation was not found.
    bool Load(const wchar_t* path, WORD language);
    bool Load(const wchar_t* path);

    DV_DECLARE_ALLOCATORS();

private:
    CVersionInfo(const CVersionInfo&) = delete;
    CVersionInfo& operator=(const CVersionInfo&) = delete;

    VS_FIXEDFILEINFO m_fixedFileInfo;
    CEntry m_entries[ValueCount];
};

} // namespace dvLib
