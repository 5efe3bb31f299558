#include "dvArchive.h"
#include "dvArchiveRead.h"
#include "dvCatch.h"
#include "dvCopyBytes.h"
#include "dvLockGuard.h"
#include "dvSync.h"
#include <atomic>
#include <new>
#include <unordered_map>
#include "dvTraceProvider.h"
#include <string.h>
#include <wchar.h>

DV_SOURCE_UNIT("dvArchive");
// {8ebbb493-77e2-4f00-a921-2fd06084e803}
DV_TRACE_UNIT(0x8ebbb493, 0x77e2, 0x4f00, 0xa9, 0x21, 0x2f, 0xd0, 0x60, 0x84, 0xe8, 0x03);

namespace dvLib {

namespace {
enum : USHORT {
    MsgUnknownTag = 1,
    MsgNotFixedTag,
    MsgNoSubStream,
    MsgResetFailed,
    MsgWrongMode,
    MsgNullData,
    MsgWidthMismatch,
    MsgNoPosition,
    MsgWriteFailed,
    MsgRewindFailed,
    MsgReadFailed,
    MsgWrongTag,
    MsgTooLarge,
    MsgPeekRewindFailed,
    MsgSkipFailed,
    MsgMissingBytes,
    MsgTooLong,
    MsgAllocateFailed,
    MsgNullStream,
    MsgSubStreamHeaderFailed,
    MsgSubStreamWrongTag,
    MsgSubStreamFailed,
    MsgWindowNullArgument,
    MsgWindowSetSize,
    MsgWindowBeyondSize,
    MsgWindowNoRoom,
    MsgWindowTransferFailed,
    MsgWindowDetached,
    MsgWindowNotRecorded,
};

static_assert(sizeof(long) == 4 && sizeof(DWORD) == 4 && sizeof(UINT) == 4, "32-bit items");
static_assert(sizeof(GUID) == 16 && sizeof(SYSTEMTIME) == 16, "16-byte items");

// Fixed payload widths by tag; 0 for the variable tags and tag 0.
const BYTE kWidths[17] = {0, 1, 2, 4, 8, 8, 4, 0, 0, 0, 1, 0, 1, 2, 8, 16, 16};

// Items up to this size go to the kind in one raw write.
const DWORD kSmallItem = 64;

// The failures of the item prologue, out of its way: every item passes
// through it.
__attribute__((noinline, cold)) bool WrongMode(LONG mode) {
    DV_TRACE_ERROR(MsgWrongMode, mode);
    return false;
}

__attribute__((noinline, cold)) bool NoPosition() {
    DV_TRACE_ERROR(MsgNoPosition);
    return false;
}
// The windows archives made over their own stores, with the archive each
// belongs to, so that an archive that goes can detach them: a window is a
// reference-counted stream that any caller may keep. The windows are found
// by their archive, so an archive that goes looks only at its own.
class CWindowTable {
public:
    bool Add(CArchiveSubStream* window, const CArchive* archive) {
        CLockGuard guard(m_lock);
        bool owner = false;
        CExceptionInfo info;
        try {
            m_owners[window] = archive;
            owner = true;
            m_owned.emplace(archive, window);
        }
        DV_CATCH_ALLOC_ATL(info)
        if (info.HasException()) {
            if (owner) m_owners.erase(window);
            return false;
        }
        m_nCount.store(m_owners.size(), std::memory_order_relaxed);
        return true;
    }
    void Remove(CArchiveSubStream* window) {
        if (!m_nCount.load(std::memory_order_relaxed)) return;
        CLockGuard guard(m_lock);
        const auto owner = m_owners.find(window);
        if (owner == m_owners.end()) return;
        const auto range = m_owned.equal_range(owner->second);
        for (auto i = range.first; i != range.second; ++i)
            if (i->second == window) {
                m_owned.erase(i);
                break;
            }
        m_owners.erase(owner);
        m_nCount.store(m_owners.size(), std::memory_order_relaxed);
    }
    // Calls detach for every window of the archive, under the table's lock,
    // which a window's destruction also takes.
    template <typename Detach> void ForEachOf(const CArchive* archive, Detach detach) {
        if (!m_nCount.load(std::memory_order_relaxed)) return;
        CLockGuard guard(m_lock);
        const auto range = m_owned.equal_range(archive);
        for (auto i = range.first; i != range.second; ++i) {
            detach(i->second);
            m_owners.erase(i->second);
        }
        m_owned.erase(range.first, range.second);
        m_nCount.store(m_owners.size(), std::memory_order_relaxed);
    }

private:
    CCriticalSection m_lock;
    std::unordered_map<CArchiveSubStream*, const CArchive*> m_owners;
    std::unordered_multimap<const CArchive*, CArchiveSubStream*> m_owned;
    std::atomic<size_t> m_nCount{0};
};

CWindowTable& Windows() {
    static CWindowTable table;
    return table;
}
} // namespace

CArchive::CArchiveException::CArchiveException() {}
CArchive::CArchiveException::CArchiveException(const CArchiveException&) {}
CArchive::CArchiveException::~CArchiveException() {}

// The flag added to the base took padding: hosts built against the earlier
// layout see the same size and offsets.
static_assert(sizeof(CArchive) == 40, "the archive's exported layout");

CArchive::CArchive(LONG mode)
    : m_nByteCount(0), m_bStartRecorded(false), m_bRepositioning(false), m_nStartPosition(0), m_nMode(mode) {}

CArchive::~CArchive() { DetachWindows(); }

bool CArchive::AdoptWindow(CArchiveSubStream* window) {
    if (Windows().Add(window, this)) return true;
    DV_TRACE_ERROR(MsgWindowNotRecorded);
    return false;
}

void CArchive::DetachWindows() {
    Windows().ForEachOf(this, [](CArchiveSubStream* window) { window->MarkDetached(); });
}

bool CArchive::Reset() {
    const bool moved = SetPosition(m_bStartRecorded ? m_nStartPosition : 0);
    if (!moved) DV_TRACE_ERROR(MsgResetFailed, m_nStartPosition);
    m_nByteCount = 0;
    m_bStartRecorded = false;
    m_nStartPosition = 0;
    return moved;
}

ULONGLONG CArchive::GetByteCount() const { return m_nByteCount; }
LONG CArchive::GetMode() const { return m_nMode; }

bool CArchive::IsFixedSizeTag(BYTE tag) {
    if (tag == 0 || tag > TagSystemTime) {
        DV_TRACE_WARNING(MsgUnknownTag, (ULONG)tag);
        return false;
    }
    return kWidths[tag] != 0;
}

DWORD CArchive::GetFixedSize(BYTE tag) {
    const DWORD width = tag <= TagSystemTime ? kWidths[tag] : 0;
    if (!width) DV_TRACE_WARNING(MsgNotFixedTag, (ULONG)tag);
    return width;
}

bool CArchive::CreateSubStream(DWORD size, bool, IByteStream**) {
    DV_TRACE_ERROR(MsgNoSubStream, size);
    return false;
}

void CArchive::RecordStart(ULONGLONG position) {
    if (m_bStartRecorded) return;
    m_bStartRecorded = true;
    m_nStartPosition = position;
}

bool CArchive::Reposition(ULONGLONG position) {
    m_bRepositioning = true;
    const bool moved = SetPosition(position);
    m_bRepositioning = false;
    return moved;
}

bool CArchive::Rewind(ULONGLONG position) {
    if (!Reposition(position)) DV_TRACE_ERROR(MsgRewindFailed, position);
    return false;
}

bool CArchive::BeginItem(LONG mode, ULONGLONG* start) {
    if (m_nMode != mode) return WrongMode(m_nMode);
    if (!GetPosition(start)) return NoPosition();
    RecordStart(*start);
    return true;
}

bool CArchive::PeekItem(bool skip, DWORD* tag, DWORD* size, BOOL* endReached) {
    if (tag) *tag = 0;
    if (size) *size = 0;
    if (endReached) *endReached = FALSE;
    ULONGLONG p;
    if (!BeginItem(ModeLoad, &p)) return false;

    BYTE header[5] = {};
    DWORD length = 0, headerSize = 1;
    if (!ReadBytes(header, 1)) {
        DV_TRACE_ERROR(MsgReadFailed, p);
        return Rewind(p);
    }
    if (IsFixedSizeTag(header[0])) {
        length = kWidths[header[0]];
    } else {
        headerSize = 5;
        if (!ReadBytes(header + 1, 4)) {
            DV_TRACE_ERROR(MsgReadFailed, p);
            return Rewind(p);
        }
        memcpy(&length, header + 1, 4);
    }
    if (tag) *tag = header[0];
    if (size) *size = length;

    const ULONGLONG end = p + headerSize + length;
    // Without skip, or when no byte follows the item, the item stays where
    // it is: a caller that peeks at the last item can still read it. Whether
    // a byte follows is asked of the bytes themselves, since a size report
    // may be missing or wrong; a kind that can't move past bytes it has not
    // read (a stream of unknown size) reads through the item.
    bool more = false;
    if (skip) {
        BYTE next = 0;
        if (Reposition(end)) {
            more = ReadBytes(&next, 1);
        } else if (Reposition(p + headerSize)) {
            BYTE block[4096];
            DWORD left = length;
            while (left && ReadBytes(block, left < sizeof block ? left : (DWORD)sizeof block))
                left -= left < sizeof block ? left : (DWORD)sizeof block;
            more = !left && ReadBytes(&next, 1);
        }
    }
    if (!more) {
        if (skip && endReached) *endReached = TRUE;
        if (!Reposition(p)) {
            DV_TRACE_ERROR(MsgPeekRewindFailed, p);
            return false;
        }
        return true;
    }
    if (!Reposition(end)) {
        DV_TRACE_ERROR(MsgSkipFailed, end);
        return Rewind(p);
    }
    m_nByteCount += headerSize + length;
    return true;
}

bool CArchive::GetNextItemSize(DWORD* size) { return PeekItem(false, nullptr, size, nullptr); }
bool CArchive::GetNextItemTag(DWORD* tag) { return PeekItem(false, tag, nullptr, nullptr); }

bool CArchive::ReadItem(BYTE tag, void* buffer, ULONGLONG capacity, DWORD* storedLength) {
    if (storedLength) *storedLength = 0;
    ULONGLONG p;
    if (!BeginItem(ModeLoad, &p)) return false;
    if (!buffer) capacity = 0;

    // Zeroed, so that a kind that reads nothing sees tag 0.
    BYTE header[5] = {};
    const bool fixed = IsFixedSizeTag(tag);
    const DWORD headerSize = fixed ? 1 : 5;
    DWORD length = fixed ? kWidths[tag] : 0;
    if (!ReadBytes(header, headerSize)) {
        DV_TRACE_ERROR(MsgReadFailed, p);
        return Rewind(p);
    }
    if (header[0] != tag) {
        DV_TRACE_ERROR(MsgWrongTag, (ULONG)tag, (ULONG)header[0]);
        return Rewind(p);
    }
    if (!fixed) memcpy(&length, header + 1, 4);
    if (storedLength) *storedLength = length;
    if (length > capacity) {
        DV_TRACE_ERROR(MsgTooLarge, length, capacity);
        return Rewind(p);
    }
    if (length && !ReadBytes(buffer, length)) {
        DV_TRACE_ERROR(MsgReadFailed, p);
        return Rewind(p);
    }
    m_nByteCount += headerSize + length;
    return true;
}

bool CArchive::ReadItem(BYTE tag, void* buffer, ULONGLONG capacity) {
    return ReadItem(tag, buffer, capacity, nullptr);
}

bool CArchive::WriteItem(BYTE tag, const void* data, DWORD length) {
    if (!data && length) {
        DV_TRACE_ERROR(MsgNullData, length);
        return false;
    }
    const bool fixed = IsFixedSizeTag(tag);
    // A reader takes a fixed tag's width from the tag, not from the data: any
    // other length would make it misread every item that follows.
    if (fixed && length != kWidths[tag]) {
        DV_TRACE_ERROR(MsgWidthMismatch, (ULONG)tag, length);
        return false;
    }
    ULONGLONG p;
    if (!BeginItem(ModeStore, &p)) return false;

    const DWORD headerSize = fixed ? 1 : 5;
    BYTE buffer[kSmallItem];
    buffer[0] = tag;
    if (!fixed) memcpy(buffer + 1, &length, 4);
    bool written;
    if (length <= kSmallItem - headerSize) {
        detail::CopyBytes(buffer + headerSize, data, length);
        written = WriteBytes(buffer, headerSize + length);
    } else {
        written = WriteBytes(buffer, headerSize) && WriteBytes(data, length);
    }
    if (!written) {
        DV_TRACE_ERROR(MsgWriteFailed, (ULONG)tag, length);
        return Rewind(p);
    }
    m_nByteCount += (ULONGLONG)headerSize + length;
    return true;
}

// WriteItem for a value of a fixed-size tag, whose width is known here: the
// item is built with copies of constant size, the commonest items' path.
template <typename T> bool CArchive::WriteValue(BYTE tag, const T& value) {
    static_assert(sizeof(T) <= 16, "fixed-size items");
    ULONGLONG p;
    if (!BeginItem(ModeStore, &p)) return false;
    BYTE item[1 + sizeof(T)];
    item[0] = tag;
    memcpy(item + 1, &value, sizeof(T));
    if (!WriteBytes(item, sizeof item)) {
        DV_TRACE_ERROR(MsgWriteFailed, (ULONG)tag, (ULONG)sizeof(T));
        return Rewind(p);
    }
    m_nByteCount += sizeof item;
    return true;
}

bool CArchive::Write(bool value) {
    const BYTE b = value ? 1 : 0;
    return WriteValue(TagBool, b);
}

bool CArchive::Write(char value) { return WriteValue(TagChar, value); }
bool CArchive::Write(BYTE value) { return WriteValue(TagByte, value); }
bool CArchive::Write(short value) { return WriteValue(TagShort, value); }
bool CArchive::Write(WORD value) { return WriteValue(TagWord, value); }
bool CArchive::Write(long value) { return WriteValue(TagLong, value); }
bool CArchive::Write(DWORD value) { return WriteValue(TagDword, value); }
bool CArchive::Write(UINT value) { return WriteValue(TagDword, value); }
bool CArchive::Write(LONGLONG value) { return WriteValue(TagLonglong, value); }
bool CArchive::Write(ULONGLONG value) { return WriteValue(TagUlonglong, value); }
bool CArchive::Write(double value) { return WriteValue(TagDouble, value); }
bool CArchive::Write(const GUID& value) { return WriteValue(TagGuid, value); }
bool CArchive::Write(const SYSTEMTIME& value) { return WriteValue(TagSystemTime, value); }

bool CArchive::Write(const char* text) {
    if (!text) text = "";
    const size_t length = strlen(text);
    if (length >= 0xFFFFFFFF) {
        DV_TRACE_ERROR(MsgTooLong, (ULONGLONG)length);
        return false;
    }
    return WriteItem(TagStringA, text, (DWORD)length + 1);
}

bool CArchive::Write(const CStringA& text) { return Write(text.GetString()); }

bool CArchive::Write(const wchar_t* text) {
    if (!text) text = L"";
    const size_t length = wcslen(text);
    if (length > (0xFFFFFFFF - 2) / 2) {
        DV_TRACE_ERROR(MsgTooLong, (ULONGLONG)length);
        return false;
    }
    return WriteItem(TagStringW, text, (DWORD)(2 * length + 2));
}

bool CArchive::Write(const CStringW& text) { return Write(text.GetString()); }
bool CArchive::Write(const void* data, DWORD length) { return WriteItem(TagBlob, data, length); }

bool CArchive::Write(const CMemory& memory) {
    if (memory.GetSize() > 0xFFFFFFFF) {
        DV_TRACE_ERROR(MsgTooLong, memory.GetSize());
        return false;
    }
    return WriteItem(TagBlob, memory.GetData(), (DWORD)memory.GetSize());
}

#define DV_ARCHIVE_THROWING_(op, call, Type)          \
    CArchive& CArchive::operator op(Type value) {     \
        if (!call(value)) throw CArchiveException(); \
        return *this;                                 \
    }

DV_ARCHIVE_THROWING_(<<, Write, bool)
DV_ARCHIVE_THROWING_(<<, Write, char)
DV_ARCHIVE_THROWING_(<<, Write, BYTE)
DV_ARCHIVE_THROWING_(<<, Write, short)
DV_ARCHIVE_THROWING_(<<, Write, WORD)
DV_ARCHIVE_THROWING_(<<, Write, long)
DV_ARCHIVE_THROWING_(<<, Write, DWORD)
DV_ARCHIVE_THROWING_(<<, Write, UINT)
DV_ARCHIVE_THROWING_(<<, Write, LONGLONG)
DV_ARCHIVE_THROWING_(<<, Write, ULONGLONG)
DV_ARCHIVE_THROWING_(<<, Write, double)
DV_ARCHIVE_THROWING_(<<, Write, const GUID&)
DV_ARCHIVE_THROWING_(<<, Write, const SYSTEMTIME&)
DV_ARCHIVE_THROWING_(<<, Write, const char*)
DV_ARCHIVE_THROWING_(<<, Write, const CStringA&)
DV_ARCHIVE_THROWING_(<<, Write, const wchar_t*)
DV_ARCHIVE_THROWING_(<<, Write, const CStringW&)
DV_ARCHIVE_THROWING_(<<, Write, const CMemory&)

// ReadItem for a value of a fixed-size tag: the tag and the value in one
// raw read. The value is left as it was when the item fails.
template <typename T> bool CArchive::ReadValue(BYTE tag, T& value) {
    ULONGLONG p;
    if (!BeginItem(ModeLoad, &p)) return false;
    // Zeroed, so that a kind that reads nothing sees tag 0.
    BYTE item[1 + sizeof(T)] = {};
    if (!ReadBytes(item, sizeof item)) {
        DV_TRACE_ERROR(MsgReadFailed, p);
        return Rewind(p);
    }
    if (item[0] != tag) {
        DV_TRACE_ERROR(MsgWrongTag, (ULONG)tag, (ULONG)item[0]);
        return Rewind(p);
    }
    memcpy(&value, item + 1, sizeof(T));
    m_nByteCount += sizeof item;
    return true;
}

bool CArchive::Read(bool& value) {
    BYTE b;
    if (!ReadValue(TagBool, b)) return false;
    value = b != 0;
    return true;
}

bool CArchive::Read(char& value) { return ReadValue(TagChar, value); }
bool CArchive::Read(BYTE& value) { return ReadValue(TagByte, value); }
bool CArchive::Read(short& value) { return ReadValue(TagShort, value); }
bool CArchive::Read(WORD& value) { return ReadValue(TagWord, value); }
bool CArchive::Read(long& value) { return ReadValue(TagLong, value); }
bool CArchive::Read(DWORD& value) { return ReadValue(TagDword, value); }

bool CArchive::Read(UINT& value) {
    DWORD read;
    if (!Read(read)) return false;
    value = read;
    return true;
}

bool CArchive::Read(LONGLONG& value) { return ReadValue(TagLonglong, value); }
bool CArchive::Read(ULONGLONG& value) { return ReadValue(TagUlonglong, value); }
bool CArchive::Read(double& value) { return ReadValue(TagDouble, value); }
bool CArchive::Read(GUID& value) { return ReadValue(TagGuid, value); }
bool CArchive::Read(SYSTEMTIME& value) { return ReadValue(TagSystemTime, value); }

bool CArchive::Read(void* buffer, DWORD capacity, DWORD* storedLength) {
    return ReadItem(TagBlob, buffer, capacity, storedLength);
}
bool CArchive::Read(void* buffer, DWORD capacity) { return ReadItem(TagBlob, buffer, capacity, nullptr); }
bool CArchive::Read(char* buffer, DWORD capacity, DWORD* storedLength) {
    return ReadItem(TagStringA, buffer, capacity, storedLength);
}
bool CArchive::Read(char* buffer, DWORD capacity) { return ReadItem(TagStringA, buffer, capacity, nullptr); }
bool CArchive::Read(wchar_t* buffer, DWORD capacity, DWORD* storedLength) {
    return ReadItem(TagStringW, buffer, capacity, storedLength);
}
bool CArchive::Read(wchar_t* buffer, DWORD capacity) { return ReadItem(TagStringW, buffer, capacity, nullptr); }

// A variable item read in one pass: its header, then a buffer made for the
// length it states (a length too large to allocate on trust only once its
// bytes have arrived), then the payload.
template <typename Make> bool CArchive::ReadSizedItem(BYTE tag, Make make) {
    ULONGLONG p;
    if (!BeginItem(ModeLoad, &p)) return false;
    BYTE header[5] = {};
    if (!ReadBytes(header, 5)) {
        DV_TRACE_ERROR(MsgReadFailed, p);
        return Rewind(p);
    }
    if (header[0] != tag) {
        DV_TRACE_ERROR(MsgWrongTag, (ULONG)tag, (ULONG)header[0]);
        return Rewind(p);
    }
    DWORD length;
    memcpy(&length, header + 1, 4);
    bool read = false;
    CExceptionInfo info;
    try {
        read = detail::ReadArriving(*this, length, make);
    }
    DV_CATCH_ALLOC_ATL(info)
    if (!read) {
        DV_TRACE_ERROR(MsgReadFailed, p, length);
        return Rewind(p);
    }
    m_nByteCount += 5ULL + length;
    return true;
}

bool CArchive::Read(CMemory& memory) {
    memory.Free();
    if (ReadSizedItem(TagBlob, [&](DWORD size) { return memory.AllocateNew(size); })) return true;
    memory.Free();
    return false;
}

DV_ARCHIVE_THROWING_(>>, Read, bool&)
DV_ARCHIVE_THROWING_(>>, Read, char&)
DV_ARCHIVE_THROWING_(>>, Read, BYTE&)
DV_ARCHIVE_THROWING_(>>, Read, short&)
DV_ARCHIVE_THROWING_(>>, Read, WORD&)
DV_ARCHIVE_THROWING_(>>, Read, long&)
DV_ARCHIVE_THROWING_(>>, Read, DWORD&)
DV_ARCHIVE_THROWING_(>>, Read, UINT&)
DV_ARCHIVE_THROWING_(>>, Read, LONGLONG&)
DV_ARCHIVE_THROWING_(>>, Read, ULONGLONG&)
DV_ARCHIVE_THROWING_(>>, Read, double&)
DV_ARCHIVE_THROWING_(>>, Read, GUID&)
DV_ARCHIVE_THROWING_(>>, Read, SYSTEMTIME&)
DV_ARCHIVE_THROWING_(>>, Read, CMemory&)

// The string reads build the text aside and hand it over only when the item
// was read whole: a failed read leaves the caller's text as it was. A stored
// length without a NUL, or an odd one for wide text, is read within its own
// bytes. Short texts, the common ones, are read into a buffer on the stack
// and copied into the caller's text, whose block is made large enough
// first (its text unchanged): a read of a text of the usual length then
// allocates nothing.
namespace {
const DWORD kStackText = 256;
} // namespace

bool CArchive::Read(CStringA& text) {
    char small[kStackText];
    CStringA read;
    char* buffer = nullptr;
    DWORD size = 0;
    const bool done = ReadSizedItem(TagStringA, [&](DWORD length) -> void* {
        if (length > (DWORD)INT_MAX) {
            DV_TRACE_ERROR(MsgTooLong, (ULONGLONG)length);
            return nullptr;
        }
        size = length;
        if (length <= kStackText) {
            text.GetBuffer((int)length);
            return buffer = small;
        }
        return buffer = read.GetBuffer((int)length);
    });
    if (!done) return false;
    const char* nul = static_cast<const char*>(memchr(buffer, 0, size));
    const int length = nul ? (int)(nul - buffer) : (int)size;
    if (buffer == small) {
        text.SetString(small, length);
        return true;
    }
    read.ReleaseBuffer(length);
    text = static_cast<CStringA&&>(read);
    return true;
}

bool CArchive::Read(CStringW& text) {
    wchar_t small[kStackText / 2];
    CStringW read;
    wchar_t* buffer = nullptr;
    DWORD size = 0;
    const bool done = ReadSizedItem(TagStringW, [&](DWORD length) -> void* {
        const DWORD units = length / 2 + (length & 1);
        if (units > (DWORD)INT_MAX) {
            DV_TRACE_ERROR(MsgTooLong, (ULONGLONG)length);
            return nullptr;
        }
        size = length;
        if (length <= kStackText) {
            text.GetBuffer((int)units);
            buffer = small;
        } else {
            buffer = read.GetBuffer((int)units);
        }
        if (units) buffer[units - 1] = 0;
        return buffer;
    });
    if (!done) return false;
    const wchar_t* nul = wmemchr(buffer, 0, size / 2);
    const int length = nul ? (int)(nul - buffer) : (int)(size / 2);
    if (buffer == small) {
        text.SetString(small, length);
        return true;
    }
    read.ReleaseBuffer(length);
    text = static_cast<CStringW&&>(read);
    return true;
}

DV_ARCHIVE_THROWING_(>>, Read, CStringA&)
DV_ARCHIVE_THROWING_(>>, Read, CStringW&)

// Sub-object windows. Neither direction checks the mode or records the
// start: an object's own save opens them between its items.

bool CArchive::OpenSubStream(bool store, DWORD size, IByteStream** stream) {
    if (!stream) {
        DV_TRACE_ERROR(MsgNullStream);
        return false;
    }
    *stream = nullptr;
    ULONGLONG p;
    if (!GetPosition(&p)) {
        DV_TRACE_ERROR(MsgNoPosition);
        return false;
    }
    BYTE header[5] = {TagBlob};
    if (store) {
        memcpy(header + 1, &size, 4);
        if (!WriteBytes(header, 5)) {
            DV_TRACE_ERROR(MsgSubStreamHeaderFailed, p);
            return Rewind(p);
        }
    } else {
        // Zeroed again, so that a kind that reads nothing sees tag 0.
        header[0] = 0;
        if (!ReadBytes(header, 5)) {
            DV_TRACE_ERROR(MsgSubStreamHeaderFailed, p);
            return Rewind(p);
        }
        if (header[0] != TagBlob) {
            DV_TRACE_ERROR(MsgSubStreamWrongTag, (ULONG)header[0]);
            return Rewind(p);
        }
        memcpy(&size, header + 1, 4);
    }
    if (!CreateSubStream(size, store, stream)) {
        DV_TRACE_ERROR(MsgSubStreamFailed, size, (ULONG)store);
        *stream = nullptr;
        return Rewind(p);
    }
    m_nByteCount += 5ULL + size;
    return true;
}

bool CArchive::WriteSubStream(DWORD size, IByteStream** stream) { return OpenSubStream(true, size, stream); }
bool CArchive::ReadSubStream(IByteStream** stream) { return OpenSubStream(false, 0, stream); }

CArchiveSubStream::CArchiveSubStream(ULONGLONG size) : m_nSize(size), m_nPosition(0) {}
CArchiveSubStream::~CArchiveSubStream() { Windows().Remove(this); }

namespace {
__attribute__((noinline, cold)) bool WindowDetached() {
    DV_TRACE_ERROR(MsgWindowDetached);
    return false;
}
} // namespace

bool CArchiveSubStream::GetSize(ULONGLONG* size) {
    if (!size) {
        DV_TRACE_ERROR(MsgWindowNullArgument);
        return false;
    }
    if (IsDetached()) return WindowDetached();
    *size = m_nSize;
    return true;
}

bool CArchiveSubStream::SetSize(ULONGLONG size) {
    DV_TRACE_ERROR(MsgWindowSetSize, size, m_nSize);
    return false;
}

bool CArchiveSubStream::GetPosition(ULONGLONG* position) {
    if (!position) {
        DV_TRACE_ERROR(MsgWindowNullArgument);
        return false;
    }
    if (IsDetached()) return WindowDetached();
    *position = m_nPosition;
    return true;
}

bool CArchiveSubStream::SetPosition(ULONGLONG position) {
    if (IsDetached()) return WindowDetached();
    if (position == m_nPosition) return true;
    if (position > m_nSize) {
        DV_TRACE_ERROR(MsgWindowBeyondSize, position, m_nSize);
        return false;
    }
    m_nPosition = position;
    return true;
}

bool CArchiveSubStream::Write(const void* data, ULONGLONG length) {
    return Transfer(const_cast<void*>(data), length, true);
}

bool CArchiveSubStream::Read(void* data, ULONGLONG length) { return Transfer(data, length, false); }

bool CArchiveSubStream::Transfer(void* data, ULONGLONG length, bool write) {
    if (IsDetached()) return WindowDetached();
    if (!data && length) {
        DV_TRACE_ERROR(MsgWindowNullArgument);
        return false;
    }
    if (m_nSize - m_nPosition < length) {
        DV_TRACE_ERROR(MsgWindowNoRoom, length, m_nSize - m_nPosition);
        return false;
    }
    if (length && !(write ? WriteAt(data, length) : ReadAt(data, length))) {
        DV_TRACE_ERROR(MsgWindowTransferFailed, m_nPosition, length, (ULONG)write);
        return false;
    }
    m_nPosition += length;
    return true;
}

} // namespace dvLib
