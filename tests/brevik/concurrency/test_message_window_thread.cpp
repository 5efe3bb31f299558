// CMessageWindowThread as a host subclasses it: names that start nothing,
// the stop through the window's own messages, a window the class refuses,
// two objects sharing one class, and the session messages as another
// process would send them. The destructor of a subclass that does not stop
// its thread, and the real end of a session, run in child processes
// (probe_message_window).
#include <gtest/gtest.h>
#include "message_window_support.h"
#include "process_runner.h"
#include "threads.h"

namespace {

using testing_support::DuplicateThreadHandle;
using testing_support::RecordingWindowThread;
using testing_support::ThreadExitCode;
using testing_support::WindowClassExists;
using Events = std::vector<std::string>;

std::wstring ClassOf(HWND window) {
    wchar_t name[64] = L"";
    GetClassNameW(window, name, 64);
    return name;
}

TEST(MessageWindowThread, CreateWithoutBothNamesStartsNothing) {
    const wchar_t* names[][2] = {
        {nullptr, L"Window"}, {L"", L"Window"}, {L"BrevikTestClass", nullptr}, {L"BrevikTestClass", L""}};
    for (auto& pair : names) {
        SCOPED_TRACE(testing::Message() << (pair[0] ? "class" : "null") << " " << (pair[1] ? "window" : "null"));
        RecordingWindowThread thread;
        EXPECT_FALSE(thread.Create(pair[0], pair[1]));
        EXPECT_EQ(0u, thread.GetThreadId());
        EXPECT_EQ(nullptr, thread.GetHandle());
        EXPECT_EQ(nullptr, thread.Window());
        EXPECT_TRUE(thread.Events().empty());
    }
    EXPECT_FALSE(WindowClassExists(L"BrevikTestClass"));
}

TEST(MessageWindowThread, StopEndsTheLoopThroughTheWindowsOwnMessages) {
    const wchar_t* kClass = L"BrevikStopClass";
    RecordingWindowThread thread;
    ASSERT_TRUE(thread.Create(kClass, L"Stop window"));
    // Create has waited for the window: it is there, hidden, with the names
    // given, and its class is this object's.
    HWND window = thread.Window();
    ASSERT_TRUE(IsWindow(window));
    EXPECT_FALSE(IsWindowVisible(window));
    EXPECT_EQ(std::wstring(kClass), ClassOf(window));
    wchar_t title[64] = L"";
    InternalGetWindowText(window, title, 64);
    EXPECT_STREQ(L"Stop window", title);
    EXPECT_EQ(thread.GetThreadId(), GetWindowThreadProcessId(window, nullptr));
    EXPECT_NE(0, thread.ClassAtom());
    EXPECT_TRUE(WindowClassExists(kClass));
    EXPECT_TRUE(thread.Events().empty());

    HANDLE handle = DuplicateThreadHandle(thread.GetHandle());
    EXPECT_TRUE(thread.Stop(INFINITE));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(handle, 0));
    // WM_QUIT's code is the exit code; ExitInstance came after the loop.
    EXPECT_EQ(0u, ThreadExitCode(handle));
    CloseHandle(handle);
    EXPECT_EQ((Events{"WM_CLOSE", "WM_DESTROY", "OnDestroy", "ExitInstance"}), thread.Events());
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(nullptr, thread.Window());
    EXPECT_EQ(0, thread.ClassAtom());
    EXPECT_FALSE(WindowClassExists(kClass)) << "the object that registered the class unregisters it";
}

TEST(MessageWindowThread, CreateOnARunningObjectEndsTheEarlierThreadFirst) {
    RecordingWindowThread thread;
    ASSERT_TRUE(thread.Create(L"BrevikFirstClass", L"First"));
    HWND first = thread.Window();
    HANDLE firstThread = DuplicateThreadHandle(thread.GetHandle());
    ASSERT_TRUE(thread.Create(L"BrevikSecondClass", L"Second"));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(firstThread, 0));
    EXPECT_EQ(0u, ThreadExitCode(firstThread));
    CloseHandle(firstThread);
    EXPECT_FALSE(IsWindow(first));
    EXPECT_FALSE(WindowClassExists(L"BrevikFirstClass"));
    ASSERT_TRUE(IsWindow(thread.Window()));
    EXPECT_EQ(std::wstring(L"BrevikSecondClass"), ClassOf(thread.Window()));
    EXPECT_EQ((Events{"WM_CLOSE", "WM_DESTROY", "OnDestroy", "ExitInstance"}), thread.Events());
    EXPECT_TRUE(thread.Stop(INFINITE));
}

LRESULT CALLBACK RefuseCreation(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) return FALSE;
    return DefWindowProcW(window, message, wParam, lParam);
}

