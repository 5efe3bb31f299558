// Typed values and the store that the library's value collections share.
//
// CValueCell holds one value of seventeen kinds, converts it in place under
// a fixed table, copies it (sharing or cloning an object value) and writes
// it to an archive as a type byte followed by one typed item.
//
// CValueCollection implements every typed read and write of a collection
// once, over two lookups that each collection supplies (Find and
// GetOrCreate), and owns the two settings that govern them: whether a read
// may convert a stored value to the type asked for, and whether object
// values are shared or cloned. IValueCollection is the interface through
// which collection objects are used; the free helpers at the end move text
// and blobs between any IValueCollection and ATL strings or CMemory buffers.
#pragma once
#include "dvSerializable.h"
#include <atl.h>
#include <oleauto.h>

namespace dvLib {

class CValueCollection;

enum EValueType : BYTE {
    eValueNone = 0,
    eValueBool = 1,
    eValueInt8 = 2,
    eValueUInt8 = 3,
    eValueInt16 = 4,
    eValueUInt16 = 5,
    eValueInt32 = 6,
    eValueUInt32 = 7,
    eValueInt64 = 8,
    eValueUInt64 = 9,
    eValueDouble = 10,
    eValueGuid = 11,
    eValueSystemTime = 12,
    eValueStringA = 13,
    eValueStringW = 14,
    eValueBinary = 15,
    eValueVariant = 16,
    eValueObject = 17,
    // Codes from here on are invalid: every operation refuses them.
    eValueInvalid = 18,
};

// One typed value. Codes 1 to 10 live in the cell; codes 11 to 17 own one
// value object, made by SetType. A cell has no lock: its collection's lock
// guards it.
class CValueCell {
    DV_DECLARE_ALLOCATORS();

public:
    // Object values nest (a collection holding a collection holding a
    // string...) at most this deep per thread, in saving, measuring,
    // loading and cloning; one level more fails, so that a collection that
    // holds itself, or a stream nested thousands deep, cannot take the
    // stack.
    enum : int { MaxObjectNesting = 64 };

    CValueCell();
    // Empty, then assignment.
    CValueCell(const CValueCell& other);
    ~CValueCell();
    // Copy without cloning; a failed copy is traced and leaves this empty.
    CValueCell& operator=(const CValueCell& other);

    // The value of the type the cell holds, unchecked: callers use them
    // right after SetType or after checking GetType.
    bool& GetBool();
    char& GetInt8();
    BYTE& GetUInt8();
    short& GetInt16();
    WORD& GetUInt16();
    long& GetInt32();
    DWORD& GetUInt32();
    LONGLONG& GetInt64();
    ULONGLONG& GetUInt64();
    double& GetDouble();
    GUID* GetGuid();
    SYSTEMTIME* GetTime();
    CStringA* GetStringA();
    CStringW* GetStringW();
    CMemory* GetBinary();
    VARIANT* GetVariant();
    // The holder of the object's one counted reference (null after a failed
    // store).
    IBase** GetObjectPtr();

    EValueType GetType() const;
    // Frees the owned value; code 0.
    void Clear();
    // Clears, then makes an empty value of the type (zeroed, empty text or
    // blob, VT_EMPTY, null object). False for an invalid code or when
    // memory runs out, with the cell at code 0.
    bool SetType(EValueType type);
    // A deep copy of source; clone decides whether an object value is shared
    // or cloned. A failure leaves this empty. Copying a cell onto itself
    // changes nothing.
    bool Copy(const CValueCell& source, bool clone);
    // Whether Convert to type would be allowed; the cell does not change.
    bool CanConvert(EValueType type) const;
    // Converts the value in place. A pair outside the table is refused and
    // leaves the cell as it was; a failure after that leaves the new type
    // with an empty value.
    bool Convert(EValueType type);
    // The value's byte size: the width of a number, the text with its
    // terminator, the blob's size, the VARIANT's archive item, the object's
    // saved size (0 without ISerializable).
    ULONGLONG GetSize() const;
    // The type byte (a BYTE item), then the value as one item of its kind;
    // an object value as its class id (a 16-byte blob) and its saved form in
    // a sub-stream item.
    bool Save(CArchive& archive) const;
    // Reads what Save wrote. Object values are made by the store's
    // CreateObject. After a failure the cell keeps the type read and what
    // part of the value was read.
    bool Load(CValueCollection* store, CArchive& archive);

