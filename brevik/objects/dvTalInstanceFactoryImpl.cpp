// The instance factory and the three kinds of entries it keeps per class
// identifier.
#include "dvInstanceFactory.h"
#include "dvHandle.h"
#include "dvModule.h"
#include "dvObjectRepository.h"
#include "dvSplitPath.h"
#include "dvStringConvert.h"
#include "dvTalShared.h"
#include "dvTraceProvider.h"
#include <string.h>

// Creates objects by class identifier through a map of opened entries, with a count of how often
// each class was registered. A registration object on the caller's stack checks the request, makes
// the entry and compares a repeated request with the stored one. Registering and unregistering
// hold the lock exclusively; a creation holds it shared just long enough to find the entry and add
// a reference, then runs without it. A class missing from the map is looked up in the object
// repository and registered on the fly. Entries are stored only after they have opened, so a
// creation can rely on what Open set up.
DV_SOURCE_UNIT("dvTalInstanceFactoryImpl");
DV_TRACE_UNIT(0xcf1345f8, 0x9c12, 0x4777, 0xbe, 0x31, 0xd8, 0x1d, 0x54, 0x65, 0xca, 0xfa);

namespace dvLib {

namespace {

enum Message : USHORT {
    MsgInvalidRegistration = 10,
    MsgKindMismatch,
    MsgNotSame,
    MsgNotRegistered,
    MsgNullOut,
    MsgNotInRepository,
    MsgModuleNameFailed,
    MsgLoadFailed,
    MsgEntryMissing,
    MsgFactoryFailed,
    MsgPinFailed,
    MsgPathTooLong,
};

// The longest path an entry takes: its 260-character buffer with the NUL.
const int MaxPathLength = MAX_PATH - 1;

// {00000001-0000-0000-0000-000000000000}
constexpr GUID IID_IFactoryEntry = {1, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// GetKind returns these values, and Register compares them before a stored entry is cast to its
// concrete class.
enum EntryKind : ULONG { KindCreator = 1, KindFactory = 2, KindManaged = 3 };

// Cuts after the last backslash: C:\bin\a.dll gives a.dll, and a name without a backslash comes
// back whole. The result points into path and is valid no longer than it.
const wchar_t* FileNamePart(const wchar_t* path) {
    const wchar_t* slash = wcsrchr(path, L'\\');
    return slash ? slash + 1 : path;
}

// Directories and case do not count: C:\a\x.dll and D:\b\X.DLL are equal here. Callers that need
// the very same module also ask LoadsToModule.
bool SameFileName(const wchar_t* a, const wchar_t* b) { return _wcsicmp(FileNamePart(a), FileNamePart(b)) == 0; }

bool IsEmptyPath(const wchar_t* path) { return !path || !*path; }

// The name to load a module by: the handle's file name, or the given path if
// it fits the entry's buffer.
HRESULT ModuleName(HMODULE module, const wchar_t* path, CStringW& name) {
    // The handle wins when both are given, so registrations made by path pass a null handle to
    // their entry.
    if (module) {
        wchar_t buffer[MAX_PATH];
        DWORD n = ::GetModuleFileNameW(module, buffer, MAX_PATH);
        // GetModuleFileNameW returns the buffer size when it has to cut the name, so a result of
        // 260 means a truncated path and is refused like a failure. The longest name accepted has
        // 259 characters.
        if (n == 0 || n >= MAX_PATH) {
            DV_TRACE_ERROR(MsgModuleNameFailed, (const void*)module, ::GetLastError());
            return DV_E_FAIL;
        }
        name.SetString(buffer, (int)n);
        return DV_S_OK;
    }
    if (!path || wcslen(path) > (size_t)MaxPathLength) {
        DV_TRACE_ERROR(MsgPathTooLong, path);
        return DV_E_INVALIDARG;
    }
    name = path;
    return DV_S_OK;
}

// Whether loading path gives module. The extra load is given back at once,
// so that comparing leaves the module's reference count as it was.
bool LoadsToModule(const wchar_t* path, HMODULE module) {
    // Loading a file that is already in the process yields the handle it already has, so equal
    // handles mean the same loaded module.
    CModule probe;
    return probe.Load(path) && probe.GetHandle() == module;
}

} // namespace

// The entries' common interface: after the IBase slots come CreateInstance,
// Open, Close and GetKind.
struct IFactoryEntry : IBase {
    // Relies on an earlier successful Open; Register opens an entry before storing it, and
    // creations take theirs from the map.
    virtual HRESULT CreateInstance(const GUID& iid, void** out) = 0;
    virtual HRESULT Open() = 0;
    // Also runs for an entry whose Open failed, when its last reference goes, so it must cope with
    // a state that was never or only partly set up.
    virtual HRESULT Close() = 0;
    virtual ULONG GetKind() = 0;
};

namespace {

// An entry closes when its last user lets go: a creation running on a
// reference taken under the shared lock keeps the entry's module and
// factory alive even when the class is unregistered meanwhile.
template <class Derived> class CEntryImpl : public CObjectImpl<Derived, IFactoryEntry> {
public:
    void OnFinalRelease() override { static_cast<Derived*>(this)->Close(); }

    DV_BEGIN_INTERFACE_TABLE(Derived)
    DV_INTERFACE_ENTRY(IID_IFactoryEntry, IFactoryEntry)
    DV_END_INTERFACE_TABLE()
};

// Kind 1: a creator function, found by export name in a module or given
// directly.
class CCreatorEntry : public CEntryImpl<CCreatorEntry> {
public:
    // Takes either a creator or an export name with a module or path. A null path or export name
    // is stored as an empty string, and a null creator is what sends Open to the module.
    CCreatorEntry(HMODULE module, const wchar_t* path, const char* exportName, PFN_CREATE_OBJECT creator)
        : m_hGivenModule(module), m_strPath(path ? path : L""), m_strExport(exportName ? exportName : ""),
          m_pfnCreator(creator) {}

