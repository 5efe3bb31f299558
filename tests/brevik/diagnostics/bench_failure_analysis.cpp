// The logical failure analyzer's Analyze of a 10-frame stack, into a new
// property collection, against the bare system calls that gather the same
// evidence: RtlCaptureStackBackTrace of 10 frames, VirtualQuery and
// GetModuleFileNameW per frame, GetFileVersionInfoW per distinct module and
// CoCreateGuid.
//
//   brevik_bench_failure_analysis.exe [iterations] [repeats]
//
// Both run at the same capture point, 12 calls deep in this program; each
// figure is the median over the rounds, the two taken in turns; the ratio is
// library / raw.
#include "bench_support.h"
#include "dvLogicalFailureAnalyzerInternal.h"
#include "failure_capture.h"
#include <objbase.h>
#include <stdlib.h>
#include <string>
#include <vector>

using failure_capture::Capture;

namespace {

struct Round {
    dvLib::CLogicalFailureAnalyzer* analyzer;
    bool failed = false;
};

void AnalyzeHere(Capture& capture, void* argument) {
    Round& round = *static_cast<Round*>(argument);
    dvLib::CKeyValueCollectionImpl* properties = dvLib::CKeyValueCollectionImpl::Create();
    round.failed |= !properties || round.analyzer->Analyze(nullptr, &capture.context, L"benchmark",
                                                           capture.frames[1], 1, 2, 3, properties) != S_OK;
    if (properties) properties->Release();
}

void GatherHere(Capture& capture, void* argument) {
    Round& round = *static_cast<Round*>(argument);
    void* frames[10];
    const USHORT count = RtlCaptureStackBackTrace(0, 10, frames, nullptr);
    std::vector<HMODULE> seen;
    wchar_t path[MAX_PATH];
    for (USHORT i = 0; i < count; ++i) {
        MEMORY_BASIC_INFORMATION info;
        if (VirtualQuery(frames[i], &info, sizeof info) != sizeof info) continue;
        HMODULE module = static_cast<HMODULE>(info.AllocationBase);
        if (!GetModuleFileNameW(module, path, MAX_PATH)) continue;
        bool known = false;
        for (HMODULE m : seen) known |= m == module;
        if (known) continue;
        seen.push_back(module);
        DWORD handle = 0;
        const DWORD size = GetFileVersionInfoSizeW(path, &handle);
        if (size) {
            std::vector<BYTE> block(size);
            GetFileVersionInfoW(path, 0, size, block.data());
        }
    }
    GUID guid;
    round.failed |= count != 10 || CoCreateGuid(&guid) != S_OK;
}

void RunAt(void (*step)(Capture&, void*), Round& round) {
    Capture capture;
    memset(&capture, 0, sizeof capture);
    capture.step = step;
    capture.argument = &round;
    capture.depth = 12;
    failure_capture::Descend(&capture);
}

} // namespace

int main(int argc, char** argv) {
    const long iterations = argc > 1 ? atol(argv[1]) : 200;
    const int repeats = argc > 2 ? atoi(argv[2]) : 7;
    dvLib::CLogicalFailureAnalyzer analyzer;
    if (analyzer.Initialize() != S_OK) {
        printf("the analyzer did not initialize\n");
        return 1;
    }
    Round round{&analyzer};
    double libraryNs = 0, rawNs = 0;
    bench_support::MeasureInTurn(
        [&](long n) {
            for (long i = 0; i < n; ++i) RunAt(AnalyzeHere, round);
        },
        [&](long n) {
            for (long i = 0; i < n; ++i) RunAt(GatherHere, round);
        },
        iterations, repeats, libraryNs, rawNs);
    if (round.failed) {
        printf("a round failed\n");
        return 1;
    }
    bench_support::Print({"Analyze of a 10-frame stack", libraryNs, rawNs, 6.0, true});
    return 0;
}
