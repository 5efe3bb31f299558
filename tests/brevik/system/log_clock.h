// Test support: a local time of the test's choosing for the log files, set
// through their clock hook; the system clock is never touched.
#pragma once
#include <windows.h>
#include "dvAutoCycleLogFile.h"

namespace testing_support {

class LogClock {
public:
    LogClock(WORD year, WORD month, WORD day, WORD hour = 12, WORD minute = 0, WORD second = 0, WORD ms = 0) {
        Set(year, month, day, hour, minute, second, ms);
        m_previous = dvLib::CAutoCycleLogFile::SetLocalTimeSource(&Read);
    }
    ~LogClock() { dvLib::CAutoCycleLogFile::SetLocalTimeSource(m_previous); }

    // The weekday is worked out from the date.
    static void Set(WORD year, WORD month, WORD day, WORD hour = 12, WORD minute = 0, WORD second = 0, WORD ms = 0) {
        SYSTEMTIME t = {year, month, 0, day, hour, minute, second, ms};
        FILETIME f;
        SystemTimeToFileTime(&t, &f);
        FileTimeToSystemTime(&f, &Now());
    }

private:
    LogClock(const LogClock&) = delete;
    LogClock& operator=(const LogClock&) = delete;

    static SYSTEMTIME& Now() {
        static SYSTEMTIME now;
        return now;
    }
    static void Read(SYSTEMTIME* time) { *time = Now(); }

    dvLib::CAutoCycleLogFile::PFN_LOCAL_TIME m_previous;
};

} // namespace testing_support
