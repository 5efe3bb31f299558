// Loads a component DLL through the library's manager, releases its object
// and sweeps just before and just after ten idle minutes (on a set clock),
// printing a marker around each sweep. Run under Wine's loader tracing, the
// markers place the loader's own "Unloaded module" line.
#include "../fixtures/lifetime_component.h"
#include <stdio.h>

using namespace dvLib;

namespace {
volatile DWORD g_now = 1000;
DWORD WINAPI Now() { return g_now; }
}

int main() {
    wchar_t path[MAX_PATH] = L"";
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    wcscpy(wcsrchr(path, L'\\') + 1, L"lifetime_tracking.dll");
    CDllLifetimeMgrLocal::SetTickSource(&Now);
    IModuleLifetimeMgr* manager = GetLibraryModuleLifetimeMgr();
    void* object = nullptr;
    if (!manager || DvFailed(manager->CreateInstance(path, CLSID_Probe, IID_IProbe, &object)) || !object) return 2;
    static_cast<IBase*>(object)->Release();
    CDllLifetimeMgr front;
    const DWORD released = g_now;
    g_now = released + CDllRecord::IdleMilliseconds - 1;
    fprintf(stderr, "marker: sweep before ten minutes\n");
    fprintf(stderr, "marker: swept 0x%08lX\n", (unsigned long)front.FreeUnusedDlls(nullptr));
    g_now = released + CDllRecord::IdleMilliseconds + 1;
    fprintf(stderr, "marker: sweep after ten minutes\n");
    fprintf(stderr, "marker: swept 0x%08lX\n", (unsigned long)front.FreeUnusedDlls(nullptr));
    fprintf(stderr, "marker: end\n");
    return GetModuleHandleW(path) ? 1 : 0;
}
