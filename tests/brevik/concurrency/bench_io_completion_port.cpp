// Posted packets through the completion port, as a host sees it through the
// import library, side by side with a bare worker loop on a raw port:
//   - library: a poster takes a record from a target for every packet and
//     posts it with the target as the key; CIOCompletionPort's workers hand
//     it to the target, whose handler releases the record;
//   - raw: the same posts on a port of its own, and n threads that dequeue
//     and count.
// With 1, 2 and 16 workers in one run. Each figure is the median of
// `repeats` rounds, the library's and the raw rounds taken in turn.
// Ratio = library packets/s / raw packets/s (at least 0.95 wanted).
// Two more lines per worker count, printed only, say where a gap comes
// from: the raw loop against a second raw loop (what the system's
// scheduling alone makes of two equal loops), and the library against a
// raw loop whose poster and workers take and release the same target's
// records (what the port's workers add beyond the dequeue and the handler).
//
//   brevik_bench_io_completion_port.exe [packets] [repeats]
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <vector>
#include "dvIOCompletionPort.h"
#include "bench_support.h"

namespace {

using bench_support::Counter;

class ReleasingTarget : public dvLib::CIOCompletionTarget {
public:
    explicit ReleasingTarget(Counter& counter) : m_counter(counter) {}
    ~ReleasingTarget() { Close(INFINITE); }
    HANDLE GetHandle() override { return INVALID_HANDLE_VALUE; }
    void OnCompletion(dvLib::CIOCompletionRecord* record) override {
        ReleaseRecord(record);
        m_counter.Hit();
    }

private:
    Counter& m_counter;
};

const ULONG_PTR kQuitKey = ~(ULONG_PTR)0;

// n threads dequeuing from a raw port until a quit packet.
class RawLoop {
public:
    RawLoop(Counter& counter, int n, dvLib::CIOCompletionTarget* records = nullptr)
        : m_counter(counter), m_port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0)), m_records(records) {
        for (int i = 0; i < n; ++i) m_threads.push_back(CreateThread(nullptr, 0, &Loop, this, 0, nullptr));
    }
    ~RawLoop() {
        for (size_t i = 0; i < m_threads.size(); ++i) PostQueuedCompletionStatus(m_port, 0, kQuitKey, nullptr);
        for (HANDLE t : m_threads) {
            WaitForSingleObject(t, INFINITE);
            CloseHandle(t);
        }
        CloseHandle(m_port);
    }
    bool Post() {
        if (!m_records) return PostQueuedCompletionStatus(m_port, 0, 1, &m_overlapped) != FALSE;
        dvLib::CIOCompletionRecord* record = m_records->AcquireRecord();
        return record && PostQueuedCompletionStatus(m_port, 0, 1, &record->m_overlapped) != FALSE;
    }

private:
    static DWORD WINAPI Loop(void* self) {
        RawLoop& loop = *static_cast<RawLoop*>(self);
        for (;;) {
            DWORD bytes;
            ULONG_PTR key;
            OVERLAPPED* overlapped;
            BOOL ok = GetQueuedCompletionStatus(loop.m_port, &bytes, &key, &overlapped, INFINITE);
            if (!ok && !overlapped) return 1;
            if (key == kQuitKey) return 0;
            if (loop.m_records) loop.m_records->ReleaseRecord(reinterpret_cast<dvLib::CIOCompletionRecord*>(overlapped));
            loop.m_counter.Hit();
        }
    }
    Counter& m_counter;
    HANDLE m_port;
    dvLib::CIOCompletionTarget* m_records;
    OVERLAPPED m_overlapped = {};
    std::vector<HANDLE> m_threads;
};

// Posts `packets` and waits until the last is delivered.
template <typename Post>
void Round(Counter& counter, long packets, Post post) {
    counter.Arm(packets);
    for (long i = 0; i < packets; ++i)
        if (!post()) {
            fprintf(stderr, "post failed\n");
            exit(1);
        }
    WaitForSingleObject(counter.done, INFINITE);
}

} // namespace

int main(int argc, char** argv) {
    long packets = argc > 1 ? atol(argv[1]) : 20000;
    int repeats = argc > 2 ? atoi(argv[2]) : 5;
    if (packets < 1000) packets = 1000;
    if (repeats < 3) repeats = 3;
    printf("%ld packets per round, median of %d rounds\n", packets, repeats);

    for (int n : {1, 2, 16}) {
        Counter library, raw;
        dvLib::CIOCompletionPort port;
        if (!port.Create(n, 0)) {
            fprintf(stderr, "CIOCompletionPort::Create(%d) failed\n", n);
            return 1;
        }
        ReleasingTarget target(library);
        target.Open();
        RawLoop loop(raw, n);
        HANDLE portHandle = port.GetHandle();
        double libraryNs = 0, rawNs = 0;
        bench_support::MeasureInTurn(
            [&](long count) {
                Round(library, count, [&] {
                    dvLib::CIOCompletionRecord* record = target.AcquireRecord();
                    return record && PostQueuedCompletionStatus(portHandle, 0, reinterpret_cast<ULONG_PTR>(&target),
                                                                &record->m_overlapped) != FALSE;
                });
            },
            [&](long count) { Round(raw, count, [&] { return loop.Post(); }); }, packets, repeats, libraryNs, rawNs);
        port.Stop(INFINITE);
        const double libraryRate = 1e9 / libraryNs, rawRate = 1e9 / rawNs, ratio = libraryRate / rawRate;
        printf("n=%-2d  CIOCompletionPort %.0f packets/s, raw port %.0f packets/s; ratio %.2f (target >= 0.95: %s)\n", n,
               libraryRate, rawRate, ratio, ratio >= 0.95 ? "met" : "MISSED");
        char what[64];
        snprintf(what, sizeof what, "completion port packets, workers: %d", n);
        bench_support::Collect({what, libraryNs, rawNs, 0.95, false, true});

        // Where the gap comes from, in the same run.
        Counter raw2, withRecords, library2;
        {
            RawLoop first(raw, n), second(raw2, n);
            double aNs = 0, bNs = 0;
            bench_support::MeasureInTurn([&](long count) { Round(raw, count, [&] { return first.Post(); }); },
                                         [&](long count) { Round(raw2, count, [&] { return second.Post(); }); },
                                         packets, repeats, aNs, bNs);
            printf("      raw port against a second raw port: ratio %.2f\n", bNs / aNs);
        }
        {
            dvLib::CIOCompletionPort port2;
            port2.Create(n, 0);
            ReleasingTarget target2(library2);
            target2.Open();
            ReleasingTarget records(withRecords);
            records.Open();
            RawLoop recordLoop(withRecords, n, &records);
            HANDLE handle2 = port2.GetHandle();
            double aNs = 0, bNs = 0;
            bench_support::MeasureInTurn(
                [&](long count) {
                    Round(library2, count, [&] {
                        dvLib::CIOCompletionRecord* record = target2.AcquireRecord();
                        return record && PostQueuedCompletionStatus(handle2, 0, reinterpret_cast<ULONG_PTR>(&target2),
                                                                    &record->m_overlapped) != FALSE;
                    });
                },
                [&](long count) { Round(withRecords, count, [&] { return recordLoop.Post(); }); }, packets, repeats,
                aNs, bNs);
            port2.Stop(INFINITE);
            printf("      CIOCompletionPort against a raw port releasing the same records: ratio %.2f\n", bNs / aNs);
        }
    }
    return 0;
}
