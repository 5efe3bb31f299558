// Value cells, the conversion table between their types, and the typed value
// store under the library's value collections.
#include "dvValueCollection.h"
#include "dvLockGuard.h"
#include "dvCatch.h"
#include "dvDummyArchive.h"
#include "dvIndexValueCollection.h"
#include "dvInstanceFactory.h"
#include "dvKeyValueCollection.h"
#include "dvMemoryImpl.h"
#include "dvStringImpl.h"
#include "dvStringConvert.h"
#include "dvTraceProvider.h"
#include <string.h>

// Holds one typed value per cell, converts it between types, saves and loads it, and serves keyed
// reads and writes over such cells. A write builds its value in a separate cell and swaps it in
// under the key; a read finds the cell, converts a scratch copy when the types differ, and copies
// the result out. Cells take no lock themselves, so the store keeps its lock from the lookup until
// the copy is done. Object values call into their objects, and a per-thread counter bounds how
// deep that goes. Save and Load must keep the same order of fields.
DV_SOURCE_UNIT("dvTalValueCollection");
// {f95b5904-7b50-4275-a63b-1fddfc246210}
DV_TRACE_UNIT(0xf95b5904, 0x7b50, 0x4275, 0xa6, 0x3b, 0x1f, 0xdd, 0xfc, 0x24, 0x62, 0x10);

