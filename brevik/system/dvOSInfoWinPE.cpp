// The Windows PE probe of COSInfo, apart from the rest of the class: it reads
// the registry, which the system layer has and foundation does not. It
// traces in the OS probe's unit.
#include "dvOSInfo.h"
#include "dvCatch.h"
#include "dvRegistry.h"
#include "dvTraceProvider.h"
#include <shlobj.h>
#include <io.h>

// {10b13f7d-445a-4297-88d0-aeed246c4cdc}
DV_TRACE_UNIT(0x10b13f7d, 0x445a, 0x4297, 0x88, 0xd0, 0xae, 0xed, 0x24, 0x6c, 0x4c, 0xdc);
DV_SOURCE_UNIT("dvOSInfoWinPE.cpp");

namespace dvLib {

namespace {

// Numbers of the OS probe's unit (dvOSInfo.cpp has the others).
enum : USHORT {
    MsgMiniNTKeyAbsent = 15,
    MsgSystemFolderUnavailable = 16,
};

bool g_winPEDone;
bool g_winPE;

} // namespace

// Windows PE has the MiniNT key; one of its own files in the system folder
// confirms it.
bool COSInfo::DetectWinPE() {
    if (g_winPEDone) return true;
    bool result = false;
    CRegistry key;
    if (key.Open(HKEY_LOCAL_MACHINE, L"System\\ControlSet001\\Control\\MiniNT", KEY_READ, FALSE)) {
        wchar_t system[MAX_PATH] = L"";
        if (SUCCEEDED(::SHGetFolderPathW(nullptr, CSIDL_SYSTEM, nullptr, SHGFP_TYPE_CURRENT, system))) {
            CExceptionInfo info;
            try {
                for (const wchar_t* name : {L"\\wpeinit.exe", L"\\FACTORY.exe", L"\\wpeutil.dll"}) {
                    CStringW path(system);
                    path += name;
                    if (::_waccess(path, 0) == 0) {
                        result = true;
                        break;
                    }
                }
            }
            DV_CATCH_ALLOC_ATL(info)
            if (info.HasException()) return false;
        } else {
            DV_TRACE_WARNING(MsgSystemFolderUnavailable);
        }
    } else {
        DV_TRACE_INFO(MsgMiniNTKeyAbsent);
    }
    g_winPE = result;
    g_winPEDone = true;
    return true;
}

bool COSInfo::IsWinPE() {
    DetectWinPE();
    return g_winPE;
}

} // namespace dvLib
