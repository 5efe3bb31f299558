// The object repository: class ids and the module paths that implement
// them, from the settings store and from the registry below the isolation
// root, and the process's current repository.
#include "dvObjectRepository.h"
#include "dvLockGuard.h"
#include "dvSettingsClientInternal.h"
#include "dvCatch.h"
#include "dvIsolation.h"
#include "dvPathExpansion.h"
#include "dvRegistry.h"
#include "dvStringConvert.h"
#include "dvTraceProvider.h"
#include <algorithm>

DV_SOURCE_UNIT("dvObjectRepository");
// {182f5ae3-dc33-4e06-b110-86fbc2a0b81c}
DV_TRACE_UNIT(0x182f5ae3, 0xdc33, 0x4e06, 0xb1, 0x10, 0x86, 0xfb, 0xc2, 0xa0, 0xb8, 0x1c);

namespace dvLib {

namespace {

enum Message : USHORT {
    MsgStoreLoadFailed = 10,
    MsgRegistryLoadFailed,
    MsgEntrySkipped,
    MsgNotLoaded,
    MsgNotFound,
    MsgExpandFailed,
    MsgLookupWhileLoading,
    MsgLookupFailed,
};

const wchar_t kStoreKey[] = L"Druvan\\OBJID";
const wchar_t kPathValue[] = L"InProc64";
const REGSAM kRegistryAccess = KEY_READ | KEY_WOW64_32KEY;

// The capacities the settings module is asked to fill, in characters.
const DWORD NameCapacity = 40;
const DWORD PathCapacity = 260;

// Only braced GUIDs name classes: CLSIDFromString would also take a ProgID
// and answer another class's id.
bool ClassIdFromName(const wchar_t* name, GUID& clsid) {
    return CIsolation::IsGuidString(name) && SUCCEEDED(StringToGuid(name, clsid));
}

// What the settings module put into a buffer of capacity characters, as a
// C string: only when it ended the text inside the buffer. A module that
// fills the buffer without a terminator, or that answers success without
// copying, gives an entry that is skipped rather than read past its end.
bool IsTerminated(const wchar_t* buffer, DWORD capacity, DWORD answered) {
    return answered <= capacity && std::find(buffer, buffer + answered, L'\0') != buffer + answered;
}

template <class T> class CHeld {
public:
    CHeld() : m_p(nullptr) {}
    ~CHeld() {
        if (m_p) m_p->Release();
    }
    T** Out() { return &m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    CHeld(const CHeld&) = delete;
    CHeld& operator=(const CHeld&) = delete;
    T* m_p;
};

template <class Map> bool LoadFromSettingsStore(Map& classes) {
    CExceptionInfo info;
    try {
        CHeld<ISettingsManager> manager;
        HRESULT hr = settings::CreateSettingsObjectFromRoot(settings::kModuleName, 0, GetLibraryModuleLifetimeMgr(),
                                                            reinterpret_cast<void**>(manager.Out()));
        if (DvFailed(hr) || !manager) {
            DV_TRACE_INFO(MsgStoreLoadFailed, (ULONG)hr);
            return false;
        }
        CHeld<ISettingsList> list;
        hr = manager->OpenSubkeyList(kStoreKey, list.Out());
        if (DvFailed(hr) || !list) {
            DV_TRACE_INFO(MsgStoreLoadFailed, (ULONG)hr);
            return false;
        }
        DWORD count = 0;
        hr = list->GetCount(&count);
        if (DvFailed(hr)) {
            DV_TRACE_INFO(MsgStoreLoadFailed, (ULONG)hr);
            return false;
        }
        for (DWORD i = 0; i < count; ++i) {
            wchar_t name[NameCapacity + 1] = {};
            DWORD chars = NameCapacity;
            GUID clsid;
            hr = list->GetName(i, name, &chars);
            if (DvFailed(hr) || !IsTerminated(name, NameCapacity, chars) || !ClassIdFromName(name, clsid)) {
                DV_TRACE_INFO(MsgEntrySkipped, i, (ULONG)hr);
                continue;
            }
            CStringW keyName;
            keyName.Format(L"%s\\%s", kStoreKey, name);
            CHeld<ISettings> key;
            hr = manager->OpenKey(keyName, key.Out());
            if (DvFailed(hr) || !key) {
                DV_TRACE_INFO(MsgEntrySkipped, i, (ULONG)hr);
                continue;
            }
            wchar_t path[PathCapacity + 1] = {};
            chars = PathCapacity;
            hr = key->ReadString(kPathValue, path, &chars);
            if (DvFailed(hr) || !IsTerminated(path, PathCapacity, chars)) {
                DV_TRACE_INFO(MsgEntrySkipped, i, (ULONG)hr);
                continue;
            }
            classes[clsid] = path;
        }
        return true;
    }
    DV_CATCH_ALLOC_ATL(info)
    return false;
}

template <class Map> bool LoadFromRegistry(Map& classes) {
    CExceptionInfo info;
    try {
        const wchar_t* root = CIsolation::GetRegistryRoot();
        if (!root) {
            DV_TRACE_INFO(MsgRegistryLoadFailed, (ULONG)ERROR_INVALID_FUNCTION);
            return false;
        }
        CStringW objidPath(root);
        objidPath += L"\\OBJID";
        CRegistry objid;
        if (!objid.Open(HKEY_LOCAL_MACHINE, objidPath, kRegistryAccess, FALSE)) {
            DV_TRACE_INFO(MsgRegistryLoadFailed, (ULONG)objid.GetLastError());
            return false;
        }
        DWORD longest = 0;
        LONG error = ::RegQueryInfoKeyW(objid.GetHandle(), NULL, NULL, NULL, NULL, &longest, NULL, NULL, NULL,
                                        NULL, NULL, NULL);
        if (error != ERROR_SUCCESS) {
            DV_TRACE_INFO(MsgRegistryLoadFailed, (ULONG)error);
            return false;
        }
        // Up to the end of the list rather than to the count read before:
        // a class registered meanwhile under a smaller name moves the later
        // names up by one, and the last of them would be missed. Names are
        // at most 255 characters, so a longer one added meanwhile fits too.
        // The end of the list, or a key deleted meanwhile, ends the loop.
        std::vector<wchar_t> name((longest > 255 ? longest : 255) + 1);
        for (DWORD i = 0;; ++i) {
            DWORD chars = (DWORD)name.size();
            GUID clsid;
            error = objid.EnumKey(i, name.data(), &chars, NULL, NULL, NULL, NULL);
            if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA) break;
            if (error != ERROR_SUCCESS || !ClassIdFromName(name.data(), clsid)) {
                DV_TRACE_INFO(MsgEntrySkipped, i, (ULONG)error);
                continue;
            }
            CRegistry subkey;
            CStringW path;
            if (!subkey.Open(objid.GetHandle(), name.data(), kRegistryAccess, FALSE) ||
                !subkey.QueryCStringValue(kPathValue, path)) {
                DV_TRACE_INFO(MsgEntrySkipped, i, (ULONG)subkey.GetLastError());
                continue;
            }
            // The settings store's entry, read first, wins.
            classes.emplace(clsid, path);
        }
        return true;
    }
    DV_CATCH_ALLOC_ATL(info)
    return false;
}

// The library's own repository and the one in use. Both are set before any
// code of the library runs: the pointer is constant-initialised.
CObjectRepository g_staticRepository;
IObjectRepository* volatile g_currentRepository = &g_staticRepository;
volatile LONG g_registrationFlag = 1;

IObjectRepository* CurrentRepository() {
    return static_cast<IObjectRepository*>(
        ::InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&g_currentRepository), NULL, NULL));
}

} // namespace

