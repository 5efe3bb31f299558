// The waitable timer as a host uses it: due times, the arming forms against
// the timer's own signal, refusals without a timer, and the tolerable delay's
// lifetime. Which system function arms a timer with a delay is witnessed from
// outside, through Wine's own trace (probe_waitable_timer.cpp).
#include "dvWaitableTimer.h"
#include <gtest/gtest.h>

using dvLib::CWaitableTimer;

namespace {

DWORD Elapsed(DWORD since) { return GetTickCount() - since; }

bool IsSignalled(CWaitableTimer& timer, DWORD timeout = 0) {
    return WaitForSingleObject(timer.GetHandle(), timeout) == WAIT_OBJECT_0;
}

TEST(WaitableTimer, MillisecondsBecomeNegativeDueTimesWithoutSignExtension) {
    const struct {
        DWORD milliseconds;
        LONGLONG due;
    } cases[] = {{0, 0}, {1, -10000}, {250, -2500000}, {0xFFFFFFFF, -42949672950000LL}};
    CWaitableTimer timer;
    for (const auto& c : cases) {
        LARGE_INTEGER due;
        due.QuadPart = 12345;
        EXPECT_TRUE(timer.MillisecondsToDueTime(c.milliseconds, &due));
        EXPECT_EQ(c.due, due.QuadPart) << c.milliseconds;
    }
    // Neither conversion needs a timer.
    EXPECT_FALSE(timer.IsCreated());
}

TEST(WaitableTimer, EveryArmingFormSignalsTheTimer) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER soon = {{now.dwLowDateTime, now.dwHighDateTime}};
    soon.QuadPart += 100 * 10000;  // 100 ms
    const FILETIME soonFile = {soon.LowPart, soon.HighPart};
    SYSTEMTIME soonSystem;
    ASSERT_TRUE(FileTimeToSystemTime(&soonFile, &soonSystem));

    CWaitableTimer timer;
    ASSERT_TRUE(timer.Create(true));
    ASSERT_TRUE(timer.IsCreated());
    EXPECT_FALSE(IsSignalled(timer)) << "a new timer is unarmed";

    // 0 is a time already past: signalled at once.
    ASSERT_TRUE(timer.SetRelative(0));
    EXPECT_TRUE(IsSignalled(timer, 1000));

    ASSERT_TRUE(timer.SetRelative(100));
    EXPECT_FALSE(IsSignalled(timer)) << "arming again resets a manual-reset timer";
    EXPECT_TRUE(IsSignalled(timer, 5000));
    EXPECT_TRUE(IsSignalled(timer)) << "a manual-reset timer stays signalled";

    ASSERT_TRUE(timer.SetAbsolute(soonFile));
    EXPECT_TRUE(IsSignalled(timer, 5000));
    // The SYSTEMTIME is UTC: converted back from the same instant it is past
    // by now, not an hour-sized local offset away.
    ASSERT_TRUE(timer.SetAbsolute(soonSystem));
    EXPECT_TRUE(IsSignalled(timer, 5000));

    ASSERT_TRUE(timer.SetRelative(60000));
    ASSERT_TRUE(timer.Cancel());
    EXPECT_FALSE(IsSignalled(timer, 200)) << "a cancelled timer does not fire";
}

TEST(WaitableTimer, AutoResetPeriodFiresEveryPeriod) {
    CWaitableTimer timer;
    ASSERT_TRUE(timer.Create(false));
    const DWORD start = GetTickCount();
    ASSERT_TRUE(timer.SetPeriodic(50));
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(IsSignalled(timer, 2000)) << "expiry " << i;
    // Six periods of 50 ms; the system may add its tick to each.
    const DWORD elapsed = Elapsed(start);
    EXPECT_GE(elapsed, 250u);
    EXPECT_LT(elapsed, 3000u);
    EXPECT_TRUE(timer.Cancel());
    // An expiry that came between the last wait and the cancel stays
    // signalled (cancelling does not reset it); after it, nothing more.
    IsSignalled(timer, 0);
    EXPECT_FALSE(IsSignalled(timer, 150));
}

