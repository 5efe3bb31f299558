// The DLL lifetime manager and its per-DLL records.
#include "dvDllLifetimeMgr.h"
#include "dvCatch.h"
#include "dvHandle.h"
#include "dvLockGuard.h"
#include "dvModule.h"
#include "dvTalShared.h"
#include "dvTalUnwindGuard.h"
#include "dvTraceProvider.h"
#include <memory>
#include <stddef.h>

// The layout checks name the fields of classes with a table of virtual
// operations, whose offsets GCC computes all the same.
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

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
    MsgIdleTimeRestarted,
    MsgFactoryThrew,
};

PFN_TICK_SOURCE volatile s_pfnTickSource = &::GetTickCount;

// Death reports under way in the process, and on this thread: a thread
// counted here has destroyed an object and returns through its DLL's code.
volatile LONG s_nDeathReports;
thread_local LONG t_nDeathReports;
// This thread sweeps from a manager's teardown, which may run inside the
// release of a manager that a dying object held: it may be on its way back
// into the code of the DLL whose death it has just reported.
thread_local bool t_bSweepingInTeardown;

LONG DeathReportsOfOtherThreads() { return s_nDeathReports - t_nDeathReports; }

// How long, on the real clock, the DLL of an object whose death another
// thread reported stays loaded whatever the idle time says. The reporter
// still runs the DLL's code after its report (the rest of the release, the
// manager's release, the returns; in a release written by hand, whatever the
// component does there) and may lose its turn anywhere in it. Neither the
// tick seam nor a jump of the tick counter shortens it: it is unbiased
// interrupt time, which also stands still while the machine sleeps. In
// 100-nanosecond units.
const ULONGLONG DeathReportQuietTime = 250 * 10000ull;

ULONGLONG RealNow() {
    ULONGLONG now = 0;
    if (::QueryUnbiasedInterruptTime(&now)) return now;
    return ::GetTickCount64() * 10000;
}

// Whether a thread of this process has ended (or never was): a thread that
// has ended runs no DLL's code any more.
bool ThreadHasEnded(DWORD id) {
    CHandle thread(::OpenThread(SYNCHRONIZE, FALSE, id));
    if (!thread.IsValid()) return ::GetLastError() == ERROR_INVALID_PARAMETER;
    return ::WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
}

// The death reports of the last moments, by DLL and reporting thread, for
// every manager of the process: an object may report to a manager other
// than the one that loaded its DLL. Thread 0 stands for a thread that a
// sweep could not name: one that has destroyed an object and not reported
// it yet.
class CRecentDeathReports {
public:
    enum : DWORD { UnknownThread = 0 };

    void Reported(HMODULE module, DWORD thread) {
        CLockGuard guard(m_lock);
        const ULONGLONG now = RealNow();
        Entry* vacant = nullptr;
        for (Entry& entry : m_entries) {
            if (entry.module == module && entry.thread == thread) {
                entry.at = now;
                return;
            }
            if (!vacant && (!entry.module || !Fresh(entry.at, now))) vacant = &entry;
        }
        if (vacant) {
            *vacant = Entry{module, thread, now};
            return;
        }
        // No slot for it: every DLL waits the quiet time.
        m_overflowAt = now;
        m_bOverflowed = true;
    }

    // True when no thread that may still be in the DLL's code reported a
    // death of its objects within the quiet time. self: the sweeping thread;
    // selfIsOut: it is not on its way back into any DLL's code.
    bool Quiet(HMODULE module, DWORD self, bool selfIsOut) {
        CLockGuard guard(m_lock);
        const ULONGLONG now = RealNow();
        if (m_bOverflowed && Fresh(m_overflowAt, now)) return false;
        for (Entry& entry : m_entries) {
            if (entry.module != module) continue;
            const bool left = entry.thread == UnknownThread ? false
                              : entry.thread == self        ? selfIsOut
                                                            : ThreadHasEnded(entry.thread);
            if (!Fresh(entry.at, now) || left) {
                entry.module = nullptr;
                continue;
            }
            return false;
        }
        return true;
    }

