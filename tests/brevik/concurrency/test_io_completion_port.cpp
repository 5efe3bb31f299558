// The completion records, targets and the I/O completion port, through the
// import library. The port is driven by PostQueuedCompletionStatus with a
// target as the key and one of its records as the OVERLAPPED, as the system
// completes a real operation; one real receive shows a failed operation.
#include <winsock2.h>
#include <gtest/gtest.h>
#include "dvIOCompletionPort.h"
#include "freed_mark.h"
#include "fresh_process.h"
#include "import_seam.h"
#include "threads.h"
#include <stddef.h>
#include <stdio.h>
#include <memory>
#include <set>
#include <vector>

using namespace dvLib;
using testing_threads::CountProcessThreads;
using testing_threads::Signal;
using testing_threads::Thread;
using testing_threads::WaitUntil;
using testing_threads::Watchdog;

namespace {

// A target that counts what the port hands it and the records it deletes;
// its handler releases each record unless told to keep them.
class CountingTarget : public CIOCompletionTarget {
public:
    ~CountingTarget() { Close(INFINITE); }
    HANDLE GetHandle() override { return handle; }
    void OnCompletion(CIOCompletionRecord* record) override {
        InterlockedIncrement(&completions);
        seen = {record->m_bSuccess, record->m_nBytesTransferred, record->m_dwError};
        if (!keep) ReleaseRecord(record);
        if (done) SetEvent(done);
    }
    void DeleteRecord(CIOCompletionRecord* record) override {
        ++deleted;
        CIOCompletionTarget::DeleteRecord(record);
    }
    CIOCompletionRecord* CreateRecord() override { return refuse ? nullptr : CIOCompletionTarget::CreateRecord(); }

    struct Seen {
        bool success;
        ULONGLONG bytes;
        DWORD error;
    };
    HANDLE handle = INVALID_HANDLE_VALUE;
    HANDLE done = nullptr;
    bool keep = false, refuse = false;
    volatile LONG completions = 0;
    int deleted = 0;
    Seen seen = {};
    size_t Records() const { return m_records.size(); }
};

// What the port's workers did: ExitInstance calls and WorkerProc results.
struct WorkerLog {
    volatile LONG exits = 0;
    volatile LONG endedClean = 0;  // WorkerProc answered 0
    volatile LONG endedFailed = 0; // WorkerProc answered 0xFFFFFFFF
    LONG Ended() { return endedClean + endedFailed; }
};

class WitnessWorker : public CThreadPoolThread {
public:
    explicit WitnessWorker(WorkerLog& log) : m_log(log) {}

protected:
    DWORD Run() override {
        DWORD result = CThreadPoolThread::Run();
        InterlockedIncrement(result == 0 ? &m_log.endedClean : &m_log.endedFailed);
        return result;
    }
    void ExitInstance() override { InterlockedIncrement(&m_log.exits); }

private:
    WorkerLog& m_log;
};

// A port whose workers report to a log.
class WitnessPort : public CIOCompletionPort {
public:
    explicit WitnessPort(WorkerLog& log) : m_log(log) {}

protected:
    CThreadPoolThread* CreatePoolThread() override { return new WitnessWorker(m_log); }

private:
    WorkerLog& m_log;
};

// Completes an operation of the target as the system would: the target as
// the key, the record as the OVERLAPPED.
bool Complete(CIOCompletionPort& port, CIOCompletionTarget& target, CIOCompletionRecord* record, DWORD bytes) {
    return PostQueuedCompletionStatus(port.GetHandle(), bytes, reinterpret_cast<ULONG_PTR>(&target),
                                      record ? &record->m_overlapped : nullptr) != FALSE;
}

// A fresh handle that a port can be bound to: the server end of an
// overlapped named pipe of its own.
HANDLE NewPipe() {
    static volatile LONG serial = 0;
    wchar_t name[96];
    swprintf(name, 96, L"\\\\.\\pipe\\brevik-completion-%lu-%ld", GetCurrentProcessId(), InterlockedIncrement(&serial));
    return CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
}

} // namespace

