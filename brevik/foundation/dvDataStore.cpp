#include "dvDataStore.h"
#include "dvCatch.h"
#include "dvCrc32.h"
#include "dvLockGuard.h"
#include "dvTraceProvider.h"
#include <string.h>
#include <vector>

DV_SOURCE_UNIT("dvDataStore");
// {f35259ee-1d04-4f93-a7fa-e938533ae9b9}
DV_TRACE_UNIT(0xf35259ee, 0x1d04, 0x4f93, 0xa7, 0xfa, 0xe9, 0x38, 0x53, 0x3a, 0xe9, 0xb9);

// Write order. Every change is a sequence of file calls, each of which a
// writer may not outlive; the file must open after any prefix of it.
//   Add or append at the end: header and data in one call. Killed before
//     it: the file as it was. Failed or short: cut back to the old end.
//   Add into a free record: one call over the free space (the free header
//     covered it). Failed or short: the overwritten bytes go back.
//   Add into a used record's slack: the new record in one call inside the
//     slack (unseen), then the used record's smaller header, then the
//     follower's link back. Killed between: the slack still hides it, or
//     the link names the old record (a writable walk mends it).
//   Update in place: header and data in one call (old or new, never half),
//     then merges as below. Growing: the new copy is added first, then the
//     old one deleted (killed between: both; the old offset stays valid).
//   Delete: the free header, then merges. Each merge writes the header that
//     swallows first, then zeroes the swallowed header, then the follower's
//     link; a free record moves back into slack only when its new header
//     does not overlap the old one. Slack at the end: the smaller header,
//     then the cut; killed between, the chain ends before old slack bytes.
//   A file left open for writing (length 0) may so end in an unfinished
//     step: the chain stops where no valid header follows and a writable
//     walk cuts it off. A bad header with a valid one behind it is damage,
//     and so is a link back to a used record the chain stepped over (no
//     merge swallows one).
//   Open and close: the 32-byte file header in one call, put back when the
//     write fails. Torn by a power cut it makes the file unreadable (one
//     copy: the format has no second).
// Every write that fails puts back what it overwrote, so a failed change
// leaves a chain that loads, and the store walks it again for its index.
// When the undo fails too (the share went away), the write cut short may
// have torn one header or one record rewritten in place, or left an
// unfinished end: the close then keeps the length at 0, and an open of a
// file never closed takes a torn header whose first 16 bytes stand (no
// rewrite changes them) for its record when the data still matches, and
// else, like a record whose data no longer matches, for free space: at
// most one record so lost, the one being changed. A growing update whose
// new copy cannot be taken back leaves both, as a death between its steps
// does, and deletes the new copy at the next change or the close.
// internal_store_census kills, fails and shortens each call of a random
// mix of these; test_datastore holds the damage and crash-tail tables.

