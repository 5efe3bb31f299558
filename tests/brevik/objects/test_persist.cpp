// Typed persistence: every type as an archive item against bytes made
// outside the library, the failures that must leave value and archive as
// they were, the choice of store, and the settings path through the
// stand-in settings module with reg.exe as the witness of what was stored.
#include <gtest/gtest.h>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include "dvPersist.h"
#include "dvStringImpl.h"
#include "lifetime_support.h"
#include "settings_store.h"
#include "stream_support.h"

using namespace dvLib;
using lifetime_support::Held;
using settings_store::Store;
using testing_support::ArchiveBytes;
using testing_support::Bytes;
using testing_support::HexBytes;
using testing_support::StreamHolding;

namespace {

const GUID kGuid = {0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
const SYSTEMTIME kTime = {2024, 2, 0, 4, 13, 45, 30, 123};

bool SameBytes(const void* a, const void* b, size_t size) { return memcmp(a, b, size) == 0; }

VARIANT Long(LONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

CMemory Blob(const std::string& bytes) {
    CMemory memory;
    memory.Set(CMemory::ModeNew, bytes.data(), bytes.size());
    return memory;
}

// One value of a type: the bytes of its item (made with Python's struct),
// how it is written, and a read that checks what it got.
struct ItemCase {
    const char* what;
    const char* item;
    std::function<bool(CArchive*)> write;
    std::function<bool(CArchive*)> readBack;
};

// With archive, settings are never looked at: a settings object that fails
// every call would show.
template <class T> bool ReadAs(CArchive* archive, T& value) { return CPersist::Read(value, L"v", 0, archive); }

std::vector<ItemCase> ItemCases() {
    return {
        {"bool", "0A 01", [](CArchive* a) { return CPersist::Write(true, L"v", 0, a); },
         [](CArchive* a) { bool v = false; return ReadAs(a, v) && v; }},
        {"signed 8-bit", "0C FF", [](CArchive* a) { return CPersist::Write((char)-1, L"v", 0, a); },
         [](CArchive* a) { char v = 0; return ReadAs(a, v) && v == -1; }},
        {"unsigned 8-bit", "01 AB", [](CArchive* a) { return CPersist::Write((BYTE)0xAB, L"v", 0, a); },
         [](CArchive* a) { BYTE v = 0; return ReadAs(a, v) && v == 0xAB; }},
        {"signed 16-bit", "0D FEFF", [](CArchive* a) { return CPersist::Write((short)-2, L"v", 0, a); },
         [](CArchive* a) { short v = 0; return ReadAs(a, v) && v == -2; }},
        {"unsigned 16-bit", "02 EFBE", [](CArchive* a) { return CPersist::Write((WORD)0xBEEF, L"v", 0, a); },
         [](CArchive* a) { WORD v = 0; return ReadAs(a, v) && v == 0xBEEF; }},
        {"signed 32-bit", "06 FDFFFFFF", [](CArchive* a) { return CPersist::Write(-3L, L"v", 0, a); },
         [](CArchive* a) { long v = 0; return ReadAs(a, v) && v == -3; }},
        {"unsigned 32-bit", "03 EFBEADDE", [](CArchive* a) { return CPersist::Write((DWORD)0xDEADBEEF, L"v", 0, a); },
         [](CArchive* a) { DWORD v = 0; return ReadAs(a, v) && v == 0xDEADBEEF; }},
        {"signed 64-bit", "0E 7798BADCFEFFFFFF",
         [](CArchive* a) { return CPersist::Write((LONGLONG)-0x123456789LL, L"v", 0, a); },
         [](CArchive* a) { LONGLONG v = 0; return ReadAs(a, v) && v == -0x123456789LL; }},
        {"unsigned 64-bit", "04 0807060504030201",
         [](CArchive* a) { return CPersist::Write((ULONGLONG)0x0102030405060708ULL, L"v", 0, a); },
         [](CArchive* a) { ULONGLONG v = 0; return ReadAs(a, v) && v == 0x0102030405060708ULL; }},
        {"double", "05 000000000000F83F", [](CArchive* a) { return CPersist::Write(1.5, L"v", 0, a); },
         [](CArchive* a) { double v = 0; return ReadAs(a, v) && v == 1.5; }},
        {"GUID", "0F 33221100 5544 7766 8899AABBCCDDEEFF",
         [](CArchive* a) { return CPersist::Write(kGuid, L"v", 0, a); },
         [](CArchive* a) { GUID v = {}; return ReadAs(a, v) && SameBytes(&v, &kGuid, 16); }},
        {"SYSTEMTIME", "10 E807 0200 0000 0400 0D00 2D00 1E00 7B00",
         [](CArchive* a) { return CPersist::Write(kTime, L"v", 0, a); },
         [](CArchive* a) { SYSTEMTIME v = {}; return ReadAs(a, v) && SameBytes(&v, &kTime, 16); }},
        {"CMemory", "09 02000000 DEAD", [](CArchive* a) { return CPersist::Write(Blob("\xDE\xAD"), L"v", 0, a); },
         [](CArchive* a) { CMemory v; return ReadAs(a, v) && Bytes(v) == "\xDE\xAD"; }},
        {"VARIANT", "0B 06000000 0300 05000000", [](CArchive* a) { return CPersist::Write(Long(5), L"v", 0, a); },
         [](CArchive* a) {
             VARIANT v = Long(9);
             const bool read = ReadAs(a, v) && v.vt == VT_I4 && v.lVal == 5;
             VariantClear(&v);
             return read;
         }},
        {"CStringA", "07 04000000 616263 00", [](CArchive* a) { return CPersist::Write(CStringA("abc"), L"v", 0, a); },
         [](CArchive* a) { CStringA v; return ReadAs(a, v) && v == "abc"; }},
        {"CStringW", "08 06000000 6100 6200 0000",
         [](CArchive* a) { return CPersist::Write(CStringW(L"ab"), L"v", 0, a); },
         [](CArchive* a) { CStringW v; return ReadAs(a, v) && v == L"ab"; }},
        {"object", "09 13000000  06 01000000 06 01000000 07 04000000 616263 00",
         [](CArchive* a) {
             CObjectPtr<CStringImpl> text(CStringImpl::Create("abc"));
             return CPersist::Write(static_cast<IString*>(text.Get()), L"v", 0, a);
         },
         [](CArchive* a) {
             // An object read fills the object it is given.
             CObjectPtr<CStringImpl> text(CStringImpl::CreateW(L"old"));
             IString* object = text.Get();
             return CPersist::Read(object, L"v", 0, a) && strcmp(text->GetStringA(), "abc") == 0 &&
                    text->GetType() == eStringAnsi;
         }},
    };
}

// The position of an archive over a stream.
ULONGLONG PositionOf(CArchive& archive) {
    ULONGLONG position = ~0ULL;
    EXPECT_TRUE(archive.GetPosition(&position));
    return position;
}

} // namespace

// Each type is exactly one item of its tag, and reads back from the bytes
// made outside the library, leaving the archive behind the item.
TEST(PersistArchive, EveryTypeIsOneItemOfItsTag) {
    for (const ItemCase& c : ItemCases()) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(HexBytes(c.item), ArchiveBytes([&](CArchive& a) { return c.write(&a); }));
        CObjectPtr<CMemoryStreamImpl> stream(StreamHolding(HexBytes(c.item)));
        CTalStreamArchive archive(CArchive::ModeLoad);
        ASSERT_TRUE(archive.Attach(stream.Get()));
        EXPECT_TRUE(c.readBack(&archive));
        EXPECT_EQ(HexBytes(c.item).size(), PositionOf(archive));
    }
}

// A read that fails leaves the variable as it was and the archive at the
// item: a wrong tag, and items cut short (the blob, the VARIANT and the
// object are read aside and handed over only when whole).
TEST(PersistArchive, FailedReadsLeaveValueAndPosition) {
    struct Case {
        const char* what;
        const char* bytes;
        std::function<bool(CArchive*)> readKeepsValue;
    };
    const Case cases[] = {
        {"bool from a long item", "06 01000000",
         [](CArchive* a) { bool v = false; return !ReadAs(a, v) && !v; }},
        {"blob cut short", "09 10000000 DEAD",
         [](CArchive* a) { CMemory v = Blob("xyz"); return !ReadAs(a, v) && Bytes(v) == "xyz"; }},
        {"blob of another tag", "07 02000000 6100",
         [](CArchive* a) { CMemory v = Blob("xyz"); return !ReadAs(a, v) && Bytes(v) == "xyz"; }},
        {"VARIANT cut short", "0B 06000000 0300 05",
         [](CArchive* a) {
             VARIANT v = Long(7);
             return !ReadAs(a, v) && v.vt == VT_I4 && v.lVal == 7;
         }},
        {"wide text from an ANSI item", "07 02000000 6100",
         [](CArchive* a) { CStringW v(L"old"); return !ReadAs(a, v) && v == L"old"; }},
        {"object from a long item", "06 01000000",
         [](CArchive* a) {
             CObjectPtr<CStringImpl> text(CStringImpl::Create("old"));
             IString* object = text.Get();
             return !CPersist::Read(object, L"v", 0, a) && strcmp(text->GetStringA(), "old") == 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CObjectPtr<CMemoryStreamImpl> stream(StreamHolding(HexBytes(c.bytes)));
        CTalStreamArchive archive(CArchive::ModeLoad);
        ASSERT_TRUE(archive.Attach(stream.Get()));
        EXPECT_TRUE(c.readKeepsValue(&archive));
        EXPECT_EQ(0u, PositionOf(archive));
    }
}

// A blob of the size of the caller's block, in an archive kind that
// delivers part of a short read before it fails (as a file does), does not
// reach the caller's bytes.
TEST(PersistArchive, ShortReadsDoNotReachTheCallersBlock) {
    const std::string bytes(300, 'o');
    CMemory value = Blob(bytes);
    testing_support::VectorArchive archive(CArchive::ModeLoad, testing_support::Hex("09 2C010000 0102030405"));
    archive.partialReads = true;
    EXPECT_FALSE(CPersist::Read(value, L"v", 0, &archive));
    EXPECT_EQ(bytes, Bytes(value));
    EXPECT_EQ(0u, archive.position);
}

// An object is one blob item as long as its GetSize; writing and reading it
// go through its stream-level Save and Load, which leave it clean, and a
// read fills the object given.
TEST(PersistArchive, AnObjectIsOneBlobOfItsMeasuredSize) {
    CObjectPtr<CStringImpl> text(CStringImpl::Create("abc"));
    ASSERT_TRUE(text->SetDirty(true));
    ULONGLONG size = 0;
    ASSERT_TRUE(text->GetSize(&size));
    IString* object = text.Get();
    const std::string bytes = ArchiveBytes([&](CArchive& a) { return CPersist::Write(object, L"v", 0, &a); });
    ASSERT_EQ(5 + size, bytes.size());
    EXPECT_EQ(HexBytes("09 13000000"), bytes.substr(0, 5));
    EXPECT_FALSE(text->IsDirty());

    CObjectPtr<CStringImpl> loaded(CStringImpl::CreateW(L"other"));
    ASSERT_TRUE(loaded->SetDirty(true));
    CObjectPtr<CMemoryStreamImpl> stream(StreamHolding(bytes));
    CTalStreamArchive archive(CArchive::ModeLoad);
    ASSERT_TRUE(archive.Attach(stream.Get()));
    IString* target = loaded.Get();
    ASSERT_TRUE(CPersist::Read(target, L"v", 0, &archive));
    EXPECT_STREQ("abc", loaded->GetStringA());
    EXPECT_FALSE(loaded->IsDirty());

    // An object without ISerializable is refused, and nothing is written.
    CObjectPtr<CMemoryStreamImpl> notSerializable(CMemoryStreamImpl::Create());
    EXPECT_EQ("", ArchiveBytes([&](CArchive& a) {
        return !CPersist::Write(static_cast<IByteStream*>(notSerializable.Get()), L"v", 0, &a);
    }));
}

namespace {
// A serializable object whose Save writes part of what it announced and
// fails, and whose Load reads a little and fails.
class FailingObject : public CObjectImpl<FailingObject, ISerializable> {
public:
    DV_BEGIN_INTERFACE_TABLE(FailingObject)
    DV_INTERFACE_ENTRY(IID_ISerializable, ISerializable)
    DV_END_INTERFACE_TABLE()
    bool GetSize(ULONGLONG* size) override {
        *size = 8;
        return true;
    }
    bool Save(IByteStream* stream) override { return stream->Write("part", 4) && false; }
    bool Load(IByteStream* stream) override {
        char two[2];
        return stream->Read(two, 2) && false;
    }
    bool IsDirty() override { return false; }
    bool SetDirty(bool) override { return true; }
    bool GetClassId(GUID* id) override {
        *id = GUID();
        return true;
    }
};
} // namespace

// The window of a failed object has moved the archive past the item; the
// archive goes back to the item's start, so that what follows lands there
// (or the item can be read as what it is).
TEST(PersistArchive, AFailedObjectLeavesTheArchiveAtItsItem) {
    CObjectPtr<FailingObject> failing(new FailingObject());
    failing->AddRef();
    IBase* object = static_cast<ISerializable*>(failing.Get());

    CObjectPtr<CMemoryStreamImpl> stream(CMemoryStreamImpl::Create());
    {
        CTalStreamArchive archive(CArchive::ModeStore);
        ASSERT_TRUE(archive.Attach(stream.Get()));
        ASSERT_TRUE(CPersist::Write(7L, L"v", 0, &archive));
        EXPECT_FALSE(CPersist::Write(object, L"v", 0, &archive));
        EXPECT_EQ(5u, PositionOf(archive));
        ASSERT_TRUE(CPersist::Write(8L, L"v", 0, &archive));
    }
    EXPECT_EQ(HexBytes("06 07000000 06 08000000"), Bytes(stream.Get()).substr(0, 10));

    CObjectPtr<CMemoryStreamImpl> item(StreamHolding(HexBytes("09 08000000 0102030405060708")));
    CTalStreamArchive archive(CArchive::ModeLoad);
    ASSERT_TRUE(archive.Attach(item.Get()));
    EXPECT_FALSE(CPersist::Read(object, L"v", 0, &archive));
    EXPECT_EQ(0u, PositionOf(archive));
    CMemory blob;
    EXPECT_TRUE(CPersist::Read(blob, L"v", 0, &archive));
    EXPECT_EQ(8u, blob.GetSize());
}

namespace {

// The stand-in settings module's root key, and this process's store below
// it, emptied before and removed after each test.
class PersistSettings : public ::testing::Test {
protected:
    void SetUp() override {
        IModuleLifetimeMgr* manager = GetLibraryModuleLifetimeMgr();
        ASSERT_NE(nullptr, manager);
        ASSERT_EQ(DV_S_OK, manager->CreateInstance(settings_store::StandInPath().c_str(), CLSID_SettingsThirdClass,
                                                   IID_SettingsThirdClass, 3, m_key.Out()));
    }

    ISettings* Key() { return m_key.Get(); }
    // What reg.exe shows of the store's values, by name.
    std::map<std::string, std::string> Stored() {
        std::string output;
        EXPECT_EQ(0u, brevik_test::Reg(L"query \"" + settings_store::StoreRegKey() + L"\"", &output));
        auto tree = brevik_test::ParseRegQuery(output);
        return tree.empty() ? std::map<std::string, std::string>() : tree.begin()->second;
    }
    bool Has(const wchar_t* name) {
        BYTE buffer[64];
        DWORD count = sizeof buffer;
        DWORD dword = 0;
        return Key()->ReadBinary(name, buffer, &count) >= 0 || Key()->ReadDWORD(name, &dword) >= 0;
    }

    Store m_store;
    Held<ISettings> m_key;
};

} // namespace

// With an archive, the settings object is not touched; without one, the
// settings path needs use-settings, the object, the name and a non-zero
// enable, and fails without touching the value otherwise.
TEST_F(PersistSettings, TheArchiveWinsAndTheSettingsPathNeedsEverything) {
    const std::string bytes =
        ArchiveBytes([&](CArchive& a) { return CPersist::Write(5L, L"Both", 1, &a, true, Key()); });
    EXPECT_EQ(HexBytes("06 05000000"), bytes);
    EXPECT_FALSE(Has(L"Both"));

    struct Case {
        const char* what;
        const wchar_t* name;
        ULONG_PTR enable;
        bool useSettings;
        bool withSettings;
    };
    const Case cases[] = {
        {"enable 0", L"Value", 0, true, true},
        {"no name", nullptr, 1, true, true},
        {"use-settings false", L"Value", 1, false, true},
        {"no settings object", L"Value", 1, true, false},
    };
    ASSERT_EQ(S_OK, Key()->WriteDWORD(L"Value", 9));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ISettings* settings = c.withSettings ? Key() : nullptr;
        EXPECT_FALSE(CPersist::Write(5L, c.name, c.enable, nullptr, c.useSettings, settings));
        long value = 42;
        EXPECT_FALSE(CPersist::Read(value, c.name, c.enable, nullptr, c.useSettings, settings));
        EXPECT_EQ(42, value);
    }
    DWORD stored = 0;
    EXPECT_EQ(S_OK, Key()->ReadDWORD(L"Value", &stored));
    EXPECT_EQ(9u, stored);
}

// What each type becomes in the settings object, as reg.exe sees it, and
// each read back: signed values sign-extended into DWORDs (and read back as
// their low bits), fixed-size values binary of their width, a VARIANT its
// whole item, an object its own Save.
TEST_F(PersistSettings, EachTypeTakesItsSettingsForm) {
    ISettings* s = Key();
    CObjectPtr<CStringImpl> text(CStringImpl::Create("abc"));
    ASSERT_TRUE(text->SetDirty(true));
    IString* object = text.Get();
    ASSERT_TRUE(CPersist::Write(true, L"Bool", 1, nullptr, true, s));
    ASSERT_TRUE(CPersist::Write((char)-1, L"Int8", 1, nullptr, true, s));
    ASSERT_TRUE(CPersist::Write((BYTE)0xAB, L"UInt8", 1, nullptr, true, s));
    ASSERT_TRUE(CPersist::Write((short)-2, L"Int16", 1, nullptr, true, s));
    ASSERT_TRUE(CPersist::Write((WORD)0xBEEF, L"UInt16", 1, nullptr, true, s));
    ASSERT_TRUE(CPersist::Write(-3L, L"Int32", 1, nullptr, true, s));
    ASSERT_TRUE(CPersist::Write((DWORD)0xDEADBEEF, L"UInt32", 1, nullptr, true, s));
    ASSERT_TRUE(CPersist::Write((LONGLONG)-0x123456789LL, L"Int64", 1, nullptr, true, s));
    ASSERT_TRUE(CPersist::Write((ULONGLONG)0x0102030405060708ULL, L"UInt64", 1, nullptr, true, s));
    ASSERT_TRUE(CPersist::Write(1.5, L"Double", 1, nullptr, true, s));
    ASSERT_TRUE(CPersist::Write(kGuid, L"Guid", 1, nullptr, true, s));
    ASSERT_TRUE(CPersist::Write(kTime, L"Time", 1, nullptr, true, s));
    ASSERT_TRUE(CPersist::Write(Blob("\xDE\xAD"), L"Memory", 1, nullptr, true, s));
    ASSERT_TRUE(CPersist::Write(Long(5), L"Variant", 1, nullptr, true, s));
    ASSERT_TRUE(CPersist::Write(CStringA("ansi"), L"TextA", 1, nullptr, true, s));
    ASSERT_TRUE(CPersist::Write(CStringW(L"wide"), L"TextW", 1, nullptr, true, s));
    ASSERT_TRUE(CPersist::Write(object, L"Object", 1, nullptr, true, s));
    EXPECT_FALSE(text->IsDirty());

    const std::map<std::string, std::string> want = {
        {"Bool", "REG_DWORD 0x1"},
        {"Int8", "REG_DWORD 0xffffffff"},
        {"UInt8", "REG_DWORD 0xab"},
        {"Int16", "REG_DWORD 0xfffffffe"},
        {"UInt16", "REG_DWORD 0xbeef"},
        {"Int32", "REG_DWORD 0xfffffffd"},
        {"UInt32", "REG_DWORD 0xdeadbeef"},
        {"Int64", "REG_BINARY 7798BADCFEFFFFFF"},
        {"UInt64", "REG_BINARY 0807060504030201"},
        {"Double", "REG_BINARY 000000000000F83F"},
        {"Guid", "REG_BINARY 33221100554477668899AABBCCDDEEFF"},
        {"Time", "REG_BINARY E8070200000004000D002D001E007B00"},
        {"Memory", "REG_BINARY DEAD"},
        {"Variant", "REG_BINARY 0B06000000030005000000"},
        {"TextA", "REG_SZ ansi"},
        {"TextW", "REG_SZ wide"},
        {"Object", "REG_BINARY 06010000000601000000070400000061626300"},
    };
    EXPECT_EQ(want, Stored());

    bool b = false;
    BYTE int8AsUnsigned = 0, u8 = 0;
    char i8 = 0;
    short i16 = 0;
    WORD u16 = 0;
    long i32 = 0;
    DWORD u32 = 0;
    LONGLONG i64 = 0;
    ULONGLONG u64 = 0;
    double d = 0;
    GUID g = {};
    SYSTEMTIME t = {};
    CMemory m;
    VARIANT v = Long(0);
    CStringA a;
    CStringW w;
    CObjectPtr<CStringImpl> loaded(CStringImpl::Create());
    ASSERT_TRUE(loaded->SetDirty(true));
    IString* target = loaded.Get();
    EXPECT_TRUE(CPersist::Read(b, L"Bool", 1, nullptr, true, s) && b);
    EXPECT_TRUE(CPersist::Read(int8AsUnsigned, L"Int8", 1, nullptr, true, s));
    EXPECT_EQ(255, int8AsUnsigned);
    EXPECT_TRUE(CPersist::Read(i8, L"Int8", 1, nullptr, true, s));
    EXPECT_EQ(-1, i8);
    EXPECT_TRUE(CPersist::Read(u8, L"UInt8", 1, nullptr, true, s));
    EXPECT_EQ(0xAB, u8);
    EXPECT_TRUE(CPersist::Read(i16, L"Int16", 1, nullptr, true, s));
    EXPECT_EQ(-2, i16);
    EXPECT_TRUE(CPersist::Read(u16, L"UInt16", 1, nullptr, true, s));
    EXPECT_EQ(0xBEEF, u16);
    EXPECT_TRUE(CPersist::Read(i32, L"Int32", 1, nullptr, true, s));
    EXPECT_EQ(-3, i32);
    EXPECT_TRUE(CPersist::Read(u32, L"UInt32", 1, nullptr, true, s));
    EXPECT_EQ(0xDEADBEEFu, u32);
    EXPECT_TRUE(CPersist::Read(i64, L"Int64", 1, nullptr, true, s));
    EXPECT_EQ(-0x123456789LL, i64);
    EXPECT_TRUE(CPersist::Read(u64, L"UInt64", 1, nullptr, true, s));
    EXPECT_EQ(0x0102030405060708ULL, u64);
    EXPECT_TRUE(CPersist::Read(d, L"Double", 1, nullptr, true, s));
    EXPECT_EQ(1.5, d);
    EXPECT_TRUE(CPersist::Read(g, L"Guid", 1, nullptr, true, s) && SameBytes(&g, &kGuid, 16));
    EXPECT_TRUE(CPersist::Read(t, L"Time", 1, nullptr, true, s) && SameBytes(&t, &kTime, 16));
    EXPECT_TRUE(CPersist::Read(m, L"Memory", 1, nullptr, true, s));
    EXPECT_EQ("\xDE\xAD", Bytes(m));
    EXPECT_TRUE(CPersist::Read(v, L"Variant", 1, nullptr, true, s));
    EXPECT_TRUE(v.vt == VT_I4 && v.lVal == 5);
    EXPECT_TRUE(CPersist::Read(a, L"TextA", 1, nullptr, true, s));
    EXPECT_STREQ("ansi", a.GetString());
    EXPECT_TRUE(CPersist::Read(w, L"TextW", 1, nullptr, true, s));
    EXPECT_STREQ(L"wide", w.GetString());
    EXPECT_TRUE(CPersist::Read(target, L"Object", 1, nullptr, true, s));
    EXPECT_STREQ("abc", loaded->GetStringA());
    EXPECT_FALSE(loaded->IsDirty());
}

// A fixed-size value must be stored with exactly its width: a shorter one
// is not taken zero-padded, a longer one not cut, and the variable keeps
// its value.
TEST_F(PersistSettings, FixedSizeValuesMustHaveTheirWidth) {
    const BYTE bytes[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    ASSERT_EQ(S_OK, Key()->WriteBinary(L"Four", bytes, 4));
    ASSERT_EQ(S_OK, Key()->WriteBinary(L"Twelve", bytes, 12));
    ASSERT_EQ(S_OK, Key()->WriteBinary(L"Twenty", bytes, 20));
    for (const wchar_t* name : {L"Four", L"Twelve", L"Twenty"}) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(name)));
        LONGLONG i64 = 7;
        ULONGLONG u64 = 7;
        double d = 7;
        GUID g = kGuid;
        SYSTEMTIME t = kTime;
        EXPECT_FALSE(CPersist::Read(i64, name, 1, nullptr, true, Key()));
        EXPECT_FALSE(CPersist::Read(u64, name, 1, nullptr, true, Key()));
        EXPECT_FALSE(CPersist::Read(d, name, 1, nullptr, true, Key()));
        EXPECT_FALSE(CPersist::Read(g, name, 1, nullptr, true, Key()));
        EXPECT_FALSE(CPersist::Read(t, name, 1, nullptr, true, Key()));
        EXPECT_TRUE(i64 == 7 && u64 == 7 && d == 7);
        EXPECT_TRUE(SameBytes(&g, &kGuid, 16) && SameBytes(&t, &kTime, 16));
    }
}

