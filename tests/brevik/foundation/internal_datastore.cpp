// What a store derived from the record store builds on, inside the library:
// its own record hook, refusing a file, and placing a record whose data it
// writes itself (the protected placement is not exported).
#include <gtest/gtest.h>
#include <string.h>
#include <algorithm>
#include <vector>
#include "datastore_support.h"
#include "scratch_folder.h"
#include "write_killer.h"

namespace {

using namespace dvLib;
using namespace datastore_support;

Bytes Read(CDataStore& store, ULONGLONG offset) {
    CMemory m;
    if (!store.ReadRecord(offset, m)) return Bytes();
    return Bytes(m.GetData(), m.GetData() + m.GetSize());
}

ULONGLONG Add(CDataStore& store, const Bytes& data) {
    ULONGLONG offset = 0;
    EXPECT_TRUE(store.AddRecord(data.data(), (DWORD)data.size(), offset)) << store.GetLastError();
    return offset;
}

// What a derived store builds on: its own record hook, refusal of a file,
// and placing a record whose data it writes itself.
class CountingStore : public CDataStore {
public:
    CountingStore() : CDataStore(kFileId1, kFileId2, kRecordId1, kRecordId2) {}
    BOOL OnRecord(const RecordHeader& header, const void* data, DWORD length) override {
        ++(length ? used : free);
        if (data) bytes += length;
        return !refuse && CDataStore::OnRecord(header, data, length);
    }
    // A record of length bytes whose data goes in by a second write, as a
    // store that streams its data does it.
    ULONGLONG Place(const Bytes& data) {
        CScopedLock lock(&m_lock, INFINITE, FALSE);
        RecordHeader placed;
        if (!PlaceRecord(nullptr, (DWORD)data.size(), DataCrc(data.data(), (DWORD)data.size()), placed)) return 0;
        if (!m_file.WriteAt(placed.qwOffset + 40, data.data(), (DWORD)data.size())) return 0;
        return placed.qwOffset;
    }
    // A record placed with its data in the same call; 0 when refused.
    ULONGLONG PlaceWhole(const Bytes& data) {
        CScopedLock lock(&m_lock, INFINITE, FALSE);
        RecordHeader placed;
        if (!PlaceRecord(data.data(), (DWORD)data.size(), DataCrc(data.data(), (DWORD)data.size()), placed))
            return 0;
        return placed.qwOffset;
    }
    int used = 0, free = 0;
    ULONGLONG bytes = 0;
    bool refuse = false;
};

TEST(DerivedDataStore, SeesEveryRecordAndPlacesItsOwn) {
    testing_support::ScratchFolder scratch(L"dvDerivedStore");
    const std::wstring path = scratch.Path(L"store.dvs");
    ULONGLONG a, b;
    {
        CountingStore store;
        ASSERT_TRUE(store.Open(path.c_str(), TRUE, 0));
        a = Add(store, Pattern(100, 1));
        Add(store, Pattern(10, 2));
        b = Add(store, Pattern(30, 3));
        Add(store, Pattern(10, 4));
        ASSERT_TRUE(store.UpdateRecord(a, Pattern(20, 5).data(), 20));
        ASSERT_TRUE(store.DeleteRecord(b));
        // Into the slack of a (40 bytes), then into the free record b, then
        // at the end.
        EXPECT_EQ(a + 60, store.Place(Pattern(35, 6)));
        EXPECT_EQ(b, store.Place(Pattern(30, 7)));
        const ULONGLONG end = store.GetFileSize();
        EXPECT_EQ(end, store.Place(Pattern(300, 8)));
        EXPECT_EQ(Pattern(35, 6), Read(store, a + 60));
        EXPECT_EQ(Pattern(300, 8), Read(store, end));
        std::vector<CDataStore::RecordHeader> records;
        ASSERT_TRUE(Walk(store, records));
        ULONGLONG before = 0;
        for (const auto& h : records) {
            EXPECT_EQ(before, h.qwPrevious);
            before = h.qwOffset;
        }
        ASSERT_TRUE(store.Close());
    }
    CountingStore store;
    ASSERT_TRUE(store.Open(path.c_str(), FALSE, 0));
    EXPECT_EQ(6, store.used);
    EXPECT_EQ(0, store.free);
    EXPECT_EQ(20u + 10 + 35 + 30 + 10 + 300, store.bytes);
    ASSERT_TRUE(store.DeleteRecord(b));
    ASSERT_TRUE(store.Close());

    const Bytes file = ReadAll(path);
    CountingStore refusing;
    refusing.refuse = true;
    EXPECT_FALSE(refusing.Open(path.c_str(), FALSE, 0));
    EXPECT_EQ((DWORD)ERROR_FILE_CORRUPT, refusing.GetLastError()) << "a refusal without a code of its own";
    EXPECT_EQ(file, ReadAll(path));
}

// The used records' bytes of a closed store file, in file order; false when
// it does not open.
bool UsedRecords(const std::wstring& path, bool writable, std::vector<Bytes>& found,
                 std::vector<ULONGLONG>* unreadable = nullptr) {
    found.clear();
    if (unreadable) unreadable->clear();
    CountingStore store;
    const DWORD access = GENERIC_READ | (writable ? GENERIC_WRITE : 0);
    if (!store.Open(path.c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr, 0)) return false;
    std::vector<CDataStore::RecordHeader> records;
    if (!Walk(store, records)) return false;
    for (const auto& h : records) {
        if (!h.dwUsed) continue;
        const Bytes bytes = RecordBytes(store, h.qwOffset);
        if (bytes.empty() && unreadable)
            unreadable->push_back(h.qwOffset);
        else
            found.push_back(bytes);
    }
    return store.Close() != FALSE;
}

// A placement into a used record's slack writes the new record, then the
// used record's smaller header, then the follower's link. Whichever of
// these calls fails or lands short, the answer tells what the file holds
// (refused: absent, placed: there), and the next placement, guided by the
// free-space index, lands where the file shows it.
TEST(DerivedDataStore, APlacementThatFailsAtAnyCallAnswersWhatTheFileHolds) {
    using testing_support::WriteKiller;
    testing_support::ScratchFolder scratch(L"dvDerivedPlaceFail");
    const std::wstring path = scratch.Path(L"store.dvs");
    int points = 0, refused = 0;
    for (WriteKiller::Fault fault : {WriteKiller::Fail, WriteKiller::WriteShort}) {
        for (LONG nth = 1;; ++nth) {
            SCOPED_TRACE((fault == WriteKiller::Fail ? "failed call " : "short call ") + std::to_string(nth));
            std::vector<Bytes> expected = {Pattern(20, 3), Pattern(10, 2)};
            LONG hit = 0;
            {
                CountingStore store;
                ASSERT_TRUE(store.Open(path.c_str(), TRUE, 0));
                // a keeps 380 bytes of slack: room for a record with slack
                // of its own.
                ULONGLONG a = Add(store, Pattern(400, 1));
                Add(store, Pattern(10, 2));
                ASSERT_TRUE(store.UpdateRecord(a, Pattern(20, 3).data(), 20));
                ASSERT_TRUE(WriteKiller::Arm(fault, nth));
                const ULONGLONG first = store.PlaceWhole(Pattern(35, 4));
                hit = WriteKiller::Faults();
                WriteKiller::Disarm();
                if (first) expected.insert(expected.begin() + 1, Pattern(35, 4));
                else ++refused;
                const ULONGLONG second = store.PlaceWhole(Pattern(30, 5));
                ASSERT_NE(0u, second) << "the store stayed broken after one failed call";
                ASSERT_TRUE(store.Close());
            }
            std::vector<Bytes> found;
            for (bool writable : {false, true}) {
                SCOPED_TRACE(writable ? "writable" : "read-only");
                ASSERT_TRUE(UsedRecords(path, writable, found));
                // The second placement's place depends on the first; what
                // counts is that each answer holds.
                std::vector<Bytes> want = expected;
                want.push_back(Pattern(30, 5));
                std::sort(want.begin(), want.end());
                std::sort(found.begin(), found.end());
                EXPECT_EQ(want, found);
            }
            if (!hit) break;
            ++points;
        }
    }
    printf("placement into slack: %d failed or short calls, %d placements refused\n", points, refused);
}

// A write that fails, or is cut short, with every later call failing as
// well (a share that went away): the undo of the cut-short write fails too.
// Each change either holds or leaves its record old, or absent (a record
// rewritten in place and torn), and the file opens, read-only and writable,
// with every other record; whether the share comes back before the close
// or never does. The five shapes: the middle record b updated in place to
// the same and to a smaller size, grown (a new copy and the old one freed),
// deleted, and a new record placed into b's slack (b's header shrunk, the
// follower's link moved).
TEST(DerivedDataStore, AShortWriteWhoseUndoFailsTooLosesNoOtherRecord) {
    using testing_support::WriteKiller;
    testing_support::ScratchFolder scratch(L"dvDerivedUndoFails");
    const std::wstring path = scratch.Path(L"store.dvs");
    enum Shape { Same, Smaller, Grown, Deleted, IntoSlack };
    const char* names[] = {"update to the same size", "update to a smaller size", "growing update", "delete",
                           "placement into the slack"};
    int points = 0, refused = 0, absent = 0;
    for (WriteKiller::Fault fault : {WriteKiller::WriteShort, WriteKiller::Fail})
    for (bool comesBack : {true, false})
    for (Shape shape : {Same, Smaller, Grown, Deleted, IntoSlack}) {
        for (LONG nth = 1;; ++nth) {
            SCOPED_TRACE(std::string(names[shape]) + (fault == WriteKiller::Fail ? ", failed call " : ", short call ") +
                         std::to_string(nth) + (comesBack ? ", the share comes back" : ", the share stays away"));
            LONG hit = 0;
            bool done = false;
            ULONGLONG b = 0;
            {
                CountingStore store;
                ASSERT_TRUE(store.Open(path.c_str(), TRUE, 0));
                Add(store, Pattern(300, 1));
                b = Add(store, Pattern(1000, 2));
                Add(store, Pattern(300, 3));
                if (shape == IntoSlack) {
                    ASSERT_TRUE(store.UpdateRecord(b, Pattern(200, 2).data(), 200));
                }
                ASSERT_TRUE(WriteKiller::Arm(fault, nth));
                WriteKiller::AlsoFailNext(MAXLONG / 2);
                ULONGLONG changed = b;
                switch (shape) {
                case Same: done = store.UpdateRecord(changed, Pattern(1000, 9).data(), 1000) != FALSE; break;
                case Smaller: done = store.UpdateRecord(changed, Pattern(400, 9).data(), 400) != FALSE; break;
                case Grown: done = store.UpdateRecord(changed, Pattern(2000, 9).data(), 2000) != FALSE; break;
                case Deleted: done = store.DeleteRecord(b) != FALSE; break;
                case IntoSlack: done = store.PlaceWhole(Pattern(500, 9)) != 0; break;
                }
                hit = WriteKiller::Faults();
                // The close's own header write is not one of the points: a
                // torn file header is beyond what a single copy can survive.
                if (comesBack || !hit) WriteKiller::Disarm();
                store.Close();
                WriteKiller::Disarm();
            }
            for (const char* how : {"read-only", "writable", "read-only after the writable open"}) {
                SCOPED_TRACE(how);
                std::vector<Bytes> found;
                std::vector<ULONGLONG> unreadable;
                if (!UsedRecords(path, strcmp(how, "writable") == 0, found, &unreadable)) {
                    ADD_FAILURE() << "the file is refused";
                    ++refused;
                    continue;
                }
                // b torn by a rewrite in place: listed, its read refused
                // (its checksum fails), until a writable open frees it.
                for (ULONGLONG at : unreadable) EXPECT_TRUE(at == b && !done) << "record at " << at << " unreadable";
                std::vector<Bytes> want = {Pattern(300, 1), Pattern(300, 3)};
                const Bytes old = shape == IntoSlack ? Pattern(200, 2) : Pattern(1000, 2);
                const Bytes now = shape == Same ? Pattern(1000, 9)
                                  : shape == Smaller ? Pattern(400, 9)
                                  : shape == Grown ? Pattern(2000, 9)
                                  : shape == IntoSlack ? Pattern(500, 9)
                                                       : Bytes();
                if (shape == IntoSlack) {
                    want.push_back(old);
                    if (done) want.push_back(now);
                } else if (done) {
                    if (!now.empty()) want.push_back(now);
                } else if (std::find(found.begin(), found.end(), old) != found.end()) {
                    want.push_back(old);
                } else {
                    ++absent;
                }
                // A grown record's new copy that could not be taken back
                // while the share stayed away stays beside the old one, as
                // after a death between the two steps (both, never neither).
                if (shape == Grown && !done && !comesBack && std::find(found.begin(), found.end(), now) != found.end())
                    want.push_back(now);
                std::sort(want.begin(), want.end());
                std::sort(found.begin(), found.end());
                EXPECT_EQ(want, found);
            }
            if (!hit) break;
            ++points;
        }
    }
    printf("%d failed or short calls whose undo failed, %d opens refused, %d changed records absent\n", points,
           refused, absent);
}

// A growing update whose every later write fails for a while (the share
// went away, and comes back): whatever it left, the changes that follow
// (an add of the new copy's size, which could land on the space of a new
// copy left behind, and a delete) and a close and reopen keep every record
// that the calls reported written, and no second copy of the update.
TEST(DerivedDataStore, ChangesAfterAFailedGrowingUpdateKeepEveryRecord) {
    using testing_support::WriteKiller;
    testing_support::ScratchFolder scratch(L"dvDerivedOrphan");
    const std::wstring path = scratch.Path(L"store.dvs");
    for (WriteKiller::Fault fault : {WriteKiller::WriteShort, WriteKiller::Fail})
    for (LONG failing : {1L, 2L, 3L, 50L})
    for (LONG nth = 1;; ++nth) {
        SCOPED_TRACE(std::string(fault == WriteKiller::Fail ? "failed call " : "short call ") + std::to_string(nth) +
                     ", " + std::to_string(failing) + " calls failing");
        bool done = false;
        LONG hit = 0;
        std::vector<Bytes> want = {Pattern(300, 1), Pattern(300, 3)};
        {
            CountingStore store;
            ASSERT_TRUE(store.Open(path.c_str(), TRUE, 0));
            Add(store, Pattern(300, 1));
            ULONGLONG b = Add(store, Pattern(1000, 2));
            const ULONGLONG d = Add(store, Pattern(300, 3));
            Add(store, Pattern(100, 4));
            ASSERT_TRUE(WriteKiller::Arm(fault, nth));
            WriteKiller::AlsoFailNext(failing);
            done = store.UpdateRecord(b, Pattern(2000, 9).data(), 2000) != FALSE;
            hit = WriteKiller::Faults();
            WriteKiller::Disarm();
            // Whatever the update left, b names a record that reads whole.
            const Bytes atB = Read(store, b);
            EXPECT_TRUE(atB == (done ? Pattern(2000, 9) : Pattern(1000, 2)) || (!done && atB.empty()))
                << "the record at b reads " << atB.size() << " bytes";
            if (!atB.empty()) want.push_back(atB);
            const ULONGLONG e = Add(store, Pattern(2000, 7));
            EXPECT_EQ(Pattern(2000, 7), Read(store, e));
            want.push_back(Pattern(2000, 7));
            ASSERT_TRUE(store.DeleteRecord(d)) << store.GetLastError();
            want.erase(std::find(want.begin(), want.end(), Pattern(300, 3)));
            Add(store, Pattern(100, 4));
            want.push_back(Pattern(100, 4));
            want.push_back(Pattern(100, 4));
            EXPECT_TRUE(store.Close()) << store.GetLastError();
        }
        for (bool writable : {false, true}) {
            std::vector<Bytes> found;
            std::vector<ULONGLONG> unreadable;
            ASSERT_TRUE(UsedRecords(path, writable, found, &unreadable)) << (writable ? "writable" : "read-only");
            std::sort(want.begin(), want.end());
            std::sort(found.begin(), found.end());
            EXPECT_EQ(want.size(), found.size()) << (writable ? "writable" : "read-only");
            EXPECT_TRUE(want == found) << (writable ? "writable" : "read-only");
        }
        if (!hit) break;
    }
}

} // namespace
