// Events, mutexes, semaphores and event flags; kernel names with and without
// "Global\" in a process without a silo; named objects shared with a second
// process.
#include <gtest/gtest.h>
#include <string>
#include "dvKernelSync.h"
#include "dvLocks.h"
#include "process_runner.h"
#include "threads.h"

namespace {

using namespace dvLib;
using testing_threads::Signal;
using testing_threads::Thread;

// Drives the Win32 wrapper classes against real kernel objects and checks names through raw Win32
// opens. One program plays two roles: a static initialiser looks for the child switch, and a
// process that has it ends there, so the tests run in the parent alone. In the cross-process test
// the parent creates the objects, starts the child, waits for ready and then sets go; the checks
// in between depend on that order. Results from a temporary Thread are read in the next statement,
// so these tests rely on its destructor waiting for the thread.
std::wstring Unique(const wchar_t* stem) {
    // Process 4321 at tick 98765 turns the stem mutex into dvKernelSyncTest_mutex_4321_98765. A
    // second call may see another tick, so a test that needs the name twice keeps the string.
    return std::wstring(L"dvKernelSyncTest_") + stem + L"_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
           std::to_wstring(GetTickCount());
}

// ----------------------------------------------------------------- the child
// The same program, started with "--dv-child <base>", plays the other
// process: it takes the named mutex, gives the semaphore a count, says it is
// ready and exits on "go" without releasing the mutex.
int RunChildIfAsked() {
    const wchar_t* line = GetCommandLineW();
    // The base is all the text behind the switch up to the end of the command line, so the two
    // must come last.
    const wchar_t* marker = wcsstr(line, L"--dv-child ");
    if (!marker) return 0;
    std::wstring base = marker + wcslen(L"--dv-child ");
    CMutex mutex;
    CSemaphore semaphore;
    CEvent ready, go;
    // The chain stops at its first failure, and its order is the protocol: the mutex is held and
    // the count given before ready is set, so the parent may test both once it sees ready. The 10
    // second limits let an abandoned child end with code 1.
    bool ok = mutex.Open(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, (base + L"_m").c_str(), TRUE) &&
              semaphore.Open(SEMAPHORE_ALL_ACCESS, FALSE, (base + L"_s").c_str(), TRUE) &&
              ready.Open(EVENT_MODIFY_STATE, FALSE, (base + L"_ready").c_str(), TRUE) &&
              go.Open(SYNCHRONIZE, FALSE, (base + L"_go").c_str(), TRUE) && mutex.Lock(10000, FALSE) &&
              semaphore.Release(1, nullptr) && ready.Set() && go.Lock(10000, FALSE);
    // Ends while owning the mutex: the parent sees it abandoned.
    ExitProcess(ok ? 0 : 1);
}
// The initialiser is run for its effect: it takes place before main, so a child exits without
// starting any test.
const int s_child = RunChildIfAsked();

TEST(KernelNames, GlobalPrefixWithoutASilo) {
    struct Case {
        const wchar_t* name;
        BOOL global, isolated, ok;
        const wchar_t* built;
    } cases[] = {
        {L"Obj", FALSE, FALSE, TRUE, L"Obj"},
        {L"Obj", TRUE, FALSE, TRUE, L"Global\\Obj"},
        {nullptr, TRUE, FALSE, TRUE, L"Global\\"},
        {nullptr, FALSE, FALSE, TRUE, L""},
        // No isolate.ini around this program: no silo, no isolated names.
        {L"Obj", FALSE, TRUE, FALSE, L"untouched"},
        {L"Obj", TRUE, TRUE, FALSE, L"untouched"},
    };
    for (const Case& c : cases) {
        // Prefilled so that both outcomes show: the row with a null name and no prefix must
        // overwrite it with an empty string, and the two isolated rows must leave it as it is.
        CStringW out = L"untouched";
        EXPECT_EQ(c.ok, CSyncObject::BuildSyncObjectName(c.name, out, c.global, c.isolated))
            << (c.name ? c.name : L"(null)") << c.global << c.isolated;
        EXPECT_STREQ(c.built, out.GetString());
    }
}

TEST(KernelNames, IsolatedObjectsAreNotCreatedWithoutASilo) {
    std::wstring name = Unique(L"isolated");
    CMutex mutex;
    EXPECT_FALSE(mutex.Create(nullptr, FALSE, name.c_str(), FALSE, TRUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FUNCTION_FAILED), mutex.GetLastError());
    EXPECT_FALSE(mutex.IsValid());
    CEvent event(nullptr, TRUE, FALSE, name.c_str(), TRUE, TRUE);
    EXPECT_FALSE(event.IsValid());
    CSemaphore semaphore;
    EXPECT_FALSE(semaphore.Create(nullptr, 0, 1, name.c_str(), FALSE, TRUE));
    // Win32 was never asked: no object of the plain name exists either.
    EXPECT_EQ(nullptr, OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()));
    EXPECT_EQ(nullptr, OpenEventW(SYNCHRONIZE, FALSE, (L"Global\\" + name).c_str()));
}

