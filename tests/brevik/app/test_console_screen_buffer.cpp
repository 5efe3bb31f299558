// Console screen buffers in a console of the test process's own: creation
// with an info record, redirection of the standard handles and streams,
// the cell operations and formatted writes, read back from the buffer's
// cells by the console's own functions.
#include "dvConsoleScreenBuffer.h"
#include "console_support.h"
#include <gtest/gtest.h>
#include <stdio.h>
#include <iostream>
#include <string>

using dvLib::CConsoleScreenBuffer;
using namespace testing_console;

namespace {

class ScreenBuffer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(FreshConsole()); }
};

TEST_F(ScreenBuffer, CreateAppliesTheInfoRecordAndTitle) {
    CONSOLE_SCREEN_BUFFER_INFO wanted = {};
    wanted.dwSize = {100, 200};
    wanted.wAttributes = FOREGROUND_GREEN | BACKGROUND_BLUE;
    wanted.srWindow = {2, 3, 41, 22};
    CConsoleScreenBuffer buffer;
    ASSERT_TRUE(buffer.Create(ENABLE_WRAP_AT_EOL_OUTPUT, &wanted, L"first view"));
    EXPECT_TRUE(buffer.IsValid());
    EXPECT_FALSE(buffer.IsStdOutput());
    EXPECT_EQ(L"first view", std::wstring(buffer.GetTitle()));

    CONSOLE_SCREEN_BUFFER_INFO got = {};
    ASSERT_TRUE(GetConsoleScreenBufferInfo(buffer.GetHandle(), &got));
    EXPECT_EQ(100, got.dwSize.X);
    EXPECT_EQ(200, got.dwSize.Y);
    EXPECT_EQ(wanted.wAttributes, got.wAttributes);
    EXPECT_EQ(2, got.srWindow.Left);
    EXPECT_EQ(3, got.srWindow.Top);
    EXPECT_EQ(41, got.srWindow.Right);
    EXPECT_EQ(22, got.srWindow.Bottom);
    int size[2] = {};
    ASSERT_TRUE(buffer.GetSize(size));
    EXPECT_EQ(100, size[0]);
    EXPECT_EQ(200, size[1]);
    DWORD mode = 0;
    ASSERT_TRUE(GetConsoleMode(buffer.GetHandle(), &mode));
    EXPECT_TRUE(mode & ENABLE_WRAP_AT_EOL_OUTPUT);

    // Without an info record the console's defaults stay.
    ASSERT_TRUE(buffer.Create(0, nullptr, nullptr));
    ASSERT_TRUE(buffer.GetSize(size));
    EXPECT_NE(100, size[0]);
}

TEST_F(ScreenBuffer, CreateFailuresLeaveTheObjectEmpty) {
    // A window larger than the buffer is refused after the creation.
    CONSOLE_SCREEN_BUFFER_INFO tooWide = {};
    tooWide.dwSize = {40, 40};
    tooWide.wAttributes = 7;
    tooWide.srWindow = {0, 0, 79, 24};
    CConsoleScreenBuffer buffer;
    EXPECT_FALSE(buffer.Create(0, &tooWide, L"x"));
    EXPECT_FALSE(buffer.IsValid());
    // No console, no buffer.
    FreeConsole();
    EXPECT_FALSE(buffer.Create(0, nullptr, nullptr));
    EXPECT_FALSE(buffer.IsValid());
}

TEST_F(ScreenBuffer, AdoptionDetachAndTakeOver) {
    HANDLE raw = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           CONSOLE_TEXTMODE_BUFFER, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, raw);
    CConsoleScreenBuffer first(raw);
    EXPECT_EQ(raw, first.GetHandle());

    CConsoleScreenBuffer second;
    ASSERT_TRUE(second.TakeOver(first));
    EXPECT_EQ(raw, second.GetHandle());
    EXPECT_FALSE(first.IsValid());
    EXPECT_TRUE(second.TakeOver(second));
    EXPECT_EQ(raw, second.GetHandle());

    EXPECT_EQ(raw, second.Detach());
    EXPECT_FALSE(second.IsValid());
    EXPECT_TRUE(IsOpenHandle(raw));
    ASSERT_TRUE(second.Attach(raw));
    ASSERT_TRUE(second.Close());
    EXPECT_FALSE(IsOpenHandle(raw));
    EXPECT_FALSE(second.Attach(nullptr));

    // An empty object refuses every cell operation without touching anything.
    CConsoleScreenBuffer empty(nullptr);
    int xy[2] = {};
    EXPECT_FALSE(empty.IsValid());
    EXPECT_FALSE(empty.Clear());
    EXPECT_FALSE(empty.GetCursorPosition(xy));
    EXPECT_FALSE(empty.Write(L"text"));
    EXPECT_FALSE(empty.RedirectStdHandles(true));
}

