// The system call behind CRegisteredWait, for white-box tests: Wine registers
// a wait on any handle value, even null, so a test puts a stand-in in its
// place to see what a wait does when the system refuses a registration.
#pragma once
#include "dvRegisteredWait.h"

namespace dvLib {

struct CRegisteredWaitCalls {
    decltype(&::RegisterWaitForSingleObject) RegisterWaitForSingleObject;
};

// Puts a table of stand-ins in place of the system's function (null puts it
// back) and answers the table it replaces.
const CRegisteredWaitCalls* SetRegisteredWaitCallsStandIn(const CRegisteredWaitCalls* standIn);

} // namespace dvLib
