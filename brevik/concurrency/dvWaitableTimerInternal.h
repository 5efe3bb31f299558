// The system calls behind CWaitableTimer, for white-box tests: Wine never
// fails them, so a test puts stand-ins in their place to see what a timer
// passes and what its owners do when making or arming it fails.
#pragma once
#include "dvWaitableTimer.h"

namespace dvLib {

struct CTimerCalls {
    decltype(&::CreateWaitableTimerW) CreateWaitableTimerW;
    decltype(&::SetWaitableTimer) SetWaitableTimer;
};

// Puts a table of stand-ins in place of the system's functions (null puts
// them back) and answers the table it replaces. The arming through
// SetWaitableTimerEx is not covered: it belongs to the shared binding,
// which only SetTolerableDelay loads.
const CTimerCalls* SetTimerCallsStandIn(const CTimerCalls* standIn);

} // namespace dvLib
