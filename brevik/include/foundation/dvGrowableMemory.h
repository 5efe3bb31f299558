// A CMemory block that content is appended to: it may grow with a reserve,
// so that a run of small growths costs linear time instead of a copy of the
// whole block each, and it is cut to the content before it is handed out.
// The library's archives and streams over memory keep their bytes in one;
// its operations are not exported.
#pragma once
#include "dvMemory.h"

namespace dvLib {

class CGrowableMemory {
public:
    CGrowableMemory();

    // The content: what was written or reserved. Once the block was handed
    // out, its own size, unless it is still the block this object last grew
    // with a reserve.
    ULONGLONG GetSize() const { return m_bLent ? GetLentSize() : m_nSize; }
    BYTE* GetData() const { return m_bLent ? m_memory.GetData() : m_pData; }
    // The content grows to at least size bytes, keeping its bytes; new ones
    // are zero. With reserve the block may grow further. An empty block gets
    // a new one (operator new); any other is reallocated in its own mode.
    bool Grow(ULONGLONG size, bool reserve) {
        if (m_bLent || size > m_nCapacity) return GrowBlock(size, reserve);
        if (size > m_nSize) m_nSize = size;
        return true;
    }
    // The block, first cut to the content. The caller may change or replace
    // it, now or later; from then on this object reads the block's state at
    // every access.
    CMemory& GetMemory();

private:
    CGrowableMemory(const CGrowableMemory&) = delete;
    CGrowableMemory& operator=(const CGrowableMemory&) = delete;

    ULONGLONG GetLentSize() const;
    bool HasReserve() const;
    bool GrowBlock(ULONGLONG size, bool reserve);
    // Takes the block's state after this object changed it.
    void Track(ULONGLONG content);

    CMemory m_memory;
    // The block as this object last left it: its data, its size, and how
    // much of it is content. Until the block is lent they are the truth; a
    // caller who changes the block afterwards makes them stale.
    BYTE* m_pData;
    ULONGLONG m_nCapacity;
    ULONGLONG m_nSize;
    bool m_bLent;
};

} // namespace dvLib
