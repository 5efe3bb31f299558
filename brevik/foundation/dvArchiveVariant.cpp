// VARIANT items (tag 11): the VT, then a body by VT. The item's length is
// measured first by a dry run through a counting archive, so that a refused
// value writes nothing at all.
#include "dvArchive.h"
#include "dvArchiveRead.h"
#include "dvCatch.h"
#include "dvDummyArchive.h"
#include "dvTraceProvider.h"
#include "dvVariantArray.h"
#include <ole2.h>
#include <string.h>

// {e10b7f17-176d-452e-9510-4011f9ac99ae}
DV_TRACE_UNIT(0xe10b7f17, 0x176d, 0x452e, 0x95, 0x10, 0x40, 0x11, 0xf9, 0xac, 0x99, 0xae);

namespace dvLib {

namespace {
enum : USHORT {
    MsgRefusedVt = 1,
    MsgNullObject,
    MsgNoPersistStream,
    MsgBadArray,
    MsgTooDeep,
    MsgCounterOverflow,
    MsgMeasureFailed,
    MsgWriteFailed,
    MsgSavedDifferently,
    MsgReadHeaderFailed,
    MsgWrongTag,
    MsgReadFailed,
    MsgLengthMismatch,
    MsgUnknownVt,
    MsgNotAnObjectVt,
    MsgStreamFailed,
    MsgSaveFailed,
    MsgLoadFailed,
    MsgEmptyObject,
    MsgGlobalFailed,
    MsgAllocateFailed,
    MsgLockFailed,
};

constexpr VARTYPE kByteArray = VT_ARRAY | VT_UI1;
constexpr VARTYPE kVariantArray = VT_ARRAY | VT_VARIANT;

// Body widths of the scalar VTs; 0 for every other.
DWORD ScalarWidth(VARTYPE vt) {
    switch (vt) {
    case VT_I1:
    case VT_UI1: return 1;
    case VT_I2:
    case VT_BOOL:
    case VT_UI2: return 2;
    case VT_I4:
    case VT_R4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT: return 4;
    case VT_R8:
    case VT_DATE:
    case VT_I8:
    case VT_UI8: return 8;
    case VT_DECIMAL: return 16;
    default: return 0;
    }
}

// A one-dimensional, zero-based array whose elements are as wide as its
// type says: anything else would be walked out of bounds.
bool IsVector(const SAFEARRAY* sa, ULONG elementSize) {
    return sa && sa->cDims == 1 && sa->rgsabound[0].lLbound == 0 && sa->cbElements == elementSize;
}

bool IsVariantVector(const VARIANT& value) {
    return value.vt == kVariantArray && IsVector(value.parray, sizeof(VARIANT));
}

// Holds an array lock for a scope.
class CArrayLock {
public:
    explicit CArrayLock(SAFEARRAY* sa) : m_sa(SUCCEEDED(::SafeArrayLock(sa)) ? sa : nullptr) {}
    ~CArrayLock() {
        if (m_sa) ::SafeArrayUnlock(m_sa);
    }
    bool IsLocked() const { return m_sa != nullptr; }
    VARIANT* Elements() const { return static_cast<VARIANT*>(m_sa->pvData); }

private:
    CArrayLock(const CArrayLock&) = delete;
    CArrayLock& operator=(const CArrayLock&) = delete;
    SAFEARRAY* m_sa;
};

// Holds a global memory block, locked, for a scope.
class CGlobalLock {
public:
    explicit CGlobalLock(HGLOBAL block) : m_block(block), m_data(block ? ::GlobalLock(block) : nullptr) {}
    ~CGlobalLock() {
        if (m_data) ::GlobalUnlock(m_block);
    }
    BYTE* Data() const { return static_cast<BYTE*>(m_data); }

private:
    CGlobalLock(const CGlobalLock&) = delete;
    CGlobalLock& operator=(const CGlobalLock&) = delete;
    HGLOBAL m_block;
    void* m_data;
};
} // namespace

// Element slots are allocated ahead of their bytes only while all open
// levels together hold few such slots; past that, an array grows with the
// elements actually read, each of which took at least its two-byte VT.
struct CArchive::ArrayBudget {
    ULONGLONG unfilled = 0;  // slots allocated and not yet read, every level
};

namespace {
const ULONG kTrustedSlots = detail::TrustedArchiveLength / sizeof(VARIANT);
} // namespace

bool CArchive::CanSerialize(const VARIANT& value) { return CanSerialize(value, 0); }

bool CArchive::CanSerialize(const VARIANT& value, int depth) {
    const VARTYPE vt = value.vt;
    if (vt == VT_EMPTY || vt == VT_BSTR || ScalarWidth(vt)) return true;
    if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
        if (!value.punkVal) {
            DV_TRACE_ERROR(MsgNullObject, (ULONG)vt);
            return false;
        }
        IPersistStream* persist = nullptr;
        if (FAILED(value.punkVal->QueryInterface(IID_IPersistStream, reinterpret_cast<void**>(&persist))) ||
            !persist) {
            DV_TRACE_ERROR(MsgNoPersistStream, (ULONG)vt);
            return false;
        }
        persist->Release();
        return true;
    }
    if (vt == kByteArray) {
        if (IsVector(value.parray, 1)) return true;
        DV_TRACE_ERROR(MsgBadArray, (ULONG)vt);
        return false;
    }
    if (vt == kVariantArray) {
        if (!IsVariantVector(value)) {
            DV_TRACE_ERROR(MsgBadArray, (ULONG)vt);
            return false;
        }
        // An array may hold itself; the cap also ends that walk.
        if (depth >= MaxArrayNesting) {
            DV_TRACE_ERROR(MsgTooDeep, depth);
            return false;
        }
        CArrayLock lock(value.parray);
        if (!lock.IsLocked()) {
            DV_TRACE_ERROR(MsgBadArray, (ULONG)vt);
            return false;
        }
        const ULONG count = value.parray->rgsabound[0].cElements;
        for (ULONG i = 0; i < count; ++i)
            if (!CanSerialize(lock.Elements()[i], depth + 1)) return false;
        return true;
    }
    // VT_BYREF and VT_VECTOR values, VT_NULL, VT_CY, VT_ERROR, a lone
    // VT_VARIANT, records and every other array type.
    DV_TRACE_ERROR(MsgRefusedVt, (ULONG)vt);
    return false;
}

