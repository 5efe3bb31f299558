#include "dvIOCompletionPort.h"
#include "dvIOCompletionPortInternal.h"
#include "dvThreadInternal.h"
#include "dvLockGuard.h"
#include "dvCatch.h"
#include "dvLockGuard.h"
#include "dvTraceProvider.h"
#include <limits.h>
#include <string.h>
#include <unordered_map>
#include <unordered_set>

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
    MsgNoBinding = 35,
};

// The stop packet: no operation completes with these three values.
const DWORD kStopBytes = 0xFFFFFFFF;
const ULONG_PTR kStopKey = ~(ULONG_PTR)0;
OVERLAPPED* const kStopOverlapped = reinterpret_cast<OVERLAPPED*>(~(ULONG_PTR)0);

// Binds a handle to the port under the port's own lock. Without a port the
// system would make a new one and answer it.
bool BindToPort(CCriticalSection& portLock, CHandle& port, HANDLE handle, ULONG_PTR key, HANDLE* bound = nullptr) {
    if (!IsHandle(handle)) {
        DV_TRACE_ERROR(MsgBadHandle, handle);
        return false;
    }
    CLockGuard guard(portLock);
    if (bound) *bound = port;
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

// What a retirement must know beyond its target, process-wide: the port
// each target is bound to (whether a worker can still deliver its
// completions), the workers' deliveries (who is inside a target, and who
// waits for whom), and the records left to the ports. Touched by binds,
// worker starts and ends, retirements and dropped completions: never on
// the path of an ordinary completion.
struct CRegistry {
    struct CBinding {
        CIOCompletionPort* port;
        // The port's handle when the target was bound, and which of the
        // port's makings it was: a port made again since is another port
        // (its handle may have the old one's value), and the completions
        // went with the old one.
        HANDLE handle;
        ULONGLONG making;
    };
    struct COrphan {
        CIOCompletionPort* port;
        // The port's handle its completion went to, null once that handle
        // has closed: a stop of a port made again since waits for none of
        // the older ones.
        HANDLE handle;
        detail::RecordDeleter deleter;
    };
    CCriticalSection lock;
    // Each live port with the count of its makings.
    std::unordered_map<const CIOCompletionPort*, ULONGLONG> ports;
    std::unordered_map<const CIOCompletionTarget*, CBinding> bindings;
    std::unordered_map<CIOCompletionRecord*, COrphan> orphans;
    detail::CCompletionDelivery* deliveries = nullptr;
};

// Never destroyed: ports and targets may outlive the module's statics.
CRegistry& Registry() {
    static CRegistry* registry = new CRegistry;
    return *registry;
}

// Frees the records left to a port that will deliver nothing more.
void FreeOrphans(std::vector<std::pair<CIOCompletionRecord*, detail::RecordDeleter>>& orphans) {
    for (auto& orphan : orphans) orphan.second(orphan.first);
    orphans.clear();
}

void TakeOrphansOf(const CIOCompletionPort* port, std::vector<std::pair<CIOCompletionRecord*, detail::RecordDeleter>>& out) {
    CRegistry& registry = Registry();
    CLockGuard guard(registry.lock);
    for (auto it = registry.orphans.begin(); it != registry.orphans.end();) {
        if (it->second.port != port) {
            ++it;
            continue;
        }
        // One whose operation still shows as going (the stop's drain waited
        // for it in vain) may still be written by the system: left behind,
        // freed by a later stop once it shows as ended. Its completion went
        // with the closed handle, whose value a port made again may reuse:
        // no later drain waits for it.
        if (!HasOverlappedIoCompleted(&it->first->m_overlapped)) {
            it->second.handle = nullptr;
            ++it;
            continue;
        }
        CExceptionInfo info;
        try {
            out.emplace_back(it->first, it->second.deleter);
        }
        DV_CATCH_ALLOC_ATL(info)
        // Out of memory: the record stays listed for the port's destructor.
        if (info.HasException()) return;
        it = registry.orphans.erase(it);
    }
}

// The completion of a record whose target retired without it: the record
// is freed, its target never touched.
void DropOrphan(CIOCompletionRecord* record, DWORD error) {
    DV_TRACE_WARNING(MsgOrphanDropped, record, error);
    detail::RecordDeleter deleter = nullptr;
    {
        CRegistry& registry = Registry();
        CLockGuard guard(registry.lock);
        auto orphan = registry.orphans.find(record);
        if (orphan == registry.orphans.end()) return;
        deleter = orphan->second.deleter;
        registry.orphans.erase(orphan);
    }
    deleter(record);
}

void WaitBriefly(DWORD spins) {
    if (spins < 64)
        ::SwitchToThread();
    else
        ::Sleep(1);
}

} // namespace

