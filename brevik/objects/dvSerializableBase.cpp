// The base of every storable value object: its lock, its dirty flag, and
// saving and loading through a byte stream.
#include "dvSerializable.h"
#include "dvLockGuard.h"
#include "dvDummyArchive.h"
#include "dvTalStreamArchive.h"
#include "dvTraceProvider.h"

// {1c65922c-46fe-4f05-b3cc-ea9adfe2497c}
DV_TRACE_UNIT(0x1c65922c, 0x46fe, 0x4f05, 0xb3, 0xcc, 0xea, 0x9a, 0xdf, 0xe2, 0x49, 0x7c);

namespace dvLib {

namespace {
enum : USHORT {
    MsgNullArgument = 1,
    MsgMeasureFailed,
    MsgAttachFailed,
    MsgTransferFailed,
};
} // namespace

CSerializableBase::CSerializableBase() : m_bDirty(false) {}

CSerializableBase::~CSerializableBase() {}

CSyncObject* CSerializableBase::GetLock() { return &m_lock; }

bool CSerializableBase::GetSize(ULONGLONG* size) {
    if (!size) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    CLockGuard lock(GetLock());
    *size = 0;
    CDummyArchive counter(CArchive::ModeStore);
    if (!Save(counter)) {
        DV_TRACE_ERROR(MsgMeasureFailed);
        return false;
    }
    *size = counter.GetByteCount();
    return true;
}

bool CSerializableBase::IsDirty() {
    CLockGuard lock(GetLock());
    return m_bDirty;
}

bool CSerializableBase::SetDirty(bool dirty) {
    CLockGuard lock(GetLock());
    m_bDirty = dirty;
    return true;
}

bool CSerializableBase::Save(IByteStream* stream) { return Transfer(stream, CArchive::ModeStore); }
bool CSerializableBase::Load(IByteStream* stream) { return Transfer(stream, CArchive::ModeLoad); }

// The archive goes before the lock does: the stream is moved behind the
// farthest byte while the object is still held.
bool CSerializableBase::Transfer(IByteStream* stream, LONG mode) {
    CLockGuard lock(GetLock());
    CTalStreamArchive archive(mode);
    if (!archive.Attach(stream)) {
        DV_TRACE_ERROR(MsgAttachFailed, mode);
        return false;
    }
    if (!(mode == CArchive::ModeStore ? Save(archive) : Load(archive))) {
        DV_TRACE_ERROR(MsgTransferFailed, mode);
        return false;
    }
    return SetDirty(false);
}

} // namespace dvLib
