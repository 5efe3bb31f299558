#include "dvIOCompletionPort.h"
#include "dvIOCompletionPortInternal.h"
#include "dvThreadInternal.h"
#include "dvLockGuard.h"
#include "dvCatch.h"
#include "dvTraceProvider.h"
#include <limits.h>
#include <string.h>

// {7254e97a-01c7-40ee-9bb5-30fba0a618a2}
DV_TRACE_UNIT(0x7254e97a, 0x01c7, 0x40ee, 0x9b, 0xb5, 0x30, 0xfb, 0xa0, 0xa6, 0x18, 0xa2);
DV_SOURCE_UNIT("dvIOCompletionPort");

namespace dvLib {

namespace {

enum : USHORT {
    MsgNoAllDoneEvent = 10,
    MsgOpenWithRecordsOut = 11,
    MsgAcquireClosed = 12,
    MsgNoRecord = 13,
    MsgNullRecord = 14,
    MsgReleaseFree = 15,
    MsgCloseTimedOut = 16,
    MsgNoThreads = 20,
    MsgCreateFromWorker = 21,
    MsgPortFailed = 22,
    MsgStartFailed = 23,
    MsgBadHandle = 24,
    MsgNoTarget = 25,
    MsgNoPort = 26,
    MsgAssociateFailed = 27,
    MsgStopPacketFailed = 28,
    MsgDequeueFailed = 29,
    MsgPortGone = 30,
    MsgKeyZero = 31,
    MsgNoRecordInPacket = 32,
    MsgRetireTimedOut = 33,
    MsgOrphanDropped = 34,
};

// The stop packet: no operation completes with these three values.
const DWORD kStopBytes = 0xFFFFFFFF;
const ULONG_PTR kStopKey = ~(ULONG_PTR)0;
OVERLAPPED* const kStopOverlapped = reinterpret_cast<OVERLAPPED*>(~(ULONG_PTR)0);

// Binds a handle to the port under the port's own lock. Without a port the
// system would make a new one and answer it.
bool BindToPort(CCriticalSection& portLock, CHandle& port, HANDLE handle, ULONG_PTR key) {
    if (!IsHandle(handle)) {
        DV_TRACE_ERROR(MsgBadHandle, handle);
        return false;
    }
    CScopedLock guard(&portLock, INFINITE, FALSE);
    if (!port.IsValid()) {
        DV_TRACE_ERROR(MsgNoPort, handle);
        return false;
    }
    if (!::CreateIoCompletionPort(handle, port, key, 0)) {
        DV_TRACE_ERROR(MsgAssociateFailed, handle, ::GetLastError());
        return false;
    }
    return true;
}

// The delivery of a port worker, kept on its stack while it runs.
thread_local detail::CCompletionDelivery* t_pDelivery = nullptr;

// Waits until the count of workers inside the target's handlers is down to
// what the calling thread itself accounts for, or the deadline has passed.
bool WaitForDeliveries(volatile LONG& delivering, LONG own, DWORD start, DWORD grace) {
    for (DWORD spins = 0; ::InterlockedCompareExchange(&delivering, 0, 0) > own; ++spins) {
        // A handler past its release is on its way out: microseconds.
        if (::GetTickCount() - start >= grace) return false;
        if (spins < 64)
            ::SwitchToThread();
        else
            ::Sleep(1);
    }
    return true;
}

} // namespace

namespace detail {
CCompletionDelivery* CurrentDelivery() { return t_pDelivery; }
} // namespace detail

// --------------------------------------------------- CIOCompletionRecord

DV_IMPLEMENT_ALLOCATORS(CIOCompletionRecord)

CIOCompletionRecord::CIOCompletionRecord()
    : m_bFree(false), m_bSuccess(false), m_nBytesTransferred(0), m_dwError(0), m_nDeliveryState(DeliveryIdle) {
    memset(&m_overlapped, 0, sizeof m_overlapped);
}

CIOCompletionRecord::~CIOCompletionRecord() { Reset(); }

void CIOCompletionRecord::Reset() {
    memset(&m_overlapped, 0, sizeof m_overlapped);
    m_bSuccess = false;
    m_nBytesTransferred = 0;
    m_dwError = 0;
}

ULONGLONG CIOCompletionRecord::GetOffset() const {
    return ((ULONGLONG)m_overlapped.OffsetHigh << 32) | m_overlapped.Offset;
}

void CIOCompletionRecord::SetOffset(ULONGLONG offset) {
    m_overlapped.Offset = (DWORD)offset;
    m_overlapped.OffsetHigh = (DWORD)(offset >> 32);
}

// --------------------------------------------------- CIOCompletionTarget

DV_IMPLEMENT_ALLOCATORS(CIOCompletionTarget)

CIOCompletionTarget::CIOCompletionTarget() : m_nPending(0), m_bOpen(false), m_bAllDoneSet(false), m_nDelivering(0) {}

CIOCompletionTarget::~CIOCompletionTarget() {}

CIOCompletionRecord* CIOCompletionTarget::CreateRecord() {
    CExceptionInfo info;
    try {
        return new CIOCompletionRecord;
    }
    DV_CATCH_ALLOC_ATL(info)
    return nullptr;
}

void CIOCompletionTarget::DeleteRecord(CIOCompletionRecord* record) { delete record; }

bool CIOCompletionTarget::Open() {
    CScopedLock guard(&m_lock, INFINITE, FALSE);
    if (!Close(0)) {
        DV_TRACE_ERROR(MsgOpenWithRecordsOut, (ULONGLONG)m_nPending);
        return false;
    }
    if (!m_allDone.IsValid() && !m_allDone.Create(nullptr, TRUE, TRUE)) {
        DV_TRACE_ERROR(MsgNoAllDoneEvent, ::GetLastError());
        return false;
    }
    m_allDone.Set();
    m_bAllDoneSet = true;
    m_bOpen = true;
    return true;
}

CIOCompletionRecord* CIOCompletionTarget::AcquireRecord() {
    CScopedLock guard(&m_lock, INFINITE, FALSE);
    if (!m_bOpen) {
        DV_TRACE_ERROR(MsgAcquireClosed, this);
        return nullptr;
    }
    CIOCompletionRecord* taken = nullptr;
    // A record whose lock someone holds is being worked on: skip it rather
    // than wait for it.
    for (size_t i = m_free.size(); i-- > 0;) {
        CIOCompletionRecord* record = m_free[i];
        if (!record->m_lock.TryLock()) continue;
        bool free = record->m_bFree;
        record->m_lock.Unlock();
        m_free.erase(m_free.begin() + i);
        if (free) {
            taken = record;
            break;
        }
    }
    if (!taken) {
        taken = CreateRecord();
        if (!taken) {
            DV_TRACE_ERROR(MsgNoRecord, this);
            return nullptr;
        }
        CExceptionInfo info;
        try {
            m_records.push_back(taken);
            // The records' own growth is geometric; following it keeps this
            // from growing one by one.
            if (m_free.capacity() < m_records.size()) m_free.reserve(m_records.capacity());
        }
        DV_CATCH_ALLOC_ATL(info)
        if (info.HasException()) {
            if (!m_records.empty() && m_records.back() == taken) m_records.pop_back();
            DeleteRecord(taken);
            return nullptr;
        }
    }
    taken->m_bFree = false;
    if (m_bAllDoneSet) {
        m_allDone.Reset();
        m_bAllDoneSet = false;
    }
    ++m_nPending;
    return taken;
}

void CIOCompletionTarget::ReleaseRecord(CIOCompletionRecord* record) {
    if (!record) {
        DV_TRACE_ERROR(MsgNullRecord, this);
        return;
    }
    CScopedLock guard(&m_lock, INFINITE, FALSE);
    CScopedLock recordGuard(&record->m_lock, INFINITE, FALSE);
    // A second release would count one operation twice and signal all-done
    // while another is still out.
    if (record->m_bFree || m_nPending == 0) {
        DV_TRACE_ERROR(MsgReleaseFree, this, record);
        return;
    }
    record->Reset();
    record->m_bFree = true;
    // Room for every record of this target is there already; only a record
    // from elsewhere can make it grow, and if that fails the record is
    // merely not reused.
    CExceptionInfo info;
    try {
        m_free.push_back(record);
    }
    DV_CATCH_ALLOC_ATL(info)
    if (--m_nPending == 0 && !m_bAllDoneSet) {
        m_allDone.Set();
        m_bAllDoneSet = true;
    }
}

bool CIOCompletionTarget::WaitForAllDone(DWORD timeout) {
    if (!m_allDone.IsValid()) return true;
    return m_allDone.Lock(timeout, FALSE) != FALSE;
}

size_t CIOCompletionTarget::GetPendingCount() {
    CScopedLock guard(&m_lock, INFINITE, FALSE);
    return m_nPending;
}

bool CIOCompletionTarget::Close(DWORD timeout) {
    {
        CScopedLock guard(&m_lock, INFINITE, FALSE);
        m_bOpen = false;
    }
    WaitForAllDone(timeout);
    CScopedLock guard(&m_lock, INFINITE, FALSE);
    if (m_nPending != 0) {
        DV_TRACE_WARNING(MsgCloseTimedOut, this, (ULONGLONG)m_nPending, timeout);
        return false;
    }
    for (CIOCompletionRecord* record : m_records) DeleteRecord(record);
    m_records.clear();
    m_free.clear();
    m_nPending = 0;
    return true;
}

bool CIOCompletionTarget::Retire(DWORD grace) {
    // Deleted from its own handler: this thread's delivery can only end
    // after we have, and the worker must not count it off on freed memory.
    detail::CCompletionDelivery* own = t_pDelivery;
    LONG ownDeliveries = 0;
    if (own && own->m_pTarget == this) {
        own->m_bTargetGone = true;
        ownDeliveries = 1;
    }
    {
        CScopedLock guard(&m_lock, INFINITE, FALSE);
        m_bOpen = false;
    }
    const DWORD start = ::GetTickCount();
    // Every record back first: each one out is a completion still to come.
    // Then the handlers that released the last of them must have left.
    if (WaitForAllDone(grace) && WaitForDeliveries(m_nDelivering, ownDeliveries, start, grace)) {
        if (Close(0)) return true;
    }
    CScopedLock guard(&m_lock, INFINITE, FALSE);
    DV_TRACE_ERROR(MsgRetireTimedOut, this, (ULONGLONG)m_nPending, grace);
    for (CIOCompletionRecord* record : m_records) {
        if (record->m_bFree) {
            DeleteRecord(record);
            continue;
        }
        // Left behind for the port to drop. A worker that is entering this
        // target for it is let through first: it is counted then, and
        // delivers before this returns.
        while (::InterlockedCompareExchange(&record->m_nDeliveryState, CIOCompletionRecord::DeliveryOrphaned,
                                            CIOCompletionRecord::DeliveryIdle) == CIOCompletionRecord::DeliveryHanding)
            ::SwitchToThread();
    }
    m_records.clear();
    m_free.clear();
    m_nPending = 0;
    guard.Unlock();
    // Handlers already inside (stuck in the host's code past the grace)
    // get one more grace to leave; nothing else can be done for them.
    WaitForDeliveries(m_nDelivering, ownDeliveries, ::GetTickCount(), grace);
    return false;
}

// ----------------------------------------------------- CIOCompletionPort

DV_IMPLEMENT_ALLOCATORS(CIOCompletionPort)

CIOCompletionPort::CIOCompletionPort() : m_bCreating(false), m_nStopAsked(0), m_nRunningWorkers(0) {}

CIOCompletionPort::~CIOCompletionPort() {
    // Deleted from a handler: the other workers must leave the port's code
    // while the port is still whole (one that had yet to enter WorkerProc
    // would call it on what is left of the object).
    if (IsOwnWorkerThread()) {
        ReleaseFromOwnWorker();
        return;
    }
    CLockGuard guard(m_poolLock);
    StopWithGrace();
}

bool CIOCompletionPort::StopWithGrace() {
    // From a worker, Stop only asks: waiting here would wait for ourselves.
    if (IsOwnWorkerThread()) return Stop(0);
    RequestStop();
    const DWORD start = ::GetTickCount();
    for (CThreadPoolThread* worker : m_workers) {
        DWORD spent = ::GetTickCount() - start;
        if (spent >= InternalStopGrace) break;
        worker->Wait(InternalStopGrace - spent);
    }
    // Those still running now are terminated.
    return Stop(0);
}

bool CIOCompletionPort::Create(SIZE_T threadCount, int concurrency) {
    if (threadCount == 0 || threadCount > INT_MAX) {
        DV_TRACE_ERROR(MsgNoThreads, (ULONGLONG)threadCount);
        return false;
    }
    // Replacing the port under a worker would leave it waiting on a closed
    // handle, and the stop below would wait for the worker itself.
    if (IsOwnWorkerThread()) {
        DV_TRACE_ERROR(MsgCreateFromWorker, ::GetCurrentThreadId());
        return false;
    }
    CScopedLock poolLock(&m_poolLock, INFINITE, FALSE);
    StopWithGrace();
    HANDLE port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, (DWORD)concurrency);
    if (!IsHandle(port)) {
        DV_TRACE_ERROR(MsgPortFailed, ::GetLastError());
        return false;
    }
    {
        CScopedLock portLock(&m_portLock, INFINITE, FALSE);
        m_port.Attach(port);
    }
    ::InterlockedExchange(&m_nStopAsked, 0);
    m_bCreating = true;
    bool started = CThreadPool::Start((int)threadCount);
    m_bCreating = false;
    if (!started) {
        DV_TRACE_ERROR(MsgStartFailed, (ULONGLONG)threadCount);
        Stop(INFINITE);
        return false;
    }
    return true;
}

