// Store files for the independent checker (check_datastore.py, run on the
// Linux side after this program): a long random run of adds, updates,
// deletes and reads against a model in memory, closed and reopened often,
// under three settings; and a store that several threads write at once while
// others walk it. Each close leaves a copy of the file under
// datastore-files\ (in the test's working folder) with a manifest of what the
// file must hold.
#include <gtest/gtest.h>
#include <stdio.h>
#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include "datastore_support.h"
#include "scratch_folder.h"
#include "threads.h"

namespace {

using namespace dvLib;
using namespace datastore_support;

// Drives a store through random operations while an in-memory map from record offset to bytes
// tracks what it must contain. The single-threaded run compares reads with the map as it goes, and
// at intervals closes the store, copies the file with its manifest, reopens it and rereads every
// record. The threaded test gives each writer a map of its own and merges them after all threads
// have joined, so one snapshot can cover the whole store. Offsets are the record identities
// throughout, so an add or update that lands on a key still in the map is an error.
class Store : public CDataStore {
public:
    Store() : CDataStore(kFileId1, kFileId2, kRecordId1, kRecordId2) {}
};

using Model = std::map<ULONGLONG, Bytes>;

// A fresh output folder for one test.
std::wstring OutputFolder(const wchar_t* name) {
    wchar_t cwd[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, cwd);
    const std::wstring root = std::wstring(cwd) + L"\\datastore-files";
    CreateDirectoryW(root.c_str(), nullptr);
    const std::wstring folder = root + L"\\" + name;
    // Snapshots of an earlier run are removed first, so the folder holds only files whose
    // manifests belong to this run.
    testing_support::RemoveTree(folder);
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

// The manifest beside a snapshot: what the checker compares the file with.
bool WriteManifest(const std::wstring& path, BOOL checksums, const Bytes& fixedArea,
                   const CDataStore::Statistics& s, const Model& model) {
    std::string json = "{\"mode\": \"heap\", \"ids\": [" + std::to_string(kFileId1) + ", " +
                       std::to_string(kFileId2) + ", " + std::to_string(kRecordId1) + ", " +
                       std::to_string(kRecordId2) + "],\n \"checksums\": " + (checksums ? "true" : "false") +
                       ",\n \"fixed_area\": \"" + Hex(fixedArea) + "\",\n \"statistics\": [";
    // The statistics are read as eight consecutive 64-bit values starting at qwFullCount, so the
    // field order in the structure is also the order in the manifest.
    const ULONGLONG* values = &s.qwFullCount;
    for (int i = 0; i < 8; ++i) json += (i ? ", " : "") + std::to_string(values[i]);
    json += "],\n \"records\": {";
    bool first = true;
    for (const auto& r : model) {
        // Offsets are written as quoted decimal text because JSON object keys must be strings; the
        // first record has no comma before it.
        json += (first ? "\n  \"" : ",\n  \"") + std::to_string(r.first) + "\": \"" + Hex(r.second) + "\"";
        first = false;
    }
    json += "}}\n";
    return WriteAll(path, Bytes(json.begin(), json.end()));
}

// Closes the store and leaves its file and manifest as snapshot number n.
void Snapshot(CDataStore& store, const std::wstring& work, const std::wstring& folder, int n, const Bytes& fixedArea,
              const Model& model) {
    // Statistics and the checksum setting are taken before Close, and the file is copied only
    // after it. The caller has to reopen the store before using it again.
    CDataStore::Statistics s;
    ASSERT_TRUE(store.GetStatistics(s)) << store.GetLastError();
    const BOOL checksums = store.GetUseChecksums();
    ASSERT_TRUE(store.Close()) << store.GetLastError();
    wchar_t name[16];
    // Padding to three digits keeps the names in numeric order: snapshot 7 becomes 007.dvs with
    // 007.json beside it.
    swprintf(name, 16, L"%03d", n);
    const std::wstring stem = folder + L"\\" + name;
    ASSERT_TRUE(CopyFileW(work.c_str(), (stem + L".dvs").c_str(), FALSE));
    ASSERT_TRUE(WriteManifest(stem + L".json", checksums, fixedArea, s, model));
}

// A failed read gives an empty result. Records in these tests are at least one byte long, so a
// failure can't compare equal to an expected record.
Bytes ReadRecord(CDataStore& store, ULONGLONG offset) {
    CMemory m;
    if (!store.ReadRecord(offset, m)) return Bytes();
    return Bytes(m.GetData(), m.GetData() + m.GetSize());
}

struct Settings {
    const wchar_t* name;
    BOOL checksums;
    DWORD indexLimit;
};

// The assertions leave only the function or lambda they stand in, so calls to helpers that assert
// are wrapped in ASSERT_NO_FATAL_FAILURE to end the run here too.
void RunAgainstTheModel(const Settings& settings) {
    const std::wstring folder = OutputFolder(settings.name);
    testing_support::ScratchFolder scratch(L"dvStoreRun");
    const std::wstring work = scratch.Path(L"work.store");
    const DWORD fixedSize = 24;
    // The fixed seed makes each run draw the same numbers, so a failure can be repeated.
    std::mt19937 random(20240517);
    auto below = [&](size_t n) { return (size_t)(random() % n); };
    // Of 100 picks, 85 give 1 to 200 bytes, 13 give 200 to 1999 and 2 give 4000 to 8999.
    auto length = [&]() -> DWORD {
        size_t pick = below(100);
        if (pick < 85) return (DWORD)(1 + below(200));
        if (pick < 98) return (DWORD)(200 + below(1800));
        return (DWORD)(4000 + below(5000)); // past the one-call path
    };
    Model model;
    Bytes fixedArea(fixedSize, 0);
    Store store;
    auto open = [&](BOOL create) {
        // Both settings are applied again before each Open, including every reopening.
        store.SetUseChecksums(settings.checksums);
        store.SetIndexLimit(settings.indexLimit);
        ASSERT_TRUE(store.Open(work.c_str(), create, fixedSize)) << store.GetLastError();
        // An index limit of 0 sets no bound here: it is replaced by the largest 64-bit value,
        // which no count can exceed.
        ASSERT_LE(store.GetFreeIndexCount(), settings.indexLimit ? settings.indexLimit : ~0ull);
    };
    ASSERT_NO_FATAL_FAILURE(open(TRUE));

    int snapshot = 0;
    unsigned serial = 0;
    const int operations = 1500, reopenEvery = 75;
    for (int op = 1; op <= operations; ++op) {
        const size_t pick = below(100);
        // Needs a model with records, since below(0) would divide by zero; the empty case is taken
        // by the add branch before this is called.
        auto any = [&]() {
            auto it = model.begin();
            std::advance(it, below(model.size()));
            return it;
        };
        // Below 60 records, adds take 40 picks in 100 against 25 for deletes, so the store grows.
        // From 60 on both take 25 and updates widen from 20 to 35, so the size hovers.
        if (model.empty() || pick < (model.size() < 60 ? 40u : 25u)) {
            Bytes data = Pattern(length(), ++serial);
            ULONGLONG offset = 0;
            ASSERT_TRUE(store.AddRecord(data.data(), (DWORD)data.size(), offset)) << store.GetLastError();
            ASSERT_EQ(0u, model.count(offset)) << "added over a live record at " << offset;
            model[offset] = data;
        } else if (pick < 60) {
            auto it = any();
            Bytes data = Pattern(length(), ++serial);
            ULONGLONG offset = it->first;
            ASSERT_TRUE(store.UpdateRecord(offset, data.data(), (DWORD)data.size())) << store.GetLastError();
            // The old key goes before the check, so an update that leaves the record at its offset
            // passes, while one that moves it onto another live record fails.
            model.erase(it);
            ASSERT_EQ(0u, model.count(offset)) << "updated over a live record at " << offset;
            model[offset] = data;
        } else if (pick < 85) {
            auto it = any();
            ASSERT_TRUE(store.DeleteRecord(it->first)) << store.GetLastError();
            model.erase(it);
        } else if (pick < 95) {
            auto it = any();
            ASSERT_EQ(it->second, ReadRecord(store, it->first)) << "record at " << it->first;
            // A shorter buffer, from one byte up to the full record, must receive exactly the
            // record's leading bytes.
            Bytes part(1 + below(it->second.size()));
            ASSERT_TRUE(store.ReadRecord(it->first, part.data(), (DWORD)part.size()));
            ASSERT_TRUE(std::equal(part.begin(), part.end(), it->second.begin()));
        } else {
            // The range stays inside the fixed area: at offset 20 of 24, the length is 1 to 4.
            const DWORD at = (DWORD)below(fixedSize), n = (DWORD)(1 + below(fixedSize - at));
            Bytes data = Pattern(n, ++serial);
            ASSERT_TRUE(store.WriteFixedArea(at, data.data(), n));
            std::copy(data.begin(), data.end(), fixedArea.begin() + at);
        }
        // With 1500 operations this happens 20 times; the closing call after the loop adds
        // snapshot 21.
        if (op % reopenEvery == 0) {
            ASSERT_NO_FATAL_FAILURE(Snapshot(store, work, folder, ++snapshot, fixedArea, model));
            ASSERT_NO_FATAL_FAILURE(open(FALSE));
            for (const auto& r : model) ASSERT_EQ(r.second, ReadRecord(store, r.first)) << "after reopening";
        }
    }
    ASSERT_NO_FATAL_FAILURE(Snapshot(store, work, folder, ++snapshot, fixedArea, model));
}

TEST(RandomRun, DefaultSettings) { RunAgainstTheModel({L"defaults", TRUE, 0}); }
TEST(RandomRun, ChecksumsOff) { RunAgainstTheModel({L"no-checksums", FALSE, 0}); }
TEST(RandomRun, IndexLimitTwo) { RunAgainstTheModel({L"index-limit-2", TRUE, 2}); }

// Writers add, update and delete their own records while walkers go through
// the chain without holding the lock and ask for statistics, which walk it
// under the lock. Walks may meet a record that just changed and stop there;
// nothing may fail the writers or corrupt the store.
TEST(DataStoreStress, WritersAndWalkers) {
    const std::wstring folder = OutputFolder(L"stress");
    testing_support::ScratchFolder scratch(L"dvStoreStress");
    const std::wstring work = scratch.Path(L"work.store");
    Store store;
    ASSERT_TRUE(store.Open(work.c_str(), TRUE, 0));

    const int writers = 4, walkers = 2, operations = 200;
    // One map per writer, sized before any thread starts, so the references the threads hold stay
    // valid and the maps need no lock.
    std::vector<Model> models(writers);
    // The running count is set to all writers before any thread exists, so a walker that starts
    // first doesn't see zero and quit.
    volatile LONG writerFailures = 0, statisticsFailures = 0, running = writers;
    volatile LONG walks = 0;
    {
        std::vector<std::unique_ptr<testing_threads::Thread>> threads;
        for (int w = 0; w < writers; ++w) {
            threads.emplace_back(new testing_threads::Thread([&, w] {
                std::mt19937 random(w + 1);
                Model& mine = models[w];
                // Serial ranges don't overlap, as each writer uses 200 numbers: writer 2 takes
                // 200001 to 200200.
                unsigned serial = w * 100000;
                for (int op = 0; op < operations; ++op) {
                    const unsigned pick = random() % 100;
                    Bytes data = Pattern(1 + random() % 300, ++serial);
                    ULONGLONG offset = 0;
                    bool ok = true;
                    if (mine.empty() || pick < 40) {
                        ok = store.AddRecord(data.data(), (DWORD)data.size(), offset);
                        if (ok) mine[offset] = data;
                    } else {
                        auto it = mine.begin();
                        std::advance(it, random() % mine.size());
                        offset = it->first;
                        if (pick < 65) {
                            ok = store.UpdateRecord(offset, data.data(), (DWORD)data.size());
                            // The record leaves the map even when the update fails; the failure is
                            // counted below and later operations no longer pick that offset.
                            mine.erase(it);
                            if (ok) mine[offset] = data;
                        } else if (pick < 85) {
                            ok = store.DeleteRecord(offset);
                            mine.erase(it);
                        } else {
                            // No other writer touches this record, so its bytes must match exactly
                            // despite the concurrent changes around it.
                            ok = ReadRecord(store, offset) == it->second;
                        }
                    }
                    if (!ok) InterlockedIncrement(&writerFailures);
                }
                InterlockedDecrement(&running);
            }));
        }
        for (int k = 0; k < walkers; ++k) {
            threads.emplace_back(new testing_threads::Thread([&] {
                while (running) {
                    std::vector<CDataStore::RecordHeader> records;
                    // The walk's outcome is ignored because it may stop early; only a failed
                    // statistics call counts as an error.
                    Walk(store, records);
                    CDataStore::Statistics s;
                    if (!store.GetStatistics(s)) InterlockedIncrement(&statisticsFailures);
                    CDataStore::RecordHeader fit;
                    store.FindFreeRecord(64, fit);
                    InterlockedIncrement(&walks);
                }
            }));
        }
        // All threads must end before the counters and maps are read below; each join waits at
        // most 60 seconds.
        for (auto& t : threads) ASSERT_EQ(WAIT_OBJECT_0, t->Join(60000));
    }
    EXPECT_EQ(0, writerFailures);
    EXPECT_EQ(0, statisticsFailures);
    EXPECT_LT(0, walks);

    Model all;
    // Insert skips a key already present, so the merge is complete only because live records of
    // different writers have different offsets.
    for (const Model& m : models) all.insert(m.begin(), m.end());
    ASSERT_NO_FATAL_FAILURE(Snapshot(store, work, folder, 1, Bytes(), all));
    ASSERT_TRUE(store.Open(work.c_str(), FALSE, 0)) << store.GetLastError();
    for (const auto& r : all) EXPECT_EQ(r.second, ReadRecord(store, r.first));
}

} // namespace
