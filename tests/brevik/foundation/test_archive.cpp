// The archive base through a kind of the tests' own over a byte vector:
// golden items (their bytes computed with Python's struct and uuid, outside
// the library) written and read back, refusals that leave the position and
// the byte count alone, peeking, Reset, malformed and oversized items, the
// throwing operators, and a few operations reached by ordinal.
#include <gtest/gtest.h>
#include <functional>
#include "dvArchive.h"
#include "by_ordinal.h"
#include "trace_witness.h"
#include "vector_archive.h"

namespace {

using dvLib::CArchive;
using dvLib::CMemory;
using testing_support::ByOrdinal;
using testing_support::Hex;
using testing_support::TraceWitness;
using testing_support::VectorArchive;

// The bytes differ from one another, so a swapped or dropped one shows. On a little-endian machine
// the first three fields lie in memory reversed, as 33221100 5544 7766, and the last eight bytes
// keep their order.
const GUID kGuid = {0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
// SYSTEMTIME puts the day of the week before the day of the month: 4 is Thursday and 29 the date.
// The eight values differ, so two fields exchanged on the way would show.
const SYSTEMTIME kLeapDay = {2024, 2, 4, 29, 13, 45, 30, 123};

// One item in three forms: the call that writes it, the bytes it must become, and the check that
// reads those bytes back. The spaces in hex only group tag, length and value for the reader.
struct Golden {
    const char* name;
    const char* hex;
    std::function<bool(CArchive&)> write;
    // Reads the item back and checks the value.
    std::function<void(CArchive&)> read;
};

// T picks the Read overload and with it the tag expected: long and DWORD are both four bytes wide,
// yet stand under tags 06 and 03. Comparing memory lets GUID and SYSTEMTIME, which have no
// operator== of their own, share this helper. The lambda returns void because ASSERT_TRUE leaves
// its function with a plain return.
template <typename T> std::function<void(CArchive&)> Expect(T want) {
    return [want](CArchive& ar) {
        T got{};
        ASSERT_TRUE(ar.Read(got));
        EXPECT_TRUE(memcmp(&want, &got, sizeof want) == 0);
    };
}

// Keeps the pointer and does not copy the text, so want must outlive the returned function, as a
// string literal does.
std::function<void(CArchive&)> ExpectA(const char* want) {
    return [want](CArchive& ar) {
        // The text already there makes the empty-string cases mean something: a Read that
        // succeeded without touching its target would leave "old".
        CStringA got("old");
        ASSERT_TRUE(ar.Read(got));
        EXPECT_STREQ(want, got.GetString());
    };
}

std::function<void(CArchive&)> ExpectW(const wchar_t* want) {
    return [want](CArchive& ar) {
        CStringW got(L"old");
        ASSERT_TRUE(ar.Read(got));
        EXPECT_STREQ(want, got.GetString());
    };
}

// Takes the bytes by value and keeps its own copy, so a caller may pass a temporary list.
std::function<void(CArchive&)> ExpectBlob(std::vector<BYTE> want) {
    return [want](CArchive& ar) {
        CMemory got;
        ASSERT_TRUE(ar.Read(got));
        // Stops here when the sizes differ, since the comparison below would otherwise run past
        // the shorter buffer.
        ASSERT_EQ(want.size(), got.GetSize());
        // An empty blob may have no buffer at all, and memcmp must not be given a null pointer
        // even for zero bytes.
        EXPECT_TRUE(want.empty() || memcmp(want.data(), got.GetData(), want.size()) == 0);
    };
}

TEST(Archive, GoldenItemsWrittenAndReadBack) {
    // Ends in a zero byte, so a blob handled as text would lose its last byte.
    const BYTE blob[] = {0xDE, 0xAD, 0x00};
    // An item is a tag byte, then either a value of fixed width, low byte first, or a four-byte
    // length and that many bytes. So -300, which is 0xFED4, becomes 0D D4 FE. String lengths count
    // bytes and include the terminator: "abc" has length 4, and the three wide characters with
    // their NUL have length 8. The casts in the write calls choose the overload and so the tag.
    const Golden cases[] = {
        {"bool true", "0A 01", [](CArchive& ar) { return ar.Write(true); }, Expect(true)},
        {"char -1", "0C FF", [](CArchive& ar) { return ar.Write((char)-1); }, Expect((char)-1)},
        {"BYTE 0x7F", "01 7F", [](CArchive& ar) { return ar.Write((BYTE)0x7F); }, Expect((BYTE)0x7F)},
        {"short -300", "0D D4FE", [](CArchive& ar) { return ar.Write((short)-300); }, Expect((short)-300)},
        {"WORD 0xBEEF", "02 EFBE", [](CArchive& ar) { return ar.Write((WORD)0xBEEF); }, Expect((WORD)0xBEEF)},
        {"long -2", "06 FEFFFFFF", [](CArchive& ar) { return ar.Write(-2L); }, Expect(-2L)},
        {"DWORD 0xDEADBEEF", "03 EFBEADDE", [](CArchive& ar) { return ar.Write((DWORD)0xDEADBEEF); },
         Expect((DWORD)0xDEADBEEF)},
        {"UINT 7", "03 07000000", [](CArchive& ar) { return ar.Write(7u); }, Expect(7u)},
        {"LONGLONG", "0E 7798BADCFEFFFFFF", [](CArchive& ar) { return ar.Write(-0x123456789LL); },
         Expect(-0x123456789LL)},
        {"ULONGLONG", "04 0807060504030201", [](CArchive& ar) { return ar.Write(0x0102030405060708ULL); },
         Expect(0x0102030405060708ULL)},
        {"double 1.5", "05 000000000000F83F", [](CArchive& ar) { return ar.Write(1.5); }, Expect(1.5)},
        {"GUID", "0F 33221100 5544 7766 8899AABBCCDDEEFF", [](CArchive& ar) { return ar.Write(kGuid); },
         Expect(kGuid)},
        {"SYSTEMTIME", "10 E807 0200 0400 1D00 0D00 2D00 1E00 7B00", [](CArchive& ar) { return ar.Write(kLeapDay); },
         Expect(kLeapDay)},
        {"abc", "07 04000000 61626300", [](CArchive& ar) { return ar.Write("abc"); }, ExpectA("abc")},
        {"CStringA abc", "07 04000000 61626300", [](CArchive& ar) { return ar.Write(CStringA("abc")); },
         ExpectA("abc")},
        {"null ANSI is the empty string", "07 01000000 00", [](CArchive& ar) { return ar.Write((const char*)nullptr); },
         ExpectA("")},
        {"empty wide", "08 02000000 0000", [](CArchive& ar) { return ar.Write(L""); }, ExpectW(L"")},
        {"null wide is the empty string", "08 02000000 0000",
         [](CArchive& ar) { return ar.Write((const wchar_t*)nullptr); }, ExpectW(L"")},
        {"wide h e-acute euro", "08 08000000 6800 E900 AC20 0000",
         [](CArchive& ar) { return ar.Write(CStringW(L"h\u00e9\u20ac")); }, ExpectW(L"h\u00e9\u20ac")},
        {"blob", "09 03000000 DEAD00", [&](CArchive& ar) { return ar.Write(blob, 3); }, ExpectBlob({0xDE, 0xAD, 0})},
        {"empty CMemory", "09 00000000", [](CArchive& ar) { return ar.Write(CMemory()); }, ExpectBlob({})},
        {"tag outside the table", "20 02000000 7879",
         [](CArchive& ar) { return ar.WriteItem(0x20, "xy", 2); },
         [](CArchive& ar) {
             char got[2];
             DWORD stored = 0;
             // A tag with no typed Read goes through ReadItem, which is told the tag to expect and
             // the capacity, and reports the stored length separately.
             ASSERT_TRUE(ar.ReadItem(0x20, got, sizeof got, &stored));
             EXPECT_EQ(2u, stored);
             EXPECT_EQ(0, memcmp("xy", got, 2));
         }},
    };
    for (const Golden& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<BYTE> want = Hex(c.hex);
        VectorArchive store(CArchive::ModeStore);
        ASSERT_TRUE(c.write(store));
        EXPECT_EQ(want, store.data);
        EXPECT_EQ(want.size(), store.GetByteCount());

        // Loads the golden bytes and not what the store archive produced, so a mistake made alike
        // in writing and reading cannot cancel itself out.
        VectorArchive load(CArchive::ModeLoad, want);
        c.read(load);
        // Position and count are checked apart: the first is where the byte vector stands, the
        // second what the archive base has added up. Both must cover the tag and any length as
        // well as the value.
        EXPECT_EQ(want.size(), load.position);
        EXPECT_EQ(want.size(), load.GetByteCount());
    }
}

TEST(Archive, ReadsTakeAnyNonZeroByteAsTrueAndCountWholeSequences) {
    VectorArchive load(CArchive::ModeLoad, Hex("0A 05  0A 00  06 01000000  07 02000000 7A00"));
    // Each starts as the opposite of what is stored, so a Read that leaves its target alone is
    // caught.
    bool a = false, b = true;
    long l = 0;
    ASSERT_TRUE(load.Read(a));
    ASSERT_TRUE(load.Read(b));
    ASSERT_TRUE(load.Read(l));
    EXPECT_TRUE(a);
    EXPECT_FALSE(b);
    EXPECT_EQ(1, l);
    // Filled with the letter the item holds: if the stored NUL were not copied, the text would
    // read as a run of z and not as a single one.
    char text[8] = "zzzzzzz";
    DWORD stored = 0;
    ASSERT_TRUE(load.Read(text, sizeof text, &stored));
    EXPECT_EQ(2u, stored);
    EXPECT_STREQ("z", text);
    // Two bools of 2 bytes each, a long of 5 and a string of 1 + 4 + 2 = 7 make 16.
    EXPECT_EQ(16u, load.GetByteCount());

    // Large payloads go to the kind apart from their header.
    std::vector<BYTE> big(300);
    // Multiplying by 7 gives 256 different bytes before the pattern repeats, so a block shifted or
    // written twice would not match.
    for (size_t i = 0; i < big.size(); ++i) big[i] = (BYTE)(i * 7);
    VectorArchive store(CArchive::ModeStore);
    ASSERT_TRUE(store.Write(big.data(), (DWORD)big.size()));
    VectorArchive again(CArchive::ModeLoad, store.data);
    std::vector<BYTE> back(300);
    ASSERT_TRUE(again.Read(back.data(), 300));
    EXPECT_EQ(big, back);
    // One tag byte, four length bytes and the 300 of the payload.
    EXPECT_EQ(305u, again.GetByteCount());
}

// Each refusal comes after one good item, so that "unchanged" means the
// failing item's own start and the count of the items before it.
TEST(Archive, RefusalsLeavePositionAndCountUnchanged) {
    // An action returns false only when the call was refused as it should be. Where the stored
    // length must be reported despite the refusal, a wrong length also turns the result true, so
    // the single EXPECT_FALSE below covers both.
    struct Case {
        const char* name;
        LONG mode;
        const char* hex;  // the archive's bytes after the good item (load mode)
        std::function<bool(VectorArchive&)> action;
        bool bytesMayRemain;  // a kind that failed mid-item may keep what it took
    } const cases[] = {
        {"long where a DWORD stands", CArchive::ModeLoad, "03 01000000",
         [](VectorArchive& ar) { long v; return ar.Read(v); }, false},
        {"capacity below the stored length", CArchive::ModeLoad, "09 64000000",
         [](VectorArchive& ar) {
             BYTE small[50];
             DWORD stored = 0;
             // 0x64 is 100 and the buffer holds 50. The read must fail but still report 100, so
             // that a caller can come back with a buffer large enough.
             bool ok = ar.Read(small, sizeof small, &stored);
             return ok || stored != 100;
         }, false},
        {"payload shorter than its length", CArchive::ModeLoad, "09 0A000000 010203",
         [](VectorArchive& ar) { BYTE b[10]; return ar.Read(b, 10); }, false},
        {"null buffer has no capacity", CArchive::ModeLoad, "09 03000000 010203",
         [](VectorArchive& ar) {
             DWORD stored = 0;
             // The capacity of 100 claimed with a null pointer must count as none; the stored
             // length of 3 is reported all the same.
             bool ok = ar.ReadItem(CArchive::TagBlob, nullptr, 100, &stored);
             return ok || stored != 3;
         }, false},
        {"nothing left", CArchive::ModeLoad, "", [](VectorArchive& ar) { BYTE v; return ar.Read(v); }, false},
        {"length cut short", CArchive::ModeLoad, "07 0100", [](VectorArchive& ar) { CStringA s; return ar.Read(s); },
         false},
        {"write in a load archive", CArchive::ModeLoad, "", [](VectorArchive& ar) { return ar.Write(1L); }, false},
        {"read in a store archive", CArchive::ModeStore, "", [](VectorArchive& ar) { long v; return ar.Read(v); }, false},
        {"peek in a store archive", CArchive::ModeStore, "",
         [](VectorArchive& ar) { DWORD size; return ar.GetNextItemSize(&size); }, false},
        {"fixed tag of another width", CArchive::ModeStore, "",
         [](VectorArchive& ar) { return ar.WriteItem(CArchive::TagLong, "\x01\x02", 2); }, false},
        {"null data with a length", CArchive::ModeStore, "",
         [](VectorArchive& ar) { return ar.WriteItem(CArchive::TagBlob, nullptr, 4); }, false},
        {"the kind fails mid-item", CArchive::ModeStore, "",
         [](VectorArchive& ar) {
             ar.writeBudget = 20;  // the header goes, the 300-byte payload does not
             std::vector<BYTE> big(300);
             return ar.Write(big.data(), 300);
         }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so that errors traced by one case cannot satisfy the check of
        // the next.
        TraceWitness witness;
        std::vector<BYTE> bytes = Hex("0A 01");
        const std::vector<BYTE> rest = Hex(c.hex);
        bytes.insert(bytes.end(), rest.begin(), rest.end());
        VectorArchive ar(c.mode, c.mode == CArchive::ModeLoad ? bytes : std::vector<BYTE>{});
        bool b;
        // The good item takes two bytes in either mode, read from 0A 01 or written as such. That
        // is why one pair of expected values, 2 and 2, serves the load and the store cases below.
        ASSERT_TRUE(c.mode == CArchive::ModeLoad ? ar.Read(b) : ar.Write(true));
        // Taken after the good item, so it holds what a refused call must leave in the vector.
        const std::vector<BYTE> before = ar.data;
        EXPECT_FALSE(c.action(ar));
        EXPECT_EQ(2u, ar.position);
        EXPECT_EQ(2u, ar.GetByteCount());
        EXPECT_GE(witness.Errors(), 1u);
        // Going back moves the position and the count but need not remove bytes already handed to
        // the kind, so the case that fails between header and payload is let off this comparison.
        if (!c.bytesMayRemain) {
            EXPECT_EQ(before, ar.data);
        }
    }

    // Having failed, the right read succeeds.
    VectorArchive ar(CArchive::ModeLoad, Hex("03 01000000"));
    long l;
    DWORD d = 0;
    EXPECT_FALSE(ar.Read(l));
    EXPECT_TRUE(ar.Read(d));
    EXPECT_EQ(1u, d);
    // Starts at 7 so that the 0 expected below must have been written by the call. A null buffer
    // is accepted here because the payload is empty and needs no capacity.
    DWORD stored = 7;
    VectorArchive empty(CArchive::ModeLoad, Hex("09 00000000"));
    EXPECT_TRUE(empty.ReadItem(CArchive::TagBlob, nullptr, 0, &stored));
    EXPECT_EQ(0u, stored);
}

TEST(Archive, PeekReportsWithoutConsumingAndSkipsWhereSomethingFollows) {
    // The four items take 17, 5, 6 and 5 bytes, so they begin at 0, 17, 22 and 28 and the archive
    // ends at 33. The positions checked below are these sums.
    VectorArchive ar(CArchive::ModeLoad,
                     Hex("0F 33221100 5544 7766 8899AABBCCDDEEFF  09 00000000  20 01000000 41  06 FEFFFFFF"));
    DWORD size = 99, tag = 99;
    ASSERT_TRUE(ar.GetNextItemSize(&size));
    ASSERT_TRUE(ar.GetNextItemTag(&tag));
    // The size reported is the payload's alone: 16 for the GUID, without its tag byte.
    EXPECT_EQ(16u, size);
    EXPECT_EQ(15u, tag);
    EXPECT_EQ(0u, ar.position);
    EXPECT_EQ(0u, ar.GetByteCount());

    // Starts as TRUE so that the peek has to clear it.
    BOOL end = TRUE;
    ASSERT_TRUE(ar.PeekItem(true, &tag, &size, &end));  // the GUID, skipped
    EXPECT_FALSE(end);
    EXPECT_EQ(17u, ar.position);
    EXPECT_EQ(17u, ar.GetByteCount());
    ASSERT_TRUE(ar.GetNextItemSize(&size));
    EXPECT_EQ(0u, size);
    ASSERT_TRUE(ar.PeekItem(true, &tag, &size, &end));  // the empty blob
    ASSERT_TRUE(ar.PeekItem(true, &tag, &size, &end));  // a tag outside the table: a length follows
    EXPECT_EQ(0x20u, tag);
    EXPECT_EQ(1u, size);
    EXPECT_EQ(28u, ar.position);

    // The last item: nothing follows, so it stays to be read.
    ASSERT_TRUE(ar.PeekItem(true, &tag, &size, &end));
    EXPECT_TRUE(end);
    EXPECT_EQ(6u, tag);
    EXPECT_EQ(28u, ar.position);
    EXPECT_EQ(28u, ar.GetByteCount());
    long l = 0;
    ASSERT_TRUE(ar.Read(l));
    EXPECT_EQ(-2, l);
    // With nothing left the peek fails and also clears the tag, so the 6 from the item before does
    // not linger.
    EXPECT_FALSE(ar.GetNextItemTag(&tag));
    EXPECT_EQ(0u, tag);
    EXPECT_EQ(33u, ar.position);
}

TEST(Archive, ResetReturnsToTheFirstItem) {
    // The four bytes stand for something written ahead of the archive. The first item is written
    // at 4, and that becomes the place Reset returns to.
    VectorArchive ar(CArchive::ModeStore, Hex("AA BB CC DD"));
    ar.position = 4;
    ASSERT_TRUE(ar.Write(5L));
    ASSERT_TRUE(ar.Write("x"));
    // The long takes 5 bytes and "x" takes 1 + 4 + 2 = 7. The four bytes in front are not counted.
    EXPECT_EQ(12u, ar.GetByteCount());
    ASSERT_TRUE(ar.Reset());
    EXPECT_EQ(4u, ar.position);
    EXPECT_EQ(0u, ar.GetByteCount());
    ASSERT_TRUE(ar.Write(true));
    // Writing after Reset overwrites in place and cuts nothing off: 0A 01 replaces the first two
    // of the long's bytes 06 05 00 00 00, and its last three zeros and the string stay behind.
    EXPECT_EQ(Hex("AA BB CC DD 0A 01 000000 07 02000000 7800"), ar.data);

    // Without a first item, back to 0; a kind that started elsewhere says so.
    VectorArchive fresh(CArchive::ModeLoad, Hex("0A 01 0A 00"));
    fresh.position = 2;
    ASSERT_TRUE(fresh.Reset());
    EXPECT_EQ(0u, fresh.position);
    fresh.SetStartPosition(2);
    bool b = true;
    ASSERT_TRUE(fresh.Read(b));  // at 0: the start stays where it was set
    ASSERT_TRUE(fresh.Reset());
    EXPECT_EQ(2u, fresh.position);
    ASSERT_TRUE(fresh.Read(b));
    EXPECT_FALSE(b);

    VectorArchive broken(CArchive::ModeLoad, Hex("0A 01"));
    ASSERT_TRUE(broken.Read(b));
    broken.data.clear();
    broken.position = 0;
    // The start now lies beyond the emptied bytes, so the way back fails. The byte count is
    // cleared nevertheless.
    broken.SetStartPosition(2);
    EXPECT_FALSE(broken.Reset());
    EXPECT_EQ(0u, broken.GetByteCount());
}

TEST(Archive, MalformedStringsReadWithinTheirOwnBytes) {
    // Exactly one of ansi and wide is set in each case, and which one it is decides the string
    // class used for reading.
    struct Case {
        const char* name;
        const char* hex;
        const char* ansi;
        const wchar_t* wide;
    } const cases[] = {
        {"ANSI without a NUL", "07 03000000 616263", "abc", nullptr},
        {"ANSI with an early NUL", "07 05000000 6100626300", "a", nullptr},
        {"ANSI of length 0", "07 00000000", "", nullptr},
        {"wide without a NUL", "08 04000000 6100 6200", nullptr, L"ab"},
        {"wide of odd length", "08 05000000 6100 6200 63", nullptr, L"ab"},
        {"wide of length 1", "08 01000000 63", nullptr, L""},
        {"wide with an early NUL", "08 06000000 6100 0000 6200", nullptr, L"a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<BYTE> bytes = Hex(c.hex);
        VectorArchive ar(CArchive::ModeLoad, bytes);
        if (c.ansi) {
            CStringA s("old");
            ASSERT_TRUE(ar.Read(s));
            EXPECT_STREQ(c.ansi, s.GetString());
        } else {
            CStringW s(L"old");
            ASSERT_TRUE(ar.Read(s));
            EXPECT_STREQ(c.wide, s.GetString());
        }
        // The stored length decides how much is consumed, not where the text ends. The ANSI item
        // with an early NUL yields "a" but moves on by 1 + 4 + 5 = 10 bytes, so a following item
        // would still be found.
        EXPECT_EQ(bytes.size(), ar.position);
        EXPECT_EQ(bytes.size(), ar.GetByteCount());
    }

    // A failed read keeps the caller's text.
    VectorArchive ar(CArchive::ModeLoad, Hex("08 02000000 0000"));
    CStringA kept("keep");
    EXPECT_FALSE(ar.Read(kept));
    EXPECT_STREQ("keep", kept.GetString());
    // The tag fits here, but the length claims 8 bytes where 2 follow, so the failure comes only
    // after the header was taken, and the position must return to 0.
    VectorArchive cut(CArchive::ModeLoad, Hex("08 08000000 6100"));
    CStringW keptW(L"keep");
    EXPECT_FALSE(cut.Read(keptW));
    EXPECT_STREQ(L"keep", keptW.GetString());
    EXPECT_EQ(0u, cut.position);
}

TEST(Archive, ClaimedLengthsBeyondTheArchiveFailWithoutAllocating) {
    // Lengths are stored low byte first: 00000080 is 0x80000000, and 0046C323 is 0x23C34600, or
    // 600,000,000.
    struct Case {
        const char* name;
        const char* hex;
        ULONGLONG probe;  // the seek that looks for the claimed bytes; 0 for none
        std::function<bool(CArchive&)> read;
    } const cases[] = {
        {"4 GiB blob", "09 FFFFFFFF", 5 + 0xFFFFFFFFULL, [](CArchive& ar) {
             CMemory m;
             // Gives the object a buffer beforehand, so the size of 0 asked for below shows that a
             // failed read empties a CMemory. A string, by contrast, keeps its old text.
             m.AllocateNew(16);
             bool ok = ar.Read(m);
             return ok || m.GetSize() != 0;
         }},
        {"2 GiB ANSI string", "07 00000080 41", 5 + 0x80000000ULL, [](CArchive& ar) {
             CStringA s;
             return ar.Read(s);
         }},
        {"600,000,000-byte wide string", "08 0046C323 4100", 5 + 600000000ULL, [](CArchive& ar) {
             CStringW s;
             return ar.Read(s);
         }},
        // Below the limit the length is trusted, and the short payload fails.
        {"1000-byte blob", "09 E8030000 010203", 0, [](CArchive& ar) {
             CMemory m;
             return ar.Read(m);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VectorArchive ar(CArchive::ModeLoad, Hex(c.hex));
        const DWORD start = GetTickCount();
        EXPECT_FALSE(c.read(ar));
        // The unsigned difference stays right even if the tick count wraps between the two calls.
        EXPECT_LT(GetTickCount() - start, 2000u);
        EXPECT_EQ(0u, ar.position);
        // Nothing is asked of the kind's size: the claim fails as its bytes
        // run out, whatever a size report would have said.
        for (ULONGLONG s : ar.seeks) EXPECT_LE(s, ar.data.size()) << "a probe for the claimed bytes";
    }
}

TEST(Archive, OperatorsThrowTheArchiveException) {
    VectorArchive store(CArchive::ModeStore);
    CMemory blob;
    blob.Set(CMemory::ModeNew, "\x01\x02", 2);
    // The operators return the archive and no result, so a failure inside the chain can only show
    // as an exception. The casts and suffixes choose the type and so the tag.
    store << true << (char)'c' << (BYTE)1 << (short)-2 << (WORD)3 << -4L << (DWORD)5 << 6u << -7LL << 8ULL << 9.5
          << kGuid << kLeapDay << "a" << CStringA("b") << L"c" << CStringW(L"d") << blob;
    EXPECT_EQ(store.data.size(), store.GetByteCount());
    bool threw = false;
    try {
        VectorArchive load(CArchive::ModeLoad);
        load << 1L;
    } catch (const CArchive::CArchiveException&) {
        threw = true;
    }
    EXPECT_TRUE(threw);

    VectorArchive load(CArchive::ModeLoad, store.data);
    bool b;
    char c;
    BYTE by;
    short s;
    WORD w;
    long l;
    DWORD d;
    UINT u;
    LONGLONG ll;
    ULONGLONG ull;
    double db;
    GUID g;
    SYSTEMTIME st;
    CStringA a1, a2;
    CStringW w1, w2;
    CMemory m;
    // Must follow the order of the writes above type for type, because each extraction checks the
    // tag it finds.
    load >> b >> c >> by >> s >> w >> l >> d >> u >> ll >> ull >> db >> g >> st >> a1 >> a2 >> w1 >> w2 >> m;
    EXPECT_TRUE(b && c == 'c' && by == 1 && s == -2 && w == 3 && l == -4 && d == 5 && u == 6 && ll == -7 &&
                ull == 8 && db == 9.5);
    EXPECT_TRUE(IsEqualGUID(kGuid, g));
    EXPECT_EQ(0, memcmp(&kLeapDay, &st, sizeof st));
    EXPECT_STREQ("a", a1.GetString());
    EXPECT_STREQ("b", a2.GetString());
    EXPECT_STREQ(L"c", w1.GetString());
    EXPECT_STREQ(L"d", w2.GetString());
    EXPECT_TRUE(m == blob);

    // Past the end, and on a wrong tag, the extraction throws and the
    // archive stays at the failing item.
    const ULONGLONG end = load.position;
    threw = false;
    try {
        load >> l;
    } catch (const CArchive::CArchiveException& e) {
        // Copies the caught exception to exercise its copy constructor as well.
        CArchive::CArchiveException copy(e);
        threw = true;
    }
    EXPECT_TRUE(threw);
    EXPECT_EQ(end, load.position);
    VectorArchive wrong(CArchive::ModeLoad, Hex("03 01000000"));
    // Both extractions meet the same DWORD item and fail on its tag. The third takes it, which
    // works only because the failures left the position at 0.
    EXPECT_THROW(wrong >> l, CArchive::CArchiveException);
    EXPECT_THROW(wrong >> a1, CArchive::CArchiveException);
    EXPECT_NO_THROW(wrong >> d);
}

TEST(Archive, OperationsReachedByOrdinal) {
    // Members take the object first on this platform.
    VectorArchive store(CArchive::ModeStore);
    // The signature is spelled out by hand and the compiler cannot compare it with the function
    // behind the ordinal, so a changed parameter list must be changed here too.
    ASSERT_TRUE(ByOrdinal<bool (*)(CArchive*, long)>(1322)(&store, -2));
    ASSERT_TRUE(ByOrdinal<bool (*)(CArchive*, const wchar_t*)>(1332)(&store, L""));
    // The literal's own terminator supplies the third byte, so a length of 3 stays within it and
    // stores DE AD 00.
    ASSERT_TRUE(ByOrdinal<bool (*)(CArchive*, const void*, DWORD)>(1334)(&store, "\xDE\xAD", 3));
    EXPECT_EQ(Hex("06 FEFFFFFF 08 02000000 0000 09 03000000 DEAD00"), store.data);
    // 5 bytes for the long, 7 for the empty wide string and 8 for the blob.
    EXPECT_EQ(20u, ByOrdinal<ULONGLONG (*)(const CArchive*)>(1294)(&store));
    // This call and the next take only a tag and no object. The width asked for next is that of a
    // SYSTEMTIME, eight WORDs or 16 bytes.
    EXPECT_TRUE(ByOrdinal<bool (*)(BYTE)>(1296)(CArchive::TagGuid));
    EXPECT_EQ(16u, ByOrdinal<DWORD (*)(BYTE)>(1297)(CArchive::TagSystemTime));

    VectorArchive load(CArchive::ModeLoad, store.data);
    long l = 0;
    ASSERT_TRUE(ByOrdinal<bool (*)(CArchive*, long&)>(1363)(&load, l));
    EXPECT_EQ(-2, l);
    // Holds a text first, so that reading the empty string has something to replace.
    CStringW text(L"x");
    ASSERT_TRUE(ByOrdinal<bool (*)(CArchive*, CStringW&)>(1402)(&load, text));
    EXPECT_STREQ(L"", text.GetString());
    CMemory m;
    ASSERT_TRUE(ByOrdinal<bool (*)(CArchive*, CMemory&)>(1377)(&load, m));
    EXPECT_EQ(3u, m.GetSize());
    ASSERT_TRUE(ByOrdinal<bool (*)(CArchive*)>(1293)(&load));
    EXPECT_EQ(0u, load.position);
}

} // namespace
