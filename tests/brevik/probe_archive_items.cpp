// Writes one item of every kind the archive base knows, in a fixed order,
// into the file named by the argument, for an independent reader of the item
// format (check_archive_items.py) to parse. Exits 0 only when every write
// and the file succeeded.
#include <stdio.h>
#include "vector_archive.h"

using dvLib::CArchive;
using dvLib::CMemory;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    testing_support::VectorArchive ar(CArchive::ModeStore);
    const GUID guid = {0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
    const SYSTEMTIME leapDay = {2024, 2, 4, 29, 13, 45, 30, 123};
    CMemory blob;
    blob.Set(CMemory::ModeNew, "\xDE\xAD\x00", 3);
    bool ok = ar.Write((BYTE)0x7F) && ar.Write((WORD)0xBEEF) && ar.Write((DWORD)0xDEADBEEF) &&
              ar.Write(0x0102030405060708ULL) && ar.Write(1.5) && ar.Write(-2L) && ar.Write("abc") &&
              ar.Write(L"h\u00e9\u20ac") && ar.Write(blob) && ar.Write(true) && ar.Write((char)-1) &&
              ar.Write((short)-300) && ar.Write(-0x123456789LL) && ar.Write(guid) && ar.Write(leapDay) &&
              ar.Write(7u) && ar.Write((const char*)nullptr) && ar.Write(L"") && ar.Write(nullptr, 0);
    if (!ok || ar.GetByteCount() != ar.data.size()) return 1;
    FILE* f = fopen(argv[1], "wb");
    if (!f) return 3;
    const bool written = fwrite(ar.data.data(), 1, ar.data.size(), f) == ar.data.size();
    return fclose(f) == 0 && written ? 0 : 4;
}
