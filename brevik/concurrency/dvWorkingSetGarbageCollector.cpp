/*
 * Trims the process's working set while the process is using little CPU. Start arms a one-shot
 * timer wait; each expiry lands in OnWakeUp, which reloads the settings from the registry, checks
 * suspension and mains power, averages CPU samples in SampleCpu, calls TrimWorkingSet when the
 * average is low enough, and arms the wait again. The settings objects live for one use; the
 * default threshold and the key path are fixed by the constructor. Suspend and Resume share a
 * count with the wake-up, so it is touched through interlocked calls. GetInstance keeps one
 * collector for the process.
 */
#include "dvWorkingSetGarbageCollector.h"
#include "dvCatch.h"
#include "dvIsolation.h"
#include "dvOSInfo.h"
#include "dvPrivilege.h"
#include "dvTraceProvider.h"
#include "dvWorkingSetGarbageCollectorInternal.h"

// {3f6a9c27-e15b-4d08-8b3e-a9c7d2054e61}
DV_TRACE_UNIT(0x3f6a9c27, 0xe15b, 0x4d08, 0x8b, 0x3e, 0xa9, 0xc7, 0xd2, 0x05, 0x4e, 0x61);
DV_SOURCE_UNIT("dvWorkingSetGarbageCollector");

namespace dvLib {

namespace {

enum : USHORT {
    MsgPrivilegeNotEnabled = 10,
    MsgFunctionMissing = 11,
    MsgThresholdClamped = 12,
    MsgKeyPathFailed = 13,
    MsgSettingClamped = 14,
    MsgSettingChanged = 15,
    MsgSettingReset = 16,
    MsgStartMissing = 17,
    MsgRegisterFailed = 18,
    MsgArmFailed = 19,
    MsgStarted = 20,
    MsgStopping = 21,
    MsgResumedTooOften = 22,
    MsgWakeUpStopped = 23,
    MsgSuspended = 24,
    MsgPowerStatusFailed = 25,
    MsgNotOnMains = 26,
    MsgRearmFailed = 27,
    MsgSampleMissing = 28,
    MsgSampleNoCount = 29,
    MsgSampleNoInterval = 30,
    MsgTimesFailed = 31,
    MsgSampleAverages = 32,
    MsgTrimMissing = 33,
    MsgTrimOutOfRange = 34,
    MsgTrimNotNeeded = 35,
    MsgTrimFailed = 36,
    MsgTrimmed = 37,
    MsgNoMemoryQuery = 38,
    MsgMemoryQueryFailed = 39,
    MsgDisabled = 40,
    MsgAboveThreshold = 41,
};

// These bound the constructor's threshold, the registry's value and what TrimWorkingSet accepts,
// so a value that passed one passes the others. Both fit a DWORD, which the casts in OnWakeUp rely
// on.
const SIZE_T kMinThreshold = 0x100000;   // 1,048,576
const SIZE_T kMaxThreshold = 0xC800000;  // 209,715,200

// The shared collector of GetInstance: set once, never freed.
void* volatile g_instance = nullptr;

// Used by Start and OnWakeUp, so both arm the timer by the same rules: a stored 45 becomes 45000,
// while a stored 10 becomes 10000 and is raised to 30000.
CRangedDwordSetting WakeUpIntervalSetting() {
    return CRangedDwordSetting(L"WakeUpInterval", 60000, 1000, 30000, 3600000);
}

// Start's answer for a failure that left error behind.
HRESULT FailureResult(DWORD error) { return error ? DvResultFromWin32((LONG)error) : E_FAIL; }

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
ULONGLONG Ticks(const FILETIME& time) { return ((ULONGLONG)time.dwHighDateTime << 32) | time.dwLowDateTime; }

// One reading of the machine's and the process's CPU times.
struct CpuTimes {
    // Running totals: a single reading says nothing, and SampleCpu works with the differences
    // between two.
    ULONGLONG idle, kernel, user, processKernel, processUser;
};

} // namespace

// ---------------------------------------------------------------- settings

CRangedDwordSetting::CRangedDwordSetting(const wchar_t* name, DWORD defaultValue, DWORD scale, DWORD minimum,
                                         DWORD maximum)
    : m_pszName(name), m_dwValue(defaultValue), m_dwScale(scale), m_dwMinimum(minimum), m_dwDefault(defaultValue),
      m_dwMaximum(maximum) {}

BOOL CRangedDwordSetting::Load(CRegistry& key) {
    // Read through a local, so that a value of another type cannot leave its
    // bytes behind: the default stands.
    unsigned int stored = 0;
    DWORD read = m_dwDefault;
    // The product is range-checked after it has wrapped: with a scale of 1000, a stored 4294968
    // gives 704, which a minimum of 30000 then replaces.
    if (key.QueryUIntValue(m_pszName, &stored)) read = (DWORD)stored * m_dwScale;
    DWORD clamped = read;
    if (clamped < m_dwMinimum)
        clamped = m_dwMinimum;
    else if (clamped > m_dwMaximum)
        clamped = m_dwMaximum;
    if (clamped != read) DV_TRACE_WARNING(MsgSettingClamped, m_pszName, (ULONG)read, (ULONG)clamped);
    // A freshly built object holds its default, so a registry value that differs from the default
    // is traced as a change at each wake-up, not just the first time.
    if (clamped != m_dwValue) {
        DV_TRACE_INFO(MsgSettingChanged, m_pszName, (ULONG)m_dwValue, (ULONG)clamped);
        Set(clamped);
    }
    return TRUE;
}

DWORD CRangedDwordSetting::Get() { return m_dwValue; }
void CRangedDwordSetting::Set(DWORD value) { m_dwValue = value; }

void CRangedDwordSetting::Reset() {
    if (m_dwValue == m_dwDefault) return;
    DV_TRACE_INFO(MsgSettingReset, m_pszName, (ULONG)m_dwValue, (ULONG)m_dwDefault);
    Set(m_dwDefault);
}

CDwordSetting::CDwordSetting(const wchar_t* name, DWORD defaultValue)
    : m_pszName(name), m_dwValue(defaultValue), m_dwDefault(defaultValue) {}

// There is no scale and no range here: a stored 0 is kept as 0, and for "Enabled" any other number
// means on.
BOOL CDwordSetting::Load(CRegistry& key) {
    unsigned int stored = 0;
    const DWORD read = key.QueryUIntValue(m_pszName, &stored) ? (DWORD)stored : m_dwDefault;
    if (read != m_dwValue) {
        DV_TRACE_INFO(MsgSettingChanged, m_pszName, (ULONG)m_dwValue, (ULONG)read);
        Set(read);
    }
    return TRUE;
}

DWORD CDwordSetting::Get() { return m_dwValue; }
void CDwordSetting::Set(DWORD value) { m_dwValue = value; }

void CDwordSetting::Reset() {
    if (m_dwValue == m_dwDefault) return;
    DV_TRACE_INFO(MsgSettingReset, m_pszName, (ULONG)m_dwValue, (ULONG)m_dwDefault);
    Set(m_dwDefault);
}

// ---------------------------------------------------------------- the collector

DV_IMPLEMENT_ALLOCATORS(CWorkingSetGarbageCollector)

CWorkingSetGarbageCollector* CWorkingSetGarbageCollector::Create(const wchar_t* name, SIZE_T threshold) {
    // These systems want the privilege for setting working-set limits: a
    // process without it would only wake up to fail its trims.
    if (COSInfo::IsWindowsServer2003(false) || COSInfo::IsWindowsXP(false)) {
        bool enabled = false;
        // A query that fails counts the same as a privilege that is not enabled.
        if (!CPrivilege::IsCurrentProcessPrivilegeEnabled(L"SeIncreaseBasePriorityPrivilege", &enabled) || !enabled) {
            DV_TRACE_ERROR(MsgPrivilegeNotEnabled);
            return nullptr;
        }
    }
    // Declared outside the try block, so that it is still null after a caught exception and the
    // test below can return null.
    CWorkingSetGarbageCollector* collector = nullptr;
    CExceptionInfo info;
    try {
        collector = new CWorkingSetGarbageCollector(name, threshold);
    }
    DV_CATCH_ALLOC_ATL(info)
    if (!collector) return nullptr;
    // Names the first required function that is absent. The power and memory queries are not
    // required: without them OnWakeUp skips the mains test and TrimWorkingSet trims without
    // comparing sizes first.
    const char* missing = !collector->m_kernel32.GetSystemTimes             ? "GetSystemTimes"
                          : !collector->m_kernel32.GetProcessTimes          ? "GetProcessTimes"
                          : !collector->m_kernel32.SetProcessWorkingSetSize ? "SetProcessWorkingSetSize"
                                                                            : nullptr;
    if (missing) {
        DV_TRACE_ERROR(MsgFunctionMissing, missing);
        delete collector;
        return nullptr;
    }
    return collector;
}

CWorkingSetGarbageCollector* CWorkingSetGarbageCollector::Create() { return Create(nullptr, kMinThreshold); }

// The name and threshold count only for the call that makes the collector; later callers get the
// existing one whatever they pass. The collector is not started here, and callers must not delete
// it, because g_instance goes on pointing to it. After a failure the pointer stays null, so the
// next call tries again.
CWorkingSetGarbageCollector* CWorkingSetGarbageCollector::GetInstance(const wchar_t* name, SIZE_T threshold) {
    // Exchanging null for null changes nothing; it serves as an atomic read.
    if (void* existing = ::InterlockedCompareExchangePointer(&g_instance, nullptr, nullptr))
        return static_cast<CWorkingSetGarbageCollector*>(existing);
    CWorkingSetGarbageCollector* made = Create(name, threshold);
    if (!made) return nullptr;
    // Two first callers may both have made one: the later one gives way.
    if (void* winner = ::InterlockedCompareExchangePointer(&g_instance, made, nullptr)) {
        // This one was never published, so no other thread can be using it.
        delete made;
        return static_cast<CWorkingSetGarbageCollector*>(winner);
    }
    return made;
}

CWorkingSetGarbageCollector* CWorkingSetGarbageCollector::GetInstance() { return GetInstance(nullptr, kMinThreshold); }

CWorkingSetGarbageCollector::CWorkingSetGarbageCollector(const wchar_t* name, SIZE_T threshold)
    : m_nDefaultThreshold(threshold), m_nSuspendCount(0) {
    // Keeps the default inside the range that OnWakeUp gives its threshold setting, because a
    // default is not clamped until Load runs. A threshold of 0 becomes 1,048,576.
    if (m_nDefaultThreshold < kMinThreshold) {
        DV_TRACE_WARNING(MsgThresholdClamped, (ULONGLONG)threshold, (ULONGLONG)kMinThreshold);
        m_nDefaultThreshold = kMinThreshold;
    } else if (m_nDefaultThreshold > kMaxThreshold) {
        DV_TRACE_WARNING(MsgThresholdClamped, (ULONGLONG)threshold, (ULONGLONG)kMaxThreshold);
        m_nDefaultThreshold = kMaxThreshold;
    }
    CExceptionInfo info;
    try {
        // Without a registry root the path stays empty; OpenSettings then fails and the defaults
        // apply. A name adds one more level, giving that collector settings of its own.
        const wchar_t* root = CIsolation::GetRegistryRoot();
        if (root && *root) {
            m_strKeyPath = root;
            m_strKeyPath += L"\\Druvan\\WorkingSetGarbageCollector";
            if (name && *name) {
                m_strKeyPath += L"\\";
                m_strKeyPath += name;
            }
        }
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException()) {
        // The defaults then apply: better than half a path.
        DV_TRACE_ERROR(MsgKeyPathFailed);
        m_strKeyPath.Empty();
    }
    // A binding that fails only leaves its pointers null; Create and each
    // use test the ones they need.
    m_kernel32.Load();
    // Both of these may supply GetProcessMemoryInfo; GetWorkingSetSize prefers the kernel32 one.
    m_kernel32Memory.Load();
    m_psapiMemory.Load();
    ::InterlockedExchange(&m_nSuspendCount, 0);
}

CWorkingSetGarbageCollector::~CWorkingSetGarbageCollector() {
    // The wait goes first, because OnWakeUp calls through the pointers that are unloaded below and
    // reads the key path.
    CRegisteredTimerWait::Stop();
    m_kernel32.Unload();
    m_kernel32Memory.Bind(false);
    m_kernel32Memory.Free();
    m_psapiMemory.Bind(false);
    m_psapiMemory.Free();
    m_strKeyPath.Empty();
}

// Reads just the wake-up interval; the other settings are read at each wake-up. The first sampling
// therefore comes one whole interval after a successful start.
HRESULT CWorkingSetGarbageCollector::Start() {
    if (!m_kernel32.GetSystemTimes || !m_kernel32.GetProcessTimes || !m_kernel32.SetProcessWorkingSetSize) {
        DV_TRACE_ERROR(MsgStartMissing);
        return E_POINTER;
    }
    CRangedDwordSetting wakeUpInterval = WakeUpIntervalSetting();
    CRegistry key;
    if (OpenSettings(key))
        wakeUpInterval.Load(key);
    else
        wakeUpInterval.Reset();
    // A collector whose timer cannot be made or armed would never wake up:
    // that is a failure to start, whatever the wait's own record says.
    if (!CRegisteredTimerWait::Register(WT_EXECUTEDEFAULT)) {
        // Read before the trace, which could change the last error. An error of zero becomes
        // E_FAIL, so that a failure is never returned as success.
        const HRESULT result = FailureResult(::GetLastError());
        DV_TRACE_ERROR(MsgRegisterFailed, (ULONG)result);
        return result;
    }
    if (!SetRelative(wakeUpInterval.Get())) {
        const HRESULT result = FailureResult(::GetLastError());
        DV_TRACE_ERROR(MsgArmFailed, (ULONG)result);
        return result;
    }
    DV_TRACE_INFO(MsgStarted, (ULONG)wakeUpInterval.Get());
    return S_OK;
}

// Leaves the suspend count alone: a collector suspended before Stop is still suspended after the
// next Start.
void CWorkingSetGarbageCollector::Stop() {
    DV_TRACE_INFO(MsgStopping);
    CRegisteredTimerWait::Stop();
}

// Calls nest, each needing its own Resume. The timer keeps running, and OnWakeUp looks at the
// count once, before sampling, so a round already past that point still finishes.
void CWorkingSetGarbageCollector::Suspend() { ::InterlockedIncrement(&m_nSuspendCount); }

// Returns the number of suspensions still in force, 0 when the collector may work again. With a
// count of 2 the first call returns 1 and the second 0; one call more returns -1.
LONG CWorkingSetGarbageCollector::Resume() {
    // Never stores a negative count, so that a Suspend racing with one
    // Resume too many is not lost.
    for (;;) {
        const LONG count = ::InterlockedCompareExchange(&m_nSuspendCount, 0, 0);
        if (count <= 0) {
            ::InterlockedExchange(&m_nSuspendCount, 0);
            DV_TRACE_WARNING(MsgResumedTooOften, count - 1);
            return count - 1;
        }
        // Stores the lower count only if no other thread has changed it since it was read;
        // otherwise the loop starts over with the new count.
        if (::InterlockedCompareExchange(&m_nSuspendCount, count - 1, count) == count) return count - 1;
    }
}

// SIZE_MAX asks for as much as possible to be removed; any other maximum must lie within the two
// threshold constants. True also covers the case where the working set was already below the
// maximum and nothing was done.
bool CWorkingSetGarbageCollector::TrimWorkingSet(SIZE_T maximum) {
    if (!m_kernel32.SetProcessWorkingSetSize) {
        DV_TRACE_ERROR(MsgTrimMissing);
        return false;
    }
    // For SIZE_MAX both limits stay at that value, the pair by which Windows knows a request to
    // empty the working set.
    SIZE_T minimum = maximum;
    if (maximum != SIZE_MAX) {
        if (maximum < kMinThreshold || maximum > kMaxThreshold) {
            DV_TRACE_ERROR(MsgTrimOutOfRange, (ULONGLONG)maximum);
            return false;
        }
        SIZE_T current = 0;
        // If the size cannot be read, the trim goes ahead; a size equal to the maximum is trimmed
        // too.
        if (GetWorkingSetSize(&current) && current < maximum) {
            DV_TRACE_INFO(MsgTrimNotNeeded, (ULONGLONG)current, (ULONGLONG)maximum);
            return true;
        }
        minimum = kMinThreshold;
    }
    if (!m_kernel32.SetProcessWorkingSetSize(::GetCurrentProcess(), minimum, maximum)) {
        // Saved before the trace and put back after it, so that the caller can still read why the
        // call failed.
        const DWORD error = ::GetLastError();
        DV_TRACE_ERROR(MsgTrimFailed, (ULONGLONG)maximum, error);
        ::SetLastError(error);
        return false;
    }
    DV_TRACE_INFO(MsgTrimmed, (ULONGLONG)maximum);
    return true;
}

bool CWorkingSetGarbageCollector::TrimWorkingSet() { return TrimWorkingSet(SIZE_MAX); }

void CWorkingSetGarbageCollector::OnWait(HANDLE stopEvent, bool signalled) { OnWakeUp(stopEvent, signalled); }

// Every path that gets past the stop test ends by arming the timer again, including suspended,
// disabled and battery rounds, so a changed condition is noticed at the next wake-up.
void CWorkingSetGarbageCollector::OnWakeUp(HANDLE stopEvent, bool) {
    // Armed for one expiry at a time: the next one is counted from the end
    // of this one, so wake-ups never overlap.
    Cancel();
    // A zero timeout only polls the event. Anything but a timeout, a failed wait included, ends
    // here without arming the timer again.
    if (::WaitForSingleObject(stopEvent, 0) != WAIT_TIMEOUT) {
        DV_TRACE_INFO(MsgWakeUpStopped);
        return;
    }
    CRangedDwordSetting wakeUpInterval = WakeUpIntervalSetting();
    CRangedDwordSetting cpuThreshold(L"CpuThreshold", 10, 1, 1, 50);
    CDwordSetting enabled(L"Enabled", 1);
    // Interval times count gives the length of a round: about 100 * 50 = 5000 ms by default, and
    // between 50 * 20 = 1000 ms and 500 * 100 = 50000 ms at the limits. The callback is occupied
    // for that long.
    CRangedDwordSetting cpuSampleInterval(L"CpuSampleInterval", 100, 1, 50, 500);
    CRangedDwordSetting numCpuSamples(L"NumCpuSamples", 50, 1, 20, 100);
    // The constructor's clamped threshold is the default and the registry may override it; either
    // way the result is in the range TrimWorkingSet accepts.
    CRangedDwordSetting workingSetThreshold(L"WorkingSetThreshold", (DWORD)m_nDefaultThreshold, 1,
                                            (DWORD)kMinThreshold, (DWORD)kMaxThreshold);
    LoadSettings(wakeUpInterval, cpuThreshold, enabled, cpuSampleInterval, numCpuSamples, workingSetThreshold);

    bool work = true;
    if (::InterlockedCompareExchange(&m_nSuspendCount, 0, 0) > 0) {
        DV_TRACE_INFO(MsgSuspended);
        work = false;
    } else if (m_kernel32Memory.GetSystemPowerStatus) {
        SYSTEM_POWER_STATUS power;
        if (!m_kernel32Memory.GetSystemPowerStatus(&power)) {
            // Taken as mains power.
            DV_TRACE_WARNING(MsgPowerStatusFailed, ::GetLastError());
        } else if (power.ACLineStatus != 1) {
            // Windows reports 255 when it does not know the line status, and that skips the round
            // just as battery power does.
            DV_TRACE_INFO(MsgNotOnMains, (ULONG)power.ACLineStatus);
            work = false;
        }
    }
    if (work) {
        DWORD average = 0;
        if (!enabled.Get()) {
            DV_TRACE_INFO(MsgDisabled);
        } else if (SampleCpu(cpuSampleInterval.Get(), numCpuSamples.Get(), &average, stopEvent)) {
            // The threshold itself still allows a trim: with the default of 10, an average of 10
            // trims and 11 does not.
            if (average <= cpuThreshold.Get())
                TrimWorkingSet(workingSetThreshold.Get());
            else
                DV_TRACE_INFO(MsgAboveThreshold, (ULONG)average, (ULONG)cpuThreshold.Get());
        }
    }
    if (!SetRelative(wakeUpInterval.Get())) {
        // The wait stays registered, idle until the collector is started again.
        DV_TRACE_ERROR(MsgRearmFailed, (ULONG)FailureResult(::GetLastError()));
    }
}

// Averages the process's share of the whole machine's CPU time over count samples, blocking for
// about interval * count milliseconds. Once the arguments are accepted the answer is preset to
// 100, so a round cut short reads as busy. It returns false when the stop event is signalled or a
// reading fails.
bool CWorkingSetGarbageCollector::SampleCpu(DWORD interval, DWORD count, DWORD* averagePercent, HANDLE stopEvent) {
    if (!m_kernel32.GetSystemTimes || !m_kernel32.GetProcessTimes) {
        DV_TRACE_ERROR(MsgSampleMissing);
        return false;
    }
    // The averages below divide by count.
    if (!count) {
        DV_TRACE_ERROR(MsgSampleNoCount);
        return false;
    }
    if (!interval) {
        DV_TRACE_ERROR(MsgSampleNoInterval);
        return false;
    }
    *averagePercent = 100;
    HANDLE process = ::GetCurrentProcess();
    auto read = [&](CpuTimes& times) {
        // GetProcessTimes fills in the creation and exit times as well; they are not used.
        FILETIME idle, kernel, user, creation, exit, processKernel, processUser;
        if (!m_kernel32.GetSystemTimes(&idle, &kernel, &user) ||
            !m_kernel32.GetProcessTimes(process, &creation, &exit, &processKernel, &processUser)) {
            DV_TRACE_ERROR(MsgTimesFailed, ::GetLastError());
            return false;
        }
        times = {Ticks(idle), Ticks(kernel), Ticks(user), Ticks(processKernel), Ticks(processUser)};
        return true;
    };
    double processSum = 0, systemSum = 0;
    for (DWORD i = 0; i < count; ++i) {
        CpuTimes before, after;
        if (!read(before)) return false;
        // The wait is both the sampling interval and the stop test, so a stop ends the sampling at
        // once instead of after the remaining samples.
        if (::WaitForSingleObject(stopEvent, interval) != WAIT_TIMEOUT) return false;
        if (!read(after)) return false;
        // The system's kernel time includes its idle time.
        const ULONGLONG system = (after.kernel - before.kernel) + (after.user - before.user);
        const ULONGLONG idle = after.idle - before.idle;
        const ULONGLONG own = (after.processKernel - before.processKernel) + (after.processUser - before.processUser);
        // Samples that measured nothing still count in the average.
        if (idle > system || system == 0) continue;
        // System time adds up all processors, so one fully busy thread on four of them comes to
        // about 25. The integer division drops fractions: 3 ticks of 200 count as 1 percent.
        double share = (double)(own * 100 / system);
        // The system and process times are read one after the other, so the ratio can come out
        // slightly above 100.
        if (share > 100.0) share = 100.0;
        processSum += share;
        systemSum += (double)((system - idle) * 100 / system);
    }
    // The fraction is cut off on return, so 10.9 is reported as 10 and still meets a threshold of
    // 10. The system average is only traced.
    const double processAverage = processSum / count, systemAverage = systemSum / count;
    DV_TRACE_INFO(MsgSampleAverages, (ULONG)processAverage, (ULONG)systemAverage, (ULONG)count);
    *averagePercent = (DWORD)processAverage;
    return true;
}

// Writes size only on success; TrimWorkingSet depends on the return value before comparing.
bool CWorkingSetGarbageCollector::GetWorkingSetSize(SIZE_T* size) {
    auto query = m_kernel32Memory.GetProcessMemoryInfo ? m_kernel32Memory.GetProcessMemoryInfo
                                                       : m_psapiMemory.GetProcessMemoryInfo;
    if (!query) {
        DV_TRACE_ERROR(MsgNoMemoryQuery);
        return false;
    }
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    if (!query(::GetCurrentProcess(), &counters, counters.cb)) {
        DV_TRACE_ERROR(MsgMemoryQueryFailed, ::GetLastError());
        return false;
    }
    *size = counters.WorkingSetSize;
    return true;
}

bool CWorkingSetGarbageCollector::OpenSettings(CRegistry& key) {
    // The native view, only read: the key is the host's to create.
    return !m_strKeyPath.IsEmpty() && key.Open(HKEY_LOCAL_MACHINE, m_strKeyPath.GetString(), KEY_QUERY_VALUE, FALSE);
}

// Takes all six settings from one open key, or resets all six when the key cannot be opened. A
// single value missing from an open key falls back to its own default without affecting the
// others.
void CWorkingSetGarbageCollector::LoadSettings(CRangedDwordSetting& wakeUpInterval, CRangedDwordSetting& cpuThreshold,
                                               CDwordSetting& enabled, CRangedDwordSetting& cpuSampleInterval,
                                               CRangedDwordSetting& numCpuSamples,
                                               CRangedDwordSetting& workingSetThreshold) {
    CRegistry key;
    if (OpenSettings(key)) {
        wakeUpInterval.Load(key);
        cpuThreshold.Load(key);
        enabled.Load(key);
        cpuSampleInterval.Load(key);
        numCpuSamples.Load(key);
        workingSetThreshold.Load(key);
    } else {
        wakeUpInterval.Reset();
        cpuThreshold.Reset();
        enabled.Reset();
        cpuSampleInterval.Reset();
        numCpuSamples.Reset();
        workingSetThreshold.Reset();
    }
}

} // namespace dvLib
