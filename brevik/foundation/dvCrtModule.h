// The C runtime's handler functions, bound at run time (internal).
//
// Two runtimes matter here. The library and its hosts allocate through
// msvcrt.dll, which also keeps the new handler. The invalid-parameter and pure-call setters are taken from msvcrt.dll where
// it exports them and otherwise from ucrtbase.dll: an import library's own
// stand-ins for them keep the handler where no runtime ever reads it, so an
// install through them would catch nothing.
//
// The handler installers keep the runtime loaded while they are installed;
// the crash handler binds the same runtime to replace the pure-call handler.
#pragma once
#include "dvModule.h"
#include <new.h>
#include <stdlib.h>

namespace dvLib {

// The bound functions, listed once: member, type and export name. msvcrt.dll
// exports its new handler and mode only under their decorated names;
// ucrtbase.dll has no _invalid_parameter, and its default handling is
// reached through _invalid_parameter_noinfo.
#define DV_CRT_FIELDS(X)                                                                        \
    X(SetNewHandler, PFN_SET_NEW_HANDLER, "?_set_new_handler@@YAP6AH_K@ZP6AH0@Z@Z")             \
    X(SetNewMode, PFN_SET_NEW_MODE, "?_set_new_mode@@YAHH@Z")                                   \
    X(SetInvalidParameterHandler, PFN_SET_INVALID_PARAMETER_HANDLER, "_set_invalid_parameter_handler") \
    X(InvalidParameter, PFN_INVALID_PARAMETER, "_invalid_parameter")                            \
    X(InvalidParameterNoInfo, PFN_INVALID_PARAMETER_NOINFO, "_invalid_parameter_noinfo")        \
    X(SetPurecallHandler, PFN_SET_PURECALL_HANDLER, "_set_purecall_handler")                    \
    X(PureCall, PFN_PURECALL, "_purecall")
#define DV_CRT_MEMBER(member, type, name) type member;

class CCrtModule : public CModule {
    DV_DECLARE_ALLOCATORS();

public:
    // What a caller is about to install; each picks its runtime. (0 is the
    // system's unhandled-exception filter, which needs no runtime.)
    enum Kind { KindInvalidParameter = 1, KindNewHandler = 2, KindPureCall = 3 };

    typedef _PNH(__cdecl* PFN_SET_NEW_HANDLER)(_PNH handler);
    typedef int(__cdecl* PFN_SET_NEW_MODE)(int mode);
    typedef _invalid_parameter_handler(__cdecl* PFN_SET_INVALID_PARAMETER_HANDLER)(_invalid_parameter_handler handler);
    typedef void(__cdecl* PFN_INVALID_PARAMETER)(const wchar_t* expression, const wchar_t* function,
                                                 const wchar_t* file, unsigned int line, uintptr_t reserved);
    typedef void(__cdecl* PFN_INVALID_PARAMETER_NOINFO)();
    typedef _purecall_handler(__cdecl* PFN_SET_PURECALL_HANDLER)(_purecall_handler handler);
    typedef int(__cdecl* PFN_PURECALL)();

    CCrtModule();
    virtual ~CCrtModule();

    // Frees what is held, then loads from the system folder the runtime that
    // serves kind: msvcrt.dll for the new handler; for the other kinds
    // msvcrt.dll when it exports the kind's setter, else ucrtbase.dll. Binds
    // what that runtime exports (none has every function). False (traced),
    // with the object empty, when no runtime has the kind's setter.
    BOOL LoadFor(Kind kind);
    // Clears the pointers, then frees the module.
    void Free();

    DV_CRT_FIELDS(DV_CRT_MEMBER)

private:
    BOOL LoadRuntime(const wchar_t* dllName);
    void Unbind();
    bool Serves(Kind kind) const;
};

#undef DV_CRT_MEMBER

} // namespace dvLib
