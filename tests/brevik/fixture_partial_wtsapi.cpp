// A DLL with some of WTSAPI32's exports and not others, and one export
// known only by ordinal: bindings must bind what is there.
#include <windows.h>

extern "C" {

BOOL WINAPI FixtureQuerySessionInformationW(HANDLE, DWORD, int, LPWSTR* buffer, DWORD* bytes) {
    *buffer = nullptr;
    *bytes = 0;
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

void WINAPI FixtureFreeMemory(PVOID) {}

int WINAPI FixtureOrdinalOnly() { return 4711; }

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
}
