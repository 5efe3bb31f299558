// What a port worker is delivering, for the targets it delivers to: a
// handler that deletes its own target must let the worker know that the
// target is gone before the worker touches it again.
#pragma once
#include "dvIOCompletionPort.h"

namespace dvLib {
namespace detail {

struct CCompletionDelivery {
    // The target whose OnCompletion the worker is in; null between packets.
    CIOCompletionTarget* m_pTarget;
    // A lock of the target that the delivery holds around the host's
    // handler (an ordered socket's direction lock); null for none.
    CCriticalSection* m_pHeldLock;
    // Set when the target was retired on this very thread, inside its
    // handler: the worker leaves it alone from then on.
    bool m_bTargetGone;
};

// The delivery of the calling thread: null unless it is a port worker.
CCompletionDelivery* CurrentDelivery();

} // namespace detail
} // namespace dvLib
