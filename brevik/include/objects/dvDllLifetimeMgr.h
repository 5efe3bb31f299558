// The DLL lifetime manager: loads component DLLs by path, asks their
// factories for objects, counts each DLL's live objects and frees the DLLs
// that have been idle for ten minutes.
//
// One process-wide manager (CDllLifetimeMgrLocal) stands behind a field-less
// front (CDllLifetimeMgr) that any holder can embed; a holder that wants its
// DLLs kept apart embeds a CDllLifetimeMgrLocal of its own.
#pragma once
#include "dvObject.h"
#include "dvLocks.h"
#include <atl.h>
#include <map>
#include <memory>
#include <string>

namespace dvLib {

struct IModuleLifetimeMgr;

// What a component DLL's "GetFactory" export hands out.
struct IFactory : public IBase {
    virtual HRESULT CreateInstance(const GUID& iid, void** object) = 0;
};

// {AE9A53F3-AF14-4C9D-A26E-77B5D287A9CF}
static const GUID IID_ITrackingFactory = {0xAE9A53F3, 0xAF14, 0x4C9D, {0xA2, 0x6E, 0x77, 0xB5, 0xD2, 0x87, 0xA9, 0xCF}};

// A factory that hands the new object the manager to report its death to,
// so that the manager can count the DLL's objects itself.
struct ITrackingFactory : public IFactory {
    using IFactory::CreateInstance;
    virtual HRESULT CreateInstance(const GUID& iid, void** object, IModuleLifetimeMgr* manager) = 0;
};

// The two exports the manager requires of a component DLL.
typedef HRESULT (*PFN_GET_FACTORY)(const GUID& clsid, IFactory** factory);
typedef ULONG (*PFN_GET_OBJECT_COUNT)();

// The clock of the idle rule; replaceable so that ten minutes need not pass.
typedef DWORD (WINAPI* PFN_TICK_SOURCE)();

// One loaded component DLL.
class CDllRecord {
    DV_DECLARE_ALLOCATORS();

public:
    CDllRecord(HMODULE module, const wchar_t* path, PFN_GET_FACTORY getFactory, PFN_GET_OBJECT_COUNT getObjectCount);
    virtual ~CDllRecord();

    // The record's own use count while every object came from a tracking
    // factory, else what the DLL itself says.
    ULONG GetObjectCount();
    LONG ObjectCreated();
    // A release that would take the use count below 0 is traced and not
    // counted; the time of the death is kept all the same.
    LONG ObjectReleased();

    // From now on only the DLL knows how many objects it has.
    void StopCounting();
    // Idle: no object by the record's count nor by the DLL's own
    // "GetObjectCount", a release on record, and more than ten minutes since.
    bool IsIdle(DWORD now);

    // How many births objects have reported so far.
    LONG GetBirthReports();
    // A tracking factory's creation succeeded with an object: counted here
    // unless a birth was reported since birthReportsBefore (the object
    // reported its own, on whatever thread it was built).
    void CreationSucceeded(LONG birthReportsBefore);

    // A sweep's look at the record: true when the DLL may be freed now.
    // Both counts must be 0: the DLL's own "GetObjectCount" keeps the DLL
    // while objects live that the record missed (a death reported by an
    // object whose birth nobody counted takes the record too low), and the
    // idle time then starts when the DLL has none; the record keeps it
    // while a death the DLL has seen is still being reported. The DLL goes
    // only when an earlier sweep already found it without objects and
    // nothing was reported since. A clock that went back restarts the idle
    // time. The sweep then still waits, on the real clock, for every thread
    // that may be running the DLL's code after a death (see FreeUnusedDlls).
    bool SweepFindsFree(DWORD now);

    HMODULE GetModule() const { return m_hModule; }
    const wchar_t* GetPath() const { return m_strPath; }
    PFN_GET_FACTORY GetFactoryEntry() const { return m_pfnGetFactory; }
    bool IsCounting();
    LONG GetUseCount();
    DWORD GetLastReleaseTick();

    enum : DWORD { IdleMilliseconds = 600000 };

private:
    CDllRecord(const CDllRecord&) = delete;
    CDllRecord& operator=(const CDllRecord&) = delete;

