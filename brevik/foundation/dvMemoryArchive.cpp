/*
 * Stores and loads serialized data in one growable memory buffer, with a single position shared by
 * reads, writes and seeks. Transfers check or make room, copy, and only then advance the position,
 * so a refused call leaves it unchanged. CreateSubStream lays a fixed-size window over the next
 * stretch of the buffer and moves the position past it. Windows keep a pointer to the buffer
 * object plus an offset and look up the address at each transfer, because growth may move the
 * data.
 */
#include "dvMemoryArchive.h"
#include "dvCatch.h"
#include "dvCopyBytes.h"
#include "dvTraceProvider.h"
#include <string.h>

DV_SOURCE_UNIT("dvMemoryArchive");
// {adce036f-cbb6-4b0b-baf7-cf77e8c279e4}
DV_TRACE_UNIT(0xadce036f, 0xcbb6, 0x4b0b, 0xba, 0xf7, 0xcf, 0x77, 0xe8, 0xc2, 0x79, 0xe4);

namespace dvLib {

namespace {
enum : USHORT {
    MsgNullArgument = 1,
    MsgReadBeyondEnd,
    MsgSeekBeyondEnd,
    MsgNoRoom,
    MsgTooLarge,
    MsgNoWindowRoom,
    MsgWindowOutside,
};

// Failures of the raw transfers, out of the way of every item's path.
__attribute__((noinline, cold)) bool NullArgument() {
    DV_TRACE_ERROR(MsgNullArgument);
    return false;
}

__attribute__((noinline, cold)) bool ReadBeyondEnd(ULONGLONG position, DWORD count) {
    DV_TRACE_ERROR(MsgReadBeyondEnd, position, count);
    return false;
}
} // namespace

CMemoryArchive::CMemoryArchive(LONG mode) : CArchive(mode), m_nPosition(0), m_bReserve(mode == ModeStore) {}
// Windows are detached while m_buffer still exists, since their m_pBuffer points at it.
CMemoryArchive::~CMemoryArchive() { DetachWindows(); }

bool CMemoryArchive::SeekToBegin() {
    m_nPosition = 0;
    return true;
}

bool CMemoryArchive::SeekToEnd() {
    m_nPosition = m_buffer.GetSize();
    return true;
}

CMemory& CMemoryArchive::GetMemory() { return m_buffer.GetMemory(); }

bool CMemoryArchive::ReadBytes(void* buffer, DWORD count) {
    if (Room() < count || (!buffer && count)) return ReadBeyondEnd(m_nPosition, count);
    detail::CopyBytes(buffer, m_buffer.GetData() + m_nPosition, count);
    m_nPosition += count;
    return true;
}

bool CMemoryArchive::GetPosition(ULONGLONG* position) {
    if (!position) return NullArgument();
    *position = m_nPosition;
    return true;
}

bool CMemoryArchive::SetPosition(ULONGLONG position) {
    if (position == m_nPosition) return true;
    // Standing exactly at the end is allowed: with 100 bytes held, 100 is accepted and 101
    // refused.
    if (position > m_buffer.GetSize()) {
        DV_TRACE_ERROR(MsgSeekBeyondEnd, position, m_buffer.GetSize());
        return false;
    }
    m_nPosition = position;
    return true;
}

bool CMemoryArchive::EnsureRoom(ULONGLONG count) {
    if (Room() >= count) return true;
    // Keeps the sum below from wrapping: at position 16 a count of 2^64 - 16 would add up to 0.
    if (count > ~0ULL - m_nPosition) {
        DV_TRACE_ERROR(MsgTooLarge, m_nPosition, count);
        return false;
    }
    // A long save would otherwise copy the whole buffer at every item.
    if (!m_buffer.Grow(m_nPosition + count, m_bReserve)) {
        DV_TRACE_ERROR(MsgNoRoom, m_nPosition, count);
        return false;
    }
    return true;
}

bool CMemoryArchive::WriteBytes(const void* data, DWORD count) {
    if (!data && count) return NullArgument();
    if (Room() < count && !EnsureRoom(count)) return false;
    // GetData must be read after EnsureRoom, because growing may move the buffer.
    detail::CopyBytes(m_buffer.GetData() + m_nPosition, data, count);
    m_nPosition += count;
    return true;
}

bool CMemoryArchive::CreateSubStream(DWORD size, bool store, IByteStream** stream) {
    if (!stream) return NullArgument();
    // Storing grows the buffer to hold the window; loading needs the bytes to be there already.
    if (store ? !EnsureRoom(size) : Room() < size) {
        DV_TRACE_ERROR(MsgNoWindowRoom, m_nPosition, size);
        return false;
    }
    CMemorySubStream* window = nullptr;
    CExceptionInfo info;
    try {
        window = new CMemorySubStream(&m_buffer, m_nPosition, size);
        window->AddRef();
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException() || !window) return false;
    // The window points into this archive: it must not outlive it usable.
    if (!AdoptWindow(window)) {
        window->Release();
        return false;
    }
    *stream = window;
    // At position 40 a 16-byte window covers 40 to 55, and the next item starts at 56.
    m_nPosition += size;
    return true;
}

DV_IMPLEMENT_ALLOCATORS(CMemoryArchive)

CMemorySubStream::CMemorySubStream(CGrowableMemory* buffer, ULONGLONG start, ULONGLONG size)
    : CArchiveSubStream(size), m_pBuffer(buffer), m_nStart(start) {}

CMemorySubStream::~CMemorySubStream() {}

BYTE* CMemorySubStream::At(ULONGLONG count) const {
    const ULONGLONG offset = m_nStart + m_nPosition;
    const ULONGLONG size = m_pBuffer->GetSize();
    // Testing offset > size first keeps the subtraction from wrapping. With start 40, window
    // position 10 and 56 bytes held, 6 bytes remain, so a count of 8 gives null.
    if (offset > size || size - offset < count) {
        DV_TRACE_ERROR(MsgWindowOutside, offset, count, size);
        return nullptr;
    }
    return m_pBuffer->GetData() + offset;
}

bool CMemorySubStream::ReadAt(void* buffer, ULONGLONG count) {
    BYTE* at = At(count);
    if (at) memcpy(buffer, at, (size_t)count);
    return at != nullptr;
}

bool CMemorySubStream::WriteAt(const void* data, ULONGLONG count) {
    BYTE* at = At(count);
    if (at) memcpy(at, data, (size_t)count);
    return at != nullptr;
}

} // namespace dvLib