    // Whether a thread reported a death of the DLL's objects lately.
    bool ReportedLately(HMODULE module) {
        CLockGuard guard(m_lock);
        const ULONGLONG now = RealNow();
        for (const Entry& entry : m_entries)
            if (entry.module == module && entry.thread != UnknownThread && Fresh(entry.at, now)) return true;
        return false;
    }

    // The DLL is gone: what was reported of it does not hold for a DLL
    // loaded at its address later.
    void Forget(HMODULE module) {
        CLockGuard guard(m_lock);
        for (Entry& entry : m_entries)
            if (entry.module == module) entry.module = nullptr;
    }

private:
    struct Entry {
        HMODULE module;
        DWORD thread;
        ULONGLONG at;
    };
    static bool Fresh(ULONGLONG at, ULONGLONG now) { return at > now || now - at < DeathReportQuietTime; }

    CCriticalSection m_lock;
    Entry m_entries[64] = {};
    ULONGLONG m_overflowAt = 0;
    bool m_bOverflowed = false;
};

CRecentDeathReports& RecentDeathReports() {
    static CRecentDeathReports reports;
    return reports;
}

// A death report under way on this thread; when it ends, the thread goes
// back into the code of the DLL it reported for.
class CDeathReportScope {
public:
    explicit CDeathReportScope(HMODULE module) : m_module(module) {
        ::InterlockedIncrement(&s_nDeathReports);
        ++t_nDeathReports;
    }
    ~CDeathReportScope() {
        // Noted before the count goes down: a sweep that finds no report
        // under way finds this one among the recent ones.
        if (!IsProcessEnding()) RecentDeathReports().Reported(m_module, ::GetCurrentThreadId());
        --t_nDeathReports;
        ::InterlockedDecrement(&s_nDeathReports);
    }

private:
    CDeathReportScope(const CDeathReportScope&) = delete;
    CDeathReportScope& operator=(const CDeathReportScope&) = delete;
    HMODULE m_module;
};

// A sweep from a manager's teardown, for as long as it runs.
class CTeardownSweepScope {
public:
    CTeardownSweepScope() : m_bOuter(t_bSweepingInTeardown) { t_bSweepingInTeardown = true; }
    ~CTeardownSweepScope() { t_bSweepingInTeardown = m_bOuter; }

private:
    CTeardownSweepScope(const CTeardownSweepScope&) = delete;
    CTeardownSweepScope& operator=(const CTeardownSweepScope&) = delete;
    bool m_bOuter;
};

// Whether the idle time has passed since last, a tick of the idle clock. A
// clock that went back (the seam set back, a tick source that is not
// monotonic) is no idle time: the idle time starts again where the clock
// now stands. The elapsed time is wrapping arithmetic, so a tick shortly
// before the counter wrapped is a recent one; one more than 24 days old
// without a sweep in between is taken for a clock that went back.
bool IdleTimeHasPassed(DWORD& last, DWORD now) {
    const LONG elapsed = (LONG)(now - last);
    if (elapsed < 0) {
        last = now ? now : 1;
        return false;
    }
    return (DWORD)elapsed > CDllRecord::IdleMilliseconds;
}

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
      m_bFoundIdle(false), m_bRestartIdleTime(false), m_nBirthReports(0) {
    // Holders outside the library allocate and reach into records: the
    // fields keep their places and the record its size.
    static_assert(offsetof(CDllRecord, m_hModule) == 8 && offsetof(CDllRecord, m_strPath) == 16 &&
                      offsetof(CDllRecord, m_pfnGetFactory) == 24 && offsetof(CDllRecord, m_pfnGetObjectCount) == 32,
                  "the module, path and entry points follow the table");
    static_assert(offsetof(CDllRecord, m_bCounting) == 40 && offsetof(CDllRecord, m_nUseCount) == 44 &&
                      offsetof(CDllRecord, m_dwLastRelease) == 48 && offsetof(CDllRecord, m_lock) == 56,
                  "the counting fields and the lock follow");
    static_assert(sizeof(CDllRecord) == 120, "the record's size");
}

