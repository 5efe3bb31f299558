// Paths with "%TOKEN%" names in them: each token is replaced from a host's
// lookup callback, else from the silo's "PathExpansionMap" registry key, and
// then from the built-in table of shell folder names.
//
// Names match without case. Each name is resolved once per expansion; a
// value that holds tokens is expanded once, and what a value brought in is
// never read for tokens again. In a value, a '%' that opens no token (none
// closes it, an empty name, or a '\' or '/' before the closing '%') is the
// character itself, so "C:\100%\data" may be a value, and a token whose
// name nothing knows stays as written (as the system leaves an unknown
// variable), so "my%20file%20x" may be one too; in the text given, every
// token must close and resolve. A value that leads back to its own
// name, and a text longer than 32,767 characters before doubled
// backslashes are folded, fail the expansion.
#pragma once
#include "dvBase.h"
#include <atl.h>

namespace dvLib {

class CRegistry;

// name: the token in lower case, without its percent signs. Non-zero when
// value was filled.
typedef BOOL (*PFN_PATH_EXPANSION_CALLBACK)(const wchar_t* name, CStringW& value);

class CPathExpansion {
public:
    // NULL removes the callback.
    static void SetCallback(PFN_PATH_EXPANSION_CALLBACK callback);
    static BOOL Expand(const wchar_t* text, CStringW& out);
    // mapKey: an open key that stands for the token map; it stays open.
    static BOOL Expand(HKEY mapKey, const wchar_t* text, CStringW& out);
    static BOOL OpenMap(CRegistry& key, HKEY given);

private:
    CPathExpansion() = delete;
};

} // namespace dvLib
