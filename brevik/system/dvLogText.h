// Text pieces the log writers build every line from, without a pass of the
// C runtime's formatter where a digit loop does. Each may throw what the
// string throws (std::bad_alloc, CAtlException); callers catch.
#pragma once
#include "dvFile.h"
#include <atl.h>
#include <stdarg.h>
#include <wchar.h>

namespace dvLib {
namespace detail {

// A line built in room on the stack, moved to the heap only when it grows
// past that room: a usual log line then costs no heap block. The length is
// kept apart from the terminator, as in a CStringW. Appends may throw what
// CStringW throws.
class CLineText {
public:
    CLineText() : m_text(m_room), m_length(0), m_capacity(kRoom) { m_room[0] = 0; }
    CLineText(const CLineText&) = delete;
    CLineText& operator=(const CLineText&) = delete;

    int GetLength() const { return m_length; }
    // Characters that fit before the text has to move.
    int GetCapacity() const { return m_capacity; }
    const wchar_t* GetString() const { return m_text; }
    operator const wchar_t*() const { return m_text; }

    void Append(const wchar_t* text, int length);
    void Append(const wchar_t* text) { Append(text, text ? (int)wcslen(text) : 0); }
    void Append(const CStringW& text) { Append(text.GetString(), text.GetLength()); }
    void AppendChar(wchar_t c) { Append(&c, 1); }
    // Room for length characters and a terminator; the text is kept.
    wchar_t* GetBuffer(int length);
    void ReleaseBuffer(int length);
    void Truncate(int length);

private:
    // Most entries, prefixes included, fit in here.
    enum { kRoom = 511 };

    void Reserve(int length);

    wchar_t* m_text;
    int m_length;
    int m_capacity;
    wchar_t m_room[kRoom + 1];
    CStringW m_heap;
};

// What the runtime's wide formatter writes for a null "%s" text.
constexpr wchar_t kFormattedNull[] = L"(null)";

// value in decimal (or upper-case hexadecimal), zero-padded to width digits.
void AppendDecimal(CStringW& out, unsigned long value, int width);
void AppendDecimal(CLineText& out, unsigned long value, int width);
void AppendHex(CStringW& out, unsigned long value, int width);
void AppendHex(CLineText& out, unsigned long value, int width);
// The C runtime's printf rules, as AppendFormatStringV; one pass into room
// reserved ahead, the counting pass only for a longer text. The appended
// text ends at a NUL that the format put into it. False for a null or bad
// format.
bool AppendFormatV(CStringW& out, const wchar_t* format, va_list args);
bool AppendFormatV(CLineText& out, const wchar_t* format, va_list args);
// Drops trailing carriage returns and line feeds and ends with "\r\n".
void EndLine(CStringW& text);
void EndLine(CLineText& text);

// Readies an existing log file, open for reading and writing, for a new
// line: a writer that died or failed mid-line left a cut line, perhaps an
// odd number of bytes. One zero byte makes the cut character whole again
// (every later character stays on its two-byte boundary) and CR LF ends
// the cut line; the mark's first byte alone is completed. An empty file,
// or one of the mark alone, is left as it is.
// The file is left positioned at its end, whose offset size receives.
bool StartOnLineOfItsOwn(CFile& file, ULONGLONG& size);

} // namespace detail
} // namespace dvLib
