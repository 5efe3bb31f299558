// Test support: a process that dies in the middle of its own file writes.
// Armed in a child process, it counts every WriteFile and SetEndOfFile on a
// disk file made through this program's import table (so the library's code
// linked into a white-box program counts, console and pipe output does not)
// and ends the process with TerminateProcess right after the Nth: a parent
// that tries N = 1, 2, ... sees the file as it stands after each write.
#pragma once
#include <windows.h>
#include "import_seam.h"

namespace testing_support {

class WriteKiller {
public:
    // After the nth counted write the process ends with exitCode. False
    // when the import table has no entry to take over.
    static bool Arm(LONG nth, UINT exitCode) {
        State& s = Get();
        s.limit = nth;
        s.exitCode = exitCode;
        s.count = 0;
        return Patch("WriteFile", reinterpret_cast<void*>(&CountedWriteFile),
                     reinterpret_cast<void**>(&s.writeFile)) &&
               Patch("SetEndOfFile", reinterpret_cast<void*>(&CountedSetEndOfFile),
                     reinterpret_cast<void**>(&s.setEndOfFile));
    }

    // Writes counted since Arm.
    static LONG Count() { return Get().count; }

private:
    typedef BOOL(WINAPI* WriteFileFn)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
    typedef BOOL(WINAPI* SetEndOfFileFn)(HANDLE);
    struct State {
        volatile LONG count;
        LONG limit;
        UINT exitCode;
        WriteFileFn writeFile;
        SetEndOfFileFn setEndOfFile;
    };
    static State& Get() {
        static State s = {0, 0, 0, nullptr, nullptr};
        return s;
    }

    static void AfterWrite(HANDLE file) {
        if (GetFileType(file) != FILE_TYPE_DISK) return;
        State& s = Get();
        if (InterlockedIncrement(&s.count) >= s.limit) TerminateProcess(GetCurrentProcess(), s.exitCode);
    }
    static BOOL WINAPI CountedWriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD done, LPOVERLAPPED at) {
        const BOOL ok = Get().writeFile(file, data, size, done, at);
        AfterWrite(file);
        return ok;
    }
    static BOOL WINAPI CountedSetEndOfFile(HANDLE file) {
        const BOOL ok = Get().setEndOfFile(file);
        AfterWrite(file);
        return ok;
    }

    // Every import of name by this program's module, whichever DLL it names.
    static bool Patch(const char* name, void* replacement, void** original) {
        return PatchImport(GetModuleHandleW(nullptr), name, replacement, original);
    }
};

} // namespace testing_support
