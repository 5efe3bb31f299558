// Test support: a value collection of the tests' own, derived in the host
// from the library's typed value store over a std::map (key to cell), and
// an object around it that answers IValueCollection, ISerializable and
// ICloneable as the library's collection objects do.
//
// Its persisted form is the store's header, a version item (a long of 1),
// the count as a DWORD item, then per entry in ascending key order the key
// as a DWORD item and the cell. Its CreateObject makes, by class id, the
// library's string and memory objects, the tests' own value objects
// (serializable_value.h), collections of its own kind, and whatever
// ExtraObjectMaker makes.
#pragma once
#include <map>
#include <string>
#include "dvMemoryArchive.h"
#include "dvMemoryImpl.h"
#include "dvStringImpl.h"
#include "dvValueCollection.h"
#include "serializable_value.h"
#include "stream_bytes.h"
#include "vector_archive.h"

namespace testing_support {

// {87FB7877-15F2-4B00-8D08-788B00AC31CC}
constexpr GUID CLSID_MapValueCollection = {0x87FB7877, 0x15F2, 0x4B00, {0x8D, 0x08, 0x78, 0x8B, 0x00, 0xAC, 0x31, 0xCC}};

// Objects of further class ids that loading may make (one reference), or
// null for a class id it does not know.
inline dvLib::IBase* (*ExtraObjectMaker)(const GUID& classId) = nullptr;

// Holds its cells by value in a std::map and plugs into the library's store through the overrides
// of Find, GetOrCreate, CreateObject, Save and Load. The public operations here take the store's
// lock themselves; Find, GetOrCreate and CopyCells' writes to this map do not, so whoever calls
// those must see to the locking.
class CMapValueStore : public dvLib::CValueCollection {
public:
    CMapValueStore() = default;
    // The other's flags, then its values, shared or cloned as it clones.
    CMapValueStore(const CMapValueStore& other) : CValueCollection(other) { CopyCells(other); }
    // Replaces both flags and values. The base assignment must come before CopyCells, which reads
    // m_bCloneObjects to decide whether objects are cloned or shared. The finds counter is left as
    // it was.
    CMapValueStore& operator=(const CMapValueStore& other) {
        // Without this check, assigning a store to itself would clear the map and then copy from
        // that same, now empty, map.
        if (&other == this) return *this;
        CValueCollection::operator=(other);
        dvLib::CScopedLock lock(GetLock(), INFINITE, FALSE);
        // CopyCells only adds or overwrites keys, so old ones must go first: assigning a store
        // with keys 2 and 3 to one with keys 1 and 2 would otherwise leave 1, 2 and 3.
        m_cells.clear();
        CopyCells(other);
        return *this;
    }

    ULONGLONG GetCount() {
        dvLib::CScopedLock lock(GetLock(), INFINITE, FALSE);
        return m_cells.size();
    }
    bool Remove(ULONGLONG key) {
        dvLib::CScopedLock lock(GetLock(), INFINITE, FALSE);
        // erase returns the number of entries removed, 0 or 1 for a map. A key that is absent
        // gives false and leaves the dirty mark as it was.
        if (!m_cells.erase(key)) return false;
        SetDirty(true);
        return true;
    }
    bool Clear() {
        dvLib::CScopedLock lock(GetLock(), INFINITE, FALSE);
        m_cells.clear();
        // Set even when the map was already empty, unlike Remove, which marks only a real change.
        SetDirty(true);
        return true;
    }

    // On a miss *cell is not written, so callers must go by the return value. On a hit the pointer
    // leads into the map itself: it survives insertions of other keys, but not the removal of this
    // entry. The unnamed flag has no effect here.
    bool Find(ULONGLONG key, dvLib::CValueCell** cell, bool) override {
        // Counted before the search, so misses count as well as hits.
        ++finds;
        auto it = m_cells.find(key);
        if (it == m_cells.end()) return false;
        *cell = &it->second;
        return true;
    }
    // Gives the caller an emptied cell whether or not the key was there, so a setter never sees
    // the previous value. The entry exists and the store is marked dirty from this point, even if
    // the caller then fails to fill the cell.
    bool GetOrCreate(ULONGLONG key, dvLib::CValueCell** cell) override {
        ++finds;
        // operator[] inserts a default cell for an unknown key; std::map does not move its other
        // nodes, so cell pointers handed out earlier stay usable.
        dvLib::CValueCell& found = m_cells[key];
        found.Clear();
        SetDirty(true);
        *cell = &found;
        return true;
    }
    bool CreateObject(const GUID& classId, dvLib::IBase** object) override;

