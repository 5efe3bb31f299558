// The string object: its persisted forms against bytes made outside the
// library, the ANSI code page between its forms, the helpers, setters fed
// with the object's own text, copying, cloning and the dirty flag, and bad
// streams that must leave the object as it was.
#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <string.h>
#include "dvMemoryImpl.h"
#include "dvStringImpl.h"
#include "stream_support.h"

using namespace dvLib;
using testing_support::HexBytes;
using testing_support::LoadBytes;
using testing_support::SavedBytes;

namespace {

// The persisted forms, made with Python's struct.
const char* const kEmpty = "06 01000000 06 00000000";
const char* const kAnsiAbc = "06 01000000 06 01000000 07 04000000 616263 00";
const char* const kWideAb = "06 01000000 06 02000000 08 06000000 6100 6200 0000";

typedef CObjectPtr<CStringImpl> StringPtr;

IBase* AsBase(CStringImpl* text) { return static_cast<IString*>(text); }

std::string AnsiOf(CStringImpl* text) { return text->GetStringA(); }
std::wstring WideOf(CStringImpl* text) { return text->GetStringW(); }

bool CodePageIs1252() { return GetACP() == 1252; }

// The ANSI code page's own conversion, as WideCharToMultiByte makes it.
std::string SystemAnsi(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_ACP, 0, text, -1, &out[0], n, nullptr, nullptr);
    out.resize(n - 1);
    return out;
}

// The ANSI code page's own conversion to wide text.
std::wstring SystemWide(const char* text) {
    int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    std::wstring out(n, L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, &out[0], n);
    out.resize(n - 1);
    return out;
}

} // namespace

