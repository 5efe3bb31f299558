/*
 * Enables a privilege in an access token and puts the token back as it was when the object is
 * destroyed or asked to. The methods that take a token, process or thread first undo what an
 * earlier call left, then place the new token in m_token and pass the name to EnablePrivilege,
 * which records the prior state in m_previous. Restore applies that record and lets go of a token
 * that was only lent, as m_bTokenAttached tells. The query methods leave this state alone.
 */
#include "dvPrivilege.h"
#include "dvCatch.h"
#include "dvHandle.h"
#include "dvMemory.h"
#include "dvTraceProvider.h"

// {46988738-7583-4955-8df9-604863e61e65}
DV_TRACE_UNIT(0x46988738, 0x7583, 0x4955, 0x8d, 0xf9, 0x60, 0x48, 0x63, 0xe6, 0x1e, 0x65);
DV_SOURCE_UNIT("dvPrivilege");

namespace dvLib {

namespace {

enum : USHORT {
    MsgEnableFailed = 10,
    MsgNotHeld = 11,
    MsgRestoreFailed = 12,
    // Traced with a number from 1 to 7 that tells which method refused its arguments.
    MsgNullArgument = 13,
    MsgOpenProcessTokenFailed = 14,
    MsgOpenThreadTokenFailed = 15,
    MsgQueryTokenFailed = 16,
    MsgLookupFailed = 17,
    MsgNoToken = 18,
};

// Adjusting needs the one right, the previous state the other; queries open
// tokens the same way.
const DWORD kTokenAccess = TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY;

} // namespace

DV_IMPLEMENT_ALLOCATORS(CPrivilege)

CPrivilege::CPrivilege() : m_bTokenAttached(false) {}

// The token holder closes an owned token when it goes.
CPrivilege::~CPrivilege() { Restore(); }

// False means the privileges could not be put back. The saved state is dropped even then, so a
// second call has nothing to retry and returns true.
bool CPrivilege::Restore() {
    bool restored = true;
    if (m_previous.GetCount()) {
        if (!m_token.AdjustPrivileges(m_previous)) {
            DV_TRACE_ERROR(MsgRestoreFailed, ::GetLastError());
            restored = false;
        }
        // The saved state belongs to this token and this moment: applied
        // again later it would undo enables made since, or land on another
        // token.
        m_previous.DeleteAll();
    }
    // A lent handle belongs to the caller, so it is detached before m_token could close it. An
    // owned token stays in m_token, and EnablePrivilege can still use it after a restore.
    if (m_bTokenAttached) {
        m_token.Detach();
        m_bTokenAttached = false;
    }
    return restored;
}

// Dropping the saved state first leaves Restore nothing to put back, so it only detaches a lent
// token. The privilege then stays enabled after this object is gone.
bool CPrivilege::KeepEnabled() {
    m_previous.DeleteAll();
    return Restore();
}

bool CPrivilege::EnablePrivilege(const wchar_t* name) {
    if (!name) {
        DV_TRACE_ERROR(MsgNullArgument, 1u);
        return false;
    }
    CExceptionInfo info;
    try {
        if (!m_token.GetHandle()) {
            DV_TRACE_ERROR(MsgNoToken, name);
            ::SetLastError(ERROR_NO_TOKEN);
            return false;
        }
        if (!m_token.EnablePrivilege(name, &m_previous)) {
            DV_TRACE_ERROR(MsgEnableFailed, name, ::GetLastError());
            return false;
        }
        // Windows reports success for an adjustment even when the token lacks the privilege; only
        // the last error tells the two apart, so it must be read before another call changes it.
        if (::GetLastError() == ERROR_NOT_ALL_ASSIGNED) {
            DV_TRACE_ERROR(MsgNotHeld, name);
            return false;
        }
        return true;
    }
    DV_CATCH_ALLOC_ATL(info)
    return false;
}

bool CPrivilege::EnableOnToken(HANDLE token, const wchar_t* name) {
    if (!IsHandle(token) || !name) {
        DV_TRACE_ERROR(MsgNullArgument, 2u);
        return false;
    }
    // This has to precede Attach: the saved state must go back to the old token, and an earlier
    // lent handle must be detached.
    Restore();
    m_token.Attach(token);
    m_bTokenAttached = true;
    return EnablePrivilege(name);
}

bool CPrivilege::EnableForProcess(HANDLE process, const wchar_t* name) {
    // INVALID_HANDLE_VALUE is the current process's pseudo-handle here.
    if (!process || !name) {
        DV_TRACE_ERROR(MsgNullArgument, 3u);
        return false;
    }
    Restore();
    if (!m_token.GetProcessToken(kTokenAccess, process)) {
        DV_TRACE_ERROR(MsgOpenProcessTokenFailed, name, ::GetLastError());
        return false;
    }
    return EnablePrivilege(name);
}

bool CPrivilege::EnableForCurrentProcess(const wchar_t* name) { return EnableForProcess(::GetCurrentProcess(), name); }

bool CPrivilege::EnableForThread(HANDLE thread, const wchar_t* name) {
    if (!IsHandle(thread) || !name) {
        DV_TRACE_ERROR(MsgNullArgument, 4u);
        return false;
    }
    Restore();
    // The last argument opens the token with the process's own rights, not those the thread is
    // impersonating. A thread that isn't impersonating fails with ERROR_NO_TOKEN, and the current
    // process's token is used instead.
    if (m_token.GetThreadToken(kTokenAccess, thread, true)) return EnablePrivilege(name);
    DWORD error = ::GetLastError();
    if (error == ERROR_NO_TOKEN) return EnableForCurrentProcess(name);
    DV_TRACE_ERROR(MsgOpenThreadTokenFailed, name, error);
    return false;
}

bool CPrivilege::EnableForCurrentThread(const wchar_t* name) { return EnableForThread(::GetCurrentThread(), name); }

bool CPrivilege::IsPrivilegeEnabled(HANDLE token, const wchar_t* name, bool* enabled) {
    if (enabled) *enabled = false;
    if (!IsHandle(token) || !name || !enabled) {
        DV_TRACE_ERROR(MsgNullArgument, 5u);
        return false;
    }
    CExceptionInfo info;
    try {
        DWORD size = 0;
        // With no buffer this call is expected to fail with ERROR_INSUFFICIENT_BUFFER and leave
        // the needed byte count in size.
        if (!::GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size) &&
            ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            DV_TRACE_ERROR(MsgQueryTokenFailed, name, ::GetLastError());
            return false;
        }
        CMemory buffer;
        if (!buffer.AllocateNew(size)) AtlThrow(E_OUTOFMEMORY);
        if (!::GetTokenInformation(token, TokenPrivileges, buffer.GetData(), size, &size)) {
            DV_TRACE_ERROR(MsgQueryTokenFailed, name, ::GetLastError());
            return false;
        }
        CTokenPrivileges held(*reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.GetData()));
        DWORD attributes = 0;
        // A privilege the token doesn't hold fails here, so the method returns false. One that is
        // held returns true, and *enabled tells its state: attributes of 3 contain
        // SE_PRIVILEGE_ENABLED (2) and give true, while 1 gives false.
        if (!held.LookupPrivilege(name, &attributes)) {
            DV_TRACE_ERROR(MsgLookupFailed, name, ::GetLastError());
            return false;
        }
        *enabled = (attributes & SE_PRIVILEGE_ENABLED) != 0;
        return true;
    }
    DV_CATCH_ALLOC_ATL(info)
    return false;
}

