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

    // The content: what was written or reserved. The block's own size,
    // unless this object gave the block a reserve and nobody replaced it.
    ULONGLONG GetSize() const { return HasReserve() ? m_nSize : m_memory.GetSize(); }
    BYTE* GetData() const { return m_memory.GetData(); }
    // The content grows to at least size bytes, keeping its bytes; new ones
    // are zero. With reserve the block may grow further. An empty block gets
    // a new one (operator new); any other is reallocated in its own mode.
    bool Grow(ULONGLONG size, bool reserve);
    // The block, first cut to the content. The caller may change or replace
    // it; from then on its own size is the content.
    CMemory& GetMemory();

private:
    CGrowableMemory(const CGrowableMemory&) = delete;
    CGrowableMemory& operator=(const CGrowableMemory&) = delete;

    bool HasReserve() const {
        return m_pReservedBlock && m_pReservedBlock == m_memory.GetData() && m_nReservedBlockSize == m_memory.GetSize();
    }

    CMemory m_memory;
    ULONGLONG m_nSize;                 // the content, while the block has a reserve
    const BYTE* m_pReservedBlock;      // the block given a reserve, and its size:
    ULONGLONG m_nReservedBlockSize;    // a caller who replaces it ends the reserve
};

} // namespace dvLib
