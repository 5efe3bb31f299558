// Test support for registered waits: a wait that counts its callbacks and
// remembers what each was told, and an auto-reset event to wait on.
#pragma once
#include <windows.h>
#include <atomic>
#include <mutex>
#include <vector>
#include "dvRegisteredWait.h"
#include "threads.h"

namespace testing_waits {

// Counts its callbacks and remembers each one's signalled flag and stop
// event. A test can hold a callback inside OnWait until it lets it go.
class Recorder : public dvLib::CRegisteredWait {
public:
    ~Recorder() override { Unregister(); }

    void OnWait(HANDLE stopEvent, bool signalled) override {
        {
            std::lock_guard<std::mutex> scope(m_lock);
            m_flags.push_back(signalled);
            m_stopEvents.push_back(stopEvent);
        }
        m_calls.fetch_add(1);
        if (m_hold) {
            entered.Set();
            m_sawStop = WaitForSingleObject(stopEvent, 10000) == WAIT_OBJECT_0;
            Sleep(m_extraMs);
            m_returned.store(true);
        }
    }

    int Calls() const { return m_calls.load(); }
    std::vector<bool> Flags() {
        std::lock_guard<std::mutex> scope(m_lock);
        return m_flags;
    }
    HANDLE StopEventSeen(size_t i) {
        std::lock_guard<std::mutex> scope(m_lock);
        return i < m_stopEvents.size() ? m_stopEvents[i] : nullptr;
    }
    HANDLE StopEvent() { return m_stopEvent.GetHandle(); }
    bool IsStopSet() { return WaitForSingleObject(StopEvent(), 0) == WAIT_OBJECT_0; }
    // Each callback then waits for the stop event and sleeps extraMs more.
    void HoldCallbacks(DWORD extraMs) {
        m_hold = true;
        m_extraMs = extraMs;
    }

    testing_threads::Signal entered;
    std::atomic<bool> m_returned{false};
    bool m_sawStop = false;

private:
    std::mutex m_lock;
    std::atomic<int> m_calls{0};
    std::vector<bool> m_flags;
    std::vector<HANDLE> m_stopEvents;
    bool m_hold = false;
    DWORD m_extraMs = 0;
};

struct AutoEvent {
    AutoEvent() : h(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~AutoEvent() { CloseHandle(h); }
    HANDLE h;
};

} // namespace testing_waits
