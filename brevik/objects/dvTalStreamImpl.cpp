// The memory and file byte streams and the QueryInterface they share.
#include "dvStreamImpl.h"
#include "dvLockGuard.h"
#include "dvCatch.h"
#include "dvCopyBytes.h"
#include "dvTalShared.h"
#include "dvTraceProvider.h"
#include <string.h>

DV_SOURCE_UNIT("dvTalStreamImpl");
// {418ec47e-9dad-419d-b152-57b33e97fc4d}
DV_TRACE_UNIT(0x418ec47e, 0x9dad, 0x419d, 0xb1, 0x52, 0x57, 0xb3, 0x3e, 0x97, 0xfc, 0x4d);

namespace dvLib {

namespace {
enum : USHORT {
    MsgNullArgument = 1,
    MsgCopyFailed,
    MsgSetSizeFailed,
    MsgPositionBeyondSize,
    MsgLengthWraps,
    MsgGrowFailed,
    MsgNotEnoughBytes,
    MsgLengthTooLarge,
    MsgFileQueryFailed,
    MsgFilePositionFailed,
    MsgFileReadFailed,
    MsgFileWriteFailed,
    MsgFileRestoreFailed,
};

// CFile moves at most this many bytes in one call.
const ULONGLONG kMaxFileTransfer = 0xFFFFFFFFULL;

// The start of every Read and Write: nothing to move succeeds at once, a
// null buffer and a length above limit are refused. Answers whether the
// transfer goes on; when it does not, *result holds its answer.
bool BeginTransfer(const void* data, ULONGLONG length, ULONGLONG limit, bool* result) {
    *result = length == 0;
    if (!length) return false;
    if (!data) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    if (length > limit) {
        DV_TRACE_ERROR(MsgLengthTooLarge, length);
        return false;
    }
    return true;
}

// A size or position of the file, under the stream's lock.
bool QueryFile(CCriticalSection& lock, CFile& file, BOOL (CFile::*query)(ULONGLONG&), ULONGLONG* answer) {
    if (!answer) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    CLockGuard guard(lock);
    if ((file.*query)(*answer)) return true;
    DV_TRACE_ERROR(MsgFileQueryFailed, file.GetLastError());
    return false;
}

// A copy the stream can own and grow. An attached block belongs to its
// caller and cannot be reallocated, so its bytes go into a block of our own.
bool CopyBlock(CMemory& target, const CMemory& source) {
    if (source.GetMode() != CMemory::ModeAttached) return target.Copy(source) != FALSE;
    target.Free();
    return source.GetSize() == 0 || target.Set(CMemory::ModeNew, source.GetData(), source.GetSize()) != FALSE;
}
} // namespace

// -------------------------------------------------------- CByteStreamObject

HRESULT CByteStreamObject::QueryInterface(const GUID& iid, void** out) {
    return QueryInterfaceFromTable(this, GetInterfaceTable(), iid, out);
}

// -------------------------------------------------------- CMemoryStreamImpl

DV_IMPLEMENT_ALLOCATORS(CMemoryStreamImpl)

CMemoryStreamImpl::CMemoryStreamImpl() : m_nPosition(0) {}

CMemoryStreamImpl::~CMemoryStreamImpl() {}

CMemoryStreamImpl::CMemoryStreamImpl(const CMemoryStreamImpl& other) : CByteStreamObject(), m_nPosition(0) {
    *this = other;
}

CMemoryStreamImpl::CMemoryStreamImpl(const CMemory& memory) : m_nPosition(0) { *this = memory; }

CMemoryStreamImpl* CMemoryStreamImpl::Create() { return tal::NewWithReference<CMemoryStreamImpl>(s_dvSourceFile); }

void CMemoryStreamImpl::CopyFrom(const CMemory& memory) {
    // The copy is made aside, so that a block of this very stream can be
    // given too.
    CMemory copy;
    if (!CopyBlock(copy, memory)) DV_TRACE_ERROR(MsgCopyFailed, memory.GetMode(), memory.GetSize());
    CLockGuard lock(m_lock);
    m_buffer.GetMemory().Take(copy);
    m_nPosition = 0;
}

CMemoryStreamImpl& CMemoryStreamImpl::operator=(const CMemory& memory) {
    CopyFrom(memory);
    return *this;
}

CMemoryStreamImpl& CMemoryStreamImpl::operator=(const CMemoryStreamImpl& other) {
    // One lock at a time: two streams assigned to each other on two threads
    // cannot deadlock.
    CMemory copy;
    {
        CMemoryStreamImpl& source = const_cast<CMemoryStreamImpl&>(other);
        CLockGuard lock(source.m_lock);
        const CMemory& bytes = source.GetMemory();
        if (!CopyBlock(copy, bytes)) DV_TRACE_ERROR(MsgCopyFailed, bytes.GetMode(), bytes.GetSize());
    }
    CLockGuard lock(m_lock);
    m_buffer.GetMemory().Take(copy);
    m_nPosition = 0;
    return *this;
}

bool CMemoryStreamImpl::GetSize(ULONGLONG* size) {
    if (!size) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    CLockGuard lock(m_lock);
    *size = m_buffer.GetSize();
    return true;
}

bool CMemoryStreamImpl::SetSize(ULONGLONG size) {
    CLockGuard lock(m_lock);
    bool sized;
    if (size >= m_buffer.GetSize()) {
        // New bytes are zero either way; an exact block for a stream sized
        // ahead of its writes.
        sized = m_buffer.Grow(size, false);
    } else {
        // Cutting goes through the block itself, so that no bytes beyond the
        // new size stay behind to show up when the stream grows again.
        CMemory& block = m_buffer.GetMemory();
        sized = block.Reallocate(size) != nullptr;
    }
    if (!sized) {
        DV_TRACE_ERROR(MsgSetSizeFailed, size, m_buffer.GetSize());
        return false;
    }
    m_nPosition = 0;
    return true;
}

bool CMemoryStreamImpl::GetPosition(ULONGLONG* position) {
    if (!position) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    CLockGuard lock(m_lock);
    *position = m_nPosition;
    return true;
}

bool CMemoryStreamImpl::SetPosition(ULONGLONG position) {
    CLockGuard lock(m_lock);
    if (position == m_nPosition) return true;
    if (position > m_buffer.GetSize()) {
        DV_TRACE_ERROR(MsgPositionBeyondSize, position, m_buffer.GetSize());
        return false;
    }
    m_nPosition = position;
    return true;
}

bool CMemoryStreamImpl::Write(const void* data, ULONGLONG length) {
    bool result;
    if (!BeginTransfer(data, length, ~0ULL, &result)) return result;
    CLockGuard lock(m_lock);
    // An end beyond 2^64 would wrap into a tiny block and a huge copy.
    if (length > ~0ULL - m_nPosition) {
        DV_TRACE_ERROR(MsgLengthWraps, m_nPosition, length);
        return false;
    }
    const ULONGLONG end = m_nPosition + length;
    // The block grows with a reserve, so that a run of small writes costs
    // linear time; GetSize and GetMemory still show exactly the bytes.
    if (end > m_buffer.GetSize() && !m_buffer.Grow(end, true)) {
        DV_TRACE_ERROR(MsgGrowFailed, end);
        return false;
    }
    detail::CopyLong(m_buffer.GetData() + m_nPosition, data, (size_t)length);
    m_nPosition = end;
    return true;
}

bool CMemoryStreamImpl::Read(void* data, ULONGLONG length) {
    bool result;
    if (!BeginTransfer(data, length, ~0ULL, &result)) return result;
    CLockGuard lock(m_lock);
    // A caller may have shrunk the block below the position: nothing is left
    // there, and "size - position" must not wrap into a huge count.
    const ULONGLONG size = m_buffer.GetSize();
    if (m_nPosition > size || size - m_nPosition < length) {
        DV_TRACE_ERROR(MsgNotEnoughBytes, m_nPosition, length, size);
        return false;
    }
    detail::CopyLong(data, m_buffer.GetData() + m_nPosition, (size_t)length);
    m_nPosition += length;
    return true;
}

CMemory& CMemoryStreamImpl::GetMemory() {
    CLockGuard lock(m_lock);
    return m_buffer.GetMemory();
}

// ---------------------------------------------------------- CFileStreamImpl

DV_IMPLEMENT_ALLOCATORS(CFileStreamImpl)

CFileStreamImpl::CFileStreamImpl() {}
CFileStreamImpl::~CFileStreamImpl() {}

CFileStreamImpl* CFileStreamImpl::Create() { return tal::NewWithReference<CFileStreamImpl>(s_dvSourceFile); }

CFile& CFileStreamImpl::GetFile() { return m_file; }

bool CFileStreamImpl::GetSize(ULONGLONG* size) {
    return QueryFile(m_lock, m_file, static_cast<BOOL (CFile::*)(ULONGLONG&)>(&CFile::GetSize), size);
}

bool CFileStreamImpl::SetSize(ULONGLONG size) {
    CLockGuard lock(m_lock);
    if (m_file.SetLength(size) && m_file.SeekToBegin()) return true;
    DV_TRACE_ERROR(MsgSetSizeFailed, size, m_file.GetLastError());
    return false;
}

bool CFileStreamImpl::GetPosition(ULONGLONG* position) {
    return QueryFile(m_lock, m_file, static_cast<BOOL (CFile::*)(ULONGLONG&)>(&CFile::GetPosition), position);
}

bool CFileStreamImpl::SetPosition(ULONGLONG position) {
    CLockGuard lock(m_lock);
    // The system moves a file pointer anywhere; a stream's position ends at
    // its size, as every other stream's does.
    ULONGLONG size = 0;
    if (!GetSize(&size)) return false;
    if (position > size) {
        DV_TRACE_ERROR(MsgPositionBeyondSize, position, size);
        return false;
    }
    if (m_file.SetPosition(position)) return true;
    DV_TRACE_ERROR(MsgFilePositionFailed, m_file.GetLastError());
    return false;
}

bool CFileStreamImpl::Write(const void* data, ULONGLONG length) {
    bool result;
    if (!BeginTransfer(data, length, kMaxFileTransfer, &result)) return result;
    CLockGuard lock(m_lock);
    if (m_file.Write(data, (DWORD)length)) return true;
    DV_TRACE_ERROR(MsgFileWriteFailed, length, m_file.GetLastError());
    return false;
}

bool CFileStreamImpl::Read(void* data, ULONGLONG length) {
    bool result;
    if (!BeginTransfer(data, length, kMaxFileTransfer, &result)) return result;
    CLockGuard lock(m_lock);
    // A read across the end would fill part of the buffer and move the file
    // pointer before it fails; a stream reads all or nothing.
    ULONGLONG position = 0, size = 0;
    if (!GetPosition(&position) || !GetSize(&size)) return false;
    if (position > size || size - position < length) {
        DV_TRACE_ERROR(MsgNotEnoughBytes, position, length, size);
        return false;
    }
    if (m_file.Read(data, (DWORD)length)) return true;
    DV_TRACE_ERROR(MsgFileReadFailed, length, m_file.GetLastError());
    if (!m_file.SetPosition(position)) DV_TRACE_ERROR(MsgFileRestoreFailed, position, m_file.GetLastError());
    return false;
}

} // namespace dvLib
