// The object layer's archive over any IByteStream: tagged items written and
// read at the archive's own absolute position in the stream, and windows over
// the stream for embedded sub-objects.
//
// It keeps no buffer: every raw transfer positions the stream and moves the
// bytes at once, so the stream holds everything written so far. When the
// archive lets the stream go (destruction or Detach), the stream is left
// just behind the farthest byte the archive reached.
//
// The archive and its windows belong to one thread at a time; the object
// that saves through them holds its own lock meanwhile.
#pragma once
#include "dvArchive.h"

namespace dvLib {

class CTalStreamArchive : public CArchive {
    DV_DECLARE_ALLOCATORS();

public:
    // Moves the stream behind the farthest byte reached and hands it over
    // with the archive's reference; null when none is held. The archive is
    // left without a stream.
    IByteStream* Detach();
    bool ReadBytes(void* buffer, DWORD count) override;
    bool WriteBytes(const void* data, DWORD count) override;
    // The absolute position in the stream; false without a stream.
    bool GetPosition(ULONGLONG* position) override;
    // Up to the stream's size, inclusive.
    bool SetPosition(ULONGLONG position) override;
    // mode: ModeLoad or ModeStore.
    explicit CTalStreamArchive(LONG mode);
    ~CTalStreamArchive() override;
    // Starts at the stream's position, which Reset returns to. Holds its own
    // reference on the stream.
    bool Attach(IByteStream* stream);
    // A window of length bytes at the position, which moves past it. Where
    // fewer bytes are left, grow extends the stream by length and without
    // grow the call fails. What *stream held is released.
    bool CreateSubStream(DWORD length, bool grow, IByteStream** stream) override;

private:
    // The stream at the archive's position, ready for a transfer.
    bool PositionStream();
    // Past count bytes, raising the high-water mark.
    void Advance(ULONGLONG count);

    IByteStream* m_pStream;
    ULONGLONG m_nPosition;
    ULONGLONG m_nHighWater;
};

// A window over a stream, holding its own reference on it: its bytes are the
// stream's from start on.
class CTalStreamSubStream : public CArchiveSubStream {
public:
    CTalStreamSubStream(IByteStream* parent, ULONGLONG start, ULONGLONG length);
    ~CTalStreamSubStream() override;

protected:
    bool ReadAt(void* buffer, ULONGLONG count) override;
    bool WriteAt(const void* data, ULONGLONG count) override;

private:
    // The parent at the window's position, ready for a transfer.
    bool PositionParent();

    IByteStream* m_pParent;
    ULONGLONG m_nStart;
};

} // namespace dvLib
