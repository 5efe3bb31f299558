// Registered waits as a host uses them: callbacks on the system thread pool
// for signals and time-outs, replacing and removing registrations, the stop
// event a running callback watches, and the timer wait that stays silent
// until its timer is armed.
//
// Wine calls a wait with a finite time-out back for its first time-out and
// then never again, so the time-out rule is checked on the first callback of
// each registration; the test of repeated time-outs skips under Wine.
#include "dvRegisteredWait.h"
#include "threads.h"
#include <gtest/gtest.h>
#include <atomic>
#include <mutex>
#include <vector>

using dvLib::CRegisteredTimerWait;
using dvLib::CRegisteredWait;
using testing_threads::Signal;
using testing_threads::WaitUntil;

namespace {

bool IsWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Counts its callbacks and remembers each one's signalled flag and stop
// event. A test can hold a callback inside OnWait until it lets it go.
class Recorder : public CRegisteredWait {
public:
    ~Recorder() override { Unregister(); }

    void OnWait(HANDLE stopEvent, bool signalled) override {
        {
            std::lock_guard<std::mutex> scope(m_lock);
            m_flags.push_back(signalled);
            m_stopEvents.push_back(stopEvent);
        }
        m_calls.fetch_add(1);
        if (m_hold) {
            entered.Set();
            m_sawStop = WaitForSingleObject(stopEvent, 10000) == WAIT_OBJECT_0;
            Sleep(m_extraMs);
            m_returned.store(true);
        }
    }

    int Calls() const { return m_calls.load(); }
    std::vector<bool> Flags() {
        std::lock_guard<std::mutex> scope(m_lock);
        return m_flags;
    }
    HANDLE StopEventSeen(size_t i) {
        std::lock_guard<std::mutex> scope(m_lock);
        return i < m_stopEvents.size() ? m_stopEvents[i] : nullptr;
    }
    HANDLE StopEvent() { return m_stopEvent.GetHandle(); }
    bool IsStopSet() { return WaitForSingleObject(StopEvent(), 0) == WAIT_OBJECT_0; }
    // Each callback then waits for the stop event and sleeps extraMs more.
    void HoldCallbacks(DWORD extraMs) {
        m_hold = true;
        m_extraMs = extraMs;
    }

    Signal entered;
    std::atomic<bool> m_returned{false};
    bool m_sawStop = false;

private:
    std::mutex m_lock;
    std::atomic<int> m_calls{0};
    std::vector<bool> m_flags;
    std::vector<HANDLE> m_stopEvents;
    bool m_hold = false;
    DWORD m_extraMs = 0;
};

struct AutoEvent {
    AutoEvent() : h(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~AutoEvent() { CloseHandle(h); }
    HANDLE h;
};

TEST(RegisteredWait, SignalsAndTimeOutsReachOnWaitWithTheirFlag) {
    Recorder wait;
    AutoEvent object;
    ASSERT_TRUE(wait.Register(object.h, INFINITE, 0));
    EXPECT_TRUE(wait.IsRegistered());
    EXPECT_EQ(0u, wait.GetLastError());
    // Every signal of an INFINITE wait is one callback.
    for (int i = 1; i <= 20; ++i) {
        SetEvent(object.h);
        ASSERT_TRUE(WaitUntil([&] { return wait.Calls() == i; }, 5000)) << "signal " << i;
    }
    EXPECT_EQ(std::vector<bool>(20, true), wait.Flags());
    EXPECT_EQ(wait.StopEvent(), wait.StopEventSeen(0));

    // A finite time-out with nothing signalled: the first callback says so.
    Recorder timed;
    ASSERT_TRUE(timed.Register(object.h, 50, WT_EXECUTEONLYONCE));
    ASSERT_TRUE(WaitUntil([&] { return timed.Calls() == 1; }, 5000));
    EXPECT_EQ(std::vector<bool>{false}, timed.Flags());
    // And a signal before the first time-out counts as a signal.
    Recorder early;
    AutoEvent own;
    ASSERT_TRUE(early.Register(own.h, 5000, WT_EXECUTEONLYONCE));
    SetEvent(own.h);
    ASSERT_TRUE(WaitUntil([&] { return early.Calls() == 1; }, 5000));
    EXPECT_EQ(std::vector<bool>{true}, early.Flags());
}

TEST(RegisteredWait, RepeatedTimeOutsEachCallBack) {
    if (IsWine()) GTEST_SKIP() << "Wine calls a finite wait back for its first time-out only";
    Recorder wait;
    AutoEvent object;
    ASSERT_TRUE(wait.Register(object.h, 30, 0));
    ASSERT_TRUE(WaitUntil([&] { return wait.Calls() >= 3; }, 5000));
    ASSERT_TRUE(wait.Unregister());
    for (bool flag : wait.Flags()) EXPECT_FALSE(flag);
}

TEST(RegisteredWait, RegisteringAgainReplacesTheRegistration) {
    Recorder wait;
    AutoEvent first, second;
    ASSERT_TRUE(wait.Register(first.h, INFINITE, 0));
    ASSERT_TRUE(wait.Register(second.h, INFINITE, 0));
    EXPECT_TRUE(wait.IsRegistered());
    SetEvent(first.h);
    Sleep(200);
    EXPECT_EQ(0, wait.Calls()) << "the first registration is gone";
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(first.h, 0)) << "nobody consumed the first object's signal";
    SetEvent(second.h);
    ASSERT_TRUE(WaitUntil([&] { return wait.Calls() == 1; }, 5000));
    Sleep(100);
    EXPECT_EQ(1, wait.Calls()) << "exactly one registration is left";

