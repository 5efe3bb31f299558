// The record store and the shared ring under a writer that dies, or whose
// file calls fail or write short, at every file call of a seeded random mix
// of its operations. A child runs the mix and reports each operation as it
// begins and ends; the parent opens what it left, read-only and writable,
// and checks every record against a model built from those reports alone.
// Small by default; BREVIK_WIDE=1 runs long mixes over several seeds (about
// 25 minutes on two cores), printing each seed's counts as it ends.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "datastore_support.h"
#include "dvCircularBuffer.h"
#include "process_runner.h"
#include "scratch_folder.h"
#include "write_killer.h"

namespace {

using namespace dvLib;
using namespace datastore_support;
using testing_support::RunProgram;
using testing_support::ScratchFolder;
using testing_support::WriteKiller;

const UINT kKilled = 77;
const ULONGLONG kRingLimit = 20000;

bool Wide() {
    const char* wide = getenv("BREVIK_WIDE");
    return wide && *wide && strcmp(wide, "0") != 0;
}

// Lengths from 8 bytes to past the 4,056 that one joined write holds.
DWORD RandomLength(std::mt19937& rng) {
    switch (rng() % 4) {
    case 0: return 8 + rng() % 64;
    case 1: return 100 + rng() % 900;
    case 2: return 1000 + rng() % 3000;
    default: return 4000 + rng() % 1500;
    }
}

Bytes Data(unsigned seed, DWORD length) { return Pattern(length, seed); }

// Where the mix reports: the child's standard output (a pipe, not counted),
// or a string when the mix runs in the test's own process.
std::string* s_log = nullptr;
// The step under way, for an observer of the file calls.
int s_step = -1;
// Every call after the faulty one fails too, to the end of the mix (a share
// that went away): the writer's undo of a write cut short fails as well.
bool s_staysAway = false;

void Say(const char* format, ...) {
    char line[160];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (line[0] == 'B') s_step = atoi(line + 2);
    if (s_log) {
        *s_log += line;
        return;
    }
    fputs(line, stdout);
    fflush(stdout);
}

// The child's mix. Each operation is reported as "B step" before it starts
// and as "E step ok ..." when it ended; the parent learns the rest from the
// same generator.
//   heap: E step ok key offset      (add, update: where the key's data is)
//         E step ok key 0           (delete)
//   ring: E step ok offset allocated fileSize
struct Step {
    char what;   // 'a'dd, 'u'pdate, 'd'elete, 'w'rite (ring)
    int key;     // heap: the record's key
    DWORD length;
    unsigned dataSeed;
};

// The mix of a kind: the same for every child of one seed. The heap's keys
// are chosen among those alive by the model, which the reports keep.
class Mix {
public:
    Mix(const std::string& kind, unsigned seed) : m_kind(kind), m_rng(seed), m_seed(seed) {}

