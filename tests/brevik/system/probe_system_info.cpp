// Lists processes with CSystemInfo in each enumeration method and prints,
// per method, what came of it: "method M get G own O list L self S", where G
// is GetProcess's result for this process, O whether the record names this
// program's own file, L whether EnumProcesses's map holds anything and S
// whether this process is in it. The first lines say whether PSAPI.DLL could
// be loaded at all and whether the library sees Windows 2000: tests run this
// program under names for which PSAPI is hidden or that version reported.
#include "dvOSInfo.h"
#include "dvSystemInfo.h"
#include <stdio.h>
#include <wchar.h>

int main() {
    using namespace dvLib;
    HMODULE psapi = LoadLibraryW(L"psapi.dll");
    printf("psapi %d\n", psapi != nullptr);
    if (psapi) FreeLibrary(psapi);
    printf("win2k %d\n", dvLib::COSInfo::IsWindows2000(false));
    wchar_t own[MAX_PATH];
    GetModuleFileNameW(nullptr, own, MAX_PATH);
    const DWORD self = GetCurrentProcessId();

    CSystemInfo info;
    printf("load %d\n", info.Load());
    for (DWORD method : {CSystemInfo::EnumAutomatic, CSystemInfo::EnumToolhelp, CSystemInfo::EnumPsapi}) {
        info.SetEnumMethod(method);
        CProcessRecord record;
        BOOL got = info.GetProcess(self, record);
        CProcessMap processes;
        info.EnumProcesses(processes);
        printf("method %lu get %d own %d list %d self %d\n", method, got, !_wcsicmp(record.m_strPath, own),
               processes.size() > 0, (int)processes.count(self));
    }
    return 0;
}
