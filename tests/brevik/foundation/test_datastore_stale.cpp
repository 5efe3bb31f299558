// The record store and its ring handed what a host learned before other
// threads changed the file: headers and sizes from earlier walks and reads.
// A read or a walk may fail on them; none may change the file or claim a
// record that the chain does not hold, and no change another thread makes
// may lose a record. Seeded random searches (small by default; BREVIK_WIDE=1
// runs more seeds and longer mixes) and the shapes they found.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <functional>
#include <set>
#include <string>
#include <vector>
#include "ring_support.h"
#include "scratch_folder.h"
#include "stale_search.h"

namespace {

using namespace dvLib;
using namespace datastore_support;
using stale_search::Header;
using stale_search::Model;
using stale_search::Store;

bool Wide() {
    const char* wide = getenv("BREVIK_WIDE");
    return wide && *wide && strcmp(wide, "0") != 0;
}

class StaleHeaders : public testing::Test {
protected:
    StaleHeaders() : m_scratch(L"dvStaleHeaders") {}
    std::wstring Path(const wchar_t* name = L"store.dvs") const { return m_scratch.Path(name); }

    static ULONGLONG Add(CDataStore& store, const Bytes& data) {
        ULONGLONG offset = 0;
        EXPECT_TRUE(store.AddRecord(data.data(), (DWORD)data.size(), offset)) << store.GetLastError();
        return offset;
    }