bool CIOCompletionPort::Create() {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return Create(2 * (SIZE_T)info.dwNumberOfProcessors, 0);
}

bool CIOCompletionPort::Associate(HANDLE handle) { return BindToPort(m_portLock, m_port, handle, 0); }

bool CIOCompletionPort::Associate(CIOCompletionTarget* target) {
    if (!target) {
        DV_TRACE_ERROR(MsgNoTarget);
        return false;
    }
    // The host's code runs outside the lock.
    return BindToPort(m_portLock, m_port, target->GetHandle(), reinterpret_cast<ULONG_PTR>(target));
}

HANDLE CIOCompletionPort::GetHandle() {
    CScopedLock portLock(&m_portLock, INFINITE, FALSE);
    return m_port;
}

bool CIOCompletionPort::Stop(DWORD timeout) {
    CScopedLock poolLock(&m_poolLock, INFINITE, FALSE);
    bool stopped = CThreadPool::Stop(timeout);
    // Workers still in the vector (a stop asked from one of them) wait on
    // the port: it stays until a later Stop has ended them.
    if (!m_bCreating && m_workers.empty()) {
        CScopedLock portLock(&m_portLock, INFINITE, FALSE);
        m_port.Close();
    }
    return stopped;
}

void CIOCompletionPort::RequestStop() {
    CScopedLock poolLock(&m_poolLock, INFINITE, FALSE);
    // The stop inside Create's Start must not end the workers it starts.
    if (!m_bCreating) ::InterlockedExchange(&m_nStopAsked, 1);
    {
        CScopedLock portLock(&m_portLock, INFINITE, FALSE);
        if (m_port.IsValid()) {
            for (size_t i = 0; i < m_workers.size(); ++i)
                if (!::PostQueuedCompletionStatus(m_port, kStopBytes, kStopKey, kStopOverlapped))
                    DV_TRACE_ERROR(MsgStopPacketFailed, ::GetLastError());
        }
    }
    CThreadPool::RequestStop();
}

