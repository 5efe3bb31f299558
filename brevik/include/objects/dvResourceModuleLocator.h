// Finds a component's translated resource module: below the component folder
// each language has a folder named from its id in hexadecimal (base\09 for
// 0x0009, base\09\01 for 0x0409), and the best language is looked for in a
// fixed order: the user's UI language, the system's, the machine default,
// each followed by its alternate from "maplngid.dat", then the folder's
// "fallback.dat". A folder's "Langver.map" can move a language into a named
// subfolder. Everything is static.
#pragma once
#include "dvBase.h"
#include "dvIndexValueCollection.h"
#include <atl.h>
#include <vector>

namespace dvLib {

// One line of a folder's "Langver.map": the language's modules are below
// folder\text.
class CResourceLanguageRecord {
public:
    CResourceLanguageRecord();
    CResourceLanguageRecord(const CResourceLanguageRecord& other);
    ~CResourceLanguageRecord();
    CResourceLanguageRecord& operator=(const CResourceLanguageRecord& other) = default;

    DV_DECLARE_ALLOCATORS();

    CStringW m_strFolder;
    long m_nLanguage;
    CStringW m_strText;
};

class CResourceModuleLocatorBase {
public:
    // The folder's languages as unsigned 16-bit items; null for a null folder
    // or when the list can't be made. The caller owns the reference.
    static IIndexValueCollection* GetAvailableLanguages(const wchar_t* folder);
    // base\P\name, P the primary part of the id in hexadecimal (two or three
    // digits); a primary part of 0 is refused.
    static bool BuildLanguageFolderPath(const wchar_t* base, const wchar_t* name, LANGID language, CStringW& out);
    // base\P\S\name, S the sub-language part in two digits.
    static bool BuildLanguageSubFolderPath(const wchar_t* base, const wchar_t* name, LANGID language,
                                           CStringW& out);
    // Whether a file matches (a name without a dot matches with any
    // extension); under "*.*" a subfolder counts too, but never "." or "..".
    static bool HasMatchingFile(const wchar_t* pattern);
    // Appends the ids of base's subfolders that are named by one or two
    // hexadecimal digits and hold something.
    static bool EnumLanguageFolders(const wchar_t* base, std::vector<LANGID>& languages);
    static bool IsLanguageAvailable(const wchar_t* folder, LANGID language);
    // The languages of the folder's "Langver.map", or else those its
    // language folders hold.
    static bool GetAvailableLanguages(const wchar_t* folder, std::vector<LANGID>& languages);
    // The module's path for one language, when the file is there.
    static bool GetResourceModulePath(const wchar_t* folder, const wchar_t* name, LANGID language, CStringW& out);
    // The first language of the search order whose module is there.
    static bool FindResourceLanguage(const wchar_t* folder, const wchar_t* name, CStringW& out, LANGID* found);
    // The per-user choice first, then the search order.
    static bool LocateResourceModule(const wchar_t* folder, const wchar_t* name, CStringW& out, LANGID* found);
    // LocateResourceModule for any file, the folder expanded first.
    static bool LocateResourceFolder(const wchar_t* folder, LANGID* found);
};

} // namespace dvLib
