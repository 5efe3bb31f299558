#include "dvSingleInstance.h"
#include "dvCatch.h"
#include "dvInstalledApps.h"
#include "dvStringConvert.h"
#include "dvTraceProvider.h"
#include <io.h>
#include <wchar.h>
#include <wctype.h>

// {d95b8a4f-f7d1-4e2a-be0d-1a20650df5d8}
DV_TRACE_UNIT(0xd95b8a4f, 0xf7d1, 0x4e2a, 0xbe, 0x0d, 0x1a, 0x20, 0x65, 0x0d, 0xf5, 0xd8);
DV_SOURCE_UNIT("dvSingleInstance.cpp");

namespace dvLib {

namespace {

enum : USHORT {
    MsgAlreadyLocked = 10,
    MsgBlankName = 11,
    MsgForbiddenName = 12,
    MsgSessionFailed = 13,
    MsgNoLockDirectory = 14,
    MsgLockFolderFailed = 15,
    MsgPathFailed = 16,
    MsgBuildFailed = 17,
    MsgDaclFailed = 18,
    MsgReadOnlyOpen = 19,
    MsgLocked = 20,
    MsgLockFailed = 21,
    MsgLockFileExists = 22,
};

// Characters no file name may hold. No backslash is left by the time the
// name is checked; it stays in the list all the same, for the name must never
// lead out of the lock folder.
const wchar_t kForbidden[] = L"\"*/:<>?\\|";

// The lock file is deleted on close: a link planted at its path (in a data
// folder that others may write to) is opened as the link itself, so that
// only the link goes, never what it points at.
const DWORD kLockFileFlags =
    FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN;

} // namespace

// ---------------------------------------------------- CSingleInstanceDACL

CSingleInstanceDACL::CSingleInstanceDACL() {}
CSingleInstanceDACL::~CSingleInstanceDACL() {}

BOOL CSingleInstanceDACL::AddEntries() {
    CExceptionInfo info;
    try {
        return AddEntry(ACCESS_DENIED_ACE_TYPE, WinWorldSid, WRITE_DAC | WRITE_OWNER) &&
               AddEntry(ACCESS_ALLOWED_ACE_TYPE, WinWorldSid, GENERIC_ALL);
    }
    DV_CATCH_ALLOC_ATL(info)
    return FALSE;
}

// -------------------------------------------------------- CSingleInstance

DV_IMPLEMENT_ALLOCATORS(CSingleInstance)

CSingleInstance::CSingleInstance() : m_dwLastError(0) {}

CSingleInstance::~CSingleInstance() { Unlock(); }

BOOL CSingleInstance::Unlock() {
    m_file.Close();
    return TRUE;
}

BOOL CSingleInstance::IsLocked() const { return m_file.IsOpen(); }

DWORD CSingleInstance::GetLastError() const { return m_dwLastError; }

BOOL CSingleInstance::GetLockDirectory(CStringW& path) { return CInstalledApps::GetDataDirectory(path, 0) ? TRUE : FALSE; }

// The lock file's full name, or the Win32 error that stopped it.
DWORD CSingleInstance::BuildLockPath(const wchar_t* name, int scope, CStringW& path) {
    CExceptionInfo info;
    try {
        const wchar_t* first = name ? name : L"";
        while (*first && ::iswspace(*first)) ++first;
        const wchar_t* end = first + ::wcslen(first);
        while (end > first && ::iswspace(end[-1])) --end;
        if (first == end) {
            DV_TRACE_ERROR(MsgBlankName, name);
            return ERROR_INVALID_PARAMETER;
        }
        CStringW lockName(first, (int)(end - first));
        wchar_t* text = lockName.GetBuffer();
        for (int i = 0; i < lockName.GetLength(); ++i)
            if (text[i] == L'\\') text[i] = L'_';
        lockName.ReleaseBuffer(lockName.GetLength());
        if (::wcspbrk(lockName.GetString(), kForbidden)) {
            DV_TRACE_ERROR(MsgForbiddenName, lockName.GetString());
            return ERROR_INVALID_PARAMETER;
        }

        CStringW sessionText(L"G");
        if (scope != MachineScope) {
            DWORD session = 0;
            if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) {
                DWORD error = ::GetLastError();
                DV_TRACE_ERROR(MsgSessionFailed, error);
                return error ? error : ERROR_INTERNAL_ERROR;
            }
            // "%d", as every other copy of the library names the file.
            if (!FormatString(sessionText, L"%d", (int)session)) return ERROR_NOT_ENOUGH_MEMORY;
        }

        if (!GetLockDirectory(path)) {
            DV_TRACE_ERROR(MsgNoLockDirectory);
            return ERROR_INTERNAL_ERROR;
        }
        if (!AppendPath(path, L"_lck")) return ERROR_NOT_ENOUGH_MEMORY;
        if (!CFile::CreateDirectoryPath(path)) {
            DV_TRACE_ERROR(MsgLockFolderFailed, path.GetString(), ::GetLastError());
            return ERROR_PATH_NOT_FOUND;
        }
        if (!AppendPath(path, L"_") ||
            !AppendFormatString(path, L"%s%s", lockName.GetString(), sessionText.GetString())) {
            DV_TRACE_ERROR(MsgPathFailed);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        return NO_ERROR;
    }
    DV_CATCH_ALLOC_ATL(info)
    return ERROR_NOT_ENOUGH_MEMORY;
}

BOOL CSingleInstance::Lock(const wchar_t* name, int scope) {
    if (m_file.IsOpen()) {
        DV_TRACE_WARNING(MsgAlreadyLocked, name);
        return FALSE;
    }
    CExceptionInfo info;
    try {
        CStringW path;
        DWORD error = BuildLockPath(name, scope, path);
        if (error != NO_ERROR) {
            m_dwLastError = error;
            DV_TRACE_ERROR(MsgBuildFailed, name, error);
            return FALSE;
        }

        // Without its own list the file still locks, with default security.
        CSingleInstanceDACL dacl;
        if (!dacl.Create()) DV_TRACE_WARNING(MsgDaclFailed);
        if (!m_file.Open(path, GENERIC_WRITE, 0, dacl.GetSecurityAttributes(), OPEN_ALWAYS, kLockFileFlags, nullptr) &&
            m_file.GetLastError() == ERROR_ACCESS_DENIED) {
            // A file this user may not write (made by another user, say)
            // still locks while it is held open unshared; it is not ours to
            // delete, so no delete-on-close.
            BOOL opened = m_file.Open(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN, nullptr);
            DV_TRACE_WARNING(MsgReadOnlyOpen, path.GetString(), (ULONG)opened, opened ? 0ul : m_file.GetLastError());
        }
        if (m_file.IsOpen()) {
            DV_TRACE(::dvLib::trace::Verbose, MsgLocked, path.GetString());
            m_dwLastError = 0;
            return TRUE;
        }
        m_dwLastError = m_file.GetLastError();
        DV_TRACE_ERROR(MsgLockFailed, path.GetString(), m_dwLastError);
        if (::dvLib::trace::IsEnabled(::dvLib::trace::Information, ::dvLib::trace::FlagDefault))
            DV_TRACE_INFO(MsgLockFileExists, (ULONG)(::_waccess_s(path.GetString(), 0) == 0));
        return FALSE;
    }
    DV_CATCH_ALLOC_ATL(info)
    m_dwLastError = ERROR_NOT_ENOUGH_MEMORY;
    return FALSE;
}

} // namespace dvLib