TEST_F(ScreenBuffer, RedirectionCarriesTheStandardStreamsAndRestoresThem) {
    const HANDLE oldOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE oldError = GetStdHandle(STD_ERROR_HANDLE);
    CConsoleScreenBuffer buffer;
    ASSERT_TRUE(buffer.Create(0, nullptr, nullptr));
    ASSERT_TRUE(buffer.RedirectStdHandles(true));
    EXPECT_EQ(buffer.GetHandle(), GetStdHandle(STD_OUTPUT_HANDLE));
    EXPECT_EQ(buffer.GetHandle(), GetStdHandle(STD_ERROR_HANDLE));
    EXPECT_TRUE(buffer.IsStdOutput());

    printf("printf %d\n", 42);
    fprintf(stderr, "stderr %s\n", "text");
    std::wcout << L"wcout " << 7 << std::endl;
    std::cout << "cout" << std::endl;
    EXPECT_EQ(L"printf 42\nstderr text\nwcout 7\ncout\n", ReadText(buffer.GetHandle()));

    // A second redirection keeps the real originals for the restore.
    ASSERT_TRUE(buffer.RedirectStdHandles(true));
    ASSERT_TRUE(buffer.RedirectStdHandles(false));
    EXPECT_EQ(oldOutput, GetStdHandle(STD_OUTPUT_HANDLE));
    EXPECT_EQ(oldError, GetStdHandle(STD_ERROR_HANDLE));
    EXPECT_FALSE(buffer.IsStdOutput());
    printf("after the restore\n");
    fflush(stdout);
    std::wcout << L"nor this" << std::endl;
    EXPECT_EQ(L"printf 42\nstderr text\nwcout 7\ncout\n", ReadText(buffer.GetHandle()));
    // Restoring what is not redirected does nothing.
    EXPECT_TRUE(buffer.RedirectStdHandles(false));
    EXPECT_EQ(oldOutput, GetStdHandle(STD_OUTPUT_HANDLE));
}

TEST_F(ScreenBuffer, DetachRestoresTheStreamsAndLeavesTheHandleOpen) {
    const HANDLE oldOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    CConsoleScreenBuffer buffer;
    ASSERT_TRUE(buffer.Create(0, nullptr, nullptr));
    ASSERT_TRUE(buffer.RedirectStdHandles(true));
    printf("before\n");
    HANDLE raw = buffer.Detach();
    EXPECT_EQ(oldOutput, GetStdHandle(STD_OUTPUT_HANDLE));
    // The stream that stdout carried is closed, but it was opened on a
    // duplicate: the buffer handle lives on.
    ASSERT_TRUE(IsOpenHandle(raw));
    DWORD written = 0;
    EXPECT_TRUE(WriteConsoleW(raw, L"after", 5, &written, nullptr));
    EXPECT_EQ(L"before\nafter", ReadText(raw));
    CloseHandle(raw);

    // Close restores too.
    CConsoleScreenBuffer closing;
    ASSERT_TRUE(closing.Create(0, nullptr, nullptr));
    ASSERT_TRUE(closing.RedirectStdHandles(true));
    EXPECT_TRUE(closing.Close());
    EXPECT_EQ(oldOutput, GetStdHandle(STD_OUTPUT_HANDLE));
}

