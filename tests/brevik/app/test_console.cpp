// The console and the multi-console in a console of the test process's own:
// input records written into the console's queue reach the virtuals in
// order, titles of any length come back, the process's standard handles
// survive, other processes' consoles are reached, and the multi-console
// switches its buffers from the keyboard.
#include "dvConsole.h"
#include "console_recorder.h"
#include "console_support.h"
#include "process_runner.h"
#include <gtest/gtest.h>
#include <atomic>
#include <stdio.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

using dvLib::CConsole;
using dvLib::CConsoleScreenBuffer;
using dvLib::CMultiConsole;
using namespace testing_console;
using testing_support::ChildProcess;

namespace {

// Both recorders turn the calls their console receives into lines of text, so a test can compare a
// whole exchange as one vector of strings.
typedef RecordingConsole<CConsole> Recorder;
typedef RecordingConsole<CMultiConsole> MultiRecorder;

const DWORD kWait = 5000;
const DWORD kEventModes = ENABLE_MOUSE_INPUT | ENABLE_WINDOW_INPUT;

// Asks Windows for the title rather than the object under test, so the two answers can be
// compared. The buffer starts empty, so a failed call reads as an empty title.
std::wstring ConsoleTitle() {
    wchar_t title[512] = L"";
    GetConsoleTitleW(title, 512);
    return title;
}

INPUT_RECORD Focus(bool set) {
    INPUT_RECORD r = {};
    r.EventType = FOCUS_EVENT;
    r.Event.FocusEvent.bSetFocus = set ? TRUE : FALSE;
    return r;
}

// A named event that a probe program signals when it is ready.
class ReadyEvent {
public:
    // The process id in the name keeps two runs of the tests from sharing an event. It is
    // manual-reset and starts unsignalled, so once the probe sets it, it stays set even if that
    // happens before Wait is called.
    explicit ReadyEvent(const wchar_t* stem)
        : m_name(std::wstring(stem) + std::to_wstring(GetCurrentProcessId())),
          m_event(CreateEventW(nullptr, TRUE, FALSE, m_name.c_str())) {}
    ~ReadyEvent() { CloseHandle(m_event); }
    const std::wstring& Name() const { return m_name; }
    // A timeout and a failed wait both come back as false.
    bool Wait(DWORD timeout) const { return WaitForSingleObject(m_event, timeout) == WAIT_OBJECT_0; }

private:
    // Must stay declared before m_event: members are initialised in declaration order, and
    // creating the event reads this name.
    std::wstring m_name;
    HANDLE m_event;
};

// ------------------------------------------------------------- input events

TEST(ConsoleInput, FortyKeyRecordsArriveInOrder) {
    Recorder console;
    ASSERT_TRUE(console.Create(kEventModes));
    EXPECT_TRUE(console.IsOpen());
    std::vector<INPUT_RECORD> records;
    std::vector<std::string> expected;
    // The control-key state carries i as a sequence number. Letters repeat after 26, so records 1
    // and 27 are both a released B and differ only in that state, 1 against 27. Without it,
    // swapping those two would go unnoticed.
    for (int i = 0; i < 40; ++i) {
        const wchar_t c = (wchar_t)(L'a' + i % 26);
        const bool down = i % 2 == 0;
        records.push_back(KeyRecord((WORD)('A' + i % 26), down, (DWORD)i, c));
        expected.push_back(KeyLine((WORD)('A' + i % 26), down, (DWORD)i, c));
    }
    ASSERT_TRUE(WriteInput(records));
    ASSERT_TRUE(console.WaitForLines(40, kWait));
    EXPECT_EQ(expected, console.Lines());
}

TEST(ConsoleInput, EachKindOfRecordReachesItsVirtual) {
    Recorder console;
    ASSERT_TRUE(console.Create(kEventModes));

    INPUT_RECORD mouse = {};
    mouse.EventType = MOUSE_EVENT;
    mouse.Event.MouseEvent.dwMousePosition = {7, 3};
    mouse.Event.MouseEvent.dwButtonState = FROM_LEFT_1ST_BUTTON_PRESSED;
    mouse.Event.MouseEvent.dwEventFlags = DOUBLE_CLICK;
    INPUT_RECORD size = {};
    size.EventType = WINDOW_BUFFER_SIZE_EVENT;
    size.Event.WindowBufferSizeEvent.dwSize = {120, 50};
    INPUT_RECORD menu = {};
    menu.EventType = MENU_EVENT;
    menu.Event.MenuEvent.dwCommandId = 0x1234;

    // Alt+F4 pressed asks OnClose, with either Alt key; released, or without
    // Alt, it is a key like any other.
    const std::vector<INPUT_RECORD> records = {
        KeyRecord(VK_F4, false, LEFT_ALT_PRESSED),
        KeyRecord(VK_F4, true, LEFT_ALT_PRESSED),
        KeyRecord(VK_F4, true, RIGHT_ALT_PRESSED | SHIFT_PRESSED),
        KeyRecord(VK_F4, true, LEFT_CTRL_PRESSED),
        KeyRecord(VK_F5, true, LEFT_ALT_PRESSED),
        mouse, size, menu, Focus(true), Focus(false),
    };
    // Ten records give twelve lines, because each pressed Alt+F4 is first reported as a key and
    // then adds "close". The numbers are decimal: the left button is 1, a double click is 2, and
    // the menu command 0x1234 reads 4660. The lines after "close" also show that the console keeps
    // handling input once OnClose has been asked.
    const std::vector<std::string> expected = {
        KeyLine(VK_F4, false, LEFT_ALT_PRESSED, 0),
        KeyLine(VK_F4, true, LEFT_ALT_PRESSED, 0), "close",
        KeyLine(VK_F4, true, RIGHT_ALT_PRESSED | SHIFT_PRESSED, 0), "close",
        KeyLine(VK_F4, true, LEFT_CTRL_PRESSED, 0),
        KeyLine(VK_F5, true, LEFT_ALT_PRESSED, 0),
        "mouse 7,3 1 2", "size 120,50", "menu 4660", "focus 1", "focus 0",
    };
    ASSERT_TRUE(WriteInput(records));
    // Waits for the number of expected lines, not of records, since the two differ here.
    ASSERT_TRUE(console.WaitForLines(expected.size(), kWait));
    EXPECT_EQ(expected, console.Lines());
}

// ------------------------------------------------------------------- titles

TEST(ConsoleTitle, TitlesOfAnyLengthReadBackWhole) {
    CConsole console;
    ASSERT_TRUE(console.Create(0));
    // The lengths run from empty to 1000 and sit on both sides of 128 and 256, where a fixed or
    // growing buffer is likely to go wrong. The letters repeat every 23 characters, which divides
    // neither 128 nor 256, so a piece taken from an offset wrong by such a size would not match.
    for (size_t length : {0u, 1u, 126u, 127u, 128u, 255u, 256u, 300u, 1000u}) {
        std::wstring title;
        for (size_t i = 0; i < length; ++i) title += (wchar_t)(L'A' + i % 23);
        ASSERT_TRUE(console.SetTitle(title.c_str())) << length;
        EXPECT_EQ(title, std::wstring(console.GetTitle())) << length;
    }
}

// ----------------------------------------------------------- opening, closing

TEST(ConsoleOpen, AttachUsesTheProcessConsoleAndLeavesItAndItsInput) {
    ASSERT_TRUE(FreshConsole());
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD before = 0;
    ASSERT_TRUE(GetConsoleMode(input, &before));
    // The raw bytes of the runtime's stdin object serve as a fingerprint: they must differ while
    // the console is attached and be identical again after Close.
    BYTE stdinRecord[sizeof(FILE)];
    memcpy(stdinRecord, stdin, sizeof stdinRecord);
    {
        Recorder console;
        ASSERT_TRUE(console.Attach(GetCurrentProcessId(), ENABLE_MOUSE_INPUT | ENABLE_WINDOW_INPUT));
        // Attaching to the process's own console takes over the existing standard input handle
        // instead of opening another one.
        EXPECT_EQ(input, console.GetInputHandle());
        DWORD during = 0;
        ASSERT_TRUE(GetConsoleMode(input, &during));
        // The requested modes are added to those already set, so a mode that was on before stays
        // on.
        EXPECT_EQ(before | ENABLE_MOUSE_INPUT | ENABLE_WINDOW_INPUT, during);
        EXPECT_NE(0, memcmp(stdinRecord, stdin, sizeof stdinRecord));
        CONSOLE_SCREEN_BUFFER_INFO info = {};
        ASSERT_TRUE(GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info));
        EXPECT_EQ(0, memcmp(&info.dwSize, &console.GetScreenBufferInfo().dwSize, sizeof info.dwSize));
        // Its input thread reads the process's console.
        ASSERT_TRUE(WriteInput({Focus(true)}));
        ASSERT_TRUE(console.WaitForLines(1, kWait));

        EXPECT_TRUE(console.Close());
        EXPECT_FALSE(console.IsOpen());
        // A closed console answers INVALID_HANDLE_VALUE, not null, and its screen information is
        // wiped to zero.
        EXPECT_EQ(INVALID_HANDLE_VALUE, console.GetInputHandle());
        CONSOLE_SCREEN_BUFFER_INFO zero = {};
        EXPECT_EQ(0, memcmp(&zero, &console.GetScreenBufferInfo(), sizeof zero));
    }
    // The console, the standard input handle, its mode and the runtime's
    // stdin are what they were.
    EXPECT_TRUE(HasAnyConsole());
    EXPECT_TRUE(IsOpenHandle(input));
    DWORD after = 0;
    EXPECT_TRUE(GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &after));
    EXPECT_EQ(before, after);
    EXPECT_EQ(0, memcmp(stdinRecord, stdin, sizeof stdinRecord));
    // Its handle value is not handed out again.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Windows may reuse the value of a closed handle for the next one it creates. If the input
    // handle had been closed, this new event could receive the same value and pass for it.
    EXPECT_NE(input, event);
    CloseHandle(event);
}