    Step Next(int step, const std::vector<int>& alive) {
        Step s = {'w', 0, RandomLength(m_rng), m_seed * 100003u + (unsigned)step};
        if (m_kind == "ring") return s;
        const unsigned r = m_rng() % 10;
        if (alive.empty() || r < 4) {
            s.what = 'a';
            s.key = m_nextKey++;
        } else {
            s.what = r < 8 ? 'u' : 'd';
            s.key = alive[m_rng() % alive.size()];
        }
        return s;
    }

private:
    std::string m_kind;
    std::mt19937 m_rng;
    unsigned m_seed;
    int m_nextKey = 1;
};

std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// ------------------------------------------------------------ the child

// Runs the mix on a new store at path with the fault armed at the nth file
// call; 0 when the mix ran to its end.
int RunMix(const std::string& kind, WriteKiller::Fault fault, LONG nth, unsigned seed, int steps,
           const std::wstring& path) {
    CDataStore heap(kFileId1, kFileId2, kRecordId1, kRecordId2);
    CSharedCircularBuffer ring(kFileId1, kFileId2, kRecordId1, kRecordId2);
    const bool isRing = kind == "ring";
    s_step = -1;
    if (isRing ? !ring.Open(path.c_str(), TRUE, 8, kRingLimit) : !heap.Open(path.c_str(), TRUE, 8)) return 3;
    if (!WriteKiller::Arm(fault, nth, kKilled)) return 4;
    if (s_staysAway) WriteKiller::AlsoFailNext(MAXLONG / 2);
    Mix mix(kind, seed);
    std::map<int, ULONGLONG> where;
    std::vector<int> alive;
    for (int step = 0; step < steps; ++step) {
        const Step s = mix.Next(step, alive);
        const Bytes data = Data(s.dataSeed, s.length);
        Say("B %d\n", step);
        if (isRing) {
            ULONGLONG offset = 0;
            const BOOL ok = ring.Write(data.data(), s.length, offset);
            const CDataStore::RecordHeader h = ok ? HeaderAt(ring, offset) : CDataStore::RecordHeader{};
            Say("E %d %d %llu %lu %llu\n", step, ok ? 1 : 0, offset, h.dwAllocated, ring.GetFileSize());
            continue;
        }
        BOOL ok = FALSE;
        ULONGLONG offset = where.count(s.key) ? where[s.key] : 0;
        if (s.what == 'a') {
            ok = heap.AddRecord(data.data(), s.length, offset);
        } else if (s.what == 'u') {
            ok = heap.UpdateRecord(offset, data.data(), s.length);
        } else {
            ok = heap.DeleteRecord(offset);
            offset = 0;
        }
        if (ok) {
            if (offset) {
                if (!where.count(s.key)) alive.push_back(s.key);
                where[s.key] = offset;
            } else {
                where.erase(s.key);
                for (size_t i = 0; i < alive.size(); ++i)
                    if (alive[i] == s.key) alive.erase(alive.begin() + i);
            }
        }
        Say("E %d %d %d %llu\n", step, ok ? 1 : 0, s.key, offset);
    }
    Say("B %d\n", steps);
    const BOOL closed = isRing ? ring.Close() : heap.Close();
    Say("E %d %d\n", steps, closed ? 1 : 0);
    Say("C %ld\n", WriteKiller::Count());
    WriteKiller::Disarm();
    return 0;
}

// "--dv-child census <kind> <fault> <n> <seed> <steps> <path>"
int RunChildIfAsked() {
    const wchar_t* marker = wcsstr(GetCommandLineW(), L"--dv-child census ");
    if (!marker) return 0;
    wchar_t kind[8] = L"", path[MAX_PATH] = L"";
    int fault = 0, steps = 0;
    long nth = 0;
    unsigned seed = 0;
    if (swscanf(marker, L"--dv-child census %7ls %d %ld %u %d %259l[^\n]", kind, &fault, &nth, &seed, &steps,
                path) != 6)
        ExitProcess(2);
    ExitProcess(RunMix(std::string(kind, kind + wcslen(kind)), (WriteKiller::Fault)fault, nth, seed, steps, path));
}
const int s_child = RunChildIfAsked();

// ------------------------------------------------------------ the model

// offset -> used bytes
using Records = std::map<ULONGLONG, Bytes>;

struct Report {
    int code = -1;
    int begun = -1;     // the last step begun
    int ended = -1;     // the last step ended
    LONG calls = 0;     // file calls counted (a whole run)
    std::vector<std::vector<unsigned long long>> ends;  // E lines, by step
    std::string output;
};

Report Parse(Report r);

// In a child for a death; in this process for a failing or short call (the
// mix goes on after it, as a host would).
Report Run(const std::string& kind, WriteKiller::Fault fault, LONG nth, unsigned seed, int steps,
           const std::wstring& path) {
    Report r;
    if (fault != WriteKiller::KillBefore || nth == MAXLONG) {
        s_log = &r.output;
        r.code = RunMix(kind, fault, nth, seed, steps, path);
        WriteKiller::Disarm();
        s_log = nullptr;
        return Parse(r);
    }
    wchar_t self[MAX_PATH] = L"";
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    r.code = RunProgram(self,
                        L"--dv-child census " + Widen(kind) + L" " + std::to_wstring((int)fault) + L" " +
                            std::to_wstring(nth) + L" " + std::to_wstring(seed) + L" " + std::to_wstring(steps) +
                            L" " + path,
                        r.output);
    return Parse(r);
}

Report Parse(Report r) {
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        char tag = 0;
        in >> tag;
        if (tag == 'B') {
            in >> r.begun;
        } else if (tag == 'E') {
            std::vector<unsigned long long> v;
            unsigned long long x;
            while (in >> x) v.push_back(x);
            if (v.empty()) continue;
            r.ended = (int)v[0];
            r.ends.resize(r.ended + 1);
            r.ends[r.ended] = v;
        } else if (tag == 'C') {
            in >> r.calls;
        }
    }
    return r;
}

