// White-box support for the working-set collector: a scripted system put in
// the place of the functions its bindings bound (CPU times, power status,
// memory counters, working-set trims) and of the timer's arming, and the
// probe that reaches the collector's internal steps. Wine never trims a
// working set, never runs on battery and never fails these calls, so the
// script is what lets a test see what the collector decides.
//
// The script is process-wide, as the stand-ins are plain system-function
// pointers: one collector per test.
#pragma once
#include <gtest/gtest.h>
#include "dvWaitableTimerInternal.h"
#include "dvWorkingSetGarbageCollectorInternal.h"
#include "threads.h"
#include <mutex>
#include <utility>
#include <vector>

namespace dvLib {

// One CPU sample as the system would report it: the machine's time S (kernel
// with idle, plus user), its idle part I and the process's time P, all in
// 100-ns units over the sample.
struct ScriptedSample {
    ULONGLONG system, idle, process;
};

// What a test scripts and what the stand-ins record: plain values, so that
// a new test starts from a fresh copy (ScriptedSystem::Reset).
struct ScriptedState {
    // Samples in order; the last one repeats.
    std::vector<ScriptedSample> samples{{1000, 0, 100}};
    LONG systemTimesCalls = 0, processTimesCalls = 0;
    bool timesFail = false;
    BOOL powerResult = TRUE;
    BYTE acLineStatus = 1;
    LONG powerCalls = 0;
    SIZE_T workingSet = 50 * 1024 * 1024;
    BOOL memoryResult = TRUE;
    // Which binding's memory query answered: 'k' KERNEL32, 'p' PSAPI.
    std::vector<char> memoryQueries;
    std::vector<std::pair<SIZE_T, SIZE_T>> trims;
    // Arming of the timer: due times and periods passed to SetWaitableTimer.
    std::vector<std::pair<LONGLONG, LONG>> armings;
    bool armReally = false;
    BOOL armResult = TRUE;
    DWORD armError = 0;
    BOOL createResult = TRUE;
    DWORD createError = 0;
};

struct ScriptedSystem : ScriptedState {
    std::mutex lock;
    testing_threads::Signal samplingStarted;

    // Back to the script every test starts from; a test's stand-ins must no
    // longer run (its collector is gone).
    void Reset() {
        std::lock_guard<std::mutex> g(lock);
        static_cast<ScriptedState&>(*this) = ScriptedState();
        ResetEvent(samplingStarted.h);
    }

    // The share each sample gives: (share percent of 1000 units).
    void SetShare(ULONGLONG percent) { samples = {{1000, 0, percent * 10}}; }
    std::vector<std::pair<SIZE_T, SIZE_T>> Trims() {
        std::lock_guard<std::mutex> g(lock);
        return trims;
    }
    std::vector<std::pair<LONGLONG, LONG>> Armings() {
        std::lock_guard<std::mutex> g(lock);
        return armings;
    }
};

inline ScriptedSystem& Script() {
    static ScriptedSystem s;
    return s;
}

// The fixture of every test that uses the script: the script is
// process-wide, so each test starts from the same one whatever ran before it.
class ScriptedSystemTest : public testing::Test {
protected:
    void SetUp() override { Script().Reset(); }
};

// The cumulative times after `calls` readings: readings come in pairs
// around each sample, so reading 2k is sample k's start and 2k+1 its end.
inline ScriptedSample Cumulative(LONG reading) {
    ScriptedSystem& s = Script();
    const LONG completed = (reading + 1) / 2;
    ScriptedSample total = {0, 0, 0};
    for (LONG i = 0; i < completed; ++i) {
        const ScriptedSample& one = s.samples[(size_t)i < s.samples.size() ? (size_t)i : s.samples.size() - 1];
        total.system += one.system;
        total.idle += one.idle;
        total.process += one.process;
    }
    return total;
}

inline FILETIME AsFileTime(ULONGLONG ticks) { return {(DWORD)ticks, (DWORD)(ticks >> 32)}; }

inline BOOL WINAPI ScriptedSystemTimes(FILETIME* idle, FILETIME* kernel, FILETIME* user) {
    ScriptedSystem& s = Script();
    LONG reading;
    {
        std::lock_guard<std::mutex> g(s.lock);
        reading = s.systemTimesCalls++;
    }
    s.samplingStarted.Set();
    if (s.timesFail) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // A few ticks of offset, so that nothing depends on starting at zero.
    const ScriptedSample total = Cumulative(reading);
    *idle = AsFileTime(7 + total.idle);
    *kernel = AsFileTime(7 + total.system);
    *user = AsFileTime(3);
    return TRUE;
}

inline BOOL WINAPI ScriptedProcessTimes(HANDLE process, FILETIME* creation, FILETIME* exit, FILETIME* kernel,
                                        FILETIME* user) {
    ScriptedSystem& s = Script();
    LONG reading;
    {
        std::lock_guard<std::mutex> g(s.lock);
        reading = s.processTimesCalls++;
    }
    if (process != GetCurrentProcess()) return FALSE;
    *creation = *exit = AsFileTime(0);
    const ScriptedSample total = Cumulative(reading);
    *kernel = AsFileTime(total.process / 2);
    *user = AsFileTime(total.process - total.process / 2);
    return TRUE;
}

inline BOOL WINAPI ScriptedPowerStatus(SYSTEM_POWER_STATUS* status) {
    ScriptedSystem& s = Script();
    InterlockedIncrement(&s.powerCalls);
    ZeroMemory(status, sizeof *status);
    status->ACLineStatus = s.acLineStatus;
    if (!s.powerResult) SetLastError(ERROR_NOT_SUPPORTED);
    return s.powerResult;
}

inline BOOL MemoryAnswer(char binding, PROCESS_MEMORY_COUNTERS* counters, DWORD size) {
    ScriptedSystem& s = Script();
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.memoryQueries.push_back(binding);
    }
    if (size != sizeof(PROCESS_MEMORY_COUNTERS) || counters->cb != size) return FALSE;
    counters->WorkingSetSize = s.workingSet;
    return s.memoryResult;
}
inline BOOL WINAPI ScriptedKernel32Memory(HANDLE, PROCESS_MEMORY_COUNTERS* counters, DWORD size) {
    return MemoryAnswer('k', counters, size);
}
inline BOOL WINAPI ScriptedPsapiMemory(HANDLE, PROCESS_MEMORY_COUNTERS* counters, DWORD size) {
    return MemoryAnswer('p', counters, size);
}