CDllRecord::~CDllRecord() {}

ULONG CDllRecord::GetObjectCount() {
    {
        CLockGuard guard(m_lock);
        if (m_bCounting) return (ULONG)m_nUseCount;
    }
    // The DLL's own answer, asked without our lock held.
    return m_pfnGetObjectCount();
}

LONG CDllRecord::ObjectCreated() {
    CLockGuard guard(m_lock);
    ++m_nBirthReports;
    m_bFoundIdle = false;
    m_dwLastRelease = 0;
    if (m_bCounting) ++m_nUseCount;
    return m_nUseCount;
}

LONG CDllRecord::ObjectReleased() {
    CLockGuard guard(m_lock);
    m_bFoundIdle = false;
    if (!m_bCounting) return m_nUseCount;
    if (m_nUseCount <= 0) {
        // A death without a counted birth: storing it would hide the next
        // object from the count. It is a death all the same, so the idle
        // time starts again.
        DV_TRACE_ERROR(MsgUseCountBelowZero, m_strPath.GetString(), m_nUseCount - 1);
    } else if (--m_nUseCount != 0) {
        return m_nUseCount;
    }
    DWORD now = CDllLifetimeMgrLocal::GetTick();
    // 0 means "not idle", so a release at tick 0 is kept as 1.
    m_dwLastRelease = now ? now : 1;
    return m_nUseCount;
}

LONG CDllRecord::GetBirthReports() {
    CLockGuard guard(m_lock);
    return m_nBirthReports;
}

void CDllRecord::CreationSucceeded(LONG birthReportsBefore) {
    CLockGuard guard(m_lock);
    m_bFoundIdle = false;
    m_dwLastRelease = 0;
    // A birth reported meanwhile, on any thread, was the object's own (it
    // attached itself, or was attached where it was built).
    if (m_bCounting && m_nBirthReports == birthReportsBefore) ++m_nUseCount;
}

void CDllRecord::StopCounting() {
    CLockGuard guard(m_lock);
    m_bCounting = false;
}

bool CDllRecord::IsCounting() {
    CLockGuard guard(m_lock);
    return m_bCounting;
}

LONG CDllRecord::GetUseCount() {
    CLockGuard guard(m_lock);
    return m_nUseCount;
}

DWORD CDllRecord::GetLastReleaseTick() {
    CLockGuard guard(m_lock);
    return m_dwLastRelease;
}

bool CDllRecord::IsIdle(DWORD now) {
    DWORD last = GetLastReleaseTick();
    if (last == 0 || !IdleTimeHasPassed(last, now)) return false;
    if (GetObjectCount() != 0) return false;
    // The DLL's own count as well: an object the record missed must not
    // find its code gone. (Without counting, that was the answer above.)
    return !IsCounting() || m_pfnGetObjectCount() == 0;
}

