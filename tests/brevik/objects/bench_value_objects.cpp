// Side-by-side timings of the memory and string objects against memcpy of
// the same bytes, as a host sees them through the import library.
//
//   brevik_bench_value_objects.exe [repeats]
//
// Memory object: one pass is Assign of 1 MiB, Save into a memory stream and
// Load back from it, against three memcpy calls of 1 MiB. String object: one
// pass is Save of 64 Ki wide characters into a memory stream and Load back
// into another string object, against two memcpy calls of the same 128 KiB.
// The stream is reused from pass to pass (its position set back to 0), as
// the peer reuses its buffers. Each figure is the median of `repeats`
// rounds, the library and its peer taking turns; the ratio is library /
// peer.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>
#include "bench_support.h"
#include "dvMemoryImpl.h"
#include "dvStreamImpl.h"
#include "dvStringImpl.h"

using namespace bench_support;
using namespace dvLib;

namespace {
const size_t kMiB = 1 << 20;
const size_t kWideChars = 64 * 1024;
} // namespace

int main(int argc, char** argv) {
    int repeats = argc > 1 ? atoi(argv[1]) : 31;
    if (repeats < 3) repeats = 3;
    printf("median of %d rounds, ns a pass\n", repeats);

    // The memory object.
    std::vector<BYTE> source(kMiB, 0x5A), first(kMiB), second(kMiB), third(kMiB);
    CObjectPtr<CMemoryImpl> memory(CMemoryImpl::Create());
    CObjectPtr<ISerializable> serializer;
    serializer.QueryFrom(static_cast<IMemory*>(memory.Get()), IID_ISerializable);
    CObjectPtr<CMemoryStreamImpl> blobStream(CMemoryStreamImpl::Create());
    bool ok = true;
    double library, peer;
    MeasureInTurn(
        [&](long n) {
            for (long i = 0; i < n; ++i) {
                ok &= memory->Assign(source.data(), source.size()) != nullptr;
                ok &= blobStream->SetPosition(0) && serializer->Save(blobStream.Get());
                ok &= blobStream->SetPosition(0) && serializer->Load(blobStream.Get());
            }
            g_sink = g_sink + static_cast<BYTE*>(memory->GetPointer())[7];
        },
        [&](long n) {
            for (long i = 0; i < n; ++i) {
                memcpy(first.data(), source.data(), kMiB);
                memcpy(second.data(), first.data(), kMiB);
                memcpy(third.data(), second.data(), kMiB);
            }
            g_sink = g_sink + third[7];
        },
        20, repeats, library, peer);
    Print({"memory object: Assign, Save, Load of 1 MiB", library, peer, 2.5, true});

    // The string object.
    std::wstring text(kWideChars, L'w');
    for (size_t i = 0; i < kWideChars; ++i) text[i] = (wchar_t)(L'a' + i % 26);
    std::vector<wchar_t> copy(kWideChars + 1), back(kWideChars + 1);
    CObjectPtr<CStringImpl> saved(CStringImpl::CreateW(text.c_str()));
    CObjectPtr<CStringImpl> loaded(CStringImpl::Create());
    CObjectPtr<CMemoryStreamImpl> textStream(CMemoryStreamImpl::Create());
    MeasureInTurn(
        [&](long n) {
            for (long i = 0; i < n; ++i) {
                ok &= textStream->SetPosition(0) && saved->Save(textStream.Get());
                ok &= textStream->SetPosition(0) && loaded->Load(textStream.Get());
            }
            g_sink = g_sink + loaded->GetLength();
        },
        [&](long n) {
            for (long i = 0; i < n; ++i) {
                memcpy(copy.data(), text.c_str(), (kWideChars + 1) * sizeof(wchar_t));
                memcpy(back.data(), copy.data(), (kWideChars + 1) * sizeof(wchar_t));
            }
            g_sink = g_sink + back[7];
        },
        200, repeats, library, peer);
    Print({"string object: Save, Load of 64 Ki wide chars", library, peer, 2.0, true});

    if (!ok || text != loaded->GetStringW()) {
        printf("a save or load failed\n");
        return 1;
    }
    return 0;
}