// The sized reads start with a size query that must answer "more data"; a
// settings object that answers success instead (the stand-in's switch) is
// not trusted, and nothing is read.
TEST_F(PersistSettings, ASizeQueryThatSucceedsIsRefused) {
    CObjectPtr<CStringImpl> text(CStringImpl::Create("abc"));
    IString* object = text.Get();
    ASSERT_TRUE(CPersist::Write(Blob("\xDE\xAD"), L"Memory", 1, nullptr, true, Key()));
    ASSERT_TRUE(CPersist::Write(Long(5), L"Variant", 1, nullptr, true, Key()));
    ASSERT_TRUE(CPersist::Write(CStringW(L"text"), L"Text", 1, nullptr, true, Key()));
    ASSERT_TRUE(CPersist::Write(object, L"Object", 1, nullptr, true, Key()));
    ASSERT_EQ(S_OK, Key()->WriteDWORD(settings_standin::kSizeQueriesSucceed, 1));

    CMemory m = Blob("old");
    VARIANT v = Long(7);
    CStringA a("old");
    CStringW w(L"old");
    CObjectPtr<CStringImpl> loaded(CStringImpl::Create("old"));
    IString* target = loaded.Get();
    EXPECT_FALSE(CPersist::Read(m, L"Memory", 1, nullptr, true, Key()));
    EXPECT_FALSE(CPersist::Read(v, L"Variant", 1, nullptr, true, Key()));
    EXPECT_FALSE(CPersist::Read(a, L"Text", 1, nullptr, true, Key()));
    EXPECT_FALSE(CPersist::Read(w, L"Text", 1, nullptr, true, Key()));
    EXPECT_FALSE(CPersist::Read(target, L"Object", 1, nullptr, true, Key()));
    EXPECT_EQ("old", Bytes(m));
    EXPECT_TRUE(v.vt == VT_I4 && v.lVal == 7);
    EXPECT_STREQ("old", a.GetString());
    EXPECT_STREQ(L"old", w.GetString());
    EXPECT_STREQ("old", loaded->GetStringA());
}

