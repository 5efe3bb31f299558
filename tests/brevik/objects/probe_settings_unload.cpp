// Loads the stand-in settings module from the "%DVROOTX64%" folder through
// the library's manager, uses a manager, a key and a list, releases them and
// sweeps one millisecond before and one after ten idle minutes (on a set
// clock), printing the module's own object count and a marker around each
// sweep. Run under Wine's loader tracing, the markers place the loader's
// own "Unloaded module" line.
#include "dvInstalledApps.h"
#include "idle_sweep_markers.h"
#include "settings_store.h"

using namespace dvLib;

namespace {
volatile DWORD g_now = 1000;
DWORD WINAPI Now() { return g_now; }
}

int main() {
    settings_store::Store store;
    CPathExpansion::SetCallback(settings_store::RootIsStandInFolder);
    wchar_t path[MAX_PATH];
    size_t size = sizeof path;
    if (!GetRootX64Path(path, &size) || wcslen(path) + 11 > MAX_PATH) return 2;
    wcscat(path, L"\\dvSet.dll");
    CDllLifetimeMgrLocal::SetTickSource(&Now);
    IModuleLifetimeMgr* library = GetLibraryModuleLifetimeMgr();
    void* made = nullptr;
    if (!library || DvFailed(library->CreateInstance(path, CLSID_SettingsManager, IID_ISettingsManager, 3, &made)) ||
        !made)
        return 3;
    ISettingsManager* manager = static_cast<ISettingsManager*>(made);
    ISettings* key = nullptr;
    ISettingsList* list = nullptr;
    if (DvFailed(manager->OpenKey(L"Probe", &key)) || DvFailed(key->WriteDWORD(L"Value", 1)) ||
        DvFailed(manager->OpenSubkeyList(L"", &list)))
        return 4;
    manager->Release();
    key->Release();
    list->Release();
    auto count = reinterpret_cast<PFN_GET_OBJECT_COUNT>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(path), "GetObjectCount")));
    fprintf(stderr, "marker: objects %lu\n", count ? (unsigned long)count() : 99ul);

    idle_sweep_markers::SweepAroundTenIdleMinutes(g_now, g_now);
    CPathExpansion::SetCallback(NULL);
    return GetModuleHandleW(path) ? 1 : 0;
}