TEST(MessageWindowThread, AWindowThatCannotBeMadeFailsCreateAndLeavesAForeignClass) {
    const wchar_t* kClass = L"BrevikRefusingClass";
    WNDCLASSEXW refusing = {sizeof refusing};
    refusing.lpfnWndProc = &RefuseCreation;
    refusing.hInstance = GetModuleHandleW(nullptr);
    refusing.lpszClassName = kClass;
    ATOM atom = RegisterClassExW(&refusing);
    ASSERT_NE(0, atom);

    RecordingWindowThread thread;
    EXPECT_FALSE(thread.Create(kClass, L"Refused"));
    ASSERT_NE(nullptr, thread.GetHandle());
    ASSERT_TRUE(thread.Wait(10000));
    EXPECT_EQ(0xFFFFFFFFu, ThreadExitCode(thread.GetHandle()));
    EXPECT_TRUE(thread.IsStopRequested());
    EXPECT_EQ((Events{"ExitInstance"}), thread.Events());
    EXPECT_EQ(nullptr, thread.Window());
    EXPECT_EQ(0, thread.ClassAtom());
    WNDPROC procedure = nullptr;
    EXPECT_TRUE(WindowClassExists(kClass, &procedure)) << "a class the object found is not its to unregister";
    EXPECT_EQ(&RefuseCreation, procedure);
    EXPECT_TRUE(UnregisterClassW(reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(atom)), GetModuleHandleW(nullptr)));
}

// A self-deleting object is the library's once Create is called: whatever
// Create refuses (a missing name, a class that refuses its window), the
// object has been deleted by the time it answers FALSE, exactly once.
class CountedWindowThread : public dvLib::CMessageWindowThread {
public:
    explicit CountedWindowThread(volatile LONG* deleted) : m_pDeleted(deleted) {
        GetParameters().m_bAutoDelete = TRUE;
    }
    ~CountedWindowThread() override { InterlockedIncrement(m_pDeleted); }

protected:
    void OnDestroy() override {}
    BOOL OnQueryEndSession() override { return TRUE; }
    void OnEndSession(BOOL, BOOL) override {}

private:
    volatile LONG* m_pDeleted;
};

TEST(MessageWindowThread, EveryRefusedCreateDeletesASelfDeletingObject) {
    const wchar_t* kRefusing = L"BrevikRefusingClass2";
    WNDCLASSEXW refusing = {sizeof refusing};
    refusing.lpfnWndProc = &RefuseCreation;
    refusing.hInstance = GetModuleHandleW(nullptr);
    refusing.lpszClassName = kRefusing;
    ATOM atom = RegisterClassExW(&refusing);
    ASSERT_NE(0, atom);
    const wchar_t* names[][2] = {{nullptr, L"Window"}, {L"", L"Window"}, {L"BrevikTestClass", nullptr},
                                 {L"BrevikTestClass", L""}, {kRefusing, L"Refused"}};
    for (auto& pair : names) {
        volatile LONG deleted = 0;
        auto* thread = new CountedWindowThread(&deleted);
        EXPECT_FALSE(thread->Create(pair[0], pair[1]));
        EXPECT_EQ(1, deleted) << (pair[0] ? "class" : "null") << " " << (pair[1] ? "window" : "null");
    }
    EXPECT_TRUE(UnregisterClassW(reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(atom)), GetModuleHandleW(nullptr)));
}

TEST(MessageWindowThread, TwoObjectsShareOneClassThatOnlyItsRegistrarRemoves) {
    const wchar_t* kClass = L"BrevikSharedClass";
    struct Case {
        bool registrarStopsFirst;
        bool afterFirst, afterSecond; // the class is still registered
    } cases[] = {
        // The registrar cannot unregister while the other's window lives,
        // and the other never tries: the class stays for the process.
        {true, true, true},
        {false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.registrarStopsFirst ? "registrar first" : "registrar last");
        RecordingWindowThread registrar, sharer;
        ASSERT_TRUE(registrar.Create(kClass, L"Registrar"));
        ASSERT_TRUE(sharer.Create(kClass, L"Sharer"));
        EXPECT_NE(0, registrar.ClassAtom());
        EXPECT_EQ(0, sharer.ClassAtom());
        RecordingWindowThread& first = c.registrarStopsFirst ? registrar : sharer;
        RecordingWindowThread& second = c.registrarStopsFirst ? sharer : registrar;

        EXPECT_TRUE(first.Stop(INFINITE));
        EXPECT_EQ(c.afterFirst, WindowClassExists(kClass));
        // The survivor's window still reaches its own object.
        size_t firstEvents = first.Events().size();
        DWORD_PTR answer = 0;
        second.m_queryAnswer = FALSE;
        ASSERT_TRUE(IsWindow(second.Window()));
        EXPECT_NE(0, SendMessageTimeoutW(second.Window(), WM_QUERYENDSESSION, 0, 0, SMTO_ABORTIFHUNG, 10000, &answer));
        EXPECT_EQ(0u, answer);
        EXPECT_EQ("OnQueryEndSession", second.LastEvent());
        EXPECT_EQ(firstEvents, first.Events().size());
        EXPECT_TRUE(second.Stop(INFINITE));
        EXPECT_EQ(c.afterSecond, WindowClassExists(kClass));
        if (WindowClassExists(kClass)) UnregisterClassW(kClass, GetModuleHandleW(nullptr));
    }
}

