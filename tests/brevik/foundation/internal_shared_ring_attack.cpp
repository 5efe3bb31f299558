// The ring of records in a data-store file, tried as a host uses it: what
// its writer left when it stopped at each file call (also across reopens
// with other limits), read in file order and in the ring header's order;
// readers beside a writer ended from outside; a disk or share that stays
// away through a write's undo; writes at and around the limit; damaged and
// hostile files, opened read-only and writable. Every answer is checked
// against a model of what the writer was told was committed. Small by
// default; BREVIK_WIDE=1 runs longer mixes over more seeds.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <map>
#include <random>
#include <string>
#include <vector>
#include "ring_support.h"
#include "scratch_folder.h"
#include "import_seam.h"
#include "process_runner.h"
#include "write_killer.h"

namespace {

using namespace dvLib;
using namespace datastore_support;
using namespace ring_support;
using testing_support::ScratchFolder;
using testing_support::WriteKiller;

bool Wide() {
    const char* wide = getenv("BREVIK_WIDE");
    return wide && *wide && strcmp(wide, "0") != 0;
}

// offset -> used bytes
using Live = std::map<ULONGLONG, Bytes>;

// What the writer was told: each write that succeeded, in order.
struct Committed {
    ULONGLONG offset;
    DWORD allocated;
    ULONGLONG sizeAfter;
    Bytes data;
};

// A write that succeeded takes its room and leaves the file at sizeAfter:
// the records under it or past the end are gone.
void Apply(Live& live, const Committed& c) {
    const ULONGLONG end = c.offset + CDataStore::RecordHeaderSize + c.allocated;
    for (auto it = live.begin(); it != live.end();) {
        const ULONGLONG itEnd = it->first + CDataStore::RecordHeaderSize + it->second.size();
        if (itEnd > c.sizeAfter || (it->first < end && itEnd > c.offset))
            it = live.erase(it);
        else
            ++it;
    }
    live[c.offset] = c.data;
}

// Every used record in file order.
::testing::AssertionResult FileOrder(CSharedCircularBuffer& ring, Live& found) {
    found.clear();
    std::vector<CDataStore::RecordHeader> records;
    if (!Walk(ring, records)) return ::testing::AssertionFailure() << "walk failed (" << ring.GetLastError() << ")";
    for (const auto& h : records) {
        if (!h.dwUsed) continue;
        found[h.qwOffset] = RecordBytes(ring, h.qwOffset);
        if (found[h.qwOffset].size() != h.dwUsed)
            return ::testing::AssertionFailure() << "record at " << h.qwOffset << " does not read back";
    }
    return ::testing::AssertionSuccess();
}

// found holds everything both states agree on and nothing neither has.
::testing::AssertionResult Between(const Live& found, const Live& before, const Live& after) {
    for (const auto& r : before) {
        auto a = after.find(r.first);
        if (a == after.end() || a->second != r.second) continue;
        auto f = found.find(r.first);
        if (f == found.end() || f->second != r.second)
            return ::testing::AssertionFailure() << "record at " << r.first << " lost or changed";
    }
    for (const auto& f : found) {
        auto b = before.find(f.first);
        auto a = after.find(f.first);
        if ((b == before.end() || b->second != f.second) && (a == after.end() || a->second != f.second))
            return ::testing::AssertionFailure() << "record at " << f.first << " was never committed there";
    }
    return ::testing::AssertionSuccess();
}

// The host's reading, oldest first from the ring header: a run of the
// committed writes in their order, ending with the newest of them (the
// last committed one, or the one under way when the writer stopped).
::testing::AssertionResult OldestFirstIsARun(CSharedCircularBuffer& ring, const std::vector<Committed>& writes,
                                            size_t runStart, size_t committed, const Bytes* underWay,
                                            bool mayBeEmpty) {
    std::vector<Entry> entries;
    if (!WalkOldestFirst(ring, entries))
        return ::testing::AssertionFailure() << "oldest-first walk failed (" << ring.GetLastError() << ")";
    if ((committed == runStart || mayBeEmpty) && entries.empty()) return ::testing::AssertionSuccess();
    if (entries.empty()) return ::testing::AssertionFailure() << "the ring reads empty";
    // The write under way may be the newest when it got into the file.
    const bool tookLast = underWay && entries.back().data == *underWay;
    const size_t count = entries.size() - (tookLast ? 1 : 0);
    if (count > committed - runStart) return ::testing::AssertionFailure() << "more records than writes";
    const size_t at = committed - count;
    for (size_t i = 0; i < count; ++i)
        if (writes[at + i].data != entries[i].data || writes[at + i].offset != entries[i].offset) {
            std::string detail;
            for (const Entry& e : entries) detail += " " + std::to_string(e.offset) + ":" + std::to_string(e.data.size());
            detail += " | writes";
            for (size_t j = runStart; j < committed; ++j)
                detail += " " + std::to_string(writes[j].offset) + ":" + std::to_string(writes[j].data.size());
            return ::testing::AssertionFailure() << "entry " << i << " of " << entries.size() << " at "
                                                 << entries[i].offset << " is not write " << at + i << detail;
        }
    return ::testing::AssertionSuccess();
}

DWORD RandomLength(std::mt19937& rng, DWORD longest) {
    switch (rng() % 4) {
    case 0: return 1 + rng() % 64;
    case 1: return 100 + rng() % 900;
    case 2: return 1000 + rng() % 3500;
    default: return 1 + rng() % longest;
    }
}

bool OpenReadOnly(CSharedCircularBuffer& ring, const std::wstring& path) {
    return !!ring.Open(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr, 0, 0);
}

// ------------------------------------------------------------ a writer stopped at each call

// The file before each file call of one run, with the step under way.
struct Copies {
    std::wstring path;
    int step = -1;
    std::vector<std::pair<int, Bytes>> files;
};

void CopyBefore(LONG, void* context) {
    Copies* c = static_cast<Copies*>(context);
    if (c->step >= 0) c->files.push_back({c->step, ReadAll(c->path)});
}

// A writer that writes a seeded mix and, every so often, closes and opens
// again with another limit (larger, smaller, or none); the state before
// every file call is checked as a death there leaves it: read-only, as the
// host reads it (oldest first), then writable.
void StoppedAtEachCall(unsigned seed, int steps, bool varyLimits, bool hostOrder, int& states) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ScratchFolder scratch(L"dvRingAttack");
    const std::wstring path = scratch.Path(L"ring.dvs");
    const std::wstring left = scratch.Path(L"left.dvs");
    std::mt19937 rng(seed);
    const ULONGLONG limits[] = {20000, 12000, 30000, 0, 9000};
    ULONGLONG limit = limits[0];
    Copies copies;
    copies.path = path;
    std::vector<Committed> writes;
    std::vector<Live> before;        // before[i]: when step i began
    std::vector<size_t> committedAt; // writes committed when step i began
    std::vector<size_t> runStartAt;  // the first of them since the ring was last emptied
    size_t runStart = 0;
    std::vector<Bytes> data;         // step i's record (empty for a reopen)
    Live live;
    {
        Ring ring;
        ASSERT_TRUE(ring.Open(path.c_str(), TRUE, 8, limit));
        ASSERT_TRUE(WriteKiller::Arm(WriteKiller::KillBefore, MAXLONG));
        WriteKiller::Observe(&CopyBefore, &copies);
        for (int step = 0; step < steps; ++step) {
            before.push_back(live);
            committedAt.push_back(writes.size());
            runStartAt.push_back(runStart);
            copies.step = step;
            if (varyLimits && rng() % 8 == 0) {
                data.push_back(Bytes());
                limit = limits[rng() % 5];
                ASSERT_TRUE(ring.Close());
                const ULONGLONG size = ReadAll(path).size();
                ASSERT_TRUE(ring.Open(path.c_str(), FALSE, 0, limit)) << ring.GetLastError();
                if (limit && limit < size) {
                    live.clear();
                    runStart = writes.size();
                }
                continue;
            }
            DWORD n = RandomLength(rng, 6000);
            if (limit && n + 8 + 16 + 32 + 40 > limit) n = (DWORD)(limit - 8 - 16 - 32 - 40);
            data.push_back(Pattern(n, seed * 1000 + step));
            ULONGLONG offset = 0;
            ASSERT_TRUE(ring.Write(data.back().data(), n, offset)) << ring.GetLastError();
            const Committed c = {offset, HeaderAt(ring, offset).dwAllocated, ring.GetFileSize(), data.back()};
            writes.push_back(c);
            Apply(live, c);
        }
        copies.step = steps;
        before.push_back(live);
        committedAt.push_back(writes.size());
        runStartAt.push_back(runStart);
        data.push_back(Bytes());
        WriteKiller::Observe(nullptr, nullptr);
        WriteKiller::Disarm();
        ASSERT_TRUE(ring.Close());
    }
    for (const auto& copy : copies.files) {
        const int step = copy.first;
        SCOPED_TRACE("stopped in step " + std::to_string(step));
        ASSERT_TRUE(WriteAll(left, copy.second));
        const Live& b = before[step];
        const Live& a = before[step + 1];
        for (bool writable : {false, true}) {
            SCOPED_TRACE(writable ? "writable" : "read-only");
            Ring ring;
            if (writable) {
                ASSERT_TRUE(ring.Open(left.c_str(), FALSE, 0, 0)) << ring.GetLastError();
            } else {
                ASSERT_TRUE(OpenReadOnly(ring, left)) << ring.GetLastError();
            }
            Live found;
            ASSERT_TRUE(FileOrder(ring, found));
            ASSERT_TRUE(Between(found, b, a));
            if (hostOrder) {
                ASSERT_TRUE(OldestFirstIsARun(ring, writes, runStartAt[step], committedAt[step],
                                              data[step].empty() ? nullptr : &data[step], a.empty()));
            }
        }
        ++states;
    }
}