bool CDllRecord::SweepFindsFree(DWORD now) {
    // A DLL made objects through a plain factory: only it knows when they
    // go, and it is never told of their deaths.
    if (!IsCounting()) return false;
    const ULONG live = m_pfnGetObjectCount();
    CLockGuard guard(m_lock);
    if (!m_bCounting) return false;
    if (live != 0) {
        // Objects that the record does not count: the idle time starts again
        // once the DLL has none.
        if (m_nUseCount == 0 && m_dwLastRelease != 0) m_bRestartIdleTime = true;
        m_dwLastRelease = 0;
        m_bFoundIdle = false;
        return false;
    }
    // Another thread is reporting a death (to any manager: the record cannot
    // tell whose, nor whether the record counted it): it has destroyed an
    // object and returns through its DLL's code. Not now, and no verdict.
    if (DeathReportsOfOtherThreads() != 0) return false;
    // The record counts objects that the DLL has not: births counted twice
    // (a cached object handed out again, an object attached twice), or a
    // death whose thread has not reached the manager yet. The DLL's own
    // count decides once the two have disagreed for the idle time with
    // nothing reported meanwhile.
    if (m_nUseCount != 0) {
        if (!m_bFoundIdle) {
            m_bFoundIdle = true;
            m_dwLastRelease = now ? now : 1;
            // No report explains the DLL's count: a thread may be between
            // destroying the last object and reporting it, in the DLL's code.
            RecentDeathReports().Reported(m_hModule, CRecentDeathReports::UnknownThread);
            return false;
        }
        return IdleTimeHasPassed(m_dwLastRelease, now);
    }
    if (m_bRestartIdleTime) {
        DV_TRACE_INFO(MsgIdleTimeRestarted, m_strPath.GetString());
        m_bRestartIdleTime = false;
        m_dwLastRelease = now ? now : 1;
        // Objects the record did not count are gone. Unless a report to
        // another manager explains it (whose thread the sweep then waits
        // for), the thread that destroyed the last one may still be in the
        // DLL's code, not reporting to anyone.
        if (!RecentDeathReports().ReportedLately(m_hModule))
            RecentDeathReports().Reported(m_hModule, CRecentDeathReports::UnknownThread);
    }
    // No object ever lived: nothing to time the idle rule by.
    if (m_dwLastRelease == 0) return false;
    const bool foundBefore = m_bFoundIdle;
    m_bFoundIdle = true;
    const bool passed = IdleTimeHasPassed(m_dwLastRelease, now);
    return foundBefore && passed;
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
    ~CManagerExclusiveScope() { Leave(); }
    // Once, from the destructor or from an unwind guard.
    void Leave() {
        if (!m_bHeld) return;
        m_bHeld = false;
        if (--m_manager.m_nExclusiveDepth == 0) {
            m_manager.m_dwExclusiveOwner = 0;
            m_manager.m_lock.UnlockExclusive();
        }
    }
    static void LeaveOnUnwind(void* scope) { static_cast<CManagerExclusiveScope*>(scope)->Leave(); }

private:
    CManagerExclusiveScope(const CManagerExclusiveScope&) = delete;
    CManagerExclusiveScope& operator=(const CManagerExclusiveScope&) = delete;
    CDllLifetimeMgrLocal& m_manager;
    bool m_bHeld = true;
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

// A path-based creation under way: the sweep leaves the manager alone
// until the object is counted, and on every way out of the creation.
// Left by the destructor or, when a fault unwinds the creation, by the
// unwind guard: once either way.
class CBusyScope {
public:
    explicit CBusyScope(volatile LONG& busy) : m_busy(busy), m_bHeld(true) { ::InterlockedIncrement(&m_busy); }
    ~CBusyScope() { Leave(); }
    void Leave() {
        if (!m_bHeld) return;
        m_bHeld = false;
        ::InterlockedDecrement(&m_busy);
    }
    static void LeaveOnUnwind(void* scope) { static_cast<CBusyScope*>(scope)->Leave(); }

private:
    CBusyScope(const CBusyScope&) = delete;
    CBusyScope& operator=(const CBusyScope&) = delete;
    volatile LONG& m_busy;
    bool m_bHeld;
};

// The thread walking the records, for as long as the sweep runs.
class CSweepingThreadScope {
public:
    CSweepingThreadScope(volatile DWORD& slot, DWORD self) : m_slot(slot) { m_slot = self; }
    ~CSweepingThreadScope() { m_slot = 0; }

private:
    CSweepingThreadScope(const CSweepingThreadScope&) = delete;
    CSweepingThreadScope& operator=(const CSweepingThreadScope&) = delete;
    volatile DWORD& m_slot;
};

// --------------------------------------------------- CDllLifetimeMgrLocal

DV_IMPLEMENT_ALLOCATORS(CDllLifetimeMgrLocal)

CDllLifetimeMgrLocal::CDllLifetimeMgrLocal()
    : m_nBusy(0), m_dwExclusiveOwner(0), m_nExclusiveDepth(0), m_dwSweepingThread(0) {
    // The maps own by type; an owner is a pointer in size, so the manager
    // keeps its layout.
    static_assert(sizeof(std::unique_ptr<CDllRecord>) == sizeof(CDllRecord*), "an owner is one pointer");
    static_assert(offsetof(CDllLifetimeMgrLocal, m_records) == 8 && offsetof(CDllLifetimeMgrLocal, m_paths) == 56 &&
                      offsetof(CDllLifetimeMgrLocal, m_lock) == 104,
                  "the maps and the lock follow the table");
    static_assert(sizeof(CDllLifetimeMgrLocal) == 232, "the manager's size");
}

CDllLifetimeMgrLocal::~CDllLifetimeMgrLocal() {
    m_nBusy = 0;
    // At process end the loader lock is held and the DLLs go with the
    // process: neither call into them nor free them.
    if (!IsProcessEnding()) {
        CTeardownSweepScope teardown;
        FreeUnusedDlls(nullptr);
    }
    ForgetRecords();
}

void CDllLifetimeMgrLocal::ForgetRecords() {
    for (auto& item : m_records) {
        if (!item.second) continue;
        DV_TRACE_INFO(MsgRecordForgotten, item.second->GetPath(), item.second->GetUseCount());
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
    return it == m_records.end() ? nullptr : it->second.get();
}

HRESULT CDllLifetimeMgrLocal::CreateInstance(const wchar_t* path, const GUID& clsid, const GUID& iid, bool, bool,
                                             IModuleLifetimeMgr* manager, void** object) {
    if (!object) return DV_E_INVALIDARG;
    // Out only: what the caller left there is not read, let alone released.
    *object = nullptr;
    if (!path) return DV_E_INVALIDARG;
    CBusyScope busy(m_nBusy);
    struct Creation {
        CDllLifetimeMgrLocal* self;
        const wchar_t* path;
        const GUID* clsid;
        const GUID* iid;
        IModuleLifetimeMgr* manager;
        void** object;
        static HRESULT Run(void* p) {
            Creation& c = *static_cast<Creation*>(p);
            CDllRecord* record = nullptr;
            HRESULT hr = c.self->LoadDll(c.path, &record);
            if (DvSucceeded(hr) && !record) {
                DV_TRACE_ERROR(MsgPathWithoutRecord, c.path);
                hr = DV_E_FAIL;
            }
            if (DvSucceeded(hr)) hr = c.self->CreateInstanceFromRecord(record, *c.clsid, *c.iid, c.manager, c.object);
            return hr;
        }
    } creation{this, path, &clsid, &iid, manager, object};
    return CallUnwindGuarded(&Creation::Run, &creation, &CBusyScope::LeaveOnUnwind, &busy);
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
                    *record = r->second.get();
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
            HRESULT hr = KeepRecord(module, path, record);
            if (DvFailed(hr)) return hr;
        }
        m_paths[key] = module;
        return DV_S_OK;
    }
    DV_CATCH_ALLOC_ATL_AT(info, 520)
    return DV_E_OUTOFMEMORY;
}

