// Writes one item of every kind the archive knows, VARIANTs of every body
// (golden_variants.h) and a sub-object window among them, in a fixed order, through the file
// kind into the file named by the argument, for an independent reader of
// the item format (check_archive_items.py) to parse. Exits 0 only when every
// write and the file succeeded.
#include <stdio.h>
#include "dvComHelpers.h"
#include "dvFileArchive.h"
#include "golden_variants.h"
#include "persist_object.h"

using dvLib::CArchive;
using dvLib::CMemory;

namespace {

// The golden VARIANTs, then an object that saves itself.
bool WriteVariants(CArchive& ar) {
    bool ok = true;
    for (const testing_support::GoldenVariant& golden : testing_support::GoldenVariants()) {
        VARIANT v;
        VariantInit(&v);
        golden.make(v);
        ok = ok && ar.Write(v);
        VariantClear(&v);
    }
    VARIANT object;
    object.vt = VT_UNKNOWN;
    object.punkVal = static_cast<IPersistStream*>(new testing_support::PersistObject(0x11223344));
    ok = ok && ar.Write(object);
    VariantClear(&object);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    wchar_t path[MAX_PATH];
    if (!MultiByteToWideChar(CP_ACP, 0, argv[1], -1, path, MAX_PATH)) return 2;
    dvLib::CCoInitialize com(dvLib::CCoInitialize::ModeMultiThreaded);
    dvLib::CFileArchive ar(CArchive::ModeStore);
    if (!ar.GetFile().Open(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr)) return 3;

    const GUID guid = {0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
    const SYSTEMTIME leapDay = {2024, 2, 4, 29, 13, 45, 30, 123};
    CMemory blob;
    blob.Set(CMemory::ModeNew, "\xDE\xAD\x00", 3);
    bool ok = ar.Write((BYTE)0x7F) && ar.Write((WORD)0xBEEF) && ar.Write((DWORD)0xDEADBEEF) &&
              ar.Write(0x0102030405060708ULL) && ar.Write(1.5) && ar.Write(-2L) && ar.Write("abc") &&
              ar.Write(L"h\u00e9\u20ac") && ar.Write(blob) && ar.Write(true) && ar.Write((char)-1) &&
              ar.Write((short)-300) && ar.Write(-0x123456789LL) && ar.Write(guid) && ar.Write(leapDay) &&
              ar.Write(7u) && ar.Write((const char*)nullptr) && ar.Write(L"") && ar.Write(nullptr, 0) &&
              WriteVariants(ar);
    dvLib::IByteStream* window = nullptr;
    ok = ok && ar.WriteSubStream(4, &window) && window->Write("WXYZ", 4);
    if (window) window->Release();
    ok = ok && ar.Write(L"end");
    if (!ok || ar.GetByteCount() != ar.GetFile().GetSize()) return 1;
    return 0;
}