// A new object is empty and clean; the three forms persist as the item
// format has them, measure what they write, and load back into an object
// of another form.
TEST(StringObject, FormsPersistAsTheirItems) {
    StringPtr fresh(CStringImpl::Create());
    EXPECT_EQ(eStringEmpty, fresh->GetType());
    EXPECT_EQ(0, fresh->GetLength());
    EXPECT_STREQ("", fresh->GetStringA());
    EXPECT_STREQ(L"", fresh->GetStringW());
    EXPECT_FALSE(fresh->IsDirty());

    StringPtr ansi(CStringImpl::Create("abc"));
    StringPtr wide(CStringImpl::CreateW(L"ab"));
    struct Case {
        const char* what;
        CStringImpl* object;
        const char* bytes;
        LONG type;
        const char* text;
    };
    const Case cases[] = {
        {"empty", fresh.Get(), kEmpty, eStringEmpty, ""},
        {"ANSI", ansi.Get(), kAnsiAbc, eStringAnsi, "abc"},
        {"wide", wide.Get(), kWideAb, eStringWide, "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = SavedBytes(AsBase(c.object));
        EXPECT_EQ(HexBytes(c.bytes), bytes);
        ULONGLONG size = 0;
        EXPECT_TRUE(c.object->GetSize(&size));
        EXPECT_EQ(bytes.size(), size);

        StringPtr loaded(CStringImpl::CreateW(L"something else"));
        ASSERT_TRUE(loaded->SetDirty(true));
        ASSERT_TRUE(LoadBytes(AsBase(loaded.Get()), bytes));
        EXPECT_EQ(c.type, loaded->GetType());
        EXPECT_EQ(c.text, AnsiOf(loaded.Get()));
        EXPECT_FALSE(loaded->IsDirty());
    }
}

// Between the forms the text goes through the ANSI code page: wide text
// read as ANSI, ANSI text read as wide, and both helpers, with cp1252's
// bytes where the code page is 1252 and the system's own best fit for
// characters outside it.
TEST(StringObject, FormsConvertThroughTheAnsiCodePage) {
    const wchar_t* const text = L"\u00e9\u20ac\u00df\u201e";
    StringPtr wide(CStringImpl::CreateW(text));
    const std::string ansi = AnsiOf(wide.Get());
    EXPECT_EQ(eStringWide, wide->GetType());
    EXPECT_EQ(4, wide->GetLength());
    EXPECT_EQ(SystemAnsi(text), ansi);
    if (CodePageIs1252()) {
        EXPECT_EQ("\xE9\x80\xDF\x84", ansi);
    }

    CStringA outA;
    CStringW outW;
    ASSERT_TRUE(GetStringFromIString(wide.Get(), outA));
    EXPECT_EQ(ansi, outA.GetString());
    ASSERT_TRUE(GetStringFromIString(wide.Get(), outW));
    EXPECT_EQ(std::wstring(text), outW.GetString());

    StringPtr narrow(CStringImpl::Create(ansi.c_str()));
    EXPECT_EQ(std::wstring(text), WideOf(narrow.Get()));
    EXPECT_EQ(eStringAnsi, narrow->GetType());
    ASSERT_TRUE(GetStringFromIString(narrow.Get(), outW));
    EXPECT_EQ(std::wstring(text), outW.GetString());

    const wchar_t* const outside = L"\u03a9\u0100\u4e2d\U0001F600";
    StringPtr foreign(CStringImpl::CreateW(outside));
    EXPECT_EQ(SystemAnsi(outside), AnsiOf(foreign.Get()));
    EXPECT_EQ(5, foreign->GetLength());

    StringPtr empty(CStringImpl::Create());
    outA = "stale";
    ASSERT_TRUE(GetStringFromIString(empty.Get(), outA));
    EXPECT_STREQ("", outA.GetString());
}

// The double-byte code page 932 between the forms: a character of two bytes
// in the ANSI form is one in the wide form, and each form counts its own
// units. Wine runs code page 932 for a process whose Unix environment has
// LC_ALL=ja_JP.UTF-8, which a Wine process cannot give its children (they
// take the Unix environment of the process that started them): ctest runs
// this case once more in such a process (string_object.cmake). Elsewhere
// it has nothing to check.
TEST(StringObjectCodePage932, FormsConvertThroughTheDoubleByteCodePage) {
    if (GetACP() != 932) GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not 932";
    struct Case {
        const wchar_t* wide;
        const char* ansi;  // its bytes in code page 932
    } cases[] = {
        {L"\u4e2d", "\x92\x86"},
        {L"a\u4e2d\u6587b", "a\x92\x86\x95\xb6" "b"},
        {L"\uff71", "\xb1"},  // a half-width katakana is one byte
        {L"\u3042\u30a2", "\x82\xa0\x83\x41"},  // a trail byte may be ASCII's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.ansi)));
        StringPtr wide(CStringImpl::CreateW(c.wide));
        EXPECT_EQ(c.ansi, AnsiOf(wide.Get()));
        EXPECT_EQ(eStringWide, wide->GetType());
        EXPECT_EQ((LONG)wcslen(c.wide), wide->GetLength());
        StringPtr narrow(CStringImpl::Create(c.ansi));
        EXPECT_EQ(c.wide, WideOf(narrow.Get()));
        EXPECT_EQ(eStringAnsi, narrow->GetType());
        EXPECT_EQ((LONG)strlen(c.ansi), narrow->GetLength());

        CStringA outA;
        CStringW outW;
        ASSERT_TRUE(GetStringFromIString(wide.Get(), outA));
        EXPECT_EQ(c.ansi, std::string(outA.GetString(), outA.GetLength()));
        ASSERT_TRUE(GetStringFromIString(narrow.Get(), outW));
        EXPECT_EQ(c.wide, std::wstring(outW.GetString(), outW.GetLength()));
    }

    // Outside the code page: the system's own best fit. A lead byte with no
    // trail byte ends the text: the system's answer, and nothing read past
    // the terminator.
    const wchar_t* const outside = L"\u00e9\u0100\U0001F600";
    StringPtr foreign(CStringImpl::CreateW(outside));
    EXPECT_EQ(SystemAnsi(outside), AnsiOf(foreign.Get()));
    const char* const cut = "a\x92";
    StringPtr lead(CStringImpl::Create(cut));
    EXPECT_EQ(SystemWide(cut), WideOf(lead.Get()));
    EXPECT_EQ(2, lead->GetLength());
}

// The helpers pass text to and from any IString; without one they fail.
TEST(StringObject, HelpersNeedAnObject) {
    StringPtr text(CStringImpl::Create());
    ASSERT_TRUE(SetStringToIString("abc", text.Get()));
    EXPECT_EQ(eStringAnsi, text->GetType());
    EXPECT_STREQ(L"abc", GetStringWFromIString(text.Get()));
    ASSERT_TRUE(SetStringToIString(L"wide", text.Get()));
    EXPECT_EQ(eStringWide, text->GetType());
    // Null text is the empty text of the form set.
    ASSERT_TRUE(SetStringToIString((const char*)nullptr, text.Get()));
    EXPECT_EQ(eStringAnsi, text->GetType());
    EXPECT_STREQ(L"", GetStringWFromIString(text.Get()));

    CStringA outA("kept");
    CStringW outW(L"kept");
    EXPECT_FALSE(SetStringToIString("abc", nullptr));
    EXPECT_FALSE(SetStringToIString(L"abc", nullptr));
    EXPECT_EQ(nullptr, GetStringWFromIString(nullptr));
    EXPECT_FALSE(GetStringFromIString(nullptr, outA));
    EXPECT_FALSE(GetStringFromIString(nullptr, outW));
    EXPECT_STREQ("kept", outA.GetString());
}

// Every setter takes text that the object itself handed out: the setter
// copies it before the old value goes, in the same form and across forms.
TEST(StringObject, SettersTakeTheObjectsOwnText) {
    struct Case {
        const char* what;
        bool wideFirst;
        std::function<bool(CStringImpl*)> set;
        LONG type;
    };
    const Case cases[] = {
        {"SetStringA of its ANSI text", false, [](CStringImpl* s) { return s->SetStringA(s->GetStringA()); },
         eStringAnsi},
        {"SetStringW of its wide text", true, [](CStringImpl* s) { return s->SetStringW(s->GetStringW()); },
         eStringWide},
        {"SetStringW of the cache of its ANSI text", false,
         [](CStringImpl* s) { return s->SetStringW(s->GetStringW()); }, eStringWide},
        {"SetStringA of the cache of its wide text", true,
         [](CStringImpl* s) { return s->SetStringA(s->GetStringA()); }, eStringAnsi},
        {"SetString (ANSI) of its ANSI text", false, [](CStringImpl* s) { return s->SetString(s->GetStringA()); },
         eStringAnsi},
        {"assignment of its wide text", true, [](CStringImpl* s) { *s = s->GetStringW(); return true; }, eStringWide},
        {"assignment of its ANSI text", false, [](CStringImpl* s) { *s = s->GetStringA(); return true; }, eStringAnsi},
        {"assignment from itself", true, [](CStringImpl* s) { *s = *s; return true; }, eStringWide},
    };
    // Longer than any inline buffer, so that a freed block would show.
    const std::string longText(300, 'x');
    const std::wstring longWide(300, L'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StringPtr text(c.wideFirst ? CStringImpl::CreateW(longWide.c_str()) : CStringImpl::Create(longText.c_str()));
        ASSERT_TRUE(c.set(text.Get()));
        EXPECT_EQ(c.type, text->GetType());
        EXPECT_EQ(longText, AnsiOf(text.Get()));
        EXPECT_EQ(300, text->GetLength());
    }
}

// CopyFrom takes the value of any IString (this class's or another's), and
// copying the object into itself, through any of its interfaces, changes
// nothing, not even the dirty flag.
TEST(StringObject, CopyFromAndClone) {
    StringPtr target(CStringImpl::Create("abc"));
    ASSERT_TRUE(target->SetDirty(false));
    EXPECT_TRUE(target->CopyFrom(AsBase(target.Get())));
    CObjectPtr<ISerializable> itself;
    ASSERT_EQ(DV_S_OK, itself.QueryFrom(AsBase(target.Get()), IID_ISerializable));
    EXPECT_TRUE(target->CopyFrom(itself.Get()));
    EXPECT_EQ(eStringAnsi, target->GetType());
    EXPECT_EQ("abc", AnsiOf(target.Get()));
    EXPECT_FALSE(target->IsDirty());

    StringPtr wide(CStringImpl::CreateW(L"wide"));
    EXPECT_TRUE(target->CopyFrom(AsBase(wide.Get())));
    EXPECT_EQ(eStringWide, target->GetType());
    EXPECT_EQ(L"wide", WideOf(target.Get()));
    EXPECT_TRUE(target->IsDirty());

    StringPtr empty(CStringImpl::Create());
    EXPECT_TRUE(target->CopyFrom(AsBase(empty.Get())));
    EXPECT_EQ(eStringEmpty, target->GetType());
    EXPECT_EQ("", AnsiOf(target.Get()));

    // Not a string, or nothing: refused, the value stays.
    ASSERT_TRUE(target->SetStringA("kept"));
    CObjectPtr<CMemoryImpl> memory(CMemoryImpl::Create());
    EXPECT_FALSE(target->CopyFrom(static_cast<IMemory*>(memory.Get())));
    EXPECT_FALSE(target->CopyFrom(nullptr));
    EXPECT_EQ("kept", AnsiOf(target.Get()));

    // The clone holds the value and starts clean; what the out pointer held
    // is given back.
    ASSERT_TRUE(target->SetDirty(true));
    IBase* clone = AsBase(CStringImpl::Create("replaced"));
    ASSERT_TRUE(target->Clone(&clone));
    IStringPtr cloned(clone);
    clone->Release();
    ASSERT_TRUE(cloned);
    EXPECT_STREQ("kept", cloned->GetStringA());
    EXPECT_EQ(eStringAnsi, cloned->GetType());
    CObjectPtr<ISerializable> clean;
    clean.QueryFrom(clone, IID_ISerializable);
    EXPECT_FALSE(clean->IsDirty());
}

// What sets the dirty flag and what clears it; direct access switches the
// form without touching it.
TEST(StringObject, DirtyFlag) {
    struct Case {
        const char* what;
        std::function<void(CStringImpl*)> step;
        bool before, after;
    };
    const Case cases[] = {
        {"SetStringA", [](CStringImpl* s) { s->SetStringA("a"); }, false, true},
        {"SetStringW", [](CStringImpl* s) { s->SetStringW(L"w"); }, false, true},
        {"assignment of text", [](CStringImpl* s) { *s = "a"; }, false, true},
        {"Empty", [](CStringImpl* s) { s->Empty(); }, true, false},
        {"reading both forms", [](CStringImpl* s) { s->GetStringA(); s->GetStringW(); }, true, true},
        {"direct wide access", [](CStringImpl* s) { s->AccessStringW() = L"w"; }, true, true},
        {"direct ANSI access", [](CStringImpl* s) { s->AccessStringA() = "a"; }, false, false},
        {"stream save", [](CStringImpl* s) { SavedBytes(AsBase(s)); }, true, false},
    };
    StringPtr text(CStringImpl::Create("start"));
    EXPECT_FALSE(text->IsDirty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(text->SetDirty(c.before));
        c.step(text.Get());
        EXPECT_EQ(c.after, text->IsDirty());
    }
    // The direct accessors name the form that holds the text.
    text->AccessStringA() = "direct";
    EXPECT_EQ(eStringAnsi, text->GetType());
    EXPECT_EQ(L"direct", WideOf(text.Get()));
    static_cast<CStringW&>(*text.Get()) = L"wide";
    EXPECT_EQ(eStringWide, text->GetType());
    EXPECT_EQ("wide", AnsiOf(text.Get()));
}

// A load that fails, wherever the stream goes wrong, leaves value, form and
// dirty flag as they were: a following save writes the old bytes.
TEST(StringObject, BadStreamsLeaveTheObjectAsItWas) {
    struct Case {
        const char* what;
        const char* bytes;
    };
    const Case cases[] = {
        {"nothing", ""},
        {"version 2", "06 02000000 06 00000000"},
        {"no form", "06 01000000"},
        {"form 7", "06 01000000 06 07000000"},
        {"form 1 without its text", "06 01000000 06 01000000"},
        {"form 1 with wide text", "06 01000000 06 01000000 08 06000000 6100 6200 0000"},
        {"form 2 with a text cut short", "06 01000000 06 02000000 08 10000000 6100"},
    };
    // Short texts, and a long one whose buffer would take any of the items.
    const std::wstring longText(100, L'L');
    for (int kind = 0; kind < 3; ++kind) {
        const bool wide = kind != 0;
        StringPtr text(kind == 0 ? CStringImpl::Create("abc")
                                 : CStringImpl::CreateW(kind == 1 ? L"ab" : longText.c_str()));
        const std::string before = SavedBytes(AsBase(text.Get()));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (wide ? " into wide text" : " into ANSI text") +
                         (kind == 2 ? ", long" : ""));
            ASSERT_TRUE(text->SetDirty(true));
            EXPECT_FALSE(LoadBytes(AsBase(text.Get()), HexBytes(c.bytes)));
            EXPECT_EQ(wide ? eStringWide : eStringAnsi, text->GetType());
            EXPECT_TRUE(text->IsDirty());
            EXPECT_EQ(before, SavedBytes(AsBase(text.Get())));
        }
    }
}

