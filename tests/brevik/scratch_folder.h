// Test support: a fresh folder below %TEMP% for one test, removed with all
// it holds when the test ends.
#pragma once
#include <windows.h>
#include <string>

namespace testing_support {

// Removes a folder and all it holds; takes "\\?\" paths too.
inline void RemoveTree(const std::wstring& dir) {
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &fd);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = fd.cFileName;
            if (name == L"." || name == L"..") continue;
            std::wstring full = dir + L"\\" + name;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(full);
            else {
                SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(full.c_str());
            }
        } while (FindNextFileW(find, &fd));
        FindClose(find);
    }
    RemoveDirectoryW(dir.c_str());
}

// %TEMP%\<stem>-<process>-<tick>, made at construction.
inline std::wstring MakeScratchFolder(const std::wstring& stem) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    static LONG serial = 0;
    std::wstring dir = std::wstring(temp) + stem + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                       std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(InterlockedIncrement(&serial));
    CreateDirectoryW(dir.c_str(), nullptr);
    return dir;
}

class ScratchFolder {
public:
    explicit ScratchFolder(const std::wstring& stem) : m_dir(MakeScratchFolder(stem)) {}
    ~ScratchFolder() { RemoveTree(L"\\\\?\\" + m_dir); }
    const std::wstring& Dir() const { return m_dir; }
    std::wstring Path(const std::wstring& name) const { return m_dir + L"\\" + name; }

private:
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    std::wstring m_dir;
};

} // namespace testing_support
