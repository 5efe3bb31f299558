// The library's entry point.
#include "dvOSInfo.h"
#include "dvTraceProvider.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        // The trace provider needs the event tracing of XP and later.
        if (dvLib::COSInfo::IsWindowsXP(true)) dvLib::trace::RegisterProvider();
        // Answers FALSE for a module with a TLS directory, as a mingw DLL has;
        // the library loads all the same.
        ::DisableThreadLibraryCalls(instance);
        break;
    case DLL_PROCESS_DETACH:
        if (dvLib::COSInfo::IsWindowsXP(true)) dvLib::trace::UnregisterProvider();
        break;
    }
    return TRUE;
}
