// CThread as a host uses it: start-up results with and without waiting,
// the COM apartment the thread is in, suspended starts, stops that cooperate and stops that terminate, a second
// Create on a running object, calls made on the thread itself, the stop
// guard and the parameter record.
#include <gtest/gtest.h>
#include <objbase.h>
#include "dvThread.h"
#include "freed_mark.h"
#include "fresh_process.h"
#include "threads.h"
#include "trace_witness.h"

namespace {

using namespace dvLib;
using testing_threads::Signal;
using testing_threads::Thread;

DWORD ExitCodeOf(HANDLE thread) {
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    return code;
}

// A thread whose steps are counted and whose Run does what the test asks.
class ProbeThread : public CThread {
public:
    enum Mode {
        ReturnAtOnce,   // Run returns its exit code
        UntilStopped,   // Run waits for the stop request
        IgnoresStop,    // Run waits for `release` only
        CallsItself,    // Run calls Stop and Create on its own object
    };

    explicit ProbeThread(Mode mode = UntilStopped) : m_mode(mode) {}
    ~ProbeThread() {
        release.Set();
        Stop(INFINITE);
    }

    Mode m_mode;
    BOOL initResult = TRUE;
    volatile LONG inits = 0, runs = 0, exits = 0;
    BOOL stopFromItself = -1, createFromItself = -1;
    HRESULT apartmentQuery = E_PENDING;
    APTTYPE apartment = APTTYPE_CURRENT;
    APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
    Signal entered, release;
    static constexpr DWORD kExitCode = 7;

protected:
    BOOL InitInstance() override {
        InterlockedIncrement(&inits);
        apartmentQuery = CoGetApartmentType(&apartment, &qualifier);
        return initResult;
    }
    DWORD Run() override {
        InterlockedIncrement(&runs);
        entered.Set();
        switch (m_mode) {
        case UntilStopped: WaitForStopRequest(INFINITE); break;
        case IgnoresStop: release.Wait(INFINITE); break;
        case CallsItself:
            stopFromItself = Stop(INFINITE);
            createFromItself = Create();
            break;
        case ReturnAtOnce: break;
        }
        return kExitCode;
    }
    void ExitInstance() override { InterlockedIncrement(&exits); }
};

TEST(Thread, CreateAnswersTheStartUpResultOnlyWhenAskedToWait) {
    struct Case {
        BOOL waitForStart, initResult, win32Thread;
        BOOL created;
        DWORD exitCode;
        LONG runs;
    } cases[] = {
        {TRUE, TRUE, FALSE, TRUE, ProbeThread::kExitCode, 1},
        {TRUE, FALSE, FALSE, FALSE, CThread::ExitFailed, 0},
        {FALSE, FALSE, FALSE, TRUE, CThread::ExitFailed, 0},
        {TRUE, TRUE, TRUE, TRUE, ProbeThread::kExitCode, 1},
        {TRUE, FALSE, TRUE, FALSE, CThread::ExitFailed, 0},
        {FALSE, FALSE, TRUE, TRUE, CThread::ExitFailed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "wait " << c.waitForStart << " init " << c.initResult << " win32 "
                                        << c.win32Thread);
        ProbeThread thread(ProbeThread::ReturnAtOnce);
        thread.initResult = c.initResult;
        thread.GetParameters().m_bWaitForStart = c.waitForStart;
        thread.GetParameters().m_bUseWin32Thread = c.win32Thread;
        EXPECT_EQ(c.created, thread.Create());
        // Waiting means InitInstance has run by the time Create returns.
        if (c.waitForStart) {
            EXPECT_EQ(1, thread.inits);
        }
        EXPECT_NE(0u, thread.GetThreadId());
        ASSERT_TRUE(thread.Wait(10000));
        EXPECT_FALSE(thread.IsRunning());
        // An ended thread keeps its handle until Stop or the next Create.
        ASSERT_NE(nullptr, thread.GetHandle());
        EXPECT_EQ(c.exitCode, ExitCodeOf(thread.GetHandle()));
        EXPECT_EQ(1, thread.inits);
        EXPECT_EQ(c.runs, thread.runs);
        EXPECT_EQ(1, thread.exits);
        // A failed start asks the thread to stop.
        EXPECT_EQ(c.initResult ? FALSE : TRUE, thread.IsStopRequested());
        EXPECT_TRUE(thread.Stop(0));
        EXPECT_EQ(nullptr, thread.GetHandle());
    }
}

TEST(Thread, TheThreadRunsInTheApartmentAsked) {
    struct Case {
        LONG mode;
        BOOL created;
        HRESULT query;
        APTTYPE apartments[2]; // either is right
    } cases[] = {
        {0, TRUE, S_OK, {APTTYPE_MTA, APTTYPE_MTA}},
        {1, TRUE, S_OK, {APTTYPE_MTA, APTTYPE_MTA}},
        {2, TRUE, S_OK, {APTTYPE_STA, APTTYPE_MAINSTA}},
        {3, TRUE, CO_E_NOTINITIALIZED, {APTTYPE_CURRENT, APTTYPE_CURRENT}},
        // Not a mode: the thread ends before InitInstance.
        {4, FALSE, E_PENDING, {APTTYPE_CURRENT, APTTYPE_CURRENT}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ProbeThread thread(ProbeThread::ReturnAtOnce);
        thread.GetParameters().m_nComMode = c.mode;
        thread.GetParameters().m_bWaitForStart = TRUE;
        EXPECT_EQ(c.created, thread.Create());
        ASSERT_TRUE(thread.Wait(10000));
        EXPECT_EQ(c.query, thread.apartmentQuery);
        EXPECT_TRUE(thread.apartment == c.apartments[0] || thread.apartment == c.apartments[1]) << thread.apartment;
        EXPECT_EQ(c.created ? ProbeThread::kExitCode : CThread::ExitFailed, ExitCodeOf(thread.GetHandle()));
        EXPECT_EQ(c.created ? 1 : 0, thread.exits);
    }
}

TEST(Thread, ASuspendedStartRunsNothingUntilResumed) {
    ProbeThread thread(ProbeThread::UntilStopped);
    // Even a creator that asks to wait does not wait for a suspended thread.
    thread.GetParameters().m_bWaitForStart = TRUE;
    ASSERT_TRUE(thread.Create(nullptr, 0, CREATE_SUSPENDED));
    EXPECT_TRUE(thread.IsRunning());
    EXPECT_EQ(1u, thread.Suspend()); // it was suspended once already
    EXPECT_EQ(0, thread.inits);
    EXPECT_EQ(2u, thread.Resume());
    EXPECT_EQ(1u, thread.Resume());
    ASSERT_TRUE(thread.entered.Wait());
    EXPECT_EQ(1, thread.inits);
    EXPECT_TRUE(thread.Stop(INFINITE));
    EXPECT_EQ(1, thread.exits);
}

TEST(Thread, AThreadSuspendedThreeTimesStillEndsAfterRequestStop) {
    ProbeThread thread(ProbeThread::UntilStopped);
    ASSERT_TRUE(thread.Create());
    ASSERT_TRUE(thread.entered.Wait());
    EXPECT_EQ(0u, thread.Suspend());
    EXPECT_EQ(1u, thread.Suspend());
    EXPECT_EQ(2u, thread.Suspend());
    thread.RequestStop();
    ASSERT_TRUE(thread.Wait(10000));
    EXPECT_EQ(ProbeThread::kExitCode, ExitCodeOf(thread.GetHandle()));
}

// A thread may end on its own at any moment, so a stop request racing its
// end is ordinary: the request must not trace it as a caller's mistake.
TEST(Thread, AStopRequestRacingTheThreadsOwnEndTracesNoWarning) {
    testing_support::TraceWitness witness;
    for (int round = 0; round < 400; ++round) {
        ProbeThread thread(ProbeThread::ReturnAtOnce);
        ASSERT_TRUE(thread.Create());
        while (thread.IsRunning()) thread.RequestStop();
        thread.RequestStop();
    }
    for (const testing_support::TraceEvent& e : witness.Events())
        EXPECT_GT(e.level, 3) << "trace " << e.number << " at level " << (int)e.level;
}

TEST(Thread, StopWaitsForACooperatingThreadAndTerminatesABusyOne) {
    struct Case {
        ProbeThread::Mode mode;
        DWORD timeout;
        BOOL stopped;
        DWORD exitCode;
        LONG exits;
    } cases[] = {
        {ProbeThread::UntilStopped, INFINITE, TRUE, ProbeThread::kExitCode, 1},
        {ProbeThread::UntilStopped, 10000, TRUE, ProbeThread::kExitCode, 1},
        {ProbeThread::IgnoresStop, 0, FALSE, CThread::ExitFailed, 0},
        {ProbeThread::IgnoresStop, 20, FALSE, CThread::ExitFailed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " timeout " << c.timeout);
        ProbeThread thread(c.mode);
        ASSERT_TRUE(thread.Create());
        ASSERT_TRUE(thread.entered.Wait());
        // Stop closes the object's handle: keep one of our own.
        HANDLE copy = nullptr;
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), thread.GetHandle(), GetCurrentProcess(), &copy, 0, FALSE,
                                    DUPLICATE_SAME_ACCESS));
        EXPECT_EQ(c.stopped, thread.Stop(c.timeout));
        EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(copy, 0)); // ended when Stop returns
        EXPECT_EQ(c.exitCode, ExitCodeOf(copy));
        EXPECT_EQ(c.exits, thread.exits); // a terminated thread runs no ExitInstance
        EXPECT_FALSE(thread.IsRunning());
        EXPECT_EQ(nullptr, thread.GetHandle());
        CloseHandle(copy);
    }
}

