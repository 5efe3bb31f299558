#include "dvCircularBuffer.h"
#include "dvTraceProvider.h"
#include <string.h>

// {fbd6807d-4ac2-4e94-92c2-cf5ea871b893}
DV_TRACE_UNIT(0xfbd6807d, 0x4ac2, 0x4e94, 0x92, 0xc2, 0xcf, 0x5e, 0xa8, 0x71, 0xb8, 0x93);

namespace dvLib {

namespace {

enum : USHORT {
    MsgAllocateFailed = 10,
    MsgNoStorage = 11,
    MsgNoRoom = 12,
    MsgNotHeld = 13,
    MsgNullBuffer = 14,
    MsgPieceTooLong = 15,
    MsgReadFileFailed = 16,
    MsgWriteFileFailed = 17,
};

// The ring's bytes from a position on, as at most two pieces: up to the end
// of the storage, then from its start.
struct Pieces {
    Pieces(BYTE* at, BYTE* begin, BYTE* end, ULONGLONG n) {
        const ULONGLONG tail = (ULONGLONG)(end - at);
        first = n > tail ? tail : n;
        rest = n - first;
        next = rest ? begin + rest : at + first;
    }
    // A handle moves each piece in one call, whose count is 32 bits wide.
    bool FitOneCall() const { return first <= MAXDWORD && rest <= MAXDWORD; }