TEST(ConsoleOpen, CreateReplacesTheConsoleAndCloseFreesIt) {
    {
        CConsole console;
        ASSERT_TRUE(console.Create(0));
        EXPECT_TRUE(CConsole::HasConsoleWindow());
        // A non-zero width is the sign that the screen information was read, as a closed or failed
        // console holds zeros.
        EXPECT_NE(0, console.GetScreenBufferInfo().dwSize.X);
        // Again: the object's own console goes first.
        ASSERT_TRUE(console.Create(0));
        EXPECT_TRUE(console.Close());
        // This object created the console, so Close frees it and leaves the process with none,
        // unlike a console that the process already had when Attach was called.
        EXPECT_FALSE(HasAnyConsole());
        // A closed console closes again without complaint.
        EXPECT_TRUE(console.Close());
    }
}

TEST(ConsoleOpen, AConsoleWithoutAWindow) {
    // Create replaces it with one that has a window; Attach uses it as the
    // process's own and leaves it there.
    for (const wchar_t* mode : {L"create", L"attach"}) {
        // The check runs in a child process, which gets the mode as its argument and reports
        // success by exit code 0.
        ChildProcess child;
        ASSERT_TRUE(child.Start(L"probe_console.exe", mode)) << mode;
        EXPECT_EQ(0, child.Wait(30000)) << mode;
    }
}

