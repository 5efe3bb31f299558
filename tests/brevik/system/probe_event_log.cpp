// The event log's reports as Wine's event-log tracing shows them: run with
// WINEDEBUG=+eventlog, each insert string appears on standard error at the
// level of its type. Wine keeps no events, so this is the outside witness
// that the reports reach the system. Markers on standard error order them.
#include <stdio.h>
#include "dvEventLog.h"

using dvLib::CEventLog;

static void Marker(const char* text) {
    fprintf(stderr, "marker: %s\n", text);
    fflush(stderr);
}

int main() {
    int failures = 0;
    {
        CEventLog log; // registers at Open
        failures += !log.Open(L"BrevikWitness");
        Marker("flags 1");
        failures += !log.ReportErrorF(L"witness error %d", 1);
        const wchar_t* strings[] = {L"witness warning", L"second string"};
        failures += !log.ReportWarning(0x100, 2, strings, 0, 0, nullptr, nullptr);
        failures += !log.ReportServiceInstalled(L"witness installed");
    }
    {
        CEventLog log;
        log.SetFlags(CEventLog::FlagRegisterOnReport);
        failures += !log.Open(L"BrevikWitnessLate");
        Marker("flags 2");
        failures += !log.ReportErrorF(L"witness registered late");
    }
    {
        CEventLog log;
        log.SetFlags(0);
        failures += !log.Open(L"BrevikWitnessOff");
        Marker("flags 0");
        failures += !log.ReportErrorF(L"witness never reported");
    }
    Marker(failures ? "failed" : "end");
    return failures;
}
