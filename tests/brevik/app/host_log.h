// Test hosts log what they see as lines appended to a file beside them, each
// line written by one call, so that lines of several threads and processes
// stay whole. Under Wine, two processes appending to one file at the same
// moment can write at the same end, and one line is lost (measured: 3 or 4
// of 4,000 lines from two processes): the appends to one file take turns
// under a mutex named after it.
#pragma once
#include <windows.h>
#include <stdarg.h>
#include <stdio.h>
#include <wchar.h>
#include <string>

namespace testing_support {

// Appends the formatted text and CR LF to path; cut at 253 characters.
inline void AppendLogLineV(const std::wstring& path, const char* format, va_list args) {
    char line[256];
    int n = vsnprintf(line, sizeof line - 2, format, args);
    if (n < 0) return;
    if (n > (int)sizeof line - 3) n = sizeof line - 3;
    line[n++] = '\r';
    line[n++] = '\n';
    unsigned hash = 2166136261u; // FNV-1a of the path, case folded
    for (wchar_t c : path) hash = (hash ^ (unsigned)towlower(c)) * 16777619u;
    wchar_t name[64];
    swprintf(name, 64, L"Global\\BrevikTestLog-%08X", hash);
    HANDLE turn = CreateMutexW(nullptr, FALSE, name);
    if (turn) WaitForSingleObject(turn, 10000);
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(file, line, n, &written, nullptr);
        CloseHandle(file);
    }
    if (turn) {
        ReleaseMutex(turn);
        CloseHandle(turn);
    }
}

} // namespace testing_support