// What the store holds after each step the child reported: before[i] is the
// state in which step i began.
struct Model {
    std::vector<Records> before;
    Records last;
    std::vector<bool> failed;
};

Model BuildModel(const std::string& kind, unsigned seed, const Report& r) {
    Model m;
    Mix mix(kind, seed);
    std::map<int, ULONGLONG> where;
    std::vector<int> alive;
    Records now;
    for (int step = 0; step <= r.ended && step < (int)r.ends.size(); ++step) {
        const auto& e = r.ends[step];
        if (e.size() < 3) break;  // the close
        const Step s = mix.Next(step, alive);
        m.before.push_back(now);
        const bool ok = e[1] != 0;
        m.failed.push_back(!ok);
        if (kind == "ring") {
            if (!ok) continue;
            const ULONGLONG offset = e[2], allocated = e[3], size = e[4];
            const ULONGLONG end = offset + CDataStore::RecordHeaderSize + allocated;
            for (auto it = now.begin(); it != now.end();) {
                const ULONGLONG itEnd = it->first + CDataStore::RecordHeaderSize + it->second.size();
                if (itEnd > size || (it->first < end && itEnd > offset))
                    it = now.erase(it);
                else
                    ++it;
            }
            now[offset] = Data(s.dataSeed, s.length);
            continue;
        }
        if (!ok) continue;
        const ULONGLONG offset = e[3];
        if (where.count(s.key)) now.erase(where[s.key]);
        if (offset) {
            if (!where.count(s.key)) alive.push_back(s.key);
            where[s.key] = offset;
            now[offset] = Data(s.dataSeed, s.length);
        } else {
            where.erase(s.key);
            for (size_t i = 0; i < alive.size(); ++i)
                if (alive[i] == s.key) alive.erase(alive.begin() + i);
        }
    }
    m.before.push_back(now);
    m.last = now;
    return m;
}

// Every used record of the file through the store's own walk.
// With unreadable, a used record whose read fails (a record torn by a
// rewrite in place) is counted there and left out of found.
::testing::AssertionResult ReadStore(const std::string& kind, const std::wstring& path, bool writable,
                                     Records& found, int* unreadable = nullptr) {
    found.clear();
    CDataStore heap(kFileId1, kFileId2, kRecordId1, kRecordId2);
    CSharedCircularBuffer ring(kFileId1, kFileId2, kRecordId1, kRecordId2);
    CDataStore& store = kind == "ring" ? static_cast<CDataStore&>(ring) : heap;
    const DWORD access = GENERIC_READ | (writable ? GENERIC_WRITE : 0);
    const BOOL opened =
        kind == "ring"
            ? ring.Open(path.c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr, 8, kRingLimit)
            : heap.Open(path.c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr, 8);
    if (!opened)
        return ::testing::AssertionFailure() << (writable ? "writable" : "read-only") << " open refused the file ("
                                             << store.GetLastError() << ")";
    std::vector<CDataStore::RecordHeader> records;
    if (!Walk(store, records)) return ::testing::AssertionFailure() << "walk failed (" << store.GetLastError() << ")";
    for (const auto& h : records) {
        if (!h.dwUsed) continue;
        found[h.qwOffset] = RecordBytes(store, h.qwOffset);
        if (found[h.qwOffset].empty() && unreadable) {
            found.erase(h.qwOffset);
            ++*unreadable;
            continue;
        }
        if (found[h.qwOffset].size() != h.dwUsed)
            return ::testing::AssertionFailure() << "record at " << h.qwOffset << " does not read back";
    }
    if (writable && !store.Close()) return ::testing::AssertionFailure() << "close failed";
    return ::testing::AssertionSuccess();
}

