// The key value collection as hosts meet it, through the import library:
// keys written and walked in order by position (also while the dictionary
// changes between steps of a walk), keys too large to save, loads of
// hand-made streams, the measured size against the save, copying and
// cloning, and the object's interfaces. The exact saved bytes are read by a
// reader of their own (check_value_collections.py); many threads on one
// dictionary are in test_value_collection_stress.cpp.
#include <gtest/gtest.h>
#include <map>
#include <random>
#include "dvIndexValueCollection.h"
#include "dvKeyValueCollection.h"
#include "dvStringImpl.h"
#include "value_collections.h"
#include "value_store.h"
#include "trace_witness.h"

using namespace dvLib;
using namespace testing_support;

namespace {

// Reads the keys by position from 0 up, which also leaves the dictionary's remembered position at
// the last key. The key is preset to all ones, so a call that succeeds without writing it would
// show in the result.
std::vector<ULONGLONG> KeysOf(IKeyValueCollection* dictionary) {
    std::vector<ULONGLONG> keys;
    for (ULONGLONG i = 0; i < dictionary->GetCount(); ++i) {
        ULONGLONG key = ~0ULL;
        EXPECT_TRUE(dictionary->GetKeyAt(i, &key));
        keys.push_back(key);
    }
    return keys;
}

// Builds the saved form of one 32-bit integer entry, with key and value in memory order, low byte
// first. Entry(4, 1) gives the twelve bytes 03 04 00 00 00 01 06 06 01 00 00 00. A key has four
// bytes here, which is why larger ones cannot be saved.
std::string Entry(DWORD key, long value) {
    std::string bytes = HexBytes("03");
    bytes.append(reinterpret_cast<const char*>(&key), 4);
    bytes += HexBytes("01 06 06");
    bytes.append(reinterpret_cast<const char*>(&value), 4);
    return bytes;
}

TEST(KeyValueCollection, WritesInsertAndKeysComeInOrder) {
    KeyDictionary dictionary;
    ASSERT_TRUE(dictionary->SetInt32(7, 1));
    EXPECT_EQ(1u, dictionary->GetCount());
    EXPECT_EQ(std::vector<ULONGLONG>{7}, KeysOf(dictionary));

    KeyDictionary three;
    for (ULONGLONG key : {5, 1, 3}) ASSERT_TRUE(three->SetInt32(key, (long)key));
    EXPECT_EQ((std::vector<ULONGLONG>{1, 3, 5}), KeysOf(three));
    // The first position past the end, the one after it and the largest possible one all fail, and
    // the output is set to 0 rather than left at 99.
    for (ULONGLONG beyond : {3ULL, 4ULL, ~0ULL}) {
        ULONGLONG key = 99;
        EXPECT_FALSE(three->GetKeyAt(beyond, &key));
        EXPECT_EQ(0u, key);
    }
    EXPECT_FALSE(three->GetKeyAt(0, nullptr));

    // Another type replaces the value; a missing key is not removed.
    ASSERT_TRUE(three->SetStringA(3, "text"));
    EXPECT_EQ(eValueStringA, three->GetType(3));
    EXPECT_EQ(3u, three->GetCount());
    EXPECT_FALSE(three->Remove(4));
    EXPECT_EQ((std::vector<ULONGLONG>{1, 3, 5}), KeysOf(three));
    EXPECT_TRUE(three->Remove(3));
    EXPECT_EQ((std::vector<ULONGLONG>{1, 5}), KeysOf(three));
    EXPECT_FALSE(three->Exists(3));
    EXPECT_EQ(eValueNone, three->GetType(3));
    EXPECT_EQ(0u, three->GetValueSize(3));
    EXPECT_TRUE(three->Clear());
    EXPECT_EQ(0u, three->GetCount());
}

// GetKeyAt remembers where it stopped; every change in between must still
// give the key a fresh walk would give. Random steps against std::map.
TEST(KeyValueCollection, WalkStaysRightWhileTheDictionaryChanges) {
    KeyDictionary dictionary;
    std::map<ULONGLONG, long> oracle;
    // The fixed seed repeats the same steps in each run, so a failing step number can be
    // reproduced.
    std::mt19937 random(19);
    for (int step = 0; step < 4000; ++step) {
        // With just 64 possible keys, writes often hit an existing key and removals often find
        // one, so both outcomes occur.
        const ULONGLONG key = random() % 64;
        // Of six outcomes, one writes, one removes and three read by position. The remaining one
        // clears, but only one time in fifty, or about once in 300 steps, so that the dictionary
        // has time to grow.
        switch (random() % 6) {
        case 0:
            ASSERT_TRUE(dictionary->SetInt32(key, step));
            oracle[key] = step;
            break;
        case 1:
            ASSERT_EQ(oracle.erase(key) == 1, dictionary->Remove(key));
            break;
        case 2:
            if (random() % 50 == 0) {
                dictionary->Clear();
                oracle.clear();
            }
            break;
        default: {
            if (oracle.empty()) break;
            // The range includes the size itself, so reads one past the end are tried as well;
            // they must fail and give key 0.
            const ULONGLONG position = random() % (oracle.size() + 1);
            ULONGLONG found = 99;
            const bool inside = position < oracle.size();
            ASSERT_EQ(inside, dictionary->GetKeyAt(position, &found));
            ASSERT_EQ(inside ? std::next(oracle.begin(), (ptrdiff_t)position)->first : 0, found) << "step " << step;
            break;
        }
        }
    }

    // Loading and assignment replace the entries behind the walk, too.
    KeyDictionary other;
    ASSERT_TRUE(other->SetInt32(100, 1) && other->SetInt32(200, 2));
    // Walks to the end so that a position is remembered when the load replaces the entries under
    // it.
    KeysOf(dictionary);
    ASSERT_TRUE(LoadBytes(dictionary, SavedBytes(other)));
    EXPECT_EQ((std::vector<ULONGLONG>{100, 200}), KeysOf(dictionary));
    ASSERT_TRUE(other->SetInt32(50, 0));
    ULONGLONG key = 0;
    ASSERT_TRUE(dictionary->GetKeyAt(1, &key));
    *dictionary.object = *other.object;
    // Before the assignment, position 1 was key 200. Now the keys are 50, 100 and 200, so a walk
    // resumed from the old place would miss; position 2 must give 200, and going back to 0 must
    // give 50.
    ASSERT_TRUE(dictionary->GetKeyAt(2, &key));
    EXPECT_EQ(200u, key);
    ASSERT_TRUE(dictionary->GetKeyAt(0, &key));
    EXPECT_EQ(50u, key);
}

// Asking whether a value is of a kind ("is this text?") and being told no
// is ordinary use: a refused typed read traces no error.
TEST(KeyValueCollection, RefusedTypedReadsTraceNoError) {
    KeyDictionary dictionary;
    const GUID guid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    SYSTEMTIME time = {2026, 12, 0, 13, 12, 0, 0, 0};
    const BYTE bytes[3] = {1, 2, 3};
    ASSERT_TRUE(dictionary->SetGuid(1, &guid));
    ASSERT_TRUE(dictionary->SetInt32(2, 5));
    ASSERT_TRUE(dictionary->SetBinary(3, bytes, sizeof bytes));
    ASSERT_TRUE(dictionary->SetTime(4, &time));
    ASSERT_TRUE(dictionary->SetStringW(5, L"text"));
    // Created after the writes, so that it records traces from the reads alone.
    testing_support::TraceWitness witness;
    int refused = 0;
    // Five keys of different types are each read in five ways, so most reads ask for a type the
    // value does not have. The exact number refused is left open because some conversions may
    // succeed.
    for (ULONGLONG key = 1; key <= 5; ++key) {
        wchar_t text[16];
        GUID g;
        SYSTEMTIME t;
        long number;
        BYTE blob[8];
        refused += !dictionary->GetStringW(key, text, sizeof text);
        refused += !dictionary->GetGuid(key, &g);
        refused += !dictionary->GetTime(key, &t);
        refused += !dictionary->GetInt32(key, &number);
        refused += !dictionary->GetBinary(key, blob, sizeof blob);
    }
    EXPECT_GT(refused, 0);
    // Windows trace levels grow less severe as they rise: 1 is critical and 2 is error, so
    // anything above 2 is acceptable.
    for (const testing_support::TraceEvent& e : witness.Events())
        EXPECT_GT(e.level, 2) << "trace " << std::hex << e.guid.Data1 << " " << std::dec << e.number;
}

TEST(KeyValueCollection, KeysAboveThirtyTwoBitsStayInMemory) {
    KeyDictionary dictionary;
    ASSERT_TRUE(dictionary->SetInt32(0x100000000ULL, 5));
    long value = 0;
    EXPECT_TRUE(dictionary->GetInt32(0x100000000ULL, &value));
    EXPECT_EQ(5, value);
    // The low 32 bits of 0x100000000 are all zero, so a key cut to 32 bits would turn up as key 0.
    EXPECT_FALSE(dictionary->Exists(0));
    EXPECT_EQ("<failed>", SavedBytes(dictionary));
    // The largest key that fits four bytes. Once the larger one is removed the save succeeds, so
    // the failed save did no lasting harm.
    ASSERT_TRUE(dictionary->SetInt32(0xFFFFFFFFULL, 1));
    ASSERT_TRUE(dictionary->Remove(0x100000000ULL));
    EXPECT_EQ(CollectionStart(1) + Entry(0xFFFFFFFF, 1), SavedBytes(dictionary));
}

TEST(KeyValueCollection, LoadsHandMadeStreams) {
    struct Case {
        const char* what;
        std::string stream;
        bool loads;
        std::vector<ULONGLONG> keys;
    };
    const Case cases[] = {
        {"empty", CollectionStart(0), true, {}},
        {"keys out of order", CollectionStart(3) + Entry(9, 1) + Entry(2, 2) + Entry(5, 3), true, {2, 5, 9}},
        {"key 4 twice", CollectionStart(2) + Entry(4, 1) + Entry(4, 2), true, {4}},
        {"dictionary version 2", HexBytes("06 01000000 0A 01 0A 00 06 02000000 03 00000000"), false, {}},
        {"header version 2", HexBytes("06 02000000 0A 01 0A 00 06 01000000 03 00000000"), false, {}},
        {"fewer entries than counted", CollectionStart(2) + Entry(1, 1), false, {}},
        {"count 0xFFFFFFFF", CollectionStart(0xFFFFFFFF) + Entry(1, 1), false, {}},
        {"entry of an invalid type", CollectionStart(1) + HexBytes("03 01000000 01 12"), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeyDictionary dictionary;
        // This entry must be gone after each load: a good stream replaces the contents, and a bad
        // one leaves the dictionary empty, without the old entry or those read before the error.
        ASSERT_TRUE(dictionary->SetInt32(77, 1));
        EXPECT_EQ(c.loads, LoadBytes(dictionary, c.stream));
        EXPECT_EQ(c.keys, KeysOf(dictionary));
    }

    KeyDictionary twice;
    ASSERT_TRUE(LoadBytes(twice, CollectionStart(2) + Entry(4, 1) + Entry(4, 2)));
    long value = 0;
    EXPECT_TRUE(twice->GetInt32(4, &value));
    // The later of two entries with the same key wins, so a stream that counts 2 entries can leave
    // 1.
    EXPECT_EQ(2, value);
}

TEST(KeyValueCollection, SizeIsWhatSaveWrites) {
    KeyDictionary empty, mixed;
    CObjectPtr<IString> text(CStringImpl::CreateW(L"w\u00e9\u20ac"));
    // Text with non-ASCII characters, a nested object and a blob starting with a zero byte are
    // where a measured size could easily differ from what is written.
    ASSERT_TRUE(mixed->SetObjectPtr(3, text.Get()) && mixed->SetStringA(1, "a") && mixed->SetDouble(0, 2.5) &&
                mixed->SetBinary(9, "\0\1", 2));
    for (IBase* object : {(IBase*)empty, (IBase*)mixed}) ExpectSizeMatchesSave(object);
}

TEST(KeyValueCollection, CopyFromAndClone) {
    KeyDictionary source, target;
    for (ULONGLONG key : {30, 10, 20}) ASSERT_TRUE(source->SetUInt16(key, (WORD)key));
    ASSERT_TRUE(target->SetInt32(1, 1));
    // Set on the target alone, to show that CopyFrom replaces the entries but keeps the target's
    // own setting.
    target->SetCloneObjects(true);
    ASSERT_TRUE(target.cloneable()->CopyFrom(source));
    EXPECT_EQ((std::vector<ULONGLONG>{10, 20, 30}), KeysOf(target));
    EXPECT_TRUE(target->GetCloneObjects());
    EXPECT_EQ(eValueUInt16, target->GetType(20));

    // Itself: true and unchanged. A list: not a dictionary, unchanged.
    EXPECT_TRUE(target.cloneable()->CopyFrom(target));
    IndexList list;
    ASSERT_TRUE(list->AddInt32(1));
    EXPECT_FALSE(target.cloneable()->CopyFrom(list));
    EXPECT_EQ((std::vector<ULONGLONG>{10, 20, 30}), KeysOf(target));

    // An empty blob fails the copy and leaves the target empty.
    KeyDictionary blob;
    ASSERT_TRUE(blob->SetInt32(1, 1) && blob->SetBinary(2, nullptr, 0));
    EXPECT_FALSE(target.cloneable()->CopyFrom(blob));
    EXPECT_EQ(0u, target->GetCount());

    // Sharing and cloning of object values, by reference counts.
    CObjectPtr<ITestValue> value(CTestValue::Create(1));
    ASSERT_TRUE(source->SetObjectPtr(40, value.Get()));
    // One reference belongs to value and one to the dictionary. A copy that shares the object
    // makes it 3.
    EXPECT_EQ(2, References(value.Get()));
    IBase* copy = nullptr;
    ASSERT_TRUE(source.cloneable()->Clone(&copy));
    EXPECT_EQ(3, References(value.Get()));
    ASSERT_TRUE(source->SetCloneObjects(true));
    ASSERT_TRUE(source.cloneable()->Clone(&copy));
    // The count drops from 3 to 2 because the second call released the first copy, still held in
    // the pointer, and the new copy has its own clone of the value. The pointer passed to Clone
    // must therefore be null or a valid object.
    EXPECT_EQ(2, References(value.Get()));
    CObjectPtr<IKeyValueCollection> clone;
    clone.QueryFrom(copy, IID_IKeyValueCollection);
    EXPECT_EQ((std::vector<ULONGLONG>{10, 20, 30, 40}), KeysOf(clone.Get()));

    // An object that cannot be cloned: no copy that lost it.
    CObjectPtr<IPlainObject> plain(CPlainObject::Create());
    // Cloning is off while the object goes in and on again for the copy, so the refusal comes from
    // Clone and not from the write.
    ASSERT_TRUE(source->SetCloneObjects(false));
    ASSERT_TRUE(source->SetObjectPtr(50, plain.Get()));
    ASSERT_TRUE(source->SetCloneObjects(true));
    clone.Release();
    EXPECT_FALSE(source.cloneable()->Clone(&copy));
    EXPECT_EQ(nullptr, copy);
}

TEST(KeyValueCollection, InterfacesAndLifetime) {
    const LONG objects = GetLibraryObjectCount();
    IKeyValueCollection* dictionary = CKeyValueCollectionImpl::Create();
    ASSERT_NE(nullptr, dictionary);
    EXPECT_EQ(objects + 1, GetLibraryObjectCount());
    // These three share the address of the dictionary pointer. The two interfaces in the next loop
    // lie elsewhere in the object, so they have to be reached by QueryInterface and not by a cast.
    for (const GUID* iid : {&IID_IBase, &IID_IValueCollection, &IID_IKeyValueCollection}) {
        void* answer = nullptr;
        EXPECT_EQ(DV_S_OK, dictionary->QueryInterface(*iid, &answer));
        EXPECT_EQ(static_cast<void*>(dictionary), answer);
        static_cast<IBase*>(answer)->Release();
    }
    for (const GUID* iid : {&IID_ISerializable, &IID_ICloneable}) {
        void* answer = nullptr;
        EXPECT_EQ(DV_S_OK, dictionary->QueryInterface(*iid, &answer));
        EXPECT_NE(static_cast<void*>(dictionary), answer);
        static_cast<IBase*>(answer)->Release();
    }
    // Starts as something other than null, so the check below shows that a refused query clears
    // it.
    void* answer = &answer;
    EXPECT_EQ(DV_E_NOINTERFACE, dictionary->QueryInterface(IID_IIndexValueCollection, &answer));
    EXPECT_EQ(nullptr, answer);
    CObjectPtr<ISerializable> serializable;
    serializable.QueryFrom(dictionary, IID_ISerializable);
    GUID id = {};
    EXPECT_TRUE(serializable->GetClassId(&id));
    EXPECT_TRUE(IsEqualGUID(CLSID_KeyValueCollectionImpl, id));
    // Given back first, so that the dictionary's own release is the last one and answers 0.
    serializable.Release();
    EXPECT_EQ(0, dictionary->Release());
    EXPECT_EQ(objects, GetLibraryObjectCount());
}

} // namespace
