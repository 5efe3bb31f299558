// A host process of the maker (its version resource names "Talvane Test")
// that reports one logical failure and submits it, printing what each step
// answered and where the instance file went:
//   probe_error_maker SILO SCENARIO DIRECTORY [CALLBACK]
// SILO isolates the process (the registry's ErrorClient key lies there);
// DIRECTORY "-" takes the options from that key, else the process options
// are set to it (with CALLBACK as the callback program when given).
// SCENARIO: "report", "terminate" (the report may end the process),
// "protected" (the browser frame's protected-mode fixture is loaded first),
// or "stress" (eight threads report into one bucket while a ninth swaps
// the sink, the filter and the options; the sink reports once more from
// inside OnSubmit). Prints "stored N" and the bucket of the first file.
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>
#include <string>
#include "dvErrorClientOptions.h"
#include "dvErrorInstance.h"
#include "dvIsolation.h"
#include "error_instance_support.h"
#include "threads.h"
#include <atomic>
#include <memory>
#include <vector>

using namespace dvLib;
using namespace error_instance_support;

namespace {

// Every report of the stress run comes from here: one failure, one bucket.
__attribute__((noinline)) HRESULT ReportOnce(CErrorInstance& instance) {
    return instance.ReportLogicalFailure(L"stress", nullptr, 0, 0, 0, false, false, 1, L"probe_error_maker");
}

struct StressRun {
    std::atomic<int> tickets{0}, stored{0}, other{0};
    std::atomic<bool> over{false};
    CStringW firstFile;
    CRITICAL_SECTION lock;
    ULONGLONG deadline = 0;
    int limit = 0;

    // Reports once if the run still has room; true when it did.
    bool Report(CErrorInstance& instance) {
        if (over || tickets++ >= limit || GetTickCount64() > deadline) {
            over = true;
            return false;
        }
        const HRESULT hr = ReportOnce(instance);
        if (hr == S_OK) {
            ++stored;
            CStringW file;
            EnterCriticalSection(&lock);
            if (firstFile.IsEmpty() && SUCCEEDED(instance.GetFilePath(file))) firstFile = file;
            LeaveCriticalSection(&lock);
        } else {
            ++other;
            printf("report answered 0x%08lX\n", (unsigned long)hr);
        }
        return true;
    }
};

thread_local bool t_inSink;

int Stress(const CErrorClientOptions& options) {
    StressRun run;
    InitializeCriticalSection(&run.lock);
    run.deadline = GetTickCount64() + 2500;
    run.limit = 400;
    testing_threads::Watchdog watchdog(60000);
    // The sink reports once more from inside OnSubmit, on the submitting
    // thread, while the swapping thread's setters may be waiting.
    TestSink* sink = new TestSink([&](CErrorInstance*, bool*) {
        if (t_inSink) return S_OK;
        t_inSink = true;
        CErrorInstance nested;
        run.Report(nested);
        nested.SubmitPending();
        t_inSink = false;
        return S_OK;
    });
    TestFilter* filter = new TestFilter();
    std::atomic<int> swaps{0};
    {
        std::vector<std::unique_ptr<testing_threads::Thread>> reporters;
        for (int i = 0; i < 8; ++i)
            reporters.emplace_back(new testing_threads::Thread([&] {
                CErrorInstance instance;
                while (run.Report(instance)) instance.SubmitPending();
            }));
        testing_threads::Thread swapper([&] {
            while (!run.over) {
                SetErrorInstanceSink(sink);
                SetErrorInstanceFilter(filter);
                SetProcessErrorClientOptions(options);
                ClearErrorInstanceFilter();
                ClearErrorInstanceSink();
                ++swaps;
                Sleep(0);
            }
        });
    }
    sink->Release();
    filter->Release();
    printf("stored %d\nother %d\nswaps %d\nfile %ls\n", run.stored.load(), run.other.load(), swaps.load(),
           run.firstFile.GetString());
    DeleteCriticalSection(&run.lock);
    return 0;
}

} // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc < 4) return 2;
    const std::wstring scenario = argv[2], directory = argv[3];
    if (!CIsolation::Init(argv[1])) return 3;
    CErrorClientOptions options;
    if (directory != L"-") {
        options.m_strDirectory = directory.c_str();
        options.m_bLogLogicalFailures = true;
        if (argc > 4) {
            options.m_bCallbackOnLogicalFailure = true;
            options.m_strLogicalFailureCallback = argv[4];
        }
        if (!SetProcessErrorClientOptions(options)) return 4;
    }
    if (scenario == L"stress") return Stress(options);
    if (scenario == L"protected") {
        wchar_t path[MAX_PATH];
        GetModuleFileNameW(nullptr, path, MAX_PATH);
        std::wstring frame(path);
        frame = frame.substr(0, frame.find_last_of(L'\\')) + L"\\ieframe_protected\\ieframe.dll";
        printf("frame %s\n", LoadLibraryW(frame.c_str()) && GetModuleHandleW(L"IEFRAME") ? "loaded" : "missing");
    }
    CErrorInstance instance;
    const HRESULT report = instance.ReportLogicalFailure(L"maker probe", nullptr, 1, 2, 3, scenario == L"terminate",
                                                         false, 1, L"probe_error_maker");
    printf("report 0x%08lX\n", (unsigned long)report);
    CStringW file;
    if (SUCCEEDED(instance.GetFilePath(file))) printf("file %ls\n", file.GetString());
    fflush(stdout);
    const HRESULT submit = instance.SubmitPending();
    printf("submit 0x%08lX\n", (unsigned long)submit);
    return 0;
}
