// Starts a copy of the COM test host with /Embedding and a copy of the plain
// test host without a switch in a copy that Wine tells Windows 98 (its
// hidden-window run), ends the prefix's session with wineboot and checks
// that each host's run ended before its process was ended: its log holds
// Run's end (wineboot then ends the process, whose exit code says nothing).
// This reaches every window of the prefix.
#include "service_app_support.h"
#include <stdio.h>
#include <memory>

namespace {

struct Host {
    const wchar_t* tag;
    const wchar_t* program;
    const wchar_t* arguments;
    const char* runLine;
    const wchar_t* windowsVersion; // null: this Wine's own
};

} // namespace

int main() {
    using namespace brevik_test;
    const Host hosts[] = {
        {L"session", kComHost, L"/Embedding", "run debug=0 service=0 window=1 apartment=1", nullptr},
        {L"session98", kPlainHost, L"", "run debug=0 service=1 window=1 apartment=-1", L"win98"},
    };
    const size_t count = sizeof hosts / sizeof hosts[0];
    std::unique_ptr<PlacedApp> apps[count];
    std::unique_ptr<testing_support::AppDefaults> defaults[count];
    testing_support::ChildProcess children[count];
    for (size_t i = 0; i < count; ++i) {
        const Host& host = hosts[i];
        apps[i].reset(new PlacedApp(host.tag, host.program));
        if (host.windowsVersion) {
            defaults[i].reset(new testing_support::AppDefaults(apps[i]->Name() + L".exe"));
            defaults[i]->Set(L"Version", host.windowsVersion);
        }
        apps[i]->Setting(L"Result", L"7");
        if (!apps[i]->Launch(children[i], host.arguments) || !apps[i]->WaitForLine(host.runLine)) {
            printf("FAILED: %s did not start its run\n", apps[i]->NarrowName().c_str());
            return 1;
        }
    }
    std::string output;
    int ended = testing_support::RunCommandLine(nullptr, L"wineboot.exe --end-session", output);
    printf("wineboot %d\n", ended);
    int failed = 0;
    for (size_t i = 0; i < count; ++i) {
        int code = children[i].Wait(30000);
        printf("%s %d, it wrote:\n", apps[i]->NarrowName().c_str(), code);
        for (const std::string& line : apps[i]->Log()) printf("%s\n", line.c_str());
        if (!apps[i]->Logged("run end 1")) {
            printf("FAILED: the run did not end before the process\n");
            failed = 1;
        }
    }
    return failed;
}
