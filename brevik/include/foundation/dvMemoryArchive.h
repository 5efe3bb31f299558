// An archive over a memory buffer. A loader fills the buffer through
// GetMemory before reading; a saver takes it after writing, and the content
// is the archive's byte count of bytes from the start.
#pragma once
#include "dvArchive.h"
#include "dvGrowableMemory.h"

namespace dvLib {

class CMemoryArchive : public CArchive {
public:
    explicit CMemoryArchive(LONG mode);
    ~CMemoryArchive() override;
    bool SeekToBegin();
    // To the buffer's size.
    bool SeekToEnd();
    // The buffer, exactly as large as the largest position written or
    // reserved (a store-mode archive grows it with a reserve, cut off here).
    // The caller may change or replace it; its own size counts from then on.
    CMemory& GetMemory();
    bool ReadBytes(void* buffer, DWORD count) override;
    bool GetPosition(ULONGLONG* position) override;
    // Up to the buffer's size, inclusive.
    bool SetPosition(ULONGLONG position) override;
    // Makes sure count bytes can be written at the position.
    bool EnsureRoom(ULONGLONG count);
    bool WriteBytes(const void* data, DWORD count) override;
    bool CreateSubStream(DWORD size, bool store, IByteStream** stream) override;
    DV_DECLARE_ALLOCATORS();

private:
    // Bytes from the position to the end of the buffer; none when a caller
    // cut the buffer below the position.
    ULONGLONG Room() const {
        const ULONGLONG size = m_buffer.GetSize();
        return m_nPosition < size ? size - m_nPosition : 0;
    }

    CGrowableMemory m_buffer;
    ULONGLONG m_nPosition;
    // Saving grows the buffer with a reserve; loading never needs one.
    bool m_bReserve;
};

// A window over the archive's buffer, which finds the buffer's bytes anew at
// every access, so that the archive may grow it meanwhile.
class CMemorySubStream : public CArchiveSubStream {
public:
    CMemorySubStream(CGrowableMemory* buffer, ULONGLONG start, ULONGLONG size);
    ~CMemorySubStream() override;

protected:
    bool ReadAt(void* buffer, ULONGLONG count) override;
    bool WriteAt(const void* data, ULONGLONG count) override;

private:
    // Where the window's next count bytes are, or null when the buffer no
    // longer holds them.
    BYTE* At(ULONGLONG count) const;

    CGrowableMemory* m_pBuffer;
    ULONGLONG m_nStart;
};

} // namespace dvLib
