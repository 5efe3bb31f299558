// Ring buffers: a lock-protected byte ring in memory whose producer and
// consumer may be file handles, and a ring of records in a data-store file.
#pragma once
#include "dvDataStore.h"
#include "dvMemory.h"
#include "dvSync.h"

namespace dvLib {

// A byte ring over one CMemory block. It may be completely full: no byte is
// kept free to tell full from empty. Bytes can be filled from a handle and
// drained to a handle straight from the storage, without a copy between.
class CCircularBuffer {
    DV_DECLARE_ALLOCATORS();

public:
    CCircularBuffer();
    virtual ~CCircularBuffer();

    // Frees any storage, then allocates size bytes in a CMemory mode 2 to 5
    // (the capacity is the block's actual size, which a mode may round up).
    // Mode 6 fails: the ring's block has no caller's allocator.
    BOOL Allocate(LONG mode, ULONGLONG size);
    // Every read and write fails from here until the next Allocate.
    void Free();
    // Empties the ring; the storage stays.
    void Clear();
    ULONGLONG GetUsed();
    ULONGLONG GetCapacity();

    // All or nothing: a write needs room for all n bytes, a read needs n
    // bytes held; otherwise FALSE and nothing moves.
    BOOL Write(const void* data, ULONGLONG n);
    BOOL Read(void* buffer, ULONGLONG n);
    // Read without consuming.
    BOOL Peek(void* buffer, ULONGLONG n);
    // Each of the one or two pieces of the ring is one ReadFile or WriteFile
    // that must move exactly its length, so a piece must fit in 32 bits. A
    // failed ReadFile leaves the ring as it was (bytes taken from the handle
    // are lost to it); a failed WriteFile consumes nothing (pieces written
    // before it stay written).
    BOOL WriteFromFile(HANDLE file, ULONGLONG n);
    BOOL ReadToFile(HANDLE file, ULONGLONG n);

    // The work of the operations above without the lock, for callers that
    // hold it themselves: with data (or buffer) null the handle is used.
    BOOL WriteUnlocked(const void* data, HANDLE file, ULONGLONG n);
    BOOL ReadUnlocked(void* buffer, HANDLE file, ULONGLONG n, BOOL consume);

private:
    // The positions point into the storage, which may lie inside this
    // object (the inline mode): a copy would point into the original.
    CCircularBuffer(const CCircularBuffer&) = delete;
    CCircularBuffer& operator=(const CCircularBuffer&) = delete;

    void Reset();

    CMemory m_storage;
    BYTE* m_pBegin;
    BYTE* m_pEnd;
    BYTE* m_pRead;
    BYTE* m_pWrite;
    ULONGLONG m_nUsed;

protected:
    // What the operations lock; callers of the unlocked cores take it.
    CCriticalSection m_lock;
};

// A ring of records in a data-store file. Records are written one after the
// other; when the next one would take the file past its size limit, writing
// starts again at the first record position and the oldest records are
// overwritten. The write position lives in a 16-byte ring header at the
// start of the fixed area, so the ring survives a restart and another
// process can read it (with FILE_SHARE_READ | FILE_SHARE_WRITE while the
// writer holds it). The caller's user area follows the ring header.
//
// Oldest first, the ring's records are the one at the next write position
// and those after it up to the end of the file (when that position is below
// the file size), then those from the first record position up to the
// newest record. They are read with the store's own walking and reading
// operations; their previous-record fields are always 0.
class CSharedCircularBuffer : public CDataStore {
    DV_DECLARE_ALLOCATORS();

public:
    // The first 16 bytes of the fixed area, little-endian.
    struct RingHeader {
        ULONGLONG qwNextWrite;    // where the next record goes
        ULONGLONG qwNewestRecord; // the record written last
    };
    enum : DWORD { RingHeaderSize = 16 };

    CSharedCircularBuffer(DWORD fileId1, DWORD fileId2, DWORD recordId1, DWORD recordId2);
    virtual ~CSharedCircularBuffer();

    // The arguments of CreateFileW, the user-area size of a new file (an
    // existing file keeps its own) and the file size limit (0: none), which
    // only a writable ring takes. A limit below the file's size empties the
    // ring. A failure after the store itself opened leaves it open.
    BOOL Open(const wchar_t* path, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES securityAttributes,
              DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile, DWORD userAreaSize,
              ULONGLONG maxFileSize);
    // Read and write, shared for reading; create replaces any file.
    BOOL Open(const wchar_t* path, BOOL create, DWORD userAreaSize, ULONGLONG maxFileSize);
    // Stores the ring header when writable, then closes the store.
    BOOL Close();

    // Appends, or overwrites the oldest records, and answers the new
    // record's offset. With a limit, a record of length bytes needs
    // limit >= fixed-area size + length + 72 (file header and one record
    // header), else 87 and nothing changes.
    BOOL Write(const void* data, DWORD length, ULONGLONG& offset);
    // 0 removes the limit. A limit below fixed-area size + 72 fails (87); a
    // limit below the file size empties the ring first.
    BOOL SetMaxSize(ULONGLONG limit);
    ULONGLONG GetMaxSize();
    // Empties the ring: the file ends after the fixed area.
    BOOL Reset();

    // The user area: offset + length within it, length not 0 (else 87).
    BOOL WriteUserArea(DWORD offset, const void* data, DWORD length);
    BOOL ReadUserArea(DWORD offset, void* buffer, DWORD length);
    DWORD GetUserAreaSize() const;

    // The ring header as the file holds it: a reader asks for it before
    // each walk. Writing one moves neither of the writer's own positions.
    BOOL WriteRingHeader(const RingHeader& header);
    BOOL ReadRingHeader(RingHeader& header);

    // At the open of an existing file: the store's checks, then the ring
    // header's offsets must stand on records of the chain (or at the end of
    // the file).
    virtual BOOL Load() override;

protected:
    ULONGLONG m_qwMaxFileSize;
    ULONGLONG m_qwNextWrite;
    ULONGLONG m_qwNewestRecord;

private:
    CSharedCircularBuffer(const CSharedCircularBuffer&) = delete;
    CSharedCircularBuffer& operator=(const CSharedCircularBuffer&) = delete;

    BOOL LoadOnce();
    BOOL OnChain(ULONGLONG first, ULONGLONG second, ULONGLONG& fileSize, bool& firstOn, bool& secondOn);
    BOOL ToFixedAreaOffset(DWORD offset, DWORD length, DWORD& fixedOffset);
    void StartAtFirstRecordIfUnset();
    BOOL StoreRingHeader();
    BOOL WriteCore(const void* data, DWORD length, ULONGLONG& offset);
    BOOL WriteAfterNewest(RecordHeader& newest, RecordHeader& h, const void* data, DWORD zeros);
    BOOL RecoverPositions();
    BOOL FindPositionsAfterACut(ULONGLONG fileSize);
    BOOL CutTornTail(ULONGLONG at, ULONGLONG& fileSize);
};

} // namespace dvLib