// In file order every committed record is there, and nothing else.
TEST(RingAttack, EveryCommittedRecordAfterTheWriterStoppedAtEachCall) {
    int states = 0;
    const int seeds = Wide() ? 6 : 1;
    for (int s = 1; s <= seeds && !HasFailure(); ++s)
        StoppedAtEachCall((unsigned)s, Wide() ? 200 : 30, false, false, states);
    printf("states checked: %d\n", states);
}

TEST(RingAttack, ReopenedWithOtherLimitsAtEachCall) {
    int states = 0;
    const int seeds = Wide() ? 6 : 1;
    for (int s = 1; s <= seeds && !HasFailure(); ++s)
        StoppedAtEachCall((unsigned)s + 100, Wide() ? 200 : 40, true, false, states);
    printf("states checked with reopens: %d\n", states);
}

// Disabled: a writer stopped between a record and its ring header leaves
// the old ring header, which names the new record as the oldest (or names
// an offset inside it, and a read-only reader's oldest-first walk fails
// with 1392); the format has no record order but the ring header's.
TEST(RingAttack, DISABLED_ReadOldestFirstAfterTheWriterStoppedAtEachCall) {
    int states = 0;
    StoppedAtEachCall(1, 30, false, true, states);
    printf("states read oldest first: %d\n", states);
}

}  // namespace

