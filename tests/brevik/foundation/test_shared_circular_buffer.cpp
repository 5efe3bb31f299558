// The ring of records in a data-store file, on files in a scratch folder:
// where each write lands under a limit (wrapping, reclaiming the newest
// record's slack, absorbing old records, cutting the end), the limits and
// user-area offsets that must be refused, reopening, damaged ring headers,
// and another process reading the ring while its writer holds it.
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <string>
#include <vector>
#include "process_runner.h"
#include "ring_support.h"
#include "scratch_folder.h"
#include "threads.h"

namespace {

using namespace dvLib;
using namespace datastore_support;
using namespace ring_support;
using Header = CDataStore::RecordHeader;

class SharedRing : public testing::Test {
protected:
    SharedRing() : m_scratch(L"dvSharedRing") {}
    std::wstring Path(const wchar_t* name = L"ring.dvs") const { return m_scratch.Path(name); }

    static ULONGLONG Write(CSharedCircularBuffer& ring, const Bytes& data) {
        ULONGLONG offset = 0;
        EXPECT_TRUE(ring.Write(data.data(), (DWORD)data.size(), offset)) << ring.GetLastError();
        return offset;
    }
    static std::vector<Entry> OldestFirst(CSharedCircularBuffer& ring) {
        std::vector<Entry> entries;
        EXPECT_TRUE(WalkOldestFirst(ring, entries)) << ring.GetLastError();
        return entries;
    }
    // The ring header as the file holds it.
    void ExpectRingHeaderInFile(ULONGLONG nextWrite, ULONGLONG newest) {
        ULONGLONG n = 0, w = 0;
        RingHeaderIn(ReadAll(Path()), n, w);
        EXPECT_EQ(nextWrite, n);
        EXPECT_EQ(newest, w);
    }

    testing_support::ScratchFolder m_scratch;
};

// With a 16-byte user area the fixed area is 32 bytes and the first record
// stands at 64. Records of 100 bytes under a limit of 300: the second one
// would end at 344, so it replaces the first.
TEST_F(SharedRing, WrapsUnderItsLimitAndGrowsWithoutOne) {
    Ring ring;
    ASSERT_TRUE(ring.Open(Path().c_str(), TRUE, 16, 300));
    EXPECT_EQ(16u, ring.GetUserAreaSize());
    EXPECT_EQ(32u, ring.GetFixedAreaSize());
    EXPECT_EQ(300u, ring.GetMaxSize());
    EXPECT_TRUE(OldestFirst(ring).empty());

    EXPECT_EQ(64u, Write(ring, Pattern(100, 1)));
    EXPECT_EQ(204u, ring.GetFileSize());
    ExpectRingHeaderInFile(204, 64);
    EXPECT_EQ(64u, Write(ring, Pattern(100, 2)));
    EXPECT_EQ(204u, ring.GetFileSize());
    ExpectRingHeaderInFile(204, 64);
    EXPECT_EQ((std::vector<Entry>{{64, Pattern(100, 2)}}), OldestFirst(ring));

    // No limit: an append-only store whose next write is the file's end.
    ASSERT_TRUE(ring.SetMaxSize(0));
    std::vector<Entry> expected = {{64, Pattern(100, 2)}};
    for (unsigned i = 3; i < 10; ++i) {
        const ULONGLONG end = ring.GetFileSize();
        const Bytes data = Pattern(i * 37, i);
        EXPECT_EQ(end, Write(ring, data));
        expected.push_back({end, data});
        ExpectRingHeaderInFile(ring.GetFileSize(), end);
    }
    EXPECT_EQ(expected, OldestFirst(ring));
    for (const Entry& e : expected) EXPECT_EQ(0u, HeaderAt(ring, e.offset).qwPrevious);
}

// One write after another under a limit of 400 (first record at 64), and
// what each leaves: where the record went, its allocated size, the file's
// size and next write position, and which writes the ring still holds.
TEST_F(SharedRing, EachWriteLandsWhereTheRingHasRoom) {
    struct Step {
        const char* what;
        DWORD length;
        ULONGLONG offset, allocated, fileSize, nextWrite;
        std::vector<unsigned> held; // write numbers, oldest first
    };
    const Step steps[] = {
        {"first record", 100, 64, 100, 204, 204, {1}},
        {"appended", 100, 204, 100, 344, 344, {1, 2}},
        {"wraps onto the first, keeping its slack", 20, 64, 100, 344, 204, {2, 3}},
        {"takes the newest record's slack, cuts the end", 150, 124, 150, 314, 314, {3, 4}},
        {"appended", 10, 314, 10, 364, 364, {3, 4, 5}},
        {"wraps and absorbs the record behind", 60, 64, 210, 364, 314, {5, 6}},
        {"wraps, dropping the end, and cuts its slack", 200, 64, 200, 304, 304, {7}},
        {"needs more than the file: appended at the first", 250, 64, 250, 354, 354, {8}},
        {"exactly the limit", 296, 64, 296, 400, 400, {9}},
    };
    Ring ring;
    ASSERT_TRUE(ring.Open(Path().c_str(), TRUE, 16, 400));
    std::vector<Bytes> written;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        written.push_back(Pattern(s.length, (unsigned)written.size() + 1));
        ASSERT_EQ(s.offset, Write(ring, written.back()));
        const Header h = HeaderAt(ring, s.offset);
        EXPECT_EQ(s.allocated, h.dwAllocated);
        EXPECT_EQ(s.length, h.dwUsed);
        EXPECT_EQ(s.fileSize, ring.GetFileSize());
        ExpectRingHeaderInFile(s.nextWrite, s.offset);
        std::vector<Entry> held = OldestFirst(ring);
        ASSERT_EQ(s.held.size(), held.size());
        for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(written[s.held[i] - 1], held[i].data) << "entry " << i;
        EXPECT_EQ(s.offset, held.back().offset);
    }
}