    // The order of the items must match Load exactly, and the first failed write ends the save
    // with false. Keys and count are written as 32 bits, so a key comes back unchanged only if it
    // is at most 0xFFFFFFFF.
    bool Save(dvLib::CArchive& archive) override {
        dvLib::CScopedLock lock(GetLock(), INFINITE, FALSE);
        // The L suffix makes the version a long, the same type Load reads it into.
        if (!CValueCollection::Save(archive) || !archive.Write(1L) || !archive.Write((DWORD)m_cells.size()))
            return false;
        // A map iterates by ascending key, so the order of the entries does not depend on the
        // order in which they were set.
        for (auto& entry : m_cells)
            if (!archive.Write((DWORD)entry.first) || !entry.second.Save(archive)) return false;
        return true;
    }
    // Replaces the contents: the old cells go before anything is read, and a failure at any step
    // leaves the map empty rather than partly filled.
    bool Load(dvLib::CArchive& archive) override {
        dvLib::CScopedLock lock(GetLock(), INFINITE, FALSE);
        m_cells.clear();
        long version = 0;
        DWORD count = 0;
        // The chain stops at the first failure, so with a version other than 1 the count is not
        // even read and the loop below does not run.
        bool loaded = CValueCollection::Load(archive) && archive.Read(version) && version == 1 && archive.Read(count);
        // Testing loaded first ends the loop at the first bad entry, so a count larger than the
        // data does not keep it running.
        for (DWORD i = 0; loaded && i < count; ++i) {
            DWORD key = 0;
            dvLib::CValueCell* cell = nullptr;
            // Goes through GetOrCreate, so three entries raise finds by three, and a repeated key
            // keeps only its last cell. The store passes itself along so that the cell can have
            // its objects made by CreateObject.
            loaded = archive.Read(key) && GetOrCreate(key, &cell) && cell->Load(this, archive);
        }
        if (!loaded) m_cells.clear();
        return loaded;
    }