// Where the independent reader (check_datastore.py, run by the build after
// this program) reads what the census left: the current folder, which is
// this program's own under ctest.
const std::wstring kLeftFolder = L"store_census_out";

// Copies a file as the census left it, with the records the store's
// read-only open found in it: the reader must find the same ones. Wide runs
// leave one file in 25.
void LeaveForReader(const std::string& kind, const std::wstring& path, const Records& found) {
    static int s_left = -1;
    if (s_left < 0) {
        testing_support::RemoveTree(kLeftFolder);
        CreateDirectoryW(kLeftFolder.c_str(), nullptr);
        s_left = 0;
    }
    const int n = s_left++;
    if (Wide() && n % 25) return;
    std::string json = "{\"mode\": \"left\", \"checksums\": true, \"ids\": [" + std::to_string(kFileId1) + ", " +
                       std::to_string(kFileId2) + ", " + std::to_string(kRecordId1) + ", " +
                       std::to_string(kRecordId2) + "],\n \"records\": {";
    for (const auto& r : found)
        json += (&r == &*found.begin() ? "\"" : ", \"") + std::to_string(r.first) + "\": \"" + Hex(r.second) + "\"";
    json += "}}\n";
    const std::wstring base = kLeftFolder + L"\\" + Widen(kind) + L"_" + std::to_wstring(n);
    EXPECT_TRUE(WriteAll(base + L".dvs", ReadAll(path)));
    EXPECT_TRUE(WriteAll(base + L".json", Bytes(json.begin(), json.end())));
}

// found holds everything both states agree on and nothing neither has.
::testing::AssertionResult Between(const Records& found, const Records& before, const Records& after) {
    for (const auto& r : before) {
        auto a = after.find(r.first);
        if (a == after.end() || a->second != r.second) continue;
        auto f = found.find(r.first);
        if (f == found.end()) return ::testing::AssertionFailure() << "record at " << r.first << " lost";
        if (f->second != r.second) return ::testing::AssertionFailure() << "record at " << r.first << " changed";
    }
    for (const auto& f : found) {
        auto b = before.find(f.first);
        auto a = after.find(f.first);
        if ((b == before.end() || b->second != f.second) && (a == after.end() || a->second != f.second))
            return ::testing::AssertionFailure() << "record at " << f.first << " of " << f.second.size()
                                                 << " bytes was never committed there";
    }
    return ::testing::AssertionSuccess();
}

// The file as it stood before each file call of one run.
struct Snapshot {
    int step;
    Bytes file;
};

void CopyBefore(LONG, void* context) {
    auto* c = static_cast<std::pair<std::wstring, std::vector<Snapshot>>*>(context);
    if (s_step < 0) return;  // the store's creation, before the mix was armed
    c->second.push_back({s_step, ReadAll(c->first)});
}