    // The creator hands over an object with a reference of its own. QueryInterface adds the
    // caller's, and the Release drops the creator's, so a refused interface does not leave the
    // object behind.
    HRESULT CreateInstance(const GUID& iid, void** out) override {
        IBase* object = m_pfnCreator();
        if (!object) return DV_E_OUTOFMEMORY;
        HRESULT hr = object->QueryInterface(iid, out);
        object->Release();
        return hr;
    }

    HRESULT Open() override { return m_pfnCreator ? PinCreatorModule() : OpenFromModule(); }
    HRESULT Close() override {
        m_module.Free();
        return DV_S_OK;
    }
    ULONG GetKind() override { return KindCreator; }

    HMODULE GetModule() const { return m_module.GetHandle(); }
    PFN_CREATE_OBJECT GetCreator() const { return m_pfnCreator; }
    const wchar_t* GetName() const { return m_strName; }

private:
    // Loads the module again by name even when a handle was given, so that the entry owns a
    // reference and does not depend on the caller keeping the module loaded. Without the export,
    // that reference is given back at once.
    HRESULT OpenFromModule() {
        HRESULT hr = ModuleName(m_hGivenModule, m_strPath, m_strName);
        if (DvFailed(hr)) return hr;
        if (!m_module.Load(m_strName)) return DV_E_FAIL;
        m_pfnCreator = reinterpret_cast<PFN_CREATE_OBJECT>(
            reinterpret_cast<void*>(m_module.GetProcAddress(m_strExport.GetString())));
        if (!m_pfnCreator) {
            m_module.Free();
            return DV_E_NOENTRYPOINT;
        }
        return DV_S_OK;
    }

