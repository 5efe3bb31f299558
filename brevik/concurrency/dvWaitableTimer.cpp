#include "dvWaitableTimer.h"
#include "dvLockGuard.h"
#include "dvModule.h"
#include "dvOSInfo.h"
#include "dvSync.h"
#include "dvTraceProvider.h"
#include "dvWaitableTimerInternal.h"
#include <atomic>

// {5e1c0f7a-3b6d-4c21-9a8e-0d47b2f61c93}
DV_TRACE_UNIT(0x5e1c0f7a, 0x3b6d, 0x4c21, 0x9a, 0x8e, 0x0d, 0x47, 0xb2, 0xf6, 0x1c, 0x93);

namespace dvLib {

namespace {

enum : USHORT {
    MsgCreateFailed = 10,
    MsgCancelFailed = 11,
    MsgSetWithoutTimer = 12,
    MsgSetExFailed = 13,
    MsgSetFailed = 14,
    MsgTimeNotConverted = 15,
    MsgDelayWithoutTimer = 16,
    MsgBindingNotLoaded = 17,
    MsgPeriodTooLong = 18,
};

const CTimerCalls kSystemCalls = {&::CreateWaitableTimerW, &::SetWaitableTimer};
std::atomic<const CTimerCalls*> g_calls{&kSystemCalls};

// The KERNEL32 binding that every timer of the process arms through once it
// is loaded. Only SetTolerableDelay loads it, at most once: the flag is
// raised under the lock after the load, and read without it.
CKernel32Module g_binding;
CCriticalSection g_bindingLock;
volatile LONG g_bindingLoaded = 0;

bool IsBindingLoaded() { return ::InterlockedCompareExchange(&g_bindingLoaded, 0, 0) != 0; }

bool LoadSharedBinding() {
    if (IsBindingLoaded()) return true;
    CLockGuard guard(g_bindingLock);
    if (IsBindingLoaded()) return true;
    if (!g_binding.Load() && !g_binding.IsLoaded()) return false;
    ::InterlockedExchange(&g_bindingLoaded, 1);
    return true;
}

} // namespace

const CTimerCalls* SetTimerCallsStandIn(const CTimerCalls* standIn) {
    return g_calls.exchange(standIn ? standIn : &kSystemCalls);
}

DV_IMPLEMENT_ALLOCATORS(CWaitableTimer)

CWaitableTimer::CWaitableTimer() : m_ulTolerableDelay(0) {}

CWaitableTimer::~CWaitableTimer() { Close(); }

bool CWaitableTimer::Create(bool manualReset) {
    Close();
    HANDLE timer = g_calls.load()->CreateWaitableTimerW(nullptr, manualReset, nullptr);
    if (!IsHandle(timer)) {
        const DWORD error = ::GetLastError();
        DV_TRACE_ERROR(MsgCreateFailed, (ULONG)manualReset, error);
        ::SetLastError(error);
        return false;
    }
    m_timer.Attach(timer);
    return true;
}

bool CWaitableTimer::Close() {
    if (m_timer.IsValid()) {
        Cancel();
        m_timer.Close();
    }
    m_ulTolerableDelay = 0;
    return true;
}

bool CWaitableTimer::Cancel() {
    if (!m_timer.IsValid()) return true;
    if (::CancelWaitableTimer(m_timer)) return true;
    const DWORD error = ::GetLastError();
    DV_TRACE_ERROR(MsgCancelFailed, error);
    ::SetLastError(error);
    return false;
}

bool CWaitableTimer::IsCreated() const { return m_timer.IsValid() != FALSE; }

CHandle& CWaitableTimer::GetHandle() { return m_timer; }

bool CWaitableTimer::Set(const LARGE_INTEGER* dueTime, LONG period) {
    if (!m_timer.IsValid()) {
        DV_TRACE_ERROR(MsgSetWithoutTimer);
        ::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // A suspended system is not woken for the expiry (resume FALSE, no wake
    // context) on either path.
    auto setEx = IsBindingLoaded() ? g_binding.SetWaitableTimerEx : nullptr;
    if (setEx) {
        if (setEx(m_timer, dueTime, period, nullptr, nullptr, nullptr, m_ulTolerableDelay)) return true;
        const DWORD error = ::GetLastError();
        DV_TRACE_ERROR(MsgSetExFailed, dueTime ? dueTime->QuadPart : 0LL, period, m_ulTolerableDelay, error);
        ::SetLastError(error);
        return false;
    }
    if (g_calls.load()->SetWaitableTimer(m_timer, dueTime, period, nullptr, nullptr, FALSE)) return true;
    const DWORD error = ::GetLastError();
    DV_TRACE_ERROR(MsgSetFailed, dueTime ? dueTime->QuadPart : 0LL, period, error);
    ::SetLastError(error);
    return false;
}

bool CWaitableTimer::SetAbsolute(const SYSTEMTIME& time) {
    FILETIME due;
    if (!SystemTimeToDueTime(&time, &due)) return false;
    return SetAbsolute(due);
}

bool CWaitableTimer::SetAbsolute(const FILETIME& time) {
    LARGE_INTEGER due;
    due.LowPart = time.dwLowDateTime;
    due.HighPart = (LONG)time.dwHighDateTime;
    return Set(&due, 0);
}

bool CWaitableTimer::SetRelative(DWORD milliseconds) {
    LARGE_INTEGER due;
    MillisecondsToDueTime(milliseconds, &due);
    return Set(&due, 0);
}

bool CWaitableTimer::SetPeriodic(DWORD period) {
    // The system takes a period as a LONG: 2^31 ms and more would arrive
    // negative, and the timer would fire at some other rate or not at all.
    if (period > (DWORD)LONG_MAX) {
        DV_TRACE_ERROR(MsgPeriodTooLong, (ULONG)period);
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    LARGE_INTEGER due;
    MillisecondsToDueTime(period, &due);
    return Set(&due, (LONG)period);
}

bool CWaitableTimer::SystemTimeToDueTime(const SYSTEMTIME* time, FILETIME* dueTime) {
    // Taken as UTC: no local-time conversion.
    if (::SystemTimeToFileTime(time, dueTime)) return true;
    const DWORD error = ::GetLastError();
    DV_TRACE_ERROR(MsgTimeNotConverted, error);
    ::SetLastError(error);
    return false;
}

bool CWaitableTimer::MillisecondsToDueTime(DWORD milliseconds, LARGE_INTEGER* dueTime) {
    // Widened without sign extension, so that the longest intervals stay
    // intervals instead of turning into times in the past.
    dueTime->QuadPart = (LONGLONG)(ULONGLONG)milliseconds * -10000LL;
    return true;
}

bool CWaitableTimer::SetTolerableDelay(ULONG milliseconds) {
    if (!m_timer.IsValid()) {
        DV_TRACE_ERROR(MsgDelayWithoutTimer, milliseconds);
        ::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (COSInfo::IsWindows7(true) && !LoadSharedBinding()) {
        DV_TRACE_ERROR(MsgBindingNotLoaded, milliseconds);
        return false;
    }
    m_ulTolerableDelay = milliseconds;
    return true;
}

ULONG CWaitableTimer::GetTolerableDelay() const { return m_ulTolerableDelay; }

} // namespace dvLib
