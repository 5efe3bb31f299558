// The digest objects: the factory and the four kinds, the persisted form
// against bytes made outside the library, bad streams and a null value that
// must leave the value as it was, copying and cloning, and the destructor,
// which wipes the value.
#include <gtest/gtest.h>
#include <string>
#include "dvDigest.h"
#include "dvStringImpl.h"
#include "stream_support.h"

using namespace dvLib;
using testing_support::HexBytes;
using testing_support::LoadBytes;
using testing_support::SavedBytes;

namespace {

std::string ValueOf(IDigest* digest, size_t size) {
    return std::string(reinterpret_cast<const char*>(digest->GetValue()), size);
}

std::string Counting(size_t size, int first = 1) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = (char)(first + i);
    return bytes;
}

const BYTE* AsValue(const std::string& bytes) { return reinterpret_cast<const BYTE*>(bytes.data()); }

bool IsDirty(IBase* object) {
    CObjectPtr<ISerializable> serializable;
    serializable.QueryFrom(object, IID_ISerializable);
    return serializable->IsDirty();
}

struct Kind {
    int type;
    size_t size;
    const GUID* iid;
    const GUID* clsid;
};
const Kind kKinds[] = {
    {DigestType16, 16, &IID_IDigest16, &CLSID_Digest16},
    {DigestType20, 20, &IID_IDigest20, &CLSID_Digest20},
    {DigestType32, 32, &IID_IDigest32, &CLSID_Digest32},
    {DigestType64, 64, &IID_IDigest64, &CLSID_Digest64},
};

} // namespace

// CreateDigest makes each kind, zero and clean, and nothing for any other
// type. IDigest and the kind's own interface are one pointer; another
// kind's interface is not answered.
TEST(Digest, TheFactoryMakesEachKind) {
    for (int type : {0, 5, -1}) EXPECT_EQ(nullptr, CreateDigest(type)) << type;
    const LONG before = GetLibraryObjectCount();
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.size);
        CObjectPtr<IDigest> digest(CreateDigest(k.type));
        ASSERT_TRUE(digest);
        EXPECT_EQ(2, digest->AddRef());
        EXPECT_EQ(1, digest->Release());
        EXPECT_EQ(k.type, digest->GetType());
        EXPECT_EQ(std::string(k.size, '\0'), ValueOf(digest.Get(), k.size));
        EXPECT_FALSE(IsDirty(digest.Get()));

        void* own = nullptr;
        ASSERT_EQ(DV_S_OK, digest->QueryInterface(*k.iid, &own));
        EXPECT_EQ(static_cast<IBase*>(digest.Get()), own);
        static_cast<IBase*>(own)->Release();
        for (const Kind& other : kKinds) {
            if (other.type == k.type) continue;
            EXPECT_EQ(DV_E_NOINTERFACE, digest->QueryInterface(*other.iid, &own));
        }
        CObjectPtr<ISerializable> serializable;
        ASSERT_EQ(DV_S_OK, serializable.QueryFrom(digest.Get(), IID_ISerializable));
        GUID id = {};
        EXPECT_TRUE(serializable->GetClassId(&id));
        EXPECT_EQ(0, memcmp(&id, k.clsid, sizeof id));
    }
    EXPECT_EQ(before, GetLibraryObjectCount());
}

// A 20-byte digest saves as a version item and a blob of 25 bytes, loads
// back into its own kind and into no other.
TEST(Digest, PersistsAsVersionAndBlobOfItsSize) {
    CObjectPtr<IDigest20> digest(CDigest20::Create());
    ASSERT_TRUE(digest->SetValue(AsValue(Counting(20))));
    const std::string saved = SavedBytes(digest.Get());
    EXPECT_EQ(HexBytes("06 01000000 09 14000000 0102030405060708090A0B0C0D0E0F1011121314"), saved);

    CObjectPtr<IDigest> loaded(CreateDigest(DigestType20));
    ASSERT_TRUE(LoadBytes(loaded.Get(), saved));
    EXPECT_EQ(Counting(20), ValueOf(loaded.Get(), 20));

    CObjectPtr<IDigest> small(CreateDigest(DigestType16));
    EXPECT_FALSE(LoadBytes(small.Get(), saved));
    EXPECT_EQ(std::string(16, '\0'), ValueOf(small.Get(), 16));
}