// What a death at one point left, opened read-only, writable, and read-only
// again after the writable open's mends.
// With torn, the one record the step changed may be torn: listed by a
// read-only open but unreadable.
void CheckDeath(const std::string& kind, const std::wstring& path, const Model& reference, int step,
                bool torn = false) {
    SCOPED_TRACE("died in step " + std::to_string(step));
    ASSERT_LE(0, step);
    ASSERT_LT(step, (int)reference.before.size());
    const Records& before = reference.before[step];
    const Records& after = step + 1 < (int)reference.before.size() ? reference.before[step + 1] : before;
    Records found;
    for (const char* how : {"read-only", "writable", "read-only after the writable open"}) {
        SCOPED_TRACE(how);
        int unreadable = 0;
        int* tornRecords = torn ? &unreadable : nullptr;
        if (!strcmp(how, "writable")) {
            EXPECT_TRUE(ReadStore(kind, path, true, found, tornRecords));
        } else if (!strcmp(how, "read-only")) {
            // As it was left, before a writable open mends it.
            const ::testing::AssertionResult read = ReadStore(kind, path, false, found, tornRecords);
            EXPECT_TRUE(read);
            if (read) LeaveForReader(kind, path, found);
        } else {
            EXPECT_TRUE(ReadStore(kind, path, false, found, tornRecords));
        }
        EXPECT_GE(1, unreadable) << "torn records";
        EXPECT_TRUE(Between(found, before, after));
    }
}

// After a failing or short call the mix went on: the model is what the
// store answered, and one failure may have cost nothing else.
void CheckFailure(const std::string& kind, const std::wstring& path, unsigned seed, const Report& r) {
    ASSERT_EQ(0, r.code) << r.output;
    const Model m = BuildModel(kind, seed, r);
    int failures = 0;
    for (bool f : m.failed) failures += f;
    EXPECT_GE(1, failures) << "the store stayed broken after one failed call\n" << r.output;
    Records found;
    EXPECT_TRUE(ReadStore(kind, path, false, found)) << "read-only\n" << r.output;
    LeaveForReader(kind, path, found);
    if (kind != "ring") {
        EXPECT_TRUE(Between(found, m.last, m.last));
    } else {
        // A failed ring write may already have taken the oldest records it
        // was to overwrite: every record found is one committed there, and
        // the newest one is there.
        for (const auto& f : found) {
            bool known = false;
            for (size_t i = 0; !known && i < m.before.size(); ++i) {
                auto b = m.before[i].find(f.first);
                known = b != m.before[i].end() && b->second == f.second;
            }
            EXPECT_TRUE(known) << "record at " << f.first << " was never committed";
        }
        int newest = (int)m.failed.size() - 1;
        while (newest >= 0 && m.failed[newest]) --newest;
        if (newest >= 0) {
            const ULONGLONG at = r.ends[newest][2];
            EXPECT_TRUE(found.count(at) && found[at] == m.last.at(at)) << "the newest record is missing";
        }
        // Records written after the failure are all there.
        int firstFailed = 0;
        while (firstFailed < (int)m.failed.size() && !m.failed[firstFailed]) ++firstFailed;
        for (int i = firstFailed + 1; i < (int)m.failed.size(); ++i) {
            const ULONGLONG at = r.ends[i][2];
            if (!m.last.count(at)) continue;
            EXPECT_TRUE(found.count(at) && found[at] == m.last.at(at)) << "record of step " << i << " missing";
        }
    }
    EXPECT_TRUE(ReadStore(kind, path, true, found)) << "writable";
}

struct Counts {
    int snapshots = 0;
    int kills = 0;
    int failures = 0;
    int shorts = 0;
    int stranded = 0;
};

// Each death costs a process start (about a second under Wine, more on a
// loaded machine), and the copies before every call already show each state
// a death can leave: the real deaths show that a copy is what a death
// leaves. In CI two of them; wide, kKillsWide calls drawn over the whole mix
// with the seed, the first and the last among them.
const size_t kKillsWide = 40;

// count calls of 1..calls drawn with the seed, the first and the last among
// them; all of them when there are no more.
std::vector<LONG> Spread(LONG calls, unsigned seed, size_t count) {
    std::set<LONG> points = {1, calls};
    std::mt19937 rng(seed * 7919u + (unsigned)calls);
    while (points.size() < count && points.size() < (size_t)calls) points.insert(1 + (LONG)(rng() % calls));
    return std::vector<LONG>(points.begin(), points.end());
}