bool CArchive::WriteCounted(const void* data, DWORD count, DWORD& counter) {
    if (count > 0xFFFFFFFF - counter) {
        DV_TRACE_ERROR(MsgCounterOverflow, counter, count);
        return false;
    }
    if (!WriteBytes(data, count)) return false;
    counter += count;
    return true;
}

bool CArchive::ReadCounted(void* buffer, DWORD count, DWORD& counter) {
    if (count > 0xFFFFFFFF - counter) {
        DV_TRACE_ERROR(MsgCounterOverflow, counter, count);
        return false;
    }
    if (!ReadBytes(buffer, count)) return false;
    counter += count;
    return true;
}

bool CArchive::Write(const VARIANT& value) {
    ULONGLONG p;
    if (!BeginItem(ModeStore, &p)) return false;
    // The dry run also refuses what cannot be written, before a byte is.
    DWORD measured = 0;
    {
        CDummyArchive dummy(ModeStore);
        if (!dummy.WriteVariantPayload(value, measured)) {
            DV_TRACE_ERROR(MsgMeasureFailed, (ULONG)value.vt);
            return false;
        }
    }
    BYTE header[5] = {TagVariant};
    memcpy(header + 1, &measured, 4);
    DWORD written = 0;
    if (!WriteBytes(header, 5) || !WritePayload(value, written, 0)) {
        DV_TRACE_ERROR(MsgWriteFailed, (ULONG)value.vt);
        return Rewind(p);
    }
    // An object that saved itself differently the second time: its header
    // would misstate the item.
    if (written != measured) {
        DV_TRACE_ERROR(MsgSavedDifferently, measured, written);
        return Rewind(p);
    }
    m_nByteCount += 5ULL + written;
    return true;
}

bool CArchive::Read(VARIANT& value) {
    ULONGLONG p;
    if (!BeginItem(ModeLoad, &p)) return false;
    // Zeroed, so that a kind that reads nothing sees tag 0.
    BYTE header[5] = {};
    if (!ReadBytes(header, 5)) {
        DV_TRACE_ERROR(MsgReadHeaderFailed, p);
        return Rewind(p);
    }
    if (header[0] != TagVariant) {
        DV_TRACE_ERROR(MsgWrongTag, (ULONG)header[0]);
        return Rewind(p);
    }
    DWORD length;
    memcpy(&length, header + 1, 4);
    DWORD counter = 0;
    ArrayBudget budget;
    if (!ReadPayload(value, counter, 0, budget)) {
        DV_TRACE_ERROR(MsgReadFailed, p);
        return Rewind(p);
    }
    if (counter != length) {
        DV_TRACE_ERROR(MsgLengthMismatch, length, counter);
        return Rewind(p);
    }
    m_nByteCount += 5ULL + length;
    return true;
}