// -------------------------------------------------------- process-wide

IObjectRepository::IObjectRepository() {}

bool IsObjectRegistered(const GUID& clsid) { return CurrentRepository()->IsRegistered(clsid); }

bool GetObjectPath(const GUID& clsid, CStringW& path) { return CurrentRepository()->GetPath(clsid, path); }

IObjectRepository* SetObjectRepository(IObjectRepository* repository) {
    IObjectRepository* installed = repository ? repository : &g_staticRepository;
    ::InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&g_currentRepository), installed);
    return installed;
}

void SetRegistrationFlag(bool flag) { ::InterlockedExchange(&g_registrationFlag, flag ? 1 : 0); }

bool GetRegistrationFlag() { return ::InterlockedCompareExchange(&g_registrationFlag, 0, 0) != 0; }

// ---------------------------------------------------- CObjectRepository

DV_IMPLEMENT_ALLOCATORS(CObjectRepository)

CObjectRepository::CObjectRepository() : m_bLoaded(false), m_nLoadsStarted(0), m_nLoadInPlace(0) {}

CObjectRepository::~CObjectRepository() {}

bool CObjectRepository::IsLoadingThread() const {
    return std::find(m_loadingThreads.begin(), m_loadingThreads.end(), ::GetCurrentThreadId()) !=
           m_loadingThreads.end();
}

