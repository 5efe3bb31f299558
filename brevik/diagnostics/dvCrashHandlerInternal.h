// What the crash handler decides without touching the process, kept apart
// so that white-box tests can feed it directly (internal).
#pragma once
#include "dvBase.h"
#include <atl.h>

namespace dvLib {
namespace detail {

// The dump file's name: the dump path unchanged when neither decoration is
// asked for; otherwise folder and base name, "-version" (when asked for and
// known; characters that cannot stand in a file name, \ / : * ? " < > | and
// controls, become '_'), "-YYYY-MM-DD-hh-mm-ss-mmm" of now (when asked
// for), "-pid" and the path's extension. False, with the dump path
// unchanged in name, when the path cannot be split (an empty one included)
// or the text cannot be built.
bool ComposeDumpName(const wchar_t* dumpPath, const wchar_t* version, BOOL appendDateTime, BOOL appendVersion,
                     const SYSTEMTIME& now, DWORD processId, CStringW& name);

// Whether the dump service's final status says it wrote the dump: stopped,
// with service-specific code 0, and a Win32 exit code that says nothing went
// wrong (0, or 1066 which only points at the specific code). A service that
// died (1067) or stopped with a Win32 error has written nothing.
bool IsDumpDelivered(const SERVICE_STATUS_PROCESS& status);

// How long a crash waits for the callback program, ten minutes as for the
// dump service; tests shorten it. After it the handling goes on and the
// callback is left to run.
DWORD GetCallbackWaitLimit();
void SetCallbackWaitLimitForTesting(DWORD milliseconds);

// A text built on the stack while it fits in 520 characters, moved to the
// heap only when it grows longer: the usual callback command line costs no
// heap allocation in a crashing process.
class CLocalText {
public:
    CLocalText() : m_nLength(0), m_bOnHeap(false) { m_szBuffer[0] = L'\0'; }

    // printf rules with "%s" wide; false when the text could not be built,
    // and a failed move to the heap throws.
    bool AppendFormat(const wchar_t* format, ...);
    // Writable, as CreateProcessW wants it.
    wchar_t* GetBuffer();
    bool IsOnHeap() const { return m_bOnHeap; }

private:
    CLocalText(const CLocalText&) = delete;
    CLocalText& operator=(const CLocalText&) = delete;

    static const int kCapacity = 520;
    wchar_t m_szBuffer[kCapacity];
    int m_nLength;
    bool m_bOnHeap;
    CStringW m_strHeap;
};

} // namespace detail
} // namespace dvLib
