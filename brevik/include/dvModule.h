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

    FARPROC GetProcAddress(const char* name) const;
    FARPROC GetProcAddress(WORD ordinal) const;
    FARPROC GetProcAddress(const wchar_t* name) const;

protected:
    HMODULE m_hModule;

private:
    CModule(const CModule&) = delete;
    CModule& operator=(const CModule&) = delete;
};

#define DV_BOUND(name) decltype(&::name) name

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

    DV_BOUND(SetProcessWorkingSetSize);
    DV_BOUND(AttachConsole);
    DV_BOUND(VerSetConditionMask);
    DV_BOUND(VerifyVersionInfoA);
    DV_BOUND(VerifyVersionInfoW);
    DV_BOUND(IsWow64Process);
    DV_BOUND(Wow64EnableWow64FsRedirection);
    DV_BOUND(ProcessIdToSessionId);
    DV_BOUND(WTSGetActiveConsoleSessionId);
    DV_BOUND(GetSystemWow64DirectoryW);
    DV_BOUND(GetSystemWow64DirectoryA);
    DV_BOUND(Wow64DisableWow64FsRedirection);
    DV_BOUND(Wow64RevertWow64FsRedirection);
    DV_BOUND(GetSystemTimes);
    DV_BOUND(GetProcessTimes);
    DV_BOUND(GetNativeSystemInfo);
    DV_BOUND(GetProductInfo);
    DV_BOUND(SetWaitableTimerEx);
};

class CImm32Module : public CModule {
    DV_DECLARE_BINDING(CImm32Module);

    DV_BOUND(ImmDisableIME);
};

class COle32Module : public CModule {
    DV_DECLARE_BINDING(COle32Module);

    DV_BOUND(CoFreeUnusedLibrariesEx);
};

class CPsapiModule : public CModule {
    DV_DECLARE_BINDING(CPsapiModule);

    DV_BOUND(EmptyWorkingSet);
    DV_BOUND(EnumDeviceDrivers);
    DV_BOUND(EnumPageFilesA);
    DV_BOUND(EnumPageFilesW);
    DV_BOUND(EnumProcesses);
    DV_BOUND(EnumProcessModules);
    DV_BOUND(GetDeviceDriverBaseNameA);
    DV_BOUND(GetDeviceDriverBaseNameW);
    DV_BOUND(GetDeviceDriverFileNameA);
    DV_BOUND(GetDeviceDriverFileNameW);
    DV_BOUND(GetMappedFileNameA);
    DV_BOUND(GetMappedFileNameW);
    DV_BOUND(GetModuleBaseNameA);
    DV_BOUND(GetModuleBaseNameW);
    DV_BOUND(GetModuleFileNameExA);
    DV_BOUND(GetModuleFileNameExW);
    DV_BOUND(GetModuleInformation);
    DV_BOUND(GetPerformanceInfo);
    DV_BOUND(GetProcessImageFileNameA);
    DV_BOUND(GetProcessImageFileNameW);
    DV_BOUND(GetProcessMemoryInfo);
    DV_BOUND(GetWsChanges);
    DV_BOUND(InitializeProcessForWsWatch);
    DV_BOUND(QueryWorkingSet);
};

// Toolhelp lives in KERNEL32 itself.
class CToolhelpModule : public CModule {
    DV_DECLARE_BINDING(CToolhelpModule);

    DV_BOUND(CreateToolhelp32Snapshot);
    DV_BOUND(Heap32First);
    DV_BOUND(Heap32ListFirst);
    DV_BOUND(Heap32ListNext);
    DV_BOUND(Heap32Next);
    DV_BOUND(Thread32First);
    DV_BOUND(Thread32Next);
    DV_BOUND(Toolhelp32ReadProcessMemory);
    DV_BOUND(Module32FirstW);
    DV_BOUND(Module32NextW);
    DV_BOUND(Process32FirstW);
    DV_BOUND(Process32NextW);
};

class CWtsApiModule : public CModule {
    DV_DECLARE_BINDING(CWtsApiModule);

    DV_BOUND(WTSQuerySessionInformationA);
    DV_BOUND(WTSQuerySessionInformationW);
    DV_BOUND(WTSFreeMemory);
};

#undef DV_BOUND

} // namespace dvLib
