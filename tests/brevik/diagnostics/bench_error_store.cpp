// The error-instance store's write paths against the plain file calls they
// stand for: AddAttachment of a 1 MiB memory stream into an open store
// against CreateFileW + WriteFile + CloseHandle of the same 1 MiB, and a
// ~300-byte extra record rewritten (a new copy, named by the store header
// before the old one is freed) against one 300-byte WriteFile.
//
//   brevik_bench_error_store.exe [repeats]
//
// Medians of rounds taken in turn; the ratio is the library's time over the
// raw calls' (1.0 means as fast).
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include "bench_support.h"
#include "dvErrorInstanceStore.h"
#include "dvStreamImpl.h"
#include "scratch_folder.h"

using namespace dvLib;
using bench_support::MeasureInTurn;

int main(int argc, char** argv) {
    const int repeats = argc > 1 && atoi(argv[1]) >= 3 ? atoi(argv[1]) : 9;
    testing_support::ScratchFolder scratch(L"dvErrStoreBench");
    const std::wstring storePath = scratch.Path(L"bench.eis");
    const std::wstring rawPath = scratch.Path(L"bench.raw");

    std::string megabyte(1 << 20, '\0');
    for (size_t i = 0; i < megabyte.size(); ++i) megabyte[i] = (char)(i * 2654435761u >> 13);
    CObjectPtr<CMemoryStreamImpl> stream(CMemoryStreamImpl::Create());
    if (!stream || !stream->Write(megabyte.data(), megabyte.size())) {
        fprintf(stderr, "no memory stream\n");
        return 1;
    }
    CErrorInstanceStore store;
    if (FAILED(store.Open(CErrorInstanceStoreOptions(storePath.c_str()).SetReadWrite().SetCreateAlways()))) {
        fprintf(stderr, "cannot create the store\n");
        return 1;
    }

    bool failed = false;
    auto addMegabyte = [&](long n) {
        for (long i = 0; i < n; ++i)
            if (FAILED(store.AddAttachment(L"Dump", L"bench", stream.Get()))) failed = true;
    };
    auto writeFile = [&](const std::wstring& path, DWORD disposition) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD written = 0;
        if (h == INVALID_HANDLE_VALUE || !WriteFile(h, megabyte.data(), (DWORD)megabyte.size(), &written, nullptr))
            failed = true;
        CloseHandle(h);
    };
    double library = 0, raw = 0;
    MeasureInTurn(
        addMegabyte,
        [&](long n) {
            for (long i = 0; i < n; ++i) writeFile(rawPath, CREATE_ALWAYS);
        },
        8, repeats, library, raw);
    bench_support::Print({"AddAttachment 1 MiB vs CreateFile+WriteFile", library, raw, 1.5, true});
    // The same with a new file each time, so that the peer pays no
    // truncation of the file it replaces.
    long created = 0;
    auto newPath = [&](long i) { return scratch.Path(L"new" + std::to_wstring(i) + L".raw"); };
    MeasureInTurn(
        addMegabyte,
        [&](long n) {
            for (long i = 0; i < n; ++i) writeFile(newPath(created++), CREATE_NEW);
        },
        8, repeats, library, raw);
    bench_support::Print({"AddAttachment 1 MiB vs a new file's 1 MiB", library, raw, 1.5, true});
    for (long i = 0; i < created; ++i) DeleteFileW(newPath(i).c_str());

    // The extra record: 40 bytes of payload header and a collection saved
    // in 260 bytes.
    CObjectPtr<CKeyValueCollectionImpl> extra(CKeyValueCollectionImpl::Create());
    extra->SetBinary(1, megabyte.data(), 229);
    HANDLE h = CreateFileW(rawPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE || FAILED(store.SetExtraProperties(extra.Get()))) {
        fprintf(stderr, "cannot write the extra record\n");
        return 1;
    }
    auto rewriteExtra = [&](long n) {
        for (long i = 0; i < n; ++i)
            if (FAILED(store.SetExtraProperties(extra.Get()))) failed = true;
    };
    auto report = [&](const char* what) {
        printf("%-44s library %8.2f ns  raw %8.2f ns  ratio %5.3f  (no target)\n", what, library, raw, library / raw);
    };
    MeasureInTurn(
        rewriteExtra,
        [&](long n) {
            for (long i = 0; i < n; ++i) {
                // One call: the offset rides in an OVERLAPPED.
                OVERLAPPED at = {};
                DWORD written = 0;
                if (!WriteFile(h, megabyte.data(), 300, &written, &at)) failed = true;
            }
        },
        2000, repeats, library, raw);
    report("extra record 300 B vs WriteFile at 0");
    // The file calls the store makes: a seek, then a write at the position.
    MeasureInTurn(
        rewriteExtra,
        [&](long n) {
            for (long i = 0; i < n; ++i) {
                DWORD written = 0;
                if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) != 0 ||
                    !WriteFile(h, megabyte.data(), 300, &written, nullptr))
                    failed = true;
            }
        },
        2000, repeats, library, raw);
    report("extra record 300 B vs seek+WriteFile");
    CloseHandle(h);
    store.Close();
    if (failed) {
        fprintf(stderr, "a timed call failed\n");
        return 1;
    }
    return 0;
}
