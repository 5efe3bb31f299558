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
    // counted: it answers a birth that was never counted.
    LONG ObjectReleased();

    // From now on only the DLL knows how many objects it has.
    void StopCounting();
    // Idle: no object by the record's count nor by the DLL's own
    // "GetObjectCount", a release on record, and more than ten minutes since.
    bool IsIdle(DWORD now);

    // A tracking factory's creation, from before the call until its result
    // is known. The births and deaths that the factory's objects report from
    // the creating thread meanwhile are held back; Finish then counts what
    // the creation left alive: the object handed out (counted once, whether
    // or not it reported its own birth) and any other object whose birth was
    // reported and which has not died. An object made and released again
    // inside a failing call (the interface it was asked for missing, say)
    // leaves the count as it was.
    class CCreation {
    public:
        explicit CCreation(CDllRecord& record);
        // Unfinished (the call never returned normally): counts nothing.
        ~CCreation();
        // Counts the outcome; made: the call succeeded with an object.
        void Finish(bool made);

    private:
        CCreation(const CCreation&) = delete;
        CCreation& operator=(const CCreation&) = delete;
        friend class CDllRecord;
        void Unlink();

        CDllRecord& m_record;
        DWORD m_dwThread;
        LONG m_nBirths;
        LONG m_nDeaths;
        bool m_bLinked;
        CCreation* m_pNext;
    };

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
    // The creation under way on the calling thread, if any (m_lock held).
    CCreation* FindCreation();

    bool m_bCounting;
    LONG m_nUseCount;
    DWORD m_dwLastRelease;
    CCriticalSection m_lock;
    // The tracking creations under way, newest first (guarded by m_lock).
    CCreation* m_pCreations;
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
    CDllRecord* FindRecord(HMODULE module);
    void ForgetRecords();

    friend class CManagerSharedScope;
    friend class CManagerExclusiveScope;

    std::map<HMODULE, CDllRecord*> m_records;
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