    // Stores source into *holder: the reference held there before is given
    // up, then the holder shares source (one more reference) or, with
    // clone, gets a new clone of it (null when source cannot be cloned).
    // A null source fails and leaves the holder alone.
    static bool CopyObject(IBase* source, IBase** holder, bool clone);
    // The routine behind Convert and CanConvert (testOnly).
    static bool ConvertCell(CValueCell* cell, EValueType type, bool testOnly);

    // Exchanges the values of two cells; nothing is copied or freed.
    void Swap(CValueCell& other) noexcept {
        const ULONGLONG payload = m_nPayload;
        const EValueType type = m_eType;
        m_nPayload = other.m_nPayload;
        m_eType = other.m_eType;
        other.m_nPayload = payload;
        other.m_eType = type;
    }

private:
    union {
        ULONGLONG m_nPayload;
        bool m_bValue;
        char m_cValue;
        BYTE m_byValue;
        short m_sValue;
        WORD m_wValue;
        long m_lValue;
        DWORD m_dwValue;
        LONGLONG m_llValue;
        ULONGLONG m_ullValue;
        double m_dValue;
        void* m_pValue;
    };
    EValueType m_eType;

    template <typename T> T* Owned() const { return static_cast<T*>(m_pValue); }
    bool CopyValue(const CValueCell& source, bool clone);
    bool SaveObject(CArchive& archive) const;
    bool LoadObject(CValueCollection* store, CArchive& archive);
};

// The interface of the library's value collections. Keys are 64-bit: a
// position or a key, as the collection has it. Results are false (or 0)
// on failure. Text and blob reads copy into the caller's buffer; their long
// forms report the bytes the value needs (terminator included) also when
// the buffer is too small.
struct IValueCollection : IBase {
    virtual ULONGLONG GetCount() = 0;
    virtual bool Exists(ULONGLONG key) = 0;
    // 0 when the key is missing.
    virtual ULONGLONG GetValueSize(ULONGLONG key) = 0;
    // eValueNone when the key is missing.
    virtual EValueType GetType(ULONGLONG key) = 0;
    virtual bool Remove(ULONGLONG key) = 0;
    virtual bool Clear() = 0;
    virtual bool GetAllowConversion() = 0;
    virtual bool SetAllowConversion(bool allow) = 0;
    virtual bool GetCloneObjects() = 0;
    virtual bool SetCloneObjects(bool clone) = 0;

    // Gives up the reference *object held, then stores the value's object
    // (shared, or a clone when the collection clones) there. A missing key
    // leaves *object alone.
    virtual bool GetObjectPtr(ULONGLONG key, IBase** object) = 0;
    // Clears *value, then copies the stored VARIANT into it.
    virtual bool GetVariant(ULONGLONG key, VARIANT* value) = 0;
    virtual bool GetBinary(ULONGLONG key, void* buffer, ULONGLONG capacity, ULONGLONG* length) = 0;
    virtual bool GetBinary(ULONGLONG key, void* buffer, ULONGLONG capacity) = 0;
    // Capacity and length in bytes.
    virtual bool GetStringW(ULONGLONG key, wchar_t* buffer, ULONGLONG capacity, ULONGLONG* length) = 0;
    virtual bool GetStringW(ULONGLONG key, wchar_t* buffer, ULONGLONG capacity) = 0;
    virtual bool GetStringA(ULONGLONG key, char* buffer, ULONGLONG capacity, ULONGLONG* length) = 0;
    virtual bool GetStringA(ULONGLONG key, char* buffer, ULONGLONG capacity) = 0;
    virtual bool GetTime(ULONGLONG key, SYSTEMTIME* value) = 0;
    virtual bool GetGuid(ULONGLONG key, GUID* value) = 0;
    virtual bool GetDouble(ULONGLONG key, double* value) = 0;
    virtual bool GetUInt64(ULONGLONG key, ULONGLONG* value) = 0;
    virtual bool GetInt64(ULONGLONG key, LONGLONG* value) = 0;
    virtual bool GetUInt32(ULONGLONG key, DWORD* value) = 0;
    virtual bool GetInt32(ULONGLONG key, long* value) = 0;
    virtual bool GetUInt16(ULONGLONG key, WORD* value) = 0;
    virtual bool GetInt16(ULONGLONG key, short* value) = 0;
    virtual bool GetUInt8(ULONGLONG key, BYTE* value) = 0;
    virtual bool GetInt8(ULONGLONG key, char* value) = 0;
    virtual bool GetBool(ULONGLONG key, bool* value) = 0;

