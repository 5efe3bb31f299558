/*
 * Writes entries to the Windows event log under a named source, and adds or removes that source's
 * registry key. Open stores the name and, depending on the flags, registers the source at once or
 * leaves that to the first Report; the typed, service and formatted reports end in Report.
 * Installing and removing touch the registry alone and need no open source. The handle, name,
 * flags, cached SID and last error are shared under m_lock, which is taken again in nested calls
 * such as Open to Close, so it must let its owning thread re-enter. Register, Fail and
 * CurrentUserSid take no lock themselves and rely on their caller holding it.
 */
#include "dvEventLog.h"
#include "dvLockGuard.h"
#include "dvCatch.h"
#include "dvEventLogCalls.h"
#include "dvRegistry.h"
#include "dvSplitPath.h"
#include "dvStringConvert.h"
#include "dvTraceProvider.h"

// {9d3c6e2a-71b4-4f08-a6d5-c28e04b19f57}
DV_TRACE_UNIT(0x9d3c6e2a, 0x71b4, 0x4f08, 0xa6, 0xd5, 0xc2, 0x8e, 0x04, 0xb1, 0x9f, 0x57);
DV_SOURCE_UNIT("dvEventLog.cpp");

namespace dvLib {

namespace detail {
// Register, Close and Report reach the system through this table, so replacing an entry redirects
// them all. The initializers go by position and must keep the order of the struct's members.
EventLogCalls g_eventLogCalls = {&::RegisterEventSourceW, &::DeregisterEventSource, &::ReportEventW};
} // namespace detail

namespace {

// Numbers run on from 10, so MsgRemoveFailed is 26; a name put in the middle shifts the ones after
// it.
enum : USHORT {
    MsgBadName = 10,
    MsgNameFailed,
    MsgRegisterDeferred,
    MsgRegisterFailed,
    MsgBadFlags,
    MsgBadStrings,
    MsgNotRegistered,
    MsgReportingOff,
    MsgUserNameFailed,
    MsgSidLookupFailed,
    MsgReportFailed,
    MsgFormatFailed,
    MsgNoExecutablePath,
    MsgInstalledAlready,
    MsgReinstalling,
    MsgInstallFailed,
    MsgRemoveFailed,
};

const wchar_t kApplicationKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
// Shared by the formatted reports whatever their type; the message itself travels as the single
// insert string.
const DWORD kFormattedEventId = 0x80000030;
// SetFlags refuses bits outside this mask, and Report treats a value with none of these bits as
// reporting switched off.
const ULONGLONG kDefinedFlags = CEventLog::FlagRegisterOnOpen | CEventLog::FlagRegisterOnReport;

// An empty name would make the source's key the Application key itself,
// whose removal takes every source of the machine with it.
inline bool IsSourceName(const wchar_t* name) { return name && *name; }

// The source's registry key is the Application key's subkey of that name:
// a name of backslashes alone would name the Application key itself.
inline bool IsSourceKeyName(const wchar_t* name) {
    if (!name) return false;
    // One character other than a backslash is enough: "\\" is refused, "\App" is accepted, and an
    // empty name falls through to the refusal.
    for (const wchar_t* p = name; *p; ++p)
        if (*p != L'\\') return true;
    return false;
}

} // namespace

DV_IMPLEMENT_ALLOCATORS(CEventLog)

CEventLog::CEventLog()
    : m_hEventSource(nullptr), m_dwLastError(NO_ERROR), m_pSid(nullptr), m_bSidLookupFailed(FALSE),
      m_nFlags(FlagRegisterOnOpen) {}

CEventLog::~CEventLog() { Close(); }

// Records the error both for GetLastError() of this object and for the calling thread, and returns
// FALSE so that a caller can leave with "return Fail(...)". It comes after the trace call, so
// tracing cannot disturb the code the caller sees.
BOOL CEventLog::Fail(DWORD error) {
    m_dwLastError = error;
    ::SetLastError(error);
    return FALSE;
}

// The value belongs to the object, not to the thread: another thread's report may replace it.
// Calls that record nothing, such as a successful SetFlags, leave the earlier value standing.
DWORD CEventLog::GetLastError() {
    CLockGuard lock(m_lock);
    return m_dwLastError;
}

// FALSE also after an Open that succeeded but put off the registration.
BOOL CEventLog::IsOpen() {
    CLockGuard lock(m_lock);
    return m_hEventSource != nullptr;
}

ULONGLONG CEventLog::GetFlags() {
    CLockGuard lock(m_lock);
    return m_nFlags;
}

// Takes effect on later calls; a source already registered stays registered. Zero is accepted and
// makes Report succeed without writing.
BOOL CEventLog::SetFlags(ULONGLONG flags) {
    CLockGuard lock(m_lock);
    if (flags & ~kDefinedFlags) {
        DV_TRACE_ERROR(MsgBadFlags, flags);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    m_nFlags = flags;
    return TRUE;
}

// Overwrites m_hEventSource without releasing it, so it may be called only while no handle is
// held: Open closes first, and Report checks. The null server name means the local machine.
BOOL CEventLog::Register() {
    // The system leaves the last error alone on success.
    ::SetLastError(NO_ERROR);
    HANDLE source = detail::g_eventLogCalls.registerSource(nullptr, m_strName);
    m_dwLastError = ::GetLastError();
    if (!source) {
        DV_TRACE_ERROR(MsgRegisterFailed, m_strName.GetString(), m_dwLastError);
        return FALSE;
    }
    m_hEventSource = source;
    return TRUE;
}

// A bad name is refused before anything is closed, so the source opened earlier stays in use. A
// failure after that point leaves the old source closed.
BOOL CEventLog::Open(const wchar_t* name) {
    CLockGuard lock(m_lock);
    if (!IsSourceName(name)) {
        DV_TRACE_ERROR(MsgBadName);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // Must precede the assignment of the name, because Close empties m_strName.
    Close();
    CExceptionInfo info;
    try {
        m_strName = name;
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException()) {
        DV_TRACE_ERROR(MsgNameFailed);
        return Fail(ERROR_OUTOFMEMORY);
    }
    // Without this flag TRUE means just that the name was stored; a registration error then shows
    // up at the first Report.
    if (m_nFlags & FlagRegisterOnOpen) return Register();
    DV_TRACE_INFO(MsgRegisterDeferred, name);
    return TRUE;
}

// With nothing open it returns TRUE. The handle is forgotten even if the system fails to release
// it, so it is not released twice.
BOOL CEventLog::Close() {
    CLockGuard lock(m_lock);
    BOOL result = TRUE;
    if (m_hEventSource) {
        result = detail::g_eventLogCalls.deregisterSource(m_hEventSource);
        m_hEventSource = nullptr;
    }
    // m_pSid points into the block m_sid owns, so the two are cleared together. Clearing the
    // failure mark lets the next source try the lookup again.
    m_sid.Free();
    m_pSid = nullptr;
    m_bSidLookupFailed = FALSE;
    m_strName.Empty();
    return result;
}

// Looks the account up once and keeps the SID until Close. A null result is no error for Report,
// which then writes the entry without a user.
PSID CEventLog::CurrentUserSid() {
    if (m_pSid || m_bSidLookupFailed) return m_pSid;
    wchar_t user[257];
    DWORD userChars = 257;
    if (!::GetUserNameW(user, &userChars)) {
        DV_TRACE_ERROR(MsgUserNameFailed, ::GetLastError());
        m_bSidLookupFailed = TRUE;
        return nullptr;
    }
    wchar_t domain[32];
    DWORD domainChars = 32, sidSize = 0;
    SID_NAME_USE use;
    ::LookupAccountNameW(nullptr, user, nullptr, &sidSize, domain, &domainChars, &use);
    // The lookup above passes no SID buffer and is expected to fail; it is made to learn the size.
    if (!sidSize) return nullptr;
    // The sizing call may have changed this count, and the second call must be told the array's
    // real size.
    domainChars = 32;
    void* sid = m_sid.AllocateHeap(sidSize);
    if (!sid || !::LookupAccountNameW(nullptr, user, sid, &sidSize, domain, &domainChars, &use)) {
        DV_TRACE_ERROR(MsgSidLookupFailed, (const wchar_t*)user, ::GetLastError());
        m_sid.Free();
        m_bSidLookupFailed = TRUE;
        return nullptr;
    }
    m_pSid = sid;
    return m_pSid;
}

// Checks run in a fixed order: arguments, flags, handle, user. Bad arguments therefore fail even
// while reporting is off.
BOOL CEventLog::Report(WORD type, DWORD eventId, WORD count, const wchar_t** strings, WORD category,
                       DWORD dataSize, const void* data, PSID sid) {
    CLockGuard lock(m_lock);
    // A null array is allowed when count is 0. Otherwise each entry must be non-null, and the loop
    // stops at the first one that is not.
    bool stringsThere = count == 0 || strings;
    for (WORD i = 0; stringsThere && i < count; ++i) stringsThere = strings[i] != nullptr;
    if (!stringsThere || (dataSize && !data)) {
        DV_TRACE_ERROR(MsgBadStrings, eventId, count);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (!(m_nFlags & kDefinedFlags)) {
        DV_TRACE_INFO(MsgReportingOff, eventId);
        return TRUE;
    }
    if (!m_hEventSource) {
        if (m_nFlags & FlagRegisterOnReport) {
            // Register has already stored the error, so Fail is not needed here.
            if (!Register()) return FALSE;
        } else {
            DV_TRACE_ERROR(MsgNotRegistered, eventId);
            return Fail(ERROR_INVALID_HANDLE);
        }
    }
    if (!sid) sid = CurrentUserSid();
    ::SetLastError(NO_ERROR);
    BOOL reported = detail::g_eventLogCalls.reportEvent(m_hEventSource, type, category, eventId, sid, count,
                                                        dataSize, const_cast<LPCWSTR*>(strings),
                                                        const_cast<void*>(data));
    // Saved before the trace call, which could change the thread's last error.
    m_dwLastError = ::GetLastError();
    if (!reported) DV_TRACE_ERROR(MsgReportFailed, eventId, m_dwLastError);
    return reported;
}

// The typed reports: the type fixed, the rest passed on.
#define DV_EVENT_REPORT(Name, Type)                                                                        \
    BOOL CEventLog::Name(DWORD eventId, WORD count, const wchar_t** strings, WORD category, DWORD dataSize, \
                         const void* data, PSID sid) {                                                     \
        return Report(Type, eventId, count, strings, category, dataSize, data, sid);                       \
    }

DV_EVENT_REPORT(ReportError, EVENTLOG_ERROR_TYPE)
DV_EVENT_REPORT(ReportWarning, EVENTLOG_WARNING_TYPE)
DV_EVENT_REPORT(ReportInformation, EVENTLOG_INFORMATION_TYPE)
DV_EVENT_REPORT(ReportAuditFailure, EVENTLOG_AUDIT_FAILURE)
DV_EVENT_REPORT(ReportAuditSuccess, EVENTLOG_AUDIT_SUCCESS)

#undef DV_EVENT_REPORT

// The fixed information events of a service host, one insert string each.
#define DV_SERVICE_EVENT(Name, Id)                                                         \
    BOOL CEventLog::Name(const wchar_t* text) {                                           \
        return Report(EVENTLOG_INFORMATION_TYPE, Id, 1, &text, 0, 0, nullptr, nullptr);   \
    }

DV_SERVICE_EVENT(ReportServiceInstalled, 0x40000020)
DV_SERVICE_EVENT(ReportServiceRemoved, 0x40000021)
DV_SERVICE_EVENT(ReportServiceMessage34, 0x40000022)
DV_SERVICE_EVENT(ReportServiceMessage35, 0x40000023)
DV_SERVICE_EVENT(ReportServiceMessage36, 0x40000024)
DV_SERVICE_EVENT(ReportServiceMessage37, 0x40000025)
DV_SERVICE_EVENT(ReportServiceMessage38, 0x40000026)
DV_SERVICE_EVENT(ReportServiceMessage39, 0x40000027)

#undef DV_SERVICE_EVENT

BOOL CEventLog::ReportFormattedV(WORD type, const wchar_t* format, va_list args) {
    // Held across both the formatting and the nested Report. A null format skips the formatting
    // and is refused below like a failed one.
    CLockGuard lock(m_lock);
    CStringW text;
    const bool formatted = format && FormatStringV(text, format, args);
    // A NUL that the format put into the text ends it, before its line end.
    if (formatted) text.Truncate((int)wcslen(text));
    // Text formatted as "ab", NUL, "cd" has been cut to "ab" by now and goes out as "ab\r\n";
    // without the cut the line end would sit behind the NUL and be lost.
    if (!formatted || !AppendString(text, L"\r\n")) {
        DV_TRACE_ERROR(MsgFormatFailed, format);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // Points into text, which has to outlive the Report call.
    const wchar_t* strings[] = {text.GetString()};
    return Report(type, kFormattedEventId, 1, strings, 0, 0, nullptr, nullptr);
}

BOOL CEventLog::ReportFormatted(WORD type, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    BOOL result = ReportFormattedV(type, format, args);
    va_end(args);
    return result;
}

#define DV_FORMATTED_EVENT(Name, Type)                        \
    BOOL CEventLog::Name(const wchar_t* format, ...) {        \
        va_list args;                                         \
        va_start(args, format);                               \
        BOOL result = ReportFormattedV(Type, format, args);   \
        va_end(args);                                         \
        return result;                                        \
    }

DV_FORMATTED_EVENT(ReportInformationF, EVENTLOG_INFORMATION_TYPE)
DV_FORMATTED_EVENT(ReportWarningF, EVENTLOG_WARNING_TYPE)
DV_FORMATTED_EVENT(ReportErrorF, EVENTLOG_ERROR_TYPE)
DV_FORMATTED_EVENT(ReportAuditSuccessF, EVENTLOG_AUDIT_SUCCESS)
DV_FORMATTED_EVENT(ReportAuditFailureF, EVENTLOG_AUDIT_FAILURE)

#undef DV_FORMATTED_EVENT

BOOL CEventLog::InstallEventSource(const wchar_t* name, const wchar_t* messageFile, DWORD typesSupported) {
    // Leaves a matching registration untouched and otherwise deletes the key and writes it anew,
    // so no stale values survive. A null messageFile stands for the executable's path, in its
    // short form if there is one.
    CLockGuard lock(m_lock);
    if (!IsSourceKeyName(name)) {
        DV_TRACE_ERROR(MsgBadName);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    CExceptionInfo info;
    try {
        CStringW file(messageFile);
        if (!messageFile) {
            CSplitPath executable;
            if (!executable.Split(nullptr)) {
                DV_TRACE_ERROR(MsgNoExecutablePath);
                return Fail(ERROR_FUNCTION_FAILED);
            }
            file = executable.GetShortPath();
            if (file.IsEmpty()) file = executable.GetPath();
        }
        CStringW key(kApplicationKey);
        key.AppendChar(L'\\');
        key.Append(name);

        CRegistry registry;
        // Opened for reading first, so finding the source already installed needs no write access.
        if (registry.Open(HKEY_LOCAL_MACHINE, key, KEY_READ, FALSE)) {
            CStringW current;
            DWORD types = 0;
            // Paths are compared without regard to case, the type mask exactly.
            if (registry.QueryCStringValue(L"EventMessageFile", current) &&
                registry.QueryDWORDValue(L"TypesSupported", &types) && _wcsicmp(current, file) == 0 &&
                types == typesSupported) {
                DV_TRACE_INFO(MsgInstalledAlready, name);
                m_dwLastError = NO_ERROR;
                return TRUE;
            }
            // A deleted key lingers until its last handle is closed, so this one goes before the
            // removal; the key could not be created again otherwise.
            registry.Close();
            DV_TRACE_INFO(MsgReinstalling, name);
            RemoveEventSource(name);
        }
        if (!registry.Open(HKEY_LOCAL_MACHINE, key, KEY_WRITE, TRUE)) {
            DV_TRACE_ERROR(MsgInstallFailed, name, registry.GetLastError());
            return Fail((DWORD)registry.GetLastError());
        }
        BOOL fileWritten = registry.SetStringValue(L"EventMessageFile", file, REG_EXPAND_SZ);
        // Attempted even if the first value failed; success needs both.
        BOOL typesWritten = registry.SetDWORDValue(L"TypesSupported", typesSupported);
        m_dwLastError = (DWORD)registry.GetLastError();
        if (fileWritten && typesWritten) return TRUE;
        DV_TRACE_ERROR(MsgInstallFailed, name, m_dwLastError);
        return FALSE;
    }
    // Each path through the block above returns, so the line after this is reached only when an
    // exception was caught.
    DV_CATCH_ALLOC_ATL(info)
    return Fail(ERROR_OUTOFMEMORY);
}

// Returns TRUE on each path, a refused name included; the outcome is to be read from
// GetLastError().
BOOL CEventLog::RemoveEventSource(const wchar_t* name) {
    CLockGuard lock(m_lock);
    if (!IsSourceKeyName(name)) {
        DV_TRACE_ERROR(MsgBadName);
        Fail(ERROR_INVALID_PARAMETER);
        return TRUE;
    }
    CRegistry registry;
    // The name is resolved below the Application key and its whole tree deleted, which is why
    // names that resolve to that key itself are turned away first.
    if (registry.Open(HKEY_LOCAL_MACHINE, kApplicationKey, KEY_WRITE, TRUE)) registry.DeleteKeyTree(name);
    m_dwLastError = (DWORD)registry.GetLastError();
    if (m_dwLastError) DV_TRACE_ERROR(MsgRemoveFailed, name, m_dwLastError);
    return TRUE;
}

} // namespace dvLib