std::unique_ptr<CDllRecord> CDllLifetimeMgrLocal::MakeRecord(HMODULE module, const wchar_t* path, HRESULT& hr) {
    auto getFactory = reinterpret_cast<PFN_GET_FACTORY>(reinterpret_cast<void*>(::GetProcAddress(module, "GetFactory")));
    auto getObjectCount =
        reinterpret_cast<PFN_GET_OBJECT_COUNT>(reinterpret_cast<void*>(::GetProcAddress(module, "GetObjectCount")));
    if (!getFactory || !getObjectCount) {
        DV_TRACE_ERROR(MsgEntryMissing, path, (const void*)getFactory, (const void*)getObjectCount);
        hr = DV_E_NOENTRYPOINT;
        return nullptr;
    }
    CExceptionInfo info;
    try {
        std::unique_ptr<CDllRecord> record(new CDllRecord(module, path, getFactory, getObjectCount));
        hr = DV_S_OK;
        return record;
    }
    DV_CATCH_ALLOC_ATL_AT(info, 657)
    hr = DV_E_OUTOFMEMORY;
    return nullptr;
}

HRESULT CDllLifetimeMgrLocal::NewRecord(HMODULE module, const wchar_t* path, CDllRecord** record) {
    HRESULT hr = DV_E_FAIL;
    *record = MakeRecord(module, path, hr).release();
    return hr;
}

