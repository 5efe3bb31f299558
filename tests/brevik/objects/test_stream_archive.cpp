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
using testing_support::SizeOf;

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

// Windows fit in what the stream holds after the position; without grow a
// short stream refuses one and nothing moves, with grow it is extended by
// the window's length. A window keeps to its own bounds.
TEST(StreamArchive, SubStreamWindows) {
    const LONG before = dvLib::GetLibraryObjectCount();
    CObjectPtr<CMemoryStreamImpl> stream(FilledStream(10, '.'));
    ASSERT_TRUE(stream->SetPosition(4));
    {
        CTalStreamArchive archive(CArchive::ModeStore);
        ASSERT_TRUE(archive.Attach(stream.Get()));
        IByteStream* window = nullptr;
        EXPECT_FALSE(archive.CreateSubStream(8, false, &window));
        EXPECT_EQ(nullptr, window);
        EXPECT_EQ(4u, ArchivePosition(archive));
        EXPECT_EQ(10u, SizeOf(stream.Get()));

        // What the out pointer held goes.
        window = CMemoryStreamImpl::Create();
        ASSERT_TRUE(archive.CreateSubStream(8, true, &window));
        EXPECT_EQ(before + 2, dvLib::GetLibraryObjectCount());
        EXPECT_EQ(12u, ArchivePosition(archive));
        EXPECT_EQ(18u, SizeOf(stream.Get()));
        EXPECT_EQ(8u, SizeOf(window));

        EXPECT_TRUE(window->SetPosition(8));
        EXPECT_FALSE(window->SetPosition(9));
        ASSERT_TRUE(window->SetPosition(4));
        EXPECT_FALSE(window->Write("12345", 5));
        EXPECT_EQ(4u, PositionOf(window));
        ASSERT_TRUE(window->Write("WXYZ", 4));
        ASSERT_TRUE(window->SetPosition(0));
        ASSERT_TRUE(window->Write("ab", 2));
        char back[4] = {};
        ASSERT_TRUE(window->SetPosition(4));
        ASSERT_TRUE(window->Read(back, 4));
        EXPECT_EQ("WXYZ", std::string(back, 4));
        EXPECT_FALSE(window->Read(back, 1));

        // The window holds the stream alive on its own.
        EXPECT_EQ(4, stream->AddRef());
        stream->Release();
        EXPECT_EQ(0, window->Release());
        window = nullptr;
        EXPECT_EQ(3, stream->AddRef());
        stream->Release();

        // A fitting window needs no growth.
        ASSERT_TRUE(archive.SetPosition(0));
        ASSERT_TRUE(archive.CreateSubStream(2, false, &window));
        EXPECT_EQ(18u, SizeOf(stream.Get()));
        window->Release();
    }
    EXPECT_EQ(std::string("....ab..WXYZ") + std::string(6, '\0'), Bytes(stream.Get()));
    EXPECT_EQ(before + 1, dvLib::GetLibraryObjectCount());
}

// The caller cut the stream below the archive's position: there is no room
// there, and no growth makes the window's start real.
TEST(StreamArchive, SubStreamAfterTheStreamShrank) {
    CObjectPtr<CMemoryStreamImpl> stream(FilledStream(10, '.'));
    CTalStreamArchive archive(CArchive::ModeStore);
    ASSERT_TRUE(archive.Attach(stream.Get()));
    ASSERT_TRUE(stream->SetSize(4));
    IByteStream* window = nullptr;
    EXPECT_FALSE(archive.CreateSubStream(2, true, &window));
    EXPECT_FALSE(archive.CreateSubStream(2, false, &window));
    EXPECT_EQ(nullptr, window);
    EXPECT_EQ(4u, SizeOf(stream.Get()));
    EXPECT_EQ(10u, ArchivePosition(archive));
}

// The base's tag-9 items over this kind: a sub-object's bytes go through a
// window between the archive's own items, and come back the same way.
TEST(StreamArchive, SubObjectItems) {
    CObjectPtr<CMemoryStreamImpl> stream(CMemoryStreamImpl::Create());
    {
        CTalStreamArchive archive(CArchive::ModeStore);
        ASSERT_TRUE(archive.Attach(stream.Get()));
        IByteStream* opened = nullptr;
        ASSERT_TRUE(archive.WriteSubStream(6, &opened));
        CObjectPtr<IByteStream> window(opened);
        ASSERT_TRUE(window->Write("abcdef", 6));
        ASSERT_TRUE(archive.Write(1L));
        EXPECT_EQ(16u, archive.GetByteCount());
    }
    EXPECT_EQ(std::string("\x09\x06\0\0\0abcdef\x06\x01\0\0\0", 16), Bytes(stream.Get()));
    EXPECT_EQ(16u, PositionOf(stream.Get()));

    ASSERT_TRUE(stream->SetPosition(0));
    CTalStreamArchive archive(CArchive::ModeLoad);
    ASSERT_TRUE(archive.Attach(stream.Get()));
    IByteStream* opened = nullptr;
    ASSERT_TRUE(archive.ReadSubStream(&opened));
    CObjectPtr<IByteStream> window(opened);
    char bytes[6] = {};
    ASSERT_TRUE(window->Read(bytes, 6));
    EXPECT_EQ("abcdef", std::string(bytes, 6));
    long one = 0;
    ASSERT_TRUE(archive.Read(one));
    EXPECT_EQ(1, one);
}
