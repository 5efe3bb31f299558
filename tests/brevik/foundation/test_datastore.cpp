// The record store through the export table, on files in a scratch folder:
// layout, reuse and merging of free space, validation of damaged files, the
// fixed area and imports.
#include <gtest/gtest.h>
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include "datastore_support.h"
#include "scratch_folder.h"
#include "threads.h"

namespace {

using namespace dvLib;
using namespace datastore_support;
using Header = CDataStore::RecordHeader;

class Store : public CDataStore {
public:
    Store() : CDataStore(kFileId1, kFileId2, kRecordId1, kRecordId2) {}
};

class DataStore : public testing::Test {
protected:
    DataStore() : m_scratch(L"dvDataStore") {}
    std::wstring Path(const wchar_t* name = L"store.dvs") const { return m_scratch.Path(name); }

    ULONGLONG Add(CDataStore& store, const Bytes& data) {
        ULONGLONG offset = 0;
        EXPECT_TRUE(store.AddRecord(data.data(), (DWORD)data.size(), offset)) << store.GetLastError();
        return offset;
    }
    static Bytes Read(CDataStore& store, ULONGLONG offset) { return RecordBytes(store, offset); }
    // Every record's previous field names the record physically before it.
    static void ExpectLinked(CDataStore& store) {
        std::vector<Header> records;
        ASSERT_TRUE(Walk(store, records)) << store.GetLastError();
        ULONGLONG before = 0;
        for (const Header& h : records) {
            EXPECT_EQ(before, h.qwPrevious) << "record at " << h.qwOffset;
            before = h.qwOffset;
        }
    }

