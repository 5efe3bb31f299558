// What a port worker is delivering, for the targets it delivers to and for
// the retirements that must know who is inside a target: a handler may
// delete its own target, or another target whose handler is deleting its
// own at the same moment.
#pragma once
#include "dvIOCompletionPort.h"
#include <atomic>

namespace dvLib {
namespace detail {

struct CCompletionDelivery {
    enum : LONG {
        // Between packets, or back from the handler.
        Outside = 0,
        // Counted in m_pTarget's deliveries by the worker itself.
        Inside = 1,
        // A retirement of m_pTarget counted the worker out for it: the
        // target may be gone, and the worker leaves it alone from then on.
        LetGo = 2,
    };
    // The target whose OnCompletion the worker is in.
    std::atomic<CIOCompletionTarget*> m_pTarget{nullptr};
    std::atomic<LONG> m_nState{Outside};
    // The target this worker retires from inside a handler, while it does.
    std::atomic<CIOCompletionTarget*> m_pRetiring{nullptr};
    // The process's workers, listed for the retirements.
    CCompletionDelivery* m_pNext = nullptr;
    // A retirement's mark, under the registry's lock: this worker waits,
    // through its own retirement, for the retiring worker to leave its
    // handler.
    bool m_bWaitsForCaller = false;

    bool IsTargetGone() const { return m_nState.load(std::memory_order_acquire) == LetGo; }
};

// The delivery of the calling thread: null unless it is a port worker.
CCompletionDelivery* CurrentDelivery();

// How a record left to the port is freed once the port drops it: the
// target that made it is gone by then.
typedef void (*RecordDeleter)(CIOCompletionRecord* record);

// Whether a record the host holds has no operation out (taken and never
// issued, or its issue failed at once): nothing will ever complete for it.
typedef bool (*RecordNotOut)(const CIOCompletionRecord* record);

class CRetirement {
public:
    // CIOCompletionTarget::Retire, with the deleter of the target's records
    // and, when the target can tell, which of them have no operation out:
    // those are freed at once rather than waited for or left to the port.
    static bool Retire(CIOCompletionTarget* target, DWORD grace, RecordDeleter deleter, RecordNotOut notOut = nullptr);
    // For a target whose handle has closed: when no worker of a port can
    // take its completions any more (the port stopped, was made again or
    // deleted, or it was never bound), waits up to timeout ms for each
    // record with an operation out to show its end, and marks those that
    // have ended as dropped, for the target's Close to take back.
    static void DropUndeliverable(CIOCompletionTarget* target, RecordNotOut notOut, DWORD timeout);
    // Takes what still waits in the port once none of its workers is left
    // (before the port's handle closes), and frees the records left to it.
    static void DrainPort(HANDLE port, const CIOCompletionPort* owner);
    // A record about to be issued again by its target: out, not delivered.
    static void MarkIssued(CIOCompletionRecord* record) {
        record->m_nDeliveryState.store(CIOCompletionRecord::DeliveryIdle, std::memory_order_release);
    }
};

} // namespace detail
} // namespace dvLib
