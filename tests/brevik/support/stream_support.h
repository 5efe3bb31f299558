// Test support: what a byte stream holds and where it stands, as the tests
// of streams and of the objects saved into them ask it.
#pragma once
#include <gtest/gtest.h>
#include <string>
#include "dvSerializable.h"
#include "dvStreamImpl.h"
#include "dvTalStreamArchive.h"
#include "vector_archive.h"
#include "stream_bytes.h"

namespace testing_support {

inline ULONGLONG SizeOf(dvLib::IByteStream* stream) {
    ULONGLONG size = ~0ULL;
    EXPECT_TRUE(stream->GetSize(&size));
    return size;
}

inline ULONGLONG PositionOf(dvLib::IByteStream* stream) {
    ULONGLONG position = ~0ULL;
    EXPECT_TRUE(stream->GetPosition(&position));
    return position;
}

// A new memory stream holding bytes, at position 0; one reference.
inline dvLib::CMemoryStreamImpl* StreamHolding(const std::string& bytes) {
    dvLib::CMemoryStreamImpl* stream = dvLib::CMemoryStreamImpl::Create();
    EXPECT_TRUE(stream->Write(bytes.data(), bytes.size()));
    EXPECT_TRUE(stream->SetPosition(0));
    return stream;
}

// What an object's stream-level Save writes into an empty stream; "<failed>"
// when it fails or the object is not serializable.
inline std::string SavedBytes(dvLib::IBase* object) {
    dvLib::CObjectPtr<dvLib::ISerializable> serializable;
    serializable.QueryFrom(object, dvLib::IID_ISerializable);
    dvLib::CObjectPtr<dvLib::CMemoryStreamImpl> stream(dvLib::CMemoryStreamImpl::Create());
    if (!serializable || !serializable->Save(stream.Get())) return "<failed>";
    return Bytes(stream.Get());
}

// An object's stream-level Load from a stream holding bytes.
inline bool LoadBytes(dvLib::IBase* object, const std::string& bytes) {
    dvLib::CObjectPtr<dvLib::ISerializable> serializable;
    serializable.QueryFrom(object, dvLib::IID_ISerializable);
    dvLib::CObjectPtr<dvLib::CMemoryStreamImpl> stream(StreamHolding(bytes));
    return serializable && serializable->Load(stream.Get());
}

// What write puts through a store-mode stream archive into an empty memory
// stream; "<failed>" when it answers false.
template <class Write> std::string ArchiveBytes(Write write) {
    dvLib::CObjectPtr<dvLib::CMemoryStreamImpl> stream(dvLib::CMemoryStreamImpl::Create());
    {
        dvLib::CTalStreamArchive archive(dvLib::CArchive::ModeStore);
        if (!archive.Attach(stream.Get()) || !write(archive)) return "<failed>";
    }
    return Bytes(stream.Get());
}

} // namespace testing_support