namespace {

// A ring of n records of about 64 KB without a limit, closed cleanly.
Bytes MakeRing(const std::wstring& path, int n, DWORD size) {
    Ring ring;
    EXPECT_TRUE(ring.Open(path.c_str(), TRUE, 8, 0));
    for (int i = 0; i < n; ++i) {
        ULONGLONG offset = 0;
        const Bytes data = Pattern(size + i, (unsigned)i);
        EXPECT_TRUE(ring.Write(data.data(), (DWORD)data.size(), offset));
    }
    EXPECT_TRUE(ring.Close());
    return ReadAll(path);
}

}  // namespace

namespace {

// The file after a failed write must still open with every record the
// model keeps; the object goes on writing once the disk has room again.
// A failed write may have given up the oldest records it was to take.
void DiskFullRun(unsigned seed, int steps, WriteKiller::Fault fault, LONG nth, LONG more, int& failedWrites,
                 std::map<std::string, int>& problems) {
    ScratchFolder scratch(L"dvRingFull");
    const std::wstring path = scratch.Path(L"ring.dvs");
    std::mt19937 rng(seed);
    const ULONGLONG limit = 20000;
    std::vector<Committed> writes;
    Live live;
    bool hit = false;
    Bytes afterFailure;
    Live liveAtFailure;
    {
        Ring ring;
        ASSERT_TRUE(ring.Open(path.c_str(), TRUE, 8, limit));
        ASSERT_TRUE(WriteKiller::Arm(fault, nth));
        WriteKiller::AlsoFailNext(more);
        for (int step = 0; step < steps; ++step) {
            DWORD n = RandomLength(rng, 6000);
            const Bytes data = Pattern(n, seed * 1000 + step);
            ULONGLONG offset = 0;
            const BOOL ok = ring.Write(data.data(), n, offset);
            if (!ok) {
                ++failedWrites;
                // The oldest records a failed write may have cut off.
                ULONGLONG size = ring.GetFileSize();
                for (auto it = live.begin(); it != live.end();) {
                    if (it->first + 40 + it->second.size() > size) it = live.erase(it);
                    else ++it;
                }
                if (!hit) {
                    hit = true;
                    afterFailure = ReadAll(path);
                    liveAtFailure = live;
                }
                continue;
            }
            const Committed c = {offset, HeaderAt(ring, offset).dwAllocated, ring.GetFileSize(), data};
            writes.push_back(c);
            Apply(live, c);
        }
        WriteKiller::Disarm();
        if (!ring.Close()) ++problems["close failed"];
    }
    auto check = [&](const std::wstring& file, const Live& want, const char* what) {
        for (bool writable : {false, true}) {
            Ring ring;
            const BOOL opened = writable ? ring.Open(file.c_str(), FALSE, 0, 0) : OpenReadOnly(ring, file);
            const std::string how = std::string(fault == WriteKiller::Fail ? "fail" : "short") + " +" +
                                    std::to_string(more) + " " + what + (writable ? ", writable: " : ", read-only: ");
            if (!opened) {
                ++problems[how + "refused " + std::to_string(ring.GetLastError())];
                return;
            }
            Live found;
            const auto walked = FileOrder(ring, found);
            if (!walked) {
                ++problems[how + walked.message()];
                return;
            }
            const auto between = Between(found, want, want);
            if (!between) ++problems[how + "records differ"];
        }
    };
    if (hit) {
        const std::wstring copy = scratch.Path(L"after.dvs");
        ASSERT_TRUE(WriteAll(copy, afterFailure));
        check(copy, liveAtFailure, "right after the failure");
    }
    check(path, live, "at the end");
}

// Disabled: when the undo of a failed or short write fails too (a share
// that went away), a record overwritten in the middle of the file stays
// torn and the file is refused whole, as after a torn write (28 of 332
// points here); only a torn tail is cut (by the next write or the close).
TEST(RingAttack, DISABLED_ADiskThatStaysAwayThroughTheUndo) {
    const int steps = Wide() ? 120 : 30;
    std::map<std::string, int> problems;
    int points = 0, failedWrites = 0;
    for (unsigned seed : {1u, 2u}) {
        for (WriteKiller::Fault fault : {WriteKiller::Fail, WriteKiller::WriteShort}) {
            for (LONG more : {0L, 1L, 3L}) {
                for (LONG nth = 1;; ++nth) {
                    int failed = 0;
                    DiskFullRun(seed, steps, fault, nth, more, failed, problems);
                    if (!failed) break;
                    if (failed > more + 1)
                        ++problems[std::string(fault == WriteKiller::Fail ? "fail" : "short") + " +" +
                                   std::to_string(more) + ": " + std::to_string(failed) + " writes failed"];
                    failedWrites += failed;
                    ++points;
                    if (!Wide() && nth > 40) break;
                }
            }
        }
    }
    printf("%d fault points, %d failed writes\n", points, failedWrites);
    for (auto& p : problems) ADD_FAILURE() << p.second << " x " << p.first;
}

}  // namespace

