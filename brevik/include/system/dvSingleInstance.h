// Lets a program run once per Windows session, or once per machine, under a
// name. Holding the lock means holding open, unshared, a hidden
// delete-on-close file
//   <lock directory>\_lck\_<name><session id, or "G" for the machine>
// so a second holder cannot open it while the first has it, and when the
// holder ends, even by crashing, the system closes the handle and the file
// goes. The lock directory is the data folder ("%DVDATA%") unless a subclass
// names another.
//
// The session id is appended to the name as it is, so a name that ends in
// digits can meet another session's: "Svc1" in session 1 and "Svc" in
// session 11 are both "_Svc11". Other copies of the library agree on these
// file names, so they stay.
#pragma once
#include "dvDACL.h"
#include "dvFile.h"
#include <atl.h>

namespace dvLib {

// The lock file's list: full access for everyone, bar WRITE_DAC and
// WRITE_OWNER, which are denied first.
class CSingleInstanceDACL : public CDACL {
public:
    CSingleInstanceDACL();
    virtual ~CSingleInstanceDACL();
    virtual BOOL AddEntries();
};

class CSingleInstance {
    DV_DECLARE_ALLOCATORS();

public:
    enum { SessionScope = 0, MachineScope = 1 };

    CSingleInstance();
    // Unlocks.
    virtual ~CSingleInstance();

    // TRUE when this object now holds the lock. The name is trimmed of white
    // space and its backslashes become underscores; a null or blank name, or
    // one with any of " * / : < > ? | in it, fails with
    // ERROR_INVALID_PARAMETER. scope: MachineScope, or anything else for the
    // caller's session. An object that already holds a lock refuses (its
    // error unchanged). Another holder makes it fail with
    // ERROR_SHARING_VIOLATION.
    BOOL Lock(const wchar_t* name, int scope);
    // Closes the lock file, which deletes it; TRUE.
    BOOL Unlock();
    BOOL IsLocked() const;
    // The Win32 error of the last Lock that failed to take the name; 0
    // before any, and after one that took it.
    DWORD GetLastError() const;

    // The folder below which the "_lck" folder lives: here the data folder,
    // ending in a backslash.
    virtual BOOL GetLockDirectory(CStringW& path);

private:
    CSingleInstance(const CSingleInstance&) = delete;
    CSingleInstance& operator=(const CSingleInstance&) = delete;

    DWORD BuildLockPath(const wchar_t* name, int scope, CStringW& path);

    CFile m_file;
    DWORD m_dwLastError;
};

} // namespace dvLib
