#include "dvLogText.h"
#include "dvStringConvert.h"
#include "dvTextScan.h"
#include <limits.h>
#include <stdio.h>

namespace dvLib {
namespace detail {

namespace {

template <typename Text> void AppendDigits(Text& out, unsigned long value, int width, unsigned base) {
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

template <typename Text> void EndLineOf(Text& text) {
    int kept = text.GetLength();
    const wchar_t* p = text.GetString();
    while (kept > 0 && (p[kept - 1] == L'\r' || p[kept - 1] == L'\n')) --kept;
    text.Truncate(kept);
    text.Append(L"\r\n", 2);
}

// Room for most lines; a longer one costs one more pass.
const int kFormatRoom = 256;

// Whether the format holds nothing but text, "%s" and "%%": then the
// runtime's formatter would only copy, and copying here saves its pass.
bool CopiesOnly(const wchar_t* format) {
    for (const wchar_t* p = format; *p; ++p) {
        if (*p != L'%') continue;
        ++p;
        if (*p != L's' && *p != L'%') return false;
    }
    return true;
}

// What the runtime's wide formatter makes of such a format: its text,
// "%%" as "%", and each "%s" the wide text of its argument, "(null)" for
// a null one.
void AppendCopies(CLineText& out, const wchar_t* format, va_list args) {
    const wchar_t* run = format;
    const wchar_t* p = format;
    for (; *p; ++p) {
        if (*p != L'%') continue;
        out.Append(run, (int)(p - run));
        ++p;
        if (*p == L'%') {
            out.AppendChar(L'%');
        } else {
            const wchar_t* text = va_arg(args, const wchar_t*);
            out.Append(text ? text : kFormattedNull);
        }
        run = p + 1;
    }
    out.Append(run, (int)(p - run));
}

} // namespace

void CLineText::Reserve(int length) {
    if (length <= m_capacity) return;
    int grown = length;
    if (m_capacity < INT_MAX / 4 && 2 * m_capacity > grown) grown = 2 * m_capacity;
    if (m_text == m_room) {
        wchar_t* heap = m_heap.GetBuffer(grown);
        wmemcpy(heap, m_room, (size_t)m_length + 1);
        m_text = heap;
    } else {
        // The string keeps what it knows of as its text when it grows.
        m_heap.ReleaseBuffer(m_length);
        m_text = m_heap.GetBuffer(grown);
    }
    m_capacity = m_heap.GetAllocLength();
}

void CLineText::Append(const wchar_t* text, int length) {
    if (length < 0) AtlThrow(E_INVALIDARG);
    if (length == 0 || !text) return;
    if (length > INT_MAX / 2 - m_length) AtlThrow(E_OUTOFMEMORY);
    // A piece of this very text stays valid across the move.
    const bool own = text >= m_text && text <= m_text + m_length;
    const ptrdiff_t offset = text - m_text;
    Reserve(m_length + length);
    if (own) text = m_text + offset;
    wmemmove(m_text + m_length, text, (size_t)length);
    m_length += length;
    m_text[m_length] = 0;
}

wchar_t* CLineText::GetBuffer(int length) {
    if (length < 0) AtlThrow(E_INVALIDARG);
    Reserve(length > m_length ? length : m_length);
    return m_text;
}

void CLineText::ReleaseBuffer(int length) {
    if (length < 0 || length > m_capacity) AtlThrow(E_INVALIDARG);
    m_length = length;
    m_text[length] = 0;
}

void CLineText::Truncate(int length) {
    if (length < 0 || length > m_length) AtlThrow(E_INVALIDARG);
    m_length = length;
    m_text[length] = 0;
}

void AppendDecimal(CStringW& out, unsigned long value, int width) { AppendDigits(out, value, width, 10); }
void AppendDecimal(CLineText& out, unsigned long value, int width) { AppendDigits(out, value, width, 10); }
void AppendHex(CStringW& out, unsigned long value, int width) { AppendDigits(out, value, width, 16); }
void AppendHex(CLineText& out, unsigned long value, int width) { AppendDigits(out, value, width, 16); }

// One pass of the formatter into room characters after the text: false,
// with the text as it was, when the result needs more.
template <typename Text> bool FormatIntoRoom(Text& out, int room, const wchar_t* format, va_list args) {
    const int old = out.GetLength();
    wchar_t* buffer = out.GetBuffer(old + room);
    va_list copy;
    va_copy(copy, args);
    int n = ::_vsnwprintf(buffer + old, (size_t)room + 1, format, copy);
    va_end(copy);
    if (n >= 0 && n <= room) {
        out.ReleaseBuffer(old + n);
        return true;
    }
    out.ReleaseBuffer(old);
    return false;
}

// A NUL that the format put into the text ("%c" of 0) ends it: the writers
// hand texts on as NUL-terminated strings, and a NUL kept inside would cut
// off what they add after it (a closing quote, the line end).
template <typename Text> void EndAtNul(Text& out, int from) {
    const int length = out.GetLength();
    if (length <= from) return;
    const size_t nul = FindNul(out.GetString() + from, static_cast<size_t>(length - from));
    if (nul < static_cast<size_t>(length - from)) out.Truncate(from + static_cast<int>(nul));
}

bool AppendFormatV(CStringW& out, const wchar_t* format, va_list args) {
    if (!format) return false;
    const int old = out.GetLength();
    if (!FormatIntoRoom(out, kFormatRoom, format, args) && !AppendFormatStringV(out, format, args)) return false;
    EndAtNul(out, old);
    return true;
}

bool AppendFormatV(CLineText& out, const wchar_t* format, va_list args) {
    if (!format) return false;
    if (CopiesOnly(format)) {
        // Copies of NUL-terminated texts hold no NUL.
        va_list copy;
        va_copy(copy, args);
        AppendCopies(out, format, copy);
        va_end(copy);
        return true;
    }
    const int old = out.GetLength();
    // One pass into the room there is; the count and a second pass only for
    // a text longer than that.
    int room = out.GetCapacity() - old;
    if (room < kFormatRoom) room = kFormatRoom;
    if (FormatIntoRoom(out, room, format, args)) {
        EndAtNul(out, old);
        return true;
    }
    va_list copy;
    va_copy(copy, args);
    int n = ::_vscwprintf(format, copy);
    va_end(copy);
    if (n < 0) return false;
    if (n > INT_MAX / 2 - old) AtlThrow(E_OUTOFMEMORY);
    wchar_t* buffer = out.GetBuffer(old + n);
    va_copy(copy, args);
    ::_vsnwprintf(buffer + old, (size_t)n + 1, format, copy);
    va_end(copy);
    out.ReleaseBuffer(old + n);
    EndAtNul(out, old);
    return true;
}

void EndLine(CStringW& text) { EndLineOf(text); }
void EndLine(CLineText& text) { EndLineOf(text); }

bool StartOnLineOfItsOwn(CFile& file, ULONGLONG& size) {
    size = 0;
    if (!file.GetSize(size)) return false;
    if (size == 1) {
        // The mark's first byte alone: a writer died in the middle of it.
        BYTE first = 0;
        if (!file.ReadAt(0, &first, 1)) return false;
        if (first == 0xFF) {
            const BYTE second = 0xFE;
            if (!file.WriteAt(1, &second, 1)) return false;
            size = 2;
        }
    }
    if (size & 1) {
        const BYTE zero = 0;
        if (!file.WriteAt(size, &zero, 1)) return false;
        ++size;
    }
    if (size >= sizeof(wchar_t)) {
        wchar_t last = 0;
        if (!file.ReadAt(size - sizeof last, &last, sizeof last)) return false;
        const bool markAlone = size == sizeof last && last == 0xFEFF;
        if (last != L'\n' && !markAlone) {
            static const wchar_t kLineEnd[] = L"\r\n";
            if (!file.WriteAt(size, kLineEnd, 2 * sizeof(wchar_t))) return false;
            size += 2 * sizeof(wchar_t);
        }
    }
    return file.SetPosition(size) != FALSE;
}

} // namespace detail
} // namespace dvLib
