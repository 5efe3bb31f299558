// Events in the Windows Application event log under one named event source,
// and that source's registration in the registry. Every operation holds the
// object's lock for its whole run, so one object may be shared by threads.
#pragma once
#include "dvMemory.h"
#include "dvSync.h"
#include <atl.h>
#include <stdarg.h>

namespace dvLib {

class CEventLog {
    DV_DECLARE_ALLOCATORS();

public:
    // Bit 0: register the source in Open; bit 1: register at the first
    // report when it is not registered. No other bit is defined.
    enum : ULONGLONG { FlagRegisterOnOpen = 1, FlagRegisterOnReport = 2 };

    // Deletes the source's key with all it holds. Answers TRUE even when
    // that fails (GetLastError tells); a null or empty name, or one of
    // backslashes alone, deletes nothing (ERROR_INVALID_PARAMETER).
    BOOL RemoveEventSource(const wchar_t* name);
    // The Win32 code of the last system call or check.
    DWORD GetLastError();
    BOOL IsOpen();
    ULONGLONG GetFlags();
    BOOL SetFlags(ULONGLONG flags);
    CEventLog();
    BOOL Close();
    // type: EVENTLOG_ERROR_TYPE, _WARNING_TYPE, _INFORMATION_TYPE,
    // _AUDIT_SUCCESS or _AUDIT_FAILURE. Without a SID the current user's
    // is used. Every one of the count strings must be there.
    BOOL Report(WORD type, DWORD eventId, WORD count, const wchar_t** strings, WORD category, DWORD dataSize,
                const void* data, PSID sid);
    virtual ~CEventLog();
    BOOL ReportError(DWORD eventId, WORD count, const wchar_t** strings, WORD category, DWORD dataSize,
                     const void* data, PSID sid);
    BOOL ReportWarning(DWORD eventId, WORD count, const wchar_t** strings, WORD category, DWORD dataSize,
                       const void* data, PSID sid);
    BOOL ReportInformation(DWORD eventId, WORD count, const wchar_t** strings, WORD category, DWORD dataSize,
                           const void* data, PSID sid);
    BOOL ReportAuditFailure(DWORD eventId, WORD count, const wchar_t** strings, WORD category, DWORD dataSize,
                            const void* data, PSID sid);
    BOOL ReportAuditSuccess(DWORD eventId, WORD count, const wchar_t** strings, WORD category, DWORD dataSize,
                            const void* data, PSID sid);
    // Information events 0x40000020 to 0x40000027 with one insert string.
    BOOL ReportServiceInstalled(const wchar_t* text);
    BOOL ReportServiceRemoved(const wchar_t* text);
    BOOL ReportServiceMessage34(const wchar_t* text);
    BOOL ReportServiceMessage35(const wchar_t* text);
    BOOL ReportServiceMessage36(const wchar_t* text);
    BOOL ReportServiceMessage37(const wchar_t* text);
    BOOL ReportServiceMessage38(const wchar_t* text);
    BOOL ReportServiceMessage39(const wchar_t* text);
    BOOL Open(const wchar_t* name);
    // Event 0x80000030 with the formatted text and "\r\n" as its string.
    BOOL ReportFormattedV(WORD type, const wchar_t* format, va_list args);
    BOOL ReportInformationF(const wchar_t* format, ...);
    BOOL ReportWarningF(const wchar_t* format, ...);
    BOOL ReportErrorF(const wchar_t* format, ...);
    BOOL ReportAuditSuccessF(const wchar_t* format, ...);
    BOOL ReportAuditFailureF(const wchar_t* format, ...);
    // Writes EventMessageFile (REG_EXPAND_SZ; null: the executable's short
    // path) and TypesSupported unless both hold those values already; other
    // values make the whole key be written anew. A null or empty name, or
    // one of backslashes alone, is refused with ERROR_INVALID_PARAMETER.
    BOOL InstallEventSource(const wchar_t* name, const wchar_t* messageFile, DWORD typesSupported);
    BOOL ReportFormatted(WORD type, const wchar_t* format, ...);

private:
    CEventLog(const CEventLog&) = delete;
    CEventLog& operator=(const CEventLog&) = delete;

    BOOL Register();
    PSID CurrentUserSid();
    BOOL Fail(DWORD error);

    HANDLE m_hEventSource;
    DWORD m_dwLastError;
    CMemory m_sid;
    PSID m_pSid;
    BOOL m_bSidLookupFailed;
    CCriticalSection m_lock;
    ULONGLONG m_nFlags;
    CStringW m_strName;
};

} // namespace dvLib
