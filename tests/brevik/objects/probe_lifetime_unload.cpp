// Loads a component DLL through the library's manager, releases its object
// and sweeps just before and just after ten idle minutes (on a set clock),
// printing a marker around each sweep. Run under Wine's loader tracing, the
// markers place the loader's own "Unloaded module" line.
#include "../../fixtures/lifetime_component.h"
#include "idle_sweep_markers.h"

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
    idle_sweep_markers::SweepAroundTenIdleMinutes(g_now, g_now);
    return GetModuleHandleW(path) ? 1 : 0;
}
