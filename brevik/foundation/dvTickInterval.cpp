/*
 * Measures elapsed milliseconds with GetTickCount and pairs the measurement with wall-clock times.
 * CTickInterval keeps two tick readings and subtracts them; CStartStopTime holds one such interval
 * and takes a SYSTEMTIME beside each reading. The elapsed time comes from the ticks alone, so
 * setting the system clock between Start and Stop does not disturb it. Start must come before
 * Stop, since the getters only return what was stored last.
 */
#include "dvTickInterval.h"

namespace dvLib {

// ---------------------------------------------------------------- CTickInterval

DV_IMPLEMENT_ALLOCATORS(CTickInterval)

CTickInterval::CTickInterval() : m_dwStart(0), m_dwStop(0) {}
CTickInterval::~CTickInterval() {}
CTickInterval::CTickInterval(const CTickInterval& other) : m_dwStart(other.m_dwStart), m_dwStop(other.m_dwStop) {}

CTickInterval& CTickInterval::operator=(const CTickInterval& other) {
    m_dwStart = other.m_dwStart;
    m_dwStop = other.m_dwStop;
    return *this;
}

DWORD CTickInterval::Start() { return m_dwStart = ::GetTickCount(); }
DWORD CTickInterval::Stop() { return m_dwStop = ::GetTickCount(); }
DWORD CTickInterval::GetStart() const { return m_dwStart; }
DWORD CTickInterval::GetStop() const { return m_dwStop; }

DWORD CTickInterval::GetElapsed(DWORD earlier, DWORD later) {
    if (later >= earlier) return later - earlier;
    return (0xFFFFFFFFu - earlier) + later;
}

DWORD CTickInterval::GetElapsed() const { return GetElapsed(m_dwStart, m_dwStop); }

// Turns a fixed start and a total timeout into what is left for the next wait, so that a repeated
// wait does not begin anew. With start 1000 and timeout 500, now 1300 leaves 200 and returns true;
// now 1500 leaves 0 and returns false.
bool CTickInterval::GetRemainingTimeout(DWORD start, DWORD now, DWORD timeout, DWORD* remaining) {
    DWORD left;
    bool running = true;
    // INFINITE is no length to subtract from and zero has nothing to use up: both pass through
    // unchanged and count as still running.
    if (timeout == INFINITE || timeout == 0) {
        left = timeout;
    } else {
        DWORD elapsed = GetElapsed(start, now);
        if (elapsed >= timeout) {
            left = 0;
            running = false;
        } else {
            left = timeout - elapsed;
        }
    }
    if (remaining) *remaining = left;
    return running;
}

// --------------------------------------------------------------- CStartStopTime

DV_IMPLEMENT_ALLOCATORS(CStartStopTime)

CStartStopTime::CStartStopTime() : m_bUseLocalTime(false) {
    ZeroMemory(&m_stStart, sizeof m_stStart);
    ZeroMemory(&m_stStop, sizeof m_stStop);
}

CStartStopTime::~CStartStopTime() {}

CStartStopTime::CStartStopTime(const CStartStopTime& other)
    : m_stStart(other.m_stStart), m_stStop(other.m_stStop), m_bUseLocalTime(other.m_bUseLocalTime),
      m_interval(other.m_interval) {}

CStartStopTime& CStartStopTime::operator=(const CStartStopTime& other) {
    m_stStart = other.m_stStart;
    m_stStop = other.m_stStop;
    m_bUseLocalTime = other.m_bUseLocalTime;
    m_interval = other.m_interval;
    return *this;
}

void CStartStopTime::Now(SYSTEMTIME& time) const {
    if (m_bUseLocalTime)
        ::GetLocalTime(&time);
    else
        ::GetSystemTime(&time);
}

const SYSTEMTIME& CStartStopTime::Start() {
    m_interval.Start();
    Now(m_stStart);
    return m_stStart;
}

const SYSTEMTIME& CStartStopTime::Stop() {
    m_interval.Stop();
    Now(m_stStop);
    return m_stStop;
}

const SYSTEMTIME& CStartStopTime::GetStartTime() const { return m_stStart; }
const SYSTEMTIME& CStartStopTime::GetStopTime() const { return m_stStop; }
DWORD CStartStopTime::GetElapsed() const { return m_interval.GetElapsed(); }
bool CStartStopTime::GetUseLocalTime() const { return m_bUseLocalTime; }
// Affects later readings only; a time already stored is not converted.
void CStartStopTime::SetUseLocalTime(bool useLocalTime) { m_bUseLocalTime = useLocalTime; }

} // namespace dvLib
