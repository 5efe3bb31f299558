// Thread names as a debugger sees them: this program debugs the name probe
// (probe_thread_name.cpp), started with DEBUG_ONLY_THIS_PROCESS, and reads
// every naming exception from the probe's memory. The debugger passes them
// on unhandled, as debuggers do, and each named thread must go on: the
// thread exits and the probe's exit code show that it did. (Which handler in
// the probe takes the exception back is not seen from here: in programs of
// this toolchain winpthreads' own, first in line, takes it before the
// library's.)
#include "process_runner.h"
#include <gtest/gtest.h>
#include <windows.h>
#include <map>
#include <string>
#include <vector>

namespace {

const DWORD kThreadNameException = 0x406D1388;

struct NameSeen {
    DWORD raisingThread;
    bool firstChance;
    DWORD parameters;
    DWORD type;
    std::string name;
    DWORD threadId;
    DWORD flags;
};

// What one debugged run of a program showed.
struct DebuggedRun {
    bool started = false;
    bool ended = false; // within the watchdog's time
    DWORD exitCode = STILL_ACTIVE;
    DWORD mainThread = 0;
    std::vector<NameSeen> names;
    std::map<DWORD, DWORD> threadExits;
    // Exceptions other than the loader's breakpoint and the names.
    std::vector<DWORD> otherExceptions;

    const NameSeen* Named(const std::string& name) const {
        for (const NameSeen& seen : names)
            if (seen.name == name) return &seen;
        return nullptr;
    }
    size_t Count(const std::string& name) const {
        size_t count = 0;
        for (const NameSeen& seen : names) count += seen.name == name;
        return count;
    }
};

// A NUL-terminated string of the debugged process, 255 characters at most.
std::string ReadString(HANDLE process, ULONG_PTR address) {
    std::string text;
    for (char c; text.size() < 255; text.push_back(c)) {
        SIZE_T got = 0;
        if (!ReadProcessMemory(process, reinterpret_cast<LPCVOID>(address + text.size()), &c, 1, &got) || !got ||
            !c)
            break;
    }
    return text;
}

// Runs exe under this thread's debugging until it exits; a run still going
// after the time given is ended (ended stays false).
DebuggedRun Debug(const std::wstring& exe, DWORD timeout) {
    DebuggedRun run;
    std::wstring path = testing_support::ProgramPath(exe);
    std::wstring commandLine = L"\"" + path + L"\"";
    STARTUPINFOW si = {sizeof si};
    PROCESS_INFORMATION pi = {};
    if (!testing_support::StartProcess(path.c_str(), &commandLine[0], nullptr, FALSE,
                                       DEBUG_ONLY_THIS_PROCESS | CREATE_NO_WINDOW, &si, &pi))
        return run;
    run.started = true;
    run.mainThread = pi.dwThreadId;
    const ULONGLONG deadline = GetTickCount64() + timeout;
    bool terminated = false, loaderBreakpoint = false;
    // After the process is ended by force, the exit event still comes; the
    // loop ends at the latest ten seconds later.
    for (ULONGLONG giveUp = deadline + 10000; GetTickCount64() < giveUp;) {
        if (!terminated && GetTickCount64() >= deadline) {
            TerminateProcess(pi.hProcess, 99);
            terminated = true;
        }
        DEBUG_EVENT event;
        if (!WaitForDebugEvent(&event, 100)) continue;
        DWORD status = DBG_CONTINUE;
        bool exited = false;
        switch (event.dwDebugEventCode) {
        case CREATE_PROCESS_DEBUG_EVENT:
            if (event.u.CreateProcessInfo.hFile) CloseHandle(event.u.CreateProcessInfo.hFile);
            break;
        case LOAD_DLL_DEBUG_EVENT:
            if (event.u.LoadDll.hFile) CloseHandle(event.u.LoadDll.hFile);
            break;
        case EXIT_THREAD_DEBUG_EVENT: run.threadExits[event.dwThreadId] = event.u.ExitThread.dwExitCode; break;
        case EXIT_PROCESS_DEBUG_EVENT:
            run.exitCode = event.u.ExitProcess.dwExitCode;
            exited = true;
            break;
        case EXCEPTION_DEBUG_EVENT: {
            const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
            if (record.ExceptionCode == kThreadNameException) {
                // The record as the program laid it out: {type, name, thread
                // id, flags}, the two last ones sharing the third argument.
                NameSeen seen = {event.dwThreadId, event.u.Exception.dwFirstChance != 0, record.NumberParameters,
                                 static_cast<DWORD>(record.ExceptionInformation[0]),
                                 ReadString(pi.hProcess, record.ExceptionInformation[1]),
                                 static_cast<DWORD>(record.ExceptionInformation[2]),
                                 static_cast<DWORD>(record.ExceptionInformation[2] >> 32)};
                run.names.push_back(seen);
                status = DBG_EXCEPTION_NOT_HANDLED;
            } else if (record.ExceptionCode == EXCEPTION_BREAKPOINT && !loaderBreakpoint) {
                loaderBreakpoint = true;
            } else {
                run.otherExceptions.push_back(record.ExceptionCode);
                status = DBG_EXCEPTION_NOT_HANDLED;
            }
            break;
        }
        default: break;
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
        if (exited) {
            run.ended = !terminated;
            break;
        }
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return run;
}

TEST(ThreadNamesUnderADebugger, EachNameIsSeenOnceAndTheNamedThreadsRunOn) {
    const DebuggedRun run = Debug(L"probe_thread_name.exe", 30000);
    ASSERT_TRUE(run.started) << GetLastError();
    ASSERT_TRUE(run.ended) << "the probe did not end within 30 s under the debugger";
    // 0: the worker returned 42 after its name, every step went on.
    EXPECT_EQ(0u, run.exitCode);
    EXPECT_EQ(std::vector<DWORD>{}, run.otherExceptions);

    struct Case {
        const char* name;
        DWORD threadId;
        bool onMainThread;
        DWORD threadExit; // STILL_ACTIVE: not checked
    } cases[] = {
        // The worker names itself as "the calling thread" and its Run
        // returns 42 afterwards.
        {"dv named worker", 0xFFFFFFFF, false, 42},
        {"dv thread 1234", 1234, true, STILL_ACTIVE},
        // Named because the pool was made while a debugger was attached.
        {"dvLib::CTaskThreadPool worker", 0xFFFFFFFF, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(1u, run.Count(c.name));
        const NameSeen* seen = run.Named(c.name);
        ASSERT_NE(nullptr, seen);
        EXPECT_TRUE(seen->firstChance);
        EXPECT_EQ(3u, seen->parameters);
        EXPECT_EQ(0x1000u, seen->type);
        EXPECT_EQ(c.threadId, seen->threadId);
        EXPECT_EQ(0u, seen->flags);
        EXPECT_EQ(c.onMainThread, seen->raisingThread == run.mainThread);
        if (c.threadExit != STILL_ACTIVE) {
            auto exit = run.threadExits.find(seen->raisingThread);
            ASSERT_NE(run.threadExits.end(), exit) << "the named thread's end was not seen";
            EXPECT_EQ(c.threadExit, exit->second);
        }
    }
    // Passed on unhandled, no name came back as a second chance.
    for (const NameSeen& seen : run.names) EXPECT_TRUE(seen.firstChance) << seen.name;
}

} // namespace

