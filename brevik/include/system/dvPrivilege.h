// One token privilege enabled for as long as a CPrivilege lives: the object
// remembers what the token held before and puts it back when it goes. The
// static queries only ask whether a privilege is enabled.
//
// Typical use, around an operation that needs the privilege:
//   CPrivilege debug;
//   debug.EnableForCurrentThread(L"SeDebugPrivilege");
//   ... // the destructor restores the token
#pragma once
#include "dvBase.h"
#include <atl.h>

namespace dvLib {

class CPrivilege {
    DV_DECLARE_ALLOCATORS();

public:
    CPrivilege();
    virtual ~CPrivilege();

    // Puts the saved state back on the held token and forgets it, so that a
    // later restore cannot undo what others enabled since; a caller's token
    // is then let go (not closed).
    bool Restore();
    // The privilege stays enabled after this object is gone.
    bool KeepEnabled();

    // Enables the privilege on the token held. False also when the token
    // does not hold the privilege at all.
    bool EnablePrivilege(const wchar_t* name);
    // The caller's token stays the caller's: it is never closed here.
    bool EnableOnToken(HANDLE token, const wchar_t* name);
    bool EnableForProcess(HANDLE process, const wchar_t* name);
    bool EnableForCurrentProcess(const wchar_t* name);
    // A thread that is not impersonating has no token of its own: the
    // process token is changed then, whatever thread was given.
    bool EnableForThread(HANDLE thread, const wchar_t* name);
    bool EnableForCurrentThread(const wchar_t* name);

    // The result says whether the question could be answered; *enabled
    // whether the privilege is enabled now (enabled by default alone does
    // not count: a default privilege can have been disabled since).
    static bool IsPrivilegeEnabled(HANDLE token, const wchar_t* name, bool* enabled);
    static bool IsProcessPrivilegeEnabled(HANDLE process, const wchar_t* name, bool* enabled);
    static bool IsCurrentProcessPrivilegeEnabled(const wchar_t* name, bool* enabled);
    static bool IsThreadPrivilegeEnabled(HANDLE thread, const wchar_t* name, bool* enabled);
    static bool IsCurrentThreadPrivilegeEnabled(const wchar_t* name, bool* enabled);

private:
    CPrivilege(const CPrivilege&) = delete;
    CPrivilege& operator=(const CPrivilege&) = delete;

    bool m_bTokenAttached;
    CAccessToken m_token;
    CTokenPrivileges m_previous;
};

} // namespace dvLib
