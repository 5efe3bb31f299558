// What foundation code needs from the layers above it: the silo that named
// kernel objects carry, and the expansion of "%TOKEN%" paths (which reads
// the silo's registry map). Foundation cannot include those layers, so they
// name their functions here while the library loads, as the module lifetime
// manager names its creator (dvObjectInternal.h). Until a function is named,
// foundation gets the answer of a process without a silo.
#pragma once
#include "dvBase.h"
#include <atl.h>

namespace dvLib {
namespace detail {

// The silo's braced GUID, or null when the process has none.
typedef const wchar_t* (*PFN_SILO_SOURCE)();
// Expands text's tokens into out; FALSE when a token does not resolve.
typedef BOOL (*PFN_PATH_EXPANDER)(const wchar_t* text, CStringW& out);

void SetSiloSource(PFN_SILO_SOURCE source);
void SetPathExpander(PFN_PATH_EXPANDER expander);

// Null before the system layer has named its source.
const wchar_t* CurrentSilo();
// FALSE, out untouched, before the system layer has named its expander.
BOOL ExpandPath(const wchar_t* text, CStringW& out);

} // namespace detail
} // namespace dvLib
