// The ring of records in a data-store file, from a process of its own.
//
//   probe_shared_ring read PATH
//       Opens a ring that another process may hold for writing (read
//       access, shared for reading and writing), prints its records oldest
//       first as "record OFFSET HEX" and then "end".
//
//   probe_shared_ring follow PATH OUT
//       Opens the ring as "read" does, prints "ready" and waits until its
//       standard input closes; then, without asking for the file's size,
//       reads the ring header and the newest record it names, and writes
//       "record OFFSET HEX" (or "failed ERROR") to the file OUT.
//
//   probe_shared_ring files FOLDER
//       Leaves ring files for the independent reader (check_datastore.py,
//       run on the Linux side after this program): long runs of writes of
//       random sizes under a limit, with user-area writes, resets and limits
//       changed at reopening, and a ring written by several threads at once.
//       After every write the ring read oldest first must be the latest
//       writes, byte for byte, newest last, and the file must be within its
//       limit. Each close leaves FOLDER\<run>\NNN.dvs and a manifest
//       NNN.json of what it must hold.
//
// Prints what went wrong and exits with 1; 0 otherwise.
#include <stdio.h>
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include "ring_support.h"
#include "threads.h"

namespace {

using namespace dvLib;
using namespace datastore_support;
using namespace ring_support;

int Read(const wchar_t* path) {
    Ring ring;
    if (!ring.Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                   FILE_ATTRIBUTE_NORMAL, nullptr, 0, 0))
        return Failed("open", ring), 1;
    std::vector<Entry> entries;
    if (!WalkOldestFirst(ring, entries)) return Failed("walk", ring), 1;
    for (const Entry& e : entries) printf("record %llu %s\n", e.offset, Hex(e.data).c_str());
    printf("end\n");
    return 0;
}

// The newest record, read as a client that holds the ring open reads it
// after the writer went on: the ring header, then the record it names.
int Follow(const wchar_t* path, const wchar_t* out) {
    Ring ring;
    if (!ring.Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                   FILE_ATTRIBUTE_NORMAL, nullptr, 0, 0))
        return Failed("open", ring), 1;
    printf("ready\n");
    fflush(stdout);
    char c;
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr) && got) {
    }
    CSharedCircularBuffer::RingHeader header;
    std::string line;
    dvLib::CMemory data;
    if (!ring.ReadRingHeader(header) || !ring.ReadRecord(header.qwNewestRecord, data))
        line = "failed " + std::to_string(ring.GetLastError());
    else
        line = "record " + std::to_string(header.qwNewestRecord) + " " +
               Hex(Bytes(data.GetData(), data.GetData() + data.GetSize()));
    return WriteAll(out, Bytes(line.begin(), line.end())) ? 0 : 1;
}

std::wstring g_output;

// The manifest's own keys of a ring, read before it closes. writes: the
// latest writes, oldest first, of which the ring must hold a run that ends
// with the last; none when the order of the writes is not known.
std::string RingMembers(Ring& ring, const Bytes& userArea, const std::vector<Entry>* writes) {
    std::string json =
        "\"limit\": " + std::to_string(ring.GetMaxSize()) + ",\n \"user_area\": \"" + Hex(userArea) + "\"";
    if (!writes) return json;
    json += ",\n \"writes\": [";
    for (const Entry& e : *writes)
        json += (&e == &writes->front() ? "\n  [" : ",\n  [") + std::to_string(e.offset) + ", \"" + Hex(e.data) + "\"]";
    return json + "]";
}

struct Settings {
    const wchar_t* name;
    DWORD userArea;
    ULONGLONG limit; // 0: none
    DWORD longest;   // record lengths 1 to longest
    BOOL checksums;
    int writes;
    int reopenEvery;
    bool varyLimit; // reopen with half, the same or twice the limit
};

bool RunAgainstTheModel(const Settings& settings) {
    const std::wstring folder = SnapshotFolder(g_output, settings.name);
    testing_support::ScratchFolder scratch(L"dvRingRun");
    const std::wstring work = scratch.Path(L"work.ring");
    std::mt19937 random(20240611);
    auto below = [&](size_t n) { return (size_t)(random() % n); };
    Ring ring;
    ULONGLONG limit = settings.limit;
    std::vector<Entry> written; // since the last reset
    Bytes userArea(settings.userArea, 0);
    auto open = [&](BOOL create) {
        ring.SetUseChecksums(settings.checksums);
        if (!ring.Open(work.c_str(), create, settings.userArea, limit)) return Failed("open", ring, limit);
        return true;
    };
    if (!open(TRUE)) return false;
    int snapshot = 0;
    unsigned serial = 0;
    std::vector<Entry> held;
    for (int op = 1; op <= settings.writes; ++op) {
        const size_t pick = below(1000);
        if (pick < 5) {
            if (!ring.Reset()) return Failed("reset", ring);
            written.clear();
        } else if (pick < 30 && settings.userArea) {
            const DWORD at = (DWORD)below(settings.userArea), n = (DWORD)(1 + below(settings.userArea - at));
            const Bytes data = Pattern(n, ++serial);
            if (!ring.WriteUserArea(at, data.data(), n)) return Failed("user area", ring, at);
            std::copy(data.begin(), data.end(), userArea.begin() + at);
        }
        const Bytes data = Pattern(1 + below(settings.longest), ++serial);
        ULONGLONG offset = 0;
        if (!ring.Write(data.data(), (DWORD)data.size(), offset)) return Failed("write", ring, data.size());
        written.push_back({offset, data});

        const ULONGLONG size = ring.GetFileSize();
        if (limit && size > limit) return Failed("file passed the limit", ring, size);
        if (!WalkOldestFirst(ring, held)) return Failed("walk", ring);
        if (held.empty() || held.size() > written.size() ||
            !std::equal(held.begin(), held.end(), written.end() - held.size()))
            return Failed("ring is not the latest writes", ring, held.size());

        if (op % settings.reopenEvery == 0 || op == settings.writes) {
            const size_t keep = held.size() + 8 < written.size() ? held.size() + 8 : written.size();
            const std::vector<Entry> latest(written.end() - keep, written.end());
            if (!Snapshot(ring, work, folder, ++snapshot, "ring", RingMembers(ring, userArea, &latest))) return false;
            if (op == settings.writes) break;
            if (settings.varyLimit) {
                const ULONGLONG choices[] = {settings.limit / 2, settings.limit, settings.limit * 2};
                limit = choices[below(3)];
                if (limit < size) written.clear(); // the open empties the ring
            }
            if (!open(FALSE)) return false;
            std::vector<Entry> again;
            if (!WalkOldestFirst(ring, again)) return Failed("walk after reopening", ring);
            if (limit && limit < size ? !again.empty() : again != held)
                return Failed("reopened ring differs", ring, again.size());
            Bytes area(settings.userArea);
            if (settings.userArea && (!ring.ReadUserArea(0, area.data(), settings.userArea) || area != userArea))
                return Failed("user area after reopening", ring);
        }
    }
    return true;
}

