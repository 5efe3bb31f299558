#include "dvCrc32.h"
#include "dvCrc32Impl.h"
#include "dvFile.h"
#include "dvTraceProvider.h"
#include <cpuid.h>
#include <emmintrin.h>
#include <wmmintrin.h>
#include <string.h>

// {50f070a1-e654-47d9-9c0f-f288647037b8}
DV_TRACE_UNIT(0x50f070a1, 0xe654, 0x47d9, 0x9c, 0x0f, 0xf2, 0x88, 0x64, 0x70, 0x37, 0xb8);

namespace dvLib {

namespace {
enum : USHORT {
    MsgFileReadFailed = 1,
    MsgFileOpenFailed,
};

const DWORD kPolynomial = 0xEDB88320;
const DWORD kChunk = 8192;

// Eight tables of 256 entries: the first is the classic byte table, table k
// advances a byte through k further zero bytes, so that eight bytes fold in
// with one lookup each.
struct Tables {
    DWORD t[8][256];
    constexpr Tables() : t() {
        for (DWORD i = 0; i < 256; ++i) {
            DWORD c = i;
            for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
            t[0][i] = c;
        }
        for (int k = 1; k < 8; ++k)
            for (DWORD i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
};
constexpr Tables kTables;

inline DWORD Load32(const BYTE* p) {
    DWORD v;
    memcpy(&v, p, sizeof v);
    return v;
}

bool DetectFolding() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    return (c & bit_PCLMUL) && (d & bit_SSE2);
}
// CPUID traps to the hypervisor on virtual machines: ask once, at load.
const bool s_bFolding = DetectFolding();

__attribute__((target("pclmul,sse2"))) inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
    __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i high = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

inline __m128i Load128(const BYTE* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
} // namespace

namespace detail {

DWORD Crc32Tables(DWORD crc, const BYTE* p, size_t length) {
    const auto& t = kTables.t;
    while (length >= 8) {
        DWORD one = Load32(p) ^ crc;
        DWORD two = Load32(p + 4);
        crc = t[7][one & 0xFF] ^ t[6][(one >> 8) & 0xFF] ^ t[5][(one >> 16) & 0xFF] ^ t[4][one >> 24] ^
              t[3][two & 0xFF] ^ t[2][(two >> 8) & 0xFF] ^ t[1][(two >> 16) & 0xFF] ^ t[0][two >> 24];
        p += 8;
        length -= 8;
    }
    while (length--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
    return crc;
}

// Four 128-bit lanes are folded 64 bytes ahead, then into one lane, which is
// folded 16 bytes at a time; the last 128 bits are reduced to 32 by two more
// folds and a Barrett reduction. The constants are powers of x modulo the
// polynomial, bit-reflected: x^(512+32) and x^(512-32) for the four lanes,
// x^(128+32) and x^(128-32) for one, x^64 for the 64-to-32 step, then the
// polynomial and its Barrett quotient.
__attribute__((target("pclmul,sse2"))) DWORD Crc32Folded(DWORD crc, const BYTE* p, size_t length) {
    const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596LL, 0x154442bd4LL);
    const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
    const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124LL);
    const __m128i poly = _mm_set_epi64x(0x1f7011641LL, 0x1db710641LL);
    const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);

    __m128i x1 = _mm_xor_si128(Load128(p), _mm_cvtsi32_si128((int)crc));
    __m128i x2 = Load128(p + 16);
    __m128i x3 = Load128(p + 32);
    __m128i x4 = Load128(p + 48);
    p += 64;
    length -= 64;
    while (length >= 64) {
        x1 = Fold(x1, k1k2, Load128(p));
        x2 = Fold(x2, k1k2, Load128(p + 16));
        x3 = Fold(x3, k1k2, Load128(p + 32));
        x4 = Fold(x4, k1k2, Load128(p + 48));
        p += 64;
        length -= 64;
    }
    x1 = Fold(x1, k3k4, x2);
    x1 = Fold(x1, k3k4, x3);
    x1 = Fold(x1, k3k4, x4);
    while (length >= 16) {
        x1 = Fold(x1, k3k4, Load128(p));
        p += 16;
        length -= 16;
    }

    // 128 bits to 64, adding the 32 zero bits a CRC appends.
    __m128i t = _mm_clmulepi64_si128(x1, k3k4, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), t);
    // 64 bits to 32.
    t = _mm_srli_si128(x1, 4);
    x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00);
    x1 = _mm_xor_si128(x1, t);
    // Barrett reduction to the remainder.
    t = x1;
    x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
    x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x00);
    x1 = _mm_xor_si128(x1, t);
    return (DWORD)_mm_cvtsi128_si32(_mm_srli_si128(x1, 4));
}

bool Crc32HasFolding() { return s_bFolding; }

DWORD Crc32Continue(DWORD crc, const BYTE* data, size_t length) {
    if (s_bFolding && length >= 64) {
        size_t bulk = length & ~(size_t)15;
        crc = Crc32Folded(crc, data, bulk);
        data += bulk;
        length -= bulk;
    }
    return Crc32Tables(crc, data, length);
}

} // namespace detail

DWORD Crc32Update(BYTE value, DWORD& crc) {
    crc = (crc >> 8) ^ kTables.t[0][(crc ^ value) & 0xFF];
    return crc;
}

DWORD Crc32(const void* data, DWORD length) {
    if (!data || !length) return 0;
    return ~detail::Crc32Continue(0xFFFFFFFF, static_cast<const BYTE*>(data), length);
}

BOOL Crc32OfFile(CFile& file, ULONGLONG offset, ULONGLONG length, DWORD& crc) {
    if (!length) {
        crc = 0;
        return TRUE;
    }
    crc = 0xFFFFFFFF;
    BYTE chunk[kChunk];
    for (ULONGLONG done = 0; done < length;) {
        DWORD n = (DWORD)(length - done < kChunk ? length - done : kChunk);
        if (!file.ReadAt(offset + done, chunk, n)) {
            DV_TRACE_ERROR(MsgFileReadFailed, offset + done, n, file.GetLastError());
            return FALSE;
        }
        crc = detail::Crc32Continue(crc, chunk, n);
        done += n;
    }
    crc = ~crc;
    return TRUE;
}

BOOL Crc32OfFile(const wchar_t* path, ULONGLONG offset, ULONGLONG length, DWORD& crc) {
    CFile file;
    if (!file.Open(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {
        DV_TRACE_ERROR(MsgFileOpenFailed, path, file.GetLastError());
        return FALSE;
    }
    return Crc32OfFile(file, offset, length, crc);
}

} // namespace dvLib