// A record must fit behind the fixed area with its header: limit >=
// fixed-area size + length + 72. Letting 40 bytes less through made every
// write wrap and end past the limit, over the record before it.
TEST_F(SharedRing, LimitMustHoldTheRecordWithItsHeader) {
    Ring ring;
    ASSERT_TRUE(ring.Open(Path().c_str(), TRUE, 16, 200));
    const Bytes empty = ReadAll(Path());
    ULONGLONG offset = 7;
    EXPECT_FALSE(ring.Write(Pattern(100, 1).data(), 100, offset));
    EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, ring.GetLastError());
    EXPECT_EQ(7u, offset);
    EXPECT_EQ(empty, ReadAll(Path()));

    EXPECT_EQ(64u, Write(ring, Pattern(96, 2)));
    EXPECT_EQ(200u, ring.GetFileSize());
    EXPECT_FALSE(ring.Write(Pattern(97, 3).data(), 97, offset));
    EXPECT_EQ(64u, Write(ring, Pattern(96, 4)));
    EXPECT_EQ(200u, ring.GetFileSize());
    EXPECT_EQ((std::vector<Entry>{{64, Pattern(96, 4)}}), OldestFirst(ring));
}

TEST_F(SharedRing, SetMaxSizeRefusesTooSmallAndEmptiesForSmaller) {
    struct Case {
        ULONGLONG limit;
        bool accepted, emptied;
    };
    // Fixed area 32: the smallest limit is 104. The ring holds 3 records
    // of 50 in a file of 334 bytes.
    const Case cases[] = {
        {103, false, false}, {104, true, true}, {333, true, true}, {334, true, false}, {0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit);
        Ring ring;
        ASSERT_TRUE(ring.Open(Path().c_str(), TRUE, 16, 1000));
        for (unsigned i = 0; i < 3; ++i) Write(ring, Pattern(50, i));
        ASSERT_EQ(334u, ring.GetFileSize());
        EXPECT_EQ(c.accepted, !!ring.SetMaxSize(c.limit));
        EXPECT_EQ(c.accepted ? c.limit : 1000u, ring.GetMaxSize());
        if (!c.accepted) {
            EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, ring.GetLastError());
        }
        EXPECT_EQ(c.emptied ? 64u : 334u, ring.GetFileSize());
        EXPECT_EQ(c.emptied ? 0u : 3u, OldestFirst(ring).size());
        if (c.emptied) ExpectRingHeaderInFile(64, 64);
        // The smallest limit takes no record at all: 1 byte needs 105.
        if (c.limit == 333) {
            EXPECT_EQ(64u, Write(ring, Pattern(20, 9)));
        }
    }
    // At the open too: a limit below the smallest fails with the store left
    // open, and one below the file's size empties the ring.
    Ring ring;
    EXPECT_FALSE(ring.Open(Path().c_str(), FALSE, 0, 103));
    EXPECT_TRUE(ring.IsOpen());
    EXPECT_EQ(334u, ring.GetFileSize());
    ASSERT_TRUE(ring.Open(Path().c_str(), FALSE, 0, 104));
    EXPECT_EQ(64u, ring.GetFileSize());
}