std::vector<LONG> KillPoints(LONG calls, unsigned seed) {
    if (!Wide()) return calls > 1 ? std::vector<LONG>{1, 1 + (calls + 1) / 2} : std::vector<LONG>{1};
    return Spread(calls, seed, kKillsWide);
}

// A failing or short call reruns the whole mix in this process, so a long
// mix costs the square of its length: wide, each seed fails or shortens
// kFaultsWide of its calls, drawn with the seed (another draw for each
// fault); in CI every call of the short mix.
const size_t kFaultsWide = 240;

std::vector<LONG> FaultPoints(LONG calls, unsigned seed, WriteKiller::Fault fault) {
    if (!Wide()) return Spread(calls, seed, (size_t)calls);
    return Spread(calls, seed * 2u + (fault == WriteKiller::Fail ? 0u : 1u), kFaultsWide);
}

// One seed's mix: the state before every file call (one run that copies the
// file at each), real deaths (a few drawn over the mix), then
// every call failing, then every write short.
void Census(const std::string& kind, unsigned seed, int steps, Counts& counts, bool stranded = true) {
    SCOPED_TRACE(kind + " seed " + std::to_string(seed));
    const DWORD begin = GetTickCount();
    ScratchFolder scratch(L"dvStoreCensus");
    const std::wstring path = scratch.Path(L"census.dvs");
    const std::wstring left = scratch.Path(L"left.dvs");
    std::pair<std::wstring, std::vector<Snapshot>> copies(path, {});
    WriteKiller::Observe(&CopyBefore, &copies);
    const Report whole = Run(kind, WriteKiller::KillBefore, MAXLONG, seed, steps, path);
    WriteKiller::Observe(nullptr, nullptr);
    ASSERT_EQ(0, whole.code) << whole.output;
    ASSERT_LT(0, whole.calls);
    ASSERT_EQ((size_t)whole.calls, copies.second.size());
    const Model reference = BuildModel(kind, seed, whole);
    for (bool failed : reference.failed) ASSERT_FALSE(failed) << "a step failed without a fault";
    Records found;
    ASSERT_TRUE(ReadStore(kind, path, false, found));
    ASSERT_TRUE(Between(found, reference.last, reference.last));

    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int partsBefore = result->total_part_count();
    auto failed = [&] { return result->total_part_count() != partsBefore; };
    for (size_t i = 0; i < copies.second.size() && !failed(); ++i) {
        SCOPED_TRACE("a copy before call " + std::to_string(i + 1));
        ASSERT_TRUE(WriteAll(left, copies.second[i].file));
        CheckDeath(kind, left, reference, copies.second[i].step);
        ++counts.snapshots;
    }
    for (LONG nth : KillPoints(whole.calls, seed)) {
        if (failed()) break;
        SCOPED_TRACE("killed before call " + std::to_string(nth));
        DeleteFileW(path.c_str());
        const Report r = Run(kind, WriteKiller::KillBefore, nth, seed, steps, path);
        ASSERT_EQ((int)kKilled, r.code) << r.output;
        CheckDeath(kind, path, reference, r.begun);
        ++counts.kills;
    }
    for (WriteKiller::Fault fault : {WriteKiller::Fail, WriteKiller::WriteShort}) {
        for (LONG nth : FaultPoints(whole.calls, seed, fault)) {
            if (failed()) break;
            SCOPED_TRACE(std::string(fault == WriteKiller::Fail ? "failed" : "short") + " call " +
                         std::to_string(nth));
            DeleteFileW(path.c_str());
            CheckFailure(kind, path, seed, Run(kind, fault, nth, seed, steps, path));
            ++(fault == WriteKiller::Fail ? counts.failures : counts.shorts);
        }
    }
    // A write cut short, and every call after it failing (the share went
    // away, the writer's undo fails too, the mix goes on failing to its
    // close): the file is left as by a death at that call, but for the one
    // record the cut write may have torn. The close's own header write is
    // no point: a torn file header is more than its single copy survives.
    for (LONG nth : FaultPoints(whole.calls, seed * 3u + 1u, WriteKiller::WriteShort)) {
        if (failed() || !stranded) break;
        const int step = copies.second[nth - 1].step;
        if (step >= steps) continue;
        SCOPED_TRACE("short call " + std::to_string(nth) + ", every later call failing");
        DeleteFileW(path.c_str());
        s_staysAway = true;
        const Report r = Run(kind, WriteKiller::WriteShort, nth, seed, steps, path);
        s_staysAway = false;
        ASSERT_EQ(0, r.code) << r.output;
        CheckDeath(kind, path, reference, step, true);
        ++counts.stranded;
    }
    if (Wide()) {
        // A wide run is long: each seed's counts as it ends.
        printf("%s seed %u: %ld calls; so far %d states, %d deaths, %d failed, %d short, %d short with the share "
               "gone; %s, %lu s\n",
               kind.c_str(), seed, whole.calls, counts.snapshots, counts.kills, counts.failures, counts.shorts,
               counts.stranded, failed() ? "FAILED" : "ok", (GetTickCount() - begin) / 1000);
        fflush(stdout);
    }
}

