// The index value collection as hosts meet it, through the import library:
// positions, appends that fail without leaving anything behind, loads of
// hand-made streams (damaged ones included), the measured size against the
// save, copying and cloning, and the object's interfaces and lifetime. The
// exact saved bytes are read by a reader of their own
// (check_value_collections.py).
#include <gtest/gtest.h>
#include "dvIndexValueCollection.h"
#include "dvKeyValueCollection.h"
#include "dvStringImpl.h"
#include "value_collections.h"
#include "value_store.h"

using namespace dvLib;
using namespace testing_support;

namespace {

// Int32 5, ANSI "x", bool true.
void FillThree(IIndexValueCollection* list) {
    // The appends give type codes 6, 13 and 1 in that order, the {6, 13, 1} that many tests
    // compare with. ASSERT_TRUE returns from this helper alone, so after a failed append the
    // calling test still goes on, with a shorter list.
    ASSERT_TRUE(list->AddInt32(5));
    ASSERT_TRUE(list->AddStringA("x"));
    ASSERT_TRUE(list->AddBool(true));
}

// Reads through the base interface, position by position up to the count, so an empty list gives
// an empty vector and a position without a value shows as 0. Plain ints let gtest compare and
// print whole lists.
std::vector<int> TypesOf(IValueCollection* list) {
    std::vector<int> types;
    for (ULONGLONG i = 0; i < list->GetCount(); ++i) types.push_back(list->GetType(i));
    return types;
}

TEST(IndexValueCollection, PositionsReadWriteAndRemove) {
    struct Case {
        const char* what;
        std::function<bool(IIndexValueCollection*)> step;
        bool result;
        std::vector<int> types;
    };
    // Valid positions run from 0 to count - 1. With three items, position 3 is refused by both set
    // and remove, so a set never makes the list longer. ~0ULL is the largest position there is: a
    // bounds check that added one to it would wrap to 0 and let it through.
    const Case cases[] = {
        {"nothing", [](IIndexValueCollection*) { return true; }, true, {6, 13, 1}},
        {"set beyond the end", [](IIndexValueCollection* l) { return l->SetInt32(3, 9); }, false, {6, 13, 1}},
        {"set replaces the last", [](IIndexValueCollection* l) { return l->SetInt32(2, 9); }, true, {6, 13, 6}},
        {"remove the first", [](IIndexValueCollection* l) { return l->Remove(0); }, true, {13, 1}},
        {"remove the middle", [](IIndexValueCollection* l) { return l->Remove(1); }, true, {6, 1}},
        {"remove at the count", [](IIndexValueCollection* l) { return l->Remove(3); }, false, {6, 13, 1}},
        {"remove far beyond", [](IIndexValueCollection* l) { return l->Remove(~0ULL); }, false, {6, 13, 1}},
        {"clear", [](IIndexValueCollection* l) { return l->Clear(); }, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new list for each case, so a removal or clear in one row cannot shift the positions
        // the next row relies on.
        IndexList list;
        FillThree(list);
        EXPECT_EQ(c.result, c.step(list));
        EXPECT_EQ(c.types, TypesOf(list));
    }

    // What moved down is the value itself.
    IndexList list;
    FillThree(list);
    ASSERT_TRUE(list->Remove(0));
    char text[4] = {};
    EXPECT_TRUE(list->GetStringA(0, text, sizeof text));
    EXPECT_STREQ("x", text);
    // Starts out false, so reading true shows that GetBool wrote the value that moved from
    // position 2 to 1.
    bool flag = false;
    EXPECT_TRUE(list->GetBool(1, &flag));
    EXPECT_TRUE(flag);
    // Two items are left, so position 2 is now past the end: it does not exist, has size 0 and
    // answers eValueNone. A position inside the count that holds no value differs in that it does
    // exist.
    EXPECT_FALSE(list->Exists(2));
    EXPECT_EQ(0u, list->GetValueSize(2));
    EXPECT_EQ(eValueNone, list->GetType(2));
}

TEST(IndexValueCollection, EveryAppendLandsAtTheEnd) {
    IndexList list;
    const GUID guid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    // SYSTEMTIME puts the day of the week third, so this is Sunday (0), 4 February 2024,
    // 13:45:30.123.
    const SYSTEMTIME time = {2024, 2, 0, 4, 13, 45, 30, 123};
    VARIANT variant;
    ::VariantInit(&variant);
    variant.vt = VT_I4;
    variant.lVal = 7;
    CObjectPtr<IString> text(CStringImpl::Create("s"));
    CMemory memory;
    ASSERT_TRUE(memory.Set(CMemory::ModeNew, "ab", 2));
    // The appends run in the order of the type codes, 1 for bool up to 17 for an object, so
    // position n must hold type n + 1. The && chain stops at the first append that fails.
    ASSERT_TRUE(list->AddBool(true) && list->AddInt8(-1) && list->AddUInt8(2) && list->AddInt16(-3) &&
                list->AddUInt16(4) && list->AddInt32(-5) && list->AddUInt32(6) && list->AddInt64(-7) &&
                list->AddUInt64(8) && list->AddDouble(9.5) && list->AddGuid(&guid) && list->AddTime(&time) &&
                list->AddStringA("a") && list->AddStringW(L"w") && list->AddBinary("xyz", 3) &&
                list->AddVariant(&variant) && list->AddObjectPtr(text.Get()));
    // The overloads taking string and memory classes, and AddCell, are called on the concrete
    // object. They fill positions 17 to 20 of the same list, after the 17 items added through the
    // interface.
    CIndexValueCollection& own = *list.object;
    ASSERT_TRUE(own.AddStringA(CStringA("ca")) && own.AddStringW(CStringW(L"cw")) && own.AddBinary(memory));
    CValueCell* cell = nullptr;
    // AddCell appends an item of the given type and hands back its cell. The test does not release
    // that pointer.
    ASSERT_TRUE(own.AddCell(eValueUInt32, &cell));
    ASSERT_NE(nullptr, cell);
    EXPECT_EQ(eValueUInt32, cell->GetType());
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 13, 14, 15, 7}),
              TypesOf(list));

    ULONGLONG length = 0;
    char bytes[4] = {};
    EXPECT_TRUE(list->GetBinary(19, bytes, sizeof bytes, &length));
    // The blob comes back without a terminator to rely on, so the string is built from the
    // returned length, 2, and not from the 4-byte buffer.
    EXPECT_EQ(std::string("ab"), std::string(bytes, (size_t)length));
    wchar_t wide[4] = {};
    EXPECT_TRUE(list->GetStringW(18, wide, sizeof wide));
    EXPECT_STREQ(L"cw", wide);
    GUID readGuid = {};
    EXPECT_TRUE(list->GetGuid(10, &readGuid));
    EXPECT_TRUE(IsEqualGUID(guid, readGuid));
    EXPECT_TRUE(list.serializable()->IsDirty());
}