TEST(ConsoleOpen, RedirectedStandardHandles) {
    ASSERT_TRUE(FreshConsole());
    // Kept so that the loop can put both standard handles back after each case.
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    wchar_t path[MAX_PATH];
    GetTempPathW(MAX_PATH, path);
    const std::wstring file = std::wstring(path) + L"console_output_" + std::to_wstring(GetCurrentProcessId());
    // The file deletes itself when its handle is closed at the end of the test, so nothing is left
    // in the temporary directory.
    HANDLE disk = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE,
                              nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, disk);
    HANDLE pipeRead = nullptr, pipeWrite = nullptr;
    ASSERT_TRUE(CreatePipe(&pipeRead, &pipeWrite, nullptr, 0));
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);

    // An output that is no console opens without screen information; an
    // input that is no console fails at once.
    struct Case {
        const char* name;
        DWORD which;
        HANDLE handle;
        bool opens;
        bool screenInfo;
    } cases[] = {
        {"console", STD_OUTPUT_HANDLE, output, true, true},
        {"output in a disk file", STD_OUTPUT_HANDLE, disk, true, false},
        {"output in a pipe", STD_OUTPUT_HANDLE, pipeWrite, true, false},
        {"input from a pipe", STD_INPUT_HANDLE, pipeRead, false, false},
        {"input from NUL", STD_INPUT_HANDLE, nul, false, false},
    };
    // Each case swaps one standard handle and leaves the other on the console. That is why the
    // input cases expect no screen information although their output is still the console: the
    // failed Attach leaves it at zero.
    for (const Case& c : cases) {
        ASSERT_TRUE(SetStdHandle(c.which, c.handle));
        CConsole console;
        const DWORD start = GetTickCount();
        // Comparing with FALSE turns the BOOL into a bool, so the check does not depend on which
        // non-zero value means success.
        EXPECT_EQ(c.opens, console.Attach(ATTACH_PARENT_PROCESS, 0) != FALSE) << c.name;
        // "At once" against a read that waits for input that never comes; the
        // bound is wide because a loaded two-core machine takes over a second
        // for the call alone.
        EXPECT_LT(GetTickCount() - start, 10000u) << c.name;
        EXPECT_EQ(c.screenInfo, console.GetScreenBufferInfo().dwSize.X != 0) << c.name;
        // Close must also succeed after an Attach that failed, as it does in the two input cases.
        EXPECT_TRUE(console.Close()) << c.name;
        SetStdHandle(STD_INPUT_HANDLE, input);
        SetStdHandle(STD_OUTPUT_HANDLE, output);
        // The redirected handle belongs to the test. Close must leave it open, and the CloseHandle
        // calls after the loop rely on that.
        EXPECT_TRUE(IsOpenHandle(c.handle)) << c.name;
    }
    CloseHandle(nul);
    CloseHandle(pipeRead);
    CloseHandle(pipeWrite);
    CloseHandle(disk);
}

