// Test support: a process that dies in the middle of its own file writes.
// Armed in a child process, it counts every WriteFile and SetEndOfFile on a
// disk file made through this program's import table (so the library's code
// linked into a white-box program counts, console and pipe output does not)
// and ends the process with TerminateProcess right after the Nth: a parent
// that tries N = 1, 2, ... sees the file as it stands after each write.
#pragma once
#include <windows.h>
#include <string.h>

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
        BYTE* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
        const IMAGE_NT_HEADERS* nt =
            reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
        const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        if (!imports.VirtualAddress) return false;
        bool patched = false;
        for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name; ++d) {
            if (!d->OriginalFirstThunk) continue;
            auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
            auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
            for (; names->u1.AddressOfData; ++names, ++slots) {
                if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
                auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
                if (strcmp(reinterpret_cast<const char*>(byName->Name), name) != 0) continue;
                DWORD protection = 0;
                if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &protection))
                    return false;
                if (!*original) *original = reinterpret_cast<void*>(slots->u1.Function);
                slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
                VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
                patched = true;
            }
        }
        return patched;
    }
};

} // namespace testing_support