namespace dvLib {

namespace {
// The codes number themselves from 1 in this order, so a new one in the middle shifts the code of
// each message after it in the trace.
enum : USHORT {
    MsgInvalidType = 1,
    MsgSetTypeFailed,
    MsgCopyFailed,
    MsgVariantCopyFailed,
    MsgNullObject,
    MsgNullHolder,
    MsgNotCloneable,
    MsgCloneFailed,
    MsgNestedTooDeep,
    MsgConversionRefused,
    MsgConversionFailed,
    MsgVariantMeasureFailed,
    MsgObjectSizeFailed,
    MsgNotSerializable,
    MsgObjectTooLarge,
    MsgClassIdFailed,
    MsgSaveFailed,
    MsgSubStreamFailed,
    MsgObjectSaveFailed,
    MsgTypeReadFailed,
    MsgLoadFailed,
    MsgBadClassId,
    MsgNoStore,
    MsgCreateFailed,
    MsgObjectLoadFailed,
    MsgNullArgument,
    MsgMissingKey,
    MsgConversionOff,
    MsgBufferTooSmall,
    MsgBlobArguments,
    MsgMakeFailed,
    MsgPutFailed,
    MsgHeaderWriteFailed,
    MsgHeaderReadFailed,
    MsgWrongVersion,
    MsgNoClassFactory,
    MsgCopyValueFailed,
    MsgClassRegistrationFailed,
    MsgCreateInstanceFailed,
    MsgCreatedNothing,
};

// Object values reached by the saves, measures, loads and clones running
// on this thread.
thread_local int t_objectNesting = 0;

// One more level of object values for as long as it lives, if the limit
// leaves room for it.
class CObjectNesting {
public:
    // The count is tested before it is raised, so exactly MaxObjectNesting levels can be open at
    // once on a thread. A refused level only leaves a trace here; whoever creates the object has
    // to ask Entered() and give up.
    CObjectNesting() : m_bEntered(t_objectNesting < CValueCell::MaxObjectNesting) {
        if (m_bEntered)
            ++t_objectNesting;
        else
            DV_TRACE_ERROR(MsgNestedTooDeep, (ULONG)t_objectNesting);
    }
    ~CObjectNesting() {
        // A refused level did not raise the count, so it must not lower it either: otherwise each
        // refusal would let one level too many in afterwards.
        if (m_bEntered) --t_objectNesting;
    }
    bool Entered() const { return m_bEntered; }

private:
    // A copy would lower the count a second time for a single raise.
    CObjectNesting(const CObjectNesting&) = delete;
    CObjectNesting& operator=(const CObjectNesting&) = delete;
    bool m_bEntered;
};

// The shift is defined only for codes below 32. ConvertCell turns away codes from eValueInvalid up
// before it comes here.
constexpr DWORD Bit(EValueType type) { return 1u << type; }
constexpr DWORD kWideIntegers = Bit(eValueInt32) | Bit(eValueUInt32) | Bit(eValueInt64) | Bit(eValueUInt64);
// The targets that both 8-bit integer types share. Each of their two rows below adds the 8-bit
// type of the other signedness; the rows stand in the order of the type codes, since ConvertCell
// indexes the table with the stored type.
constexpr DWORD kFromSmall = Bit(eValueBool) | Bit(eValueInt16) | Bit(eValueUInt16) | kWideIntegers | Bit(eValueDouble);

// Bit t of kTargets[s]: a stored s converts to t. No conversion narrows,
// none leaves or enters the 16-byte kinds, blobs, VARIANTs, objects or
// code 0, and numbers and text never meet.
constexpr DWORD kTargets[eValueInvalid] = {
    0,
    Bit(eValueInt8) | Bit(eValueUInt8) | Bit(eValueInt16) | Bit(eValueUInt16) | kWideIntegers | Bit(eValueDouble),
    kFromSmall | Bit(eValueUInt8),
    kFromSmall | Bit(eValueInt8),
    Bit(eValueBool) | Bit(eValueUInt16) | kWideIntegers | Bit(eValueDouble),
    Bit(eValueBool) | Bit(eValueInt16) | kWideIntegers | Bit(eValueDouble),
    Bit(eValueBool) | Bit(eValueUInt32) | Bit(eValueInt64) | Bit(eValueUInt64) | Bit(eValueDouble),
    Bit(eValueBool) | Bit(eValueInt32) | Bit(eValueInt64) | Bit(eValueUInt64) | Bit(eValueDouble),
    Bit(eValueBool) | Bit(eValueUInt64) | Bit(eValueDouble),
    Bit(eValueBool) | Bit(eValueInt64) | Bit(eValueDouble),
    Bit(eValueBool),
    0,
    0,
    Bit(eValueStringW),
    Bit(eValueStringA),
    0,
    0,
    0,
};

// Relies on the codes from bool to double being contiguous. Code 0 lies outside, so it counts as
// no number.
bool IsNumber(EValueType type) { return type >= eValueBool && type <= eValueDouble; }

// Decides three things in a conversion: how the source is widened to 64 bits, how it is tested for
// bool and how it is turned into a double. Bool and the unsigned types answer false.
bool IsSigned(EValueType type) {
    return type == eValueInt8 || type == eValueInt16 || type == eValueInt32 || type == eValueInt64;
}

// The object's saved size; 0 without ISerializable or when it cannot tell.
ULONGLONG ObjectSize(IBase* object) {
    if (!object) return 0;
    CObjectPtr<ISerializable> serializable;
    serializable.QueryFrom(object, IID_ISerializable);
    if (!serializable) return 0;
    // Measuring an object can lead back here through the values it holds itself, so it counts as a
    // level just as saving does. Too deep a level measures as 0, the same answer as for an object
    // that is really empty.
    CObjectNesting nesting;
    if (!nesting.Entered()) return 0;
    ULONGLONG size = 0;
    if (!serializable->GetSize(&size)) {
        DV_TRACE_ERROR(MsgObjectSizeFailed);
        return 0;
    }
    return size;
}

} // namespace

DV_IMPLEMENT_ALLOCATORS(CValueCell)

CValueCell::CValueCell() : m_nPayload(0), m_eType(eValueNone) {}

// The cell must be a valid empty one before the assignment, because Copy starts by clearing the
// target, and Clear would otherwise pick a pointer to delete from uninitialized members.
CValueCell::CValueCell(const CValueCell& other) : m_nPayload(0), m_eType(eValueNone) { *this = other; }

CValueCell::~CValueCell() { Clear(); }

// There is no result to return, so a failed copy is only traced and leaves this cell empty,
// without its former value. Objects are shared by reference here, not cloned.
CValueCell& CValueCell::operator=(const CValueCell& other) {
    if (&other != this && !Copy(other, false)) DV_TRACE_ERROR(MsgCopyFailed, (ULONG)other.m_eType);
    return *this;
}

// The accessors of the plain values hand out the payload itself and do not look at the type. Call
// SetType first: writing through the reference does not change the type code.
bool& CValueCell::GetBool() { return m_bValue; }
char& CValueCell::GetInt8() { return m_cValue; }
BYTE& CValueCell::GetUInt8() { return m_byValue; }
short& CValueCell::GetInt16() { return m_sValue; }
WORD& CValueCell::GetUInt16() { return m_wValue; }
long& CValueCell::GetInt32() { return m_lValue; }
DWORD& CValueCell::GetUInt32() { return m_dwValue; }
LONGLONG& CValueCell::GetInt64() { return m_llValue; }
ULONGLONG& CValueCell::GetUInt64() { return m_ullValue; }
double& CValueCell::GetDouble() { return m_dValue; }
// The accessors from here on return the heap value that the cell owns. The pointer dies with the
// next Clear, SetType or Convert, and the caller must not delete it.
GUID* CValueCell::GetGuid() { return Owned<GUID>(); }
SYSTEMTIME* CValueCell::GetTime() { return Owned<SYSTEMTIME>(); }
CStringA* CValueCell::GetStringA() { return Owned<CStringA>(); }
CStringW* CValueCell::GetStringW() { return Owned<CStringW>(); }
CMemory* CValueCell::GetBinary() { return Owned<CMemory>(); }
VARIANT* CValueCell::GetVariant() { return Owned<VARIANT>(); }
// Gives the holder rather than the object, so that CopyObject and CreateObject can exchange the
// object in place.
IBase** CValueCell::GetObjectPtr() { return Owned<IBase*>(); }

EValueType CValueCell::GetType() const { return m_eType; }

// The cell lets go of its value before the value goes: releasing an object
// may run code that looks at the cell again.
void CValueCell::Clear() {
    const EValueType type = m_eType;
    // The pointer shares its storage with the payload, so it has to be read before the payload is
    // zeroed.
    void* owned = m_pValue;
    m_nPayload = 0;
    m_eType = eValueNone;
    switch (type) {
    case eValueGuid: delete static_cast<GUID*>(owned); break;
    case eValueSystemTime: delete static_cast<SYSTEMTIME*>(owned); break;
    case eValueStringA: delete static_cast<CStringA*>(owned); break;
    case eValueStringW: delete static_cast<CStringW*>(owned); break;
    case eValueBinary: delete static_cast<CMemory*>(owned); break;
    // VariantClear frees what the VARIANT refers to, such as a string or an interface; the delete
    // frees just the structure around it.
    case eValueVariant:
        ::VariantClear(static_cast<VARIANT*>(owned));
        delete static_cast<VARIANT*>(owned);
        break;
    case eValueObject: {
        // An object value is two things: a heap slot of one pointer and the reference kept in it.
        // The pointer is taken out first, so the slot can go before Release runs foreign code.
        IBase** holder = static_cast<IBase**>(owned);
        IBase* object = *holder;
        delete holder;
        if (object) object->Release();
        break;
    }
    default:
        // Code 0 and the numbers arrive here as well and own nothing; the trace is for codes
        // outside the enumeration.
        if (type >= eValueInvalid) DV_TRACE_ERROR(MsgInvalidType, (ULONG)type);
        break;
    }
}

// Turns the cell into an empty value of the given type: zero, empty text, an empty blob, an empty
// VARIANT or a null object. The old value is gone even when the call fails, and after a failure
// the type is eValueNone.
bool CValueCell::SetType(EValueType type) {
    Clear();
    // Load passes a byte straight from the archive, so this is where an unknown type code in saved
    // data is stopped.
    if (type >= eValueInvalid) {
        DV_TRACE_ERROR(MsgInvalidType, (ULONG)type);
        return false;
    }
    // The new value stays in a local until its construction has succeeded. An exception therefore
    // finds the cell empty, with no type code that promises a pointer.
    void* owned = nullptr;
    CExceptionInfo info;
    try {
        switch (type) {
        // The parentheses matter: they zero the structure, and a read before the first write then
        // sees zeros.
        case eValueGuid: owned = new GUID(); break;
        case eValueSystemTime: owned = new SYSTEMTIME(); break;
        case eValueStringA: owned = new CStringA(); break;
        case eValueStringW: owned = new CStringW(); break;
        case eValueBinary: owned = new CMemory(); break;
        case eValueVariant: {
            // Plain new leaves the structure unset, and VariantInit must run before anything
            // clears or overwrites it, since both read its type field.
            VARIANT* variant = new VARIANT;
            ::VariantInit(variant);
            owned = variant;
            break;
        }
        // Starts as null, so the first CopyObject into the slot finds no old object to release.
        case eValueObject: owned = new IBase*(nullptr); break;
        default: break;
        }
    }
    DV_CATCH_ALLOC_ATL_AT(info, 295)
    if (info.HasException()) return false;
    // For code 0 and the numbers the payload stays at the zero that Clear left, which CopyValue
    // depends on when it copies the payload whole.
    if (owned) m_pValue = owned;
    m_eType = type;
    return true;
}

// Replaces this cell's value by the source's. With clone set an object is duplicated, otherwise
// both cells share it. On failure the cell ends up empty rather than half filled.
bool CValueCell::Copy(const CValueCell& source, bool clone) {
    // Clearing would destroy the very value to be copied.
    if (&source == this) return true;
    if (!SetType(source.m_eType)) {
        DV_TRACE_ERROR(MsgSetTypeFailed, (ULONG)source.m_eType);
        return false;
    }
    if (CopyValue(source, clone)) return true;
    DV_TRACE_ERROR(MsgCopyFailed, (ULONG)source.m_eType);
    Clear();
    return false;
}

// Switches on this cell's own type, so Copy must have set it to the source's type first; each
// branch then finds an empty value of the right kind waiting.
bool CValueCell::CopyValue(const CValueCell& source, bool clone) {
    switch (m_eType) {
    case eValueGuid: *Owned<GUID>() = *source.Owned<GUID>(); return true;
    case eValueSystemTime: *Owned<SYSTEMTIME>() = *source.Owned<SYSTEMTIME>(); return true;
    case eValueStringA: return ConvertString(source.Owned<CStringA>()->GetString(), *Owned<CStringA>());
    case eValueStringW: return ConvertString(source.Owned<CStringW>()->GetString(), *Owned<CStringW>());
    case eValueBinary: return Owned<CMemory>()->Copy(*source.Owned<CMemory>()) != FALSE;
    case eValueVariant: {
        // VariantCopyInd follows a by-reference VARIANT and copies what it points to, so the cell
        // does not end up pointing into the caller's variables.
        const HRESULT hr = ::VariantCopyInd(Owned<VARIANT>(), source.Owned<VARIANT>());
        if (SUCCEEDED(hr)) return true;
        DV_TRACE_ERROR(MsgVariantCopyFailed, (ULONG)hr);
        return false;
    }
    // A source cell whose object is null makes this fail, so a cell that was given the object type
    // but no object cannot be copied.
    case eValueObject: return CopyObject(*source.Owned<IBase*>(), Owned<IBase*>(), clone);
    default:
        // Code 0 and the numbers, whose unused payload bytes are zero.
        m_nPayload = source.m_nPayload;
        return true;
    }
}

// Puts a reference to source, or a clone of it, into *holder and releases what was there. *holder
// must therefore be null or an owned reference on entry. A null source leaves it untouched, but a
// failed clone still releases the old object and leaves null.
bool CValueCell::CopyObject(IBase* source, IBase** holder, bool clone) {
    if (!holder) {
        DV_TRACE_ERROR(MsgNullHolder);
        return false;
    }
    if (!source) {
        DV_TRACE_ERROR(MsgNullObject);
        return false;
    }
    IBase* copy = nullptr;
    if (!clone) {
        // Taken before the held reference goes: the two may be one object.
        source->AddRef();
        copy = source;
    } else {
        CObjectPtr<ICloneable> cloneable;
        cloneable.QueryFrom(source, IID_ICloneable);
        if (!cloneable) {
            DV_TRACE_ERROR(MsgNotCloneable);
        } else {
            CObjectNesting nesting;
            // When the nesting limit refuses the level, copy simply stays null and the code below
            // treats it like a failed clone.
            if (nesting.Entered() && !cloneable->Clone(&copy)) {
                DV_TRACE_ERROR(MsgCloneFailed);
                // A Clone that reports failure may still have handed out an object; its reference
                // is given back here so it does not leak.
                if (copy) copy->Release();
                copy = nullptr;
            }
        }
    }
    // The slot gets its new content before the old object is released, because that release may
    // run code that reads the slot again.
    IBase* old = *holder;
    *holder = copy;
    if (old) old->Release();
    return copy != nullptr;
}

bool CValueCell::CanConvert(EValueType type) const {
    // The cast is sound because ConvertCell returns before its first write when it only tests.
    return ConvertCell(const_cast<CValueCell*>(this), type, true);
}

bool CValueCell::Convert(EValueType type) { return ConvertCell(this, type, false); }

// Checks the request against the table, then converts in place. Text is handled first, then
// double, then the integers by way of 64 bits. Once the work has begun the old value is given up,
// so a failure does not bring it back; FindTyped therefore converts a copy, not the stored cell.
bool CValueCell::ConvertCell(CValueCell* cell, EValueType type, bool testOnly) {
    if (!cell) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    const EValueType from = cell->m_eType;
    if (type >= eValueInvalid) {
        DV_TRACE_ERROR(MsgInvalidType, (ULONG)type);
        return false;
    }
    // Comes before the table, whose rows do not list a type as its own target: a blob asked for as
    // a blob succeeds although its row is 0.
    if (type == from) return true;
    // The range test must stay on the left, since it keeps the array index in bounds. A refusal is
    // traced for a real conversion but not for a mere test.
    if (from >= eValueInvalid || !(kTargets[from] & Bit(type))) {
        if (!testOnly) DV_TRACE_ERROR(MsgConversionRefused, (ULONG)from, (ULONG)type);
        return false;
    }
    if (testOnly) return true;

    // The table has already refused the kinds with empty rows, so a source that is no number can
    // only be one of the two string types.
    if (!IsNumber(from)) {
        // Text of the other width: the old string leaves the cell uncopied,
        // and the re-typed cell takes its conversion.
        void* old = cell->m_pValue;
        cell->m_nPayload = 0;
        // With the type set to none, the Clear inside SetType does not delete the old string. From
        // here it belongs to this function, and each branch below deletes it whether or not the
        // conversion worked.
        cell->m_eType = eValueNone;
        bool converted = cell->SetType(type);
        if (from == eValueStringA) {
            if (converted) converted = ConvertString(static_cast<CStringA*>(old)->GetString(), *cell->GetStringW());
            delete static_cast<CStringA*>(old);
        } else {
            if (converted) converted = ConvertString(static_cast<CStringW*>(old)->GetString(), *cell->GetStringA());
            delete static_cast<CStringW*>(old);
        }
        if (!converted) DV_TRACE_ERROR(MsgConversionFailed, (ULONG)from, (ULONG)type);
        return converted;
    }

    if (from == eValueDouble) {
        // Only into bool: NaN and -0.0 are not above zero.
        const bool positive = cell->m_dValue > 0.0;
        // SetType zeroes the payload, which is why the comparison comes first. 0.5 gives true; 0.0
        // and -3.0 give false.
        if (!cell->SetType(type)) return false;
        cell->m_bValue = positive;
        return true;
    }
    // Every integer source as 64 bits: signed ones sign-extended, bool and
    // unsigned ones zero-extended. A target takes the low bits of its width.
    ULONGLONG bits = 0;
    switch (from) {
    case eValueBool: bits = cell->m_bValue ? 1 : 0; break;
    // Whether plain char is signed depends on the compiler, so the cast through signed char fixes
    // it: the byte 0xFF is -1 here, not 255.
    case eValueInt8: bits = (ULONGLONG)(LONGLONG)(signed char)cell->m_cValue; break;
    case eValueUInt8: bits = cell->m_byValue; break;
    case eValueInt16: bits = (ULONGLONG)(LONGLONG)cell->m_sValue; break;
    case eValueUInt16: bits = cell->m_wValue; break;
    case eValueInt32: bits = (ULONGLONG)(LONGLONG)cell->m_lValue; break;
    case eValueUInt32: bits = cell->m_dwValue; break;
    // Both 64-bit types come here; their payload already is the wanted bit pattern.
    default: bits = cell->m_ullValue; break;
    }
    // Refers to the source type, and the source bits are already saved, because SetType below
    // replaces both.
    const bool isSigned = IsSigned(from);
    if (!cell->SetType(type)) return false;
    switch (type) {
    // A signed value must be above zero to be true, so -5 gives false, while an unsigned value
    // counts as true whenever it is not 0, up to 0xFFFFFFFF.
    case eValueBool: cell->m_bValue = isSigned ? (LONGLONG)bits > 0 : bits != 0; break;
    case eValueInt8: cell->m_cValue = (char)(BYTE)bits; break;
    case eValueUInt8: cell->m_byValue = (BYTE)bits; break;
    case eValueInt16: cell->m_sValue = (short)(WORD)bits; break;
    case eValueUInt16: cell->m_wValue = (WORD)bits; break;
    case eValueInt32: cell->m_lValue = (long)(DWORD)bits; break;
    case eValueUInt32: cell->m_dwValue = (DWORD)bits; break;
    // Without the signed cast -1 would become about 1.8e19. Integers beyond 2^53 may be rounded,
    // since a double has no more digits.
    case eValueDouble: cell->m_dValue = isSigned ? (double)(LONGLONG)bits : (double)bits; break;
    default: cell->m_ullValue = bits; break;
    }
    return true;
}

// Answers the size in bytes of the value alone, without the type byte that Save puts in front. A
// failed measurement also gives 0, so 0 does not prove that the value is empty.
ULONGLONG CValueCell::GetSize() const {
    switch (m_eType) {
    case eValueNone: return 0;
    case eValueBool:
    case eValueInt8:
    case eValueUInt8: return 1;
    case eValueInt16:
    case eValueUInt16: return 2;
    case eValueInt32:
    case eValueUInt32: return 4;
    case eValueInt64:
    case eValueUInt64:
    case eValueDouble: return 8;
    case eValueGuid:
    case eValueSystemTime: return 16;
    // Text counts its terminator: "abc" takes 4 bytes here and 8 as wide text, and an empty string
    // still takes 1 or 2.
    case eValueStringA: return (ULONGLONG)Owned<CStringA>()->GetLength() + 1;
    case eValueStringW: return ((ULONGLONG)Owned<CStringW>()->GetLength() + 1) * sizeof(wchar_t);
    case eValueBinary: return Owned<CMemory>()->GetSize();
    case eValueVariant: {
        // A VARIANT has no fixed size that would be of use, so it is written to an archive that
        // just counts, and the count is the answer.
        CDummyArchive counter(CArchive::ModeStore);
        if (!counter.Write(*Owned<VARIANT>())) {
            DV_TRACE_ERROR(MsgVariantMeasureFailed, (ULONG)Owned<VARIANT>()->vt);
            return 0;
        }
        return counter.GetByteCount();
    }
    case eValueObject: return ObjectSize(*Owned<IBase*>());
    default: DV_TRACE_ERROR(MsgInvalidType, (ULONG)m_eType); return 0;
    }
}

// Writes one byte of type code and then the value in the form of its type; code 0 is the byte
// alone. Load reads in the same order, and the codes themselves are part of the format, so
// renumbering the types would change the meaning of saved data.
bool CValueCell::Save(CArchive& archive) const {
    if (m_eType >= eValueInvalid) {
        DV_TRACE_ERROR(MsgInvalidType, (ULONG)m_eType);
        return false;
    }
    if (!archive.Write((BYTE)m_eType)) {
        DV_TRACE_ERROR(MsgSaveFailed, (ULONG)m_eType);
        return false;
    }
    bool written = true;
    switch (m_eType) {
    case eValueBool: written = archive.Write(m_bValue); break;
    case eValueInt8: written = archive.Write(m_cValue); break;
    case eValueUInt8: written = archive.Write(m_byValue); break;
    case eValueInt16: written = archive.Write(m_sValue); break;
    case eValueUInt16: written = archive.Write(m_wValue); break;
    case eValueInt32: written = archive.Write(m_lValue); break;
    case eValueUInt32: written = archive.Write(m_dwValue); break;
    case eValueInt64: written = archive.Write(m_llValue); break;
    case eValueUInt64: written = archive.Write(m_ullValue); break;
    case eValueDouble: written = archive.Write(m_dValue); break;
    case eValueGuid: written = archive.Write(*Owned<GUID>()); break;
    case eValueSystemTime: written = archive.Write(*Owned<SYSTEMTIME>()); break;
    case eValueStringA: written = archive.Write(*Owned<CStringA>()); break;
    case eValueStringW: written = archive.Write(*Owned<CStringW>()); break;
    case eValueBinary: written = archive.Write(*Owned<CMemory>()); break;
    case eValueVariant: written = archive.Write(*Owned<VARIANT>()); break;
    case eValueObject: written = SaveObject(archive); break;
    default: break;
    }
    if (!written) DV_TRACE_ERROR(MsgSaveFailed, (ULONG)m_eType);
    return written;
}

// Writes the class id, then a sub-stream of announced length with the object's own data.
// LoadObject needs the id first, because it must create the object before it can hand the data to
// it.
bool CValueCell::SaveObject(CArchive& archive) const {
    IBase* object = *Owned<IBase*>();
    if (!object) {
        DV_TRACE_ERROR(MsgNullObject);
        return false;
    }
    CObjectPtr<ISerializable> serializable;
    serializable.QueryFrom(object, IID_ISerializable);
    if (!serializable) {
        DV_TRACE_ERROR(MsgNotSerializable);
        return false;
    }
    // Stays alive until the function returns, so GetSize and Save of the object both run inside
    // this level, and values they save in turn count further up.
    CObjectNesting nesting;
    if (!nesting.Entered()) return false;
    // The size is asked for before anything is written, as the sub-stream has to be opened with
    // its length.
    ULONGLONG size = 0;
    if (!serializable->GetSize(&size)) {
        DV_TRACE_ERROR(MsgObjectSizeFailed);
        return false;
    }
    // The length is passed on as 32 bits. 0xFFFFFFFF still fits; 0x100000000 would be cut to 0, so
    // it is refused.
    if (size > 0xFFFFFFFFULL) {
        DV_TRACE_ERROR(MsgObjectTooLarge, size);
        return false;
    }
    GUID classId = {};
    if (!serializable->GetClassId(&classId)) {
        DV_TRACE_ERROR(MsgClassIdFailed);
        return false;
    }
    if (!archive.Write(&classId, (DWORD)sizeof classId)) return false;
    IByteStream* window = nullptr;
    if (!archive.WriteSubStream((DWORD)size, &window)) {
        DV_TRACE_ERROR(MsgSubStreamFailed, size);
        return false;
    }
    // A measuring archive counts the window without its bytes: saving the
    // object into it as well would measure each nested level twice more
    // than the one above it, and nesting would cost twice per level.
    const bool saved = dynamic_cast<CDummyArchive*>(&archive) != nullptr || serializable->Save(window);
    // The window is ours to give back whether or not the object could be saved.
    window->Release();
    if (!saved) DV_TRACE_ERROR(MsgObjectSaveFailed, classId);
    return saved;
}

// Replaces the cell by the next value in the archive. The store is needed for object values alone,
// to create them. If the value itself cannot be read, the cell may keep the new type with part of
// its content, so the caller must go by the result.
bool CValueCell::Load(CValueCollection* store, CArchive& archive) {
    Clear();
    BYTE code = 0;
    if (!archive.Read(code)) {
        DV_TRACE_ERROR(MsgTypeReadFailed);
        return false;
    }
    if (!SetType((EValueType)code)) {
        DV_TRACE_ERROR(MsgSetTypeFailed, (ULONG)code);
        return false;
    }
    bool read = true;
    switch (m_eType) {
    case eValueBool: read = archive.Read(m_bValue); break;
    case eValueInt8: read = archive.Read(m_cValue); break;
    case eValueUInt8: read = archive.Read(m_byValue); break;
    case eValueInt16: read = archive.Read(m_sValue); break;
    case eValueUInt16: read = archive.Read(m_wValue); break;
    case eValueInt32: read = archive.Read(m_lValue); break;
    case eValueUInt32: read = archive.Read(m_dwValue); break;
    case eValueInt64: read = archive.Read(m_llValue); break;
    case eValueUInt64: read = archive.Read(m_ullValue); break;
    case eValueDouble: read = archive.Read(m_dValue); break;
    case eValueGuid: read = archive.Read(*Owned<GUID>()); break;
    case eValueSystemTime: read = archive.Read(*Owned<SYSTEMTIME>()); break;
    case eValueStringA: read = archive.Read(*Owned<CStringA>()); break;
    case eValueStringW: read = archive.Read(*Owned<CStringW>()); break;
    case eValueBinary: read = archive.Read(*Owned<CMemory>()); break;
    case eValueVariant: read = archive.Read(*Owned<VARIANT>()); break;
    case eValueObject: read = LoadObject(store, archive); break;
    default: break;
    }
    if (!read) DV_TRACE_ERROR(MsgLoadFailed, (ULONG)code);
    return read;
}

bool CValueCell::LoadObject(CValueCollection* store, CArchive& archive) {
    GUID classId = {};
    DWORD length = 0;
    // Saved as a raw blob, so its length is read along with it. A shorter item would leave part of
    // the id at zero, hence the exact comparison.
    if (!archive.ReadItem(CArchive::TagBlob, &classId, sizeof classId, &length) || length != sizeof classId) {
        DV_TRACE_ERROR(MsgBadClassId, length);
        return false;
    }
    if (!store) {
        DV_TRACE_ERROR(MsgNoStore);
        return false;
    }
    // Taken before the object is created, so data that nests too deeply ends here instead of using
    // up the stack.
    CObjectNesting nesting;
    if (!nesting.Entered()) return false;
    IBase** holder = Owned<IBase*>();
    // The object goes straight into the cell's holder, which SetType has just set to null. The
    // cell owns it from then on, and the failures below need no Release: the next Clear or the
    // destructor sees to it.
    if (!store->CreateObject(classId, holder) || !*holder) {
        DV_TRACE_ERROR(MsgCreateFailed, classId);
        return false;
    }
    CObjectPtr<ISerializable> serializable;
    serializable.QueryFrom(*holder, IID_ISerializable);
    if (!serializable) {
        DV_TRACE_ERROR(MsgNotSerializable);
        return false;
    }
    IByteStream* window = nullptr;
    if (!archive.ReadSubStream(&window)) {
        DV_TRACE_ERROR(MsgSubStreamFailed, 0ULL);
        return false;
    }
    const bool loaded = serializable->Load(window);
    window->Release();
    if (!loaded) DV_TRACE_ERROR(MsgObjectLoadFailed, classId);
    return loaded;
}

// The typed value store.

namespace {

// A typed read of a number, bool, double or 16-byte kind into *value.
template <typename T, typename Get>
bool ReadValue(CValueCollection& store, ULONGLONG key, EValueType type, T* value, Get get) {
    if (!value) {
        DV_TRACE_ERROR(MsgNullArgument, (ULONG)type);
        return false;
    }
    // Must last until the copy is made: the cell found may be the scratch cell of the store, which
    // the next converting read overwrites.
    CLockGuard lock(store.GetLock());
    CValueCell* cell = nullptr;
    if (!store.FindTyped(key, type, &cell)) return false;
    *value = get(*cell);
    return true;
}

// The long forms of the text reads; capacities and lengths in bytes.
template <typename T>
bool ReadText(CValueCollection& store, ULONGLONG key, EValueType type, T* buffer, ULONGLONG capacity,
              ULONGLONG* length, CStringT<T>* (CValueCell::*get)()) {
    if (!length) {
        DV_TRACE_ERROR(MsgNullArgument, (ULONG)type);
        return false;
    }
    *length = 0;
    if (!buffer || !capacity) {
        DV_TRACE_ERROR(MsgNullArgument, (ULONG)type);
        return false;
    }
    CLockGuard lock(store.GetLock());
    CValueCell* cell = nullptr;
    if (!store.FindTyped(key, type, &cell)) return false;
    // Goes in as the capacity and comes back as the length that CopyStringToBuffer sets; it is
    // passed on to the caller even when the copy fails.
    size_t size = (size_t)capacity;
    const bool copied = CopyStringToBuffer(*(cell->*get)(), buffer, size);
    *length = size;
    if (!copied) DV_TRACE_ERROR(MsgBufferTooSmall, capacity, (ULONGLONG)size);
    return copied;
}

} // namespace

DV_IMPLEMENT_ALLOCATORS(CValueCollection)

CValueCollection::CValueCollection() : m_bAllowConversion(true), m_bCloneObjects(false) {}

// Takes over just the two settings; no values are copied here. The assignment also brings along
// the other's dirty state, which the last line resets, so the new collection starts unchanged.
CValueCollection::CValueCollection(const CValueCollection& other)
    : CSerializableBase(), m_bAllowConversion(true), m_bCloneObjects(false) {
    *this = other;
    SetDirty(false);
}

// Lets go of the scratch value while the rest of the store still exists; the member's own
// destructor then finds an empty cell.
CValueCollection::~CValueCollection() { m_ConvertedValue.Clear(); }

// The other's flags are read under its lock, then taken under this one:
// one lock at a time, so two collections assigned to each other from two
// threads cannot deadlock.
CValueCollection& CValueCollection::operator=(const CValueCollection& other) {
    if (&other == this) return *this;
    CValueCollection& source = const_cast<CValueCollection&>(other);
    bool allow, clone, dirty;
    {
        CLockGuard lock(source.GetLock());
        allow = source.m_bAllowConversion;
        clone = source.m_bCloneObjects;
        dirty = source.IsDirty();
    }
    CLockGuard lock(GetLock());
    m_bAllowConversion = allow;
    m_bCloneObjects = clone;
    SetDirty(dirty);
    return *this;
}

// Writes only the header: the version as a long, then the two settings. The chain stops at the
// first failed write, and Load reads the three in the same order.
bool CValueCollection::Save(CArchive& archive) {
    CLockGuard lock(GetLock());
    if (archive.Write((long)1) && archive.Write(m_bAllowConversion) && archive.Write(m_bCloneObjects)) return true;
    DV_TRACE_ERROR(MsgHeaderWriteFailed);
    return false;
}

namespace {

// The library classes whose objects a loaded object value may need, with
// the creators that the process-wide factory registers for them: the same
// functions, so that a registration here and the factory's own count as one.
struct CLoadableClass {
    // A reference, not a copy, so the ids listed must outlive the table.
    const GUID& classId;
    PFN_CREATE_OBJECT create;
};

// Makes sure the process-wide factory can make the library's loadable
// classes, also in a process that never used it before. False when a
// registration fails; without a factory the load goes on, and object values
// then cannot be made.
bool RegisterLoadableClasses() {
    static const CLoadableClass classes[] = {
        {CLSID_IndexValueCollectionImpl, &CInstanceFactory::CreateIndexValueCollection},
        {CLSID_KeyValueCollectionImpl, &CInstanceFactory::CreateKeyValueCollection},
        {CLSID_StringImpl, &CInstanceFactory::CreateString},
        {CLSID_MemoryImpl, &CInstanceFactory::CreateMemory},
    };
    CObjectPtr<IInstanceFactory> factory(CInstanceFactory::GetInstance());
    if (!factory) return true;
    // The smart pointer takes the factory pointer as it is, so it is given a reference of its own
    // here, for its destructor to release.
    factory->AddRef();
    for (const CLoadableClass& item : classes) {
        // Makes repeated loads cheap, and leaves a creator that is already registered for the id
        // in place.
        if (factory->IsRegistered(item.classId)) continue;
        const HRESULT hr = factory->RegisterCreator(item.classId, item.create);
        if (DvFailed(hr)) {
            DV_TRACE_ERROR(MsgClassRegistrationFailed, item.classId, (ULONG)hr);
            return false;
        }
    }
    return true;
}

} // namespace

// Reads the header that Save writes. The classes are registered before the first read, so they are
// known by the time object values follow.
bool CValueCollection::Load(CArchive& archive) {
    CLockGuard lock(GetLock());
    if (!RegisterLoadableClasses()) return false;
    long version = 0;
    if (!archive.Read(version)) {
        DV_TRACE_ERROR(MsgHeaderReadFailed);
        return false;
    }
    if (version != 1) {
        DV_TRACE_ERROR(MsgWrongVersion, version);
        return false;
    }
    // Both settings are read into locals and taken over together, so an archive that ends between
    // them leaves the collection's settings as they were.
    bool allow = false, clone = false;
    if (!archive.Read(allow) || !archive.Read(clone)) {
        DV_TRACE_ERROR(MsgHeaderReadFailed);
        return false;
    }
    m_bAllowConversion = allow;
    m_bCloneObjects = clone;
    return true;
}

// Releases whatever *object holds and replaces it by a new object of the class. *object must be
// null or an owned reference on entry; the old object is gone even when the creation fails.
bool CValueCollection::CreateObject(const GUID& classId, IBase** object) {
    if (!object) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    IBase* old = *object;
    *object = nullptr;
    if (old) old->Release();
    CObjectPtr<IInstanceFactory> factory(CInstanceFactory::GetInstance());
    if (!factory) {
        DV_TRACE_ERROR(MsgNoClassFactory, classId);
        return false;
    }
    factory->AddRef();
    const HRESULT hr = factory->CreateInstance(classId, IID_IBase, reinterpret_cast<void**>(object));
    if (DvFailed(hr)) {
        DV_TRACE_ERROR(MsgCreateInstanceFailed, classId, (ULONG)hr);
        return false;
    }
    // A component factory may answer success and hand out nothing; the
    // value's load would then have no object to load into.
    if (!*object) {
        DV_TRACE_ERROR(MsgCreatedNothing, classId, (ULONG)hr);
        return false;
    }
    return true;
}

bool CValueCollection::Exists(ULONGLONG key) {
    CLockGuard lock(GetLock());
    CValueCell* cell = nullptr;
    return Find(key, &cell, true);
}

// Measures the value in its stored type, not in one it may be read as: narrow "abc" answers 4,
// though reading it as wide text takes 8 bytes. A missing key gives 0.
ULONGLONG CValueCollection::GetValueSize(ULONGLONG key) {
    CLockGuard lock(GetLock());
    CValueCell* cell = nullptr;
    return Find(key, &cell, false) && cell ? cell->GetSize() : 0;
}

// A missing key and a stored value of code 0 both answer eValueNone; Exists can tell them apart.
EValueType CValueCollection::GetType(ULONGLONG key) {
    CLockGuard lock(GetLock());
    CValueCell* cell = nullptr;
    return Find(key, &cell, false) && cell ? cell->GetType() : eValueNone;
}

bool CValueCollection::GetAllowConversion() {
    CLockGuard lock(GetLock());
    return m_bAllowConversion;
}

// Takes effect with the next typed read, in FindTyped. Stored values are not touched, and the
// result is true in any case.
bool CValueCollection::SetAllowConversion(bool allow) {
    CLockGuard lock(GetLock());
    m_bAllowConversion = allow;
    return true;
}

bool CValueCollection::GetCloneObjects() {
    CLockGuard lock(GetLock());
    return m_bCloneObjects;
}

// Works in both directions: MakeValue consults the setting when an object is stored, and
// GetObjectPtr when it is handed out. Objects already stored stay as they are.
bool CValueCollection::SetCloneObjects(bool clone) {
    CLockGuard lock(GetLock());
    m_bCloneObjects = clone;
    return true;
}

// In the typed reads that follow, the type code and the accessor in the lambda must belong
// together, because the accessor would return the payload of another type without complaint. The
// lambda returns by value, so no reference outlives the lock.
bool CValueCollection::GetBool(ULONGLONG key, bool* value) {
    return ReadValue(*this, key, eValueBool, value, [](CValueCell& c) { return c.GetBool(); });
}
bool CValueCollection::GetInt8(ULONGLONG key, char* value) {
    return ReadValue(*this, key, eValueInt8, value, [](CValueCell& c) { return c.GetInt8(); });
}
bool CValueCollection::GetUInt8(ULONGLONG key, BYTE* value) {
    return ReadValue(*this, key, eValueUInt8, value, [](CValueCell& c) { return c.GetUInt8(); });
}
bool CValueCollection::GetInt16(ULONGLONG key, short* value) {
    return ReadValue(*this, key, eValueInt16, value, [](CValueCell& c) { return c.GetInt16(); });
}
bool CValueCollection::GetUInt16(ULONGLONG key, WORD* value) {
    return ReadValue(*this, key, eValueUInt16, value, [](CValueCell& c) { return c.GetUInt16(); });
}
bool CValueCollection::GetInt32(ULONGLONG key, long* value) {
    return ReadValue(*this, key, eValueInt32, value, [](CValueCell& c) { return c.GetInt32(); });
}
bool CValueCollection::GetUInt32(ULONGLONG key, DWORD* value) {
    return ReadValue(*this, key, eValueUInt32, value, [](CValueCell& c) { return c.GetUInt32(); });
}
bool CValueCollection::GetInt64(ULONGLONG key, LONGLONG* value) {
    return ReadValue(*this, key, eValueInt64, value, [](CValueCell& c) { return c.GetInt64(); });
}
bool CValueCollection::GetUInt64(ULONGLONG key, ULONGLONG* value) {
    return ReadValue(*this, key, eValueUInt64, value, [](CValueCell& c) { return c.GetUInt64(); });
}
bool CValueCollection::GetDouble(ULONGLONG key, double* value) {
    return ReadValue(*this, key, eValueDouble, value, [](CValueCell& c) { return c.GetDouble(); });
}
// The accessor gives a pointer into the cell, so the lambda dereferences it to return a copy; the
// next read does the same.
bool CValueCollection::GetGuid(ULONGLONG key, GUID* value) {
    return ReadValue(*this, key, eValueGuid, value, [](CValueCell& c) { return *c.GetGuid(); });
}
bool CValueCollection::GetTime(ULONGLONG key, SYSTEMTIME* value) {
    return ReadValue(*this, key, eValueSystemTime, value, [](CValueCell& c) { return *c.GetTime(); });
}

// The buffer type and the accessor must name the same character type, or the template does not
// match. Capacity counts bytes, not characters, which matters for the wide form below.
bool CValueCollection::GetStringA(ULONGLONG key, char* buffer, ULONGLONG capacity, ULONGLONG* length) {
    return ReadText(*this, key, eValueStringA, buffer, capacity, length, &CValueCell::GetStringA);
}

bool CValueCollection::GetStringW(ULONGLONG key, wchar_t* buffer, ULONGLONG capacity, ULONGLONG* length) {
    return ReadText(*this, key, eValueStringW, buffer, capacity, length, &CValueCell::GetStringW);
}

// Reports the full size even when the buffer is too small, so the caller can try again: for a blob
// of 10 bytes and a capacity of 4 it returns false, sets the length to 10 and leaves the buffer
// alone.
bool CValueCollection::GetBinary(ULONGLONG key, void* buffer, ULONGLONG capacity, ULONGLONG* length) {
    if (!length) {
        DV_TRACE_ERROR(MsgNullArgument, (ULONG)eValueBinary);
        return false;
    }
    *length = 0;
    if (!buffer || !capacity) {
        DV_TRACE_ERROR(MsgNullArgument, (ULONG)eValueBinary);
        return false;
    }
    CLockGuard lock(GetLock());
    CValueCell* cell = nullptr;
    if (!FindTyped(key, eValueBinary, &cell)) return false;
    const CMemory& blob = *cell->GetBinary();
    *length = blob.GetSize();
    if (capacity < blob.GetSize()) {
        DV_TRACE_ERROR(MsgBufferTooSmall, capacity, blob.GetSize());
        return false;
    }
    // An empty blob is a success with length 0 and may have no data pointer, so memcpy is not
    // called for it.
    if (blob.GetSize()) memcpy(buffer, blob.GetData(), (size_t)blob.GetSize());
    return true;
}

// *value must be an initialized VARIANT, since its old content is cleared before the copy. That
// happens after the lookup, so a missing key leaves it as it was.
bool CValueCollection::GetVariant(ULONGLONG key, VARIANT* value) {
    if (!value) {
        DV_TRACE_ERROR(MsgNullArgument, (ULONG)eValueVariant);
        return false;
    }
    CLockGuard lock(GetLock());
    CValueCell* cell = nullptr;
    if (!FindTyped(key, eValueVariant, &cell)) return false;
    ::VariantClear(value);
    const HRESULT hr = ::VariantCopyInd(value, cell->GetVariant());
    if (SUCCEEDED(hr)) return true;
    DV_TRACE_ERROR(MsgVariantCopyFailed, (ULONG)hr);
    return false;
}

// On success the caller owns a reference to the stored object, or to a clone if the collection is
// set to clone. *object must be null or an owned reference on entry, as CopyObject releases it.
bool CValueCollection::GetObjectPtr(ULONGLONG key, IBase** object) {
    if (!object) {
        DV_TRACE_ERROR(MsgNullArgument, (ULONG)eValueObject);
        return false;
    }
    CLockGuard lock(GetLock());
    CValueCell* cell = nullptr;
    if (!FindTyped(key, eValueObject, &cell)) return false;
    return CValueCell::CopyObject(*cell->GetObjectPtr(), object, m_bCloneObjects);
}

// These three forms copy into an object that grows as needed, so no capacity has to be guessed.
bool CValueCollection::GetStringA(ULONGLONG key, CStringA& text) {
    CLockGuard lock(GetLock());
    CValueCell* cell = nullptr;
    return FindTyped(key, eValueStringA, &cell) && ConvertString(cell->GetStringA()->GetString(), text);
}

bool CValueCollection::GetStringW(ULONGLONG key, CStringW& text) {
    CLockGuard lock(GetLock());
    CValueCell* cell = nullptr;
    return FindTyped(key, eValueStringW, &cell) && ConvertString(cell->GetStringW()->GetString(), text);
}

bool CValueCollection::GetBinary(ULONGLONG key, CMemory& memory) {
    CLockGuard lock(GetLock());
    CValueCell* cell = nullptr;
    return FindTyped(key, eValueBinary, &cell) && memory.Copy(*cell->GetBinary()) != FALSE;
}

// The forms without a length call the longer ones and drop the length, so a caller cannot tell a
// missing key from a buffer that is too small.
bool CValueCollection::GetStringA(ULONGLONG key, char* buffer, ULONGLONG capacity) {
    ULONGLONG length = 0;
    return GetStringA(key, buffer, capacity, &length);
}

bool CValueCollection::GetStringW(ULONGLONG key, wchar_t* buffer, ULONGLONG capacity) {
    ULONGLONG length = 0;
    return GetStringW(key, buffer, capacity, &length);
}

bool CValueCollection::GetBinary(ULONGLONG key, void* buffer, ULONGLONG capacity) {
    ULONGLONG length = 0;
    return GetBinary(key, buffer, capacity, &length);
}

// The setters pass the address of their argument as an untyped pointer, and MakeValue casts it
// back by the type code, so code and argument type must agree. The length counts for blobs alone;
// the others pass 0.
bool CValueCollection::SetBool(ULONGLONG key, bool value) { return SetValue(key, eValueBool, &value, 0); }
bool CValueCollection::SetInt8(ULONGLONG key, char value) { return SetValue(key, eValueInt8, &value, 0); }
bool CValueCollection::SetUInt8(ULONGLONG key, BYTE value) { return SetValue(key, eValueUInt8, &value, 0); }
bool CValueCollection::SetInt16(ULONGLONG key, short value) { return SetValue(key, eValueInt16, &value, 0); }
bool CValueCollection::SetUInt16(ULONGLONG key, WORD value) { return SetValue(key, eValueUInt16, &value, 0); }
bool CValueCollection::SetInt32(ULONGLONG key, long value) { return SetValue(key, eValueInt32, &value, 0); }
bool CValueCollection::SetUInt32(ULONGLONG key, DWORD value) { return SetValue(key, eValueUInt32, &value, 0); }
bool CValueCollection::SetInt64(ULONGLONG key, LONGLONG value) { return SetValue(key, eValueInt64, &value, 0); }
bool CValueCollection::SetUInt64(ULONGLONG key, ULONGLONG value) { return SetValue(key, eValueUInt64, &value, 0); }
bool CValueCollection::SetDouble(ULONGLONG key, double value) { return SetValue(key, eValueDouble, &value, 0); }
bool CValueCollection::SetGuid(ULONGLONG key, const GUID* value) { return SetValue(key, eValueGuid, value, 0); }
bool CValueCollection::SetTime(ULONGLONG key, const SYSTEMTIME* value) {
    return SetValue(key, eValueSystemTime, value, 0);
}
bool CValueCollection::SetStringA(ULONGLONG key, const char* text) { return SetValue(key, eValueStringA, text, 0); }
bool CValueCollection::SetStringW(ULONGLONG key, const wchar_t* text) {
    return SetValue(key, eValueStringW, text, 0);
}
bool CValueCollection::SetBinary(ULONGLONG key, const void* data, ULONGLONG length) {
    return SetValue(key, eValueBinary, data, length);
}
bool CValueCollection::SetVariant(ULONGLONG key, const VARIANT* value) {
    return SetValue(key, eValueVariant, value, 0);
}
// Here the pointer is the object itself and not the address of a variable. It must be converted to
// void* from IBase*, because MakeValue casts it back to exactly that type.
bool CValueCollection::SetObjectPtr(ULONGLONG key, IBase* object) { return SetValue(key, eValueObject, object, 0); }
bool CValueCollection::SetStringA(ULONGLONG key, const CStringA& text) { return SetStringA(key, text.GetString()); }
bool CValueCollection::SetStringW(ULONGLONG key, const CStringW& text) { return SetStringW(key, text.GetString()); }
bool CValueCollection::SetBinary(ULONGLONG key, const CMemory& memory) {
    return SetBinary(key, memory.GetData(), memory.GetSize());
}

// Run by SetValue before it takes the lock, and once more by MakeValue, which can also be called
// by itself.
bool CValueCollection::CheckValueArguments(EValueType type, const void* source, ULONGLONG length) {
    if (type == eValueBinary) {
        // True when both are given or both are missing: a null pointer with length 0 is an empty
        // blob, while a pointer with length 0 or null with length 5 is refused.
        if (!source == !length) return true;
        DV_TRACE_ERROR(MsgBlobArguments, length);
        return false;
    }
    // Text may be null (stored as empty); everything else is read through
    // the pointer.
    if (source || type == eValueStringA || type == eValueStringW || type == eValueNone) return true;
    DV_TRACE_ERROR(MsgNullArgument, (ULONG)type);
    return false;
}

// The old value goes with value, after the key holds the new one and before
// the lock is given back.
bool CValueCollection::SetValue(ULONGLONG key, EValueType type, const void* source, ULONGLONG length) {
    if (!CheckValueArguments(type, source, length)) return false;
    CLockGuard lock(GetLock());
    CValueCell value;
    // The value is complete before the key is looked up, so a failure to build it neither creates
    // the key nor harms the value stored there.
    return MakeValue(type, source, length, value) && PutValue(key, value);
}

// Builds a value of the given type in the caller's cell, whose former content is lost. A failure
// past the argument check leaves that cell empty. It reads the clone setting, so the lock should
// be held, as it is in SetValue.
bool CValueCollection::MakeValue(EValueType type, const void* source, ULONGLONG length, CValueCell& value) {
    if (!CheckValueArguments(type, source, length)) return false;
    if (!value.SetType(type)) {
        DV_TRACE_ERROR(MsgSetTypeFailed, (ULONG)type);
        return false;
    }
    bool made = true;
    switch (type) {
    case eValueBool: value.GetBool() = *static_cast<const bool*>(source); break;
    case eValueInt8: value.GetInt8() = *static_cast<const char*>(source); break;
    case eValueUInt8: value.GetUInt8() = *static_cast<const BYTE*>(source); break;
    case eValueInt16: value.GetInt16() = *static_cast<const short*>(source); break;
    case eValueUInt16: value.GetUInt16() = *static_cast<const WORD*>(source); break;
    case eValueInt32: value.GetInt32() = *static_cast<const long*>(source); break;
    case eValueUInt32: value.GetUInt32() = *static_cast<const DWORD*>(source); break;
    case eValueInt64: value.GetInt64() = *static_cast<const LONGLONG*>(source); break;
    case eValueUInt64: value.GetUInt64() = *static_cast<const ULONGLONG*>(source); break;
    case eValueDouble: value.GetDouble() = *static_cast<const double*>(source); break;
    case eValueGuid: *value.GetGuid() = *static_cast<const GUID*>(source); break;
    case eValueSystemTime: *value.GetTime() = *static_cast<const SYSTEMTIME*>(source); break;
    case eValueStringA: made = ConvertString(static_cast<const char*>(source), *value.GetStringA()); break;
    case eValueStringW: made = ConvertString(static_cast<const wchar_t*>(source), *value.GetStringW()); break;
    // With length 0 the empty blob that SetType created is already the result.
    case eValueBinary: made = !length || value.GetBinary()->Set(CMemory::ModeNew, source, length); break;
    case eValueVariant: {
        const HRESULT hr = ::VariantCopyInd(value.GetVariant(), const_cast<VARIANT*>(static_cast<const VARIANT*>(source)));
        if (FAILED(hr)) {
            DV_TRACE_ERROR(MsgVariantCopyFailed, (ULONG)hr);
            made = false;
        }
        break;
    }
    case eValueObject:
        made = CValueCell::CopyObject(static_cast<IBase*>(const_cast<void*>(source)), value.GetObjectPtr(),
                                      m_bCloneObjects);
        break;
    default: break;
    }
    if (made) return true;
    DV_TRACE_ERROR(MsgMakeFailed, (ULONG)type);
    value.Clear();
    return false;
}

// Takes no lock; SetValue holds it. If the key cannot be found or created, value stays with the
// caller.
bool CValueCollection::PutValue(ULONGLONG key, CValueCell& value) {
    CValueCell* cell = nullptr;
    if (!GetOrCreate(key, &cell) || !cell) {
        DV_TRACE_ERROR(MsgPutFailed, key);
        return false;
    }
    // Exchanging the contents needs no second copy of the value, and hands the old one back to the
    // caller to destroy.
    cell->Swap(value);
    return true;
}

// Gives the cell that holds the key's value in the wanted type: the stored cell, or
// m_ConvertedValue after a conversion. The stored value keeps its type. All conversions share the
// one scratch cell, so the caller must hold the lock and be done with the result before the next
// typed lookup.
bool CValueCollection::FindTyped(ULONGLONG key, EValueType type, CValueCell** cell) {
    if (!cell) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    *cell = nullptr;
    CValueCell* stored = nullptr;
    if (!Find(key, &stored, false) || !stored) {
        DV_TRACE_ERROR(MsgMissingKey, key);
        return false;
    }
    if (stored->GetType() == type) {
        *cell = stored;
        return true;
    }
    // A typed read of a value of another kind is how a caller asks "is this
    // text?": being told no is an ordinary answer, not a fault.
    if (!m_bAllowConversion) {
        DV_TRACE_INFO(MsgConversionOff, (ULONG)stored->GetType(), (ULONG)type);
        return false;
    }
    // Asked before the copy, so a refused read does not duplicate a long text or blob just to
    // throw it away.
    if (!stored->CanConvert(type)) {
        DV_TRACE_INFO(MsgConversionRefused, (ULONG)stored->GetType(), (ULONG)type);
        return false;
    }
    if (!m_ConvertedValue.Copy(*stored, false) || !m_ConvertedValue.Convert(type)) {
        DV_TRACE_ERROR(MsgConversionFailed, (ULONG)stored->GetType(), (ULONG)type);
        m_ConvertedValue.Clear();
        return false;
    }
    *cell = &m_ConvertedValue;
    return true;
}

// Finds or creates the key and re-types its cell in place for the caller to fill. Unlike SetValue
// it destroys the old value first, so a failure in SetType leaves the key with an empty cell. It
// takes no lock, and the cell is the live one, so the caller should hold it.
bool CValueCollection::GetForSet(ULONGLONG key, EValueType type, CValueCell** cell) {
    if (!cell) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    *cell = nullptr;
    CValueCell* found = nullptr;
    if (!GetOrCreate(key, &found) || !found) {
        DV_TRACE_ERROR(MsgPutFailed, key);
        return false;
    }
    if (!found->SetType(type)) {
        DV_TRACE_ERROR(MsgSetTypeFailed, (ULONG)type);
        return false;
    }
    *cell = found;
    return true;
}

// Reads a value through the typed getters of another collection, so the source's own rules on
// conversion decide whether it can be had as the given type. Numbers are written straight into the
// target's payload, which is why SetType must come first.
bool CValueCollection::CopyValueFrom(IValueCollection* source, ULONGLONG key, EValueType type, CValueCell* target) {
    if (!source || !target) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    bool copied = target->SetType(type);
    if (copied) {
        switch (type) {
        case eValueNone: break;
        case eValueBool: copied = source->GetBool(key, &target->GetBool()); break;
        case eValueInt8: copied = source->GetInt8(key, &target->GetInt8()); break;
        case eValueUInt8: copied = source->GetUInt8(key, &target->GetUInt8()); break;
        case eValueInt16: copied = source->GetInt16(key, &target->GetInt16()); break;
        case eValueUInt16: copied = source->GetUInt16(key, &target->GetUInt16()); break;
        case eValueInt32: copied = source->GetInt32(key, &target->GetInt32()); break;
        case eValueUInt32: copied = source->GetUInt32(key, &target->GetUInt32()); break;
        case eValueInt64: copied = source->GetInt64(key, &target->GetInt64()); break;
        case eValueUInt64: copied = source->GetUInt64(key, &target->GetUInt64()); break;
        case eValueDouble: copied = source->GetDouble(key, &target->GetDouble()); break;
        case eValueGuid: copied = source->GetGuid(key, target->GetGuid()); break;
        case eValueSystemTime: copied = source->GetTime(key, target->GetTime()); break;
        case eValueStringA: copied = GetValueString(source, key, *target->GetStringA()); break;
        case eValueStringW: copied = GetValueString(source, key, *target->GetStringW()); break;
        case eValueBinary: copied = GetValueMemory(source, key, *target->GetBinary()); break;
        case eValueVariant: copied = source->GetVariant(key, target->GetVariant()); break;
        case eValueObject: {
            // Must start as null, because the getter may release what it finds there. It holds a
            // temporary reference: CopyObject takes its own or makes a clone, and this one is
            // released whether or not that worked.
            IBase* object = nullptr;
            copied = source->GetObjectPtr(key, &object) &&
                     CValueCell::CopyObject(object, target->GetObjectPtr(), source->GetCloneObjects());
            if (object) object->Release();
            break;
        }
        default: copied = false; break;
        }
    }
    // Set before the result is looked at, because the target has lost its old value by now even if
    // the copy failed.
    SetDirty(true);
    if (copied) return true;
    DV_TRACE_ERROR(MsgCopyValueFailed, key, (ULONG)type);
    target->Clear();
    return false;
}

} // namespace dvLib
