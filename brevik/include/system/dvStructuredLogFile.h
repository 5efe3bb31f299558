// An auto-cycling log that writes one comma-separated line per event:
//   type word, local date, local time with milliseconds, field A, field B,
//   and the cleaned message in quotes.
// Nothing inside the fields or the message is escaped. A null field is
// written as an empty one. The message ends at a NUL that its format puts
// into it.
//
// The argument-list forms have names of their own (WriteEntryV,
// WriteEntryPV): a va_list is a char* here, and under one name a "..." call
// whose first argument is a char* or a char array (a narrow text for "%S")
// would bind to them.
#pragma once
#include "dvAutoCycleLogFile.h"

namespace dvLib {

class CStructuredLogFile : public CAutoCycleLogFile {
    DV_DECLARE_ALLOCATORS();

public:
    enum : DWORD {
        TypeInformation = 1,
        TypeWarning = 2,
        TypeError = 3,
        TypeAuditSuccess = 4,
        TypeAuditFailure = 5,
        TypeDebug = 6,
    };

    virtual ~CStructuredLogFile();
    BOOL WriteEntryV(DWORD type, const wchar_t* fieldA, const wchar_t* fieldB, const wchar_t* format, va_list args);
    // Field B is the pointer as "0x" and 16 upper-case hexadecimal digits.
    BOOL WriteEntryPV(DWORD type, const wchar_t* fieldA, const void* fieldB, const wchar_t* format, va_list args);
    BOOL WriteInformation(const wchar_t* fieldA, const wchar_t* fieldB, const wchar_t* format, ...);
    BOOL WriteInformationP(const wchar_t* fieldA, const void* fieldB, const wchar_t* format, ...);
    BOOL WriteWarning(const wchar_t* fieldA, const wchar_t* fieldB, const wchar_t* format, ...);
    BOOL WriteWarningP(const wchar_t* fieldA, const void* fieldB, const wchar_t* format, ...);
    BOOL WriteError(const wchar_t* fieldA, const wchar_t* fieldB, const wchar_t* format, ...);
    BOOL WriteErrorP(const wchar_t* fieldA, const void* fieldB, const wchar_t* format, ...);
    BOOL WriteAuditSuccess(const wchar_t* fieldA, const wchar_t* fieldB, const wchar_t* format, ...);
    BOOL WriteAuditSuccessP(const wchar_t* fieldA, const void* fieldB, const wchar_t* format, ...);
    BOOL WriteAuditFailure(const wchar_t* fieldA, const wchar_t* fieldB, const wchar_t* format, ...);
    BOOL WriteAuditFailureP(const wchar_t* fieldA, const void* fieldB, const wchar_t* format, ...);
    BOOL WriteDebug(const wchar_t* fieldA, const wchar_t* fieldB, const wchar_t* format, ...);
    BOOL WriteDebugP(const wchar_t* fieldA, const void* fieldB, const wchar_t* format, ...);
    BOOL WriteEntry(DWORD type, const wchar_t* fieldA, const wchar_t* fieldB, const wchar_t* format, ...);
    BOOL WriteEntryP(DWORD type, const wchar_t* fieldA, const void* fieldB, const wchar_t* format, ...);
    CStructuredLogFile();

private:
    CStructuredLogFile(const CStructuredLogFile&) = delete;
    CStructuredLogFile& operator=(const CStructuredLogFile&) = delete;

    CStringW m_strSeparator;
    CStringW m_strQuote;
    // One entry's texts, kept between entries (under the lock) so that a
    // line costs no allocation.
    CStringW m_strMessage;
    CStringW m_strLine;
};

} // namespace dvLib
