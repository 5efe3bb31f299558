// The search for a text's first NUL. Texts of any length are saved and
// loaded through it, once each way beside the copy of the bytes, so for a
// long text it costs about as much as the copy unless it takes many bytes
// a step.
#include "dvTextScan.h"
#include <cpuid.h>
#include <immintrin.h>

namespace dvLib {
namespace detail {

namespace {

// Under 256 bytes the wider search does not pay for its start.
const size_t kBy32From = 256;

bool DetectBy32() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) return false;
    // The system must keep the upper halves of the vector registers across
    // thread switches (XCR0 bits 1 and 2).
    unsigned low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    if ((low & 6) != 6) return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (b & bit_AVX2) != 0;
}
// CPUID traps to the hypervisor on virtual machines: ask once, at load.
const bool s_bBy32 = DetectBy32();

template <class Char> __m128i NulsIn16(const Char* text) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    return sizeof(Char) == 1 ? _mm_cmpeq_epi8(block, _mm_setzero_si128())
                             : _mm_cmpeq_epi16(block, _mm_setzero_si128());
}

template <class Char> size_t By16(const Char* text, size_t count) {
    static_assert(sizeof(Char) == 1 || sizeof(Char) == 2, "ANSI or UTF-16 text");
    const size_t block = 16 / sizeof(Char);
    size_t i = 0;
    while (i + 4 * block <= count) {
        const __m128i any = _mm_or_si128(_mm_or_si128(NulsIn16(text + i), NulsIn16(text + i + block)),
                                         _mm_or_si128(NulsIn16(text + i + 2 * block), NulsIn16(text + i + 3 * block)));
        if (_mm_movemask_epi8(any)) break;
        i += 4 * block;
    }
    for (; i + block <= count; i += block) {
        const int hits = _mm_movemask_epi8(NulsIn16(text + i));
        if (hits) return i + (size_t)__builtin_ctz((unsigned)hits) / sizeof(Char);
    }
    for (; i < count; ++i)
        if (!text[i]) return i;
    return count;
}

template <class Char> __attribute__((target("avx2"))) inline __m256i Load32(const Char* text) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text));
}
template <class Char> __attribute__((target("avx2"))) inline __m256i Smaller(__m256i x, __m256i y) {
    return sizeof(Char) == 1 ? _mm256_min_epu8(x, y) : _mm256_min_epu16(x, y);
}
template <class Char> __attribute__((target("avx2"))) inline unsigned Nuls(__m256i x) {
    const __m256i zero = _mm256_setzero_si256();
    return (unsigned)_mm256_movemask_epi8(sizeof(Char) == 1 ? _mm256_cmpeq_epi8(x, zero)
                                                            : _mm256_cmpeq_epi16(x, zero));
}

// Eight vectors a step: their characters' unsigned minimum is 0 only where
// one of them is a NUL, so one comparison serves the 256 bytes.
template <class Char> __attribute__((target("avx2"))) size_t By32(const Char* text, size_t count) {
    static_assert(sizeof(Char) == 1 || sizeof(Char) == 2, "ANSI or UTF-16 text");
    const size_t lanes = 32 / sizeof(Char);
    size_t i = 0;
    while (i + 8 * lanes <= count) {
        const Char* p = text + i;
        const __m256i low = Smaller<Char>(Smaller<Char>(Load32(p), Load32(p + lanes)),
                                          Smaller<Char>(Load32(p + 2 * lanes), Load32(p + 3 * lanes)));
        const __m256i high = Smaller<Char>(Smaller<Char>(Load32(p + 4 * lanes), Load32(p + 5 * lanes)),
                                           Smaller<Char>(Load32(p + 6 * lanes), Load32(p + 7 * lanes)));
        if (Nuls<Char>(Smaller<Char>(low, high))) break;
        i += 8 * lanes;
    }
    for (; i + lanes <= count; i += lanes) {
        const unsigned hits = Nuls<Char>(Load32(text + i));
        if (hits) return i + (size_t)__builtin_ctz(hits) / sizeof(Char);
    }
    return i + By16(text + i, count - i);
}

template <class Char> size_t Dispatch(const Char* text, size_t count) {
    return s_bBy32 && count * sizeof(Char) >= kBy32From ? By32(text, count) : By16(text, count);
}

} // namespace

size_t FindNulBy16(const char* text, size_t count) { return By16(text, count); }
size_t FindNulBy16(const wchar_t* text, size_t count) { return By16(text, count); }
size_t FindNulBy32(const char* text, size_t count) { return By32(text, count); }
size_t FindNulBy32(const wchar_t* text, size_t count) { return By32(text, count); }
bool FindNulHasBy32() { return s_bBy32; }
size_t FindNul(const char* text, size_t count) { return Dispatch(text, count); }
size_t FindNul(const wchar_t* text, size_t count) { return Dispatch(text, count); }

} // namespace detail
} // namespace dvLib
