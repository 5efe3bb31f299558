// A loaded DLL owned by one object, and the run-time bindings of the system
// DLLs whose functions the library calls only when they exist.
//
// A binding loads its DLL from the system folder and fills one public
// function pointer per bound function; a null pointer means the function is
// not available here, and the caller takes its own fallback. Binding is not
// all-or-nothing: Load() succeeds whenever the DLL loaded.
#pragma once
#include "dvBase.h"
#ifndef PSAPI_VERSION
#define PSAPI_VERSION 1  // the plain export names, not the K32 aliases
#endif
#include <imm.h>
#include <objbase.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <wtsapi32.h>

namespace dvLib {

class CModule {
    DV_DECLARE_ALLOCATORS();

public:
    CModule();
    // Adopts the handle: this object frees it.
    explicit CModule(HMODULE module);
    virtual ~CModule();

    HMODULE GetHandle() const;
    HMODULE* GetHandlePtr();
    BOOL IsLoaded() const;
    void Free();
    // Frees the module held, then adopts the new one.
    BOOL Attach(HMODULE module);
    CModule& operator=(HMODULE module);
    // Hands the module to the caller without freeing it.
    HMODULE Detach();

    // Free any module held, then load; on failure the object is empty.
    BOOL Load(const wchar_t* path);
    BOOL LoadEx(const wchar_t* path, DWORD flags);
    // Loads fileName from a directory written with path tokens ("%DVROOTX64%"),
    // with the DLL's own folder first in its dependencies' search. Bad
    // arguments, tokens that do not expand and joins that fail keep the module
    // held before; a failed load leaves the object empty, as LoadEx does.
    BOOL LoadFromDirectory(const wchar_t* fileName, const wchar_t* directory);

    FARPROC GetProcAddress(const char* name) const;
    FARPROC GetProcAddress(WORD ordinal) const;
    FARPROC GetProcAddress(const wchar_t* name) const;

protected:
    HMODULE m_hModule;

private:
    CModule(const CModule&) = delete;
    CModule& operator=(const CModule&) = delete;
};

// Each binding's functions, in member order, listed once: the members and
// the library's binding code are both generated from these lists.
#define DV_KERNEL32_FIELDS(X)                                                                          \
    X(SetProcessWorkingSetSize) X(AttachConsole) X(VerSetConditionMask) X(VerifyVersionInfoA)          \
    X(VerifyVersionInfoW) X(IsWow64Process) X(Wow64EnableWow64FsRedirection) X(ProcessIdToSessionId)   \
    X(WTSGetActiveConsoleSessionId) X(GetSystemWow64DirectoryW) X(GetSystemWow64DirectoryA)            \
    X(Wow64DisableWow64FsRedirection) X(Wow64RevertWow64FsRedirection) X(GetSystemTimes)               \
    X(GetProcessTimes) X(GetNativeSystemInfo) X(GetProductInfo)
// Bound only where the system is new enough to have it (see Bind).
#define DV_KERNEL32_LATE_FIELDS(X) X(SetWaitableTimerEx)
#define DV_IMM32_FIELDS(X) X(ImmDisableIME)
#define DV_OLE32_FIELDS(X) X(CoFreeUnusedLibrariesEx)
#define DV_PSAPI_FIELDS(X)                                                                               \
    X(EmptyWorkingSet) X(EnumDeviceDrivers) X(EnumPageFilesA) X(EnumPageFilesW) X(EnumProcesses)         \
    X(EnumProcessModules) X(GetDeviceDriverBaseNameA) X(GetDeviceDriverBaseNameW)                        \
    X(GetDeviceDriverFileNameA) X(GetDeviceDriverFileNameW) X(GetMappedFileNameA) X(GetMappedFileNameW)  \
    X(GetModuleBaseNameA) X(GetModuleBaseNameW) X(GetModuleFileNameExA) X(GetModuleFileNameExW)          \
    X(GetModuleInformation) X(GetPerformanceInfo) X(GetProcessImageFileNameA) X(GetProcessImageFileNameW) \
    X(GetProcessMemoryInfo) X(GetWsChanges) X(InitializeProcessForWsWatch) X(QueryWorkingSet)
#define DV_TOOLHELP_FIELDS(X)                                                                         \
    X(CreateToolhelp32Snapshot) X(Heap32First) X(Heap32ListFirst) X(Heap32ListNext) X(Heap32Next)     \
    X(Thread32First) X(Thread32Next) X(Toolhelp32ReadProcessMemory) X(Module32FirstW) X(Module32NextW) \
    X(Process32FirstW) X(Process32NextW)
#define DV_WTSAPI_FIELDS(X) X(WTSQuerySessionInformationA) X(WTSQuerySessionInformationW) X(WTSFreeMemory)
// The working-set collector's: KERNEL32 has "GetProcessMemoryInfo" itself
// only on systems that moved it there from PSAPI.
#define DV_KERNEL32_MEMORY_FIELDS(X) X(GetProcessMemoryInfo) X(GetSystemPowerStatus)
#define DV_PSAPI_MEMORY_FIELDS(X) X(GetProcessMemoryInfo)

#define DV_BOUND_MEMBER(name) decltype(&::name) name;

// The operations that every binding class has; each class adds the
// pointers it binds.
#define DV_DECLARE_BINDING(Class)                   \
    DV_DECLARE_ALLOCATORS();                        \
                                                    \
public:                                             \
    Class();                                        \
    virtual ~Class();                               \
    BOOL Bind(bool bind);                           \
    BOOL Load(const wchar_t* path);                 \
    BOOL LoadEx(const wchar_t* path, DWORD flags);  \
    void Free();                                    \
    void Unload();                                  \
    BOOL Load()

class CKernel32Module : public CModule {
    DV_DECLARE_BINDING(CKernel32Module);

