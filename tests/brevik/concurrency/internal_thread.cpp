// What a host cannot arrange from outside: a self-deleting thread that ends
// while Create still holds the object (a hook in Create waits for the end;
// threads whose apartment cannot be entered included), one whose thread
// cannot be made (a seam refuses it),
// and thread names raised for a debugger (a stand-in says one is attached;
// under a test runner none ever is).
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>
#include "dvTaskScheduler.h"
#include "dvThreadInternal.h"
#include "quarantine.h"
#include "threads.h"

namespace {

using namespace dvLib;

// ------------------------------------------------------------- auto-delete

using testing_support::Quarantine;
using testing_support::g_quarantine;

class SelfDeletingThread : public CThread {
public:
    DV_TEST_QUARANTINED_ALLOCATION

    SelfDeletingThread(BOOL initResult, HANDLE gate) : m_initResult(initResult), m_hGate(gate) {}

protected:
    BOOL InitInstance() override { return m_initResult; }
    DWORD Run() override {
        if (m_hGate) WaitForSingleObject(m_hGate, INFINITE);
        return 0;
    }

private:
    BOOL m_initResult;
    HANDLE m_hGate;
};

// Holds Create right after Resume until the new thread has ended, and
// notes the exit code it ended with.
DWORD g_exitCode;
void WaitForTheEnd(CThread*, HANDLE thread) {
    WaitForSingleObject(thread, INFINITE);
    GetExitCodeThread(thread, &g_exitCode);
}

TEST(ThreadAutoDelete, TheObjectOutlivesCreateAndIsDeletedOnce) {
    Quarantine quarantine;
    g_quarantine = &quarantine;
    testing_threads::Signal gate;
    const LONG kNoMode = 99; // no apartment mode: the thread ends at once
    struct Case {
        bool holdCreate;   // the thread ends before Create lets go
        BOOL waitForStart, initResult, win32Thread;
        LONG comMode;
        BOOL created;
    } cases[] = {
        {true, TRUE, TRUE, FALSE, 3, TRUE},   {true, TRUE, FALSE, FALSE, 3, FALSE}, {true, FALSE, TRUE, FALSE, 3, TRUE},
        {true, FALSE, FALSE, TRUE, 3, TRUE},  {true, TRUE, TRUE, TRUE, 1, TRUE},    {false, TRUE, TRUE, FALSE, 3, TRUE},
        {false, FALSE, TRUE, TRUE, 3, TRUE},  {false, TRUE, FALSE, FALSE, 3, FALSE}, {true, TRUE, TRUE, FALSE, kNoMode, FALSE},
        {false, TRUE, TRUE, TRUE, kNoMode, FALSE},
    };
    const int kRuns = 2000;
    for (int run = 0; run < kRuns; ++run) {
        const Case& c = cases[run % (sizeof cases / sizeof cases[0])];
        SCOPED_TRACE(run);
        // Without the hold, the thread waits at the gate until Create has
        // returned, so that it deletes the object itself.
        ResetEvent(gate.h);
        auto* thread = new SelfDeletingThread(c.initResult, c.holdCreate ? nullptr : gate.h);
        thread->GetParameters().m_bAutoDelete = TRUE;
        thread->GetParameters().m_bWaitForStart = c.waitForStart;
        thread->GetParameters().m_bUseWin32Thread = c.win32Thread;
        thread->GetParameters().m_nComMode = c.comMode;
        g_exitCode = 12345;
        detail::SetAfterResumeHook(c.holdCreate ? &WaitForTheEnd : nullptr);
        const BOOL created = thread->Create();
        detail::SetAfterResumeHook(nullptr);
        ASSERT_EQ(c.created, created);
        if (c.holdCreate) {
            // The thread was gone before Create let go: Create deleted it.
            ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(quarantine.Deleted(), 0));
            const bool ran = c.initResult && c.comMode != kNoMode;
            ASSERT_EQ(ran ? 0u : static_cast<DWORD>(CThread::ExitFailed), g_exitCode);
        } else {
            gate.Set();
            ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(quarantine.Deleted(), 10000));
        }
    }
    // One delete per object, and nothing written to any of them after it.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(quarantine.Deleted(), 0));
    EXPECT_EQ(static_cast<size_t>(kRuns), quarantine.Count());
    EXPECT_EQ(static_cast<size_t>(kRuns), quarantine.Untouched());
    g_quarantine = nullptr;
}

