#include "dvTaskScheduler.h"
#include "dvThreadInternal.h"
#include "dvLocks.h"
#include "dvLockGuard.h"
#include "dvProcessEnding.h"
#include "dvCatch.h"
#include "dvTraceProvider.h"
#include <limits.h>

// {217ae45f-fde6-440b-8534-745ddf352567}
DV_TRACE_UNIT(0x217ae45f, 0xfde6, 0x440b, 0x85, 0x34, 0x74, 0x5d, 0xdf, 0x35, 0x25, 0x67);
DV_SOURCE_UNIT("dvTaskScheduler");

namespace dvLib {

namespace {
enum : USHORT {
    MsgNullTask = 1,
    MsgQueueFull,
    MsgSetCompletionFailed,
    MsgTaskEventFailed,
    MsgThreadNotRunning,
    MsgTaskThreadWaitEnded,
    MsgBadLimits,
    MsgShortIdleTimeout,
    MsgBadIdleTimeout,
    MsgZeroCount,
    MsgPoolNotStarted,
    MsgGrowFailed,
    MsgQueueRefused,
    MsgLimitsNotApplied,
    MsgRestartFailed,
    MsgWorkerWaitFailed,
    MsgWorkerRetired,
    MsgStartFromWorker,
    MsgDeletedUnderLoaderLock,
};

// Under the loader lock, after the queue has run, the time the workers get
// to leave the pool's code before the stop terminates them.
const DWORD kLoaderLockSettle = 200;

// Below this an idle time-out makes workers come and go more than it saves.
const DWORD kShortIdleTimeout = 5000;
} // namespace

// --------------------------------------------------------------------- ITask

ITask::ITask() {}
ITask::~ITask() {}

// ------------------------------------------------------------ CTaskScheduler

DV_IMPLEMENT_ALLOCATORS(CTaskScheduler)

CTaskScheduler::CTaskScheduler() : m_nMaxQueueLength(0) {}

CTaskScheduler::~CTaskScheduler() {
    // A task handed over for deletion is ours even when it never ran. Its
    // event stays clear: it says that the task ran.
    for (CTaskEntry& entry : m_queue)
        if (entry.m_bAutoDelete) delete entry.m_pTask;
}

bool CTaskScheduler::AddTask(ITask* task, HANDLE completionEvent, bool autoDelete) {
    if (!task) {
        DV_TRACE_ERROR(MsgNullTask);
        return false;
    }
    {
        CLockGuard guard(m_queueLock);
        if (m_nMaxQueueLength != 0 && m_queue.size() >= m_nMaxQueueLength) {
            DV_TRACE_WARNING(MsgQueueFull, (ULONGLONG)m_nMaxQueueLength);
            return false;
        }
        CExceptionInfo info;
        try {
            m_queue.push_back(CTaskEntry{task, completionEvent, autoDelete});
        }
        DV_CATCH_ALLOC_ATL(info)
        if (info.HasException()) return false;
    }
    Signal();
    return true;
}

bool CTaskScheduler::GetNextTask(CTaskEntry& entry) {
    CLockGuard guard(m_queueLock);
    if (m_queue.empty()) return false;
    entry = m_queue.front();
    m_queue.pop_front();
    return true;
}

void CTaskScheduler::ExecuteTask(HANDLE stopEvent, CTaskEntry& entry) {
    if (entry.m_pTask) entry.m_pTask->Run(stopEvent);
    if (entry.m_hCompletionEvent && !::SetEvent(entry.m_hCompletionEvent)) {
        DWORD error = ::GetLastError();
        DV_TRACE_ERROR(MsgSetCompletionFailed, error);
    }
    if (entry.m_bAutoDelete) {
        delete entry.m_pTask;
        entry.m_pTask = nullptr;
    }
}

SIZE_T CTaskScheduler::GetMaxQueueLength() {
    CLockGuard guard(m_queueLock);
    return m_nMaxQueueLength;
}

void CTaskScheduler::SetMaxQueueLength(SIZE_T length) {
    CLockGuard guard(m_queueLock);
    m_nMaxQueueLength = length;
}

SIZE_T CTaskScheduler::GetQueuedCount() {
    CLockGuard guard(m_queueLock);
    return m_queue.size();
}

// --------------------------------------------------------------- CTaskThread

DV_IMPLEMENT_ALLOCATORS(CTaskThread)

CTaskThread::CTaskThread() : m_bQueueClosed(true) {}

CTaskThread::~CTaskThread() {
    // The thread drains this object's queue and waits on its task event:
    // it must end before they are destroyed. On the thread itself (a task
    // deleting its thread, or a self-deleting thread, already past its last
    // drain) what is queued runs now, and the thread then leaves.
    if (IsOwnThread())
        CloseAndDrain();
    else
        CThread::Stop(INFINITE);
}

BOOL CTaskThread::Create(LPSECURITY_ATTRIBUTES security, UINT stackSize, DWORD flags) {
    if (IsOwnThread()) return CThread::Create(security, stackSize, flags); // which refuses it
    if (!m_taskEvent.IsValid() && !m_taskEvent.Create(nullptr, FALSE, FALSE)) {
        DWORD error = ::GetLastError();
        DV_TRACE_ERROR(MsgTaskEventFailed, error);
        return FailCreate(error);
    }
    // The earlier run closed the queue at its end: it opens again only once
    // that run is over, and AddTask refuses until the new thread runs.
    CThread::Stop(INFINITE);
    m_taskEvent.Reset();
    {
        CLockGuard guard(m_queueLock);
        m_bQueueClosed = false;
    }
    return CThread::Create(security, stackSize, flags);
}

bool CTaskThread::AddTask(ITask* task, HANDLE completionEvent, bool autoDelete) {
    // Checked and queued under the lock that the last drain closes the
    // queue under: a task is either refused or run before the thread ends.
    CLockGuard guard(m_queueLock);
    if (m_bQueueClosed || !IsRunning() || IsStopRequested()) {
        DV_TRACE_WARNING(MsgThreadNotRunning, m_dwThreadId);
        return false;
    }
    return CTaskScheduler::AddTask(task, completionEvent, autoDelete);
}

void CTaskThread::Signal() { m_taskEvent.Set(); }
BOOL CTaskThread::InitInstance() { return TRUE; }
// A thread whose InitInstance failed never ran Run: what was accepted
// meanwhile still runs.
void CTaskThread::ExitInstance() { CloseAndDrain(); }

void CTaskThread::ProcessTasks() {
    CTaskEntry entry;
    while (GetNextTask(entry)) {
        ExecuteTask(m_stopFlag.GetHandle(), entry);
        // The task may have deleted this object: nothing of it is touched then.
        if (detail::IsOwnThreadObjectDeleted()) return;
    }
}

void CTaskThread::CloseAndDrain() {
    {
        CLockGuard guard(m_queueLock);
        m_bQueueClosed = true;
    }
    ProcessTasks();
}

DWORD CTaskThread::Run() {
    ProcessTasks();
    if (detail::IsOwnThreadObjectDeleted()) return 0;
    HANDLE handles[2] = {m_stopFlag.GetHandle(), m_taskEvent.GetHandle()};
    CMessageLock wait(m_parameters.m_bPumpMessages, FALSE);
    for (;;) {
        DWORD result = wait.WaitForMultiple(2, handles, FALSE, INFINITE, FALSE);
        if (result == WAIT_OBJECT_0 + 1) {
            ProcessTasks();
            if (detail::IsOwnThreadObjectDeleted()) return 0;
            continue;
        }
        if (result != WAIT_OBJECT_0) DV_TRACE_ERROR(MsgTaskThreadWaitEnded, result);
        // Whatever was accepted before the queue closed still runs.
        CloseAndDrain();
        return 0;
    }
}

// ----------------------------------------------------------- CTaskThreadPool

DV_IMPLEMENT_ALLOCATORS(CTaskThreadPool)

CTaskThreadPool::CTaskThreadPool()
    : m_nBusyWorkers(0), m_nIdleTimeout(static_cast<LONG>(INFINITE)), m_nWaitingWorkers(0), m_nMinThreads(0),
      m_nMaxThreads(1), m_bTaskEventSet(false) {
    if (detail::IsDebuggerAttached()) {
        CExceptionInfo info;
        try {
            m_parameters.m_strName = "dvLib::CTaskThreadPool worker";
        }
        DV_CATCH_ALLOC_ATL(info)
    }
}

CTaskThreadPool::~CTaskThreadPool() {
    if (IsOwnWorkerThread()) {
        // Deleted from one of its own tasks: the other workers run what is
        // queued as they stop; this worker takes its share meanwhile, which
        // is all of it in a pool of one.
        RequestStop();
        CTaskEntry entry;
        while (GetNextTask(entry)) ExecuteTask(m_stopFlag.GetHandle(), entry);
        ReleaseFromOwnWorker();
        return;
    }
    if (detail::IsLoaderLockHeld() && !IsProcessEnding()) {
        // A global pool of a DLL being unloaded: the workers can still run
        // what is queued, but never end while this thread holds the lock.
        DV_TRACE_ERROR(MsgDeletedUnderLoaderLock, (ULONGLONG)GetQueuedCount());
        RequestStop();
        const DWORD start = ::GetTickCount();
        while ((GetQueuedCount() != 0 || GetBusyCount() != 0) && IsAnyWorkerRunning() &&
               ::GetTickCount() - start < LoaderLockGrace)
            ::Sleep(1);
        CThreadPool::Stop(kLoaderLockSettle);
        return;
    }
    CThreadPool::Stop(INFINITE);
}

void CTaskThreadPool::Signal() {}

bool CTaskThreadPool::IsAnyWorkerRunning() {
    CLockGuard guard(m_poolLock);
    for (CThreadPoolThread* worker : m_workers)
        if (worker->IsRunning()) return true;
    return false;
}

LONG CTaskThreadPool::GetBusyCount() { return m_nBusyWorkers.load(); }
DWORD CTaskThreadPool::GetIdleTimeout() { return static_cast<DWORD>(m_nIdleTimeout.load()); }

void CTaskThreadPool::GetThreadLimits(SIZE_T* minimum, SIZE_T* maximum) {
    CLockGuard guard(m_poolLock);
    if (minimum) *minimum = m_nMinThreads;
    if (maximum) *maximum = m_nMaxThreads;
}

bool CTaskThreadPool::Start(SIZE_T minimum, SIZE_T maximum, DWORD idleTimeout) {
    // A minimum beyond INT_MAX could never be started.
    if (idleTimeout == 0 || maximum == 0 || minimum > maximum || minimum > INT_MAX) {
        DV_TRACE_ERROR(MsgBadLimits, (ULONGLONG)minimum, (ULONGLONG)maximum, idleTimeout);
        return false;
    }
    if (idleTimeout < kShortIdleTimeout) DV_TRACE_INFO(MsgShortIdleTimeout, idleTimeout);
    if (IsOwnWorkerThread()) {
        DV_TRACE_ERROR(MsgStartFromWorker);
        return false;
    }
    CLockGuard stopGuard(m_stopLock);
    Stop(INFINITE);
    {
        CLockGuard poolGuard(m_poolLock);
        m_nWaitingWorkers = 0;
        m_nBusyWorkers = 0;
        m_nIdleTimeout = static_cast<LONG>(idleTimeout);
        // Workers read the limits under the queue lock too.
        CLockGuard queueGuard(m_queueLock);
        m_nMinThreads = minimum;
        m_nMaxThreads = maximum;
        if (!m_taskEvent.IsValid() && !m_taskEvent.Create(nullptr, TRUE, FALSE)) {
            DWORD error = ::GetLastError();
            DV_TRACE_ERROR(MsgTaskEventFailed, error);
            return false;
        }
        m_taskEvent.Reset();
        m_bTaskEventSet = false;
    }
    // Not under the pool lock: a failed start stops the workers it made,
    // and ending workers take that lock.
    return CThreadPool::Start(static_cast<int>(minimum));
}

bool CTaskThreadPool::Start(SIZE_T count) {
    if (count == 0) {
        DV_TRACE_ERROR(MsgZeroCount);
        return false;
    }
    return Start(count, count, INFINITE);
}

bool CTaskThreadPool::AddTask(ITask* task, HANDLE completionEvent, bool autoDelete) {
    CLockGuard poolLock(m_poolLock);
    if (!m_bStarted) {
        DV_TRACE_ERROR(MsgPoolNotStarted);
        return false;
    }
    CScopedLock queueLock(&m_queueLock, INFINITE, FALSE);
    const SIZE_T queued = m_queue.size();
    const LONG waiting = m_nWaitingWorkers.load();
    // No idle worker would be left for this task: grow while allowed. The
    // new thread starts by draining, so the queue lock is let go meanwhile.
    if (static_cast<SIZE_T>(waiting) < queued + 1 && m_nThreadCount < m_nMaxThreads) {
        queueLock.Unlock();
        if (!AddThread()) {
            DV_TRACE_ERROR(MsgGrowFailed, (ULONGLONG)m_nThreadCount);
            return false;
        }
        ++m_nThreadCount;
        queueLock.Lock(INFINITE, FALSE);
    }
    if (!CTaskScheduler::AddTask(task, completionEvent, autoDelete)) {
        DV_TRACE_ERROR(MsgQueueRefused);
        return false;
    }
    // Workers reset the event under this lock when they find the queue
    // empty, so no wake-up is lost between the two.
    if (!m_bTaskEventSet) {
        m_taskEvent.Set();
        m_bTaskEventSet = true;
    }
    return true;
}

bool CTaskThreadPool::SetThreadLimits(SIZE_T minimum, SIZE_T maximum) {
    if (maximum == 0 || minimum > maximum || minimum > INT_MAX) {
        DV_TRACE_ERROR(MsgBadLimits, (ULONGLONG)minimum, (ULONGLONG)maximum);
        return false;
    }
    CLockGuard guard(m_poolLock);
    {
        // From here on no worker starts a task while maximum or more run.
        CLockGuard queueGuard(m_queueLock);
        m_nMinThreads = minimum;
        m_nMaxThreads = maximum;
    }
    SIZE_T target = m_nThreadCount;
    if (target > maximum)
        target = maximum;
    else if (target < minimum)
        target = minimum;
    else
        return true;
    if (!SetThreadCount(static_cast<int>(target))) {
        DV_TRACE_ERROR(MsgLimitsNotApplied, (ULONGLONG)minimum, (ULONGLONG)maximum);
        return false;
    }
    return true;
}

bool CTaskThreadPool::SetIdleTimeout(DWORD idleTimeout) {
    if (idleTimeout == 0) {
        DV_TRACE_ERROR(MsgBadIdleTimeout);
        return false;
    }
    if (idleTimeout < kShortIdleTimeout) DV_TRACE_INFO(MsgShortIdleTimeout, idleTimeout);
    CLockGuard guard(m_poolLock);
    if (!m_bStarted) {
        DV_TRACE_ERROR(MsgPoolNotStarted);
        return false;
    }
    // Workers read the time-out at every wait: nothing else changes.
    m_nIdleTimeout = static_cast<LONG>(idleTimeout);
    return true;
}

void CTaskThreadPool::ProcessTasks(CThreadPoolThread* worker) {
    worker->SetBusy(true);
    HANDLE stopEvent = worker->GetStopEvent();
    bool yielded = false;
    for (;;) {
        CTaskEntry entry;
        {
            CScopedLock lock(&m_queueLock, INFINITE, FALSE);
            if (!m_queue.empty()) {
                // A worker that a lowered maximum asked to leave takes no
                // more tasks; while the pool stops, every worker drains.
                if (IsLeaving(worker) && !m_stopFlag.IsSet()) break;
                // Workers above a lowered maximum may still be finishing
                // their tasks: none starts another until fewer than the
                // maximum run. Only a change of the limits gets here.
                if (m_nBusyWorkers.load() >= static_cast<LONG>(m_nMaxThreads)) {
                    lock.Unlock();
                    ::Sleep(1);
                    continue;
                }
            }
            if (!GetNextTask(entry)) {
                if (!m_bTaskEventSet) break;
                // Before the event goes down (a kernel call, after which the
                // next task costs a kernel call to raise it and a wake-up of
                // every waiting worker), give a producer one chance to add
                // more while it is still up.
                if (!yielded) {
                    yielded = true;
                    lock.Unlock();
                    ::SwitchToThread();
                    continue;
                }
                // AddTask sets the event under this lock: none is lost.
                m_taskEvent.Reset();
                m_bTaskEventSet = false;
                break;
            }
            // Counted under the queue lock, with the check above.
            ++m_nBusyWorkers;
        }
        yielded = false;
        ExecuteTask(stopEvent, entry);
        // The task may have deleted the pool: nothing of it is touched then.
        if (detail::IsOwnPoolGone()) return;
        --m_nBusyWorkers;
    }
    worker->SetBusy(false);
}

bool CTaskThreadPool::RetireIdleWorker(CThreadPoolThread* worker) {
    CLockGuard guard(m_poolLock);
    // A shrink asked it to leave as its wait timed out, and counted it out
    // then: counted out twice, a worker would stay above the minimum for
    // good and the pool would grow past its maximum.
    if (worker->IsStopRequested()) return true;
    const LONG waiting = m_nWaitingWorkers.load();
    const SIZE_T queued = GetQueuedCount();
    if (queued < static_cast<SIZE_T>(waiting) + 1 && m_nThreadCount > m_nMinThreads) {
        DV_TRACE_INFO(MsgWorkerRetired, worker->GetThreadId(), (ULONGLONG)m_nThreadCount);
        worker->RequestStop();
        --m_nThreadCount;
        return true;
    }
    return false;
}

DWORD CTaskThreadPool::WorkerProc(CThreadPoolThread* worker) {
    ProcessTasks(worker);
    if (detail::IsOwnPoolGone()) return 0;
    // Asked to leave while it ran tasks: it was never counted as waiting,
    // so no task was left for it.
    if (IsLeaving(worker)) return 0;
    HANDLE handles[3] = {worker->GetStopEvent(), m_stopFlag.GetHandle(), m_taskEvent.GetHandle()};
    CMessageLock wait(worker->GetParameters().m_bPumpMessages, FALSE);
    bool askedToStop = false;
    for (;;) {
        ++m_nWaitingWorkers;
        DWORD result = wait.WaitForMultiple(3, handles, FALSE, GetIdleTimeout(), FALSE);
        --m_nWaitingWorkers;
        if (result == WAIT_OBJECT_0) {
            askedToStop = true;
            break;
        }
        if (result == WAIT_OBJECT_0 + 1) break;
        if (result == WAIT_OBJECT_0 + 2 || (result == WAIT_TIMEOUT && !RetireIdleWorker(worker))) {
            ProcessTasks(worker);
            if (detail::IsOwnPoolGone() || IsLeaving(worker)) return 0;
            continue;
        }
        if (result == WAIT_TIMEOUT) break;
        DV_TRACE_ERROR(MsgWorkerWaitFailed, worker->GetThreadId(), result);
        askedToStop = true;
        break;
    }
    if (m_stopFlag.IsSet()) {
        // The pool is stopping: what is queued still runs.
        ProcessTasks(worker);
    } else if (askedToStop) {
        // An AddTask may have counted this worker as waiting and queued a
        // task for it without adding a worker. Such an AddTask holds the
        // pool lock until its task is queued: once the lock has been had,
        // the queue shows whether one was left behind.
        {
            CLockGuard barrier(m_poolLock);
        }
        if (GetQueuedCount() != 0) {
            // Such a task is this worker's to run, also when a shrink asked
            // it to leave; the maximum still holds.
            SetLeaving(worker, false);
            ProcessTasks(worker);
        }
    }
    return 0;
}

} // namespace dvLib