TEST(KernelNames, GlobalObjectsAreFoundUnderTheGlobalName) {
    std::wstring name = Unique(L"global");
    CEvent event;
    ASSERT_TRUE(event.Create(nullptr, TRUE, FALSE, name.c_str(), TRUE));
    HANDLE raw = OpenEventW(EVENT_MODIFY_STATE, FALSE, (L"Global\\" + name).c_str());
    ASSERT_NE(nullptr, raw);
    SetEvent(raw);
    CloseHandle(raw);
    EXPECT_TRUE(event.IsSignaled());

    CEvent opened;
    ASSERT_TRUE(opened.Open(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name.c_str(), TRUE));
    EXPECT_TRUE(opened.Reset());
    EXPECT_FALSE(event.IsSignaled());
}

TEST(Event, SignalsAndResets) {
    CEvent manual(nullptr, TRUE, FALSE), automatic(nullptr, FALSE, TRUE);
    ASSERT_TRUE(manual.IsValid());
    EXPECT_EQ(manual.GetHandle(), static_cast<HANDLE>(manual));
    EXPECT_FALSE(manual.IsSignaled());
    EXPECT_TRUE(manual.Set());
    EXPECT_TRUE(manual.IsSignaled());
    EXPECT_TRUE(manual.IsSignaled()); // a manual event stays set
    EXPECT_TRUE(manual.Unlock());     // and Unlock changes nothing
    EXPECT_TRUE(manual.IsSignaled());
    EXPECT_TRUE(manual.Set(FALSE));
    EXPECT_FALSE(manual.IsSignaled());
    EXPECT_TRUE(manual.Unlock());
    EXPECT_FALSE(manual.IsSignaled());
    EXPECT_TRUE(manual.Pulse());
    EXPECT_FALSE(manual.IsSignaled());

    EXPECT_TRUE(automatic.Lock(0, FALSE));
    EXPECT_FALSE(automatic.Lock(0, FALSE));
    EXPECT_TRUE(automatic.Set(TRUE));
    EXPECT_TRUE(automatic.Lock(INFINITE, TRUE));

    EXPECT_TRUE(manual.Close());
    EXPECT_FALSE(manual.IsValid());
    EXPECT_TRUE(manual.Close());
}

TEST(Event, WithoutAHandleEverythingFails) {
    CEvent none;
    EXPECT_FALSE(none.IsValid());
    EXPECT_FALSE(none.Set());
    EXPECT_FALSE(none.Reset());
    EXPECT_FALSE(none.Pulse());
    EXPECT_FALSE(none.Lock(0, FALSE));
    EXPECT_FALSE(none.IsSignaled());
    // The exception among these calls: Unlock does nothing to an event, so it succeeds without a
    // handle.
    EXPECT_TRUE(none.Unlock());
    EXPECT_FALSE(none.Open(SYNCHRONIZE, FALSE, Unique(L"missing").c_str()));
}