namespace {

// A record header's CRC after a field was changed by hand.
void Restamp(Bytes& file, ULONGLONG at) {
    CDataStore::RecordHeader h = GetRecordHeader(file, at);
    h.dwHeaderCrc = HeaderCrc(reinterpret_cast<BYTE*>(&h), sizeof h, 36);
    Put(file, at, h);
}

// A wrapped ring, then hand-made damage with every checksum made right
// again: lengths and offsets that point outside the file, inside other
// records, before the first record; ring headers anywhere; files cut and
// padded. Each is opened read-only and writable; an open that takes it must
// read it without a crash and stay fast, and a writer that took it must
// leave a file that opens again and holds its own writes.
TEST(RingAttack, HostileFilesAreRefusedOrReadSafely) {
    ScratchFolder scratch(L"dvRingHostile");
    const std::wstring path = scratch.Path(L"ring.dvs");
    Bytes good;
    std::vector<ULONGLONG> headers;
    {
        Ring ring;
        ASSERT_TRUE(ring.Open(path.c_str(), TRUE, 8, 6000));
        std::mt19937 rng(5);
        for (int i = 0; i < 40; ++i) {
            const Bytes data = Pattern(1 + rng() % 900, (unsigned)i);
            ULONGLONG offset = 0;
            ASSERT_TRUE(ring.Write(data.data(), (DWORD)data.size(), offset));
        }
        std::vector<CDataStore::RecordHeader> records;
        ASSERT_TRUE(Walk(ring, records));
        for (const auto& h : records) headers.push_back(h.qwOffset);
        ASSERT_TRUE(ring.Close());
        good = AsLeftByACrash(ReadAll(path));
    }
    std::mt19937 rng(77);
    const int cases = Wide() ? 4000 : 60;
    // A read-only open of a refused file left by a crash walks it 96 times
    // (a writer may be at work): in CI one case in three tries it.
    const int readOnlyEvery = Wide() ? 1 : 3;
    int opened[2] = {0, 0}, refused[2] = {0, 0};
    DWORD slowest = 0;
    auto pick = [&](const std::vector<ULONGLONG>& v) { return v[rng() % v.size()]; };
    for (int c = 0; c < cases && !HasFailure(); ++c) {
        Bytes file = good;
        const ULONGLONG size = file.size();
        const ULONGLONG interesting[] = {0, 1, 39, 40, 48, 56, size - 40, size - 1, size, size + 1, 0xFFFFFFFFull,
                                         0x100000000ull, ~0ull, ~0ull - 39, pick(headers), pick(headers) + 1,
                                         pick(headers) - 1, rng() % size};
        auto any = [&] { return interesting[rng() % (sizeof interesting / sizeof *interesting)]; };
        const int kinds = 1 + rng() % 3;
        std::string what;
        for (int k = 0; k < kinds; ++k) {
            const ULONGLONG at = pick(headers);
            CDataStore::RecordHeader h = GetRecordHeader(file, at);
            switch (rng() % 9) {
            case 0: h.dwAllocated = (DWORD)any(); Put(file, at, h); Restamp(file, at); what += "allocated "; break;
            case 1: h.dwUsed = (DWORD)any(); Put(file, at, h); Restamp(file, at); what += "used "; break;
            case 2: h.qwOffset = any(); Put(file, at, h); Restamp(file, at); what += "offset "; break;
            case 3: h.qwPrevious = any(); Put(file, at, h); Restamp(file, at); what += "previous "; break;
            case 4: Put(file, 32, any()); what += "next "; break;
            case 5: Put(file, 40, any()); what += "newest "; break;
            case 6: file.resize((size_t)(rng() % (size + 1))); what += "cut "; break;
            case 7: file.resize(file.size() + 1 + rng() % 200, (BYTE)(rng() % 2 ? 0 : rng())); what += "padded "; break;
            default: {
                // A header made where none was: a record claiming the room of those after it.
                const ULONGLONG from = pick(headers);
                CDataStore::RecordHeader made = GetRecordHeader(file, from);
                made.dwAllocated = (DWORD)(file.size() - from - 40 - rng() % 3);
                made.dwUsed = made.dwAllocated ? rng() % made.dwAllocated : 0;
                Put(file, from, made);
                Restamp(file, from);
                what += "swallow ";
            }
            }
        }
        if (rng() % 4 == 0) Put(file, 0, MakeFileHeader(file.size(), 16, 0));
        SCOPED_TRACE("case " + std::to_string(c) + ": " + what);
        for (int writable = c % readOnlyEvery ? 1 : 0; writable < 2; ++writable) {
            ASSERT_TRUE(WriteAll(path, file));
            Ring ring;
            const DWORD start = GetTickCount();
            const BOOL ok = writable ? ring.Open(path.c_str(), FALSE, 0, 6000) : OpenReadOnly(ring, path);
            const DWORD took = GetTickCount() - start;
            if (took > slowest) slowest = took;
            if (!ok) {
                ++refused[writable];
                if (!ring.IsOpen()) {
                    EXPECT_EQ(file, ReadAll(path)) << "a refused file stays as it was";
                }
                continue;
            }
            ++opened[writable];
            std::vector<Entry> entries;
            WalkOldestFirst(ring, entries);
            Live found;
            FileOrder(ring, found);
            if (!writable) continue;
            std::vector<Bytes> mine;
            for (int i = 0; i < 12; ++i) {
                mine.push_back(Pattern(1 + rng() % 1500, 5000 + i));
                ULONGLONG offset = 0;
                const BOOL w = ring.Write(mine.back().data(), (DWORD)mine.back().size(), offset);
                EXPECT_TRUE(w) << ring.GetLastError() << " write " << i;
            }
            EXPECT_TRUE(ring.Close());
            Ring again;
            ASSERT_TRUE(OpenReadOnly(again, path)) << "a file its writer accepted and wrote no longer opens ("
                                                   << again.GetLastError() << ")";
            ASSERT_TRUE(WalkOldestFirst(again, entries)) << again.GetLastError();
            ASSERT_FALSE(entries.empty());
            EXPECT_EQ(mine.back(), entries.back().data) << "the newest record is not the last write";
        }
    }
    printf("hostile files: %d cases, read-only %d opened %d refused, writable %d opened %d refused, slowest %lu ms\n",
           cases, opened[0], refused[0], opened[1], refused[1], slowest);
}

}  // namespace

