// Saves index and key value collections, one after another, into the file
// named by the argument, each behind its byte count (a little-endian
// DWORD), for a reader of the item format's own
// (check_value_collections.py): the empty list with both flags as created
// and with both turned over, [Int32 5, ANSI "x", bool true], the empty
// dictionary, {7: Int32 1}, then a list and a dictionary of many kinds
// (a string object among them). Exits 0 only when every save succeeded.
#include "dvIndexValueCollection.h"
#include "dvKeyValueCollection.h"
#include "dvStringImpl.h"
#include "probe_file_stream.h"

using namespace dvLib;

using testing_support::SaveCounted;

int main(int argc, char** argv) {
    CObjectPtr<CFileStreamImpl> stream(testing_support::CreateArgumentFile(argc, argv));
    if (!stream) return 3;
    CObjectPtr<CIndexValueCollectionImpl> empty(CIndexValueCollectionImpl::Create()),
        flipped(CIndexValueCollectionImpl::Create()), three(CIndexValueCollectionImpl::Create()),
        kinds(CIndexValueCollectionImpl::Create());
    CObjectPtr<CKeyValueCollectionImpl> none(CKeyValueCollectionImpl::Create()), one(CKeyValueCollectionImpl::Create()),
        keyed(CKeyValueCollectionImpl::Create());
    CObjectPtr<CStringImpl> text(CStringImpl::CreateW(L"h\u00e9\u20ac"));
    const GUID guid = {0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
    const SYSTEMTIME time = {2024, 2, 0, 4, 13, 45, 30, 123};
    if (!flipped->SetAllowConversion(false) || !flipped->SetCloneObjects(true)) return 4;
    if (!three->AddInt32(5) || !three->AddStringA("x") || !three->AddBool(true)) return 5;
    if (!one->SetInt32(7, 1)) return 6;
    if (!kinds->AddInt8(-8) || !kinds->AddUInt16(0xFFF0) || !kinds->AddInt64(-64) || !kinds->AddUInt64(~0ULL) ||
        !kinds->AddDouble(2.5) || !kinds->AddGuid(&guid) || !kinds->AddTime(&time) ||
        !kinds->AddStringW(L"w\u00e9\u20ac") || !kinds->AddBinary("\xDE\xAD", 2) ||
        !kinds->AddObjectPtr(static_cast<IString*>(text.Get())))
        return 7;
    if (!keyed->SetStringA(0xFFFFFFFF, "last") || !keyed->SetUInt8(3, 0xF8) || !keyed->SetInt16(1, -16) ||
        !keyed->SetUInt32(2, 0xFFFFFFE0))
        return 8;
    for (IBase* object : {static_cast<IBase*>(static_cast<IIndexValueCollection*>(empty.Get())),
                          static_cast<IBase*>(static_cast<IIndexValueCollection*>(flipped.Get())),
                          static_cast<IBase*>(static_cast<IIndexValueCollection*>(three.Get())),
                          static_cast<IBase*>(static_cast<IKeyValueCollection*>(none.Get())),
                          static_cast<IBase*>(static_cast<IKeyValueCollection*>(one.Get())),
                          static_cast<IBase*>(static_cast<IIndexValueCollection*>(kinds.Get())),
                          static_cast<IBase*>(static_cast<IKeyValueCollection*>(keyed.Get()))})
        if (!SaveCounted(object, stream.Get())) return 9;
    return stream->GetFile().Close() ? 0 : 10;
}