// ---------------------------------------------------------------- record

TEST(IOCompletionRecord, OffsetsAndReset) {
    CIOCompletionRecord record;
    EXPECT_EQ(static_cast<void*>(&record), static_cast<void*>(&record.m_overlapped));
    EXPECT_FALSE(record.m_bFree);
    struct Case {
        ULONGLONG offset;
        DWORD low, high;
    } cases[] = {{0, 0, 0}, {0xFFFFFFFFull, 0xFFFFFFFF, 0}, {1ull << 32, 0, 1}, {0x123456789ABCDEF0ull, 0x9ABCDEF0, 0x12345678}};
    for (const Case& c : cases) {
        record.SetOffset(c.offset);
        EXPECT_EQ(c.low, record.m_overlapped.Offset);
        EXPECT_EQ(c.high, record.m_overlapped.OffsetHigh);
        EXPECT_EQ(c.offset, record.GetOffset());
    }
    record.m_overlapped.hEvent = reinterpret_cast<HANDLE>(1);
    record.m_bFree = true;
    record.m_bSuccess = true;
    record.m_nBytesTransferred = 5;
    record.m_dwError = 6;
    record.Reset();
    static const OVERLAPPED zero = {};
    EXPECT_EQ(0, memcmp(&zero, &record.m_overlapped, sizeof zero));
    EXPECT_FALSE(record.m_bSuccess);
    EXPECT_EQ(0u, record.m_nBytesTransferred);
    EXPECT_EQ(0u, record.m_dwError);
    EXPECT_TRUE(record.m_bFree); // the pool's business, not the operation's
}

// ---------------------------------------------------------------- target

TEST(IOCompletionTarget, RecordsAreReusedAndCounted) {
    CountingTarget target;
    EXPECT_TRUE(target.WaitForAllDone(0)); // no event yet
    EXPECT_EQ(nullptr, target.AcquireRecord()); // closed
    ASSERT_TRUE(target.Open());
    EXPECT_TRUE(target.WaitForAllDone(0));

    CIOCompletionRecord* first = target.AcquireRecord();
    CIOCompletionRecord* second = target.AcquireRecord();
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_NE(first, second);
    EXPECT_FALSE(first->m_bFree);
    EXPECT_EQ(2u, target.GetPendingCount());
    EXPECT_FALSE(target.WaitForAllDone(0));

    first->m_bSuccess = true;
    first->m_nBytesTransferred = 9;
    target.ReleaseRecord(first);
    EXPECT_TRUE(first->m_bFree);
    EXPECT_FALSE(first->m_bSuccess); // reset on the way back
    EXPECT_EQ(1u, target.GetPendingCount());
    EXPECT_FALSE(target.WaitForAllDone(0));
    // The released record comes back before a new one is made.
    EXPECT_EQ(first, target.AcquireRecord());
    EXPECT_EQ(2u, target.Records());

    // A second release of one record counts nothing.
    target.ReleaseRecord(first);
    target.ReleaseRecord(first);
    target.ReleaseRecord(nullptr);
    EXPECT_EQ(1u, target.GetPendingCount());
    target.ReleaseRecord(second);
    EXPECT_EQ(0u, target.GetPendingCount());
    EXPECT_TRUE(target.WaitForAllDone(0));

    EXPECT_TRUE(target.Close(0));
    EXPECT_EQ(2, target.deleted);
    EXPECT_EQ(0u, target.Records());
    EXPECT_EQ(nullptr, target.AcquireRecord());
}

