// The key value collection: a dictionary of typed values under unsigned
// integer keys, kept in ascending key order. CKeyValueCollection is the
// dictionary; CKeyValueCollectionImpl is the reference-counted object around
// it that hosts create by class id and use through IKeyValueCollection,
// ISerializable and ICloneable. A writer sets values under keys of its
// choosing; a reader asks for a key, or walks all keys in order by position.
//
// Persisted form, after the value store's header: the version (a long, 1),
// the count (a DWORD), then per entry in ascending key order its key (a
// DWORD) and its cell. Keys are 64-bit in memory but 32-bit when saved: a
// key above 0xFFFFFFFF makes Save fail.
#pragma once
#include "dvValueCollection.h"
#include <map>

namespace dvLib {

struct IKeyValueCollection : IValueCollection {
    // Sets *key to 0, then to the key at position in ascending order
    // (position 0 is the smallest key); false when position is not below
    // the count.
    virtual bool GetKeyAt(ULONGLONG position, ULONGLONG* key) = 0;
};
// {9958D891-C319-4C6C-BEB9-F9BFB37EA493}, also the class id of
// CKeyValueCollectionImpl.
constexpr GUID IID_IKeyValueCollection = {0x9958D891, 0xC319, 0x4C6C, {0xBE, 0xB9, 0xF9, 0xBF, 0xB3, 0x7E, 0xA4, 0x93}};
constexpr GUID CLSID_KeyValueCollectionImpl = IID_IKeyValueCollection;
inline const GUID& DvInterfaceId(const IKeyValueCollection*) { return IID_IKeyValueCollection; }

class CKeyValueCollection : public CValueCollection {
    DV_DECLARE_ALLOCATORS();

public:
    ULONGLONG GetCount();
    bool GetKeyAt(ULONGLONG position, ULONGLONG* key);
    using CValueCollection::Load;
    using CValueCollection::Save;
    bool Save(CArchive& archive) override;
    bool Find(ULONGLONG key, CValueCell** cell, bool exists) override;
    bool Remove(ULONGLONG key);
    bool Clear();
    // A key stored twice keeps its later value. A failed load leaves the
    // dictionary empty.
    bool Load(CArchive& archive) override;
    ~CKeyValueCollection() override;
    CKeyValueCollection& operator=(const CKeyValueCollection& other);
    // The key's cell, inserted when missing; emptied, dirty flag set.
    bool GetOrCreate(ULONGLONG key, CValueCell** cell) override;
    CKeyValueCollection();
    // Not dirty.
    CKeyValueCollection(const CKeyValueCollection& other);

protected:
    typedef std::map<ULONGLONG, CValueCell> Entries;

    // The assignment: the other's flags, then its entries copied (objects
    // shared or cloned as the other clones). An entry whose copy fails stays
    // empty and the copy goes on; the result tells whether every entry was
    // copied.
    bool AssignFrom(const CKeyValueCollection& other);
    // The source's entries copied into copies under the source's lock
    // alone, as one state of it (objects shared or cloned as the source
    // clones); false when any entry could not be copied.
    static bool CopyEntries(CKeyValueCollection& source, Entries& copies);
    // Replaces the entries; the walk's place is forgotten.
    void ReplaceEntries(Entries& entries);

    Entries m_entries;

private:
    // Where the last GetKeyAt stopped, so that walking every position in
    // turn costs one step each. Forgotten on every insert and erase.
    void ForgetWalk() { m_bWalkValid = false; }
    bool m_bWalkValid;
    ULONGLONG m_nWalkPosition;
    Entries::const_iterator m_walk;
};

class CKeyValueCollectionImpl
    : public CObjectImpl<CKeyValueCollectionImpl, IKeyValueCollection, ISerializable, ICloneable>,
      public CKeyValueCollection {
    DV_DECLARE_ALLOCATORS();

public:
    DV_BEGIN_INTERFACE_TABLE(CKeyValueCollectionImpl)
    DV_INTERFACE_ENTRY(IID_IKeyValueCollection, IKeyValueCollection)
    DV_INTERFACE_ENTRY(IID_IValueCollection, IKeyValueCollection)
    DV_INTERFACE_ENTRY(IID_ISerializable, ISerializable)
    DV_INTERFACE_ENTRY(IID_ICloneable, ICloneable)
    DV_END_INTERFACE_TABLE()

    HRESULT QueryInterface(const GUID& iid, void** out) override;
    LONGLONG AddRef() override;
    LONGLONG Release() override;
    DV_VALUE_COLLECTION_SLOTS(CKeyValueCollection)
    bool GetKeyAt(ULONGLONG position, ULONGLONG* key) override { return CKeyValueCollection::GetKeyAt(position, key); }
    DV_SERIALIZABLE_BASE_SLOTS()

    CKeyValueCollectionImpl& operator=(const CKeyValueCollectionImpl& other);
    bool GetClassId(GUID* id) override;
    ~CKeyValueCollectionImpl() override;
    // Not dirty.
    CKeyValueCollectionImpl(const CKeyValueCollectionImpl& other);
    // A new object with a copy of every entry, or false with *out null when
    // any entry could not be copied.
    bool Clone(IBase** out) override;
    CKeyValueCollectionImpl();
    // The source's entries through its IKeyValueCollection; this
    // dictionary's flags stay. A failure leaves the dictionary empty; a
    // source of another kind leaves it as it was.
    bool CopyFrom(IBase* source) override;
    // An empty dictionary with one reference, or null.
    static CKeyValueCollectionImpl* Create();

private:
    // CopyFrom's reading: the source's entries into copies, no lock of this
    // dictionary held; false at the first entry that cannot be copied.
    bool ReadEntries(IKeyValueCollection* dictionary, Entries& copies);
};

} // namespace dvLib
