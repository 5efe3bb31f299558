// The program planted where an unquoted service path with spaces would lead
// the service manager: it only leaves "<its own path>.marker". It uses
// nothing of the library, so it runs wherever it is placed.
#include <windows.h>
#include <string>

int main() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    HANDLE file = CreateFileW((std::wstring(path) + L".marker").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    CloseHandle(file);
    return 0;
}
