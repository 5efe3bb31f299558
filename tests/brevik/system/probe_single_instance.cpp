// The lock file's opening as Wine's file tracing shows it: run with
// WINEDEBUG=+file, each CreateFileW call appears on standard error with its
// access, disposition and flags. Markers on standard error order them.
//   lock      a name locked in a folder of its own;
//   blocked   a folder stands at the lock file's path: the first open is
//             refused with 5 and the read-only open is tried after it.
// The end marker only when each lock answered as expected.
#include <stdio.h>
#include <string>
#include "dvSingleInstance.h"

using dvLib::CSingleInstance;

namespace {

class FolderLock : public CSingleInstance {
public:
    explicit FolderLock(const std::wstring& folder) : m_folder(folder) {}
    BOOL GetLockDirectory(CStringW& path) override {
        path = m_folder.c_str();
        return TRUE;
    }

private:
    std::wstring m_folder;
};

void Marker(const char* text) {
    fprintf(stderr, "marker: %s\n", text);
    fflush(stderr);
}

} // namespace

int main() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring folder = std::wstring(temp) + L"brevik_lock_witness_" + std::to_wstring(GetCurrentProcessId());
    const std::wstring blocker = folder + L"\\_lck\\_BlockedG";
    CreateDirectoryW(folder.c_str(), nullptr);
    int failures = 0;
    {
        FolderLock lock(folder);
        Marker("lock");
        failures += !lock.Lock(L"Witness", CSingleInstance::MachineScope);
    }
    CreateDirectoryW(blocker.c_str(), nullptr);
    {
        FolderLock lock(folder);
        Marker("blocked");
        failures += lock.Lock(L"Blocked", CSingleInstance::MachineScope);
        failures += lock.GetLastError() != ERROR_ACCESS_DENIED;
    }
    if (!failures) Marker("end");
    RemoveDirectoryW(blocker.c_str());
    RemoveDirectoryW((folder + L"\\_lck").c_str());
    RemoveDirectoryW(folder.c_str());
    return failures;
}