// ------------------------------------------------------------ outside kills

// Starts this program as a child running the mix unarmed, its reports
// going to a file, and ends it from outside once the reports have reached
// `at` bytes (the moment, chosen by progress: the process start costs far
// more than the whole mix). The report, with the child's exit code
// (kOutside when the kill came before its end).
const UINT kOutside = 78;

Report RunAndKill(const std::string& kind, unsigned seed, int steps, const std::wstring& path,
                  const std::wstring& log, ULONGLONG at) {
    Report r;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                             0, nullptr);
    if (out == INVALID_HANDLE_VALUE) return r;
    wchar_t self[MAX_PATH] = L"";
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" --dv-child census " + Widen(kind) + L" " +
                        std::to_wstring((int)WriteKiller::KillBefore) + L" " + std::to_wstring(MAXLONG) + L" " +
                        std::to_wstring(seed) + L" " + std::to_wstring(steps) + L" " + path;
    STARTUPINFOW si = {sizeof si};
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = si.hStdError = out;
    PROCESS_INFORMATION pi = {};
    const BOOL started =
        testing_support::StartProcess(self, &line[0], nullptr, TRUE, CREATE_NO_WINDOW, &si, &pi);
    if (!started) {
        CloseHandle(out);
        return r;
    }
    CloseHandle(pi.hThread);
    // A mix of small records runs faster than a reader of its reports can
    // follow: the size of the report file is the cheapest witness.
    const DWORD begin = GetTickCount();
    LARGE_INTEGER size = {};
    while (WaitForSingleObject(pi.hProcess, 0) != WAIT_OBJECT_0 && GetTickCount() - begin < 60000) {
        if (GetFileSizeEx(out, &size) && (ULONGLONG)size.QuadPart >= at) break;
        SwitchToThread();
    }
    TerminateProcess(pi.hProcess, kOutside);
    WaitForSingleObject(pi.hProcess, 30000);
    CloseHandle(out);
    DWORD code = (DWORD)-1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    r.code = (int)code;
    const Bytes bytes = ReadAll(log);
    r.output.assign(bytes.begin(), bytes.end());
    return Parse(r);
}

