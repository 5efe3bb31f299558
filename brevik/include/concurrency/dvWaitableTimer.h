// One unnamed Win32 waitable timer, armed at an absolute time, once after an
// interval or periodically. On Windows 7 and later a timer may be given a
// tolerable delay, so that the system can coalesce its expiry with other
// timers; it is then armed with SetWaitableTimerEx.
//
// Due times are in 100-nanosecond units, as the Win32 timer functions take
// them: positive is an absolute UTC time in FILETIME form, negative an
// interval from the moment of arming. Periods are milliseconds; 0 is one-shot.
//
// Which function arms a timer is a matter of the process, not of the
// object: once any timer has set a tolerable delay on Windows 7 or later,
// every timer of the process is armed through SetWaitableTimerEx, those
// without a delay of their own with a delay of 0.
//
// One owner drives an object at a time; any number of threads may wait on
// its handle. Operations never throw; failures are traced and answer false,
// with the failing call's Win32 error left for GetLastError.
#pragma once
#include "dvHandle.h"

namespace dvLib {

class CWaitableTimer {
    DV_DECLARE_ALLOCATORS();

public:
    CWaitableTimer();
    virtual ~CWaitableTimer();

    // Closes any timer held, then makes a new one: manual reset (it stays
    // signalled until armed again) or auto reset (one waiter is released per
    // expiry). The new timer is unarmed and its tolerable delay is 0.
    bool Create(bool manualReset);
    // Cancels and closes the timer; the tolerable delay becomes 0. Always true.
    bool Close();
    // True without a timer.
    bool Cancel();
    bool IsCreated() const;
    // Waiters take the raw handle from here.
    CHandle& GetHandle();

    bool Set(const LARGE_INTEGER* dueTime, LONG period);
    // The SYSTEMTIME is UTC. A time the system cannot convert leaves the
    // timer as it was.
    bool SetAbsolute(const SYSTEMTIME& time);
    bool SetAbsolute(const FILETIME& time);
    // One expiry after the interval; 0 signals the timer at once.
    bool SetRelative(DWORD milliseconds);
    // First expiry after one period, then every period. A period above
    // 0x7FFFFFFF ms is refused (ERROR_INVALID_PARAMETER), the timer left as
    // it was.
    bool SetPeriodic(DWORD period);

    // Neither touches the object.
    bool SystemTimeToDueTime(const SYSTEMTIME* time, FILETIME* dueTime);
    // The count is unsigned: 0xFFFFFFFF ms gives -42,949,672,950,000.
    bool MillisecondsToDueTime(DWORD milliseconds, LARGE_INTEGER* dueTime);

    // Needs a timer, and is lost again with it: set it after every Create.
    // Before Windows 7 the delay is only kept; from Windows 7 on the first
    // call loads the process's KERNEL32 binding, and fails when it cannot.
    bool SetTolerableDelay(ULONG milliseconds);
    ULONG GetTolerableDelay() const;

private:
    CWaitableTimer(const CWaitableTimer&) = delete;
    CWaitableTimer& operator=(const CWaitableTimer&) = delete;

    CHandle m_timer;
    ULONG m_ulTolerableDelay;
};

} // namespace dvLib
