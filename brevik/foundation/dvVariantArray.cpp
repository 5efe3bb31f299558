/*
 * Wraps a VARIANT holding a one-dimensional, zero-based SAFEARRAY, of VARIANTs in one class and of
 * bytes in the other. Both classes hand their work to shared helpers, with an ArrayKind for what
 * differs between them. Each works through m_pVariant, which points at its own m_variant or at a
 * VARIANT lent through SetVariantPtr. By-reference VARIANTs are resolved before their array is
 * used, and failures are traced, not thrown. The element calls need an array first, whether
 * created, copied, attached or lent.
 */
#include "dvVariantArray.h"
#include "dvTraceProvider.h"
#include <string.h>

// {4738959f-4ad3-4013-80dd-754e1f533407}
DV_TRACE_UNIT(0x4738959f, 0x4ad3, 0x4013, 0x80, 0xdd, 0x75, 0x4e, 0x1f, 0x53, 0x34, 0x07);

namespace dvLib {

namespace {
// The numbers identify the messages in a trace and follow from the order here, from 1 to 28. A new
// message belongs at the end, since one put in between would renumber those after it.
enum : USHORT {
    MsgNullVariant = 1,
    MsgNullLink,
    MsgTooManyLinks,
    MsgNoArray,
    MsgCopyRefused,
    MsgCopyFailed,
    MsgAttachRefused,
    MsgDetachNull,
    MsgSetPtrNull,
    MsgNegativeCount,
    MsgCreateFailed,
    MsgRedimFailed,
    MsgNotValid,
    MsgNullElement,
    MsgIndexOutOfRange,
    MsgGetElementFailed,
    MsgGrowFailed,
    MsgPutElementFailed,
    MsgPtrOfIndexFailed,
    MsgLockFailed,
    MsgUnlockFailed,
    MsgZeroCount,
    MsgAccessFailed,
    MsgUnaccessFailed,
    MsgNullBuffer,
    MsgZeroLength,
    MsgCapacityTooSmall,
    MsgAssignFailed,
};

// A real by-reference VARIANT is one link; a chain longer than this is a
// loop or garbage, and following it would never end.
const int kMaxByRefLinks = 8;

// What the two wrappers differ in: the element type, and how a lock on the
// array is given back.
struct ArrayKind {
    VARTYPE element;
    // ClearHeld calls this until it fails, which is how it learns that no lock is left.
    HRESULT(WINAPI* release)(SAFEARRAY*);
};
const ArrayKind kVariantKind = {VT_VARIANT, &::SafeArrayUnlock};
const ArrayKind kByteKind = {VT_UI1, &::SafeArrayUnaccessData};

// Follows VT_BYREF | VT_VARIANT links to the VARIANT that holds the value, and returns its
// argument when there is no link. Eight links are followed; a ninth is refused. The result belongs
// to whoever owns the VARIANT at the end of the chain, and is null for a null argument or a null
// link.
const VARIANT* Resolve(const VARIANT* v) {
    if (!v) {
        DV_TRACE_ERROR(MsgNullVariant);
        return nullptr;
    }
    for (int links = 0; v->vt == (VT_BYREF | VT_VARIANT); ++links) {
        if (links == kMaxByRefLinks) {
            DV_TRACE_ERROR(MsgTooManyLinks, links);
            return nullptr;
        }
        v = v->pvarVal;
        if (!v) {
            DV_TRACE_ERROR(MsgNullLink, links);
            return nullptr;
        }
    }
    return v;
}

// The SAFEARRAY of a resolved VARIANT, or null.
SAFEARRAY* ArrayOf(const VARIANT* v) {
    if (!v || !(v->vt & VT_ARRAY)) return nullptr;
    // With VT_BYREF the VARIANT stores the address of the owner's array pointer, so there is one
    // more step to take, and either pointer may be null.
    if (v->vt & VT_BYREF) return v->pparray ? *v->pparray : nullptr;
    return v->parray;
}

// The array a VARIANT owns (not one it refers to), or null.
SAFEARRAY* OwnedArray(const VARIANT* v) { return (v->vt & VT_ARRAY) && !(v->vt & VT_BYREF) ? v->parray : nullptr; }

// Accepts an array held directly or by reference: for bytes, 0x6011 without VT_BYREF (0x4000) is
// 0x2011, which is VT_ARRAY | VT_UI1. A mismatch is not traced here, so this also serves as a
// plain question.
bool IsArrayOf(const VARIANT* v, VARTYPE element) {
    const VARIANT* r = Resolve(v);
    if (!r || (r->vt & ~VT_BYREF) != (VT_ARRAY | element)) return false;
    const SAFEARRAY* sa = ArrayOf(r);
    // One dimension from zero lets the callers use rgsabound[0].cElements as the count and an
    // index as the offset.
    return sa && sa->cDims == 1 && sa->rgsabound[0].lLbound == 0;
}

// Empties the VARIANT and frees the array if it owns one. Outstanding locks are dropped first, so
// pointers from AccessData or PtrOfIndex end here. An array that is only referred to keeps its
// locks and its memory, as both are its owner's.
HRESULT ClearHeld(VARIANT* v, const ArrayKind& kind) {
    SAFEARRAY* owned = v->vt != VT_EMPTY ? OwnedArray(v) : nullptr;
    // VariantClear refuses to free a locked array and leaks it.
    if (owned)
        while (SUCCEEDED(kind.release(owned))) {
        }
    return ::VariantClear(v);
}

// True when the source is what the wrapper already holds: copying or
// attaching it would clear it first and lose it.
bool IsHeld(const VARIANT* worked, const VARIANT* source, const VARIANT* resolved) {
    // The source may also reach the held array without being the same VARIANT: a VT_BYREF |
    // VT_ARRAY source whose pparray is the address of worked->parray resolves to itself, and only
    // the comparison of arrays below finds it.
    if (source == worked || resolved == worked) return true;
    SAFEARRAY* owned = OwnedArray(worked);
    return owned && ArrayOf(resolved) == owned;
}

// Replaces the content with a copy of the source's array. A source of the wrong kind is refused
// before anything is cleared, so the old content survives; if the copy itself fails, the old
// content is already gone and the wrapper is left empty.
bool CopyArray(VARIANT* worked, const VARIANT* source, const ArrayKind& kind) {
    if (!IsArrayOf(source, kind.element)) {
        DV_TRACE_ERROR(MsgCopyRefused, (ULONG)kind.element);
        return false;
    }
    const VARIANT* from = Resolve(source);
    if (IsHeld(worked, source, from)) return true;
    ClearHeld(worked, kind);
    // VariantCopyInd also follows VT_BYREF on the array, so the wrapper ends up owning its copy
    // even when the source only referred to one.
    HRESULT hr = ::VariantCopyInd(worked, const_cast<VARIANT*>(from));
    if (FAILED(hr)) {
        DV_TRACE_ERROR(MsgCopyFailed, hr);
        return false;
    }
    return true;
}

// Moves the VARIANT bit by bit, without copying elements. The source is then reset with
// VariantInit, not cleared, because the array now belongs to the wrapper. A source that refers to
// an array hands over just the reference, and the owner must outlive its use. A source already
// held is left as it is.
bool AttachArray(VARIANT* worked, VARIANT* source, const ArrayKind& kind) {
    if (!IsArrayOf(source, kind.element)) {
        DV_TRACE_ERROR(MsgAttachRefused, (ULONG)kind.element);
        return false;
    }
    if (IsHeld(worked, source, Resolve(source))) return true;
    ClearHeld(worked, kind);
    *worked = *source;
    ::VariantInit(source);
    return true;
}

// Hands the content over and leaves the wrapper empty. The target is cleared first, so it must be
// an initialised VARIANT. Nothing is checked about the content: an empty wrapper yields an empty
// target and true.
bool DetachArray(VARIANT* worked, VARIANT* target) {
    if (!target) {
        DV_TRACE_ERROR(MsgDetachNull);
        return false;
    }
    if (target == worked) return true;  // already where it is asked to go
    ::VariantClear(target);
    *target = *worked;
    ::VariantInit(worked);
    return true;
}

// Switches the wrapper to a caller's VARIANT, taken as it is, without a check of its type. What
// was worked on before is cleared, including a VARIANT lent earlier; ResetVariantPtr beforehand
// keeps that one's content. The caller's VARIANT must live as long as the wrapper works on it.
bool SetPointer(VARIANT*& worked, VARIANT* variant, const ArrayKind& kind) {
    if (!variant) {
        DV_TRACE_ERROR(MsgSetPtrNull);
        return false;
    }
    if (variant == worked) return true;  // clearing it would lose the caller's value
    ClearHeld(worked, kind);
    worked = variant;
    return true;
}

// Zero means either an empty array or none at all; the latter is traced. The element type is not
// checked.
DWORD CountOf(const VARIANT* worked) {
    const SAFEARRAY* sa = ArrayOf(Resolve(worked));
    if (!sa || sa->cDims == 0) {
        DV_TRACE_ERROR(MsgNoArray);
        return 0;
    }
    return sa->rgsabound[0].cElements;
}

bool IsValidHeld(const VARIANT* worked, const ArrayKind& kind) {
    return worked->vt != VT_EMPTY && IsArrayOf(worked, kind.element);
}

// The array of a non-empty valid VARIANT, for the element operations.
SAFEARRAY* ValidArray(const VARIANT* worked, const ArrayKind& kind) {
    if (!IsValidHeld(worked, kind)) {
        DV_TRACE_ERROR(MsgNotValid, (ULONG)worked->vt);
        return nullptr;
    }
    return ArrayOf(Resolve(worked));
}

// Locks or unlocks the array of a VARIANT, which need not be valid.
bool LockCall(const VARIANT* worked, HRESULT(WINAPI* call)(SAFEARRAY*), USHORT failed) {
    SAFEARRAY* sa = ArrayOf(Resolve(worked));
    if (!sa) {
        DV_TRACE_ERROR(MsgNoArray);
        return false;
    }
    HRESULT hr = call(sa);
    if (FAILED(hr)) DV_TRACE_ERROR(failed, hr);
    return SUCCEEDED(hr);
}

bool InRange(LONG index, DWORD count) {
    // The sign is tested first, since -1 cast to DWORD would be 4294967295.
    if (index >= 0 && (DWORD)index < count) return true;
    DV_TRACE_ERROR(MsgIndexOutOfRange, index, count);
    return false;
}
} // namespace

// CVariantArray

CVariantArray::CVariantArray() : m_pVariant(&m_variant) { ::VariantInit(&m_variant); }

DV_IMPLEMENT_ALLOCATORS(CVariantArray)

VARIANT* CVariantArray::GetVariantPtr() { return m_pVariant; }
// A bitwise copy that shares the array with the wrapper: the caller must not clear it, and it is
// stale once the wrapper frees or replaces its array.
VARIANT CVariantArray::GetVariant() const { return *m_pVariant; }

// Goes back to the wrapper's own VARIANT without clearing the lent one, whose content stays with
// the caller.
VARIANT* CVariantArray::ResetVariantPtr() {
    m_pVariant = &m_variant;
    return m_pVariant;
}

VARIANT* CVariantArray::ResolveByRef(VARIANT* variant) { return const_cast<VARIANT*>(Resolve(variant)); }

SAFEARRAY* CVariantArray::GetSafeArray(VARIANT* variant) { return ArrayOf(Resolve(variant)); }
bool CVariantArray::IsValid(VARIANT* variant) { return IsArrayOf(variant, VT_VARIANT); }
bool CVariantArray::IsValid() const { return IsValidHeld(m_pVariant, kVariantKind); }
DWORD CVariantArray::GetCount() const { return CountOf(m_pVariant); }

// Resizes in place and keeps the elements that still fit; those cut off are released and new ones
// start as VT_EMPTY. SafeArrayRedim refuses a locked array, so Unlock must come first. Pointers
// from PtrOfIndex do not survive it.
bool CVariantArray::Redim(LONG count) {
    if (count < 0) {
        DV_TRACE_ERROR(MsgNegativeCount, count);
        return false;
    }
    SAFEARRAY* sa = ValidArray(m_pVariant, kVariantKind);
    if (!sa) return false;
    SAFEARRAYBOUND bound = {(ULONG)count, sa->rgsabound[0].lLbound};
    HRESULT hr = ::SafeArrayRedim(sa, &bound);
    if (FAILED(hr)) {
        DV_TRACE_ERROR(MsgRedimFailed, count, hr);
        return false;
    }
    return true;
}

HRESULT CVariantArray::Clear() { return ClearHeld(m_pVariant, kVariantKind); }
bool CVariantArray::Copy(const VARIANT* source) { return CopyArray(m_pVariant, source, kVariantKind); }
bool CVariantArray::Attach(VARIANT* source) { return AttachArray(m_pVariant, source, kVariantKind); }
bool CVariantArray::Detach(VARIANT* target) { return DetachArray(m_pVariant, target); }
bool CVariantArray::SetVariantPtr(VARIANT* variant) { return SetPointer(m_pVariant, variant, kVariantKind); }

// Gives the caller a copy of the element, which the caller must clear. The element passed in has
// to be initialised, as its old value is cleared; that happens after the checks, so a bad index
// leaves it untouched.
bool CVariantArray::GetElement(LONG index, VARIANT* element) {
    if (!element) {
        DV_TRACE_ERROR(MsgNullElement);
        return false;
    }
    SAFEARRAY* sa = ValidArray(m_pVariant, kVariantKind);
    if (!sa || !InRange(index, sa->rgsabound[0].cElements)) return false;
    ::VariantClear(element);
    HRESULT hr = ::SafeArrayGetElement(sa, &index, element);
    if (FAILED(hr)) {
        DV_TRACE_ERROR(MsgGetElementFailed, index, hr);
        return false;
    }
    return true;
}

bool CVariantArray::PutElement(LONG index, const VARIANT* element) {
    if (!element) {
        DV_TRACE_ERROR(MsgNullElement);
        return false;
    }
    // MAXLONG is refused because the growth below computes index + 1, which would overflow a LONG.
    if (index < 0 || index == MAXLONG) {
        DV_TRACE_ERROR(MsgIndexOutOfRange, index);
        return false;
    }
    SAFEARRAY* sa = ValidArray(m_pVariant, kVariantKind);
    if (!sa) return false;
    // Writing past the end grows the array just far enough: index 5 in an array of 3 makes it 6
    // long, with elements 3 and 4 left VT_EMPTY.
    if ((DWORD)index >= sa->rgsabound[0].cElements && !Redim(index + 1)) {
        DV_TRACE_ERROR(MsgGrowFailed, index);
        return false;
    }
    // Stores a copy of the element and releases the one it replaces; the caller keeps its own.
    HRESULT hr = ::SafeArrayPutElement(sa, &index, const_cast<VARIANT*>(element));
    if (FAILED(hr)) {
        DV_TRACE_ERROR(MsgPutElementFailed, index, hr);
        return false;
    }
    return true;
}

// Points straight into the array, without a copy and without a lock. The pointer holds until the
// array is resized, by Redim or a growing PutElement, or freed.
VARIANT* CVariantArray::PtrOfIndex(LONG index) {
    SAFEARRAY* sa = ValidArray(m_pVariant, kVariantKind);
    if (!sa || !InRange(index, sa->rgsabound[0].cElements)) return nullptr;
    void* element = nullptr;
    HRESULT hr = ::SafeArrayPtrOfIndex(sa, &index, &element);
    if (FAILED(hr)) {
        DV_TRACE_ERROR(MsgPtrOfIndexFailed, index, hr);
        return nullptr;
    }
    return static_cast<VARIANT*>(element);
}

// Each Lock needs its Unlock before the array can be resized. Locks still open when the wrapper
// clears an array it owns are dropped by ClearHeld.
bool CVariantArray::Lock() { return LockCall(m_pVariant, &::SafeArrayLock, MsgLockFailed); }
bool CVariantArray::Unlock() { return LockCall(m_pVariant, &::SafeArrayUnlock, MsgUnlockFailed); }

const VARIANT* CVariantArray::ResolveByRef(const VARIANT* variant) { return Resolve(variant); }
SAFEARRAY* CVariantArray::GetSafeArray(const VARIANT* variant) { return ArrayOf(Resolve(variant)); }
bool CVariantArray::IsValid(const VARIANT* variant) { return IsArrayOf(variant, VT_VARIANT); }

CVariantArray::~CVariantArray() {
    // Turns away from a lent VARIANT first, so that Clear frees only what the wrapper itself
    // holds.
    m_pVariant = &m_variant;
    Clear();
}

// An assignment has no result to report failure with, so it is traced only. A refused source, such
// as null or an empty wrapper, leaves the old content in place.
CVariantArray& CVariantArray::operator=(const VARIANT* source) {
    if (source != m_pVariant && !Copy(source)) DV_TRACE_ERROR(MsgAssignFailed);
    return *this;
}

// A count of zero is allowed and gives a valid array that Add can grow. A negative count leaves
// the old content alone, but a failed allocation comes after Clear and leaves the wrapper empty.
bool CVariantArray::Create(LONG count) {
    if (count < 0) {
        DV_TRACE_ERROR(MsgNegativeCount, count);
        return false;
    }
    Clear();
    SAFEARRAYBOUND bound = {(ULONG)count, 0};
    SAFEARRAY* sa = ::SafeArrayCreate(VT_VARIANT, 1, &bound);
    if (!sa) {
        DV_TRACE_ERROR(MsgCreateFailed, count);
        return false;
    }
    m_pVariant->vt = VT_ARRAY | VT_VARIANT;
    m_pVariant->parray = sa;
    return true;
}

bool CVariantArray::Copy(const CVariantArray& source) { return Copy(source.m_pVariant); }
bool CVariantArray::Copy(const VARIANT& source) { return Copy(&source); }
bool CVariantArray::Attach(CVariantArray& source) { return Attach(source.m_pVariant); }
bool CVariantArray::Attach(VARIANT& source) { return Attach(&source); }
bool CVariantArray::Detach(VARIANT& target) { return Detach(&target); }
bool CVariantArray::SetVariantPtr(VARIANT& variant) { return SetVariantPtr(&variant); }
// Appends by writing one past the last index, which makes PutElement resize the array by one each
// time. Without an array GetCount gives 0 and PutElement then refuses, so Create has to come
// first.
bool CVariantArray::Add(const VARIANT* element) { return PutElement((LONG)GetCount(), element); }
bool CVariantArray::GetElement(LONG index, VARIANT& element) { return GetElement(index, &element); }
bool CVariantArray::PutElement(LONG index, const VARIANT& element) { return PutElement(index, &element); }

// Delegating to the default constructor comes first because the assignment clears the VARIANT it
// works on, which must be initialised by then. After a refused source the wrapper is empty, which
// IsValid shows.
CVariantArray::CVariantArray(const VARIANT* source) : CVariantArray() { *this = source; }

CVariantArray& CVariantArray::operator=(const CVariantArray& source) { return *this = source.m_pVariant; }
CVariantArray& CVariantArray::operator=(const VARIANT& source) { return *this = &source; }
bool CVariantArray::Add(const VARIANT& element) { return Add(&element); }
CVariantArray::CVariantArray(const CVariantArray& source) : CVariantArray() { *this = source.m_pVariant; }
CVariantArray::CVariantArray(const VARIANT& source) : CVariantArray() { *this = &source; }

// CVariantByteArray

CVariantByteArray::CVariantByteArray() : m_pVariant(&m_variant) { ::VariantInit(&m_variant); }

DV_IMPLEMENT_ALLOCATORS(CVariantByteArray)

VARIANT* CVariantByteArray::GetVariantPtr() { return m_pVariant; }
VARIANT CVariantByteArray::GetVariant() const { return *m_pVariant; }
HRESULT CVariantByteArray::Clear() { return ClearHeld(m_pVariant, kByteKind); }
bool CVariantByteArray::Detach(VARIANT* target) { return DetachArray(m_pVariant, target); }
bool CVariantByteArray::SetVariantPtr(VARIANT* variant) { return SetPointer(m_pVariant, variant, kByteKind); }

VARIANT* CVariantByteArray::ResetVariantPtr() {
    m_pVariant = &m_variant;
    return m_pVariant;
}

bool CVariantByteArray::IsValid(VARIANT* variant) { return IsArrayOf(variant, VT_UI1); }
bool CVariantByteArray::IsValid() const { return IsValidHeld(m_pVariant, kByteKind); }
DWORD CVariantByteArray::GetCount() const { return CountOf(m_pVariant); }

// Locks the array and returns its first byte. Each success needs one UnaccessData; until then the
// array cannot be resized, and the pointer is good only while the lock is held.
BYTE* CVariantByteArray::AccessData() {
    SAFEARRAY* sa = ValidArray(m_pVariant, kByteKind);
    if (!sa) return nullptr;
    void* data = nullptr;
    HRESULT hr = ::SafeArrayAccessData(sa, &data);
    if (FAILED(hr)) {
        DV_TRACE_ERROR(MsgAccessFailed, hr);
        return nullptr;
    }
    return static_cast<BYTE*>(data);
}

bool CVariantByteArray::UnaccessData() {
    SAFEARRAY* sa = ValidArray(m_pVariant, kByteKind);
    if (!sa) return false;
    HRESULT hr = ::SafeArrayUnaccessData(sa);
    if (FAILED(hr)) DV_TRACE_ERROR(MsgUnaccessFailed, hr);
    return SUCCEEDED(hr);
}

CVariantByteArray::~CVariantByteArray() {
    m_pVariant = &m_variant;
    Clear();
}

// A zero count is refused before Clear, so the old content stays. After that point the old array
// is gone, even when the allocation fails.
bool CVariantByteArray::CreateVector(ULONG count) {
    if (count == 0) {
        DV_TRACE_ERROR(MsgZeroCount);
        return false;
    }
    Clear();
    SAFEARRAY* sa = ::SafeArrayCreateVector(VT_UI1, 0, count);
    if (!sa) {
        DV_TRACE_ERROR(MsgCreateFailed, count);
        return false;
    }
    m_pVariant->vt = VT_ARRAY | VT_UI1;
    m_pVariant->parray = sa;
    return true;
}

bool CVariantByteArray::Copy(const VARIANT* source) { return CopyArray(m_pVariant, source, kByteKind); }
bool CVariantByteArray::Attach(VARIANT* source) { return AttachArray(m_pVariant, source, kByteKind); }
bool CVariantByteArray::Detach(VARIANT& target) { return Detach(&target); }
bool CVariantByteArray::SetVariantPtr(VARIANT& variant) { return SetVariantPtr(&variant); }

// Copies the whole array or nothing: 4 bytes fit a capacity of 10 and leave the other 6 untouched,
// while a capacity of 3 fails before a byte is written. The count copied is not returned; GetCount
// gives it.
bool CVariantByteArray::GetBytes(BYTE* destination, ULONG capacity) {
    SAFEARRAY* sa = ValidArray(m_pVariant, kByteKind);
    if (!sa) return false;
    if (!destination || capacity == 0) {
        DV_TRACE_ERROR(MsgNullBuffer, capacity);
        return false;
    }
    const ULONG count = sa->rgsabound[0].cElements;
    if (capacity < count) {
        DV_TRACE_ERROR(MsgCapacityTooSmall, count, capacity);
        return false;
    }
    void* data = nullptr;
    HRESULT hr = ::SafeArrayAccessData(sa, &data);
    if (FAILED(hr)) {
        DV_TRACE_ERROR(MsgAccessFailed, hr);
        return false;
    }
    memcpy(destination, data, count);
    ::SafeArrayUnaccessData(sa);
    return true;
}

// Replaces the content with a new array of exactly length bytes. The source must not point into
// the array held now, because CreateVector frees that before the copy.
bool CVariantByteArray::SetBytes(const BYTE* source, ULONG length) {
    if (!source || length == 0) {
        DV_TRACE_ERROR(MsgZeroLength, length);
        return false;
    }
    if (!CreateVector(length)) return false;
    BYTE* data = AccessData();
    if (!data) return false;
    memcpy(data, source, length);
    return UnaccessData();
}

bool CVariantByteArray::IsValid(const VARIANT* variant) { return IsArrayOf(variant, VT_UI1); }

CVariantByteArray& CVariantByteArray::operator=(const VARIANT* source) {
    if (source != m_pVariant && !Copy(source)) DV_TRACE_ERROR(MsgAssignFailed);
    return *this;
}

// Passes on the VARIANT the source works on, so a wrapper around a lent VARIANT is copied by its
// array, not by its pointer.
bool CVariantByteArray::Copy(const CVariantByteArray& source) { return Copy(source.m_pVariant); }
bool CVariantByteArray::Copy(const VARIANT& source) { return Copy(&source); }
bool CVariantByteArray::Attach(CVariantByteArray& source) { return Attach(source.m_pVariant); }
bool CVariantByteArray::Attach(VARIANT& source) { return Attach(&source); }
CVariantByteArray::CVariantByteArray(const VARIANT* source) : CVariantByteArray() { *this = source; }
CVariantByteArray& CVariantByteArray::operator=(const CVariantByteArray& source) { return *this = source.m_pVariant; }
CVariantByteArray& CVariantByteArray::operator=(const VARIANT& source) { return *this = &source; }
CVariantByteArray::CVariantByteArray(const CVariantByteArray& source) : CVariantByteArray() { *this = source.m_pVariant; }
CVariantByteArray::CVariantByteArray(const VARIANT& source) : CVariantByteArray() { *this = &source; }

} // namespace dvLib