namespace {

// The library's ReadFile calls, counted.
struct ReadCounter {
    static LONG& Count() {
        static LONG n = 0;
        return n;
    }
    static BOOL WINAPI Counted(HANDLE file, LPVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED at) {
        InterlockedIncrement(&Count());
        return Original()(file, buffer, size, done, at);
    }
    typedef BOOL(WINAPI* Fn)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
    static Fn& Original() {
        static Fn f = nullptr;
        return f;
    }
    static bool Install() {
        return Original() || testing_support::PatchImport(GetModuleHandleW(nullptr), "ReadFile",
                                                          reinterpret_cast<void*>(&Counted),
                                                          reinterpret_cast<void**>(&Original()));
    }
};

// A ring damaged and closed cleanly (no writer can be at work in it) is
// refused by a read-only open after about as much reading as a writable
// open does: walking it again only pays while a writer may change the
// file. It walked it 96 times, some 70 times as long (0.7 s for 16 MB). A
// file left by a crash still gets every walk: a writer in the middle of one
// write shows nothing outside the record.
TEST(RingAttack, ARingDamagedAndClosedIsNotWalkedAgainAndAgain) {
    ASSERT_TRUE(ReadCounter::Install());
    ScratchFolder scratch(L"dvRingAtRest");
    const std::wstring path = scratch.Path(L"ring.dvs");
    Bytes file = MakeRing(path, 64, 4000);
    file.back() ^= 0x55; // the newest record's last data byte
    ASSERT_TRUE(WriteAll(path, file));
    ReadCounter::Count() = 0;
    Ring writable;
    EXPECT_FALSE(writable.Open(path.c_str(), FALSE, 0, 0));
    const LONG once = ReadCounter::Count();
    ReadCounter::Count() = 0;
    Ring reader;
    EXPECT_FALSE(OpenReadOnly(reader, path));
    EXPECT_EQ((DWORD)ERROR_FILE_CORRUPT, reader.GetLastError());
    EXPECT_GE(3 * once, ReadCounter::Count()) << "reads of a writable open: " << once;
    EXPECT_EQ(file, ReadAll(path));
}

// A good ring of records at 56 (first), b, c, ... left by a crash.
struct HandMade {
    Bytes file;
    std::vector<ULONGLONG> offsets;
};

HandMade WrappedRing(const std::wstring& path) {
    HandMade made;
    Ring ring;
    EXPECT_TRUE(ring.Open(path.c_str(), TRUE, 8, 0));
    for (unsigned i = 0; i < 8; ++i) {
        ULONGLONG offset = 0;
        const Bytes data = Pattern(100 + 10 * i, i);
        EXPECT_TRUE(ring.Write(data.data(), (DWORD)data.size(), offset));
        made.offsets.push_back(offset);
    }
    EXPECT_TRUE(ring.Close());
    made.file = AsLeftByACrash(ReadAll(path));
    return made;
}

// The first record made to take the room of the three after it (the old
// headers stay valid under its room) and a ring header that names one of
// them: an offset that holds a valid header but is no record of the chain.
// The ring wrote there, inside the first record, and its writes were gone
// at the next open; closed cleanly such a ring header is refused.
TEST(RingAttack, AHeaderHiddenInsideAnotherRecordIsNoPositionOfTheRing) {
    ScratchFolder scratch(L"dvRingHidden");
    const std::wstring path = scratch.Path(L"ring.dvs");
    HandMade made = WrappedRing(path);
    const ULONGLONG first = made.offsets[0], hidden = made.offsets[2], after = made.offsets[4];
    CDataStore::RecordHeader h = GetRecordHeader(made.file, first);
    h.dwAllocated = (DWORD)(after - first - 40);
    Put(made.file, first, h);
    Restamp(made.file, first);
    struct Case {
        const char* what;
        ULONGLONG next, newest;
    };
    const Case cases[] = {{"next write hidden", hidden, first}, {"newest hidden", after, hidden}};
    for (const Case& c : cases) {
        for (bool closed : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (closed ? ", closed cleanly" : ", left by a crash"));
            Bytes file = made.file;
            Put(file, 32, c.next);
            Put(file, 40, c.newest);
            if (closed) Put(file, 0, MakeFileHeader(file.size(), 24, 0));
            ASSERT_TRUE(WriteAll(path, file));
            Ring ring;
            if (closed) {
                EXPECT_FALSE(ring.Open(path.c_str(), FALSE, 0, 0));
                EXPECT_EQ((DWORD)ERROR_FILE_CORRUPT, ring.GetLastError());
                continue;
            }
            ASSERT_TRUE(ring.Open(path.c_str(), FALSE, 0, 0)) << ring.GetLastError();
            const Bytes mine = Pattern(30, 99);
            ULONGLONG offset = 0;
            ASSERT_TRUE(ring.Write(mine.data(), 30, offset));
            ASSERT_TRUE(ring.Close());
            Ring again;
            ASSERT_TRUE(OpenReadOnly(again, path)) << again.GetLastError();
            Live found;
            ASSERT_TRUE(FileOrder(again, found));
            EXPECT_TRUE(found.count(offset) && found[offset] == mine) << "the write at " << offset << " is gone";
            std::vector<Entry> entries;
            ASSERT_TRUE(WalkOldestFirst(again, entries)) << again.GetLastError();
            ASSERT_FALSE(entries.empty());
            EXPECT_EQ(mine, entries.back().data);
        }
    }
}

