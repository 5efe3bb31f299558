// Leaves record-store files for the independent reader (check_datastore.py,
// run on the Linux side after this program):
//   - a long random run of adds, updates, deletes, reads and fixed-area
//     writes against a model in memory, closed and reopened often, under
//     three settings (defaults, checksums off, an index of two entries);
//   - a store that several threads write at once while others walk it;
//   - the same with walkers that hand back headers and sizes they learned
//     earlier (stale_search.h), a few seeds.
// Each close leaves a copy of the file as FOLDER\<run>\NNN.dvs with a
// manifest NNN.json of what it must hold.
//
//   probe_datastore_files FOLDER
//
// Prints what went wrong and exits with 1 when the store disagrees with the
// model; 0 otherwise.
#include <stdio.h>
#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include "datastore_support.h"
#include "stale_search.h"
#include "threads.h"

namespace {

using namespace dvLib;
using namespace datastore_support;

using Model = std::map<ULONGLONG, Bytes>;

class Store : public CDataStore {
public:
    Store() : CDataStore(kFileId1, kFileId2, kRecordId1, kRecordId2) {}
};

// The manifest's own keys of the heap: the fixed area and every used record.
std::string HeapMembers(const Bytes& fixedArea, const Model& model) {
    std::string json = "\"fixed_area\": \"" + Hex(fixedArea) + "\",\n \"records\": {";
    bool first = true;
    for (const auto& r : model) {
        json += (first ? "\n  \"" : ",\n  \"") + std::to_string(r.first) + "\": \"" + Hex(r.second) + "\"";
        first = false;
    }
    return json + "}";
}

std::wstring g_output;

struct Settings {
    const wchar_t* name;
    BOOL checksums;
    DWORD indexLimit;
};

bool RunAgainstTheModel(const Settings& settings) {
    const std::wstring folder = SnapshotFolder(g_output, settings.name);
    testing_support::ScratchFolder scratch(L"dvStoreRun");
    const std::wstring work = scratch.Path(L"work.store");
    const DWORD fixedSize = 24;
    std::mt19937 random(20240517);
    auto below = [&](size_t n) { return (size_t)(random() % n); };
    auto length = [&]() -> DWORD {
        const size_t pick = below(100);
        if (pick < 85) return (DWORD)(1 + below(200));
        if (pick < 98) return (DWORD)(200 + below(1800));
        return (DWORD)(4000 + below(5000)); // past the one-call path
    };
    Model model;
    Bytes fixedArea(fixedSize, 0);
    Store store;
    auto open = [&](BOOL create) {
        store.SetUseChecksums(settings.checksums);
        store.SetIndexLimit(settings.indexLimit);
        if (!store.Open(work.c_str(), create, fixedSize)) return Failed("open", store);
        if (settings.indexLimit && store.GetFreeIndexCount() > settings.indexLimit) return Failed("index limit", store);
        return true;
    };
    if (!open(TRUE)) return false;

    int snapshot = 0;
    unsigned serial = 0;
    const int operations = 1500, reopenEvery = 75;
    for (int op = 1; op <= operations; ++op) {
        const size_t pick = below(100);
        auto any = [&]() {
            auto it = model.begin();
            std::advance(it, below(model.size()));
            return it;
        };
        if (model.empty() || pick < (model.size() < 60 ? 40u : 25u)) {
            const Bytes data = Pattern(length(), ++serial);
            ULONGLONG offset = 0;
            if (!store.AddRecord(data.data(), (DWORD)data.size(), offset)) return Failed("add", store);
            if (model.count(offset)) return Failed("added over a live record", store, offset);
            model[offset] = data;
        } else if (pick < 60) {
            auto it = any();
            const Bytes data = Pattern(length(), ++serial);
            ULONGLONG offset = it->first;
            if (!store.UpdateRecord(offset, data.data(), (DWORD)data.size())) return Failed("update", store, offset);
            model.erase(it);
            if (model.count(offset)) return Failed("updated over a live record", store, offset);
            model[offset] = data;
        } else if (pick < 85) {
            auto it = any();
            if (!store.DeleteRecord(it->first)) return Failed("delete", store, it->first);
            model.erase(it);
        } else if (pick < 95) {
            auto it = any();
            if (RecordBytes(store, it->first) != it->second) return Failed("read", store, it->first);
            Bytes part(1 + below(it->second.size()));
            if (!store.ReadRecord(it->first, part.data(), (DWORD)part.size()) ||
                !std::equal(part.begin(), part.end(), it->second.begin()))
                return Failed("partial read", store, it->first);
        } else {
            const DWORD at = (DWORD)below(fixedSize), n = (DWORD)(1 + below(fixedSize - at));
            const Bytes data = Pattern(n, ++serial);
            if (!store.WriteFixedArea(at, data.data(), n)) return Failed("fixed area", store);
            std::copy(data.begin(), data.end(), fixedArea.begin() + at);
        }
        if (op % reopenEvery == 0) {
            if (!Snapshot(store, work, folder, ++snapshot, "heap", HeapMembers(fixedArea, model)) || !open(FALSE))
                return false;
            for (const auto& r : model)
                if (RecordBytes(store, r.first) != r.second) return Failed("read after reopening", store, r.first);
        }
    }
    return Snapshot(store, work, folder, ++snapshot, "heap", HeapMembers(fixedArea, model));
}

// Writers add, update and delete their own records while walkers go through
// the chain without holding the lock and ask for statistics, which walk it
// under the lock. A walk may meet a record that just changed and stop
// there; nothing may fail the writers or corrupt the store.
bool WritersAndWalkers() {
    const std::wstring folder = SnapshotFolder(g_output, L"stress");
    testing_support::ScratchFolder scratch(L"dvStoreStress");
    const std::wstring work = scratch.Path(L"work.store");
    Store store;
    if (!store.Open(work.c_str(), TRUE, 0)) return Failed("open", store);

    const int writers = 4, walkers = 2, operations = 200;
    std::vector<Model> models(writers);
    volatile LONG writerFailures = 0, statisticsFailures = 0, running = writers, walks = 0;
    {
        std::vector<std::unique_ptr<testing_threads::Thread>> threads;
        for (int w = 0; w < writers; ++w) {
            threads.emplace_back(new testing_threads::Thread([&, w] {
                std::mt19937 random(w + 1);
                Model& mine = models[w];
                unsigned serial = w * 100000;
                for (int op = 0; op < operations; ++op) {
                    const unsigned pick = random() % 100;
                    const Bytes data = Pattern(1 + random() % 300, ++serial);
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
                            mine.erase(it);
                            if (ok) mine[offset] = data;
                        } else if (pick < 85) {
                            ok = store.DeleteRecord(offset);
                            mine.erase(it);
                        } else {
                            ok = RecordBytes(store, offset) == it->second;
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
                    Walk(store, records);
                    CDataStore::Statistics s;
                    if (!store.GetStatistics(s)) InterlockedIncrement(&statisticsFailures);
                    CDataStore::RecordHeader fit;
                    store.FindFreeRecord(64, fit);
                    InterlockedIncrement(&walks);
                }
            }));
        }
        for (auto& t : threads)
            if (t->Join(60000) != WAIT_OBJECT_0) return Failed("threads did not finish", store);
    }
    if (writerFailures || statisticsFailures || !walks) {
        printf("failed: %ld writer failures, %ld statistics failures, %ld walks\n", writerFailures,
               statisticsFailures, walks);
        return false;
    }
    Model all;
    for (const Model& m : models) all.insert(m.begin(), m.end());
    if (!Snapshot(store, work, folder, 1, "heap", HeapMembers(Bytes(), all))) return false;
    if (!store.Open(work.c_str(), FALSE, 0)) return Failed("reopen", store);
    for (const auto& r : all)
        if (RecordBytes(store, r.first) != r.second) return Failed("read after the threads", store, r.first);
    return true;
}

// Writers beside walkers that hand the store what they learned before the
// writers went on: each seed's file, closed, for the reader.
bool StaleWalkers() {
    const std::wstring folder = SnapshotFolder(g_output, L"stale");
    testing_support::ScratchFolder scratch(L"dvStoreStale");
    const std::wstring work = scratch.Path(L"work.store");
    for (unsigned seed = 1; seed <= 3; ++seed) {
        stale_search::Store store;
        if (!store.Open(work.c_str(), TRUE, 0)) return Failed("open", store);
        const stale_search::Outcome outcome = stale_search::Run(store, scratch.Path(L"side.store"), {seed, 4, 3, 100});
        std::string problem = outcome.fault;
        if (problem.empty()) problem = stale_search::Agrees(store, outcome.all);
        if (!problem.empty()) {
            printf("failed: seed %u: %s\n", seed, problem.c_str());
            return false;
        }
        if (!Snapshot(store, work, folder, (int)seed, "heap", HeapMembers(Bytes(), outcome.all))) return false;
        problem = stale_search::ReopenAgrees(store, work, outcome.all);
        store.Close();
        if (!problem.empty()) {
            printf("failed: seed %u after reopening: %s\n", seed, problem.c_str());
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        printf("usage: probe_datastore_files FOLDER\n");
        return 2;
    }
    wchar_t folder[MAX_PATH] = L"";
    MultiByteToWideChar(CP_ACP, 0, argv[1], -1, folder, MAX_PATH);
    g_output = folder;
    const Settings runs[] = {{L"defaults", TRUE, 0}, {L"no-checksums", FALSE, 0}, {L"index-limit-2", TRUE, 2}};
    bool ok = true;
    for (const Settings& s : runs) {
        const bool run = RunAgainstTheModel(s);
        printf("%ls: %s\n", s.name, run ? "ok" : "FAILED");
        ok = ok && run;
    }
    const bool stress = WritersAndWalkers();
    printf("stress: %s\n", stress ? "ok" : "FAILED");
    const bool stale = StaleWalkers();
    printf("stale: %s\n", stale ? "ok" : "FAILED");
    return ok && stress && stale ? 0 : 1;
}
