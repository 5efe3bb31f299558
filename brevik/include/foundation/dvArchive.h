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
//
// Tag 11 holds a VARIANT: its VT, then a body by VT (scalars, BSTRs, byte
// arrays, arrays of VARIANT, objects that save themselves to a stream).
// Tag 9 doubles as the header of an embedded sub-object, which saves or
// loads itself through a window (CArchiveSubStream) of exactly the size the
// header announces.
#pragma once
#include "dvBase.h"
#include "dvByteStream.h"
#include "dvMemory.h"
#include <atl.h>
#include <oleauto.h>

namespace dvLib {

class CArchiveSubStream;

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

    // VARIANT items. Arrays nest at most this deep: a deeper one is refused
    // when written and fails when read.
    enum : int { MaxArrayNesting = 64 };
    // A refused value writes nothing and leaves the position; a failed read
    // leaves the position at the item and the VARIANT holding what was read
    // so far, for the caller to clear.
    bool Write(const VARIANT& value);
    bool Read(VARIANT& value);
    CArchive& operator<<(const VARIANT& value);
    CArchive& operator>>(VARIANT& value);
    // Whether Write takes the value: no VT_BYREF or VT_VECTOR, the scalar
    // types of the format, BSTRs, objects that answer IPersistStream, and
    // one-dimensional zero-based arrays of bytes or of values it takes.
    static bool CanSerialize(const VARIANT& value);

    // The VT and body of a VARIANT without tag or length, and their parts by
    // kind; every byte read or written is added to counter.
    bool WriteVariantPayload(const VARIANT& value, DWORD& counter);
    bool ReadVariantPayload(VARIANT& value, DWORD& counter);
    bool WriteByteArrayPayload(const VARIANT& value, DWORD& counter);
    bool ReadByteArrayPayload(VARIANT& value, DWORD& counter);
    bool WriteBstrPayload(BSTR text, DWORD& counter);
    bool ReadBstrPayload(VARIANT& value, DWORD& counter);
    // The object as OleSaveToStream writes it (class id, then its data).
    bool WriteObjectPayload(IUnknown* object, DWORD& counter);
    // vt is VT_DISPATCH or VT_UNKNOWN: the interface the object is asked for.
    bool ReadObjectPayload(VARIANT& value, VARTYPE vt, DWORD& counter);
    bool WriteVariantArrayPayload(const VARIANT& value, DWORD& counter);
    bool ReadVariantArrayPayload(VARIANT& value, DWORD& counter);

    // A tag-9 header of size bytes, then a window over the size bytes after
    // it, which the caller saves an object into. On success *stream holds
    // the window with one reference for the caller to release; it is
    // overwritten, not released, and null on failure.
    bool WriteSubStream(DWORD size, IByteStream** stream);
    // A window over the sub-object whose tag-9 header stands here.
    bool ReadSubStream(IByteStream** stream);

protected:
    // A window the kind made over its own store, handed over as made: it is
    // detached when the archive goes. False (the window is to be released)
    // when it could not be recorded.
    bool AdoptWindow(CArchiveSubStream* window);
    // Every window adopted so far fails each call from now on; a kind whose
    // windows point into it calls this first thing in its destructor.
    void DetachWindows();

    // Whether the current SetPosition is the base's own: a return to a
    // failed item's start or a peek's probe, which a kind that keeps the
    // furthest position reached must not count. Any other move (a caller's
    // seek, Reset) first counts the position it leaves, unless it returns
    // to the furthest position counted: that is a caller taking back what
    // it did since the last item began.
    bool IsRepositioning() const { return m_bRepositioning; }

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
    // SetPosition as the base's own move (see IsRepositioning).
    bool Reposition(ULONGLONG position);
    template <typename T> bool WriteValue(BYTE tag, const T& value);
    template <typename T> bool ReadValue(BYTE tag, T& value);
    // A variable item of the tag into a buffer that make(length) sizes for
    // it (null: failure); a length too large to allocate on trust gets its
    // buffer only once its bytes have arrived.
    template <typename Make> bool ReadSizedItem(BYTE tag, Make make);

    // What the arrays of one top-level VARIANT read have been given on
    // trust: the element slots allocated ahead of their bytes, over every
    // open level.
    struct ArrayBudget;

    // The VARIANT payloads, depth arrays down.
    static bool CanSerialize(const VARIANT& value, int depth);
    bool WritePayload(const VARIANT& value, DWORD& counter, int depth);
    bool ReadPayload(VARIANT& value, DWORD& counter, int depth, ArrayBudget& budget);
    bool WriteArrayPayload(const VARIANT& value, DWORD& counter, int depth);
    bool ReadArrayPayload(VARIANT& value, DWORD& counter, int depth, ArrayBudget& budget);
    // Raw transfers that add to a payload counter; false when it would
    // overflow.
    bool WriteCounted(const void* data, DWORD count, DWORD& counter);
    bool ReadCounted(void* buffer, DWORD count, DWORD& counter);
    // The tag-9 header and the kind's window, for both directions.
    bool OpenSubStream(bool store, DWORD size, IByteStream** stream);

    ULONGLONG m_nByteCount;
    bool m_bStartRecorded;
    // Set while the base moves the position for its own ends (back to a
    // failed item's start, a peek's probe): such a move reaches nothing. It
    // lies in what was padding, so the layout is unchanged.
    bool m_bRepositioning;
    ULONGLONG m_nStartPosition;
    LONG m_nMode;
};

// A window of fixed size over the bytes of an embedded sub-object, through
// which the object saves or loads itself without knowing the archive kind.
// A window never grows; reads and writes must fit in what is left of it.
// Each kind derives its own, which moves the bytes at the window's start in
// its store plus the position. Windows over an archive's own store do not
// keep the archive alive: when it goes, they are detached and every call
// through them fails.
class CArchiveSubStream : public CObjectImpl<CArchiveSubStream, IByteStream> {
public:
    DV_BEGIN_INTERFACE_TABLE(CArchiveSubStream)
    DV_INTERFACE_ENTRY(IID_IByteStream, IByteStream)
    DV_END_INTERFACE_TABLE()

    bool GetSize(ULONGLONG* size) override;
    // Refused: a window's size is fixed.
    bool SetSize(ULONGLONG size) override;
    bool GetPosition(ULONGLONG* position) override;
    // Up to the size, inclusive.
    bool SetPosition(ULONGLONG position) override;
    bool Write(const void* data, ULONGLONG length) override;
    bool Read(void* data, ULONGLONG length) override;
    explicit CArchiveSubStream(ULONGLONG size);
    ~CArchiveSubStream() override;

protected:
    // Move exactly count bytes at the position; Read and Write have checked
    // that they lie within the window.
    virtual bool ReadAt(void* buffer, ULONGLONG count) = 0;
    virtual bool WriteAt(const void* data, ULONGLONG count) = 0;

    ULONGLONG m_nSize;
    ULONGLONG m_nPosition;

private:
    friend class CArchive;
    // Read and Write: both directions hold to the window alike.
    bool Transfer(void* data, ULONGLONG length, bool write);
    // A detached window stands beyond its size, where no call can bring it.
    bool IsDetached() const { return m_nPosition > m_nSize; }
    void MarkDetached() {
        m_nSize = 0;
        m_nPosition = ~0ULL;
    }
};

} // namespace dvLib
