// Helpers shared by the object layer's lifetime managers and factories.
#pragma once
#include "dvObject.h"
#include "dvCatch.h"
#include "dvProcessEnding.h"
#include <atl.h>

namespace dvLib {
namespace tal {

using ::dvLib::IsProcessEnding;

// The module's file name, however long; empty when the system cannot tell.
void GetModuleFileNameText(HMODULE module, CStringW& name);

// The creating slots of a module lifetime manager over its DLL lifetime
// manager (the process-wide front or a manager of its own): bit 0 and bit 1
// of the flags are the DLL manager's two options.
template <class TDllMgr>
HRESULT CreateFromModule(TDllMgr& dll, IModuleLifetimeMgr* self, HMODULE module, const GUID& clsid, const GUID& iid,
                         ULONG flags, void** out) {
    return dll.CreateInstanceFromModule(module, clsid, iid, (flags & 1) != 0, (flags & 2) != 0, self, out);
}

// On the path forms the manager hands itself on, so that objects from a
// tracking factory report their death to it.
template <class TDllMgr>
HRESULT CreateFromPath(TDllMgr& dll, IModuleLifetimeMgr* self, const wchar_t* path, const GUID& clsid,
                       const GUID& iid, ULONG flags, void** out) {
    return dll.CreateInstance(path, clsid, iid, (flags & 1) != 0, (flags & 2) != 0, self, out);
}

// The ANSI forms widen the path through the ANSI code page (inline buffer,
// heap for longer paths); what the conversion throws is recorded against the
// calling unit, at the line its records have always carried.
template <class TDllMgr>
HRESULT CreateFromAnsiPath(const wchar_t* s_dvSourceFile, int line, TDllMgr& dll, IModuleLifetimeMgr* self, const char* path,
                           const GUID& clsid, const GUID& iid, ULONG flags, void** out) {
    CExceptionInfo info;
    try {
        CA2WEX<MAX_PATH> wide(path, CP_ACP);
        return CreateFromPath(dll, self, wide, clsid, iid, flags, out);
    }
    DV_CATCH_ALLOC_ATL_AT(info, line)
    return DV_E_OUTOFMEMORY;
}

} // namespace tal
} // namespace dvLib
