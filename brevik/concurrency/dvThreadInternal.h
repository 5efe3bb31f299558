// What the thread classes ask of the process, replaceable for white-box
// tests: whether a debugger is attached (never, under a test runner), a look
// at Create between resuming a new thread and touching the object again, and
// a system that refuses new threads; and what the pools ask of the thread
// they run on.
#pragma once
#include "dvThread.h"

namespace dvLib {
namespace detail {

typedef BOOL(WINAPI* PFN_IS_DEBUGGER_PRESENT)();
// Puts a stand-in in place of IsDebuggerPresent (null puts the system's
// back) and answers the one it replaces.
PFN_IS_DEBUGGER_PRESENT SetDebuggerPresentStandIn(PFN_IS_DEBUGGER_PRESENT standIn);
BOOL IsDebuggerAttached();

// Called by Create right after it resumed a new thread, with the object and
// the thread's handle, before Create reads or writes the object again.
typedef void (*PFN_AFTER_RESUME)(CThread* thread, HANDLE threadHandle);
PFN_AFTER_RESUME SetAfterResumeHook(PFN_AFTER_RESUME hook);

// Makes Create fail to make its thread, as the system does when it runs out
// of threads or memory, with this error (0: threads are made again); answers
// the error it replaces.
DWORD SetThreadCreationFailure(DWORD error);

// Whether the calling thread holds the loader lock (it runs a DLL's entry
// point: a global object's destructor at unload, say). No thread can end
// meanwhile, so a wait for one would never return.
bool IsLoaderLockHeld();

// Whether the calling thread's own CThread object was deleted on it (from
// its Run): what is left of the thread's work must not touch the object.
bool IsOwnThreadObjectDeleted();

// Whether the calling worker's pool was deleted from the work it runs: what
// is left of that work must not touch the pool again.
bool IsOwnPoolGone();

} // namespace detail
} // namespace dvLib
