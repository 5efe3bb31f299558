// An archive over a byte array held in a VARIANT (VT_ARRAY|VT_UI1, one
// dimension), to pass a saved object through COM as one value. A loader
// sets the array through GetVariant before reading; a saver takes it after
// writing. While it saves, the archive grows an array of its own with a
// reserve, so that a run of small writes costs linear time; GetVariant hands
// it out cut to exactly what was written. The array holds at most
// 4,294,967,295 bytes.
#pragma once
#include "dvArchive.h"
#include "dvVariantArray.h"

namespace dvLib {

class CVariantArchive : public CArchive {
    DV_DECLARE_ALLOCATORS();

public:
    explicit CVariantArchive(LONG mode);
    ~CVariantArchive() override;
    bool SeekToBegin();
    // To the array's size.
    bool SeekToEnd();
    // The array, first cut to the bytes written. The caller may change or
    // replace it; its own size counts from then on.
    CVariantByteArray& GetVariant();
    bool ReadBytes(void* buffer, DWORD count) override;
    bool GetPosition(ULONGLONG* position) override;
    // Up to the array's size, inclusive.
    bool SetPosition(ULONGLONG position) override;
    // Grows a non-empty array to exactly count bytes, keeping its bytes; it
    // never shrinks.
    bool Resize(ULONG count);
    // Makes sure count bytes can be written at the position.
    bool EnsureRoom(ULONGLONG count);
    bool WriteBytes(const void* data, DWORD count) override;
    bool CreateSubStream(DWORD size, bool store, IByteStream** stream) override;

private:
    // The content: while the archive grows an array of its own, the bytes
    // written or reserved; else the array's size, or 0 when the VARIANT
    // holds no byte array.
    ULONGLONG GetSize() const;
    // Makes an array of its own of at least needed bytes (more, with a
    // reserve), holding the content so far.
    bool Grow(ULONG needed);
    // Whether the archive is growing an array of its own, still held.
    bool Tracking() const;
    // Back to taking the array's own size as the content.
    void Untrack();
    // Bytes from the position to the end; none when the array was cut
    // below the position.
    ULONGLONG Room() const {
        const ULONGLONG size = GetSize();
        return m_nPosition < size ? size - m_nPosition : 0;
    }

    CVariantByteArray m_array;
    ULONGLONG m_nPosition;
    // While the archive grows an array of its own (until it is handed out):
    // its data, its size and how much of it is content. m_pData is null
    // otherwise.
    BYTE* m_pData;
    ULONG m_nCapacity;
    ULONG m_nContent;
};

// A window over the archive's array, which finds the array anew at every
// access, so that the archive may replace it meanwhile.
class CVariantSubStream : public CArchiveSubStream {
public:
    CVariantSubStream(CVariantByteArray* array, ULONGLONG start, ULONGLONG size);
    ~CVariantSubStream() override;

protected:
    bool ReadAt(void* buffer, ULONGLONG count) override;
    bool WriteAt(const void* data, ULONGLONG count) override;

private:
    CVariantByteArray* m_pArray;
    ULONGLONG m_nStart;
};

} // namespace dvLib