CArchive& CArchive::operator<<(const VARIANT& value) {
    if (!Write(value)) throw CArchiveException();
    return *this;
}

CArchive& CArchive::operator>>(VARIANT& value) {
    if (!Read(value)) throw CArchiveException();
    return *this;
}

bool CArchive::WriteVariantPayload(const VARIANT& value, DWORD& counter) {
    return CanSerialize(value) && WritePayload(value, counter, 0);
}

bool CArchive::ReadVariantPayload(VARIANT& value, DWORD& counter) {
    ArrayBudget budget;
    return ReadPayload(value, counter, 0, budget);
}

// The whole value was accepted by CanSerialize before; each level checks
// again only what it walks.
bool CArchive::WritePayload(const VARIANT& value, DWORD& counter, int depth) {
    const VARTYPE vt = value.vt;
    if (!WriteCounted(&vt, 2, counter)) return false;
    if (vt == VT_EMPTY) return true;
    // VT_DECIMAL's 16 bytes start at the VARIANT itself: its reserved word
    // shares storage with the VT.
    if (vt == VT_DECIMAL) return WriteCounted(&value, 16, counter);
    if (const DWORD width = ScalarWidth(vt)) return WriteCounted(&value.llVal, width, counter);
    switch (vt) {
    case VT_BSTR: return WriteBstrPayload(value.bstrVal, counter);
    case VT_DISPATCH:
    case VT_UNKNOWN: return WriteObjectPayload(value.punkVal, counter);
    case kByteArray: return WriteByteArrayPayload(value, counter);
    case kVariantArray: return WriteArrayPayload(value, counter, depth);
    default: DV_TRACE_ERROR(MsgRefusedVt, (ULONG)vt); return false;
    }
}

bool CArchive::ReadPayload(VARIANT& value, DWORD& counter, int depth, ArrayBudget& budget) {
    ::VariantClear(&value);
    VARTYPE vt = VT_EMPTY;
    if (!ReadCounted(&vt, 2, counter)) return false;
    if (vt == VT_EMPTY) return true;
    if (vt == VT_DECIMAL) {
        DECIMAL read;
        if (!ReadCounted(&read, 16, counter)) return false;
        value.decVal = read;
        value.vt = VT_DECIMAL;
        return true;
    }
    if (const DWORD width = ScalarWidth(vt)) {
        LONGLONG read = 0;
        if (!ReadCounted(&read, width, counter)) return false;
        value.llVal = read;
        value.vt = vt;
        return true;
    }
    switch (vt) {
    case VT_BSTR: return ReadBstrPayload(value, counter);
    case VT_DISPATCH:
    case VT_UNKNOWN: return ReadObjectPayload(value, vt, counter);
    case kByteArray: return ReadByteArrayPayload(value, counter);
    case kVariantArray: return ReadArrayPayload(value, counter, depth, budget);
    default: DV_TRACE_ERROR(MsgUnknownVt, (ULONG)vt); return false;
    }
}

bool CArchive::WriteBstrPayload(BSTR text, DWORD& counter) {
    const DWORD length = ::SysStringByteLen(text);
    return WriteCounted(&length, 4, counter) && WriteCounted(text, length, counter);
}

bool CArchive::ReadBstrPayload(VARIANT& value, DWORD& counter) {
    ::VariantClear(&value);
    DWORD length;
    if (!ReadCounted(&length, 4, counter)) return false;
    if (length > 0xFFFFFFFF - counter) {
        DV_TRACE_ERROR(MsgCounterOverflow, counter, length);
        return false;
    }
    const bool read = detail::ReadArriving(*this, length, [&](DWORD size) -> void* {
        value.bstrVal = ::SysAllocStringByteLen(nullptr, size);
        if (!value.bstrVal) {
            DV_TRACE_ERROR(MsgAllocateFailed, size);
            return nullptr;
        }
        value.vt = VT_BSTR;
        return value.bstrVal;
    });
    if (!read) return false;
    counter += length;
    return true;
}

