// The object layer's memory blob and its serializer.
#include "dvMemoryImpl.h"
#include "dvLockGuard.h"
#include "dvCatch.h"
#include "dvPersist.h"
#include "dvTalShared.h"
#include "dvTraceProvider.h"
#include <string.h>

DV_SOURCE_UNIT("dvTalMemoryImpl");
// {b20acd6b-1397-44a1-b8d6-a85127587e15}
DV_TRACE_UNIT(0xb20acd6b, 0x1397, 0x44a1, 0xb8, 0xd6, 0xa8, 0x51, 0x27, 0x58, 0x7e, 0x15);

namespace dvLib {

namespace {
enum : USHORT {
    MsgCopyFailed = 1,
    MsgNotMemory,
    MsgVersionWriteFailed,
    MsgBytesWriteFailed,
    MsgVersionReadFailed,
    MsgBytesReadFailed,
    MsgWrongVersion,
};

bool SameGuid(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

} // namespace

// -------------------------------------------------- CMemoryImpl::CSerializeImpl

DV_IMPLEMENT_ALLOCATORS(CMemoryImpl::CSerializeImpl)

CMemoryImpl::CSerializeImpl::CSerializeImpl(CMemoryImpl* owner) : m_pMemory(owner) {}
CMemoryImpl::CSerializeImpl::~CSerializeImpl() {}

HRESULT CMemoryImpl::CSerializeImpl::QueryInterface(const GUID& iid, void** out) {
    return m_pMemory->QueryInterface(iid, out);
}
LONGLONG CMemoryImpl::CSerializeImpl::AddRef() { return m_pMemory->AddRef(); }
LONGLONG CMemoryImpl::CSerializeImpl::Release() { return m_pMemory->Release(); }

bool CMemoryImpl::CSerializeImpl::GetSize(ULONGLONG* size) { return CSerializableBase::GetSize(size); }
bool CMemoryImpl::CSerializeImpl::Save(IByteStream* stream) { return CSerializableBase::Save(stream); }
bool CMemoryImpl::CSerializeImpl::Load(IByteStream* stream) { return CSerializableBase::Load(stream); }
bool CMemoryImpl::CSerializeImpl::IsDirty() { return CSerializableBase::IsDirty(); }
bool CMemoryImpl::CSerializeImpl::SetDirty(bool dirty) { return CSerializableBase::SetDirty(dirty); }

bool CMemoryImpl::CSerializeImpl::GetClassId(GUID* id) {
    if (!id) return false;
    CLockGuard lock(GetLock());
    *id = CLSID_MemoryImpl;
    return true;
}

IModuleLifetimeMgr* CMemoryImpl::CSerializeImpl::GetModuleLifetimeMgr() { return m_pMemory->GetModuleLifetimeMgr(); }
void CMemoryImpl::CSerializeImpl::SetModuleLifetimeMgr(IModuleLifetimeMgr* manager) {
    m_pMemory->SetModuleLifetimeMgr(manager);
}
HRESULT CMemoryImpl::CSerializeImpl::AttachToModule(IModuleLifetimeMgr* manager) {
    return m_pMemory->AttachToModule(manager);
}

bool CMemoryImpl::CSerializeImpl::Save(CArchive& archive) {
    CLockGuard lock(GetLock());
    if (!archive.Write((long)Version)) {
        DV_TRACE_ERROR(MsgVersionWriteFailed, __LINE__);
        return false;
    }
    if (!CPersist::Write(m_pMemory->m_Memory, L"m_pMemory->m_Memory", 0, &archive)) {
        DV_TRACE_ERROR(MsgBytesWriteFailed, __LINE__);
        return false;
    }
    return true;
}

// CPersist reads the blob aside and hands it over only when it was read
// whole, so a bad stream leaves the bytes as they were.
bool CMemoryImpl::CSerializeImpl::Load(CArchive& archive) {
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
    if (!CPersist::Read(m_pMemory->m_Memory, L"m_pMemory->m_Memory", 0, &archive)) {
        DV_TRACE_ERROR(MsgBytesReadFailed, __LINE__);
        return false;
    }
    return true;
}

// ------------------------------------------------------------- CMemoryImpl

DV_IMPLEMENT_ALLOCATORS(CMemoryImpl)

CMemoryImpl::CMemoryImpl() : m_Serializer(this) {}

CMemoryImpl::CMemoryImpl(const CMemoryImpl& other) : CObjectImpl(), m_Serializer(this) {
    *this = other;
    m_Serializer.SetDirty(false);
}

CMemoryImpl::CMemoryImpl(const CMemory& memory) : m_Serializer(this) {
    *this = memory;
    m_Serializer.SetDirty(false);
}

CMemoryImpl::~CMemoryImpl() {}

CMemoryImpl* CMemoryImpl::Create() { return tal::NewWithReference<CMemoryImpl>(s_dvSourceFile); }

CSyncObject* CMemoryImpl::GetLock() { return m_Serializer.GetLock(); }

HRESULT CMemoryImpl::QueryInterface(const GUID& iid, void** out) {
    if (out && SameGuid(iid, IID_ISerializable)) {
        ISerializable* serializer = &m_Serializer;
        serializer->AddRef();
        *out = serializer;
        return DV_S_OK;
    }
    return QueryInterfaceFromTable(this, GetInterfaceTable(), iid, out);
}

LONGLONG CMemoryImpl::Release() { return ReleaseObject(this, &m_nRefCount, &m_pModuleLifetimeMgr); }

IModuleLifetimeMgr* CMemoryImpl::GetModuleLifetimeMgr() { return m_pModuleLifetimeMgr; }

// A caller's attached block cannot be copied in its own mode (nothing would
// own the copy), so its bytes go into a block of the object's own.
bool CMemoryImpl::TakeCopy(const CMemory& source, CMemory& copy) {
    if (source.GetMode() != CMemory::ModeAttached) return copy.Copy(source) != FALSE;
    return !source.GetSize() || copy.Set(CMemory::ModeNew, source.GetData(), source.GetSize()) != FALSE;
}

void CMemoryImpl::PutCopy(CMemory& copy, bool copied) {
    if (copied && copy.GetSize())
        m_Memory.Take(copy);
    else
        m_Memory.Free();
    m_Serializer.SetDirty(true);
}

// The copy is made before the block it replaces goes, so a caller may pass
// the object's own buffer (GetMemory) and keeps its bytes.
CMemoryImpl& CMemoryImpl::operator=(const CMemory& memory) {
    CLockGuard lock(GetLock());
    if (&memory == &m_Memory) {
        m_Serializer.SetDirty(true);
        return *this;
    }
    CMemory copy;
    const bool copied = TakeCopy(memory, copy);
    if (!copied) DV_TRACE_ERROR(MsgCopyFailed, memory.GetMode(), memory.GetSize());
    PutCopy(copy, copied);
    return *this;
}

// The other's buffer is copied under its lock alone, then put here under
// this one's: two objects assigned to each other on two threads never wait
// for each other.
CMemoryImpl& CMemoryImpl::operator=(const CMemoryImpl& other) {
    if (&other == this) return *this;
    CMemoryImpl& source = const_cast<CMemoryImpl&>(other);
    CMemory copy;
    bool copied;
    {
        CLockGuard lock(source.GetLock());
        copied = TakeCopy(source.m_Memory, copy);
        if (!copied) DV_TRACE_ERROR(MsgCopyFailed, source.m_Memory.GetMode(), source.m_Memory.GetSize());
    }
    CLockGuard lock(GetLock());
    PutCopy(copy, copied);
    return *this;
}

void* CMemoryImpl::Allocate(ULONGLONG size) {
    CLockGuard lock(GetLock());
    return m_Memory.AllocateNew(size);
}

void* CMemoryImpl::Reallocate(ULONGLONG size) {
    CLockGuard lock(GetLock());
    return m_Memory.Reallocate(size);
}

void CMemoryImpl::Free() {
    CLockGuard lock(GetLock());
    m_Memory.Free();
    m_Serializer.SetDirty(false);
}

ULONGLONG CMemoryImpl::GetSize() {
    CLockGuard lock(GetLock());
    return m_Memory.GetSize();
}

void* CMemoryImpl::GetPointer() {
    CLockGuard lock(GetLock());
    return m_Memory.GetData();
}

// Bytes for a block of the same size go into the block the object holds
// (memmove: they may be its own); otherwise CMemory::Set, which copies bytes
// of the block it replaces aside first, so data may point into it too.
void* CMemoryImpl::Assign(const void* data, ULONGLONG size) {
    CLockGuard lock(GetLock());
    if (data && size && size == m_Memory.GetSize() &&
        (m_Memory.GetMode() == CMemory::ModeNew || m_Memory.GetMode() == CMemory::ModeInline)) {
        memmove(m_Memory.GetData(), data, (size_t)size);
    } else if (!m_Memory.Set(CMemory::ModeNew, data, size)) {
        DV_TRACE_ERROR(MsgCopyFailed, (LONG)CMemory::ModeNew, size);
        m_Memory.Free();
    }
    m_Serializer.SetDirty(true);
    return m_Memory.GetData();
}

CMemory& CMemoryImpl::GetMemory() {
    CLockGuard lock(GetLock());
    return m_Memory;
}

// The source's bytes are copied first, under the source's own lock, and
// only then put here: copying this object into itself changes nothing, and
// two objects copying from each other on two threads never wait for each
// other.
bool CMemoryImpl::CopyFrom(IBase* source) {
    IMemoryPtr memory(source);
    if (!memory) {
        DV_TRACE_ERROR(MsgNotMemory, (const void*)source);
        return false;
    }
    if (memory.Get() == static_cast<IMemory*>(this)) return true;
    CMemory copy;
    bool copied;
    if (CMemoryImpl* other = tal::AsSameClass(memory.Get(), this)) {
        CLockGuard lock(other->GetLock());
        copied = copy.Set(CMemory::ModeNew, other->m_Memory.GetData(), other->m_Memory.GetSize()) != FALSE;
    } else {
        const ULONGLONG size = memory->GetSize();
        copied = copy.Set(CMemory::ModeNew, memory->GetPointer(), size) != FALSE;
    }
    CLockGuard lock(GetLock());
    PutCopy(copy, copied);
    if (!copied) DV_TRACE_ERROR(MsgCopyFailed, (LONG)CMemory::ModeNew, copy.GetSize());
    return copied;
}

bool CMemoryImpl::Clone(IBase** out) {
    CMemoryImpl* copy = tal::NewWithReference<CMemoryImpl>(s_dvSourceFile, static_cast<const CMemoryImpl&>(*this));
    return StoreClone(out, copy ? static_cast<IMemory*>(copy) : nullptr);
}

} // namespace dvLib