    testing_support::ScratchFolder m_scratch;
};

TEST_F(StaleHeaders, ThreadsHandingBackWhatTheyLearnedLoseNothing) {
    const bool wide = Wide();
    const int seeds = wide ? 60 : 3;
    long stale = 0, walks = 0, records = 0;
    for (int seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE(seed);
        const stale_search::Shape shape = {(unsigned)seed, 4, 3, wide ? 800 : 250};
        Store store;
        ASSERT_TRUE(store.Open(Path().c_str(), TRUE, 0));
        const stale_search::Outcome outcome = stale_search::Run(store, Path(L"side.dvs"), shape);
        ASSERT_EQ("", outcome.fault);
        ASSERT_EQ("", stale_search::Agrees(store, outcome.all));
        ASSERT_TRUE(store.Close());
        ASSERT_EQ("", stale_search::ReopenAgrees(store, Path(), outcome.all));
        ASSERT_TRUE(store.Close());
        stale += outcome.staleCalls;
        walks += outcome.walks;
        records += (long)outcome.all.size();
    }
    printf("%d seeds: %ld stale calls, %ld walks, %ld records at the end\n", seeds, stale, walks, records);
}

// One thread, so that every answer can be held against the file as it is:
// after each change, every header and size remembered so far is handed to
// every read and walk call. The file's bytes must not change, a header
// answered must be one the chain holds, as it stands, and a record read
// must be one the model holds.
TEST_F(StaleHeaders, OneThreadHandingBackEveryOldHeaderChangesNoByte) {
    const bool wide = Wide();
    const int seeds = wide ? 20 : 2;
    const int operations = wide ? 250 : 80;
    const size_t remembered = wide ? 120 : 60;
    long calls = 0;
    for (int seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        Store store;
        ASSERT_TRUE(store.Open(Path().c_str(), TRUE, 8));
        Model model;
        std::vector<Header> old;
        std::vector<ULONGLONG> sizes;
        unsigned serial = seed * 100000;
        for (int op = 0; op < operations; ++op) {
            SCOPED_TRACE(op);
            // Remember the chain as it stands, then change it.
            std::vector<Header> now;
            ASSERT_TRUE(Walk(store, now));
            for (const Header& h : now)
                if (old.size() < remembered) old.push_back(h);
                else old[random() % old.size()] = h;
            sizes.push_back(store.GetFileSize());
            const unsigned pick = random() % 100;
            const Bytes data = stale_search::Data(random, ++serial);
            if (model.empty() || pick < 45) {
                model[Add(store, data)] = data;
            } else {
                auto it = model.begin();
                std::advance(it, random() % model.size());
                ULONGLONG offset = it->first;
                model.erase(it);
                if (pick < 75) {
                    ASSERT_TRUE(store.UpdateRecord(offset, data.data(), (DWORD)data.size())) << store.GetLastError();
                    model[offset] = data;
                } else if (pick < 99) {
                    ASSERT_TRUE(store.DeleteRecord(offset)) << store.GetLastError();
                } else {
                    ASSERT_TRUE(store.Truncate());
                    model.clear();
                }
            }

            const Bytes before = ReadAll(Path());
            std::vector<Header> chain;
            ASSERT_TRUE(Walk(store, chain));
            std::map<ULONGLONG, Header> onChain;
            for (const Header& h : chain) onChain[h.qwOffset] = h;
            auto standsOnChain = [&](const Header& h) {
                auto it = onChain.find(h.qwOffset);
                return it != onChain.end() && !memcmp(&it->second, &h, sizeof h);
            };
            for (const Header& h : old) {
                for (ULONGLONG given : {(ULONGLONG)0, sizes[random() % sizes.size()], before.size() + 41ull}) {
                    ULONGLONG size = given;
                    Header answer;
                    if (store.GetNextRecord(h, size, answer) && answer.qwOffset) {
                        EXPECT_TRUE(standsOnChain(answer)) << "next of " << h.qwOffset << " gave " << answer.qwOffset;
                    }
                    size = given;
                    if (store.GetPreviousRecord(h, size, answer) && answer.qwOffset) {
                        EXPECT_TRUE(standsOnChain(answer)) << "previous of " << h.qwOffset << " gave "
                                                          << answer.qwOffset;
                    }
                    size = given;
                    if (store.ReadRecordHeader(h.qwOffset, size, answer)) {
                        EXPECT_TRUE(standsOnChain(answer)) << "header read at " << h.qwOffset;
                    }
                    calls += 3;
                }
                DWORD used = 0;
                if (store.GetRecordSize(h.qwOffset, used)) {
                    EXPECT_TRUE(onChain.count(h.qwOffset)) << h.qwOffset;
                }
                CMemory read;
                if (store.ReadRecord(h.qwOffset, read)) {
                    EXPECT_TRUE(model.count(h.qwOffset)) << "read a record at " << h.qwOffset;
                    if (model.count(h.qwOffset)) {
                        EXPECT_EQ(model[h.qwOffset], Bytes(read.GetData(), read.GetData() + read.GetSize()));
                    }
                }
                if (h.dwUsed) {
                    BYTE part[64];
                    if (store.ReadRecord(h.qwOffset, part, std::min<DWORD>(h.dwUsed, sizeof part))) {
                        EXPECT_TRUE(model.count(h.qwOffset)) << "read part of a record at " << h.qwOffset;
                    }
                }
                calls += 3;
            }
            for (ULONGLONG given : {(ULONGLONG)0, sizes[random() % sizes.size()], before.size() + 41ull}) {
                ULONGLONG size = given;
                Header first;
                if (store.GetFirstRecord(size, first) && first.qwOffset) {
                    EXPECT_TRUE(standsOnChain(first));
                }
                ++calls;
            }
            ASSERT_EQ(Hex(before), Hex(ReadAll(Path()))) << "a read or walk changed the file";
            if (HasFailure()) return;
        }
        ASSERT_TRUE(store.Close());
        ASSERT_EQ("", stale_search::ReopenAgrees(store, Path(), model));
        ASSERT_TRUE(store.Close());
    }
    printf("%d seeds: %ld calls with old headers and sizes\n", seeds, calls);
}

// A host that tidies free space hands Coalesce (or MergeStep) a free
// record's header from its walk; meanwhile another thread placed a record
// in that space, and freed a neighbour. A merge on the strength of the old
// header would mark the new record free, swallow it into its neighbour or
// cut it off: the call must refuse the header and leave the record.
TEST_F(StaleHeaders, AMergeFromAStaleHeaderLosesNoRecord) {
    struct Case {
        const char* name;
        bool freeBefore;  // the record before the free space is freed later
        bool freeAfter;   // the record after it is freed later
        bool guard;       // a record behind that one (else it ends the file)
        bool oneStep;     // MergeStep instead of Coalesce
    } cases[] = {
        {"a free follower", false, true, true, false},
        {"a free predecessor", true, false, true, false},
        {"the follower cut off", false, true, false, false},
        {"one step, a free follower", false, true, true, true},
        {"one step, a free predecessor", true, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store store;
        ASSERT_TRUE(store.Open(Path().c_str(), TRUE, 0));
        const ULONGLONG a = Add(store, Pattern(50, 1));
        const ULONGLONG f = Add(store, Pattern(300, 2));
        const ULONGLONG after = Add(store, Pattern(60, 3));
        const ULONGLONG guard = c.guard ? Add(store, Pattern(20, 4)) : 0;
        ASSERT_TRUE(store.DeleteRecord(f));
        Header stale;
        ULONGLONG size = 0;
        ASSERT_TRUE(store.ReadRecordHeader(f, size, stale));
        ASSERT_EQ(0u, stale.dwUsed);
        // Another thread's record lands in the free space, then a
        // neighbour goes.
        const Bytes placed = Pattern(120, 5);
        ASSERT_EQ(f, Add(store, placed));
        if (c.freeBefore) {
            ASSERT_TRUE(store.DeleteRecord(a));
        }
        if (c.freeAfter) {
            ASSERT_TRUE(store.DeleteRecord(after));
        }
        const Bytes before = ReadAll(Path());

        BOOL changed = FALSE;
        Header x = stale;
        EXPECT_FALSE(c.oneStep ? store.MergeStep(x, changed) : store.Coalesce(x));
        EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, store.GetLastError());
        EXPECT_EQ(placed, RecordBytes(store, f));
        EXPECT_EQ(Hex(before), Hex(ReadAll(Path()))) << "a merge from a header that no longer stands";
        ASSERT_TRUE(store.Close());
        Model model = {{f, placed}};
        if (!c.freeBefore) model[a] = Pattern(50, 1);
        if (!c.freeAfter) model[after] = Pattern(60, 3);
        if (c.guard) model[guard] = Pattern(20, 4);
        EXPECT_EQ("", stale_search::ReopenAgrees(store, Path(), model));
        ASSERT_TRUE(store.Close());
        ASSERT_TRUE(DeleteFileW(Path().c_str()));
    }
}

// The ring written by threads while others walk it oldest first, as a
// reader does, and hand back headers and sizes they learned earlier. Each
// writer's records carry its number and sequence: the ring must hold an
// unbroken run of each one's writes, and open again read-only and writable.
TEST_F(StaleHeaders, RingWalkersHandingBackWhatTheyLearnedLoseNothing) {
    using namespace ring_support;
    const bool wide = Wide();
    const int seeds = wide ? 30 : 2;
    const unsigned writers = 3, writes = wide ? 1500 : 300;
    auto recordOf = [](unsigned seed, unsigned thread, unsigned sequence) {
        Bytes data = Pattern(8 + (thread * 31 + sequence * 17 + seed * 5) % (sequence % 7 ? 300 : 3000),
                             thread * 1000 + sequence);
        memcpy(data.data(), &thread, 4);
        memcpy(data.data() + 4, &sequence, 4);
        return data;
    };
    long stale = 0;
    for (int seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE(seed);
        Ring ring;
        ASSERT_TRUE(ring.Open(Path(L"ring.dvs").c_str(), TRUE, 16, 4096 + seed * 1531));
        volatile LONG failures = 0, running = writers, calls = 0;
        {
            std::vector<std::unique_ptr<testing_threads::Thread>> threads;
            for (unsigned w = 0; w < writers; ++w)
                threads.emplace_back(new testing_threads::Thread([&, w] {
                    for (unsigned i = 0; i < writes; ++i) {
                        const Bytes data = recordOf(seed, w, i);
                        ULONGLONG offset = 0;
                        if (!ring.Write(data.data(), (DWORD)data.size(), offset)) InterlockedIncrement(&failures);
                        if (i % 4 == 0) SwitchToThread(); // walkers get between the writes
                    }
                    InterlockedDecrement(&running);
                }));
            for (unsigned k = 0; k < 2; ++k)
                threads.emplace_back(new testing_threads::Thread([&, k] {
                    std::mt19937 random(seed * 31 + k);
                    stale_search::Memory memory;
                    while (running) {
                        if (random() % 10 == 0) {
                            std::vector<Entry> entries;
                            WalkOldestFirst(ring, entries);
                            stale_search::WalkAndRemember(ring, memory, random, random() % 2 == 0);
                        } else {
                            for (int n = 0; n < 8; ++n)
                                InterlockedExchangeAdd(&calls, stale_search::HandBack(ring, memory, random));
                        }
                    }
                }));
            for (auto& t : threads) ASSERT_EQ(WAIT_OBJECT_0, t->Join(120000));
        }
        stale += calls;
        EXPECT_EQ(0, failures);
        auto check = [&](const char* when) {
            SCOPED_TRACE(when);
            std::vector<Entry> held;
            ASSERT_TRUE(WalkOldestFirst(ring, held)) << ring.GetLastError();
            ASSERT_FALSE(held.empty());
            std::vector<long> last(writers, -1);
            for (const Entry& e : held) {
                ASSERT_GE(e.data.size(), 8u);
                unsigned thread = 0, sequence = 0;
                memcpy(&thread, e.data.data(), 4);
                memcpy(&sequence, e.data.data() + 4, 4);
                ASSERT_LT(thread, writers);
                ASSERT_EQ(recordOf(seed, thread, sequence), e.data);
                if (last[thread] >= 0) {
                    ASSERT_EQ(last[thread] + 1, (long)sequence);
                }
                last[thread] = sequence;
            }
            // The newest write of all is the ring's newest record.
            ASSERT_TRUE(std::find(last.begin(), last.end(), (long)writes - 1) != last.end());
        };
        check("live");
        ASSERT_TRUE(ring.Close());
        ASSERT_TRUE(ring.Open(Path(L"ring.dvs").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr, 0, 0))
            << ring.GetLastError();
        check("read-only");
        ASSERT_TRUE(ring.Close());
        ASSERT_TRUE(ring.Open(Path(L"ring.dvs").c_str(), FALSE, 0, 0)) << ring.GetLastError();
        check("writable");
        ASSERT_TRUE(ring.Close());
    }
    printf("%d seeds: %ld stale calls on the ring\n", seeds, stale);
}

// The ring is a store, and a host may call the store's own Truncate on it
// ("every record goes"): the ring's positions then lie past the end. Its
// writes must go on from the first record, and the closed file must open.
TEST_F(StaleHeaders, ARingCutByTheStoresTruncateWritesAndOpensAgain) {
    using namespace ring_support;
    Ring ring;
    ASSERT_TRUE(ring.Open(Path(L"ring.dvs").c_str(), TRUE, 4, 2000));
    ULONGLONG offset = 0;
    for (unsigned i = 0; i < 12; ++i) {
        const Bytes data = Pattern(100 + i * 10, i);
        ASSERT_TRUE(ring.Write(data.data(), (DWORD)data.size(), offset));
    }
    ASSERT_TRUE(ring.Truncate());
    const Bytes after = Pattern(70, 99);
    EXPECT_TRUE(ring.Write(after.data(), (DWORD)after.size(), offset)) << ring.GetLastError();
    EXPECT_TRUE(ring.Close()) << ring.GetLastError();
    ASSERT_TRUE(ring.Open(Path(L"ring.dvs").c_str(), FALSE, 0, 2000)) << ring.GetLastError();
    std::vector<Entry> held;
    ASSERT_TRUE(WalkOldestFirst(ring, held)) << ring.GetLastError();
    ASSERT_EQ(1u, held.size());
    EXPECT_EQ(after, held[0].data);
    ASSERT_TRUE(ring.Close());

    // Cut with nothing written after it, the ring closes and opens empty.
    ASSERT_TRUE(ring.Open(Path(L"ring.dvs").c_str(), FALSE, 0, 2000));
    ASSERT_TRUE(ring.Truncate());
    EXPECT_TRUE(ring.Close()) << ring.GetLastError();
    ASSERT_TRUE(ring.Open(Path(L"ring.dvs").c_str(), FALSE, 0, 2000)) << ring.GetLastError();
    ASSERT_TRUE(WalkOldestFirst(ring, held));
    EXPECT_TRUE(held.empty());
    ASSERT_TRUE(ring.Close());
}

// A writer killed between a merge's two writes leaves the swallowed free
// record's header whole inside the record that grew (the file opens: the
// chain steps over it). A host that kept that record's offset from before
// and reads it again must not make the store take the space for free: a
// record placed there would lie off the chain (no walk or open finds it)
// and the grown record's next split would write over it.
TEST_F(StaleHeaders, AReadOfAHeaderTheChainStepsOverPlacesNothingThere) {
    const Bytes a = Pattern(50, 1), c = Pattern(60, 3);
    // a: 50 used of 80, grown by the merge to swallow b (100 free).
    const ULONGLONG atA = 32, atB = atA + 40 + 80, atC = atB + 40 + 100;
    Bytes file((size_t)atC + 40 + 60);
    Put(file, 0, MakeFileHeader(0, 0, 0));
    Put(file, atA, MakeRecordHeader(atA, 0, 80 + 40 + 100, 50, Crc32(a.data(), 50)));
    std::copy(a.begin(), a.end(), file.begin() + (size_t)atA + 40);
    Put(file, atB, MakeRecordHeader(atB, atA, 100, 0, 0));
    Put(file, atC, MakeRecordHeader(atC, atB, 60, 60, Crc32(c.data(), 60)));
    std::copy(c.begin(), c.end(), file.begin() + (size_t)atC + 40);
    ASSERT_TRUE(WriteAll(Path(), file));

    struct Case {
        const char* name;
        std::function<void(Store&)> read;
    } cases[] = {
        {"no read", [](Store&) {}},
        {"GetRecordSize", [&](Store& s) { DWORD used = 0; s.GetRecordSize(atB, used); }},
        {"ReadRecordHeader", [&](Store& s) { ULONGLONG size = 0; Header h; s.ReadRecordHeader(atB, size, h); }},
        {"ReadRecord", [&](Store& s) { BYTE b[8]; s.ReadRecord(atB, b, sizeof b); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(WriteAll(Path(), file));
        Store store;
        ASSERT_TRUE(store.Open(Path().c_str(), FALSE, 0)) << store.GetLastError();
        k.read(store);
        Model model = {{atA, a}, {atC, c}};
        for (DWORD n : {100u, 120u, 90u}) {
            const Bytes data = Pattern(n, n);
            model[Add(store, data)] = data;
        }
        EXPECT_EQ("", stale_search::Agrees(store, model));
        ASSERT_TRUE(store.Close());
        EXPECT_EQ("", stale_search::ReopenAgrees(store, Path(), model));
        ASSERT_TRUE(store.Close());
    }
}

// A reader beside the writer learned the file's size before the writer
// went on. The writer shrank the record that was last then and merged the
// free record behind it: the record now reaches past the size the reader
// knows. Every read of it must succeed, whole or in part, and never call
// the file corrupt.
TEST_F(StaleHeaders, AReaderWhoseSizeIsOldReadsARecordThatGrewPastIt) {
    Store writer, reader;
    ASSERT_TRUE(writer.Open(Path().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr, 0));
    Add(writer, Pattern(30, 1));
    ULONGLONG last = Add(writer, Pattern(200, 2));
    ASSERT_TRUE(reader.Open(Path().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr, 0))
        << reader.GetLastError();
    const ULONGLONG freed = Add(writer, Pattern(300, 3));
    Add(writer, Pattern(10, 4));
    ASSERT_TRUE(writer.DeleteRecord(freed));
    const Bytes shrunk = Pattern(20, 5);
    ASSERT_TRUE(writer.UpdateRecord(last, shrunk.data(), (DWORD)shrunk.size()));
    ASSERT_GT(HeaderAt(writer, last).dwAllocated, 200u) << "the record took the free one behind it";

    BYTE part[8];
    EXPECT_TRUE(reader.ReadRecord(last, part, sizeof part)) << reader.GetLastError();
    EXPECT_EQ(0, memcmp(part, shrunk.data(), sizeof part));
    EXPECT_EQ(shrunk, RecordBytes(reader, last));
}

} // namespace