TEST(IOCompletionTarget, CloseWaitsForRecordsOutAndOpenRefusesThem) {
    CountingTarget target;
    ASSERT_TRUE(target.Open());
    CIOCompletionRecord* out = target.AcquireRecord();
    ASSERT_NE(nullptr, out);

    EXPECT_FALSE(target.Close(0));
    EXPECT_EQ(0, target.deleted);
    EXPECT_EQ(nullptr, target.AcquireRecord()); // closed all the same
    // Opening now would let a later Close free the record still out.
    EXPECT_FALSE(target.Open());
    EXPECT_EQ(nullptr, target.AcquireRecord());
    EXPECT_EQ(1u, target.GetPendingCount());

    // Close waits without the target lock, so the release gets through.
    Thread releaser([&] {
        Sleep(50);
        target.ReleaseRecord(out);
    });
    EXPECT_TRUE(target.Close(10000));
    EXPECT_EQ(1, target.deleted);
    EXPECT_TRUE(target.Open());
    out = target.AcquireRecord();
    EXPECT_NE(nullptr, out);
    EXPECT_FALSE(target.Close(0));
    target.ReleaseRecord(out);
    EXPECT_TRUE(target.Close(0));
}

TEST(IOCompletionTarget, AcquireSkipsRecordsInUseAndSurvivesNoMemory) {
    CountingTarget target;
    ASSERT_TRUE(target.Open());
    CIOCompletionRecord* record = target.AcquireRecord();
    target.ReleaseRecord(record);
    // Another thread works on the free record: it is passed over, not waited for.
    Signal locked, unlock;
    Thread holder([&] {
        record->m_lock.Lock();
        locked.Set();
        unlock.Wait();
        record->m_lock.Unlock();
    });
    ASSERT_TRUE(locked.Wait());
    CIOCompletionRecord* other = target.AcquireRecord();
    EXPECT_NE(record, other);
    unlock.Set();
    holder.Join(INFINITE);
    EXPECT_EQ(record, target.AcquireRecord());
    EXPECT_EQ(2u, target.GetPendingCount());

    target.refuse = true;
    EXPECT_EQ(nullptr, target.AcquireRecord());
    EXPECT_EQ(2u, target.GetPendingCount());
    target.ReleaseRecord(record);
    target.ReleaseRecord(other);
}

// ------------------------------------------------------------------ port

TEST(IOCompletionPort, CreateRefusesNoThreadsAndDefaultsToTwicePerProcessor) {
    CIOCompletionPort port;
    EXPECT_FALSE(port.Create(0, 0));
    EXPECT_EQ(nullptr, port.GetHandle());
    // Without a port, binding a handle would make a port of its own.
    HANDLE pipe = NewPipe();
    ASSERT_NE(INVALID_HANDLE_VALUE, pipe);
    EXPECT_FALSE(port.Associate(pipe));
    CountingTarget target;
    target.handle = pipe;
    EXPECT_FALSE(port.Associate(&target));

    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const int expected = 2 * (int)info.dwNumberOfProcessors;
    const int before = CountProcessThreads();
    ASSERT_TRUE(port.Create());
    EXPECT_EQ((SIZE_T)expected, port.GetThreadCount());
    EXPECT_TRUE(WaitUntil([&] { return CountProcessThreads() == before + expected; }))
        << CountProcessThreads() - before << " workers running";
    EXPECT_NE(nullptr, port.GetHandle());
    EXPECT_TRUE(port.Associate(pipe));
    // One handle binds to one port only.
    EXPECT_FALSE(port.Associate(&target));
    struct BadHandle {
        HANDLE handle;
    } bad[] = {{nullptr}, {INVALID_HANDLE_VALUE}};
    for (const BadHandle& b : bad) {
        EXPECT_FALSE(port.Associate(b.handle));
        target.handle = b.handle;
        EXPECT_FALSE(port.Associate(&target));
    }
    EXPECT_FALSE(port.Associate(static_cast<CIOCompletionTarget*>(nullptr)));

    EXPECT_TRUE(port.Stop(INFINITE));
    EXPECT_EQ(nullptr, port.GetHandle());
    EXPECT_TRUE(WaitUntil([&] { return CountProcessThreads() == before; }));
    CloseHandle(pipe);
}

