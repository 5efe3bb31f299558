// The byte ring in memory: filling and draining across the end of the
// storage, through buffers, files and pipes; the refusals that must leave
// the ring untouched; each allocation mode; and a producer and a consumer on
// two threads.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "dvCircularBuffer.h"
#include "scratch_folder.h"
#include "threads.h"

namespace {

using dvLib::CCircularBuffer;
using dvLib::CMemory;
using testing_support::ScratchFolder;

std::string ReadAll(CCircularBuffer& ring) {
    std::string bytes((size_t)ring.GetUsed(), '\0');
    EXPECT_TRUE(ring.Read(&bytes[0], bytes.size()));
    return bytes;
}

bool Write(CCircularBuffer& ring, const std::string& bytes) { return ring.Write(bytes.data(), bytes.size()); }

// A file holding bytes, open for reading from its start.
HANDLE FileWith(const ScratchFolder& folder, const wchar_t* name, const std::string& bytes) {
    HANDLE h = CreateFileW(folder.Path(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    WriteFile(h, bytes.data(), (DWORD)bytes.size(), &written, nullptr);
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    return h;
}

struct Pipe {
    Pipe() { CreatePipe(&read, &write, nullptr, 4096); }
    ~Pipe() {
        CloseHandle(read);
        CloseHandle(write);
    }
    std::string Take(DWORD count) {
        std::string bytes(count, '\0');
        DWORD got = 0;
        ReadFile(read, &bytes[0], count, &got, nullptr);
        bytes.resize(got);
        return bytes;
    }
    HANDLE read = nullptr, write = nullptr;
};

TEST(CircularBuffer, FullRingTakesNoMoreAndWrapsAfterARead) {
    CCircularBuffer ring;
    ASSERT_TRUE(ring.Allocate(CMemory::ModeNew, 8));
    EXPECT_EQ(8u, ring.GetCapacity());
    EXPECT_TRUE(Write(ring, "ABCDEFGH"));
    EXPECT_FALSE(Write(ring, "I"));
    EXPECT_EQ(8u, ring.GetUsed());

    char head[3];
    ASSERT_TRUE(ring.Read(head, 3));
    EXPECT_EQ("ABC", std::string(head, 3));
    // The write position stood at the end: these go to the start.
    EXPECT_TRUE(Write(ring, "xyz"));
    EXPECT_EQ(8u, ring.GetUsed());

    char first[8], second[8], tooMany[9];
    ASSERT_TRUE(ring.Peek(first, 8));
    ASSERT_TRUE(ring.Peek(second, 8));
    EXPECT_EQ("DEFGHxyz", std::string(first, 8));
    EXPECT_EQ(std::string(first, 8), std::string(second, 8));
    EXPECT_EQ(8u, ring.GetUsed());

    EXPECT_FALSE(ring.Read(tooMany, 9));
    EXPECT_EQ(8u, ring.GetUsed());
    EXPECT_EQ("DEFGHxyz", ReadAll(ring));
    EXPECT_EQ(0u, ring.GetUsed());
}

TEST(CircularBuffer, HugeCountsAreRefusedWithoutTouchingTheRing) {
    CCircularBuffer ring;
    ASSERT_TRUE(ring.Allocate(CMemory::ModeNew, 32));
    ASSERT_TRUE(Write(ring, "0123456789abcdef"));
    std::vector<char> big(64, 'Z');
    // used + n wraps to 8 here: a check made as a sum would let it through.
    EXPECT_FALSE(ring.Write(big.data(), ~0ULL - 7));
    EXPECT_FALSE(ring.Write(big.data(), 17));
    EXPECT_FALSE(ring.Read(big.data(), ~0ULL));
    EXPECT_FALSE(ring.Peek(big.data(), 17));
    EXPECT_EQ(16u, ring.GetUsed());
    EXPECT_EQ("0123456789abcdef", ReadAll(ring));
}

TEST(CircularBuffer, WithoutStorageEverythingFails) {
    CCircularBuffer ring;
    char byte = 'a';
    EXPECT_FALSE(ring.Write(&byte, 1));
    EXPECT_FALSE(ring.Read(&byte, 1));
    EXPECT_EQ(0u, ring.GetCapacity());

    ASSERT_TRUE(ring.Allocate(CMemory::ModeNew, 16));
    ASSERT_TRUE(Write(ring, "abc"));
    EXPECT_FALSE(ring.Write(nullptr, 1));
    EXPECT_FALSE(ring.Read(nullptr, 1));
    ring.Clear();
    EXPECT_EQ(0u, ring.GetUsed());
    EXPECT_EQ(16u, ring.GetCapacity());
    EXPECT_TRUE(Write(ring, "abc"));

    ring.Free();
    EXPECT_EQ(0u, ring.GetUsed());
    EXPECT_EQ(0u, ring.GetCapacity());
    EXPECT_FALSE(ring.Write(&byte, 1));
    EXPECT_FALSE(ring.Peek(&byte, 0)); // no storage fails even for nothing
}

TEST(CircularBuffer, EachModeGivesItsCapacity) {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    struct Case {
        LONG mode;
        ULONGLONG size;
        ULONGLONG capacity; // 0: at least the size asked for
        bool allocates;
    };
    const Case cases[] = {
        {CMemory::ModeNew, 100, 100, true},          {CMemory::ModeNew, 1000, 1000, true},
        {CMemory::ModeHeap, 1000, 0, true},          {CMemory::ModeVirtual, 100, si.dwPageSize, true},
        {CMemory::ModeInline, 100, 100, true},       {CMemory::ModeInline, 200, 200, true},
        {CMemory::ModeCallback, 100, 0, false},      {CMemory::ModeAttached, 100, 0, false},
        {CMemory::ModeEmpty, 100, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " size " << c.size);
        CCircularBuffer ring;
        ASSERT_TRUE(ring.Allocate(CMemory::ModeNew, 10)); // a failed Allocate also drops this
        ASSERT_EQ(c.allocates, !!ring.Allocate(c.mode, c.size));
        if (!c.allocates) {
            EXPECT_EQ(0u, ring.GetCapacity());
            continue;
        }
        const ULONGLONG capacity = ring.GetCapacity();
        if (c.capacity)
            EXPECT_EQ(c.capacity, capacity);
        else
            EXPECT_GE(capacity, c.size);
        // All of it is usable, across the end too.
        std::string bytes((size_t)capacity, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (char)(i * 7);
        ASSERT_TRUE(Write(ring, bytes.substr(0, 5)));
        ASSERT_EQ(bytes.substr(0, 5), ReadAll(ring));
        ASSERT_TRUE(Write(ring, bytes));
        EXPECT_EQ(bytes, ReadAll(ring));
    }
}

TEST(CircularBuffer, FileInAndPipeOutAcrossTheEnd) {
    ScratchFolder folder(L"dvring");
    CCircularBuffer ring;
    ASSERT_TRUE(ring.Allocate(CMemory::ModeNew, 16));
    ASSERT_TRUE(Write(ring, "0123456789"));
    ReadAll(ring); // both positions at 10

    const std::string data = "abcdefghijkl";
    HANDLE file = FileWith(folder, L"in.bin", data + "tail");
    EXPECT_TRUE(ring.WriteFromFile(file, data.size())); // 6 bytes to the end, 6 from the start
    EXPECT_EQ(12u, ring.GetUsed());

    Pipe pipe;
    EXPECT_TRUE(ring.ReadToFile(pipe.write, 12));
    EXPECT_EQ(0u, ring.GetUsed());
    EXPECT_EQ(data, pipe.Take(12));

    // Both positions stand at 6 now; the file is at "tail".
    EXPECT_TRUE(ring.WriteFromFile(file, 4));
    EXPECT_TRUE(Write(ring, "!"));
    EXPECT_EQ("tail!", ReadAll(ring));
    CloseHandle(file);
}

TEST(CircularBuffer, FailedReadFileLeavesTheRingAsItWas) {
    ScratchFolder folder(L"dvring");
    CCircularBuffer ring;
    ASSERT_TRUE(ring.Allocate(CMemory::ModeNew, 16));
    ASSERT_TRUE(Write(ring, "0123456789abc"));
    char skip[10];
    ASSERT_TRUE(ring.Read(skip, 10)); // "abc" held; the write position at 13

    struct Case {
        const char* name;
        std::string fileBytes;
        ULONGLONG n;
    };
    // Short in a single piece, and short in the second piece after a first
    // piece of 3 bytes was read whole.
    const Case cases[] = {{"single piece", "xy", 3}, {"second piece", "pqrstu", 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE file = FileWith(folder, L"short.bin", c.fileBytes);
        SetLastError(0);
        EXPECT_FALSE(ring.WriteFromFile(file, c.n));
        EXPECT_EQ((DWORD)ERROR_HANDLE_EOF, GetLastError());
        CloseHandle(file);
        EXPECT_EQ(3u, ring.GetUsed());
    }
    // The next bytes still land right after "abc".
    EXPECT_TRUE(Write(ring, "def"));
    EXPECT_EQ("abcdef", ReadAll(ring));

    // A failed WriteFile consumes nothing.
    ASSERT_TRUE(Write(ring, "kept"));
    HANDLE noWrite = CreateFileW(folder.Path(L"ro.bin").c_str(), GENERIC_READ, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    EXPECT_FALSE(ring.ReadToFile(noWrite, 4));
    EXPECT_FALSE(ring.ReadToFile(INVALID_HANDLE_VALUE, 4));
    EXPECT_EQ("kept", ReadAll(ring));
    CloseHandle(noWrite);
}

TEST(CircularBuffer, HandlePieceBeyondThirtyTwoBitsIsRefused) {
    // Committed but never touched, so that only the address space is used.
    CCircularBuffer ring;
    const ULONGLONG size = 0x140000000ULL; // 5 GiB
    if (!ring.Allocate(CMemory::ModeVirtual, size)) GTEST_SKIP() << "no room for a 5 GiB ring here";
    ScratchFolder folder(L"dvring");
    HANDLE file = FileWith(folder, L"in.bin", "abc");
    SetLastError(0);
    EXPECT_FALSE(ring.WriteFromFile(file, 0x100000001ULL));
    EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_EQ(0u, ring.GetUsed());
    // Nothing was taken from the file.
    EXPECT_EQ(0u, SetFilePointer(file, 0, nullptr, FILE_CURRENT));
    CloseHandle(file);
}

TEST(CircularBuffer, ProducerAndConsumerLoseAndRepeatNothing) {
    CCircularBuffer ring;
    ASSERT_TRUE(ring.Allocate(CMemory::ModeNew, 1021)); // no chunk size divides it
    const ULONGLONG total = 2000000;
    ULONGLONG wrong = 0, firstWrong = 0;

    testing_threads::Thread producer([&] {
        BYTE chunk[97];
        ULONGLONG sent = 0;
        for (ULONGLONG round = 0; sent < total; ++round) {
            ULONGLONG n = 1 + (round * 31) % sizeof chunk;
            if (n > total - sent) n = total - sent;
            for (ULONGLONG i = 0; i < n; ++i) chunk[i] = (BYTE)((sent + i) % 251);
            while (!ring.Write(chunk, n)) SwitchToThread();
            sent += n;
        }
    });
    BYTE chunk[89];
    ULONGLONG received = 0;
    for (ULONGLONG round = 0; received < total; ++round) {
        ULONGLONG n = 1 + (round * 17) % sizeof chunk;
        if (n > total - received) n = total - received;
        if (!ring.Read(chunk, n)) {
            SwitchToThread();
            continue;
        }
        for (ULONGLONG i = 0; i < n; ++i)
            if (chunk[i] != (BYTE)((received + i) % 251) && !wrong++) firstWrong = received + i;
        received += n;
    }
    producer.Join(INFINITE);
    EXPECT_EQ(0u, wrong) << "first wrong byte at " << firstWrong;
    EXPECT_EQ(total, received);
    EXPECT_EQ(0u, ring.GetUsed());
}

} // namespace
