// Which user-interface language the components show: the user's own choice
// kept in the silo's configuration, the machine's default language, and the
// UI languages Windows offers. Everything is static; languages are Windows
// language ids.
#pragma once
#include "dvBase.h"
#include "dvIndexValueCollection.h"
#include <vector>

namespace dvLib {

class CLanguageInfoBase {
public:
    // The cached UI languages as unsigned 16-bit items, in the order Windows
    // listed them; null when the list can't be made. The caller owns the
    // reference.
    static IIndexValueCollection* GetUILanguages();
    static LANGID GetSystemDefaultUILanguage();
    static LANGID GetUserDefaultUILanguage();
    // "Current UI Language" of the silo's ResourceConfig key (per user), or
    // 0: not isolated, no value, or a text that is not one hexadecimal
    // number of at most four characters.
    static LANGID GetCurrentUILanguage();
    // "Default Language" of the silo's LanguageConfig key (machine), read as
    // the per-user choice is.
    static LANGID GetDefaultLanguage();
    // Given to EnumUILanguagesW: appends each id text to the cache. A null
    // text or one of five characters or more stops the enumeration.
    static BOOL CALLBACK EnumUILanguagesProc(LPWSTR text, LONG_PTR parameter);
    // The per-user choice, else the Windows user default, else the system
    // default.
    static LANGID GetUILanguage();
    // Replaces the list with the cached UI languages, asking Windows the
    // first time (again later when it failed). Always true.
    static bool GetUILanguageList(std::vector<LANGID>& languages);
    // True on Windows 6.0 and later; before, whether Windows offers more
    // than one UI language.
    static bool IsMultilingual();
};

} // namespace dvLib