TEST(Thread, CreateOnARunningObjectStopsTheFirstThread) {
    ProbeThread thread(ProbeThread::UntilStopped);
    ASSERT_TRUE(thread.Create());
    ASSERT_TRUE(thread.entered.Wait());
    HANDLE first = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), thread.GetHandle(), GetCurrentProcess(), &first, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    ResetEvent(thread.entered.h);
    ASSERT_TRUE(thread.Create());
    // The first thread ended on its stop request, not by termination.
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(first, 0));
    EXPECT_EQ(ProbeThread::kExitCode, ExitCodeOf(first));
    EXPECT_EQ(1, thread.exits);
    // The new thread runs with a clear stop flag.
    ASSERT_TRUE(thread.entered.Wait());
    EXPECT_TRUE(thread.IsRunning());
    EXPECT_FALSE(thread.IsStopRequested());
    EXPECT_EQ(2, thread.runs);
    EXPECT_TRUE(thread.Stop(INFINITE));
    CloseHandle(first);
}

TEST(Thread, StopAndCreateOnTheThreadItselfAreRefusedAtOnce) {
    ProbeThread thread(ProbeThread::CallsItself);
    ASSERT_TRUE(thread.Create());
    ASSERT_TRUE(thread.Wait(10000));
    EXPECT_FALSE(thread.stopFromItself);
    EXPECT_FALSE(thread.createFromItself);
    // Nothing was terminated and no second thread started.
    EXPECT_EQ(ProbeThread::kExitCode, ExitCodeOf(thread.GetHandle()));
    EXPECT_EQ(1, thread.runs);
    EXPECT_EQ(1, thread.exits);
}

