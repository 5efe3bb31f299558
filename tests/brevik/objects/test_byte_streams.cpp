// The memory and file byte streams as a host uses them: one table of steps
// run against both, the refusals that keep a caller's buffer and the stream
// untouched, QueryInterface and the live-object count, and many threads
// appending to one memory stream.
#include <gtest/gtest.h>
#include <string.h>
#include <memory>
#include <string>
#include <vector>
#include "dvStreamImpl.h"
#include "stream_support.h"
#include "scratch_folder.h"
#include "threads.h"

using dvLib::CFileStreamImpl;
using dvLib::CMemory;
using dvLib::CMemoryStreamImpl;
using dvLib::CObjectPtr;
using dvLib::IByteStream;
using testing_support::ScratchFolder;
using testing_support::Bytes;
using testing_support::SizeOf;
using testing_support::PositionOf;

namespace {

const ULONGLONG kBeyondFileCall = 0x100000001ULL; // 2^32 + 1

enum Op { Read, Write, SetPosition, SetSize };

struct Step {
    const char* what;
    Op op;
    ULONGLONG arg;     // a length or position; a write's length is its text's
    const char* text;  // what is written, or what a read must give
    bool ok;
    ULONGLONG size;
    ULONGLONG position;
    std::string content; // the stream's bytes afterwards
};

const std::string Z2("\0\0", 2);

// Both streams walk these steps from empty.
const Step kSteps[] = {
    {"a new stream has nothing to read", Read, 1, "", false, 0, 0, ""},
    {"a write of 5 grows to 5", Write, 0, "abcde", true, 5, 5, "abcde"},
    {"the position may equal the size", SetPosition, 5, "", true, 5, 5, "abcde"},
    {"but not exceed it", SetPosition, 6, "", false, 5, 5, "abcde"},
    {"nothing to read at the end", Read, 1, "", false, 5, 5, "abcde"},
    {"back to 1", SetPosition, 1, "", true, 5, 1, "abcde"},
    {"a read moves on", Read, 2, "bc", true, 5, 3, "abcde"},
    {"a read across the end reads nothing", Read, 3, "", false, 5, 3, "abcde"},
    {"a write from the middle past the end", Write, 0, "XYZW", true, 7, 7, "abcXYZW"},
    {"a smaller size keeps the leading bytes", SetSize, 4, "", true, 4, 0, "abcX"},
    {"a larger size adds zeros", SetSize, 6, "", true, 6, 0, "abcX" + Z2},
    {"all of it reads back", Read, 6, "abcX\0\0", true, 6, 6, "abcX" + Z2},
};

// Runs the steps; content() gives the stream's bytes as seen from outside.
template <class Content> void WalkSteps(IByteStream* stream, Content content) {
    for (const Step& s : kSteps) {
        SCOPED_TRACE(s.what);
        std::string buffer(s.op == Read ? (size_t)s.arg : 0, '#');
        bool ok = false;
        switch (s.op) {
        case Read: ok = stream->Read(&buffer[0], s.arg); break;
        case Write: ok = stream->Write(s.text, strlen(s.text)); break;
        case SetPosition: ok = stream->SetPosition(s.arg); break;
        case SetSize: ok = stream->SetSize(s.arg); break;
        }
        EXPECT_EQ(s.ok, ok);
        if (s.op == Read) {
            // A failed read leaves the buffer as it was.
            EXPECT_EQ(s.ok ? std::string(s.text, (size_t)s.arg) : std::string((size_t)s.arg, '#'), buffer);
        }
        EXPECT_EQ(s.size, SizeOf(stream));
        EXPECT_EQ(s.position, PositionOf(stream));
        EXPECT_EQ(s.content, content());
    }
}

// A file stream over a new file in a scratch folder.
struct FileStreamFixture {
    ScratchFolder folder{L"brevik-byte-streams"};
    std::wstring path = folder.Path(L"stream.bin");
    CObjectPtr<CFileStreamImpl> stream{CFileStreamImpl::Create()};

    FileStreamFixture() {
        EXPECT_TRUE(stream->GetFile().Open(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                           CREATE_ALWAYS, 0, nullptr));
    }
    ~FileStreamFixture() { stream->GetFile().Close(); }
};

} // namespace

TEST(MemoryStream, StepsFromEmpty) {
    CObjectPtr<CMemoryStreamImpl> stream(CMemoryStreamImpl::Create());
    ASSERT_TRUE(stream);
    WalkSteps(stream.Get(), [&] { return Bytes(stream->GetMemory()); });
}

TEST(FileStream, StepsFromEmpty) {
    FileStreamFixture f;
    ASSERT_TRUE(f.stream);
    WalkSteps(f.stream.Get(), [&] { return testing_support::ReadFileBytes(f.path); });
}

