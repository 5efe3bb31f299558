// A file-backed record heap. One file holds a 32-byte header, a fixed area
// of the owner's size and then a chain of records, each behind a 40-byte
// header with its own offset, the offset of the record before it, its
// allocated and used sizes and CRC-32 checksums. Records are named by their
// file offset. Freed space is reused best-fit through an index in memory,
// neighbouring free space is merged, and free space at the end of the file is
// cut off. Two pairs of identifiers let an owner recognise its files.
//
// Operations answer a truth value and keep the Win32 code of a failure for
// GetLastError: 87 for bad arguments, 1392 (ERROR_FILE_CORRUPT) for anything
// that fails validation, 14 for memory, else the code of the file call.
// Every public operation holds the store's lock (recursive) for its whole
// duration. Derived stores build on the protected members and on the
// header-level operations, holding the lock themselves across a sequence.
#pragma once
#include "dvFile.h"
#include "dvMemory.h"
#include "dvSync.h"
#include <map>

namespace dvLib {

class CDataStore {
    DV_DECLARE_ALLOCATORS();

public:
    // Little-endian on disk, laid out exactly as in memory.
    struct FileHeader {
        DWORD dwFileId1;
        DWORD dwFileId2;
        ULONGLONG qwLength;     // size at the last clean close; 0 while open for writing
        DWORD dwFixedAreaSize;  // F
        DWORD dwFixedAreaCrc;   // 0 when not computed
        DWORD dwHeaderCrc;      // over these 32 bytes with this field 0
        DWORD dwReserved;
    };
    struct RecordHeader {
        DWORD dwRecordId1;
        DWORD dwRecordId2;
        ULONGLONG qwOffset;     // where this header stands; 0 in a "no record" answer
        ULONGLONG qwPrevious;   // the record physically before, 0 for none
        DWORD dwAllocated;      // data bytes that belong to the record
        DWORD dwUsed;           // 0 marks a free record
        DWORD dwDataCrc;        // over the used bytes; 0 with checksums off
        DWORD dwHeaderCrc;      // over these 40 bytes with this field 0
    };
    enum : DWORD { FileHeaderSize = 32, RecordHeaderSize = 40 };

    struct Statistics {
        ULONGLONG qwFullCount;        // used == allocated
        ULONGLONG qwFullBytes;        //   their allocated bytes
        ULONGLONG qwPartialCount;     // 0 < used < allocated
        ULONGLONG qwPartialUsedBytes; //   their used bytes
        ULONGLONG qwFreeCount;        // used == 0
        ULONGLONG qwFreeBytes;        //   their allocated bytes
        ULONGLONG qwSlackCount;       // the partly used records again
        ULONGLONG qwSlackBytes;       //   allocated - used
    };

    // Free space by record offset, and by free size (several records per
    // size, in the order they were entered) with a copy of the record's
    // header.
    class CFreeSpaceIndex {
    public:
        CFreeSpaceIndex();
        ~CFreeSpaceIndex();

        std::map<ULONGLONG, DWORD> m_byOffset;
        std::multimap<DWORD, RecordHeader> m_bySize;

    private:
        CFreeSpaceIndex(const CFreeSpaceIndex&) = delete;
        CFreeSpaceIndex& operator=(const CFreeSpaceIndex&) = delete;
    };

    CDataStore(DWORD fileId1, DWORD fileId2, DWORD recordId1, DWORD recordId2);
    virtual ~CDataStore();

    // The arguments of CreateFileW, and the fixed-area size of a new file.
    // CREATE_NEW, CREATE_ALWAYS and TRUNCATE_EXISTING make a new store;
    // OPEN_EXISTING loads one; OPEN_ALWAYS does either. A store opened with
    // write access keeps 0 in the header's length field until Close, so a
    // file left by a crash still opens. A refused file is left as it was.
    BOOL Open(const wchar_t* path, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES securityAttributes,
              DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile, DWORD fixedAreaSize);
    // Read and write, shared for reading; create replaces any file.
    BOOL Open(const wchar_t* path, BOOL create, DWORD fixedAreaSize);
    // Stamps the length and the fixed-area CRC into the header when
    // writable, then closes. FALSE when that or the close failed.
    BOOL Close();

