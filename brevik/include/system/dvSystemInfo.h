// The processes of the machine and the modules loaded in each, through
// PSAPI or Toolhelp (bound at run time), or through the process's own
// loader list. Each process is recorded with its executable's path, its
// parent's id, whether it runs under WOW64, and a map of its modules.
#pragma once
#include "dvBase.h"
#include "dvModule.h"
#include <atl.h>
#include <map>

namespace dvLib {

// One module of a process. From the loader list, handle and base are both
// the module's base address.
class CModuleRecord {
    DV_DECLARE_ALLOCATORS();

public:
    CModuleRecord();
    CModuleRecord(const CModuleRecord& other);
    virtual ~CModuleRecord();
    CModuleRecord& operator=(const CModuleRecord& other);
    CModuleRecord& operator=(CModuleRecord&& other);

    void Reset();

    HMODULE m_hModule;
    CStringW m_strPath;
    void* m_pBaseAddress;
    DWORD m_dwImageSize;
};

typedef std::map<HMODULE, CModuleRecord> CModuleMap;

// One process: the base part describes its main image, the map its other
// modules (keyed by module handle).
class CProcessRecord : public CModuleRecord {
    DV_DECLARE_ALLOCATORS();

public:
    CProcessRecord();
    CProcessRecord(const CProcessRecord& other);
    virtual ~CProcessRecord();
    CProcessRecord& operator=(const CProcessRecord& other);

    void Reset();

    DWORD m_dwProcessId;
    DWORD m_dwParentProcessId;
    BOOL m_bWow64;
    CModuleMap m_modules;
};

typedef std::map<DWORD, CProcessRecord> CProcessMap;

class CSystemInfo {
    DV_DECLARE_ALLOCATORS();

public:
    enum : DWORD {
        EnumAutomatic = 0, // PSAPI when usable, Toolhelp where PSAPI fails with nothing found
        EnumToolhelp = 1,
        EnumPsapi = 2,
    };

    CSystemInfo();
    virtual ~CSystemInfo();

    // Binds PSAPI, NTDLL and Toolhelp; true when at least one way is usable.
    BOOL Load();
    void Unload();

    DWORD GetEnumMethod() const;
    void SetEnumMethod(DWORD method);

    // Both enable SeDebugPrivilege on the calling thread for their duration.
    // A process that cannot be read is left out and makes the result false.
    BOOL EnumProcesses(CProcessMap& processes);
    BOOL GetProcess(DWORD processId, CProcessRecord& process);

    // Fills the record's module map from the target's loader list (the main
    // image included); the record's process id names the target.
    static BOOL FillModulesFromPEB(CProcessRecord& process);

    // The PSAPI way; each fails when PSAPI was not bound.
    BOOL EnumProcessesPsapi(CProcessMap& processes);
    BOOL FillProcessPsapi(DWORD processId, CProcessRecord& process);
    BOOL FillModulesPsapi(HANDLE process, CProcessRecord& record);
    BOOL FillModulePsapi(HANDLE process, HMODULE module, CModuleRecord& record);
    // The image path in the system's device form ("\Device\...").
    BOOL GetProcessImagePsapi(HANDLE process, CProcessRecord& record);

    // The Toolhelp way; each fails when Toolhelp was not bound. A filter of
    // 0 lists every process.
    BOOL EnumProcessesToolhelp(DWORD processIdFilter, CProcessMap& processes);
    BOOL FillModulesToolhelp(CProcessRecord& record);
    BOOL GetProcessToolhelp(DWORD processId, CProcessRecord& process);

private:
    CSystemInfo(const CSystemInfo&) = delete;
    CSystemInfo& operator=(const CSystemInfo&) = delete;

    BOOL PsapiBound() const;
    BOOL ToolhelpBound() const;

protected:
    // Open to subclasses, which may bind functions of their own.
    CPsapiModule m_psapi;
    CNtDllModule* m_pNtDll;
    BOOL m_bPsapiUsable;
    CToolhelpModule m_toolhelp;
    BOOL m_bToolhelpUsable;
    DWORD m_dwEnumMethod;
    CKernel32Module m_kernel32;
};

} // namespace dvLib