TEST(Mutex, SecondCreateOfANameReports183) {
    std::wstring name = Unique(L"mutex");
    CMutex first, second;
    ASSERT_TRUE(first.Create(nullptr, FALSE, name.c_str()));
    EXPECT_EQ(0u, first.GetLastError());
    ASSERT_TRUE(second.Create(nullptr, FALSE, name.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), second.GetLastError());

    // Both are one mutex: held through one, the other cannot get it.
    ASSERT_TRUE(first.Lock(0, FALSE));
    // A mutex belongs to a thread, and its owner could take it again through either handle, so the
    // attempt must come from another thread. Starting at TRUE shows that the thread really wrote
    // its failure.
    BOOL otherGot = TRUE;
    Thread([&] { otherGot = second.Lock(0, FALSE); });
    EXPECT_FALSE(otherGot);
    EXPECT_TRUE(first.Unlock());
    EXPECT_FALSE(first.Unlock());
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_OWNER), first.GetLastError());
}

TEST(Mutex, AnAbandonedMutexIsAcquired) {
    CMutex mutex(nullptr, FALSE);
    Thread([&] { ASSERT_TRUE(mutex.Lock(INFINITE, FALSE)); }); // ends without Unlock
    // Win32 answers this wait with WAIT_ABANDONED, which Lock turns into plain success: the caller
    // owns the mutex and must unlock it.
    EXPECT_TRUE(mutex.Lock(5000, FALSE));
    EXPECT_TRUE(mutex.Unlock());

    // A lock set reports the abandonment and still counts the mutex as held.
    Thread([&] { ASSERT_TRUE(mutex.Lock(INFINITE, FALSE)); });
    CSyncObject* objects[] = {&mutex};
    CLockSet set(1, objects);
    // Unlike CMutex::Lock, the set hands back the raw wait result, here WAIT_ABANDONED_0 plus
    // index 0.
    EXPECT_EQ(static_cast<DWORD>(WAIT_ABANDONED_0), set.Lock(5000, FALSE, FALSE));
    EXPECT_TRUE(set.IsLocked(0));
    EXPECT_TRUE(set.Unlock());
    EXPECT_FALSE(set.IsLocked(0));
}

TEST(Mutex, OpenWithoutANameKeepsTheHeldMutex) {
    CMutex mutex(nullptr, FALSE);
    HANDLE held = mutex.GetHandle();
    ASSERT_NE(nullptr, held);
    EXPECT_FALSE(mutex.Open(SYNCHRONIZE, FALSE, nullptr));
    EXPECT_EQ(held, mutex.GetHandle());
    EXPECT_TRUE(mutex.Lock(0, FALSE));
    EXPECT_TRUE(mutex.Unlock());

    // With a name the old handle is given up even though the open fails, unlike the null name
    // above: the object ends invalid and later calls report ERROR_INVALID_HANDLE.
    EXPECT_FALSE(mutex.Open(SYNCHRONIZE, FALSE, Unique(L"missing").c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), mutex.GetLastError());
    EXPECT_FALSE(mutex.IsValid());
    EXPECT_FALSE(mutex.Lock(0, FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), mutex.GetLastError());
    EXPECT_FALSE(mutex.Unlock());
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), mutex.GetLastError());
}

TEST(Semaphore, CountsAcrossHandles) {
    std::wstring name = Unique(L"semaphore");
    CSemaphore semaphore(nullptr, 0, 2, name.c_str());
    ASSERT_TRUE(semaphore.IsValid());
    EXPECT_FALSE(semaphore.Lock(0, FALSE));
    LONG previous = -1;
    // The count starts at 0 of at most 2. Releasing 2 takes it from 0 to 2; one more would make 3,
    // so that is refused and the count stays 2.
    EXPECT_TRUE(semaphore.Release(2, &previous));
    EXPECT_EQ(0, previous);
    EXPECT_FALSE(semaphore.Release(1, nullptr)); // past its maximum

    CSemaphore opened;
    EXPECT_FALSE(opened.Open(SEMAPHORE_ALL_ACCESS, FALSE, nullptr));
    ASSERT_TRUE(opened.Open(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str()));
    // Both handles share one count: 2 goes to 1 and then 0, the third wait fails, and Unlock gives
    // 1 back for the last wait to take.
    EXPECT_TRUE(opened.Lock(0, FALSE));
    EXPECT_TRUE(semaphore.Lock(0, TRUE));
    EXPECT_FALSE(opened.Lock(0, FALSE));
    EXPECT_TRUE(opened.Unlock());
    EXPECT_TRUE(semaphore.Lock(0, FALSE));

    HANDLE held = opened.GetHandle();
    EXPECT_FALSE(opened.Open(SEMAPHORE_ALL_ACCESS, FALSE, nullptr));
    EXPECT_EQ(held, opened.GetHandle());
    EXPECT_TRUE(opened.Close());
    EXPECT_FALSE(opened.IsValid());
    EXPECT_FALSE(opened.Release(1, nullptr));
}