    EXPECT_TRUE(wait.Unregister());
    EXPECT_FALSE(wait.IsRegistered());
    SetEvent(second.h);
    Sleep(100);
    EXPECT_EQ(1, wait.Calls());
}

TEST(RegisteredWait, UnregisterWithoutRegistrationFailsAndStillSetsTheStopEvent) {
    Recorder wait;
    EXPECT_FALSE(wait.IsRegistered());
    EXPECT_FALSE(wait.IsStopSet());
    EXPECT_FALSE(wait.Unregister());
    EXPECT_TRUE(wait.IsStopSet());
    AutoEvent object;
    ASSERT_TRUE(wait.Register(object.h, INFINITE, 0));
    EXPECT_FALSE(wait.IsStopSet()) << "a registration starts with the stop event clear";
    ASSERT_TRUE(wait.Unregister());
    EXPECT_TRUE(wait.IsStopSet());
    EXPECT_FALSE(wait.Unregister()) << "already removed";
}

TEST(RegisteredWait, FailedRegistrationKeepsTheEarlierOneAndItsError) {
    if (IsWine()) GTEST_SKIP() << "Wine registers a wait on any handle value, even null";
    Recorder wait;
    AutoEvent object;
    ASSERT_TRUE(wait.Register(object.h, INFINITE, 0));
    EXPECT_FALSE(wait.Register(nullptr, INFINITE, 0));
    EXPECT_NE(0u, wait.GetLastError());
    EXPECT_EQ(wait.GetLastError(), GetLastError()) << "the failing call's error is left for the caller";
    EXPECT_TRUE(wait.IsRegistered());
    SetEvent(object.h);
    EXPECT_TRUE(WaitUntil([&] { return wait.Calls() == 1; }, 5000)) << "the earlier registration still calls back";
    ASSERT_TRUE(wait.Register(object.h, INFINITE, 0));
    EXPECT_EQ(0u, wait.GetLastError());
}

TEST(RegisteredWait, UnregisterSetsTheStopEventFirstAndWaitsForARunningCallback) {
    for (DWORD extraMs : {0u, 300u}) {
        SCOPED_TRACE(extraMs);
        Recorder wait;
        wait.HoldCallbacks(extraMs);
        AutoEvent object;
        ASSERT_TRUE(wait.Register(object.h, INFINITE, 0));
        SetEvent(object.h);
        ASSERT_TRUE(wait.entered.Wait(5000));
        const DWORD start = GetTickCount();
        EXPECT_TRUE(wait.Unregister());
        const DWORD elapsed = GetTickCount() - start;
        EXPECT_TRUE(wait.m_returned.load()) << "Unregister returned before the callback did";
        EXPECT_TRUE(wait.m_sawStop) << "the callback was not told to stop";
        // Told at once: far sooner than the callback's own 10 s limit.
        EXPECT_GE(elapsed + 20, extraMs);
        EXPECT_LT(elapsed, extraMs + 5000);
    }
}

// Counts timer expiries.
class TimerRecorder : public CRegisteredTimerWait {
public:
    ~TimerRecorder() override { Stop(); }
    void OnWait(HANDLE, bool signalled) override {
        if (signalled) m_calls.fetch_add(1);
    }
    int Calls() const { return m_calls.load(); }

private:
    std::atomic<int> m_calls{0};
};

TEST(RegisteredTimerWait, SilentUntilArmedThenEveryExpiryCallsBack) {
    TimerRecorder wait;
    ASSERT_TRUE(wait.Register(0));
    EXPECT_TRUE(wait.IsRegistered());
    EXPECT_TRUE(wait.IsCreated());
    Sleep(200);
    EXPECT_EQ(0, wait.Calls()) << "Register leaves the timer unarmed";

    ASSERT_TRUE(wait.SetRelative(0));
    ASSERT_TRUE(WaitUntil([&] { return wait.Calls() == 1; }, 5000));
    Sleep(150);
    EXPECT_EQ(1, wait.Calls()) << "one-shot";

    // An auto-reset timer with a period: one callback per expiry.
    ASSERT_TRUE(wait.SetPeriodic(50));
    ASSERT_TRUE(WaitUntil([&] { return wait.Calls() >= 6; }, 5000));

    EXPECT_TRUE(wait.Stop());
    EXPECT_FALSE(wait.IsRegistered());
    EXPECT_FALSE(wait.IsCreated());
    const int stopped = wait.Calls();
    Sleep(150);
    EXPECT_EQ(stopped, wait.Calls());
    EXPECT_TRUE(wait.Stop()) << "stopping a stopped wait";

    // A fresh run after Stop.
    ASSERT_TRUE(wait.Register(0));
    ASSERT_TRUE(wait.SetRelative(1));
    EXPECT_TRUE(WaitUntil([&] { return wait.Calls() == stopped + 1; }, 5000));
}

TEST(RegisteredTimerWait, RegisterAgainStartsOverWithAFreshUnarmedTimer) {
    TimerRecorder wait;
    ASSERT_TRUE(wait.Register(0));
    ASSERT_TRUE(wait.SetRelative(200));
    ASSERT_TRUE(wait.SetTolerableDelay(100));
    ASSERT_TRUE(wait.Register(0));
    EXPECT_EQ(0u, wait.GetTolerableDelay());
    Sleep(400);
    EXPECT_EQ(0, wait.Calls()) << "the earlier arming went with the earlier timer";
}

} // namespace
