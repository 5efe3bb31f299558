// Overlapped I/O completed on a Win32 I/O completion port.
//
// CIOCompletionPort is a thread pool whose workers wait on one port and hand
// every completed operation to the target named by its completion key, with
// the record that is its OVERLAPPED.
//
// An object that issues overlapped operations derives from
// CIOCompletionTarget: it opens itself, takes a CIOCompletionRecord from its
// reusable pool for every operation (the record's address is the
// OVERLAPPED pointer), and is told on a port worker through OnCompletion when
// the operation has finished; the handler releases the record. The target
// must stay alive and associated while records are out, and must be closed
// (Close answering true) before it is destroyed; an overlapped socket's own
// destructor sees to that (Retire).
#pragma once
#include "dvHandle.h"
#include "dvKernelSync.h"
#include "dvThreadPool.h"
#include "dvSync.h"
#include <atomic>
#include <vector>

namespace dvLib {

namespace detail {
struct CCompletionDelivery;
class CRetirement;
}

class CIOCompletionRecord {
    DV_DECLARE_ALLOCATORS();

public:
    // All zero, not free.
    CIOCompletionRecord();
    ~CIOCompletionRecord();

    // Zeroes the OVERLAPPED and the result fields; the free flag stays.
    void Reset();
    // The file offset, kept in the OVERLAPPED's Offset and OffsetHigh.
    ULONGLONG GetOffset() const;
    void SetOffset(ULONGLONG offset);

    // First, so that the record's address is the OVERLAPPED's.
    OVERLAPPED m_overlapped;
    // Held by whoever works on the record.
    CCriticalSection m_lock;
    // True while the record waits in its target's pool.
    bool m_bFree;
    // What the port's dequeue answered for the operation; the error is the
    // thread's last error read right after it (meaningful when not success).
    bool m_bSuccess;
    ULONGLONG m_nBytesTransferred;
    DWORD m_dwError;
private:
    friend class CIOCompletionPort;
    friend class CIOCompletionTarget;
    friend class detail::CRetirement;

    // How the port hands the record's completion over; left alone by
    // Reset. Idle while the operation is out, Handing while a worker enters
    // the target for it, Delivered once the target's handlers have it, or
    // Orphaned once its target has gone without it: the port then drops the
    // completion, frees the record and never touches the target; Dropped
    // once a stop that no worker outlived took its completion from the port
    // (complete, handed to nobody: its target's Close gives it back, its
    // retirement frees it). Only
    // the port and the retiring target change it.
    enum : LONG {
        DeliveryIdle = 0,
        DeliveryHanding = 1,
        DeliveryOrphaned = 2,
        DeliveryDelivered = 3,
        DeliveryDropped = 4
    };
    std::atomic<LONG> m_nDeliveryState;

    CIOCompletionRecord(const CIOCompletionRecord&) = delete;
    CIOCompletionRecord& operator=(const CIOCompletionRecord&) = delete;
};

class CIOCompletionTarget {
    DV_DECLARE_ALLOCATORS();

public:
    // How long Retire waits for the completions still on their way: those
    // of operations that the closing of the handle ended come within
    // milliseconds while the port's workers are free.
    enum : DWORD { RetireGrace = 5000 };

    // Closed, no records.
    CIOCompletionTarget();
    // Neither closes the target nor frees its records: Close first.
    virtual ~CIOCompletionTarget();
    // A plain record; null when memory runs out. Targets with larger records
    // (beginning with this one) make and delete their own.
    virtual CIOCompletionRecord* CreateRecord();
    // Resets the record, puts it back in the pool and lowers the pending
    // count; the all-done event is set when it reaches 0.
    virtual void ReleaseRecord(CIOCompletionRecord* record);
    virtual void DeleteRecord(CIOCompletionRecord* record);
    // The handle that the port binds with this target as completion key.
    virtual HANDLE GetHandle() = 0;
    // On a port worker, for every completed operation of this target; any
    // number of them at once.
    virtual void OnCompletion(CIOCompletionRecord* record) = 0;

    // Makes the target usable. A target whose records are still out stays
    // closed and answers false: opening it would let a later Close free
    // records the system still holds.
    bool Open();
    // Closes the target, waits up to timeout ms for every record to come
    // back (one whose completion a port's stop took comes back at once),
    // then frees them all; false, keeping them, when some are still out.
    bool Close(DWORD timeout);
    // A free record, reused before a new one is made (the latest released
    // first, passing over one whose lock another thread holds); null when
    // the target is closed or memory runs out.
    CIOCompletionRecord* AcquireRecord();
    // True once no record is out, waiting up to timeout ms for that.
    bool WaitForAllDone(DWORD timeout);
    size_t GetPendingCount();

protected:
    // For the destructors of the library's own targets (not exported),
    // once they have closed the handle so that every operation still out
    // ends: closes the target, waits for each record's own I/O to end and
    // for the port's workers to leave its handlers (never for a worker that
    // waits for the calling one: its own delivery, a handler that is
    // deleting the target the calling handler is in, or one deleting a
    // target whose handler waits so in its turn), then frees the
    // records. A record whose completion still waits in the port is left
    // to the port, which drops the completion and frees the record; when
    // the port has no workers left, nothing can take it and it is freed
    // at once. While the port stops, a record whose operation still shows
    // as going is left to it too: the stop frees it once it has taken its
    // completion from the port (waiting a little for one not yet there). The grace bounds only what the system or the host's
    // handlers may hold on to: false when it ran out, and a worker still in
    // a handler then never touches the target again.
    bool Retire(DWORD grace);

