// The digest objects of 16, 20, 32 and 64 bytes and their factory.
#include "dvDigest.h"
#include "dvLockGuard.h"
#include "dvCatch.h"
#include "dvTalShared.h"
#include "dvTraceProvider.h"
#include <string.h>

DV_SOURCE_UNIT("dvTalDigest");
// {391a0b89-240a-44b7-a2ea-571195d0ad7b}
DV_TRACE_UNIT(0x391a0b89, 0x240a, 0x44b7, 0xa2, 0xea, 0x57, 0x11, 0x95, 0xd0, 0xad, 0x7b);

namespace dvLib {

namespace {
// Numbering starts at 1 and follows position, so new messages go at the end to keep the existing
// numbers.
enum : USHORT {
    MsgNullValue = 1,
    MsgWrongKind,
    MsgUnknownType,
    MsgWriteFailed,
    MsgVersionReadFailed,
    MsgWrongVersion,
    MsgValueReadFailed,
    MsgWrongSize,
};

// The steps every kind shares, over its value bytes and its ISerializable.

bool StoreValue(BYTE* target, ULONG size, const BYTE* value, ISerializable* serializable) {
    // A null value is refused before anything is touched: the old bytes and the dirty state stay
    // as they were.
    if (!value) {
        DV_TRACE_ERROR(MsgNullValue, size);
        return false;
    }
    memcpy(target, value, size);
    // The bytes are already replaced here, so a false from SetDirty does not mean that the old
    // value is still in place.
    return serializable->SetDirty(true);
}

bool SaveValue(CArchive& archive, const BYTE* value, ULONG size) {
    // The stream is a version number, 1, and then the value as a sized blob, the order in which
    // LoadValue reads them. The suffix in 1L matches the long read there. If the version cannot be
    // written, the blob is not attempted.
    if (archive.Write(1L) && archive.Write(value, size)) return true;
    DV_TRACE_ERROR(MsgWriteFailed, size);
    return false;
}

// The blob is read aside and taken only when it holds exactly the kind's
// size: a bad stream leaves the value as it was.
bool LoadValue(CArchive& archive, BYTE* value, ULONG size) {
    long version = 0;
    if (!archive.Read(version)) {
        DV_TRACE_ERROR(MsgVersionReadFailed, size);
        return false;
    }
    // Only layout 1 is known. A change to what SaveValue writes needs a new number there and a
    // branch here, or older streams would be misread.
    if (version != 1) {
        DV_TRACE_ERROR(MsgWrongVersion, 1L, (LONG)version);
        return false;
    }
    // Sized for the largest kind, 64 bytes. A larger kind would need a larger buffer, since size
    // is passed to the read as the room available.
    BYTE read[64];
    DWORD stored = 0;
    if (!archive.Read(read, size, &stored)) {
        DV_TRACE_ERROR(MsgValueReadFailed, size, (ULONG)stored);
        return false;
    }
    // A read that succeeds may still have brought fewer bytes: with size 32 and stored 20, the
    // last 12 bytes of the buffer were never filled, so nothing is copied.
    if (stored != size) {
        DV_TRACE_ERROR(MsgWrongSize, size, (ULONG)stored);
        return false;
    }
    // The first write to the object's value, reached only after every check has passed. Loading
    // does not mark the object dirty.
    memcpy(value, read, size);
    return true;
}

// The source must be a digest of the same kind. The copy takes no lock.
bool CopyValue(IBase* source, const GUID& sizeIid, BYTE* value, ULONG size) {
    CObjectPtr<IDigest> digest;
    // Asking for the interface of one size is the kind check: a 32-byte digest asked for IDigest20
    // should fail here, so the copy below never reads past a shorter value. A null source is
    // turned away first and traced with the same message.
    if (!source || DvFailed(digest.QueryFrom(source, sizeIid))) {
        DV_TRACE_ERROR(MsgWrongKind, size, (const void*)source);
        return false;
    }
    // The pointer leads into the source's own storage, so it is used while the digest reference
    // still holds the source.
    const BYTE* bytes = digest->GetValue();
    // When an object is copied from itself both pointers are equal, and memcpy must not be given
    // overlapping ranges. Unlike SetValue, the copy leaves the dirty state alone.
    if (bytes != value) memcpy(value, bytes, size);
    return true;
}

// The clone is made by the kind's creator and given the value through
// SetValue, so it starts dirty.
bool CloneValue(IDigest* created, const BYTE* value, IBase** out) {
    // Creation may have failed; the null is then passed on, and StoreClone's result is what the
    // caller sees.
    if (created) created->SetValue(value);
    return StoreClone(out, created);
}
} // namespace

DV_IMPLEMENT_ALLOCATORS(CDigest)

const BYTE* CDigest::GetValue() { return m_pValue; }

// One kind's operations; the destructor wipes the value with a store the
// compiler may not drop.
#define DV_DIGEST_IMPLEMENTATION(Class, ISize, Type, ClassId)                                                          \
    Class::Class() : CDigest(m_value, ValueSize) { memset(m_value, 0, sizeof m_value); }                               \
    Class::~Class() { ::SecureZeroMemory(m_value, sizeof m_value); }                                                   \
    HRESULT Class::QueryInterface(const GUID& iid, void** out) {                                                       \
        return QueryInterfaceFromTable(this, GetInterfaceTable(), iid, out);                                           \
    }                                                                                                                  \
    LONG Class::GetType() { return Type; }                                                                             \
    bool Class::SetValue(const BYTE* value) { return StoreValue(m_value, ValueSize, value, this); }                    \
    bool Class::GetClassId(GUID* id) {                                                                                 \
        if (!id) return false;                                                                                         \
        *id = ClassId;                                                                                                 \
        return true;                                                                                                   \
    }                                                                                                                  \
    bool Class::Save(CArchive& archive) {                                                                              \
        CLockGuard lock(CSerializableBase::GetLock());                                               \
        return SaveValue(archive, m_value, ValueSize);                                                                 \
    }                                                                                                                  \
    bool Class::Load(CArchive& archive) {                                                                              \
        CLockGuard lock(CSerializableBase::GetLock());                                               \
        return LoadValue(archive, m_value, ValueSize);                                                                 \
    }                                                                                                                  \
    bool Class::CopyFrom(IBase* source) { return CopyValue(source, IID_##ISize, m_value, ValueSize); }                 \
    bool Class::Clone(IBase** out) { return CloneValue(Create(), m_value, out); }                                      \
    ISize* Class::Create() { return tal::NewWithReference<Class>(s_dvSourceFile); }

// The arguments of one line must belong to the same kind: the interface name also forms the IID
// that CopyFrom demands, and the type is what GetType reports and CreateDigest switches on. The
// size comes from the class's own ValueSize, so a new kind also needs a case in CreateDigest and
// must fit LoadValue's buffer.
DV_DIGEST_IMPLEMENTATION(CDigest16, IDigest16, DigestType16, CLSID_Digest16)
DV_DIGEST_IMPLEMENTATION(CDigest20, IDigest20, DigestType20, CLSID_Digest20)
DV_DIGEST_IMPLEMENTATION(CDigest32, IDigest32, DigestType32, CLSID_Digest32)
DV_DIGEST_IMPLEMENTATION(CDigest64, IDigest64, DigestType64, CLSID_Digest64)

IDigest* CreateDigest(int type) {
    // Each case must name the class whose GetType returns the same constant, or an object made
    // from a stored type would report another.
    switch (type) {
    case DigestType16: return CDigest16::Create();
    case DigestType20: return CDigest20::Create();
    case DigestType32: return CDigest32::Create();
    case DigestType64: return CDigest64::Create();
    // An unknown type gives null rather than a default kind, so callers must check the result
    // before using it.
    default: DV_TRACE_ERROR(MsgUnknownType, type); return nullptr;
    }
}

} // namespace dvLib
