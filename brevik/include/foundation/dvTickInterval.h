// Millisecond tick intervals that survive the 32-bit wrap of GetTickCount,
// the remaining-timeout rule of the library's waits, and the wall-clock start
// and stop of an activity.
#pragma once
#include "dvBase.h"

namespace dvLib {

class CTickInterval {
    DV_DECLARE_ALLOCATORS();

public:
    CTickInterval();
    virtual ~CTickInterval();
    CTickInterval& operator=(const CTickInterval& other);
    CTickInterval(const CTickInterval& other);

    DWORD Start();
    DWORD Stop();
    DWORD GetStart() const;
    DWORD GetStop() const;

    // later - earlier; across a wrap of the counter the result is one less
    // than the modular difference, which stored intervals rely on.
    static DWORD GetElapsed(DWORD earlier, DWORD later);
    // INFINITE and 0 pass through (true). Otherwise the time left of
    // `timeout` since `start`; false with 0 left once it has run out.
    static bool GetRemainingTimeout(DWORD start, DWORD now, DWORD timeout, DWORD* remaining);
    DWORD GetElapsed() const;

private:
    DWORD m_dwStart;
    DWORD m_dwStop;
};

class CStartStopTime {
    DV_DECLARE_ALLOCATORS();

public:
    CStartStopTime();
    virtual ~CStartStopTime();
    CStartStopTime& operator=(const CStartStopTime& other);
    CStartStopTime(const CStartStopTime& other);

    const SYSTEMTIME& Start();
    const SYSTEMTIME& Stop();
    const SYSTEMTIME& GetStartTime() const;
    const SYSTEMTIME& GetStopTime() const;
    DWORD GetElapsed() const;
    bool GetUseLocalTime() const;
    // Affects only later Start and Stop calls; times are UTC by default.
    void SetUseLocalTime(bool useLocalTime);

private:
    void Now(SYSTEMTIME& time) const;

    SYSTEMTIME m_stStart;
    SYSTEMTIME m_stStop;
    bool m_bUseLocalTime;
    CTickInterval m_interval;
};

} // namespace dvLib
