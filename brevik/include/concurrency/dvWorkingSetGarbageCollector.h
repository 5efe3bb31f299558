// Keeps a long-running host small while it is idle: on a timer in the system
// thread pool it measures for a few seconds how much of the machine's CPU the
// process uses, and when that share is at or below a threshold it caps the
// process's working set, so that the system pages the rest out. It does
// nothing on battery power, while a host has suspended it, or while it is
// being stopped.
//
// Its tuning lives under the isolation root, in
// HKLM\<root>\Druvan\WorkingSetGarbageCollector[\<name>] (the native 64-bit
// view, only read, never created), and is read again at every wake-up:
// "WakeUpInterval" (seconds, 30..3600, default 60), "CpuThreshold" (percent,
// 1..50, default 10), "Enabled" (0 or not, default 1), "CpuSampleInterval"
// (ms, 50..500, default 100), "NumCpuSamples" (20..100, default 50) and
// "WorkingSetThreshold" (bytes, 1,048,576..209,715,200, default the
// threshold given to Create), all REG_DWORD. Values outside their range are
// clamped; missing or mistyped ones take their default. Without an isolation
// root every wake-up uses the defaults.
//
// On Windows XP and Server 2003 a collector exists only in a process that
// holds SeIncreaseBasePriorityPrivilege enabled.
#pragma once
#include "dvModule.h"
#include "dvRegisteredWait.h"
#include <atl.h>

namespace dvLib {

class CRangedDwordSetting;
class CDwordSetting;
class CRegistry;

class CWorkingSetGarbageCollector : public CRegisteredTimerWait {
    DV_DECLARE_ALLOCATORS();

public:
    // A new collector, not started, or NULL: before Vista without the
    // privilege, out of memory, or when the system lacks GetSystemTimes,
    // GetProcessTimes or SetProcessWorkingSetSize. The threshold is clamped
    // to 1,048,576..209,715,200 bytes. The caller deletes it.
    static CWorkingSetGarbageCollector* Create(const wchar_t* name, SIZE_T threshold);
    // No name, 1,048,576 bytes.
    static CWorkingSetGarbageCollector* Create();
    // The process's shared collector, made by Create on the first call that
    // succeeds and kept until the process ends; later calls' arguments are
    // not used.
    static CWorkingSetGarbageCollector* GetInstance(const wchar_t* name, SIZE_T threshold);
    static CWorkingSetGarbageCollector* GetInstance();

    // Stops first.
    virtual ~CWorkingSetGarbageCollector();

    // Registers the wait and arms the timer for one WakeUpInterval. E_POINTER
    // when a needed system function is missing; the failing call's error as
    // an HRESULT (E_FAIL when it left none) when the timer cannot be made,
    // registered or armed (from inside a wake-up, which cannot replace its
    // own registration: HRESULT_FROM_WIN32(ERROR_POSSIBLE_DEADLOCK)).
    HRESULT Start();
    // Cancels the timer, unregisters the wait (a running wake-up is told to
    // stop and waited for) and closes the timer. Not from inside a wake-up.
    void Stop();
    // While the count is above zero wake-ups neither sample nor trim; the
    // schedule goes on.
    void Suspend();
    // The new count. One Resume too many leaves 0 and returns the negative
    // count it found.
    LONG Resume();

    // Caps the working set at maximum bytes (1,048,576..209,715,200) unless
    // it is already below; SIZE_MAX trims as far as the system can.
    bool TrimWorkingSet(SIZE_T maximum);
    bool TrimWorkingSet();

    // One wake-up: cancel the timer; unless stopEvent is set, read the
    // settings, sample and maybe trim, then arm the timer for the next one.
    // Sampling gives up at once when stopEvent is set.
    void OnWakeUp(HANDLE stopEvent, bool signalled);
    virtual void OnWait(HANDLE stopEvent, bool signalled) override;

private:
    CWorkingSetGarbageCollector(const wchar_t* name, SIZE_T threshold);
    CWorkingSetGarbageCollector(const CWorkingSetGarbageCollector&) = delete;
    CWorkingSetGarbageCollector& operator=(const CWorkingSetGarbageCollector&) = delete;

    // The process's average share of the machine's CPU over count samples of
    // interval ms each, in percent; false when stopped or a query fails.
    bool SampleCpu(DWORD interval, DWORD count, DWORD* averagePercent, HANDLE stopEvent);
    bool GetWorkingSetSize(SIZE_T* size);
    // Reads the six settings, or resets them to their defaults without a key.
    void LoadSettings(CRangedDwordSetting& wakeUpInterval, CRangedDwordSetting& cpuThreshold,
                      CDwordSetting& enabled, CRangedDwordSetting& cpuSampleInterval,
                      CRangedDwordSetting& numCpuSamples, CRangedDwordSetting& workingSetThreshold);
    // Opens the settings key; false without a key path.
    bool OpenSettings(CRegistry& key);

    // White-box tests put stand-ins in the bindings' places and reach the
    // internal steps.
    friend struct CWorkingSetGarbageCollectorProbe;

    CKernel32Module m_kernel32;
    CKernel32MemoryModule m_kernel32Memory;
    CPsapiMemoryModule m_psapiMemory;
    SIZE_T m_nDefaultThreshold;
    CStringW m_strKeyPath;
    volatile LONG m_nSuspendCount;
};

} // namespace dvLib