DWORD CIOCompletionPort::WorkerProc(CThreadPoolThread* worker) {
    // The port outlives every worker that runs on it: Stop closes it only
    // once they have ended.
    HANDLE port = GetHandle();
    ::InterlockedIncrement(&m_nRunningWorkers);
    DWORD result = DeliverCompletions(worker, port);
    // A handler that deleted the port has freed this object.
    if (detail::IsOwnPoolGone()) return result;
    ::InterlockedDecrement(&m_nRunningWorkers);
    return result;
}

bool CIOCompletionPort::IsStopAsked(CThreadPoolThread* worker) {
    // The stop flags are kernel events, and reading one is a trip to the
    // kernel as dear as the dequeue itself. The pool's flag is mirrored
    // here; a worker's own flag is set alone only when the pool is shrunk
    // below the workers running, and is read then.
    if (m_nStopAsked) return true;
    const SIZE_T wanted = *static_cast<volatile SIZE_T*>(&m_nThreadCount);
    if (wanted >= (SIZE_T)m_nRunningWorkers) return false;
    return IsStopRequested() || worker->IsStopRequested();
}

DWORD CIOCompletionPort::DeliverCompletions(CThreadPoolThread* worker, HANDLE port) {
    detail::CCompletionDelivery delivery = {nullptr, nullptr, false};
    t_pDelivery = &delivery;
    const DWORD result = DeliverEach(worker, port, delivery);
    t_pDelivery = nullptr;
    return result;
}