TEST_F(ScreenBuffer, ClearWriteAtColourAndCursor) {
    // The console refuses a buffer smaller than its window, which is set
    // after the size.
    CONSOLE_SCREEN_BUFFER_INFO layout = {};
    layout.dwSize = {100, 30};
    layout.wAttributes = FOREGROUND_RED;
    layout.srWindow = {0, 0, 29, 9};
    CConsoleScreenBuffer buffer;
    ASSERT_TRUE(buffer.Create(0, &layout, nullptr));
    const HANDLE h = buffer.GetHandle();

    // WriteAt: the text at the cursor in its own attribute; the cursor stays.
    const int at[2] = {4, 2};
    ASSERT_TRUE(buffer.SetCursorPosition(at));
    const std::vector<WORD> untouched = ReadAttributes(h, 9, 2, 1);
    ASSERT_TRUE(buffer.WriteAt(L"hello", FOREGROUND_BLUE | FOREGROUND_INTENSITY));
    int cursor[2] = {};
    ASSERT_TRUE(buffer.GetCursorPosition(cursor));
    EXPECT_EQ(4, cursor[0]);
    EXPECT_EQ(2, cursor[1]);
    EXPECT_EQ(L"    hello", ReadRow(h, 2));
    EXPECT_EQ(std::vector<WORD>(5, FOREGROUND_BLUE | FOREGROUND_INTENSITY), ReadAttributes(h, 4, 2, 5));
    EXPECT_EQ(untouched, ReadAttributes(h, 9, 2, 1));
    EXPECT_FALSE(buffer.WriteAt(L"", 7));
    EXPECT_FALSE(buffer.WriteAt(nullptr, 7));

    // SetColour over the whole buffer recolours every cell and what follows.
    ASSERT_TRUE(buffer.SetColour(BACKGROUND_GREEN, true));
    EXPECT_EQ(std::vector<WORD>(3000, BACKGROUND_GREEN), ReadAttributes(h, 0, 0, 3000));
    ASSERT_TRUE(buffer.SetColour(FOREGROUND_GREEN, false));
    EXPECT_EQ(std::vector<WORD>(3000, BACKGROUND_GREEN), ReadAttributes(h, 0, 0, 3000));
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    ASSERT_TRUE(GetConsoleScreenBufferInfo(h, &info));
    EXPECT_EQ(FOREGROUND_GREEN, info.wAttributes);

    // Clear: blanks in the current attribute, cursor home.
    ASSERT_TRUE(buffer.Clear());
    EXPECT_EQ(std::wstring(3000, L' '), ReadCells(h, 0, 0, 3000));
    EXPECT_EQ(std::vector<WORD>(3000, FOREGROUND_GREEN), ReadAttributes(h, 0, 0, 3000));
    ASSERT_TRUE(buffer.GetCursorPosition(cursor));
    EXPECT_EQ(0, cursor[0]);
    EXPECT_EQ(0, cursor[1]);

    // Only the low 16 bits of a coordinate count.
    const int wrapped[2] = {0x10000 + 3, 0x70000 + 1};
    ASSERT_TRUE(buffer.SetCursorPosition(wrapped));
    ASSERT_TRUE(buffer.GetCursorPosition(cursor));
    EXPECT_EQ(3, cursor[0]);
    EXPECT_EQ(1, cursor[1]);
    const int bigger[2] = {0x20000 + 120, 40};
    ASSERT_TRUE(buffer.SetSize(bigger));
    int size[2] = {};
    ASSERT_TRUE(buffer.GetSize(size));
    EXPECT_EQ(120, size[0]);
    EXPECT_EQ(40, size[1]);
    EXPECT_FALSE(buffer.GetSize(nullptr));
    EXPECT_FALSE(buffer.SetCursorPosition(nullptr));

    for (bool visible : {false, true, false}) {
        ASSERT_TRUE(buffer.SetCursorVisible(visible));
        EXPECT_EQ(visible, buffer.IsCursorVisible() != FALSE);
    }
}

TEST_F(ScreenBuffer, FormattedWritesAndInsertionOperators) {
    CConsoleScreenBuffer buffer;
    ASSERT_TRUE(buffer.Create(0, nullptr, nullptr));
    const HANDLE h = buffer.GetHandle();

    EXPECT_TRUE(buffer.Write(L"%s=%d;", L"wide", -5));
    EXPECT_TRUE(buffer.WriteFormat(L"%04x|%s\n", 0xbeefu, L"second"));
    buffer << -12l << L' ' << 3000000000ul << L' ' << 1.5 << L' ' << L"wide text" << L'!';
    EXPECT_EQ(L"wide=-5;beef|second\n-12 3000000000 1.500000 wide text!", ReadText(h));

    // Nothing to write answers FALSE, as do bad formats.
    EXPECT_FALSE(buffer.Write(L""));
    EXPECT_FALSE(buffer.Write(L"%s", L""));
    EXPECT_FALSE(buffer.WriteFormat(L""));
    EXPECT_FALSE(buffer.Write(nullptr));
    EXPECT_FALSE(buffer.WriteFormat(nullptr));
    EXPECT_EQ(L"wide=-5;beef|second\n-12 3000000000 1.500000 wide text!", ReadText(h));
}

} // namespace