    // Shares the object, or stores a clone when the collection clones.
    virtual bool SetObjectPtr(ULONGLONG key, IBase* object) = 0;
    virtual bool SetVariant(ULONGLONG key, const VARIANT* value) = 0;
    // Data and length both given, or both absent (an empty blob).
    virtual bool SetBinary(ULONGLONG key, const void* data, ULONGLONG length) = 0;
    // A null text stores an empty one.
    virtual bool SetStringW(ULONGLONG key, const wchar_t* text) = 0;
    virtual bool SetStringA(ULONGLONG key, const char* text) = 0;
    virtual bool SetTime(ULONGLONG key, const SYSTEMTIME* value) = 0;
    virtual bool SetGuid(ULONGLONG key, const GUID* value) = 0;
    virtual bool SetDouble(ULONGLONG key, double value) = 0;
    virtual bool SetUInt64(ULONGLONG key, ULONGLONG value) = 0;
    virtual bool SetInt64(ULONGLONG key, LONGLONG value) = 0;
    virtual bool SetUInt32(ULONGLONG key, DWORD value) = 0;
    virtual bool SetInt32(ULONGLONG key, long value) = 0;
    virtual bool SetUInt16(ULONGLONG key, WORD value) = 0;
    virtual bool SetInt16(ULONGLONG key, short value) = 0;
    virtual bool SetUInt8(ULONGLONG key, BYTE value) = 0;
    virtual bool SetInt8(ULONGLONG key, char value) = 0;
    virtual bool SetBool(ULONGLONG key, bool value) = 0;
};
// {D952F923-847F-48DB-B32A-DDAB0C92132E}
constexpr GUID IID_IValueCollection = {0xD952F923, 0x847F, 0x48DB, {0xB3, 0x2A, 0xDD, 0xAB, 0x0C, 0x92, 0x13, 0x2E}};

// The typed value store under both value collections. A collection derives
// from it, supplies Find and GetOrCreate (and GetCount, Remove and Clear),
// writes the header (Save here) before its items and reads it (Load here)
// before its own. Every operation takes the collection's lock for its whole
// run; FindTyped, GetForSet, CopyValueFrom and CreateObject expect the
// caller to hold it.
class CValueCollection : public CSerializableBase {
    DV_DECLARE_ALLOCATORS();

public:
    // Conversion allowed, cloning off.
    CValueCollection();
    // The other's flags; not dirty.
    CValueCollection(const CValueCollection& other);
    ~CValueCollection() override;
    // The other's flags and dirty flag (not its values: each collection
    // copies those itself).
    CValueCollection& operator=(const CValueCollection& other);

    using CSerializableBase::Load;
    using CSerializableBase::Save;
    // The header: version 1, then the conversion and cloning flags.
    bool Save(CArchive& archive) override;
    // Makes sure the process-wide instance factory knows the library's
    // collections, string and memory objects (a failed registration fails
    // the load), then reads the header and takes its flags; another version
    // fails.
    bool Load(CArchive& archive) override;
    // Makes the object of a loaded object value into *object, giving up
    // what it held: the process-wide instance factory's object of the class
    // (through the object repository for classes it does not know). A
    // creation that fails, or succeeds without an object, is false.
    virtual bool CreateObject(const GUID& classId, IBase** object);
    // The cell stored for key; exists is set only by Exists and changes
    // nothing but tracing.
    virtual bool Find(ULONGLONG key, CValueCell** cell, bool exists) = 0;
    // The cell a write to key fills, emptied, with the dirty flag set.
    virtual bool GetOrCreate(ULONGLONG key, CValueCell** cell) = 0;