namespace detail {
CCompletionDelivery* CurrentDelivery() { return t_pDelivery; }
} // namespace detail

// --------------------------------------------------- CIOCompletionRecord

DV_IMPLEMENT_ALLOCATORS(CIOCompletionRecord)

static_assert(sizeof(std::atomic<LONG>) == sizeof(LONG) && alignof(std::atomic<LONG>) == alignof(LONG),
              "the exported layouts keep their LONG fields");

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

CIOCompletionTarget::~CIOCompletionTarget() {
    CRegistry& registry = Registry();
    CLockGuard guard(registry.lock);
    registry.bindings.erase(this);
}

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
    CLockGuard guard(m_lock);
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
    CLockGuard guard(m_lock);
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
    detail::CRetirement::MarkIssued(taken);
    // The all-done event is left set: only a waiter resets it (see
    // WaitForAllDone), so a target whose records go out and come back one
    // at a time costs no event call per operation.
    ++m_nPending;
    return taken;
}

void CIOCompletionTarget::ReleaseRecord(CIOCompletionRecord* record) {
    if (!record) {
        DV_TRACE_ERROR(MsgNullRecord, this);
        return;
    }
    CLockGuard guard(m_lock);
    CLockGuard recordGuard(record->m_lock);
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
    // Reset only by a waiter that found records out: set again for it.
    if (--m_nPending == 0 && !m_bAllDoneSet) {
        m_allDone.Set();
        m_bAllDoneSet = true;
    }
}

bool CIOCompletionTarget::WaitForAllDone(DWORD timeout) {
    {
        CLockGuard guard(m_lock);
        if (m_nPending == 0 || !m_allDone.IsValid()) return true;
        // Set since an earlier wait, though records went out again since:
        // reset it under the lock, so that the release that brings the
        // count to 0 sets it.
        if (m_bAllDoneSet) {
            m_allDone.Reset();
            m_bAllDoneSet = false;
        }
    }
    return m_allDone.Lock(timeout, FALSE) != FALSE;
}

size_t CIOCompletionTarget::GetPendingCount() {
    CLockGuard guard(m_lock);
    return m_nPending;
}

bool CIOCompletionTarget::Close(DWORD timeout) {
    {
        CLockGuard guard(m_lock);
        m_bOpen = false;
        // A completion that a port's stop took from the port is complete
        // and will reach no handler: its record comes back now, not never.
        for (size_t i = 0; i < m_records.size(); ++i) {
            CIOCompletionRecord* record = m_records[i];
            LONG dropped = CIOCompletionRecord::DeliveryDropped;
            if (!record->m_bFree && record->m_nDeliveryState.compare_exchange_strong(
                                        dropped, CIOCompletionRecord::DeliveryIdle, std::memory_order_acq_rel))
                ReleaseRecord(record);
        }
    }
    WaitForAllDone(timeout);
    CLockGuard guard(m_lock);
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
    return detail::CRetirement::Retire(this, grace, [](CIOCompletionRecord* record) { delete record; });
}

