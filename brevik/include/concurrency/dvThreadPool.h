// A set of worker threads that grows and shrinks to a requested count,
// reuses workers whose threads have ended, and stops them together. What a
// worker does is the subclass's WorkerProc.
#pragma once
#include "dvThread.h"
#include "dvSync.h"
#include <vector>

namespace dvLib {

class CThreadPool;

// One worker of a pool: its Run hands the thread to the pool's WorkerProc.
class CThreadPoolThread : public CThread {
    DV_DECLARE_ALLOCATORS();

public:
    CThreadPoolThread();
    virtual ~CThreadPoolThread();

    // Starts the thread for the pool (no security attributes, default stack).
    virtual bool Start(CThreadPool* pool);

    // Marks the worker busy (true) or idle; answers the previous mark.
    LONG SetBusy(bool busy);
    bool IsBusy();
    // The worker's stop flag, for WorkerProc implementations that wait on it.
    HANDLE GetStopEvent();

protected:
    // The pool hands a worker over to its own thread when the pool is
    // deleted from that worker (DeleteWhenEnded).
    friend class CThreadPool;

    virtual DWORD Run();
    virtual BOOL InitInstance();
    virtual void ExitInstance();

    CThreadPool* m_pPool;
    // The busy mark (SetBusy) and the pool's own marks on this worker (a
    // shrink asked it to leave; it is deleting its pool), one bit each.
    std::atomic<LONG> m_nBusy;
};

class CThreadPool {
    DV_DECLARE_ALLOCATORS();

public:
    typedef std::vector<CThreadPoolThread*> CWorkers;

    CThreadPool();
    // Stops every worker without a time limit. A pool may be deleted from
    // one of its own workers: the other workers are then stopped and
    // deleted, and the calling worker is left to finish the pool's end: it
    // must not touch the pool once the deletion returns, and its thread
    // deletes its worker object when it ends. A Stop already under way on
    // another thread then returns without waiting for that worker, and the
    // pool is freed only once it has; no call may start after the deletion.
    //
    // Under the loader lock (a pool that is a global object of a DLL being
    // unloaded) no worker can end, so a stop without a time limit is bounded
    // there (LoaderLockGrace) and workers still running then are terminated.
    // A component stops its pools before it is unloaded.
    virtual ~CThreadPool();

    enum : DWORD { LoaderLockGrace = 5000 };

    // Asks every worker to end, waits for each up to the time given
    // (terminating those still running then) and deletes them. FALSE when a
    // worker had to be terminated, or when called from one of the pool's
    // own workers, which only makes the stop requests.
    virtual bool Stop(DWORD timeout);
    // Asks every worker to end and marks the pool not started; waits for none.
    virtual void RequestStop();

    // Stops the pool, then starts count workers. Refused (FALSE) from one of
    // the pool's own workers and for a negative count.
    bool Start(int count);
    // Grows or shrinks a started pool to count workers. Shrinking asks idle
    // workers to end before busy ones and waits for none of them; a worker
    // asked so is marked leaving (IsLeaving).
    bool SetThreadCount(int count);
    bool ApplyThreadCount(int count);
    // Starts one more worker, reusing an ended one if there is one. The
    // caller holds the pool lock.
    bool AddThread();

    bool IsStarted();
    BOOL IsStopRequested();
    SIZE_T GetThreadCount();
    // The template copied into every worker before it starts.
    CThreadParameters& GetParameters();

protected:
    friend class CThreadPoolThread;

    // A new worker object; null (recorded) when memory runs out.
    virtual CThreadPoolThread* CreatePoolThread();
    // What every worker thread runs; its result is the thread's exit code.
    virtual DWORD WorkerProc(CThreadPoolThread* worker) = 0;

    // The pool's own jobs over its workers.
    static CThreadPoolThread* FindCallingWorker(const CWorkers& workers);
    static bool IsCallingWorker(CThreadPoolThread* worker);
    static bool StopAndDeleteWorkers(CWorkers& workers, DWORD timeout);
    static bool StopAndDeleteWorker(CThreadPoolThread* worker, DWORD timeout);
    static CThreadPoolThread* FindEndedWorker(const CWorkers& workers);
    static bool IsEnded(CThreadPoolThread* worker);
    static void RequestStopAll(CWorkers& workers);
    // Whether a shrink asked the worker to leave: it finishes the work in
    // hand and takes no more. Cleared when the worker starts again, or by a
    // subclass that lets it take work left for it.
    static bool IsLeaving(CThreadPoolThread* worker);
    static void SetLeaving(CThreadPoolThread* worker, bool leaving);

    // Whether the calling thread is one of this pool's workers.
    bool IsOwnWorkerThread() const;
    // For a destructor running on one of the pool's own workers: stops and
    // deletes the other workers and hands the calling one to its thread.
    // ~CThreadPool calls it; a subclass's destructor need not.
    void ReleaseFromOwnWorker();
    // Stops and deletes the workers within one time limit for them all (a
    // stop under the loader lock).
    static bool StopWorkers(CWorkers& workers, DWORD timeout);

    CWorkers m_workers;
    CEventFlag m_stopFlag;
    SIZE_T m_nThreadCount;
    CThreadParameters m_parameters;
    // Guards the workers and the count. Workers take it too, so nothing
    // waits for a worker to end while holding it.
    CCriticalSection m_poolLock;
    // Serialises Start and Stop; taken before the pool lock.
    CCriticalSection m_stopLock;
    bool m_bStarted;

private:
    CThreadPool(const CThreadPool&) = delete;
    CThreadPool& operator=(const CThreadPool&) = delete;
};

// Stops a pool when a scope ends, with the time limit given.
class CThreadPoolStopGuard {
    DV_DECLARE_ALLOCATORS();

public:
    CThreadPoolStopGuard(CThreadPool* pool, DWORD timeout);
    virtual ~CThreadPoolStopGuard();

private:
    CThreadPoolStopGuard(const CThreadPoolStopGuard&) = delete;
    CThreadPoolStopGuard& operator=(const CThreadPoolStopGuard&) = delete;

    CThreadPool* m_pPool;
    DWORD m_dwTimeout;
};

} // namespace dvLib