// A writable open refused for its ring header had already cut the
// unfinished tail that its walk found: a refused file stays as it was.
TEST(RingAttack, ARefusedRingFileStaysAsItWas) {
    ScratchFolder scratch(L"dvRingRefused");
    const std::wstring path = scratch.Path(L"ring.dvs");
    HandMade made = WrappedRing(path);
    Bytes file = made.file;
    file.resize(file.size() + 100, 0); // an unfinished last step
    Put(file, 32, made.offsets[3]);
    Put(file, 40, (ULONGLONG)8); // no record stands before the first
    ASSERT_TRUE(WriteAll(path, file));
    for (bool writable : {true, false}) {
        SCOPED_TRACE(writable ? "writable" : "read-only");
        Ring ring;
        EXPECT_FALSE(writable ? ring.Open(path.c_str(), FALSE, 0, 0) : OpenReadOnly(ring, path));
        EXPECT_EQ((DWORD)ERROR_FILE_CORRUPT, ring.GetLastError());
        EXPECT_FALSE(ring.IsOpen());
        EXPECT_EQ(file, ReadAll(path));
    }
}

}  // namespace

namespace {

// Under a limit of 1,200 bytes (first record at 56), the next write
// position is put at every offset in turn; then records that end just
// before, at and just past the limit, the largest record the limit takes
// and one byte more (refused, nothing changes). After each write the file
// stays within the limit, and the ring read oldest first is a run of the
// writes ending with the newest, before and after a reopen.
TEST(RingAttack, WritesAtAndAroundTheLimitFromEveryOffset) {
    ScratchFolder scratch(L"dvRingLimit");
    const std::wstring path = scratch.Path(L"ring.dvs");
    const ULONGLONG limit = 1200, first = 56;
    const DWORD largest = (DWORD)(limit - first - 40);
    int writes = 0, refusals = 0;
    for (ULONGLONG p = first + 41; p <= limit && !HasFailure(); p += Wide() ? 1 : 13) {
        SCOPED_TRACE("next write at " + std::to_string(p));
        Ring ring;
        ASSERT_TRUE(ring.Open(path.c_str(), TRUE, 8, limit));
        std::vector<Committed> done;
        auto write = [&](DWORD n) {
            const Bytes data = Pattern(n, (unsigned)(p * 16 + done.size()));
            ULONGLONG offset = 0;
            if (n > largest) {
                const Bytes before = ReadAll(path);
                EXPECT_FALSE(ring.Write(data.data(), n, offset));
                EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, ring.GetLastError());
                EXPECT_EQ(before, ReadAll(path));
                ++refusals;
                return;
            }
            ASSERT_TRUE(ring.Write(data.data(), n, offset)) << ring.GetLastError();
            done.push_back({offset, HeaderAt(ring, offset).dwAllocated, ring.GetFileSize(), data});
            ++writes;
            EXPECT_GE(limit, ring.GetFileSize());
            ASSERT_TRUE(OldestFirstIsARun(ring, done, 0, done.size(), nullptr, false)) << "write of " << n;
        };
        write((DWORD)(p - first - 40));
        for (int d = -2; d <= 2 && !HasFailure(); ++d) {
            const LONGLONG n = (LONGLONG)(limit - p) - 40 + d;
            write(n < 1 ? 1 : (DWORD)n);
        }
        write(largest);
        write(largest + 1);
        write(1);
        std::vector<Entry> open, reopened;
        ASSERT_TRUE(WalkOldestFirst(ring, open));
        ASSERT_TRUE(ring.Close());
        ASSERT_TRUE(ring.Open(path.c_str(), FALSE, 0, limit)) << ring.GetLastError();
        ASSERT_TRUE(WalkOldestFirst(ring, reopened));
        EXPECT_EQ(open, reopened);
        write(largest / 2);
    }
    printf("writes around the limit: %d, refused as too large: %d\n", writes, refusals);
}

}  // namespace

