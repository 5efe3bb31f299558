#include "dvRegisteredWait.h"
#include "dvRegisteredWaitInternal.h"
#include "dvTraceProvider.h"
#include <atomic>

// {9b2d6e41-7c08-4f3a-b5d1-62e8a0c4f717}
DV_TRACE_UNIT(0x9b2d6e41, 0x7c08, 0x4f3a, 0xb5, 0xd1, 0x62, 0xe8, 0xa0, 0xc4, 0xf7, 0x17);

namespace dvLib {

namespace {

enum : USHORT {
    MsgStopEventFailed = 10,
    MsgNoStopEvent = 11,
    MsgRegisterFailed = 12,
    MsgReplacedRegistration = 13,
    MsgUnregisterFailed = 14,
    MsgNoContext = 15,
    MsgNothingRegistered = 16,
    MsgTimerNotCreated = 17,
    MsgTimerNotRegistered = 18,
    MsgQueueEventFailed = 19,
    MsgTaskWaitNotRegistered = 20,
    MsgBatchSignalFailed = 21,
    MsgBatchTaskRefused = 22,
    MsgOwnCallback = 23,
};

const CRegisteredWaitCalls kSystemCalls = {&::RegisterWaitForSingleObject};
std::atomic<const CRegisteredWaitCalls*> g_calls{&kSystemCalls};

// The wait whose OnWait runs on this thread. Removing a registration waits
// for its running callbacks, so from one of them it would wait for itself.
thread_local const CRegisteredWait* t_pCallbackOf = nullptr;

// Refuses a call that would wait for the callback it is made from: false,
// with ERROR_POSSIBLE_DEADLOCK for the thread.
bool RefusedOnOwnCallback(const CRegisteredWait* self, int call) {
    if (t_pCallbackOf != self) return false;
    DV_TRACE_ERROR(MsgOwnCallback, call);
    ::SetLastError(ERROR_POSSIBLE_DEADLOCK);
    return true;
}

HANDLE ExchangeWait(HANDLE volatile* slot, HANDLE next) {
    return ::InterlockedExchangePointer(const_cast<void* volatile*>(slot), next);
}

} // namespace

const CRegisteredWaitCalls* SetRegisteredWaitCallsStandIn(const CRegisteredWaitCalls* standIn) {
    return g_calls.exchange(standIn ? standIn : &kSystemCalls);
}

// ---------------------------------------------------------------- CRegisteredWait

DV_IMPLEMENT_ALLOCATORS(CRegisteredWait)

CRegisteredWait::CRegisteredWait() : m_dwLastError(0), m_hWait(nullptr) {
    if (!m_stopEvent.Create(nullptr, TRUE, FALSE)) {
        m_dwLastError = ::GetLastError();
        DV_TRACE_ERROR(MsgStopEventFailed, m_dwLastError);
    }
}

CRegisteredWait::~CRegisteredWait() { Unregister(); }

bool CRegisteredWait::Register(HANDLE object, DWORD milliseconds, DWORD flags) {
    if (!m_stopEvent.IsValid()) {
        DV_TRACE_ERROR(MsgNoStopEvent, m_dwLastError);
        ::SetLastError(m_dwLastError);
        return false;
    }
    if (m_hWait && RefusedOnOwnCallback(this, 1)) {
        m_dwLastError = ERROR_POSSIBLE_DEADLOCK;
        return false;
    }
    m_stopEvent.Reset();
    HANDLE wait = nullptr;
    if (!g_calls.load()->RegisterWaitForSingleObject(&wait, object, &WaitCallback, this, milliseconds, flags)) {
        m_dwLastError = ::GetLastError();
        DV_TRACE_ERROR(MsgRegisterFailed, object, milliseconds, flags, m_dwLastError);
        // Callers that report the failure read it from the thread too.
        ::SetLastError(m_dwLastError);
        return false;
    }
    if (HANDLE earlier = ExchangeWait(&m_hWait, wait)) {
        DV_TRACE_INFO(MsgReplacedRegistration, earlier);
        UnregisterWaitHandle(earlier);
    }
    m_dwLastError = 0;
    return true;
}

bool CRegisteredWait::Unregister() {
    if (RefusedOnOwnCallback(this, 2)) return false;
    // First, so that a callback waiting on it gives up before we wait for it.
    m_stopEvent.Set();
    HANDLE wait = ExchangeWait(&m_hWait, nullptr);
    if (!wait) {
        DV_TRACE_INFO(MsgNothingRegistered);
        return false;
    }
    return UnregisterWaitHandle(wait);
}

bool CRegisteredWait::IsRegistered() const { return m_hWait != nullptr; }

DWORD CRegisteredWait::GetLastError() const { return m_dwLastError; }

bool CRegisteredWait::UnregisterWaitHandle(HANDLE wait) {
    if (!wait) return false;
    if (::UnregisterWaitEx(wait, INVALID_HANDLE_VALUE)) return true;
    const DWORD error = ::GetLastError();
    DV_TRACE_ERROR(MsgUnregisterFailed, wait, error);
    ::SetLastError(error);
    return false;
}

void CALLBACK CRegisteredWait::WaitCallback(void* context, BOOLEAN timerOrWaitFired) {
    auto* self = static_cast<CRegisteredWait*>(context);
    if (!self) {
        DV_TRACE_ERROR(MsgNoContext);
        return;
    }
    // The pool says TRUE for a time-out; OnWait is told whether the object
    // was signalled.
    const CRegisteredWait* outer = t_pCallbackOf;
    t_pCallbackOf = self;
    self->OnWait(self->m_stopEvent.GetHandle(), !timerOrWaitFired);
    t_pCallbackOf = outer;
}

// ---------------------------------------------------------------- CRegisteredTaskWait

DV_IMPLEMENT_ALLOCATORS(CRegisteredTaskWait)

CRegisteredTaskWait::CRegisteredTaskWait() {}

CRegisteredTaskWait::~CRegisteredTaskWait() {
    // A callback still draining would reach a queue and an event that are
    // about to go.
    if (IsRegistered()) Unregister();
}

bool CRegisteredTaskWait::Register(DWORD flags) {
    if (!m_queueEvent.IsValid() && !m_queueEvent.Create(nullptr, FALSE, FALSE)) {
        m_dwLastError = ::GetLastError();
        DV_TRACE_ERROR(MsgQueueEventFailed, m_dwLastError);
        ::SetLastError(m_dwLastError);
        return false;
    }
    if (!CRegisteredWait::Register(m_queueEvent.GetHandle(), INFINITE, flags)) return false;
    // Removing a registration drops a callback that its wait had already
    // started for, and with it the wake-up it took from the queue event:
    // the tasks it was for would sit until the next signal, and in a batch,
    // whose next signal waits for that very wake-up, for ever. One wake-up
    // of our own, once the earlier registration is gone, runs them (the
    // event itself: the batch's Signal does nothing).
    m_queueEvent.Set();
    return true;
}

bool CRegisteredTaskWait::AddTask(ITask* task, HANDLE completionEvent, bool autoDelete) {
    if (!IsRegistered()) {
        DV_TRACE_ERROR(MsgTaskWaitNotRegistered, m_dwLastError);
        return false;
    }
    return CTaskScheduler::AddTask(task, completionEvent, autoDelete);
}

void CRegisteredTaskWait::Signal() { m_queueEvent.Set(); }

void CRegisteredTaskWait::OnWait(HANDLE stopEvent, bool) {
    CTaskEntry entry;
    while (GetNextTask(entry)) ExecuteTask(stopEvent, entry);
}

// ---------------------------------------------------------------- CRegisteredBatchTaskWait

DV_IMPLEMENT_ALLOCATORS(CRegisteredBatchTaskWait)

CRegisteredBatchTaskWait::CRegisteredBatchTaskWait() : m_bPending(false) {}

CRegisteredBatchTaskWait::~CRegisteredBatchTaskWait() {
    if (IsRegistered()) Unregister();
}

bool CRegisteredBatchTaskWait::AddTask(ITask* task, HANDLE completionEvent, bool autoDelete) {
    // The scheduler takes this lock again inside: it is recursive.
    CScopedLock lock(&m_queueLock, INFINITE, FALSE);
    if (!m_bPending) {
        if (!m_queueEvent.Set()) {
            const DWORD error = ::GetLastError();
            DV_TRACE_ERROR(MsgBatchSignalFailed, error);
            return false;
        }
        m_bPending = true;
    }
    // A refusal leaves the flag set: so is the event, and the OnWait it
    // brings clears the flag once it has found the queue empty.
    if (!CRegisteredTaskWait::AddTask(task, completionEvent, autoDelete)) {
        DV_TRACE_ERROR(MsgBatchTaskRefused);
        return false;
    }
    return true;
}

void CRegisteredBatchTaskWait::Signal() {}

void CRegisteredBatchTaskWait::OnWait(HANDLE stopEvent, bool) {
    CScopedLock lock(&m_queueLock, INFINITE, FALSE);
    CTaskEntry entry;
    while (GetNextTask(entry)) {
        // Tasks run without the lock, so that they can add further tasks.
        lock.Unlock();
        ExecuteTask(stopEvent, entry);
        lock.Lock(INFINITE, FALSE);
    }
    // Found empty under the lock: the next AddTask sets the event again.
    m_bPending = false;
}

// ---------------------------------------------------------------- CRegisteredTimerWait

DV_IMPLEMENT_ALLOCATORS(CRegisteredTimerWait)

CRegisteredTimerWait::CRegisteredTimerWait() {}

CRegisteredTimerWait::~CRegisteredTimerWait() { Stop(); }

bool CRegisteredTimerWait::Register(DWORD flags) {
    if (!Stop()) return false;
    if (!Create(false)) {
        const DWORD error = ::GetLastError();
        DV_TRACE_ERROR(MsgTimerNotCreated, error);
        ::SetLastError(error);
        return false;
    }
    if (!CRegisteredWait::Register(GetHandle(), INFINITE, flags)) {
        const DWORD error = ::GetLastError();
        DV_TRACE_ERROR(MsgTimerNotRegistered, error);
        ::SetLastError(error);
        return false;
    }
    return true;
}

bool CRegisteredTimerWait::Stop() {
    // The timer stays with the registration that its own callback keeps.
    if (RefusedOnOwnCallback(this, 3)) return false;
    Cancel();
    Unregister();
    Close();
    return true;
}

} // namespace dvLib