// A self-deleting Create that answers FALSE has deleted the object, whether
// the thread could not be made (the seam refuses it, as the system does when
// it is out of threads) or it was made and its start failed: the host never
// deletes it, and nothing touches it after the delete.
TEST(ThreadAutoDelete, ACreateThatFailsHasDeletedTheObjectOnce) {
    Quarantine quarantine;
    g_quarantine = &quarantine;
    const LONG kNoMode = 99;
    struct Case {
        const char* what;
        DWORD creationError; // the seam refuses the thread with it (0: made)
        BOOL waitForStart, initResult, win32Thread;
        LONG comMode;
    } cases[] = {
        {"no thread (C runtime)", ERROR_NOT_ENOUGH_MEMORY, TRUE, TRUE, FALSE, 3},
        {"no thread (Win32)", ERROR_NOT_ENOUGH_MEMORY, FALSE, TRUE, TRUE, 3},
        {"no thread, no wait for the start", ERROR_MAX_THRDS_REACHED, FALSE, TRUE, FALSE, 3},
        {"InitInstance failed", 0, TRUE, FALSE, FALSE, 3},
        {"no apartment", 0, TRUE, TRUE, TRUE, kNoMode},
    };
    size_t deletes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto* thread = new SelfDeletingThread(c.initResult, nullptr);
        thread->GetParameters().m_bAutoDelete = TRUE;
        thread->GetParameters().m_bWaitForStart = c.waitForStart;
        thread->GetParameters().m_bUseWin32Thread = c.win32Thread;
        thread->GetParameters().m_nComMode = c.comMode;
        const DWORD previous = detail::SetThreadCreationFailure(c.creationError);
        SetLastError(0);
        const BOOL created = thread->Create();
        const DWORD error = GetLastError();
        detail::SetThreadCreationFailure(previous);
        EXPECT_FALSE(created);
        if (c.creationError) {
            EXPECT_EQ(c.creationError, error) << "the system's refusal is left for the caller";
        }
        // Deleted before Create returned, and only once.
        ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(quarantine.Deleted(), 0));
        ++deletes;
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(quarantine.Deleted(), 0));
    }
    EXPECT_EQ(deletes, quarantine.Count());
    EXPECT_EQ(deletes, quarantine.Untouched());
    g_quarantine = nullptr;
}

// ------------------------------------------------------------ thread names

const DWORD kThreadNameException = 0x406D1388;

struct NameSeen {
    LONG count = 0;
    DWORD arguments = 0, type = 0, threadId = 0, flags = 0;
    std::string name;
};
NameSeen g_seen;

// First in line, as a debugger would be: it only looks.
LONG CALLBACK WatchNames(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    if (record->ExceptionCode != kThreadNameException) return EXCEPTION_CONTINUE_SEARCH;
    struct Info {
        DWORD type;
        const char* name;
        DWORD threadId, flags;
    };
    const Info* info = reinterpret_cast<const Info*>(record->ExceptionInformation);
    ++g_seen.count;
    g_seen.arguments = record->NumberParameters;
    g_seen.type = info->type;
    g_seen.name = info->name ? info->name : "(null)";
    g_seen.threadId = info->threadId;
    g_seen.flags = info->flags;
    return EXCEPTION_CONTINUE_SEARCH;
}

BOOL WINAPI DebuggerAttached() { return TRUE; }

class NamedThread : public CThread {
protected:
    DWORD Run() override { return 0; }
};

class ThreadNames : public testing::Test {
protected:
    void SetUp() override {
        g_seen = NameSeen();
        m_watch = AddVectoredExceptionHandler(1, &WatchNames);
    }
    void TearDown() override {
        detail::SetDebuggerPresentStandIn(nullptr);
        RemoveVectoredExceptionHandler(m_watch);
    }
    // A thread with the name, created and waited for.
    void RunNamed(const char* name) {
        NamedThread thread;
        thread.GetParameters().m_strName = name;
        thread.GetParameters().m_bWaitForStart = TRUE;
        ASSERT_TRUE(thread.Create());
        ASSERT_TRUE(thread.Wait(10000));
        DWORD code = 1;
        GetExitCodeThread(thread.GetHandle(), &code);
        EXPECT_EQ(0u, code); // the thread went on past the exception
    }
    PVOID m_watch = nullptr;
};

TEST_F(ThreadNames, NothingIsRaisedWithoutADebugger) {
    ASSERT_FALSE(IsDebuggerPresent());
    RunNamed("worker");
    EXPECT_TRUE(CThread::SetDebuggerThreadName(GetCurrentThreadId(), "main"));
    EXPECT_EQ(0, g_seen.count);
    EXPECT_FALSE(CThread::SetDebuggerThreadName(0, nullptr));
}

TEST_F(ThreadNames, WithADebuggerTheNameExceptionIsRaisedAndSwallowed) {
    detail::SetDebuggerPresentStandIn(&DebuggerAttached);
    EXPECT_TRUE(CThread::SetDebuggerThreadName(1234, "alpha"));
    EXPECT_EQ(1, g_seen.count);
    EXPECT_EQ(3u, g_seen.arguments);
    EXPECT_EQ(0x1000u, g_seen.type);
    EXPECT_EQ("alpha", g_seen.name);
    EXPECT_EQ(1234u, g_seen.threadId);
    EXPECT_EQ(0u, g_seen.flags);

    // A named thread names itself as "the calling thread"; an unnamed one
    // raises nothing.
    RunNamed("worker");
    EXPECT_EQ(2, g_seen.count);
    EXPECT_EQ("worker", g_seen.name);
    EXPECT_EQ(0xFFFFFFFFu, g_seen.threadId);
    RunNamed("");
    EXPECT_EQ(2, g_seen.count);
    EXPECT_FALSE(CThread::SetDebuggerThreadName(0, nullptr));
    EXPECT_EQ(2, g_seen.count);
}

TEST_F(ThreadNames, TaskPoolWorkersAreNamedOnlyForADebugger) {
    {
        CTaskThreadPool pool;
        EXPECT_TRUE(pool.GetParameters().m_strName.IsEmpty());
    }
    detail::SetDebuggerPresentStandIn(&DebuggerAttached);
    CTaskThreadPool pool;
    EXPECT_STREQ("dvLib::CTaskThreadPool worker", pool.GetParameters().m_strName.GetString());
}

} // namespace