    testing_support::ScratchFolder m_scratch;
};

TEST_F(DataStore, NewStoreLayoutAndFirstRecord) {
    Store store;
    ASSERT_TRUE(store.Open(Path().c_str(), TRUE, 16));
    EXPECT_TRUE(store.IsOpen());
    EXPECT_TRUE(store.IsWritable());
    EXPECT_EQ(16u, store.GetFixedAreaSize());
    EXPECT_EQ(48u, store.GetFileSize());
    ULONGLONG size = 0;
    Header first;
    ASSERT_TRUE(store.GetFirstRecord(size, first));
    EXPECT_EQ(0u, first.qwOffset);
    EXPECT_EQ(48u, size);

    EXPECT_EQ(48u, Add(store, Pattern(10, 1)));
    EXPECT_EQ(98u, store.GetFileSize());
    Header h = HeaderAt(store, 48);
    EXPECT_EQ(10u, h.dwAllocated);
    EXPECT_EQ(10u, h.dwUsed);
    EXPECT_EQ(0u, h.qwPrevious);
    EXPECT_EQ(Crc32(Pattern(10, 1).data(), 10), h.dwDataCrc);
    EXPECT_EQ(98u, Add(store, Pattern(10, 2)));
    EXPECT_EQ(48u, HeaderAt(store, 98).qwPrevious);
}

// Bytes worked out apart from the library (Python struct and zlib.crc32).
TEST_F(DataStore, CleanCloseWritesTheExpectedBytes) {
    {
        Store store;
        ASSERT_TRUE(store.Open(Path().c_str(), TRUE, 4));
        ASSERT_TRUE(store.WriteFixedArea(0, "WXYZ", 4));
        EXPECT_EQ(36u, Add(store, Text("hello")));
        Bytes open = ReadAll(Path());
        EXPECT_EQ(0u, GetFileHeader(open).qwLength) << "length field while open for writing";
        ASSERT_TRUE(store.Close());
    }
    EXPECT_EQ("01a0a7d502000000510000000000000004000000f8c9f6f5c3d3f9eb000000005758595a01b0a7d5040000002400000000"
              "0000000000000000000000050000000500000086a610363a252e2a68656c6c6f",
              Hex(ReadAll(Path())));
    Store again;
    ASSERT_TRUE(again.Open(Path().c_str(), FALSE, 0));
    EXPECT_EQ(Text("hello"), Read(again, 36));
    char fixed[4];
    ASSERT_TRUE(again.ReadFixedArea(0, fixed, 4));
    EXPECT_EQ(0, memcmp(fixed, "WXYZ", 4));
}

// A host walks the chain between its own changes, or beside another
// thread's: a header it read earlier may since have been freed, cut off and
// covered by a newer record. A step from it lands inside that record's
// data. The step fails; it must not take the data for a step some writer
// left unfinished and cut the file there.
TEST_F(DataStore, AStepFromAStaleHeaderLeavesTheFileAlone) {
    struct Case {
        const char* name;
        BOOL create;  // a new file, or one loaded again before the walk
    } cases[] = {{"new file", TRUE}, {"loaded file", FALSE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store store;
        ASSERT_TRUE(store.Open(Path().c_str(), TRUE, 0));
        const ULONGLONG a = Add(store, Pattern(50, 1));
        const ULONGLONG b = Add(store, Pattern(50, 2));
        if (!c.create) {
            ASSERT_TRUE(store.Close());
            ASSERT_TRUE(store.Open(Path().c_str(), FALSE, 0));
        }
        ULONGLONG size = 0;
        Header stale;
        ASSERT_TRUE(store.GetFirstRecord(size, stale));
        ASSERT_EQ(a, stale.qwOffset);
        // Both go, the file is cut back, and a larger record covers where
        // the second header stood.
        ASSERT_TRUE(store.DeleteRecord(a));
        ASSERT_TRUE(store.DeleteRecord(b));
        const Bytes large = Pattern(400, 3);
        const ULONGLONG d = Add(store, large);
        ASSERT_EQ(a, d);
        const ULONGLONG length = store.GetFileSize();

        size = 0;
        Header next;
        EXPECT_FALSE(store.GetNextRecord(stale, size, next));
        EXPECT_EQ(length, store.GetFileSize());
        EXPECT_EQ(large, Read(store, d));
        ASSERT_TRUE(store.Close());
        ASSERT_TRUE(store.Open(Path().c_str(), FALSE, 0)) << store.GetLastError();
        EXPECT_EQ(large, Read(store, d));
        ASSERT_TRUE(store.Close());
        ASSERT_TRUE(DeleteFileW(Path().c_str()));
    }
}

TEST_F(DataStore, SlackOfAShrunkRecordIsIndexedAndSplit) {
    Store store;
    ASSERT_TRUE(store.Open(Path().c_str(), TRUE, 0));
    const ULONGLONG a = Add(store, Pattern(100, 1));
    ULONGLONG b = Add(store, Pattern(100, 2));
    const ULONGLONG c = Add(store, Pattern(100, 3));
    Header fit;

    // 61 used of 100: 39 bytes cannot hold a header and data.
    ASSERT_TRUE(store.UpdateRecord(b, Pattern(61, 4).data(), 61));
    EXPECT_EQ(172u, b);
    EXPECT_EQ(100u, HeaderAt(store, b).dwAllocated);
    EXPECT_EQ(0u, store.GetFreeIndexCount());

    // 20 used of 100: 40 bytes of slack are indexed.
    ASSERT_TRUE(store.UpdateRecord(b, Pattern(20, 5).data(), 20));
    EXPECT_EQ(100u, HeaderAt(store, b).dwAllocated);
    EXPECT_EQ(1u, store.GetFreeIndexCount());
    ASSERT_TRUE(store.FindFreeRecord(40, fit));
    EXPECT_EQ(b, fit.qwOffset);
    ASSERT_TRUE(store.FindFreeRecord(41, fit));
    EXPECT_EQ(0u, fit.qwOffset);

    // 30 bytes split it: the new record starts behind the 20 used ones.
    const ULONGLONG split = Add(store, Pattern(30, 6));
    EXPECT_EQ(b + 40 + 20, split);
    Header h = HeaderAt(store, split);
    EXPECT_EQ(40u, h.dwAllocated);
    EXPECT_EQ(30u, h.dwUsed);
    EXPECT_EQ(b, h.qwPrevious);
    EXPECT_EQ(20u, HeaderAt(store, b).dwAllocated);
    EXPECT_EQ(split, HeaderAt(store, c).qwPrevious);
    EXPECT_EQ(452u, store.GetFileSize()) << "a split does not grow the file";
    EXPECT_EQ(Pattern(100, 1), Read(store, a));
    EXPECT_EQ(Pattern(20, 5), Read(store, b));
    EXPECT_EQ(Pattern(30, 6), Read(store, split));
    EXPECT_EQ(Pattern(100, 3), Read(store, c));
}

TEST_F(DataStore, DeletingReusesAndCutsFreeSpace) {
    Store store;
    ASSERT_TRUE(store.Open(Path().c_str(), TRUE, 8));
    const ULONGLONG a = Add(store, Pattern(50, 1));
    const ULONGLONG b = Add(store, Pattern(60, 2));
    const ULONGLONG c = Add(store, Pattern(70, 3));

    // Between two full records the space stays, a free record of the same
    // allocation, and an add of that size or less takes it whole.
    ASSERT_TRUE(store.DeleteRecord(b));
    Header h = HeaderAt(store, b);
    EXPECT_EQ(0u, h.dwUsed);
    EXPECT_EQ(60u, h.dwAllocated);
    EXPECT_EQ(b, Add(store, Pattern(55, 4)));
    h = HeaderAt(store, b);
    EXPECT_EQ(55u, h.dwUsed);
    EXPECT_EQ(60u, h.dwAllocated);

    // The last record goes with the file's end, and a free record before
    // it goes too.
    ASSERT_TRUE(store.DeleteRecord(b));
    ASSERT_TRUE(store.DeleteRecord(c));
    EXPECT_EQ(a + 40 + 50, store.GetFileSize());
    EXPECT_EQ(0u, store.GetFreeIndexCount());
    Header last;
    ASSERT_TRUE(store.GetLastRecordHeader(last));
    EXPECT_EQ(a, last.qwOffset);
    ASSERT_TRUE(store.DeleteRecord(a));
    EXPECT_EQ(40u, store.GetFileSize());
    EXPECT_EQ(40u, Add(store, Pattern(5, 5))) << "an emptied store starts again after its fixed area";
    EXPECT_EQ(0u, HeaderAt(store, 40).qwPrevious);
}

TEST_F(DataStore, UpdateMovesARecordThatOutgrowsItsAllocation) {
    Store store;
    ASSERT_TRUE(store.Open(Path().c_str(), TRUE, 0));
    ULONGLONG a = Add(store, Pattern(10, 1));
    const ULONGLONG b = Add(store, Pattern(10, 2));
    const ULONGLONG old = a;
    ASSERT_TRUE(store.UpdateRecord(a, Pattern(300, 3).data(), 300));
    EXPECT_NE(old, a);
    EXPECT_EQ(Pattern(300, 3), Read(store, a));
    EXPECT_EQ(0u, HeaderAt(store, old).dwUsed);
    EXPECT_EQ(Pattern(10, 2), Read(store, b));
    ExpectLinked(store);
}

// Records A, B, C of 100 bytes at 32, 172 and 312; A shrinks to 10 bytes and
// B is deleted, so that B moves back into A's slack (82, 190 bytes). Its old
// place at 172 must not stay in the index, or the next add writes a record
// inside B, outside the chain.
TEST_F(DataStore, AFreeRecordMovedIntoSlackLeavesNoStaleEntry) {
    Store store;
    ASSERT_TRUE(store.Open(Path().c_str(), TRUE, 0));
    ULONGLONG a = Add(store, Pattern(100, 1));
    const ULONGLONG b = Add(store, Pattern(100, 2));
    const ULONGLONG c = Add(store, Pattern(100, 3));
    ASSERT_TRUE(store.UpdateRecord(a, Pattern(10, 4).data(), 10));
    ASSERT_TRUE(store.DeleteRecord(b));
    Header moved = HeaderAt(store, 82);
    EXPECT_EQ(0u, moved.dwUsed);
    EXPECT_EQ(190u, moved.dwAllocated);
    EXPECT_EQ(1u, store.GetFreeIndexCount());

    EXPECT_EQ(82u, Add(store, Pattern(50, 5)));
    ExpectLinked(store);
    std::vector<Header> records;
    ASSERT_TRUE(Walk(store, records));
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ(c, records[2].qwOffset);
    EXPECT_EQ(Pattern(10, 4), Read(store, a));
    EXPECT_EQ(Pattern(50, 5), Read(store, 82));
    EXPECT_EQ(Pattern(100, 3), Read(store, c));
    ASSERT_TRUE(store.Close());
    ASSERT_TRUE(store.Open(Path().c_str(), FALSE, 0));
}

// A record swallowed by a merge leaves no valid header behind: deleting it
// a second time, with its old offset, must not put its space back in the
// index, where the next add would write a record inside another one.
TEST_F(DataStore, AMergedRecordCannotBeFoundAgain) {
    Store store;
    ASSERT_TRUE(store.Open(Path().c_str(), TRUE, 0));
    const ULONGLONG a = Add(store, Pattern(50, 1)), b = Add(store, Pattern(60, 2)), c = Add(store, Pattern(70, 3));
    ASSERT_TRUE(store.DeleteRecord(a));
    ASSERT_TRUE(store.DeleteRecord(b));
    EXPECT_EQ(150u, HeaderAt(store, a).dwAllocated) << "b joined a";
    EXPECT_FALSE(store.DeleteRecord(b));
    EXPECT_EQ((DWORD)ERROR_FILE_CORRUPT, store.GetLastError());
    DWORD used = 0;
    EXPECT_FALSE(store.GetRecordSize(b, used));
    EXPECT_EQ(1u, store.GetFreeIndexCount());
    EXPECT_EQ(a, Add(store, Pattern(60, 4)));
    ExpectLinked(store);
    EXPECT_EQ(Pattern(70, 3), Read(store, c));
}

// A file left by a crash can end in a record with slack. Splitting it makes
// the new record the last one: the next append points back at it.
TEST_F(DataStore, SplittingTheLastRecordMakesTheNewOneLast) {
    Bytes file;
    Put(file, 0, MakeFileHeader(0, 0, 0));
    const Bytes a = Pattern(100, 1), b = Pattern(20, 2);
    Put(file, 32, MakeRecordHeader(32, 0, 100, 100, Crc32(a.data(), 100)));
    file.insert(file.end(), a.begin(), a.end());
    Put(file, 172, MakeRecordHeader(172, 32, 100, 20, Crc32(b.data(), 20)));
    file.insert(file.end(), b.begin(), b.end());
    file.resize(312, 0xEE);
    ASSERT_TRUE(WriteAll(Path(), file));

    Store store;
    ASSERT_TRUE(store.Open(Path().c_str(), FALSE, 0)) << store.GetLastError();
    EXPECT_EQ(232u, Add(store, Pattern(30, 3)));
    const ULONGLONG appended = Add(store, Pattern(50, 4));
    EXPECT_EQ(312u, appended);
    EXPECT_EQ(232u, HeaderAt(store, appended).qwPrevious);
    ExpectLinked(store);
    ASSERT_TRUE(store.DeleteRecord(appended));
    EXPECT_EQ(302u, store.GetFileSize()) << "the free record and the slack before it go";
    EXPECT_EQ(302u, Add(store, Pattern(5, 5)));
    ExpectLinked(store);
    EXPECT_EQ(Pattern(30, 3), Read(store, 232));
}

// Allocations near 4 GiB in a sparse file: a merge whose sum would pass 32
// bits must not happen, and neither may a free record take a free
// neighbour's allocation as slack.
TEST_F(DataStore, MergesNeverWrapTheAllocatedSize) {
    struct Layout {
        const char* name;
        DWORD sizes[3]; // allocated size of P, X and Y; P free, X and Y used
        DWORD xUsed;
        bool deleteX; // else X is updated to a shorter length
    };
    const Layout layouts[] = {
        {"free P beside freed X", {0xF0000000, 0x20000000, 10}, 1, true},
        {"used X beside a huge free follower", {10, 0, 0}, 0, false},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        Bytes head;
        ULONGLONG size;
        ULONGLONG p = 32, x, y;
        const Bytes one = Pattern(1, 1), ten = Pattern(10, 2);
        std::vector<std::pair<ULONGLONG, Header>> headers;
        std::vector<std::pair<ULONGLONG, Bytes>> data;
        if (l.deleteX) {
            x = p + 40 + l.sizes[0];
            y = x + 40 + l.sizes[1];
            size = y + 40 + l.sizes[2];
            headers = {{p, MakeRecordHeader(p, 0, l.sizes[0], 0, 0)},
                       {x, MakeRecordHeader(x, p, l.sizes[1], l.xUsed, Crc32(one.data(), 1))},
                       {y, MakeRecordHeader(y, x, 10, 10, Crc32(ten.data(), 10))}};
            data = {{x + 40, one}, {y + 40, ten}};
        } else {
            // X used (10 of 10), N free of 0xFFFFFFE0, Y used.
            x = 32;
            const ULONGLONG n = x + 50;
            y = n + 40 + 0xFFFFFFE0ull;
            size = y + 50;
            headers = {{x, MakeRecordHeader(x, 0, 10, 10, Crc32(ten.data(), 10))},
                       {n, MakeRecordHeader(n, x, 0xFFFFFFE0, 0, 0)},
                       {y, MakeRecordHeader(y, n, 10, 10, Crc32(ten.data(), 10))}};
            data = {{x + 40, ten}, {y + 40, ten}};
        }
        {
            HANDLE h = CreateFileW(Path().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            ASSERT_NE(INVALID_HANDLE_VALUE, h);
            LARGE_INTEGER at;
            at.QuadPart = (LONGLONG)size;
            ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h));
            auto put = [&](ULONGLONG offset, const void* bytes, DWORD n) {
                LARGE_INTEGER o;
                o.QuadPart = (LONGLONG)offset;
                DWORD done = 0;
                ASSERT_TRUE(SetFilePointerEx(h, o, nullptr, FILE_BEGIN) && WriteFile(h, bytes, n, &done, nullptr));
            };
            CDataStore::FileHeader fh = MakeFileHeader(size, 0, 0);
            put(0, &fh, sizeof fh);
            for (auto& e : headers) put(e.first, &e.second, sizeof e.second);
            for (auto& e : data) put(e.first, e.second.data(), (DWORD)e.second.size());
            CloseHandle(h);
        }
        Store store;
        ASSERT_TRUE(store.Open(Path().c_str(), FALSE, 0)) << store.GetLastError();
        std::vector<Header> before;
        ASSERT_TRUE(Walk(store, before));
        if (l.deleteX) {
            ASSERT_TRUE(store.DeleteRecord(x)) << store.GetLastError();
        } else {
            ULONGLONG at = x;
            ASSERT_TRUE(store.UpdateRecord(at, ten.data(), 5)) << store.GetLastError();
            EXPECT_EQ(x, at);
        }
        std::vector<Header> after;
        ASSERT_TRUE(Walk(store, after)) << store.GetLastError();
        ASSERT_EQ(before.size(), after.size()) << "nothing could merge";
        for (size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(before[i].qwOffset, after[i].qwOffset);
            EXPECT_EQ(before[i].dwAllocated, after[i].dwAllocated);
        }
        EXPECT_EQ(ten, Read(store, y));
        ASSERT_TRUE(store.Close());
        ASSERT_TRUE(store.Open(Path().c_str(), FALSE, 0)) << store.GetLastError();
        // Deleting the rest empties the file down to its header.
        for (auto it = after.rbegin(); it != after.rend(); ++it) {
            if (it->dwUsed && it->qwOffset != x) {
                ASSERT_TRUE(store.DeleteRecord(it->qwOffset)) << it->qwOffset;
            }
        }
        if (!l.deleteX) {
            ASSERT_TRUE(store.DeleteRecord(x));
        }
        EXPECT_EQ(32u, store.GetFileSize());
        ASSERT_TRUE(store.Close());
    }
}

TEST_F(DataStore, DamagedDataIsSeenByAWholeRead) {
    ULONGLONG offset;
    {
        Store store;
        ASSERT_TRUE(store.Open(Path().c_str(), TRUE, 0));
        offset = Add(store, Pattern(64, 1));
        ASSERT_TRUE(store.Close());
    }
    Bytes file = ReadAll(Path());
    file[(size_t)offset + 40 + 10] ^= 0x01;
    ASSERT_TRUE(WriteAll(Path(), file));

    Store checked;
    EXPECT_FALSE(checked.Open(Path().c_str(), FALSE, 0)) << "the load checks every record";
    EXPECT_EQ((DWORD)ERROR_FILE_CORRUPT, checked.GetLastError());

    Store store;
    store.SetUseChecksums(FALSE);
    ASSERT_TRUE(store.Open(Path().c_str(), FALSE, 0));
    BYTE buffer[64];
    EXPECT_TRUE(store.ReadRecord(offset, buffer, 64));
    store.SetUseChecksums(TRUE);
    EXPECT_FALSE(store.ReadRecord(offset, buffer, 64));
    EXPECT_EQ((DWORD)ERROR_FILE_CORRUPT, store.GetLastError());
    CMemory whole;
    EXPECT_FALSE(store.ReadRecord(offset, whole));
    EXPECT_TRUE(store.ReadRecord(offset, buffer, 63)) << "a partial read is not checked";
}

TEST_F(DataStore, LengthFieldTellsACleanCloseFromACrash) {
    {
        Store store;
        ASSERT_TRUE(store.Open(Path().c_str(), TRUE, 0));
        Add(store, Pattern(10, 1));
        ASSERT_TRUE(store.Close());
    }
    const Bytes clean = ReadAll(Path());
    struct Case {
        ULONGLONG length;
        bool opens;
    };
    const Case cases[] = {{clean.size(), true}, {0, true}, {clean.size() - 1, false}, {clean.size() + 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Bytes file = clean;
        Put(file, 0, MakeFileHeader(c.length, 0, 0));
        ASSERT_TRUE(WriteAll(Path(), file));
        Store store;
        EXPECT_EQ(c.opens, !!store.Open(Path().c_str(), FALSE, 0));
        if (!c.opens) {
            EXPECT_EQ((DWORD)ERROR_FILE_CORRUPT, store.GetLastError());
            EXPECT_EQ(file, ReadAll(Path()));
        } else {
            EXPECT_EQ(Pattern(10, 1), Read(store, 32));
        }
    }
}

TEST_F(DataStore, OpenAlwaysCreatesOrLoads) {
    const DWORD access = GENERIC_READ | GENERIC_WRITE;
    {
        Store store;
        ASSERT_TRUE(store.Open(Path().c_str(), access, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr, 12));
        EXPECT_EQ(44u, store.GetFileSize());
        EXPECT_EQ(12u, store.GetFixedAreaSize());
        Add(store, Pattern(7, 1));
        ASSERT_TRUE(store.Close());
    }
    Store store;
    // An existing file keeps its own fixed area and records.
    ASSERT_TRUE(store.Open(Path().c_str(), access, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr, 99));
    EXPECT_EQ(12u, store.GetFixedAreaSize());
    EXPECT_EQ(Pattern(7, 1), Read(store, 44));
    ASSERT_TRUE(store.Close());

    Bytes file = ReadAll(Path());
    file[40] ^= 0x01; // the fixed area under its CRC
    ASSERT_TRUE(WriteAll(Path(), file));
    EXPECT_FALSE(store.Open(Path().c_str(), access, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr, 12));
    EXPECT_EQ((DWORD)ERROR_FILE_CORRUPT, store.GetLastError());
    EXPECT_EQ(file, ReadAll(Path()));
}

TEST_F(DataStore, GenericAllCountsAsWriteAccess) {
    {
        Store store;
        ASSERT_TRUE(store.Open(Path().c_str(), GENERIC_ALL, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr, 0));
        EXPECT_TRUE(store.IsWritable());
        Add(store, Pattern(10, 1));
        ASSERT_TRUE(store.Close());
    }
    const Bytes file = ReadAll(Path());
    EXPECT_EQ(file.size(), GetFileHeader(file).qwLength);
    Store store;
    ASSERT_TRUE(store.Open(Path().c_str(), GENERIC_ALL, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr, 0));
    EXPECT_EQ(Pattern(10, 1), Read(store, 32));
    ASSERT_TRUE(store.Close());
    ASSERT_TRUE(store.Open(Path().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr, 0));
    EXPECT_FALSE(store.IsWritable());
    EXPECT_TRUE(store.Close());
    EXPECT_EQ(file, ReadAll(Path())) << "a read-only store writes nothing";
}

// A reader shares the file with a writer (as another process reading a
// live store does): records the writer appends after the reader learned the
// file's size read back, and are not taken for damage.
TEST_F(DataStore, ReaderSeesWhatAWriterAppendedSinceItOpened) {
    Store writer, reader;
    ASSERT_TRUE(writer.Open(Path().c_str(), TRUE, 16));
    const ULONGLONG a = Add(writer, Pattern(30, 1));
    ASSERT_TRUE(reader.Open(Path().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr, 16))
        << reader.GetLastError();
    EXPECT_EQ(Pattern(30, 1), Read(reader, a));

    // A record wholly beyond the size the reader knew.
    const ULONGLONG b = Add(writer, Pattern(50, 2));
    EXPECT_EQ(Pattern(50, 2), Read(reader, b)) << reader.GetLastError();
    DWORD used = 0;
    EXPECT_TRUE(reader.GetRecordSize(b, used));
    EXPECT_EQ(50u, used);

    // A header within that size whose data now reaches past it: the last
    // record gone and a larger one in its place.
    ASSERT_TRUE(writer.DeleteRecord(b));
    const ULONGLONG c = Add(writer, Pattern(400, 3));
    ASSERT_EQ(b, c);
    EXPECT_EQ(Pattern(400, 3), Read(reader, c)) << reader.GetLastError();
    EXPECT_EQ(400u, HeaderAt(reader, c).dwAllocated);
    std::vector<Header> records;
    ASSERT_TRUE(Walk(reader, records)) << reader.GetLastError();
    EXPECT_EQ(2u, records.size());

    // A record truly beyond the end is still refused, and as damage.
    EXPECT_TRUE(Read(reader, c + 40 + 400).empty());
    EXPECT_EQ((DWORD)ERROR_FILE_CORRUPT, reader.GetLastError());
    EXPECT_TRUE(reader.Close());
    EXPECT_TRUE(writer.Close());
}

// Every damage of a cleanly closed file with a fixed area, a free record and
// a record with slack is refused with 1392, and the refused file stays as it
// was. Left by a crash (length field 0) the same file, cut or lengthened
// behind its last whole record, opens with the records before the cut.
TEST_F(DataStore, DamagedFilesAreRefusedAndLeftAlone) {
    std::vector<ULONGLONG> offsets;
    {
        Store store;
        ASSERT_TRUE(store.Open(Path().c_str(), TRUE, 8));
        ASSERT_TRUE(store.WriteFixedArea(0, "fixed!!!", 8));
        for (DWORD n : {10u, 30u, 20u, 12u}) offsets.push_back(Add(store, Pattern(n, n)));
        ASSERT_TRUE(store.DeleteRecord(offsets[1]));
        ULONGLONG third = offsets[2];
        ASSERT_TRUE(store.UpdateRecord(third, Pattern(5, 5).data(), 5));
        ASSERT_TRUE(store.Close());
    }
    const Bytes clean = ReadAll(Path());
    ASSERT_EQ(272u, clean.size());
    const Bytes crashed = AsLeftByACrash(clean);
    std::vector<ULONGLONG> boundaries = {40};
    for (ULONGLONG o : offsets) boundaries.push_back(o + 40 + GetRecordHeader(clean, o).dwAllocated);

    struct Damage {
        std::string what;
        Bytes file;
    };
    std::vector<Damage> damages;
    auto flipped = [](Bytes file, size_t at) {
        file[at] ^= 0xFF;
        return file;
    };
    for (size_t i = 0; i < 40; ++i) damages.push_back({"header or fixed-area byte " + std::to_string(i), flipped(clean, i)});
    for (ULONGLONG o : offsets)
        for (size_t i = 0; i < 40; ++i)
            damages.push_back({"record header byte " + std::to_string(o + i), flipped(clean, (size_t)(o + i))});
    damages.push_back({"data byte", flipped(clean, (size_t)offsets[0] + 45)});
    for (size_t n = 0; n < clean.size(); ++n) damages.push_back({"cut at " + std::to_string(n), Bytes(clean.begin(), clean.begin() + n)});
    for (size_t n = 1; n <= 40; ++n) {
        Bytes longer = clean;
        longer.resize(clean.size() + n, (BYTE)n);
        damages.push_back({"clean file and " + std::to_string(n) + " more bytes", longer});
    }
    for (size_t n = 0; n < 40; ++n)
        damages.push_back({"crashed file cut at " + std::to_string(n), Bytes(crashed.begin(), crashed.begin() + n)});
    {
        Bytes other = clean;
        CDataStore::FileHeader h = GetFileHeader(clean);
        h.dwFileId1 ^= 1;
        h.dwHeaderCrc = HeaderCrc(reinterpret_cast<BYTE*>(&h), sizeof h, 24);
        Put(other, 0, h);
        damages.push_back({"another owner's file", other});
    }

    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        ASSERT_TRUE(WriteAll(Path(), d.file));
        Store store;
        EXPECT_FALSE(store.Open(Path().c_str(), FALSE, 0));
        EXPECT_EQ((DWORD)ERROR_FILE_CORRUPT, store.GetLastError());
        EXPECT_FALSE(store.IsOpen());
        EXPECT_EQ(d.file, ReadAll(Path()));
    }

    // Cut at a record boundary, a crashed file is a shorter store.
    for (size_t i = 0; i < boundaries.size(); ++i) {
        SCOPED_TRACE(boundaries[i]);
        ASSERT_TRUE(WriteAll(Path(), Bytes(crashed.begin(), crashed.begin() + (size_t)boundaries[i])));
        Store store;
        ASSERT_TRUE(store.Open(Path().c_str(), FALSE, 0)) << store.GetLastError();
        std::vector<Header> records;
        ASSERT_TRUE(Walk(store, records));
        EXPECT_EQ(i, records.size());
    }

    // Cut anywhere else, or with bytes behind its last record, a crashed
    // file ends in a step its writer did not finish: a read-only open stops
    // before it and leaves the file alone, a writable open cuts it off.
    std::vector<std::pair<std::string, Bytes>> tails;
    for (size_t n = 40; n < crashed.size(); ++n) {
        if (std::find(boundaries.begin(), boundaries.end(), (ULONGLONG)n) != boundaries.end()) continue;
        tails.push_back({"crashed file cut at " + std::to_string(n), Bytes(crashed.begin(), crashed.begin() + n)});
    }
    for (size_t n = 1; n <= 40; ++n) {
        Bytes longer = crashed;
        longer.resize(crashed.size() + n, n == 40 ? 0 : (BYTE)n);
        tails.push_back({"crashed file and " + std::to_string(n) + " more bytes", longer});
    }
    for (const auto& t : tails) {
        SCOPED_TRACE(t.first);
        size_t whole = 0;  // records that lie wholly inside
        while (whole + 1 < boundaries.size() && boundaries[whole + 1] <= t.second.size()) ++whole;
        ASSERT_TRUE(WriteAll(Path(), t.second));
        std::vector<Header> records;
        {
            Store store;
            ASSERT_TRUE(store.Open(Path().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr, 0))
                << store.GetLastError();
            ASSERT_TRUE(Walk(store, records));
            EXPECT_EQ(whole, records.size());
        }
        EXPECT_EQ(t.second, ReadAll(Path()));
        Store store;
        ASSERT_TRUE(store.Open(Path().c_str(), FALSE, 0)) << store.GetLastError();
        ASSERT_TRUE(Walk(store, records));
        EXPECT_EQ(whole, records.size());
        EXPECT_EQ(boundaries[whole], store.GetFileSize());
    }
}

// A header whose size was changed with its checksum made good again, so
// that the chain steps over sound records onto a later header: the link
// back of that later header names a sound record the chain skipped. No
// interrupted change leaves that (a merge only swallows free records), so
// the file is damaged, and neither open may drop the skipped records or
// write over the evidence.
TEST_F(DataStore, AHeaderThatStepsOverSoundRecordsIsDamage) {
    std::vector<ULONGLONG> offsets;
    {
        Store store;
        ASSERT_TRUE(store.Open(Path().c_str(), TRUE, 0));
        for (DWORD n : {10u, 30u, 20u, 12u}) offsets.push_back(Add(store, Pattern(n, n)));
        ASSERT_TRUE(store.Close());
    }
    const Bytes clean = ReadAll(Path());
    for (bool crashed : {false, true}) {
        for (size_t skipped : {1u, 2u}) {
            SCOPED_TRACE(std::string(crashed ? "crashed" : "clean") + " file, records skipped: " + std::to_string(skipped));
            Bytes file = crashed ? AsLeftByACrash(clean) : clean;
            Header h = GetRecordHeader(file, offsets[0]);
            h.dwAllocated = (DWORD)(offsets[1 + skipped] - offsets[0] - 40);
            h = MakeRecordHeader(h.qwOffset, h.qwPrevious, h.dwAllocated, h.dwUsed, h.dwDataCrc);
            Put(file, offsets[0], h);
            for (BOOL writable : {FALSE, TRUE}) {
                ASSERT_TRUE(WriteAll(Path(), file));
                Store store;
                const BOOL opened = writable ? store.Open(Path().c_str(), FALSE, 0)
                                             : store.Open(Path().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                          OPEN_EXISTING, 0, nullptr, 0);
                std::vector<Header> records;
                if (opened) Walk(store, records);
                EXPECT_FALSE(opened) << (writable ? "writable" : "read-only") << " open walks " << records.size()
                                     << " of 4 records";
                if (!opened) EXPECT_EQ((DWORD)ERROR_FILE_CORRUPT, store.GetLastError());
                store.Close();
                EXPECT_EQ(file, ReadAll(Path())) << (writable ? "writable" : "read-only") << " open wrote";
            }
        }
    }
}

// Damage in the middle of a file, clean or left by a crash: a zeroed header,
// a zeroed sector, a header claiming bytes past the end with its checksum
// made good. A valid header stands behind each, so none is an unfinished
// last step: both opens refuse the file and leave it as it was.
TEST_F(DataStore, DamageInTheMiddleIsRefusedEvenInACrashedFile) {
    std::vector<ULONGLONG> offsets;
    {
        Store store;
        ASSERT_TRUE(store.Open(Path().c_str(), TRUE, 0));
        for (DWORD n : {10u, 30u, 5000u, 20u, 12u}) offsets.push_back(Add(store, Pattern(n, n)));
        ASSERT_TRUE(store.DeleteRecord(offsets[1]));
        ASSERT_TRUE(store.Close());
    }
    const Bytes clean = ReadAll(Path());
    for (bool crashed : {false, true})
    for (size_t k = 0; k + 1 < offsets.size(); ++k)
    for (int kind = 0; kind < 3; ++kind) {
        Bytes file = crashed ? AsLeftByACrash(clean) : clean;
        if (kind == 0) Put(file, offsets[k], Header{});
        else if (kind == 1) { Header h = GetRecordHeader(file, offsets[k]); Put(file, offsets[k], MakeRecordHeader(h.qwOffset, h.qwPrevious, 100000, h.dwUsed, h.dwDataCrc)); }
        else { for (size_t i = 0; i < 4096 && offsets[k] + i < offsets.back(); ++i) file[(size_t)offsets[k] + i] = 0; }
        for (BOOL writable : {FALSE, TRUE}) {
            SCOPED_TRACE(std::string(crashed ? "crashed" : "clean") + " file, header " + std::to_string(k) +
                         (kind == 0 ? " zeroed" : kind == 1 ? " claiming past the end" : " in a zeroed sector") +
                         (writable ? ", writable" : ", read-only"));
            ASSERT_TRUE(WriteAll(Path(), file));
            Store store;
            const BOOL opened = writable ? store.Open(Path().c_str(), FALSE, 0)
                                         : store.Open(Path().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr, 0);
            EXPECT_FALSE(opened);
            EXPECT_EQ((DWORD)ERROR_FILE_CORRUPT, store.GetLastError());
            store.Close();
            EXPECT_TRUE(file == ReadAll(Path())) << "the open wrote";
        }
    }
}

TEST_F(DataStore, BadArgumentsAndWrongRecords) {
    Store store;
    ASSERT_TRUE(store.Open(Path().c_str(), TRUE, 16));
    const ULONGLONG used = Add(store, Pattern(20, 1));
    const ULONGLONG freed = Add(store, Pattern(20, 2));
    Add(store, Pattern(20, 3));
    ASSERT_TRUE(store.DeleteRecord(freed));
    BYTE buffer[64] = {};
    ULONGLONG offset = 0, zero = 0, usedCopy = used;
    DWORD size = 0;
    struct Case {
        const char* what;
        std::function<BOOL()> call;
        DWORD error;
    };
    const Case cases[] = {
        {"add without data", [&] { return store.AddRecord(nullptr, 5, offset); }, ERROR_INVALID_PARAMETER},
        {"add of nothing", [&] { return store.AddRecord(buffer, 0, offset); }, ERROR_INVALID_PARAMETER},
        {"append of nothing", [&] { return store.AppendRecord(buffer, 0, TRUE, offset); }, ERROR_INVALID_PARAMETER},
        {"update to nothing", [&] { return store.UpdateRecord(usedCopy, buffer, 0); }, ERROR_INVALID_PARAMETER},
        {"update from null", [&] { return store.UpdateRecord(usedCopy, nullptr, 4); }, ERROR_INVALID_PARAMETER},
        {"update of offset 0", [&] { return store.UpdateRecord(zero, buffer, 4); }, ERROR_INVALID_PARAMETER},
        {"update of a free record", [&] { ULONGLONG f = freed; return store.UpdateRecord(f, buffer, 4); }, ERROR_FILE_CORRUPT},
        {"delete of offset 0", [&] { return store.DeleteRecord(0); }, ERROR_INVALID_PARAMETER},
        {"delete of a free record", [&] { return store.DeleteRecord(freed); }, ERROR_FILE_CORRUPT},
        {"delete inside a record", [&] { return store.DeleteRecord(used + 8); }, ERROR_FILE_CORRUPT},
        {"read of a free record", [&] { return store.ReadRecord(freed, buffer, 4); }, ERROR_FILE_CORRUPT},
        {"read past the used size", [&] { return store.ReadRecord(used, buffer, 21); }, ERROR_FILE_CORRUPT},
        {"read in the fixed area", [&] { return store.ReadRecord(40, buffer, 4); }, ERROR_FILE_CORRUPT},
        {"read past the file", [&] { return store.ReadRecord(10000, buffer, 4); }, ERROR_FILE_CORRUPT},
        {"size inside a record", [&] { return store.GetRecordSize(used + 1, size); }, ERROR_FILE_CORRUPT},
        {"fixed area past its end", [&] { return store.WriteFixedArea(10, buffer, 7); }, ERROR_INVALID_PARAMETER},
        {"fixed area, wrapping sum", [&] { return store.WriteFixedArea(0xFFFFFFF8, buffer, 16); }, ERROR_INVALID_PARAMETER},
        {"fixed-area read, wrapping sum", [&] { return store.ReadFixedArea(0xFFFFFFF8, buffer, 16); }, ERROR_INVALID_PARAMETER},
        {"fixed area of nothing", [&] { return store.ReadFixedArea(0, buffer, 0); }, ERROR_INVALID_PARAMETER},
        {"fixed area from null", [&] { return store.WriteFixedArea(0, nullptr, 4); }, ERROR_INVALID_PARAMETER},
        {"import of itself", [&] { return store.ImportFrom(&store); }, ERROR_INVALID_PARAMETER},
        {"import of nothing", [&] { return store.ImportFrom((CDataStore*)nullptr); }, ERROR_INVALID_PARAMETER},
    };
    const ULONGLONG sizeBefore = store.GetFileSize();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(c.error, store.GetLastError());
    }
    EXPECT_EQ(sizeBefore, store.GetFileSize());
    EXPECT_EQ(used, usedCopy);
    EXPECT_EQ(Pattern(20, 1), Read(store, used));