    BOOL IsOpen() const;
    BOOL IsWritable() const;
    // Asks the system (and the store takes the answer as its own).
    BOOL GetFileSize(ULONGLONG& size);
    ULONGLONG GetFileSize();
    DWORD GetLastError() const;
    DWORD GetFixedAreaSize() const;
    BOOL GetUseChecksums() const;
    // Data and fixed-area CRCs for later writes and checks (default on).
    void SetUseChecksums(BOOL use);
    BOOL GetFlushOnWrite() const;
    void SetFlushOnWrite(BOOL flush);
    DWORD GetIndexLimit() const;
    // At most n free-space entries (0: no limit); the smallest go first.
    void SetIndexLimit(DWORD n);
    ULONGLONG GetFreeIndexCount();

    // The fixed area: offset + length within it, length not 0.
    BOOL WriteFixedArea(DWORD offset, const void* data, DWORD length);
    BOOL ReadFixedArea(DWORD offset, void* buffer, DWORD length);
    BOOL ReadFixedArea(DWORD offset, DWORD length, CMemory& buffer);

    // Best fit from the free space, else at the end of the file.
    BOOL AddRecord(const void* data, DWORD length, ULONGLONG& offset);
    // Always at the end; flushes only when asked and flushOnWrite is set.
    BOOL AppendRecord(const void* data, DWORD length, BOOL flush, ULONGLONG& offset);
    // In place when the record's allocation holds the data, else the data
    // moves to a new record and offset names it.
    BOOL UpdateRecord(ULONGLONG& offset, const void* data, DWORD length);
    BOOL DeleteRecord(ULONGLONG offset);
    // Up to the used size; only a read of the whole used size is checked
    // against the data CRC.
    BOOL ReadRecord(ULONGLONG offset, void* buffer, DWORD length);
    BOOL ReadRecord(ULONGLONG offset, CMemory& buffer);
    BOOL GetRecordSize(ULONGLONG offset, DWORD& used);
    BOOL GetStatistics(Statistics& statistics);
    // Cuts the file after the fixed area: every record goes.
    BOOL Truncate();

    // Walking. fileSize 0 on entry is queried and handed back for the next
    // call. The end of the chain is a TRUE answer with a zeroed header.
    BOOL GetFirstRecord(ULONGLONG& fileSize, RecordHeader& first);
    BOOL GetNextRecord(const RecordHeader& current, ULONGLONG& fileSize, RecordHeader& next);
    BOOL GetPreviousRecord(const RecordHeader& current, ULONGLONG& fileSize, RecordHeader& previous);

    // Appends every used record of another open store (in file order, with
    // no free space or slack) after this store's records.
    BOOL ImportFrom(CDataStore* source);
    // The same from a file with this store's identifiers.
    BOOL ImportFrom(const wchar_t* path);

    // Header-level operations for derived stores.
    BOOL ReadFileHeader(ULONGLONG& fileSize, FileHeader& header);
    BOOL WriteFileHeader(const FileHeader& header);
    // Reads and validates the header at offset and enters its free space
    // in the index (an existing entry stays) when the chain holds it: the
    // first record, or the one its link names ends at offset.
    BOOL ReadRecordHeader(ULONGLONG offset, ULONGLONG& fileSize, RecordHeader& header);
    // Stamps the identifiers and the header CRC, writes the header at its
    // own offset and re-enters the record in the index.
    BOOL WriteRecordHeader(const RecordHeader& header);
    BOOL GetLastRecordHeader(RecordHeader& header);
    BOOL SetLastRecord(const RecordHeader& header);
    // The best-fit entry for size bytes, or a zeroed header; always TRUE.
    BOOL FindFreeRecord(DWORD size, RecordHeader& header);
    BOOL IndexRecord(const RecordHeader& header, BOOL replace);
    BOOL RemoveFromIndex(const RecordHeader& header);
    void ResetIndex();
    // One merge of the record's free neighbours and end of file; header
    // becomes the record the next step works on. A header that no longer
    // stands in the file as given is refused (87) and nothing is written.
    BOOL MergeStep(RecordHeader& header, BOOL& changed);
    BOOL Coalesce(RecordHeader& header);