// Threads write records that carry their thread and sequence number. The
// ring must hold, for each thread, an unbroken run of its writes in order,
// byte for byte.
bool WritersAtOnce() {
    const std::wstring folder = SnapshotFolder(g_output, L"threads");
    testing_support::ScratchFolder scratch(L"dvRingThreads");
    const std::wstring work = scratch.Path(L"work.ring");
    Ring ring;
    if (!ring.Open(work.c_str(), TRUE, 16, 8192)) return Failed("open", ring);
    const int writers = 4, writes = 150;
    volatile LONG failures = 0;
    auto recordOf = [](unsigned thread, unsigned sequence) {
        Bytes data = Pattern(8 + (thread * 31 + sequence * 17) % 400, thread * 1000 + sequence);
        memcpy(data.data(), &thread, 4);
        memcpy(data.data() + 4, &sequence, 4);
        return data;
    };
    {
        std::vector<std::unique_ptr<testing_threads::Thread>> threads;
        for (unsigned w = 0; w < (unsigned)writers; ++w) {
            threads.emplace_back(new testing_threads::Thread([&, w] {
                for (unsigned i = 0; i < (unsigned)writes; ++i) {
                    const Bytes data = recordOf(w, i);
                    ULONGLONG offset = 0;
                    if (!ring.Write(data.data(), (DWORD)data.size(), offset)) InterlockedIncrement(&failures);
                }
            }));
        }
        for (auto& t : threads)
            if (t->Join(60000) != WAIT_OBJECT_0) return Failed("threads did not finish", ring);
    }
    if (failures) return Failed("writes failed", ring, failures);
    std::vector<Entry> held;
    if (!WalkOldestFirst(ring, held) || held.empty()) return Failed("walk", ring);
    std::vector<long> last(writers, -1);
    for (const Entry& e : held) {
        unsigned thread = 0, sequence = 0;
        memcpy(&thread, e.data.data(), 4);
        memcpy(&sequence, e.data.data() + 4, 4);
        if (thread >= (unsigned)writers || e.data != recordOf(thread, sequence)) return Failed("foreign record", ring);
        if (last[thread] >= 0 && (long)sequence != last[thread] + 1) return Failed("run broken", ring, sequence);
        last[thread] = sequence;
    }
    return Snapshot(ring, work, folder, 1, "ring", RingMembers(ring, Bytes(16, 0), nullptr));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 4 && !strcmp(argv[1], "follow"))) {
        printf("usage: probe_shared_ring read PATH | follow PATH OUT | files FOLDER\n");
        return 2;
    }
    wchar_t path[MAX_PATH] = L"";
    MultiByteToWideChar(CP_ACP, 0, argv[2], -1, path, MAX_PATH);
    if (!strcmp(argv[1], "read")) return Read(path);
    if (!strcmp(argv[1], "follow")) {
        wchar_t out[MAX_PATH] = L"";
        MultiByteToWideChar(CP_ACP, 0, argv[3], -1, out, MAX_PATH);
        return Follow(path, out);
    }
    g_output = path;
    const Settings runs[] = {
        {L"small-records", 16, 4096, 300, TRUE, 1500, 100, false},
        {L"large-records", 40, 65536, 6000, TRUE, 300, 50, false},
        {L"no-checksums", 0, 2048, 200, FALSE, 600, 100, false},
        {L"changing-limits", 24, 3000, 250, TRUE, 800, 40, true},
        {L"no-limit", 8, 0, 500, TRUE, 200, 50, false},
    };
    bool ok = true;
    for (const Settings& s : runs) {
        const bool run = RunAgainstTheModel(s);
        printf("%ls: %s\n", s.name, run ? "ok" : "FAILED");
        ok = ok && run;
    }
    const bool threads = WritersAtOnce();
    printf("threads: %s\n", threads ? "ok" : "FAILED");
    return ok && threads ? 0 : 1;
}
