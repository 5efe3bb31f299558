// A type-0 minidump of this process through CDbgHelpModule::WriteDump
// against a direct MiniDumpWriteDump call with the same exception pointers
// (ClientPointers TRUE) into the same file, in turns.
//
//   brevik_bench_crash_dump.exe [repeats]
//
// Each figure is the median over the rounds after one uncounted dump of
// each, the two taking turns at going first; the ratio is library / raw. Dumps cost seconds under Wine, so the
// rounds are few (5 by default).
#include "bench_support.h"
#include "dvDbgHelpModule.h"
#include <stdlib.h>
#include <string>
#include <vector>

namespace {

std::wstring DumpPath() {
    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    return std::wstring(folder) + L"brevik_bench_crash_dump-" + std::to_wstring(GetCurrentProcessId()) + L".dmp";
}

double Nanoseconds(const LARGE_INTEGER& start, const LARGE_INTEGER& end) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return (double)(end.QuadPart - start.QuadPart) * 1e9 / (double)frequency.QuadPart;
}

} // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? atoi(argv[1]) : 5;
    dvLib::CDbgHelpModule dbgHelp;
    if (!dbgHelp.Load() || !dbgHelp.MiniDumpWriteDump) {
        printf("DbgHelp did not load\n");
        return 1;
    }
    const std::wstring path = DumpPath();
    CONTEXT context;
    RtlCaptureContext(&context);
    EXCEPTION_RECORD record = {};
    record.ExceptionAddress = reinterpret_cast<void*>(&main);
    EXCEPTION_POINTERS pointers = {&record, &context};
    bool failed = false;

    auto library = [&](long count) {
        for (long i = 0; i < count; ++i) failed |= !dbgHelp.WriteDump(path.c_str(), 0, &pointers);
    };
    auto raw = [&](long count) {
        for (long i = 0; i < count; ++i) {
            HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                      nullptr);
            HANDLE process =
                OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId());
            MINIDUMP_EXCEPTION_INFORMATION exception = {GetCurrentThreadId(), &pointers, TRUE};
            failed |= !dbgHelp.MiniDumpWriteDump(process, GetCurrentProcessId(), file, MiniDumpNormal, &exception,
                                                 nullptr, nullptr);
            CloseHandle(process);
            CloseHandle(file);
        }
    };
    // Whichever dump comes second in a round runs faster here (the process's
    // pages are warm), so the two take turns at going first.
    library(1);
    raw(1);
    std::vector<double> libraryRounds, rawRounds;
    for (int r = 0; r < repeats; ++r) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool libraryNow = (turn == 0) == (r % 2 == 0);
            LARGE_INTEGER start, end;
            QueryPerformanceCounter(&start);
            libraryNow ? library(1) : raw(1);
            QueryPerformanceCounter(&end);
            (libraryNow ? libraryRounds : rawRounds).push_back(Nanoseconds(start, end));
        }
    }
    const double libraryNs = bench_support::Median(libraryRounds), rawNs = bench_support::Median(rawRounds);
    DeleteFileW(path.c_str());
    if (failed) {
        printf("a dump failed\n");
        return 1;
    }
    bench_support::Print({"type-0 minidump of this process", libraryNs, rawNs, 1.10, true});
    return 0;
}
