// Which system function arms a timer that has a tolerable delay: run with
// WINEDEBUG=fixme+sync, Wine's SetWaitableTimerEx prints its arguments once
// per process, delay last. The probe arms a timer with a delay of 500 in its
// own process (Windows 7 here), then in a renamed copy that Wine tells it is
// Vista, where the delay is only kept and SetWaitableTimer arms the timer.
// Markers on standard error order Wine's line among them.
#include "dvOSInfo.h"
#include "dvWaitableTimer.h"
#include "process_runner.h"
#include <stdio.h>
#include <string.h>

static void Marker(const char* text) {
    fprintf(stderr, "marker: %s\n", text);
    fflush(stderr);
}

// Arms a timer with a delay of 500 ms and waits for it.
static void ArmWithDelay(char* line, size_t size) {
    dvLib::CWaitableTimer timer;
    const int created = timer.Create(false);
    const int delayed = timer.SetTolerableDelay(500);
    const int armed = timer.SetRelative(1);
    const int fired = WaitForSingleObject(timer.GetHandle(), 5000) == WAIT_OBJECT_0;
    snprintf(line, size, "win7 %d created %d delay %d/%lu armed %d fired %d", (int)dvLib::COSInfo::IsWindows7(true),
             created, delayed, timer.GetTolerableDelay(), armed, fired);
}

int main(int argc, char** argv) {
    char line[200];
    if (argc > 1 && !strcmp(argv[1], "child")) {
        ArmWithDelay(line, sizeof line);
        printf("%s\n", line);
        return 0;
    }
    Marker("own process");
    ArmWithDelay(line, sizeof line);
    Marker(line);
    Marker("vista");
    std::string output;
    {
        testing_support::RenamedProgram vista(L"probe_waitable_timer.exe",
                                              L"probe_waitable_timer_vista_" + std::to_wstring(GetCurrentProcessId()) +
                                                  L".exe",
                                              L"Version", L"vista");
        vista.Run(L"child", output);
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    Marker(output.c_str());
    Marker("end");
    return 0;
}
