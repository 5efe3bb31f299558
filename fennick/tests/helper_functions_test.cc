#include "helper_functions.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "aes_codec.h"
#include "conversion_codec.h"
#include "random_source.h"
#include "test_bytes.h"

namespace {

using fennick::test::Counting;

// Made by an independent EAX implementation from the module's password and
// the salt that the random bytes 0..15 give: "Fennick" and its NUL.
const char kFennickBlob[] = "vkXLJgW/Nr695oSEGijw/QfsJ/Bky7nOZDJNNFHKcgT2159RNr2AKw==";

TEST(Transforms, KnownAnswer) {
  {
    fennick::test::ScriptedRandom random(Counting(16));
    EXPECT_EQ(Encrypt("Fennick"), std::optional<std::string>(kFennickBlob));
  }
  EXPECT_EQ(Decrypt(kFennickBlob), std::optional<std::string>("Fennick"));
}

TEST(Transforms, TextLengths) {
  struct Case {
    std::string text;
    std::vector<size_t> lines;  // the Base64 text's lines, split at "\r\n"
  };
  const Case cases[] = {
      {"", {44}},                       // the NUL alone: 33 bytes
      {std::string(43, 'x'), {76, 28}}, // 76 bytes of blob
      {std::string(24, 'x'), {76, 0}},  // 57 bytes: one full line, delimiter last
      {std::string(200, 'y'), {76, 76, 76, 76, 8}},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> text = Encrypt(c.text);
    ASSERT_TRUE(text) << c.text.size();
    std::vector<size_t> lines;
    for (size_t start = 0;;) {
      const size_t end = text->find("\r\n", start);
      lines.push_back((end == std::string::npos ? text->size() : end) - start);
      if (end == std::string::npos) break;
      start = end + 2;
    }
    EXPECT_EQ(lines, c.lines) << c.text.size();
    EXPECT_EQ(Decrypt(*text), std::optional<std::string>(c.text));
  }
}

TEST(Transforms, FailureIsNotAnEmptyText) {
  // An encrypted empty text decrypts to an empty text, and that is success.
  const std::optional<std::string> empty = Encrypt("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(Decrypt(*empty), std::optional<std::string>(""));

  std::string tampered = *empty;
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  const std::string not_a_blob[] = {
      "", "not base64 at all!", "AAAA",
      // 32 bytes: salt and tag without any ciphertext.
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
  };
  testing::internal::CaptureStdout();
  for (const std::string& text : not_a_blob) EXPECT_EQ(Decrypt(text), std::nullopt) << text;
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no blob, no decode diagnostic

  testing::internal::CaptureStdout();
  EXPECT_EQ(Decrypt(tampered), std::nullopt);
  std::fflush(stdout);
  EXPECT_NE(testing::internal::GetCapturedStdout(), "");
}

TEST(Transforms, EmbeddedNulsSurvive) {
  const std::string text("before\0after\0", 13);
  const std::optional<std::string> encrypted = Encrypt(text);
  ASSERT_TRUE(encrypted);
  EXPECT_EQ(Decrypt(*encrypted), std::optional<std::string>(text));
}

TEST(Transforms, APlaintextWithoutItsNulFails) {
  // Authentic blobs under the module's password whose last plaintext byte is
  // not the NUL that Encrypt adds: none may lose that byte and pass.
  const std::string plaintexts[] = {"no nul here", "x", std::string("inner\0nul", 9)};
  for (const std::string& plain : plaintexts) {
    int blob_len = 0;
    unsigned char* blob = AESCodec::Encode(reinterpret_cast<const unsigned char*>(plain.data()),
                                           static_cast<int>(plain.size()),
                                           "zztn* itephm = hbrlkm_fsmo<pzvl*>(sarlgq_yihi + 7",
                                           &blob_len);
    ASSERT_NE(blob, nullptr);
    std::string text;
    const bool converted = Base64().ConvertBinToText(blob, blob_len, &text);
    std::free(blob);
    ASSERT_TRUE(converted);
    EXPECT_EQ(Decrypt(text), std::nullopt) << plain;
    // The same bytes with the NUL after them are the module's own blob.
    EXPECT_EQ(Decrypt(*Encrypt(plain)), std::optional<std::string>(plain)) << plain;
  }
}

TEST(Transforms, EncryptFailsWithoutRandomBytes) {
  fennick::test::ScriptedRandom random({});
  EXPECT_EQ(Encrypt("text"), std::nullopt);
}

}  // namespace