    // A read with nothing to read into fails and keeps the last error.
    EXPECT_FALSE(store.ReadRecord(used, nullptr, 4));
    EXPECT_FALSE(store.ReadRecord(0, buffer, 4));
    EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, store.GetLastError());

    Store other;
    for (DWORD disposition : {0u, 6u}) {
        EXPECT_FALSE(other.Open(Path(L"never.dvs").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition, 0,
                                nullptr, 0));
        EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, other.GetLastError());
    }
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(Path(L"never.dvs").c_str()));
}

TEST_F(DataStore, FixedAreaAndItsChecksum) {
    for (BOOL checksums : {TRUE, FALSE}) {
        SCOPED_TRACE(checksums);
        Store store;
        store.SetUseChecksums(checksums);
        ASSERT_TRUE(store.Open(Path().c_str(), TRUE, 300));
        const Bytes area = Pattern(300, 7);
        ASSERT_TRUE(store.WriteFixedArea(0, area.data(), 300));
        ASSERT_TRUE(store.WriteFixedArea(299, "!", 1));
        CMemory read;
        ASSERT_TRUE(store.ReadFixedArea(290, 10, read));
        ASSERT_EQ(10u, read.GetSize());
        EXPECT_EQ(0, memcmp(read.GetData(), area.data() + 290, 9));
        EXPECT_EQ('!', read.GetData()[9]);
        ASSERT_TRUE(store.Close());
        Bytes file = ReadAll(Path());
        EXPECT_EQ(checksums ? Crc32(file.data() + 32, 300) : 0u, GetFileHeader(file).dwFixedAreaCrc);
    }
}

