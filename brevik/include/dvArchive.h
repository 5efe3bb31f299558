// The library's one persistence format: a flat sequence of tagged items.
//
// Each item is a one-byte tag, a four-byte little-endian length for the
// variable tags (7, 8, 9, 11), then the payload. There is no header, count or
// end marker: a reader reads the items back in the order they were written.
// A class that saves itself writes its format version first, as a long.
//
// CArchive owns the item format, the byte count and the load/store
// discipline; a derived kind supplies where the bytes go through four raw
// operations (and, for embedded sub-objects, a window factory). A failed item
// leaves the position at the item's start and the byte count unchanged, so
// the caller may retry with another tag or a larger buffer.
#pragma once
#include "dvBase.h"
#include "dvByteStream.h"
#include "dvMemory.h"
#include <atl.h>

namespace dvLib {

class CArchive {
public:
    // Thrown by the insertion and extraction operators when the item fails.
    class CArchiveException {
    public:
        CArchiveException();
        CArchiveException(const CArchiveException& other);
        virtual ~CArchiveException();
    };

    enum : LONG {
        ModeLoad = 1,
        ModeStore = 2,
    };

    enum : BYTE {
        TagByte = 1,
        TagWord = 2,
        TagDword = 3,
        TagUlonglong = 4,
        TagDouble = 5,
        TagLong = 6,
        TagStringA = 7,    // the characters and their NUL
        TagStringW = 8,    // UTF-16LE units and their NUL unit
        TagBlob = 9,       // raw bytes; also the header of an embedded sub-object
        TagBool = 10,
        TagVariant = 11,
        TagChar = 12,
        TagShort = 13,
        TagLonglong = 14,
        TagGuid = 15,
        TagSystemTime = 16,
    };

    explicit CArchive(LONG mode);
    virtual ~CArchive();

    // Opens a window of size bytes at the position and moves past it. The
    // base has no store to open one on and refuses.
    virtual bool CreateSubStream(DWORD size, bool store, IByteStream** stream);
    // The raw operations of a kind: exactly count bytes or failure.
    virtual bool ReadBytes(void* buffer, DWORD count) = 0;
    virtual bool WriteBytes(const void* data, DWORD count) = 0;
    virtual bool GetPosition(ULONGLONG* position) = 0;
    virtual bool SetPosition(ULONGLONG position) = 0;

    // Back to where the first item was read or written (0 when none was),
    // and the count starts again.
    bool Reset();
    // Bytes of complete items, headers included.
    ULONGLONG GetByteCount() const;
    LONG GetMode() const;
    static bool IsFixedSizeTag(BYTE tag);
    // The payload width of a fixed-size tag; 0 for any other.
    static DWORD GetFixedSize(BYTE tag);

    // The next item without consuming it, or with skip set, consumed. When
    // nothing follows the item, skip leaves it in place and sets endReached.
    bool PeekItem(bool skip, DWORD* tag, DWORD* size, BOOL* endReached);
    bool GetNextItemSize(DWORD* size);
    bool GetNextItemTag(DWORD* tag);
    // Reads one item of the tag into the buffer. storedLength receives the
    // item's length even when it is above the capacity, so that a caller
    // learns the size it needs. A null buffer has no capacity.
    bool ReadItem(BYTE tag, void* buffer, ULONGLONG capacity, DWORD* storedLength);
    bool ReadItem(BYTE tag, void* buffer, ULONGLONG capacity);
    // A fixed-size tag takes exactly its width; null data needs a length of 0.
    bool WriteItem(BYTE tag, const void* data, DWORD length);

    bool Write(bool value);
    bool Write(char value);
    bool Write(BYTE value);
    bool Write(short value);
    bool Write(WORD value);
    bool Write(long value);
    bool Write(DWORD value);
    bool Write(UINT value);
    bool Write(LONGLONG value);
    bool Write(ULONGLONG value);
    bool Write(double value);
    bool Write(const GUID& value);
    bool Write(const SYSTEMTIME& value);
    // A null string is written as the empty one.
    bool Write(const char* text);
    bool Write(const CStringA& text);
    bool Write(const wchar_t* text);
    bool Write(const CStringW& text);
    bool Write(const void* data, DWORD length);
    bool Write(const CMemory& memory);

