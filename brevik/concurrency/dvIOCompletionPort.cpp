#include "dvIOCompletionPort.h"
#include "dvCatch.h"
#include "dvTraceProvider.h"
#include <string.h>

// {7254e97a-01c7-40ee-9bb5-30fba0a618a2}
DV_TRACE_UNIT(0x7254e97a, 0x01c7, 0x40ee, 0x9b, 0xb5, 0x30, 0xfb, 0xa0, 0xa6, 0x18, 0xa2);
DV_SOURCE_UNIT("dvIOCompletionPort");

namespace dvLib {

namespace {

enum : USHORT {
    MsgNoAllDoneEvent = 10,
    MsgOpenWithRecordsOut = 11,
    MsgAcquireClosed = 12,
    MsgNoRecord = 13,
    MsgNullRecord = 14,
    MsgReleaseFree = 15,
    MsgCloseTimedOut = 16,
};

} // namespace

// --------------------------------------------------- CIOCompletionRecord

DV_IMPLEMENT_ALLOCATORS(CIOCompletionRecord)

CIOCompletionRecord::CIOCompletionRecord() : m_bFree(false), m_bSuccess(false), m_nBytesTransferred(0), m_dwError(0) {
    memset(&m_overlapped, 0, sizeof m_overlapped);
}

CIOCompletionRecord::~CIOCompletionRecord() { Reset(); }

void CIOCompletionRecord::Reset() {
    memset(&m_overlapped, 0, sizeof m_overlapped);
    m_bSuccess = false;
    m_nBytesTransferred = 0;
    m_dwError = 0;
}

ULONGLONG CIOCompletionRecord::GetOffset() const {
    return ((ULONGLONG)m_overlapped.OffsetHigh << 32) | m_overlapped.Offset;
}

void CIOCompletionRecord::SetOffset(ULONGLONG offset) {
    m_overlapped.Offset = (DWORD)offset;
    m_overlapped.OffsetHigh = (DWORD)(offset >> 32);
}

// --------------------------------------------------- CIOCompletionTarget

DV_IMPLEMENT_ALLOCATORS(CIOCompletionTarget)

CIOCompletionTarget::CIOCompletionTarget() : m_nPending(0), m_bOpen(false), m_bAllDoneSet(false) {}

CIOCompletionTarget::~CIOCompletionTarget() {}

CIOCompletionRecord* CIOCompletionTarget::CreateRecord() {
    CExceptionInfo info;
    try {
        return new CIOCompletionRecord;
    }
    DV_CATCH_ALLOC_ATL(info)
    return nullptr;
}

void CIOCompletionTarget::DeleteRecord(CIOCompletionRecord* record) { delete record; }

bool CIOCompletionTarget::Open() {
    CScopedLock guard(&m_lock, INFINITE, FALSE);
    if (!Close(0)) {
        DV_TRACE_ERROR(MsgOpenWithRecordsOut, (ULONGLONG)m_nPending);
        return false;
    }
    if (!m_allDone.IsValid() && !m_allDone.Create(nullptr, TRUE, TRUE)) {
        DV_TRACE_ERROR(MsgNoAllDoneEvent, ::GetLastError());
        return false;
    }
    m_allDone.Set();
    m_bAllDoneSet = true;
    m_bOpen = true;
    return true;
}

CIOCompletionRecord* CIOCompletionTarget::AcquireRecord() {
    CScopedLock guard(&m_lock, INFINITE, FALSE);
    if (!m_bOpen) {
        DV_TRACE_ERROR(MsgAcquireClosed, this);
        return nullptr;
    }
    CIOCompletionRecord* taken = nullptr;
    // A record whose lock someone holds is being worked on: skip it rather
    // than wait for it.
    for (CIOCompletionRecord* record : m_records) {
        if (!record->m_lock.TryLock()) continue;
        bool free = record->m_bFree;
        record->m_lock.Unlock();
        if (free) {
            taken = record;
            break;
        }
    }
    if (!taken) {
        taken = CreateRecord();
        if (!taken) {
            DV_TRACE_ERROR(MsgNoRecord, this);
            return nullptr;
        }
        CExceptionInfo info;
        try {
            m_records.push_back(taken);
        }
        DV_CATCH_ALLOC_ATL(info)
        if (info.HasException()) {
            DeleteRecord(taken);
            return nullptr;
        }
    }
    taken->m_bFree = false;
    if (m_bAllDoneSet) {
        m_allDone.Reset();
        m_bAllDoneSet = false;
    }
    ++m_nPending;
    return taken;
}

void CIOCompletionTarget::ReleaseRecord(CIOCompletionRecord* record) {
    if (!record) {
        DV_TRACE_ERROR(MsgNullRecord, this);
        return;
    }
    CScopedLock guard(&m_lock, INFINITE, FALSE);
    CScopedLock recordGuard(&record->m_lock, INFINITE, FALSE);
    // A second release would count one operation twice and signal all-done
    // while another is still out.
    if (record->m_bFree || m_nPending == 0) {
        DV_TRACE_ERROR(MsgReleaseFree, this, record);
        return;
    }
    record->Reset();
    record->m_bFree = true;
    if (--m_nPending == 0 && !m_bAllDoneSet) {
        m_allDone.Set();
        m_bAllDoneSet = true;
    }
}

bool CIOCompletionTarget::WaitForAllDone(DWORD timeout) {
    if (!m_allDone.IsValid()) return true;
    return m_allDone.Lock(timeout, FALSE) != FALSE;
}

size_t CIOCompletionTarget::GetPendingCount() {
    CScopedLock guard(&m_lock, INFINITE, FALSE);
    return m_nPending;
}

bool CIOCompletionTarget::Close(DWORD timeout) {
    {
        CScopedLock guard(&m_lock, INFINITE, FALSE);
        m_bOpen = false;
    }
    WaitForAllDone(timeout);
    CScopedLock guard(&m_lock, INFINITE, FALSE);
    if (m_nPending != 0) {
        DV_TRACE_WARNING(MsgCloseTimedOut, this, (ULONGLONG)m_nPending, timeout);
        return false;
    }
    for (CIOCompletionRecord* record : m_records) DeleteRecord(record);
    m_records.clear();
    m_nPending = 0;
    return true;
}

} // namespace dvLib
