// Overlapped I/O completed on a Win32 I/O completion port.
//
// An object that issues overlapped operations derives from
// CIOCompletionTarget: it opens itself, takes a CIOCompletionRecord from its
// reusable pool for every operation (the record's address is the
// OVERLAPPED pointer), and is told on a port worker through OnCompletion when
// the operation has finished; the handler releases the record. The target
// must stay alive and associated while records are out, and must be closed
// (Close answering true) before it is destroyed.
#pragma once
#include "dvKernelSync.h"
#include "dvSync.h"
#include <vector>

namespace dvLib {

class CIOCompletionRecord {
    DV_DECLARE_ALLOCATORS();

public:
    // All zero, not free.
    CIOCompletionRecord();
    ~CIOCompletionRecord();

    // Zeroes the OVERLAPPED and the result fields; the free flag stays.
    void Reset();
    // The file offset, kept in the OVERLAPPED's Offset and OffsetHigh.
    ULONGLONG GetOffset() const;
    void SetOffset(ULONGLONG offset);

    // First, so that the record's address is the OVERLAPPED's.
    OVERLAPPED m_overlapped;
    // Held by whoever works on the record.
    CCriticalSection m_lock;
    // True while the record waits in its target's pool.
    bool m_bFree;
    // What the port's dequeue answered for the operation; the error is the
    // thread's last error read right after it (meaningful when not success).
    bool m_bSuccess;
    ULONGLONG m_nBytesTransferred;
    DWORD m_dwError;

private:
    CIOCompletionRecord(const CIOCompletionRecord&) = delete;
    CIOCompletionRecord& operator=(const CIOCompletionRecord&) = delete;
};

class CIOCompletionTarget {
    DV_DECLARE_ALLOCATORS();

public:
    // Closed, no records.
    CIOCompletionTarget();
    // Neither closes the target nor frees its records: Close first.
    virtual ~CIOCompletionTarget();
    // A plain record; null when memory runs out. Targets with larger records
    // (beginning with this one) make and delete their own.
    virtual CIOCompletionRecord* CreateRecord();
    // Resets the record, puts it back in the pool and lowers the pending
    // count; the all-done event is set when it reaches 0.
    virtual void ReleaseRecord(CIOCompletionRecord* record);
    virtual void DeleteRecord(CIOCompletionRecord* record);
    // The handle that the port binds with this target as completion key.
    virtual HANDLE GetHandle() = 0;
    // On a port worker, for every completed operation of this target; any
    // number of them at once.
    virtual void OnCompletion(CIOCompletionRecord* record) = 0;

    // Makes the target usable. A target whose records are still out stays
    // closed and answers false: opening it would let a later Close free
    // records the system still holds.
    bool Open();
    // Closes the target, waits up to timeout ms for every record to come
    // back, then frees them all; false, keeping them, when some are still out.
    bool Close(DWORD timeout);
    // A free record, reused before a new one is made; null when the target
    // is closed or memory runs out.
    CIOCompletionRecord* AcquireRecord();
    bool WaitForAllDone(DWORD timeout);
    size_t GetPendingCount();

protected:
    std::vector<CIOCompletionRecord*> m_records;
    size_t m_nPending;
    // Manual reset, set while nothing is pending.
    CEvent m_allDone;
    bool m_bOpen;
    CCriticalSection m_lock;
    // The all-done event's state, kept under the target lock: an event call
    // costs a trip to the kernel, and most acquisitions and releases leave
    // the state as it is.
    bool m_bAllDoneSet;

private:
    CIOCompletionTarget(const CIOCompletionTarget&) = delete;
    CIOCompletionTarget& operator=(const CIOCompletionTarget&) = delete;
};

} // namespace dvLib
