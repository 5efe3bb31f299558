// Records a start in UTC and, after switching to local time, a stop, as a
// CStartStopTime does, and prints both ("start Y-M-D h:m:s", "stop ...")
// and how far apart they are ("offset N minutes", local minus UTC). Its
// tests run it under time zones of their choosing (TZ of the Wine process).
#include "dvTickInterval.h"
#include <stdio.h>

namespace {
void PrintTime(const char* name, const SYSTEMTIME& t) {
    printf("%s %04u-%02u-%02u %02u:%02u:%02u\n", name, t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
}

LONGLONG Seconds(const SYSTEMTIME& t) {
    FILETIME f = {};
    SystemTimeToFileTime(&t, &f);
    return (LONGLONG)((ULONGLONG)f.dwHighDateTime << 32 | f.dwLowDateTime) / 10000000;
}
} // namespace

int main() {
    dvLib::CStartStopTime times;
    times.Start();
    times.SetUseLocalTime(true);
    times.Stop();
    PrintTime("start", times.GetStartTime());
    PrintTime("stop", times.GetStopTime());
    // Start and stop lie a moment apart: the nearest whole minute.
    const LONGLONG seconds = Seconds(times.GetStopTime()) - Seconds(times.GetStartTime());
    printf("offset %lld minutes\n", (seconds + (seconds < 0 ? -30 : 30)) / 60);
    return 0;
}