bool CArchive::WriteByteArrayPayload(const VARIANT& value, DWORD& counter) {
    if (value.vt != kByteArray || !IsVector(value.parray, 1)) {
        DV_TRACE_ERROR(MsgBadArray, (ULONG)value.vt);
        return false;
    }
    SAFEARRAY* sa = value.parray;
    const DWORD count = sa->rgsabound[0].cElements;
    void* data = nullptr;
    if (FAILED(::SafeArrayAccessData(sa, &data))) {
        DV_TRACE_ERROR(MsgLockFailed, (ULONG)value.vt);
        return false;
    }
    const bool written = WriteCounted(&count, 4, counter) && WriteCounted(data, count, counter);
    ::SafeArrayUnaccessData(sa);
    return written;
}

bool CArchive::ReadByteArrayPayload(VARIANT& value, DWORD& counter) {
    ::VariantClear(&value);
    DWORD count;
    if (!ReadCounted(&count, 4, counter)) return false;
    if (count > 0xFFFFFFFF - counter) {
        DV_TRACE_ERROR(MsgCounterOverflow, counter, count);
        return false;
    }
    // An array of no bytes is written like any other, so it must read back:
    // as the empty vector.
    if (count == 0) {
        SAFEARRAY* empty = ::SafeArrayCreateVector(VT_UI1, 0, 0);
        if (!empty) {
            DV_TRACE_ERROR(MsgAllocateFailed, count);
            return false;
        }
        value.vt = kByteArray;
        value.parray = empty;
        return true;
    }
    CVariantByteArray bytes;
    bool accessed = false;
    const bool read = detail::ReadArriving(*this, count, [&](DWORD size) -> void* {
        if (!bytes.CreateVector(size)) return nullptr;
        BYTE* data = bytes.AccessData();
        accessed = data != nullptr;
        return data;
    });
    if (accessed) bytes.UnaccessData();
    if (!read || !bytes.Detach(&value)) return false;
    counter += count;
    return true;
}

bool CArchive::WriteVariantArrayPayload(const VARIANT& value, DWORD& counter) {
    if (!IsVariantVector(value)) {
        DV_TRACE_ERROR(MsgBadArray, (ULONG)value.vt);
        return false;
    }
    return CanSerialize(value) && WriteArrayPayload(value, counter, 0);
}

bool CArchive::ReadVariantArrayPayload(VARIANT& value, DWORD& counter) {
    ::VariantClear(&value);
    ArrayBudget budget;
    return ReadArrayPayload(value, counter, 0, budget);
}

bool CArchive::WriteArrayPayload(const VARIANT& value, DWORD& counter, int depth) {
    if (!IsVariantVector(value) || depth >= MaxArrayNesting) {
        DV_TRACE_ERROR(MsgTooDeep, depth);
        return false;
    }
    CArrayLock lock(value.parray);
    if (!lock.IsLocked()) {
        DV_TRACE_ERROR(MsgLockFailed, (ULONG)value.vt);
        return false;
    }
    const DWORD count = value.parray->rgsabound[0].cElements;
    if (!WriteCounted(&count, 4, counter)) return false;
    for (DWORD i = 0; i < count; ++i)
        if (!WritePayload(lock.Elements()[i], counter, depth + 1)) return false;
    return true;
}

bool CArchive::ReadArrayPayload(VARIANT& value, DWORD& counter, int depth, ArrayBudget& budget) {
    // Checked before anything is read: nested one-element arrays cost six
    // bytes a level, and each level is a call deeper.
    if (depth >= MaxArrayNesting) {
        DV_TRACE_ERROR(MsgTooDeep, depth);
        return false;
    }
    DWORD count;
    if (!ReadCounted(&count, 4, counter)) return false;
    // What weighs is the allocation, a VARIANT per element: on trust only
    // the slots that this level and every open level around it may hold
    // together; beyond them the array doubles with the elements read.
    ULONG capacity = count;
    if (budget.unfilled + count > kTrustedSlots)
        capacity = budget.unfilled < kTrustedSlots ? (ULONG)(kTrustedSlots - budget.unfilled) : 0;
    SAFEARRAY* sa = ::SafeArrayCreateVector(VT_VARIANT, 0, capacity);
    if (!sa) {
        DV_TRACE_ERROR(MsgAllocateFailed, capacity);
        return false;
    }
    budget.unfilled += capacity;
    bool read = true;
    for (DWORD i = 0; read && i < count;) {
        if (i == capacity) {
            // Twice what was read, at least a few slots, at most the count.
            ULONG grown = i < 8 ? 16 : 2 * i;
            if (grown > count) grown = count;
            SAFEARRAYBOUND bound = {grown, 0};
            const HRESULT hr = ::SafeArrayRedim(sa, &bound);
            if (FAILED(hr)) {
                DV_TRACE_ERROR(MsgAllocateFailed, grown);
                read = false;
                break;
            }
            budget.unfilled += grown - capacity;
            capacity = grown;
        }
        CArrayLock lock(sa);
        read = lock.IsLocked();
        for (; read && i < capacity; ++i) {
            --budget.unfilled;
            read = ReadPayload(lock.Elements()[i], counter, depth + 1, budget);
        }
    }
    if (!read) {
        ::SafeArrayDestroy(sa);
        return false;
    }
    value.vt = kVariantArray;
    value.parray = sa;
    return true;
}

