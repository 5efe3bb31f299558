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
    // Out only, also when the conversion fails.
    if (out) *out = nullptr;
    CExceptionInfo info;
    try {
        CA2WEX<MAX_PATH> wide(path, CP_ACP);
        return CreateFromPath(dll, self, wide, clsid, iid, flags, out);
    }
    DV_CATCH_ALLOC_ATL_AT(info, line)
    return DV_E_OUTOFMEMORY;
}

// A new T with one reference, or null; what its allocation or construction
// throws is recorded against the calling unit.
template <class T, class... Args> T* NewWithReference(const wchar_t* s_dvSourceFile, Args&&... args) {
    CExceptionInfo info;
    try {
        T* created = new T(static_cast<Args&&>(args)...);
        created->AddRef();
        return created;
    }
    DV_CATCH_ALLOC_ATL(info)
    return nullptr;
}

// The same, recorded at the line that the calling unit's records carry.
template <class T, class... Args> T* NewWithReferenceAt(const wchar_t* s_dvSourceFile, int line, Args&&... args) {
    CExceptionInfo info;
    try {
        T* created = new T(static_cast<Args&&>(args)...);
        created->AddRef();
        return created;
    }
    DV_CATCH_ALLOC_ATL_AT(info, line)
    return nullptr;
}

// The source of a copy as an object of the copying class, or null when it
// is of another class. Every object of a class shares one table of
// operations behind each interface, so the table tells: the source's value
// can then be taken under the source's own lock.
template <class Class, class I> Class* AsSameClass(I* source, Class* self) {
    I* own = self;
    return *reinterpret_cast<void* const*>(source) == *reinterpret_cast<void* const*>(own) ? static_cast<Class*>(source)
                                                                                           : nullptr;
}

} // namespace tal
} // namespace dvLib
