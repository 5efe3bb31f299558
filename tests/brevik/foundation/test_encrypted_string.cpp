// The lazily decoded string: the default complement scheme, a derived
// scheme, decoder failures, and pointers that stay put once handed out.
#include <gtest/gtest.h>
#include <string.h>
#include <memory>
#include <string>
#include <vector>
#include "dvEncryptedString.h"
#include "threads.h"

namespace {

using dvLib::CEncryptedString;
using testing_threads::Thread;

// Complementing twice restores the input, so the decoder's own routine also builds the scrambled
// test data. strlen leaves out the terminating NUL, so the count handed on is the text length
// alone.
std::vector<BYTE> Scramble(const char* text) {
    std::vector<BYTE> bytes(text, text + strlen(text));
    CEncryptedString::InvertBytes(bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

// Counts decoder calls and fails while told to.
class CountingString : public CEncryptedString {
public:
    using CEncryptedString::CEncryptedString;
    // The count goes up before fail is looked at, so refused attempts show in calls as well.
    bool Decode(BYTE* buffer, int count) override {
        InterlockedIncrement(&calls);
        if (fail) return false;
        return CEncryptedString::Decode(buffer, count);
    }
    // InterlockedIncrement needs a volatile LONG, and ThreadsShareOneDecoding may reach it from
    // several threads.
    volatile LONG calls = 0;
    bool fail = false;
};

TEST(EncryptedString, InvertBytesComplementsWordsThenTheTail) {
    // The counts cover no bytes, a tail alone (1, 3), whole words alone (4, 8) and both together:
    // 7 is 4 + 3, 13 is 3 * 4 + 1.
    for (int count : {0, 1, 3, 4, 7, 8, 13}) {
        BYTE buffer[16];
        for (int i = 0; i < 16; ++i) buffer[i] = static_cast<BYTE>(0x11 * i + 3);
        BYTE original[16];
        memcpy(original, buffer, sizeof buffer);
        // Unaligned start: the words need not sit on a 4-byte boundary.
        CEncryptedString::InvertBytes(buffer + 1, count);
        for (int i = 0; i < 16; ++i) {
            // Bytes outside the range act as guards: with count 13 the range is 1 to 13, so bytes
            // 0, 14 and 15 must keep their values.
            BYTE want = (i >= 1 && i < 1 + count) ? static_cast<BYTE>(~original[i]) : original[i];
            EXPECT_EQ(want, buffer[i]) << "count " << count << " byte " << i;
        }
        CEncryptedString::InvertBytes(buffer + 1, count);
        EXPECT_EQ(0, memcmp(original, buffer, sizeof buffer)) << count;
    }
}

TEST(EncryptedString, DecodesOnceAndLeavesTheScrambledBytesAlone) {
    std::vector<BYTE> scrambled = Scramble("Secret value 42");
    const std::vector<BYTE> kept = scrambled;
    CountingString s(scrambled.data(), static_cast<int>(scrambled.size()));
    // The object refers to the caller's bytes instead of copying them, so the vector has to
    // outlive s.
    EXPECT_EQ(scrambled.data(), s.GetData());
    EXPECT_EQ(15, s.GetLength());
    // Construction alone decodes nothing; the first request for text does.
    EXPECT_EQ(0, s.calls);

    const wchar_t* wide = s.GetStringW();
    const char* ansi = s.GetStringA();
    EXPECT_STREQ(L"Secret value 42", wide);
    EXPECT_STREQ("Secret value 42", ansi);
    EXPECT_TRUE(s.EnsureDecoded());
    EXPECT_EQ(wide, s.GetStringW());
    EXPECT_EQ(ansi, s.GetStringA());
    EXPECT_EQ(1, s.calls);
    // The decoder works on a buffer of its own, never on the caller's bytes.
    EXPECT_EQ(kept, scrambled);
}

TEST(EncryptedString, AFailingDecoderIsAskedAgainWithoutMovingTheBuffer) {
    std::vector<BYTE> scrambled = Scramble("abc");
    CountingString s(scrambled.data(), 3);
    s.fail = true;
    EXPECT_STREQ(L"", s.GetStringW());
    // Taken while decoding still fails; the same pointer must show the text once a later attempt
    // succeeds.
    const char* ansi = s.GetStringA();
    EXPECT_STREQ(L"", s.GetStringW());
    // Each of the three getter calls tried again, so a failure is not remembered.
    EXPECT_EQ(3, s.calls);

    s.fail = false;
    EXPECT_STREQ(L"abc", s.GetStringW());
    EXPECT_EQ(ansi, s.GetStringA());
    EXPECT_STREQ("abc", ansi);
    EXPECT_EQ(4, s.calls);
}

TEST(EncryptedString, ATextThatDecodesToNothingKeepsItsPointers) {
    // Scrambled bytes whose decoded first byte is NUL.
    BYTE scrambled[] = {0xFF, static_cast<BYTE>(~'x')};
    CountingString s(scrambled, sizeof scrambled);
    // The decoder succeeds here, yet an empty result is reported as false. 0xFF becomes 0x00,
    // which ends the string before the x.
    EXPECT_FALSE(s.EnsureDecoded());
    const char* ansi = s.GetStringA();
    const wchar_t* wide = s.GetStringW();
    EXPECT_STREQ("", ansi);
    EXPECT_STREQ(L"", wide);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ansi, s.GetStringA());
        EXPECT_EQ(wide, s.GetStringW());
    }
    // Unlike a failed decoding, an empty one is remembered: EnsureDecoded and eight getter calls
    // cost one decoder call.
    EXPECT_EQ(1, s.calls);

    CEncryptedString empty(nullptr, 0);
    EXPECT_STREQ(L"", empty.GetStringW());
    EXPECT_STREQ("", empty.GetStringA());
}

TEST(EncryptedString, BadArgumentsGiveEmptyText) {
    CEncryptedString missing(nullptr, 10), negative(reinterpret_cast<const BYTE*>("x"), -1);
    for (CEncryptedString* s : {&missing, &negative}) {
        EXPECT_FALSE(s->EnsureDecoded());
        EXPECT_STREQ(L"", s->GetStringW());
        EXPECT_STREQ("", s->GetStringA());
    }
}

TEST(EncryptedString, ThreadsShareOneDecoding) {
    std::vector<BYTE> scrambled = Scramble("shared between threads");
    CountingString s(scrambled.data(), static_cast<int>(scrambled.size()));
    const int threads = 8;
    const wchar_t* seen[threads] = {};
    {
        testing_threads::Signal go;
        // Declared after go, the pool is destroyed first, so the signal outlives the threads that
        // wait on it.
        std::vector<std::unique_ptr<Thread>> pool;
        for (int i = 0; i < threads; ++i)
            pool.emplace_back(new Thread([&, i] {
                go.Wait();
                // i is captured by value, so each thread fills its own slot of seen and needs no
                // lock.
                seen[i] = s.GetStringW();
            }));
        go.Set();
    }
    for (const wchar_t* p : seen) EXPECT_EQ(seen[0], p);
    EXPECT_STREQ(L"shared between threads", seen[0]);
    EXPECT_EQ(1, s.calls);
}

} // namespace