bool CPrivilege::IsProcessPrivilegeEnabled(HANDLE process, const wchar_t* name, bool* enabled) {
    if (enabled) *enabled = false;
    if (!process || !name || !enabled) {
        DV_TRACE_ERROR(MsgNullArgument, 6u);
        return false;
    }
    CHandle token;
    if (!::OpenProcessToken(process, kTokenAccess, &token)) {
        DV_TRACE_ERROR(MsgOpenProcessTokenFailed, name, ::GetLastError());
        return false;
    }
    return IsPrivilegeEnabled(token, name, enabled);
}

bool CPrivilege::IsCurrentProcessPrivilegeEnabled(const wchar_t* name, bool* enabled) {
    return IsProcessPrivilegeEnabled(::GetCurrentProcess(), name, enabled);
}

bool CPrivilege::IsThreadPrivilegeEnabled(HANDLE thread, const wchar_t* name, bool* enabled) {
    if (enabled) *enabled = false;
    if (!IsHandle(thread) || !name || !enabled) {
        DV_TRACE_ERROR(MsgNullArgument, 7u);
        return false;
    }
    CHandle token;
    if (!::OpenThreadToken(thread, kTokenAccess, TRUE, &token)) {
        DWORD error = ::GetLastError();
        if (error == ERROR_NO_TOKEN) return IsCurrentProcessPrivilegeEnabled(name, enabled);
        DV_TRACE_ERROR(MsgOpenThreadTokenFailed, name, error);
        return false;
    }
    return IsPrivilegeEnabled(token, name, enabled);
}

bool CPrivilege::IsCurrentThreadPrivilegeEnabled(const wchar_t* name, bool* enabled) {
    return IsThreadPrivilegeEnabled(::GetCurrentThread(), name, enabled);
}

} // namespace dvLib