namespace detail {

namespace {

// Counts a worker out of the target's deliveries on its behalf, once.
void LetGo(CCompletionDelivery* delivery, CIOCompletionTarget* target, std::atomic<LONG>& delivering) {
    LONG inside = CCompletionDelivery::Inside;
    if (delivery->m_pTarget.load(std::memory_order_acquire) == target &&
        delivery->m_nState.compare_exchange_strong(inside, CCompletionDelivery::LetGo, std::memory_order_acq_rel))
        delivering.fetch_sub(1, std::memory_order_acq_rel);
}

// Whether the delivery is retiring a target that cannot settle until the
// calling worker leaves its own: the caller's target, or that of a worker
// already found to wait for the caller.
bool WaitsForCaller(CRegistry& registry, CCompletionDelivery* delivery, CIOCompletionTarget* ownTarget) {
    CIOCompletionTarget* retiring = delivery->m_pRetiring.load(std::memory_order_acquire);
    if (!retiring) return false;
    if (retiring == ownTarget) return true;
    for (CCompletionDelivery* other = registry.deliveries; other; other = other->m_pNext)
        if (other->m_bWaitsForCaller && other->m_pTarget.load(std::memory_order_acquire) == retiring &&
            other->m_nState.load(std::memory_order_acquire) == CCompletionDelivery::Inside)
            return true;
    return false;
}

// Lets go, from the target, the workers inside it that wait for the calling
// worker through a chain of deletes from handlers. Under the registry lock.
void LetGoWaitersForCaller(CRegistry& registry, CCompletionDelivery* own, CIOCompletionTarget* ownTarget,
                           CIOCompletionTarget* target, std::atomic<LONG>& delivering) {
    // A caller that was let go itself holds nobody up.
    if (own->m_nState.load(std::memory_order_acquire) != CCompletionDelivery::Inside) return;
    for (CCompletionDelivery* other = registry.deliveries; other; other = other->m_pNext)
        other->m_bWaitsForCaller = false;
    for (bool grew = true; grew;) {
        grew = false;
        for (CCompletionDelivery* other = registry.deliveries; other; other = other->m_pNext) {
            if (other == own || other->m_bWaitsForCaller || !WaitsForCaller(registry, other, ownTarget)) continue;
            other->m_bWaitsForCaller = true;
            grew = true;
        }
    }
    for (CCompletionDelivery* other = registry.deliveries; other; other = other->m_pNext)
        if (other->m_bWaitsForCaller) LetGo(other, target, delivering);
}

// Whether a worker of the target's port may still dequeue its completions;
// the port then, or null.
CIOCompletionPort* DeliveringPort(CRegistry& registry, const CIOCompletionTarget* target, bool& mayDeliver,
                                  HANDLE& handle) {
    mayDeliver = false;
    handle = nullptr;
    auto binding = registry.bindings.find(target);
    if (binding == registry.bindings.end()) return nullptr;
    CIOCompletionPort* port = binding->second.port;
    auto listed = registry.ports.find(port);
    if (listed == registry.ports.end()) return nullptr;
    handle = binding->second.handle;
    mayDeliver = listed->second == binding->second.making && port->GetHandle() == binding->second.handle &&
                 IsHandle(binding->second.handle);
    return port;
}

// Whether a record left to the port has its operation still going: the
// port's end waits a little for its completion.
bool HasOrphanOut(CRegistry& registry, const CIOCompletionPort* port, HANDLE handle) {
    CLockGuard guard(registry.lock);
    for (auto& orphan : registry.orphans)
        if (orphan.second.port == port && orphan.second.handle == handle && !HasOverlappedIoCompleted(&orphan.first->m_overlapped)) return true;
    return false;
}

} // namespace

bool CRetirement::Retire(CIOCompletionTarget* target, DWORD grace, RecordDeleter deleter, RecordNotOut notOut) {
    CRegistry& registry = Registry();
    CCompletionDelivery* own = t_pDelivery;
    CIOCompletionTarget* ownTarget = own ? own->m_pTarget.load(std::memory_order_acquire) : nullptr;
    CIOCompletionTarget* outerRetiring = nullptr;
    if (own) {
        // Deleted from its own handler: this thread's delivery can only end
        // after the delete has, and must not count itself off freed memory.
        LetGo(own, target, target->m_nDelivering);
        outerRetiring = own->m_pRetiring.exchange(target, std::memory_order_acq_rel);
    }
    {
        CLockGuard guard(target->m_lock);
        target->m_bOpen = false;
    }
    const DWORD start = ::GetTickCount();
    bool settled = false;
    for (DWORD spins = 0;; ++spins) {
        // A handler that is deleting the target this thread's handler is
        // in waits for this thread, and so does one deleting a target whose
        // handler waits for it, round a ring of any length: such a handler
        // is let go, never waited for.
        if (ownTarget && ownTarget != target) {
            CLockGuard guard(registry.lock);
            LetGoWaitersForCaller(registry, own, ownTarget, target, target->m_nDelivering);
        }
        bool waiting = false;
        {
            CLockGuard registryGuard(registry.lock);
            CLockGuard guard(target->m_lock);
            bool mayDeliver = false;
            HANDLE portHandle = nullptr;
            CIOCompletionPort* port = DeliveringPort(registry, target, mayDeliver, portHandle);
            // Its workers take no more completions from the port (the last
            // of them may be the one in this delete), and the stop frees
            // what is left to it once they have gone: a record whose status
            // still says pending is not waited for. Under Wine that status
            // can stay pending for good, its completion waiting in the port
            // (a receive whose issuing worker the stop ended).
            const bool stopping = mayDeliver && port->m_nStopAsked.load(std::memory_order_relaxed) != 0;
            for (size_t i = 0; i < target->m_records.size();) {
                CIOCompletionRecord* record = target->m_records[i];
                if (record->m_bFree) {
                    ++i;
                    continue;
                }
                LONG state = record->m_nDeliveryState.load(std::memory_order_acquire);
                // Nothing will complete for a record with no operation out,
                // whatever its OVERLAPPED says (under Wine a receive refused
                // at once leaves it pending). Asked only while no handler is
                // inside: one may be about to issue the record.
                const bool idleNotOut = notOut && state == CIOCompletionRecord::DeliveryIdle &&
                                        target->m_nDelivering.load(std::memory_order_acquire) <= 0 && notOut(record);
                if (state == CIOCompletionRecord::DeliveryHanding ||
                    (state == CIOCompletionRecord::DeliveryDelivered &&
                     target->m_nDelivering.load(std::memory_order_acquire) > 0) ||
                    (state == CIOCompletionRecord::DeliveryIdle && !idleNotOut && !stopping &&
                     !HasOverlappedIoCompleted(&record->m_overlapped))) {
                    // A worker has it, or the system still works on it.
                    waiting = true;
                    ++i;
                    continue;
                }
                if (state != CIOCompletionRecord::DeliveryIdle) {
                    // Handed over and kept by nobody inside: freed with the rest.
                    ++i;
                    continue;
                }
                // A handler still inside may be about to issue a record it
                // took: nothing is taken from under it.
                if (target->m_nDelivering.load(std::memory_order_acquire) > 0) {
                    waiting = true;
                    ++i;
                    continue;
                }
                // Complete: its completion waits in the port, or nothing
                // will ever dequeue it. With no operation out there is no
                // completion to wait for: freed now, never left to the port.
                const bool leaveToPort = mayDeliver && !idleNotOut;
                if (leaveToPort) {
                    CExceptionInfo info;
                    try {
                        registry.orphans.reserve(registry.orphans.size() + 1);
                    }
                    DV_CATCH_ALLOC_ATL(info)
                    if (info.HasException()) {
                        waiting = true;
                        ++i;
                        continue;
                    }
                }
                if (!record->m_nDeliveryState.compare_exchange_strong(state, CIOCompletionRecord::DeliveryOrphaned,
                                                                      std::memory_order_acq_rel)) {
                    // A worker took it just now.
                    waiting = true;
                    ++i;
                    continue;
                }
                if (leaveToPort)
                    registry.orphans.emplace(record, CRegistry::COrphan{port, portHandle, deleter});
                else
                    target->DeleteRecord(record);
                target->m_records.erase(target->m_records.begin() + i);
                --target->m_nPending;
            }
            if (!waiting && target->m_nDelivering.load(std::memory_order_acquire) <= 0) settled = true;
        }
        if (settled || ::GetTickCount() - start >= grace) break;
        WaitBriefly(spins);
    }
    if (own) own->m_pRetiring.store(outerRetiring, std::memory_order_release);
    if (!settled) {
        // The workers still inside go on without the target: none of them
        // counts itself off its freed memory.
        CLockGuard registryGuard(registry.lock);
        for (CCompletionDelivery* other = registry.deliveries; other; other = other->m_pNext)
            LetGo(other, target, target->m_nDelivering);
    }
    CLockGuard guard(target->m_lock);
    if (!settled) DV_TRACE_ERROR(MsgRetireTimedOut, target, (ULONGLONG)target->m_nPending, grace);
    for (CIOCompletionRecord* record : target->m_records) {
        LONG idle = CIOCompletionRecord::DeliveryIdle;
        if (settled || record->m_bFree ||
            record->m_nDeliveryState.load(std::memory_order_acquire) == CIOCompletionRecord::DeliveryDropped) {
            target->DeleteRecord(record);
        } else if (!record->m_nDeliveryState.compare_exchange_strong(idle, CIOCompletionRecord::DeliveryOrphaned,
                                                                     std::memory_order_acq_rel)) {
            // Still in a handler past the grace: left where it is.
        }
        // An operation that never ended is left behind: the system may
        // still write into it, and the port drops its completion.
    }
    target->m_records.clear();
    target->m_free.clear();
    target->m_nPending = 0;
    if (target->m_bAllDoneSet == false && target->m_allDone.IsValid()) {
        target->m_allDone.Set();
        target->m_bAllDoneSet = true;
    }
    {
        CLockGuard registryGuard(registry.lock);
        registry.bindings.erase(target);
    }
    return settled;
}

void CRetirement::DropUndeliverable(CIOCompletionTarget* target, RecordNotOut notOut, DWORD timeout) {
    CRegistry& registry = Registry();
    const DWORD start = ::GetTickCount();
    for (DWORD spins = 0;; ++spins) {
        bool waiting = false;
        {
            CLockGuard registryGuard(registry.lock);
            bool mayDeliver = false;
            HANDLE handle = nullptr;
            DeliveringPort(registry, target, mayDeliver, handle);
            // Its workers deliver the completions: the Close waits for them.
            if (mayDeliver) return;
            CLockGuard guard(target->m_lock);
            for (CIOCompletionRecord* record : target->m_records) {
                // Issued and not delivered: the completion, if the system
                // made one, went to a port that nobody dequeues any more.
                if (record->m_bFree || notOut(record) ||
                    record->m_nDeliveryState.load(std::memory_order_acquire) != CIOCompletionRecord::DeliveryIdle)
                    continue;
                if (!HasOverlappedIoCompleted(&record->m_overlapped)) {
                    waiting = true;
                    continue;
                }
                record->m_nDeliveryState.store(CIOCompletionRecord::DeliveryDropped, std::memory_order_release);
            }
        }
        if (!waiting || ::GetTickCount() - start >= timeout) return;
        WaitBriefly(spins);
    }
}

void CRetirement::DrainPort(HANDLE port, const CIOCompletionPort* owner) {
    // A completion is the system's last word on its record, whatever the
    // record's status says. Those left to the port whose completion has not
    // come yet belong to closed handles: it is on its way, and waited for
    // a little.
    enum : DWORD { DrainGrace = 500 };
    CRegistry& registry = Registry();
    const DWORD start = ::GetTickCount();
    for (;;) {
        const DWORD wait = ::GetTickCount() - start < DrainGrace && HasOrphanOut(registry, owner, port) ? 1 : 0;
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        const BOOL success = ::GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, wait);
        const DWORD error = success ? ERROR_SUCCESS : ::GetLastError();
        if (!overlapped) {
            if (success) continue;
            if (wait == 0) return;
            continue;
        }
        // Stop packets, and operations of handles bound without a target.
        if (overlapped == kStopOverlapped || key == 0) continue;
        CIOCompletionRecord* record = reinterpret_cast<CIOCompletionRecord*>(overlapped);
        LONG state = CIOCompletionRecord::DeliveryIdle;
        if (record->m_nDeliveryState.compare_exchange_strong(state, CIOCompletionRecord::DeliveryDropped,
                                                              std::memory_order_acq_rel))
            continue;
        if (state == CIOCompletionRecord::DeliveryOrphaned) DropOrphan(record, error);
    }
}

} // namespace detail

