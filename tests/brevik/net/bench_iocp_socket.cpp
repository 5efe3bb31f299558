// A stream of 256 MiB from the Python peer (socket_peer.py "blast", over
// ::1), received three ways in one run:
//   - library: a CIOCPSocket that keeps the system's buffer sizes, on a
//     CIOCompletionPort of 2 workers, with k receives of 64 KiB
//     outstanding, each handler issuing the next; ordering off and on;
//   - raw: a bare Win32 completion port with 2 worker threads and k
//     WSARecv of 64 KiB outstanding, re-issued the same way;
//   - blocking: recv of 64 KiB in a loop.
// k = 1, 4 and 8. A round runs from the accept to the end of the stream;
// each figure is the median MB/s of `repeats` rounds, the ways taken in
// turn, each round starting with the next, so that a drifting machine and
// the order weigh on all alike.
// Ratios: library / raw (at least 0.9 wanted), library / blocking with 8
// outstanding (at least 0.6 wanted).
//
//   brevik_bench_iocp_socket.exe [mebibytes] [repeats]
#include <winsock2.h>
#include <ws2tcpip.h>
#include <stdio.h>
#include <stdlib.h>
#include <vector>
#include "dvIOCPSocket.h"
#include "bench_support.h"
#include "socket_peer.h"

namespace {

using testing_support::PythonPeer;

const DWORD kChunk = 64 * 1024;

// Counts the stream and issues the next receive; the first receive to
// find the end of the stream ends the round.
class CountingSocket : public dvLib::CIOCPSocket {
public:
    volatile LONG64 bytes = 0;
    volatile LONG ended = 0;
    volatile LONG failures = 0;
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~CountingSocket() {
        Close(INFINITE);
        CloseHandle(done);
    }

protected:
    // The zero buffer sizes crawl under Wine; the system's are kept.
    void OnSocketReady() override {}
    // The next receive goes out before this record comes back, so that the
    // count of records out never touches 0 on the way.
    void OnRecvComplete(dvLib::CIOCPSocketRecord* record) override {
        if (record->m_bSuccess && record->m_view.len > 0) {
            InterlockedAdd64(&bytes, record->m_view.len);
            if (!Recv(kChunk)) {
                InterlockedIncrement(&failures);
                SetEvent(done);
            }
        } else if (InterlockedIncrement(&ended) == 1) {
            SetEvent(done);
        }
        ReleaseRecord(record);
    }
};

// The same with nothing but Win32: a port, two threads, k operations.
class RawReceiver {
public:
    RawReceiver(SOCKET s, int outstanding) : m_socket(s), m_ops(outstanding) {
        m_port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), m_port, 1, 0);
        for (Op& op : m_ops) op.data = static_cast<char*>(VirtualAlloc(nullptr, kChunk, MEM_COMMIT, PAGE_READWRITE));
        for (int i = 0; i < 2; ++i) m_threads.push_back(CreateThread(nullptr, 0, &Loop, this, 0, nullptr));
    }
    ~RawReceiver() {
        for (size_t i = 0; i < m_threads.size(); ++i) PostQueuedCompletionStatus(m_port, 0, 0, nullptr);
        for (HANDLE t : m_threads) {
            WaitForSingleObject(t, INFINITE);
            CloseHandle(t);
        }
        CloseHandle(m_port);
        for (Op& op : m_ops) VirtualFree(op.data, 0, MEM_RELEASE);
        CloseHandle(done);
    }
    bool Start() {
        for (Op& op : m_ops)
            if (!Issue(op)) return false;
        return true;
    }
    volatile LONG64 bytes = 0;
    volatile LONG ended = 0;
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);

private:
    struct Op {
        OVERLAPPED overlapped;
        char* data;
    };
    bool Issue(Op& op) {
        memset(&op.overlapped, 0, sizeof op.overlapped);
        WSABUF buffer = {kChunk, op.data};
        DWORD flags = 0;
        return WSARecv(m_socket, &buffer, 1, nullptr, &flags, &op.overlapped, nullptr) == 0 ||
               WSAGetLastError() == WSA_IO_PENDING;
    }
    static DWORD WINAPI Loop(void* self) {
        RawReceiver& r = *static_cast<RawReceiver*>(self);
        for (;;) {
            DWORD got = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* overlapped = nullptr;
            BOOL ok = GetQueuedCompletionStatus(r.m_port, &got, &key, &overlapped, INFINITE);
            if (key == 0) return 0;
            Op& op = *reinterpret_cast<Op*>(overlapped);
            if (ok && got > 0) {
                InterlockedAdd64(&r.bytes, got);
                if (r.Issue(op)) continue;
            }
            // The round ends when every operation has ended: the first
            // end of the stream can come back while the other thread still
            // counts the last bytes.
            if (InterlockedIncrement(&r.ended) == (LONG)r.m_ops.size()) SetEvent(r.done);
        }
    }
    SOCKET m_socket;
    HANDLE m_port;
    std::vector<Op> m_ops;
    std::vector<HANDLE> m_threads;
};

struct Bench {
    PythonPeer peer;
    SOCKET listener = INVALID_SOCKET;
    int port = 0;
    LONG64 size = 0;

