/*
 * Reads and writes archive data on a COM IStream, and cuts windows out of that stream as
 * sub-streams. The archive and its windows share one stream and so one seek pointer, which is why
 * each keeps its own position and seeks there before every transfer. Attach must come before any
 * read or write. The archive also tracks the furthest position its items reached, and leaves the
 * stream there when it is destroyed.
 */
#include "dvStreamArchive.h"
#include "dvCatch.h"
#include "dvTraceProvider.h"

DV_SOURCE_UNIT("dvStreamArchive");
// {dfeb0410-1641-4896-8ac4-504d381c3770}
DV_TRACE_UNIT(0xdfeb0410, 0x1641, 0x4896, 0x8a, 0xc4, 0x50, 0x4d, 0x38, 0x1c, 0x37, 0x70);

namespace dvLib {

namespace {
enum : USHORT {
    MsgNoStream = 1,
    MsgNullArgument,
    MsgSeekFailed,
    MsgReadFailed,
    MsgWriteFailed,
    MsgStatFailed,
    MsgSeekBeyondEnd,
    MsgExtendFailed,
    MsgNoWindowRoom,
    MsgRestoreFailed,
    MsgWindowTooLarge,
};

bool SeekTo(IStream* stream, ULONGLONG position) {
    LARGE_INTEGER to;
    to.QuadPart = (LONGLONG)position;
    const HRESULT hr = stream->Seek(to, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) DV_TRACE_ERROR(MsgSeekFailed, position, hr);
    return SUCCEEDED(hr);
}

// Exactly count bytes, or failure: a stream that moves fewer (cut short
// behind the archive's back) must not pass off stale bytes as read. A
// stream may deliver fewer bytes than asked before its end (a pipe, a
// socket): reading goes on until it delivers none.
bool ReadExactly(IStream* stream, void* buffer, ULONG count) {
    ULONG total = 0;
    while (total < count) {
        ULONG done = 0;
        const HRESULT hr = stream->Read(static_cast<BYTE*>(buffer) + total, count - total, &done);
        // A count above what was asked for is refused as well, since adding it would carry total
        // past the end of the buffer.
        if (FAILED(hr) || done == 0 || done > count - total) {
            DV_TRACE_ERROR(MsgReadFailed, count, total + (done <= count - total ? done : 0), hr);
            return false;
        }
        // If 10 bytes are wanted and the first call gives 6, the next asks for 4 at offset 6.
        total += done;
    }
    return true;
}

// Unlike reading, writing is not repeated: a stream that takes fewer bytes than given counts as
// failed.
bool WriteExactly(IStream* stream, const void* data, ULONG count) {
    ULONG done = 0;
    const HRESULT hr = stream->Write(data, count, &done);
    if (FAILED(hr) || done != count) {
        DV_TRACE_ERROR(MsgWriteFailed, count, done, hr);
        return false;
    }
    return true;
}
} // namespace

void CStreamArchive::ReleaseStream() {
    if (IStream* stream = m_pStream) {
        // The member is cleared before Release, so code that runs during the release finds no
        // stream here.
        m_pStream = nullptr;
        stream->Release();
    }
}

bool CStreamArchive::HasStream() {
    if (m_pStream) return true;
    DV_TRACE_ERROR(MsgNoStream);
    return false;
}

bool CStreamArchive::ReadBytes(void* buffer, DWORD count) {
    if (!HasStream() || !SeekTo(m_pStream, m_nPosition) || !ReadExactly(m_pStream, buffer, count)) return false;
    // The position moves only after a full transfer, so a failed one leaves the archive at the
    // start of the same bytes.
    m_nPosition += count;
    return true;
}

bool CStreamArchive::WriteBytes(const void* data, DWORD count) {
    if (!HasStream() || !SeekTo(m_pStream, m_nPosition) || !WriteExactly(m_pStream, data, count)) return false;
    m_nPosition += count;
    return true;
}

bool CStreamArchive::GetPosition(ULONGLONG* position) {
    if (!position) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    if (!HasStream()) return false;
    // Every item starts by asking where it stands, so everything before
    // here belongs to items that are done.
    Reached(m_nPosition);
    *position = m_nPosition;
    return true;
}

// Callers must have checked HasStream first. STATFLAG_NONAME keeps Stat from allocating a name
// that would have to be freed.
bool CStreamArchive::GetStreamSize(ULONGLONG* size) {
    STATSTG stat = {};
    const HRESULT hr = m_pStream->Stat(&stat, STATFLAG_NONAME);
    if (FAILED(hr)) {
        DV_TRACE_ERROR(MsgStatFailed, hr);
        return false;
    }
    *size = stat.cbSize.QuadPart;
    return true;
}

// A position the archive has already been at needs no size: a stream that
// cannot tell its size can still go back to an item's start. Seeking never
// counts as reaching a position; only the items read or written there do.
bool CStreamArchive::SetPosition(ULONGLONG position) {
    if (!HasStream()) return false;
    if (!IsRepositioning() && position != m_nHighWater) Reached(m_nPosition);
    // With the position at 40 and the high-water mark at 100, going to 80 needs no size, but going
    // to 120 does.
    if (position > m_nPosition && position > m_nHighWater) {
        ULONGLONG size;
        if (!GetStreamSize(&size)) return false;
        if (position > size) {
            DV_TRACE_ERROR(MsgSeekBeyondEnd, position, size);
            return false;
        }
    }
    // Only the archive's own position changes here; the stream itself is moved by the next
    // transfer.
    m_nPosition = position;
    return true;
}

CStreamArchive::CStreamArchive(LONG mode) : CArchive(mode), m_pStream(nullptr), m_nPosition(0), m_nHighWater(0) {}

// The stream goes back to its other users just behind the furthest item, wherever a window or a
// step back last left its seek pointer. The seek has to come before the reference is given up.
CStreamArchive::~CStreamArchive() {
    if (m_pStream) {
        Reached(m_nPosition);
        LARGE_INTEGER to;
        to.QuadPart = (LONGLONG)m_nHighWater;
        const HRESULT hr = m_pStream->Seek(to, STREAM_SEEK_SET, nullptr);
        if (FAILED(hr)) DV_TRACE_ERROR(MsgRestoreFailed, m_nHighWater, hr);
    }
    ReleaseStream();
}

bool CStreamArchive::Attach(IStream* stream) {
    if (!stream) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    LARGE_INTEGER none = {};
    ULARGE_INTEGER at = {};
    // Moving by zero from the current place only asks where the stream stands. If that fails, the
    // stream attached before stays in use.
    const HRESULT hr = stream->Seek(none, STREAM_SEEK_CUR, &at);
    if (FAILED(hr)) {
        DV_TRACE_ERROR(MsgSeekFailed, 0ULL, hr);
        return false;
    }
    // Attaching the same stream again takes no second reference, and only restarts the positions
    // from where the stream now stands.
    if (stream != m_pStream) {
        stream->AddRef();
        ReleaseStream();
        m_pStream = stream;
    }
    m_nPosition = m_nHighWater = at.QuadPart;
    SetStartPosition(at.QuadPart);
    return true;
}

bool CStreamArchive::CreateSubStream(DWORD size, bool store, IByteStream** stream) {
    if (!stream) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    ULONGLONG streamSize;
    if (!HasStream() || !GetStreamSize(&streamSize)) return false;
    // The first test keeps the unsigned subtraction from wrapping. At position 90 in a stream of
    // 100 bytes, a window of 20 finds only 10: loading fails, storing extends the stream to 110.
    if (streamSize < m_nPosition || streamSize - m_nPosition < size) {
        if (!store) {
            DV_TRACE_ERROR(MsgNoWindowRoom, m_nPosition, size, streamSize);
            return false;
        }
        // To the window's end and not a byte more.
        ULARGE_INTEGER end;
        end.QuadPart = m_nPosition + size;
        const HRESULT hr = m_pStream->SetSize(end);
        if (FAILED(hr)) {
            DV_TRACE_ERROR(MsgExtendFailed, end.QuadPart, hr);
            return false;
        }
    }
    CExceptionInfo info;
    try {
        CStreamSubStream* window = new CStreamSubStream(m_pStream, m_nPosition, size);
        // This reference belongs to the caller, who must release the window.
        window->AddRef();
        *stream = window;
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException()) return false;
    // The archive steps over the whole window at once, whether or not its bytes have been used
    // yet, so the next item starts behind it.
    m_nPosition += size;
    Reached(m_nPosition);
    return true;
}

CStreamSubStream::CStreamSubStream(IStream* stream, ULONGLONG start, ULONGLONG size)
    : CArchiveSubStream(size), m_pStream(stream), m_nStart(start) {
    // The window holds its own reference to the stream and can therefore outlive the archive that
    // made it.
    if (m_pStream) m_pStream->AddRef();
}

CStreamSubStream::~CStreamSubStream() {
    if (m_pStream) m_pStream->Release();
}

bool CStreamSubStream::SeekToPosition() {
    if (!m_pStream) {
        DV_TRACE_ERROR(MsgNoStream);
        return false;
    }
    // The window's position counts from its own start, so a window starting at 500 with position
    // 20 seeks to 520.
    return SeekTo(m_pStream, m_nStart + m_nPosition);
}

bool CStreamSubStream::ReadAt(void* buffer, ULONGLONG count) {
    // IStream takes 32-bit counts. Without this test the cast below would turn 0x100000001 into 1
    // and report a short read as complete.
    if (count > 0xFFFFFFFF) {
        DV_TRACE_ERROR(MsgWindowTooLarge, count);
        return false;
    }
    return SeekToPosition() && ReadExactly(m_pStream, buffer, (ULONG)count);
}

bool CStreamSubStream::WriteAt(const void* data, ULONGLONG count) {
    if (count > 0xFFFFFFFF) {
        DV_TRACE_ERROR(MsgWindowTooLarge, count);
        return false;
    }
    // As in ReadAt, m_nPosition is used but not advanced here.
    return SeekToPosition() && WriteExactly(m_pStream, data, (ULONG)count);
}

} // namespace dvLib