// A period is a LONG of milliseconds: one of 2^31 ms or more has no such
// form and is refused, the timer left as it was armed.
TEST(WaitableTimer, APeriodTooLongForTheSystemIsRefusedAndTheArmingStays) {
    CWaitableTimer timer;
    ASSERT_TRUE(timer.Create(true));
    for (DWORD period : {0x80000000ul, 0xFFFFFFFFul}) {
        SCOPED_TRACE(period);
        ASSERT_TRUE(timer.SetRelative(0));
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(timer.GetHandle(), 5000));
        SetLastError(0);
        EXPECT_FALSE(timer.SetPeriodic(period));
        EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(timer.GetHandle(), 0)) << "the earlier arming was replaced";
    }
    EXPECT_TRUE(timer.SetPeriodic(0x7FFFFFFF));
    EXPECT_EQ(DWORD(WAIT_TIMEOUT), WaitForSingleObject(timer.GetHandle(), 0));
}

TEST(WaitableTimer, WithoutATimerSettersFailAndCancelAndCloseSucceed) {
    CWaitableTimer timer;
    LARGE_INTEGER due;
    due.QuadPart = -10000;
    FILETIME file = {1, 0};
    SYSTEMTIME system = {2024, 1, 1, 1, 0, 0, 0, 0};
    EXPECT_FALSE(timer.Set(&due, 0));
    EXPECT_FALSE(timer.SetRelative(1));
    EXPECT_FALSE(timer.SetPeriodic(250));
    EXPECT_FALSE(timer.SetAbsolute(file));
    EXPECT_FALSE(timer.SetAbsolute(system));
    EXPECT_FALSE(timer.SetTolerableDelay(500));
    EXPECT_EQ(0u, timer.GetTolerableDelay());
    EXPECT_FALSE(timer.IsCreated()) << "no setter makes a timer";
    EXPECT_TRUE(timer.Cancel());
    EXPECT_TRUE(timer.Close());
    EXPECT_FALSE(timer.GetHandle().IsValid());
}

TEST(WaitableTimer, UnconvertibleSystemTimeLeavesTheArmedTimerArmed) {
    CWaitableTimer timer;
    ASSERT_TRUE(timer.Create(true));
    ASSERT_TRUE(timer.SetRelative(150));
    SYSTEMTIME month13 = {2024, 13, 0, 1, 0, 0, 0, 0};
    FILETIME unused;
    EXPECT_FALSE(timer.SystemTimeToDueTime(&month13, &unused));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(timer.SetAbsolute(month13));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(IsSignalled(timer)) << "not re-armed to a past time";
    EXPECT_TRUE(IsSignalled(timer, 5000)) << "the earlier arming still fires";
}

TEST(WaitableTimer, CreateAndCloseResetTheTolerableDelay) {
    CWaitableTimer timer;
    ASSERT_TRUE(timer.Create(false));
    ASSERT_TRUE(timer.SetTolerableDelay(500));
    EXPECT_EQ(500u, timer.GetTolerableDelay());
    ASSERT_TRUE(timer.Create(true));
    EXPECT_EQ(0u, timer.GetTolerableDelay());

    ASSERT_TRUE(timer.SetTolerableDelay(500));
    // A timer with a delay still fires.
    ASSERT_TRUE(timer.SetRelative(0));
    EXPECT_TRUE(IsSignalled(timer, 1000));
    EXPECT_TRUE(timer.Close());
    EXPECT_FALSE(timer.IsCreated());
    EXPECT_EQ(0u, timer.GetTolerableDelay());
    EXPECT_FALSE(timer.SetTolerableDelay(500)) << "closed: nothing to keep the delay for";
}

TEST(WaitableTimer, CloseCancelsAnArmedTimerForItsWaiters) {
    CWaitableTimer timer;
    ASSERT_TRUE(timer.Create(true));
    ASSERT_TRUE(timer.SetRelative(100));
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), timer.GetHandle(), GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    EXPECT_TRUE(timer.Close());
    EXPECT_EQ(DWORD(WAIT_TIMEOUT), WaitForSingleObject(copy, 300)) << "the timer was cancelled before closing";
    CloseHandle(copy);
}

} // namespace
