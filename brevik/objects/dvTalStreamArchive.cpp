// The archive over an IByteStream and its sub-object windows.
#include "dvTalStreamArchive.h"
#include "dvCatch.h"
#include "dvTraceProvider.h"

DV_SOURCE_UNIT("dvTalStreamArchive");
// {68266a84-379c-4331-9cc8-70338c5539a0}
DV_TRACE_UNIT(0x68266a84, 0x379c, 0x4331, 0x9c, 0xc8, 0x70, 0x33, 0x8c, 0x55, 0x39, 0xa0);

namespace dvLib {

namespace {
enum : USHORT {
    MsgNoStream = 1,
    MsgNullStream,
    MsgNoStreamPosition,
    MsgPositionFailed,
    MsgReadFailed,
    MsgWriteFailed,
    MsgNoStreamSize,
    MsgBeyondSize,
    MsgLeaveFailed,
    MsgNullArgument,
    MsgStreamShrank,
    MsgNoWindowRoom,
    MsgGrowFailed,
    MsgWindowPositionFailed,
};
} // namespace

DV_IMPLEMENT_ALLOCATORS(CTalStreamArchive)

CTalStreamArchive::CTalStreamArchive(LONG mode)
    : CArchive(mode), m_pStream(nullptr), m_nPosition(0), m_nHighWater(0) {}

CTalStreamArchive::~CTalStreamArchive() {
    if (IByteStream* stream = Detach()) stream->Release();
}

IByteStream* CTalStreamArchive::Detach() {
    IByteStream* stream = m_pStream;
    if (!stream) return nullptr;
    if (m_nPosition > m_nHighWater) m_nHighWater = m_nPosition;
    if (!stream->SetPosition(m_nHighWater)) DV_TRACE_ERROR(MsgLeaveFailed, m_nHighWater);
    m_pStream = nullptr;
    return stream;
}

bool CTalStreamArchive::Attach(IByteStream* stream) {
    if (!stream) {
        DV_TRACE_ERROR(MsgNullStream);
        return false;
    }
    ULONGLONG position = 0;
    if (!stream->GetPosition(&position)) {
        DV_TRACE_ERROR(MsgNoStreamPosition);
        return false;
    }
    m_nPosition = position;
    m_nHighWater = position;
    SetStartPosition(position);
    if (stream != m_pStream) {
        stream->AddRef();
        IByteStream* old = m_pStream;
        m_pStream = stream;
        if (old) old->Release();
    }
    return true;
}

// Windows over the same stream move its position too: every transfer sets it
// first.
bool CTalStreamArchive::PositionStream() {
    if (!m_pStream) {
        DV_TRACE_ERROR(MsgNoStream);
        return false;
    }
    if (!m_pStream->SetPosition(m_nPosition)) {
        DV_TRACE_ERROR(MsgPositionFailed, m_nPosition);
        return false;
    }
    return true;
}

// Only the items done count as reached: every item starts by asking where
// it stands (GetPosition), a caller's seek and letting the stream go take
// the position the last item left, and the base's own moves (back to a
// failed item's start, a peek's probe) count nothing.
void CTalStreamArchive::Advance(ULONGLONG count) { m_nPosition += count; }

bool CTalStreamArchive::ReadBytes(void* buffer, DWORD count) {
    if (!PositionStream()) return false;
    if (!m_pStream->Read(buffer, count)) {
        DV_TRACE_ERROR(MsgReadFailed, m_nPosition, count);
        return false;
    }
    Advance(count);
    return true;
}

bool CTalStreamArchive::WriteBytes(const void* data, DWORD count) {
    if (!PositionStream()) return false;
    if (!m_pStream->Write(data, count)) {
        DV_TRACE_ERROR(MsgWriteFailed, m_nPosition, count);
        return false;
    }
    Advance(count);
    return true;
}

bool CTalStreamArchive::GetPosition(ULONGLONG* position) {
    if (!m_pStream || !position) {
        DV_TRACE_ERROR(MsgNoStream);
        return false;
    }
    if (m_nPosition > m_nHighWater) m_nHighWater = m_nPosition;
    *position = m_nPosition;
    return true;
}

bool CTalStreamArchive::SetPosition(ULONGLONG position) {
    if (!m_pStream) {
        DV_TRACE_ERROR(MsgNoStream);
        return false;
    }
    // Seeking never counts as reaching a position; a caller's seek counts
    // the items done before it.
    if (!IsRepositioning() && position != m_nHighWater && m_nPosition > m_nHighWater) m_nHighWater = m_nPosition;
    // A position the archive has already been at needs no size: a stream
    // that cannot tell its size can still go back to an item's start.
    if (position <= m_nPosition || position <= m_nHighWater) {
        m_nPosition = position;
        return true;
    }
    ULONGLONG size = 0;
    if (!m_pStream->GetSize(&size)) {
        DV_TRACE_ERROR(MsgNoStreamSize);
        return false;
    }
    if (position > size) {
        DV_TRACE_ERROR(MsgBeyondSize, position, size);
        return false;
    }
    m_nPosition = position;
    return true;
}

bool CTalStreamArchive::CreateSubStream(DWORD length, bool grow, IByteStream** stream) {
    if (!stream) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    if (!m_pStream) {
        DV_TRACE_ERROR(MsgNoStream);
        return false;
    }
    ULONGLONG size = 0;
    if (!m_pStream->GetSize(&size)) {
        DV_TRACE_ERROR(MsgNoStreamSize);
        return false;
    }
    // A stream cut below the position since has no bytes there, and
    // "size - position" would wrap into plenty.
    if (m_nPosition > size) {
        DV_TRACE_ERROR(MsgStreamShrank, m_nPosition, size);
        return false;
    }
    if (size - m_nPosition < length) {
        if (!grow) {
            DV_TRACE_ERROR(MsgNoWindowRoom, m_nPosition, length, size);
            return false;
        }
        if (!m_pStream->SetSize(size + length)) {
            DV_TRACE_ERROR(MsgGrowFailed, size, length);
            return false;
        }
    }
    CExceptionInfo info;
    try {
        CTalStreamSubStream* window = new CTalStreamSubStream(m_pStream, m_nPosition, length);
        window->AddRef();
        IByteStream* old = *stream;
        *stream = window;
        if (old) old->Release();
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException()) return false;
    Advance(length);
    return true;
}

// ------------------------------------------------------ CTalStreamSubStream

CTalStreamSubStream::CTalStreamSubStream(IByteStream* parent, ULONGLONG start, ULONGLONG length)
    : CArchiveSubStream(length), m_pParent(parent), m_nStart(start) {
    if (m_pParent) m_pParent->AddRef();
}

CTalStreamSubStream::~CTalStreamSubStream() {
    if (m_pParent) m_pParent->Release();
}

bool CTalStreamSubStream::PositionParent() {
    if (m_pParent && m_pParent->SetPosition(m_nStart + m_nPosition)) return true;
    DV_TRACE_ERROR(MsgWindowPositionFailed, m_nStart, m_nPosition);
    return false;
}

bool CTalStreamSubStream::ReadAt(void* buffer, ULONGLONG count) {
    return PositionParent() && m_pParent->Read(buffer, count);
}

bool CTalStreamSubStream::WriteAt(const void* data, ULONGLONG count) {
    return PositionParent() && m_pParent->Write(data, count);
}

} // namespace dvLib