// ----------------------------------------------------- CIOCompletionPort

DV_IMPLEMENT_ALLOCATORS(CIOCompletionPort)

CIOCompletionPort::CIOCompletionPort() : m_bCreating(false), m_nStopAsked(0), m_nRunningWorkers(0) {
    CRegistry& registry = Registry();
    CLockGuard guard(registry.lock);
    CExceptionInfo info;
    try {
        registry.ports.emplace(this, 0);
    }
    // Unlisted, the port's targets are retired as if no worker could
    // deliver: each waits for its own operations to end.
    DV_CATCH_ALLOC_ATL(info)
}

CIOCompletionPort::~CIOCompletionPort() {
    // Deleted from a handler: the other workers must leave the port's code
    // while the port is still whole (one that had yet to enter WorkerProc
    // would call it on what is left of the object).
    if (IsOwnWorkerThread()) {
        ReleaseFromOwnWorker();
    } else {
        CLockGuard poolLock(m_poolLock);
        StopWithGrace();
    }
    std::vector<std::pair<CIOCompletionRecord*, detail::RecordDeleter>> orphans;
    {
        CRegistry& registry = Registry();
        CLockGuard guard(registry.lock);
        registry.ports.erase(this);
        for (auto it = registry.bindings.begin(); it != registry.bindings.end();)
            it = it->second.port == this ? registry.bindings.erase(it) : std::next(it);
        // The completions go with the port's handle: nothing drops these.
        for (auto it = registry.orphans.begin(); it != registry.orphans.end();) {
            if (it->second.port != this) {
                ++it;
                continue;
            }
            // Still going: the system may write into it, so it stays
            // allocated (and unlisted: nothing will drop it now).
            if (HasOverlappedIoCompleted(&it->first->m_overlapped)) it->second.deleter(it->first);
            it = registry.orphans.erase(it);
        }
    }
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
    CLockGuard poolLock(m_poolLock);
    StopWithGrace();
    HANDLE port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, (DWORD)concurrency);
    if (!IsHandle(port)) {
        DV_TRACE_ERROR(MsgPortFailed, ::GetLastError());
        return false;
    }
    {
        CLockGuard portLock(m_portLock);
        m_port.Attach(port);
    }
    {
        CRegistry& registry = Registry();
        CLockGuard guard(registry.lock);
        auto listed = registry.ports.find(this);
        if (listed != registry.ports.end()) ++listed->second;
    }
    m_nStopAsked.store(0, std::memory_order_relaxed);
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
    // Noted first: a completion may come before the bind returns, and its
    // target's retirement must know there is a worker to wait for.
    CRegistry& registry = Registry();
    {
        CLockGuard guard(registry.lock);
        CExceptionInfo info;
        try {
            registry.bindings[target] = CRegistry::CBinding{this, nullptr, 0};
        }
        DV_CATCH_ALLOC_ATL(info)
        if (info.HasException()) {
            DV_TRACE_ERROR(MsgNoBinding, target);
            return false;
        }
    }
    // The host's code runs outside the lock.
    HANDLE bound = nullptr;
    const bool associated =
        BindToPort(m_portLock, m_port, target->GetHandle(), reinterpret_cast<ULONG_PTR>(target), &bound);
    CLockGuard guard(registry.lock);
    auto binding = registry.bindings.find(target);
    if (binding != registry.bindings.end() && binding->second.port == this) {
        if (associated) {
            binding->second.handle = bound;
            auto listed = registry.ports.find(this);
            if (listed != registry.ports.end()) binding->second.making = listed->second;
        } else
            registry.bindings.erase(binding);
    }
    return associated;
}

