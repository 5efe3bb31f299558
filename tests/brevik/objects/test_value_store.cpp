// The typed value store as hosts meet it: through a collection of the
// tests' own that derives from it over a std::map (value_store.h), used
// through IValueCollection. Its header's bytes; reads with and without
// conversion; the capacity protocol of text and blobs; sharing and cloning
// of object values; writes that fail and leave the key as it was; out
// pointers that are null; the text and blob helpers, also with the
// library's string and memory objects; text kept as string objects; copying
// a value from another collection; a collection saved in a stream behind other bytes.
// Object values nested past the limit are tried in a child process
// (probe_value_store.exe), where a stack taken would show.
#include <gtest/gtest.h>
#include <functional>
#include "dvMemoryImpl.h"
#include "dvStreamImpl.h"
#include "dvStringImpl.h"
#include "dvValueCollection.h"
#include "process_runner.h"
#include "stream_support.h"
#include "trace_witness.h"
#include "value_store.h"

using dvLib::CMemory;
using dvLib::CObjectPtr;
using dvLib::CValueCell;
using dvLib::EValueType;
using dvLib::IBase;
using dvLib::IValueCollection;
using namespace testing_support;

namespace {

// A collection of the tests' own kind with one reference, released at the
// end of the scope.
struct Collection {
    Collection() : object(CMapValueCollection::Create()) {}
    ~Collection() { object->Release(); }
    IValueCollection* operator->() const { return object; }
    operator IValueCollection*() const { return object; }
    CMapValueStore& store() const { return object->Store(); }

