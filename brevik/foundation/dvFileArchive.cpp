#include "dvFileArchive.h"
#include "dvCatch.h"
#include "dvTraceProvider.h"

DV_SOURCE_UNIT("dvFileArchive");
// {12ec16c8-bc66-4f4a-96f9-0802565a9110}
DV_TRACE_UNIT(0x12ec16c8, 0xbc66, 0x4f4a, 0x96, 0xf9, 0x08, 0x02, 0x56, 0x5a, 0x91, 0x10);

namespace dvLib {

namespace {
enum : USHORT {
    MsgNullArgument = 1,
    MsgReadFailed,
    MsgWriteFailed,
    MsgSizeFailed,
    MsgSeekBeyondEnd,
    MsgExtendFailed,
    MsgNoWindowRoom,
    MsgRestoreFailed,
    MsgWindowTooLarge,
};
} // namespace

DV_IMPLEMENT_ALLOCATORS(CFileArchive)

CFileArchive::CFileArchive(LONG mode) : CArchive(mode), m_nPosition(0), m_nHighWater(0) {}

CFileArchive::~CFileArchive() {
    DetachWindows();
    Reached(m_nPosition);
    if (m_file.IsValid() && !m_file.SetPosition(m_nHighWater))
        DV_TRACE_ERROR(MsgRestoreFailed, m_nHighWater, m_file.GetLastError());
}

CFile& CFileArchive::GetFile() { return m_file; }

bool CFileArchive::ReadBytes(void* buffer, DWORD count) {
    if (!m_file.ReadAt(m_nPosition, buffer, count)) {
        DV_TRACE_ERROR(MsgReadFailed, m_nPosition, count, m_file.GetLastError());
        return false;
    }
    m_nPosition += count;
    return true;
}

bool CFileArchive::WriteBytes(const void* data, DWORD count) {
    if (!m_file.WriteAt(m_nPosition, data, count)) {
        DV_TRACE_ERROR(MsgWriteFailed, m_nPosition, count, m_file.GetLastError());
        return false;
    }
    m_nPosition += count;
    return true;
}

bool CFileArchive::GetPosition(ULONGLONG* position) {
    if (!position) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    // Every item starts by asking where it stands, so everything before
    // here belongs to items that are done.
    Reached(m_nPosition);
    *position = m_nPosition;
    return true;
}

// Seeking never counts as reaching a position; only the items read or
// written there do.
bool CFileArchive::SetPosition(ULONGLONG position) {
    if (!IsRepositioning() && position != m_nHighWater) Reached(m_nPosition);
    if (position == m_nPosition) return true;
    ULONGLONG size;
    if (!m_file.GetSize(size)) {
        DV_TRACE_ERROR(MsgSizeFailed, m_file.GetLastError());
        return false;
    }
    if (position > size) {
        DV_TRACE_ERROR(MsgSeekBeyondEnd, position, size);
        return false;
    }
    m_nPosition = position;
    return true;
}

bool CFileArchive::CreateSubStream(DWORD size, bool store, IByteStream** stream) {
    if (!stream) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    ULONGLONG fileSize;
    if (!m_file.GetSize(fileSize)) {
        DV_TRACE_ERROR(MsgSizeFailed, m_file.GetLastError());
        return false;
    }
    if (fileSize < m_nPosition || fileSize - m_nPosition < size) {
        if (!store) {
            DV_TRACE_ERROR(MsgNoWindowRoom, m_nPosition, size, fileSize);
            return false;
        }
        // To the window's end: more would leave bytes after it that no item
        // accounts for.
        if (!m_file.SetLength(m_nPosition + size)) {
            DV_TRACE_ERROR(MsgExtendFailed, m_nPosition + size, m_file.GetLastError());
            return false;
        }
    }
    CFileSubStream* window = nullptr;
    CExceptionInfo info;
    try {
        window = new CFileSubStream(&m_file, m_nPosition, size);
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
    m_nPosition += size;
    Reached(m_nPosition);
    return true;
}

CFileSubStream::CFileSubStream(CFile* file, ULONGLONG start, ULONGLONG size)
    : CArchiveSubStream(size), m_pFile(file), m_nStart(start) {}

CFileSubStream::~CFileSubStream() {}

// A window is at most 4 GiB - 1 long, so a count fits a single transfer.
bool CFileSubStream::ReadAt(void* buffer, ULONGLONG count) {
    if (count > 0xFFFFFFFF) {
        DV_TRACE_ERROR(MsgWindowTooLarge, count);
        return false;
    }
    return m_pFile->ReadAt(m_nStart + m_nPosition, buffer, (DWORD)count) != FALSE;
}

bool CFileSubStream::WriteAt(const void* data, ULONGLONG count) {
    if (count > 0xFFFFFFFF) {
        DV_TRACE_ERROR(MsgWindowTooLarge, count);
        return false;
    }
    return m_pFile->WriteAt(m_nStart + m_nPosition, data, (DWORD)count) != FALSE;
}

} // namespace dvLib