// A load that fails leaves the value and the dirty flag as they were,
// whether the blob is shorter or longer than the kind's size or the stream
// goes wrong before it; SetValue of null is refused the same way.
TEST(Digest, BadStreamsAndNullValuesLeaveTheValue) {
    const char* const cases[] = {
        "06 01000000 09 10000000 0102030405060708090A0B0C0D0E0F10",
        "06 01000000 09 18000000 0102030405060708090A0B0C0D0E0F101112131415161718",
        "06 02000000 09 14000000 0102030405060708090A0B0C0D0E0F1011121314",
        "06 01000000 09 14000000 0102",
        "06 01000000",
        "",
    };
    CObjectPtr<IDigest> digest(CreateDigest(DigestType20));
    ASSERT_TRUE(digest->SetValue(AsValue(Counting(20, 0x41))));
    const std::string before = SavedBytes(digest.Get());
    for (const char* bytes : cases) {
        SCOPED_TRACE(bytes);
        ASSERT_TRUE(digest->SetValue(AsValue(Counting(20, 0x41))));
        EXPECT_FALSE(LoadBytes(digest.Get(), HexBytes(bytes)));
        EXPECT_EQ(Counting(20, 0x41), ValueOf(digest.Get(), 20));
        EXPECT_TRUE(IsDirty(digest.Get()));
        EXPECT_EQ(before, SavedBytes(digest.Get()));
    }
    EXPECT_FALSE(IsDirty(digest.Get()));
    EXPECT_FALSE(digest->SetValue(nullptr));
    EXPECT_EQ(Counting(20, 0x41), ValueOf(digest.Get(), 20));
    EXPECT_FALSE(IsDirty(digest.Get()));
}

// CopyFrom takes only a digest of the same kind and leaves the dirty flag;
// a clone of a clean digest holds the value and is dirty.
TEST(Digest, CopyFromAndClone) {
    CObjectPtr<IDigest> target(CreateDigest(DigestType32));
    CObjectPtr<IDigest> source(CreateDigest(DigestType32));
    CObjectPtr<IDigest> other(CreateDigest(DigestType16));
    ASSERT_TRUE(source->SetValue(AsValue(Counting(32))));
    ASSERT_TRUE(other->SetValue(AsValue(Counting(16, 0x61))));

    CObjectPtr<ICloneable> cloneable;
    ASSERT_EQ(DV_S_OK, cloneable.QueryFrom(target.Get(), IID_ICloneable));
    EXPECT_TRUE(cloneable->CopyFrom(source.Get()));
    EXPECT_EQ(Counting(32), ValueOf(target.Get(), 32));
    EXPECT_FALSE(IsDirty(target.Get()));
    CObjectPtr<CStringImpl> text(CStringImpl::Create("abc"));
    EXPECT_FALSE(cloneable->CopyFrom(other.Get()));
    EXPECT_FALSE(cloneable->CopyFrom(static_cast<IString*>(text.Get())));
    EXPECT_FALSE(cloneable->CopyFrom(nullptr));
    EXPECT_TRUE(cloneable->CopyFrom(target.Get()));
    EXPECT_EQ(Counting(32), ValueOf(target.Get(), 32));

    IBase* clone = nullptr;
    ASSERT_TRUE(cloneable->Clone(&clone));
    IDigest32Ptr cloned(clone);
    clone->Release();
    ASSERT_TRUE(cloned);
    EXPECT_EQ(Counting(32), ValueOf(cloned.Get(), 32));
    EXPECT_NE(target->GetValue(), cloned->GetValue());
    EXPECT_TRUE(IsDirty(cloned.Get()));
}

// The destructor overwrites the value with zeros: an object built in a
// caller's buffer with the class's placement new, given a value and
// destroyed, leaves zeros where its value was.
TEST(Digest, TheDestructorWipesTheValue) {
    const LONG before = GetLibraryObjectCount();
    alignas(16) BYTE buffer[sizeof(CDigest20)];
    CDigest20* digest = new (buffer) CDigest20();
    EXPECT_EQ(before + 1, GetLibraryObjectCount());
    IDigest* value = static_cast<IDigest20*>(digest);
    ASSERT_TRUE(value->SetValue(AsValue(Counting(20, 0x41))));
    const ptrdiff_t at = value->GetValue() - buffer;
    ASSERT_TRUE(at >= 0 && at + 20 <= (ptrdiff_t)sizeof buffer);
    ASSERT_EQ(Counting(20, 0x41), std::string(reinterpret_cast<const char*>(buffer + at), 20));
    digest->~CDigest20();
    EXPECT_EQ(std::string(20, '\0'), std::string(reinterpret_cast<const char*>(buffer + at), 20));
    EXPECT_EQ(before, GetLibraryObjectCount());
}