TEST(Thread, AnObjectWithoutAThread) {
    ProbeThread thread;
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(0u, thread.GetThreadId());
    EXPECT_EQ(nullptr, thread.GetHandle());
    EXPECT_EQ(0xFFFFFFFFu, thread.Suspend());
    EXPECT_EQ(0xFFFFFFFFu, thread.Resume());
    EXPECT_TRUE(thread.Wait(0));
    EXPECT_TRUE(thread.Stop(0));
    EXPECT_FALSE(thread.WaitForStopRequest(0));
    thread.RequestStop(); // only sets the flag
    EXPECT_TRUE(thread.IsStopRequested());
    EXPECT_TRUE(thread.WaitForStopRequest(0));
    EXPECT_EQ(0, thread.inits);
}

TEST(Thread, WaitsOfAPumpingThreadDispatchTheCallersMessages) {
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE); // gives this thread a queue
    for (BOOL pump : {FALSE, TRUE}) {
        SCOPED_TRACE(pump);
        ProbeThread thread;
        thread.GetParameters().m_bPumpMessages = pump;
        ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_APP, 0, 0));
        EXPECT_FALSE(thread.WaitForStopRequest(20));
        const bool left = PeekMessageW(&msg, nullptr, WM_APP, WM_APP, PM_REMOVE) != FALSE;
        EXPECT_EQ(!pump, left);
    }
}