    // Lookups of keys (Find and GetOrCreate) so far: what a refusal made
    // before the lock must not have done.
    int finds = 0;

protected:
    // Keeps the full 64-bit key in memory; only the persisted form narrows it.
    std::map<ULONGLONG, dvLib::CValueCell> m_cells;

private:
    // Locks only the source. operator= already holds this store's own lock, and in the copy
    // constructor no one else can hold the new object yet. The const is cast away to take the
    // source's lock and hand out its cells.
    void CopyCells(const CMapValueStore& other) {
        CMapValueStore& source = const_cast<CMapValueStore&>(other);
        dvLib::CScopedLock lock(source.GetLock(), INFINITE, FALSE);
        // Writes through the map directly, so copying neither raises finds nor marks this store
        // dirty. The clone flag is this store's own, which the base copy has already taken from
        // the other.
        for (auto& entry : source.m_cells) m_cells[entry.first].Copy(entry.second, m_bCloneObjects);
    }
};

// Joins two separate bases: the object side, which brings the interfaces and reference counting,
// and the store side, which holds the values. The store does not derive from IValueCollection, so
// its methods cannot implement the interface by themselves; the forwarding overrides below connect
// the two.
class CMapValueCollection
    : public dvLib::CObjectImpl<CMapValueCollection, dvLib::IValueCollection, dvLib::ISerializable, dvLib::ICloneable>,
      public CMapValueStore {
public:
    DV_BEGIN_INTERFACE_TABLE(CMapValueCollection)
    DV_INTERFACE_ENTRY(dvLib::IID_IValueCollection, dvLib::IValueCollection)
    DV_INTERFACE_ENTRY(dvLib::IID_ISerializable, dvLib::ISerializable)
    DV_INTERFACE_ENTRY(dvLib::IID_ICloneable, dvLib::ICloneable)
    DV_END_INTERFACE_TABLE()
    DV_SERIALIZABLE_BASE_SLOTS()
    // Both bases bring the library's allocation operators.
    using dvLib::CObjectRoot::operator new;
    using dvLib::CObjectRoot::operator new[];
    using dvLib::CObjectRoot::operator delete;
    using dvLib::CObjectRoot::operator delete[];

    // One reference.
    static CMapValueCollection* Create() {
        CMapValueCollection* made = new CMapValueCollection();
        // A new object starts without references; this one belongs to the caller, who must release
        // it.
        made->AddRef();
        return made;
    }
    CMapValueCollection() = default;
    // Copies only the store side. The object side starts afresh, so the copy does not take over
    // the source's references, and Clone adds the first one.
    CMapValueCollection(const CMapValueCollection& other) : CObjectImpl(), CMapValueStore(other) {}

    // The store's own side, for what the interface does not reach.
    CMapValueStore& Store() { return *this; }

    // The same id that CreateObject matches to make a collection of this kind, so one nested as a
    // value can be made again.
    bool GetClassId(GUID* id) override {
        *id = CLSID_MapValueCollection;
        return true;
    }
    // Not needed by the tests that use it.
    bool CopyFrom(dvLib::IBase*) override { return false; }
    bool Clone(dvLib::IBase** out) override {
        // The nothrow form turns a failed allocation into null, which is passed on to StoreClone
        // instead of an exception leaving the method.
        CMapValueCollection* copy = new (std::nothrow) CMapValueCollection(*this);
        if (copy) copy->AddRef();
        return dvLib::StoreClone(out, copy ? static_cast<dvLib::IValueCollection*>(copy) : nullptr);
    }

    // From here on each override passes its arguments unchanged to the store's method of the same
    // name. The CMapValueStore:: qualifier is essential: an unqualified call would find the
    // override itself and recurse without end.
    ULONGLONG GetCount() override { return CMapValueStore::GetCount(); }
    bool Exists(ULONGLONG key) override { return CMapValueStore::Exists(key); }
    ULONGLONG GetValueSize(ULONGLONG key) override { return CMapValueStore::GetValueSize(key); }
    dvLib::EValueType GetType(ULONGLONG key) override { return CMapValueStore::GetType(key); }
    bool Remove(ULONGLONG key) override { return CMapValueStore::Remove(key); }
    bool Clear() override { return CMapValueStore::Clear(); }
    bool GetAllowConversion() override { return CMapValueStore::GetAllowConversion(); }
    bool SetAllowConversion(bool allow) override { return CMapValueStore::SetAllowConversion(allow); }
    bool GetCloneObjects() override { return CMapValueStore::GetCloneObjects(); }
    bool SetCloneObjects(bool clone) override { return CMapValueStore::SetCloneObjects(clone); }
    bool GetObjectPtr(ULONGLONG key, dvLib::IBase** object) override { return CMapValueStore::GetObjectPtr(key, object); }
    bool GetVariant(ULONGLONG key, VARIANT* value) override { return CMapValueStore::GetVariant(key, value); }
    bool GetBinary(ULONGLONG key, void* buffer, ULONGLONG capacity, ULONGLONG* length) override {
        return CMapValueStore::GetBinary(key, buffer, capacity, length);
    }
    bool GetBinary(ULONGLONG key, void* buffer, ULONGLONG capacity) override {
        return CMapValueStore::GetBinary(key, buffer, capacity);
    }
    bool GetStringW(ULONGLONG key, wchar_t* buffer, ULONGLONG capacity, ULONGLONG* length) override {
        return CMapValueStore::GetStringW(key, buffer, capacity, length);
    }
    bool GetStringW(ULONGLONG key, wchar_t* buffer, ULONGLONG capacity) override {
        return CMapValueStore::GetStringW(key, buffer, capacity);
    }
    bool GetStringA(ULONGLONG key, char* buffer, ULONGLONG capacity, ULONGLONG* length) override {
        return CMapValueStore::GetStringA(key, buffer, capacity, length);
    }
    bool GetStringA(ULONGLONG key, char* buffer, ULONGLONG capacity) override {
        return CMapValueStore::GetStringA(key, buffer, capacity);
    }
    bool GetTime(ULONGLONG key, SYSTEMTIME* value) override { return CMapValueStore::GetTime(key, value); }
    bool GetGuid(ULONGLONG key, GUID* value) override { return CMapValueStore::GetGuid(key, value); }
    bool GetDouble(ULONGLONG key, double* value) override { return CMapValueStore::GetDouble(key, value); }
    bool GetUInt64(ULONGLONG key, ULONGLONG* value) override { return CMapValueStore::GetUInt64(key, value); }
    bool GetInt64(ULONGLONG key, LONGLONG* value) override { return CMapValueStore::GetInt64(key, value); }
    bool GetUInt32(ULONGLONG key, DWORD* value) override { return CMapValueStore::GetUInt32(key, value); }
    bool GetInt32(ULONGLONG key, long* value) override { return CMapValueStore::GetInt32(key, value); }
    bool GetUInt16(ULONGLONG key, WORD* value) override { return CMapValueStore::GetUInt16(key, value); }
    bool GetInt16(ULONGLONG key, short* value) override { return CMapValueStore::GetInt16(key, value); }
    bool GetUInt8(ULONGLONG key, BYTE* value) override { return CMapValueStore::GetUInt8(key, value); }
    bool GetInt8(ULONGLONG key, char* value) override { return CMapValueStore::GetInt8(key, value); }
    bool GetBool(ULONGLONG key, bool* value) override { return CMapValueStore::GetBool(key, value); }
    bool SetObjectPtr(ULONGLONG key, dvLib::IBase* object) override { return CMapValueStore::SetObjectPtr(key, object); }
    bool SetVariant(ULONGLONG key, const VARIANT* value) override { return CMapValueStore::SetVariant(key, value); }
    bool SetBinary(ULONGLONG key, const void* data, ULONGLONG length) override {
        return CMapValueStore::SetBinary(key, data, length);
    }
    bool SetStringW(ULONGLONG key, const wchar_t* text) override { return CMapValueStore::SetStringW(key, text); }
    bool SetStringA(ULONGLONG key, const char* text) override { return CMapValueStore::SetStringA(key, text); }
    bool SetTime(ULONGLONG key, const SYSTEMTIME* value) override { return CMapValueStore::SetTime(key, value); }
    bool SetGuid(ULONGLONG key, const GUID* value) override { return CMapValueStore::SetGuid(key, value); }
    bool SetDouble(ULONGLONG key, double value) override { return CMapValueStore::SetDouble(key, value); }
    bool SetUInt64(ULONGLONG key, ULONGLONG value) override { return CMapValueStore::SetUInt64(key, value); }
    bool SetInt64(ULONGLONG key, LONGLONG value) override { return CMapValueStore::SetInt64(key, value); }
    bool SetUInt32(ULONGLONG key, DWORD value) override { return CMapValueStore::SetUInt32(key, value); }
    bool SetInt32(ULONGLONG key, long value) override { return CMapValueStore::SetInt32(key, value); }
    bool SetUInt16(ULONGLONG key, WORD value) override { return CMapValueStore::SetUInt16(key, value); }
    bool SetInt16(ULONGLONG key, short value) override { return CMapValueStore::SetInt16(key, value); }
    bool SetUInt8(ULONGLONG key, BYTE value) override { return CMapValueStore::SetUInt8(key, value); }
    bool SetInt8(ULONGLONG key, char value) override { return CMapValueStore::SetInt8(key, value); }
    bool SetBool(ULONGLONG key, bool value) override { return CMapValueStore::SetBool(key, value); }
};

// Defined after CMapValueCollection because it calls that class's Create. On entry *object must be
// null or hold a reference the caller gives up: it is released even if the class id then proves
// unknown. On success the caller owns the new reference.
inline bool CMapValueStore::CreateObject(const GUID& classId, dvLib::IBase** object) {
    if (!object) return false;
    // The caller's pointer is cleared before the release, so code that runs as the old object goes
    // away cannot reach it through that pointer.
    if (dvLib::IBase* old = *object) {
        *object = nullptr;
        old->Release();
    }
    // Each cast names the interface whose IBase is handed out. The built-in ids are tried first,
    // so ExtraObjectMaker cannot replace them.
    if (IsEqualGUID(classId, dvLib::CLSID_StringImpl))
        *object = static_cast<dvLib::IString*>(dvLib::CStringImpl::Create());
    else if (IsEqualGUID(classId, dvLib::CLSID_MemoryImpl))
        *object = static_cast<dvLib::IMemory*>(dvLib::CMemoryImpl::Create());
    else if (IsEqualGUID(classId, IID_ITestValue))
        *object = static_cast<ITestValue*>(CTestValue::Create());
    else if (IsEqualGUID(classId, CLSID_MapValueCollection))
        *object = static_cast<dvLib::IValueCollection*>(CMapValueCollection::Create());
    else if (ExtraObjectMaker)
        *object = ExtraObjectMaker(classId);
    // Still null when no branch matched, or when ExtraObjectMaker did not know the id.
    return *object != nullptr;
}

// An object with nothing but its own interface: it cannot be saved,
// measured or cloned.
struct IPlainObject : dvLib::IBase {};
// {442F2ED0-64F8-46F1-8F19-C1D0F17A7167}
constexpr GUID IID_IPlainObject = {0x442F2ED0, 0x64F8, 0x46F1, {0x8F, 0x19, 0xC1, 0xD0, 0xF1, 0x7A, 0x71, 0x67}};

// Lists a single interface in its table, so a query for ISerializable or ICloneable finds no entry
// here; useful for values whose object cannot take part in saving or cloning.
class CPlainObject : public dvLib::CObjectImpl<CPlainObject, IPlainObject> {
public:
    DV_BEGIN_INTERFACE_TABLE(CPlainObject)
    DV_INTERFACE_ENTRY(IID_IPlainObject, IPlainObject)
    DV_END_INTERFACE_TABLE()

