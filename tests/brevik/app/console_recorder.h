// Test support: a console (or multi-console) that writes down every virtual
// call it gets as one line of text, in the order they came, for tests and
// probe programs to compare with what they sent.
#pragma once
#include "dvConsole.h"
#include <windows.h>
#include <stdio.h>
#include <string>
#include <vector>

namespace testing_console {

inline std::string KeyLine(WORD virtualKey, bool down, DWORD controlKeys, wchar_t character) {
    char line[80];
    snprintf(line, sizeof line, "key %u %s %lx %u", (unsigned)virtualKey, down ? "down" : "up",
             (unsigned long)controlKeys, (unsigned)character);
    return line;
}

// Base is dvLib::CConsole or dvLib::CMultiConsole. OnClose answers
// closeAnswer (TRUE: handled, so the process lives on). Every line also goes
// to the file given, if any, as it is recorded.
template <typename Base> class RecordingConsole : public Base {
public:
    explicit RecordingConsole(BOOL closeAnswer = TRUE, FILE* file = nullptr)
        : m_closeAnswer(closeAnswer), m_file(file), m_recorded(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
        InitializeCriticalSection(&m_lock);
    }
    // The input thread stops before the lines and the lock go.
    ~RecordingConsole() override {
        Base::Close();
        CloseHandle(m_recorded);
        DeleteCriticalSection(&m_lock);
    }

    std::vector<std::string> Lines() {
        EnterCriticalSection(&m_lock);
        std::vector<std::string> copy = m_lines;
        LeaveCriticalSection(&m_lock);
        return copy;
    }
    void Forget() {
        EnterCriticalSection(&m_lock);
        m_lines.clear();
        LeaveCriticalSection(&m_lock);
    }
    // Whether at least count lines are there within timeout ms.
    bool WaitForLines(size_t count, DWORD timeout) {
        const DWORD start = GetTickCount();
        for (;;) {
            if (Lines().size() >= count) return true;
            const DWORD spent = GetTickCount() - start;
            if (spent >= timeout) return false;
            WaitForSingleObject(m_recorded, timeout - spent);
        }
    }

protected:
    void OnKeyEvent(const KEY_EVENT_RECORD& r) override {
        Record(KeyLine(r.wVirtualKeyCode, r.bKeyDown != FALSE, r.dwControlKeyState, r.uChar.UnicodeChar));
        Base::OnKeyEvent(r);
    }
    void OnMouseEvent(const MOUSE_EVENT_RECORD& r) override {
        Record(Format("mouse %d,%d %lx %lx", r.dwMousePosition.X, r.dwMousePosition.Y, r.dwButtonState, r.dwEventFlags));
    }
    void OnBufferSizeEvent(const WINDOW_BUFFER_SIZE_RECORD& r) override {
        Record(Format("size %d,%d", r.dwSize.X, r.dwSize.Y));
    }
    void OnMenuEvent(const MENU_EVENT_RECORD& r) override { Record(Format("menu %u", r.dwCommandId)); }
    void OnFocusEvent(const FOCUS_EVENT_RECORD& r) override { Record(Format("focus %d", r.bSetFocus)); }
    BOOL OnClose() override {
        Record("close");
        return m_closeAnswer;
    }
    // Each records its name, then lets the base's default (OnClose) answer.
    BOOL OnCtrlC() override { return Record("ctrl-c"), Base::OnCtrlC(); }
    BOOL OnCtrlBreak() override { return Record("ctrl-break"), Base::OnCtrlBreak(); }
    BOOL OnLogoff() override { return Record("logoff"), Base::OnLogoff(); }
    BOOL OnShutdown() override { return Record("shutdown"), Base::OnShutdown(); }

private:
    template <typename... A> static std::string Format(const char* format, A... args) {
        char line[120];
        snprintf(line, sizeof line, format, args...);
        return line;
    }
    void Record(const std::string& line) {
        EnterCriticalSection(&m_lock);
        m_lines.push_back(line);
        if (m_file) {
            fprintf(m_file, "%s\n", line.c_str());
            fflush(m_file);
        }
        LeaveCriticalSection(&m_lock);
        SetEvent(m_recorded);
    }

    BOOL m_closeAnswer;
    FILE* m_file;
    HANDLE m_recorded;
    CRITICAL_SECTION m_lock;
    std::vector<std::string> m_lines;
};

} // namespace testing_console
