// Units of work (ITask) run in arrival order: the queue with its hooks
// (CTaskScheduler), one dedicated thread serving it (CTaskThread), and a pool
// that grows while tasks wait and no worker is idle, up to a maximum, and
// lets idle workers retire after a time-out, down to a minimum
// (CTaskThreadPool).
#pragma once
#include "dvThreadPool.h"
#include <list>

namespace dvLib {

// Written by hosts. Run gets the stop event of the thread that runs the
// task, so that a long task can give up when its thread is asked to stop.
class ITask {
public:
    ITask();
    virtual ~ITask();
    virtual void Run(HANDLE stopEvent) = 0;
};

// One queued task: the event (not owned) is set after the task ran, and an
// auto-delete task is deleted after that.
struct CTaskEntry {
    ITask* m_pTask;
    HANDLE m_hCompletionEvent;
    bool m_bAutoDelete;
};

class CTaskScheduler {
    DV_DECLARE_ALLOCATORS();

public:
    CTaskScheduler();
    // Tasks still queued are not run and their events not set; those handed
    // over for deletion are deleted.
    virtual ~CTaskScheduler();

    // Appends a task; FALSE (the task stays the caller's) for a null task,
    // when the queue is full, or when memory runs out. Signal follows every
    // success.
    virtual bool AddTask(ITask* task, HANDLE completionEvent = nullptr, bool autoDelete = false);
    // Takes the oldest entry out; FALSE when the queue is empty.
    virtual bool GetNextTask(CTaskEntry& entry);
    // Runs the entry's task, sets its event, deletes an auto-delete task.
    virtual void ExecuteTask(HANDLE stopEvent, CTaskEntry& entry);

    // 0 means no limit.
    SIZE_T GetMaxQueueLength();
    void SetMaxQueueLength(SIZE_T length);
    SIZE_T GetQueuedCount();

protected:
    // Called after every successful AddTask, without the queue lock.
    virtual void Signal() = 0;

    SIZE_T m_nMaxQueueLength;
    std::list<CTaskEntry> m_queue;
    // Guards the queue and the limit; recursive, so a subclass may hold it
    // around the scheduler's own operations.
    CCriticalSection m_queueLock;

private:
    CTaskScheduler(const CTaskScheduler&) = delete;
    CTaskScheduler& operator=(const CTaskScheduler&) = delete;
};

// One thread serving the queue. Every task that AddTask accepted runs
// before the thread ends, also when another thread stops it meanwhile.
class CTaskThread : public CThread, public CTaskScheduler {
    DV_DECLARE_ALLOCATORS();

public:
    CTaskThread();
    // Stops the thread first (without a time limit, so what is queued runs).
    // A task may delete its own thread object: what is queued runs before
    // the deletion returns, and the thread ends once that task has returned.
    virtual ~CTaskThread();

    // Stops an earlier run, opens the queue and starts the thread.
    BOOL Create(LPSECURITY_ATTRIBUTES security = nullptr, UINT stackSize = 0, DWORD flags = 0);
    // Refused unless the thread runs, has not been asked to stop and has
    // not closed its queue for its last drain.
    virtual bool AddTask(ITask* task, HANDLE completionEvent = nullptr, bool autoDelete = false);

protected:
    virtual void Signal();
    virtual BOOL InitInstance();
    virtual void ExitInstance();
    virtual DWORD Run();
    void ProcessTasks();
    // Closes the queue under its lock, so that no AddTask can answer TRUE
    // after this, and runs what is queued.
    void CloseAndDrain();

    // Auto-reset: one wake-up per Signal.
    CEvent m_taskEvent;
    // Set under the queue lock by the thread's last drain, cleared by Create.
    bool m_bQueueClosed;
};

class CTaskThreadPool : public CTaskScheduler, public CThreadPool {
    DV_DECLARE_ALLOCATORS();

public:
    CTaskThreadPool();
    // Stops the pool without a time limit: the queued tasks run first. A
    // task may delete its own pool: the other workers run what is queued
    // and end, the rest runs on the deleting worker before the deletion
    // returns, and that worker ends once its task has returned (see
    // ~CThreadPool). Under the loader lock the workers get LoaderLockGrace
    // to run what is queued.
    virtual ~CTaskThreadPool();

    // Starts minimum workers and allows up to maximum; idle workers above
    // the minimum retire after idleTimeout ms. FALSE for a time-out of 0, a
    // maximum of 0 or a minimum above the maximum.
    bool Start(SIZE_T minimum, SIZE_T maximum, DWORD idleTimeout);
    // count workers, none retiring; FALSE for 0.
    bool Start(SIZE_T count);

    // Queues a task, first adding a worker when no idle one would be left
    // for it and the maximum allows. FALSE when the pool is not started,
    // the worker cannot be added or the queue refuses the task.
    virtual bool AddTask(ITask* task, HANDLE completionEvent = nullptr, bool autoDelete = false);

    void GetThreadLimits(SIZE_T* minimum, SIZE_T* maximum);
    // A lowered maximum is in force when the call returns: workers above it
    // finish the task in hand and take no other, and no task starts while
    // maximum or more run.
    bool SetThreadLimits(SIZE_T minimum, SIZE_T maximum);
    DWORD GetIdleTimeout();
    // Workers use the new time-out from their next wait on; no worker is
    // started or stopped. FALSE for 0 or a pool not started.
    bool SetIdleTimeout(DWORD idleTimeout);
    // Tasks running right now.
    LONG GetBusyCount();

protected:
    virtual void Signal();
    virtual DWORD WorkerProc(CThreadPoolThread* worker);
    // Runs queued tasks until the queue is empty.
    void ProcessTasks(CThreadPoolThread* worker);
    // Asks an idle worker whose wait timed out to end, when the pool is above
    // its minimum and the other idle workers can take what is queued.
    bool RetireIdleWorker(CThreadPoolThread* worker);
    // Whether a worker thread still runs (at process end none does).
    bool IsAnyWorkerRunning();

    // Manual reset: set while tasks are queued, waking every waiting worker.
    CEvent m_taskEvent;
    std::atomic<LONG> m_nBusyWorkers;
    std::atomic<LONG> m_nIdleTimeout;
    std::atomic<LONG> m_nWaitingWorkers;
    SIZE_T m_nMinThreads;
    SIZE_T m_nMaxThreads;
    // Mirrors the task event's state, under the queue lock, so that only the
    // calls that change it reach the kernel.
    bool m_bTaskEventSet;
};

} // namespace dvLib
