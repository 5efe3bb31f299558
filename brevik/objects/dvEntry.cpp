// The library's entry point.
#include "dvTraceProvider.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        dvLib::trace::RegisterProvider();
        // Answers FALSE for a module with a TLS directory, as a mingw DLL has;
        // the library loads all the same.
        ::DisableThreadLibraryCalls(instance);
        break;
    case DLL_PROCESS_DETACH:
        dvLib::trace::UnregisterProvider();
        break;
    }
    return TRUE;
}
