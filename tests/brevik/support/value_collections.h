// Test support for the library's index and key value collections: objects
// held for the length of a scope, the saved form's fixed start, and a
// measured save checked against the bytes it wrote.
#pragma once
#include <gtest/gtest.h>
#include <string>
#include "dvIndexValueCollection.h"
#include "dvKeyValueCollection.h"
#include "dvStreamImpl.h"
#include "stream_support.h"
#include "vector_archive.h"

namespace testing_support {

// A new list or dictionary with one reference, released with the scope.
template <class Impl, class Interface> struct CollectionOf {
    CollectionOf() : object(Impl::Create()) {}
    ~CollectionOf() {
        if (object) object->Release();
    }
    CollectionOf(const CollectionOf&) = delete;
    CollectionOf& operator=(const CollectionOf&) = delete;
    Interface* operator->() const { return object; }
    operator Interface*() const { return object; }
    operator dvLib::IBase*() const { return static_cast<Interface*>(object); }
    dvLib::ICloneable* cloneable() const { return object; }
    dvLib::ISerializable* serializable() const { return object; }

    Impl* object;
};
typedef CollectionOf<dvLib::CIndexValueCollectionImpl, dvLib::IIndexValueCollection> IndexList;
typedef CollectionOf<dvLib::CKeyValueCollectionImpl, dvLib::IKeyValueCollection> KeyDictionary;

// The value store's header with conversion on and cloning off, the
// collection's version, then the count item's tag: what every saved
// collection of those flags starts with.
inline std::string CollectionStart(DWORD count) {
    std::string bytes = HexBytes("06 01000000 0A 01 0A 00 06 01000000 03");
    bytes.append(reinterpret_cast<const char*>(&count), 4);
    return bytes;
}

// GetSize of the object against what Save writes into a memory stream that
// already holds 40 bytes and is sized to take the save exactly, as the
// error store saves: the stream ends where the save ends.
inline void ExpectSizeMatchesSave(dvLib::IBase* object) {
    dvLib::CObjectPtr<dvLib::ISerializable> serializable;
    serializable.QueryFrom(object, dvLib::IID_ISerializable);
    ASSERT_TRUE(serializable);
    ULONGLONG size = 0;
    ASSERT_TRUE(serializable->GetSize(&size));
    const std::string saved = SavedBytes(object);
    EXPECT_EQ(saved.size(), size);
    dvLib::CObjectPtr<dvLib::CMemoryStreamImpl> stream(StreamHolding(std::string((size_t)size + 40, '\xCC')));
    ASSERT_TRUE(stream->SetPosition(40));
    ASSERT_TRUE(serializable->Save(stream.Get()));
    EXPECT_EQ(size + 40, PositionOf(stream.Get()));
    EXPECT_EQ(size + 40, SizeOf(stream.Get()));
    EXPECT_EQ(std::string(40, '\xCC') + saved, Bytes(stream.Get()));
}

} // namespace testing_support