// A ring closed and reopened before every write ends byte for byte like
// one that stayed open: both offsets survive the reopen.
TEST_F(SharedRing, ReopeningKeepsBothOffsets) {
    const DWORD lengths[] = {100, 80, 120, 30, 200, 10, 10, 150, 60, 90, 250, 5, 40, 130};
    {
        Ring open, reopened;
        ASSERT_TRUE(open.Open(Path(L"open.dvs").c_str(), TRUE, 16, 600));
        ASSERT_TRUE(reopened.Open(Path().c_str(), TRUE, 16, 600));
        unsigned serial = 0;
        for (DWORD n : lengths) {
            ASSERT_TRUE(reopened.Close());
            ASSERT_TRUE(reopened.Open(Path().c_str(), FALSE, 0, 600));
            CSharedCircularBuffer::RingHeader a, b;
            ASSERT_TRUE(open.ReadRingHeader(a));
            ASSERT_TRUE(reopened.ReadRingHeader(b));
            if (serial) { // a new file keeps zeros until the first write or close
                EXPECT_EQ(a.qwNextWrite, b.qwNextWrite);
                EXPECT_EQ(a.qwNewestRecord, b.qwNewestRecord);
            }
            const Bytes data = Pattern(n, ++serial);
            EXPECT_EQ(Write(open, data), Write(reopened, data)) << "write " << serial;
        }
        EXPECT_EQ(OldestFirst(open), OldestFirst(reopened));
    }
    EXPECT_EQ(ReadAll(Path(L"open.dvs")), ReadAll(Path()));
}

TEST_F(SharedRing, UserAreaLiesBehindTheRingHeader) {
    Ring ring;
    ASSERT_TRUE(ring.Open(Path().c_str(), TRUE, 16, 0));
    Write(ring, Pattern(10, 1));
    ASSERT_TRUE(ring.WriteUserArea(0, "0123456789abcdef", 16));
    const Bytes before = ReadAll(Path());
    ExpectRingHeaderInFile(114, 64);
    EXPECT_EQ(Text("0123456789abcdef"), Bytes(before.begin() + 48, before.begin() + 64));

    struct Refused {
        DWORD offset, length;
    };
    // 0xFFFFFFF0 + 16 wraps to 0: the ring header's own offset.
    const Refused refused[] = {{0xFFFFFFF0, 16}, {0xFFFFFFFF, 1}, {0, 17}, {16, 1}, {4, 0}};
    char buffer[32] = {};
    for (const Refused& r : refused) {
        SCOPED_TRACE(testing::Message() << r.offset << "+" << r.length);
        EXPECT_FALSE(ring.WriteUserArea(r.offset, "ZZZZZZZZZZZZZZZZZZZZ", r.length));
        EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, ring.GetLastError());
        EXPECT_FALSE(ring.ReadUserArea(r.offset, buffer, r.length));
    }
    EXPECT_EQ(before, ReadAll(Path()));
    ASSERT_TRUE(ring.ReadUserArea(10, buffer, 6));
    EXPECT_EQ("abcdef", std::string(buffer, 6));

    // An existing file keeps its own user area, whatever the open asks.
    ASSERT_TRUE(ring.Close());
    ASSERT_TRUE(ring.Open(Path().c_str(), FALSE, 100, 0));
    EXPECT_EQ(16u, ring.GetUserAreaSize());
    ASSERT_TRUE(ring.ReadUserArea(0, buffer, 16));
    EXPECT_EQ("0123456789abcdef", std::string(buffer, 16));
    EXPECT_FALSE(ring.Open(Path().c_str(), TRUE, 0xFFFFFFF0, 0)) << "the fixed area's size would wrap";
    EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, ring.GetLastError());
}

