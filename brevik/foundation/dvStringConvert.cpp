/*
 * Formats, converts, copies and joins ANSI and wide strings, and turns GUIDs into text and back.
 * The public overloads are thin: most pick a character width and hand over to a template in the
 * unnamed namespace, so a change there reaches both widths. Work that can allocate runs in a try
 * block, and an exception recorded in a local CExceptionInfo becomes false or E_OUTOFMEMORY for
 * the caller. Nothing is kept between calls; results go into strings and buffers that the caller
 * owns.
 */
#include "dvStringConvert.h"
#include "dvStringConvertImpl.h"
#include "dvCatch.h"
#include "dvTraceProvider.h"
#include <objbase.h>

// {5f24157c-537c-4f1f-9db2-6dfa91c341de}
DV_TRACE_UNIT(0x5f24157c, 0x537c, 0x4f1f, 0x9d, 0xb2, 0x6d, 0xfa, 0x91, 0xc3, 0x41, 0xde);
DV_SOURCE_UNIT("dvStringConvert");

namespace dvLib {

namespace {

// FormatImpl and FormatPathImpl share MsgNullFormat; each of the other ids marks a single failure
// branch, so the id alone tells where a call gave up.
enum : USHORT {
    MsgNullFormat = 10,
    MsgNullCopyBuffer = 11,
    MsgNullUtf8Source = 12,
    MsgUtf8SizeFailed = 13,
    MsgUtf8ConvertFailed = 14,
    MsgEmptyGuidText = 15,
    MsgGuidParseFailed = 16,
};

// The width-dependent pieces of path joining. ANSI text is walked as
// characters of the current code page.
template <typename T> struct PathText;
template <> struct PathText<char> {
    static const char* Empty() { return ""; }
    static const char* DotSlash() { return ".\\"; }
    static int TrimmedLength(const CStringA& s) {
        return detail::LengthWithoutTrailingBackslashesA(s.GetString(), s.GetLength(), ::GetACP());
    }
};
template <> struct PathText<wchar_t> {
    static const wchar_t* Empty() { return L""; }
    static const wchar_t* DotSlash() { return L".\\"; }
    static int TrimmedLength(const CStringW& s) {
        // A backward scan is enough here: neither half of a UTF-16 surrogate pair can have the
        // value of a backslash.
        int n = s.GetLength();
        while (n > 0 && s.GetString()[n - 1] == L'\\') --n;
        return n;
    }
};

// A backslash never occurs as a lead byte, so skipping leading backslashes
// byte by byte is safe in every code page.
template <typename T> const T* SkipLeadingBackslashes(const T* p) {
    while (*p == T('\\')) ++p;
    return p;
}

// A null format is refused before out is touched. Formatting uses args up, so a caller that needs
// it again must va_copy it first; va_end stays with the caller.
template <typename T> bool FormatImpl(CStringT<T>& out, const T* format, va_list args, bool append) {
    if (!format) {
        DV_TRACE_ERROR(MsgNullFormat);
        return false;
    }
    CExceptionInfo info;
    try {
        if (append)
            out.AppendFormatV(format, args);
        else
            out.FormatV(format, args);
    }
    DV_CATCH_ALLOC_ATL(info)
    return !info.HasException();
}

// size counts bytes, terminator included: on entry the room in buffer, on return the room needed.
// L"abc" needs (3 + 1) * 2 = 8, so with a size of 6 nothing is copied, size becomes 8 and the
// result is false; the caller can retry with a larger buffer. A null buffer sets size to 0, so it
// cannot serve to ask for the needed size.
template <typename T> bool CopyImpl(const CStringT<T>& text, T* buffer, size_t& size) {
    if (!buffer) {
        DV_TRACE_ERROR(MsgNullCopyBuffer);
        size = 0;
        return false;
    }
    const size_t needed = ((size_t)text.GetLength() + 1) * sizeof(T);
    const size_t capacity = size;
    size = needed;
    if (capacity < needed) return false;
    memcpy(buffer, text.GetString(), needed);
    return true;
}

// Leaves one backslash at the joint, however many either side brings: "C:\data\\" and "\a.txt"
// give "C:\data\a.txt". An empty path gets the backslash too, so "a.txt" becomes "\a.txt";
// FormatPathImpl treats an empty directory differently.
template <typename T> bool AppendPathImpl(CStringT<T>& path, const T* name) {
    CExceptionInfo info;
    try {
        // The name may point into path itself: take it before path changes.
        CStringT<T> tail(SkipLeadingBackslashes(name ? name : PathText<T>::Empty()));
        path.Truncate(PathText<T>::TrimmedLength(path));
        path.AppendChar(T('\\'));
        path.Append(tail);
    }
    DV_CATCH_ALLOC_ATL(info)
    return !info.HasException();
}

// Builds the path in locals and moves it into out as the last step. So directory and the format
// arguments may point into out, and a failure leaves out as it was.
template <typename T>
bool FormatPathImpl(CStringT<T>& out, const T* directory, const T* format, va_list args) {
    if (!format) {
        DV_TRACE_ERROR(MsgNullFormat);
        return false;
    }
    CExceptionInfo info;
    try {
        CStringT<T> name;
        name.FormatV(format, args);
        CStringT<T> result(directory ? directory : PathText<T>::Empty());
        result.Truncate(PathText<T>::TrimmedLength(result));
        // An empty directory stands for the current one: "a.txt" becomes ".\a.txt", where a bare
        // backslash would name the root of the drive.
        if (result.IsEmpty())
            result.Append(PathText<T>::DotSlash());
        else
            result.AppendChar(T('\\'));
        // The finished name is stripped rather than the format, since leading backslashes can also
        // come from an argument: "%s" with "\b.txt" adds "b.txt".
        result.Append(SkipLeadingBackslashes(name.GetString()));
        out = static_cast<CStringT<T>&&>(result);
    }
    DV_CATCH_ALLOC_ATL(info)
    return !info.HasException();
}

// format must take eleven values in this order: the three numeric fields, then the eight Data4
// bytes one by one.
template <typename T> HRESULT GuidToStringImpl(const GUID& g, CStringT<T>& out, const T* format) {
    CExceptionInfo info;
    try {
        out.Format(format, g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                   g.Data4[5], g.Data4[6], g.Data4[7]);
    }
    DV_CATCH_ALLOC_ATL(info)
    return info.HasException() ? E_OUTOFMEMORY : S_OK;
}

// Copies or converts source into out; To and From pick the direction.
template <typename To, typename From> void Assign(CStringT<To>& out, const From* source);
template <> void Assign(CStringA& out, const char* source) { out = source; }
template <> void Assign(CStringW& out, const wchar_t* source) { out = source; }
// The converter is a temporary that owns the converted text, in its built-in buffer when short and
// on the heap otherwise. It dies at the end of the statement, so out has to copy the text here; a
// kept pointer would dangle.
template <> void Assign(CStringW& out, const char* source) { out = (const wchar_t*)CA2WEX<128>(source, CP_ACP); }
// Characters that the ANSI code page lacks are lost in this direction; WideToUtf8 can carry them.
template <> void Assign(CStringA& out, const wchar_t* source) { out = (const char*)CW2AEX<128>(source, CP_ACP); }

// A null source is valid here and gives an empty result, while Utf8Impl reports it as an error.
template <typename To, typename From> bool ConvertImpl(const From* source, CStringT<To>& out) {
    CExceptionInfo info;
    try {
        if (!source)
            out.Empty();
        else
            Assign(out, source);
    }
    DV_CATCH_ALLOC_ATL(info)
    return !info.HasException();
}

inline size_t TextLength(const char* s) { return strlen(s); }
inline size_t TextLength(const wchar_t* s) { return wcslen(s); }

// One UTF-8 direction: Convert(src, srcLen, dst, dstLen) is the system call.
template <typename To, typename From, typename Convert>
HRESULT Utf8Impl(const From* source, CStringT<To>& out, Convert convert) {
    if (!source) {
        DV_TRACE_ERROR(MsgNullUtf8Source);
        return E_INVALIDARG;
    }
    // The system conversion calls fail on a length of 0, so empty text has to be answered before
    // them.
    if (!*source) {
        out.Empty();
        return S_OK;
    }
    const size_t length = TextLength(source);
    // The calls below take the length as an int; this bound keeps the casts from cutting it short.
    if (length > (size_t)INT_MAX / 2) return E_OUTOFMEMORY;
    // With no destination the call only counts. The length passed leaves out the terminator, so
    // the count does too: U+00E9 to UTF-8 gives needed = 2, and ReleaseBuffer(2) later adds the
    // terminator.
    int needed = convert(source, (int)length, nullptr, 0);
    if (needed == 0) {
        // Read at once, before tracing can overwrite the thread's last error.
        DWORD e = ::GetLastError();
        DV_TRACE_ERROR(MsgUtf8SizeFailed, e);
        return HRESULT_FROM_WIN32(e);
    }
    To* buffer = nullptr;
    CExceptionInfo info;
    try {
        buffer = out.GetBuffer(needed);
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException()) return E_OUTOFMEMORY;
    int written = convert(source, (int)length, buffer, needed);
    if (written == 0) {
        DWORD e = ::GetLastError();
        // GetBuffer must be paired with ReleaseBuffer on the failure road too; a length of 0
        // leaves out empty rather than half converted.
        out.ReleaseBuffer(0);
        DV_TRACE_ERROR(MsgUtf8ConvertFailed, e);
        return HRESULT_FROM_WIN32(e);
    }
    out.ReleaseBuffer(written);
    return S_OK;
}

} // namespace

namespace detail {

// The walk must go forward, since from the end a trail byte can look like a backslash. keep moves
// past each character that is not a single-byte backslash. Take the bytes 61 83 5C 5C in code page
// 932: 61 sets keep to 1, the pair 83 5C sets it to 3, the last 5C leaves it there. A lead byte in
// last place has no partner and counts as one byte, which keeps the walk within length.
int LengthWithoutTrailingBackslashesA(const char* text, int length, UINT codePage) {
    int keep = 0;
    for (int i = 0; i < length;) {
        const int step = (::IsDBCSLeadByteEx(codePage, (BYTE)text[i]) && i + 1 < length) ? 2 : 1;
        if (step == 2 || text[i] != '\\') keep = i + step;
        i += step;
    }
    return keep;
}

} // namespace detail

// Expects the braced form that GuidToStringW writes. IIDFromString parses just that, whereas
// CLSIDFromString would accept a ProgID as well.
HRESULT StringToGuid(const wchar_t* text, GUID& guid) {
    if (!text || !*text) {
        DV_TRACE_ERROR(MsgEmptyGuidText);
        return E_INVALIDARG;
    }
    HRESULT hr = ::IIDFromString(text, &guid);
    if (FAILED(hr)) DV_TRACE_ERROR(MsgGuidParseFailed, text, (ULONG)hr);
    return hr;
}

// Widens with the thread's code page, while ConvertString uses the process's. The check for empty
// text is left to the wide overload.
HRESULT StringToGuid(const char* text, GUID& guid) {
    CStringW wide;
    CExceptionInfo info;
    try {
        wide = CStringW(text, ChTraits<char>::Length(text), CP_THREAD_ACP);
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException()) return E_OUTOFMEMORY;
    return StringToGuid(wide.GetString(), guid);
}

// StringToGuid needs the braces to read the text back. The result is 38 characters long, with
// upper-case hexadecimal digits.
HRESULT GuidToStringA(const GUID& guid, CStringA& out) {
    return GuidToStringImpl(guid, out, "{%08lX-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X}");
}

HRESULT GuidToStringW(const GUID& guid, CStringW& out) {
    return GuidToStringImpl(guid, out, L"{%08lX-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X}");
}

bool CopyStringToBuffer(const CStringA& text, char* buffer, size_t& size) { return CopyImpl(text, buffer, size); }
bool CopyStringToBuffer(const CStringW& text, wchar_t* buffer, size_t& size) { return CopyImpl(text, buffer, size); }

bool FormatStringV(CStringA& out, const char* format, va_list args) { return FormatImpl(out, format, args, false); }
bool FormatStringV(CStringW& out, const wchar_t* format, va_list args) { return FormatImpl(out, format, args, false); }
bool AppendFormatStringV(CStringA& out, const char* format, va_list args) { return FormatImpl(out, format, args, true); }
bool AppendFormatStringV(CStringW& out, const wchar_t* format, va_list args) {
    return FormatImpl(out, format, args, true);
}

// A variadic function cannot pass its arguments on to another one, so they travel as a va_list; ok
// holds the result until va_end has run.
bool FormatString(CStringA& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = FormatImpl(out, format, args, false);
    va_end(args);
    return ok;
}

bool FormatString(CStringW& out, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = FormatImpl(out, format, args, false);
    va_end(args);
    return ok;
}

bool AppendFormatString(CStringA& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = FormatImpl(out, format, args, true);
    va_end(args);
    return ok;
}

bool AppendFormatString(CStringW& out, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = FormatImpl(out, format, args, true);
    va_end(args);
    return ok;
}

bool ConvertString(const char* source, CStringA& out) { return ConvertImpl(source, out); }
bool ConvertString(const char* source, CStringW& out) { return ConvertImpl(source, out); }
bool ConvertString(const wchar_t* source, CStringW& out) { return ConvertImpl(source, out); }
bool ConvertString(const wchar_t* source, CStringA& out) { return ConvertImpl(source, out); }

bool AppendString(CStringA& out, const char* source) {
    CExceptionInfo info;
    try {
        out.Append(source);
    }
    DV_CATCH_ALLOC_ATL(info)
    return !info.HasException();
}

bool AppendString(CStringW& out, const wchar_t* source) {
    CExceptionInfo info;
    try {
        out.Append(source);
    }
    DV_CATCH_ALLOC_ATL(info)
    return !info.HasException();
}

HRESULT WideToUtf8(const wchar_t* source, CStringA& out) {
    return Utf8Impl(source, out, [](const wchar_t* s, int n, char* d, int dn) {
        // For CP_UTF8 the last two arguments must be null, or the call fails.
        return ::WideCharToMultiByte(CP_UTF8, 0, s, n, d, dn, nullptr, nullptr);
    });
}

// With flags of 0, malformed UTF-8 does not fail the call, so S_OK does not prove that source was
// well formed.
HRESULT Utf8ToWide(const char* source, CStringW& out) {
    return Utf8Impl(source, out,
                    [](const char* s, int n, wchar_t* d, int dn) { return ::MultiByteToWideChar(CP_UTF8, 0, s, n, d, dn); });
}

bool AppendPath(CStringA& path, const char* name) { return AppendPathImpl(path, name); }
bool AppendPath(CStringW& path, const wchar_t* name) { return AppendPathImpl(path, name); }

bool FormatPathV(CStringA& out, const char* directory, const char* format, va_list args) {
    return FormatPathImpl(out, directory, format, args);
}
bool FormatPathV(CStringW& out, const wchar_t* directory, const wchar_t* format, va_list args) {
    return FormatPathImpl(out, directory, format, args);
}

// For example, directory "C:\logs\" and format "%03d.txt" with 7 give "C:\logs\007.txt".
bool FormatPath(CStringA& out, const char* directory, const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = FormatPathImpl(out, directory, format, args);
    va_end(args);
    return ok;
}

bool FormatPath(CStringW& out, const wchar_t* directory, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = FormatPathImpl(out, directory, format, args);
    va_end(args);
    return ok;
}

} // namespace dvLib