DWORD CIOCompletionPort::DeliverEach(CThreadPoolThread* worker, HANDLE port, detail::CCompletionDelivery& delivery) {
    for (;;) {
        if (IsStopAsked(worker)) return 0;
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        BOOL success = ::GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, INFINITE);
        DWORD error = success ? ERROR_SUCCESS : ::GetLastError();
        if (success) {
            if (bytes == kStopBytes && key == kStopKey && overlapped == kStopOverlapped) return 0;
        } else {
            DV_TRACE_WARNING(MsgDequeueFailed, error, (ULONGLONG)key);
            if (!overlapped) {
                DV_TRACE_ERROR(MsgPortGone, error);
                return CThread::ExitFailed;
            }
        }
        if (key == 0) {
            DV_TRACE_ERROR(MsgKeyZero, overlapped);
            return CThread::ExitFailed;
        }
        // A packet posted without a record names no operation: there is
        // nothing to fill in or hand over.
        if (!overlapped) {
            DV_TRACE_ERROR(MsgNoRecordInPacket, (ULONGLONG)key, bytes);
            continue;
        }
        CIOCompletionRecord* record = reinterpret_cast<CIOCompletionRecord*>(overlapped);
        record->m_dwError = error;
        record->m_bSuccess = success != FALSE;
        record->m_nBytesTransferred = bytes;
        // A record left behind by a retired target: the key names freed memory.
        if (::InterlockedCompareExchange(&record->m_nDeliveryState, CIOCompletionRecord::DeliveryHanding,
                                         CIOCompletionRecord::DeliveryIdle) == CIOCompletionRecord::DeliveryOrphaned) {
            DV_TRACE_WARNING(MsgOrphanDropped, record, error);
            continue;
        }
        CIOCompletionTarget* target = reinterpret_cast<CIOCompletionTarget*>(key);
        ::InterlockedIncrement(&target->m_nDelivering);
        ::InterlockedExchange(&record->m_nDeliveryState, CIOCompletionRecord::DeliveryIdle);
        delivery.m_pTarget = target;
        delivery.m_bTargetGone = false;
        target->OnCompletion(record);
        // A handler that deleted its own target has retired it: nothing of
        // it may be touched now.
        if (!delivery.m_bTargetGone) ::InterlockedDecrement(&target->m_nDelivering);
        delivery.m_pTarget = nullptr;
        delivery.m_pHeldLock = nullptr;
        // The handler may have deleted the port: its worker ends without
        // touching it again.
        if (detail::IsOwnPoolGone()) return 0;
    }
}

} // namespace dvLib