    // Keeps the module that holds the creator loaded while the entry lives.
    HRESULT PinCreatorModule() {
        HMODULE module = nullptr;
        HRESULT hr = FindCreatorModule(module);
        if (DvFailed(hr)) return hr;
        // The running module and the executable are not loaded again: a reference this module held
        // on itself would keep it from unloading while the entry lives. Such an entry keeps
        // m_module empty, and GetModule returns null for it.
        if (module == ThisModule() || module == ::GetModuleHandleW(nullptr)) return DV_S_OK;
        wchar_t name[MAX_PATH];
        DWORD n = ::GetModuleFileNameW(module, name, MAX_PATH);
        // The handle found so far carries no reference. This load by full name adds the one that
        // Close gives back.
        if (n == 0 || n >= MAX_PATH || !m_module.Load(name)) {
            DV_TRACE_ERROR(MsgPinFailed, (const void*)module, ::GetLastError());
            return DV_E_FAIL;
        }
        return DV_S_OK;
    }

    // Looks GetModuleHandleExW up at run time, because a static import would keep the library from
    // loading on a system without it. The module list is the fallback for a missing function only:
    // when the function exists but finds no module, the creator is refused.
    HRESULT FindCreatorModule(HMODULE& module) {
        typedef BOOL(WINAPI * PFN_GET_MODULE_HANDLE_EX)(DWORD, LPCWSTR, HMODULE*);
        CStringW kernel32;
        CModule system;
        if (CSplitPath::GetSystemDirectory(kernel32) && AppendPath(kernel32, L"kernel32.dll") &&
            system.Load(kernel32)) {
            auto getModuleHandleEx = reinterpret_cast<PFN_GET_MODULE_HANDLE_EX>(
                reinterpret_cast<void*>(system.GetProcAddress("GetModuleHandleExW")));
            if (getModuleHandleEx) {
                // The first flag makes the call take the pointer as an address inside a module
                // instead of a name; the second leaves the module's reference count alone, so
                // nothing has to be freed here.
                const DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
                if (!getModuleHandleEx(flags, reinterpret_cast<LPCWSTR>(m_pfnCreator), &module) || !module) {
                    DV_TRACE_ERROR(MsgPinFailed, (const void*)m_pfnCreator, ::GetLastError());
                    return DV_E_INVALIDARG;
                }
                return DV_S_OK;
            }
        }
        return FindCreatorModuleByListing(module);
    }

    // Systems without GetModuleHandleExW: the module whose image holds the
    // address, from the process's module list.
    HRESULT FindCreatorModuleByListing(HMODULE& module) {
        CPsapiModule psapi;
        if (!psapi.Load() || !psapi.EnumProcessModules || !psapi.GetModuleInformation) return DV_E_MODULENOTFOUND;
        CHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, ::GetCurrentProcessId()));
        if (!process.IsValid()) return DV_E_FAIL;
        HMODULE modules[1024];
        DWORD bytes = 0;
        if (!psapi.EnumProcessModules(process, modules, sizeof modules, &bytes) || bytes == 0) return DV_E_FAIL;
        const BYTE* address = reinterpret_cast<const BYTE*>(m_pfnCreator);
        DWORD count = bytes / sizeof(HMODULE);
        // EnumProcessModules reports the bytes needed for the whole list, not those written. With
        // 1500 modules and 8-byte handles it reports 12000 bytes, giving a count of 1500 although
        // the array holds 1024; the cap keeps the loop inside the array.
        if (count > 1024) count = 1024;
        for (DWORD i = 0; i < count; ++i) {
            MODULEINFO info = {};
            // A module that cannot be queried, for instance because it was unloaded since the
            // listing, is passed over and the search goes on.
            if (!psapi.GetModuleInformation(process, modules[i], &info, sizeof info)) continue;
            const BYTE* base = static_cast<const BYTE*>(info.lpBaseOfDll);
            // The end is exclusive: an image at 0x10000000 of size 0x5000 holds addresses up to
            // 0x10004FFF, and 0x10005000 already lies outside.
            if (address >= base && address < base + info.SizeOfImage) {
                module = modules[i];
                return DV_S_OK;
            }
        }
        return DV_E_INVALIDARG;
    }