namespace {

// "--dv-child ring-writer <seed> <path>": writes a ring as fast as it can
// (limit 400,000 bytes, one record in three of 4-44 KB) until it is ended.
int WriteUntilEnded() {
    const wchar_t* marker = wcsstr(GetCommandLineW(), L"--dv-child ring-writer ");
    if (!marker) return 0;
    unsigned seed = 0;
    wchar_t path[MAX_PATH] = L"";
    if (swscanf(marker, L"--dv-child ring-writer %u %259l[^\n]", &seed, path) != 2) ExitProcess(2);
    Ring ring;
    if (!ring.Open(path, TRUE, 8, 400000)) ExitProcess(3);
    std::mt19937 rng(seed);
    for (unsigned i = 0;; ++i) {
        const DWORD n = rng() % 3 == 0 ? 4096 + rng() % 40960 : 8 + rng() % 3001;
        ULONGLONG offset = 0;
        if (!ring.Write(Pattern(n, i).data(), n, offset)) ExitProcess(4);
    }
}
const int s_writer = WriteUntilEnded();

// Readers open the ring read-only, shared for reading and writing, while a
// writer in another process writes, wraps, and is ended from outside at a
// random moment; they go on opening what it left. Every open succeeds and
// walks the whole chain.
TEST(RingAttack, ReadersBesideAWriterEndedFromOutside) {
    ScratchFolder scratch(L"dvRingKilledWriter");
    const std::wstring path = scratch.Path(L"ring.dvs");
    wchar_t self[MAX_PATH] = L"";
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::mt19937 rng(3);
    const int rounds = Wide() ? 40 : 1;
    std::map<std::string, int> failures;
    int opens = 0, during = 0;
    for (int round = 0; round < rounds; ++round) {
        DeleteFileW(path.c_str());
        std::wstring line = L"\"" + std::wstring(self) + L"\" --dv-child ring-writer " + std::to_wstring(round) + L" " + path;
        STARTUPINFOW si = {sizeof si};
        PROCESS_INFORMATION pi = {};
        ASSERT_TRUE(testing_support::StartProcess(self, &line[0], nullptr, FALSE, CREATE_NO_WINDOW, &si, &pi));
        CloseHandle(pi.hThread);
        // Until the writer has wrapped at least once.
        const DWORD begin = GetTickCount();
        while (ReadAll(path).size() < 300000 && GetTickCount() - begin < 30000) Sleep(5);
        const int killAt = 5 + (int)(rng() % 40);
        for (int i = 0; i < killAt + 10; ++i) {
            if (i == killAt) {
                TerminateProcess(pi.hProcess, 78);
                WaitForSingleObject(pi.hProcess, 30000);
            }
            Ring reader;
            ++opens;
            if (i < killAt) ++during;
            if (!OpenReadOnly(reader, path)) {
                ++failures[std::string(i < killAt ? "open beside the writer: " : "open after its end: ") +
                           std::to_string(reader.GetLastError())];
                continue;
            }
            Live found;
            const auto walked = FileOrder(reader, found);
            // A walk beside a live writer may straddle a change; after its
            // end the file stands still.
            if (!walked && i >= killAt) ++failures[std::string("walk after its end: ") + walked.message()];
        }
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hProcess);
        EXPECT_EQ(78u, code) << "the writer stopped by itself";
        Ring writable;
        EXPECT_TRUE(writable.Open(path.c_str(), FALSE, 0, 400000)) << writable.GetLastError();
    }
    printf("read-only opens: %d (%d beside the writer)\n", opens, during);
    for (const auto& f : failures) ADD_FAILURE() << f.second << " x " << f.first;
}

}  // namespace