TEST(ConsoleOpen, AttachReachesAnotherProcessConsole) {
    ReadyEvent ready(L"console_hold_");
    ChildProcess child;
    ASSERT_TRUE(child.Start(L"probe_console.exe", L"hold " + ready.Name() + L" \"held title\" held-text"));
    ASSERT_TRUE(ready.Wait(30000));

    // A process can be attached to only one console. Giving up its own first means that the title
    // and text read below can only come from the child's.
    FreeConsole();
    CConsole console;
    ASSERT_TRUE(console.Attach(child.Id(), 0));
    EXPECT_EQ(L"held title", std::wstring(console.GetTitle()));
    // CONOUT$ opens the active screen buffer of whichever console the process is attached to now,
    // whatever its standard handles refer to.
    ConsoleFile screen(L"CONOUT$");
    EXPECT_EQ(L"held-text", ReadRow(screen.Handle(), 0));
    // Attached by this object, so let go by it.
    EXPECT_TRUE(console.Close());
    EXPECT_FALSE(HasAnyConsole());
    // A wait of zero only polls; -1 instead of an exit code shows that the child has outlived the
    // Close.
    EXPECT_EQ(-1, child.Wait(0));
}

TEST(ConsoleOpen, CtrlCEndsAProgramWithTheDefaultAnswers) {
    ReadyEvent ready(L"console_default_");
    ChildProcess child;
    ASSERT_TRUE(child.Start(L"probe_console.exe", L"default " + ready.Name(),
                            CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP));
    ASSERT_TRUE(ready.Wait(30000));
    FreeConsole();
    // A control event can only be sent to processes that share the caller's console, so the test
    // has to join the child's before sending it.
    ASSERT_TRUE(AttachConsole(child.Id()));
    EXPECT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, child.Id()));
    EXPECT_EQ(0, child.Wait(10000));
    FreeConsole();
}

// ------------------------------------------------------------ screen buffers