    bool Exists(ULONGLONG key);
    ULONGLONG GetValueSize(ULONGLONG key);
    EValueType GetType(ULONGLONG key);
    bool GetAllowConversion();
    bool SetAllowConversion(bool allow);
    bool GetCloneObjects();
    bool SetCloneObjects(bool clone);

    // Reads: the stored value of the type, or with conversion allowed a
    // converted copy; the stored value never changes. Out-pointers must not
    // be null.
    bool GetBool(ULONGLONG key, bool* value);
    bool GetInt8(ULONGLONG key, char* value);
    bool GetUInt8(ULONGLONG key, BYTE* value);
    bool GetInt16(ULONGLONG key, short* value);
    bool GetUInt16(ULONGLONG key, WORD* value);
    bool GetInt32(ULONGLONG key, long* value);
    bool GetUInt32(ULONGLONG key, DWORD* value);
    bool GetInt64(ULONGLONG key, LONGLONG* value);
    bool GetUInt64(ULONGLONG key, ULONGLONG* value);
    bool GetDouble(ULONGLONG key, double* value);
    bool GetGuid(ULONGLONG key, GUID* value);
    bool GetTime(ULONGLONG key, SYSTEMTIME* value);
    bool GetStringA(ULONGLONG key, char* buffer, ULONGLONG capacity, ULONGLONG* length);
    bool GetStringW(ULONGLONG key, wchar_t* buffer, ULONGLONG capacity, ULONGLONG* length);
    bool GetBinary(ULONGLONG key, void* buffer, ULONGLONG capacity, ULONGLONG* length);
    bool GetVariant(ULONGLONG key, VARIANT* value);
    bool GetObjectPtr(ULONGLONG key, IBase** object);
    bool GetStringA(ULONGLONG key, CStringA& text);
    bool GetStringW(ULONGLONG key, CStringW& text);
    bool GetBinary(ULONGLONG key, CMemory& memory);
    bool GetStringA(ULONGLONG key, char* buffer, ULONGLONG capacity);
    bool GetStringW(ULONGLONG key, wchar_t* buffer, ULONGLONG capacity);
    bool GetBinary(ULONGLONG key, void* buffer, ULONGLONG capacity);

    // Writes: the arguments are checked and the new value is made before
    // the key's cell is touched, so a failed write leaves the key as it was
    // (and a missing key missing).
    bool SetBool(ULONGLONG key, bool value);
    bool SetInt8(ULONGLONG key, char value);
    bool SetUInt8(ULONGLONG key, BYTE value);
    bool SetInt16(ULONGLONG key, short value);
    bool SetUInt16(ULONGLONG key, WORD value);
    bool SetInt32(ULONGLONG key, long value);
    bool SetUInt32(ULONGLONG key, DWORD value);
    bool SetInt64(ULONGLONG key, LONGLONG value);
    bool SetUInt64(ULONGLONG key, ULONGLONG value);
    bool SetDouble(ULONGLONG key, double value);
    bool SetGuid(ULONGLONG key, const GUID* value);
    bool SetTime(ULONGLONG key, const SYSTEMTIME* value);
    bool SetStringA(ULONGLONG key, const char* text);
    bool SetStringW(ULONGLONG key, const wchar_t* text);
    bool SetBinary(ULONGLONG key, const void* data, ULONGLONG length);
    bool SetVariant(ULONGLONG key, const VARIANT* value);
    bool SetObjectPtr(ULONGLONG key, IBase* object);
    bool SetStringA(ULONGLONG key, const CStringA& text);
    bool SetStringW(ULONGLONG key, const CStringW& text);
    bool SetBinary(ULONGLONG key, const CMemory& memory);

