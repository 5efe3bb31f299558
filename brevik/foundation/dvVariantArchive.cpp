#include "dvVariantArchive.h"
#include "dvCatch.h"
#include "dvTraceProvider.h"
#include <string.h>

DV_SOURCE_UNIT("dvVariantArchive");
// {c593dc52-bfb0-4608-a0ef-1a42cb0bf438}
DV_TRACE_UNIT(0xc593dc52, 0xbfb0, 0x4608, 0xa0, 0xef, 0x1a, 0x42, 0xcb, 0x0b, 0xf4, 0x38);

namespace dvLib {

namespace {
enum : USHORT {
    MsgNullArgument = 1,
    MsgReadBeyondEnd,
    MsgSeekBeyondEnd,
    MsgResizeEmpty,
    MsgResizeShrinks,
    MsgResizeFailed,
    MsgTooLarge,
    MsgNoRoom,
    MsgNoWindowRoom,
    MsgWindowOutside,
    MsgAccessFailed,
};

ULONGLONG SizeOf(const CVariantByteArray& array) { return array.IsValid() ? array.GetCount() : 0; }

// Copies count bytes between the array at offset and the caller's buffer,
// with the array's data accessed for the copy; false when the array does
// not hold those bytes.
bool CopyAt(CVariantByteArray& array, ULONGLONG offset, void* outside, ULONGLONG count, bool intoArray) {
    const ULONGLONG size = SizeOf(array);
    if (offset > size || size - offset < count) {
        DV_TRACE_ERROR(MsgWindowOutside, offset, count, size);
        return false;
    }
    if (!count) return true;
    BYTE* data = array.AccessData();
    if (!data) {
        DV_TRACE_ERROR(MsgAccessFailed, offset);
        return false;
    }
    if (intoArray)
        memcpy(data + offset, outside, (size_t)count);
    else
        memcpy(outside, data + offset, (size_t)count);
    array.UnaccessData();
    return true;
}
} // namespace

DV_IMPLEMENT_ALLOCATORS(CVariantArchive)

CVariantArchive::CVariantArchive(LONG mode) : CArchive(mode), m_nPosition(0) {}
// The wrapper clears its own VARIANT; one a caller lent it stays the caller's.
CVariantArchive::~CVariantArchive() {}

bool CVariantArchive::SeekToBegin() {
    m_nPosition = 0;
    return true;
}

bool CVariantArchive::SeekToEnd() {
    m_nPosition = GetSize();
    return true;
}

CVariantByteArray& CVariantArchive::GetVariant() { return m_array; }
ULONGLONG CVariantArchive::GetSize() const { return SizeOf(m_array); }

bool CVariantArchive::ReadBytes(void* buffer, DWORD count) {
    if (Room() < count || (!buffer && count)) {
        DV_TRACE_ERROR(MsgReadBeyondEnd, m_nPosition, count);
        return false;
    }
    if (!CopyAt(m_array, m_nPosition, buffer, count, false)) return false;
    m_nPosition += count;
    return true;
}

bool CVariantArchive::GetPosition(ULONGLONG* position) {
    if (!position) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    *position = m_nPosition;
    return true;
}

bool CVariantArchive::SetPosition(ULONGLONG position) {
    if (position == m_nPosition) return true;
    if (position > GetSize()) {
        DV_TRACE_ERROR(MsgSeekBeyondEnd, position, GetSize());
        return false;
    }
    m_nPosition = position;
    return true;
}

bool CVariantArchive::Resize(ULONG count) {
    const ULONGLONG size = GetSize();
    if (size == 0) {
        DV_TRACE_ERROR(MsgResizeEmpty, count);
        return false;
    }
    if (count == size) return true;
    if (count < size) {
        DV_TRACE_ERROR(MsgResizeShrinks, count, size);
        return false;
    }
    CVariantByteArray grown;
    if (!grown.CreateVector(count)) {
        DV_TRACE_ERROR(MsgResizeFailed, count);
        return false;
    }
    BYTE* to = grown.AccessData();
    const bool copied = to && CopyAt(m_array, 0, to, size, false);
    if (to) grown.UnaccessData();
    if (!copied || !m_array.Attach(grown)) {
        DV_TRACE_ERROR(MsgResizeFailed, count);
        return false;
    }
    return true;
}

bool CVariantArchive::EnsureRoom(ULONGLONG count) {
    if (Room() >= count) return true;
    if (count > 0xFFFFFFFF || m_nPosition + count > 0xFFFFFFFF) {
        DV_TRACE_ERROR(MsgTooLarge, m_nPosition, count);
        return false;
    }
    // Room for the position too: a caller may have cut the array below it.
    const ULONG needed = (ULONG)(m_nPosition + count);
    if (!(GetSize() == 0 ? m_array.CreateVector(needed) : Resize(needed))) {
        DV_TRACE_ERROR(MsgNoRoom, m_nPosition, count);
        return false;
    }
    return true;
}

bool CVariantArchive::WriteBytes(const void* data, DWORD count) {
    if (!data && count) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    if (!EnsureRoom(count) || !CopyAt(m_array, m_nPosition, const_cast<void*>(data), count, true)) return false;
    m_nPosition += count;
    return true;
}

bool CVariantArchive::CreateSubStream(DWORD size, bool store, IByteStream** stream) {
    if (!stream) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    if (store ? !EnsureRoom(size) : Room() < size) {
        DV_TRACE_ERROR(MsgNoWindowRoom, m_nPosition, size);
        return false;
    }
    CExceptionInfo info;
    try {
        CVariantSubStream* window = new CVariantSubStream(&m_array, m_nPosition, size);
        window->AddRef();
        *stream = window;
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException()) return false;
    m_nPosition += size;
    return true;
}

CVariantSubStream::CVariantSubStream(CVariantByteArray* array, ULONGLONG start, ULONGLONG size)
    : CArchiveSubStream(size), m_pArray(array), m_nStart(start) {}

CVariantSubStream::~CVariantSubStream() {}

bool CVariantSubStream::ReadAt(void* buffer, ULONGLONG count) {
    return CopyAt(*m_pArray, m_nStart + m_nPosition, buffer, count, false);
}

bool CVariantSubStream::WriteAt(const void* data, ULONGLONG count) {
    return CopyAt(*m_pArray, m_nStart + m_nPosition, const_cast<void*>(data), count, true);
}

} // namespace dvLib