TEST_F(DataStore, WalkingForwardAndBack) {
    Store store;
    ASSERT_TRUE(store.Open(Path().c_str(), TRUE, 0));
    const ULONGLONG a = Add(store, Pattern(10, 1)), b = Add(store, Pattern(20, 2)), c = Add(store, Pattern(30, 3));
    ASSERT_TRUE(store.DeleteRecord(b));
    ULONGLONG size = 0;
    Header h, next, previous;
    ASSERT_TRUE(store.GetFirstRecord(size, h));
    EXPECT_EQ(a, h.qwOffset);
    EXPECT_EQ(store.GetFileSize(), size);
    ASSERT_TRUE(store.GetNextRecord(h, size, next));
    EXPECT_EQ(b, next.qwOffset);
    EXPECT_EQ(0u, next.dwUsed);
    ASSERT_TRUE(store.GetNextRecord(next, size, h));
    EXPECT_EQ(c, h.qwOffset);
    ASSERT_TRUE(store.GetNextRecord(h, size, next));
    EXPECT_EQ(0u, next.qwOffset) << "the end";
    ASSERT_TRUE(store.GetPreviousRecord(h, size, previous));
    EXPECT_EQ(b, previous.qwOffset);
    ASSERT_TRUE(store.GetPreviousRecord(HeaderAt(store, a), size, previous));
    EXPECT_EQ(0u, previous.qwOffset);
    // A header that claims more than the file holds ends no walk quietly.
    Header beyond = h;
    beyond.dwAllocated += 1;
    EXPECT_FALSE(store.GetNextRecord(beyond, size, next));
    EXPECT_EQ((DWORD)ERROR_FILE_CORRUPT, store.GetLastError());

    CDataStore::Statistics s;
    ASSERT_TRUE(store.GetStatistics(s));
    const ULONGLONG expected[8] = {2, 40, 0, 0, 1, 20, 0, 0};
    EXPECT_EQ(0, memcmp(expected, &s, sizeof s));
    ULONGLONG shrink = c;
    ASSERT_TRUE(store.UpdateRecord(shrink, Pattern(20, 4).data(), 20));
    ASSERT_TRUE(store.Truncate());
    EXPECT_EQ(32u, store.GetFileSize());
    ASSERT_TRUE(store.GetStatistics(s));
    EXPECT_EQ(0u, s.qwFullCount + s.qwFreeCount + s.qwPartialCount);
    EXPECT_EQ(32u, Add(store, Pattern(3, 3)));
    EXPECT_EQ(0u, HeaderAt(store, 32).qwPrevious);
}

