// A small host of the class library: loads brevik.dll through its import
// library, as a product would, and shows a few of its services at work.
#include <cstdio>
#include "dvExceptionInfo.h"
#include "dvSync.h"
#include "dvTrace.h"

namespace {

void WINAPI PrintTrace(void*, const GUID* guid, USHORT number, UCHAR level, ULONG, ULONG count,
                       const void* const* args, const ULONG* sizes) {
    std::printf("  trace: message %u of {%08lX-...} at level %u with %lu argument(s)\n", number, guid->Data1, level,
                count);
}

int CountOrdinals(HMODULE dll, int first, int last) {
    int n = 0;
    for (int o = first; o <= last; ++o)
        if (::GetProcAddress(dll, MAKEINTRESOURCEA(o))) ++n;
    return n;
}

} // namespace

int main() {
    HMODULE dll = ::GetModuleHandleW(L"brevik.dll");
    std::printf("brevik.dll loaded at %p; %d exports by ordinal in 128..65535\n", (void*)dll,
                CountOrdinals(dll, 128, 65535));

    std::printf("\nAn exception record, as a catch clause fills it:\n");
    dvLib::CExceptionInfo info;
    info.SetType(dvLib::CExceptionInfo::TypeAtlException);
    info.SetName(L"CAtlException");
    info.SetDescription(L"0x80004005");
    info.SetFile(L"..\\Source\\dvDemo");
    info.SetLine(42);
    info.SetContext(L"demo");
    std::printf("  %ls\n", info.Format());

    std::printf("\nA critical section behind a scoped lock:\n");
    dvLib::CCriticalSection cs;
    std::printf("  Lock with a 5000 ms timeout (a critical section cannot time out, so it says so):\n");
    dvLib::SetTraceSink(PrintTrace, nullptr, 5, 0xFFFFFFFF);
    cs.Lock(5000, FALSE);
    dvLib::SetTraceSink(nullptr, nullptr, 0, 0);
    cs.Unlock();
    {
        dvLib::CScopedLock lock(&cs, INFINITE, FALSE);
        std::printf("  locked: %s, held by this thread (TryLock from here: %s, recursive)\n",
                    lock.IsLocked() ? "yes" : "no", cs.TryLock() ? "yes" : "no");
        cs.Unlock();
    }
    std::printf("  after the guard: TryLock %s\n", cs.TryLock() ? "succeeds" : "fails");
    cs.Unlock();
    return 0;
}
