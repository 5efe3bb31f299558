// Ring buffers: a lock-protected byte ring in memory whose producer and
// consumer may be file handles.
#pragma once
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

} // namespace dvLib
