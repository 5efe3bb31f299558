// The object layer's string object and the helpers between IString and the
// ATL strings.
#include "dvStringImpl.h"
#include "dvLockGuard.h"
#include "dvCatch.h"
#include "dvItemProbe.h"
#include "dvPersist.h"
#include "dvStringConvert.h"
#include "dvTextScan.h"
#include "dvTalShared.h"
#include "dvTraceProvider.h"

DV_SOURCE_UNIT("dvTalStringImpl");
// {4bae97f1-e218-4ae6-8342-012d072950e0}
DV_TRACE_UNIT(0x4bae97f1, 0xe218, 0x4ae6, 0x83, 0x42, 0x01, 0x2d, 0x07, 0x29, 0x50, 0xe0);

namespace dvLib {

namespace {
enum : USHORT {
    MsgNullTarget = 1,
    MsgCopyFailed,
    MsgConvertFailed,
    MsgUnknownForm,
    MsgNotAString,
    MsgVersionWriteFailed,
    MsgFormWriteFailed,
    MsgTextWriteFailed,
    MsgVersionReadFailed,
    MsgWrongVersion,
    MsgFormReadFailed,
    MsgTextReadFailed,
};

// The value of an IString of another class, through its own operations.
bool TakeForeignValue(IString* source, LONG* type, CStringA& ansi, CStringW& wide) {
    *type = source->GetType();
    switch (*type) {
    case eStringEmpty: return true;
    case eStringAnsi: return ConvertString(source->GetStringA(), ansi);
    case eStringWide: return ConvertString(source->GetStringW(), wide);
    default: DV_TRACE_ERROR(MsgUnknownForm, *type); return false;
    }
}

// A text as the item of its form: the characters before its first NUL and
// one NUL, as CArchive::Write of the text would write them, without a
// second pass of the system's own over long texts.
template <class Char> bool WriteText(CArchive& archive, BYTE tag, const CStringT<Char>& text) {
    const size_t length = detail::FindNul(text.GetString(), (size_t)text.GetLength());
    if (length >= (0xFFFFFFFFu / sizeof(Char)) - 1) return false;
    return archive.WriteItem(tag, text.GetString(), (DWORD)((length + 1) * sizeof(Char)));
}

enum InPlace { NotTried, ReadWhole, ReadFailed };

// The item of a form read straight into the string that holds or caches
// that form, when its buffer is large enough and the whole item is in the
// archive (so that a bad stream never reaches the buffer). The text ends at
// its first NUL.
template <class Char> InPlace ReadTextInPlace(CArchive& archive, BYTE tag, CStringT<Char>& text) {
    DWORD length = 0;
    const int capacity = text.GetAllocLength();
    if (capacity <= 0 || !NextItemIsWhole(archive, tag, &length) || !length || length % sizeof(Char) ||
        length / sizeof(Char) > (DWORD)capacity + 1)
        return NotTried;
    const int before = text.GetLength();
    Char* buffer = text.GetBuffer(capacity);
    DWORD stored = 0;
    if (!archive.Read(buffer, (DWORD)((capacity + 1) * sizeof(Char)), &stored)) {
        text.ReleaseBuffer(before);
        return ReadFailed;
    }
    text.ReleaseBuffer((int)detail::FindNul(buffer, stored / sizeof(Char)));
    return ReadWhole;
}

} // namespace

// ------------------------------------------------------------- the helpers

bool SetStringToIString(const char* text, IString* target) {
    if (!target) {
        DV_TRACE_ERROR(MsgNullTarget);
        return false;
    }
    return target->SetStringA(text);
}

bool SetStringToIString(const wchar_t* text, IString* target) {
    if (!target) {
        DV_TRACE_ERROR(MsgNullTarget);
        return false;
    }
    return target->SetStringW(text);
}

const wchar_t* GetStringWFromIString(IString* source) {
    if (!source) {
        DV_TRACE_ERROR(MsgNullTarget);
        return nullptr;
    }
    return source->GetStringW();
}

template <class Out> static bool CopyFromIString(IString* source, Out& out) {
    if (!source) {
        DV_TRACE_ERROR(MsgNullTarget);
        return false;
    }
    switch (source->GetType()) {
    case eStringAnsi: return ConvertString(source->GetStringA(), out);
    case eStringWide: return ConvertString(source->GetStringW(), out);
    default: out.Empty(); return true;
    }
}

bool GetStringFromIString(IString* source, CStringA& out) { return CopyFromIString(source, out); }
bool GetStringFromIString(IString* source, CStringW& out) { return CopyFromIString(source, out); }

// ------------------------------------------------------------- CStringImpl

DV_IMPLEMENT_ALLOCATORS(CStringImpl)

CStringImpl::CStringImpl() : m_eStringType(eStringEmpty) {}

CStringImpl::CStringImpl(const CStringImpl& other)
    : CObjectImpl(), CSerializableBase(), m_eStringType(eStringEmpty) {
    AssignFrom(other);
    SetDirty(false);
}

CStringImpl::CStringImpl(const char* text) : m_eStringType(eStringEmpty) {
    AssignText(text);
    SetDirty(false);
}

CStringImpl::CStringImpl(const wchar_t* text) : m_eStringType(eStringEmpty) {
    AssignText(text);
    SetDirty(false);
}

CStringImpl::~CStringImpl() {}

CStringImpl* CStringImpl::Create() { return tal::NewWithReference<CStringImpl>(s_dvSourceFile); }
CStringImpl* CStringImpl::Create(const char* text) { return tal::NewWithReference<CStringImpl>(s_dvSourceFile, text); }
CStringImpl* CStringImpl::CreateW(const wchar_t* text) {
    return tal::NewWithReference<CStringImpl>(s_dvSourceFile, text);
}

HRESULT CStringImpl::QueryInterface(const GUID& iid, void** out) {
    return QueryInterfaceFromTable(this, GetInterfaceTable(), iid, out);
}

bool CStringImpl::TakeValue(LONG* type, CStringA& ansi, CStringW& wide) {
    CLockGuard lock(GetLock());
    *type = m_eStringType;
    switch (m_eStringType) {
    case eStringEmpty: return true;
    case eStringAnsi: return ConvertString(m_strA.GetString(), ansi);
    case eStringWide: return ConvertString(m_strW.GetString(), wide);
    default: DV_TRACE_ERROR(MsgUnknownForm, (LONG)m_eStringType); return false;
    }
}

// The texts are moved in, so nothing here can fail; the cache of the other
// form is dropped with the old value.
void CStringImpl::PutValue(LONG type, CStringA& ansi, CStringW& wide) {
    CLockGuard lock(GetLock());
    m_strA = static_cast<CStringA&&>(ansi);
    m_strW = static_cast<CStringW&&>(wide);
    m_eStringType = static_cast<EStringType>(type);
}

// Every setter copies the text aside before the old value goes: the text may
// be this object's own, as GetStringA or GetStringW handed it out.
void CStringImpl::AssignText(const char* text) {
    CLockGuard lock(GetLock());
    CStringA ansi;
    CStringW none;
    const bool copied = ConvertString(text, ansi);
    Empty();
    SetDirty(true);
    if (!copied) {
        DV_TRACE_ERROR(MsgCopyFailed, (LONG)eStringAnsi);
        return;
    }
    PutValue(eStringAnsi, ansi, none);
}

void CStringImpl::AssignText(const wchar_t* text) {
    CLockGuard lock(GetLock());
    CStringA none;
    CStringW wide;
    const bool copied = ConvertString(text, wide);
    Empty();
    SetDirty(true);
    if (!copied) {
        DV_TRACE_ERROR(MsgCopyFailed, (LONG)eStringWide);
        return;
    }
    PutValue(eStringWide, none, wide);
}

// The other's value is taken under its lock alone, then set under this
// one's: two strings assigned to each other on two threads never wait for
// each other.
void CStringImpl::AssignFrom(const CStringImpl& other) {
    if (&other == this) return;
    LONG type = eStringEmpty;
    CStringA ansi;
    CStringW wide;
    const bool taken = const_cast<CStringImpl&>(other).TakeValue(&type, ansi, wide);
    CLockGuard lock(GetLock());
    Empty();
    SetDirty(true);
    if (!taken) {
        DV_TRACE_ERROR(MsgCopyFailed, type);
        return;
    }
    PutValue(type, ansi, wide);
}

CStringImpl& CStringImpl::operator=(const char* text) {
    AssignText(text);
    return *this;
}

CStringImpl& CStringImpl::operator=(const wchar_t* text) {
    AssignText(text);
    return *this;
}

CStringImpl& CStringImpl::operator=(const CStringImpl& other) {
    AssignFrom(other);
    return *this;
}

void CStringImpl::Empty() {
    CLockGuard lock(GetLock());
    m_strA.Empty();
    m_strW.Empty();
    m_eStringType = eStringEmpty;
    SetDirty(false);
}

LONG CStringImpl::GetType() {
    CLockGuard lock(GetLock());
    return m_eStringType;
}

int CStringImpl::GetLength() {
    CLockGuard lock(GetLock());
    switch (m_eStringType) {
    case eStringAnsi: return m_strA.GetLength();
    case eStringWide: return m_strW.GetLength();
    default: return 0;
    }
}

bool CStringImpl::SetStringA(const char* text) {
    CLockGuard lock(GetLock());
    CStringA ansi;
    CStringW none;
    const bool copied = ConvertString(text, ansi);
    Empty();
    if (!copied) {
        DV_TRACE_ERROR(MsgCopyFailed, (LONG)eStringAnsi);
        return false;
    }
    PutValue(eStringAnsi, ansi, none);
    return SetDirty(true);
}

bool CStringImpl::SetStringW(const wchar_t* text) {
    CLockGuard lock(GetLock());
    CStringA none;
    CStringW wide;
    const bool copied = ConvertString(text, wide);
    Empty();
    if (!copied) {
        DV_TRACE_ERROR(MsgCopyFailed, (LONG)eStringWide);
        return false;
    }
    PutValue(eStringWide, none, wide);
    return SetDirty(true);
}

bool CStringImpl::SetString(const char* text) {
    CLockGuard lock(GetLock());
    return SetStringA(text);
}

bool CStringImpl::SetString(const wchar_t* text) {
    CLockGuard lock(GetLock());
    return SetStringW(text);
}

const char* CStringImpl::GetStringA() {
    CLockGuard lock(GetLock());
    if (m_eStringType == eStringWide && !ConvertString(m_strW.GetString(), m_strA))
        DV_TRACE_ERROR(MsgConvertFailed, (LONG)eStringAnsi);
    return m_strA.GetString();
}

const wchar_t* CStringImpl::GetStringW() {
    CLockGuard lock(GetLock());
    if (m_eStringType == eStringAnsi && !ConvertString(m_strA.GetString(), m_strW))
        DV_TRACE_ERROR(MsgConvertFailed, (LONG)eStringWide);
    return m_strW.GetString();
}

CStringImpl::operator CStringA&() { return AccessStringA(); }
CStringImpl::operator CStringW&() { return AccessStringW(); }
CStringW& CStringImpl::AccessString() { return AccessStringW(); }

CStringA& CStringImpl::AccessStringA() {
    CLockGuard lock(GetLock());
    m_eStringType = eStringAnsi;
    return m_strA;
}

CStringW& CStringImpl::AccessStringW() {
    CLockGuard lock(GetLock());
    m_eStringType = eStringWide;
    return m_strW;
}

// The source's value is taken first, under the source's own lock, and only
// then set here: copying this object into itself changes nothing, and two
// strings copying from each other on two threads never wait for each other.
bool CStringImpl::CopyFrom(IBase* source) {
    IStringPtr text(source);
    if (!text) {
        DV_TRACE_ERROR(MsgNotAString, (const void*)source);
        return false;
    }
    if (text.Get() == static_cast<IString*>(this)) return true;
    LONG type = eStringEmpty;
    CStringA ansi;
    CStringW wide;
    CStringImpl* other = tal::AsSameClass(text.Get(), this);
    const bool taken =
        other ? other->TakeValue(&type, ansi, wide) : TakeForeignValue(text.Get(), &type, ansi, wide);
    if (!taken) {
        DV_TRACE_ERROR(MsgCopyFailed, type);
        return false;
    }
    CLockGuard lock(GetLock());
    PutValue(type, ansi, wide);
    return SetDirty(true);
}

bool CStringImpl::Clone(IBase** out) {
    CStringImpl* copy = nullptr;
    {
        CLockGuard lock(GetLock());
        copy = tal::NewWithReference<CStringImpl>(s_dvSourceFile, static_cast<const CStringImpl&>(*this));
    }
    return StoreClone(out, copy ? static_cast<IString*>(copy) : nullptr);
}

bool CStringImpl::GetClassId(GUID* id) {
    if (!id) return false;
    CLockGuard lock(GetLock());
    *id = CLSID_StringImpl;
    return true;
}

bool CStringImpl::Save(CArchive& archive) {
    CLockGuard lock(GetLock());
    if (!archive.Write((long)Version)) {
        DV_TRACE_ERROR(MsgVersionWriteFailed, __LINE__);
        return false;
    }
    if (!CPersist::Write(static_cast<long>(m_eStringType), L"static_cast<long>(m_eStringType)", 0, &archive)) {
        DV_TRACE_ERROR(MsgFormWriteFailed, __LINE__);
        return false;
    }
    bool written;
    switch (m_eStringType) {
    case eStringEmpty: return true;
    case eStringAnsi: written = WriteText(archive, CArchive::TagStringA, m_strA); break;
    case eStringWide: written = WriteText(archive, CArchive::TagStringW, m_strW); break;
    default: written = false; break;
    }
    if (!written) DV_TRACE_ERROR(MsgTextWriteFailed, (LONG)m_eStringType);
    return written;
}

// Everything is read aside and the value replaced only when the whole form
// was read: a bad stream leaves value, form and dirty flag as they were.
// A loaded empty form drops the old texts, which GetStringA and GetStringW
// would otherwise still hand out.
bool CStringImpl::Load(CArchive& archive) {
    CLockGuard lock(GetLock());
    long version = 0;
    if (!archive.Read(version)) {
        DV_TRACE_ERROR(MsgVersionReadFailed, __LINE__);
        return false;
    }
    if (version != Version) {
        DV_TRACE_ERROR(MsgWrongVersion, (LONG)Version, (LONG)version);
        return false;
    }
    long type = eStringEmpty;
    if (!CPersist::Read(type, L"reinterpret_cast<long&>(m_eStringType)", 0, &archive)) {
        DV_TRACE_ERROR(MsgFormReadFailed, __LINE__);
        return false;
    }
    // A text that fits the buffer of its form is read into it; only an
    // archive that fails to give bytes it holds can then leave part of it.
    const InPlace inPlace = type == eStringAnsi   ? ReadTextInPlace(archive, CArchive::TagStringA, m_strA)
                            : type == eStringWide ? ReadTextInPlace(archive, CArchive::TagStringW, m_strW)
                                                  : NotTried;
    if (inPlace == ReadWhole) {
        // The other form's cache belonged to the old text.
        if (type == eStringAnsi)
            m_strW.Empty();
        else
            m_strA.Empty();
        m_eStringType = static_cast<EStringType>(type);
        return true;
    }
    CStringA ansi;
    CStringW wide;
    bool read;
    switch (inPlace == ReadFailed ? -1 : type) {
    case eStringEmpty: read = true; break;
    case eStringAnsi: read = archive.Read(ansi); break;
    case eStringWide: read = archive.Read(wide); break;
    default: read = false; break;
    }
    if (!read) {
        DV_TRACE_ERROR(MsgTextReadFailed, (LONG)type);
        return false;
    }
    PutValue(type, ansi, wide);
    return true;
}

} // namespace dvLib
