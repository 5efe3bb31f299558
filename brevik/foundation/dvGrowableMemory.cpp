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

CGrowableMemory::CGrowableMemory() : m_nSize(0), m_pReservedBlock(nullptr), m_nReservedBlockSize(0) {}

bool CGrowableMemory::Grow(ULONGLONG size, bool reserve) {
    if (size <= GetSize()) return true;
    // Bytes of the reserve were zeroed when the block was made and nothing
    // writes past the content.
    if (HasReserve() && size <= m_nReservedBlockSize) {
        m_nSize = size;
        return true;
    }
    ULONGLONG capacity = size;
    // Small blocks live inside the CMemory and grow in place.
    if (reserve && size > CMemory::InlineSize) {
        const ULONGLONG block = m_memory.GetSize();
        if (block <= ~0ULL / 2 && 2 * block > capacity) capacity = 2 * block;
    }
    void* grown = m_memory.GetMode() == CMemory::ModeEmpty ? m_memory.AllocateNew(capacity)
                                                           : m_memory.Reallocate(capacity);
    if (!grown && capacity > size) {
        // The reserve is a luxury: try for what is needed.
        capacity = size;
        grown = m_memory.GetMode() == CMemory::ModeEmpty ? m_memory.AllocateNew(size) : m_memory.Reallocate(size);
    }
    if (!grown) {
        DV_TRACE_ERROR(MsgGrowFailed, size, m_memory.GetSize());
        return false;
    }
    if (m_memory.GetSize() > size) {
        m_nSize = size;
        m_pReservedBlock = m_memory.GetData();
        m_nReservedBlockSize = m_memory.GetSize();
    } else {
        m_pReservedBlock = nullptr;
    }
    return true;
}

CMemory& CGrowableMemory::GetMemory() {
    if (!HasReserve()) return m_memory;
    if (m_nSize == 0) {
        m_memory.Free();
    } else if (!m_memory.Reallocate(m_nSize)) {
        // The caller gets the larger block; the content stays known here.
        DV_TRACE_ERROR(MsgTrimFailed, m_nSize, m_memory.GetSize());
        return m_memory;
    }
    m_pReservedBlock = nullptr;
    return m_memory;
}

} // namespace dvLib