// An archive kind that delivers part of a short read before it fails (as a
// file does) does not reach the buffer of the text either.
TEST(StringObject, ShortReadsDoNotReachTheText) {
    const std::wstring longText(100, L'L');
    StringPtr text(CStringImpl::CreateW(longText.c_str()));
    testing_support::VectorArchive archive(CArchive::ModeLoad,
                                           testing_support::Hex("06 01000000 06 02000000 08 10000000 6100 6200"));
    archive.partialReads = true;
    EXPECT_FALSE(text->Load(archive));
    EXPECT_EQ(longText, WideOf(text.Get()));
}

// A loaded text ends at its item's first NUL, whether it is read into a
// new buffer or into the one its form already has; the other form's cache
// follows the new text. A saved text ends at its first NUL too.
TEST(StringObject, TextsEndAtTheirFirstNul) {
    struct Case {
        const char* what;
        const char* bytes;
        LONG type;
        const wchar_t* text;
    };
    const Case cases[] = {
        {"wide", "06 01000000 06 02000000 08 06000000 6100 6200 0000", eStringWide, L"ab"},
        {"wide with a NUL inside", "06 01000000 06 02000000 08 08000000 6100 0000 6200 0000", eStringWide, L"a"},
        {"wide without its NUL", "06 01000000 06 02000000 08 04000000 6100 6200", eStringWide, L"ab"},
        {"ANSI", "06 01000000 06 01000000 07 04000000 616263 00", eStringAnsi, L"abc"},
        {"ANSI with a NUL inside", "06 01000000 06 01000000 07 04000000 61 00 63 00", eStringAnsi, L"a"},
    };
    for (const wchar_t* start : {L"", L"a much longer text than any of the items"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (*start ? " into a long text" : " into an empty one"));
            StringPtr wide(CStringImpl::CreateW(start));
            StringPtr ansi(CStringImpl::CreateW(start));
            ansi->AccessStringA() = CStringA(start);
            for (CStringImpl* text : {wide.Get(), ansi.Get()}) {
                text->GetStringA();
                text->GetStringW();
                ASSERT_TRUE(LoadBytes(AsBase(text), HexBytes(c.bytes)));
                EXPECT_EQ(c.type, text->GetType());
                EXPECT_EQ(std::wstring(c.text), WideOf(text));
                EXPECT_EQ(std::string(CStringA(c.text).GetString()), AnsiOf(text));
                EXPECT_EQ((int)wcslen(c.text), text->GetLength());
            }
        }
    }
    StringPtr inner(CStringImpl::Create());
    inner->AccessStringW() = CStringW(L"a\0b", 3);
    EXPECT_EQ(HexBytes("06 01000000 06 02000000 08 04000000 6100 0000"), SavedBytes(AsBase(inner.Get())));

    // Long texts are searched many bytes a step: a NUL deep inside one, or
    // none, still ends the saved item and the loaded text where it stands.
    for (size_t nul : {size_t(700), size_t(1000)}) {
        SCOPED_TRACE(testing::Message() << "1000 wide characters, NUL at " << nul);
        std::wstring text(1000, L'x');
        if (nul < text.size()) text[nul] = 0;
        StringPtr saved(CStringImpl::Create());
        saved->AccessStringW() = CStringW(text.data(), (int)text.size());
        const std::string bytes = SavedBytes(AsBase(saved.Get()));
        const DWORD itemLength = (DWORD)(nul + 1) * 2;
        ASSERT_EQ(15 + itemLength, bytes.size());
        EXPECT_EQ(0, memcmp(bytes.data() + 11, &itemLength, 4));
        for (const std::wstring& before : {std::wstring(), std::wstring(2000, L'y')}) {
            StringPtr loaded(CStringImpl::CreateW(before.c_str()));
            ASSERT_TRUE(LoadBytes(AsBase(loaded.Get()), bytes));
            EXPECT_EQ(std::wstring(nul, L'x'), WideOf(loaded.Get()));
        }
    }
}