TEST_F(SharedRing, RefusalsLeaveTheRingAsItWas) {
    Ring ring;
    ULONGLONG offset = 0;
    EXPECT_FALSE(ring.Write("x", 1, offset));
    EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, ring.GetLastError());
    EXPECT_FALSE(ring.Reset());
    EXPECT_EQ(0u, ring.GetUserAreaSize());

    ASSERT_TRUE(ring.Open(Path().c_str(), TRUE, 0, 0));
    Write(ring, Pattern(30, 1));
    EXPECT_FALSE(ring.Write(nullptr, 1, offset));
    EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, ring.GetLastError());
    EXPECT_FALSE(ring.Write("x", 0, offset));
    // A second writer is refused by the share mode, in this process too.
    Ring second;
    EXPECT_FALSE(second.Open(Path().c_str(), FALSE, 0, 0));
    EXPECT_EQ((DWORD)ERROR_SHARING_VIOLATION, second.GetLastError());
    ASSERT_TRUE(ring.Close());

    const Bytes closed = ReadAll(Path());
    ASSERT_TRUE(ring.Open(Path().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr, 0, 0));
    EXPECT_FALSE(ring.Write("x", 1, offset));
    EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, ring.GetLastError());
    EXPECT_FALSE(ring.Reset());
    EXPECT_EQ((std::vector<Entry>{{48, Pattern(30, 1)}}), OldestFirst(ring));
    ASSERT_TRUE(ring.Close());
    EXPECT_EQ(closed, ReadAll(Path()));
}

// Ring headers that a crash or another writer may leave: a file left by a
// crash keeps no fixed-area CRC, so only the ring's own checks stand
// between a bad header and the next write. A writer that died between its
// record and its ring header leaves offsets inside that record or past the
// end of a file whose length field is 0: the open finds the record written
// last and goes on behind it. A cleanly closed file never holds them.
TEST_F(SharedRing, OpenChecksTheRingHeader) {
    Bytes good;
    {
        Ring ring;
        ASSERT_TRUE(ring.Open(Path().c_str(), TRUE, 0, 0));
        for (unsigned i = 0; i < 3; ++i) Write(ring, Pattern(20, i)); // at 48, 108, 168; file 228
        ASSERT_TRUE(ring.Close());
        good = AsLeftByACrash(ReadAll(Path()));
    }
    struct Case {
        const char* what;
        ULONGLONG nextWrite, newest;
        bool opensAfterCrash, opensClosed;
        ULONGLONG writesAt; // after a crash
    };
    const Case cases[] = {
        {"as written", 228, 168, true, true, 228},
        {"wrapped", 108, 48, true, true, 108},
        {"never written", 0, 0, true, true, 48},
        {"next write inside a record", 110, 48, true, false, 168},
        {"newest inside a record", 228, 50, true, false, 228},
        {"next write past the end", 288, 168, true, false, 228},
        {"newest before the first record", 108, 40, false, false, 0},
    };
    for (const Case& c : cases) {
        for (bool closed : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.what << (closed ? ", closed cleanly" : ", after a crash"));
            Bytes file = good;
            Put(file, 32, c.nextWrite);
            Put(file, 40, c.newest);
            if (closed) Put(file, 0, MakeFileHeader(file.size(), 16, 0));
            ASSERT_TRUE(WriteAll(Path(), file));
            Ring ring;
            const bool opens = closed ? c.opensClosed : c.opensAfterCrash;
            ASSERT_EQ(opens, !!ring.Open(Path().c_str(), FALSE, 0, 0));
            if (!opens) {
                EXPECT_EQ((DWORD)ERROR_FILE_CORRUPT, ring.GetLastError());
                EXPECT_FALSE(ring.IsOpen());
                EXPECT_EQ(file, ReadAll(Path())) << "a refused file stays as it was";
                continue;
            }
            if (closed) continue;
            // A read-only open takes the file as it is.
            Ring reader;
            EXPECT_TRUE(reader.Open(Path().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr, 0, 0))
                << reader.GetLastError();
            // The next write goes where the header says, or behind the record
            // written last, or to the first record when it was never written.
            EXPECT_EQ(c.writesAt, Write(ring, Pattern(20, 7)));
        }
    }
    // A store whose fixed area cannot hold the ring header is no ring.
    {
        CDataStore plain(kFileId1, kFileId2, kRecordId1, kRecordId2);
        ASSERT_TRUE(plain.Open(Path().c_str(), TRUE, 8));
    }
    Ring ring;
    EXPECT_FALSE(ring.Open(Path().c_str(), FALSE, 0, 0));
    EXPECT_EQ((DWORD)ERROR_FILE_CORRUPT, ring.GetLastError());
}

