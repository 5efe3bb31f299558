// Test hosts log what they see as lines appended to a file beside them, each
// line written by one call, so that lines of several threads and processes
// stay whole.
#pragma once
#include <windows.h>
#include <stdarg.h>
#include <stdio.h>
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
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, line, n, &written, nullptr);
    CloseHandle(file);
}

} // namespace testing_support