namespace {
// A settings object that answers every size query with "more data" and the
// size it was given, and counts the reads that would follow.
class SizeOnlySettings : public CObjectImpl<SizeOnlySettings, ISettings> {
public:
    DV_BEGIN_INTERFACE_TABLE(SizeOnlySettings)
    DV_INTERFACE_ENTRY(IID_SettingsThirdClass, ISettings)
    DV_END_INTERFACE_TABLE()
    explicit SizeOnlySettings(DWORD size) : m_size(size) {}
    HRESULT ReadDWORD(const wchar_t*, DWORD*) override { return E_FAIL; }
    HRESULT WriteDWORD(const wchar_t*, DWORD) override { return E_FAIL; }
    HRESULT ReadString(const wchar_t*, wchar_t* buffer, DWORD* count) override { return Answer(buffer, count); }
    HRESULT ReadStringA(const char*, char* buffer, DWORD* count) override { return Answer(buffer, count); }
    HRESULT WriteString(const wchar_t*, const wchar_t*) override { return E_FAIL; }
    HRESULT WriteStringA(const char*, const char*) override { return E_FAIL; }
    HRESULT ReadBinary(const wchar_t*, void* buffer, DWORD* count) override { return Answer(buffer, count); }
    HRESULT WriteBinary(const wchar_t*, const void*, DWORD) override { return E_FAIL; }
    HRESULT Slot4() override { return E_NOTIMPL; }
    HRESULT Slot6() override { return E_NOTIMPL; }
    HRESULT Slot12() override { return E_NOTIMPL; }
    int reads = 0;

private:
    HRESULT Answer(void* buffer, DWORD* count) {
        if (buffer) {
            ++reads;
            return E_FAIL;
        }
        *count = m_size;
        return DV_E_SETTINGS_MOREDATA;
    }
    DWORD m_size;
};
} // namespace

// A size that leaves no room for one more unit, or text too long for a
// string, is refused before anything is allocated or read.
TEST(PersistSettingsSizes, SizesThatCannotBeHeldAreRefused) {
    for (DWORD size : {(DWORD)MAXDWORD, (DWORD)INT_MAX}) {
        SCOPED_TRACE(size);
        CObjectPtr<SizeOnlySettings> settings(new SizeOnlySettings(size));
        settings->AddRef();
        CStringA a("old");
        CStringW w(L"old");
        EXPECT_FALSE(CPersist::Read(a, L"Text", 1, nullptr, true, settings.Get()));
        EXPECT_FALSE(CPersist::Read(w, L"Text", 1, nullptr, true, settings.Get()));
        EXPECT_STREQ("old", a.GetString());
        EXPECT_STREQ(L"old", w.GetString());
        EXPECT_EQ(0, settings->reads);
    }
    CObjectPtr<SizeOnlySettings> settings(new SizeOnlySettings(MAXDWORD));
    settings->AddRef();
    CMemory m = Blob("old");
    EXPECT_FALSE(CPersist::Read(m, L"Memory", 1, nullptr, true, settings.Get()));
    EXPECT_EQ("old", Bytes(m));
    EXPECT_EQ(0, settings->reads);
}