// An append checks its arguments and makes its value before the list grows:
// a refused one leaves the list, and what it saves, as they were.
TEST(IndexValueCollection, FailedAppendsLeaveTheListAsItWas) {
    IndexList list;
    ASSERT_TRUE(list->AddInt32(5));
    // Taken before any refused append. Comparing the saved bytes as well as the count also catches
    // a changed flag or value that leaves the count at 1.
    const std::string before = SavedBytes(list);
    VARIANT invalid;
    ::VariantInit(&invalid);
    invalid.vt = 0x0FFF;
    CObjectPtr<IPlainObject> plain(CPlainObject::Create());
    struct Case {
        const char* what;
        std::function<bool()> append;
    };
    const Case cases[] = {
        {"null object", [&] { return list->AddObjectPtr(nullptr); }},
        {"null GUID", [&] { return list->AddGuid(nullptr); }},
        {"null time", [&] { return list->AddTime(nullptr); }},
        {"null VARIANT", [&] { return list->AddVariant(nullptr); }},
        {"VARIANT of type 0x0FFF", [&] { return list->AddVariant(&invalid); }},
        {"blob data without length", [&] { return list->AddBinary("a", 0); }},
        {"blob length without data", [&] { return list->AddBinary(nullptr, 4); }},
        {"invalid cell type", [&] {
             // 18 is one past the highest type code the list takes, 17 for an object.
             CValueCell* cell = nullptr;
             return list.object->AddCell((EValueType)18, &cell);
         }},
        {"cell without an out pointer", [&] { return list.object->AddCell(eValueBool, nullptr); }},
        {"object that cannot be cloned, cloning on", [&] {
             // Cloning is what makes this append fail, since the object has to be copied on the
             // way in. The flag is part of the saved bytes, so it must be switched off again
             // before returning, or the comparison with the earlier save would fail.
             list->SetCloneObjects(true);
             const bool added = list->AddObjectPtr(plain.Get());
             list->SetCloneObjects(false);
             return added;
         }},
    };
    // All cases work on the same list, so each one has to leave it exactly as it found it for the
    // next to start from one item.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.append());
        EXPECT_EQ(1u, list->GetCount());
        EXPECT_EQ(before, SavedBytes(list));
    }
    EXPECT_EQ(CollectionStart(1) + HexBytes("03 00000000 01 06 06 05000000"), before);

    // A null text and an empty blob are values, not faults.
    EXPECT_TRUE(list->AddStringA(nullptr));
    // Data and length have to agree: null with 0 is an empty blob, while "a" with 0 or null with 4
    // is refused above.
    EXPECT_TRUE(list->AddBinary(nullptr, 0));
    EXPECT_EQ((std::vector<int>{6, 13, 15}), TypesOf(list));
}

