// The value cell as a host uses it: each of its seventeen kinds made, sized,
// saved against bytes composed by hand from the item format (an object value
// both of the tests' own kind and the library's string object), loaded back
// and copied (a cell onto itself included); object values shared or cloned;
// loads that must fail; codes outside the seventeen. The conversion table
// is checked against an outside oracle (value_collection.cmake).
#include <gtest/gtest.h>
#include <functional>
#include "dvStringImpl.h"
#include "dvValueCollection.h"
#include "trace_witness.h"
#include "value_store.h"

using dvLib::CValueCell;
using dvLib::EValueType;
using dvLib::IBase;
using namespace testing_support;

namespace {

const GUID kGuid = {0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
const SYSTEMTIME kTime = {2024, 2, 4, 29, 13, 45, 30, 123};

// The tests' value object saved as number 7, text "hi", blob "xyz".
const char kObjectBytes[] = "01 11 09 10000000 9B5A1E0C 473D 624F 8A1B 5C6D7E8F9012 "
                            "09 1D000000 06 01000000 06 07000000 08 06000000 68006900 0000 09 03000000 78797A";

struct Kind {
    const char* name;
    std::function<void(CValueCell&)> make;
    const char* saved;
    ULONGLONG size;
};

// One value of every kind, what it saves (type byte item, then its item)
// and its size.
const std::vector<Kind>& Kinds() {
    static const std::vector<Kind> kinds = {
        {"none", [](CValueCell&) {}, "01 00", 0},
        {"bool", [](CValueCell& c) { c.SetType(dvLib::eValueBool), c.GetBool() = true; }, "01 01 0A 01", 1},
        {"int8", [](CValueCell& c) { c.SetType(dvLib::eValueInt8), c.GetInt8() = -1; }, "01 02 0C FF", 1},
        {"uint8", [](CValueCell& c) { c.SetType(dvLib::eValueUInt8), c.GetUInt8() = 200; }, "01 03 01 C8", 1},
        {"int16", [](CValueCell& c) { c.SetType(dvLib::eValueInt16), c.GetInt16() = -300; }, "01 04 0D D4FE", 2},
        {"uint16", [](CValueCell& c) { c.SetType(dvLib::eValueUInt16), c.GetUInt16() = 0xBEEF; }, "01 05 02 EFBE", 2},
        {"int32", [](CValueCell& c) { c.SetType(dvLib::eValueInt32), c.GetInt32() = -2; }, "01 06 06 FEFFFFFF", 4},
        {"uint32", [](CValueCell& c) { c.SetType(dvLib::eValueUInt32), c.GetUInt32() = 0xDEADBEEF; },
         "01 07 03 EFBEADDE", 4},
        {"int64", [](CValueCell& c) { c.SetType(dvLib::eValueInt64), c.GetInt64() = -0x123456789LL; },
         "01 08 0E 7798BADCFEFFFFFF", 8},
        {"uint64", [](CValueCell& c) { c.SetType(dvLib::eValueUInt64), c.GetUInt64() = 0x0102030405060708ULL; },
         "01 09 04 0807060504030201", 8},
        {"double", [](CValueCell& c) { c.SetType(dvLib::eValueDouble), c.GetDouble() = 1.5; },
         "01 0A 05 000000000000F83F", 8},
        {"guid", [](CValueCell& c) { c.SetType(dvLib::eValueGuid), *c.GetGuid() = kGuid; },
         "01 0B 0F 33221100 5544 7766 8899AABBCCDDEEFF", 16},
        {"time", [](CValueCell& c) { c.SetType(dvLib::eValueSystemTime), *c.GetTime() = kTime; },
         "01 0C 10 E807 0200 0400 1D00 0D00 2D00 1E00 7B00", 16},
        {"ansi", [](CValueCell& c) { c.SetType(dvLib::eValueStringA), *c.GetStringA() = "abc"; },
         "01 0D 07 04000000 61626300", 4},
        {"empty ansi", [](CValueCell& c) { c.SetType(dvLib::eValueStringA); }, "01 0D 07 01000000 00", 1},
        {"wide", [](CValueCell& c) { c.SetType(dvLib::eValueStringW), *c.GetStringW() = L"ab"; },
         "01 0E 08 06000000 61006200 0000", 6},
        {"empty wide", [](CValueCell& c) { c.SetType(dvLib::eValueStringW); }, "01 0E 08 02000000 0000", 2},
        {"blob", [](CValueCell& c) { c.SetType(dvLib::eValueBinary), c.GetBinary()->Set(dvLib::CMemory::ModeNew, "\xDE\xAD", 3); },
         "01 0F 09 03000000 DEAD00", 3},
        {"empty blob", [](CValueCell& c) { c.SetType(dvLib::eValueBinary); }, "01 0F 09 00000000", 0},
        {"variant", [](CValueCell& c) {
             c.SetType(dvLib::eValueVariant);
             c.GetVariant()->vt = VT_I4;
             c.GetVariant()->lVal = 1;
         },
         "01 10 0B 06000000 0300 01000000", 11},
        {"variant bstr", [](CValueCell& c) {
             c.SetType(dvLib::eValueVariant);
             c.GetVariant()->vt = VT_BSTR;
             c.GetVariant()->bstrVal = SysAllocString(L"hi");
         },
         "01 10 0B 0A000000 0800 04000000 68006900", 15},
        {"object", [](CValueCell& c) {
             c.SetType(dvLib::eValueObject);
             *c.GetObjectPtr() = static_cast<ITestValue*>(CTestValue::Create(7, L"hi", "xyz"));
         },
         kObjectBytes, 29},
        // The library's string object holding ANSI "x": its class id, then
        // its own save (version 1, form 1, the text).
        {"string object", [](CValueCell& c) {
             c.SetType(dvLib::eValueObject);
             *c.GetObjectPtr() = static_cast<dvLib::IString*>(dvLib::CStringImpl::Create("x"));
         },
         "01 11 09 10000000 21A3053F B743 7845 93C8 CDC5F64A149A "
         "09 11000000 06 01000000 06 01000000 07 02000000 7800", 17},
    };
    return kinds;
}

TEST(ValueCell, EveryKindMeasuresSavesAndLoadsBack) {
    CMapValueStore store;
    for (const Kind& kind : Kinds()) {
        SCOPED_TRACE(kind.name);
        CValueCell cell;
        kind.make(cell);
        EXPECT_EQ(kind.size, cell.GetSize());
        const std::string bytes = HexBytes(kind.saved);
        EXPECT_EQ(bytes, Saved(cell));

        CValueCell back;
        ULONGLONG consumed = 0;
        ASSERT_TRUE(LoadCell(back, bytes, &store, &consumed));
        EXPECT_EQ(bytes.size(), consumed);
        EXPECT_EQ(cell.GetType(), back.GetType());
        EXPECT_EQ(bytes, Saved(back));
    }
}

TEST(ValueCell, EmptyValuesOfEachTypeAndCodesBeyondSeventeen) {
    // Each type starts empty: zero, empty text and blob, VT_EMPTY, no object.
    const ULONGLONG sizes[] = {0, 1, 1, 1, 2, 2, 4, 4, 8, 8, 8, 16, 16, 1, 2, 0, 7, 0};
    for (int code = 0; code <= dvLib::eValueObject; ++code) {
        SCOPED_TRACE(code);
        CValueCell cell;
        ASSERT_TRUE(cell.SetType((EValueType)code));
        EXPECT_EQ(code, cell.GetType());
        EXPECT_EQ(sizes[code], cell.GetSize());
    }
    CValueCell cell;
    cell.SetType(dvLib::eValueGuid);
    const GUID zero = {};
    EXPECT_EQ(0, memcmp(&zero, cell.GetGuid(), sizeof(GUID)));
    cell.SetType(dvLib::eValueObject);
    EXPECT_EQ(nullptr, *cell.GetObjectPtr());

    // Codes 18 and up are refused by every operation that takes one and
    // never end up in a cell.
    TraceWitness traces;
    for (int code : {18, 255}) {
        SCOPED_TRACE(code);
        CValueCell refused;
        refused.SetType(dvLib::eValueInt32);
        refused.GetInt32() = 5;
        EXPECT_FALSE(refused.CanConvert((EValueType)code));
        EXPECT_FALSE(refused.Convert((EValueType)code));
        EXPECT_EQ(dvLib::eValueInt32, refused.GetType());
        EXPECT_EQ(5, refused.GetInt32());
        EXPECT_FALSE(refused.SetType((EValueType)code));
        EXPECT_EQ(dvLib::eValueNone, refused.GetType());
        char hex[8];
        sprintf(hex, "01 %02X", code);
        EXPECT_FALSE(LoadCell(refused, HexBytes(hex), nullptr));
        EXPECT_EQ(dvLib::eValueNone, refused.GetType());
    }
    EXPECT_GE(traces.Errors(), 6u);
}

TEST(ValueCell, SizesOfWhatCannotBeMeasured) {
    CValueCell cell;
    // A VARIANT the item format does not take.
    cell.SetType(dvLib::eValueVariant);
    cell.GetVariant()->vt = 0x0FFF;
    EXPECT_EQ(0u, cell.GetSize());
    EXPECT_EQ("failed", Saved(cell));
    cell.GetVariant()->vt = VT_EMPTY;

    // An object without ISerializable measures 0 and cannot be saved.
    IPlainObject* plain = CPlainObject::Create();
    cell.SetType(dvLib::eValueObject);
    *cell.GetObjectPtr() = plain;
    EXPECT_EQ(0u, cell.GetSize());
    EXPECT_EQ("failed", Saved(cell));

    // An object cell without its object: size 0, no save, no copy.
    cell.SetType(dvLib::eValueObject);
    EXPECT_EQ(0u, cell.GetSize());
    EXPECT_EQ("failed", Saved(cell));
    CValueCell copy;
    copy.SetType(dvLib::eValueInt8);
    EXPECT_FALSE(copy.Copy(cell, false));
    EXPECT_EQ(dvLib::eValueNone, copy.GetType());
}

TEST(ValueCell, LoadsThatFail) {
    CMapValueStore store;
    const std::string object = HexBytes(kObjectBytes);
    struct Case {
        const char* name;
        std::string bytes;
        dvLib::CValueCollection* store;
    } cases[] = {
        {"nothing", "", &store},
        {"a number under another tag", HexBytes("01 06 05 000000000000F83F"), &store},
        {"text cut short", HexBytes("01 0D 07 04000000 6162"), &store},
        {"class id of 15 bytes", HexBytes("01 11 09 0F000000 9B5A1E0C473D624F8A1B5C6D7E8F90 09 00000000"), &store},
        {"class id of 17 bytes", HexBytes("01 11 09 11000000 9B5A1E0C473D624F8A1B5C6D7E8F901200 09 00000000"),
         &store},
        {"a class nobody makes", HexBytes("01 11 09 10000000 00112233445566778899AABBCCDDEEFF 09 00000000"),
         &store},
        {"object bytes cut short", object.substr(0, object.size() - 1), &store},
        {"object without a store", object, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CValueCell cell;
        cell.SetType(dvLib::eValueInt32);
        EXPECT_FALSE(LoadCell(cell, c.bytes, c.store));
    }
    // After a failed load the cell keeps the type it read.
    CValueCell cell;
    EXPECT_FALSE(LoadCell(cell, HexBytes("01 0D 07 04000000 6162"), &store));
    EXPECT_EQ(dvLib::eValueStringA, cell.GetType());
}

TEST(ValueCell, CopiesAreDeepAndACellCopiedOntoItselfKeepsItsValue) {
    for (const Kind& kind : Kinds()) {
        SCOPED_TRACE(kind.name);
        CValueCell source;
        kind.make(source);
        const std::string bytes = Saved(source);

        CValueCell copy;
        copy.SetType(dvLib::eValueStringA);
        ASSERT_TRUE(copy.Copy(source, false));
        EXPECT_EQ(bytes, Saved(copy));
        CValueCell assigned;
        assigned = source;
        EXPECT_EQ(bytes, Saved(assigned));
        CValueCell constructed(source);
        EXPECT_EQ(bytes, Saved(constructed));

        EXPECT_TRUE(source.Copy(source, false));
        EXPECT_TRUE(source.Copy(source, true));
        source = source;
        EXPECT_EQ(bytes, Saved(source));
    }

    // Text and blobs are copies, not shared buffers.
    CValueCell text, textCopy, blob, blobCopy;
    text.SetType(dvLib::eValueStringW);
    *text.GetStringW() = L"before";
    textCopy.Copy(text, false);
    *text.GetStringW() = L"after";
    EXPECT_STREQ(L"before", textCopy.GetStringW()->GetString());
    blob.SetType(dvLib::eValueBinary);
    blob.GetBinary()->Set(dvLib::CMemory::ModeNew, "ab", 2);
    blobCopy.Copy(blob, false);
    blob.GetBinary()->GetData()[0] = 'z';
    EXPECT_EQ("ab", Bytes(*blobCopy.GetBinary()));

    // A VARIANT that cannot be copied leaves the target empty.
    CValueCell odd, target;
    odd.SetType(dvLib::eValueVariant);
    odd.GetVariant()->vt = 0x0FFF;
    target.SetType(dvLib::eValueInt32);
    EXPECT_FALSE(target.Copy(odd, false));
    EXPECT_EQ(dvLib::eValueNone, target.GetType());
    odd.GetVariant()->vt = VT_EMPTY;
}

TEST(ValueCell, ObjectValuesAreSharedOrCloned) {
    ITestValue* object = CTestValue::Create(7, L"hi", "xyz");
    CValueCell source;
    source.SetType(dvLib::eValueObject);
    ASSERT_TRUE(CValueCell::CopyObject(object, source.GetObjectPtr(), false));
    EXPECT_EQ(object, *source.GetObjectPtr());
    EXPECT_EQ(2, References(object));

    // Shared: one more reference on the same object.
    CValueCell shared;
    ASSERT_TRUE(shared.Copy(source, false));
    EXPECT_EQ(object, *shared.GetObjectPtr());
    EXPECT_EQ(3, References(object));

    // Cloned: a new object of the same value; the source keeps its count.
    CValueCell cloned;
    ASSERT_TRUE(cloned.Copy(source, true));
    IBase* clone = *cloned.GetObjectPtr();
    ASSERT_NE(nullptr, clone);
    EXPECT_NE(static_cast<IBase*>(object), clone);
    EXPECT_EQ(3, References(object));
    EXPECT_EQ(1, References(clone));
    EXPECT_EQ(Saved(source), Saved(cloned));

    // An object that cannot be cloned: the copy fails and leaves nothing.
    IPlainObject* plain = CPlainObject::Create();
    CValueCell plainCell, plainCopy;
    plainCell.SetType(dvLib::eValueObject);
    CValueCell::CopyObject(plain, plainCell.GetObjectPtr(), false);
    EXPECT_FALSE(plainCopy.Copy(plainCell, true));
    EXPECT_EQ(dvLib::eValueNone, plainCopy.GetType());
    EXPECT_EQ(2, References(plain));

    // Clearing gives the references back.
    shared.Clear();
    source.Clear();
    EXPECT_EQ(1, References(object));
    plainCell.Clear();
    EXPECT_EQ(1, References(plain));
    plain->Release();
    object->Release();
}

TEST(ValueCell, CopyObjectIntoAHolder) {
    ITestValue* first = CTestValue::Create(1);
    ITestValue* second = CTestValue::Create(2);
    IPlainObject* plain = CPlainObject::Create();

    // A null source or holder fails; the holder keeps what it had.
    IBase* holder = first;
    first->AddRef();
    EXPECT_FALSE(CValueCell::CopyObject(nullptr, &holder, false));
    EXPECT_FALSE(CValueCell::CopyObject(second, nullptr, false));
    EXPECT_EQ(first, holder);
    EXPECT_EQ(2, References(first));

    // The held reference goes; the source gets one more.
    EXPECT_TRUE(CValueCell::CopyObject(second, &holder, false));
    EXPECT_EQ(second, holder);
    EXPECT_EQ(1, References(first));
    EXPECT_EQ(2, References(second));

    // The holder's reference may be the source's last one.
    second->Release();
    EXPECT_TRUE(CValueCell::CopyObject(holder, &holder, false));
    EXPECT_EQ(second, holder);
    EXPECT_EQ(1, References(second));
    EXPECT_EQ(2, second->GetNumber());

    // No clone to be had: the holder ends empty.
    EXPECT_FALSE(CValueCell::CopyObject(plain, &holder, true));
    EXPECT_EQ(nullptr, holder);
    EXPECT_EQ(1, References(plain));

    plain->Release();
    first->Release();
}

} // namespace