HRESULT CDllLifetimeMgrLocal::KeepRecord(HMODULE module, const wchar_t* path, CDllRecord** record) {
    // The module is ours from here on: every failure frees it.
    CModule holder;
    holder.Attach(module);
    HRESULT hr = DV_E_FAIL;
    std::unique_ptr<CDllRecord> made = MakeRecord(module, path, hr);
    if (!made) return hr;
    CExceptionInfo info;
    try {
        auto inserted = m_records.emplace(module, std::move(made));
        *record = inserted.first->second.get();
        holder.Detach();
        return DV_S_OK;
    }
    DV_CATCH_ALLOC_ATL_AT(info, 657)
    return DV_E_OUTOFMEMORY;
}

HRESULT CDllLifetimeMgrLocal::CreateRecord(HMODULE module, const wchar_t* path, bool keep, CDllRecord** record) {
    *record = nullptr;
    if (keep) return KeepRecord(module, path, record);
    return NewRecord(module, path, record);
}

HRESULT CDllLifetimeMgrLocal::CallFactory(CDllRecord* record, const GUID& clsid, const GUID& iid,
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
    if (DvFailed(tracking.QueryFrom(factory.Get(), IID_ITrackingFactory)) || !tracking) record->StopCounting();
    const LONG birthReports = record->GetBirthReports();
    // A fault in the factory that the host catches still lets go of the
    // factories, whose objects the DLL counts.
    struct Call {
        CObjectPtr<IFactory>* factory;
        CObjectPtr<ITrackingFactory>* tracking;
        const GUID* iid;
        void** object;
        IModuleLifetimeMgr* manager;
        static HRESULT Run(void* p) {
            Call& c = *static_cast<Call*>(p);
            if (c.tracking->Get()) return (*c.tracking)->CreateInstance(*c.iid, c.object, c.manager);
            return (*c.factory)->CreateInstance(*c.iid, c.object);
        }
        static void LetGo(void* p) {
            Call& c = *static_cast<Call*>(p);
            c.tracking->Release();
            c.factory->Release();
        }
    } call{&factory, &tracking, &iid, object, manager};
    hr = CallUnwindGuarded(&Call::Run, &call, &Call::LetGo, &call);
    // The object handed out is counted once, by its own report or here;
    // deaths count as they come, so a failed creation leaves the count as it
    // was. What that cannot see (a report of another creation's object that
    // came meanwhile) errs low, where the DLL's own count keeps the DLL.
    if (tracking && DvSucceeded(hr) && *object) record->CreationSucceeded(birthReports);
    return hr;
}

