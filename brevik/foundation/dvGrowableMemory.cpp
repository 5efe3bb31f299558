#include "dvGrowableMemory.h"
#include "dvTraceProvider.h"

// {79671c9a-55d4-45bc-bdf6-bb8f80e1ed6e}
DV_TRACE_UNIT(0x79671c9a, 0x55d4, 0x45bc, 0xbd, 0xf6, 0xbb, 0x8f, 0x80, 0xe1, 0xed, 0x6e);

namespace dvLib {

namespace {
enum : USHORT {
    MsgGrowFailed = 1,
    MsgTrimFailed,
};
} // namespace

CGrowableMemory::CGrowableMemory() : m_pData(nullptr), m_nCapacity(0), m_nSize(0), m_bLent(false) {}

// Whether the block is still the one this object left, with room behind the
// content; a caller who replaced or resized it ended that.
bool CGrowableMemory::HasReserve() const {
    return m_nSize < m_nCapacity && m_memory.GetData() == m_pData && m_memory.GetSize() == m_nCapacity;
}

ULONGLONG CGrowableMemory::GetLentSize() const { return HasReserve() ? m_nSize : m_memory.GetSize(); }

void CGrowableMemory::Track(ULONGLONG content) {
    m_pData = m_memory.GetData();
    m_nCapacity = m_memory.GetSize();
    m_nSize = content;
}

bool CGrowableMemory::GrowBlock(ULONGLONG size, bool reserve) {
    if (size <= GetSize()) return true;
    // Bytes of the reserve were zeroed when the block was made and nothing
    // writes past the content.
    if (HasReserve() && size <= m_nCapacity) {
        m_nSize = size;
        return true;
    }
    ULONGLONG capacity = size;
    // Small blocks live inside the CMemory and grow in place.
    if (reserve && size > CMemory::InlineSize) {
        const ULONGLONG block = m_memory.GetSize();
        if (block <= ~0ULL / 2 && 2 * block > capacity) capacity = 2 * block;
    }
    const bool empty = m_memory.GetMode() == CMemory::ModeEmpty;
    void* grown = empty ? m_memory.AllocateNew(capacity) : m_memory.Reallocate(capacity);
    if (!grown && capacity > size) {
        // The reserve is a luxury: try for what is needed.
        grown = empty ? m_memory.AllocateNew(size) : m_memory.Reallocate(size);
    }
    if (!grown) {
        DV_TRACE_ERROR(MsgGrowFailed, size, m_memory.GetSize());
        return false;
    }
    Track(size);
    return true;
}

CMemory& CGrowableMemory::GetMemory() {
    if (HasReserve()) {
        if (m_nSize == 0) {
            m_memory.Free();
        } else if (!m_memory.Reallocate(m_nSize)) {
            // The caller gets the larger block; the content stays known here.
            DV_TRACE_ERROR(MsgTrimFailed, m_nSize, m_memory.GetSize());
            m_bLent = true;
            return m_memory;
        }
    }
    Track(m_memory.GetSize());
    m_bLent = true;
    return m_memory;
}

} // namespace dvLib
