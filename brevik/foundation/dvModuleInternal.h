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

// DBGENG.DLL, the debugger engine, for its one entry point: the software
// failure analyzer reads dumps through it.
#define DV_DBGENG_FIELDS(X) X(DebugCreate)

class CDbgEngModule : public CModule {
    DV_DECLARE_BINDING(CDbgEngModule);

    HRESULT(STDAPICALLTYPE* DebugCreate)(REFIID interfaceId, PVOID* object);
};

// VERSION.DLL; Bind(true) holds only when all three functions resolve.
#define DV_VERSION_FIELDS(X) X(GetFileVersionInfoSizeW) X(GetFileVersionInfoW) X(VerQueryValueW)

class CVersionModule : public CModule {
    DV_DECLARE_BINDING(CVersionModule);

    decltype(&::GetFileVersionInfoSizeW) GetFileVersionInfoSizeW;
    decltype(&::GetFileVersionInfoW) GetFileVersionInfoW;
    decltype(&::VerQueryValueW) VerQueryValueW;
};

} // namespace dvLib