    HMODULE m_hModule;
    CStringW m_strPath;
    PFN_GET_FACTORY m_pfnGetFactory;
    PFN_GET_OBJECT_COUNT m_pfnGetObjectCount;
    bool m_bCounting;
    LONG m_nUseCount;
    DWORD m_dwLastRelease;
    CCriticalSection m_lock;
    // The sweeps' memory (guarded by m_lock): an earlier sweep found no
    // object and nothing was reported since; a sweep found objects that the
    // record did not count, so the idle time starts when the DLL reports
    // none again.
    bool m_bFoundIdle;
    bool m_bRestartIdleTime;
    LONG m_nBirthReports;
};

class CDllLifetimeMgrLocal {
    DV_DECLARE_ALLOCATORS();

public:
    CDllLifetimeMgrLocal();
    // Sweeps once, then forgets the remaining records without freeing their
    // DLLs: someone may still hold their objects.
    virtual ~CDllLifetimeMgrLocal();

    virtual HRESULT CreateInstanceFromModule(HMODULE module, const GUID& clsid, const GUID& iid, bool option1,
                                             bool option2, IModuleLifetimeMgr* unused, void** object);
    virtual HRESULT CreateInstance(const wchar_t* path, const GUID& clsid, const GUID& iid, bool option1,
                                   bool option2, IModuleLifetimeMgr* manager, void** object);
    virtual HRESULT ObjectReleased(HMODULE module);
    virtual HRESULT ObjectCreated(HMODULE module);
    virtual HRESULT FreeUnusedDlls(HMODULE spare);

    // Finds the DLL's record or loads the DLL and makes one.
    HRESULT LoadDll(const wchar_t* path, CDllRecord** record);
    // Makes a record for a loaded module. With keep the record is entered in
    // the map and the module stays loaded; without it the caller owns the
    // record and the module is not touched.
    HRESULT CreateRecord(HMODULE module, const wchar_t* path, bool keep, CDllRecord** record);
    HRESULT CreateInstanceFromRecord(CDllRecord* record, const GUID& clsid, const GUID& iid,
                                     IModuleLifetimeMgr* manager, void** object);

    // Replaces the clock of every manager (null restores GetTickCount) and
    // answers the one used so far.
    static PFN_TICK_SOURCE SetTickSource(PFN_TICK_SOURCE source);
    static DWORD GetTick();

private:
    CDllLifetimeMgrLocal(const CDllLifetimeMgrLocal&) = delete;
    CDllLifetimeMgrLocal& operator=(const CDllLifetimeMgrLocal&) = delete;

    HRESULT NewRecord(HMODULE module, const wchar_t* path, CDllRecord** record);
    // A new record for the module, owned by the caller; null with the reason
    // in hr.
    std::unique_ptr<CDllRecord> MakeRecord(HMODULE module, const wchar_t* path, HRESULT& hr);
    // Enters a new record for a module this manager has loaded; the map owns
    // it and so the module's reference from then on, and every failure
    // frees the module.
    HRESULT KeepRecord(HMODULE module, const wchar_t* path, CDllRecord** record);
    // The factory's part of a creation through a record, whose exceptions
    // the caller catches.
    HRESULT CallFactory(CDllRecord* record, const GUID& clsid, const GUID& iid, IModuleLifetimeMgr* manager,
                        void** object);
    CDllRecord* FindRecord(HMODULE module);
    void ForgetRecords();

    friend class CManagerSharedScope;
    friend class CManagerExclusiveScope;

    std::map<HMODULE, std::unique_ptr<CDllRecord>> m_records;
    std::map<std::wstring, HMODULE> m_paths;
    CReaderWriterLock m_lock;
    volatile LONG m_nBusy;
    // The thread holding m_lock exclusively (0 when none) and how often it
    // took it: DLL code that this manager calls with the lock held may call
    // back into the manager on the same thread.
    volatile DWORD m_dwExclusiveOwner;
    LONG m_nExclusiveDepth;
    // The thread walking the records in a sweep, so that a sweep started
    // from a DLL's teardown on that thread steps aside.
    volatile DWORD m_dwSweepingThread;
};

// The process-wide manager, reached through a front that has no state.
class CDllLifetimeMgr {
    DV_DECLARE_ALLOCATORS();

public:
    CDllLifetimeMgr();
    virtual ~CDllLifetimeMgr();

    // Makes the process-wide manager on first demand; false when it cannot.
    static BOOL EnsureManager();

    virtual HRESULT CreateInstanceFromModule(HMODULE module, const GUID& clsid, const GUID& iid, bool option1,
                                             bool option2, IModuleLifetimeMgr* unused, void** object);
    virtual HRESULT CreateInstance(const wchar_t* path, const GUID& clsid, const GUID& iid, bool option1,
                                   bool option2, IModuleLifetimeMgr* manager, void** object);
    virtual HRESULT ObjectReleased(HMODULE module);
    virtual HRESULT ObjectCreated(HMODULE module);
    virtual HRESULT FreeUnusedDlls(HMODULE spare);
};

} // namespace dvLib
