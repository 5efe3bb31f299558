// The key value collection as an object of the object layer: created by
// class id, copied from any IKeyValueCollection, cloned.
#include "dvKeyValueCollection.h"
#include "dvCatch.h"
#include "dvTalShared.h"
#include "dvTraceProvider.h"

DV_SOURCE_UNIT("dvTalKeyValueCollectionImpl");
// {8d3f1b52-6c0e-4a7d-9f21-5b7e0c4a9d36}
DV_TRACE_UNIT(0x8d3f1b52, 0x6c0e, 0x4a7d, 0x9f, 0x21, 0x5b, 0x7e, 0x0c, 0x4a, 0x9d, 0x36);

namespace dvLib {

namespace {
enum : USHORT {
    MsgNotADictionary = 1,
    MsgEmptySourceEntry,
    MsgEntryCopyFailed,
    MsgCloneIncomplete,
    MsgNullArgument,
};
} // namespace

DV_IMPLEMENT_ALLOCATORS(CKeyValueCollectionImpl)

HRESULT CKeyValueCollectionImpl::QueryInterface(const GUID& iid, void** out) {
    return QueryInterfaceFromTable(this, GetInterfaceTable(), iid, out);
}

LONGLONG CKeyValueCollectionImpl::AddRef() { return CObjectImpl::AddRef(); }
LONGLONG CKeyValueCollectionImpl::Release() { return CObjectImpl::Release(); }

CKeyValueCollectionImpl::CKeyValueCollectionImpl() {}

CKeyValueCollectionImpl::CKeyValueCollectionImpl(const CKeyValueCollectionImpl& other)
    : CObjectImpl(), CKeyValueCollection(other) {}

CKeyValueCollectionImpl::~CKeyValueCollectionImpl() {}

CKeyValueCollectionImpl& CKeyValueCollectionImpl::operator=(const CKeyValueCollectionImpl& other) {
    // The collection's assignment takes each lock in turn, one at a time.
    CKeyValueCollection::operator=(other);
    return *this;
}

CKeyValueCollectionImpl* CKeyValueCollectionImpl::Create() {
    return tal::NewWithReferenceAt<CKeyValueCollectionImpl>(s_dvSourceFile, 209);
}

bool CKeyValueCollectionImpl::GetClassId(GUID* id) {
    if (!id) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    *id = CLSID_KeyValueCollectionImpl;
    return true;
}

// A copy that lost an entry (an object that could not be cloned, memory
// running out) is not handed out as if it were whole.
bool CKeyValueCollectionImpl::Clone(IBase** out) {
    CKeyValueCollectionImpl* copy = tal::NewWithReferenceAt<CKeyValueCollectionImpl>(s_dvSourceFile, 176);
    if (copy) {
        const bool complete = copy->AssignFrom(*this);
        copy->SetDirty(false);
        if (!complete) {
            DV_TRACE_ERROR(MsgCloneIncomplete);
            copy->Release();
            copy = nullptr;
        }
    }
    return StoreClone(out, copy ? static_cast<IKeyValueCollection*>(copy) : nullptr);
}

bool CKeyValueCollectionImpl::CopyFrom(IBase* source) {
    CScopedLock lock(GetLock(), INFINITE, FALSE);
    CInterfacePtr<IKeyValueCollection> dictionary(source);
    if (dictionary.Get() == static_cast<IKeyValueCollection*>(this)) return true;
    if (!dictionary) {
        DV_TRACE_ERROR(MsgNotADictionary, (const void*)source);
        return false;
    }
    Clear();
    const ULONGLONG count = dictionary->GetCount();
    for (ULONGLONG i = 0; i < count; ++i) {
        ULONGLONG key = 0;
        EValueType type = eValueNone;
        if (!dictionary->GetKeyAt(i, &key) || (type = dictionary->GetType(key)) == eValueNone ||
            dictionary->GetValueSize(key) == 0) {
            DV_TRACE_ERROR(MsgEmptySourceEntry, i, key);
            Clear();
            return false;
        }
        CValueCell* cell = nullptr;
        if (!GetOrCreate(key, &cell) || !CopyValueFrom(dictionary.Get(), key, type, cell)) {
            DV_TRACE_ERROR(MsgEntryCopyFailed, key, (ULONG)type);
            Clear();
            return false;
        }
    }
    SetDirty(true);
    return true;
}

} // namespace dvLib
