// String conversion and path text, through the import library. Expected
// bytes were computed outside the library (Python's uuid.bytes_le and codecs).
#include <gtest/gtest.h>
#include "dvStringConvert.h"
#include <algorithm>
#include <string>
#include <vector>
#include "dvTrace.h"

using namespace dvLib;

namespace {

// Copies the bytes over the GUID as they lie in memory. The first three fields are little-endian,
// so 8e 69 73 6c becomes 6C73698E, while the last eight bytes keep their order. The list must hold
// 16 bytes, since memcpy takes sizeof g whatever the list's length.
GUID GuidFromBytes(std::initializer_list<unsigned char> b) {
    GUID g;
    memcpy(&g, b.begin(), sizeof g);
    return g;
}

// uuid.UUID('6c73698e-9c10-48a7-b93c-fb2d75961de7').bytes_le
const GUID kSample = GuidFromBytes(
    {0x8e, 0x69, 0x73, 0x6c, 0x10, 0x9c, 0xa7, 0x48, 0xb9, 0x3c, 0xfb, 0x2d, 0x75, 0x96, 0x1d, 0xe7});

} // namespace

TEST(GuidText, PrintsBracedUpperCaseFormBothWidths) {
    struct Case {
        GUID guid;
        const wchar_t* text;
    } cases[] = {
        {GUID_NULL, L"{00000000-0000-0000-0000-000000000000}"},
        {kSample, L"{6C73698E-9C10-48A7-B93C-FB2D75961DE7}"},
    };
    for (const Case& c : cases) {
        CStringW w(L"old text is replaced");
        CStringA a("old");
        EXPECT_EQ(S_OK, GuidToStringW(c.guid, w));
        EXPECT_EQ(S_OK, GuidToStringA(c.guid, a));
        EXPECT_STREQ(c.text, w.GetString());
        // 32 hex digits, four hyphens and two braces make 38; the terminator is not counted.
        EXPECT_EQ(38, w.GetLength());
        // The narrow expectation is converted from the wide literal, which is plain ASCII and so
        // does not depend on the code page.
        EXPECT_STREQ(CStringA(c.text).GetString(), a.GetString());
    }
}

TEST(GuidText, ParsesBothWidthsAndAnyCase) {
    GUID g = {};
    EXPECT_EQ(S_OK, StringToGuid(L"{6c73698e-9c10-48a7-b93c-fb2d75961de7}", g));
    EXPECT_TRUE(IsEqualGUID(kSample, g));
    // Cleared so that the narrow parse cannot pass on the value the wide one left behind.
    g = GUID_NULL;
    EXPECT_EQ(S_OK, StringToGuid("{6C73698E-9C10-48A7-B93C-FB2D75961DE7}", g));
    EXPECT_TRUE(IsEqualGUID(kSample, g));
}

TEST(GuidText, RejectsMissingAndMalformedText) {
    // Starts from a known value, so any write by a refused call would show in the comparison
    // below.
    GUID g = kSample;
    EXPECT_EQ(E_INVALIDARG, StringToGuid(L"", g));
    // The cast picks the wide overload; a bare nullptr would fit the narrow one equally well.
    EXPECT_EQ(E_INVALIDARG, StringToGuid(static_cast<const wchar_t*>(nullptr), g));
    EXPECT_EQ(E_INVALIDARG, StringToGuid("", g));
    EXPECT_EQ(E_INVALIDARG, StringToGuid(static_cast<const char*>(nullptr), g));
    EXPECT_TRUE(IsEqualGUID(kSample, g)) << "argument errors must not touch the output";
    // The last group has eleven digits where twelve are needed. For malformed text the test asks
    // for some failure code, not a particular one, and does not look at the output.
    EXPECT_TRUE(FAILED(StringToGuid(L"{6C73698E-9C10-48A7-B93C-FB2D75961DE}", g)));
    EXPECT_TRUE(FAILED(StringToGuid(L"not a guid", g)));
}