HRESULT CDllLifetimeMgrLocal::CreateInstanceFromRecord(CDllRecord* record, const GUID& clsid, const GUID& iid,
                                                       IModuleLifetimeMgr* manager, void** object) {
    if (!record || !object) return DV_E_INVALIDARG;
    *object = nullptr;
    HRESULT hr = DV_E_OUTOFMEMORY;
    CExceptionInfo info;
    try {
        hr = CallFactory(record, clsid, iid, manager, object);
    }
    DV_CATCH_ALLOC_ATL(info)
    DV_CATCH_STD(info)
    DV_CATCH_COM(info)
    DV_CATCH_FOREIGN(info)
    if (info.HasException()) {
        // Whatever the factory wrote before it threw is not an object to
        // hand on; the count is as it was.
        DV_TRACE_ERROR(MsgFactoryThrew, record->GetPath(), clsid);
        *object = nullptr;
        return DV_E_OUTOFMEMORY;
    }
    if (DvSucceeded(hr))
        DV_TRACE_INFO(MsgCreated, record->GetPath(), clsid);
    else
        DV_TRACE_WARNING(MsgCreateFailed, record->GetPath(), clsid, (ULONG)hr);
    return hr;
}

HRESULT CDllLifetimeMgrLocal::CreateInstanceFromModule(HMODULE module, const GUID& clsid, const GUID& iid, bool,
                                                       bool, IModuleLifetimeMgr*, void** object) {
    if (!object) return DV_E_INVALIDARG;
    *object = nullptr;
    if (!module) return DV_E_INVALIDARG;
    // The factory may sweep this manager (through host code it calls): the
    // DLL whose factory runs may be one the manager loaded, idle since.
    // Sweeps leave the manager alone until the creation is over, as on the
    // road by path.
    CBusyScope busy(m_nBusy);
    CExceptionInfo info;
    try {
        CStringW name;
        GetModuleFileNameText(module, name);
        if (name.IsEmpty()) DV_TRACE_WARNING(MsgModuleNameFailed, (const void*)module, ::GetLastError());
        HRESULT hr = DV_E_FAIL;
        std::unique_ptr<CDllRecord> record;
        {
            // A sweep that holds the lock now ends before the factory runs;
            // one that takes it later finds the manager busy.
            CManagerExclusiveScope exclusive(*this);
            record = MakeRecord(module, name, hr);
        }
        if (!record) return DvFailed(hr) ? hr : DV_E_FAIL;
        // Nobody counts this DLL's objects; the caller owns the module.
        record->StopCounting();
        // The factory runs without the manager's lock: it may wait for a
        // thread of its own that creates or releases objects through this
        // manager. It runs with the manager busy, which a fault the host
        // catches must not leave so.
        struct Creation {
            CDllLifetimeMgrLocal* self;
            CDllRecord* record;
            const GUID* clsid;
            const GUID* iid;
            void** object;
            static HRESULT Run(void* p) {
                Creation& c = *static_cast<Creation*>(p);
                return c.self->CreateInstanceFromRecord(c.record, *c.clsid, *c.iid, nullptr, c.object);
            }
        } creation{this, record.get(), &clsid, &iid, object};
        return CallUnwindGuarded(&Creation::Run, &creation, &CBusyScope::LeaveOnUnwind, &busy);
    }
    DV_CATCH_ALLOC_ATL(info)
    return DV_E_OUTOFMEMORY;
}

HRESULT CDllLifetimeMgrLocal::ObjectReleased(HMODULE module) {
    CDeathReportScope reporting(module);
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
    CSweepingThreadScope sweeping(m_dwSweepingThread, self);
    HRESULT result = DV_S_FALSE;
    for (auto it = m_records.begin(); it != m_records.end();) {
        CDllRecord* record = it->second.get();
        if (!record || record->GetModule() == spare || !record->SweepFindsFree(GetTick()) ||
            !RecentDeathReports().Quiet(record->GetModule(), self, t_nDeathReports == 0 && !t_bSweepingInTeardown)) {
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
        std::unique_ptr<CDllRecord> freed = std::move(it->second);
        it = m_records.erase(it);
        DV_TRACE_INFO(MsgDllFreed, freed->GetPath());
        ::FreeLibrary(module);
        HMODULE stillLoaded = nullptr;
        if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                  reinterpret_cast<LPCWSTR>(module), &stillLoaded))
            RecentDeathReports().Forget(module);
        freed.reset();
        result = DV_S_OK;
    }
    return result;
}

} // namespace dvLib