// Only the record that ends at the next write position gives up its slack.
// A ring header written by hand may name a newest record elsewhere: taking
// that record's slack would put the new record over the one between.
TEST_F(SharedRing, SlackComesOnlyFromTheRecordBeforeTheWrite) {
    {
        Ring ring;
        ASSERT_TRUE(ring.Open(Path().c_str(), TRUE, 0, 0));
        for (unsigned i = 0; i < 3; ++i) Write(ring, Pattern(50, i)); // at 48, 138, 228; file 318
        ASSERT_TRUE(ring.SetMaxSize(318));
        EXPECT_EQ(48u, Write(ring, Pattern(10, 3))); // wraps: 40 bytes of slack at 48
        const CSharedCircularBuffer::RingHeader elsewhere = {228, 48};
        ASSERT_TRUE(ring.WriteRingHeader(elsewhere));
        ASSERT_TRUE(WriteAll(Path(L"crashed.dvs"), AsLeftByACrash(ReadAll(Path()))));
    }
    Ring ring;
    ASSERT_TRUE(ring.Open(Path(L"crashed.dvs").c_str(), FALSE, 0, 0)) << ring.GetLastError();
    EXPECT_EQ(228u, Write(ring, Pattern(60, 4)));
    EXPECT_EQ(50u, HeaderAt(ring, 48).dwAllocated);
    EXPECT_EQ(Pattern(50, 1), RecordBytes(ring, 138));
    ASSERT_TRUE(ring.Close());
    ASSERT_TRUE(ring.Open(Path(L"crashed.dvs").c_str(), FALSE, 0, 0)) << ring.GetLastError();
}

// The newest record and the next write position are followed by a record
// of 0xFFFFFFE0 bytes (a sparse file): the room for a 100-byte write would
// pass what an allocated size can say. The record is appended instead and
// the old records behind it go; the file stays a valid ring.
TEST_F(SharedRing, RoomNeverPassesThirtyTwoBits) {
    const Bytes ten = Pattern(10, 1);
    const DWORD crc = Crc32(ten.data(), 10);
    const ULONGLONG huge = 148, last = huge + 40 + 0xFFFFFFE0ull, size = last + 50;
    const std::vector<std::pair<ULONGLONG, Header>> headers = {
        {48, MakeRecordHeader(48, 0, 10, 10, crc)},
        {98, MakeRecordHeader(98, 0, 10, 10, crc)},
        {huge, MakeRecordHeader(huge, 0, 0xFFFFFFE0, 10, crc)},
        {last, MakeRecordHeader(last, 0, 10, 10, crc)},
    };
    {
        HANDLE h = CreateFileW(Path().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, h);
        auto put = [&](ULONGLONG offset, const void* bytes, DWORD n) {
            LARGE_INTEGER o;
            o.QuadPart = (LONGLONG)offset;
            DWORD done = 0;
            ASSERT_TRUE(SetFilePointerEx(h, o, nullptr, FILE_BEGIN) && WriteFile(h, bytes, n, &done, nullptr));
        };
        LARGE_INTEGER end;
        end.QuadPart = (LONGLONG)size;
        ASSERT_TRUE(SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && SetEndOfFile(h));
        const CDataStore::FileHeader fh = MakeFileHeader(0, 16, 0);
        put(0, &fh, sizeof fh);
        const ULONGLONG ring[2] = {98, 48};
        put(32, ring, sizeof ring);
        for (const auto& e : headers) {
            put(e.first, &e.second, sizeof e.second);
            put(e.first + 40, ten.data(), 10);
        }
        CloseHandle(h);
    }
    Ring ring;
    ASSERT_TRUE(ring.Open(Path().c_str(), FALSE, 0, 0)) << ring.GetLastError();
    EXPECT_EQ(98u, Write(ring, Pattern(100, 2)));
    EXPECT_EQ(238u, ring.GetFileSize());
    EXPECT_EQ(100u, HeaderAt(ring, 98).dwAllocated);
    EXPECT_EQ((std::vector<Entry>{{48, ten}, {98, Pattern(100, 2)}}), OldestFirst(ring));
    ASSERT_TRUE(ring.Close());
    ASSERT_TRUE(ring.Open(Path().c_str(), FALSE, 0, 0)) << ring.GetLastError();
}