    std::vector<CIOCompletionRecord*> m_records;
    size_t m_nPending;
    // Manual reset. Reset only while something is pending, and set by the
    // release that brings the count to 0; a set event may be stale (records
    // went out again since): wait through WaitForAllDone, which resets it
    // first when records are out. Records taken and released with nobody
    // waiting leave it alone: an event call is a trip to the kernel.
    CEvent m_allDone;
    bool m_bOpen;
    CCriticalSection m_lock;
    // The all-done event's state, kept under the target lock.
    bool m_bAllDoneSet;
    // The free records, the latest released last, so that a target with
    // many operations out finds one without walking them all. Its room never
    // falls below the number of records: a release does not allocate.
    std::vector<CIOCompletionRecord*> m_free;
private:
    // The port counts its workers in and out of m_nDelivering.
    friend class CIOCompletionPort;
    friend class detail::CRetirement;

    // Port workers inside OnCompletion of this target, counted by the port:
    // a worker counts itself in before it calls the handler (acquire on
    // the retiring side sees every handler that has left), and out once it
    // is back, unless a retirement it was waiting for let it go and counted
    // it out first.
    std::atomic<LONG> m_nDelivering;

    CIOCompletionTarget(const CIOCompletionTarget&) = delete;
    CIOCompletionTarget& operator=(const CIOCompletionTarget&) = delete;
};

class CIOCompletionPort : public CThreadPool {
    DV_DECLARE_ALLOCATORS();

public:
    // How long Create and the destructor wait for the workers of the port
    // they stop before terminating them: idle workers end within
    // milliseconds of their stop packets, and one inside a handler is given
    // the time to leave it, run its ExitInstance and let go of its locks.
    enum : DWORD { InternalStopGrace = 5000 };

    CIOCompletionPort();
    // Stops the workers with InternalStopGrace and closes the port. A
    // handler may delete its port: the other workers then end (after the
    // handlers they are in) before the deletion returns, and the deleting
    // worker ends without touching the port once its handler returns.
    virtual ~CIOCompletionPort();

    // Stops an earlier port (its workers within InternalStopGrace), makes a
    // new port (concurrency 0: one running thread per processor) and starts
    // threadCount workers on it. False for a count of 0, from one of the
    // port's own workers, or when the port or a worker cannot be made
    // (nothing is left running then).
    bool Create(SIZE_T threadCount, int concurrency);
    // Twice as many workers as there are processors.
    bool Create();
    // Binds a handle to the port with completion key 0. Its operations must
    // not complete on the port: a key-0 packet ends the worker that takes
    // it. False without a port.
    bool Associate(HANDLE handle);
    // Binds the target's handle with the target as completion key. Handlers
    // may associate (an accepted socket, say) while another thread stops the
    // port.
    bool Associate(CIOCompletionTarget* target);
    HANDLE GetHandle();

    // Posts a stop packet per worker, waits up to timeout ms for each
    // (terminating those still running then) and closes the port once no
    // worker is left, taking first the completions still waiting in it
    // (handed to nobody; the records left to the port are freed). Holds the pool lock while it waits: handlers call no
    // port operation but Associate and GetHandle.
    virtual bool Stop(DWORD timeout);
    // Posts a stop packet per worker and sets the stop flags; waits for none.
    virtual void RequestStop();

protected:
    // Dequeues and delivers completions until a stop packet, a stop flag, a
    // key-0 packet (0xFFFFFFFF) or the port's own failure (0xFFFFFFFF).
    virtual DWORD WorkerProc(CThreadPoolThread* worker);

    // Stop, with a single bound of InternalStopGrace for all the workers
    // together. The caller holds the pool lock.
    bool StopWithGrace();
    // Whether the worker is to end: the pool's stop flag or its own.
    bool IsStopAsked(CThreadPoolThread* worker);
    DWORD DeliverCompletions(CThreadPoolThread* worker, HANDLE port);
    // The loop of DeliverCompletions, with the delivery that the worker's
    // handlers can see.
    DWORD DeliverEach(CThreadPoolThread* worker, HANDLE port, detail::CCompletionDelivery& delivery);

    CHandle m_port;
    // True only while Create starts the workers, so that the pool's own
    // Stop inside Start keeps the new port open.
    bool m_bCreating;
    // Guards the port handle alone. Stop holds the pool lock while its
    // workers end, and takes this one only to close the handle after them,
    // so a handler's Associate never waits for the stop that waits for it.
    CCriticalSection m_portLock;
private:
    friend class detail::CRetirement;

    // The pool's stop flag as the workers read it at every completion,
    // without a trip to the kernel: set by every stop but the one inside
    // Create's start, cleared by Create. Relaxed: the stop packets that
    // come with it are the workers' real signal.
    std::atomic<LONG> m_nStopAsked;
    // Workers inside WorkerProc. Fewer wanted (the pool shrunk) makes the
    // workers read their own stop flags.
    std::atomic<LONG> m_nRunningWorkers;

    CIOCompletionPort(const CIOCompletionPort&) = delete;
    CIOCompletionPort& operator=(const CIOCompletionPort&) = delete;
};

} // namespace dvLib