HANDLE CIOCompletionPort::GetHandle() {
    CLockGuard portLock(m_portLock);
    return m_port;
}

bool CIOCompletionPort::Stop(DWORD timeout) {
    CLockGuard poolLock(m_poolLock);
    bool stopped = CThreadPool::Stop(timeout);
    // Workers still in the vector (a stop asked from one of them) wait on
    // the port: it stays until a later Stop has ended them.
    if (!m_bCreating && m_workers.empty()) {
        // Nothing dequeues from the port now: what waits in it goes, and
        // with it the records left to it.
        const HANDLE port = GetHandle();
        if (IsHandle(port)) detail::CRetirement::DrainPort(port, this);
        {
            CLockGuard portLock(m_portLock);
            m_port.Close();
        }
        // The completions waiting in the port went with it.
        std::vector<std::pair<CIOCompletionRecord*, detail::RecordDeleter>> orphans;
        TakeOrphansOf(this, orphans);
        FreeOrphans(orphans);
    }
    return stopped;
}

void CIOCompletionPort::RequestStop() {
    CLockGuard poolLock(m_poolLock);
    // The stop inside Create's Start must not end the workers it starts.
    if (!m_bCreating) m_nStopAsked.store(1, std::memory_order_relaxed);
    {
        CLockGuard portLock(m_portLock);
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
    m_nRunningWorkers.fetch_add(1, std::memory_order_relaxed);
    DWORD result = DeliverCompletions(worker, port);
    // A handler that deleted the port has freed this object.
    if (detail::IsOwnPoolGone()) return result;
    m_nRunningWorkers.fetch_sub(1, std::memory_order_relaxed);
    return result;
}

bool CIOCompletionPort::IsStopAsked(CThreadPoolThread* worker) {
    // The stop flags are kernel events, and reading one is a trip to the
    // kernel as dear as the dequeue itself. The pool's flag is mirrored
    // here; a worker's own flag is set alone only when the pool is shrunk
    // below the workers running, and is read then.
    if (m_nStopAsked.load(std::memory_order_relaxed)) return true;
    const SIZE_T wanted = *static_cast<volatile SIZE_T*>(&m_nThreadCount);
    if (wanted >= (SIZE_T)m_nRunningWorkers.load(std::memory_order_relaxed)) return false;
    return IsStopRequested() || worker->IsStopRequested();
}

DWORD CIOCompletionPort::DeliverCompletions(CThreadPoolThread* worker, HANDLE port) {
    detail::CCompletionDelivery delivery;
    CRegistry& registry = Registry();
    {
        CLockGuard guard(registry.lock);
        delivery.m_pNext = registry.deliveries;
        registry.deliveries = &delivery;
    }
    t_pDelivery = &delivery;
    const DWORD result = DeliverEach(worker, port, delivery);
    t_pDelivery = nullptr;
    CLockGuard guard(registry.lock);
    for (detail::CCompletionDelivery** link = &registry.deliveries; *link; link = &(*link)->m_pNext) {
        if (*link == &delivery) {
            *link = delivery.m_pNext;
            break;
        }
    }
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
        // A record left to the port by a retired target: the key names
        // freed memory, and the record is the port's to free.
        LONG state = CIOCompletionRecord::DeliveryIdle;
        if (!record->m_nDeliveryState.compare_exchange_strong(state, CIOCompletionRecord::DeliveryHanding,
                                                              std::memory_order_acquire)) {
            if (state == CIOCompletionRecord::DeliveryOrphaned) {
                DropOrphan(record, error);
                continue;
            }
            // Issued again by its own handler without going back to idle:
            // still this target's.
            record->m_nDeliveryState.store(CIOCompletionRecord::DeliveryHanding, std::memory_order_relaxed);
        }
        record->m_dwError = error;
        record->m_bSuccess = success != FALSE;
        record->m_nBytesTransferred = bytes;
        CIOCompletionTarget* target = reinterpret_cast<CIOCompletionTarget*>(key);
        // Counted in before the record shows as delivered: a retirement
        // that sees it delivered sees the count.
        target->m_nDelivering.fetch_add(1, std::memory_order_relaxed);
        delivery.m_pTarget.store(target, std::memory_order_relaxed);
        delivery.m_nState.store(detail::CCompletionDelivery::Inside, std::memory_order_relaxed);
        record->m_nDeliveryState.store(CIOCompletionRecord::DeliveryDelivered, std::memory_order_release);
        target->OnCompletion(record);
        // A retirement that let this worker go has counted it out: the
        // target may be gone, and nothing of it is touched now.
        if (delivery.m_nState.exchange(detail::CCompletionDelivery::Outside, std::memory_order_acq_rel) ==
            detail::CCompletionDelivery::Inside)
            target->m_nDelivering.fetch_sub(1, std::memory_order_release);
        delivery.m_pTarget.store(nullptr, std::memory_order_relaxed);
        // The handler may have deleted the port: its worker ends without
        // touching it again.
        if (detail::IsOwnPoolGone()) return 0;
    }
}

} // namespace dvLib