// Another process opens the ring for reading, shared for reading and
// writing, while this one holds it for writing, and prints what it reads
// oldest first; later writes show up in its next reading.
TEST_F(SharedRing, AnotherProcessReadsTheLiveRing) {
    Ring ring;
    ASSERT_TRUE(ring.Open(Path().c_str(), TRUE, 8, 700));
    auto expected = [&]() {
        std::string text;
        for (const Entry& e : OldestFirst(ring))
            text += "record " + std::to_string(e.offset) + " " + Hex(e.data) + "\r\n";
        return text;
    };
    const std::wstring arguments = L"read \"" + Path() + L"\"";
    unsigned serial = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        for (int i = 0; i < 7; ++i) Write(ring, Pattern(40 + 23 * i, ++serial));
        std::string output;
        ASSERT_EQ(0, testing_support::RunProgram(L"probe_shared_ring.exe", arguments, output)) << output;
        EXPECT_EQ(expected() + "end\r\n", output);
    }
}

// A reader in another process that opened the ring before the writer went
// on reads the newest record the ring header names, though the record lies
// beyond the file's size when the reader opened it.
TEST_F(SharedRing, AnotherProcessReadsTheNewestRecordWrittenAfterItOpened) {
    Ring ring;
    ASSERT_TRUE(ring.Open(Path().c_str(), TRUE, 8, 0));
    Write(ring, Pattern(40, 1));
    const std::wstring out = Path(L"newest.txt");
    testing_support::RunningProgram reader(
        L"probe_shared_ring.exe", L"probe_shared_ring.exe follow \"" + Path() + L"\" \"" + out + L"\"");
    ASSERT_TRUE(reader.Ready()) << reader.Output();
    Write(ring, Pattern(70, 2));
    const ULONGLONG newest = Write(ring, Pattern(300, 3));
    EXPECT_EQ(0, reader.Finish());
    const Bytes said = ReadAll(out);
    EXPECT_EQ("record " + std::to_string(newest) + " " + Hex(Pattern(300, 3)), std::string(said.begin(), said.end()));
}

// A reader opens the ring read-only, shared for reading and writing, again
// and again while a writer with its own object writes as fast as it can
// (wrapping, taking slack, cutting the end). The open walks a file that
// changes under it; it must never take that for damage.
TEST_F(SharedRing, ReadOnlyOpensBesideALiveWriterAlwaysSucceed) {
    struct Shape {
        const char* what;
        ULONGLONG limit;
        DWORD largeEvery; // every nth record is 4-44 KB, the rest 8-3,008 bytes
    };
    const Shape shapes[] = {{"small records", 20000, 0}, {"large records", 400000, 3}};
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.what);
        Ring writer;
        ASSERT_TRUE(writer.Open(Path().c_str(), TRUE, 8, shape.limit));
        volatile LONG stop = 0;
        volatile LONG written = 0;
        DWORD writeError = 0;
        testing_threads::Thread thread([&] {
            std::mt19937 rng(7);
            for (unsigned i = 0; !stop; ++i) {
                const DWORD n = shape.largeEvery && rng() % shape.largeEvery == 0 ? 4096 + rng() % 40960
                                                                                   : 8 + rng() % 3001;
                ULONGLONG offset = 0;
                if (!writer.Write(Pattern(n, i).data(), n, offset)) {
                    writeError = writer.GetLastError();
                    return;
                }
                InterlockedIncrement(&written);
            }
        });
        while (written < 20 && !writeError) Sleep(0);
        std::map<DWORD, int> failures;
        for (int i = 0; i < 200; ++i) {
            Ring reader;
            if (!reader.Open(Path().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr, 0, 0))
                ++failures[reader.GetLastError()];
        }
        const LONG during = written;
        stop = 1;
        thread.Join(INFINITE);
        EXPECT_EQ(0u, writeError);
        for (const auto& f : failures) ADD_FAILURE() << f.second << " of 200 opens failed with " << f.first;
        // The reader only counts when the writer went on while it opened.
        EXPECT_LT(200, during) << "the writer hardly wrote";
        ASSERT_TRUE(writer.Close());
    }
}

} // namespace
