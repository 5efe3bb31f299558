// What the library's own run-time bindings share beyond the public ones.
#pragma once
#include "dvModule.h"
#include <dbghelp.h>

namespace dvLib {
namespace detail {

// Frees what module holds, then loads dllName from the system folder with
// the DLL's folder first in its dependencies' search; FALSE (traced) when
// the folder is unknown or the DLL does not load.
BOOL LoadFromSystemFolder(CModule& module, const wchar_t* dllName);

// Binds one function pointer by the export's name; answers whether the
// export was found (a miss is traced by CModule::GetProcAddress).
template <typename F> bool BindOne(const CModule& module, F& field, const char* name) {
    field = reinterpret_cast<F>(reinterpret_cast<void*>(module.GetProcAddress(name)));
    return field != nullptr;
}

} // namespace detail

// DBGHELP.DLL once more, for its one image function: the logical failure
// analyzer finds a module's debug directory with it, apart from the binding
// that walks stacks and writes dumps.
#define DV_DBGHELP_IMAGE_FIELDS(X) X(ImageDirectoryEntryToDataEx)

class CDbgHelpImageModule : public CModule {
    DV_DECLARE_BINDING(CDbgHelpImageModule);

    decltype(&::ImageDirectoryEntryToDataEx) ImageDirectoryEntryToDataEx;
};

} // namespace dvLib
