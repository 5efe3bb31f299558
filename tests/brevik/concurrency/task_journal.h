// Test support for task queues: a journal of what the tasks of one test did
// (the order they ran in, how many were deleted and whether any was deleted
// before its completion event was set), and a task that writes to it and
// can be held inside Run.
#pragma once
#include <windows.h>
#include <vector>
#include "dvTaskScheduler.h"

namespace testing_tasks {

// What the tasks of one test did.
struct Journal {
    Journal() { InitializeCriticalSection(&lock); }
    ~Journal() { DeleteCriticalSection(&lock); }
    std::vector<int> Order() {
        EnterCriticalSection(&lock);
        std::vector<int> copy = order;
        LeaveCriticalSection(&lock);
        return copy;
    }
    size_t Ran() {
        EnterCriticalSection(&lock);
        size_t count = order.size();
        LeaveCriticalSection(&lock);
        return count;
    }
    CRITICAL_SECTION lock;
    std::vector<int> order;
    volatile LONG deleted = 0;
    volatile LONG deletedBeforeCompletion = 0;
};

class JournalTask : public dvLib::ITask {
public:
    JournalTask(Journal& journal, int id) : m_journal(journal), m_id(id) {}
    ~JournalTask() {
        InterlockedIncrement(&m_journal.deleted);
        if (completion && WaitForSingleObject(completion, 0) != WAIT_OBJECT_0)
            InterlockedIncrement(&m_journal.deletedBeforeCompletion);
    }
    void Run(HANDLE stopEvent) override {
        ranOn = GetCurrentThreadId();
        stopSeen = stopEvent;
        EnterCriticalSection(&m_journal.lock);
        m_journal.order.push_back(m_id);
        LeaveCriticalSection(&m_journal.lock);
        if (entered) SetEvent(entered);
        if (waitForStop) WaitForSingleObject(stopEvent, INFINITE);
        if (gate) WaitForSingleObject(gate, INFINITE);
    }

    HANDLE entered = nullptr;     // set when Run starts
    HANDLE gate = nullptr;        // Run waits for it
    bool waitForStop = false;     // Run waits for its thread's stop event
    HANDLE completion = nullptr;  // must be set by the time the task is deleted
    DWORD ranOn = 0;              // the thread that ran it
    HANDLE stopSeen = nullptr;    // the stop event Run was given

private:
    Journal& m_journal;
    int m_id;
};

// Opens a gate when a scope ends. Put right after a pool, it lets tasks
// blocked at the gate go before the pool's destructor waits for them, so a
// failed assertion ends the test instead of hanging it.
struct OpenOnExit {
    HANDLE gate;
    ~OpenOnExit() { SetEvent(gate); }
};

inline std::vector<int> Sequence(int n) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back(i);
    return v;
}

} // namespace testing_tasks