inline BOOL WINAPI ScriptedTrim(HANDLE process, SIZE_T minimum, SIZE_T maximum) {
    ScriptedSystem& s = Script();
    std::lock_guard<std::mutex> g(s.lock);
    s.trims.emplace_back(minimum, maximum);
    return process == GetCurrentProcess();
}

inline HANDLE WINAPI ScriptedCreateTimer(SECURITY_ATTRIBUTES* security, BOOL manualReset, const wchar_t* name) {
    ScriptedSystem& s = Script();
    if (s.createResult) return CreateWaitableTimerW(security, manualReset, name);
    SetLastError(s.createError);
    return nullptr;
}

inline BOOL WINAPI ScriptedSetTimer(HANDLE timer, const LARGE_INTEGER* due, LONG period, PTIMERAPCROUTINE routine,
                                    void* argument, BOOL resume) {
    ScriptedSystem& s = Script();
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.armings.emplace_back(due->QuadPart, period);
    }
    if (!s.armResult) {
        SetLastError(s.armError);
        return FALSE;
    }
    return s.armReally ? SetWaitableTimer(timer, due, period, routine, argument, resume) : TRUE;
}

// Puts the script in place of the timer's arming for as long as it lives.
class ScriptedTimerCalls {
public:
    ScriptedTimerCalls() : m_previous(SetTimerCallsStandIn(&m_calls)) {}
    ~ScriptedTimerCalls() { SetTimerCallsStandIn(m_previous); }

private:
    CTimerCalls m_calls = {&ScriptedCreateTimer, &ScriptedSetTimer};
    const CTimerCalls* m_previous;
};

struct CWorkingSetGarbageCollectorProbe {
    // Every bound system function the collector calls becomes the script's.
    static void Script(CWorkingSetGarbageCollector& c) {
        c.m_kernel32.GetSystemTimes = &ScriptedSystemTimes;
        c.m_kernel32.GetProcessTimes = &ScriptedProcessTimes;
        c.m_kernel32.SetProcessWorkingSetSize = &ScriptedTrim;
        c.m_kernel32Memory.GetSystemPowerStatus = &ScriptedPowerStatus;
        c.m_kernel32Memory.GetProcessMemoryInfo = nullptr;
        c.m_psapiMemory.GetProcessMemoryInfo = &ScriptedPsapiMemory;
    }
    static CKernel32Module& Kernel32(CWorkingSetGarbageCollector& c) { return c.m_kernel32; }
    static CKernel32MemoryModule& Kernel32Memory(CWorkingSetGarbageCollector& c) { return c.m_kernel32Memory; }
    static CPsapiMemoryModule& PsapiMemory(CWorkingSetGarbageCollector& c) { return c.m_psapiMemory; }

    // The six settings in their order, as LoadSettings leaves them.
    static std::vector<DWORD> Settings(CWorkingSetGarbageCollector& c) {
        // Held values that no default and no test's value has, so that each
        // result is what LoadSettings put there.
        CRangedDwordSetting wakeUp(L"WakeUpInterval", 60000, 1000, 30000, 3600000);
        CRangedDwordSetting threshold(L"CpuThreshold", 10, 1, 1, 50);
        CDwordSetting enabled(L"Enabled", 1);
        CRangedDwordSetting interval(L"CpuSampleInterval", 100, 1, 50, 500);
        CRangedDwordSetting count(L"NumCpuSamples", 50, 1, 20, 100);
        CRangedDwordSetting workingSet(L"WorkingSetThreshold", (DWORD)c.m_nDefaultThreshold, 1, 0x100000, 0xC800000);
        wakeUp.Set(3), threshold.Set(3), enabled.Set(3), interval.Set(3), count.Set(3), workingSet.Set(3);
        c.LoadSettings(wakeUp, threshold, enabled, interval, count, workingSet);
        return {wakeUp.Get(), threshold.Get(), enabled.Get(), interval.Get(), count.Get(), workingSet.Get()};
    }
    static bool SampleCpu(CWorkingSetGarbageCollector& c, DWORD interval, DWORD count, DWORD* average, HANDLE stop) {
        return c.SampleCpu(interval, count, average, stop);
    }
    static bool GetWorkingSetSize(CWorkingSetGarbageCollector& c, SIZE_T* size) { return c.GetWorkingSetSize(size); }
};

} // namespace dvLib