TEST(CopyStringToBuffer, ReportsNeededBytesAndCopiesOnlyWhenItFits) {
    // Capacity and needed size count bytes and include the terminator. "abc" needs (3 + 1) * 2 =
    // 8, so 7 is refused and 8 is just enough; even empty text needs 2.
    struct Case {
        const wchar_t* text;
        size_t capacity;
        bool copied;
        size_t needed;
    } cases[] = {
        {L"abc", 7, false, 8},
        {L"abc", 8, true, 8},
        {L"abc", 100, true, 8},
        {L"", 2, true, 2},
        {L"", 1, false, 2},
    };
    for (const Case& c : cases) {
        wchar_t buffer[16];
        // The filler makes a stray write visible: after a refused copy the first character must
        // still be '#'.
        wmemset(buffer, L'#', 16);
        // The size goes in as the capacity and comes back as the bytes needed, so each row works
        // on its own variable.
        size_t size = c.capacity;
        EXPECT_EQ(c.copied, CopyStringToBuffer(CStringW(c.text), buffer, size)) << c.capacity;
        // The needed size is reported on success as well: a capacity of 100 comes back as 8.
        EXPECT_EQ(c.needed, size);
        if (c.copied)
            EXPECT_STREQ(c.text, buffer);
        else
            EXPECT_EQ(L'#', buffer[0]) << "a failed copy must leave the buffer untouched";
    }

    // Four characters and the terminator need five bytes, one more than this buffer has.
    char narrow[4];
    size_t size = sizeof narrow;
    EXPECT_FALSE(CopyStringToBuffer(CStringA("abcd"), narrow, size));
    EXPECT_EQ(5u, size);
    // Uses the size reported by the refused call, the way a caller would grow a buffer and try
    // again.
    size = 5;
    char fits[5];
    EXPECT_TRUE(CopyStringToBuffer(CStringA("abcd"), fits, size));
    EXPECT_STREQ("abcd", fits);
}

TEST(CopyStringToBuffer, NullBufferAnswersFalseWithSizeZero) {
    size_t size = 100;
    // Without a buffer the size comes back as 0 and not as the bytes needed, so a null pointer
    // cannot be used to ask for the length. A buffer that is too small can.
    EXPECT_FALSE(CopyStringToBuffer(CStringW(L"abc"), nullptr, size));
    EXPECT_EQ(0u, size);
    size = 100;
    EXPECT_FALSE(CopyStringToBuffer(CStringA("abc"), nullptr, size));
    EXPECT_EQ(0u, size);
}

TEST(FormatString, FollowsThePlatformRulesForWideText) {
    CStringW w(L"stale");
    // In the wide printf of Microsoft's runtime %s takes wide text and %S narrow text, the
    // opposite width of the format string.
    ASSERT_TRUE(FormatString(w, L"%s=%d %S", L"wide", 42, "narrow"));
    EXPECT_STREQ(L"wide=42 narrow", w.GetString());
    // Appending keeps the text already there; %04X prints at least four upper-case hex digits.
    ASSERT_TRUE(AppendFormatString(w, L"; %04X", 0xBEEFu));
    EXPECT_STREQ(L"wide=42 narrow; BEEF", w.GetString());

    CStringA a("stale");
    // With a narrow format %s means narrow text, so the same letter expects another argument type
    // than in the wide call above.
    ASSERT_TRUE(FormatString(a, "%s-%u", "narrow", 7u));
    EXPECT_STREQ("narrow-7", a.GetString());
    ASSERT_TRUE(AppendFormatString(a, "%c", '!'));
    EXPECT_STREQ("narrow-7!", a.GetString());
    // The platform's printf takes a lone trailing "%" without complaint.
    EXPECT_TRUE(FormatString(a, "100%"));
}