    // The cell a typed read of key reads: the stored one, or with
    // conversion allowed the converted copy. Valid while the lock is held.
    bool FindTyped(ULONGLONG key, EValueType type, CValueCell** cell);
    // GetOrCreate, then the cell given the type with an empty value.
    bool GetForSet(ULONGLONG key, EValueType type, CValueCell** cell);
    // Reads key's value of type from another collection into target (its
    // own getters, text and blobs through the helpers below). Sets the dirty
    // flag; a failure leaves target empty.
    bool CopyValueFrom(IValueCollection* source, ULONGLONG key, EValueType type, CValueCell* target);

protected:
    // The steps of a typed write, for the library's own collections (their
    // appends make values the same way); not exported.
    // The value of a typed write, made in a cell of its own: source points
    // at the value of the type (a number, the 16 bytes), or is the text,
    // the blob's data (with length), the VARIANT or the object. An object is
    // shared or cloned as the collection clones. The caller has checked the
    // arguments and holds the lock.
    bool MakeValue(EValueType type, const void* source, ULONGLONG length, CValueCell& value);
    // Moves a made value into key's cell (GetOrCreate); value is left with
    // what the cell held.
    bool PutValue(ULONGLONG key, CValueCell& value);
    // Whether MakeValue can take the arguments: a value pointer for the
    // numbers, the 16-byte kinds, VARIANTs and objects; a blob's data and
    // length both given or both absent. Traced when not.
    static bool CheckValueArguments(EValueType type, const void* source, ULONGLONG length);