TEST(IOCompletionPort, DeliversEachPacketToItsTargetWithItsRecord) {
    CIOCompletionPort port;
    ASSERT_TRUE(port.Create(2, 0));
    CountingTarget first, second;
    Signal done;
    first.done = second.done = done.h;
    ASSERT_TRUE(first.Open());
    ASSERT_TRUE(second.Open());

    // The key picks the target; the results land in the record.
    CIOCompletionRecord* record = second.AcquireRecord();
    ASSERT_TRUE(Complete(port, second, record, 7));
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(1, second.completions);
    EXPECT_EQ(0, first.completions);
    EXPECT_TRUE(second.seen.success);
    EXPECT_EQ(7u, second.seen.bytes);
    EXPECT_EQ(0u, second.seen.error);
    EXPECT_TRUE(second.WaitForAllDone(10000));

    // Released records come back: one at a time needs one record.
    for (int i = 0; i < 50; ++i) {
        ResetEvent(done.h);
        ASSERT_TRUE(Complete(port, first, first.AcquireRecord(), i));
        ASSERT_TRUE(done.Wait());
    }
    EXPECT_TRUE(first.WaitForAllDone(10000));
    EXPECT_EQ(1u, first.Records());
    EXPECT_EQ(0u, first.GetPendingCount());

    // A packet without a record is passed over, and its worker goes on.
    ResetEvent(done.h);
    ASSERT_TRUE(Complete(port, first, nullptr, 1));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(Complete(port, first, first.AcquireRecord(), 2));
    EXPECT_TRUE(WaitUntil([&] { return first.completions == 54; })) << first.completions;
    EXPECT_TRUE(first.WaitForAllDone(10000));

    // A record the handler keeps holds Close off until it comes back.
    first.keep = true;
    ResetEvent(done.h);
    CIOCompletionRecord* kept = first.AcquireRecord();
    ASSERT_TRUE(Complete(port, first, kept, 3));
    ASSERT_TRUE(done.Wait());
    EXPECT_FALSE(first.Close(0));
    EXPECT_EQ(1u, first.GetPendingCount());
    first.ReleaseRecord(kept);
    EXPECT_TRUE(first.Close(0));
    EXPECT_TRUE(port.Stop(INFINITE));
}

TEST(IOCompletionPort, StopPacketsEndEveryWorkerAndKeyZeroOnlyItsOwn) {
    WorkerLog log;
    WitnessPort port(log);
    ASSERT_TRUE(port.Create(4, 0));
    // A key of 0 names no target: the worker that takes it ends.
    OVERLAPPED stray = {};
    ASSERT_TRUE(PostQueuedCompletionStatus(port.GetHandle(), 0, 0, &stray));
    ASSERT_TRUE(WaitUntil([&] { return log.endedFailed == 1; }));
    EXPECT_EQ(0, log.endedClean);

    // The others still deliver.
    CountingTarget target;
    Signal done;
    target.done = done.h;
    ASSERT_TRUE(target.Open());
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(Complete(port, target, target.AcquireRecord(), 1));
    EXPECT_TRUE(WaitUntil([&] { return target.completions == 6; }));
    EXPECT_TRUE(target.WaitForAllDone(10000));

    // Every waiting worker takes a stop packet and ends cleanly, well
    // within the time that would have it terminated.
    EXPECT_TRUE(port.Stop(10000));
    EXPECT_EQ(3, log.endedClean);
    EXPECT_EQ(1, log.endedFailed);
    EXPECT_EQ(4, log.exits);
    EXPECT_EQ(nullptr, port.GetHandle());
    EXPECT_TRUE(target.Close(0));
}

