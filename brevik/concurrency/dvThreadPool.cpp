#include "dvThreadPool.h"
#include "dvThreadInternal.h"
#include "dvLockGuard.h"
#include "dvCatch.h"
#include "dvTraceProvider.h"
#include <algorithm>

// {6a6db576-8936-457a-9230-2877f049c7be}
DV_TRACE_UNIT(0x6a6db576, 0x8936, 0x457a, 0x92, 0x30, 0x28, 0x77, 0xf0, 0x49, 0xc7, 0xbe);
DV_SOURCE_UNIT("dvThreadPool");

// The library's own entry for pure calls (dvCrtHandlers.cpp): what a slot
// of a class whose subclass's part is gone holds.
extern "C" [[noreturn]] void __cxa_pure_virtual();

namespace dvLib {

namespace {
enum : USHORT {
    MsgNoPool = 1,
    MsgCreateWorkerFailed,
    MsgStartWorkerFailed,
    MsgGrowFailed,
    MsgStartFailed,
    MsgNotStarted,
    MsgStopFromWorker,
    MsgWorkerStopTimedOut,
    MsgStopTimedOut,
    MsgNegativeCount,
    MsgStartFromWorker,
    MsgDeletedFromWorker,
    MsgStopUnderLoaderLock,
    MsgPoolPartGone,
};

// The pool whose WorkerProc the calling thread is running, if any. Lets
// Start and Stop refuse a worker before they take the stop lock: a Stop in
// progress on another thread holds it while it waits for that very worker.
thread_local CThreadPool* t_pWorkerOf = nullptr;
// Set on a worker that deleted its own pool, until its WorkerProc returns.
thread_local bool t_bPoolGone = false;
// The calling thread's own worker object while it runs WorkerProc.
thread_local CThreadPoolThread* t_pOwnWorker = nullptr;
// How often a stop waiting for a worker looks whether that worker has
// begun to delete the pool (and so will not end while the stop waits).
const DWORD kStopWaitSlice = 10;

// The bits of a worker's m_nBusy.
enum : LONG {
    kBusy = 1,
    // A shrink asked the worker to leave.
    kLeaving = 2,
    // The worker's thread is deleting the pool: it owns its worker object
    // from then on, and a stop on another thread must not wait for it.
    kDeletingPool = 4,
};
} // namespace

namespace detail {
bool IsOwnPoolGone() { return t_bPoolGone; }
} // namespace detail

// --------------------------------------------------------- CThreadPoolThread

DV_IMPLEMENT_ALLOCATORS(CThreadPoolThread)

CThreadPoolThread::CThreadPoolThread() : m_pPool(nullptr), m_nBusy(0) {}
CThreadPoolThread::~CThreadPoolThread() {}

bool CThreadPoolThread::Start(CThreadPool* pool) {
    m_pPool = pool;
    // A worker object used again starts with no mark of its last run.
    m_nBusy = 0;
    return CThread::Create(nullptr, 0, 0) != FALSE;
}

LONG CThreadPoolThread::SetBusy(bool busy) {
    const LONG previous = busy ? m_nBusy.fetch_or(kBusy) : m_nBusy.fetch_and(~kBusy);
    return previous & kBusy;
}
bool CThreadPoolThread::IsBusy() { return (m_nBusy.load() & kBusy) != 0; }
HANDLE CThreadPoolThread::GetStopEvent() { return m_stopFlag.GetHandle(); }
BOOL CThreadPoolThread::InitInstance() { return TRUE; }
void CThreadPoolThread::ExitInstance() {}

DWORD CThreadPoolThread::Run() {
    if (!m_pPool) {
        DV_TRACE_ERROR(MsgNoPool, m_dwThreadId);
        return ExitFailed;
    }
    // Resolved once, and called as resolved: a pool deleted from another
    // of its workers may have lost its subclass's part while this thread
    // was on its way here (the subclass's destructor runs before the
    // pool's own, which stops the workers). Its WorkerProc is then the
    // pure entry, and this worker's work is over before it began.
    typedef DWORD (*PFN_WORKER_PROC)(CThreadPool*, CThreadPoolThread*);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpmf-conversions"
    const PFN_WORKER_PROC workerProc = (PFN_WORKER_PROC)(m_pPool->*(&CThreadPool::WorkerProc));
#pragma GCC diagnostic pop
    if (workerProc == reinterpret_cast<PFN_WORKER_PROC>(&__cxa_pure_virtual)) {
        DV_TRACE_WARNING(MsgPoolPartGone, m_dwThreadId);
        return 0;
    }
    t_pWorkerOf = m_pPool;
    t_pOwnWorker = this;
    DWORD exitCode = workerProc(m_pPool, this);
    // The pool may be gone by now (deleted from its own work).
    t_pWorkerOf = nullptr;
    t_pOwnWorker = nullptr;
    t_bPoolGone = false;
    return exitCode;
}

// --------------------------------------------------------------- CThreadPool

DV_IMPLEMENT_ALLOCATORS(CThreadPool)

CThreadPool::CThreadPool() : m_nThreadCount(0), m_bStarted(false) {}

CThreadPool::~CThreadPool() {
    if (IsOwnWorkerThread())
        ReleaseFromOwnWorker();
    else
        CThreadPool::Stop(INFINITE);
}

void CThreadPool::ReleaseFromOwnWorker() {
    DV_TRACE_WARNING(MsgDeletedFromWorker, ::GetCurrentThreadId());
    CThreadPoolThread* self = t_pOwnWorker;
    // A Stop on another thread may be waiting for this worker, holding the
    // stop lock: marked, the worker is let go by that Stop, which leaves
    // the worker object to it. The pool goes only once no Stop is inside.
    if (self) self->m_nBusy.fetch_or(kDeletingPool);
    CLockGuard stopGuard(m_stopLock);
    RequestStop();
    CWorkers others;
    {
        CLockGuard guard(m_poolLock);
        others.swap(m_workers);
        m_nThreadCount = 0;
    }
    auto own = std::find(others.begin(), others.end(), self);
    if (own != others.end()) others.erase(own);
    // The others end on their own; they take the pool lock meanwhile, which
    // is free.
    StopAndDeleteWorkers(others, INFINITE);
    // This thread is still inside the pool's code: the pool goes, its
    // worker object stays until the thread ends.
    if (self) self->DeleteWhenEnded();
    t_pWorkerOf = nullptr;
    t_bPoolGone = true;
}

CThreadParameters& CThreadPool::GetParameters() { return m_parameters; }
BOOL CThreadPool::IsStopRequested() { return m_stopFlag.IsSet() ? TRUE : FALSE; }

bool CThreadPool::IsStarted() {
    CLockGuard guard(m_poolLock);
    return m_bStarted;
}

SIZE_T CThreadPool::GetThreadCount() {
    CLockGuard guard(m_poolLock);
    return m_nThreadCount;
}

bool CThreadPool::IsOwnWorkerThread() const { return t_pWorkerOf == this; }

CThreadPoolThread* CThreadPool::CreatePoolThread() {
    CExceptionInfo info;
    try {
        return new CThreadPoolThread();
    }
    DV_CATCH_ALLOC_ATL(info)
    return nullptr;
}

bool CThreadPool::IsCallingWorker(CThreadPoolThread* worker) {
    return worker->GetThreadId() == ::GetCurrentThreadId() && worker->IsRunning();
}

CThreadPoolThread* CThreadPool::FindCallingWorker(const CWorkers& workers) {
    for (CThreadPoolThread* worker : workers)
        if (IsCallingWorker(worker)) return worker;
    return nullptr;
}

bool CThreadPool::IsEnded(CThreadPoolThread* worker) { return !worker->IsRunning(); }

CThreadPoolThread* CThreadPool::FindEndedWorker(const CWorkers& workers) {
    for (CThreadPoolThread* worker : workers)
        if (IsEnded(worker)) return worker;
    return nullptr;
}

bool CThreadPool::StopAndDeleteWorker(CThreadPoolThread* worker, DWORD timeout) {
    // Waited for in slices: a worker that begins to delete the pool
    // meanwhile waits for this stop to end, and its own thread deletes it.
    worker->RequestStop();
    const DWORD start = ::GetTickCount();
    for (;;) {
        if (worker->m_nBusy.load() & kDeletingPool) return true;
        const DWORD spent = ::GetTickCount() - start;
        if (timeout != INFINITE && spent >= timeout) break;
        DWORD slice = kStopWaitSlice;
        if (timeout != INFINITE && timeout - spent < slice) slice = timeout - spent;
        if (worker->Wait(slice)) break;
    }
    // Ended by now, or past the time limit: Stop terminates it then.
    bool stopped = worker->Stop(0) != FALSE;
    if (!stopped) DV_TRACE_ERROR(MsgWorkerStopTimedOut, worker->GetThreadId(), timeout);
    delete worker;
    return stopped;
}

bool CThreadPool::StopAndDeleteWorkers(CWorkers& workers, DWORD timeout) {
    bool all = true;
    for (CThreadPoolThread* worker : workers)
        if (!StopAndDeleteWorker(worker, timeout)) all = false;
    workers.clear();
    return all;
}

void CThreadPool::RequestStopAll(CWorkers& workers) {
    for (CThreadPoolThread* worker : workers) worker->RequestStop();
}

bool CThreadPool::IsLeaving(CThreadPoolThread* worker) { return (worker->m_nBusy.load() & kLeaving) != 0; }

void CThreadPool::SetLeaving(CThreadPoolThread* worker, bool leaving) {
    if (leaving)
        worker->m_nBusy.fetch_or(kLeaving);
    else
        worker->m_nBusy.fetch_and(~kLeaving);
}

bool CThreadPool::AddThread() {
    CThreadPoolThread* worker = FindEndedWorker(m_workers);
    const bool isNew = worker == nullptr;
    if (isNew) {
        worker = CreatePoolThread();
        if (!worker) {
            DV_TRACE_ERROR(MsgCreateWorkerFailed);
            return false;
        }
        // Room first: a worker that runs and then cannot be kept would have
        // to be stopped here, under the pool lock that ending workers take.
        CExceptionInfo info;
        try {
            if (m_workers.size() == m_workers.capacity()) m_workers.reserve(m_workers.size() * 2 + 4);
        }
        DV_CATCH_ALLOC_ATL(info)
        if (info.HasException()) {
            delete worker;
            return false;
        }
    }
    worker->GetParameters() = m_parameters;
    // The pool owns its workers and deletes them in Stop; a worker that
    // deleted itself would leave a dangling pointer behind.
    worker->GetParameters().m_bAutoDelete = FALSE;
    if (!worker->Start(this)) {
        DV_TRACE_ERROR(MsgStartWorkerFailed, (ULONGLONG)m_workers.size());
        if (isNew) delete worker;
        return false;
    }
    if (isNew) m_workers.push_back(worker);
    return true;
}

bool CThreadPool::ApplyThreadCount(int count) {
    if (count < 0) {
        DV_TRACE_ERROR(MsgNegativeCount, count);
        return false;
    }
    CLockGuard guard(m_poolLock);
    int delta = count - static_cast<int>(m_nThreadCount);
    if (delta > 0) {
        for (; delta > 0; --delta) {
            if (!AddThread()) {
                DV_TRACE_ERROR(MsgGrowFailed, count, (ULONGLONG)m_nThreadCount);
                return false;
            }
            ++m_nThreadCount;
        }
        return true;
    }
    // Idle workers go first; busy ones only when the idle are not enough.
    for (int pass = 0; pass < 2 && delta < 0; ++pass) {
        for (CThreadPoolThread* worker : m_workers) {
            if (delta == 0) break;
            if (!worker->IsRunning() || worker->IsStopRequested()) continue;
            if (pass == 0 && worker->IsBusy()) continue;
            // Marked before the stop request: a busy worker then takes no
            // more work once its current piece is done.
            SetLeaving(worker, true);
            worker->RequestStop();
            ++delta;
            --m_nThreadCount;
        }
    }
    return true;
}

bool CThreadPool::SetThreadCount(int count) {
    CLockGuard guard(m_poolLock);
    if (!m_bStarted) {
        DV_TRACE_ERROR(MsgNotStarted, count);
        return false;
    }
    return ApplyThreadCount(count);
}

bool CThreadPool::Start(int count) {
    // Stopping the pool from a worker would wait for that worker.
    if (IsOwnWorkerThread()) {
        DV_TRACE_ERROR(MsgStartFromWorker);
        return false;
    }
    if (count < 0) {
        DV_TRACE_ERROR(MsgNegativeCount, count);
        return false;
    }
    CLockGuard stopGuard(m_stopLock);
    Stop(INFINITE);
    {
        CLockGuard poolGuard(m_poolLock);
        m_stopFlag = false;
        if (ApplyThreadCount(count)) {
            m_bStarted = true;
            return true;
        }
    }
    DV_TRACE_ERROR(MsgStartFailed, count);
    Stop(INFINITE);
    return false;
}

void CThreadPool::RequestStop() {
    // Under the pool lock, so that an AddTask of a subclass that found the
    // pool started has queued its work before any worker sees the flag.
    CLockGuard guard(m_poolLock);
    m_stopFlag = true;
    m_bStarted = false;
    RequestStopAll(m_workers);
}

bool CThreadPool::Stop(DWORD timeout) {
    if (IsOwnWorkerThread()) {
        RequestStop();
        DV_TRACE_ERROR(MsgStopFromWorker, ::GetCurrentThreadId());
        return false;
    }
    // Under the loader lock no worker can end: an unbounded wait there
    // would never return.
    const bool underLoaderLock = detail::IsLoaderLockHeld();
    if (underLoaderLock && timeout == INFINITE) {
        DV_TRACE_ERROR(MsgStopUnderLoaderLock, (ULONG)LoaderLockGrace);
        timeout = LoaderLockGrace;
    }
    CLockGuard stopGuard(m_stopLock);
    RequestStop();
    CWorkers workers;
    {
        CLockGuard poolGuard(m_poolLock);
        if (FindCallingWorker(m_workers)) {
            DV_TRACE_ERROR(MsgStopFromWorker, ::GetCurrentThreadId());
            return false;
        }
        workers.swap(m_workers);
        m_nThreadCount = 0;
    }
    // Workers take the pool lock while they end; it is free by now.
    bool all = underLoaderLock ? StopWorkers(workers, timeout) : StopAndDeleteWorkers(workers, timeout);
    if (!all) DV_TRACE_ERROR(MsgStopTimedOut, timeout);
    return all;
}

bool CThreadPool::StopWorkers(CWorkers& workers, DWORD timeout) {
    // One time limit for them all: they were all asked at once.
    const DWORD start = ::GetTickCount();
    bool all = true;
    for (CThreadPoolThread* worker : workers) {
        const DWORD spent = ::GetTickCount() - start;
        if (!StopAndDeleteWorker(worker, spent < timeout ? timeout - spent : 0)) all = false;
    }
    workers.clear();
    return all;
}

// ------------------------------------------------------ CThreadPoolStopGuard

DV_IMPLEMENT_ALLOCATORS(CThreadPoolStopGuard)

CThreadPoolStopGuard::CThreadPoolStopGuard(CThreadPool* pool, DWORD timeout) : m_pPool(pool), m_dwTimeout(timeout) {}

CThreadPoolStopGuard::~CThreadPoolStopGuard() {
    if (!m_pPool || !m_pPool->IsStarted()) return;
    if (!m_pPool->IsStopRequested()) m_pPool->RequestStop();
    m_pPool->Stop(m_dwTimeout);
}

} // namespace dvLib