TEST(EventFlag, HoldsATruthValue) {
    CEventFlag flag;
    EXPECT_NE(nullptr, flag.GetHandle());
    EXPECT_FALSE(flag.IsSet());
    EXPECT_TRUE(flag.Set(true));
    EXPECT_TRUE(static_cast<bool>(flag));

    CEventFlag copy(flag), fromFalse(false), fromTrue(true);
    EXPECT_NE(flag.GetHandle(), copy.GetHandle());
    EXPECT_TRUE(copy.IsSet());
    EXPECT_FALSE(fromFalse.IsSet());
    EXPECT_TRUE(fromTrue.IsSet());

    fromTrue = fromFalse;
    EXPECT_FALSE(fromTrue.IsSet());
    HANDLE before = flag.GetHandle();
    flag = flag;
    EXPECT_TRUE(flag.IsSet());
    EXPECT_EQ(before, flag.GetHandle());
    EXPECT_FALSE((flag = false).IsSet());
}

TEST(EventFlag, SetterMarksAScope) {
    CEventFlag busy;
    {
        CEventFlagSetter setter(&busy);
        EXPECT_TRUE(busy.IsSet());
        // Another thread can wait for the flag like for any event.
        bool seen = false;
        Thread([&] { seen = busy.Lock(5000, FALSE) != FALSE; });
        EXPECT_TRUE(seen);
    }
    EXPECT_FALSE(busy.IsSet());
    CEventFlagSetter nothing(nullptr);
}

TEST(CrossProcess, NamedObjectsAreSharedWithAnotherProcess) {
    std::wstring base = Unique(L"xproc");
    CMutex mutex;
    CSemaphore semaphore;
    CEvent ready, go;
    // The child opens the objects and does not create them, so all four must exist before it
    // starts.
    ASSERT_TRUE(mutex.Create(nullptr, FALSE, (base + L"_m").c_str(), TRUE));
    ASSERT_TRUE(semaphore.Create(nullptr, 0, 1, (base + L"_s").c_str(), TRUE));
    ASSERT_TRUE(ready.Create(nullptr, TRUE, FALSE, (base + L"_ready").c_str(), TRUE));
    ASSERT_TRUE(go.Create(nullptr, TRUE, FALSE, (base + L"_go").c_str(), TRUE));

    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(exe) + L"\" --dv-child " + base;
    STARTUPINFOW si = {sizeof si};
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(testing_support::StartProcess(exe, &line[0], nullptr, FALSE, 0, &si, &pi));
    CloseHandle(pi.hThread);

    // Waiting for the process as well lets a child that fails early end the wait with index 1
    // instead of using up the 20 seconds.
    HANDLE readyOrGone[] = {ready.GetHandle(), pi.hProcess};
    ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, readyOrGone, FALSE, 20000)) << "the child did not get ready";
    EXPECT_FALSE(mutex.Lock(0, FALSE)); // the child holds it
    EXPECT_TRUE(semaphore.Lock(0, FALSE));
    // Go must follow the mutex check: once it is set the child may exit, and the mutex could then
    // be taken.
    EXPECT_TRUE(go.Set());
    EXPECT_TRUE(mutex.Lock(20000, FALSE)); // abandoned by the ending child
    EXPECT_TRUE(mutex.Unlock());

    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pi.hProcess, 20000));
    // The child passes 0 or 1 to ExitProcess, so a failed query, which leaves 99, cannot pass for
    // success.
    DWORD code = 99;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(0u, code);
}

} // namespace