    DV_KERNEL32_FIELDS(DV_BOUND_MEMBER)
    DV_KERNEL32_LATE_FIELDS(DV_BOUND_MEMBER)
};

class CImm32Module : public CModule {
    DV_DECLARE_BINDING(CImm32Module);

    DV_IMM32_FIELDS(DV_BOUND_MEMBER)
};

class COle32Module : public CModule {
    DV_DECLARE_BINDING(COle32Module);

    DV_OLE32_FIELDS(DV_BOUND_MEMBER)
};

class CPsapiModule : public CModule {
    DV_DECLARE_BINDING(CPsapiModule);

    DV_PSAPI_FIELDS(DV_BOUND_MEMBER)
};

// Toolhelp lives in KERNEL32 itself.
class CToolhelpModule : public CModule {
    DV_DECLARE_BINDING(CToolhelpModule);

    DV_TOOLHELP_FIELDS(DV_BOUND_MEMBER)
};

class CWtsApiModule : public CModule {
    DV_DECLARE_BINDING(CWtsApiModule);

    DV_WTSAPI_FIELDS(DV_BOUND_MEMBER)
};

// NTDLL's process query, declared here so that hosts need no native headers.
typedef LONG(NTAPI* PFN_NT_QUERY_INFORMATION_PROCESS)(HANDLE process, ULONG infoClass, PVOID info, ULONG length,
                                                      PULONG returned);
#define DV_NTDLL_FIELDS(X) X(NtQueryInformationProcess)

class CNtDllModule : public CModule {
    DV_DECLARE_BINDING(CNtDllModule);

    PFN_NT_QUERY_INFORMATION_PROCESS NtQueryInformationProcess;

    // The id of the process that created the given one; parent is 0 first.
    BOOL GetParentProcessId(HANDLE process, DWORD& parent);
    BOOL GetParentProcessId(DWORD processId, DWORD& parent);
};

// The memory bindings of the working-set collector. Their Load() is
// stricter than the others': TRUE only when the DLL loaded and every function
// bound. A DLL that lacks one stays loaded with the others bound.
class CKernel32MemoryModule : public CModule {
    DV_DECLARE_BINDING(CKernel32MemoryModule);

    DV_KERNEL32_MEMORY_FIELDS(DV_BOUND_MEMBER)
};

class CPsapiMemoryModule : public CModule {
    DV_DECLARE_BINDING(CPsapiMemoryModule);

    DV_PSAPI_MEMORY_FIELDS(DV_BOUND_MEMBER)
};

#undef DV_BOUND_MEMBER

} // namespace dvLib
