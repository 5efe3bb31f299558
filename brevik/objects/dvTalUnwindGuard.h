// Calls into component code that must not leave the library's own state
// behind when they never return: a fault that the host catches further up
// unwinds the stack by the system's rules, and GCC runs no destructor for
// it, so a scope object between the host and the fault would never end.
#pragma once
#include <windows.h>

namespace dvLib {
namespace tal {

typedef HRESULT (*PFN_GUARDED_CALL)(void* context);
typedef void (*PFN_ON_UNWIND)(void* argument);

// Answers call(context). When a fault or an exception unwinds the stack
// through this call instead, onUnwind(argument) runs once, before the frames
// above it are unwound; it must be safe to repeat what it undoes from a
// destructor (a C++ exception unwinds both).
HRESULT CallUnwindGuarded(PFN_GUARDED_CALL call, void* context, PFN_ON_UNWIND onUnwind, void* argument);

} // namespace tal
} // namespace dvLib