    bool m_bAllowConversion;
    bool m_bCloneObjects;
    // The converted copy that a read hands out.
    CValueCell m_ConvertedValue;

private:
    // A typed write: check, lock, make, put.
    bool SetValue(ULONGLONG key, EValueType type, const void* source, ULONGLONG length);
};

// IValueCollection's slots for an object class that derives from a
// collection Store: each passes the call on to the collection.
#define DV_VALUE_COLLECTION_SLOTS(Store)                                                                        \
    ULONGLONG GetCount() override { return Store::GetCount(); }                                                 \
    bool Exists(ULONGLONG key) override { return Store::Exists(key); }                                         \
    ULONGLONG GetValueSize(ULONGLONG key) override { return Store::GetValueSize(key); }                        \
    ::dvLib::EValueType GetType(ULONGLONG key) override { return Store::GetType(key); }                        \
    bool Remove(ULONGLONG key) override { return Store::Remove(key); }                                         \
    bool Clear() override { return Store::Clear(); }                                                           \
    bool GetAllowConversion() override { return Store::GetAllowConversion(); }                                 \
    bool SetAllowConversion(bool allow) override { return Store::SetAllowConversion(allow); }                  \
    bool GetCloneObjects() override { return Store::GetCloneObjects(); }                                       \
    bool SetCloneObjects(bool clone) override { return Store::SetCloneObjects(clone); }                        \
    bool GetObjectPtr(ULONGLONG key, ::dvLib::IBase** object) override { return Store::GetObjectPtr(key, object); } \
    bool GetVariant(ULONGLONG key, VARIANT* value) override { return Store::GetVariant(key, value); }          \
    bool GetBinary(ULONGLONG key, void* buffer, ULONGLONG capacity, ULONGLONG* length) override {              \
        return Store::GetBinary(key, buffer, capacity, length);                                                 \
    }                                                                                                           \
    bool GetBinary(ULONGLONG key, void* buffer, ULONGLONG capacity) override {                                 \
        return Store::GetBinary(key, buffer, capacity);                                                         \
    }                                                                                                           \
    bool GetStringW(ULONGLONG key, wchar_t* buffer, ULONGLONG capacity, ULONGLONG* length) override {          \
        return Store::GetStringW(key, buffer, capacity, length);                                                \
    }                                                                                                           \
    bool GetStringW(ULONGLONG key, wchar_t* buffer, ULONGLONG capacity) override {                             \
        return Store::GetStringW(key, buffer, capacity);                                                        \
    }                                                                                                           \
    bool GetStringA(ULONGLONG key, char* buffer, ULONGLONG capacity, ULONGLONG* length) override {             \
        return Store::GetStringA(key, buffer, capacity, length);                                                \
    }                                                                                                           \
    bool GetStringA(ULONGLONG key, char* buffer, ULONGLONG capacity) override {                                \
        return Store::GetStringA(key, buffer, capacity);                                                        \
    }                                                                                                           \
    bool GetTime(ULONGLONG key, SYSTEMTIME* value) override { return Store::GetTime(key, value); }             \
    bool GetGuid(ULONGLONG key, GUID* value) override { return Store::GetGuid(key, value); }                   \
    bool GetDouble(ULONGLONG key, double* value) override { return Store::GetDouble(key, value); }             \
    bool GetUInt64(ULONGLONG key, ULONGLONG* value) override { return Store::GetUInt64(key, value); }          \
    bool GetInt64(ULONGLONG key, LONGLONG* value) override { return Store::GetInt64(key, value); }             \
    bool GetUInt32(ULONGLONG key, DWORD* value) override { return Store::GetUInt32(key, value); }              \
    bool GetInt32(ULONGLONG key, long* value) override { return Store::GetInt32(key, value); }                 \
    bool GetUInt16(ULONGLONG key, WORD* value) override { return Store::GetUInt16(key, value); }               \
    bool GetInt16(ULONGLONG key, short* value) override { return Store::GetInt16(key, value); }                \
    bool GetUInt8(ULONGLONG key, BYTE* value) override { return Store::GetUInt8(key, value); }                 \
    bool GetInt8(ULONGLONG key, char* value) override { return Store::GetInt8(key, value); }                   \
    bool GetBool(ULONGLONG key, bool* value) override { return Store::GetBool(key, value); }                   \
    bool SetObjectPtr(ULONGLONG key, ::dvLib::IBase* object) override { return Store::SetObjectPtr(key, object); } \
    bool SetVariant(ULONGLONG key, const VARIANT* value) override { return Store::SetVariant(key, value); }    \
    bool SetBinary(ULONGLONG key, const void* data, ULONGLONG length) override {                               \
        return Store::SetBinary(key, data, length);                                                             \
    }                                                                                                           \
    bool SetStringW(ULONGLONG key, const wchar_t* text) override { return Store::SetStringW(key, text); }      \
    bool SetStringA(ULONGLONG key, const char* text) override { return Store::SetStringA(key, text); }         \
    bool SetTime(ULONGLONG key, const SYSTEMTIME* value) override { return Store::SetTime(key, value); }       \
    bool SetGuid(ULONGLONG key, const GUID* value) override { return Store::SetGuid(key, value); }             \
    bool SetDouble(ULONGLONG key, double value) override { return Store::SetDouble(key, value); }              \
    bool SetUInt64(ULONGLONG key, ULONGLONG value) override { return Store::SetUInt64(key, value); }           \
    bool SetInt64(ULONGLONG key, LONGLONG value) override { return Store::SetInt64(key, value); }              \
    bool SetUInt32(ULONGLONG key, DWORD value) override { return Store::SetUInt32(key, value); }               \
    bool SetInt32(ULONGLONG key, long value) override { return Store::SetInt32(key, value); }                  \
    bool SetUInt16(ULONGLONG key, WORD value) override { return Store::SetUInt16(key, value); }                \
    bool SetInt16(ULONGLONG key, short value) override { return Store::SetInt16(key, value); }                 \
    bool SetUInt8(ULONGLONG key, BYTE value) override { return Store::SetUInt8(key, value); }                  \
    bool SetInt8(ULONGLONG key, char value) override { return Store::SetInt8(key, value); }                    \
    bool SetBool(ULONGLONG key, bool value) override { return Store::SetBool(key, value); }

// Text and blobs between any collection and ATL strings or CMemory buffers.
// A null collection fails.
// A new zero-filled block of the value's size, then the blob read into it.
bool GetValueMemory(IValueCollection* collection, ULONGLONG key, CMemory& memory);
bool SetValueMemory(IValueCollection* collection, ULONGLONG key, const CMemory& memory);
bool SetValueString(IValueCollection* collection, ULONGLONG key, const CStringA& text);
bool SetValueString(IValueCollection* collection, ULONGLONG key, const CStringW& text);
// The text of an ANSI or wide value (converted through the ANSI code page).
bool GetValueString(IValueCollection* collection, ULONGLONG key, CStringA& text);
bool GetValueString(IValueCollection* collection, ULONGLONG key, CStringW& text);

} // namespace dvLib
