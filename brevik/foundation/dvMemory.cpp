/*
 * Manages one block of bytes whose m_nMode records where the bytes came from, so that Free can
 * pick the matching release. The AllocateXxx methods drop the old block before they ask for a new
 * one, so a failed request leaves the object empty; Reallocate instead keeps the old block until a
 * replacement exists. Small array and heap requests land in the object's own m_inline buffer, so
 * the resulting mode can differ from the one requested. Copy duplicates a block in the same mode,
 * while Take moves it and empties the source. The allocate and free function pair has to stay with
 * a callback block for as long as that block lives.
 */
#include "dvMemory.h"
#include "dvCatch.h"
#include "dvTraceProvider.h"
#include <stdint.h>
#include <string.h>

DV_SOURCE_UNIT("dvMemory");
// {cb2ad5d2-4a29-4b22-8547-e6df70d6e71a}
DV_TRACE_UNIT(0xcb2ad5d2, 0x4a29, 0x4b22, 0x85, 0x47, 0xe6, 0xdf, 0x70, 0xd6, 0xe7, 0x1a);

namespace dvLib {

namespace {
enum : USHORT {
    MsgNewFailed = 1,
    MsgHeapFailed,
    MsgVirtualFailed,
    MsgNoAllocator,
    MsgCallbackFailed,
    MsgBadMode,
    MsgAllocatorRefused,
    MsgCopyFailed,
    MsgBadArgument,
    MsgReallocateEmpty,
    MsgReallocateFailed,
    MsgReallocateAttached,
};

// Asked of the system once, on the first call, and kept in a function static.
ULONGLONG PageSize() {
    static const ULONGLONG size = [] {
        SYSTEM_INFO si;
        ::GetSystemInfo(&si);
        return (ULONGLONG)si.dwPageSize;
    }();
    return size;
}

// Rounds up by division and remainder, because size + page - 1 could overflow. With 4096-byte
// pages, 5000 gives 1 plus 1 for the remainder, so 2, and 8192 gives exactly 2.
ULONGLONG PageCount(ULONGLONG size) {
    const ULONGLONG page = PageSize();
    return size / page + (size % page ? 1 : 0);
}

// Tests only where data starts: the first byte of the block counts as inside, the one just past
// its end does not. A null block overlaps nothing.
bool Overlaps(const void* data, const BYTE* block, ULONGLONG size) {
    const BYTE* p = static_cast<const BYTE*>(data);
    return block && p >= block && p < block + size;
}

// A zeroed array block, or null when it cannot be had; the catch is
// recorded here, and the caller traces what it was doing.
BYTE* NewZeroedBlock(ULONGLONG size) {
    CExceptionInfo info;
    BYTE* block = nullptr;
    try {
        // Has to come before the cast to size_t, which in a 32-bit build would cut a request of
        // 0x100000010 bytes down to 16. Throwing sends an oversized request down the same path as
        // a failed new.
        if (size > (ULONGLONG)PTRDIFF_MAX) throw std::bad_alloc();
        block = new BYTE[(size_t)size]();
    }
    DV_CATCH_ALLOC_ATL(info)
    return info.HasException() ? nullptr : block;
}
} // namespace

CMemory::CMemory()
    : m_nMode(ModeEmpty), m_nSize(0), m_pData(nullptr), m_pfnAllocate(nullptr), m_pfnFree(nullptr) {
    ZeroMemory(m_inline, sizeof m_inline);
}

DV_IMPLEMENT_ALLOCATORS(CMemory)

CMemory::operator LPBYTE() const { return m_pData; }
CMemory::operator LPVOID() const { return m_pData; }

// Mode counts as part of the value: the same bytes held in an array block and in a heap block
// compare unequal. Two blocks of size 0 in the same mode are equal without a look at their
// pointers.
BOOL CMemory::operator==(const CMemory& other) const {
    if (m_nSize != other.m_nSize || m_nMode != other.m_nMode) return FALSE;
    if (m_nSize == 0 || m_pData == other.m_pData) return TRUE;
    return memcmp(m_pData, other.m_pData, (size_t)m_nSize) == 0;
}

BOOL CMemory::operator!=(const CMemory& other) const { return !(*this == other); }

void CMemory::Free() {
    // The hook runs while the bytes are still readable. It also runs for an empty object, with
    // null and 0, so a hook must accept those.
    if (m_nMode != ModeAttached) OnFreeing(m_pData, m_nSize);
    switch (m_nMode) {
    case ModeNew: delete[] m_pData; break;
    case ModeHeap: ::HeapFree(::GetProcessHeap(), 0, m_pData); break;
    // MEM_RELEASE requires a size of 0 and the base address that VirtualAlloc returned.
    case ModeVirtual: ::VirtualFree(m_pData, 0, MEM_RELEASE); break;
    case ModeCallback:
        if (m_pfnFree) m_pfnFree(m_pData);
        break;
    default: break; // empty, attached and inline blocks are not ours to release
    }
    Reset();
}

// Forgets the block without releasing it, so it is only right once the block has been freed or has
// a new owner. The allocator pair stays set.
void CMemory::Reset() {
    m_nMode = ModeEmpty;
    m_nSize = 0;
    m_pData = nullptr;
}

// The caller keeps ownership: data must outlive its use here and is not released by Free. The
// block held before is released first, so data must not point into it.
BOOL CMemory::Attach(void* data, ULONGLONG size) {
    Free();
    m_nMode = ModeAttached;
    m_pData = static_cast<BYTE*>(data);
    m_nSize = size;
    return TRUE;
}

void CMemory::OnAllocated(void*, ULONGLONG) {}
void CMemory::OnFreeing(void*, ULONGLONG) {}

// Nothing is released and no hook runs. Reset clears the mode, so a caller that has to release the
// block must read GetMode beforehand. The pointer of an inline block still points into this
// object.
void* CMemory::Detach() {
    void* data = m_pData;
    Reset();
    return data;
}

ULONGLONG CMemory::GetSize() const { return m_nSize; }
LPBYTE CMemory::GetData() const { return m_pData; }
LONG CMemory::GetMode() const { return m_nMode; }

BOOL CMemory::SetAllocator(PFN_ALLOCATE allocate, PFN_FREE free) {
    // While a callback block is held, its own free function must stay in place, since Free will
    // call it; the pair can change again once that block is gone.
    if (!allocate || !free || m_nMode == ModeCallback) {
        DV_TRACE_ERROR(MsgAllocatorRefused, (ULONG)m_nMode);
        return FALSE;
    }
    m_pfnAllocate = allocate;
    m_pfnFree = free;
    return TRUE;
}

CMemory::~CMemory() { Free(); }

// The small-buffer road shared by the array and heap modes: no allocator, no
// hook. The bytes are cleared like every other fresh block, so that callers
// can rely on zeroed memory whatever the size.
void* CMemory::UseInline(ULONGLONG size) {
    m_nMode = ModeInline;
    m_nSize = size;
    m_pData = m_inline;
    ZeroMemory(m_inline, (size_t)size);
    return m_pData;
}

void* CMemory::AllocateNew(ULONGLONG size) {
    Free();
    if (size <= InlineSize) return UseInline(size);
    BYTE* block = NewZeroedBlock(size);
    if (!block) {
        DV_TRACE_ERROR(MsgNewFailed, size);
        return nullptr;
    }
    m_nMode = ModeNew;
    m_nSize = size;
    m_pData = block;
    OnAllocated(m_pData, m_nSize);
    return m_pData;
}

void* CMemory::AllocateHeap(ULONGLONG size) {
    Free();
    if (size <= InlineSize) return UseInline(size);
    HANDLE heap = ::GetProcessHeap();
    void* block = size <= (ULONGLONG)MAXSIZE_T ? ::HeapAlloc(heap, HEAP_ZERO_MEMORY, (SIZE_T)size) : nullptr;
    if (!block) {
        DV_TRACE_ERROR(MsgHeapFailed, size);
        return nullptr;
    }
    m_nMode = ModeHeap;
    // The size kept is what HeapSize reports for the block, not the number requested.
    m_nSize = ::HeapSize(heap, 0, block);
    m_pData = static_cast<BYTE*>(block);
    OnAllocated(m_pData, m_nSize);
    return m_pData;
}

void* CMemory::AllocateVirtual(ULONGLONG size) {
    Free();
    const ULONGLONG page = PageSize();
    void* block = nullptr;
    ULONGLONG rounded = 0;
    // Leaves room for rounding up, so that the rounded size still fits SIZE_T. A size of 0 is
    // refused.
    if (size > 0 && size <= (ULONGLONG)MAXSIZE_T - page) {
        rounded = PageCount(size) * page;
        block = ::VirtualAlloc(nullptr, (SIZE_T)rounded, MEM_COMMIT, PAGE_READWRITE);
    }
    if (!block) {
        DV_TRACE_ERROR(MsgVirtualFailed, size, (ULONG)::GetLastError());
        return nullptr;
    }
    m_nMode = ModeVirtual;
    // The whole pages count as the size: with 4096-byte pages a request for 5000 bytes is recorded
    // as 8192.
    m_nSize = rounded;
    m_pData = static_cast<BYTE*>(block);
    OnAllocated(m_pData, m_nSize);
    return m_pData;
}

// A size beyond the inline buffer becomes an array block. Unlike small requests made through
// AllocateNew or AllocateHeap, an inline block made here is reported to OnAllocated.
void* CMemory::AllocateInline(ULONGLONG size) {
    if (size > InlineSize) return AllocateNew(size);
    Free();
    UseInline(size);
    OnAllocated(m_pData, m_nSize);
    return m_pData;
}

void* CMemory::AllocateCallback(ULONGLONG size) {
    Free();
    if (!m_pfnAllocate) {
        DV_TRACE_ERROR(MsgNoAllocator);
        return nullptr;
    }
    void* block = m_pfnAllocate(size);
    if (!block) {
        DV_TRACE_ERROR(MsgCallbackFailed, size);
        return nullptr;
    }
    // The allocator need not return cleared memory; this gives callback blocks the same zeroed
    // start as the other modes.
    ZeroMemory(block, (SIZE_T)size);
    m_nMode = ModeCallback;
    m_nSize = size;
    m_pData = static_cast<BYTE*>(block);
    OnAllocated(m_pData, m_nSize);
    return m_pData;
}

void* CMemory::Allocate(LONG mode, ULONGLONG size) {
    switch (mode) {
    case ModeNew: return AllocateNew(size);
    case ModeHeap: return AllocateHeap(size);
    case ModeVirtual: return AllocateVirtual(size);
    case ModeInline: return AllocateInline(size);
    case ModeCallback: return AllocateCallback(size);
    // Empty and attached name no way to allocate, so they end here too; Copy from an attached
    // object therefore fails and leaves the target empty.
    default: DV_TRACE_ERROR(MsgBadMode, mode); return nullptr;
    }
}

BOOL CMemory::Copy(const CMemory& other) {
    if (&other == this) return TRUE;
    // Must precede the change of m_pfnFree, because a callback block held here has to go back
    // through its old function. The new pair must then be in place before Allocate, which may call
    // it.
    Free();
    m_pfnAllocate = other.m_pfnAllocate;
    m_pfnFree = other.m_pfnFree;
    if (other.m_nMode == ModeEmpty) return TRUE;
    if (!Allocate(other.m_nMode, other.m_nSize)) {
        DV_TRACE_ERROR(MsgCopyFailed, other.m_nMode, other.m_nSize);
        return FALSE;
    }
    memcpy(m_pData, other.m_pData, (size_t)other.m_nSize);
    return TRUE;
}

// Once the arguments are accepted and any bytes set aside, the old contents are dropped, so a
// failed allocation leaves the object empty. In virtual mode the recorded size is the rounded one,
// and the bytes after the data are zero.
BOOL CMemory::Set(LONG mode, const void* data, ULONGLONG size) {
    if (!data || !size) {
        DV_TRACE_ERROR(MsgBadArgument);
        return FALSE;
    }
    // Bytes from inside the held block would be gone once it is released:
    // copy them aside first.
    CMemory aside;
    if (Overlaps(data, m_pData, m_nSize)) {
        if (!aside.AllocateNew(size)) return FALSE;
        memcpy(aside.m_pData, data, (size_t)size);
        data = aside.m_pData;
    }
    if (!Allocate(mode, size)) {
        DV_TRACE_ERROR(MsgCopyFailed, mode, size);
        return FALSE;
    }
    memcpy(m_pData, data, (size_t)size);
    return TRUE;
}

BOOL CMemory::Take(CMemory& other) {
    if (&other == this) return TRUE;
    if (other.m_nMode == ModeEmpty || other.m_nMode == ModeInline) {
        // The inline bytes live in the other object: copy them.
        AllocateInline(other.m_nSize);
        // An empty source has a null pointer, which must not reach memcpy even with a length of 0.
        if (other.m_nSize) memcpy(m_pData, other.m_pData, (size_t)other.m_nSize);
    } else {
        // Every other block moves as it is, whatever its size, so that none
        // is left without an owner.
        Free();
        m_nMode = other.m_nMode;
        m_nSize = other.m_nSize;
        m_pData = other.m_pData;
    }
    // The pair travels with the block, since a moved callback block must be freed by its own
    // function. This comes after the old block was freed with the old pair.
    m_pfnAllocate = other.m_pfnAllocate;
    m_pfnFree = other.m_pfnFree;
    // Reset and not Free: the block now belongs to this object, and the source's destructor must
    // not release it again.
    other.Reset();
    return TRUE;
}

CMemory& CMemory::operator=(const CMemory& other) {
    if (&other != this && !Copy(other)) DV_TRACE_ERROR(MsgCopyFailed, other.m_nMode, other.m_nSize);
    return *this;
}

// A null result means that nothing changed: the old block, its size and its mode are still valid.
// On success the block may have moved, so pointers into it must be fetched again.
void* CMemory::Reallocate(ULONGLONG size) {
    if (m_nMode == ModeEmpty) {
        DV_TRACE_ERROR(MsgReallocateEmpty);
        return nullptr;
    }
    if (m_nMode == ModeAttached) {
        DV_TRACE_ERROR(MsgReallocateAttached);
        return nullptr;
    }
    if (size == m_nSize) return m_pData;

    if (m_nMode == ModeInline) {
        if (size <= InlineSize) {
            // An earlier shrink leaves old bytes behind in the buffer. Going from 8 bytes to 4 and
            // back to 8 clears bytes 4 to 7 here, so growth always shows zeros.
            if (size > m_nSize) ZeroMemory(m_inline + m_nSize, (size_t)(size - m_nSize));
            m_nSize = size;
            return m_pData;
        }
        BYTE* block = NewZeroedBlock(size);
        if (!block) {
            DV_TRACE_ERROR(MsgReallocateFailed, m_nMode, size);
            return nullptr;
        }
        const ULONGLONG old = m_nSize;
        m_nMode = ModeNew;
        m_nSize = size;
        m_pData = block;
        OnAllocated(m_pData, m_nSize);
        // Switching m_pData away did not touch m_inline, so the old bytes can still be copied from
        // there, using the length saved before m_nSize changed.
        memcpy(m_pData, m_inline, (size_t)old);
        return m_pData;
    }

    if (m_nMode == ModeHeap) {
        if (size <= InlineSize) {
            BYTE* old = m_pData;
            OnFreeing(old, m_nSize);
            // Must run before HeapFree. A heap block is larger than InlineSize, so reading size
            // bytes stays inside it.
            memcpy(m_inline, old, (size_t)size);
            ::HeapFree(::GetProcessHeap(), 0, old);
            m_nMode = ModeInline;
            m_nSize = size;
            m_pData = m_inline;
            return m_pData;
        }
        HANDLE heap = ::GetProcessHeap();
        // HEAP_ZERO_MEMORY clears the added part. On failure the original block remains allocated,
        // which is why m_pData is replaced only after the check.
        void* block = size <= (ULONGLONG)MAXSIZE_T ? ::HeapReAlloc(heap, HEAP_ZERO_MEMORY, m_pData, (SIZE_T)size) : nullptr;
        if (!block) {
            DV_TRACE_ERROR(MsgReallocateFailed, m_nMode, size);
            return nullptr;
        }
        const ULONGLONG old = m_nSize;
        m_pData = static_cast<BYTE*>(block);
        m_nSize = ::HeapSize(heap, 0, block);
        // Only the added tail is reported: growth from 100 to 160 bytes passes data + 100 and 60.
        if (m_nSize > old) OnAllocated(m_pData + old, m_nSize - old);
        return m_pData;
    }

    // With 4096-byte pages, a block recorded as 8192 already covers a request for 6000, as both
    // need 2 pages. The recorded size stays 8192.
    if (m_nMode == ModeVirtual && PageCount(size) == PageCount(m_nSize)) return m_pData;

    // Array, virtual and callback blocks: a new block of the same kind, the
    // leading bytes copied, then the new block replaces the old one.
    CMemory fresh;
    // A new object has no allocator, and AllocateCallback would refuse to run without one.
    if (m_nMode == ModeCallback && !fresh.SetAllocator(m_pfnAllocate, m_pfnFree)) {
        DV_TRACE_ERROR(MsgReallocateFailed, m_nMode, size);
        return nullptr;
    }
    if (!fresh.Allocate(m_nMode, size)) {
        DV_TRACE_ERROR(MsgReallocateFailed, m_nMode, size);
        return nullptr;
    }
    // A small array block lands inline, and Take reports that block itself.
    if (fresh.m_nMode != ModeInline) OnAllocated(fresh.m_pData, fresh.m_nSize);
    // Copies the shorter of the two lengths; when growing, the rest of the new block is already
    // zero.
    memcpy(fresh.m_pData, m_pData, (size_t)(size < m_nSize ? size : m_nSize));
    // Releases the old block and leaves fresh empty, so its destructor has nothing to free.
    Take(fresh);
    return m_pData;
}

// The fields must describe an empty object before the assignment, because Copy starts by calling
// Free on them. If the copy fails, the new object is simply empty, so callers that care must check
// its size or mode.
CMemory::CMemory(const CMemory& other)
    : m_nMode(ModeEmpty), m_nSize(0), m_pData(nullptr), m_pfnAllocate(nullptr), m_pfnFree(nullptr) {
    ZeroMemory(m_inline, sizeof m_inline);
    *this = other;
}

} // namespace dvLib