TEST(IndexValueCollection, LoadsHandMadeStreams) {
    const std::string int32At = HexBytes("01 06 06");
    // Builds one saved Int32 item: 03 and the position, then 01 06 06 and the value, both numbers
    // as four raw little-endian bytes. item(2, 1) gives 03 02000000 01 06 06 01000000, 12 bytes.
    auto item = [&](DWORD position, long value) {
        std::string bytes = HexBytes("03");
        bytes.append(reinterpret_cast<const char*>(&position), 4);
        bytes += int32At;
        bytes.append(reinterpret_cast<const char*>(&value), 4);
        return bytes;
    };
    struct Case {
        const char* what;
        std::string stream;
        bool loads;
        std::vector<int> types;
    };
    // Items may come in any order and may leave positions out, but a position must be below the
    // count. A bad item spoils the whole load: in "position 3 of 3" the first item is good, yet
    // nothing of it is kept. A count larger than the items that follow fails too, at 0xFFFFFFFF as
    // at 2.
    const Case cases[] = {
        {"empty", CollectionStart(0), true, {}},
        {"positions 2, 0, 2 of 3", CollectionStart(3) + item(2, 1) + item(0, 2) + item(2, 3), true, {6, 0, 6}},
        {"position 3 of 3", CollectionStart(3) + item(0, 1) + item(3, 2) + item(1, 3), false, {}},
        {"list version 2", HexBytes("06 01000000 0A 01 0A 00 06 02000000 03 00000000"), false, {}},
        {"header version 2", HexBytes("06 02000000 0A 01 0A 00 06 01000000 03 00000000"), false, {}},
        {"count cut short", CollectionStart(0).substr(0, 16), false, {}},
        {"fewer items than counted", CollectionStart(2) + item(0, 1), false, {}},
        {"count 0xFFFFFFFF", CollectionStart(0xFFFFFFFF), false, {}},
        {"count one beyond the bytes", CollectionStart(2) + item(0, 1) + HexBytes("03 01000000 01"), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IndexList list;
        // Filled first so that an empty result means something: a good load replaces the old
        // items, and a failed one leaves neither the old items nor part of the new.
        FillThree(list);
        EXPECT_EQ(c.loads, LoadBytes(list, c.stream));
        EXPECT_EQ(c.types, TypesOf(list));
    }

    // The later item at a position named twice wins; the position no item
    // named stays empty.
    IndexList list;
    ASSERT_TRUE(LoadBytes(list, CollectionStart(3) + item(2, 1) + item(0, 2) + item(2, 3)));
    long value = 0;
    EXPECT_TRUE(list->GetInt32(2, &value));
    EXPECT_EQ(3, value);
    // Position 1 lies within the count of 3, so it exists although it has no value and its size is
    // 0.
    EXPECT_TRUE(list->Exists(1));
    EXPECT_EQ(0u, list->GetValueSize(1));

    // The flags come from the stream.
    ASSERT_TRUE(LoadBytes(list, HexBytes("06 01000000 0A 00 0A 01 06 01000000 03 00000000")));
    EXPECT_FALSE(list->GetAllowConversion());
    EXPECT_TRUE(list->GetCloneObjects());
}

TEST(IndexValueCollection, SizeIsWhatSaveWrites) {
    IndexList empty, mixed;
    CObjectPtr<IString> ansi(CStringImpl::Create("object text")), wide(CStringImpl::CreateW(L"w\u00e9"));
    VARIANT variant;
    ::VariantInit(&variant);
    variant.vt = VT_BSTR;
    variant.bstrVal = ::SysAllocString(L"variant");
    FillThree(mixed);
    // The blob starts with a zero byte, so its length has to come from the argument 3 and not from
    // a search for a terminator. The wide texts go beyond ASCII, where characters and bytes need
    // not count the same.
    ASSERT_TRUE(mixed->AddObjectPtr(ansi.Get()) && mixed->AddObjectPtr(wide.Get()) && mixed->AddVariant(&variant) &&
                mixed->AddBinary("\0\1\2", 3) && mixed->AddStringW(L"\u20ac"));
    ::VariantClear(&variant);
    // The VARIANT has been cleared by now and its string freed, so the size and the save both
    // depend on the list having a copy of its own.
    for (IBase* object : {(IBase*)empty, (IBase*)mixed}) ExpectSizeMatchesSave(object);
}

TEST(IndexValueCollection, CopyFromAnotherList) {
    IndexList source, target;
    FillThree(source);
    ASSERT_TRUE(target->AddDouble(1.5));
    target->SetAllowConversion(false);
    ASSERT_TRUE(target.cloneable()->CopyFrom(source));
    EXPECT_EQ((std::vector<int>{6, 13, 1}), TypesOf(target));
    // The target's own setting survives: CopyFrom brings over the items but does not reset this
    // flag.
    EXPECT_FALSE(target->GetAllowConversion());
    EXPECT_TRUE(target.serializable()->IsDirty());

    // Itself, through any of its interfaces: nothing changes.
    CObjectPtr<ISerializable> self;
    // ISerializable sits at a different address from the list interface, so comparing the raw
    // pointers would not show that source and target are one object. Emptying the target first
    // would then lose the items.
    self.QueryFrom(target, IID_ISerializable);
    EXPECT_TRUE(target.cloneable()->CopyFrom(self.Get()));
    EXPECT_EQ((std::vector<int>{6, 13, 1}), TypesOf(target));

    // A dictionary or a null source is not a list: unchanged.
    KeyDictionary dictionary;
    ASSERT_TRUE(dictionary->SetInt32(0, 1));
    EXPECT_FALSE(target.cloneable()->CopyFrom(dictionary));
    EXPECT_FALSE(target.cloneable()->CopyFrom(nullptr));
    EXPECT_EQ((std::vector<int>{6, 13, 1}), TypesOf(target));

    // An empty blob, or a position without a value, fails the copy and
    // leaves the target empty.
    IndexList blob, hole;
    ASSERT_TRUE(blob->AddInt32(1) && blob->AddBinary(nullptr, 0));
    // Both items name position 1 of 2, so position 0 is left without a value.
    ASSERT_TRUE(LoadBytes(hole, CollectionStart(2) + HexBytes("03 01000000 01 01 0A 01 03 01000000 01 01 0A 00")));
    for (IIndexValueCollection* bad : {(IIndexValueCollection*)blob, (IIndexValueCollection*)hole}) {
        // Refilled for each source so that a count of 0 afterwards shows the target was emptied.
        // In the blob source the Int32 ahead of the empty blob could be copied, and it must not
        // stay behind either.
        FillThree(target);
        EXPECT_FALSE(target.cloneable()->CopyFrom(bad));
        EXPECT_EQ(0u, target->GetCount());
    }
}

// Object values are shared or cloned as the collection that holds them
// says; reference counts show which.
TEST(IndexValueCollection, CopiesShareOrCloneObjects) {
    CObjectPtr<ITestValue> value(CTestValue::Create(7, L"v"));
    IndexList list;
    ASSERT_TRUE(list->AddObjectPtr(value.Get()));
    // One reference belongs to the test's pointer and one to the list. Each collection that shares
    // the object adds one: 3 with the clone, 4 with the copy in target, and 2 again once both have
    // let go.
    EXPECT_EQ(2, References(value.Get()));

    IBase* copy = nullptr;
    ASSERT_TRUE(list.cloneable()->Clone(&copy));
    EXPECT_EQ(3, References(value.Get()));
    IndexList target;
    ASSERT_TRUE(target.cloneable()->CopyFrom(list));
    EXPECT_EQ(4, References(value.Get()));
    copy->Release();
    copy = nullptr;  // Clone releases what it is handed
    target->Clear();
    EXPECT_EQ(2, References(value.Get()));

    ASSERT_TRUE(list->SetCloneObjects(true));
    ASSERT_TRUE(list.cloneable()->Clone(&copy));
    ASSERT_TRUE(target.cloneable()->CopyFrom(list));
    // The count stays at 2 because both copies hold objects of their own. Cloning was switched on
    // only in the source, so for CopyFrom it is the source's setting that decides.
    EXPECT_EQ(2, References(value.Get()));
    CObjectPtr<IIndexValueCollection> clone;
    clone.QueryFrom(copy, IID_IIndexValueCollection);
    IBase* held = nullptr;
    // GetObjectPtr hands out a reference that the caller must release, as is done below.
    ASSERT_TRUE(clone->GetObjectPtr(0, &held));
    EXPECT_NE(static_cast<IBase*>(value.Get()), held);
    held->Release();
    EXPECT_TRUE(clone->GetCloneObjects());
    copy->Release();
}

TEST(IndexValueCollection, CloneIsWholeOrNothing) {
    // An empty position and an empty blob are copied as they are.
    IndexList holes;
    // Both items name position 1 and hold a blob of length 0, so position 0 stays empty. CopyFrom
    // refuses such a list, whereas Clone reproduces it.
    ASSERT_TRUE(LoadBytes(holes, CollectionStart(2) + HexBytes("03 01000000 01 0F 09 00000000 03 01000000 01 0F 09 00000000")));
    IBase* copy = nullptr;
    ASSERT_TRUE(holes.cloneable()->Clone(&copy));
    {
        // The inner scope lets these two pointers release their references at its end, leaving
        // copy as the clone's only owner. The object count further down depends on that.
        CObjectPtr<IIndexValueCollection> clone;
        clone.QueryFrom(copy, IID_IIndexValueCollection);
        ASSERT_TRUE(clone);
        EXPECT_EQ((std::vector<int>{0, 15}), TypesOf(clone.Get()));
        CObjectPtr<ISerializable> serializable;
        serializable.QueryFrom(copy, IID_ISerializable);
        // A fresh clone starts out unmodified, unlike the target of a CopyFrom, which is dirty.
        EXPECT_FALSE(serializable->IsDirty());
    }

    // An object that cannot be cloned, with cloning on: the copy would lose
    // it, so there is none, and what the out pointer held is given up.
    CObjectPtr<IPlainObject> plain(CPlainObject::Create());
    IndexList list;
    ASSERT_TRUE(list->AddInt32(1) && list->AddObjectPtr(plain.Get()));
    ASSERT_TRUE(list->SetCloneObjects(true));
    // Counted while copy still holds the clone of holes. The failed Clone releases that one and
    // must leave no half-made list behind, so the count drops by exactly one.
    const LONG objects = GetLibraryObjectCount();
    EXPECT_FALSE(list.cloneable()->Clone(&copy));
    EXPECT_EQ(nullptr, copy);
    EXPECT_EQ(objects - 1, GetLibraryObjectCount());

    // The object's own assignment copies what it can and goes on: the
    // object that cannot be cloned leaves an empty item.
    CIndexValueCollectionImpl assigned;
    assigned = *list.object;
    EXPECT_EQ((std::vector<int>{6, 0}), TypesOf(&assigned));
}

TEST(IndexValueCollection, InterfacesAndLifetime) {
    const LONG objects = GetLibraryObjectCount();
    IIndexValueCollection* list = CIndexValueCollectionImpl::Create();
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(objects + 1, GetLibraryObjectCount());
    struct Case {
        const GUID* iid;
        bool first;
        HRESULT result;
    };
    const GUID other = {0x12345678, 0, 0, {0}};
    const Case cases[] = {
        {&IID_IBase, true, DV_S_OK},
        {&IID_IValueCollection, true, DV_S_OK},
        {&IID_IIndexValueCollection, true, DV_S_OK},
        {&IID_ISerializable, false, DV_S_OK},
        {&IID_ICloneable, false, DV_S_OK},
        {&IID_IKeyValueCollection, false, DV_E_NOINTERFACE},
        {&other, false, DV_E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        // Seeded with a pointer that is not null, so a null after a refused query proves that
        // QueryInterface cleared it.
        void* answer = &answer;
        EXPECT_EQ(c.result, list->QueryInterface(*c.iid, &answer));
        if (c.result != DV_S_OK) {
            EXPECT_EQ(nullptr, answer);
            continue;
        }
        // The first three interfaces share the address of the list pointer; ISerializable and
        // ICloneable are separate bases of the object and answer with another address.
        EXPECT_EQ(c.first, answer == static_cast<void*>(list));
        // Each successful query adds a reference. Left unreleased, it would keep the final Release
        // from reaching 0.
        static_cast<IBase*>(answer)->Release();
    }
    CObjectPtr<ISerializable> serializable;
    serializable.QueryFrom(list, IID_ISerializable);
    GUID id = {};
    EXPECT_TRUE(serializable->GetClassId(&id));
    EXPECT_TRUE(IsEqualGUID(CLSID_IndexValueCollectionImpl, id));
    // Has to go before the last Release, which returns 0 and destroys the object only when no
    // other reference is left.
    serializable.Release();
    EXPECT_EQ(0, list->Release());
    EXPECT_EQ(objects, GetLibraryObjectCount());
}

} // namespace