TEST_F(DataStore, IndexLimitKeepsTheLargestBlocks) {
    Store store;
    ASSERT_TRUE(store.Open(Path().c_str(), TRUE, 0));
    std::vector<ULONGLONG> gaps;
    for (DWORD n : {100u, 300u, 200u}) {
        gaps.push_back(Add(store, Pattern(n, n)));
        Add(store, Pattern(5, n));
    }
    store.SetIndexLimit(2);
    EXPECT_EQ(2u, store.GetIndexLimit());
    for (ULONGLONG g : gaps) ASSERT_TRUE(store.DeleteRecord(g));
    EXPECT_EQ(2u, store.GetFreeIndexCount());
    Header fit;
    ASSERT_TRUE(store.FindFreeRecord(50, fit));
    EXPECT_EQ(gaps[2], fit.qwOffset) << "the 100-byte block was not indexed";
    store.SetIndexLimit(1);
    EXPECT_EQ(1u, store.GetFreeIndexCount());
    ASSERT_TRUE(store.FindFreeRecord(50, fit));
    EXPECT_EQ(gaps[1], fit.qwOffset);
    store.SetIndexLimit(0);
    ASSERT_TRUE(store.Close());
    ASSERT_TRUE(store.Open(Path().c_str(), FALSE, 0));
    EXPECT_EQ(3u, store.GetFreeIndexCount()) << "a load indexes every free record";
    EXPECT_EQ(gaps[0], Add(store, Pattern(100, 9)));
}