TEST(ConsoleScreenBuffer, ActivateShowsTheBufferAndItsTitle) {
    CConsole console;
    ASSERT_TRUE(console.Create(0));
    ASSERT_TRUE(console.SetTitle(L"console title"));
    CConsoleScreenBuffer first, second;
    ASSERT_TRUE(first.Create(0, nullptr, L"first title"));
    ASSERT_TRUE(second.Create(0, nullptr, L"second title"));
    ASSERT_TRUE(first.Write(L"first text"));
    ASSERT_TRUE(second.Write(L"second text"));

    ASSERT_TRUE(first.Activate(&console));
    EXPECT_EQ(L"first title", ConsoleTitle());
    EXPECT_EQ(L"first title", std::wstring(console.GetTitle()));
    // CONOUT$ is opened afresh for each check, because a handle stays with the buffer that was
    // active when it was opened.
    EXPECT_EQ(L"first text", ReadRow(ConsoleFile(L"CONOUT$").Handle(), 0));

    // Without a console object only the active buffer changes.
    ASSERT_TRUE(second.Activate(nullptr));
    // The text now comes from the second buffer while the title is still the first one's, so the
    // title only travels through a console object.
    EXPECT_EQ(L"first title", ConsoleTitle());
    EXPECT_EQ(L"second text", ReadRow(ConsoleFile(L"CONOUT$").Handle(), 0));

    // TakeOver moves the active buffer's handle with it.
    CConsoleScreenBuffer taker;
    ASSERT_TRUE(taker.TakeOver(second));
    // The source is empty after TakeOver, so activating it fails even with a console given, and
    // the title stays as it was, which the last check confirms.
    EXPECT_FALSE(second.Activate(&console));
    // Another buffer is shown in between. Otherwise the second text would still be on screen and
    // the taker's Activate would prove nothing.
    ASSERT_TRUE(first.Activate(nullptr));
    ASSERT_TRUE(taker.Activate(nullptr));
    EXPECT_EQ(L"second text", ReadRow(ConsoleFile(L"CONOUT$").Handle(), 0));
    EXPECT_EQ(L"first title", ConsoleTitle());
}

// ------------------------------------------------------------- multi-console

// A multi-console with two buffers under 'A' and 'B'; a focus record after
// the keys marks when the input thread has handled them.
class MultiConsole : public ::testing::Test {
protected:
    void SetUp() override {
        // The console comes first, since screen buffers are created in the console the process has
        // at that moment.
        ASSERT_TRUE(m_console.Create(0));
        ASSERT_TRUE(m_console.SetTitle(L"start"));
        ASSERT_TRUE(m_a.Create(0, nullptr, L"view A"));
        ASSERT_TRUE(m_b.Create(0, nullptr, L"view B"));
        ASSERT_TRUE(m_a.Write(L"text A"));
        ASSERT_TRUE(m_b.Write(L"text B"));
        // The key is a virtual-key code, which for letters equals the upper-case character.
        ASSERT_TRUE(m_console.AddScreenBuffer('A', &m_a));
        ASSERT_TRUE(m_console.AddScreenBuffer('B', &m_b));
    }
    // Close may already have been called by the test itself; closing again is harmless.
    void TearDown() override { m_console.Close(); }

    // Sends the keys and waits until the console has handled them.
    void Press(std::vector<INPUT_RECORD> keys) {
        // Each record must add exactly one line for the count to work: one key plus the marker is
        // before + 2. Alt+F4 pressed would add two lines, and the wait would end before the marker
        // was handled. A failed ASSERT in here leaves only this helper, and the calling test goes
        // on.
        const size_t before = m_console.Lines().size();
        keys.push_back(Focus(true));
        ASSERT_TRUE(WriteInput(keys));
        ASSERT_TRUE(m_console.WaitForLines(before + keys.size(), kWait));
    }
    std::wstring Shown() { return ReadRow(ConsoleFile(L"CONOUT$").Handle(), 0); }

    // The buffers are declared before the console so that they are destroyed after it, because the
    // console holds pointers to them.
    CConsoleScreenBuffer m_a, m_b;
    MultiRecorder m_console;
};