TEST(MessageWindowThread, SessionMessagesReachTheNotifications) {
    struct Case {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        BOOL queryAnswer;
        DWORD_PTR result;
        const char* event;
    } cases[] = {
        {WM_QUERYENDSESSION, 0, 0, TRUE, TRUE, "OnQueryEndSession"},
        {WM_QUERYENDSESSION, 0, (LPARAM)ENDSESSION_LOGOFF, FALSE, FALSE, "OnQueryEndSession"},
        {WM_ENDSESSION, 1, (LPARAM)ENDSESSION_LOGOFF, TRUE, 0, "OnEndSession 1 0"},
        {WM_ENDSESSION, 1, 0, TRUE, 0, "OnEndSession 1 1"},
        // Only bit 31 says log-off.
        {WM_ENDSESSION, 1, (LPARAM)(ENDSESSION_CRITICAL | ENDSESSION_CLOSEAPP), TRUE, 0, "OnEndSession 1 1"},
        {WM_ENDSESSION, 0, 0, TRUE, 0, "OnEndSession 0 1"},
        {WM_ENDSESSION, 0, (LPARAM)ENDSESSION_LOGOFF, TRUE, 0, "OnEndSession 0 0"},
    };
    RecordingWindowThread thread;
    ASSERT_TRUE(thread.Create(L"BrevikSessionClass", L"Session"));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.message << " " << c.wParam << " " << c.lParam);
        thread.m_queryAnswer = c.queryAnswer;
        DWORD_PTR result = 0xBAD;
        ASSERT_NE(0, SendMessageTimeoutW(thread.Window(), c.message, c.wParam, c.lParam, SMTO_ABORTIFHUNG, 10000,
                                         &result));
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.event, thread.LastEvent());
    }
    // Being told the session ends does not end the thread: the subclass
    // decides.
    EXPECT_TRUE(thread.IsRunning());
    EXPECT_TRUE(IsWindow(thread.Window()));
    EXPECT_EQ(7u, thread.Events().size());
    EXPECT_TRUE(thread.Stop(INFINITE));
}

// Once its thread has ended, the object's thread id may be the system's to
// hand to another thread: the object stands in for that by taking one.
class ReusedIdThread : public RecordingWindowThread {
public:
    void TakeThreadId(DWORD id) { m_dwThreadId = id; }
};

TEST(MessageWindowThread, AStopRequestAfterTheThreadEndedLeavesOtherLoopsAlone) {
    ReusedIdThread thread;
    ASSERT_TRUE(thread.Create(L"BrevikEndedClass", L"Ended"));
    ASSERT_TRUE(thread.Stop(INFINITE));

    testing_threads::Signal queueMade;
    UINT firstMessage = 0;
    testing_threads::Thread other([&] {
        MSG message;
        PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
        queueMade.Set();
        GetMessageW(&message, nullptr, 0, 0);
        firstMessage = message.message;
    });
    ASSERT_TRUE(queueMade.Wait());
    thread.TakeThreadId(GetThreadId(other.Handle()));
    thread.RequestStop();
    PostThreadMessageW(GetThreadId(other.Handle()), WM_APP, 0, 0);
    ASSERT_EQ(WAIT_OBJECT_0, other.Join(10000));
    EXPECT_EQ((UINT)WM_APP, firstMessage) << "no WM_QUIT for a thread that is not the object's";
    EXPECT_TRUE(thread.IsStopRequested());
}

TEST(MessageWindowThread, DeletingARunningSubclassThatDoesNotStopItEndsQuietly) {
    // A notification slot called from the destructor would be a pure virtual
    // call: the process would abort (exit code 3).
    std::string output;
    EXPECT_EQ(0, testing_support::RunProgram(L"probe_message_window.exe", L"delete", output)) << output;
    EXPECT_NE(std::string::npos, output.find("thread ended\r\n")) << output;
    EXPECT_NE(std::string::npos, output.find("exit code 0\r\n")) << output;
    EXPECT_NE(std::string::npos, output.find("window gone\r\n")) << output;
    EXPECT_NE(std::string::npos, output.find("class gone\r\n")) << output;
}

} // namespace