// The stops that Create and the destructor make themselves give workers
// time to end: a worker terminated at once skips ExitInstance, and one
// inside a handler dies holding whatever it holds.
TEST(IOCompletionPort, InternalStopsLetWorkersEnd) {
    struct Case {
        const char* what;
        bool recreate;    // Create again instead of destroying
        bool busyHandler; // one worker is inside a handler at the stop
    } cases[] = {
        {"destroyed idle", false, false},
        {"created again idle", true, false},
        {"destroyed with a handler running", false, true},
        {"created again with a handler running", true, true},
    };
    // A terminated handler never gives its record back: its target's Close
    // would wait for ever.
    Watchdog watchdog(30000);
    for (const Case& c : cases) {
        WorkerLog log;
        volatile LONG handlerDone = 0;
        class SlowTarget : public CountingTarget {
        public:
            void OnCompletion(CIOCompletionRecord* record) override {
                SetEvent(entered);
                Sleep(300);
                ReleaseRecord(record);
                InterlockedExchange(finished, 1);
            }
            HANDLE entered = nullptr;
            volatile LONG* finished = nullptr;
        } slow;
        Signal entered;
        slow.entered = entered.h;
        slow.finished = &handlerDone;
        ASSERT_TRUE(slow.Open());
        {
            std::unique_ptr<WitnessPort> port(new WitnessPort(log));
            ASSERT_TRUE(port->Create(8, 0));
            if (c.busyHandler) {
                ASSERT_TRUE(Complete(*port, slow, slow.AcquireRecord(), 1));
                ASSERT_TRUE(entered.Wait());
            }
            if (c.recreate) {
                ASSERT_TRUE(port->Create(8, 0)) << c.what;
                EXPECT_EQ(8, log.exits) << c.what;
                EXPECT_EQ(8, log.endedClean) << c.what;
                EXPECT_EQ(c.busyHandler ? 1 : 0, handlerDone) << c.what;
            }
        }
        const LONG workers = c.recreate ? 16 : 8;
        EXPECT_EQ(workers, log.exits) << c.what;
        EXPECT_EQ(workers, log.endedClean) << c.what;
        EXPECT_EQ(c.busyHandler ? 1 : 0, handlerDone) << c.what;
        EXPECT_TRUE(slow.Close(0)) << c.what;
    }
}

// A handler deletes its own port, with the other workers idle or just
// started: every worker ends, and nothing writes to the port once it has
// been freed (FreedMark); in a process of its own, because a worker that
// outlives the port's code may crash the program.
class MarkedPort : public WitnessPort, public testing_support::FreedMark {
public:
    explicit MarkedPort(WorkerLog& log) : WitnessPort(log) {}
    using FreedMark::operator new;
    using FreedMark::operator delete;
};

class PortDeletingTarget : public CountingTarget {
public:
    void OnCompletion(CIOCompletionRecord* record) override {
        ReleaseRecord(record);
        delete port;
        SetEvent(done);
    }
    CIOCompletionPort* port = nullptr;
};

TEST(IOCompletionPort, AHandlerMayDeleteItsPort) {
    if (!testing_support::InFreshProcess()) return;
    Watchdog watchdog(30000);
    const int before = CountProcessThreads();
    for (int workers : {1, 2, 4, 8}) {
        WorkerLog log;
        PortDeletingTarget target;
        Signal done;
        target.done = done.h;
        target.port = new MarkedPort(log);
        ASSERT_TRUE(target.port->Create(workers, 0));
        ASSERT_TRUE(target.Open());
        ASSERT_TRUE(Complete(*target.port, target, target.AcquireRecord(), 1));
        ASSERT_TRUE(done.Wait());
        EXPECT_TRUE(WaitUntil([&] { return log.exits == workers; })) << log.exits << " of " << workers;
        EXPECT_TRUE(WaitUntil([&] { return CountProcessThreads() == before; }))
            << CountProcessThreads() - before << " threads left, " << workers << " workers";
        EXPECT_EQ(workers, log.endedClean);
        EXPECT_TRUE(MarkedPort::FreedUntouched()) << "the freed port was written to, " << workers << " workers";
        EXPECT_TRUE(target.Close(0));
        MarkedPort::Release();
    }
}

