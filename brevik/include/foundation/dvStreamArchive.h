// An archive over a caller's COM stream, from the stream's position at
// Attach on: Reset returns there, and the archive's destruction leaves the
// stream just behind the furthest byte the archive reached. Every raw
// operation fails while no stream is attached.
#pragma once
#include "dvArchive.h"
#include <objidl.h>

namespace dvLib {

class CStreamArchive : public CArchive {
public:
    // Releases the stream held and holds none.
    void ReleaseStream();
    bool ReadBytes(void* buffer, DWORD count) override;
    bool WriteBytes(const void* data, DWORD count) override;
    bool GetPosition(ULONGLONG* position) override;
    // Up to the stream's size, inclusive.
    bool SetPosition(ULONGLONG position) override;
    explicit CStreamArchive(LONG mode);
    ~CStreamArchive() override;
    // Holds a reference on the stream (the one held already keeps its
    // single reference) and starts at its current position.
    bool Attach(IStream* stream);
    // A store-mode window that does not fit extends the stream to its end.
    bool CreateSubStream(DWORD size, bool store, IByteStream** stream) override;

private:
    CStreamArchive(const CStreamArchive&) = delete;
    CStreamArchive& operator=(const CStreamArchive&) = delete;

    bool HasStream();
    bool GetStreamSize(ULONGLONG* size);
    void Reached(ULONGLONG position) {
        if (position > m_nHighWater) m_nHighWater = position;
    }

    IStream* m_pStream;
    ULONGLONG m_nPosition;
    ULONGLONG m_nHighWater;  // the largest position reached
};

// A window over the stream, with a reference of its own on it.
class CStreamSubStream : public CArchiveSubStream {
public:
    ~CStreamSubStream() override;

protected:
    bool ReadAt(void* buffer, ULONGLONG count) override;
    bool WriteAt(const void* data, ULONGLONG count) override;

public:
    CStreamSubStream(IStream* stream, ULONGLONG start, ULONGLONG size);

private:
    bool SeekToPosition();

    IStream* m_pStream;
    ULONGLONG m_nStart;
};

} // namespace dvLib
