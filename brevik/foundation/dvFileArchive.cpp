#include "dvFileArchive.h"
#include "dvCatch.h"
#include "dvTraceProvider.h"
#include <atomic>
#include <memory>
#include <new>
#include <string.h>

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
// The read-ahead blocks of file archives. The exported archive has no room
// for one, so they live in a process-wide table: a slot is claimed by an
// archive at its first read, near a place its address hashes to, and only
// that archive (one thread at a time) touches it until its destructor lets
// it go. An archive that finds no free slot reads unbuffered.
const DWORD kReadAhead = 64 * 1024;
const size_t kSlots = 256;
const size_t kProbes = 8;

struct CReadAhead {
    std::atomic<const void*> owner;
    const CFile* file;
    std::unique_ptr<BYTE[]> data;
    ULONGLONG start;
    DWORD length;
};

CReadAhead g_readAhead[kSlots];

size_t SlotOf(const void* archive) { return ((size_t)archive >> 4) * 0x9E3779B1u % kSlots; }

CReadAhead* FindReadAhead(const void* archive) {
    const size_t first = SlotOf(archive);
    for (size_t i = 0; i < kProbes; ++i) {
        CReadAhead& slot = g_readAhead[(first + i) % kSlots];
        if (slot.owner.load(std::memory_order_acquire) == archive) return &slot;
    }
    return nullptr;
}

CReadAhead* ClaimReadAhead(const void* archive, const CFile* file) {
    const size_t first = SlotOf(archive);
    for (size_t i = 0; i < kProbes; ++i) {
        CReadAhead& slot = g_readAhead[(first + i) % kSlots];
        const void* none = nullptr;
        if (!slot.owner.compare_exchange_strong(none, archive, std::memory_order_acq_rel)) continue;
        slot.data.reset(new (std::nothrow) BYTE[kReadAhead]);
        if (!slot.data) {
            slot.owner.store(nullptr, std::memory_order_release);
            return nullptr;
        }
        slot.file = file;
        slot.start = 0;
        slot.length = 0;
        return &slot;
    }
    return nullptr;
}

void ReleaseReadAhead(const void* archive) {
    if (CReadAhead* slot = FindReadAhead(archive)) {
        slot->data.reset();
        slot->file = nullptr;
        slot->length = 0;
        slot->owner.store(nullptr, std::memory_order_release);
    }
}

// A write through a window of the archive over file: what the archive read
// ahead may no longer be what the file holds.
void ForgetReadAhead(const CFile* file) {
    for (CReadAhead& slot : g_readAhead)
        if (slot.owner.load(std::memory_order_acquire) && slot.file == file) slot.length = 0;
}

// Up to count bytes at offset; the number read, 0 at the end or on failure.
DWORD ReadUpTo(CFile& file, ULONGLONG offset, void* buffer, DWORD count) {
    OVERLAPPED at = {};
    at.Offset = (DWORD)offset;
    at.OffsetHigh = (DWORD)(offset >> 32);
    DWORD done = 0;
    if (!::ReadFile(file.GetHandle(), buffer, count, &done, &at)) return 0;
    return done;
}
} // namespace

DV_IMPLEMENT_ALLOCATORS(CFileArchive)

CFileArchive::CFileArchive(LONG mode) : CArchive(mode), m_nPosition(0), m_nHighWater(0) {}

CFileArchive::~CFileArchive() {
    DetachWindows();
    ReleaseReadAhead(this);
    Reached(m_nPosition);
    if (m_file.IsValid() && !m_file.SetPosition(m_nHighWater))
        DV_TRACE_ERROR(MsgRestoreFailed, m_nHighWater, m_file.GetLastError());
}

CFile& CFileArchive::GetFile() { return m_file; }

// Small reads come from a block read ahead, so that a run of small items
// costs one system call a block; positions stay the archive's own, so
// windows and mixed reads and writes see the bytes where they are.
bool CFileArchive::ReadBytes(void* buffer, DWORD count) {
    if (count < kReadAhead) {
        CReadAhead* ahead = FindReadAhead(this);
        if (!ahead && m_file.IsValid()) ahead = ClaimReadAhead(this, &m_file);
        if (ahead) {
            if (m_nPosition < ahead->start || m_nPosition - ahead->start + count > ahead->length) {
                ahead->length = 0;
                ahead->start = m_nPosition;
                ahead->length = ReadUpTo(m_file, m_nPosition, ahead->data.get(), kReadAhead);
            }
            if (m_nPosition >= ahead->start && m_nPosition - ahead->start + count <= ahead->length) {
                memcpy(buffer, ahead->data.get() + (m_nPosition - ahead->start), count);
                m_nPosition += count;
                return true;
            }
            DV_TRACE_ERROR(MsgReadFailed, m_nPosition, count, m_file.GetLastError());
            return false;
        }
    }
    if (!m_file.ReadAt(m_nPosition, buffer, count)) {
        DV_TRACE_ERROR(MsgReadFailed, m_nPosition, count, m_file.GetLastError());
        return false;
    }
    m_nPosition += count;
    return true;
}

bool CFileArchive::WriteBytes(const void* data, DWORD count) {
    if (CReadAhead* ahead = FindReadAhead(this)) ahead->length = 0;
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
    if (!IsRepositioning()) {
        if (position != m_nHighWater) Reached(m_nPosition);
        // A caller's move reads afresh: the file may since have been opened
        // anew through GetFile or written by another archive.
        if (CReadAhead* ahead = FindReadAhead(this)) ahead->length = 0;
    }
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
    ForgetReadAhead(m_pFile);
    return m_pFile->WriteAt(m_nStart + m_nPosition, data, (DWORD)count) != FALSE;
}

} // namespace dvLib
