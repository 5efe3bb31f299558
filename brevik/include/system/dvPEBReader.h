// Another process's command line and the list of modules its loader keeps,
// read out of that process's memory through its process environment block.
// Results are HRESULTs; Win32 errors come back as 0x8007xxxx.
#pragma once
#include "dvBase.h"
#include "dvHandle.h"
#include "dvModule.h"
#include "dvSystemInfo.h"
#include <atl.h>

namespace dvLib {

class CPEBReader {
    DV_DECLARE_ALLOCATORS();

public:
    CPEBReader();
    ~CPEBReader();

    // Opens the process and copies what the reads start from. A second
    // call replaces everything the first one held.
    HRESULT Open(DWORD processId);
    // An empty command line is success with the output left as it was.
    HRESULT GetCommandLine(CStringW& commandLine);
    // Adds one record per module, keyed by its base address. A walk cut
    // short by an unreadable or looping list is success with what was read.
    HRESULT GetModules(CModuleMap& modules);

private:
    CPEBReader(const CPEBReader&) = delete;
    CPEBReader& operator=(const CPEBReader&) = delete;

    typedef LONG(NTAPI* PFN_NT_WOW64_QUERY_INFORMATION_PROCESS64)(HANDLE, ULONG, PVOID, ULONG, PULONG);
    typedef LONG(NTAPI* PFN_NT_WOW64_READ_VIRTUAL_MEMORY64)(HANDLE, ULONGLONG, PVOID, ULONGLONG, PULONGLONG);

    HRESULT Read(ULONG_PTR address, void* buffer, SIZE_T size) const;
    HRESULT ReadCountedString(const BYTE* countedString, CStringW& text, bool& empty) const;

    CHandle m_hProcess;
    DWORD m_dwProcessId;
    bool m_bOpened;
    bool m_bWow64;
    // PROCESS_BASIC_INFORMATION: the PEB's address is its second field.
    ULONG_PTR m_basicInformation[6];
    // The PEB's first 40 bytes: loader data at byte 24, process parameters
    // at byte 32.
    ULONG_PTR m_pebHead[5];
    PFN_NT_QUERY_INFORMATION_PROCESS m_pfnQueryInformationProcess;
    PFN_NT_WOW64_QUERY_INFORMATION_PROCESS64 m_pfnWow64QueryInformationProcess64;
    PFN_NT_WOW64_READ_VIRTUAL_MEMORY64 m_pfnWow64ReadVirtualMemory64;
    CKernel32Module m_kernel32;
};

} // namespace dvLib