bool CArchive::WriteObjectPayload(IUnknown* object, DWORD& counter) {
    // OleSaveToStream of a null object crashes on some platforms.
    if (!object) {
        DV_TRACE_ERROR(MsgNullObject, 0u);
        return false;
    }
    IPersistStream* rawPersist = nullptr;
    if (FAILED(object->QueryInterface(IID_IPersistStream, reinterpret_cast<void**>(&rawPersist))) || !rawPersist) {
        DV_TRACE_ERROR(MsgNoPersistStream, 0u);
        return false;
    }
    CObjectPtr<IPersistStream> persist(rawPersist);
    IStream* rawStream = nullptr;
    HRESULT hr = ::CreateStreamOnHGlobal(nullptr, TRUE, &rawStream);
    if (FAILED(hr)) {
        DV_TRACE_ERROR(MsgStreamFailed, hr);
        return false;
    }
    CObjectPtr<IStream> stream(rawStream);
    hr = ::OleSaveToStream(persist.Get(), stream.Get());
    if (FAILED(hr)) {
        DV_TRACE_ERROR(MsgSaveFailed, hr);
        return false;
    }
    HGLOBAL block = nullptr;
    hr = ::GetHGlobalFromStream(stream.Get(), &block);
    if (FAILED(hr)) {
        DV_TRACE_ERROR(MsgStreamFailed, hr);
        return false;
    }
    CGlobalLock locked(block);
    const SIZE_T size = ::GlobalSize(block);
    if (!locked.Data() || size > 0xFFFFFFFF) {
        DV_TRACE_ERROR(MsgGlobalFailed, (ULONGLONG)size);
        return false;
    }
    const DWORD length = (DWORD)size;
    return WriteCounted(&length, 4, counter) && WriteCounted(locked.Data(), length, counter);
}

bool CArchive::ReadObjectPayload(VARIANT& value, VARTYPE vt, DWORD& counter) {
    ::VariantClear(&value);
    if (vt != VT_DISPATCH && vt != VT_UNKNOWN) {
        DV_TRACE_ERROR(MsgNotAnObjectVt, (ULONG)vt);
        return false;
    }
    DWORD length;
    if (!ReadCounted(&length, 4, counter)) return false;
    // Every saved object starts with its class id.
    if (length == 0) {
        DV_TRACE_ERROR(MsgEmptyObject);
        return false;
    }
    if (length > 0xFFFFFFFF - counter) {
        DV_TRACE_ERROR(MsgCounterOverflow, counter, length);
        return false;
    }
    HGLOBAL block = nullptr;
    void* data = nullptr;
    bool read = detail::ReadArriving(*this, length, [&](DWORD size) -> void* {
        block = ::GlobalAlloc(GMEM_MOVEABLE, size);
        if (!block) {
            DV_TRACE_ERROR(MsgAllocateFailed, size);
            return nullptr;
        }
        return data = ::GlobalLock(block);
    });
    if (data) ::GlobalUnlock(block);
    if (read) counter += length;
    if (!block) return false;
    IStream* rawStream = nullptr;
    HRESULT hr = read ? ::CreateStreamOnHGlobal(block, TRUE, &rawStream) : E_FAIL;
    if (FAILED(hr)) {
        // The block belongs to the stream only once the stream exists.
        ::GlobalFree(block);
        if (read) DV_TRACE_ERROR(MsgStreamFailed, hr);
        return false;
    }
    CObjectPtr<IStream> stream(rawStream);
    LARGE_INTEGER zero = {};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    void* loaded = nullptr;
    hr = ::OleLoadFromStream(stream.Get(), vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &loaded);
    if (FAILED(hr) || !loaded) {
        DV_TRACE_ERROR(MsgLoadFailed, hr);
        return false;
    }
    value.vt = vt;
    value.punkVal = static_cast<IUnknown*>(loaded);
    return true;
}

} // namespace dvLib