    // Borrowed from the caller and used just while opening; the reference the entry owns is in
    // m_module.
    HMODULE m_hGivenModule;
    CStringW m_strPath;
    CStringA m_strExport;
    // The name the module was loaded by. It stays empty when the creator was given directly.
    CStringW m_strName;
    PFN_CREATE_OBJECT m_pfnCreator;
    CModule m_module;
};

// Kind 2: a DLL's "GetFactory", asked once when the entry opens.
class CFactoryEntry : public CEntryImpl<CFactoryEntry> {
public:
    CFactoryEntry(HMODULE module, const wchar_t* path, const GUID& clsid)
        : m_hGivenModule(module), m_strPath(path ? path : L""), m_clsid(clsid), m_pFactory(nullptr) {}

    // m_pFactory is not null here, because Open fails when the DLL delivers no factory.
    HRESULT CreateInstance(const GUID& iid, void** out) override { return m_pFactory->CreateInstance(iid, out); }

    HRESULT Open() override {
        HRESULT hr = ModuleName(m_hGivenModule, m_strPath, m_strName);
        if (DvFailed(hr)) return hr;
        if (!m_module.Load(m_strName)) return DV_E_FAIL;
        auto getFactory =
            reinterpret_cast<PFN_GET_FACTORY>(reinterpret_cast<void*>(m_module.GetProcAddress("GetFactory")));
        if (!getFactory) {
            m_module.Free();
            return DV_E_NOENTRYPOINT;
        }
        hr = getFactory(m_clsid, &m_pFactory);
        // Success without a factory would only fail later, in a creation.
        if (DvSucceeded(hr) && !m_pFactory) hr = DV_E_NOENTRYPOINT;
        // Close drops a factory that came along with a failure code as well as the module. It runs
        // again when the entry's last reference goes and then finds no factory to release.
        if (DvFailed(hr)) {
            DV_TRACE_ERROR(MsgFactoryFailed, m_strName.GetString(), m_clsid, (ULONG)hr);
            Close();
        }
        return hr;
    }

    // The factory goes before the module, since its Release is code inside that DLL. The member is
    // cleared first, so a second Close cannot release the factory twice.
    HRESULT Close() override {
        if (IFactory* factory = m_pFactory) {
            m_pFactory = nullptr;
            factory->Release();
        }
        m_module.Free();
        return DV_S_OK;
    }
    ULONG GetKind() override { return KindFactory; }

    HMODULE GetModule() const { return m_module.GetHandle(); }
    const wchar_t* GetName() const { return m_strName; }

private:
    HMODULE m_hGivenModule;
    CStringW m_strPath;
    CStringW m_strName;
    GUID m_clsid;
    CModule m_module;
    IFactory* m_pFactory;
};

// Kind 3: a DLL reached through a module lifetime manager.
class CManagedEntry : public CEntryImpl<CManagedEntry> {
public:
    // m_strPath turns a null path into an empty one, so m_bHasPath remembers the difference for
    // Open. The entry holds its own reference to the manager until the destructor.
    CManagedEntry(const GUID& clsid, const wchar_t* path, IModuleLifetimeMgr* manager, ULONG flags)
        : m_clsid(clsid), m_strPath(path ? path : L""), m_bHasPath(path != nullptr), m_pManager(manager),
          m_nFlags(flags) {
        if (m_pManager) m_pManager->AddRef();
    }
    ~CManagedEntry() override {
        if (m_pManager) m_pManager->Release();
    }

    HRESULT CreateInstance(const GUID& iid, void** out) override {
        // Nonzero flags need the manager's longer overload; zero takes the one without a flags
        // argument.
        if (m_nFlags) return m_pManager->CreateInstance(m_strPath.GetString(), m_clsid, iid, m_nFlags, out);
        return m_pManager->CreateInstance(m_strPath.GetString(), m_clsid, iid, out);
    }
    // Checks the path and loads nothing; the path first goes to the manager in CreateInstance, so
    // a DLL that cannot be loaded shows up there and not at registration.
    HRESULT Open() override {
        if (!m_bHasPath || m_strPath.GetLength() > MaxPathLength) return DV_E_INVALIDARG;
        return DV_S_OK;
    }
    HRESULT Close() override { return DV_S_OK; }
    ULONG GetKind() override { return KindManaged; }

