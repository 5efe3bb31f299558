// Text pieces the log writers build every line from, without a pass of the
// C runtime's formatter where a digit loop does. Each may throw what the
// string throws (std::bad_alloc, CAtlException); callers catch.
#pragma once
#include <atl.h>
#include <stdarg.h>

namespace dvLib {
namespace detail {

// value in decimal (or upper-case hexadecimal), zero-padded to width digits.
void AppendDecimal(CStringW& out, unsigned long value, int width);
void AppendHex(CStringW& out, unsigned long value, int width);
// The C runtime's printf rules, as AppendFormatStringV; one pass into room
// reserved ahead, the counting pass only for a longer text. False for a
// null or bad format.
bool AppendFormatV(CStringW& out, const wchar_t* format, va_list args);
// Drops trailing carriage returns and line feeds and ends with "\r\n".
void EndLine(CStringW& text);

} // namespace detail
} // namespace dvLib
