// The index value collection: an ordered list of typed values addressed by
// position 0 to count - 1, values appended at the end. CIndexValueCollection
// is the list; CIndexValueCollectionImpl is the reference-counted object
// around it that hosts create by class id and use through
// IIndexValueCollection, ISerializable and ICloneable.
//
// Persisted form, after the value store's header: the version (a long, 1),
// the count (a DWORD), then per item in position order its position (a
// DWORD) and its cell.
#pragma once
#include "dvValueCollection.h"
#include <deque>

namespace dvLib {

struct IIndexValueCollection : IValueCollection {
    // Each appends one value at the end (its position is the count before
    // the call). The arguments are checked and the value made before the
    // list grows: a failed append leaves the list as it was.
    virtual bool AddObjectPtr(IBase* object) = 0;
    virtual bool AddVariant(const VARIANT* value) = 0;
    // Data and length both given, or both absent (an empty blob).
    virtual bool AddBinary(const void* data, ULONGLONG length) = 0;
    // A null text appends an empty one.
    virtual bool AddStringW(const wchar_t* text) = 0;
    virtual bool AddStringA(const char* text) = 0;
    virtual bool AddTime(const SYSTEMTIME* value) = 0;
    virtual bool AddGuid(const GUID* value) = 0;
    virtual bool AddDouble(double value) = 0;
    virtual bool AddUInt64(ULONGLONG value) = 0;
    virtual bool AddInt64(LONGLONG value) = 0;
    virtual bool AddUInt32(DWORD value) = 0;
    virtual bool AddInt32(long value) = 0;
    virtual bool AddUInt16(WORD value) = 0;
    virtual bool AddInt16(short value) = 0;
    virtual bool AddUInt8(BYTE value) = 0;
    virtual bool AddInt8(char value) = 0;
    virtual bool AddBool(bool value) = 0;
};
// {740AB61D-8B4A-46CC-9D82-86F72E055477}, also the class id of
// CIndexValueCollectionImpl.
constexpr GUID IID_IIndexValueCollection = {0x740AB61D, 0x8B4A, 0x46CC, {0x9D, 0x82, 0x86, 0xF7, 0x2E, 0x05, 0x54, 0x77}};
constexpr GUID CLSID_IndexValueCollectionImpl = IID_IIndexValueCollection;
inline const GUID& DvInterfaceId(const IIndexValueCollection*) { return IID_IIndexValueCollection; }

class CIndexValueCollection : public CValueCollection {
    DV_DECLARE_ALLOCATORS();

public:
    // Every item takes at least this many bytes in the persisted form: its
    // position item and the type byte item of an empty cell.
    enum : ULONGLONG { MinItemBytes = 7 };

    ULONGLONG GetCount();
    using CValueCollection::Load;
    using CValueCollection::Save;
    bool Save(CArchive& archive) override;
    // A valid position (below the count) only.
    bool Find(ULONGLONG position, CValueCell** cell, bool exists) override;
    // The cell at a valid position, emptied, dirty flag set; never appends.
    bool GetOrCreate(ULONGLONG position, CValueCell** cell) override;
    // Appends a cell of the type with an empty value and hands it out
    // (valid while the lock is held). An invalid type appends nothing.
    bool AddCell(EValueType type, CValueCell** cell);
    bool AddBool(bool value);
    bool AddInt8(char value);
    bool AddUInt8(BYTE value);
    bool AddInt16(short value);
    bool AddUInt16(WORD value);
    bool AddInt32(long value);
    bool AddUInt32(DWORD value);
    bool AddInt64(LONGLONG value);
    bool AddUInt64(ULONGLONG value);
    bool AddDouble(double value);
    bool AddGuid(const GUID* value);
    bool AddTime(const SYSTEMTIME* value);
    bool AddStringA(const char* text);
    bool AddStringW(const wchar_t* text);
    bool AddBinary(const void* data, ULONGLONG length);
    bool AddVariant(const VARIANT* value);
    bool AddObjectPtr(IBase* object);
    bool AddStringA(const CStringA& text);
    bool AddStringW(const CStringW& text);
    // The buffer's allocation mode and bytes (CMemory::Copy).
    bool AddBinary(const CMemory& memory);
    CIndexValueCollection();
    CIndexValueCollection& operator=(const CIndexValueCollection& other);
    // Later items move down by one.
    bool Remove(ULONGLONG position);
    bool Clear();
    // A failed load leaves the list empty.
    bool Load(CArchive& archive) override;
    ~CIndexValueCollection() override;
    // Not dirty.
    CIndexValueCollection(const CIndexValueCollection& other);

protected:
    // The assignment: the other's flags, then its items copied (objects
    // shared or cloned as the other clones). An item whose copy fails stays
    // empty and the copy goes on; the result tells whether every item was
    // copied.
    bool AssignFrom(const CIndexValueCollection& other);
    // The source's items copied into copies under the source's lock alone,
    // as one state of it (objects shared or cloned as the source clones);
    // false when any item could not be copied.
    static bool CopyCells(CIndexValueCollection& source, std::deque<CValueCell>& copies);

