// The object repository: which component DLL implements a class id. It
// gathers class id to module path pairs from two sources, the shared
// settings store (through the settings module "dvSet.dll" in the
// "%DVROOTX64%" folder, key "Druvan\OBJID\{clsid}") and the registry
// (HKEY_LOCAL_MACHINE <isolation root>\OBJID\{clsid}, 32-bit view), each
// with the string "InProc64", and keeps them in memory. A lookup that misses
// reloads both sources once, so that a component registered while the
// process runs is found; the settings store's path wins over the registry's.
// Only subkey names that are braced GUIDs count.
//
// The process uses one current repository: the library's own unless a host
// installs another with SetObjectRepository, before objects are created.
#pragma once
#include "dvInstanceFactory.h"
#include "dvSync.h"
#include <atl.h>
#include <map>
#include <vector>

namespace dvLib {

// Two operations and nothing else in the table; a host's repository derives
// from this. The destructor is not virtual: repositories are never deleted
// through this interface.
class IObjectRepository {
public:
    IObjectRepository();
    virtual bool IsRegistered(const GUID& clsid) = 0;
    // path: the module's path with its tokens expanded.
    virtual bool GetPath(const GUID& clsid, CStringW& path) = 0;

protected:
    ~IObjectRepository() {}
};

// IsRegistered and GetPath of the current repository.
bool IsObjectRegistered(const GUID& clsid);
bool GetObjectPath(const GUID& clsid, CStringW& path);
// Installs repository (not owned, not reference-counted), or the library's
// own for NULL; returns the repository now installed.
IObjectRepository* SetObjectRepository(IObjectRepository* repository);
// Whether the instance factory registers a class it found here with flags 1
// (true, the initial value) or 0.
void SetRegistrationFlag(bool flag);
bool GetRegistrationFlag();

class CObjectRepository : public IObjectRepository {
    DV_DECLARE_ALLOCATORS();

public:
    CObjectRepository();
    ~CObjectRepository();

    // Neither throws; every failure is false. A lookup made on a thread
    // that is loading this repository (a component's factory asking while
    // the settings module's objects are made) answers from the map as it
    // stands and starts no load.
    bool IsRegistered(const GUID& clsid) override;
    bool GetPath(const GUID& clsid, CStringW& path) override;

private:
    CObjectRepository(const CObjectRepository&) = delete;
    CObjectRepository& operator=(const CObjectRepository&) = delete;

    typedef std::map<GUID, CStringW, GuidLess> ClassMap;

    // The stored, unexpanded path of clsid (when stored is given).
    bool Find(const GUID& clsid, CStringW* stored);
    bool FindLoaded(const GUID& clsid, CStringW* stored);
    // Loads both sources into a map of its own, without the lock, and puts
    // it in place unless a load that started later already did. The state
    // of the map in place: whether its load found a source.
    bool Reload();
    bool IsLoadingThread() const;

    ClassMap m_classes;
    bool m_bLoaded;
    CCriticalSection m_lock;
    ULONGLONG m_nLoadsStarted;
    ULONGLONG m_nLoadInPlace;
    std::vector<DWORD> m_loadingThreads;
};

} // namespace dvLib