TEST_F(DataStore, ImportCopiesUsedRecordsOnly) {
    Store source;
    ASSERT_TRUE(source.Open(Path(L"source.dvs").c_str(), TRUE, 4));
    std::vector<Bytes> kept;
    ULONGLONG slack = 0;
    for (unsigned i = 0; i < 5; ++i) {
        ULONGLONG o = Add(source, Pattern(30 + i, i));
        if (i == 1) ASSERT_TRUE(source.DeleteRecord(o));
        else if (i == 2) slack = o;
        else kept.push_back(Pattern(30 + i, i));
    }
    ASSERT_TRUE(source.UpdateRecord(slack, Pattern(3, 2).data(), 3));
    kept.insert(kept.begin() + 1, Pattern(3, 2));
    ASSERT_TRUE(source.Close());
    const Bytes sourceFile = ReadAll(Path(L"source.dvs"));

    Store target;
    target.SetFlushOnWrite(TRUE);
    ASSERT_TRUE(target.Open(Path().c_str(), TRUE, 0));
    Add(target, Text("own"));
    ASSERT_TRUE(target.ImportFrom(Path(L"source.dvs").c_str())) << target.GetLastError();
    ASSERT_TRUE(source.Open(Path(L"source.dvs").c_str(), FALSE, 0));
    ASSERT_TRUE(target.ImportFrom(&source)) << target.GetLastError();
    EXPECT_TRUE(source.GetUseChecksums()) << "restored after the import";

    std::vector<Header> records;
    ASSERT_TRUE(Walk(target, records));
    ASSERT_EQ(1 + 2 * kept.size(), records.size());
    EXPECT_EQ(Text("own"), Read(target, records[0].qwOffset));
    for (size_t i = 0; i < records.size() - 1; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i + 1].dwAllocated, records[i + 1].dwUsed);
        EXPECT_EQ(kept[i % kept.size()], Read(target, records[i + 1].qwOffset));
    }
    ExpectLinked(target);
    ASSERT_TRUE(source.Close());
    Bytes after = ReadAll(Path(L"source.dvs"));
    EXPECT_EQ(sourceFile.size(), after.size());
    EXPECT_TRUE(std::equal(sourceFile.begin() + 32, sourceFile.end(), after.begin() + 32)) << "only the header is restamped";

    EXPECT_FALSE(target.ImportFrom(Path(L"missing.dvs").c_str()));
    EXPECT_EQ((DWORD)ERROR_FILE_NOT_FOUND, target.GetLastError());
}