    IModuleLifetimeMgr* GetManager() const { return m_pManager; }
    const wchar_t* GetPath() const { return m_strPath; }

private:
    GUID m_clsid;
    CStringW m_strPath;
    bool m_bHasPath;
    IModuleLifetimeMgr* m_pManager;
    ULONG m_nFlags;
};

} // namespace

// ------------------------------------------------------------ registrations

class CInstanceFactoryImpl::CRegistration {
public:
    // Describes one request during a single Register call. The derived classes keep the caller's
    // pointers without copying strings or adding references; what must last is copied by the entry
    // that MakeEntry builds.
    virtual ~CRegistration() {}
    virtual ULONG Kind() const = 0;
    virtual bool IsValid() const = 0;
    // A new, unopened entry holding no reference.
    virtual IFactoryEntry* MakeEntry(const GUID& clsid) const = 0;
    // The stored entry must be of this registration's Kind, because the implementations cast it
    // without a check.
    virtual bool IsSame(IFactoryEntry* stored) const = 0;
};

namespace {

class CManagedRegistration : public CInstanceFactoryImpl::CRegistration {
public:
    CManagedRegistration(const wchar_t* path, IModuleLifetimeMgr* manager, ULONG flags)
        : m_path(path), m_manager(manager), m_flags(flags) {}
    ULONG Kind() const override { return KindManaged; }
    // Flags from 0 to 3 are accepted.
    bool IsValid() const override { return !IsEmptyPath(m_path) && m_manager && m_flags < 4; }
    IFactoryEntry* MakeEntry(const GUID& clsid) const override {
        return new CManagedEntry(clsid, m_path, m_manager, m_flags);
    }
    // The manager and the file name decide. Flags are not compared, so a repeated registration
    // with other flags is counted and the entry keeps its first ones.
    bool IsSame(IFactoryEntry* stored) const override {
        auto entry = static_cast<CManagedEntry*>(stored);
        return entry->GetManager() == m_manager && SameFileName(entry->GetPath(), m_path);
    }

private:
    const wchar_t* m_path;
    IModuleLifetimeMgr* m_manager;
    ULONG m_flags;
};

class CFactoryRegistration : public CInstanceFactoryImpl::CRegistration {
public:
    CFactoryRegistration(HMODULE module, const wchar_t* path) : m_module(module), m_path(path) {}
    ULONG Kind() const override { return KindFactory; }
    // A path that is not null decides alone, even if it is empty; the handle matters just when
    // there is no path.
    bool IsValid() const override { return m_path ? !IsEmptyPath(m_path) : m_module != nullptr; }
    IFactoryEntry* MakeEntry(const GUID& clsid) const override {
        return new CFactoryEntry(m_path ? nullptr : m_module, m_path, clsid);
    }
    bool IsSame(IFactoryEntry* stored) const override {
        auto entry = static_cast<CFactoryEntry*>(stored);
        if (!m_path) return entry->GetModule() == m_module;
        // The cheap name comparison comes first, so a module is loaded for the comparison only
        // when the names agree.
        return SameFileName(entry->GetName(), m_path) && LoadsToModule(m_path, entry->GetModule());
    }

private:
    HMODULE m_module;
    const wchar_t* m_path;
};

class CCreatorRegistration : public CInstanceFactoryImpl::CRegistration {
public:
    CCreatorRegistration(HMODULE module, const wchar_t* path, const char* exportName)
        : m_module(module), m_path(path), m_export(exportName), m_creator(nullptr), m_byFunction(false) {}
    // m_byFunction keeps a null creator recognizable as an invalid function registration;
    // otherwise it would look like one made by export name.
    explicit CCreatorRegistration(PFN_CREATE_OBJECT creator)
        : m_module(nullptr), m_path(nullptr), m_export(nullptr), m_creator(creator), m_byFunction(true) {}
    ULONG Kind() const override { return KindCreator; }
    bool IsValid() const override {
        if (m_byFunction) return m_creator != nullptr;
        if (!m_export) return false;
        return m_path ? !IsEmptyPath(m_path) : m_module != nullptr;
    }
    IFactoryEntry* MakeEntry(const GUID&) const override {
        return new CCreatorEntry(m_path ? nullptr : m_module, m_path, m_export, m_creator);
    }
    // A registration by function matches any creator entry with the same function pointer, also
    // one that was resolved from an export. A registration by export name must agree on the module
    // and then on the function found there, so two export names for one function count as the
    // same.
    bool IsSame(IFactoryEntry* stored) const override {
        auto entry = static_cast<CCreatorEntry*>(stored);
        if (m_byFunction) return entry->GetCreator() == m_creator;
        HMODULE module = entry->GetModule();
        // An entry whose creator lies in this module or in the executable holds no module, so
        // there is nothing to look the export up in.
        if (!module) return false;
        if (m_path) {
            if (!SameFileName(entry->GetName(), m_path) || !LoadsToModule(m_path, module)) return false;
        } else if (module != m_module) {
            return false;
        }
        return reinterpret_cast<void*>(::GetProcAddress(module, m_export)) ==
               reinterpret_cast<void*>(entry->GetCreator());
    }

private:
    HMODULE m_module;
    const wchar_t* m_path;
    const char* m_export;
    PFN_CREATE_OBJECT m_creator;
    bool m_byFunction;
};

} // namespace

