// Test support: a message-window thread whose subclass records what reaches
// it (the messages that stop it, the three notifications, ExitInstance), in
// memory and, when given a file, one line each in that file as it happens,
// for a parent process to read while this one may be ended at any moment;
// and the witnesses of how such a thread ended.
#pragma once
#include "dvMessageWindowThread.h"
#include <windows.h>
#include <string>
#include <vector>

namespace testing_support {

// The thread's handle kept past Stop, which closes the object's own.
inline HANDLE DuplicateThreadHandle(HANDLE thread) {
    HANDLE copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
    return copy;
}

inline DWORD ThreadExitCode(HANDLE thread) {
    DWORD code = 0x12345678;
    GetExitCodeThread(thread, &code);
    return code;
}

// Whether the process has a window class of that name, and its procedure.
inline bool WindowClassExists(const wchar_t* name, WNDPROC* procedure = nullptr) {
    WNDCLASSEXW found = {sizeof found};
    if (!GetClassInfoExW(GetModuleHandleW(nullptr), name, &found)) return false;
    if (procedure) *procedure = found.lpfnWndProc;
    return true;
}

class RecordingWindowThread : public dvLib::CMessageWindowThread {
public:
    // stopsItself: the destructor stops the thread while the subclass is
    // whole, as a careful subclass does.
    explicit RecordingWindowThread(bool stopsItself = true, const wchar_t* file = nullptr)
        : m_bStopsItself(stopsItself) {
        InitializeCriticalSection(&m_lock);
        if (file)
            m_file = CreateFileW(file, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                 FILE_FLAG_WRITE_THROUGH, nullptr);
    }
    ~RecordingWindowThread() override {
        if (m_bStopsItself) Stop(INFINITE);
        if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
        DeleteCriticalSection(&m_lock);
    }

    std::vector<std::string> Events() {
        EnterCriticalSection(&m_lock);
        std::vector<std::string> copy = m_events;
        LeaveCriticalSection(&m_lock);
        return copy;
    }
    std::string LastEvent() {
        std::vector<std::string> events = Events();
        return events.empty() ? std::string() : events.back();
    }
    void Record(const std::string& event) {
        EnterCriticalSection(&m_lock);
        m_events.push_back(event);
        if (m_file != INVALID_HANDLE_VALUE) {
            std::string line = event + "\n";
            DWORD written = 0;
            WriteFile(m_file, line.data(), (DWORD)line.size(), &written, nullptr);
        }
        LeaveCriticalSection(&m_lock);
    }

    HWND Window() const { return m_hWnd; }
    ATOM ClassAtom() const { return m_atomClass; }
    // What OnQueryEndSession answers.
    BOOL m_queryAnswer = TRUE;

protected:
    void OnDestroy() override { Record("OnDestroy"); }
    BOOL OnQueryEndSession() override {
        Record("OnQueryEndSession");
        return m_queryAnswer;
    }
    void OnEndSession(BOOL ending, BOOL notLogOff) override {
        Record("OnEndSession " + std::to_string(ending) + " " + std::to_string(notLogOff));
    }
    void ExitInstance() override {
        Record("ExitInstance");
        CMessageWindowThread::ExitInstance();
    }
    LRESULT WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_CLOSE) Record("WM_CLOSE");
        if (message == WM_DESTROY) Record("WM_DESTROY");
        return CMessageWindowThread::WindowProc(window, message, wParam, lParam);
    }

private:
    bool m_bStopsItself;
    CRITICAL_SECTION m_lock;
    std::vector<std::string> m_events;
    HANDLE m_file = INVALID_HANDLE_VALUE;
};

} // namespace testing_support
