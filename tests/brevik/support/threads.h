// Small thread helpers shared by the multi-threaded tests: a joined thread,
// a manual event, a wait for a condition that other threads make true, a
// watchdog that bounds a stress run, and the process's live thread count as
// the system reports it.
#pragma once
#include <windows.h>
#include <process.h>
#include <stdio.h>
#include <tlhelp32.h>
#include <functional>

namespace testing_threads {

class Thread {
public:
    explicit Thread(std::function<void()> body) : m_body(std::move(body)) {
        m_handle = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &Run, this, 0, nullptr));
    }
    ~Thread() {
        Join(INFINITE);
        CloseHandle(m_handle);
    }
    DWORD Join(DWORD timeout) { return WaitForSingleObject(m_handle, timeout); }
    HANDLE Handle() const { return m_handle; }

private:
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    static unsigned __stdcall Run(void* self) {
        static_cast<Thread*>(self)->m_body();
        return 0;
    }
    std::function<void()> m_body;
    HANDLE m_handle;
};

struct Signal {
    Signal() : h(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Signal() { CloseHandle(h); }
    void Set() { SetEvent(h); }
    bool Wait(DWORD timeout = 10000) { return WaitForSingleObject(h, timeout) == WAIT_OBJECT_0; }
    bool IsSet() { return Wait(0); }
    HANDLE h;
};

// Polls a condition that other threads (or processes) establish, every
// interval milliseconds; false after the deadline.
inline bool WaitUntil(const std::function<bool()>& condition, DWORD timeout = 10000, DWORD interval = 1) {
    DWORD start = GetTickCount();
    while (!condition()) {
        if (GetTickCount() - start > timeout) return false;
        Sleep(interval);
    }
    return true;
}

// Ends the process when a run is not over within bound ms of its start: a
// deadlock in a stress run shows as a failure within seconds instead of
// waiting for ctest's time-out.
class Watchdog {
public:
    explicit Watchdog(DWORD bound)
        : m_done(CreateEventW(nullptr, TRUE, FALSE, nullptr)), m_thread([this, bound] {
              if (WaitForSingleObject(m_done, bound) == WAIT_TIMEOUT) {
                  fprintf(stderr, "the stress run did not end within its bound\n");
                  fflush(stderr);
                  TerminateProcess(GetCurrentProcess(), 2);
              }
          }) {}
    ~Watchdog() {
        SetEvent(m_done);
        m_thread.Join(INFINITE);
        CloseHandle(m_done);
    }

private:
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    HANDLE m_done;
    Thread m_thread;
};

// The threads of this process in a Toolhelp snapshot: an outside witness
// that threads have really ended. -1 when no snapshot can be had. gtest
// starts a watcher thread for each thread that first uses a SCOPED_TRACE
// (its thread-local storage on Windows): take the baseline after that, or
// keep such tests free of SCOPED_TRACE.
inline int CountProcessThreads() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    int count = 0;
    THREADENTRY32 entry = {sizeof entry};
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    CloseHandle(snapshot);
    return count;
}

} // namespace testing_threads
