#include "dvLogText.h"
#include "dvStringConvert.h"
#include <stdio.h>

namespace dvLib {
namespace detail {

namespace {

void AppendDigits(CStringW& out, unsigned long value, int width, unsigned base) {
    wchar_t digits[16];
    int n = 0;
    do {
        digits[n++] = L"0123456789ABCDEF"[value % base];
        value /= base;
    } while (value && n < 16);
    while (n < width && n < 16) digits[n++] = L'0';
    wchar_t text[16];
    for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    out.Append(text, n);
}

// Room for most lines; a longer one costs one more pass.
const int kFormatRoom = 256;

} // namespace

void AppendDecimal(CStringW& out, unsigned long value, int width) { AppendDigits(out, value, width, 10); }
void AppendHex(CStringW& out, unsigned long value, int width) { AppendDigits(out, value, width, 16); }

bool AppendFormatV(CStringW& out, const wchar_t* format, va_list args) {
    if (!format) return false;
    const int old = out.GetLength();
    wchar_t* buffer = out.GetBuffer(old + kFormatRoom);
    va_list copy;
    va_copy(copy, args);
    int n = ::_vsnwprintf(buffer + old, kFormatRoom + 1, format, copy);
    va_end(copy);
    if (n >= 0 && n <= kFormatRoom) {
        out.ReleaseBuffer(old + n);
        return true;
    }
    out.ReleaseBuffer(old);
    return AppendFormatStringV(out, format, args);
}

void EndLine(CStringW& text) {
    int kept = text.GetLength();
    const wchar_t* p = text.GetString();
    while (kept > 0 && (p[kept - 1] == L'\r' || p[kept - 1] == L'\n')) --kept;
    text.Truncate(kept);
    text.Append(L"\r\n", 2);
}

} // namespace detail
} // namespace dvLib
