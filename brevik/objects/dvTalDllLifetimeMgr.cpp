// The front of the process-wide DLL lifetime manager.
#include "dvDllLifetimeMgr.h"
#include "dvLockGuard.h"
#include "dvCatch.h"
#include "dvTalShared.h"
#include "dvTraceProvider.h"

DV_SOURCE_UNIT("dvTalDllLifetimeMgr");
DV_TRACE_UNIT(0xc6354317, 0x7952, 0x4483, 0x86, 0x8a, 0xd1, 0x7c, 0x0e, 0xe9, 0x31, 0xcb);

namespace dvLib {

namespace {

CCriticalSection g_managerLock;
CDllLifetimeMgrLocal* volatile g_pManager = nullptr;

// Destroys the process-wide manager when the library unloads. When the whole
// process ends it is abandoned: its DLLs go with the process, and freeing
// them would run their teardown under the loader lock.
struct CManagerOwner {
    ~CManagerOwner() {
        if (tal::IsProcessEnding()) return;
        delete g_pManager;
        g_pManager = nullptr;
    }
} g_managerOwner;

} // namespace

DV_IMPLEMENT_ALLOCATORS(CDllLifetimeMgr)

CDllLifetimeMgr::CDllLifetimeMgr() {}
CDllLifetimeMgr::~CDllLifetimeMgr() {}

BOOL CDllLifetimeMgr::EnsureManager() {
    CExceptionInfo info;
    try {
        CLockGuard guard(g_managerLock);
        if (g_pManager) return TRUE;
        g_pManager = new CDllLifetimeMgrLocal();
        return TRUE;
    }
    DV_CATCH_ALLOC_ATL_AT(info, 67)
    return FALSE;
}

HRESULT CDllLifetimeMgr::CreateInstanceFromModule(HMODULE module, const GUID& clsid, const GUID& iid, bool option1,
                                                  bool option2, IModuleLifetimeMgr* unused, void** object) {
    if (!EnsureManager()) return DV_E_OUTOFMEMORY;
    return g_pManager->CreateInstanceFromModule(module, clsid, iid, option1, option2, unused, object);
}

HRESULT CDllLifetimeMgr::CreateInstance(const wchar_t* path, const GUID& clsid, const GUID& iid, bool option1,
                                        bool option2, IModuleLifetimeMgr* manager, void** object) {
    if (!EnsureManager()) return DV_E_OUTOFMEMORY;
    return g_pManager->CreateInstance(path, clsid, iid, option1, option2, manager, object);
}

HRESULT CDllLifetimeMgr::ObjectReleased(HMODULE module) {
    if (!EnsureManager()) return DV_E_OUTOFMEMORY;
    return g_pManager->ObjectReleased(module);
}

HRESULT CDllLifetimeMgr::ObjectCreated(HMODULE module) {
    if (!EnsureManager()) return DV_E_OUTOFMEMORY;
    return g_pManager->ObjectCreated(module);
}

HRESULT CDllLifetimeMgr::FreeUnusedDlls(HMODULE spare) {
    if (!EnsureManager()) return DV_E_OUTOFMEMORY;
    return g_pManager->FreeUnusedDlls(spare);
}

} // namespace dvLib