    // Throw CArchiveException when the item fails.
    CArchive& operator<<(bool value);
    CArchive& operator<<(char value);
    CArchive& operator<<(BYTE value);
    CArchive& operator<<(short value);
    CArchive& operator<<(WORD value);
    CArchive& operator<<(long value);
    CArchive& operator<<(DWORD value);
    CArchive& operator<<(UINT value);
    CArchive& operator<<(LONGLONG value);
    CArchive& operator<<(ULONGLONG value);
    CArchive& operator<<(double value);
    CArchive& operator<<(const GUID& value);
    CArchive& operator<<(const SYSTEMTIME& value);
    CArchive& operator<<(const char* text);
    CArchive& operator<<(const CStringA& text);
    CArchive& operator<<(const wchar_t* text);
    CArchive& operator<<(const CStringW& text);
    CArchive& operator<<(const CMemory& memory);

    // Any non-zero byte reads as true.
    bool Read(bool& value);
    bool Read(char& value);
    bool Read(BYTE& value);
    bool Read(short& value);
    bool Read(WORD& value);
    bool Read(long& value);
    bool Read(DWORD& value);
    bool Read(UINT& value);
    bool Read(LONGLONG& value);
    bool Read(ULONGLONG& value);
    bool Read(double& value);
    bool Read(GUID& value);
    bool Read(SYSTEMTIME& value);
    // Blob (tag 9), ANSI (tag 7) and wide (tag 8) items into a caller's
    // buffer; capacities are in bytes.
    bool Read(void* buffer, DWORD capacity, DWORD* storedLength);
    bool Read(void* buffer, DWORD capacity);
    bool Read(char* buffer, DWORD capacity, DWORD* storedLength);
    bool Read(char* buffer, DWORD capacity);
    bool Read(wchar_t* buffer, DWORD capacity, DWORD* storedLength);
    bool Read(wchar_t* buffer, DWORD capacity);
    // A new block of exactly the item's size.
    bool Read(CMemory& memory);

    // Throw CArchiveException when the item fails.
    CArchive& operator>>(bool& value);
    CArchive& operator>>(char& value);
    CArchive& operator>>(BYTE& value);
    CArchive& operator>>(short& value);
    CArchive& operator>>(WORD& value);
    CArchive& operator>>(long& value);
    CArchive& operator>>(DWORD& value);
    CArchive& operator>>(UINT& value);
    CArchive& operator>>(LONGLONG& value);
    CArchive& operator>>(ULONGLONG& value);
    CArchive& operator>>(double& value);
    CArchive& operator>>(GUID& value);
    CArchive& operator>>(SYSTEMTIME& value);
    CArchive& operator>>(CMemory& memory);

    // The text before the first NUL of the item.
    bool Read(CStringA& text);
    bool Read(CStringW& text);
    CArchive& operator>>(CStringA& text);
    CArchive& operator>>(CStringW& text);

protected:
    // For a kind that starts on a store already positioned (a stream
    // attached mid-way): Reset goes back there.
    void SetStartPosition(ULONGLONG position) {
        m_nStartPosition = position;
        m_bStartRecorded = true;
    }

private:
    CArchive(const CArchive&) = delete;
    CArchive& operator=(const CArchive&) = delete;

    void RecordStart(ULONGLONG position);
    // The start of every item: the mode it needs, the position it starts
    // at, recorded as the archive's start if it is the first.
    bool BeginItem(LONG mode, ULONGLONG* start);
    // Moves back to an item's start after a failure; answers false, the
    // failed item's result.
    bool Rewind(ULONGLONG position);
    // For a length read from the archive that is too large to allocate on
    // trust: whether that many bytes follow position.
    bool HasBytesAfter(ULONGLONG position, ULONGLONG length);
    template <typename T> bool WriteValue(BYTE tag, const T& value);
    template <typename T> bool ReadValue(BYTE tag, T& value);
    // The size of the next item, checked against what the archive holds
    // when it is too large to allocate on trust.
    bool GetTrustedItemSize(DWORD* size);

    ULONGLONG m_nByteCount;
    bool m_bStartRecorded;
    ULONGLONG m_nStartPosition;
    LONG m_nMode;
};

} // namespace dvLib