    bool Listen() {
        listener = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in6 a = {};
        a.sin6_family = AF_INET6;
        a.sin6_addr.s6_addr[15] = 1;
        int length = sizeof a;
        if (bind(listener, (sockaddr*)&a, sizeof a) != 0 || listen(listener, 4) != 0 ||
            getsockname(listener, (sockaddr*)&a, &length) != 0)
            return false;
        port = ntohs(a.sin6_port);
        return true;
    }

    // The peer's next stream, accepted.
    SOCKET Stream() {
        if (peer.Command("blast 6 " + std::to_string(port) + " " + std::to_string(size)) != "ok") return INVALID_SOCKET;
        return accept(listener, nullptr, nullptr);
    }

    static double Seconds(LARGE_INTEGER start) {
        LARGE_INTEGER now, frequency;
        QueryPerformanceCounter(&now);
        QueryPerformanceFrequency(&frequency);
        return (double)(now.QuadPart - start.QuadPart) / (double)frequency.QuadPart;
    }
    double Rate(LONG64 bytes, double seconds) {
        if (bytes != size) {
            fprintf(stderr, "received %lld of %lld bytes\n", (long long)bytes, (long long)size);
            exit(1);
        }
        return (double)bytes / seconds / 1e6;
    }

    double Library(dvLib::CIOCompletionPort& completion, int outstanding, bool ordering) {
        SOCKET s = Stream();
        LARGE_INTEGER start;
        QueryPerformanceCounter(&start);
        CountingSocket receiver;
        receiver.SetOrdering(ordering);
        if (!receiver.Attach(s) || !completion.Associate(&receiver)) exit(1);
        for (int i = 0; i < outstanding; ++i)
            if (!receiver.Recv(kChunk)) exit(1);
        WaitForSingleObject(receiver.done, INFINITE);
        double seconds = Seconds(start);
        if (receiver.failures) exit(1);
        receiver.WaitForAllDone(INFINITE);
        return Rate(receiver.bytes, seconds);
    }

    double Raw(int outstanding) {
        SOCKET s = Stream();
        LARGE_INTEGER start;
        QueryPerformanceCounter(&start);
        RawReceiver receiver(s, outstanding);
        if (!receiver.Start()) exit(1);
        WaitForSingleObject(receiver.done, INFINITE);
        double seconds = Seconds(start);
        closesocket(s);
        return Rate(receiver.bytes, seconds);
    }

    double Blocking() {
        SOCKET s = Stream();
        LARGE_INTEGER start;
        QueryPerformanceCounter(&start);
        std::vector<char> buffer(kChunk);
        LONG64 bytes = 0;
        for (;;) {
            int got = recv(s, buffer.data(), (int)kChunk, 0);
            if (got <= 0) break;
            bytes += got;
        }
        double seconds = Seconds(start);
        closesocket(s);
        return Rate(bytes, seconds);
    }
};

} // namespace

int main(int argc, char** argv) {
    const long mebibytes = argc > 1 ? atol(argv[1]) : 256;
    int repeats = argc > 2 ? atoi(argv[2]) : 4;
    if (repeats < 1) repeats = 1;
    dvLib::CSocket::Startup();
    Bench bench;
    bench.size = (LONG64)mebibytes << 20;
    if (!bench.peer.Start(1200) || !bench.Listen()) {
        fprintf(stderr, "no peer or no listener\n");
        return 1;
    }
    printf("%ld MiB per round from the Python peer over ::1, 64 KiB receives, median of %d rounds\n", mebibytes,
           repeats);
    std::vector<double> blocking;
    for (int k : {1, 4, 8}) {
        dvLib::CIOCompletionPort completion;
        if (!completion.Create(2, 0)) return 1;
        std::vector<double> library, ordered, raw;
        // Each round starts with the next way: a way that follows another
        // pays for what that one left behind (measured: the round after
        // the library's two ran at half speed), so every way takes every
        // place in turn.
        for (int r = 0; r < repeats; ++r) {
            for (int w = 0; w < 4; ++w) {
                switch ((r + w) % 4) {
                case 0: library.push_back(bench.Library(completion, k, false)); break;
                case 1: ordered.push_back(bench.Library(completion, k, true)); break;
                case 2: raw.push_back(bench.Raw(k)); break;
                default: blocking.push_back(bench.Blocking()); break;
                }
            }
        }
        completion.Stop(INFINITE);
        const double lib = bench_support::Median(library), ord = bench_support::Median(ordered),
                     bare = bench_support::Median(raw), block = bench_support::Median(blocking);
        printf("k=%d  CIOCPSocket %.0f MB/s, ordered %.0f MB/s, bare port loop %.0f MB/s, blocking recv %.0f MB/s\n", k,
               lib, ord, bare, block);
        printf("      ratio to the bare loop %.2f, ordered %.2f (target >= 0.90: %s)\n", lib / bare, ord / bare,
               lib / bare >= 0.9 ? "met" : "MISSED");
        if (k == 8)
            printf("      ratio to blocking recv %.2f, ordered %.2f (target >= 0.60: %s)\n", lib / block, ord / block,
                   lib / block >= 0.6 ? "met" : "MISSED");
    }
    closesocket(bench.listener);
    return 0;
}
