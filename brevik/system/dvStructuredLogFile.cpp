/*
 * Turns each log entry into one delimited text line and passes it to WriteLine. The variadic
 * writers only collect their arguments and end in WriteEntryV; those whose second field is a
 * pointer go through WriteEntryPV first, which turns it into text. WriteEntryV formats the message
 * into m_strMessage, builds the line in m_strLine and writes it, all under one lock because both
 * strings are members reused by each entry.
 */
#include "dvStructuredLogFile.h"
#include "dvLockGuard.h"
#include "dvCatch.h"
#include "dvLogText.h"
#include "dvTraceProvider.h"

// {c4f7a019-2b6d-4e85-b3c0-95e1d8a27f3c}
DV_TRACE_UNIT(0xc4f7a019, 0x2b6d, 0x4e85, 0xb3, 0xc0, 0x95, 0xe1, 0xd8, 0xa2, 0x7f, 0x3c);
DV_SOURCE_UNIT("dvStructuredLogFile.cpp");

namespace dvLib {

namespace {

enum : USHORT {
    MsgUnknownType = 10,
    MsgBuildFailed,
};

// An unlisted value is traced and still gets a word, so the entry is written rather than lost.
const wchar_t* TypeWord(DWORD type) {
    switch (type) {
    case CStructuredLogFile::TypeInformation: return L"Information";
    case CStructuredLogFile::TypeWarning: return L"Warning";
    case CStructuredLogFile::TypeError: return L"Error";
    case CStructuredLogFile::TypeAuditSuccess: return L"AuditSuccess";
    case CStructuredLogFile::TypeAuditFailure: return L"AuditFailure";
    case CStructuredLogFile::TypeDebug: return L"Debug";
    default:
        DV_TRACE_WARNING(MsgUnknownType, type);
        return L"Unknown";
    }
}

// A host may pass no argument list (null) with a format that reads none;
// a format that does reads zeros from these slots instead of address 0.
const ULONGLONG kZeroArguments[8] = {};

// The cast relies on va_list being a plain pointer, as on Windows for x86 and x64. The zeros cover
// 64 bytes: eight 64-bit arguments, or sixteen of 32 bits.
inline va_list ArgumentsOrZeros(va_list args) {
    return args ? args : reinterpret_cast<va_list>(const_cast<ULONGLONG*>(kZeroArguments));
}

} // namespace

DV_IMPLEMENT_ALLOCATORS(CStructuredLogFile)

CStructuredLogFile::CStructuredLogFile() : m_strSeparator(L", "), m_strQuote(L"\"") {}

CStructuredLogFile::~CStructuredLogFile() {}

// With the default separator and quote a warning reads: Warning, the date, 17:38:49:125, Net,
// Open, "lost". Net and Open are the two fields, lost is the formatted message.
BOOL CStructuredLogFile::WriteEntryV(DWORD type, const wchar_t* fieldA, const wchar_t* fieldB, const wchar_t* format,
                                     va_list args) {
    // Held until WriteLine returns; released earlier, another thread could rebuild m_strLine while
    // it is being written.
    CLockGuard lock(GetLock());
    CStringW& message = m_strMessage;
    if (!FormatLine(message, format, ArgumentsOrZeros(args))) return FALSE;
    SYSTEMTIME now;
    // Read under the lock, so time stamps follow the order of the lines as long as the clock is
    // not set back.
    ReadLocalTime(&now);
    CStringW& line = m_strLine;
    CExceptionInfo info;
    try {
        const CStringW& sep = m_strSeparator;
        line.Truncate(0);
        // Reserves room once; the length stays 0, so the appends start at the front. By default
        // the longest type word (12), date (10), time (12), five separators (10), quotes (2) and
        // line break (2) take 48, which leaves 48 for the two fields before the string has to
        // grow.
        line.GetBuffer(message.GetLength() + 96);
        line.Append(TypeWord(type));
        line.Append(sep);
        detail::AppendDecimal(line, now.wYear, 4);
        line.AppendChar(L'-');
        detail::AppendDecimal(line, now.wMonth, 2);
        line.AppendChar(L'-');
        detail::AppendDecimal(line, now.wDay, 2);
        line.Append(sep);
        detail::AppendDecimal(line, now.wHour, 2);
        line.AppendChar(L':');
        detail::AppendDecimal(line, now.wMinute, 2);
        line.AppendChar(L':');
        detail::AppendDecimal(line, now.wSecond, 2);
        line.AppendChar(L':');
        detail::AppendDecimal(line, now.wMilliseconds, 3);
        line.Append(sep);
        line.Append(fieldA);
        line.Append(sep);
        line.Append(fieldB);
        line.Append(sep);
        line.Append(m_strQuote);
        line.Append(message);
        line.Append(m_strQuote);
        line.Append(L"\r\n", 2);
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException()) {
        DV_TRACE_ERROR(MsgBuildFailed);
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    return WriteLine(line);
}

BOOL CStructuredLogFile::WriteEntryPV(DWORD type, const wchar_t* fieldA, const void* fieldB, const wchar_t* format,
                                      va_list args) {
    // On the stack, so no lock is needed yet. The longest text is 0x, 16 digits and the
    // terminator: 19 of the 32 characters.
    wchar_t pointer[32];
    ::wsprintfW(pointer, L"0x%p", fieldB);
    return WriteEntryV(type, fieldA, pointer, format, args);
}

// The variadic writers: one body each for the text and the pointer form.
#define DV_STRUCTURED_WRITER(Name, FieldType, Target, Type)                                             \
    BOOL CStructuredLogFile::Name(const wchar_t* fieldA, FieldType fieldB, const wchar_t* format, ...) { \
        va_list args;                                                                                   \
        va_start(args, format);                                                                         \
        BOOL result = Target(Type, fieldA, fieldB, format, args);                                       \
        va_end(args);                                                                                   \
        return result;                                                                                  \
    }
// Pastes the names together: Warning gives WriteWarning for text and WriteWarningP for a pointer.
#define DV_STRUCTURED_WRITERS(Name, Type)                                       \
    DV_STRUCTURED_WRITER(Write##Name, const wchar_t*, WriteEntryV, Type)        \
    DV_STRUCTURED_WRITER(Write##Name##P, const void*, WriteEntryPV, Type)

DV_STRUCTURED_WRITERS(Information, TypeInformation)
DV_STRUCTURED_WRITERS(Warning, TypeWarning)
DV_STRUCTURED_WRITERS(Error, TypeError)
DV_STRUCTURED_WRITERS(AuditSuccess, TypeAuditSuccess)
DV_STRUCTURED_WRITERS(AuditFailure, TypeAuditFailure)
DV_STRUCTURED_WRITERS(Debug, TypeDebug)

#undef DV_STRUCTURED_WRITERS
#undef DV_STRUCTURED_WRITER

BOOL CStructuredLogFile::WriteEntry(DWORD type, const wchar_t* fieldA, const wchar_t* fieldB, const wchar_t* format,
                                    ...) {
    va_list args;
    va_start(args, format);
    BOOL result = WriteEntryV(type, fieldA, fieldB, format, args);
    va_end(args);
    return result;
}

BOOL CStructuredLogFile::WriteEntryP(DWORD type, const wchar_t* fieldA, const void* fieldB, const wchar_t* format,
                                     ...) {
    va_list args;
    va_start(args, format);
    BOOL result = WriteEntryPV(type, fieldA, fieldB, format, args);
    va_end(args);
    return result;
}

} // namespace dvLib