// A failed operation reaches its handler like a completed one: a receive
// pending on a socket that is then closed.
TEST(IOCompletionPort, ReceiveCutOffByCloseArrivesAsAFailure) {
    WSADATA data;
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
    SOCKET listener = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    ASSERT_EQ(0, bind(listener, (sockaddr*)&address, sizeof address));
    ASSERT_EQ(0, listen(listener, 1));
    ASSERT_EQ(0, getsockname(listener, (sockaddr*)&address, &length));
    SOCKET client = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    ASSERT_EQ(0, connect(client, (sockaddr*)&address, sizeof address));
    SOCKET accepted = accept(listener, nullptr, nullptr);
    ASSERT_NE(INVALID_SOCKET, accepted);

    CIOCompletionPort port;
    ASSERT_TRUE(port.Create(2, 0));
    CountingTarget target;
    Signal done;
    target.done = done.h;
    target.handle = reinterpret_cast<HANDLE>(accepted);
    ASSERT_TRUE(target.Open());
    ASSERT_TRUE(port.Associate(&target));
    CIOCompletionRecord* record = target.AcquireRecord();
    char buffer[16];
    WSABUF slot = {sizeof buffer, buffer};
    DWORD flags = 0;
    ASSERT_EQ(SOCKET_ERROR, WSARecv(accepted, &slot, 1, nullptr, &flags, &record->m_overlapped, nullptr));
    ASSERT_EQ(WSA_IO_PENDING, WSAGetLastError());
    EXPECT_FALSE(done.Wait(100));
    closesocket(accepted);
    ASSERT_TRUE(done.Wait());
    EXPECT_FALSE(target.seen.success);
    EXPECT_NE(0u, target.seen.error); // the code differs between systems
    EXPECT_EQ(0u, target.seen.bytes);
    EXPECT_TRUE(target.Close(10000));
    EXPECT_TRUE(port.Stop(INFINITE));
    closesocket(client);
    closesocket(listener);
    WSACleanup();
}

// A handler that binds a new handle (an accepted connection, say) while
// the host stops the port: the stop waits for the handler, so the handler
// must not wait for the stop.
TEST(IOCompletionPort, HandlersAssociateWhileAnotherThreadStops) {
    const int kRounds = 200, kWorkers = 2;
    class AssociatingTarget : public CountingTarget {
    public:
        void OnCompletion(CIOCompletionRecord* record) override {
            CIOCompletionTarget* target = next[InterlockedIncrement(&taken) - 1];
            InterlockedIncrement(&entered);
            // Hold on until the stop is under way.
            WaitUntil([&] { return port->IsStopRequested() != FALSE; });
            if (port->Associate(target)) InterlockedIncrement(&associated);
            ReleaseRecord(record);
        }
        CIOCompletionPort* port = nullptr;
        CIOCompletionTarget* next[kWorkers] = {};
        volatile LONG taken = 0, entered = 0, associated = 0;
    };
    Watchdog watchdog(60000);
    for (int round = 0; round < kRounds; ++round) {
        CIOCompletionPort port;
        ASSERT_TRUE(port.Create(kWorkers, 0));
        CountingTarget next[kWorkers];
        AssociatingTarget handler;
        handler.port = &port;
        ASSERT_TRUE(handler.Open());
        for (int i = 0; i < kWorkers; ++i) {
            next[i].handle = NewPipe();
            ASSERT_NE(INVALID_HANDLE_VALUE, next[i].handle);
            handler.next[i] = &next[i];
        }
        for (int i = 0; i < kWorkers; ++i) ASSERT_TRUE(Complete(port, handler, handler.AcquireRecord(), 0));
        // Every worker is inside the handler when the stop begins.
        ASSERT_TRUE(WaitUntil([&] { return handler.entered == kWorkers; }));
        ASSERT_TRUE(port.Stop(INFINITE));
        EXPECT_EQ(kWorkers, handler.associated) << "round " << round;
        EXPECT_EQ(0u, handler.GetPendingCount()) << "round " << round;
        for (CountingTarget& t : next) CloseHandle(t.handle);
    }
}

