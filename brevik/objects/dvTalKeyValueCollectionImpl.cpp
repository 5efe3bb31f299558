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

// A dictionary of this library gives its entries as one state, copied under
// its lock alone (as Clone does); any other implementation is read through
// its interface, each read under its own lock. The copy then takes the place
// of this dictionary's entries under this lock: one lock at a time, so two
// dictionaries copied into each other from two threads never hold one while
// waiting for the other.
bool CKeyValueCollectionImpl::CopyFrom(IBase* source) {
    CInterfacePtr<IKeyValueCollection> dictionary(source);
    if (dictionary.Get() == static_cast<IKeyValueCollection*>(this)) return true;
    if (!dictionary) {
        DV_TRACE_ERROR(MsgNotADictionary, (const void*)source);
        return false;
    }
    Entries copies;
    CKeyValueCollection* own = dynamic_cast<CKeyValueCollection*>(dictionary.Get());
    bool copied = own ? CopyEntries(*own, copies) : ReadEntries(dictionary.Get(), copies);
    // An entry without a value fails the copy, whichever way it was read.
    for (auto i = copies.begin(); copied && own && i != copies.end(); ++i)
        if (i->second.GetType() == eValueNone || i->second.GetSize() == 0) {
            DV_TRACE_ERROR(MsgEmptySourceEntry, (ULONGLONG)0, i->first);
            copied = false;
        }
    if (!copied) copies.clear();
    ReplaceEntries(copies);
    SetDirty(true);
    return copied;
}

bool CKeyValueCollectionImpl::ReadEntries(IKeyValueCollection* dictionary, Entries& copies) {
    const ULONGLONG count = dictionary->GetCount();
    for (ULONGLONG i = 0; i < count; ++i) {
        ULONGLONG key = 0;
        EValueType type = eValueNone;
        if (!dictionary->GetKeyAt(i, &key) || (type = dictionary->GetType(key)) == eValueNone ||
            dictionary->GetValueSize(key) == 0) {
            DV_TRACE_ERROR(MsgEmptySourceEntry, i, key);
            return false;
        }
        CValueCell* cell = nullptr;
        CExceptionInfo info;
        try {
            cell = &copies.emplace_hint(copies.end(), key, CValueCell())->second;
        }
        DV_CATCH_ALLOC_ATL_AT(info, 352)
        if (!cell || !CopyValueFrom(dictionary, key, type, cell)) {
            DV_TRACE_ERROR(MsgEntryCopyFailed, key, (ULONG)type);
            return false;
        }
    }
    return true;
}

} // namespace dvLib