    std::deque<CValueCell> m_cells;

private:
    bool Append(EValueType type, const void* source, ULONGLONG length);
    // Moves a completed cell to the end of the list.
    bool PushBack(CValueCell& cell);
};

class CIndexValueCollectionImpl
    : public CObjectImpl<CIndexValueCollectionImpl, IIndexValueCollection, ISerializable, ICloneable>,
      public CIndexValueCollection {
    DV_DECLARE_ALLOCATORS();

public:
    DV_BEGIN_INTERFACE_TABLE(CIndexValueCollectionImpl)
    DV_INTERFACE_ENTRY(IID_IIndexValueCollection, IIndexValueCollection)
    DV_INTERFACE_ENTRY(IID_IValueCollection, IIndexValueCollection)
    DV_INTERFACE_ENTRY(IID_ISerializable, ISerializable)
    DV_INTERFACE_ENTRY(IID_ICloneable, ICloneable)
    DV_END_INTERFACE_TABLE()

    HRESULT QueryInterface(const GUID& iid, void** out) override;
    LONGLONG AddRef() override;
    LONGLONG Release() override;
    DV_VALUE_COLLECTION_SLOTS(CIndexValueCollection)
    bool AddObjectPtr(IBase* object) override { return CIndexValueCollection::AddObjectPtr(object); }
    bool AddVariant(const VARIANT* value) override { return CIndexValueCollection::AddVariant(value); }
    bool AddBinary(const void* data, ULONGLONG length) override {
        return CIndexValueCollection::AddBinary(data, length);
    }
    bool AddStringW(const wchar_t* text) override { return CIndexValueCollection::AddStringW(text); }
    bool AddStringA(const char* text) override { return CIndexValueCollection::AddStringA(text); }
    bool AddTime(const SYSTEMTIME* value) override { return CIndexValueCollection::AddTime(value); }
    bool AddGuid(const GUID* value) override { return CIndexValueCollection::AddGuid(value); }
    bool AddDouble(double value) override { return CIndexValueCollection::AddDouble(value); }
    bool AddUInt64(ULONGLONG value) override { return CIndexValueCollection::AddUInt64(value); }
    bool AddInt64(LONGLONG value) override { return CIndexValueCollection::AddInt64(value); }
    bool AddUInt32(DWORD value) override { return CIndexValueCollection::AddUInt32(value); }
    bool AddInt32(long value) override { return CIndexValueCollection::AddInt32(value); }
    bool AddUInt16(WORD value) override { return CIndexValueCollection::AddUInt16(value); }
    bool AddInt16(short value) override { return CIndexValueCollection::AddInt16(value); }
    bool AddUInt8(BYTE value) override { return CIndexValueCollection::AddUInt8(value); }
    bool AddInt8(char value) override { return CIndexValueCollection::AddInt8(value); }
    bool AddBool(bool value) override { return CIndexValueCollection::AddBool(value); }
    DV_SERIALIZABLE_BASE_SLOTS()

    CIndexValueCollectionImpl& operator=(const CIndexValueCollectionImpl& other);
    bool GetClassId(GUID* id) override;
    ~CIndexValueCollectionImpl() override;
    // Not dirty.
    CIndexValueCollectionImpl(const CIndexValueCollectionImpl& other);
    // A new object with a copy of every item, or false with *out null when
    // any item could not be copied.
    bool Clone(IBase** out) override;
    CIndexValueCollectionImpl();
    // An empty list with one reference, or null.
    static CIndexValueCollectionImpl* Create();
    // The source's items, as one state of it when it is a list of this
    // library (else read through its IIndexValueCollection one by one); this
    // list's flags stay. A failure leaves the list empty; a source of
    // another kind leaves it as it was.
    bool CopyFrom(IBase* source) override;

private:
    // CopyFrom's reading: the source's items into copies, no lock of this
    // list held; false at the first item that cannot be copied.
    bool ReadItems(IIndexValueCollection* list, std::deque<CValueCell>& copies);
};

} // namespace dvLib
