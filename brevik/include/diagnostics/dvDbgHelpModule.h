// The run-time binding of the system's debug-help library, DBGHELP.DLL, and
// minidumps of the current process written through it.
//
// The library never links DBGHELP.DLL: a host without it (or with an old
// copy) still runs, and only what needs a missing function fails. Users read
// the bound pointers directly; each is null while unbound. The object has no
// lock of its own: its owner serialises (DbgHelp is not safe for concurrent
// use anyway).
#pragma once
#include "dvModule.h"
#include <dbghelp.h>

namespace dvLib {

class CDbgHelpModule : public CModule {
    DV_DECLARE_ALLOCATORS();

public:
    CDbgHelpModule();
    virtual ~CDbgHelpModule();

    // true: needs a loaded module and looks the six functions up, answering
    // whether all were found (the found ones stay bound either way); false:
    // nulls them all and answers true.
    bool Bind(bool bind);
    // Frees what is held, loads the file and binds. A module that loads but
    // lacks a function stays loaded with what was found, and the answer is
    // false.
    bool Load(const wchar_t* path);
    bool LoadEx(const wchar_t* path, DWORD flags);
    // Only the copy in the system folder, never one found along the DLL
    // search path. Succeeds whenever that copy loaded, even when it lacks a
    // function: callers test the pointer they are about to use.
    bool Load();
    // Unbinds, then frees the module; harmless when nothing is loaded.
    void Free();
    void Unload() { Free(); }

    // Writes a minidump of the current process (an existing file is
    // replaced) with the exception of the calling thread; the pointers are
    // read as the process's own (ClientPointers TRUE). False, traced, when
    // MiniDumpWriteDump is not bound, the path is null, or a step fails.
    bool WriteDump(const wchar_t* path, DWORD dumpType, EXCEPTION_POINTERS* pointers);
    // The same for the calling point: the dump shows the calling thread at
    // this call, as if an exception with code 0 had been raised there.
    bool WriteDumpHere(const wchar_t* path, DWORD dumpType);

    decltype(&::MiniDumpWriteDump) MiniDumpWriteDump;
    decltype(&::StackWalk64) StackWalk64;
    decltype(&::UnDecorateSymbolName) UnDecorateSymbolName;
    decltype(&::UnDecorateSymbolNameW) UnDecorateSymbolNameW;
    decltype(&::SymFunctionTableAccess64) SymFunctionTableAccess64;
    decltype(&::SymGetModuleBase64) SymGetModuleBase64;

private:
    CDbgHelpModule(const CDbgHelpModule&) = delete;
    CDbgHelpModule& operator=(const CDbgHelpModule&) = delete;
};

} // namespace dvLib
