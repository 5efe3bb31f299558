// Waits that the system thread pool performs on the library's behalf: it
// calls the object's OnWait on one of its threads whenever the waited object
// is signalled or the wait's time-out elapses, without a thread of our own.
//
// Unregister, a Register that replaces a registration, Stop and the
// destructors block until every running callback of the old registration has
// returned. They set the stop event first, so that a callback that waits on
// it ends early. From the object's own OnWait they would wait for
// themselves: Unregister, Register and Stop called there are refused (false,
// ERROR_POSSIBLE_DEADLOCK for the thread, the registration kept); the
// destructors must not run there.
//
// The library does not serialise callbacks: with the flags a caller passes,
// the pool may run several OnWait calls of one object at once.
#pragma once
#include "dvKernelSync.h"
#include "dvTaskScheduler.h"
#include "dvWaitableTimer.h"

namespace dvLib {

class CRegisteredWait {
    DV_DECLARE_ALLOCATORS();

public:
    CRegisteredWait();
    // Unregisters. By then a subclass's part is gone, so a subclass that can
    // still be called back unregisters in its own destructor.
    virtual ~CRegisteredWait();

    // Registers a wait on object with RegisterWaitForSingleObject: each wait
    // times out after milliseconds (INFINITE for none); flags are the WT_
    // flags, passed through. Replaces an earlier registration once the new
    // one is in force: between the two, a callback of each may run. A
    // failure keeps the earlier registration.
    bool Register(HANDLE object, DWORD milliseconds, DWORD flags);
    // Sets the stop event, then removes the registration once its running
    // callbacks have returned. False when nothing was registered.
    bool Unregister();
    bool IsRegistered() const;
    // The Win32 error of the last failed registration (0 after a successful
    // one), or of the stop event's creation.
    DWORD GetLastError() const;

    // Runs on a thread of the system thread pool. signalled is true when
    // the object was signalled, false when the wait timed out; stopEvent is
    // set once the registration is being removed.
    virtual void OnWait(HANDLE stopEvent, bool signalled) = 0;

protected:
    // UnregisterWaitEx that returns once every callback of the wait has
    // finished; false for a null handle.
    static bool UnregisterWaitHandle(HANDLE wait);
    static void CALLBACK WaitCallback(void* context, BOOLEAN timerOrWaitFired);

    CEvent m_stopEvent;
    DWORD m_dwLastError;

private:
    CRegisteredWait(const CRegisteredWait&) = delete;
    CRegisteredWait& operator=(const CRegisteredWait&) = delete;

    // Changed only by atomic exchange: a concurrent Register and Unregister
    // each remove exactly the registrations they took.
    HANDLE volatile m_hWait;
};

// A task queue served by the system thread pool: every added task sets an
// auto-reset queue event on which the object waits, and OnWait runs what is
// queued. Tasks are taken only while registered. Tasks still queued when the
// wait is unregistered stay queued and run after the next Register; those
// handed over for deletion and still queued at destruction are deleted
// without running.
//
// With the flags a caller passes, the pool may run several OnWait calls at
// once, so tasks may run side by side and out of order; the batch variant
// below runs them one after another.
class CRegisteredTaskWait : public CRegisteredWait, public CTaskScheduler {
    DV_DECLARE_ALLOCATORS();

public:
    CRegisteredTaskWait();
    // Unregisters (waiting for a running OnWait) before the queue goes.
    virtual ~CRegisteredTaskWait();

    // Makes the queue event on first use and registers an INFINITE wait on
    // it with flags. Wakes the queue once, so that tasks that were left
    // queued, or whose wake-up went with a replaced or removed registration,
    // run at once.
    bool Register(DWORD flags);
    // Refused while not registered: the task stays the caller's.
    virtual bool AddTask(ITask* task, HANDLE completionEvent = nullptr, bool autoDelete = false) override;
    // Runs queued tasks until the queue is empty, each with stopEvent.
    virtual void OnWait(HANDLE stopEvent, bool signalled) override;

protected:
    // Sets the queue event.
    virtual void Signal() override;

    CEvent m_queueEvent;

private:
    CRegisteredTaskWait(const CRegisteredTaskWait&) = delete;
    CRegisteredTaskWait& operator=(const CRegisteredTaskWait&) = delete;
};

// A task wait that sets its queue event once per batch (when the queue goes
// from idle to pending) and drains the whole batch under one wake-up, in
// arrival order.
class CRegisteredBatchTaskWait : public CRegisteredTaskWait {
    DV_DECLARE_ALLOCATORS();

public:
    CRegisteredBatchTaskWait();
    virtual ~CRegisteredBatchTaskWait();

    virtual bool AddTask(ITask* task, HANDLE completionEvent = nullptr, bool autoDelete = false) override;
    virtual void OnWait(HANDLE stopEvent, bool signalled) override;

protected:
    // Nothing: AddTask sets the event itself, once per batch.
    virtual void Signal() override;

    // Under the queue lock: the queue event was set and no OnWait has found
    // the queue empty since.
    bool m_bPending;

private:
    CRegisteredBatchTaskWait(const CRegisteredBatchTaskWait&) = delete;
    CRegisteredBatchTaskWait& operator=(const CRegisteredBatchTaskWait&) = delete;
};

// A wait on its own auto-reset timer: OnWait runs each time the timer is
// armed (through the timer's setters) and expires. OnWait stays abstract.
class CRegisteredTimerWait : public CRegisteredWait, public CWaitableTimer {
    DV_DECLARE_ALLOCATORS();

public:
    CRegisteredTimerWait();
    // Stops.
    virtual ~CRegisteredTimerWait();

    // Stops any earlier run, makes a fresh timer and registers an INFINITE
    // wait on it with flags. The timer is left unarmed.
    bool Register(DWORD flags);
    // Cancels the timer, unregisters (waiting for a running callback) and
    // closes the timer. True, but for a call from the object's own OnWait.
    bool Stop();

private:
    CRegisteredTimerWait(const CRegisteredTimerWait&) = delete;
    CRegisteredTimerWait& operator=(const CRegisteredTimerWait&) = delete;
};

} // namespace dvLib