// Growing on many small writes: the size and the block GetMemory hands out
// stay exact, and a gap left behind a shrunk block reads as zeros.
TEST(MemoryStream, SizesStayExact) {
    CObjectPtr<CMemoryStreamImpl> stream(CMemoryStreamImpl::Create());
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        const std::string record = "record " + std::to_string(i) + ";";
        ASSERT_TRUE(stream->Write(record.data(), record.size()));
        expected += record;
    }
    EXPECT_EQ(expected.size(), SizeOf(stream.Get()));
    EXPECT_EQ(expected, Bytes(stream->GetMemory()));

    // A write after GetMemory goes on where the position is.
    ASSERT_TRUE(stream->Write("!", 1));
    EXPECT_EQ(expected + "!", Bytes(stream->GetMemory()));
}

// The caller shrinks the block below the position: no bytes are left there,
// and a write there grows the block again with zeros in the gap.
TEST(MemoryStream, BlockShrunkBelowThePosition) {
    CObjectPtr<CMemoryStreamImpl> stream(CMemoryStreamImpl::Create());
    ASSERT_TRUE(stream->Write("0123456789", 10));
    ASSERT_TRUE(stream->GetMemory().Reallocate(4));
    EXPECT_EQ(4u, SizeOf(stream.Get()));

    char buffer[4] = {'#', '#', '#', '#'};
    EXPECT_FALSE(stream->Read(buffer, 1));
    EXPECT_EQ('#', buffer[0]);
    EXPECT_EQ(10u, PositionOf(stream.Get()));

    ASSERT_TRUE(stream->Write("XY", 2));
    EXPECT_EQ(std::string("0123\0\0\0\0\0\0XY", 12), Bytes(stream->GetMemory()));
}

// A length that would wrap the end past 2^64 is refused before any copy.
TEST(MemoryStream, WrappingLengthRefused) {
    CObjectPtr<CMemoryStreamImpl> stream(CMemoryStreamImpl::Create());
    ASSERT_TRUE(stream->Write("abcde", 5));
    EXPECT_FALSE(stream->Write("x", ~0ULL - 2));
    EXPECT_EQ(5u, SizeOf(stream.Get()));
    EXPECT_EQ(5u, PositionOf(stream.Get()));
    EXPECT_EQ("abcde", Bytes(stream->GetMemory()));
}

TEST(MemoryStream, NullPointers) {
    CObjectPtr<CMemoryStreamImpl> stream(CMemoryStreamImpl::Create());
    EXPECT_FALSE(stream->GetSize(nullptr));
    EXPECT_FALSE(stream->GetPosition(nullptr));
    EXPECT_FALSE(stream->Write(nullptr, 1));
    ASSERT_TRUE(stream->Write("a", 1));
    ASSERT_TRUE(stream->SetPosition(0));
    EXPECT_FALSE(stream->Read(nullptr, 1));
    // Nothing to move is no failure.
    EXPECT_TRUE(stream->Write(nullptr, 0));
    EXPECT_TRUE(stream->Read(nullptr, 0));
    EXPECT_EQ(0u, PositionOf(stream.Get()));
}