// ----------------------------------------------------------------- GuidLess

bool GuidLess::operator()(const GUID& a, const GUID& b) const { return memcmp(&a, &b, sizeof(GUID)) < 0; }

// ----------------------------------------------------- CInstanceFactoryImpl

DV_IMPLEMENT_ALLOCATORS(CInstanceFactoryImpl)

CInstanceFactoryImpl::CInstanceFactoryImpl() : m_pModuleLifetimeMgr(nullptr) {}

CInstanceFactoryImpl::~CInstanceFactoryImpl() {
    // Gives back the map's references. An entry that a creation still uses closes when that
    // creation ends.
    for (auto& item : m_entries) item.second.pEntry->Release();
    m_entries.clear();
    if (m_pModuleLifetimeMgr) m_pModuleLifetimeMgr->Release();
}

HRESULT CInstanceFactoryImpl::QueryInterface(const GUID& iid, void** out) {
    return QueryInterfaceFromTable(this, GetInterfaceTable(), iid, out);
}

LONGLONG CInstanceFactoryImpl::AddRef() { return ::InterlockedIncrement64(&m_nRefCount); }

LONGLONG CInstanceFactoryImpl::Release() { return ReleaseObject(this, &m_nRefCount, &m_pModuleLifetimeMgr); }

// Returns the pointer without adding a reference.
IModuleLifetimeMgr* CInstanceFactoryImpl::GetModuleLifetimeMgr() { return m_pModuleLifetimeMgr; }

void CInstanceFactoryImpl::SetModuleLifetimeMgr(IModuleLifetimeMgr* manager) {
    ReplaceManager(&m_pModuleLifetimeMgr, manager);
}

HRESULT CInstanceFactoryImpl::AttachToModule(IModuleLifetimeMgr* manager) { return CObjectRoot::AttachToModule(manager); }

