// What every storable value object of the object layer carries: the
// interfaces through which it is measured, saved, loaded, copied and cloned,
// and the base class that keeps its lock and dirty flag and turns saving to
// a byte stream into saving to an archive.
//
// A class composes them in this order: the object root and its primary
// interface, then ISerializable, then ICloneable where it clones, then
// CSerializableBase, then its own members. It writes its persisted form in
// Save (CArchive&) and Load (CArchive&), starting with a version item (a long
// of 1), names its class id in GetClassId, and takes GetLock with an infinite
// wait in every operation, so that one lock guards the whole object.
#pragma once
#include "dvArchive.h"
#include "dvByteStream.h"
#include "dvSync.h"

namespace dvLib {

struct ISerializable : IBase {
    // The bytes Save would write now.
    virtual bool GetSize(ULONGLONG* size) = 0;
    // The persisted form at the stream's position; success clears the dirty
    // flag and leaves the stream just behind the last byte written.
    virtual bool Save(IByteStream* stream) = 0;
    // Reads the persisted form at the stream's position; success clears the
    // dirty flag.
    virtual bool Load(IByteStream* stream) = 0;
    virtual bool IsDirty() = 0;
    // Always true.
    virtual bool SetDirty(bool dirty) = 0;
    // The class id under which the object can be created again; always true.
    virtual bool GetClassId(GUID* id) = 0;
};
// {E53AF6AF-D199-4FB5-BD18-4D072CD35694}
constexpr GUID IID_ISerializable = {0xE53AF6AF, 0xD199, 0x4FB5, {0xBD, 0x18, 0x4D, 0x07, 0x2C, 0xD3, 0x56, 0x94}};

struct ICloneable : IBase {
    // Makes this object a copy of the source's value; false when the source
    // is null or lacks the class's primary interface.
    virtual bool CopyFrom(IBase* source) = 0;
    // A new object of the same class holding a copy of the value, as its
    // primary interface with one reference. The copy is made first; only
    // then is what *out held released, so that obj->Clone(&p) with p holding
    // obj's last reference still reads a live object. *out is null after a
    // failure; true when it is not.
    virtual bool Clone(IBase** out) = 0;
};
// {BA592838-A334-47FD-A894-B0F4691BB38C}
constexpr GUID IID_ICloneable = {0xBA592838, 0xA334, 0x47FD, {0xA8, 0x94, 0xB0, 0xF4, 0x69, 0x1B, 0xB3, 0x8C}};

// The end of every Clone: copy (one reference, or null when it could not be
// made) goes into *out, then what *out held before is released.
inline bool StoreClone(IBase** out, IBase* copy) {
    if (!out) {
        if (copy) copy->Release();
        return false;
    }
    IBase* old = *out;
    *out = copy;
    if (old) old->Release();
    return copy != nullptr;
}

class CSerializableBase {
public:
    CSerializableBase();
    virtual ~CSerializableBase();

    // The object's persisted form through an archive. Saving this way leaves
    // the dirty flag alone; only the stream-level Save clears it.
    virtual bool Save(CArchive& archive) = 0;
    virtual bool Load(CArchive& archive) = 0;
    // The lock of the whole object; the base's own critical section.
    virtual CSyncObject* GetLock();

    // Measures a save through a counting archive; size is 0 on failure. The
    // dirty flag is left as it was.
    bool GetSize(ULONGLONG* size);
    bool IsDirty();
    bool SetDirty(bool dirty);
    bool Save(IByteStream* stream);
    bool Load(IByteStream* stream);

private:
    CSerializableBase(const CSerializableBase&) = delete;
    CSerializableBase& operator=(const CSerializableBase&) = delete;

    // Save or Load through a stream archive of the mode.
    bool Transfer(IByteStream* stream, LONG mode);

    bool m_bDirty;
    CCriticalSection m_lock;
};

} // namespace dvLib

// ISerializable's slots that CSerializableBase fills, for a class that
// derives from both; the class adds GetClassId.
#define DV_SERIALIZABLE_BASE_SLOTS()                                                                  \
    bool GetSize(ULONGLONG* size) override { return ::dvLib::CSerializableBase::GetSize(size); }      \
    bool Save(::dvLib::IByteStream* stream) override { return ::dvLib::CSerializableBase::Save(stream); } \
    bool Load(::dvLib::IByteStream* stream) override { return ::dvLib::CSerializableBase::Load(stream); } \
    bool IsDirty() override { return ::dvLib::CSerializableBase::IsDirty(); }                         \
    bool SetDirty(bool dirty) override { return ::dvLib::CSerializableBase::SetDirty(dirty); }
