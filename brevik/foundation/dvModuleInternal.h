// What the library's own run-time bindings share beyond the public ones.
#pragma once
#include "dvModule.h"

namespace dvLib {
namespace detail {

// Frees what module holds, then loads dllName from the system folder with
// the DLL's folder first in its dependencies' search; FALSE (traced) when
// the folder is unknown or the DLL does not load.
BOOL LoadFromSystemFolder(CModule& module, const wchar_t* dllName);

} // namespace detail
} // namespace dvLib