// Adds an entry for a new class or counts a repeated registration. With onlyIfAbsent, an existing
// entry is success and its count stays as it is, whatever its kind.
HRESULT CInstanceFactoryImpl::Register(const GUID& clsid, CRegistration& registration, bool onlyIfAbsent) {
    CExceptionInfo info;
    try {
        // Held through Open as well, so two threads registering the same class cannot both open an
        // entry; the second finds the first one's and is compared with it.
        CSyncLockGuard exclusive(&m_lock, INFINITE, FALSE);
        auto it = m_entries.find(clsid);
        // Another thread got here first; its entry serves.
        if (onlyIfAbsent && it != m_entries.end()) return DV_S_OK;
        if (it == m_entries.end()) {
            if (!registration.IsValid()) {
                DV_TRACE_WARNING(MsgInvalidRegistration, clsid, registration.Kind());
                return DV_E_INVALIDARG;
            }
            // The map's reference; given back when opening fails.
            IFactoryEntry* made = registration.MakeEntry(clsid);
            made->AddRef();
            CObjectPtr<IFactoryEntry> entry(made);
            HRESULT hr = entry->Open();
            if (DvFailed(hr)) return hr;
            m_entries.emplace(clsid, CMapItem{entry.Get(), 1});
            // Only now does the reference pass to the map. If emplace throws, the smart pointer
            // still owns the entry and lets it go.
            entry.Detach();
            return DV_S_OK;
        }
        CMapItem& item = it->second;
        // Must come before IsSame, which casts the stored entry to the class of the registration's
        // kind.
        if (item.pEntry->GetKind() != registration.Kind()) {
            DV_TRACE_WARNING(MsgKindMismatch, clsid, item.pEntry->GetKind(), registration.Kind());
            return DV_E_INVALIDARG;
        }
        if (!registration.IsValid()) {
            DV_TRACE_WARNING(MsgInvalidRegistration, clsid, registration.Kind());
            return DV_E_INVALIDARG;
        }
        if (!registration.IsSame(item.pEntry)) {
            DV_TRACE_WARNING(MsgNotSame, clsid, registration.Kind());
            return DV_E_INVALIDARG;
        }
        // After three matching registrations the count is 3, and the class stays in the map until
        // the third Unregister.
        ++item.nRegistrations;
        return DV_S_OK;
    }
    DV_CATCH_ALLOC_ATL(info)
    return DV_E_OUTOFMEMORY;
}

HRESULT CInstanceFactoryImpl::RegisterManagedModule(const GUID& clsid, const wchar_t* path,
                                                    IModuleLifetimeMgr* manager, ULONG flags) {
    CManagedRegistration registration(path, manager, flags);
    return Register(clsid, registration);
}

HRESULT CInstanceFactoryImpl::RegisterFactoryModule(const GUID& clsid, HMODULE module) {
    CFactoryRegistration registration(module, nullptr);
    return Register(clsid, registration);
}

HRESULT CInstanceFactoryImpl::RegisterFactoryModule(const GUID& clsid, const wchar_t* path) {
    // An empty path is invalid, never a handle registration.
    CFactoryRegistration registration(nullptr, path ? path : L"");
    return Register(clsid, registration);
}

HRESULT CInstanceFactoryImpl::RegisterCreator(const GUID& clsid, HMODULE module, const char* exportName) {
    CCreatorRegistration registration(module, nullptr, exportName);
    return Register(clsid, registration);
}

HRESULT CInstanceFactoryImpl::RegisterCreator(const GUID& clsid, const wchar_t* path, const char* exportName) {
    // As with the factory path, a null path becomes an empty one and fails IsValid.
    CCreatorRegistration registration(nullptr, path ? path : L"", exportName);
    return Register(clsid, registration);
}

HRESULT CInstanceFactoryImpl::RegisterCreator(const GUID& clsid, PFN_CREATE_OBJECT creator) {
    CCreatorRegistration registration(creator);
    return Register(clsid, registration);
}

// Takes back one registration. With a count of 2, the first call leaves 1 and the entry in place;
// the second reaches 0 and removes it.
HRESULT CInstanceFactoryImpl::Unregister(const GUID& clsid) {
    IFactoryEntry* removed = nullptr;
    {
        CSyncLockGuard exclusive(&m_lock, INFINITE, FALSE);
        auto it = m_entries.find(clsid);
        if (it == m_entries.end()) {
            DV_TRACE_WARNING(MsgNotRegistered, clsid);
            return DV_E_INVALIDARG;
        }
        if (--it->second.nRegistrations > 0) return DV_S_OK;
        // Carried out of the locked block, because the last Release may free a DLL or run a
        // factory's code, and neither should happen while the lock is held.
        removed = it->second.pEntry;
        m_entries.erase(it);
    }
    // The entry closes when the last creation running on it lets go.
    removed->Release();
    return DV_S_OK;
}