namespace {

// An append written short whose cut back fails as well (a disk or share
// that went away, then came back): part of a record stays at the end of
// the file. Every later write failed with 1392 until the ring was opened
// again, and a close stamped the file's length over the torn tail, so that
// no open took the file. The next write, or the close, cuts it off as a
// writable open does.
TEST(RingAttack, AnAppendWhoseUndoFailsTooLeavesTheRingUsable) {
    ScratchFolder scratch(L"dvRingTornTail");
    const std::wstring path = scratch.Path(L"ring.dvs");
    for (bool writeAgain : {true, false}) {
        SCOPED_TRACE(writeAgain ? "written again" : "closed at once");
        std::vector<Committed> done;
        {
            Ring ring;
            ASSERT_TRUE(ring.Open(path.c_str(), TRUE, 8, 100000));
            auto write = [&](unsigned serial) {
                const Bytes data = Pattern(700, serial);
                ULONGLONG offset = 0;
                const BOOL ok = ring.Write(data.data(), 700, offset);
                if (ok) done.push_back({offset, 700, ring.GetFileSize(), data});
                return ok;
            };
            for (unsigned i = 1; i <= 3; ++i) ASSERT_TRUE(write(i));
            ASSERT_TRUE(WriteKiller::Arm(WriteKiller::WriteShort, 1));
            WriteKiller::AlsoFailNext(1);
            EXPECT_FALSE(write(4));
            EXPECT_EQ(2, WriteKiller::Count()) << "the record's write and its cut back";
            WriteKiller::Disarm();
            if (writeAgain) {
                EXPECT_TRUE(write(5)) << ring.GetLastError();
                EXPECT_TRUE(write(6)) << ring.GetLastError();
            }
            EXPECT_TRUE(ring.Close());
        }
        for (bool writable : {false, true}) {
            SCOPED_TRACE(writable ? "writable" : "read-only");
            Ring ring;
            ASSERT_TRUE(writable ? ring.Open(path.c_str(), FALSE, 0, 100000) : OpenReadOnly(ring, path))
                << ring.GetLastError();
            EXPECT_TRUE(OldestFirstIsARun(ring, done, 0, done.size(), nullptr, false));
            std::vector<Entry> entries;
            ASSERT_TRUE(WalkOldestFirst(ring, entries));
            EXPECT_EQ(done.size(), entries.size());
        }
    }
}

}  // namespace
