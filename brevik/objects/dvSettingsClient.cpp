// Settings clients: objects that load and save themselves through the
// settings module's manager, the helpers that make the module's objects and
// look for the module, its device and its terminate event, and the shared
// components' version.
#include "dvSettingsClient.h"
#include "dvLockGuard.h"
#include "dvSettingsClientInternal.h"
#include "dvCatch.h"
#include "dvHandle.h"
#include "dvInstalledApps.h"
#include "dvIsolation.h"
#include "dvKernelSync.h"
#include "dvRegistry.h"
#include "dvTraceProvider.h"

DV_SOURCE_UNIT("dvSettingsClient");
// {d8470a93-4b7a-492f-8bb5-898f47aa8879}
DV_TRACE_UNIT(0xd8470a93, 0x4b7a, 0x492f, 0x8b, 0xb5, 0x89, 0x8f, 0x47, 0xaa, 0x88, 0x79);

namespace dvLib {

namespace {

enum Message : USHORT {
    MsgNullArgument = 10,
    MsgNoRootFolder,
    MsgPathTooLong,
    MsgNoManager,
    MsgWriteFailed,
    MsgReadFailed,
    MsgNotIsolated,
    MsgNoDevice,
    MsgNoModule,
    MsgNoTerminateEvent,
    MsgNoVersion,
    MsgRootNotAbsolute,
    MsgModuleNameOutside,
};

// Both option bits of the module lifetime manager: every object of the
// settings module is made with them.
const ULONG BothOptions = 3;

const wchar_t kTerminateEvent[] = L"dvSetMgr_Terminate_Lock";

HRESULT CreateFromRoot(const wchar_t* moduleName, const GUID& clsid, const GUID& iid, ULONG flags,
                       IModuleLifetimeMgr* manager, void** out) {
    CExceptionInfo info;
    try {
        CStringW path;
        HRESULT hr = settings::ModulePathFromRoot(moduleName, path);
        if (DvFailed(hr)) return hr;
        return settings::CreateObjectFromModule(path, clsid, iid, flags | BothOptions, manager, out);
    }
    DV_CATCH_ALLOC_ATL(info)
    return DV_E_OUTOFMEMORY;
}

IModuleLifetimeMgr* ManagerOrLibrarys(IModuleLifetimeMgr* manager) {
    return manager ? manager : GetLibraryModuleLifetimeMgr();
}

} // namespace

// ------------------------------------------------------- creation helpers

namespace settings {

const wchar_t kModuleName[] = L"dvSet.dll";

HRESULT CreateObjectFromModule(const wchar_t* path, const GUID& clsid, const GUID& iid, ULONG flags,
                               IModuleLifetimeMgr* manager, void** out) {
    if (!path || !manager || !out) {
        DV_TRACE_ERROR(MsgNullArgument, path, (const void*)manager, (const void*)out);
        return DV_E_INVALIDARG;
    }
    // Out only: what the caller left there is not ours to release.
    *out = nullptr;
    return manager->CreateInstance(path, clsid, iid, flags, out);
}

HRESULT ModulePathFromRoot(const wchar_t* moduleName, CStringW& path) {
    if (!moduleName) {
        DV_TRACE_ERROR(MsgNullArgument, moduleName);
        return DV_E_INVALIDARG;
    }
    wchar_t root[MAX_PATH + 1];
    size_t size = sizeof root;
    if (!GetRootX64Path(root, &size)) {
        DV_TRACE_ERROR(MsgNoRootFolder);
        return DV_E_MODULENOTFOUND;
    }
    // Anything but a full path would be searched for from the current
    // folder, where anyone may have put a module of that name.
    const bool absolute = (iswalpha(root[0]) && root[1] == L':' && root[2] == L'\\') ||
                          (root[0] == L'\\' && root[1] == L'\\');
    if (!absolute) {
        DV_TRACE_ERROR(MsgRootNotAbsolute, root);
        return DV_E_MODULENOTFOUND;
    }
    // Nor may the name lead out of the installation's folder.
    if (wcschr(moduleName, L':') || moduleName[0] == L'\\' || moduleName[0] == L'/' ||
        wcsstr(moduleName, L"..")) {
        DV_TRACE_ERROR(MsgModuleNameOutside, moduleName);
        return DV_E_INVALIDARG;
    }
    size_t length = wcslen(root);
    const bool addBackslash = length == 0 || root[length - 1] != L'\\';
    if (length + (addBackslash ? 1 : 0) + wcslen(moduleName) >= MAX_PATH) {
        DV_TRACE_ERROR(MsgPathTooLong, root, moduleName);
        return DV_E_PATHTOOLONG;
    }
    path = root;
    if (addBackslash) path += L'\\';
    path += moduleName;
    return DV_S_OK;
}

HRESULT CreateSettingsObject(const wchar_t* path, ULONG flags, IModuleLifetimeMgr* manager, void** out) {
    return CreateObjectFromModule(path, CLSID_SettingsManager, IID_ISettingsManager, flags | BothOptions, manager,
                                  out);
}

HRESULT CreateSettingsObjectFromRoot(const wchar_t* moduleName, ULONG flags, IModuleLifetimeMgr* manager,
                                     void** out) {
    return CreateFromRoot(moduleName, CLSID_SettingsManager, IID_ISettingsManager, flags, manager, out);
}

HRESULT CreateSecondSettingsObject(const wchar_t* path, ULONG flags, IModuleLifetimeMgr* manager, void** out) {
    return CreateObjectFromModule(path, CLSID_SettingsSecondClass, IID_ISettingsManager, flags | BothOptions,
                                  manager, out);
}

HRESULT CreateSecondSettingsObjectFromRoot(const wchar_t* moduleName, ULONG flags, IModuleLifetimeMgr* manager,
                                           void** out) {
    return CreateFromRoot(moduleName, CLSID_SettingsSecondClass, IID_ISettingsManager, flags, manager, out);
}

HRESULT CreateSecondSettingsObjectFromRoot(IModuleLifetimeMgr* manager, void** out) {
    return CreateSecondSettingsObjectFromRoot(kModuleName, 0, ManagerOrLibrarys(manager), out);
}

HRESULT CreateThirdSettingsObject(const wchar_t* path, ULONG flags, IModuleLifetimeMgr* manager, void** out) {
    return CreateObjectFromModule(path, CLSID_SettingsThirdClass, IID_SettingsThirdClass, flags | BothOptions,
                                  manager, out);
}

HRESULT CreateThirdSettingsObjectFromRoot(const wchar_t* moduleName, ULONG flags, IModuleLifetimeMgr* manager,
                                          void** out) {
    return CreateFromRoot(moduleName, CLSID_SettingsThirdClass, IID_SettingsThirdClass, flags, manager, out);
}

HRESULT CreateThirdSettingsObjectFromRoot(IModuleLifetimeMgr* manager, void** out) {
    return CreateThirdSettingsObjectFromRoot(kModuleName, 0, ManagerOrLibrarys(manager), out);
}

HRESULT CreateSettingsManager(ISettingsManager** out) {
    return CreateSettingsObjectFromRoot(kModuleName, 0, GetLibraryModuleLifetimeMgr(), reinterpret_cast<void**>(out));
}

// ------------------------------------------------------ presence helpers

bool IsSettingsServicePresent() {
    CExceptionInfo info;
    try {
        const wchar_t* silo = CIsolation::GetSilo();
        if (!silo) {
            DV_TRACE_INFO(MsgNotIsolated);
            return false;
        }
        CStringW device;
        device.Format(L"\\\\.\\dvSet_%s", silo);
        CHandle opened(::CreateFileW(device, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                     OPEN_EXISTING, 0, NULL));
        if (opened.IsValid()) return true;
        DV_TRACE_INFO(MsgNoDevice, device.GetString(), ::GetLastError());
        return false;
    }
    DV_CATCH_ALLOC_ATL(info)
    return false;
}

bool IsSettingsModulePresent() {
    CExceptionInfo info;
    try {
        CStringW path;
        if (!CInstalledApps::GetRootDirectory(path)) {
            DV_TRACE_INFO(MsgNoRootFolder);
            return false;
        }
        int length = path.GetLength();
        while (length > 0 && path[length - 1] == L'\\') --length;
        path.Truncate(length);
        path += L'\\';
        path += kModuleName;
        if (::GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) return true;
        DV_TRACE_INFO(MsgNoModule, path.GetString(), ::GetLastError());
        return false;
    }
    DV_CATCH_ALLOC_ATL(info)
    return false;
}

bool SignalSettingsManagerTerminate() {
    CEvent terminate;
    if (!terminate.Open(EVENT_MODIFY_STATE, FALSE, kTerminateEvent, TRUE, TRUE)) {
        const DWORD error = ::GetLastError();
        DV_TRACE_WARNING(MsgNoTerminateEvent, error);
        ::SetLastError(error);
        return false;
    }
    return terminate.Set() != FALSE;
}

} // namespace settings

// --------------------------------------------------------- CSettingsClient

DV_IMPLEMENT_ALLOCATORS(CSettingsClient)

CSettingsClient::CSettingsClient() : m_pSettingsManager(nullptr) {}

CSettingsClient::~CSettingsClient() {
    if (ISettingsManager* manager = m_pSettingsManager) {
        m_pSettingsManager = nullptr;
        manager->Release();
    }
}

bool CSettingsClient::Save(CArchive& archive) {
    CLockGuard lock(GetLock());
    HRESULT hr = WriteSettings(&archive, nullptr, 0);
    if (hr == 0) return true;
    DV_TRACE_WARNING(MsgWriteFailed, (ULONG)hr);
    return false;
}

bool CSettingsClient::Load(CArchive& archive) {
    CLockGuard lock(GetLock());
    HRESULT hr = ReadSettings(&archive, nullptr, 0);
    if (hr != 0) DV_TRACE_WARNING(MsgReadFailed, (ULONG)hr);
    return true;
}

ISettingsManager* CSettingsClient::GetSettingsManager() {
    CLockGuard lock(GetLock());
    if (!m_pSettingsManager) {
        HRESULT hr = settings::CreateSettingsManager(&m_pSettingsManager);
        if (DvFailed(hr) || !m_pSettingsManager) DV_TRACE_WARNING(MsgNoManager, (ULONG)hr);
    }
    return m_pSettingsManager;
}

HRESULT CSettingsClient::LoadFromSettings(ULONG_PTR argument) {
    CLockGuard lock(GetLock());
    ISettingsManager* manager = GetSettingsManager();
    if (!manager) return 1;
    manager->AddRef();
    HRESULT hr = ReadSettings(nullptr, manager, argument);
    if (hr != 0) DV_TRACE_WARNING(MsgReadFailed, (ULONG)hr);
    manager->Release();
    return hr;
}

HRESULT CSettingsClient::SaveToSettings(ULONG_PTR argument) {
    CLockGuard lock(GetLock());
    ISettingsManager* manager = GetSettingsManager();
    if (!manager) return 1;
    manager->AddRef();
    HRESULT hr = WriteSettings(nullptr, manager, argument);
    if (hr != 0) DV_TRACE_WARNING(MsgWriteFailed, (ULONG)hr);
    manager->Release();
    return hr;
}

// ------------------------------------------------------------ the version

bool GetDruvanVersion(CStringW& version) {
    CExceptionInfo info;
    try {
        const wchar_t* root = CIsolation::GetRegistryRoot();
        if (!root) {
            DV_TRACE_INFO(MsgNotIsolated);
            return false;
        }
        CStringW path(root);
        path += L"\\Druvan";
        CRegistry key;
        CStringW read;
        if (!key.Open(HKEY_LOCAL_MACHINE, path, KEY_READ, FALSE) || !key.QueryCStringValue(L"Version", read)) {
            DV_TRACE_WARNING(MsgNoVersion, path.GetString(), key.GetLastError());
            return false;
        }
        version = read;
        return true;
    }
    DV_CATCH_ALLOC_ATL(info)
    return false;
}

} // namespace dvLib