// Every way to copy a stream or a buffer into one ends at position 0 with
// the same bytes, in a block of the stream's own.
TEST(MemoryStream, CopiesStartAtZero) {
    CObjectPtr<CMemoryStreamImpl> source(CMemoryStreamImpl::Create());
    ASSERT_TRUE(source->Write("abcde", 5));
    CMemory buffer;
    ASSERT_TRUE(buffer.Set(CMemory::ModeHeap, "0123456789", 10));
    char attachedBytes[] = "attached";
    CMemory attached;
    attached.Attach(attachedBytes, 8);

    CObjectPtr<CMemoryStreamImpl> copied(new CMemoryStreamImpl(*source.Get()));
    copied->AddRef();
    CObjectPtr<CMemoryStreamImpl> fromBuffer(new CMemoryStreamImpl(buffer));
    fromBuffer->AddRef();
    CObjectPtr<CMemoryStreamImpl> assigned(CMemoryStreamImpl::Create());
    ASSERT_TRUE(assigned->Write("old bytes", 9));
    *assigned.Get() = *source.Get();
    CObjectPtr<CMemoryStreamImpl> assignedBuffer(CMemoryStreamImpl::Create());
    ASSERT_TRUE(assignedBuffer->Write("old", 3));
    *assignedBuffer.Get() = buffer;
    // An attached block is the caller's: the stream copies its bytes into a
    // block it can grow.
    CObjectPtr<CMemoryStreamImpl> fromAttached(new CMemoryStreamImpl(attached));
    fromAttached->AddRef();

    struct {
        const char* what;
        CMemoryStreamImpl* stream;
        std::string bytes;
    } cases[] = {
        {"copy constructor", copied.Get(), "abcde"},
        {"constructor from a buffer", fromBuffer.Get(), "0123456789"},
        {"assignment from a stream", assigned.Get(), "abcde"},
        {"assignment from a buffer", assignedBuffer.Get(), "0123456789"},
        {"constructor from an attached buffer", fromAttached.Get(), "attached"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(0u, PositionOf(c.stream));
        EXPECT_EQ(c.bytes, Bytes(c.stream->GetMemory()));
        EXPECT_NE(CMemory::ModeAttached, c.stream->GetMemory().GetMode());
        EXPECT_TRUE(c.stream->SetPosition(c.bytes.size()));
        EXPECT_TRUE(c.stream->Write("+", 1));
    }
    EXPECT_EQ("attached", std::string(attachedBytes, 8));
    EXPECT_EQ("abcde", Bytes(source->GetMemory()));
    EXPECT_EQ(5u, PositionOf(source.Get()));
}

// One CFile call moves less than 4 GiB: a longer transfer is refused before
// the file or the caller's one-byte buffer is touched.
TEST(FileStream, TransfersBeyondOneFileCallRefused) {
    FileStreamFixture f;
    ASSERT_TRUE(f.stream->Write("abcdef", 6));
    ASSERT_TRUE(f.stream->SetPosition(2));
    char one = '#';
    EXPECT_FALSE(f.stream->Read(&one, kBeyondFileCall));
    EXPECT_EQ('#', one);
    EXPECT_FALSE(f.stream->Write(&one, kBeyondFileCall));
    EXPECT_EQ(2u, PositionOf(f.stream.Get()));
    EXPECT_EQ(6u, SizeOf(f.stream.Get()));
    EXPECT_EQ("abcdef", testing_support::ReadFileBytes(f.path));
}

TEST(FileStream, WithoutAFileEverythingFails) {
    CObjectPtr<CFileStreamImpl> stream(CFileStreamImpl::Create());
    ULONGLONG value = 0;
    char byte = 0;
    EXPECT_FALSE(stream->GetSize(&value));
    EXPECT_FALSE(stream->GetPosition(&value));
    EXPECT_FALSE(stream->SetPosition(0));
    EXPECT_FALSE(stream->SetSize(1));
    EXPECT_FALSE(stream->Write("a", 1));
    EXPECT_FALSE(stream->Read(&byte, 1));
}

// Both streams answer the base GUID and IByteStream with themselves, and
// nothing else; the library counts them while they live.
TEST(ByteStreams, QueryInterfaceAndLiveObjects) {
    const LONG before = dvLib::GetLibraryObjectCount();
    IByteStream* streams[] = {CMemoryStreamImpl::Create(), CFileStreamImpl::Create()};
    EXPECT_EQ(before + 2, dvLib::GetLibraryObjectCount());
    const GUID other = {0xE53AF6AF, 0xD199, 0x4FB5, {0xBD, 0x18, 0x4D, 0x07, 0x2C, 0xD3, 0x56, 0x94}};
    for (IByteStream* stream : streams) {
        ASSERT_NE(nullptr, stream);
        for (const GUID* iid : {&dvLib::IID_IBase, &dvLib::IID_IByteStream}) {
            void* out = nullptr;
            EXPECT_EQ(dvLib::DV_S_OK, stream->QueryInterface(*iid, &out));
            EXPECT_EQ(static_cast<void*>(stream), out);
            EXPECT_EQ(1, stream->Release());
        }
        void* out = stream;
        EXPECT_EQ(dvLib::DV_E_NOINTERFACE, stream->QueryInterface(other, &out));
        EXPECT_EQ(nullptr, out);
        EXPECT_EQ(dvLib::DV_E_INVALIDARG, stream->QueryInterface(dvLib::IID_IByteStream, nullptr));
        EXPECT_EQ(0, stream->Release());
    }
    EXPECT_EQ(before, dvLib::GetLibraryObjectCount());
}

// Eight threads append records of (thread, sequence) to one stream: every
// write is whole, so the stream is exactly the records, each thread's in its
// own order.
TEST(MemoryStream, ThreadsAppendWholeRecords) {
    const int kThreads = 8, kRecords = 5000;
    struct Record {
        ULONGLONG thread;
        ULONGLONG sequence;
    };
    static_assert(sizeof(Record) == 16, "16-byte records");
    CObjectPtr<CMemoryStreamImpl> stream(CMemoryStreamImpl::Create());
    {
        std::vector<std::unique_ptr<testing_threads::Thread>> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back(new testing_threads::Thread([&stream, t] {
                for (int i = 0; i < kRecords; ++i) {
                    const Record r = {(ULONGLONG)t, (ULONGLONG)i};
                    if (!stream->Write(&r, sizeof r)) return;
                }
            }));
    }
    ASSERT_EQ((ULONGLONG)kThreads * kRecords * sizeof(Record), SizeOf(stream.Get()));
    const CMemory& memory = stream->GetMemory();
    ASSERT_EQ(SizeOf(stream.Get()), memory.GetSize());
    std::vector<ULONGLONG> next(kThreads, 0);
    const Record* records = reinterpret_cast<const Record*>(memory.GetData());
    for (int i = 0; i < kThreads * kRecords; ++i) {
        ASSERT_LT(records[i].thread, (ULONGLONG)kThreads) << "record " << i;
        ASSERT_EQ(next[records[i].thread]++, records[i].sequence) << "record " << i;
    }
}
