// Test support: a process whose own file calls die, fail or write short.
// Armed in a child process, it counts every WriteFile, SetEndOfFile,
// FlushFileBuffers and MoveFileExW made through this program's import
// table (so the library's code linked into a white-box program counts;
// console and pipe output does not) and acts on the Nth:
//   KillBefore  the process ends before the call reaches the file;
//   Fail        the call fails with ERROR_DISK_FULL and changes nothing;
//   WriteShort  a WriteFile moves only part of its bytes, then fails with
//               ERROR_DISK_FULL (any other call fails as under Fail).
// Calls after the Nth go through, as on a disk that had room again. A
// parent that tries N = 1, 2, ... sees every state the file passes
// through, and every failure path the writer has.
//
// Arm(n, code) is the older form: the process ends right after the nth
// WriteFile or SetEndOfFile (flushes and renames are not counted there).
#pragma once
#include <windows.h>
#include "import_seam.h"

namespace testing_support {

class WriteKiller {
public:
    enum Fault { KillAfter, KillBefore, Fail, WriteShort };

    // After the nth counted write the process ends with exitCode. False
    // when the import table has no entry to take over.
    static bool Arm(LONG nth, UINT exitCode) { return Arm(KillAfter, nth, exitCode); }

    // The nth file call gets the fault. exitCode is the process's when the
    // fault kills it. Arm(KillBefore, LONG_MAX, ...) only counts.
    static bool Arm(Fault fault, LONG nth, UINT exitCode = 77) {
        State& s = Get();
        s.fault = fault;
        s.limit = nth;
        s.exitCode = exitCode;
        s.count = 0;
        s.faults = 0;
        s.more = 0;
        const bool core = Patch("WriteFile", reinterpret_cast<void*>(&CountedWriteFile),
                                reinterpret_cast<void**>(&s.writeFile)) &&
                          Patch("SetEndOfFile", reinterpret_cast<void*>(&CountedSetEndOfFile),
                                reinterpret_cast<void**>(&s.setEndOfFile));
        // A program that never flushes or renames has no entry for them.
        Patch("FlushFileBuffers", reinterpret_cast<void*>(&CountedFlush), reinterpret_cast<void**>(&s.flush));
        Patch("MoveFileExW", reinterpret_cast<void*>(&CountedMoveFileEx), reinterpret_cast<void**>(&s.moveFileEx));
        return core;
    }

    // The more calls right after the Nth fail as well, as on a disk or share
    // that stays away: the writer's own undo of the Nth meets a failure too.
    // Set after Arm, which clears it.
    static void AlsoFailNext(LONG more) { Get().more = more; }

    // Stops acting on further calls; counting goes on.
    static void Disarm() { Get().limit = MAXLONG; }

    // Called before every counted call with its number, before any fault:
    // a parent can copy the file there and see, in one run, every state a
    // death before each call would leave. nullptr removes it.
    typedef void (*Observer)(LONG nth, void* context);
    static void Observe(Observer observer, void* context) {
        Get().observer = observer;
        Get().context = context;
    }

    // Calls counted since Arm.
    static LONG Count() { return Get().count; }
    // Faults injected since Arm (0 or 1 unless re-armed).
    static LONG Faults() { return Get().faults; }

private:
    typedef BOOL(WINAPI* WriteFileFn)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
    typedef BOOL(WINAPI* HandleFn)(HANDLE);
    typedef BOOL(WINAPI* MoveFileExFn)(LPCWSTR, LPCWSTR, DWORD);
    struct State {
        volatile LONG count;
        LONG limit;
        UINT exitCode;
        Fault fault;
        LONG faults;
        WriteFileFn writeFile;
        HandleFn setEndOfFile;
        HandleFn flush;
        MoveFileExFn moveFileEx;
        Observer observer;
        void* context;
        LONG more;
    };
    static State& Get() {
        static State s = {0, 0, 0, KillAfter, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0};
        return s;
    }

    enum Action { Pass, Kill, FailIt, Shorten };

    // What to do with this call, before it is made. Under KillAfter the
    // call is made first and the process ends afterwards (see After).
    static Action Before(bool counted, bool isWrite) {
        State& s = Get();
        if (!counted) return Pass;
        const LONG n = InterlockedIncrement(&s.count);
        if (s.observer) s.observer(n, s.context);
        if (s.fault != KillAfter && n > s.limit && n - s.limit <= s.more) return FailIt;
        if (n != s.limit || s.fault == KillAfter) return Pass;
        ++s.faults;
        if (s.fault == KillBefore) TerminateProcess(GetCurrentProcess(), s.exitCode);
        if (s.fault == WriteShort && isWrite) return Shorten;
        return FailIt;
    }
    static void After(bool counted) {
        State& s = Get();
        if (counted && s.fault == KillAfter && s.count >= s.limit)
            TerminateProcess(GetCurrentProcess(), s.exitCode);
    }
    static bool OnDisk(HANDLE file) { return GetFileType(file) == FILE_TYPE_DISK; }
    static BOOL Refuse() {
        SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }

    static BOOL WINAPI CountedWriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD done, LPOVERLAPPED at) {
        const bool counted = OnDisk(file);
        switch (Before(counted, true)) {
        case FailIt:
            if (done) *done = 0;
            return Refuse();
        case Shorten: {
            // Half of it, at least one byte short and at least one byte in
            // when there is more than one.
            DWORD part = size / 2;
            DWORD moved = 0;
            if (part) Get().writeFile(file, data, part, &moved, at);
            if (done) *done = moved;
            return Refuse();
        }
        default:
            break;
        }
        const BOOL ok = Get().writeFile(file, data, size, done, at);
        After(counted);
        return ok;
    }
    static BOOL WINAPI CountedSetEndOfFile(HANDLE file) {
        const bool counted = OnDisk(file);
        if (Before(counted, false) != Pass) return Refuse();
        const BOOL ok = Get().setEndOfFile(file);
        After(counted);
        return ok;
    }
    static BOOL WINAPI CountedFlush(HANDLE file) {
        // Not part of the older count.
        const bool counted = OnDisk(file) && Get().fault != KillAfter;
        if (Before(counted, false) != Pass) return Refuse();
        return Get().flush(file);
    }
    static BOOL WINAPI CountedMoveFileEx(LPCWSTR from, LPCWSTR to, DWORD flags) {
        const bool counted = Get().fault != KillAfter;
        if (Before(counted, false) != Pass) return Refuse();
        return Get().moveFileEx(from, to, flags);
    }

    // Every import of name by this program's module, whichever DLL it names.
    static bool Patch(const char* name, void* replacement, void** original) {
        return PatchImport(GetModuleHandleW(nullptr), name, replacement, original);
    }
};

} // namespace testing_support