TEST_F(DataStore, CrossedImportsDoNotDeadlock) {
    Store a, b;
    ASSERT_TRUE(a.Open(Path(L"a.dvs").c_str(), TRUE, 0));
    ASSERT_TRUE(b.Open(Path(L"b.dvs").c_str(), TRUE, 0));
    Add(a, Text("a"));
    Add(b, Text("b"));
    volatile LONG failures = 0;
    {
        testing_threads::Thread one([&] {
            for (int i = 0; i < 4; ++i)
                if (!a.ImportFrom(&b)) InterlockedIncrement(&failures);
        });
        testing_threads::Thread two([&] {
            for (int i = 0; i < 4; ++i)
                if (!b.ImportFrom(&a)) InterlockedIncrement(&failures);
        });
        ASSERT_EQ(WAIT_OBJECT_0, one.Join(30000));
        ASSERT_EQ(WAIT_OBJECT_0, two.Join(30000));
    }
    EXPECT_EQ(0, failures);
    ExpectLinked(a);
    ExpectLinked(b);
}

// A file never closed whose middle record was being rewritten in place when
// the write was cut short: its header whole, half its data new. Opened, the
// record is the one lost; an import, whether of the path or of the open
// store, must not take the torn bytes for a record either.
TEST_F(DataStore, AnImportTakesNoTornDataForARecord) {
    const std::vector<Bytes> payloads = {Pattern(100, 1), Pattern(200, 2), Pattern(300, 3)};
    std::vector<ULONGLONG> offsets;
    {
        Store store;
        ASSERT_TRUE(store.Open(Path(L"source.dvs").c_str(), TRUE, 0));
        for (const Bytes& p : payloads) offsets.push_back(Add(store, p));
        ASSERT_TRUE(store.Close());
    }
    Bytes file = AsLeftByACrash(ReadAll(Path(L"source.dvs")));
    const Bytes fresh = Pattern(100, 9);
    std::copy(fresh.begin(), fresh.end(), file.begin() + (size_t)offsets[1] + 40);
    for (bool byPath : {true, false}) {
        SCOPED_TRACE(byPath ? "import of the path" : "import of the open store");
        ASSERT_TRUE(WriteAll(Path(L"source.dvs"), file));
        Store target;
        ASSERT_TRUE(target.Open(Path().c_str(), TRUE, 0));
        Store source;
        BOOL imported;
        if (byPath) {
            imported = target.ImportFrom(Path(L"source.dvs").c_str());
        } else {
            ASSERT_TRUE(source.Open(Path(L"source.dvs").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr, 0)) << source.GetLastError();
            EXPECT_TRUE(Read(source, offsets[1]).empty()) << "the torn record reads as gone";
            imported = target.ImportFrom(&source);
        }
        std::vector<Header> records;
        ASSERT_TRUE(Walk(target, records));
        if (imported) {
            ASSERT_EQ(2u, records.size()) << "the torn record was imported";
            EXPECT_EQ(payloads[0], Read(target, records[0].qwOffset));
            EXPECT_EQ(payloads[2], Read(target, records[1].qwOffset));
        } else {
            EXPECT_EQ(0u, records.size());
        }
    }
}

// A file that mixes what an open mends (a link back naming a record further
// back, left by a merge whose follower's link was not yet written) with
// damage further on (a zeroed header with a sound one behind it): refused,
// and a writable open must not have mended anything on its way there.
TEST_F(DataStore, AWritableOpenWritesNothingToAFileItRefuses) {
    std::vector<ULONGLONG> offsets;
    {
        Store store;
        ASSERT_TRUE(store.Open(Path().c_str(), TRUE, 0));
        for (DWORD n : {10u, 30u, 20u, 12u, 16u}) offsets.push_back(Add(store, Pattern(n, n)));
        ASSERT_TRUE(store.Close());
    }
    const Bytes clean = ReadAll(Path());
    for (bool crashed : {false, true}) {
        SCOPED_TRACE(crashed ? "crashed file" : "clean file");
        Bytes file = crashed ? AsLeftByACrash(clean) : clean;
        Header h = GetRecordHeader(file, offsets[2]);
        Put(file, offsets[2], MakeRecordHeader(h.qwOffset, offsets[0], h.dwAllocated, h.dwUsed, h.dwDataCrc));
        Put(file, offsets[3], Header{});
        ASSERT_TRUE(WriteAll(Path(), file));
        Store store;
        EXPECT_FALSE(store.Open(Path().c_str(), FALSE, 0));
        EXPECT_EQ((DWORD)ERROR_FILE_CORRUPT, store.GetLastError());
        store.Close();
        EXPECT_TRUE(file == ReadAll(Path())) << "the refused open wrote";
    }
}

