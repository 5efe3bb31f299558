// Copies of a few bytes, inline. Archive items are mostly a handful of bytes
// long, and a call into the C runtime's memcpy costs more than such a copy
// itself; longer runs still go to memcpy.
#pragma once
#include <string.h>
#include <stdint.h>

namespace dvLib {
namespace detail {

// Two words of the given width that may overlap cover any count from the
// width to twice the width: loads first, then stores.
template <typename Word> inline void CopyEnds(unsigned char* to, const unsigned char* from, size_t count) {
    Word head, tail;
    memcpy(&head, from, sizeof(Word));
    memcpy(&tail, from + count - sizeof(Word), sizeof(Word));
    memcpy(to, &head, sizeof(Word));
    memcpy(to + count - sizeof(Word), &tail, sizeof(Word));
}

// memcpy: the ranges must not overlap.
inline void CopyBytes(void* to, const void* from, size_t count) {
    unsigned char* d = static_cast<unsigned char*>(to);
    const unsigned char* s = static_cast<const unsigned char*>(from);
    if (count > 64) {
        memcpy(d, s, count);
    } else if (count > 32) {
        CopyEnds<uint64_t>(d, s, 16);
        CopyEnds<uint64_t>(d + 16, s + 16, 16);
        CopyEnds<uint64_t>(d + count - 32, s + count - 32, 16);
        CopyEnds<uint64_t>(d + count - 16, s + count - 16, 16);
    } else if (count >= 16) {
        CopyEnds<uint64_t>(d, s, 16);
        CopyEnds<uint64_t>(d + count - 16, s + count - 16, 16);
    } else if (count >= 8) {
        CopyEnds<uint64_t>(d, s, count);
    } else if (count >= 4) {
        CopyEnds<uint32_t>(d, s, count);
    } else if (count >= 2) {
        CopyEnds<uint16_t>(d, s, count);
    } else if (count) {
        *d = *s;
    }
}

// Long copies, as a memory stream moves whole items: the processor's fast
// string move where it has one. Its speed does not depend on how the two
// addresses are aligned, and an archive's items put a text or a blob at odd
// offsets, where the runtime's memcpy under Wine loses a third of its speed.
extern const bool g_bFastStringMove;
const size_t kLongCopy = 4096;

inline void CopyLong(void* to, const void* from, size_t count) {
    if (count >= kLongCopy && g_bFastStringMove)
        __asm__ volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(count) : : "memory");
    else
        memcpy(to, from, count);
}

} // namespace detail
} // namespace dvLib