// A null format is refused before the output is touched, so the caller still has the earlier text
// after a false answer.
TEST(FormatString, NullFormatAnswersFalseAndKeepsTheOutput) {
    CStringW w(L"kept");
    EXPECT_FALSE(FormatString(w, static_cast<const wchar_t*>(nullptr)));
    EXPECT_FALSE(AppendFormatString(w, static_cast<const wchar_t*>(nullptr)));
    EXPECT_STREQ(L"kept", w.GetString());
    CStringA a("kept");
    EXPECT_FALSE(FormatString(a, static_cast<const char*>(nullptr)));
    EXPECT_STREQ("kept", a.GetString());
}

TEST(ConvertString, CopiesAndConvertsThroughTheAnsiCodePage) {
    CStringW w(L"x");
    CStringA a("x");
    // A null source counts as empty text: the call succeeds and clears the output. The UTF-8
    // functions differ and answer E_INVALIDARG for null.
    EXPECT_TRUE(ConvertString(static_cast<const char*>(nullptr), w));
    EXPECT_TRUE(w.IsEmpty());
    EXPECT_TRUE(ConvertString(static_cast<const wchar_t*>(nullptr), a));
    EXPECT_TRUE(a.IsEmpty());

    // When source and target have the same width the text is just copied, so callers can use one
    // function name for all four pairings.
    EXPECT_TRUE(ConvertString("same width", a));
    EXPECT_STREQ("same width", a.GetString());
    EXPECT_TRUE(ConvertString(L"same width", w));
    EXPECT_STREQ(L"same width", w.GetString());

    // The bytes below hold for code page 1252 alone. The checks above do not depend on it and have
    // already run when the test is skipped here.
    if (GetACP() != 1252) GTEST_SKIP() << "code-page table written for 1252, prefix has " << GetACP();
    // 'é€'.encode('cp1252') == b'\xe9\x80'
    EXPECT_TRUE(ConvertString(L"\x00e9\x20ac", a));
    // Each character becomes one byte: U+00E9 turns into E9 and the euro sign U+20AC into 80, a
    // place it has in 1252 but not in Latin-1.
    EXPECT_STREQ("\xe9\x80", a.GetString());
    EXPECT_TRUE(ConvertString("\xe9\x80", w));
    EXPECT_STREQ(L"\x00e9\x20ac", w.GetString());
}

TEST(ConvertString, TextLongerThanTheInlineBufferSurvivesARoundTrip) {
    // A buffer of 128 characters holds 127 and the terminator, so 127, 128 and 129 lie on both
    // sides of that edge, and 5000 is far beyond it.
    for (int length : {127, 128, 129, 5000}) {
        std::wstring source;
        // Running through the alphabet makes text that was shifted or repeated differ from the
        // source. The letters are ASCII, so the narrow copy has as many bytes as the source has
        // characters.
        for (int i = 0; i < length; ++i) source += wchar_t(L'a' + i % 26);
        CStringA a;
        CStringW back;
        ASSERT_TRUE(ConvertString(source.c_str(), a));
        ASSERT_EQ(length, a.GetLength());
        ASSERT_TRUE(ConvertString(a.GetString(), back));
        EXPECT_EQ(source, std::wstring(back.GetString())) << length;
    }
}

TEST(AppendString, AppendsAndIgnoresNull) {
    CStringW w(L"ab");
    EXPECT_TRUE(AppendString(w, L"cd"));
    // Null appends nothing and still counts as success.
    EXPECT_TRUE(AppendString(w, nullptr));
    EXPECT_STREQ(L"abcd", w.GetString());
    CStringA a("ab");
    EXPECT_TRUE(AppendString(a, "cd"));
    EXPECT_TRUE(AppendString(a, nullptr));
    EXPECT_STREQ("abcd", a.GetString());
}

