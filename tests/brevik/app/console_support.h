// Test support for the console classes: a console of the test process's
// own, what a screen buffer or the active buffer shows, and input records
// written into a console's input queue as a user's keys would arrive.
//
// A program started by ctest has no console (and Wine refuses AllocConsole
// until FreeConsole has run), and each test runs in a process of its own,
// so a console made here is never shared with a parallel test.
#pragma once
#include <windows.h>
#include <string>
#include <vector>

namespace testing_console {

// A new console for this process; false when none could be made.
inline bool FreshConsole() {
    FreeConsole();
    return AllocConsole() != FALSE;
}

// Whether the process has a console, with or without a window.
inline bool HasAnyConsole() { return GetConsoleWindow() != nullptr || GetConsoleCP() != 0; }

// Whether a handle is still open in this process (the handle count is not
// kept under Wine).
inline bool IsOpenHandle(HANDLE h) {
    DWORD flags = 0;
    return GetHandleInformation(h, &flags) != FALSE;
}

// A handle of the console's input queue or of its active screen buffer,
// closed when the object goes.
class ConsoleFile {
public:
    explicit ConsoleFile(const wchar_t* name)
        : m_handle(CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr)) {}
    ~ConsoleFile() {
        if (m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
    }
    HANDLE Handle() const { return m_handle; }
    bool IsValid() const { return m_handle != INVALID_HANDLE_VALUE; }

private:
    ConsoleFile(const ConsoleFile&) = delete;
    ConsoleFile& operator=(const ConsoleFile&) = delete;
    HANDLE m_handle;
};

// count characters of a buffer from (x, y) on, as the cells hold them.
inline std::wstring ReadCells(HANDLE buffer, SHORT x, SHORT y, DWORD count) {
    std::wstring text(count, L'\0');
    DWORD got = 0;
    COORD at = {x, y};
    if (!ReadConsoleOutputCharacterW(buffer, &text[0], count, at, &got)) return L"<unreadable>";
    text.resize(got);
    return text;
}

// Row y of a buffer without its trailing blanks.
inline std::wstring ReadRow(HANDLE buffer, SHORT y) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(buffer, &info)) return L"<unreadable>";
    std::wstring row = ReadCells(buffer, 0, y, (DWORD)info.dwSize.X);
    row.erase(row.find_last_not_of(L' ') + 1);
    return row;
}

// The rows of a buffer up to the cursor's, joined by '\n'.
inline std::wstring ReadText(HANDLE buffer) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(buffer, &info)) return L"<unreadable>";
    std::wstring text;
    for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) text += ReadRow(buffer, y) + (y < info.dwCursorPosition.Y ? L"\n" : L"");
    return text;
}

// The attributes of count cells from (x, y) on.
inline std::vector<WORD> ReadAttributes(HANDLE buffer, SHORT x, SHORT y, DWORD count) {
    std::vector<WORD> attributes(count);
    DWORD got = 0;
    COORD at = {x, y};
    if (!ReadConsoleOutputAttribute(buffer, attributes.data(), count, at, &got)) return {};
    attributes.resize(got);
    return attributes;
}

inline INPUT_RECORD KeyRecord(WORD virtualKey, bool down, DWORD controlKeys, wchar_t character = 0) {
    INPUT_RECORD r = {};
    r.EventType = KEY_EVENT;
    r.Event.KeyEvent.bKeyDown = down ? TRUE : FALSE;
    r.Event.KeyEvent.wRepeatCount = 1;
    r.Event.KeyEvent.wVirtualKeyCode = virtualKey;
    r.Event.KeyEvent.uChar.UnicodeChar = character;
    r.Event.KeyEvent.dwControlKeyState = controlKeys;
    return r;
}

// Writes the records into the input queue of the console this process is
// attached to.
inline bool WriteInput(const std::vector<INPUT_RECORD>& records) {
    ConsoleFile input(L"CONIN$");
    DWORD written = 0;
    return input.IsValid() &&
           WriteConsoleInputW(input.Handle(), records.data(), (DWORD)records.size(), &written) &&
           written == records.size();
}

} // namespace testing_console
