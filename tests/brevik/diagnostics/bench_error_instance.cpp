// A logical failure report (N = 1, no dump, no callback program) and its
// submission, side by side with the bare calls that gather the same
// evidence and write a file of the same size: a 10-frame stack capture, the
// module of each frame, three version resources, a GUID, and the file
// created, written, closed and removed (the report's temporary file is
// removed at its submission too, as no program takes it).
#include "bench_support.h"
#include "dvErrorClientOptions.h"
#include "dvErrorInstance.h"
#include "error_instance_support.h"
#include "scratch_folder.h"
#include <objbase.h>
#include <string>
#include <vector>

using namespace dvLib;
using bench_support::MeasureInTurn;

namespace {

__attribute__((noinline)) HRESULT Report(CErrorInstance& instance) {
    return instance.ReportLogicalFailure(L"bench", nullptr, 1, 2, 3, false, false, 1, L"bench");
}

// The size of one stored instance file.
DWORD StoredSize() {
    error_instance_support::TestSink* keep = new error_instance_support::TestSink([](CErrorInstance*, bool* run) {
        *run = false;
        return S_OK;
    });
    SetErrorInstanceSink(keep);
    keep->Release();
    CErrorInstance instance;
    CStringW path;
    if (Report(instance) != S_OK || FAILED(instance.GetFilePath(path))) return 0;
    instance.SubmitPending();
    ClearErrorInstanceSink();
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    GetFileAttributesExW(path, GetFileExInfoStandard, &data);
    DeleteFileW(path);
    return data.nFileSizeLow;
}

__attribute__((noinline)) void BareEvidence(const std::wstring& folder, const std::vector<char>& bytes) {
    void* frames[10];
    const USHORT count = RtlCaptureStackBackTrace(0, 10, frames, nullptr);
    wchar_t path[MAX_PATH];
    std::wstring modules[10];
    for (USHORT i = 0; i < count; ++i) {
        MEMORY_BASIC_INFORMATION info;
        if (VirtualQuery(frames[i], &info, sizeof info) && info.AllocationBase &&
            GetModuleFileNameW((HMODULE)info.AllocationBase, path, MAX_PATH))
            modules[i] = path;
    }
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    const std::wstring versions[3] = {path, modules[0], modules[count > 1 ? 1 : 0]};
    for (const std::wstring& module : versions) {
        DWORD handle = 0;
        const DWORD size = GetFileVersionInfoSizeW(module.c_str(), &handle);
        if (!size) continue;
        std::vector<BYTE> block(size);
        GetFileVersionInfoW(module.c_str(), 0, size, block.data());
    }
    GUID id;
    CoCreateGuid(&id);
    wchar_t name[64];
    StringFromGUID2(id, name, 64);
    const std::wstring file = folder + name + L".dat";
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    WriteFile(h, bytes.data(), (DWORD)bytes.size(), &written, nullptr);
    CloseHandle(h);
    DeleteFileW(file.c_str());
}

} // namespace

int main() {
    error_instance_support::ErrorClientSilo silo;
    if (!silo.Ok()) {
        printf("no silo\n");
        return 1;
    }
    testing_support::ScratchFolder directory(L"bench-error");
    CErrorClientOptions options;
    options.m_strDirectory = directory.Path().c_str();
    options.m_bLogLogicalFailures = true;
    SetProcessErrorClientOptions(options);
    const DWORD size = StoredSize();
    if (!size) {
        printf("no instance was stored\n");
        return 1;
    }
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::vector<char> bytes(size, 'x');
    double library = 0, raw = 0;
    // One instance reports again and again, as a host keeps one.
    CErrorInstance instance;
    MeasureInTurn(
        [&](long n) {
            for (long i = 0; i < n; ++i) {
                bench_support::g_sink += Report(instance);
                bench_support::g_sink += instance.SubmitPending();
            }
        },
        [&](long n) {
            for (long i = 0; i < n; ++i) BareEvidence(temp, bytes);
        },
        40, 7, library, raw);
    printf("instance file of %lu bytes\n", (unsigned long)size);
    bench_support::Print({"ReportLogicalFailure + SubmitPending, N = 1", library, raw, 4.0, true});
    return 0;
}