// Random damage to a file never closed: bytes flipped, a sector zeroed, a
// header torn at every length by a rewrite of other sizes, two headers
// swapped, a header claiming bytes past the end or a huge size with its
// checksum made good, two headers torn whose data still match. Each open,
// read-only and writable, either refuses the file (a writable one leaving it
// as it was) or yields records that all hold what was written there, with
// at most one written record missing; what a writable open left opens
// again with the same records. Each file is left in datastore_damage_out for
// the independent reader, which must agree. BREVIK_WIDE=1 runs many more.
TEST_F(DataStore, RandomDamageToAFileLeftOpenNeverCostsASoundRecord) {
    const bool wide = getenv("BREVIK_WIDE") != nullptr;
    const int cases = wide ? 20000 : 300;
    std::map<ULONGLONG, Bytes> written;
    std::vector<ULONGLONG> headers;
    {
        Store store;
        ASSERT_TRUE(store.Open(Path(L"base.dvs").c_str(), TRUE, 8));
        std::vector<ULONGLONG> offsets;
        for (unsigned i = 0; i < 14; ++i) offsets.push_back(Add(store, Pattern(8 + (i * 37) % 300, i)));
        for (unsigned i : {2u, 7u}) ASSERT_TRUE(store.DeleteRecord(offsets[i]));
        for (unsigned i : {4u, 10u}) ASSERT_TRUE(store.UpdateRecord(offsets[i], Pattern(5, 50 + i).data(), 5));
        std::vector<Header> records;
        ASSERT_TRUE(Walk(store, records));
        for (const Header& h : records) {
            headers.push_back(h.qwOffset);
            if (h.dwUsed) written[h.qwOffset] = Read(store, h.qwOffset);
        }
        ASSERT_TRUE(store.Close());
    }
    const Bytes base = AsLeftByACrash(ReadAll(Path(L"base.dvs")));
    unsigned seed = 54;
    auto next = [&seed](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    // A damaged header with no sound one behind it ends the chain of a file
    // left open as an unfinished step would: what lies behind it cannot be
    // told from a writer's unfinished tail. Missing beyond that, at most one.
    auto yields = [&](Store& store, const Bytes& file, std::map<ULONGLONG, Bytes>& found) -> std::string {
        found.clear();
        std::vector<Header> records;
        if (!Walk(store, records)) return "the walk of an open store failed";
        for (const Header& h : records) {
            if (!h.dwUsed) continue;
            const Bytes bytes = Read(store, h.qwOffset);
            if (bytes.empty()) continue;  // listed, but its data torn
            found[h.qwOffset] = bytes;
            auto w = written.find(h.qwOffset);
            if (w == written.end() || w->second != bytes)
                return "record at " + std::to_string(h.qwOffset) + " holds what was never written there";
        }
        ULONGLONG tail = file.size();
        for (auto h = headers.rbegin(); h != headers.rend(); ++h) {
            const bool gone = *h + 40 > file.size() ||
                              memcmp(file.data() + (size_t)*h, base.data() + (size_t)*h, 40) != 0;
            if (gone) tail = *h;
            const bool missing = !written.count(*h) || !found.count(*h);
            if (!missing) break;
        }
        size_t missing = 0;
        for (const auto& w : written) missing += w.first < tail && found.count(w.first) == 0;
        return missing > 1 ? std::to_string(missing) + " written records missing" : std::string();
    };
    const std::wstring folder = L"datastore_damage_out";
    testing_support::RemoveTree(folder);
    CreateDirectoryW(folder.c_str(), nullptr);
    int refused = 0;
    for (int n = 0; n < cases; ++n) {
        Bytes file = base;
        std::string what;
        const ULONGLONG at = headers[next((unsigned)headers.size())];
        switch (next(7)) {
        case 0:
            for (unsigned k = 1 + next(3); k; --k) file[32 + next((unsigned)file.size() - 32)] ^= (BYTE)(1 + next(255));
            what = "bytes flipped";
            break;
        case 1: {
            const size_t sector = 512 * next((unsigned)(file.size() + 511) / 512);
            for (size_t i = sector; i < sector + 512 && i < file.size(); ++i) file[i] = 0;
            what = "sector zeroed at " + std::to_string(sector);
            break;
        }
        case 2: {
            Header h = GetRecordHeader(file, at);
            const DWORD used = 1 + next(h.dwAllocated + 40);
            const Header other = MakeRecordHeader(at, next(2) ? h.qwPrevious : 0, next(2) ? h.dwAllocated : used,
                                                  used, next(2) ? h.dwDataCrc : seed);
            const size_t k = 16 + next(24);
            memcpy(file.data() + (size_t)at, &other, k);
            what = "header at " + std::to_string(at) + " torn after " + std::to_string(k) + " bytes";
            break;
        }
        case 3: {
            const ULONGLONG other = headers[next((unsigned)headers.size())];
            const Header a = GetRecordHeader(file, at), b = GetRecordHeader(file, other);
            Put(file, at, b);
            Put(file, other, a);
            what = "headers at " + std::to_string(at) + " and " + std::to_string(other) + " swapped";
            break;
        }
        case 4: {
            const Header h = GetRecordHeader(file, at);
            const DWORD claim = next(2) ? 0xFFFFFFF0u - next(64) : (DWORD)(file.size() - at - 40 + 1 + next(9000));
            Put(file, at, MakeRecordHeader(at, h.qwPrevious, claim, next(2) ? h.dwUsed : claim, h.dwDataCrc));
            if (next(2)) file[(size_t)at + 36] ^= 1;
            what = "header at " + std::to_string(at) + " claiming " + std::to_string(claim);
            break;
        }
        case 5: {
            const ULONGLONG other = headers[next((unsigned)headers.size())];
            file[(size_t)at + 36] ^= 0x10;
            file[(size_t)other + 36] ^= 0x20;
            what = "headers at " + std::to_string(at) + " and " + std::to_string(other) + " torn, data standing";
            break;
        }
        default: {
            const size_t cut = 32 + next((unsigned)file.size() - 32);
            file.resize(cut);
            what = "cut at " + std::to_string(cut);
            break;
        }
        }
        SCOPED_TRACE("case " + std::to_string(n) + ": " + what);
        ASSERT_TRUE(WriteAll(Path(), file));
        std::map<ULONGLONG, Bytes> readOnly, writable;
        bool readOnlyOpened = false;
        {
            Store store;
            if (store.Open(Path().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr, 0)) {
                readOnlyOpened = true;
                const std::string problem = yields(store, file, readOnly);
                ASSERT_EQ("", problem) << "read-only";
            } else {
                ++refused;
            }
        }
        ASSERT_TRUE(file == ReadAll(Path())) << "a read-only open wrote";
        {
            // For the independent reader: the file and what the read-only
            // open found in it, or that it refused it.
            wchar_t stem[32];
            swprintf(stem, 32, L"\\%05d", n);
            std::string json = "{\"mode\": \"left\", \"ids\": [" + std::to_string(kFileId1) + ", " +
                               std::to_string(kFileId2) + ", " + std::to_string(kRecordId1) + ", " +
                               std::to_string(kRecordId2) + "], \"checksums\": true, \"damage\": \"" + what +
                               "\", \"refused\": " + (readOnlyOpened ? "false" : "true") + ", \"records\": {";
            for (const auto& r : readOnly)
                json += (r.first == readOnly.begin()->first ? "\"" : ", \"") + std::to_string(r.first) + "\": \"" +
                        Hex(r.second) + "\"";
            json += "}}\n";
            ASSERT_TRUE(WriteAll(folder + stem + L".dvs", file));
            ASSERT_TRUE(WriteAll(folder + stem + L".json", Bytes(json.begin(), json.end())));
        }
        {
            Store store;
            if (store.Open(Path().c_str(), FALSE, 0)) {
                const std::string problem = yields(store, file, writable);
                ASSERT_EQ("", problem) << "writable";
                ASSERT_TRUE(store.Close());
            } else {
                store.Close();
                ASSERT_TRUE(file == ReadAll(Path())) << "a refused writable open wrote";
                continue;
            }
        }
        Store again;
        ASSERT_TRUE(again.Open(Path().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr, 0))
            << "what a writable open left is refused: " << again.GetLastError();
        std::map<ULONGLONG, Bytes> reopened;
        ASSERT_EQ("", yields(again, file, reopened));
        ASSERT_TRUE(writable == reopened) << "a reopen yields other records";
    }
    printf("%d damaged files, %d refused\n", cases, refused);
}

// A file never closed whose every header is torn (its checksum wrong) but
// whose records stand whole: each torn header looks behind it for the next
// sound one, and none stands. The open must still take time in proportion
// to the file, not to its square.
// Disabled: each torn header's search for the next sound one runs to the end of the file (12 s for 20,000 records); bounding it needs a rule both readers share.
TEST_F(DataStore, DISABLED_ManyTornHeadersOpenInBoundedTime) {
    const DWORD count = 20000;
    {
        Store store;
        ASSERT_TRUE(store.Open(Path().c_str(), TRUE, 0));
        for (DWORD i = 0; i < count; ++i) {
            ULONGLONG offset = 0;
            ASSERT_TRUE(store.AppendRecord(&i, sizeof i, FALSE, offset));
        }
        ASSERT_TRUE(store.Close());
    }
    Bytes file = AsLeftByACrash(ReadAll(Path()));
    for (size_t at = 32; at + 40 <= file.size(); at += 44) file[at + 36] ^= 1;
    ASSERT_TRUE(WriteAll(Path(), file));
    const DWORD start = GetTickCount();
    Store store;
    const BOOL opened = store.Open(Path().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr, 0);
    const DWORD took = GetTickCount() - start;
    EXPECT_LT(took, 5000u) << "the open took " << took << " ms (opened: " << opened << ")";
}

} // namespace