TEST(Utf8, ConvertsBothWaysAgainstPythonCodecs) {
    // The rows cover UTF-8 sequences of one to four bytes. The pair D83D DE00 stands for 0x10000 +
    // (0x3D << 10) + 0x200 = U+1F600 and must become the four bytes F0 9F 98 80, not two sequences
    // of three.
    struct Case {
        const wchar_t* wide;
        const char* utf8;
    } cases[] = {
        {L"A", "\x41"},
        {L"\x00e9", "\xc3\xa9"},
        {L"\x20ac", "\xe2\x82\xac"},
        {L"\x00c5\x00e5z", "\xc3\x85\xc3\xa5\x7a"},
        {L"\xd83d\xde00", "\xf0\x9f\x98\x80"},
        {L"\x65e5\x672c\x8a9e", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
    };
    for (const Case& c : cases) {
        CStringA a("stale");
        CStringW w(L"stale");
        EXPECT_EQ(S_OK, WideToUtf8(c.wide, a));
        EXPECT_STREQ(c.utf8, a.GetString());
        // The length is checked as well because the text comparison stops at the first terminator
        // and would miss one counted as part of the string.
        EXPECT_EQ((int)strlen(c.utf8), a.GetLength());
        EXPECT_EQ(S_OK, Utf8ToWide(c.utf8, w));
        EXPECT_STREQ(c.wide, w.GetString());
        // Wide length counts UTF-16 units, so the surrogate pair counts as two.
        EXPECT_EQ((int)wcslen(c.wide), w.GetLength());
    }
}

TEST(Utf8, EmptyAndNullSources) {
    CStringA a("stale");
    CStringW w(L"stale");
    // Empty text is a valid source and clears the output, while null is an argument error.
    EXPECT_EQ(S_OK, WideToUtf8(L"", a));
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_EQ(S_OK, Utf8ToWide("", w));
    EXPECT_TRUE(w.IsEmpty());
    EXPECT_EQ(E_INVALIDARG, WideToUtf8(nullptr, a));
    EXPECT_EQ(E_INVALIDARG, Utf8ToWide(nullptr, w));
}

TEST(Utf8, InvalidSequencesFollowTheSystemDefaultRules) {
    // No validation up front: a stray continuation byte becomes U+FFFD.
    CStringW w;
    // The letter z is no hex digit, so it ends the \x80 escape and the input has three bytes. The
    // stray byte is replaced and its neighbours survive, with S_OK as the result.
    EXPECT_EQ(S_OK, Utf8ToWide("a\x80z", w));
    EXPECT_STREQ(L"a\xfffdz", w.GetString());
}

TEST(AppendPath, CollapsesTheSeamToOneBackslash) {
    // Backslashes at the end of the path and at the start of the name are dropped and one is put
    // between. It is added even when a side is empty, so "" and "file.txt" give "\file.txt", and a
    // null name acts like an empty one.
    struct Case {
        const wchar_t* path;
        const wchar_t* name;
        const wchar_t* joined;
    } cases[] = {
        {L"C:\\dir", L"file.txt", L"C:\\dir\\file.txt"},
        {L"C:\\dir\\\\", L"\\\\file.txt", L"C:\\dir\\file.txt"},
        {L"", L"file.txt", L"\\file.txt"},
        {L"C:\\dir", L"", L"C:\\dir\\"},
        {L"C:\\dir", nullptr, L"C:\\dir\\"},
        {L"a/", L"/b", L"a/\\/b"},  // only backslash separates
        {L"\\\\", L"\\", L"\\"},
    };
    for (const Case& c : cases) {
        CStringW w(c.path);
        EXPECT_TRUE(AppendPath(w, c.name));
        EXPECT_STREQ(c.joined, w.GetString()) << c.path;

        CStringA a(CStringA(c.path));
        CStringA name(c.name ? CStringA(c.name) : CStringA());
        // Null is passed on as null, since the narrow copy would have turned it into empty text
        // and left that case untested.
        EXPECT_TRUE(AppendPath(a, c.name ? name.GetString() : nullptr));
        EXPECT_STREQ(CStringA(c.joined).GetString(), a.GetString()) << c.path;
    }
}

TEST(AppendPath, NameMayBeTheTailOfThePathItself) {
    CStringW w(L"C:\\dir\\\\name");
    // Offset 8 in C:\dir\\name is the "n" of "name", so the argument points into the string being
    // changed. The name has to survive the string's growth. The doubled backslash inside the path
    // stays, because only the seam is collapsed.
    EXPECT_TRUE(AppendPath(w, w.GetString() + 8));
    EXPECT_STREQ(L"C:\\dir\\\\name\\name", w.GetString());
}

TEST(FormatPath, JoinsDirectoryAndFormattedName) {
    CStringW w;
    // The name is formatted, then joined by the seam rule of AppendPath: both pairs of backslashes
    // shrink to one, and %03d turns 7 into 007.
    EXPECT_TRUE(FormatPath(w, L"C:\\logs\\\\", L"\\\\%s-%03d.log", L"app", 7));
    EXPECT_STREQ(L"C:\\logs\\app-007.log", w.GetString());
    // An empty or null directory becomes ".", so the result is relative to the current folder,
    // where AppendPath would give "\x.dat".
    EXPECT_TRUE(FormatPath(w, L"", L"%s.dat", L"x"));
    EXPECT_STREQ(L".\\x.dat", w.GetString());
    EXPECT_TRUE(FormatPath(w, nullptr, L"x"));
    EXPECT_STREQ(L".\\x", w.GetString());
    // A lone backslash is trimmed to nothing and is then treated like an empty directory.
    EXPECT_TRUE(FormatPath(w, L"\\", L"x"));
    EXPECT_STREQ(L".\\x", w.GetString());

    CStringA a;
    EXPECT_TRUE(FormatPath(a, "C:\\logs\\\\", "\\\\%s-%03d.log", "app", 7));
    EXPECT_STREQ("C:\\logs\\app-007.log", a.GetString());
    EXPECT_TRUE(FormatPath(a, "", "%d", 5));
    EXPECT_STREQ(".\\5", a.GetString());
}

TEST(FormatPath, DirectoryMayBeTheOutputItselfAndNullFormatFails) {
    CStringW w(L"C:\\base\\");
    // The directory is the output's own buffer, so it must be used or copied before the output is
    // overwritten.
    EXPECT_TRUE(FormatPath(w, w.GetString(), L"%s", L"f"));
    EXPECT_STREQ(L"C:\\base\\f", w.GetString());
    // A null format fails and leaves the result of the call before in place.
    EXPECT_FALSE(FormatPath(w, L"C:\\", static_cast<const wchar_t*>(nullptr)));
    EXPECT_STREQ(L"C:\\base\\f", w.GetString());
}

namespace {
// Collects the class names and descriptions of exception traces.
std::vector<std::wstring> g_exceptions;
// Takes events with exactly two arguments for exception traces and reads both as wide text, joined
// by a blank. It should therefore be installed just around the call under test.
void WINAPI CollectExceptions(void*, const GUID*, USHORT, UCHAR, ULONG, ULONG count, const void* const* args,
                              const ULONG*) {
    if (count == 2)
        g_exceptions.push_back(std::wstring(static_cast<const wchar_t*>(args[0])) + L" " +
                               static_cast<const wchar_t*>(args[1]));
}
} // namespace

// The star in the format takes the field width from the argument, 0x40000000 or 1,073,741,824
// characters. The string class throws, and FormatString has to turn that into false and a trace
// event instead of letting it out. 0x8007000E is E_OUTOFMEMORY.
TEST(FormatString, TextTooLongForAStringIsCaughtAndRecorded) {
    // The list is global, so entries from an earlier run in the same process would otherwise
    // satisfy the check.
    g_exceptions.clear();
    dvLib::SetTraceSink(CollectExceptions, nullptr, 5, 0xFFFFFFFF);
    CStringA a("kept");
    // A billion characters of padding: more than a string may hold.
    bool ok = FormatString(a, "%*d", 0x40000000, 1);
    // The sink is removed before the checks, so it sees the events of this one call.
    dvLib::SetTraceSink(nullptr, nullptr, 0, 0);
    EXPECT_FALSE(ok);
    // Searches the whole list, so other two-argument events beside the expected one do no harm.
    EXPECT_NE(g_exceptions.end(),
              std::find(g_exceptions.begin(), g_exceptions.end(), std::wstring(L"CAtlException 0x8007000E")));
}
