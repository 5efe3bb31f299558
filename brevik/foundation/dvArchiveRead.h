// Reading a length that the archive itself states. What a kind says about its
// size proves nothing (a stream may report bytes it has not received, or
// none at all), so a length above the trust bound gets no allocation of its
// own until its bytes have arrived: they are read into blocks that double
// with what was delivered, and the caller's buffer is made only once all of
// them are in. A lie then costs at most twice the bytes actually delivered.
#pragma once
#include "dvArchive.h"
#include <memory>
#include <new>
#include <string.h>

namespace dvLib {
namespace detail {

// What an archive hands out without having seen the bytes: lengths up to it
// are read straight into the caller's buffer.
enum : DWORD { TrustedArchiveLength = 64 * 1024 };

class CArrivingBytes {
public:
    CArrivingBytes() : m_nBlocks(0), m_nTotal(0) {}

    // Reads exactly length bytes into blocks; false when the archive runs out
    // of bytes or memory runs out first.
    bool Read(CArchive& archive, DWORD length) {
        DWORD block = TrustedArchiveLength;
        while (m_nTotal < length) {
            const DWORD size = length - m_nTotal < block ? length - m_nTotal : block;
            if (m_nBlocks == kMaxBlocks) return false;
            BYTE* data = new (std::nothrow) BYTE[size];
            if (!data) return false;
            m_blocks[m_nBlocks].reset(data);
            m_sizes[m_nBlocks++] = size;
            if (!archive.ReadBytes(data, size)) return false;
            m_nTotal += size;
            // The next block is as large as everything delivered so far.
            block = m_nTotal;
        }
        return true;
    }

    // Copies the bytes read into target, block by block, letting each go
    // once copied.
    void MoveTo(void* target) {
        BYTE* to = static_cast<BYTE*>(target);
        for (int i = 0; i < m_nBlocks; ++i) {
            memcpy(to, m_blocks[i].get(), m_sizes[i]);
            to += m_sizes[i];
            m_blocks[i].reset();
        }
        m_nBlocks = 0;
        m_nTotal = 0;
    }

private:
    // 64 KiB, then doubling: 4 GiB needs 17.
    enum { kMaxBlocks = 24 };
    std::unique_ptr<BYTE[]> m_blocks[kMaxBlocks];
    DWORD m_sizes[kMaxBlocks];
    int m_nBlocks;
    DWORD m_nTotal;
};

// Reads length bytes into the buffer make(length) answers (null: failure).
// make may throw what an allocation throws; the caller catches it.
template <typename Make> bool ReadArriving(CArchive& archive, DWORD length, Make make) {
    if (length <= TrustedArchiveLength) {
        void* buffer = make(length);
        if (!buffer && length) return false;
        return !length || archive.ReadBytes(buffer, length);
    }
    CArrivingBytes arrived;
    if (!arrived.Read(archive, length)) return false;
    void* buffer = make(length);
    if (!buffer) return false;
    arrived.MoveTo(buffer);
    return true;
}

} // namespace detail
} // namespace dvLib
