// CRC-32, both ways the library computes it (tables and carry-less
// folding), against zlib's as the independent witness.
#include <gtest/gtest.h>
#include <cstdio>
#include <random>
#include <vector>
#include "dvCrc32.h"
#include "dvCrc32Impl.h"
#include "dvFile.h"
#include "scratch_folder.h"
#include "zlib_witness.h"

namespace {

using namespace dvLib;
using testing_support::ZlibWitness;

std::vector<BYTE> RandomBytes(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<BYTE> bytes(n);
    for (BYTE& b : bytes) b = (BYTE)random();
    return bytes;
}

// The folded path where the processor has it, over the bulk that it takes,
// and the tables for the tail: what the exported function does, spelled
// out so that a fault in either half shows.
DWORD Folded(const BYTE* p, size_t n) {
    DWORD crc = 0xFFFFFFFF;
    size_t bulk = n >= 64 ? n & ~(size_t)15 : 0;
    if (bulk) crc = detail::Crc32Folded(crc, p, bulk);
    return ~detail::Crc32Tables(crc, p + bulk, n - bulk);
}

DWORD Tables(const BYTE* p, size_t n) { return ~detail::Crc32Tables(0xFFFFFFFF, p, n); }

TEST(Crc32, CheckValueEmptyAndNull) {
    ZlibWitness zlib;
    ASSERT_TRUE(zlib.IsLoaded()) << "zlib1.dll beside the tests";
    EXPECT_EQ(0xCBF43926u, Crc32("123456789", 9));
    EXPECT_EQ(0xCBF43926u, zlib.Crc("123456789", 9));
    EXPECT_EQ(0u, Crc32("x", 0));
    EXPECT_EQ(0u, Crc32(nullptr, 16));
}

TEST(Crc32, ByteStepsChainToTheWholeCrc) {
    const std::vector<BYTE> data = RandomBytes(1000, 1);
    DWORD crc = 0xFFFFFFFF;
    for (BYTE b : data) {
        DWORD stored = crc;
        DWORD returned = Crc32Update(b, stored);
        EXPECT_EQ(returned, stored);
        crc = stored;
    }
    EXPECT_EQ(Crc32(data.data(), (DWORD)data.size()), ~crc);
}

TEST(Crc32, BothPathsAgreeWithZlib) {
    ZlibWitness zlib;
    ASSERT_TRUE(zlib.IsLoaded());
    const bool folding = detail::Crc32HasFolding();
    if (!folding) std::printf("this processor has no carry-less multiply: the folded path is not run\n");
    const std::vector<BYTE> data = RandomBytes((1 << 20) + 64, 2);
    auto agree = [&](size_t n, size_t align) {
        const BYTE* p = data.data() + align;
        const DWORD want = zlib.Crc(p, (DWORD)n);
        EXPECT_EQ(want, Crc32(p, (DWORD)n)) << "length " << n << " at +" << align;
        EXPECT_EQ(want, Tables(p, n)) << "length " << n << " at +" << align;
        if (folding) {
            EXPECT_EQ(want, Folded(p, n)) << "length " << n << " at +" << align;
        }
        return !testing::Test::HasFailure();
    };
    // Every length up to 300 at every alignment of a 16-byte load, then
    // large ones.
    for (size_t align = 0; align < 16; ++align)
        for (size_t n = 0; n <= 300; ++n) ASSERT_TRUE(agree(n, align));
    for (size_t n : {(size_t)4096, (size_t)65537, (size_t)1 << 20})
        for (size_t align : {0, 3, 9}) ASSERT_TRUE(agree(n, align));
}

TEST(Crc32, FileRegions) {
    ZlibWitness zlib;
    ASSERT_TRUE(zlib.IsLoaded());
    testing_support::ScratchFolder scratch(L"dvCrc32");
    const std::wstring path = scratch.Path(L"region.bin");
    const std::vector<BYTE> data = RandomBytes(20000, 3);
    {
        CFile f;
        ASSERT_TRUE(f.Open(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        ASSERT_TRUE(f.Write(data.data(), (DWORD)data.size()));
    }
    CFile file;
    ASSERT_TRUE(file.Open(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    struct Region {
        ULONGLONG offset, length;
    };
    // One chunk, a chunk and one byte, several chunks at an odd offset, and
    // a region that ends with the file.
    const Region regions[] = {{0, 8192}, {0, 8193}, {5, 8193}, {7, 16385}, {20000 - 8193, 8193}};
    for (const Region& r : regions) {
        SCOPED_TRACE(testing::Message() << r.offset << "+" << r.length);
        const DWORD want = zlib.Crc(data.data() + r.offset, (DWORD)r.length);
        DWORD crc = 1;
        EXPECT_TRUE(Crc32OfFile(file, r.offset, r.length, crc));
        EXPECT_EQ(want, crc);
        crc = 1;
        EXPECT_TRUE(Crc32OfFile(path.c_str(), r.offset, r.length, crc));
        EXPECT_EQ(want, crc);
    }
    DWORD crc = 1;
    EXPECT_TRUE(Crc32OfFile(file, 100, 0, crc));
    EXPECT_EQ(0u, crc);
    EXPECT_FALSE(Crc32OfFile(file, 20000 - 8192 + 1, 8192, crc)) << "one byte past the end";
    EXPECT_FALSE(Crc32OfFile(path.c_str(), 20000 - 8192 + 1, 8192, crc));
    EXPECT_FALSE(Crc32OfFile(scratch.Path(L"missing.bin").c_str(), 0, 10, crc));
}

} // namespace
