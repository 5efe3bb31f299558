#include "dvCircularBuffer.h"
#include "dvCrc32.h"
#include "dvLockGuard.h"
#include "dvTraceProvider.h"
#include <string.h>

// {fbd6807d-4ac2-4e94-92c2-cf5ea871b893}
DV_TRACE_UNIT(0xfbd6807d, 0x4ac2, 0x4e94, 0x92, 0xc2, 0xcf, 0x5e, 0xa8, 0x71, 0xb8, 0x93);

// Write order of the ring of records. A write is a few file calls, each of
// which its writer may not outlive; the file must open after any prefix.
//   Wrap: the oldest records from the next write position on are cut off.
//     Killed after: the ring header's next position is the file's end.
//     Failed: nothing changed.
//   The record: one call, wherever it goes. Over the oldest records it
//     takes their room whole (the headers it absorbs lie under its data).
//     Into the newest record's slack: that record's smaller header, its
//     data as it is and the new record are one write, so the chain never
//     passes through old bytes. Room that could only grow past 32 bits is
//     cut off first (then as after a wrap). Failed or short: the bytes it
//     overwrote go back and a file it lengthened is cut back. When that
//     fails too, part of an appended record stays behind the chain's end:
//     the next write or the close cuts it off.
//   Slack that would end the file: written as zeros with the record, then
//     cut. Killed between: the chain ends in an unfinished step (zeros,
//     never an older record's header) that a writable open cuts off.
//     Failed: the record's header takes the slack back.
//   The ring header: one 16-byte write, last. Killed before it, or failed:
//     its offsets lie inside the new record, past the end, or on the
//     record just written; a file with a length of 0 opens all the same and
//     a writable open finds the record written last and goes on behind it.
//     Cut short and not undone, half of it new (a position may read 0):
//     the same. The next write or the close writes it; a close that
//     cannot leaves the length 0.
// A read-only open beside a live writer may walk across a change: it walks
// again, a bounded number of times. internal_store_census kills, fails and
// shortens each call of a random mix of ring writes with wrap-around.

namespace dvLib {

namespace {

enum : USHORT {
    MsgAllocateFailed = 10,
    MsgNoStorage = 11,
    MsgNoRoom = 12,
    MsgNotHeld = 13,
    MsgNullBuffer = 14,
    MsgPieceTooLong = 15,
    MsgReadFileFailed = 16,
    MsgWriteFileFailed = 17,
    MsgRingBadArgument = 20,
    MsgRingLimitTooSmall = 21,
    MsgRingNotWritable = 22,
    MsgRingBadHeader = 23,
    MsgRingBadPosition = 24,
    MsgRingHeaderNotStored = 25,
    MsgRingRoomTooLarge = 26,
    MsgRingTornTailCut = 27,
};

// What a record's allocated size can say.
const ULONGLONG kMaxAllocated = 0xFFFFFFFF;

// The ring's bytes from a position on, as at most two pieces: up to the end
// of the storage, then from its start.
struct Pieces {
    Pieces(BYTE* at, BYTE* begin, BYTE* end, ULONGLONG n) {
        const ULONGLONG tail = (ULONGLONG)(end - at);
        first = n > tail ? tail : n;
        rest = n - first;
        next = rest ? begin + rest : at + first;
    }
    // A handle moves each piece in one call, whose count is 32 bits wide.
    bool FitOneCall() const { return first <= MAXDWORD && rest <= MAXDWORD; }