namespace dvLib {

static_assert(sizeof(CDataStore::FileHeader) == CDataStore::FileHeaderSize, "file header layout");
static_assert(sizeof(CDataStore::RecordHeader) == CDataStore::RecordHeaderSize, "record header layout");
static_assert(offsetof(CDataStore::FileHeader, dwHeaderCrc) == 24, "file header layout");
static_assert(offsetof(CDataStore::RecordHeader, dwAllocated) == 24, "record header layout");
static_assert(offsetof(CDataStore::RecordHeader, dwHeaderCrc) == 36, "record header layout");

namespace {
enum : USHORT {
    MsgBadArgument = 1,
    MsgBadDisposition,
    MsgOpenFailed,
    MsgNewHeaderFailed,
    MsgZeroFillFailed,
    MsgBadFileHeader,
    MsgLoadFailed,
    MsgHeaderRewriteFailed,
    MsgCloseHeaderFailed,
    MsgCloseFailed,
    MsgFileCallFailed,
    MsgBadRecordHeader,
    MsgFixedAreaCrc,
    MsgDataCrc,
    MsgFreeRecord,
    MsgReadTooLong,
    MsgOutOfMemory,
    MsgRecordRefused,
    MsgImportFailed,
    MsgFlushFailed,
    MsgWalkBeyondEnd,
    MsgTornRecord,
    MsgLeftUnsettled,
};

const DWORD kZeroChunk = 256;
// A record write of up to this many bytes (header and data) goes to the file
// in one call; file calls, not copies, are what records cost.
const DWORD kJoinedWrite = 4096;
// A + A' + 40 must still fit the 32-bit allocated size.
const ULONGLONG kMaxAllocated = 0xFFFFFFFF;

template <typename T>
DWORD CrcWithFieldZeroed(const T& header, DWORD T::*field) {
    T copy = header;
    copy.*field = 0;
    return Crc32(&copy, sizeof copy);
}

DWORD FreeSizeOf(const CDataStore::RecordHeader& h) {
    if (h.dwUsed == 0) return h.dwAllocated;
    if (h.dwAllocated > h.dwUsed && h.dwAllocated - h.dwUsed > CDataStore::RecordHeaderSize)
        return h.dwAllocated - h.dwUsed - CDataStore::RecordHeaderSize;
    return 0;
}

ULONGLONG EndOf(const CDataStore::RecordHeader& h) {
    return h.qwOffset + CDataStore::RecordHeaderSize + h.dwAllocated;
}

bool Fits(ULONGLONG a, ULONGLONG b) { return a + b <= kMaxAllocated; }

// Whether the chain holds h where it stands: it is the first record, or the
// record its link names ends where it begins. A header read at a caller's
// offset may be one the chain steps over (a free record a merge swallowed,
// left whole by a writer that died before it zeroed it): its space is
// another record's, and a record placed there would lie where no walk finds
// it.
bool HeldByChain(CFile& file, const CDataStore::RecordHeader& h, ULONGLONG first, DWORD id1, DWORD id2) {
    if (h.qwOffset == first) return true;
    if (!h.qwPrevious) return false;
    CDataStore::RecordHeader before;
    return file.ReadAt(h.qwPrevious, &before, sizeof before) &&
           before.dwHeaderCrc == CrcWithFieldZeroed(before, &CDataStore::RecordHeader::dwHeaderCrc) &&
           before.dwRecordId1 == id1 && before.dwRecordId2 == id2 && before.qwOffset == h.qwPrevious &&
           EndOf(before) == h.qwOffset;
}

// Two stores' locks, taken in address order so that crossed imports cannot
// deadlock.
class CPairLock {
public:
    CPairLock(CCriticalSection& a, CCriticalSection& b) : m_first(&a < &b ? a : b), m_second(&a < &b ? b : a) {}

private:
    CLockGuard m_first;
    CLockGuard m_second;
};
} // namespace

DV_IMPLEMENT_ALLOCATORS(CDataStore)

CDataStore::CFreeSpaceIndex::CFreeSpaceIndex() {}
CDataStore::CFreeSpaceIndex::~CFreeSpaceIndex() {}

CDataStore::CDataStore(DWORD fileId1, DWORD fileId2, DWORD recordId1, DWORD recordId2)
    : m_dwLastError(0), m_bFlushOnWrite(FALSE), m_bUseChecksums(TRUE), m_dwFixedAreaSize(0), m_bWritable(FALSE),
      m_bIndexEnabled(TRUE), m_dwIndexLimit(0), m_qwLastRecord(0), m_pImportTarget(nullptr), m_dwFileId1(fileId1),
      m_dwFileId2(fileId2), m_dwRecordId1(recordId1), m_dwRecordId2(recordId2), m_qwFileSize(0),
      m_bFileSizeKnown(FALSE), m_bUnsettled(FALSE), m_qwOrphan(0) {}

CDataStore::~CDataStore() { Close(); }

// ------------------------------------------------------------ small helpers

BOOL CDataStore::Fail(DWORD code) {
    m_dwLastError = code;
    return FALSE;
}

BOOL CDataStore::FailFromFile() {
    DWORD error = m_file.GetLastError();
    DV_TRACE_ERROR(MsgFileCallFailed, error);
    return Fail(error ? error : (DWORD)ERROR_GEN_FAILURE);
}

ULONGLONG CDataStore::FirstRecordOffset() const { return (ULONGLONG)FileHeaderSize + m_dwFixedAreaSize; }

DWORD CDataStore::DataCrc(const void* data, DWORD length) const {
    return m_bUseChecksums && data ? Crc32(data, length) : 0;
}

// The size of the file as this store last saw or made it: asking the
// system costs as much as the write or read that a record needs.
BOOL CDataStore::QuerySize(ULONGLONG& fileSize) {
    if (m_bFileSizeKnown) {
        fileSize = m_qwFileSize;
        return TRUE;
    }
    return RefreshSize(fileSize);
}

// The size after a file call that asked for or set it; unknown when the
// call failed.
BOOL CDataStore::KeepSize(BOOL ok, ULONGLONG fileSize) {
    m_bFileSizeKnown = ok;
    m_qwFileSize = ok ? fileSize : 0;
    return ok || FailFromFile();
}

BOOL CDataStore::RefreshSize(ULONGLONG& fileSize) {
    const BOOL ok = m_file.GetSize(fileSize);
    return KeepSize(ok, fileSize);
}

// Whether length bytes at offset lie inside a file of fileSize bytes. A
// store that shares the file with a writer learned the size before that
// writer's later appends: before it answers no, it asks for the size once
// more, and a larger one becomes fileSize.
BOOL CDataStore::Reaches(ULONGLONG offset, ULONGLONG length, ULONGLONG& fileSize) {
    if (offset <= fileSize && fileSize - offset >= length) return TRUE;
    ULONGLONG now = 0;
    if (!m_file.GetSize(now) || now <= fileSize) return FALSE;
    KeepSize(TRUE, now);
    fileSize = now;
    return offset <= fileSize && fileSize - offset >= length;
}

void CDataStore::NoteWrittenUpTo(ULONGLONG end) {
    if (m_bFileSizeKnown && end > m_qwFileSize) m_qwFileSize = end;
}

void CDataStore::ForgetFileSize() { m_bFileSizeKnown = FALSE; }

BOOL CDataStore::SetFileLength(ULONGLONG length) { return KeepSize(m_file.SetLength(length), length); }

void CDataStore::NoteLastRecord(ULONGLONG offset) {
    if (m_bIndexEnabled) m_qwLastRecord = offset;
}

void CDataStore::FlushIfAsked() {
    if (m_bFlushOnWrite && !m_file.Flush()) {
        // The data is written; only its way to the disk is in doubt.
        m_dwLastError = m_file.GetLastError();
        DV_TRACE_WARNING(MsgFlushFailed, m_dwLastError);
    }
}

// ------------------------------------------------------------ lifecycle

BOOL CDataStore::Open(const wchar_t* path, DWORD desiredAccess, DWORD shareMode,
                      LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition, DWORD flagsAndAttributes,
                      HANDLE templateFile, DWORD fixedAreaSize) {
    CLockGuard guard(m_lock);
    Close();
    if (creationDisposition < CREATE_NEW || creationDisposition > TRUNCATE_EXISTING) {
        DV_TRACE_ERROR(MsgBadDisposition, creationDisposition);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (!m_file.Open(path, desiredAccess, shareMode, securityAttributes, creationDisposition, flagsAndAttributes,
                     templateFile)) {
        DV_TRACE_ERROR(MsgOpenFailed, path, m_file.GetLastError());
        return Fail(m_file.GetLastError() ? m_file.GetLastError() : (DWORD)ERROR_GEN_FAILURE);
    }
    // OPEN_ALWAYS tells a file it made by leaving no error behind.
    const bool isNew = creationDisposition != OPEN_EXISTING &&
                       (creationDisposition != OPEN_ALWAYS || ::GetLastError() == ERROR_SUCCESS);
    // GENERIC_ALL grants writing as surely as the narrower rights do.
    m_bWritable = (desiredAccess & (FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL)) != 0;

    BOOL ok;
    if (isNew) {
        FileHeader header = {};
        header.dwFixedAreaSize = fixedAreaSize;
        ok = WriteFileHeader(header);
        m_dwFixedAreaSize = fixedAreaSize;
        BYTE zeros[kZeroChunk] = {};
        for (DWORD done = 0; ok && done < fixedAreaSize;) {
            DWORD n = fixedAreaSize - done < kZeroChunk ? fixedAreaSize - done : kZeroChunk;
            ok = m_file.WriteAt((ULONGLONG)FileHeaderSize + done, zeros, n) || FailFromFile();
            done += n;
        }
        if (!ok) DV_TRACE_ERROR(MsgNewHeaderFailed, path, m_dwLastError);
    } else {
        ULONGLONG size = 0;
        FileHeader header;
        ok = ReadFileHeader(size, header);
        if (ok) {
            m_dwFixedAreaSize = header.dwFixedAreaSize;
            m_pImportTarget = nullptr;
            m_dwLastError = 0;
            ok = Load();
            if (!ok) {
                if (!m_dwLastError) m_dwLastError = ERROR_FILE_CORRUPT;
                DV_TRACE_ERROR(MsgLoadFailed, path, m_dwLastError);
            }
        }
        if (ok && m_bWritable) {
            // Length 0 until a clean close: a crash leaves a file that the
            // next open accepts, and walks to find its end.
            size = 0;
            ok = ReadFileHeader(size, header);
            if (ok) {
                header.qwLength = 0;
                header.dwFixedAreaCrc = 0;
                ok = WriteFileHeader(header);
            }
            if (!ok) DV_TRACE_ERROR(MsgHeaderRewriteFailed, path, m_dwLastError);
        }
    }
    ULONGLONG size = 0;
    if (!ok || !RefreshSize(size)) {
        // Only the handle goes: a refused file, perhaps another owner's,
        // must not get this store's header stamped on it.
        DWORD error = m_dwLastError;
        CloseHandleOnly();
        m_dwLastError = error;
        return FALSE;
    }
    m_dwLastError = 0;
    return TRUE;
}

BOOL CDataStore::Open(const wchar_t* path, BOOL create, DWORD fixedAreaSize) {
    return Open(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, create ? CREATE_ALWAYS : OPEN_EXISTING,
                FILE_ATTRIBUTE_NORMAL, nullptr, fixedAreaSize);
}

void CDataStore::CloseHandleOnly() {
    ForgetFileSize();
    m_bUnsettled = FALSE;
    m_qwOrphan = 0;
    m_dwFixedAreaSize = 0;
    m_bWritable = FALSE;
    ResetIndex();
    m_file.Close();
}

BOOL CDataStore::Close() {
    CLockGuard guard(m_lock);
    DWORD error = 0;
    if (m_file.IsOpen() && m_bWritable) DeleteOrphan();
    if (m_file.IsOpen() && m_bWritable && m_bUnsettled) {
        // The length stays 0: the next open takes what a failed write left
        // for what a writer that died leaves, and a writable one mends it.
        DV_TRACE_WARNING(MsgLeftUnsettled, m_qwOrphan);
    } else if (m_file.IsOpen() && m_bWritable) {
        ULONGLONG size = 0;
        FileHeader header;
        BOOL ok = ReadFileHeader(size, header);
        if (ok) {
            header.qwLength = size;
            header.dwFixedAreaCrc = 0;
            if (m_bUseChecksums && m_dwFixedAreaSize &&
                !Crc32OfFile(m_file, FileHeaderSize, m_dwFixedAreaSize, header.dwFixedAreaCrc))
                ok = Fail(ERROR_FILE_CORRUPT);
            else
                ok = WriteFileHeader(header);
        }
        if (!ok) {
            error = m_dwLastError;
            DV_TRACE_ERROR(MsgCloseHeaderFailed, error);
        }
    }
    m_dwFixedAreaSize = 0;
    m_bWritable = FALSE;
    m_bUnsettled = FALSE;
    m_qwOrphan = 0;
    ForgetFileSize();
    ResetIndex();
    CHandle handle(m_file.Detach());
    if (!handle.Close() && !error) {
        error = ::GetLastError() ? ::GetLastError() : (DWORD)ERROR_GEN_FAILURE;
        DV_TRACE_ERROR(MsgCloseFailed, error);
    }
    m_dwLastError = error;
    return error == 0;
}

BOOL CDataStore::IsOpen() const { return m_file.IsOpen(); }
BOOL CDataStore::IsWritable() const { return m_file.IsOpen() && m_bWritable; }

BOOL CDataStore::GetFileSize(ULONGLONG& size) {
    CLockGuard guard(m_lock);
    return RefreshSize(size);
}

ULONGLONG CDataStore::GetFileSize() {
    ULONGLONG size = 0;
    return GetFileSize(size) ? size : 0;
}

DWORD CDataStore::GetLastError() const { return m_dwLastError; }
DWORD CDataStore::GetFixedAreaSize() const { return m_dwFixedAreaSize; }
BOOL CDataStore::GetUseChecksums() const { return m_bUseChecksums; }

void CDataStore::SetUseChecksums(BOOL use) {
    CLockGuard guard(m_lock);
    m_bUseChecksums = use ? TRUE : FALSE;
}

BOOL CDataStore::GetFlushOnWrite() const { return m_bFlushOnWrite; }

void CDataStore::SetFlushOnWrite(BOOL flush) {
    CLockGuard guard(m_lock);
    m_bFlushOnWrite = flush ? TRUE : FALSE;
}

DWORD CDataStore::GetIndexLimit() const { return m_dwIndexLimit; }

void CDataStore::SetIndexLimit(DWORD n) {
    CLockGuard guard(m_lock);
    while (n && m_index.m_byOffset.size() > n && !m_index.m_bySize.empty()) {
        auto smallest = m_index.m_bySize.begin();
        EraseIndexEntry(m_index.m_byOffset.find(smallest->second.qwOffset));
    }
    m_dwIndexLimit = n;
}

ULONGLONG CDataStore::GetFreeIndexCount() {
    CLockGuard guard(m_lock);
    return m_index.m_byOffset.size();
}

// ------------------------------------------------------------ fixed area

BOOL CDataStore::WriteFixedArea(DWORD offset, const void* data, DWORD length) {
    CLockGuard guard(m_lock);
    if (!data || !length || (ULONGLONG)offset + length > m_dwFixedAreaSize) {
        DV_TRACE_ERROR(MsgBadArgument, offset, length);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (!m_file.WriteAt((ULONGLONG)FileHeaderSize + offset, data, length)) return FailFromFile();
    FlushIfAsked();
    return TRUE;
}

BOOL CDataStore::ReadFixedArea(DWORD offset, void* buffer, DWORD length) {
    CLockGuard guard(m_lock);
    if (!buffer || !length || (ULONGLONG)offset + length > m_dwFixedAreaSize) {
        DV_TRACE_ERROR(MsgBadArgument, offset, length);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    return m_file.ReadAt((ULONGLONG)FileHeaderSize + offset, buffer, length) || FailFromFile();
}

BOOL CDataStore::ReadFixedArea(DWORD offset, DWORD length, CMemory& buffer) {
    CLockGuard guard(m_lock);
    if (!length || (ULONGLONG)offset + length > m_dwFixedAreaSize) {
        DV_TRACE_ERROR(MsgBadArgument, offset, length);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    void* data = buffer.AllocateNew(length);
    if (!data) {
        DV_TRACE_ERROR(MsgOutOfMemory, length);
        return Fail(ERROR_OUTOFMEMORY);
    }
    return ReadFixedArea(offset, data, length);
}

// ------------------------------------------------------------ headers

BOOL CDataStore::ReadFileHeader(ULONGLONG& fileSize, FileHeader& header) {
    CLockGuard guard(m_lock);
    memset(&header, 0, sizeof header);
    if (!fileSize && !RefreshSize(fileSize)) return FALSE;
    if (fileSize < FileHeaderSize) {
        DV_TRACE_ERROR(MsgBadFileHeader, fileSize);
        return Fail(ERROR_FILE_CORRUPT);
    }
    if (!m_file.ReadAt(0, &header, sizeof header)) return FailFromFile();
    if (header.dwHeaderCrc != CrcWithFieldZeroed(header, &FileHeader::dwHeaderCrc) ||
        header.dwFileId1 != m_dwFileId1 || header.dwFileId2 != m_dwFileId2 ||
        (header.qwLength != 0 && header.qwLength != fileSize)) {
        DV_TRACE_ERROR(MsgBadFileHeader, fileSize, header.qwLength);
        memset(&header, 0, sizeof header);
        return Fail(ERROR_FILE_CORRUPT);
    }
    return TRUE;
}

BOOL CDataStore::WriteFileHeader(const FileHeader& header) {
    CLockGuard guard(m_lock);
    FileHeader stamped = header;
    stamped.dwFileId1 = m_dwFileId1;
    stamped.dwFileId2 = m_dwFileId2;
    stamped.dwHeaderCrc = CrcWithFieldZeroed(stamped, &FileHeader::dwHeaderCrc);
    // A write that fails part-way would leave a header no open accepts: the
    // old one goes back (a new file has none to lose).
    FileHeader old;
    ULONGLONG size = 0;
    const bool kept = QuerySize(size) && size >= sizeof old && m_file.ReadAt(0, &old, sizeof old);
    if (!m_file.WriteAt(0, &stamped, sizeof stamped)) {
        const DWORD error = m_file.GetLastError() ? m_file.GetLastError() : (DWORD)ERROR_GEN_FAILURE;
        if (kept && !m_file.WriteAt(0, &old, sizeof old)) m_bUnsettled = TRUE;
        ForgetFileSize();
        DV_TRACE_ERROR(MsgFileCallFailed, error);
        return Fail(error);
    }
    NoteWrittenUpTo(sizeof stamped);
    return TRUE;
}

// Rules 2 to 7 of a header read at offset; the caller made sure that the 40
// bytes lie inside the file and behind the fixed area.
BOOL CDataStore::ValidateRecordHeader(const RecordHeader& h, ULONGLONG offset, ULONGLONG fileSize) {
    if (h.dwHeaderCrc != CrcWithFieldZeroed(h, &RecordHeader::dwHeaderCrc) || h.dwRecordId1 != m_dwRecordId1 ||
        h.dwRecordId2 != m_dwRecordId2 || h.qwOffset != offset || h.dwUsed > h.dwAllocated ||
        h.dwAllocated > fileSize - offset - RecordHeaderSize ||
        (h.qwPrevious != 0 && (offset < RecordHeaderSize || h.qwPrevious > offset - RecordHeaderSize))) {
        DV_TRACE_ERROR(MsgBadRecordHeader, offset, fileSize);
        return Fail(ERROR_FILE_CORRUPT);
    }
    return TRUE;
}

BOOL CDataStore::ReadRecordHeader(ULONGLONG offset, ULONGLONG& fileSize, RecordHeader& header) {
    CLockGuard guard(m_lock);
    memset(&header, 0, sizeof header);
    if (!fileSize && !RefreshSize(fileSize)) return FALSE;
    if (offset < FirstRecordOffset() || !Reaches(offset, RecordHeaderSize, fileSize)) {
        DV_TRACE_ERROR(MsgBadRecordHeader, offset, fileSize);
        return Fail(ERROR_FILE_CORRUPT);
    }
    RecordHeader read;
    if (!m_file.ReadAt(offset, &read, sizeof read)) return FailFromFile();
    // Its data may also have been appended after the size was learned.
    Reaches(offset, RecordHeaderSize + (ULONGLONG)read.dwAllocated, fileSize);
    const DWORD error = m_dwLastError;
    if (ValidateRecordHeader(read, offset, fileSize)) {
        header = read;
    } else {
        if (!RecoverTornHeader(read, offset, fileSize, header)) return Fail(ERROR_FILE_CORRUPT);
        m_dwLastError = error;
    }
    // Free space enters the index only from a header the chain holds (one
    // more read, for free space the index does not know yet).
    if (m_bIndexEnabled && FreeSizeOf(header) && !m_index.m_byOffset.count(offset) &&
        !HeldByChain(m_file, header, FirstRecordOffset(), m_dwRecordId1, m_dwRecordId2))
        return TRUE;
    return IndexRecord(header, FALSE);
}

BOOL CDataStore::WriteRecordHeader(const RecordHeader& header) {
    CLockGuard guard(m_lock);
    RecordHeader stamped = header;
    return WriteRecord(stamped, nullptr, 0);
}

// Stamps the header and writes it with the data behind it in one file call,
// so that a death leaves either all of it or none. A call that fails, or
// writes only part, is undone: the bytes it overwrote are put back and a
// file it lengthened is cut back, so the file is as it was before it.
BOOL CDataStore::WriteRecord(RecordHeader& h, const void* data, DWORD length) {
    h.dwRecordId1 = m_dwRecordId1;
    h.dwRecordId2 = m_dwRecordId2;
    h.dwHeaderCrc = CrcWithFieldZeroed(h, &RecordHeader::dwHeaderCrc);
    const DWORD count = RecordHeaderSize + (data ? length : 0);
    if (data && length > kMaxAllocated - RecordHeaderSize) return Fail(ERROR_INVALID_PARAMETER);
    ULONGLONG size = 0;
    if (!QuerySize(size)) return FALSE;
    BYTE small[kJoinedWrite];
    CMemory large;
    BYTE* joined = small;
    if (count > kJoinedWrite) {
        joined = static_cast<BYTE*>(large.AllocateNew(count));
        if (!joined) {
            DV_TRACE_ERROR(MsgOutOfMemory, count);
            return Fail(ERROR_OUTOFMEMORY);
        }
    }
    memcpy(joined, &h, RecordHeaderSize);
    if (data) memcpy(joined + RecordHeaderSize, data, length);

    // What the write replaces, read only when it overwrites bytes: an
    // append, the common write, costs no more than before.
    const DWORD kept = h.qwOffset < size ? (DWORD)(size - h.qwOffset < count ? size - h.qwOffset : count) : 0;
    BYTE keptSmall[kJoinedWrite];
    CMemory keptLarge;
    BYTE* old = keptSmall;
    if (kept > kJoinedWrite) {
        old = static_cast<BYTE*>(keptLarge.AllocateNew(kept));
        if (!old) {
            DV_TRACE_ERROR(MsgOutOfMemory, kept);
            return Fail(ERROR_OUTOFMEMORY);
        }
    }
    if (kept && !m_file.ReadAt(h.qwOffset, old, kept)) return FailFromFile();

    if (!m_file.WriteAt(h.qwOffset, joined, count)) {
        const DWORD error = m_file.GetLastError() ? m_file.GetLastError() : (DWORD)ERROR_GEN_FAILURE;
        DV_TRACE_ERROR(MsgFileCallFailed, error);
        bool undone = !kept || m_file.WriteAt(h.qwOffset, old, kept);
        if (h.qwOffset + count > size && !m_file.SetLength(size)) undone = false;
        if (!undone) m_bUnsettled = TRUE;
        ForgetFileSize();
        return Fail(error);
    }
    NoteWrittenUpTo(h.qwOffset + count);
    return IndexRecord(h, TRUE);
}

BOOL CDataStore::GetLastRecordHeader(RecordHeader& header) {
    CLockGuard guard(m_lock);
    memset(&header, 0, sizeof header);
    header.qwOffset = m_qwLastRecord;
    return TRUE;
}

BOOL CDataStore::SetLastRecord(const RecordHeader& header) {
    CLockGuard guard(m_lock);
    NoteLastRecord(header.qwOffset);
    return TRUE;
}

// ------------------------------------------------------------ index

BOOL CDataStore::FindFreeRecord(DWORD size, RecordHeader& header) {
    CLockGuard guard(m_lock);
    auto fit = m_index.m_bySize.lower_bound(size);
    if (fit == m_index.m_bySize.end())
        memset(&header, 0, sizeof header);
    else
        header = fit->second;
    return TRUE;
}

void CDataStore::EraseIndexEntry(std::map<ULONGLONG, DWORD>::iterator at) {
    if (at == m_index.m_byOffset.end()) return;
    auto range = m_index.m_bySize.equal_range(at->second);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.qwOffset == at->first) {
            m_index.m_bySize.erase(it);
            break;
        }
    }
    m_index.m_byOffset.erase(at);
}

BOOL CDataStore::IndexRecord(const RecordHeader& header, BOOL replace) {
    CLockGuard guard(m_lock);
    if (!m_bIndexEnabled) return TRUE;
    CExceptionInfo info;
    try {
        auto known = m_index.m_byOffset.find(header.qwOffset);
        if (known != m_index.m_byOffset.end()) {
            if (!replace) return TRUE;
            EraseIndexEntry(known);
        }
        const DWORD free = FreeSizeOf(header);
        if (!free) return TRUE;
        if (m_dwIndexLimit && m_index.m_byOffset.size() >= m_dwIndexLimit) {
            // Full: the smallest block gives way to a larger one only.
            auto smallest = m_index.m_bySize.begin();
            if (smallest == m_index.m_bySize.end() || smallest->first >= free) return TRUE;
            EraseIndexEntry(m_index.m_byOffset.find(smallest->second.qwOffset));
        }
        m_index.m_byOffset.emplace(header.qwOffset, free);
        try {
            m_index.m_bySize.emplace(free, header);
        } catch (...) {
            m_index.m_byOffset.erase(header.qwOffset);
            throw;
        }
        return TRUE;
    }
    DV_CATCH_ALLOC_ATL(info)
    return Fail(ERROR_OUTOFMEMORY);
}

BOOL CDataStore::RemoveFromIndex(const RecordHeader& header) {
    CLockGuard guard(m_lock);
    EraseIndexEntry(m_index.m_byOffset.find(header.qwOffset));
    if (m_qwLastRecord == header.qwOffset) m_qwLastRecord = 0;
    return TRUE;
}

void CDataStore::ResetIndex() {
    CLockGuard guard(m_lock);
    m_qwLastRecord = 0;
    m_index.m_byOffset.clear();
    m_index.m_bySize.clear();
}

// ------------------------------------------------------------ walking

BOOL CDataStore::GetFirstRecord(ULONGLONG& fileSize, RecordHeader& first) {
    CLockGuard guard(m_lock);
    memset(&first, 0, sizeof first);
    if (!fileSize && !RefreshSize(fileSize)) return FALSE;
    if (fileSize == FirstRecordOffset()) return TRUE;
    return ReadRecordHeader(FirstRecordOffset(), fileSize, first) || EndsInUnfinishedStep(FirstRecordOffset(), fileSize);
}

BOOL CDataStore::GetNextRecord(const RecordHeader& current, ULONGLONG& fileSize, RecordHeader& next) {
    CLockGuard guard(m_lock);
    memset(&next, 0, sizeof next);
    if (!current.qwOffset) {
        DV_TRACE_ERROR(MsgBadArgument, 0u, 0u);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (!fileSize && !RefreshSize(fileSize)) return FALSE;
    // The chain must end exactly at the end of the file: a record that
    // reaches past it, or bytes too few for another header, are damage.
    if (!Reaches(current.qwOffset, RecordHeaderSize + (ULONGLONG)current.dwAllocated, fileSize)) {
        DV_TRACE_ERROR(MsgWalkBeyondEnd, current.qwOffset, fileSize);
        return Fail(ERROR_FILE_CORRUPT);
    }
    const ULONGLONG offset = EndOf(current);
    if (offset == fileSize) return TRUE;
    if (ReadRecordHeader(offset, fileSize, next)) return TRUE;
    // A host's walk steps from headers read before the lock was last let
    // go: a record freed, cut off and covered by a newer one since puts the
    // step inside that one's data. Only a step from a header that still
    // stands as read may be taken for the chain's unfinished end (which a
    // writable store cuts off).
    return StandsAsRead(current) && EndsInUnfinishedStep(offset, fileSize);
}

BOOL CDataStore::StandsAsRead(const RecordHeader& record) {
    // Read as the walk reads it (a torn header taken whole): the same
    // record, or one of the same size in its place, ends where it did.
    const DWORD error = m_dwLastError;
    ULONGLONG size = 0;
    RecordHeader now;
    const BOOL stands = ReadRecordHeader(record.qwOffset, size, now) && now.dwAllocated == record.dwAllocated;
    m_dwLastError = error;
    return stands;
}

// After a failed header read at offset: whether the chain ends there, with
// what follows the last record being a step its writer did not finish (a
// record it was cutting off or writing behind the end). Only a file that
// was open for writing (length 0) can hold one, and only when no valid
// record header stands anywhere behind offset: a damaged header in the
// middle of the chain is damage, and the file is refused.
BOOL CDataStore::EndsInUnfinishedStep(ULONGLONG offset, ULONGLONG& fileSize) {
    if (m_dwLastError != ERROR_FILE_CORRUPT || offset < FirstRecordOffset() || offset >= fileSize) return FALSE;
    // The caller's size may predate appends: the search for a sound header
    // behind offset must see the whole file as it is now.
    ULONGLONG now = 0;
    if (!m_file.GetSize(now)) return FALSE;
    if (now > fileSize) {
        KeepSize(TRUE, now);
        fileSize = now;
    }
    if (!LeftOpen()) return Fail(ERROR_FILE_CORRUPT);
    ULONGLONG found = 0;
    RecordHeader behind;
    if (!FindHeaderBehind(offset + 1, fileSize, found, behind)) return FALSE;
    if (found) {
        DV_TRACE_ERROR(MsgBadRecordHeader, offset, found);
        return Fail(ERROR_FILE_CORRUPT);
    }
    // A writable store cuts it off where it walks into it, so that its next
    // append follows the last record (whichever Load walked the chain).
    if (m_bWritable && !m_pImportTarget) {
        if (!SetFileLength(offset)) return FALSE;
        fileSize = offset;
    }
    m_dwLastError = 0;
    return TRUE;
}

// Whether the file header says the file was never closed (length 0): only
// such a file may hold an unfinished step or a torn record.
BOOL CDataStore::LeftOpen() {
    FileHeader header;
    return m_file.ReadAt(0, &header, sizeof header) &&
           header.dwHeaderCrc == CrcWithFieldZeroed(header, &FileHeader::dwHeaderCrc) && header.qwLength == 0;
}

// The first position at or after offset where a record header of this
// store stands whole (its own offset and checksum right); found is 0 when
// there is none. FALSE only when reading failed.
BOOL CDataStore::FindHeaderBehind(ULONGLONG offset, ULONGLONG fileSize, ULONGLONG& found, RecordHeader& header) {
    found = 0;
    CExceptionInfo info;
    try {
        // A header names its own offset 8 bytes in: only where that matches
        // is the checksum worth computing.
        const DWORD chunk = 1 << 16;
        std::vector<BYTE> bytes(chunk + RecordHeaderSize);
        for (ULONGLONG at = offset; at + RecordHeaderSize <= fileSize; at += chunk) {
            const ULONGLONG left = fileSize - at;
            const DWORD n = (DWORD)(left < chunk + RecordHeaderSize ? left : chunk + RecordHeaderSize);
            if (!m_file.ReadAt(at, bytes.data(), n)) return FailFromFile();
            for (DWORD i = 0; i + RecordHeaderSize <= n && i < chunk; ++i) {
                ULONGLONG named;
                memcpy(&named, bytes.data() + i + 8, sizeof named);
                if (named != at + i) continue;
                RecordHeader h;
                memcpy(&h, bytes.data() + i, sizeof h);
                if (h.dwHeaderCrc == CrcWithFieldZeroed(h, &RecordHeader::dwHeaderCrc) &&
                    h.dwRecordId1 == m_dwRecordId1 && h.dwRecordId2 == m_dwRecordId2) {
                    found = at + i;
                    header = h;
                    return TRUE;
                }
            }
        }
        return TRUE;
    }
    DV_CATCH_ALLOC_ATL(info)
    return Fail(ERROR_OUTOFMEMORY);
}

// A header rewritten in place by a write that was cut short and could not
// be undone (the share went away): its first 16 bytes, which no rewrite
// changes, stand, and the rest is part old, part new. Only a file never
// closed holds one. Its extent is known from the header behind it, which
// names it as its predecessor (or, with none behind, from its own size, the
// rest being an unfinished step). The record is whole when its used bytes
// still match its data checksum; otherwise it is taken for free space: it
// was the record being changed. A writable open writes the header whole.
BOOL CDataStore::RecoverTornHeader(const RecordHeader& raw, ULONGLONG offset, ULONGLONG fileSize,
                                   RecordHeader& header) {
    if (raw.dwHeaderCrc == CrcWithFieldZeroed(raw, &RecordHeader::dwHeaderCrc) || raw.dwRecordId1 != m_dwRecordId1 ||
        raw.dwRecordId2 != m_dwRecordId2 || raw.qwOffset != offset || !LeftOpen())
        return Fail(ERROR_FILE_CORRUPT);
    ULONGLONG end = 0;
    RecordHeader behind;
    if (!FindHeaderBehind(offset + RecordHeaderSize, fileSize, end, behind)) return FALSE;
    if (end) {
        if (behind.qwPrevious && behind.qwPrevious != offset) return Fail(ERROR_FILE_CORRUPT);
    } else {
        if (raw.dwAllocated > fileSize - offset - RecordHeaderSize) return Fail(ERROR_FILE_CORRUPT);
        end = EndOf(raw);
    }
    if (end - offset - RecordHeaderSize > kMaxAllocated) return Fail(ERROR_FILE_CORRUPT);
    RecordHeader h = raw;
    h.dwAllocated = (DWORD)(end - offset - RecordHeaderSize);
    if (h.qwPrevious && (offset < RecordHeaderSize || h.qwPrevious > offset - RecordHeaderSize)) h.qwPrevious = 0;
    // A store without checksums writes 0: its data cannot be checked, and
    // stands as the header says.
    DWORD crc = 0;
    const bool unchecked = !m_bUseChecksums && !h.dwDataCrc;
    if (!h.dwUsed || h.dwUsed > h.dwAllocated ||
        (!unchecked && (!Crc32OfFile(m_file, offset + RecordHeaderSize, h.dwUsed, crc) || crc != h.dwDataCrc))) {
        h.dwUsed = 0;
        h.dwDataCrc = 0;
    }
    h.dwHeaderCrc = CrcWithFieldZeroed(h, &RecordHeader::dwHeaderCrc);
    DV_TRACE_WARNING(MsgTornRecord, offset, (ULONG)h.dwUsed);
    header = h;
    return TRUE;
}

// A link back that names another record than the one right before: left
// by a writer that died between a merge and the follower's new link. The
// record it names may still carry a valid header inside the merged space,
// and a merge through the link would write there: a writable store mends it
// when it walks the chain. A link of 0 (a store without an index) is no
// link and stays. Unwritten, the link is mended in record only, for a load
// to write once the whole chain has passed.
BOOL CDataStore::MendLink(RecordHeader& record, ULONGLONG previous, BOOL write) {
    // An interrupted merge only ever swallows free records: a link that
    // names a used record the chain stepped over tells of a header whose
    // size was damaged, and mending the link would make the loss stick.
    if (record.qwPrevious > previous) {
        RecordHeader named;
        if (m_file.ReadAt(record.qwPrevious, &named, sizeof named) &&
            named.dwHeaderCrc == CrcWithFieldZeroed(named, &RecordHeader::dwHeaderCrc) &&
            named.dwRecordId1 == m_dwRecordId1 && named.dwRecordId2 == m_dwRecordId2 &&
            named.qwOffset == record.qwPrevious && named.dwUsed) {
            DV_TRACE_ERROR(MsgBadRecordHeader, record.qwOffset, record.qwPrevious);
            return Fail(ERROR_FILE_CORRUPT);
        }
    }
    if (!m_bWritable || !m_bIndexEnabled || m_pImportTarget || !record.qwPrevious || record.qwPrevious == previous)
        return TRUE;
    record.qwPrevious = previous;
    return !write || WriteRecordHeader(record);
}

// The free-space index and the last record as the file holds them, after a
// change that failed part-way (each of its steps left a chain that loads).
void CDataStore::RebuildIndex() {
    const DWORD error = m_dwLastError;
    ForgetFileSize();
    ResetIndex();
    ULONGLONG size = 0;
    RecordHeader record;
    ULONGLONG previous = 0;
    if (GetFirstRecord(size, record)) {
        while (record.qwOffset) {
            if (!MendLink(record, previous)) break;
            previous = record.qwOffset;
            NoteLastRecord(record.qwOffset);
            RecordHeader next;
            if (!GetNextRecord(record, size, next)) break;
            record = next;
        }
    }
    ForgetFileSize();
    m_dwLastError = error;
}

BOOL CDataStore::GetPreviousRecord(const RecordHeader& current, ULONGLONG& fileSize, RecordHeader& previous) {
    CLockGuard guard(m_lock);
    memset(&previous, 0, sizeof previous);
    if (!current.qwPrevious) return TRUE;
    if (current.qwOffset < RecordHeaderSize || current.qwPrevious > current.qwOffset - RecordHeaderSize) {
        DV_TRACE_ERROR(MsgBadRecordHeader, current.qwPrevious, current.qwOffset);
        return Fail(ERROR_FILE_CORRUPT);
    }
    return ReadRecordHeader(current.qwPrevious, fileSize, previous);
}

// ------------------------------------------------------------ loading

BOOL CDataStore::Load() {
    CLockGuard guard(m_lock);
    ResetIndex();
    ULONGLONG size = 0;
    FileHeader header;
    if (!ReadFileHeader(size, header)) return FALSE;
    BOOL ok = size >= (ULONGLONG)FileHeaderSize + header.dwFixedAreaSize || Fail(ERROR_FILE_CORRUPT);
    if (ok && m_bUseChecksums && header.dwFixedAreaSize && header.dwFixedAreaCrc) {
        DWORD crc = 0;
        if (!Crc32OfFile(m_file, FileHeaderSize, header.dwFixedAreaSize, crc))
            ok = FailFromFile();
        else if (crc != header.dwFixedAreaCrc) {
            DV_TRACE_ERROR(MsgFixedAreaCrc, crc, header.dwFixedAreaCrc);
            ok = Fail(ERROR_FILE_CORRUPT);
        }
    }
    if (ok) ok = LoadRecords(size);
    if (!ok) {
        DV_TRACE_ERROR(MsgLoadFailed, m_dwLastError);
        ResetIndex();
    }
    return ok;
}

BOOL CDataStore::LoadRecords(ULONGLONG size) {
    CExceptionInfo info;
    try {
        // Only a file never closed may hold a torn record (see the write
        // order): the one being changed when a write was cut short and its
        // undo failed too. It is taken as free space, and only one: more
        // than one record gone is damage. Headers that were torn but whose
        // records stand whole lose nothing and may be any number.
        const bool leftOpen = LeftOpen() != FALSE;
        const bool mends = m_bWritable && !m_pImportTarget;
        int dropped = 0;
        std::vector<RecordHeader> torn;
        std::vector<BYTE> data;
        RecordHeader record;
        ULONGLONG end = FirstRecordOffset();
        ULONGLONG previous = 0;
        if (!GetFirstRecord(size, record)) return FALSE;
        while (record.qwOffset) {
            RecordHeader raw = record;
            if (leftOpen && !m_file.ReadAt(record.qwOffset, &raw, sizeof raw)) return FailFromFile();
            const bool tornHeader = memcmp(&raw, &record, sizeof raw) != 0;
            if (tornHeader && raw.dwUsed && !record.dwUsed) ++dropped;
            const void* bytes = nullptr;
            if (record.dwUsed) {
                data.resize(record.dwUsed);
                if (!m_file.ReadAt(record.qwOffset + RecordHeaderSize, data.data(), record.dwUsed))
                    return FailFromFile();
                // An import reads without checksums, but torn data in a file
                // never closed is no record (a store without them writes 0).
                const bool checked = m_bUseChecksums || (leftOpen && record.dwDataCrc);
                if (checked && Crc32(data.data(), record.dwUsed) != record.dwDataCrc) {
                    DV_TRACE_ERROR(MsgDataCrc, record.qwOffset);
                    if (!leftOpen) return Fail(ERROR_FILE_CORRUPT);
                    // Rewritten in place by a write cut short.
                    ++dropped;
                    record.dwUsed = 0;
                    record.dwDataCrc = 0;
                } else {
                    bytes = data.data();
                }
            }
            if (dropped > 1) {
                DV_TRACE_ERROR(MsgTornRecord, record.qwOffset, (ULONG)dropped);
                return Fail(ERROR_FILE_CORRUPT);
            }
            if (!OnRecord(record, bytes, record.dwUsed)) {
                DV_TRACE_ERROR(MsgRecordRefused, record.qwOffset, m_dwLastError);
                return FALSE;
            }
            const bool changed = tornHeader || memcmp(&raw, &record, sizeof raw) != 0;
            if (changed && m_bIndexEnabled) record.qwPrevious = previous;
            if (!MendLink(record, previous, FALSE)) return FALSE;
            if ((changed || record.qwPrevious != raw.qwPrevious) && mends) torn.push_back(record);
            previous = record.qwOffset;
            NoteLastRecord(record.qwOffset);
            end = EndOf(record);
            RecordHeader next;
            if (!GetNextRecord(record, size, next)) return FALSE;
            record = next;
        }
        // Torn headers and links are mended only once the whole chain has
        // loaded: a refused file stays as it was.
        for (RecordHeader& h : torn)
            if (!WriteRecordHeader(h)) return FALSE;
        // A step the last writer did not finish: a writable open cuts it off.
        if (end < size && mends && !SetFileLength(end)) return FALSE;
        return TRUE;
    }
    DV_CATCH_ALLOC_ATL(info)
    DV_TRACE_ERROR(MsgOutOfMemory);
    return Fail(ERROR_OUTOFMEMORY);
}

BOOL CDataStore::OnRecord(const RecordHeader& header, const void* data, DWORD length) {
    if (!m_pImportTarget || !data || !length) return TRUE;
    ULONGLONG offset = 0;
    if (m_pImportTarget->AppendRecord(data, length, FALSE, offset)) return TRUE;
    return Fail(m_pImportTarget->GetLastError());
}

BOOL CDataStore::ImportFrom(CDataStore* source) {
    if (!source || source == this) {
        // A store importing itself would walk what it appends.
        DV_TRACE_ERROR(MsgBadArgument, 0u, 0u);
        CLockGuard guard(m_lock);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    CPairLock locks(m_lock, source->m_lock);
    const BOOL checksums = source->m_bUseChecksums;
    source->m_bUseChecksums = FALSE;
    source->m_pImportTarget = this;
    const BOOL ok = source->Load();
    source->m_bUseChecksums = checksums;
    source->m_pImportTarget = nullptr;
    if (!ok) {
        DV_TRACE_ERROR(MsgImportFailed, source->m_dwLastError);
        return Fail(source->m_dwLastError ? source->m_dwLastError : (DWORD)ERROR_FILE_CORRUPT);
    }
    FlushIfAsked();
    return TRUE;
}

BOOL CDataStore::ImportFrom(const wchar_t* path) {
    CLockGuard guard(m_lock);
    if (!path || !*path) {
        DV_TRACE_ERROR(MsgBadArgument, 0u, 0u);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    CDataStore source(m_dwFileId1, m_dwFileId2, m_dwRecordId1, m_dwRecordId2);
    if (!source.Open(path, FALSE, 0)) return Fail(source.GetLastError());
    BOOL ok = ImportFrom(&source);
    source.Close();
    return ok;
}

// ------------------------------------------------------------ records

// A write whose undo failed may have left an unfinished step at the end of
// the file (an append cut short that could not be cut back): a record
// appended behind it would lie inside what the next open's walk takes for
// that step, and be lost. The walk to the chain's end cuts it off first, or
// the append fails.
BOOL CDataStore::CutUnfinishedTail() {
    ForgetFileSize();
    ULONGLONG size = 0;
    RecordHeader record;
    if (!GetFirstRecord(size, record)) return FALSE;
    ULONGLONG end = FirstRecordOffset();
    while (record.qwOffset) {
        end = EndOf(record);
        NoteLastRecord(record.qwOffset);
        RecordHeader next;
        if (!GetNextRecord(record, size, next)) return FALSE;
        record = next;
    }
    ULONGLONG now = 0;
    return RefreshSize(now) && (now == end || SetFileLength(end));
}

BOOL CDataStore::AppendCore(const void* data, DWORD length, DWORD dataCrc, RecordHeader& placed) {
    if (m_bUnsettled && !CutUnfinishedTail()) return FALSE;
    ULONGLONG end = 0;
    if (!QuerySize(end)) return FALSE;
    RecordHeader h = {};
    h.qwOffset = end;
    h.qwPrevious = m_qwLastRecord;
    h.dwAllocated = length;
    h.dwUsed = length;
    h.dwDataCrc = dataCrc;
    if (!WriteRecord(h, data, length)) return FALSE;
    // Without data the caller writes it: the allocation is the record's.
    NoteWrittenUpTo(EndOf(h));
    NoteLastRecord(h.qwOffset);
    placed = h;
    return TRUE;
}

BOOL CDataStore::PlaceRecord(const void* data, DWORD length, DWORD dataCrc, RecordHeader& placed) {
    memset(&placed, 0, sizeof placed);
    if (!length) return Fail(ERROR_INVALID_PARAMETER);
    if (PlaceCore(data, length, dataCrc, placed)) return TRUE;
    // Every step put back what it overwrote, but the index already knew a
    // header that the file may not show (a new record still hidden in the
    // slack of the one whose shrink failed): a later record placed by it
    // would land where no walk finds it.
    memset(&placed, 0, sizeof placed);
    RebuildIndex();
    return FALSE;
}

BOOL CDataStore::PlaceCore(const void* data, DWORD length, DWORD dataCrc, RecordHeader& placed) {
    RecordHeader fit;
    FindFreeRecord(length, fit);
    if (!fit.qwOffset) return AppendCore(data, length, dataCrc, placed);

    RecordHeader h = fit;
    if (fit.dwUsed == 0) {
        // A free record is taken whole; what it has beyond the data becomes
        // slack, indexed again when it is large enough.
        h.dwUsed = length;
        h.dwDataCrc = dataCrc;
        if (!WriteRecord(h, data, length)) return FALSE;
        placed = h;
        return TRUE;
    }

    // A used record's slack: the new record starts right after its used
    // bytes. It is written first, while the record still covers it, so
    // that an interruption leaves a chain that loads.
    ULONGLONG size = 0;
    if (!QuerySize(size)) return FALSE;
    h.qwOffset = fit.qwOffset + RecordHeaderSize + fit.dwUsed;
    h.qwPrevious = fit.qwOffset;
    h.dwAllocated = fit.dwAllocated - fit.dwUsed - RecordHeaderSize;
    h.dwUsed = length;
    h.dwDataCrc = dataCrc;
    if (!WriteRecord(h, data, length)) return FALSE;
    RecordHeader shrunk = fit;
    shrunk.dwAllocated = fit.dwUsed;
    if (!WriteRecordHeader(shrunk)) return FALSE;
    // The record is in the chain from here on, and placed whatever follows:
    // a follower left pointing back at fit (its link write failed and was
    // put back) is taken for no neighbour by a merge, and a writable walk
    // mends its link.
    if (EndOf(fit) < size) {
        PointFollowerAt(h, size);
    } else {
        // Only files left by a crash end in slack; the new record ends the
        // file now, and the next append must point back at it.
        NoteLastRecord(h.qwOffset);
    }
    placed = h;
    return TRUE;
}

// A header that a merge swallowed must not stay valid where it stood: a
// caller or a walker holding its old offset would find it, and its free
// space would enter the index inside another record.
BOOL CDataStore::ForgetHeader(ULONGLONG offset) {
    static const BYTE zeros[RecordHeaderSize] = {};
    return m_file.WriteAt(offset, zeros, RecordHeaderSize) || FailFromFile();
}

// The record behind header gets header's offset as its previous one.
BOOL CDataStore::PointFollowerAt(const RecordHeader& header, ULONGLONG fileSize) {
    const ULONGLONG offset = EndOf(header);
    if (offset >= fileSize) return TRUE;
    RecordHeader follower;
    if (!ReadRecordHeader(offset, fileSize, follower)) return FALSE;
    if (follower.qwPrevious == header.qwOffset) return TRUE;
    follower.qwPrevious = header.qwOffset;
    return WriteRecordHeader(follower);
}

BOOL CDataStore::AddRecord(const void* data, DWORD length, ULONGLONG& offset) {
    CLockGuard guard(m_lock);
    if (!data || !length) {
        DV_TRACE_ERROR(MsgBadArgument, 0u, length);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    DeleteOrphan();
    RecordHeader placed;
    if (!PlaceRecord(data, length, DataCrc(data, length), placed)) return FALSE;
    offset = placed.qwOffset;
    FlushIfAsked();
    return TRUE;
}

BOOL CDataStore::AppendRecord(const void* data, DWORD length, BOOL flush, ULONGLONG& offset) {
    CLockGuard guard(m_lock);
    if (!data || !length) {
        DV_TRACE_ERROR(MsgBadArgument, 0u, length);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    DeleteOrphan();
    RecordHeader placed;
    if (!AppendCore(data, length, DataCrc(data, length), placed)) {
        RebuildIndex();
        return FALSE;
    }
    offset = placed.qwOffset;
    if (flush) FlushIfAsked();
    return TRUE;
}

BOOL CDataStore::ReadUsedRecordHeader(ULONGLONG offset, RecordHeader& h) {
    ULONGLONG size = 0;
    if (!QuerySize(size) || !ReadRecordHeader(offset, size, h)) return FALSE;
    if (h.dwUsed) return TRUE;
    DV_TRACE_ERROR(MsgFreeRecord, offset);
    return Fail(ERROR_FILE_CORRUPT);
}

BOOL CDataStore::UpdateRecord(ULONGLONG& offset, const void* data, DWORD length) {
    CLockGuard guard(m_lock);
    if (!offset || !data || !length) {
        DV_TRACE_ERROR(MsgBadArgument, offset, length);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    DeleteOrphan();
    RecordHeader h;
    if (!ReadUsedRecordHeader(offset, h)) return FALSE;
    if (h.dwAllocated < length) {
        // The new copy first: a death between the two leaves both, never
        // neither. When the old one cannot go, the new one goes instead and
        // the caller keeps the old offset; a new copy that cannot go either
        // goes at the next change or the close.
        ULONGLONG moved = 0;
        if (!AddRecord(data, length, moved)) return FALSE;
        if (!DeleteRecord(offset)) {
            const DWORD error = m_dwLastError;
            RecordHeader old;
            const BOOL oldStands = ReadUsedRecordHeader(offset, old);
            if (!oldStands && m_dwLastError == ERROR_FILE_CORRUPT) {
                // A delete cut short and not undone freed the old record
                // after all: the new copy is the record now.
                offset = moved;
                m_dwLastError = error;
                return TRUE;
            }
            // Unknown (the file cannot even be read): both stay.
            if (!oldStands) {
                m_bUnsettled = TRUE;
            } else if (!DeleteRecord(moved)) {
                m_qwOrphan = moved;
                m_bUnsettled = TRUE;
            }
            return Fail(error);
        }
        offset = moved;
        return TRUE;
    }
    const DWORD oldUsed = h.dwUsed;
    h.dwUsed = length;
    h.dwDataCrc = DataCrc(data, length);
    // One call: the old record or the new one, never half of each.
    if (!WriteRecord(h, data, length)) {
        RebuildIndex();
        return FALSE;
    }
    if (length != oldUsed && !Coalesce(h)) RebuildIndex();
    FlushIfAsked();
    return TRUE;
}

BOOL CDataStore::DeleteRecord(ULONGLONG offset) {
    CLockGuard guard(m_lock);
    if (!offset) {
        DV_TRACE_ERROR(MsgBadArgument, offset, 0u);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    DeleteOrphan();
    RecordHeader h;
    if (!ReadUsedRecordHeader(offset, h)) return FALSE;
    h.dwUsed = 0;
    h.dwDataCrc = 0;
    if (!WriteRecordHeader(h)) {
        RebuildIndex();
        return FALSE;
    }
    // The record is gone with that write; a merge that fails only leaves
    // free records unmerged, which a later change merges.
    if (!Coalesce(h)) RebuildIndex();
    FlushIfAsked();
    return TRUE;
}

// The new copy left by a growing update that failed, once the file takes
// writes again; one that is no longer a used record (a torn delete freed
// it) is forgotten.
void CDataStore::DeleteOrphan() {
    if (!m_qwOrphan) return;
    const ULONGLONG orphan = m_qwOrphan;
    const DWORD error = m_dwLastError;
    m_qwOrphan = 0;
    RecordHeader h;
    if (!DeleteRecord(orphan) && ReadUsedRecordHeader(orphan, h)) m_qwOrphan = orphan;
    m_dwLastError = error;
}

BOOL CDataStore::Coalesce(RecordHeader& header) {
    CLockGuard guard(m_lock);
    for (;;) {
        BOOL changed = FALSE;
        if (!MergeStep(header, changed)) return FALSE;
        if (!changed || !header.qwOffset) return TRUE;
    }
}

BOOL CDataStore::MergeStep(RecordHeader& x, BOOL& changed) {
    CLockGuard guard(m_lock);
    changed = FALSE;
    if (!x.qwOffset) {
        DV_TRACE_ERROR(MsgBadArgument, 0u, 0u);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // A host may hand in a header it read before other threads changed the
    // record: a merge on its strength would free, swallow or cut off
    // whatever stands there now.
    RecordHeader now;
    if (!m_file.ReadAt(x.qwOffset, &now, sizeof now) ||
        now.dwHeaderCrc != CrcWithFieldZeroed(now, &RecordHeader::dwHeaderCrc) || now.dwRecordId1 != m_dwRecordId1 ||
        now.dwRecordId2 != m_dwRecordId2 || now.qwOffset != x.qwOffset || now.qwPrevious != x.qwPrevious ||
        now.dwAllocated != x.dwAllocated || now.dwUsed != x.dwUsed || now.dwDataCrc != x.dwDataCrc) {
        DV_TRACE_ERROR(MsgBadArgument, x.qwOffset, x.dwAllocated);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    ULONGLONG size = 0;
    if (!QuerySize(size)) return FALSE;
    RecordHeader next = {}, previous = {};
    const bool hasNext = EndOf(x) < size;
    if (hasNext && !ReadRecordHeader(EndOf(x), size, next)) return FALSE;
    if (x.qwPrevious && !GetPreviousRecord(x, size, previous)) return FALSE;
    // A writer that died between a split and the follower's new link left
    // a link to a record further back: only the record right before is one.
    const bool hasPrevious = previous.qwOffset != 0 && EndOf(previous) == x.qwOffset;

    // 1. A free follower becomes part of x (slack, when x is used).
    if (hasNext && !next.dwUsed && Fits((ULONGLONG)x.dwAllocated + next.dwAllocated, RecordHeaderSize)) {
        RemoveFromIndex(next);
        x.dwAllocated += next.dwAllocated + RecordHeaderSize;
        if (!WriteRecordHeader(x) || !ForgetHeader(next.qwOffset) || !PointFollowerAt(x, size)) return FALSE;
        if (EndOf(x) == size) NoteLastRecord(x.qwOffset);
        changed = TRUE;
        return TRUE;
    }
    if (x.dwUsed || !hasPrevious) {
        // 4, for a used record: slack at the end of the file is cut off.
        if (!hasNext && x.dwUsed && x.dwAllocated != x.dwUsed) {
            // Between the two steps the chain ends at x and the old slack is
            // an unfinished step at the end, which a writable open cuts off.
            const RecordHeader whole = x;
            x.dwAllocated = x.dwUsed;
            if (!WriteRecordHeader(x)) return FALSE;
            if (!SetFileLength(EndOf(x))) {
                // Not put back, the old slack is an unfinished step at the end.
                RecordHeader back = whole;
                if (!WriteRecordHeader(back)) m_bUnsettled = TRUE;
                x = whole;
                return FALSE;
            }
            NoteLastRecord(x.qwOffset);
            changed = TRUE;
        } else if (!hasNext && !x.dwUsed) {
            // 4, for a free first record: the file ends after the fixed area.
            RemoveFromIndex(x);
            if (!SetFileLength(x.qwOffset)) return FALSE;
            NoteLastRecord(0);
            memset(&x, 0, sizeof x);
            changed = TRUE;
        }
        return TRUE;
    }
    // 2. A free x joins a free predecessor.
    if (!previous.dwUsed && Fits((ULONGLONG)previous.dwAllocated + x.dwAllocated, RecordHeaderSize)) {
        RemoveFromIndex(x);
        previous.dwAllocated += x.dwAllocated + RecordHeaderSize;
        if (!WriteRecordHeader(previous) || !ForgetHeader(x.qwOffset) || !PointFollowerAt(previous, size))
            return FALSE;
        if (EndOf(previous) == size) NoteLastRecord(previous.qwOffset);
        x = previous;
        changed = TRUE;
        return TRUE;
    }
    // 3. A free x takes the slack of a used predecessor: it moves back. Its
    // old index entry goes first, or a later add would write into it. The
    // moved header is written before the predecessor shrinks, so that an
    // interruption leaves a chain that loads.
    // Only slack that holds a whole header: a moved header that overlapped
    // the old one would break the chain between the two writes.
    const DWORD slack = previous.dwAllocated - previous.dwUsed;
    if (previous.dwUsed && slack >= RecordHeaderSize && Fits((ULONGLONG)x.dwAllocated + slack, RecordHeaderSize)) {
        RemoveFromIndex(x);
        const ULONGLONG old = x.qwOffset;
        x.qwOffset -= slack;
        x.dwAllocated += slack;
        RecordHeader shrunk = previous;
        shrunk.dwAllocated = previous.dwUsed;
        if (!WriteRecordHeader(x) || !WriteRecordHeader(shrunk) || !ForgetHeader(old) || !PointFollowerAt(x, size))
            return FALSE;
        if (EndOf(x) == size) NoteLastRecord(x.qwOffset);
        changed = TRUE;
        return TRUE;
    }
    // 4. A free x at the end of the file goes; the predecessor is next.
    if (!hasNext) {
        RemoveFromIndex(x);
        if (!SetFileLength(x.qwOffset)) return FALSE;
        NoteLastRecord(previous.qwOffset);
        x = previous;
        changed = TRUE;
    }
    return TRUE;
}

BOOL CDataStore::ReadRecord(ULONGLONG offset, void* buffer, DWORD length) {
    if (!offset || !buffer || !length) return FALSE;
    CLockGuard guard(m_lock);
    ULONGLONG size = 0;
    if (!QuerySize(size)) return FALSE;
    RecordHeader h;
    BYTE joined[kJoinedWrite];
    const BYTE* data = nullptr;
    if (length <= kJoinedWrite - RecordHeaderSize && offset >= FirstRecordOffset() && offset <= size &&
        size - offset >= RecordHeaderSize + length) {
        // Header and data in one call.
        if (!m_file.ReadAt(offset, joined, RecordHeaderSize + length)) return FailFromFile();
        memcpy(&h, joined, sizeof h);
        // A writer beside this store may have let the record grow past the
        // size learned before (as a header read allows for).
        Reaches(offset, RecordHeaderSize + (ULONGLONG)h.dwAllocated, size);
        if (ValidateRecordHeader(h, offset, size)) {
            // As a header read: free space from a header the chain holds only.
            if ((!m_bIndexEnabled || !FreeSizeOf(h) || m_index.m_byOffset.count(offset) ||
                 HeldByChain(m_file, h, FirstRecordOffset(), m_dwRecordId1, m_dwRecordId2)) &&
                !IndexRecord(h, FALSE))
                return FALSE;
            data = joined + RecordHeaderSize;
        } else if (!ReadRecordHeader(offset, size, h)) {
            // Read again, perhaps a torn header whose record stands whole.
            return FALSE;
        }
    } else if (!ReadRecordHeader(offset, size, h)) {
        return FALSE;
    }
    if (!h.dwUsed || length > h.dwUsed) {
        DV_TRACE_ERROR(h.dwUsed ? MsgReadTooLong : MsgFreeRecord, offset, length);
        return Fail(ERROR_FILE_CORRUPT);
    }
    if (!data) {
        if (!m_file.ReadAt(offset + RecordHeaderSize, buffer, length)) return FailFromFile();
        data = static_cast<const BYTE*>(buffer);
    }
    if (m_bUseChecksums && length == h.dwUsed && Crc32(data, length) != h.dwDataCrc) {
        DV_TRACE_ERROR(MsgDataCrc, offset);
        return Fail(ERROR_FILE_CORRUPT);
    }
    if (data != buffer) memcpy(buffer, data, length);
    return TRUE;
}

BOOL CDataStore::ReadRecord(ULONGLONG offset, CMemory& buffer) {
    CLockGuard guard(m_lock);
    DWORD used = 0;
    if (!GetRecordSize(offset, used)) return FALSE;
    if (!used) {
        DV_TRACE_ERROR(MsgFreeRecord, offset);
        return Fail(ERROR_FILE_CORRUPT);
    }
    void* data = buffer.AllocateNew(used);
    if (!data) {
        DV_TRACE_ERROR(MsgOutOfMemory, used);
        return Fail(ERROR_OUTOFMEMORY);
    }
    // A whole read: checked against the data CRC.
    return ReadRecord(offset, data, used);
}

BOOL CDataStore::GetRecordSize(ULONGLONG offset, DWORD& used) {
    CLockGuard guard(m_lock);
    used = 0;
    if (!offset) {
        DV_TRACE_ERROR(MsgBadArgument, offset, 0u);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    ULONGLONG size = 0;
    RecordHeader h;
    if (!QuerySize(size) || !ReadRecordHeader(offset, size, h)) return FALSE;
    used = h.dwUsed;
    return TRUE;
}

BOOL CDataStore::GetStatistics(Statistics& s) {
    CLockGuard guard(m_lock);
    memset(&s, 0, sizeof s);
    ULONGLONG size = 0;
    RecordHeader record;
    if (!GetFirstRecord(size, record)) return FALSE;
    while (record.qwOffset) {
        if (!record.dwUsed) {
            ++s.qwFreeCount;
            s.qwFreeBytes += record.dwAllocated;
        } else if (record.dwUsed == record.dwAllocated) {
            ++s.qwFullCount;
            s.qwFullBytes += record.dwAllocated;
        } else {
            ++s.qwPartialCount;
            s.qwPartialUsedBytes += record.dwUsed;
            ++s.qwSlackCount;
            s.qwSlackBytes += record.dwAllocated - record.dwUsed;
        }
        RecordHeader next;
        if (!GetNextRecord(record, size, next)) return FALSE;
        record = next;
    }
    return TRUE;
}

BOOL CDataStore::Truncate() {
    CLockGuard guard(m_lock);
    ResetIndex();
    m_qwOrphan = 0;
    return SetFileLength(FirstRecordOffset());
}

} // namespace dvLib