    // One reference.
    static IPlainObject* Create() {
        CPlainObject* made = new CPlainObject();
        made->AddRef();
        return made;
    }
};

// What the cell saves; "failed" when the save fails.
inline std::string Saved(const dvLib::CValueCell& cell) {
    // A fresh archive for each call, so the result holds this cell alone, without the key that the
    // store's Save writes before it.
    dvLib::CMemoryArchive archive(dvLib::CArchive::ModeStore);
    if (!cell.Save(archive)) return "failed";
    return Bytes(archive.GetMemory());
}

// Loads the cell from bytes, object values made by store; *consumed gets
// the bytes the load took.
inline bool LoadCell(dvLib::CValueCell& cell, const std::string& bytes, dvLib::CValueCollection* store,
                     ULONGLONG* consumed = nullptr) {
    dvLib::CMemoryArchive archive(dvLib::CArchive::ModeLoad);
    // With no bytes the archive's memory is left as constructed, so the cell's load meets an
    // archive without data.
    if (!bytes.empty()) archive.GetMemory().Set(dvLib::CMemory::ModeNew, bytes.data(), bytes.size());
    const bool loaded = cell.Load(store, archive);
    // Asked for after a failed load too, so a test can see how far a refused load had read.
    if (consumed) archive.GetPosition(consumed);
    return loaded;
}

// An object's reference count, without changing it.
inline LONGLONG References(dvLib::IBase* object) {
    // Release returns the count left after it, which is the count before AddRef: 2 goes to 3 and
    // back, and 2 is returned. The object must be non-null and still referenced.
    object->AddRef();
    return object->Release();
}

} // namespace testing_support