    ULONGLONG first;
    ULONGLONG rest;
    BYTE* next; // the position after the n bytes
};

// One ReadFile or WriteFile that must move the whole piece; a short one
// leaves ERROR_HANDLE_EOF, as the library's files do.
template <class Io, class Bytes> bool MovePiece(Io io, HANDLE file, Bytes at, ULONGLONG count, USHORT failure) {
    if (!count) return true;
    DWORD moved = 0;
    if (!io(file, at, (DWORD)count, &moved, nullptr)) {
        DV_TRACE_ERROR(failure, (ULONG)::GetLastError(), count);
        return false;
    }
    if (moved == count) return true;
    ::SetLastError(ERROR_HANDLE_EOF);
    DV_TRACE_ERROR(failure, (ULONG)ERROR_HANDLE_EOF, count);
    return false;
}

bool ReadPiece(HANDLE file, BYTE* to, ULONGLONG count) { return MovePiece(::ReadFile, file, to, count, MsgReadFileFailed); }

bool WritePiece(HANDLE file, const BYTE* from, ULONGLONG count) {
    return MovePiece(::WriteFile, file, from, count, MsgWriteFileFailed);
}

} // namespace

DV_IMPLEMENT_ALLOCATORS(CCircularBuffer)

CCircularBuffer::CCircularBuffer()
    : m_pBegin(nullptr), m_pEnd(nullptr), m_pRead(nullptr), m_pWrite(nullptr), m_nUsed(0) {}

CCircularBuffer::~CCircularBuffer() {}

void CCircularBuffer::Reset() {
    m_pBegin = m_pEnd = m_pRead = m_pWrite = nullptr;
    m_nUsed = 0;
}

BOOL CCircularBuffer::Allocate(LONG mode, ULONGLONG size) {
    CLockGuard lock(m_lock);
    m_storage.Free();
    Reset();
    if (!m_storage.Allocate(mode, size)) {
        DV_TRACE_ERROR(MsgAllocateFailed, mode, size);
        return FALSE;
    }
    m_pBegin = m_pRead = m_pWrite = m_storage.GetData();
    m_pEnd = m_pBegin + m_storage.GetSize();
    return TRUE;
}

void CCircularBuffer::Free() {
    CLockGuard lock(m_lock);
    m_storage.Free();
    Reset();
}

void CCircularBuffer::Clear() {
    CLockGuard lock(m_lock);
    m_pRead = m_pWrite = m_pBegin;
    m_nUsed = 0;
}

ULONGLONG CCircularBuffer::GetUsed() {
    CLockGuard lock(m_lock);
    return m_nUsed;
}

ULONGLONG CCircularBuffer::GetCapacity() {
    CLockGuard lock(m_lock);
    return (ULONGLONG)(m_pEnd - m_pBegin);
}

BOOL CCircularBuffer::WriteUnlocked(const void* data, HANDLE file, ULONGLONG n) {
    if (!m_pBegin) {
        DV_TRACE_ERROR(MsgNoStorage);
        return FALSE;
    }
    // Compared as the room left: used + n would wrap for a huge n.
    if (n > (ULONGLONG)(m_pEnd - m_pBegin) - m_nUsed) {
        DV_TRACE_ERROR(MsgNoRoom, n, m_nUsed);
        return FALSE;
    }
    const Pieces pieces(m_pWrite, m_pBegin, m_pEnd, n);
    if (data) {
        memcpy(m_pWrite, data, (size_t)pieces.first);
        memcpy(m_pBegin, static_cast<const BYTE*>(data) + pieces.first, (size_t)pieces.rest);
    } else {
        if (!pieces.FitOneCall()) {
            DV_TRACE_ERROR(MsgPieceTooLong, n);
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (!ReadPiece(file, m_pWrite, pieces.first) || !ReadPiece(file, m_pBegin, pieces.rest)) return FALSE;
    }
    m_pWrite = pieces.next;
    m_nUsed += n;
    return TRUE;
}

BOOL CCircularBuffer::ReadUnlocked(void* buffer, HANDLE file, ULONGLONG n, BOOL consume) {
    if (!m_pBegin) {
        DV_TRACE_ERROR(MsgNoStorage);
        return FALSE;
    }
    if (n > m_nUsed) {
        DV_TRACE_ERROR(MsgNotHeld, n, m_nUsed);
        return FALSE;
    }
    const Pieces pieces(m_pRead, m_pBegin, m_pEnd, n);
    if (buffer) {
        memcpy(buffer, m_pRead, (size_t)pieces.first);
        memcpy(static_cast<BYTE*>(buffer) + pieces.first, m_pBegin, (size_t)pieces.rest);
    } else {
        if (!pieces.FitOneCall()) {
            DV_TRACE_ERROR(MsgPieceTooLong, n);
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (!WritePiece(file, m_pRead, pieces.first) || !WritePiece(file, m_pBegin, pieces.rest)) return FALSE;
    }
    if (consume) {
        m_pRead = pieces.next;
        m_nUsed -= n;
    }
    return TRUE;
}

BOOL CCircularBuffer::Write(const void* data, ULONGLONG n) {
    if (!data && n) {
        DV_TRACE_ERROR(MsgNullBuffer, n);
        return FALSE;
    }
    CLockGuard lock(m_lock);
    return WriteUnlocked(data, nullptr, n);
}

BOOL CCircularBuffer::WriteFromFile(HANDLE file, ULONGLONG n) {
    CLockGuard lock(m_lock);
    return WriteUnlocked(nullptr, file, n);
}

BOOL CCircularBuffer::Read(void* buffer, ULONGLONG n) {
    if (!buffer && n) {
        DV_TRACE_ERROR(MsgNullBuffer, n);
        return FALSE;
    }
    CLockGuard lock(m_lock);
    return ReadUnlocked(buffer, nullptr, n, TRUE);
}

BOOL CCircularBuffer::ReadToFile(HANDLE file, ULONGLONG n) {
    CLockGuard lock(m_lock);
    return ReadUnlocked(nullptr, file, n, TRUE);
}

BOOL CCircularBuffer::Peek(void* buffer, ULONGLONG n) {
    if (!buffer && n) {
        DV_TRACE_ERROR(MsgNullBuffer, n);
        return FALSE;
    }
    CLockGuard lock(m_lock);
    return ReadUnlocked(buffer, nullptr, n, FALSE);
}

// ------------------------------------------------------------ the ring in a store

static_assert(sizeof(CSharedCircularBuffer::RingHeader) == CSharedCircularBuffer::RingHeaderSize, "ring header layout");

DV_IMPLEMENT_ALLOCATORS(CSharedCircularBuffer)

CSharedCircularBuffer::CSharedCircularBuffer(DWORD fileId1, DWORD fileId2, DWORD recordId1, DWORD recordId2)
    : CDataStore(fileId1, fileId2, recordId1, recordId2), m_qwMaxFileSize(0), m_qwNextWrite(0), m_qwNewestRecord(0) {
    // The ring places every record itself: free space is never looked up,
    // and its records point back at nothing.
    m_bIndexEnabled = FALSE;
}

// The store's destructor closes with its own Close, which knows nothing of
// the ring header.
CSharedCircularBuffer::~CSharedCircularBuffer() { Close(); }

BOOL CSharedCircularBuffer::Open(const wchar_t* path, DWORD desiredAccess, DWORD shareMode,
                                 LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                                 DWORD flagsAndAttributes, HANDLE templateFile, DWORD userAreaSize,
                                 ULONGLONG maxFileSize) {
    CLockGuard guard(m_lock);
    Close();
    if (userAreaSize > MAXDWORD - RingHeaderSize) {
        DV_TRACE_ERROR(MsgRingBadArgument, userAreaSize, 0u);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (!CDataStore::Open(path, desiredAccess, shareMode, securityAttributes, creationDisposition,
                          flagsAndAttributes, templateFile, userAreaSize + RingHeaderSize))
        return FALSE;
    RingHeader header;
    if (!ReadRingHeader(header)) return FALSE;
    m_qwNextWrite = header.qwNextWrite;
    m_qwNewestRecord = header.qwNewestRecord;
    StartAtFirstRecordIfUnset();
    if (!RecoverPositions()) return FALSE;
    return !IsWritable() || SetMaxSize(maxFileSize);
}

BOOL CSharedCircularBuffer::Open(const wchar_t* path, BOOL create, DWORD userAreaSize, ULONGLONG maxFileSize) {
    return Open(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, create ? CREATE_ALWAYS : OPEN_EXISTING,
                FILE_ATTRIBUTE_NORMAL, nullptr, userAreaSize, maxFileSize);
}

BOOL CSharedCircularBuffer::Close() {
    CLockGuard guard(m_lock);
    DWORD error = 0;
    if (IsWritable()) {
        // A torn tail that no write came to cut: the length stamped below
        // would seal it into the file.
        ULONGLONG size = 0;
        RecordHeader next;
        if (GetFileSize(size)) FindPositionsAfterACut(size);
        if (m_qwNextWrite && GetFileSize(size) && m_qwNextWrite < size && !ReadRecordHeader(m_qwNextWrite, size, next))
            CutTornTail(m_qwNextWrite, size);
        if (!StoreRingHeader()) {
            error = m_dwLastError;
            DV_TRACE_ERROR(MsgRingHeaderNotStored, error);
        }
    }
    m_qwNextWrite = m_qwNewestRecord = 0;
    // The store closes in any case; a ring header it could not store is
    // still a failed close, and the file keeps a length of 0 so that the
    // next open finds the positions again.
    if (error) m_bWritable = FALSE;
    const BOOL closed = CDataStore::Close();
    if (!error) return closed;
    m_dwLastError = error;
    return FALSE;
}

// A ring that never had a position (a new file, or a crash before the first
// ring header) starts at the first record.
// Only one of them 0 is half a ring header, from a write of it cut short
// and never undone: the open finds the positions again.
void CSharedCircularBuffer::StartAtFirstRecordIfUnset() {
    if (m_qwNextWrite || m_qwNewestRecord) return;
    m_qwNextWrite = m_qwNewestRecord = FirstRecordOffset();
}

BOOL CSharedCircularBuffer::StoreRingHeader() {
    const RingHeader header = {m_qwNextWrite, m_qwNewestRecord};
    return WriteRingHeader(header);
}

BOOL CSharedCircularBuffer::WriteRingHeader(const RingHeader& header) {
    return WriteFixedArea(0, &header, sizeof header);
}

BOOL CSharedCircularBuffer::ReadRingHeader(RingHeader& header) {
    memset(&header, 0, sizeof header);
    return ReadFixedArea(0, &header, sizeof header);
}

// offset + 16 must not wrap: the sum would land on the ring header.
BOOL CSharedCircularBuffer::ToFixedAreaOffset(DWORD offset, DWORD length, DWORD& fixedOffset) {
    if (offset > MAXDWORD - RingHeaderSize) {
        DV_TRACE_ERROR(MsgRingBadArgument, offset, length);
        CLockGuard guard(m_lock);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    fixedOffset = offset + RingHeaderSize;
    return TRUE;
}

BOOL CSharedCircularBuffer::WriteUserArea(DWORD offset, const void* data, DWORD length) {
    DWORD at = 0;
    return ToFixedAreaOffset(offset, length, at) && WriteFixedArea(at, data, length);
}

BOOL CSharedCircularBuffer::ReadUserArea(DWORD offset, void* buffer, DWORD length) {
    DWORD at = 0;
    return ToFixedAreaOffset(offset, length, at) && ReadFixedArea(at, buffer, length);
}

DWORD CSharedCircularBuffer::GetUserAreaSize() const {
    const DWORD fixed = GetFixedAreaSize();
    return fixed > RingHeaderSize ? fixed - RingHeaderSize : 0;
}

ULONGLONG CSharedCircularBuffer::GetMaxSize() {
    CLockGuard guard(m_lock);
    return m_qwMaxFileSize;
}

BOOL CSharedCircularBuffer::SetMaxSize(ULONGLONG limit) {
    CLockGuard guard(m_lock);
    if (limit && limit < FirstRecordOffset() + RecordHeaderSize) {
        DV_TRACE_ERROR(MsgRingLimitTooSmall, limit, (ULONG)GetFixedAreaSize());
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (limit) {
        ULONGLONG size = 0;
        if (!QuerySize(size) || (limit < size && !Reset())) return FALSE;
    }
    m_qwMaxFileSize = limit;
    return TRUE;
}

BOOL CSharedCircularBuffer::Reset() {
    CLockGuard guard(m_lock);
    if (!IsWritable()) {
        DV_TRACE_ERROR(MsgRingNotWritable, (ULONG)IsOpen());
        return Fail(IsOpen() ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
    }
    // The header first: a ring cut short under a header that still names
    // records beyond its end would no longer open.
    m_qwNextWrite = m_qwNewestRecord = FirstRecordOffset();
    return StoreRingHeader() && Truncate();
}

BOOL CSharedCircularBuffer::Write(const void* data, DWORD length, ULONGLONG& offset) {
    CLockGuard guard(m_lock);
    if (!data || !length) {
        DV_TRACE_ERROR(MsgRingBadArgument, 0u, length);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (!IsWritable()) {
        DV_TRACE_ERROR(MsgRingNotWritable, (ULONG)IsOpen());
        return Fail(IsOpen() ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
    }
    // After a wrap the record starts at the first record position: it must
    // fit there with its header, or every write would wrap and end past the
    // limit.
    if (m_qwMaxFileSize && m_qwMaxFileSize < FirstRecordOffset() + RecordHeaderSize + length) {
        DV_TRACE_ERROR(MsgRingLimitTooSmall, m_qwMaxFileSize, length);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    return WriteCore(data, length, offset);
}

BOOL CSharedCircularBuffer::WriteCore(const void* data, DWORD length, ULONGLONG& offset) {
    StartAtFirstRecordIfUnset();
    const ULONGLONG first = FirstRecordOffset();
    ULONGLONG size = 0;
    if (!QuerySize(size) || !FindPositionsAfterACut(size)) return FALSE;
    ULONGLONG p = m_qwNextWrite;
    if (p < first || p > size) {
        DV_TRACE_ERROR(MsgRingBadPosition, p, size);
        return Fail(ERROR_FILE_CORRUPT);
    }
    if (m_qwMaxFileSize && p + RecordHeaderSize + length > m_qwMaxFileSize) {
        // The oldest records from p on go; writing starts again at the top.
        if (!SetFileLength(p)) return FALSE;
        size = p;
        p = first;
    }

    // Where the record goes and how much room it takes, decided before a
    // byte is written: the file changes in one record write.
    RecordHeader h = {};
    RecordHeader newest = {};
    bool takeSlack = false;
    bool cutFirst = false;
    ULONGLONG room = length;
    bool append = p == size;
    if (!append && !ReadRecordHeader(p, size, h)) {
        if (!CutTornTail(p, size)) return FALSE;
        append = true;
    }
    if (!append) {
        // p stands on the oldest record; it and, where it is too small, the
        // slack before it and the records after it make the room. The room
        // never grows past what a record's allocated size can say.
        room = h.dwAllocated;
        bool slackTried = false;
        while (room < length) {
            if (!slackTried && m_qwNewestRecord < p) {
                slackTried = true;
                if (!ReadRecordHeader(m_qwNewestRecord, size, newest)) return FALSE;
                const DWORD slack = newest.dwAllocated - newest.dwUsed;
                // Only the newest record's own end is p; a ring header set
                // by hand may name another.
                if (slack && newest.qwOffset + RecordHeaderSize + newest.dwAllocated == p &&
                    room + slack <= kMaxAllocated) {
                    takeSlack = true;
                    p -= slack;
                    room += slack;
                    continue;
                }
            }
            slackTried = true;
            const ULONGLONG next = p + RecordHeaderSize + room;
            if (next < size) {
                RecordHeader follower;
                if (!ReadRecordHeader(next, size, follower)) return FALSE;
                if (room + RecordHeaderSize + follower.dwAllocated <= kMaxAllocated) {
                    room += RecordHeaderSize + follower.dwAllocated;
                    continue;
                }
                // What follows could only join past 32 bits: it is cut off
                // before the record is written.
                DV_TRACE_WARNING(MsgRingRoomTooLarge, p, next);
                cutFirst = true;
            }
            // The room reaches the end of the file: the record is written
            // over all of it, and its end is the file's.
            room = length;
            append = true;
        }
    }
    if (cutFirst) {
        if (!SetFileLength(p)) return FALSE;
        size = p;
    }

    // Slack that would end the file is cut off.
    const bool cut = !append && length < room && p + RecordHeaderSize + room == size;
    h.qwOffset = p;
    h.qwPrevious = 0;
    h.dwAllocated = cut || append ? length : (DWORD)room;
    h.dwUsed = length;
    h.dwDataCrc = DataCrc(data, length);
    // The slack to be cut goes out as zeros with the record: killed before
    // the cut, the chain ends in bytes that hold no older record's header.
    const DWORD zeros = cut ? (DWORD)(room - length) : 0;
    CMemory padded;
    const void* bytes = data;
    if (zeros && !takeSlack) {
        BYTE* at = static_cast<BYTE*>(padded.AllocateNew((size_t)room));
        if (!at) return Fail(ERROR_OUTOFMEMORY);
        memcpy(at, data, length);
        memset(at + length, 0, zeros);
        bytes = at;
    }
    if (takeSlack ? !WriteAfterNewest(newest, h, data, zeros) : !WriteRecord(h, bytes, length + zeros)) return FALSE;
    if (cut && !SetFileLength(p + RecordHeaderSize + length)) {
        // The record keeps the slack: its header takes it back, and the
        // chain ends at the file's end again.
        h.dwAllocated = (DWORD)room;
        if (!WriteRecord(h, nullptr, 0)) return FALSE;
    }

    m_qwNewestRecord = p;
    m_qwNextWrite = p + RecordHeaderSize + h.dwAllocated;
    offset = p;
    // The record is whole in the file: a ring header that could not follow
    // it is written by the next write or the close, and an open finds the
    // positions again in the meantime.
    if (!StoreRingHeader()) DV_TRACE_WARNING(MsgRingHeaderNotStored, m_dwLastError);
    return TRUE;
}

// The ring is a store, and the store's own calls (Truncate, a delete that
// cuts free space off the end) may cut the file under the ring's positions.
// Left past the end, every write failed on them, and a close stored them in
// a ring header that no open accepts: they are found again on the chain.
BOOL CSharedCircularBuffer::FindPositionsAfterACut(ULONGLONG fileSize) {
    if (m_qwNextWrite <= fileSize && m_qwNewestRecord <= fileSize) return TRUE;
    DV_TRACE_WARNING(MsgRingBadPosition, m_qwNextWrite, fileSize);
    return RecoverPositions();
}

// A write whose undo failed as well (a disk or share that went away, then
// came back) may have left part of a record behind the chain's end, where
// the next write goes: it is cut off as a writable open cuts an unfinished
// last step, and only when no valid header stands behind it. Left there,
// every later write failed on it, and a close stamped the length over it.
BOOL CSharedCircularBuffer::CutTornTail(ULONGLONG at, ULONGLONG& fileSize) {
    const DWORD error = m_dwLastError;
    RecordHeader before = {}, next = {};
    ULONGLONG size = 0;
    BOOL ok;
    if (at == FirstRecordOffset())
        ok = GetFirstRecord(size, next);
    else
        ok = ReadRecordHeader(m_qwNewestRecord, size, before) &&
             before.qwOffset + RecordHeaderSize + before.dwAllocated == at && GetNextRecord(before, size, next);
    if (!ok || next.qwOffset || size != at) return Fail(error ? error : (DWORD)ERROR_FILE_CORRUPT);
    DV_TRACE_WARNING(MsgRingTornTailCut, at);
    fileSize = at;
    return TRUE;
}

// The newest record gives up its slack to the record written inside it: its
// smaller header, its data as it is, and the new record go to the file in
// one write, so that no state between leaves the chain broken.
BOOL CSharedCircularBuffer::WriteAfterNewest(RecordHeader& newest, RecordHeader& h, const void* data, DWORD zeros) {
    const DWORD used = newest.dwUsed;
    const ULONGLONG count = (ULONGLONG)used + RecordHeaderSize + h.dwUsed + zeros;
    if (count > kMaxAllocated - RecordHeaderSize) return Fail(ERROR_INVALID_PARAMETER);
    CMemory joined;
    BYTE* bytes = static_cast<BYTE*>(joined.AllocateNew((size_t)count));
    if (!bytes) return Fail(ERROR_OUTOFMEMORY);
    if (used && !m_file.ReadAt(newest.qwOffset + RecordHeaderSize, bytes, used)) return FailFromFile();
    h.dwRecordId1 = m_dwRecordId1;
    h.dwRecordId2 = m_dwRecordId2;
    h.dwHeaderCrc = 0;
    h.dwHeaderCrc = Crc32(&h, sizeof h);
    memcpy(bytes + used, &h, RecordHeaderSize);
    memcpy(bytes + used + RecordHeaderSize, data, h.dwUsed);
    memset(bytes + used + RecordHeaderSize + h.dwUsed, 0, zeros);
    newest.dwAllocated = used;
    return WriteRecord(newest, bytes, (DWORD)count);
}

// Whether each offset stands on a record of the chain, or at its end. A
// valid header that the chain steps over (old bytes in a record's room, or
// one made by hand) is no record of the ring: a write there would lie
// inside another record and vanish from the chain.
BOOL CSharedCircularBuffer::OnChain(ULONGLONG first, ULONGLONG second, ULONGLONG& fileSize, bool& firstOn,
                                    bool& secondOn) {
    firstOn = secondOn = false;
    const ULONGLONG last = first > second ? first : second;
    RecordHeader record, next;
    if (!GetFirstRecord(fileSize, record)) return FALSE;
    while (record.qwOffset && record.qwOffset <= last) {
        firstOn = firstOn || record.qwOffset == first;
        secondOn = secondOn || record.qwOffset == second;
        if (!GetNextRecord(record, fileSize, next)) return FALSE;
        record = next;
    }
    // The walk may have cut an unfinished last step: the end is known now.
    firstOn = firstOn || (first == fileSize && first >= FirstRecordOffset());
    secondOn = secondOn || (second == fileSize && second >= FirstRecordOffset());
    return TRUE;
}

// A reader beside a live writer walks a file that changes under it: a
// header read before the writer replaced its record and data read after, a
// size learned before a cut, a record read while its one write is still
// under way. Every state the writer leaves between two file calls loads
// (see the write order above), so such a walk failed only because it
// straddled a change: a read-only open walks again, a bounded number of
// times, before it calls the file damaged. After the first few it sleeps
// between walks: on a loaded machine a writer of large records can
// straddle every walk that follows it at once (1 of 200 opens failed with
// 32 back-to-back walks). A file whose header names its length was closed
// cleanly and no writer has it: when that header and the file's size stay
// as they were across a failed walk, the file itself is damaged and is
// refused at once (96 walks took 0.7 s for 16 MB). A file with a length
// of 0 may have a writer in the middle of a write, which nothing outside
// the record shows: it gets every walk.
const int kReadOnlyWalks = 96;
const int kReadOnlyQuickWalks = 16;

BOOL CSharedCircularBuffer::Load() {
    CLockGuard guard(m_lock);
    // The file's size and header, as a failed walk left them.
    struct AtRest {
        ULONGLONG size;
        FileHeader header;
        bool Closed() const { return header.qwLength && header.qwLength == size; }
        bool operator==(const AtRest& other) const {
            return size == other.size && !memcmp(&header, &other.header, sizeof header);
        }
    };
    AtRest seen = {}, now = {};
    for (int walk = 1;; ++walk) {
        if (LoadOnce()) return TRUE;
        const DWORD error = m_dwLastError;
        if (IsWritable() || walk == kReadOnlyWalks || (error != ERROR_FILE_CORRUPT && error != ERROR_HANDLE_EOF))
            return FALSE;
        now = AtRest();
        if (!m_file.GetSize(now.size) || !m_file.ReadAt(0, &now.header, sizeof now.header)) now = AtRest();
        if (walk > 1 && now.Closed() && now == seen) return Fail(error);
        seen = now;
        ForgetFileSize();
        if (walk < kReadOnlyQuickWalks)
            ::SwitchToThread();
        else
            ::Sleep(1);
    }
}

BOOL CSharedCircularBuffer::LoadOnce() {
    // The ring's own refusals before the store's walk: a writable walk cuts
    // an unfinished last step, and a refused file stays as it was.
    if (GetFixedAreaSize() < RingHeaderSize) {
        DV_TRACE_ERROR(MsgRingBadHeader, (ULONG)GetFixedAreaSize(), 0ull);
        return Fail(ERROR_FILE_CORRUPT);
    }
    RingHeader header;
    // A newest position of 0 beside a next one is half a ring header, which
    // a write cut short and never undone leaves: the checks below decide.
    if (ReadRingHeader(header) && header.qwNextWrite && header.qwNewestRecord &&
        header.qwNewestRecord < FirstRecordOffset()) {
        DV_TRACE_ERROR(MsgRingBadHeader, header.qwNextWrite, header.qwNewestRecord);
        return Fail(ERROR_FILE_CORRUPT);
    }
    if (!CDataStore::Load()) return FALSE;
    // The size after the ring header: a live writer appends the records it
    // names before it writes it.
    ULONGLONG size = 0;
    if (!ReadRingHeader(header) || !GetFileSize(size)) return FALSE;
    // A ring header never written: the ring starts at the first record.
    if (!header.qwNextWrite) return TRUE;
    bool nextStands = false, newestStands = false;
    if (!OnChain(header.qwNextWrite, header.qwNewestRecord, size, nextStands, newestStands)) return FALSE;
    if (nextStands && newestStands) return TRUE;
    // A writer that died, or is still writing, between its record and its
    // ring header leaves offsets inside that record or past the end; the
    // open finds the positions again. A file closed cleanly has none.
    FileHeader fileHeader;
    ULONGLONG checked = 0;
    if ((!header.qwNewestRecord || header.qwNewestRecord >= FirstRecordOffset()) &&
        ReadFileHeader(checked, fileHeader) && !fileHeader.qwLength) {
        m_dwLastError = 0;
        return TRUE;
    }
    DV_TRACE_ERROR(MsgRingBadHeader, header.qwNextWrite, header.qwNewestRecord);
    return Fail(ERROR_FILE_CORRUPT);
}

// The positions of a ring header that its writer did not get to write: the
// record over the named next write position (or else over the named newest
// record) is the one written last.
BOOL CSharedCircularBuffer::RecoverPositions() {
    // A reader reads the ring header before each walk; only a writer goes
    // on from the positions.
    if (!IsWritable()) return TRUE;
    ULONGLONG size = 0;
    bool nextStands = false, newestStands = false;
    if (!GetFileSize(size) || !OnChain(m_qwNextWrite, m_qwNewestRecord, size, nextStands, newestStands))
        return FALSE;
    if (nextStands && newestStands) return TRUE;
    const ULONGLONG within = nextStands ? m_qwNewestRecord : m_qwNextWrite;
    RecordHeader record, next;
    RecordHeader last = {};
    if (!GetFirstRecord(size, record)) return FALSE;
    while (record.qwOffset) {
        last = record;
        const ULONGLONG end = record.qwOffset + RecordHeaderSize + record.dwAllocated;
        if (record.qwOffset <= within && within < end) break;
        if (!GetNextRecord(record, size, next)) return FALSE;
        record = next;
    }
    if (!last.qwOffset) {
        m_qwNextWrite = m_qwNewestRecord = FirstRecordOffset();
    } else {
        m_qwNewestRecord = last.qwOffset;
        if (!nextStands) m_qwNextWrite = last.qwOffset + RecordHeaderSize + last.dwAllocated;
    }
    DV_TRACE_WARNING(MsgRingBadPosition, m_qwNextWrite, m_qwNewestRecord);
    return !IsWritable() || StoreRingHeader();
}

} // namespace dvLib
