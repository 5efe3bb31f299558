// The event-log calls of CEventLog, in one table: the system's, or a white-box
// test's recorders (the system's log keeps nothing a test could read back).
#pragma once
#include <windows.h>

namespace dvLib {
namespace detail {

struct EventLogCalls {
    HANDLE(WINAPI* registerSource)(LPCWSTR server, LPCWSTR name);
    BOOL(WINAPI* deregisterSource)(HANDLE source);
    BOOL(WINAPI* reportEvent)(HANDLE source, WORD type, WORD category, DWORD eventId, PSID sid, WORD count,
                              DWORD dataSize, LPCWSTR* strings, LPVOID data);
};

extern EventLogCalls g_eventLogCalls;

} // namespace detail
} // namespace dvLib