    // Called at the open of an existing file and by an import: validates
    // the fixed area and every record, rebuilds the index and hands each
    // record to OnRecord.
    virtual BOOL Load();
    // Free records come with no data. The base copies used records into the
    // import target, if any.
    virtual BOOL OnRecord(const RecordHeader& header, const void* data, DWORD length);

protected:
    // Places a record of length used bytes: takes the best-fit free record
    // whole, splits a used record's slack, or appends. Writes the header
    // with dataCrc and, when data is given, the data behind it; otherwise
    // the caller writes the data at placed.qwOffset + 40 (an appended
    // record's end already counts as the file's end). The caller holds the
    // lock. Refused, the file is as it was and the index walked again.
    BOOL PlaceRecord(const void* data, DWORD length, DWORD dataCrc, RecordHeader& placed);
    // The data CRC that a record of these bytes carries in this store.
    DWORD DataCrc(const void* data, DWORD length) const;
    // Keeps code as the failure, and answers FALSE.
    BOOL Fail(DWORD code);
    BOOL FailFromFile();
    // The first record's offset.
    ULONGLONG FirstRecordOffset() const;
    // The store keeps the file's size in memory. A derived store that
    // changes the length or writes past the end through m_file sets the
    // length here, or forgets the size (GetFileSize reads it again).
    BOOL SetFileLength(ULONGLONG length);
    void ForgetFileSize();
    // The file's size as the store last saw or made it; the system is asked
    // only when the store does not know it.
    BOOL QuerySize(ULONGLONG& fileSize);
    // Stamps the identifiers and the header CRC into header (whose data CRC
    // the caller set) and writes it at its own offset, with length bytes of
    // data behind it when data is given: one file call when both are small.
    // The record is entered in the index again.
    BOOL WriteRecord(RecordHeader& header, const void* data, DWORD length);

    CFile m_file;
    DWORD m_dwLastError;
    BOOL m_bFlushOnWrite;
    BOOL m_bUseChecksums;
    DWORD m_dwFixedAreaSize;
    BOOL m_bWritable;
    // Off: no free-space entries and no last record (appends then point back
    // at nothing); a store that never reuses space turns it off at once.
    BOOL m_bIndexEnabled;
    DWORD m_dwIndexLimit;

private:
    CFreeSpaceIndex m_index;

protected:
    ULONGLONG m_qwLastRecord;
    CDataStore* m_pImportTarget;
    CCriticalSection m_lock;
    DWORD m_dwFileId1;
    DWORD m_dwFileId2;
    DWORD m_dwRecordId1;
    DWORD m_dwRecordId2;

private:
    ULONGLONG m_qwFileSize;
    BOOL m_bFileSizeKnown;
    // A failed write whose undo failed as well (a share that went away) may
    // have left a torn record or an unfinished last step, which only a file
    // never closed may hold: the close then leaves the length at 0.
    BOOL m_bUnsettled;
    // The new copy of a growing update that failed and could not be taken
    // back; it goes at the next change or at the close.
    ULONGLONG m_qwOrphan;

    CDataStore(const CDataStore&) = delete;
    CDataStore& operator=(const CDataStore&) = delete;

    BOOL RefreshSize(ULONGLONG& fileSize);
    BOOL KeepSize(BOOL ok, ULONGLONG fileSize);
    // Whether length bytes at offset lie within fileSize, which is read
    // again from the file, once, before the answer is no.
    BOOL Reaches(ULONGLONG offset, ULONGLONG length, ULONGLONG& fileSize);
    BOOL ReadUsedRecordHeader(ULONGLONG offset, RecordHeader& header);
    void NoteWrittenUpTo(ULONGLONG end);
    BOOL ValidateRecordHeader(const RecordHeader& header, ULONGLONG offset, ULONGLONG fileSize);
    BOOL CutUnfinishedTail();
    BOOL AppendCore(const void* data, DWORD length, DWORD dataCrc, RecordHeader& placed);
    BOOL PlaceCore(const void* data, DWORD length, DWORD dataCrc, RecordHeader& placed);
    BOOL PointFollowerAt(const RecordHeader& header, ULONGLONG fileSize);
    BOOL ForgetHeader(ULONGLONG offset);
    void NoteLastRecord(ULONGLONG offset);
    void FlushIfAsked();
    BOOL LoadRecords(ULONGLONG fileSize);
    BOOL EndsInUnfinishedStep(ULONGLONG offset, ULONGLONG& fileSize);
    BOOL StandsAsRead(const RecordHeader& record);
    BOOL LeftOpen();
    BOOL FindHeaderBehind(ULONGLONG offset, ULONGLONG fileSize, ULONGLONG& found, RecordHeader& header);
    BOOL RecoverTornHeader(const RecordHeader& raw, ULONGLONG offset, ULONGLONG fileSize, RecordHeader& header);
    void DeleteOrphan();
    void RebuildIndex();
    BOOL MendLink(RecordHeader& record, ULONGLONG previous, BOOL write = TRUE);
    void CloseHandleOnly();
    void EraseIndexEntry(std::map<ULONGLONG, DWORD>::iterator at);
};

} // namespace dvLib