// Threads acquire records on shared targets, complete some through the
// port and give others back themselves, while the workers release theirs:
// every operation is delivered once, every count ends at 0 and every
// target closes. Bounded: a run not over in 5 s fails at once.
// The library's own calls of the system's waits and event calls, counted
// through its import table while the object lives: every one is a trip to
// the kernel (a wineserver round trip under Wine), as dear as the dequeue.
// (The dequeue itself is not counted: a worker's loop may keep the
// function's address from before the count began.)
class KernelCallCount {
public:
    KernelCallCount() {
        HMODULE library = GetModuleHandleW(L"brevik.dll");
        for (Slot& slot : s_slots) {
            slot.original = nullptr;
            slot.patched = testing_support::PatchImport(library, slot.name, slot.replacement, &slot.original);
        }
        s_calls = 0;
    }
    ~KernelCallCount() {
        HMODULE library = GetModuleHandleW(L"brevik.dll");
        for (Slot& slot : s_slots) {
            void* unused = nullptr;
            if (slot.patched) testing_support::PatchImport(library, slot.name, slot.original, &unused);
        }
    }
    // Event calls and waits (and yields) made by the library.
    LONG Calls() const { return s_calls; }

private:
    struct Slot {
        const char* name;
        void* replacement;
        void* original;
        bool patched;
    };
    template <typename F>
    static F Original(int i) {
        return reinterpret_cast<F>(s_slots[i].original);
    }
    static BOOL WINAPI SetEventSpy(HANDLE h) {
        InterlockedIncrement(&s_calls);
        return Original<BOOL(WINAPI*)(HANDLE)>(0)(h);
    }
    static BOOL WINAPI ResetEventSpy(HANDLE h) {
        InterlockedIncrement(&s_calls);
        return Original<BOOL(WINAPI*)(HANDLE)>(1)(h);
    }
    static DWORD WINAPI WaitSpy(HANDLE h, DWORD timeout) {
        InterlockedIncrement(&s_calls);
        return Original<DWORD(WINAPI*)(HANDLE, DWORD)>(2)(h, timeout);
    }
    static DWORD WINAPI WaitManySpy(DWORD n, const HANDLE* h, BOOL all, DWORD timeout) {
        InterlockedIncrement(&s_calls);
        return Original<DWORD(WINAPI*)(DWORD, const HANDLE*, BOOL, DWORD)>(3)(n, h, all, timeout);
    }
    static BOOL WINAPI SwitchSpy() {
        InterlockedIncrement(&s_calls);
        return Original<BOOL(WINAPI*)()>(4)();
    }
    static void WINAPI SleepSpy(DWORD ms) {
        InterlockedIncrement(&s_calls);
        Original<void(WINAPI*)(DWORD)>(5)(ms);
    }
    static inline Slot s_slots[] = {
        {"SetEvent", reinterpret_cast<void*>(&SetEventSpy), nullptr, false},
        {"ResetEvent", reinterpret_cast<void*>(&ResetEventSpy), nullptr, false},
        {"WaitForSingleObject", reinterpret_cast<void*>(&WaitSpy), nullptr, false},
        {"WaitForMultipleObjects", reinterpret_cast<void*>(&WaitManySpy), nullptr, false},
        {"SwitchToThread", reinterpret_cast<void*>(&SwitchSpy), nullptr, false},
        {"Sleep", reinterpret_cast<void*>(&SleepSpy), nullptr, false},
    };
    static inline volatile LONG s_calls = 0;
};