// A UI thread posts its quit and then stops a pumping worker: the stop's
// wait gets past WM_QUIT, but the caller's own loop must still see it.
TEST(Thread, APumpingStopLeavesTheCallersQuitForItsLoop) {
    ProbeThread thread(ProbeThread::IgnoresStop);
    thread.GetParameters().m_bPumpMessages = TRUE;
    ASSERT_TRUE(thread.Create());
    ASSERT_TRUE(thread.entered.Wait());
    PostQuitMessage(7);
    Thread releaser([&] {
        Sleep(100);
        thread.release.Set();
    });
    EXPECT_TRUE(thread.Stop(INFINITE));
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "the quit was swallowed";
    EXPECT_EQ(7u, msg.wParam);
}

// A thread deletes its own object from Run: the thread ends with Run's
// exit code and touches the freed object no more (no ExitInstance on it).
// In a process of its own: such a touch may crash the program.
class DeletesItsObject : public CThread, public testing_support::FreedMark {
public:
    using FreedMark::operator new;
    using FreedMark::operator delete;
    volatile LONG* exits = nullptr;

protected:
    DWORD Run() override {
        delete this;
        return 5;
    }
    void ExitInstance() override { InterlockedIncrement(exits); }
};

TEST(Thread, AThreadMayDeleteItsObjectFromRun) {
    if (!testing_support::InFreshProcess()) return;
    testing_threads::Watchdog watchdog(30000);
    for (BOOL win32 : {FALSE, TRUE}) {
        volatile LONG exits = 0;
        auto* thread = new DeletesItsObject;
        thread->exits = &exits;
        thread->GetParameters().m_bUseWin32Thread = win32;
        ASSERT_TRUE(thread->Create(nullptr, 0, CREATE_SUSPENDED));
        HANDLE handle = nullptr;
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), thread->GetHandle(), GetCurrentProcess(), &handle, 0, FALSE,
                                    DUPLICATE_SAME_ACCESS));
        thread->Resume();
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(handle, 10000));
        EXPECT_EQ(5u, ExitCodeOf(handle)) << win32;
        CloseHandle(handle);
        EXPECT_EQ(0, exits) << win32;
        EXPECT_TRUE(DeletesItsObject::FreedUntouched()) << win32;
        DeletesItsObject::Release();
    }
}

TEST(ThreadStopGuard, AsksAndWaitsButNeverTerminates) {
    ProbeThread cooperating(ProbeThread::UntilStopped);
    ASSERT_TRUE(cooperating.Create());
    ProbeThread busy(ProbeThread::IgnoresStop);
    ASSERT_TRUE(busy.Create());
    ASSERT_TRUE(busy.entered.Wait());
    {
        CThreadStopGuard first(&cooperating, INFINITE);
        CThreadStopGuard second(&busy, 0);
    }
    EXPECT_FALSE(cooperating.IsRunning());
    EXPECT_EQ(ProbeThread::kExitCode, ExitCodeOf(cooperating.GetHandle()));
    EXPECT_TRUE(busy.IsStopRequested());
    EXPECT_TRUE(busy.IsRunning());
    busy.release.Set();
    EXPECT_TRUE(busy.Wait(10000));
    EXPECT_EQ(ProbeThread::kExitCode, ExitCodeOf(busy.GetHandle()));
}

TEST(ThreadParameters, DefaultsAndCopies) {
    CThreadParameters defaults;
    EXPECT_FALSE(defaults.m_bAutoDelete);
    EXPECT_FALSE(defaults.m_bUseWin32Thread);
    EXPECT_FALSE(defaults.m_bPumpMessages);
    EXPECT_EQ(3, defaults.m_nComMode);
    EXPECT_FALSE(defaults.m_bWaitForStart);
    EXPECT_TRUE(defaults.m_strName.IsEmpty());

    CThreadParameters set;
    set.m_bAutoDelete = set.m_bUseWin32Thread = set.m_bPumpMessages = set.m_bWaitForStart = TRUE;
    set.m_nComMode = 2;
    set.m_strName = "worker";
    CThreadParameters copied(set), assigned;
    assigned = set;
    for (const CThreadParameters* p : {&copied, &assigned}) {
        EXPECT_TRUE(p->m_bAutoDelete && p->m_bUseWin32Thread && p->m_bPumpMessages && p->m_bWaitForStart);
        EXPECT_EQ(2, p->m_nComMode);
        EXPECT_STREQ("worker", p->m_strName.GetString());
    }
}

} // namespace
