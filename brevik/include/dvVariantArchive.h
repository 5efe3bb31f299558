// An archive over a byte array held in a VARIANT (VT_ARRAY|VT_UI1, one
// dimension), to pass a saved object through COM as one value. A loader
// sets the array through GetVariant before reading; a saver takes it after
// writing. The array grows exactly to what is written, and holds at most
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
    CVariantByteArray& GetVariant();
    bool ReadBytes(void* buffer, DWORD count) override;
    bool GetPosition(ULONGLONG* position) override;
    // Up to the array's size, inclusive.
    bool SetPosition(ULONGLONG position) override;
    // Grows a non-empty array to count bytes, keeping its bytes; it never
    // shrinks.
    bool Resize(ULONG count);
    // Makes sure count bytes can be written at the position.
    bool EnsureRoom(ULONGLONG count);
    bool WriteBytes(const void* data, DWORD count) override;
    bool CreateSubStream(DWORD size, bool store, IByteStream** stream) override;

private:
    // The array's size, or 0 when the VARIANT holds no byte array.
    ULONGLONG GetSize() const;
    // Bytes from the position to the end; none when the array was cut
    // below the position.
    ULONGLONG Room() const {
        const ULONGLONG size = GetSize();
        return m_nPosition < size ? size - m_nPosition : 0;
    }

    CVariantByteArray m_array;
    ULONGLONG m_nPosition;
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
