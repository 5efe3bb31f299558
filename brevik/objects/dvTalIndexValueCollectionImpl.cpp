// The index value collection as an object of the object layer: created by
// class id, copied from any IIndexValueCollection, cloned.
#include "dvIndexValueCollection.h"
#include "dvCatch.h"
#include "dvLockGuard.h"
#include "dvTalShared.h"
#include "dvTraceProvider.h"
#include <new>

DV_SOURCE_UNIT("dvTalIndexValueCollectionImpl");
// {ffeef660-e4d7-40f3-b58c-816bb4581f4e}
DV_TRACE_UNIT(0xffeef660, 0xe4d7, 0x40f3, 0xb5, 0x8c, 0x81, 0x6b, 0xb4, 0x58, 0x1f, 0x4e);

namespace dvLib {

namespace {
enum : USHORT {
    MsgNotAList = 1,
    MsgResizeFailed,
    MsgEmptySourceItem,
    MsgItemCopyFailed,
    MsgCloneIncomplete,
    MsgNullArgument,
};
} // namespace

DV_IMPLEMENT_ALLOCATORS(CIndexValueCollectionImpl)

HRESULT CIndexValueCollectionImpl::QueryInterface(const GUID& iid, void** out) {
    return QueryInterfaceFromTable(this, GetInterfaceTable(), iid, out);
}

LONGLONG CIndexValueCollectionImpl::AddRef() { return CObjectImpl::AddRef(); }
LONGLONG CIndexValueCollectionImpl::Release() { return CObjectImpl::Release(); }

CIndexValueCollectionImpl::CIndexValueCollectionImpl() {}

CIndexValueCollectionImpl::CIndexValueCollectionImpl(const CIndexValueCollectionImpl& other)
    : CObjectImpl(), CIndexValueCollection(other) {}

CIndexValueCollectionImpl::~CIndexValueCollectionImpl() {}

CIndexValueCollectionImpl& CIndexValueCollectionImpl::operator=(const CIndexValueCollectionImpl& other) {
    // The collection's assignment takes each lock in turn, one at a time.
    CIndexValueCollection::operator=(other);
    return *this;
}

CIndexValueCollectionImpl* CIndexValueCollectionImpl::Create() {
    return tal::NewWithReferenceAt<CIndexValueCollectionImpl>(s_dvSourceFile, 212);
}

bool CIndexValueCollectionImpl::GetClassId(GUID* id) {
    if (!id) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    *id = CLSID_IndexValueCollectionImpl;
    return true;
}

// A copy that lost an item (an object that could not be cloned, memory
// running out) is not handed out as if it were whole.
bool CIndexValueCollectionImpl::Clone(IBase** out) {
    CIndexValueCollectionImpl* copy = tal::NewWithReferenceAt<CIndexValueCollectionImpl>(s_dvSourceFile, 179);
    if (copy) {
        const bool complete = copy->AssignFrom(*this);
        copy->SetDirty(false);
        if (!complete) {
            DV_TRACE_ERROR(MsgCloneIncomplete);
            copy->Release();
            copy = nullptr;
        }
    }
    return StoreClone(out, copy ? static_cast<IIndexValueCollection*>(copy) : nullptr);
}

// A list of this library gives its items as one state, copied under its
// lock alone (as Clone does); any other implementation is read through its
// interface, each read under its own lock. The copy then takes the place of
// this list's items under this lock: one lock at a time, so two lists copied
// into each other from two threads never hold one while waiting for the
// other.
bool CIndexValueCollectionImpl::CopyFrom(IBase* source) {
    CInterfacePtr<IIndexValueCollection> list(source);
    if (list.Get() == static_cast<IIndexValueCollection*>(this)) return true;
    if (!list) {
        DV_TRACE_ERROR(MsgNotAList, (const void*)source);
        return false;
    }
    std::deque<CValueCell> copies;
    CIndexValueCollection* own = dynamic_cast<CIndexValueCollection*>(list.Get());
    bool copied = own ? CopyCells(*own, copies) : ReadItems(list.Get(), copies);
    // An item without a value fails the copy, whichever way it was read.
    for (size_t i = 0; copied && own && i < copies.size(); ++i)
        if (copies[i].GetType() == eValueNone || copies[i].GetSize() == 0) {
            DV_TRACE_ERROR(MsgEmptySourceItem, (ULONGLONG)i, (ULONG)copies[i].GetType());
            copied = false;
        }
    if (!copied) copies.clear();
    CLockGuard guard(*GetLock());
    m_cells.swap(copies);
    SetDirty(true);
    // The old items go while the lock is held, as Clear lets them go.
    copies.clear();
    return copied;
}

bool CIndexValueCollectionImpl::ReadItems(IIndexValueCollection* list, std::deque<CValueCell>& copies) {
    const ULONGLONG count = list->GetCount();
    CExceptionInfo info;
    try {
        // A count beyond what a list can hold fails like memory running out.
        if (count > copies.max_size()) throw std::bad_alloc();
        copies.resize((size_t)count);
    }
    DV_CATCH_ALLOC_ATL_AT(info, 100)
    if (info.HasException()) {
        DV_TRACE_ERROR(MsgResizeFailed, count);
        return false;
    }
    for (ULONGLONG i = 0; i < count; ++i) {
        const EValueType type = list->GetType(i);
        if (type == eValueNone || list->GetValueSize(i) == 0) {
            DV_TRACE_ERROR(MsgEmptySourceItem, i, (ULONG)type);
            return false;
        }
        if (!CopyValueFrom(list, i, type, &copies[(size_t)i])) {
            DV_TRACE_ERROR(MsgItemCopyFailed, i, (ULONG)type);
            return false;
        }
    }
    return true;
}

} // namespace dvLib