HRESULT CInstanceFactoryImpl::CreateInstance(const GUID& clsid, const GUID& iid, void** out) {
    if (!out) {
        DV_TRACE_WARNING(MsgNullOut, clsid);
        return DV_E_INVALIDARG;
    }
    *out = nullptr;
    // Runs at most twice: a miss on the first lookup registers the class from the repository, and
    // the second lookup finds it. If another thread unregistered it in between, the call fails
    // instead of trying again.
    for (int lookup = 0;; ++lookup) {
        IFactoryEntry* found = nullptr;
        {
            CSharedLockGuard shared(&m_lock, INFINITE, FALSE);
            auto it = m_entries.find(clsid);
            if (it != m_entries.end()) {
                found = it->second.pEntry;
                // The reference must be added under the lock. Unregister needs the lock
                // exclusively, so the entry cannot be removed and released between the find and
                // this line.
                found->AddRef();
            }
        }
        if (found) {
            CObjectPtr<IFactoryEntry> entry(found);
            // A creator or a DLL's factory may throw what it likes; none of
            // it leaves here.
            CExceptionInfo info;
            // Runs without the lock, so a slow creator does not hold up registrations, and one
            // that calls back into this factory does not meet a lock its own thread holds.
            try {
                return entry->CreateInstance(iid, out);
            }
            DV_CATCH_ALLOC_ATL(info)
            DV_CATCH_STD(info)
            DV_CATCH_COM(info)
            DV_CATCH_FOREIGN(info)
            *out = nullptr;
            // Whatever was thrown, the caller gets this one code and a null pointer.
            return DV_E_OUTOFMEMORY;
        }
        if (lookup > 0) {
            DV_TRACE_WARNING(MsgNotRegistered, clsid);
            return DV_E_INVALIDARG;
        }
        // Nobody registered the class: the repository may know its module,
        // which then comes through the library's own manager. Threads that
        // race here register it once between them: a registration made on
        // the fly is nobody's to unregister, so none may count twice.
        HRESULT hr =
            RegisterFromRepository(clsid, GetLibraryModuleLifetimeMgr(), GetRegistrationFlag() ? 1 : 0, true);
        if (DvFailed(hr)) {
            DV_TRACE_WARNING(MsgNotRegistered, clsid, (ULONG)hr);
            return hr;
        }
    }
}

// True also for a class that has no entry yet but is known to the repository, which is where
// CreateInstance would look next.
bool CInstanceFactoryImpl::IsRegistered(const GUID& clsid) {
    // The repository is asked after the lock is left, as a creation does.
    if (IsRegisteredHere(clsid)) return true;
    return IsObjectRegistered(clsid);
}

bool CInstanceFactoryImpl::IsRegisteredHere(const GUID& clsid) {
    CSharedLockGuard shared(&m_lock, INFINITE, FALSE);
    return m_entries.find(clsid) != m_entries.end();
}

// Counts like an ordinary registration: a repeated call raises the count and needs its own
// Unregister.
HRESULT CInstanceFactoryImpl::RegisterFromRepository(const GUID& clsid, IModuleLifetimeMgr* manager, ULONG flags) {
    return RegisterFromRepository(clsid, manager, flags, false);
}

HRESULT CInstanceFactoryImpl::RegisterFromRepository(const GUID& clsid, IModuleLifetimeMgr* manager, ULONG flags,
                                                     bool onlyIfAbsent) {
    CExceptionInfo info;
    try {
        // Has to outlive the Register call below, since the registration keeps a pointer into this
        // string; the entry makes its own copy.
        CStringW path;
        if (!GetObjectPath(clsid, path)) {
            DV_TRACE_INFO(MsgNotInRepository, clsid);
            return DV_E_INVALIDARG;
        }
        CManagedRegistration registration(path, manager, flags);
        return Register(clsid, registration, onlyIfAbsent);
    }
    DV_CATCH_ALLOC_ATL(info)
    return DV_E_OUTOFMEMORY;
}

} // namespace dvLib
