// Text between the ANSI code page, UTF-16 and UTF-8; formatting that never
// lets an exception escape; directory and file-name joins; GUID text; and
// handing a string's text to a caller's buffer.
//
// Functions with a bool result answer false when they caught an exception
// (recorded in an exception-info record); those with an HRESULT answer
// E_OUTOFMEMORY then. Output strings belong to the caller.
#pragma once
#include "dvBase.h"
#include <atl.h>
#include <stdarg.h>

namespace dvLib {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (38 characters, upper case) and back.
HRESULT StringToGuid(const wchar_t* text, GUID& guid);
HRESULT StringToGuid(const char* text, GUID& guid);
HRESULT GuidToStringA(const GUID& guid, CStringA& out);
HRESULT GuidToStringW(const GUID& guid, CStringW& out);

// size: on entry the buffer's capacity, on return the bytes the text needs
// with its terminator. Too small a buffer copies nothing and answers false.
bool CopyStringToBuffer(const CStringA& text, char* buffer, size_t& size);
bool CopyStringToBuffer(const CStringW& text, wchar_t* buffer, size_t& size);

// The C runtime's printf rules; in a wide format "%s" is wide text.
bool FormatStringV(CStringA& out, const char* format, va_list args);
bool FormatStringV(CStringW& out, const wchar_t* format, va_list args);
bool AppendFormatStringV(CStringA& out, const char* format, va_list args);
bool AppendFormatStringV(CStringW& out, const wchar_t* format, va_list args);
bool FormatString(CStringA& out, const char* format, ...);
bool FormatString(CStringW& out, const wchar_t* format, ...);
bool AppendFormatString(CStringA& out, const char* format, ...);
bool AppendFormatString(CStringW& out, const wchar_t* format, ...);

// Replaces out with source (null gives empty); across widths through CP_ACP.
bool ConvertString(const char* source, CStringA& out);
bool ConvertString(const char* source, CStringW& out);
bool ConvertString(const wchar_t* source, CStringW& out);
bool ConvertString(const wchar_t* source, CStringA& out);
bool AppendString(CStringA& out, const char* source);
bool AppendString(CStringW& out, const wchar_t* source);

HRESULT WideToUtf8(const wchar_t* source, CStringA& out);
HRESULT Utf8ToWide(const char* source, CStringW& out);

// path + "\" + name with the backslashes at the seam collapsed to one; an
// empty path gives "\name".
bool AppendPath(CStringA& path, const char* name);
bool AppendPath(CStringW& path, const wchar_t* name);
// directory + "\" + formatted name, seam collapsed; an empty directory gives
// ".\name".
bool FormatPathV(CStringA& out, const char* directory, const char* format, va_list args);
bool FormatPathV(CStringW& out, const wchar_t* directory, const wchar_t* format, va_list args);
bool FormatPath(CStringA& out, const char* directory, const char* format, ...);
bool FormatPath(CStringW& out, const wchar_t* directory, const wchar_t* format, ...);

} // namespace dvLib
