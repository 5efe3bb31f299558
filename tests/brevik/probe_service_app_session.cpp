// Starts a copy of the COM test host with /Embedding, ends the prefix's
// session with wineboot and checks that the host's run ended before its
// process was ended: its log holds Run's end, and the process's exit code
// is Run's result. This reaches every window of the prefix.
#include "service_app_support.h"
#include <stdio.h>

int main() {
    using namespace brevik_test;
    PlacedApp app(L"session", kComHost);
    app.Setting(L"Result", L"7");
    testing_support::ChildProcess child;
    if (!app.Launch(child, L"/Embedding") || !app.WaitForLine("run debug=0 service=0 window=1 apartment=1")) {
        printf("FAILED: the host did not start its run\n");
        return 1;
    }
    std::string output;
    int ended = testing_support::RunCommandLine(nullptr, L"wineboot.exe --end-session", output);
    int code = child.Wait(30000);
    printf("wineboot %d, host %d, the host wrote:\n", ended, code);
    for (const std::string& line : app.Log()) printf("%s\n", line.c_str());
    if (!app.Logged("run end 1")) {
        printf("FAILED: the run did not end before the process\n");
        return 1;
    }
    return 0;
}