    ULONGLONG first;
    ULONGLONG rest;
    BYTE* next; // the position after the n bytes
};

// One ReadFile or WriteFile that must move the whole piece; a short one
// leaves ERROR_HANDLE_EOF, as the library's files do.
template <class Io, class Bytes> bool MovePiece(Io io, HANDLE file, Bytes at, ULONGLONG count, USHORT failure) {
    if (!count) return true;
    DWORD moved = 0;
    if (!io(file, at, (DWORD)count, &moved, nullptr)) {
        DV_TRACE_ERROR(failure, (ULONG)::GetLastError(), count);
        return false;
    }
    if (moved == count) return true;
    ::SetLastError(ERROR_HANDLE_EOF);
    DV_TRACE_ERROR(failure, (ULONG)ERROR_HANDLE_EOF, count);
    return false;
}

bool ReadPiece(HANDLE file, BYTE* to, ULONGLONG count) { return MovePiece(::ReadFile, file, to, count, MsgReadFileFailed); }

bool WritePiece(HANDLE file, const BYTE* from, ULONGLONG count) {
    return MovePiece(::WriteFile, file, from, count, MsgWriteFileFailed);
}

} // namespace

DV_IMPLEMENT_ALLOCATORS(CCircularBuffer)

CCircularBuffer::CCircularBuffer()
    : m_pBegin(nullptr), m_pEnd(nullptr), m_pRead(nullptr), m_pWrite(nullptr), m_nUsed(0) {}

CCircularBuffer::~CCircularBuffer() {}

void CCircularBuffer::Reset() {
    m_pBegin = m_pEnd = m_pRead = m_pWrite = nullptr;
    m_nUsed = 0;
}

BOOL CCircularBuffer::Allocate(LONG mode, ULONGLONG size) {
    CScopedLock lock(&m_lock, INFINITE, FALSE);
    m_storage.Free();
    Reset();
    if (!m_storage.Allocate(mode, size)) {
        DV_TRACE_ERROR(MsgAllocateFailed, mode, size);
        return FALSE;
    }
    m_pBegin = m_pRead = m_pWrite = m_storage.GetData();
    m_pEnd = m_pBegin + m_storage.GetSize();
    return TRUE;
}

void CCircularBuffer::Free() {
    CScopedLock lock(&m_lock, INFINITE, FALSE);
    m_storage.Free();
    Reset();
}

void CCircularBuffer::Clear() {
    CScopedLock lock(&m_lock, INFINITE, FALSE);
    m_pRead = m_pWrite = m_pBegin;
    m_nUsed = 0;
}

ULONGLONG CCircularBuffer::GetUsed() {
    CScopedLock lock(&m_lock, INFINITE, FALSE);
    return m_nUsed;
}

ULONGLONG CCircularBuffer::GetCapacity() {
    CScopedLock lock(&m_lock, INFINITE, FALSE);
    return (ULONGLONG)(m_pEnd - m_pBegin);
}

BOOL CCircularBuffer::WriteUnlocked(const void* data, HANDLE file, ULONGLONG n) {
    if (!m_pBegin) {
        DV_TRACE_ERROR(MsgNoStorage);
        return FALSE;
    }
    // Compared as the room left: used + n would wrap for a huge n.
    if (n > (ULONGLONG)(m_pEnd - m_pBegin) - m_nUsed) {
        DV_TRACE_ERROR(MsgNoRoom, n, m_nUsed);
        return FALSE;
    }
    const Pieces pieces(m_pWrite, m_pBegin, m_pEnd, n);
    if (data) {
        memcpy(m_pWrite, data, (size_t)pieces.first);
        memcpy(m_pBegin, static_cast<const BYTE*>(data) + pieces.first, (size_t)pieces.rest);
    } else {
        if (!pieces.FitOneCall()) {
            DV_TRACE_ERROR(MsgPieceTooLong, n);
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (!ReadPiece(file, m_pWrite, pieces.first) || !ReadPiece(file, m_pBegin, pieces.rest)) return FALSE;
    }
    m_pWrite = pieces.next;
    m_nUsed += n;
    return TRUE;
}

BOOL CCircularBuffer::ReadUnlocked(void* buffer, HANDLE file, ULONGLONG n, BOOL consume) {
    if (!m_pBegin) {
        DV_TRACE_ERROR(MsgNoStorage);
        return FALSE;
    }
    if (n > m_nUsed) {
        DV_TRACE_ERROR(MsgNotHeld, n, m_nUsed);
        return FALSE;
    }
    const Pieces pieces(m_pRead, m_pBegin, m_pEnd, n);
    if (buffer) {
        memcpy(buffer, m_pRead, (size_t)pieces.first);
        memcpy(static_cast<BYTE*>(buffer) + pieces.first, m_pBegin, (size_t)pieces.rest);
    } else {
        if (!pieces.FitOneCall()) {
            DV_TRACE_ERROR(MsgPieceTooLong, n);
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (!WritePiece(file, m_pRead, pieces.first) || !WritePiece(file, m_pBegin, pieces.rest)) return FALSE;
    }
    if (consume) {
        m_pRead = pieces.next;
        m_nUsed -= n;
    }
    return TRUE;
}

BOOL CCircularBuffer::Write(const void* data, ULONGLONG n) {
    if (!data && n) {
        DV_TRACE_ERROR(MsgNullBuffer, n);
        return FALSE;
    }
    CScopedLock lock(&m_lock, INFINITE, FALSE);
    return WriteUnlocked(data, nullptr, n);
}

BOOL CCircularBuffer::WriteFromFile(HANDLE file, ULONGLONG n) {
    CScopedLock lock(&m_lock, INFINITE, FALSE);
    return WriteUnlocked(nullptr, file, n);
}

BOOL CCircularBuffer::Read(void* buffer, ULONGLONG n) {
    if (!buffer && n) {
        DV_TRACE_ERROR(MsgNullBuffer, n);
        return FALSE;
    }
    CScopedLock lock(&m_lock, INFINITE, FALSE);
    return ReadUnlocked(buffer, nullptr, n, TRUE);
}

BOOL CCircularBuffer::ReadToFile(HANDLE file, ULONGLONG n) {
    CScopedLock lock(&m_lock, INFINITE, FALSE);
    return ReadUnlocked(nullptr, file, n, TRUE);
}

BOOL CCircularBuffer::Peek(void* buffer, ULONGLONG n) {
    if (!buffer && n) {
        DV_TRACE_ERROR(MsgNullBuffer, n);
        return FALSE;
    }
    CScopedLock lock(&m_lock, INFINITE, FALSE);
    return ReadUnlocked(buffer, nullptr, n, FALSE);
}

} // namespace dvLib