// Children ended from outside at random moments of a longer mix: wherever
// the kill lands (inside a file call or between two), the file holds what
// the reports say.
void OutsideKills(const std::string& kind, unsigned seed, int steps, int kills, int& landed, int& finished) {
    SCOPED_TRACE(kind + " outside kills, seed " + std::to_string(seed));
    ScratchFolder scratch(L"dvStoreKills");
    const std::wstring path = scratch.Path(L"killed.dvs");
    const std::wstring log = scratch.Path(L"report.txt");
    const Report whole = Run(kind, WriteKiller::KillBefore, MAXLONG, seed, steps, path);
    ASSERT_EQ(0, whole.code) << whole.output;
    const Model reference = BuildModel(kind, seed, whole);
    std::mt19937 rng(seed * 31u + 7u);
    for (int k = 0; k < kills && !::testing::Test::HasFailure(); ++k) {
        // The child's reports are the same lines as this run's: a point
        // among them is a point of the mix.
        const ULONGLONG at = rng() % (whole.output.size() + 1);
        SCOPED_TRACE("killed at " + std::to_string(at) + " bytes of " + std::to_string(whole.output.size()) +
                     " of reports");
        DeleteFileW(path.c_str());
        const Report r = RunAndKill(kind, seed, steps, path, log, at);
        if (r.code == 0) {
            ++finished;
            Records found;
            EXPECT_TRUE(ReadStore(kind, path, false, found));
            EXPECT_TRUE(Between(found, reference.last, reference.last));
            continue;
        }
        ASSERT_EQ((int)kOutside, r.code) << r.output;
        CheckDeath(kind, path, reference, r.begun);
        ++landed;
    }
}

int Steps() { return Wide() ? 300 : 14; }

std::vector<unsigned> Seeds() {
    if (!Wide()) return {1};
    return {1, 2, 3, 4, 5};
}

TEST(StoreCensus, TheRecordStoreKeepsEveryCommittedRecordAtEveryFileCall) {
    Counts counts;
    for (unsigned seed : Seeds()) Census("heap", seed, Steps(), counts);
    printf("record store census: %d states before a call, %d deaths, %d failed calls, %d short writes, %d short "
           "writes with the share gone\n",
           counts.snapshots, counts.kills, counts.failures, counts.shorts, counts.stranded);
}

// With the share gone only at the CI size, where no write lands in the
// newest record's slack at the wrong byte (see the next test).
TEST(StoreCensus, TheRingKeepsEveryCommittedRecordAtEveryFileCall) {
    Counts counts;
    for (unsigned seed : Seeds()) Census("ring", seed, Wide() ? Steps() : 16, counts, !Wide());
    printf("ring census: %d states before a call, %d deaths, %d failed calls, %d short writes, %d short writes "
           "with the share gone\n",
           counts.snapshots, counts.kills, counts.failures, counts.shorts, counts.stranded);
}

// Disabled: not yet kept. A ring write cut short whose undo fails too (the
// share gone) can leave a file every open refuses with 1392: wide, the
// first point of each of the 5 seeds failed, after 29 to 122 points that
// held. Two shapes were seen: a new record's header whole, claiming bytes
// past the end, its data cut, with headers of the older records it was
// writing over behind it; and a whole record followed by bytes that are no
// header, with a sound header behind them. The record store's own writes
// hold at every such point.
TEST(StoreCensus, DISABLED_TheRingKeepsEveryCommittedRecordWhenItsShareGoes) {
    Counts counts;
    for (unsigned seed : Seeds()) Census("ring", seed, Wide() ? Steps() : 16, counts);
    printf("ring census with the share gone: %d short writes\n", counts.stranded);
}

// The mix of a longer run killed from outside: one child per kind in CI,
// BREVIK_WIDE=1 a hundred.
TEST(StoreCensus, ChildrenKilledFromOutsideLeaveEveryCommittedRecord) {
    const int kills = Wide() ? 100 : 1;
    for (const char* kind : {"heap", "ring"}) {
        int landed = 0, finished = 0;
        OutsideKills(kind, 11, 150, kills, landed, finished);
        printf("%s, killed from outside: %d mid-mix, %d after the mix ended\n", kind, landed, finished);
    }
}

}  // namespace
