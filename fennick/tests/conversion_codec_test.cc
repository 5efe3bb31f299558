#include "conversion_codec.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "secure_buffer.h"
#include "test_bytes.h"

namespace {

using fennick::MallocBuffer;
using fennick::test::Counting;

// Standard Base64 of the bytes 0, 1, 2, ... (made by an independent encoder).
const std::string kB56 =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc=";
const std::string kB57 =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4";
const std::string kB100 =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4"
    "OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiYw==";

TEST(Base64, LineBreaking) {
  struct Case {
    const char* name;
    int bytes;
    int line_length;        // 0: the default
    const char* delimiter;  // "default": not set
    std::string expected;
  };
  const std::string d = "default";
  const Case cases[] = {
      {"one full line ends with the delimiter", 57, 0, "default", kB57 + "\r\n"},
      {"a short last line has none", 100, 0, "default",
       kB100.substr(0, 76) + "\r\n" + kB100.substr(76)},
      {"padded full line", 56, 0, "default", kB56 + "\r\n"},
      {"line length below 16 gives 16", 57, 10, "default",
       kB57.substr(0, 16) + "\r\n" + kB57.substr(16, 16) + "\r\n" + kB57.substr(32, 16) +
           "\r\n" + kB57.substr(48, 16) + "\r\n" + kB57.substr(64)},
      {"longer lines", 57, 100, "default", kB57},
      {"newline delimiter", 100, 0, "\n", kB100.substr(0, 76) + "\n" + kB100.substr(76)},
      {"empty delimiter gives unbroken text", 100, 0, "", kB100},
      {"a 5-character delimiter is ignored", 100, 0, "12345",
       kB100.substr(0, 76) + "\r\n" + kB100.substr(76)},
      {"a null delimiter is ignored", 100, 0, nullptr,
       kB100.substr(0, 76) + "\r\n" + kB100.substr(76)},
      {"one byte", 1, 0, "default", "AA=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Base64 codec;
    if (c.line_length) codec.set_max_line_length(c.line_length);
    if (!c.delimiter || d != c.delimiter) codec.set_line_delimiter(c.delimiter);
    const std::vector<unsigned char> bytes = Counting(c.bytes);
    MallocBuffer text = MallocBuffer::Adopt(codec.ConvertBinToText(bytes.data(), c.bytes));
    ASSERT_NE(text.get(), nullptr);
    EXPECT_EQ(std::string(text.chars()), c.expected);

    int back_len = -1;
    MallocBuffer back = MallocBuffer::Adopt(codec.ConvertTextToBin(text.chars(), &back_len));
    ASSERT_NE(back.get(), nullptr);
    EXPECT_EQ(std::vector<unsigned char>(back.get(), back.get() + back_len), bytes);
  }
}

TEST(Base64, DecodingIgnoresWhereTheDelimitersAre) {
  const std::vector<unsigned char> bytes = Counting(100);
  const std::string texts[] = {
      kB100,
      kB100.substr(0, 10) + "\r\n" + kB100.substr(10, 50) + "\n\n" + kB100.substr(60),
      "\r\n" + kB100 + "\r\n",
  };
  for (const std::string& text : texts) {
    int len = 0;
    MallocBuffer back = MallocBuffer::Adopt(Base64().ConvertTextToBin(text.c_str(), &len));
    ASSERT_NE(back.get(), nullptr) << text;
    EXPECT_EQ(std::vector<unsigned char>(back.get(), back.get() + len), bytes);
  }
}

TEST(Base64, RefusedInput) {
  const unsigned char byte = 0;
  const Base64 codec;
  // None of these may read past the one byte they are given.
  for (int len : {0, -1, -57, INT_MIN, INT_MAX, 1600000000}) {
    EXPECT_EQ(codec.ConvertBinToText(&byte, len), nullptr) << len;
  }
  EXPECT_EQ(codec.ConvertBinToText(nullptr, 1), nullptr);

  int untouched = 1234;
  EXPECT_EQ(codec.ConvertTextToBin(nullptr, &untouched), nullptr);
  EXPECT_EQ(untouched, 1234);
  EXPECT_EQ(codec.ConvertTextToBin("AAAA", nullptr), nullptr);

  int len = -1;
  EXPECT_EQ(codec.ConvertTextToBin("A", &len), nullptr);  // one character is no byte
  EXPECT_EQ(len, 0);
}

TEST(Base64, EmptyTextDecodesToNoBytes) {
  // The decoder refuses a null output buffer by aborting, so even a text
  // with nothing to decode must reach it with a real one.
  for (const char* text : {"", "\r\n"}) {
    int len = -1;
    MallocBuffer back = MallocBuffer::Adopt(Base64().ConvertTextToBin(text, &len));
    EXPECT_NE(back.get(), nullptr);
    EXPECT_EQ(len, 0);
  }
}

TEST(Base64, OneRuleForTheAlphabetCharacters) {
  // Characters outside the alphabet are skipped wherever they are; what is
  // left must be canonical padded Base64, or the text is refused. So the
  // same alphabet characters always get the same answer.
  struct Case {
    const char* text;
    const char* bytes;  // null: refused
  };
  const Case cases[] = {
      {"QQ==", "A"},
      {"QQ==\r\n", "A"},
      {" Q\rQ=\n= ", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QUJDRA==", "ABCD"},
      {"QQ", nullptr},        // unpadded
      {"QQ\r\n", nullptr},    // unpadded, with a line break after it
      {"QQ  ", nullptr},      // unpadded, with two blanks after it
      {"QUI", nullptr},       // unpadded
      {"QR==", nullptr},      // bits left over in the last character
      {"QUJ=", nullptr},      // the same with one "="
      {"QQ==QQ==", nullptr},  // padding inside the text
      {"QQ===", nullptr},     // padding after the padding
      {"QQ=", nullptr},       // too little padding
      {"Q===", nullptr},      // one character is no byte
      {"====", nullptr},
      {"=", nullptr},
      {"QUJDR", nullptr},     // a group of one
  };
  for (const Case& c : cases) {
    int len = -1;
    MallocBuffer back = MallocBuffer::Adopt(Base64().ConvertTextToBin(c.text, &len));
    if (!c.bytes) {
      EXPECT_EQ(back.get(), nullptr) << c.text;
      EXPECT_EQ(len, 0) << c.text;
    } else {
      ASSERT_NE(back.get(), nullptr) << c.text;
      EXPECT_EQ(std::string(back.chars(), static_cast<size_t>(len)), c.bytes) << c.text;
    }
  }
}

TEST(Base64, DecodesWhatItEncodesForEveryLength) {
  // Every tail shape of the last group, through line breaks and without.
  std::vector<unsigned char> bytes;
  for (int len = 1; len <= 300; ++len) {
    bytes.push_back(static_cast<unsigned char>(len * 37 + 11));
    for (bool delimited : {true, false}) {
      Base64 codec;
      if (!delimited) codec.set_line_delimiter("");
      MallocBuffer text = MallocBuffer::Adopt(codec.ConvertBinToText(bytes.data(), len));
      ASSERT_NE(text.get(), nullptr);
      int back_len = -1;
      MallocBuffer back = MallocBuffer::Adopt(Base64().ConvertTextToBin(text.chars(), &back_len));
      ASSERT_NE(back.get(), nullptr) << len;
      ASSERT_EQ(std::vector<unsigned char>(back.get(), back.get() + back_len), bytes) << len;
    }
  }
}

TEST(Base64, SelfTest) { EXPECT_TRUE(Base64::SelfTest()); }

}  // namespace
