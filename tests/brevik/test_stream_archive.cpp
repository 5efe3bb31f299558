// The archive over a byte stream: it works at the stream's position when it
// was attached, keeps its own absolute position, and leaves the stream just
// behind the farthest byte it reached.
#include <gtest/gtest.h>
#include <string>
#include "dvStreamImpl.h"
#include "dvTalStreamArchive.h"
#include "stream_support.h"

using dvLib::CArchive;
using dvLib::CFileStreamImpl;
using dvLib::CMemory;
using dvLib::CMemoryStreamImpl;
using dvLib::CObjectPtr;
using dvLib::CTalStreamArchive;
using dvLib::IByteStream;
using testing_support::Bytes;
using testing_support::PositionOf;

namespace {

ULONGLONG ArchivePosition(CArchive& archive) {
    ULONGLONG position = ~0ULL;
    EXPECT_TRUE(archive.GetPosition(&position));
    return position;
}

// A memory stream holding count bytes of fill, positioned at its end.
CMemoryStreamImpl* FilledStream(size_t count, char fill) {
    CMemoryStreamImpl* stream = CMemoryStreamImpl::Create();
    const std::string bytes(count, fill);
    EXPECT_TRUE(stream->Write(bytes.data(), bytes.size()));
    return stream;
}

// The long items 5 and 6: 06 05000000 06 06000000.
const std::string kFiveSix("\x06\x05\0\0\0\x06\x06\0\0\0", 10);

} // namespace

// Attached at 100, the archive writes from 100, Reset goes back there, and
// the stream is left behind the last byte written, not at its end.
TEST(StreamArchive, WritesFromWhereTheStreamStood) {
    CObjectPtr<CMemoryStreamImpl> stream(FilledStream(300, '\xEE'));
    ASSERT_TRUE(stream->SetPosition(100));
    {
        CTalStreamArchive archive(CArchive::ModeStore);
        ASSERT_TRUE(archive.Attach(stream.Get()));
        EXPECT_EQ(100u, ArchivePosition(archive));
        ASSERT_TRUE(archive.Write(5L) && archive.Write(6L));
        EXPECT_EQ(110u, ArchivePosition(archive));

        ASSERT_TRUE(archive.Reset());
        EXPECT_EQ(100u, ArchivePosition(archive));
        EXPECT_EQ(0u, archive.GetByteCount());
        ASSERT_TRUE(archive.Write(9L));
    }
    EXPECT_EQ(110u, PositionOf(stream.Get()));
    const std::string bytes = Bytes(stream.Get());
    EXPECT_EQ(300u, bytes.size());
    EXPECT_EQ(std::string(100, '\xEE'), bytes.substr(0, 100));
    EXPECT_EQ(std::string("\x06\x09\0\0\0\x06\x06\0\0\0", 10), bytes.substr(100, 10));
    EXPECT_EQ(std::string(190, '\xEE'), bytes.substr(110));
}

// Loading reads from the attached position and leaves the stream behind the
// last byte read; a read past the end fails at the item.
TEST(StreamArchive, LoadsFromWhereTheStreamStood) {
    CObjectPtr<CMemoryStreamImpl> stream(FilledStream(7, 'x'));
    ASSERT_TRUE(stream->Write(kFiveSix.data(), kFiveSix.size()));
    ASSERT_TRUE(stream->SetPosition(7));
    {
        CTalStreamArchive archive(CArchive::ModeLoad);
        ASSERT_TRUE(archive.Attach(stream.Get()));
        long five = 0, six = 0, more = 0;
        ASSERT_TRUE(archive.Read(five) && archive.Read(six));
        EXPECT_EQ(5, five);
        EXPECT_EQ(6, six);
        EXPECT_FALSE(archive.Read(more));
        EXPECT_EQ(17u, ArchivePosition(archive));
        // Back to the first item: the stream is still left at the farthest.
        ASSERT_TRUE(archive.SetPosition(7));
    }
    EXPECT_EQ(17u, PositionOf(stream.Get()));
}

// Positions reach the stream's size and no further, whatever the stream.
TEST(StreamArchive, PositionBounds) {
    CObjectPtr<CMemoryStreamImpl> stream(FilledStream(10, 'x'));
    CTalStreamArchive archive(CArchive::ModeLoad);
    ASSERT_TRUE(archive.Attach(stream.Get()));
    EXPECT_TRUE(archive.SetPosition(10));
    EXPECT_FALSE(archive.SetPosition(11));
    EXPECT_EQ(10u, ArchivePosition(archive));
    EXPECT_TRUE(archive.SetPosition(0));
}

// Detach leaves the stream at the high-water mark and hands over the
// archive's reference; the archive then has no stream to work on.
TEST(StreamArchive, Detach) {
    CObjectPtr<CMemoryStreamImpl> stream(CMemoryStreamImpl::Create());
    CTalStreamArchive archive(CArchive::ModeStore);
    EXPECT_EQ(nullptr, archive.Detach());
    ASSERT_TRUE(archive.Attach(stream.Get()));
    EXPECT_EQ(3, stream->AddRef()); // ours, the archive's, this one
    EXPECT_EQ(2, stream->Release());
    ASSERT_TRUE(archive.Write(5L) && archive.Write(6L));
    ASSERT_TRUE(archive.SetPosition(3));

    IByteStream* detached = archive.Detach();
    EXPECT_EQ(static_cast<IByteStream*>(stream.Get()), detached);
    EXPECT_EQ(10u, PositionOf(stream.Get()));
    EXPECT_EQ(1, detached->Release());

    ULONGLONG position = 0;
    EXPECT_FALSE(archive.GetPosition(&position));
    EXPECT_FALSE(archive.SetPosition(0));
    EXPECT_FALSE(archive.Write(7L));
    EXPECT_EQ(nullptr, archive.Detach());
    EXPECT_EQ(kFiveSix, Bytes(stream.Get()));
}

TEST(StreamArchive, AttachRefusals) {
    CTalStreamArchive archive(CArchive::ModeStore);
    EXPECT_FALSE(archive.Attach(nullptr));
    // A file stream without a file cannot say where it stands.
    CObjectPtr<CFileStreamImpl> noFile(CFileStreamImpl::Create());
    EXPECT_FALSE(archive.Attach(noFile.Get()));
    EXPECT_EQ(2, noFile->AddRef()); // no reference kept
    noFile->Release();
    EXPECT_FALSE(archive.Write(5L));

    // The stream already held is not counted twice.
    CObjectPtr<CMemoryStreamImpl> stream(CMemoryStreamImpl::Create());
    ASSERT_TRUE(archive.Attach(stream.Get()));
    ASSERT_TRUE(archive.Attach(stream.Get()));
    EXPECT_EQ(3, stream->AddRef());
    stream->Release();
}