// A packet costs the port its dequeue and the handler's call, nothing more:
// no event is set or reset for it, in whichever order the poster and the
// workers meet (each packet alone, so that the pending count falls to 0
// every time, and a burst), and a host waiting for the records still wakes
// on the last one's release, however many wait.
TEST(IOCompletionPort, APacketCostsNoKernelCallBeyondItsDequeue) {
    const int kPackets = 200;
    for (int workers : {1, 2, 16}) {
        SCOPED_TRACE(workers);
        CIOCompletionPort port;
        ASSERT_TRUE(port.Create(workers, 0));
        CountingTarget target;
        Signal done;
        target.done = done.h;
        ASSERT_TRUE(target.Open());
        {
            KernelCallCount count;
            for (int i = 0; i < kPackets; ++i) {
                ResetEvent(done.h);
                ASSERT_TRUE(Complete(port, target, target.AcquireRecord(), 1));
                ASSERT_TRUE(done.Wait());
            }
            for (int i = 0; i < kPackets; ++i) ASSERT_TRUE(Complete(port, target, target.AcquireRecord(), 1));
            ASSERT_TRUE(WaitUntil([&] { return target.completions == 2 * kPackets; }));
            EXPECT_EQ(0, count.Calls());
        }
        EXPECT_TRUE(target.WaitForAllDone(0));

        // Waiters, at once, for records that a worker releases later.
        target.keep = true;
        ResetEvent(done.h);
        CIOCompletionRecord* kept = target.AcquireRecord();
        ASSERT_TRUE(Complete(port, target, kept, 1));
        ASSERT_TRUE(done.Wait());
        EXPECT_FALSE(target.WaitForAllDone(0));
        volatile LONG woke = 0;
        {
            Thread first([&] { InterlockedExchangeAdd(&woke, target.WaitForAllDone(10000) ? 1 : 100); });
            Thread second([&] { InterlockedExchangeAdd(&woke, target.WaitForAllDone(10000) ? 1 : 100); });
            Sleep(20);
            EXPECT_EQ(0, woke);
            target.ReleaseRecord(kept);
        }
        EXPECT_EQ(2, woke);
        // A record taken after the last release is waited for again.
        CIOCompletionRecord* again = target.AcquireRecord();
        EXPECT_FALSE(target.WaitForAllDone(0));
        target.ReleaseRecord(again);
        EXPECT_TRUE(target.WaitForAllDone(0));
        EXPECT_TRUE(target.Close(0));
        EXPECT_TRUE(port.Stop(INFINITE));
    }
}

TEST(IOCompletionPortStress, ThreadsAcquirePostAndRelease) {
    const int kThreads = 8, kTargets = 4, kRounds = 1000;
    Watchdog watchdog(5000);
    CIOCompletionPort port;
    ASSERT_TRUE(port.Create(4, 0));
    CountingTarget targets[kTargets];
    for (CountingTarget& t : targets) ASSERT_TRUE(t.Open());
    volatile LONG posted = 0, failures = 0;
    {
        std::vector<std::unique_ptr<Thread>> threads;
        for (int n = 0; n < kThreads; ++n)
            threads.emplace_back(new Thread([&, n] {
                for (int i = 0; i < kRounds; ++i) {
                    CountingTarget& target = targets[(n + i) % kTargets];
                    CIOCompletionRecord* record = target.AcquireRecord();
                    if (!record) {
                        InterlockedIncrement(&failures);
                        continue;
                    }
                    if (i % 3 == 2) {
                        target.ReleaseRecord(record); // an operation that did not start
                    } else if (Complete(port, target, record, (DWORD)i)) {
                        InterlockedIncrement(&posted);
                    } else {
                        InterlockedIncrement(&failures);
                    }
                }
            }));
    }
    EXPECT_EQ(0, failures);
    LONG delivered = 0;
    for (CountingTarget& t : targets) {
        EXPECT_TRUE(t.WaitForAllDone(4000));
        EXPECT_EQ(0u, t.GetPendingCount());
        EXPECT_TRUE(t.Close(0));
        delivered += t.completions;
    }
    EXPECT_EQ(posted, delivered);
    EXPECT_TRUE(port.Stop(INFINITE));
}
