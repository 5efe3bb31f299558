// What the crash handler decides without touching the process, kept apart
// so that white-box tests can feed it directly (internal).
#pragma once
#include "dvBase.h"
#include <atl.h>

namespace dvLib {
namespace detail {

// The dump file's name: the dump path unchanged when neither decoration is
// asked for; otherwise folder and base name, "-version" (when asked for and
// known), "-YYYY-MM-DD-hh-mm-ss-mmm" of now (when asked for), "-pid" and the
// path's extension. False, with the dump path unchanged in name, when the
// path cannot be split (an empty one included) or the text cannot be built.
bool ComposeDumpName(const wchar_t* dumpPath, const wchar_t* version, BOOL appendDateTime, BOOL appendVersion,
                     const SYSTEMTIME& now, DWORD processId, CStringW& name);

// Whether the dump service's final status says it wrote the dump: stopped,
// with service-specific code 0, and a Win32 exit code that says nothing went
// wrong (0, or 1066 which only points at the specific code). A service that
// died (1067) or stopped with a Win32 error has written nothing.
bool IsDumpDelivered(const SERVICE_STATUS_PROCESS& status);

} // namespace detail
} // namespace dvLib