bool CObjectRepository::FindLoaded(const GUID& clsid, CStringW* stored) {
    CLockGuard lock(m_lock);
    auto found = m_classes.find(clsid);
    if (found == m_classes.end()) return false;
    if (stored) *stored = found->second;
    return true;
}

// The map is never held locked while other code runs: a load makes the
// settings module's objects (the DLL lifetime manager's lock, the loader
// lock, the module's own factories, which may ask the factory or this
// repository in turn on this thread or another), and expansion calls the
// host's callback.
bool CObjectRepository::Reload() {
    const DWORD self = ::GetCurrentThreadId();
    ULONGLONG ticket;
    {
        CLockGuard lock(m_lock);
        ticket = ++m_nLoadsStarted;
        m_loadingThreads.push_back(self);
    }
    ClassMap classes;
    // Both sources, always; the store first, so that its entries win.
    const bool fromStore = LoadFromSettingsStore(classes);
    const bool fromRegistry = LoadFromRegistry(classes);
    CLockGuard lock(m_lock);
    m_loadingThreads.erase(std::find(m_loadingThreads.begin(), m_loadingThreads.end(), self));
    if (ticket > m_nLoadInPlace) {
        // The old map goes with classes, after the lock.
        m_classes.swap(classes);
        m_bLoaded = fromStore || fromRegistry;
        m_nLoadInPlace = ticket;
    }
    if (!m_bLoaded) DV_TRACE_INFO(MsgNotLoaded);
    return m_bLoaded;
}

bool CObjectRepository::Find(const GUID& clsid, CStringW* stored) {
    CExceptionInfo info;
    try {
        bool loaded;
        {
            CLockGuard lock(m_lock);
            if (IsLoadingThread()) {
                DV_TRACE_INFO(MsgLookupWhileLoading, clsid);
                auto found = m_classes.find(clsid);
                if (found == m_classes.end()) return false;
                if (stored) *stored = found->second;
                return true;
            }
            loaded = m_bLoaded;
        }
        if (loaded) {
            if (FindLoaded(clsid, stored)) return true;
        } else {
            if (!Reload()) return false;
            if (FindLoaded(clsid, stored)) return true;
        }
        // A miss reloads both sources once: the class may have been
        // registered since.
        if (!Reload()) return false;
        if (FindLoaded(clsid, stored)) return true;
        DV_TRACE_INFO(MsgNotFound, clsid);
        return false;
    }
    DV_CATCH_ALLOC_ATL(info)
    return false;
}

bool CObjectRepository::IsRegistered(const GUID& clsid) { return Find(clsid, nullptr); }

bool CObjectRepository::GetPath(const GUID& clsid, CStringW& path) {
    CExceptionInfo info;
    try {
        CStringW stored, expanded;
        if (!Find(clsid, &stored)) return false;
        if (!CPathExpansion::Expand(stored, expanded)) {
            DV_TRACE_WARNING(MsgExpandFailed, clsid, stored.GetString());
            return false;
        }
        path = expanded;
        return true;
    }
    DV_CATCH_ALLOC_ATL(info)
    DV_TRACE_WARNING(MsgLookupFailed, clsid);
    return false;
}

} // namespace dvLib
