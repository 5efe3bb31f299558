/*
 * Checks that a blob is a 16-byte salt, a 16-byte tag and as many ciphertext bytes as the text
 * has, and that bad input is refused. Buffers from Encode and Decode go to a MallocBuffer where
 * they are expected, which frees them. The out length tells two Decode failures apart: it stays as
 * it was when the arguments are refused and becomes 0 when authentication fails.
 */
#include "aes_codec.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "random_source.h"
#include "secure_buffer.h"

namespace {

using fennick::MallocBuffer;

const char kPassword[] = "correct horse";

using Bytes = std::vector<unsigned char>;

// An empty vector means that encoding failed; it cannot pass for a blob, which has at least 33
// bytes.
Bytes Encode(const std::string& text) {
  int len = 0;
  MallocBuffer blob = MallocBuffer::Adopt(
      AESCodec::Encode(reinterpret_cast<const unsigned char*>(text.data()),
                       static_cast<int>(text.size()), kPassword, &len));
  return blob ? Bytes(blob.get(), blob.get() + len) : Bytes();
}

TEST(AESCodec, RoundTripAndBlobLayout) {
  // The length 20 is given because a string built from the literal alone would end at the NUL,
  // after 9 bytes. The blob then has 20 + 32 = 52 bytes.
  for (const std::string& text : {std::string("x"), std::string("some text\0with a NUL", 20)}) {
    const Bytes blob = Encode(text);
    ASSERT_EQ(blob.size(), text.size() + AESCodec::kHeaderSize);
    int len = -1;
    MallocBuffer plain = MallocBuffer::Adopt(
        AESCodec::Decode(blob.data(), static_cast<int>(blob.size()), kPassword, &len));
    ASSERT_NE(plain.get(), nullptr);
    // A one-byte text makes the shortest blob there is: 33 bytes.
    EXPECT_EQ(Bytes(plain.get(), plain.get() + len), Bytes(text.begin(), text.end()));
  }
  // Fresh salt every time: equal texts never share a blob.
  const Bytes first = Encode("same"), second = Encode("same");
  EXPECT_NE(Bytes(first.begin(), first.begin() + 16), Bytes(second.begin(), second.begin() + 16));
}

TEST(AESCodec, EncodeRefusesBadArguments) {
  const unsigned char byte = 'x';
  struct Case {
    const char* name;
    const unsigned char* data;
    int len;
    const char* password;
    bool with_out_len;
  };
  // Each row has one bad argument. The overflow row passes INT_MAX - 31, so adding the 32 header
  // bytes would give INT_MAX + 1. Just one byte is really there, so the refusal must come before
  // the data is read.
  const Case cases[] = {
      {"zero length", &byte, 0, kPassword, true},
      {"negative length", &byte, -1, kPassword, true},
      {"most negative length", &byte, INT_MIN, kPassword, true},
      {"blob size would overflow", &byte, INT_MAX - AESCodec::kHeaderSize + 1, kPassword, true},
      {"null data", nullptr, 1, kPassword, true},
      {"null password", &byte, 1, nullptr, true},
      {"null out length", &byte, 1, kPassword, false},
  };
  for (const Case& c : cases) {
    int out_len = 1234;
    EXPECT_EQ(AESCodec::Encode(c.data, c.len, c.password, c.with_out_len ? &out_len : nullptr),
              nullptr)
        << c.name;
  }
}

TEST(AESCodec, EncodeNeedsSixteenRandomBytes) {
  const unsigned char text[] = "text";
  int len = 1234;
  {
    // Too few random bytes would let salts, and so key and nonce, repeat.
    fennick::test::ScriptedRandom random(Bytes(15, 0x42));
    EXPECT_EQ(AESCodec::Encode(text, sizeof text, kPassword, &len), nullptr);
    EXPECT_EQ(len, 0);
  }
  {
    // Exactly 16 bytes are enough. The first script has ended with its block; all scripts share
    // one global pointer, so two must not be alive together.
    fennick::test::ScriptedRandom random(Bytes(16, 0x42));
    MallocBuffer blob = MallocBuffer::Adopt(AESCodec::Encode(text, sizeof text, kPassword, &len));
    EXPECT_NE(blob.get(), nullptr);
  }
}

TEST(AESCodec, DecodeRefusesShortBlobsWithoutDiagnostic) {
  const Bytes blob = Encode("text");
  // The blob has 36 bytes, but the length argument decides: 32 leaves no ciphertext, and INT_MIN
  // would overflow if the header size were subtracted from it.
  for (int len : {AESCodec::kHeaderSize, 1, 0, -1, INT_MIN}) {
    int out_len = 1234;
    testing::internal::CaptureStdout();
    EXPECT_EQ(AESCodec::Decode(blob.data(), len, kPassword, &out_len), nullptr) << len;
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(out_len, 1234) << len;
  }
  int out_len = 1234;
  EXPECT_EQ(AESCodec::Decode(nullptr, 40, kPassword, &out_len), nullptr);
  EXPECT_EQ(AESCodec::Decode(blob.data(), 36, nullptr, &out_len), nullptr);
  EXPECT_EQ(out_len, 1234);
  EXPECT_EQ(AESCodec::Decode(blob.data(), 36, kPassword, static_cast<int*>(nullptr)), nullptr);
}

TEST(AESCodec, AnyChangeFailsAuthenticationAndLeaksNothing) {
  const std::string secret = "a secret of 21 bytes!";
  const Bytes blob = Encode(secret);
  struct Case {
    const char* name;
    size_t flip;  // byte to change, or SIZE_MAX
    int len;      // bytes handed to Decode
    const char* password;
  };
  const int full = static_cast<int>(blob.size());
  // The blob has 21 + 32 = 53 bytes, so the flips hit bytes 0, 15, 16, 31, 32 and 52: both ends of
  // each part.
  const Case cases[] = {
      {"first salt byte", 0, full, kPassword},
      {"last salt byte", 15, full, kPassword},
      {"first tag byte", 16, full, kPassword},
      {"last tag byte", AESCodec::kHeaderSize - 1, full, kPassword},
      {"first ciphertext byte", AESCodec::kHeaderSize, full, kPassword},
      {"last ciphertext byte", blob.size() - 1, full, kPassword},
      {"cut by one byte", SIZE_MAX, full - 1, kPassword},
      {"wrong password", SIZE_MAX, full, "Correct horse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes changed = blob;
    if (c.flip != SIZE_MAX) changed[c.flip] ^= 0x01;
    int out_len = 1234;
    testing::internal::CaptureStdout();
    EXPECT_EQ(AESCodec::Decode(changed.data(), c.len, c.password, &out_len), nullptr);
    std::fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out_len, 0);
    // The count is the ciphertext length: 20 for the row cut by one byte, 21 for the others.
    EXPECT_EQ(printed, "eax_decrypt_verify_memory failed. plaintext = (" +
                           std::to_string(c.len - AESCodec::kHeaderSize) +
                           " bytes withheld), result = 0, tag = 0\n");
  }
}

}  // namespace
