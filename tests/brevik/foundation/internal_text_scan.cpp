// The two bulk steps of saving and loading a long text or blob: the search
// for a text's first NUL, each way the library searches, and the long copy
// of a memory stream, at the lengths and offsets where their vector steps,
// tails and starts meet.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <vector>
#include "dvCopyBytes.h"
#include "dvTextScan.h"

namespace {

using namespace dvLib;

template <class Char> size_t FirstNul(const Char* text, size_t count) {
    size_t i = 0;
    while (i < count && text[i]) ++i;
    return i;
}

// Every way against a plain loop: texts of every length around the vector
// widths and steps (16 and 32 bytes, 64 and 256 bytes a step), starting at
// every offset within a vector, without a NUL and with one at each place
// that ends a step, starts one or lies inside.
template <class Char> void CheckEveryWay() {
    const bool by32 = detail::FindNulHasBy32();
    if (!by32) printf("no 32-byte vectors on this processor: only the 16-byte search is checked\n");
    const size_t lengths[] = {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129,
                              255, 256, 257, 511, 512, 513, 1023, 1024, 1025, 4099};
    std::vector<Char> buffer(4099 + 64);
    for (size_t length : lengths) {
        std::vector<size_t> places = {length};  // no NUL
        for (size_t p : {size_t(0), size_t(1), length / 2, length - 1, length - 2})
            if (p < length) places.push_back(p);
        for (size_t step = 8; step < length; step *= 2) {
            places.push_back(step - 1);
            places.push_back(step);
        }
        for (size_t offset = 0; offset < 32 / sizeof(Char); ++offset) {
            Char* text = buffer.data() + offset;
            for (size_t place : places) {
                for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = (Char)((sizeof(Char) == 1 ? 0x41 : 0x4100) + i % 26);
                // A NUL right behind the text must not be found, nor one before it.
                text[length] = 0;
                if (offset) text[-1] = 0;
                if (place < length) text[place] = 0;
                const size_t expected = FirstNul(text, length);
                SCOPED_TRACE(testing::Message() << "length " << length << " offset " << offset << " NUL at " << place);
                EXPECT_EQ(expected, detail::FindNulBy16(text, length));
                if (by32) {
                    EXPECT_EQ(expected, detail::FindNulBy32(text, length));
                }
                EXPECT_EQ(expected, detail::FindNul(text, length));
                if (testing::Test::HasFailure()) return;
            }
        }
    }
}

TEST(TextScan, FirstNulOfAnsiTexts) { CheckEveryWay<char>(); }
TEST(TextScan, FirstNulOfWideTexts) { CheckEveryWay<wchar_t>(); }

// Wide characters whose one byte is 0 are no NUL.
TEST(TextScan, HalfZeroWideCharactersAreNoNul) {
    std::vector<wchar_t> text(1000, (wchar_t)0x0100);
    for (size_t i = 0; i < text.size(); i += 2) text[i] = (wchar_t)0x0041;
    EXPECT_EQ(text.size(), detail::FindNul(text.data(), text.size()));
    EXPECT_EQ(text.size(), detail::FindNulBy16(text.data(), text.size()));
    if (detail::FindNulHasBy32()) {
        EXPECT_EQ(text.size(), detail::FindNulBy32(text.data(), text.size()));
    }
}

// The long copy moves exactly the bytes asked for, whatever the offsets of
// its two ends, below and above the length where it changes its way.
TEST(LongCopy, CopiesExactlyItsBytesAtAnyOffsets) {
    const size_t counts[] = {0, 1, 63, detail::kLongCopy - 1, detail::kLongCopy, detail::kLongCopy + 1, 131074};
    std::vector<unsigned char> from(131074 + 64), to(131074 + 64), expected(131074 + 64);
    for (size_t i = 0; i < from.size(); ++i) from[i] = (unsigned char)(i * 7 + i / 251);
    for (size_t count : counts)
        for (size_t fromOffset : {0, 1, 8, 15})
            for (size_t toOffset : {0, 3, 8, 15}) {
                SCOPED_TRACE(testing::Message() << count << " bytes from +" << fromOffset << " to +" << toOffset);
                memset(to.data(), 0xEE, to.size());
                expected = to;
                memcpy(expected.data() + toOffset, from.data() + fromOffset, count);
                detail::CopyLong(to.data() + toOffset, from.data() + fromOffset, count);
                ASSERT_TRUE(to == expected);
            }
}

} // namespace