    CMapValueCollection* object;
};

// What the store saves.
std::string SavedStore(CMapValueStore& store) {
    dvLib::CMemoryArchive archive(dvLib::CArchive::ModeStore);
    if (!store.Save(archive)) return "failed";
    return Bytes(archive.GetMemory());
}

bool LoadStore(CMapValueStore& store, const std::string& bytes) {
    dvLib::CMemoryArchive archive(dvLib::CArchive::ModeLoad);
    archive.GetMemory().Set(CMemory::ModeNew, bytes.data(), bytes.size());
    return store.Load(archive);
}

TEST(ValueStore, HeaderCarriesVersionAndBothFlags) {
    // The header (version 1, conversion on, cloning off), then what the
    // tests' own collection adds: its version and a count of 0.
    CMapValueStore store;
    const std::string fresh = HexBytes("06 01000000 0A 01 0A 00") + HexBytes("06 01000000 03 00000000");
    EXPECT_EQ(fresh, SavedStore(store));

    // Loading takes the stored flags.
    store.SetAllowConversion(false);
    store.SetCloneObjects(true);
    const std::string flipped = SavedStore(store);
    EXPECT_EQ(HexBytes("06 01000000 0A 00 0A 01"), flipped.substr(0, 9));
    CMapValueStore loaded;
    ASSERT_TRUE(LoadStore(loaded, flipped));
    EXPECT_FALSE(loaded.GetAllowConversion());
    EXPECT_TRUE(loaded.GetCloneObjects());

    // Another version, or a header cut short, fails.
    EXPECT_FALSE(LoadStore(loaded, HexBytes("06 02000000 0A 01 0A 00 06 01000000 03 00000000")));
    EXPECT_FALSE(LoadStore(loaded, HexBytes("06 01000000 0A 01")));
    EXPECT_FALSE(LoadStore(loaded, HexBytes("03 01000000 0A 01 0A 00 06 01000000 03 00000000")));
}

TEST(ValueStore, EveryTypeWrittenAndReadBack) {
    Collection c;
    const GUID guid = {0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
    const SYSTEMTIME time = {2024, 2, 4, 29, 13, 45, 30, 123};
    VARIANT variant;
    VariantInit(&variant);
    variant.vt = VT_I4;
    variant.lVal = -9;
    ITestValue* object = CTestValue::Create(3);

    ASSERT_TRUE(c->SetBool(1, true));
    ASSERT_TRUE(c->SetInt8(2, -8));
    ASSERT_TRUE(c->SetUInt8(3, 0xF8));
    ASSERT_TRUE(c->SetInt16(4, -16));
    ASSERT_TRUE(c->SetUInt16(5, 0xFFF0));
    ASSERT_TRUE(c->SetInt32(6, -32));
    ASSERT_TRUE(c->SetUInt32(7, 0xFFFFFFE0));
    ASSERT_TRUE(c->SetInt64(8, -64));
    ASSERT_TRUE(c->SetUInt64(9, 0xFFFFFFFFFFFFFFC0ULL));
    ASSERT_TRUE(c->SetDouble(10, 2.5));
    ASSERT_TRUE(c->SetGuid(11, &guid));
    ASSERT_TRUE(c->SetTime(12, &time));
    ASSERT_TRUE(c->SetStringA(13, "abc"));
    ASSERT_TRUE(c->SetStringW(14, L"wide"));
    ASSERT_TRUE(c->SetBinary(15, "\x01\x02", 2));
    ASSERT_TRUE(c->SetVariant(16, &variant));
    ASSERT_TRUE(c->SetObjectPtr(17, object));
    EXPECT_EQ(17u, c->GetCount());
    const ULONGLONG sizes[] = {0, 1, 1, 1, 2, 2, 4, 4, 8, 8, 8, 16, 16, 4, 10, 2, 11, 22};
    for (ULONGLONG key = 1; key <= 17; ++key) {
        EXPECT_EQ(key, (ULONGLONG)c->GetType(key));
        EXPECT_EQ(sizes[key], c->GetValueSize(key)) << key;
        EXPECT_TRUE(c->Exists(key));
    }

    bool b = false;
    char i8 = 0;
    BYTE u8 = 0;
    short i16 = 0;
    WORD u16 = 0;
    long i32 = 0;
    DWORD u32 = 0;
    LONGLONG i64 = 0;
    ULONGLONG u64 = 0;
    double d = 0;
    GUID g = {};
    SYSTEMTIME t = {};
    char a[8] = "";
    wchar_t w[8] = L"";
    BYTE blob[4] = {};
    VARIANT v;
    VariantInit(&v);
    IBase* o = nullptr;
    EXPECT_TRUE(c->GetBool(1, &b) && b);
    EXPECT_TRUE(c->GetInt8(2, &i8) && i8 == -8);
    EXPECT_TRUE(c->GetUInt8(3, &u8) && u8 == 0xF8);
    EXPECT_TRUE(c->GetInt16(4, &i16) && i16 == -16);
    EXPECT_TRUE(c->GetUInt16(5, &u16) && u16 == 0xFFF0);
    EXPECT_TRUE(c->GetInt32(6, &i32) && i32 == -32);
    EXPECT_TRUE(c->GetUInt32(7, &u32) && u32 == 0xFFFFFFE0);
    EXPECT_TRUE(c->GetInt64(8, &i64) && i64 == -64);
    EXPECT_TRUE(c->GetUInt64(9, &u64) && u64 == 0xFFFFFFFFFFFFFFC0ULL);
    EXPECT_TRUE(c->GetDouble(10, &d) && d == 2.5);
    EXPECT_TRUE(c->GetGuid(11, &g) && IsEqualGUID(g, guid));
    EXPECT_TRUE(c->GetTime(12, &t) && memcmp(&t, &time, sizeof t) == 0);
    EXPECT_TRUE(c->GetStringA(13, a, sizeof a));
    EXPECT_STREQ("abc", a);
    EXPECT_TRUE(c->GetStringW(14, w, sizeof w));
    EXPECT_STREQ(L"wide", w);
    EXPECT_TRUE(c->GetBinary(15, blob, sizeof blob));
    EXPECT_EQ(0, memcmp(blob, "\x01\x02", 2));
    EXPECT_TRUE(c->GetVariant(16, &v));
    EXPECT_EQ(VT_I4, v.vt);
    EXPECT_EQ(-9, v.lVal);
    EXPECT_TRUE(c->GetObjectPtr(17, &o));
    EXPECT_EQ(static_cast<IBase*>(object), o);
    o->Release();

    // A write replaces the key's value and type.
    ASSERT_TRUE(c->SetStringA(6, "now text"));
    EXPECT_EQ(dvLib::eValueStringA, c->GetType(6));
    ASSERT_TRUE(c->SetInt32(13, 1));
    EXPECT_EQ(dvLib::eValueInt32, c->GetType(13));
    // A null text stores an empty one.
    ASSERT_TRUE(c->SetStringW(14, nullptr));
    EXPECT_EQ(2u, c->GetValueSize(14));

    // Missing keys: nothing exists, nothing reads, out values stay.
    EXPECT_FALSE(c->Exists(99));
    EXPECT_EQ(dvLib::eValueNone, c->GetType(99));
    EXPECT_EQ(0u, c->GetValueSize(99));
    i32 = 77;
    EXPECT_FALSE(c->GetInt32(99, &i32));
    EXPECT_EQ(77, i32);
    object->Release();
}

TEST(ValueStore, ReadsConvertACopyAndNeverTheStoredValue) {
    Collection c;
    ASSERT_TRUE(c->SetInt32(1, -5));
    LONGLONG i64 = 0;
    double d = 0;
    bool b = true;
    DWORD u32 = 0;
    short i16 = 0;
    EXPECT_TRUE(c->GetInt64(1, &i64));
    EXPECT_EQ(-5, i64);
    EXPECT_TRUE(c->GetDouble(1, &d));
    EXPECT_EQ(-5.0, d);
    // Signed values are true only above zero.
    EXPECT_TRUE(c->GetBool(1, &b));
    EXPECT_FALSE(b);
    EXPECT_TRUE(c->GetUInt32(1, &u32));
    EXPECT_EQ(0xFFFFFFFBu, u32);
    // No narrowing, even with conversion allowed.
    i16 = 3;
    EXPECT_FALSE(c->GetInt16(1, &i16));
    EXPECT_EQ(3, i16);
    EXPECT_EQ(dvLib::eValueInt32, c->GetType(1));
    long i32 = 0;
    EXPECT_TRUE(c->GetInt32(1, &i32));
    EXPECT_EQ(-5, i32);

    // Text converts between widths: "abc" as wide text takes 8 bytes.
    ASSERT_TRUE(c->SetStringA(2, "abc"));
    wchar_t wide[8] = L"";
    ULONGLONG length = 0;
    EXPECT_TRUE(c->GetStringW(2, wide, sizeof wide, &length));
    EXPECT_STREQ(L"abc", wide);
    EXPECT_EQ(8u, length);
    EXPECT_EQ(dvLib::eValueStringA, c->GetType(2));
    CStringA ansi;
    EXPECT_TRUE(c.store().GetStringA(2, ansi));
    EXPECT_STREQ("abc", ansi);

    // The converted copy is what FindTyped hands out; the stored cell stays.
    {
        dvLib::CScopedLock lock(c.store().GetLock(), INFINITE, FALSE);
        CValueCell* stored = nullptr;
        CValueCell* read = nullptr;
        ASSERT_TRUE(c.store().FindTyped(1, dvLib::eValueInt32, &stored));
        ASSERT_TRUE(c.store().FindTyped(1, dvLib::eValueDouble, &read));
        EXPECT_NE(stored, read);
        EXPECT_EQ(dvLib::eValueDouble, read->GetType());
        EXPECT_EQ(dvLib::eValueInt32, stored->GetType());
    }

    // Without conversion only the stored type reads.
    ASSERT_TRUE(c->SetAllowConversion(false));
    EXPECT_FALSE(c->GetAllowConversion());
    EXPECT_FALSE(c->GetInt64(1, &i64));
    EXPECT_FALSE(c->GetStringW(2, wide, sizeof wide));
    EXPECT_TRUE(c->GetInt32(1, &i32));
}

TEST(ValueStore, TextAndBlobReadsFitTheCallersBuffer) {
    Collection c;
    ASSERT_TRUE(c->SetStringA(1, "abc"));
    ASSERT_TRUE(c->SetStringW(2, L"abc"));
    ASSERT_TRUE(c->SetBinary(3, "xyz", 3));

    // Too small: fails with the bytes needed, copies nothing.
    char a[8] = "-------";
    ULONGLONG length = 99;
    EXPECT_FALSE(c->GetStringA(1, a, 3, &length));
    EXPECT_EQ(4u, length);
    EXPECT_STREQ("-------", a);
    EXPECT_TRUE(c->GetStringA(1, a, 4, &length));
    EXPECT_EQ(4u, length);
    EXPECT_STREQ("abc", a);
    wchar_t w[8] = L"";
    EXPECT_FALSE(c->GetStringW(2, w, 7, &length));
    EXPECT_EQ(8u, length);
    EXPECT_TRUE(c->GetStringW(2, w, 8, &length));
    BYTE blob[4] = {'-', '-', '-', '-'};
    EXPECT_FALSE(c->GetBinary(3, blob, 2, &length));
    EXPECT_EQ(3u, length);
    EXPECT_EQ('-', blob[0]);
    EXPECT_TRUE(c->GetBinary(3, blob, 4, &length));
    EXPECT_EQ(3u, length);
    EXPECT_EQ(0, memcmp(blob, "xyz", 3));

    // No buffer, or no room: fails with length 0 before the key is looked at.
    struct Case {
        const char* name;
        std::function<bool(ULONGLONG*)> read;
    } cases[] = {
        {"ansi, null buffer", [&](ULONGLONG* n) { return c->GetStringA(1, nullptr, 8, n); }},
        {"ansi, no capacity", [&](ULONGLONG* n) { return c->GetStringA(1, a, 0, n); }},
        {"wide, null buffer", [&](ULONGLONG* n) { return c->GetStringW(2, nullptr, 8, n); }},
        {"wide, no capacity", [&](ULONGLONG* n) { return c->GetStringW(2, w, 0, n); }},
        {"blob, null buffer", [&](ULONGLONG* n) { return c->GetBinary(3, nullptr, 8, n); }},
        {"blob, no capacity", [&](ULONGLONG* n) { return c->GetBinary(3, blob, 0, n); }},
        {"ansi, missing key", [&](ULONGLONG* n) { return c->GetStringA(9, nullptr, 8, n); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const int finds = c.store().finds;
        length = 99;
        EXPECT_FALSE(k.read(&length));
        EXPECT_EQ(0u, length);
        EXPECT_EQ(finds, c.store().finds);
    }
}

TEST(ValueStore, BlobsTakeDataAndLengthTogether) {
    Collection c;
    ASSERT_TRUE(c->SetInt32(1, 7));
    const int finds = c.store().finds;
    EXPECT_FALSE(c->SetBinary(1, "x", 0));
    EXPECT_FALSE(c->SetBinary(1, nullptr, 3));
    EXPECT_FALSE(c->SetBinary(2, nullptr, 3));
    EXPECT_EQ(finds, c.store().finds);
    EXPECT_EQ(dvLib::eValueInt32, c->GetType(1));
    EXPECT_FALSE(c->Exists(2));

    // Neither: an empty blob.
    ASSERT_TRUE(c->SetBinary(1, nullptr, 0));
    EXPECT_EQ(dvLib::eValueBinary, c->GetType(1));
    EXPECT_EQ(0u, c->GetValueSize(1));
    // The CMemory form passes its data and size.
    CMemory memory;
    memory.Set(CMemory::ModeNew, "12345", 5);
    ASSERT_TRUE(c.store().SetBinary(2, memory));
    CMemory back;
    ASSERT_TRUE(c.store().GetBinary(2, back));
    EXPECT_EQ("12345", Bytes(back));
}

TEST(ValueStore, ObjectValuesAreSharedOrClonedByTheCollection) {
    Collection c;
    ITestValue* object = CTestValue::Create(5, L"five");

    // Sharing: the stored and the read object are the caller's.
    ASSERT_TRUE(c->SetObjectPtr(1, object));
    EXPECT_EQ(2, References(object));
    IBase* read = nullptr;
    ASSERT_TRUE(c->GetObjectPtr(1, &read));
    EXPECT_EQ(static_cast<IBase*>(object), read);
    EXPECT_EQ(3, References(object));
    read->Release();

    // Cloning: the store takes a clone and every read makes another.
    ASSERT_TRUE(c->SetCloneObjects(true));
    EXPECT_TRUE(c->GetCloneObjects());
    ASSERT_TRUE(c->SetObjectPtr(2, object));
    EXPECT_EQ(2, References(object));
    IBase* first = nullptr;
    IBase* second = nullptr;
    ASSERT_TRUE(c->GetObjectPtr(2, &first));
    ASSERT_TRUE(c->GetObjectPtr(2, &second));
    EXPECT_NE(first, second);
    EXPECT_NE(static_cast<IBase*>(object), first);
    EXPECT_EQ(1, References(first));
    CObjectPtr<ITestValue> value;
    value.QueryFrom(second, IID_ITestValue);
    ASSERT_TRUE(value);
    EXPECT_EQ(5, value->GetNumber());
    EXPECT_EQ(L"five", value->GetText());

    // A read gives up what the caller's pointer held; a missing key leaves it.
    ASSERT_TRUE(c->SetCloneObjects(false));
    IBase* held = second;
    held->AddRef();
    EXPECT_EQ(3, References(second));
    ASSERT_TRUE(c->GetObjectPtr(1, &held));
    EXPECT_EQ(2, References(second));
    EXPECT_EQ(static_cast<IBase*>(object), held);
    EXPECT_FALSE(c->GetObjectPtr(9, &held));
    EXPECT_EQ(static_cast<IBase*>(object), held);
    held->Release();

    first->Release();
    second->Release();
    c->Remove(1);
    EXPECT_EQ(1, References(object));
    object->Release();
}

TEST(ValueStore, FailedWritesLeaveTheKeyAsItWas) {
    // A write that fails after its arguments were taken (no object, a
    // VARIANT that cannot be copied, an object that cannot be cloned) does
    // not touch the key: its value stays, a missing key stays missing, and
    // the collection still saves.
    Collection c;
    ASSERT_TRUE(c->SetInt32(5, 7));
    c.object->SetDirty(false);
    IPlainObject* plain = CPlainObject::Create();
    VARIANT odd;
    VariantInit(&odd);
    odd.vt = 0x0FFF;

    TraceWitness traces;
    EXPECT_FALSE(c->SetObjectPtr(5, nullptr));
    EXPECT_FALSE(c->SetObjectPtr(9, nullptr));
    EXPECT_FALSE(c->SetVariant(5, &odd));
    EXPECT_FALSE(c->SetVariant(9, &odd));
    ASSERT_TRUE(c->SetCloneObjects(true));
    EXPECT_FALSE(c->SetObjectPtr(5, plain));
    EXPECT_FALSE(c->SetObjectPtr(9, plain));
    EXPECT_GE(traces.Errors(), 6u);

    long value = 0;
    EXPECT_TRUE(c->GetInt32(5, &value));
    EXPECT_EQ(7, value);
    EXPECT_EQ(1u, c->GetCount());
    EXPECT_FALSE(c->Exists(9));
    EXPECT_FALSE(c.object->IsDirty());
    EXPECT_EQ(1, References(plain));
    EXPECT_NE("failed", SavedStore(c.store()));
    ULONGLONG size = 0;
    EXPECT_TRUE(c.object->GetSize(&size));
    EXPECT_NE(0u, size);
    plain->Release();
}

TEST(ValueStore, NullPointersFailBeforeTheLock) {
    Collection c;
    ASSERT_TRUE(c->SetInt32(1, 7));
    ASSERT_TRUE(c->SetGuid(2, &GUID_NULL));
    struct Case {
        const char* name;
        std::function<bool()> call;
    } cases[] = {
        {"GetBool", [&] { return c->GetBool(1, nullptr); }},
        {"GetInt8", [&] { return c->GetInt8(1, nullptr); }},
        {"GetUInt8", [&] { return c->GetUInt8(1, nullptr); }},
        {"GetInt16", [&] { return c->GetInt16(1, nullptr); }},
        {"GetUInt16", [&] { return c->GetUInt16(1, nullptr); }},
        {"GetInt32", [&] { return c->GetInt32(1, nullptr); }},
        {"GetUInt32", [&] { return c->GetUInt32(1, nullptr); }},
        {"GetInt64", [&] { return c->GetInt64(1, nullptr); }},
        {"GetUInt64", [&] { return c->GetUInt64(1, nullptr); }},
        {"GetDouble", [&] { return c->GetDouble(1, nullptr); }},
        {"GetGuid", [&] { return c->GetGuid(2, nullptr); }},
        {"GetTime", [&] { return c->GetTime(2, nullptr); }},
        {"GetVariant", [&] { return c->GetVariant(1, nullptr); }},
        {"GetObjectPtr", [&] { return c->GetObjectPtr(1, nullptr); }},
        {"GetStringA length", [&] { char a[4]; return c->GetStringA(1, a, 4, nullptr); }},
        {"GetStringW length", [&] { wchar_t w[4]; return c->GetStringW(1, w, 8, nullptr); }},
        {"GetBinary length", [&] { BYTE b[4]; return c->GetBinary(1, b, 4, nullptr); }},
        {"SetGuid", [&] { return c->SetGuid(1, nullptr); }},
        {"SetTime", [&] { return c->SetTime(1, nullptr); }},
        {"SetVariant", [&] { return c->SetVariant(1, nullptr); }},
        {"SetObjectPtr", [&] { return c->SetObjectPtr(1, nullptr); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TraceWitness traces;
        const int finds = c.store().finds;
        EXPECT_FALSE(k.call());
        EXPECT_EQ(finds, c.store().finds);
        EXPECT_EQ(1u, traces.Errors());
    }
    long value = 0;
    EXPECT_TRUE(c->GetInt32(1, &value));
    EXPECT_EQ(7, value);
}

TEST(ValueStore, DirtyFlagFollowsWritesNotReadsOrSettings) {
    Collection c;
    EXPECT_FALSE(c.object->IsDirty());
    c->SetAllowConversion(false);
    c->SetCloneObjects(true);
    EXPECT_FALSE(c.object->IsDirty());
    ASSERT_TRUE(c->SetInt32(1, 1));
    EXPECT_TRUE(c.object->IsDirty());
    c.object->SetDirty(false);
    long value = 0;
    c->GetInt32(1, &value);
    c->GetValueSize(1);
    c->Exists(1);
    EXPECT_FALSE(c.object->IsDirty());

    // Assignment takes the flags and the dirty flag; a copy starts clean.
    c.object->SetDirty(true);
    CMapValueStore assigned;
    assigned = c.store();
    EXPECT_FALSE(assigned.GetAllowConversion());
    EXPECT_TRUE(assigned.GetCloneObjects());
    EXPECT_TRUE(assigned.IsDirty());
    CMapValueStore copied(c.store());
    EXPECT_FALSE(copied.GetAllowConversion());
    EXPECT_TRUE(copied.GetCloneObjects());
    EXPECT_FALSE(copied.IsDirty());
}

TEST(ValueStore, TextAndBlobHelpers) {
    Collection c;
    ASSERT_TRUE(dvLib::SetValueString(c, 1, CStringA("ansi")));
    ASSERT_TRUE(dvLib::SetValueString(c, 2, CStringW(L"wide \u00e9")));
    CMemory memory;
    memory.Set(CMemory::ModeNew, "\x00\x01\x02", 3);
    ASSERT_TRUE(dvLib::SetValueMemory(c, 3, memory));

    // Either width reads either stored width.
    CStringA a = "previous text";
    CStringW w;
    EXPECT_TRUE(dvLib::GetValueString(c, 1, a));
    EXPECT_STREQ("ansi", a);
    EXPECT_EQ(4, a.GetLength());
    EXPECT_TRUE(dvLib::GetValueString(c, 1, w));
    EXPECT_STREQ(L"ansi", w);
    EXPECT_TRUE(dvLib::GetValueString(c, 2, w));
    EXPECT_STREQ(L"wide \u00e9", w);
    EXPECT_TRUE(dvLib::GetValueString(c, 2, a));
    EXPECT_STREQ("wide \xe9", a);
    CMemory back;
    EXPECT_TRUE(dvLib::GetValueMemory(c, 3, back));
    EXPECT_EQ(std::string("\x00\x01\x02", 3), Bytes(back));

    // Failures: no collection, a missing key, a type that is not text, an
    // empty blob (no room to read it into).
    EXPECT_FALSE(dvLib::GetValueString(nullptr, 1, a));
    EXPECT_FALSE(dvLib::SetValueString(nullptr, 1, a));
    EXPECT_FALSE(dvLib::GetValueMemory(nullptr, 3, back));
    EXPECT_FALSE(dvLib::SetValueMemory(nullptr, 3, back));
    EXPECT_FALSE(dvLib::GetValueString(c, 9, w));
    EXPECT_FALSE(dvLib::GetValueString(c, 3, a));
    ASSERT_TRUE(c->SetBinary(4, nullptr, 0));
    EXPECT_FALSE(dvLib::GetValueMemory(c, 4, back));
}

// A collection that claims a value larger than a string can be.
class CHugeValues : public CMapValueCollection {
public:
    ULONGLONG GetValueSize(ULONGLONG) override { return 1ULL << 40; }
};

TEST(ValueStore, TextHelpersCatchASizeNoStringTakes) {
    CHugeValues* c = new CHugeValues();
    c->AddRef();
    ASSERT_TRUE(c->SetStringA(1, "small"));
    TraceWitness traces;
    CStringA a = "kept";
    CStringW w = L"kept";
    EXPECT_FALSE(dvLib::GetValueString(c, 1, a));
    EXPECT_FALSE(dvLib::GetValueString(c, 1, w));
    EXPECT_STREQ("kept", a);
    EXPECT_STREQ(L"kept", w);
    EXPECT_EQ(std::vector<std::wstring>({L"CAtlException", L"CAtlException"}), traces.CaughtExceptions());
    c->Release();
}

TEST(ValueStore, TextAndBlobHelpersFillTheLibrarysStringAndMemoryObjects) {
    // The helpers write into the buffers the string and memory objects hand
    // out: the objects then report the text's and the blob's own length,
    // not what the buffer held before, and save what was read.
    Collection c;
    ASSERT_TRUE(c->SetStringW(1, L"wide \u00e9"));
    ASSERT_TRUE(c->SetStringA(2, "ansi"));
    ASSERT_TRUE(c->SetBinary(3, "\x00\x01\x02", 3));

    CObjectPtr<dvLib::CStringImpl> text(dvLib::CStringImpl::CreateW(L"a longer text that was there before"));
    ASSERT_TRUE(dvLib::GetValueString(c, 1, text->AccessStringA()));
    EXPECT_EQ(dvLib::eStringAnsi, text->GetType());
    EXPECT_EQ(6, text->GetLength());
    EXPECT_STREQ("wide \xe9", text->GetStringA());
    EXPECT_STREQ(L"wide \u00e9", text->GetStringW());
    EXPECT_EQ(HexBytes("06 01000000 06 01000000 07 07000000 7769646520E900"), SavedBytes(static_cast<dvLib::IString*>(text.Get())));
    ASSERT_TRUE(dvLib::GetValueString(c, 2, text->AccessStringW()));
    EXPECT_EQ(dvLib::eStringWide, text->GetType());
    EXPECT_EQ(4, text->GetLength());
    EXPECT_STREQ(L"ansi", text->GetStringW());

    CObjectPtr<dvLib::CMemoryImpl> memory(dvLib::CMemoryImpl::Create());
    ASSERT_NE(nullptr, memory->Assign("eight by", 8));
    ASSERT_TRUE(dvLib::GetValueMemory(c, 3, memory->GetMemory()));
    EXPECT_EQ(3u, memory->GetSize());
    EXPECT_EQ(0, memcmp(memory->GetPointer(), "\x00\x01\x02", 3));
    EXPECT_EQ(HexBytes("06 01000000 09 03000000 000102"), SavedBytes(static_cast<dvLib::IMemory*>(memory.Get())));

    // And back from the objects' buffers into the collection.
    ASSERT_TRUE(dvLib::SetValueString(c, 4, text->AccessStringW()));
    ASSERT_TRUE(dvLib::SetValueMemory(c, 5, memory->GetMemory()));
    EXPECT_EQ(dvLib::eValueStringW, c->GetType(4));
    EXPECT_EQ(10u, c->GetValueSize(4));
    EXPECT_EQ(3u, c->GetValueSize(5));
}

TEST(ValueStore, TextKeptAsStringObjects) {
    // As the error store keeps text: string objects as object values, in
    // either form, beside a memory object. They are objects, not text: the
    // text helpers do not read them; they are shared or cloned, saved with
    // the library's class ids and made again by CreateObject on loading.
    Collection c;
    CObjectPtr<dvLib::CStringImpl> wide(dvLib::CStringImpl::CreateW(L"w\u00e9\u20ac"));
    CObjectPtr<dvLib::CStringImpl> ansi(dvLib::CStringImpl::Create("x"));
    CObjectPtr<dvLib::CMemoryImpl> memory(dvLib::CMemoryImpl::Create());
    ASSERT_NE(nullptr, memory->Assign("\xDE\xAD", 2));
    ASSERT_TRUE(c->SetObjectPtr(1, static_cast<dvLib::IString*>(wide.Get())));
    ASSERT_TRUE(c->SetObjectPtr(2, static_cast<dvLib::IString*>(ansi.Get())));
    ASSERT_TRUE(c->SetObjectPtr(3, static_cast<dvLib::IMemory*>(memory.Get())));
    EXPECT_EQ(2, References(static_cast<dvLib::IString*>(wide.Get())));
    EXPECT_EQ(dvLib::eValueObject, c->GetType(1));
    EXPECT_EQ(17u, c->GetValueSize(2));
    CStringW read;
    EXPECT_FALSE(dvLib::GetValueString(c, 1, read));
    CMemory bytes;
    EXPECT_FALSE(dvLib::GetValueMemory(c, 3, bytes));

    // Cloned: the collection's copy no longer follows the caller's object.
    ASSERT_TRUE(c->SetCloneObjects(true));
    ASSERT_TRUE(c->SetObjectPtr(4, static_cast<dvLib::IString*>(wide.Get())));
    EXPECT_EQ(2, References(static_cast<dvLib::IString*>(wide.Get())));
    ASSERT_TRUE(wide->SetStringW(L"changed"));
    ASSERT_TRUE(c->SetCloneObjects(false));

    Collection loaded;
    {
        CObjectPtr<dvLib::CMemoryStreamImpl> stream(dvLib::CMemoryStreamImpl::Create());
        ASSERT_TRUE(c.object->Save(stream.Get()));
        ASSERT_TRUE(stream->SetPosition(0));
        ASSERT_TRUE(loaded.object->Load(stream.Get()));
    }
    const struct {
        ULONGLONG key;
        LONG form;
        const wchar_t* text;
    } strings[] = {
        {1, dvLib::eStringWide, L"changed"},
        {2, dvLib::eStringAnsi, L"x"},
        {4, dvLib::eStringWide, L"w\u00e9\u20ac"},
    };
    for (const auto& k : strings) {
        SCOPED_TRACE(k.key);
        IBase* object = nullptr;
        ASSERT_TRUE(loaded->GetObjectPtr(k.key, &object));
        dvLib::IStringPtr string(object);
        object->Release();
        ASSERT_TRUE(string);
        EXPECT_EQ(k.form, string->GetType());
        EXPECT_STREQ(k.text, string->GetStringW());
    }
    IBase* object = nullptr;
    ASSERT_TRUE(loaded->GetObjectPtr(3, &object));
    dvLib::IMemoryPtr loadedMemory(object);
    object->Release();
    ASSERT_TRUE(loadedMemory);
    ASSERT_EQ(2u, loadedMemory->GetSize());
    EXPECT_EQ(0, memcmp(loadedMemory->GetPointer(), "\xDE\xAD", 2));
}

TEST(ValueStore, ValuesCopiedFromAnotherCollection) {
    Collection source;
    ITestValue* object = CTestValue::Create(8);
    ASSERT_TRUE(source->SetDouble(1, 0.25));
    ASSERT_TRUE(source->SetStringW(2, L"copied"));
    ASSERT_TRUE(source->SetBinary(3, "ab", 2));
    ASSERT_TRUE(source->SetObjectPtr(4, object));
    ASSERT_TRUE(source->SetBinary(5, nullptr, 0));

    CMapValueStore target;
    dvLib::CScopedLock lock(target.GetLock(), INFINITE, FALSE);
    const struct {
        ULONGLONG key;
        EValueType type;
        const char* saved;
    } cases[] = {
        {1, dvLib::eValueDouble, "01 0A 05 000000000000D03F"},
        {2, dvLib::eValueStringW, "01 0E 08 0E000000 63006F00700069006500640000 00"},
        {3, dvLib::eValueBinary, "01 0F 09 02000000 6162"},
        // Read as another type, through the source's conversion.
        {1, dvLib::eValueBool, "01 01 0A 01"},
        {2, dvLib::eValueStringA, "01 0D 07 07000000 636F7069656400"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.key);
        CValueCell cell;
        target.SetDirty(false);
        ASSERT_TRUE(target.CopyValueFrom(source, k.key, k.type, &cell));
        EXPECT_EQ(HexBytes(k.saved), Saved(cell));
        EXPECT_TRUE(target.IsDirty());
    }

    // The object is shared when the source shares and cloned when it clones.
    CValueCell cell;
    ASSERT_TRUE(target.CopyValueFrom(source, 4, dvLib::eValueObject, &cell));
    EXPECT_EQ(static_cast<IBase*>(object), *cell.GetObjectPtr());
    EXPECT_EQ(3, References(object));
    source->SetCloneObjects(true);
    ASSERT_TRUE(target.CopyValueFrom(source, 4, dvLib::eValueObject, &cell));
    EXPECT_NE(static_cast<IBase*>(object), *cell.GetObjectPtr());
    EXPECT_EQ(2, References(object));
    EXPECT_EQ(1, References(*cell.GetObjectPtr()));

    // A missing key, a refused type, an empty blob: the cell ends empty.
    for (auto failing : {std::make_pair(9ULL, dvLib::eValueInt32), std::make_pair(2ULL, dvLib::eValueInt32),
                         std::make_pair(5ULL, dvLib::eValueBinary)}) {
        target.SetDirty(false);
        EXPECT_FALSE(target.CopyValueFrom(source, failing.first, failing.second, &cell));
        EXPECT_EQ(dvLib::eValueNone, cell.GetType());
        EXPECT_TRUE(target.IsDirty());
    }
    object->Release();
}

TEST(ValueStore, GetForSetHandsOutAnEmptyCellOfTheType) {
    CMapValueStore store;
    dvLib::CScopedLock lock(store.GetLock(), INFINITE, FALSE);
    ASSERT_TRUE(store.SetStringA(1, "old"));
    CValueCell* cell = nullptr;
    ASSERT_TRUE(store.GetForSet(1, dvLib::eValueUInt16, &cell));
    EXPECT_EQ(dvLib::eValueUInt16, cell->GetType());
    EXPECT_EQ(0, cell->GetUInt16());
    EXPECT_EQ(dvLib::eValueUInt16, store.GetType(1));
    EXPECT_FALSE(store.GetForSet(2, (EValueType)18, &cell));
}

TEST(ValueStore, CollectionsSaveAndLoadBehindOtherBytesInAStream) {
    // As the error store keeps them: a stream whose first 40 bytes are its
    // own, the collection saved from there, with an object value and a
    // collection inside a collection.
    Collection outer;
    Collection inner;
    ITestValue* object = CTestValue::Create(9, L"nine", "blob");
    const GUID guid = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
    ASSERT_TRUE(inner->SetStringW(0, L"inner text"));
    ASSERT_TRUE(inner->SetObjectPtr(1, object));
    ASSERT_TRUE(outer->SetUInt32(1, 0xC0FFEE));
    ASSERT_TRUE(outer->SetUInt64(2, 1ULL << 40));
    ASSERT_TRUE(outer->SetBool(3, true));
    ASSERT_TRUE(outer->SetGuid(4, &guid));
    ASSERT_TRUE(outer->SetObjectPtr(5, static_cast<IValueCollection*>(inner.object)));

    CObjectPtr<dvLib::CMemoryStreamImpl> stream(dvLib::CMemoryStreamImpl::Create());
    const std::string head(40, 'h');
    ASSERT_TRUE(stream->Write(head.data(), head.size()));
    ULONGLONG size = 0;
    ASSERT_TRUE(outer.object->GetSize(&size));
    ASSERT_TRUE(outer.object->Save(stream.Get()));
    EXPECT_EQ(40 + size, SizeOf(stream.Get()));
    EXPECT_FALSE(outer.object->IsDirty());
    const std::string saved = Bytes(stream.Get());
    EXPECT_EQ(head, saved.substr(0, 40));

    Collection loaded;
    ASSERT_TRUE(stream->SetPosition(40));
    ASSERT_TRUE(loaded.object->Load(stream.Get()));
    EXPECT_EQ(40 + size, PositionOf(stream.Get()));
    EXPECT_EQ(5u, loaded->GetCount());
    IBase* nested = nullptr;
    ASSERT_TRUE(loaded->GetObjectPtr(5, &nested));
    CObjectPtr<IValueCollection> again;
    again.QueryFrom(nested, dvLib::IID_IValueCollection);
    nested->Release();
    ASSERT_TRUE(again);
    CStringW text;
    EXPECT_TRUE(dvLib::GetValueString(again.Get(), 0, text));
    EXPECT_STREQ(L"inner text", text);
    IBase* loadedObject = nullptr;
    ASSERT_TRUE(again->GetObjectPtr(1, &loadedObject));
    CObjectPtr<ITestValue> value;
    value.QueryFrom(loadedObject, IID_ITestValue);
    loadedObject->Release();
    ASSERT_TRUE(value);
    EXPECT_EQ(L"nine", value->GetText());
    EXPECT_EQ("blob", value->GetBlob());

    // Saved again, the loaded collection gives the same bytes.
    CObjectPtr<dvLib::CMemoryStreamImpl> second(dvLib::CMemoryStreamImpl::Create());
    ASSERT_TRUE(second->Write(head.data(), head.size()));
    ASSERT_TRUE(loaded.object->Save(second.Get()));
    EXPECT_EQ(saved, Bytes(second.Get()));
    object->Release();
}

// Runs the probe's nesting cases; each prints one line.
std::string Probe(const wchar_t* arguments) {
    std::string output;
    const int code = RunProgram(L"probe_value_store.exe", arguments, output);
    EXPECT_EQ(0, code) << output;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    return output;
}

TEST(ValueStore, ObjectValuesNestAtMostTheLimitDeep) {
    // A chain of collections 64 deep measures, saves, loads and clones; one
    // level more fails cleanly in each (a clone goes on without the level
    // that could not be cloned, as collection copies go on past a failed
    // value).
    EXPECT_EQ("chain 64: size ok, save ok, load ok, clone 64 deep; "
              "chain 65: size refused, save refused, load refused, clone 64 deep",
              Probe(L"chain"));
    // A collection that holds itself, and an object whose save saves a cell
    // holding itself, stop at the limit instead of taking the stack.
    EXPECT_EQ("itself: size refused, save refused, value size 0, clone 64 deep, count 1", Probe(L"itself"));
    EXPECT_EQ("saving itself: refused after 65 saves, 1 references", Probe(L"saving-itself"));
    // A stream of collections nested 10000 deep fails to load and leaves
    // the collection empty.
    EXPECT_EQ("stream 10000 deep: refused, count 0", Probe(L"deep-stream 10000"));
}

} // namespace