TEST_F(MultiConsole, LeftCtrlWithARegisteredKeySwitches) {
    // The cases share one console and build on each other, so their order matters. The second goes
    // from B to A on a key release, showing that releases switch too. The next three expect view A
    // because they must change nothing, and the last returns to B despite the extra modifiers.
    struct Case {
        const char* name;
        INPUT_RECORD key;
        const wchar_t* shown;
        const wchar_t* title;
    } cases[] = {
        {"left Ctrl+B", KeyRecord('B', true, LEFT_CTRL_PRESSED), L"text B", L"view B"},
        {"left Ctrl+A released", KeyRecord('A', false, LEFT_CTRL_PRESSED), L"text A", L"view A"},
        {"right Ctrl+B", KeyRecord('B', true, RIGHT_CTRL_PRESSED), L"text A", L"view A"},
        {"B alone", KeyRecord('B', true, 0), L"text A", L"view A"},
        {"left Ctrl+C, no buffer", KeyRecord('C', true, LEFT_CTRL_PRESSED), L"text A", L"view A"},
        {"left Ctrl+Shift+Alt+B", KeyRecord('B', true, LEFT_CTRL_PRESSED | SHIFT_PRESSED | LEFT_ALT_PRESSED),
         L"text B", L"view B"},
    };
    for (const Case& c : cases) {
        Press({c.key});
        EXPECT_EQ(c.shown, Shown()) << c.name;
        EXPECT_EQ(c.title, ConsoleTitle()) << c.name;
    }
}

TEST_F(MultiConsole, RegistrationRules) {
    CConsoleScreenBuffer other;
    ASSERT_TRUE(other.Create(0, nullptr, L"other"));
    // A key keeps its first buffer.
    EXPECT_FALSE(m_console.AddScreenBuffer('A', &other));
    EXPECT_FALSE(m_console.AddScreenBuffer('Z', nullptr));
    Press({KeyRecord('A', true, LEFT_CTRL_PRESSED)});
    // Seeing "view A" rather than "other" shows that the refused registration did not displace the
    // first.
    EXPECT_EQ(L"view A", ConsoleTitle());

    EXPECT_TRUE(m_console.RemoveScreenBuffer('B'));
    EXPECT_FALSE(m_console.RemoveScreenBuffer('B'));
    Press({KeyRecord('B', true, LEFT_CTRL_PRESSED)});
    EXPECT_EQ(L"view A", ConsoleTitle());

    // Close empties the map; a new console takes registrations again.
    ASSERT_TRUE(m_console.Close());
    EXPECT_FALSE(m_console.RemoveScreenBuffer('A'));
    ASSERT_TRUE(m_console.Create(0));
    // The buffer is created again because its earlier handle belonged to the console that has
    // since been closed.
    ASSERT_TRUE(other.Create(0, nullptr, L"other"));
    ASSERT_TRUE(other.Write(L"other text"));
    ASSERT_TRUE(m_console.AddScreenBuffer('A', &other));
    Press({KeyRecord('A', true, LEFT_CTRL_PRESSED)});
    EXPECT_EQ(L"other text", Shown());
    EXPECT_EQ(L"other", ConsoleTitle());
    // Closed here and not left to TearDown: the local buffer registered under 'A' is destroyed
    // when the test body ends, which is before TearDown runs.
    m_console.Close();
}

TEST_F(MultiConsole, RegistrationsWhileKeysArriveAndAQuickClose) {
    std::atomic<bool> stop(false);
    std::thread typist([&] {
        // The keys cycle through A, B, C and D, with A and C always pressed and B and D always
        // released. As releases switch too, all four look up a buffer, and C and D hit
        // registrations that come and go in the loop below.
        for (int i = 0; !stop; ++i)
            WriteInput({KeyRecord((WORD)('A' + i % 4), i % 2 == 0, LEFT_CTRL_PRESSED)});
    });
    CConsoleScreenBuffer extra[2];
    ASSERT_TRUE(extra[0].Create(0, nullptr, L"extra C"));
    ASSERT_TRUE(extra[1].Create(0, nullptr, L"extra D"));
    const DWORD start = GetTickCount();
    // The unsigned difference stays correct even if the tick counter wraps to zero during the
    // loop.
    while (GetTickCount() - start < 2000) {
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(m_console.AddScreenBuffer('C' + i, &extra[i]));
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(m_console.RemoveScreenBuffer('C' + i));
    }
    // Proves that keys really were handled while the registrations changed; without it an idle
    // input thread would pass.
    EXPECT_GT(m_console.Lines().size(), 0u);
    const DWORD closing = GetTickCount();
    // The typist is still writing at this point, so Close has to end the input thread while
    // records keep coming, without waiting for the queue to run dry.
    EXPECT_TRUE(m_console.Close());
    EXPECT_LT(GetTickCount() - closing, 1000u);
    stop = true;
    // The thread uses the stop flag by reference, so it must end before the flag goes out of
    // scope.
    typist.join();
}

} // namespace