// Loading the empty form leaves no trace of the text held before.
TEST(StringObject, LoadingTheEmptyFormDropsTheText) {
    StringPtr text(CStringImpl::CreateW(L"old text"));
    ASSERT_STREQ("old text", text->GetStringA());
    ASSERT_TRUE(LoadBytes(AsBase(text.Get()), HexBytes(kEmpty)));
    EXPECT_EQ(eStringEmpty, text->GetType());
    EXPECT_STREQ("", text->GetStringA());
    EXPECT_STREQ(L"", text->GetStringW());
}

// The object's interfaces, and the library's count of live objects, which
// the creators raise and the last release lowers.
TEST(StringObject, InterfacesAndLifetime) {
    const LONG before = GetLibraryObjectCount();
    {
        StringPtr text(CStringImpl::Create());
        EXPECT_EQ(before + 1, GetLibraryObjectCount());
        IBase* base = AsBase(text.Get());
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(DV_E_INVALIDARG, base->QueryInterface(IID_IString, nullptr));
        EXPECT_EQ(DV_E_NOINTERFACE, base->QueryInterface(IID_IMemory, &out));
        EXPECT_EQ(nullptr, out);
        for (const GUID* iid : {&IID_IBase, &IID_IString, &IID_ISerializable, &IID_ICloneable}) {
            ASSERT_EQ(DV_S_OK, base->QueryInterface(*iid, &out));
            static_cast<IBase*>(out)->Release();
        }
        ASSERT_EQ(DV_S_OK, base->QueryInterface(IID_IBase, &out));
        EXPECT_EQ(base, out);
        static_cast<IBase*>(out)->Release();
        GUID id = {};
        EXPECT_TRUE(text->GetClassId(&id));
        EXPECT_EQ(0, memcmp(&id, &IID_IString, sizeof id));
    }
    EXPECT_EQ(before, GetLibraryObjectCount());
}
