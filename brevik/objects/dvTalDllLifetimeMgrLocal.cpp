// The DLL lifetime manager and its per-DLL records.
#include "dvDllLifetimeMgr.h"
#include "dvCatch.h"
#include "dvModule.h"
#include "dvTalShared.h"
#include "dvTraceProvider.h"
#include <memory>

DV_SOURCE_UNIT("dvTalDllLifetimeMgrLocal");
DV_TRACE_UNIT(0x818e999d, 0x15b2, 0x48a8, 0x9a, 0x30, 0xd0, 0xbc, 0x67, 0x99, 0x30, 0x06);

namespace dvLib {

namespace {

enum Message : USHORT {
    MsgUseCountBelowZero = 10,
    MsgLoadFailed,
    MsgEntryMissing,
    MsgPathWithoutRecord,
    MsgNullFactory,
    MsgCreated,
    MsgCreateFailed,
    MsgUnknownModule,
    MsgNestedSweep,
    MsgDllFreed,
    MsgRecordForgotten,
    MsgModuleNameFailed,
    MsgSweepFailed,
};

PFN_TICK_SOURCE volatile s_pfnTickSource = &::GetTickCount;

} // namespace

namespace tal {

void GetModuleFileNameText(HMODULE module, CStringW& name) {
    name.Empty();
    for (DWORD size = MAX_PATH;; size += MAX_PATH) {
        DWORD n = ::GetModuleFileNameW(module, name.GetBuffer((int)size), size);
        if (n == 0) {
            name.ReleaseBuffer(0);
            return;
        }
        if (n < size) {
            name.ReleaseBuffer((int)n);
            return;
        }
        name.ReleaseBuffer(0);
    }
}

} // namespace tal

using namespace tal;

// ------------------------------------------------------------- CDllRecord

DV_IMPLEMENT_ALLOCATORS(CDllRecord)

CDllRecord::CDllRecord(HMODULE module, const wchar_t* path, PFN_GET_FACTORY getFactory,
                       PFN_GET_OBJECT_COUNT getObjectCount)
    : m_hModule(module), m_strPath(path ? path : L""), m_pfnGetFactory(getFactory),
      m_pfnGetObjectCount(getObjectCount), m_bCounting(true), m_nUseCount(0), m_dwLastRelease(0),
      m_pCreations(nullptr) {}

CDllRecord::~CDllRecord() {}

ULONG CDllRecord::GetObjectCount() {
    {
        CScopedLock guard(&m_lock, INFINITE, FALSE);
        if (m_bCounting) return (ULONG)m_nUseCount;
    }
    // The DLL's own answer, asked without our lock held.
    return m_pfnGetObjectCount();
}

CDllRecord::CCreation* CDllRecord::FindCreation() {
    if (!m_pCreations) return nullptr;
    const DWORD self = ::GetCurrentThreadId();
    for (CCreation* creation = m_pCreations; creation; creation = creation->m_pNext)
        if (creation->m_dwThread == self) return creation;
    return nullptr;
}

LONG CDllRecord::ObjectCreated() {
    CScopedLock guard(&m_lock, INFINITE, FALSE);
    if (CCreation* creation = FindCreation()) {
        ++creation->m_nBirths;
        return m_nUseCount;
    }
    if (m_bCounting) ++m_nUseCount;
    m_dwLastRelease = 0;
    return m_nUseCount;
}

LONG CDllRecord::ObjectReleased() {
    CScopedLock guard(&m_lock, INFINITE, FALSE);
    if (CCreation* creation = FindCreation()) {
        ++creation->m_nDeaths;
        return m_nUseCount;
    }
    if (!m_bCounting) return m_nUseCount;
    if (m_nUseCount <= 0) {
        // A death without a counted birth: storing it would hide the next
        // object from the count, and a DLL could go while that object lives.
        DV_TRACE_ERROR(MsgUseCountBelowZero, m_strPath.GetString(), m_nUseCount - 1);
        return m_nUseCount;
    }
    if (--m_nUseCount == 0) {
        DWORD now = CDllLifetimeMgrLocal::GetTick();
        // 0 means "not idle", so a release at tick 0 is kept as 1.
        m_dwLastRelease = now ? now : 1;
    }
    return m_nUseCount;
}

CDllRecord::CCreation::CCreation(CDllRecord& record)
    : m_record(record), m_dwThread(::GetCurrentThreadId()), m_nBirths(0), m_nDeaths(0), m_bLinked(true) {
    CScopedLock guard(&m_record.m_lock, INFINITE, FALSE);
    m_pNext = m_record.m_pCreations;
    m_record.m_pCreations = this;
}

CDllRecord::CCreation::~CCreation() {
    if (!m_bLinked) return;
    CScopedLock guard(&m_record.m_lock, INFINITE, FALSE);
    Unlink();
}

void CDllRecord::CCreation::Unlink() {
    for (CCreation** link = &m_record.m_pCreations; *link; link = &(*link)->m_pNext) {
        if (*link == this) {
            *link = m_pNext;
            break;
        }
    }
    m_bLinked = false;
}

void CDllRecord::CCreation::Finish(bool made) {
    CScopedLock guard(&m_record.m_lock, INFINITE, FALSE);
    Unlink();
    // Deaths beyond the reported births were of objects nobody counted (made
    // with SetModuleLifetimeMgr and released inside the call); the object
    // handed out is one of the reported births, or else is counted here.
    LONG alive = m_nBirths > m_nDeaths ? m_nBirths - m_nDeaths : 0;
    if (made && m_nBirths <= m_nDeaths) ++alive;
    if (alive == 0) return;
    if (m_record.m_bCounting) m_record.m_nUseCount += alive;
    m_record.m_dwLastRelease = 0;
}

void CDllRecord::StopCounting() {
    CScopedLock guard(&m_lock, INFINITE, FALSE);
    m_bCounting = false;
}

bool CDllRecord::IsCounting() {
    CScopedLock guard(&m_lock, INFINITE, FALSE);
    return m_bCounting;
}

LONG CDllRecord::GetUseCount() {
    CScopedLock guard(&m_lock, INFINITE, FALSE);
    return m_nUseCount;
}

DWORD CDllRecord::GetLastReleaseTick() {
    CScopedLock guard(&m_lock, INFINITE, FALSE);
    return m_dwLastRelease;
}

bool CDllRecord::IsIdle(DWORD now) {
    DWORD last = GetLastReleaseTick();
    // The elapsed time in wrapping arithmetic: a release shortly before the
    // counter wraps is not taken for an old one.
    if (last == 0 || (DWORD)(now - last) <= IdleMilliseconds) return false;
    if (GetObjectCount() != 0) return false;
    // The DLL's own count as well: an object the record missed must not
    // find its code gone. (Without counting, that was the answer above.)
    return !IsCounting() || m_pfnGetObjectCount() == 0;
}

// ------------------------------------------------- the manager's lock scopes

// The manager calls DLL code (loading, "GetObjectCount", factories, FreeLibrary
// and so the DLL's teardown) with its lock held exclusively; an object
// released or created from there reports back on the same thread. The
// reader/writer lock is not recursive, so the owning thread passes through.
class CManagerExclusiveScope {
public:
    explicit CManagerExclusiveScope(CDllLifetimeMgrLocal& manager) : m_manager(manager) {
        DWORD self = ::GetCurrentThreadId();
        if (m_manager.m_dwExclusiveOwner == self) {
            ++m_manager.m_nExclusiveDepth;
            return;
        }
        m_manager.m_lock.LockExclusive(INFINITE, FALSE);
        m_manager.m_dwExclusiveOwner = self;
        m_manager.m_nExclusiveDepth = 1;
    }
    ~CManagerExclusiveScope() {
        if (--m_manager.m_nExclusiveDepth == 0) {
            m_manager.m_dwExclusiveOwner = 0;
            m_manager.m_lock.UnlockExclusive();
        }
    }

private:
    CManagerExclusiveScope(const CManagerExclusiveScope&) = delete;
    CManagerExclusiveScope& operator=(const CManagerExclusiveScope&) = delete;
    CDllLifetimeMgrLocal& m_manager;
};

// Shared access; nothing to take when this thread holds the lock exclusively.
class CManagerSharedScope {
public:
    explicit CManagerSharedScope(CDllLifetimeMgrLocal& manager)
        : m_manager(manager), m_bLocked(manager.m_dwExclusiveOwner != ::GetCurrentThreadId()) {
        if (m_bLocked) m_manager.m_lock.LockShared(INFINITE, FALSE);
    }
    ~CManagerSharedScope() {
        if (m_bLocked) m_manager.m_lock.UnlockShared();
    }

private:
    CManagerSharedScope(const CManagerSharedScope&) = delete;
    CManagerSharedScope& operator=(const CManagerSharedScope&) = delete;
    CDllLifetimeMgrLocal& m_manager;
    bool m_bLocked;
};

// --------------------------------------------------- CDllLifetimeMgrLocal

DV_IMPLEMENT_ALLOCATORS(CDllLifetimeMgrLocal)

CDllLifetimeMgrLocal::CDllLifetimeMgrLocal()
    : m_nBusy(0), m_dwExclusiveOwner(0), m_nExclusiveDepth(0), m_dwSweepingThread(0) {}

CDllLifetimeMgrLocal::~CDllLifetimeMgrLocal() {
    m_nBusy = 0;
    // At process end the loader lock is held and the DLLs go with the
    // process: neither call into them nor free them.
    if (!IsProcessEnding()) FreeUnusedDlls(nullptr);
    ForgetRecords();
}

void CDllLifetimeMgrLocal::ForgetRecords() {
    for (auto& item : m_records) {
        if (!item.second) continue;
        DV_TRACE_INFO(MsgRecordForgotten, item.second->GetPath(), item.second->GetUseCount());
        delete item.second;
    }
    m_records.clear();
    m_paths.clear();
}

PFN_TICK_SOURCE CDllLifetimeMgrLocal::SetTickSource(PFN_TICK_SOURCE source) {
    PFN_TICK_SOURCE next = source ? source : &::GetTickCount;
    return reinterpret_cast<PFN_TICK_SOURCE>(::InterlockedExchangePointer(
        reinterpret_cast<void* volatile*>(const_cast<PFN_TICK_SOURCE*>(&s_pfnTickSource)),
        reinterpret_cast<void*>(next)));
}

DWORD CDllLifetimeMgrLocal::GetTick() { return s_pfnTickSource(); }

CDllRecord* CDllLifetimeMgrLocal::FindRecord(HMODULE module) {
    auto it = m_records.find(module);
    return it == m_records.end() ? nullptr : it->second;
}

HRESULT CDllLifetimeMgrLocal::CreateInstance(const wchar_t* path, const GUID& clsid, const GUID& iid, bool, bool,
                                             IModuleLifetimeMgr* manager, void** object) {
    if (!object || !path) return DV_E_INVALIDARG;
    if (*object) {
        static_cast<IBase*>(*object)->Release();
        *object = nullptr;
    }
    // Keeps the sweep away between loading the DLL and counting the object.
    ::InterlockedIncrement(&m_nBusy);
    CDllRecord* record = nullptr;
    HRESULT hr = LoadDll(path, &record);
    if (DvSucceeded(hr) && !record) {
        DV_TRACE_ERROR(MsgPathWithoutRecord, path);
        hr = DV_E_FAIL;
    }
    if (DvSucceeded(hr)) hr = CreateInstanceFromRecord(record, clsid, iid, manager, object);
    ::InterlockedDecrement(&m_nBusy);
    return hr;
}

HRESULT CDllLifetimeMgrLocal::LoadDll(const wchar_t* path, CDllRecord** record) {
    *record = nullptr;
    CExceptionInfo info;
    try {
        const std::wstring key(path);
        {
            CManagerSharedScope shared(*this);
            auto p = m_paths.find(key);
            if (p != m_paths.end()) {
                auto r = m_records.find(p->second);
                if (r != m_records.end()) {
                    *record = r->second;
                    return r->second ? DV_S_OK : DV_E_FAIL;
                }
            }
        }
        CManagerExclusiveScope exclusive(*this);
        HMODULE module = ::LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (!module) {
            DV_TRACE_ERROR(MsgLoadFailed, path, ::GetLastError());
            return DV_E_MODULENOTFOUND;
        }
        if (CDllRecord* known = FindRecord(module)) {
            // Another spelling of a loaded DLL, or another thread was first:
            // one record, one module reference.
            ::FreeLibrary(module);
            *record = known;
        } else {
            HRESULT hr = CreateRecord(module, path, true, record);
            if (DvFailed(hr)) return hr;
        }
        m_paths[key] = module;
        return DV_S_OK;
    }
    DV_CATCH_ALLOC_ATL_AT(info, 520)
    return DV_E_OUTOFMEMORY;
}

HRESULT CDllLifetimeMgrLocal::NewRecord(HMODULE module, const wchar_t* path, CDllRecord** record) {
    auto getFactory = reinterpret_cast<PFN_GET_FACTORY>(reinterpret_cast<void*>(::GetProcAddress(module, "GetFactory")));
    auto getObjectCount =
        reinterpret_cast<PFN_GET_OBJECT_COUNT>(reinterpret_cast<void*>(::GetProcAddress(module, "GetObjectCount")));
    if (!getFactory || !getObjectCount) {
        DV_TRACE_ERROR(MsgEntryMissing, path, (const void*)getFactory, (const void*)getObjectCount);
        return DV_E_NOENTRYPOINT;
    }
    CExceptionInfo info;
    try {
        *record = new CDllRecord(module, path, getFactory, getObjectCount);
        return DV_S_OK;
    }
    DV_CATCH_ALLOC_ATL_AT(info, 657)
    return DV_E_OUTOFMEMORY;
}

HRESULT CDllLifetimeMgrLocal::CreateRecord(HMODULE module, const wchar_t* path, bool keep, CDllRecord** record) {
    *record = nullptr;
    // A kept module is ours from here on: every failure frees it.
    CModule holder;
    if (keep) holder.Attach(module);
    CDllRecord* created = nullptr;
    HRESULT hr = NewRecord(module, path, &created);
    if (DvFailed(hr)) return hr;
    std::unique_ptr<CDllRecord> owner(created);
    if (!keep) {
        *record = owner.release();
        return DV_S_OK;
    }
    CExceptionInfo info;
    try {
        auto inserted = m_records.emplace(module, created);
        if (inserted.second) owner.release();
        *record = inserted.first->second;
        holder.Detach();
        return DV_S_OK;
    }
    DV_CATCH_ALLOC_ATL_AT(info, 657)
    return DV_E_OUTOFMEMORY;
}

HRESULT CDllLifetimeMgrLocal::CreateInstanceFromRecord(CDllRecord* record, const GUID& clsid, const GUID& iid,
                                                       IModuleLifetimeMgr* manager, void** object) {
    IFactory* answered = nullptr;
    HRESULT hr = record->GetFactoryEntry()(clsid, &answered);
    CObjectPtr<IFactory> factory(answered);
    if (DvFailed(hr)) return hr;
    if (!factory) {
        // Success without a factory is a broken DLL, not an object.
        DV_TRACE_ERROR(MsgNullFactory, record->GetPath(), clsid);
        return DV_E_NOENTRYPOINT;
    }
    CObjectPtr<ITrackingFactory> tracking;
    if (DvSucceeded(tracking.QueryFrom(factory.Get(), IID_ITrackingFactory)) && tracking) {
        CDllRecord::CCreation creation(*record);
        hr = tracking->CreateInstance(iid, object, manager);
        creation.Finish(DvSucceeded(hr) && *object);
    } else {
        record->StopCounting();
        hr = factory->CreateInstance(iid, object);
    }
    if (DvSucceeded(hr))
        DV_TRACE_INFO(MsgCreated, record->GetPath(), clsid);
    else
        DV_TRACE_WARNING(MsgCreateFailed, record->GetPath(), clsid, (ULONG)hr);
    return hr;
}

HRESULT CDllLifetimeMgrLocal::CreateInstanceFromModule(HMODULE module, const GUID& clsid, const GUID& iid, bool,
                                                       bool, IModuleLifetimeMgr*, void** object) {
    if (!module || !object) return DV_E_INVALIDARG;
    CExceptionInfo info;
    try {
        CStringW name;
        GetModuleFileNameText(module, name);
        if (name.IsEmpty()) DV_TRACE_WARNING(MsgModuleNameFailed, (const void*)module, ::GetLastError());
        CManagerExclusiveScope exclusive(*this);
        CDllRecord* created = nullptr;
        HRESULT hr = CreateRecord(module, name, false, &created);
        if (DvFailed(hr)) return hr;
        if (!created) return DV_E_FAIL;
        std::unique_ptr<CDllRecord> record(created);
        // Nobody counts this DLL's objects; the caller owns the module.
        record->StopCounting();
        return CreateInstanceFromRecord(record.get(), clsid, iid, nullptr, object);
    }
    DV_CATCH_ALLOC_ATL(info)
    return DV_E_OUTOFMEMORY;
}

HRESULT CDllLifetimeMgrLocal::ObjectReleased(HMODULE module) {
    HRESULT swept = FreeUnusedDlls(module);
    if (DvFailed(swept)) DV_TRACE_WARNING(MsgSweepFailed, (ULONG)swept);
    CManagerSharedScope shared(*this);
    CDllRecord* record = FindRecord(module);
    if (!record) {
        CExceptionInfo info;
        try {
            CStringW name;
            GetModuleFileNameText(module, name);
            DV_TRACE_WARNING(MsgUnknownModule, (const void*)module, name.GetString());
        }
        DV_CATCH_ALLOC_ATL(info)
        return DV_E_INVALIDARG;
    }
    record->ObjectReleased();
    return swept;
}

HRESULT CDllLifetimeMgrLocal::ObjectCreated(HMODULE module) {
    CManagerSharedScope shared(*this);
    CDllRecord* record = FindRecord(module);
    if (!record) {
        DV_TRACE_WARNING(MsgUnknownModule, (const void*)module);
        return DV_E_INVALIDARG;
    }
    record->ObjectCreated();
    return DV_S_OK;
}

HRESULT CDllLifetimeMgrLocal::FreeUnusedDlls(HMODULE spare) {
    if (m_nBusy > 0) return DV_S_FALSE;
    const DWORD self = ::GetCurrentThreadId();
    if (m_dwSweepingThread == self) {
        // A DLL's teardown released an object while this thread sweeps: the
        // sweep under way is walking the records.
        DV_TRACE_INFO(MsgNestedSweep, self);
        return DV_S_FALSE;
    }
    if (IsProcessEnding()) return DV_S_FALSE;

    CManagerExclusiveScope exclusive(*this);
    // A creator may have counted itself in while we waited for the lock and
    // be holding a record it found under the shared lock.
    if (m_nBusy > 0) return DV_S_FALSE;
    m_dwSweepingThread = self;
    HRESULT result = DV_S_FALSE;
    for (auto it = m_records.begin(); it != m_records.end();) {
        CDllRecord* record = it->second;
        if (!record || record->GetModule() == spare || !record->IsIdle(GetTick())) {
            ++it;
            continue;
        }
        HMODULE module = record->GetModule();
        for (auto p = m_paths.begin(); p != m_paths.end();) {
            if (p->second == module)
                p = m_paths.erase(p);
            else
                ++p;
        }
        // Out of the map before the DLL's teardown runs, which may report
        // objects back to this manager.
        it = m_records.erase(it);
        DV_TRACE_INFO(MsgDllFreed, record->GetPath());
        ::FreeLibrary(module);
        delete record;
        result = DV_S_OK;
    }
    m_dwSweepingThread = 0;
    return result;
}

} // namespace dvLib
