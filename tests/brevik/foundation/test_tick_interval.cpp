// Tick intervals across the wrap of the 32-bit counter, the remaining-timeout
// rule of the library's waits, and start/stop wall-clock times.
#include <gtest/gtest.h>
#include "dvTickInterval.h"

namespace {

using dvLib::CStartStopTime;
using dvLib::CTickInterval;

// Each row feeds fixed readings to the static function, so no real clock is involved. When later
// is below earlier the expected value is 0xFFFFFFFF - earlier + later: for 0xFFFFFFF0 and 0x10
// that is 0xF + 0x10 = 0x1F. Without a wrap it is plain later - earlier.
TEST(TickInterval, ElapsedKeepsTheStoredOffByOneAcrossTheWrap) {
    struct Case {
        DWORD earlier, later, elapsed;
    } cases[] = {
        {0, 0, 0},
        {100, 350, 250},
        {0, 0xFFFFFFFF, 0xFFFFFFFF},
        // Wrapped: one less than the modular difference.
        {0xFFFFFFF0, 0x10, 0x1F},
        {0xFFFFFFFF, 0, 0},
        {1, 0, 0xFFFFFFFE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.elapsed, CTickInterval::GetElapsed(c.earlier, c.later)) << std::hex << c.earlier << " " << c.later;
    }
}

// The remaining time is timeout minus elapsed, and a wait has run out as soon as the two are
// equal: 1000 to 2000 with a timeout of 1000 gives false and 0. INFINITE and 0 are exempt, coming
// back unchanged with true however much time has passed.
TEST(TickInterval, RemainingTimeout) {
    struct Case {
        DWORD start, now, timeout;
        bool running;
        DWORD remaining;
    } cases[] = {
        {1000, 1400, 1000, true, 600},
        {1000, 2000, 1000, false, 0},
        {1000, 5000, 1000, false, 0},
        {1000, 999999, INFINITE, true, INFINITE},
        {1000, 999999, 0, true, 0},
        // 0x1F elapsed across the wrap.
        {0xFFFFFFF0, 0x10, 100, true, 100 - 0x1F},
        {0xFFFFFFF0, 0x10, 0x1F, false, 0},
        {0xFFFFFFF0, 0x10, 0x20, true, 1},
    };
    for (const Case& c : cases) {
        // No row expects 12345, so a call that returns without writing the output fails the second
        // check, also when it returns false.
        DWORD remaining = 12345;
        EXPECT_EQ(c.running, CTickInterval::GetRemainingTimeout(c.start, c.now, c.timeout, &remaining))
            << c.start << " " << c.now << " " << c.timeout;
        EXPECT_EQ(c.remaining, remaining) << c.start << " " << c.now << " " << c.timeout;
    }
}

TEST(TickInterval, StartStopAndCopies) {
    CTickInterval interval;
    EXPECT_EQ(0u, interval.GetStart());
    EXPECT_EQ(0u, interval.GetStop());
    DWORD before = GetTickCount();
    DWORD start = interval.Start();
    DWORD stop = interval.Stop();
    EXPECT_GE(start, before);
    EXPECT_EQ(start, interval.GetStart());
    EXPECT_EQ(stop, interval.GetStop());
    // The real duration is unknown, so the member is held to the static function applied to the
    // same two readings.
    EXPECT_EQ(CTickInterval::GetElapsed(start, stop), interval.GetElapsed());

    CTickInterval copy(interval), assigned;
    assigned = interval;
    for (const CTickInterval* c : {&copy, &assigned}) {
        EXPECT_EQ(start, c->GetStart());
        EXPECT_EQ(stop, c->GetStop());
    }
}

// Whether two readings lie within a minute of each other on the 24-hour
// dial (midnight included): enough to tell clocks apart by their offset.
bool SameMinute(const SYSTEMTIME& a, const SYSTEMTIME& b) {
    // Adding 1440 keeps the left side of % from going negative. For 23:59 against 00:00 the result
    // is 1439 and the other way round it is 1, which is why both ends of the range are accepted.
    int d = ((a.wHour * 60 + a.wMinute) - (b.wHour * 60 + b.wMinute) + 1440) % 1440;
    return d <= 1 || d >= 1439;
}

TEST(StartStopTime, RecordsUtcUntilAskedForLocalTime) {
    CStartStopTime times;
    EXPECT_FALSE(times.GetUseLocalTime());
    SYSTEMTIME zero = {};
    EXPECT_EQ(0, memcmp(&zero, &times.GetStartTime(), sizeof zero));

    SYSTEMTIME utc, local;
    GetSystemTime(&utc);
    GetLocalTime(&local);
    const SYSTEMTIME start = times.Start();
    EXPECT_EQ(0, memcmp(&start, &times.GetStartTime(), sizeof start));
    EXPECT_TRUE(SameMinute(utc, start));

    times.SetUseLocalTime(true);
    EXPECT_TRUE(times.GetUseLocalTime());
    const SYSTEMTIME stop = times.Stop();
    EXPECT_TRUE(SameMinute(local, stop));
    // The flag changed only the later call.
    EXPECT_EQ(0, memcmp(&start, &times.GetStartTime(), sizeof start));
    // The start was recorded in UTC and the stop in local time. An elapsed time made by
    // subtracting those two would carry the zone's offset and break this bound wherever the offset
    // is not zero.
    EXPECT_LT(times.GetElapsed(), 5000u);

    CStartStopTime copy(times), assigned;
    assigned = times;
    for (const CStartStopTime* c : {&copy, &assigned}) {
        EXPECT_EQ(0, memcmp(&start, &c->GetStartTime(), sizeof start));
        EXPECT_EQ(0, memcmp(&stop, &c->GetStopTime(), sizeof stop));
        EXPECT_TRUE(c->GetUseLocalTime());
        EXPECT_EQ(times.GetElapsed(), c->GetElapsed());
    }
}

} // namespace
