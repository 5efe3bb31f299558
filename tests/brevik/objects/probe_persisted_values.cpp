// Writes, through a file stream and the stream archive, one item of every
// type that typed persistence knows, then the saved forms of string, memory
// and digest objects, into the file named by the argument, for a reader of
// the item format's own (check_persisted_values.py). Exits 0 only when
// every write succeeded.
#include "dvDigest.h"
#include "dvMemoryImpl.h"
#include "dvPersist.h"
#include "dvStreamImpl.h"
#include "dvStringImpl.h"
#include "dvTalStreamArchive.h"
#include "probe_file_stream.h"
#include <initializer_list>

using namespace dvLib;

namespace {
// The casts give each literal the exact C++ type whose overload is wanted. The chain fixes the
// order of the items in the stream, and the first failed write ends it.
bool WriteItems(CArchive* a) {
    const GUID guid = {0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
    const SYSTEMTIME time = {2024, 2, 0, 4, 13, 45, 30, 123};
    CMemory blob;
    blob.Set(CMemory::ModeNew, "\xDE\xAD", 2);
    // A VT_I4 variant holds its number inline and owns nothing, so no VariantClear is needed.
    VARIANT variant;
    VariantInit(&variant);
    variant.vt = VT_I4;
    variant.lVal = 5;
    CObjectPtr<CStringImpl> text(CStringImpl::Create("abc"));
    IString* object = text.Get();
    return CPersist::Write(true, L"v", 0, a) && CPersist::Write((char)-1, L"v", 0, a) &&
           CPersist::Write((BYTE)0xAB, L"v", 0, a) && CPersist::Write((short)-2, L"v", 0, a) &&
           CPersist::Write((WORD)0xBEEF, L"v", 0, a) && CPersist::Write(-3L, L"v", 0, a) &&
           CPersist::Write((DWORD)0xDEADBEEF, L"v", 0, a) && CPersist::Write((LONGLONG)-0x123456789LL, L"v", 0, a) &&
           CPersist::Write((ULONGLONG)0x0102030405060708ULL, L"v", 0, a) && CPersist::Write(1.5, L"v", 0, a) &&
           CPersist::Write(guid, L"v", 0, a) && CPersist::Write(time, L"v", 0, a) &&
           CPersist::Write(blob, L"v", 0, a) &&
           CPersist::Write(variant, L"v", 0, a) && CPersist::Write(CStringA("abc"), L"v", 0, a) &&
           CPersist::Write(CStringW(L"ab"), L"v", 0, a) && CPersist::Write(object, L"v", 0, a);
}

// A null object or one without ISerializable counts as a failed save. The object writes straight
// to the stream, with no archive in between.
bool SaveObject(IBase* object, IByteStream* stream) {
    CObjectPtr<ISerializable> serializable;
    return object && DvSucceeded(serializable.QueryFrom(object, IID_ISerializable)) && serializable->Save(stream);
}
} // namespace

// Each failing step has its own exit code, 3 to 9, so the code alone tells how far the run came.
int main(int argc, char** argv) {
    CObjectPtr<CFileStreamImpl> stream(testing_support::CreateArgumentFile(argc, argv));
    if (!stream) return 3;
    {
        // The block destroys the archive before the objects below write to the same stream
        // directly.
        CTalStreamArchive archive(CArchive::ModeStore);
        if (!archive.Attach(stream.Get()) || !WriteItems(&archive)) return 4;
    }
    // In code page 1252 the bytes E9 80 are the same two characters that end the wide string, so
    // both forms of that text are covered.
    CObjectPtr<CStringImpl> empty(CStringImpl::Create()), ansi(CStringImpl::Create("abc")),
        wide(CStringImpl::CreateW(L"h\u00e9\u20ac")), cp1252(CStringImpl::Create("\xE9\x80"));
    CObjectPtr<CMemoryImpl> memory(CMemoryImpl::Create()), nothing(CMemoryImpl::Create());
    memory->Assign("\xDE\xAD", 2);
    CObjectPtr<IDigest> digest(CreateDigest(DigestType20));
    BYTE value[20];
    // The bytes run from 1 to 20, all different, so a shifted or reversed digest shows up.
    for (int i = 0; i < 20; ++i) value[i] = (BYTE)(i + 1);
    if (!digest || !digest->SetValue(value)) return 5;
    for (CStringImpl* text : {empty.Get(), ansi.Get(), wide.Get(), cp1252.Get()})
        if (!SaveObject(static_cast<IString*>(text), stream.Get())) return 6;
    for (CMemoryImpl* blob : {memory.Get(), nothing.Get()})
        if (!SaveObject(static_cast<IMemory*>(blob), stream.Get())) return 7;
    if (!SaveObject(digest.Get(), stream.Get())) return 8;
    // A failed close is reported too, as 9, though all the writes before it succeeded.
    return stream->GetFile().Close() ? 0 : 9;
}
