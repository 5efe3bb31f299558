// A seeded random search of the record store used by several threads at
// once, as hosts use it: writers add, update, delete and read their own
// records (a model per writer), while walkers go through the chain forward
// and back between other threads' changes and keep the headers and sizes
// they learned, handing them back to the store later (stale) through every
// read and walk call. Walkers also ask for statistics, free records and
// imports. A read or a walk may fail on a stale header; it must never change
// the file, and every writer's records must read back at every moment.
// Used by test_datastore_stale (small, or wide with BREVIK_WIDE=1) and by
// probe_datastore_files (snapshots for the independent reader).
#pragma once
#include <windows.h>
#include <stdio.h>
#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include "datastore_support.h"
#include "threads.h"

namespace stale_search {

using namespace datastore_support;
using Header = dvLib::CDataStore::RecordHeader;
using Model = std::map<ULONGLONG, Bytes>;

class Store : public dvLib::CDataStore {
public:
    Store() : CDataStore(kFileId1, kFileId2, kRecordId1, kRecordId2) {}
};

struct Shape {
    unsigned seed;
    int writers;
    int walkers;
    int operations; // per writer
};

struct Outcome {
    Model all;            // every writer's records, joined
    std::string fault;    // the first thing that went wrong, empty when none
    long staleCalls = 0;  // calls made with a header or size learned earlier
    long walks = 0;
};

// A walker's memory: headers it met and the sizes it was handed, kept for
// later calls.
struct Memory {
    std::vector<Header> headers;
    std::vector<ULONGLONG> sizes;
    void Keep(const Header& h, ULONGLONG size, std::mt19937& random) {
        if (!h.qwOffset) return;
        if (headers.size() < 64)
            headers.push_back(h);
        else
            headers[random() % headers.size()] = h;
        if (sizes.size() < 16)
            sizes.push_back(size);
        else
            sizes[random() % sizes.size()] = size;
    }
};

// One call of the read and walk family, with a header or size from memory
// (or a fresh one), answers ignored: what matters is that the file stays
// whole. Returns how many calls were stale.
inline long HandBack(dvLib::CDataStore& store, Memory& memory, std::mt19937& random) {
    auto anyHeader = [&]() {
        return memory.headers.empty() ? Header() : memory.headers[random() % memory.headers.size()];
    };
    auto anySize = [&]() -> ULONGLONG {
        const unsigned pick = random() % 4;
        if (pick == 0 || memory.sizes.empty()) return 0;
        const ULONGLONG s = memory.sizes[random() % memory.sizes.size()];
        if (pick == 1) return s + 1 + random() % 200; // larger than it ever was
        if (pick == 2 && s > 40) return s - 1 - random() % 40;
        return s;
    };
    const Header h = anyHeader();
    ULONGLONG size = anySize();
    Header out;
    BYTE buffer[512];
    dvLib::CMemory memoryBuffer;
    DWORD used = 0;
    switch (random() % 9) {
    case 0:
        if (!h.qwOffset) return 0;
        if (store.GetNextRecord(h, size, out)) memory.Keep(out, size, random);
        return 1;
    case 1:
        if (!h.qwOffset) return 0;
        if (store.GetPreviousRecord(h, size, out)) memory.Keep(out, size, random);
        return 1;
    case 2:
        if (!h.qwOffset) return 0;
        if (store.ReadRecordHeader(h.qwOffset, size, out)) memory.Keep(out, size, random);
        return 1;
    case 3:
        if (!h.qwOffset) return 0;
        store.GetRecordSize(h.qwOffset, used);
        return 1;
    case 4:
        if (!h.qwOffset || !h.dwUsed) return 0;
        store.ReadRecord(h.qwOffset, buffer, 1 + (DWORD)(random() % std::min<DWORD>(h.dwUsed, sizeof buffer)));
        return 1;
    case 5:
        if (!h.qwOffset) return 0;
        store.ReadRecord(h.qwOffset, memoryBuffer);
        return 1;
    case 6:
        if (store.GetFirstRecord(size, out)) memory.Keep(out, size, random);
        return size ? 1 : 0;
    case 7: {
        dvLib::CDataStore::FileHeader header;
        store.ReadFileHeader(size, header);
        return size ? 1 : 0;
    }
    default:
        store.FindFreeRecord(1 + random() % 400, out);
        if (out.qwOffset) memory.Keep(out, 0, random);
        return 0;
    }
}

// A walk forward (or back from where a forward walk ended), each step with
// the size the walk was handed; the headers are remembered.
inline void WalkAndRemember(dvLib::CDataStore& store, Memory& memory, std::mt19937& random, bool back) {
    ULONGLONG size = 0;
    Header h, next;
    if (!store.GetFirstRecord(size, h)) return;
    Header last = {};
    for (int steps = 0; h.qwOffset && steps < 400; ++steps) {
        memory.Keep(h, size, random);
        last = h;
        if (!store.GetNextRecord(h, size, next)) return;
        h = next;
    }
    for (int steps = 0; back && last.qwOffset && steps < 400; ++steps) {
        if (!store.GetPreviousRecord(last, size, next)) return;
        memory.Keep(next, size, random);
        last = next;
    }
}

inline Bytes Data(std::mt19937& random, unsigned serial) {
    const unsigned pick = random() % 100;
    const size_t length = pick < 80 ? 1 + random() % 200 : pick < 97 ? 200 + random() % 1800 : 4000 + random() % 3000;
    return Pattern(length, serial);
}

// Runs the threads on an open writable store. A writer checks the record it
// just touched and one other of its own after every change.
inline Outcome Run(Store& store, const std::wstring& sidePath, const Shape& shape) {
    Outcome outcome;
    std::vector<Model> models(shape.writers);
    std::vector<std::string> faults(shape.writers + shape.walkers);
    volatile LONG running = shape.writers, staleCalls = 0, walks = 0;
    {
        std::vector<std::unique_ptr<testing_threads::Thread>> threads;
        for (int w = 0; w < shape.writers; ++w) {
            threads.emplace_back(new testing_threads::Thread([&, w] {
                std::mt19937 random(shape.seed * 977 + w);
                Model& mine = models[w];
                unsigned serial = (shape.seed * 16 + w) * 100000;
                char what[160];
                auto fail = [&](const char* call, int op, ULONGLONG offset) {
                    snprintf(what, sizeof what, "writer %d op %d: %s at %llu (error %lu)", w, op, call, offset,
                             store.GetLastError());
                    faults[w] = what;
                };
                for (int op = 0; op < shape.operations && faults[w].empty(); ++op) {
                    const unsigned pick = random() % 100;
                    const Bytes data = Data(random, ++serial);
                    ULONGLONG offset = 0;
                    if (mine.empty() || pick < 40) {
                        if (!store.AddRecord(data.data(), (DWORD)data.size(), offset)) {
                            fail("add", op, 0);
                            break;
                        }
                        mine[offset] = data;
                    } else {
                        auto it = mine.begin();
                        std::advance(it, random() % mine.size());
                        offset = it->first;
                        if (pick < 70) {
                            mine.erase(it);
                            if (!store.UpdateRecord(offset, data.data(), (DWORD)data.size())) {
                                fail("update", op, offset);
                                break;
                            }
                            mine[offset] = data;
                        } else {
                            mine.erase(it);
                            if (!store.DeleteRecord(offset)) {
                                fail("delete", op, offset);
                                break;
                            }
                        }
                    }
                    // Walkers get between the changes.
                    if (op % 4 == 0) SwitchToThread();
                    if (!mine.empty()) {
                        auto it = mine.begin();
                        std::advance(it, random() % mine.size());
                        if (RecordBytes(store, it->first) != it->second) fail("read back", op, it->first);
                        if (mine.count(offset) && RecordBytes(store, offset) != mine[offset])
                            fail("read back the changed record", op, offset);
                    }
                }
                InterlockedDecrement(&running);
            }));
        }
        for (int k = 0; k < shape.walkers; ++k) {
            threads.emplace_back(new testing_threads::Thread([&, k] {
                std::mt19937 random(shape.seed * 7919 + 100 + k);
                Memory memory;
                Store side;
                bool sideOpen = false;
                while (running) {
                    const unsigned pick = random() % 100;
                    if (pick < 15) {
                        WalkAndRemember(store, memory, random, pick < 5);
                        InterlockedIncrement(&walks);
                    } else if (pick < 18) {
                        dvLib::CDataStore::Statistics s;
                        if (!store.GetStatistics(s)) faults[shape.writers + k] = "statistics failed";
                    } else if (pick < 19 && k == 0) {
                        // An import that walks the live store under its lock.
                        if (!sideOpen) sideOpen = side.Open(sidePath.c_str(), TRUE, 0) != FALSE;
                        if (sideOpen && !side.ImportFrom(&store)) faults[shape.writers + k] = "import failed";
                        if (sideOpen && side.GetFileSize() > (8u << 20)) side.Truncate();
                    } else {
                        for (int n = 0; n < 8; ++n)
                            InterlockedExchangeAdd(&staleCalls, HandBack(store, memory, random));
                    }
                }
                if (sideOpen) side.Close();
            }));
        }
        for (auto& t : threads)
            if (t->Join(120000) != WAIT_OBJECT_0) {
                outcome.fault = "threads did not finish";
                return outcome;
            }
    }
    for (const std::string& f : faults)
        if (!f.empty() && outcome.fault.empty()) outcome.fault = f;
    for (const Model& m : models) outcome.all.insert(m.begin(), m.end());
    outcome.staleCalls = staleCalls;
    outcome.walks = walks;
    return outcome;
}

// The store's used records, walked under no lock after the threads: what
// the model holds and nothing else.
inline std::string Agrees(Store& store, const Model& all) {
    std::vector<Header> records;
    if (!Walk(store, records)) return "walk failed (error " + std::to_string(store.GetLastError()) + ")";
    size_t used = 0;
    for (const Header& h : records) {
        if (!h.dwUsed) continue;
        ++used;
        if (!all.count(h.qwOffset)) return "a record no writer owns at " + std::to_string(h.qwOffset);
    }
    if (used != all.size())
        return "walk found " + std::to_string(used) + " used records, the model " + std::to_string(all.size());
    for (const auto& r : all)
        if (RecordBytes(store, r.first) != r.second) return "record at " + std::to_string(r.first) + " reads wrong";
    return std::string();
}

// Reopened read-only and then writable: the file opens and agrees.
inline std::string ReopenAgrees(Store& store, const std::wstring& path, const Model& all) {
    if (!store.Open(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                    nullptr, 0))
        return "read-only open failed (error " + std::to_string(store.GetLastError()) + ")";
    std::string problem = Agrees(store, all);
    store.Close();
    if (!problem.empty()) return "read-only: " + problem;
    if (!store.Open(path.c_str(), FALSE, 0))
        return "writable open failed (error " + std::to_string(store.GetLastError()) + ")";
    problem = Agrees(store, all);
    if (!problem.empty()) return "writable: " + problem;
    return std::string();
}

} // namespace stale_search
