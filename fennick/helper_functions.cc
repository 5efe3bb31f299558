#include "helper_functions.h"

#include <climits>
#include <cstring>
#include <string.h>

#include "aes_codec.h"
#include "conversion_codec.h"
#include "secure_buffer.h"

using fennick::MallocBuffer;
using fennick::Wipe;

namespace {

// Changing it makes every stored value unreadable.
constexpr char kPassword[] = "zztn* itephm = hbrlkm_fsmo<pzvl*>(sarlgq_yihi + 7";

}  // namespace

std::optional<std::string> Encrypt(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT_MAX - AESCodec::kHeaderSize - 1)) return std::nullopt;
  // The plaintext is the text and one NUL, encrypted where it lies in the blob.
  const size_t blob_len = AESCodec::kHeaderSize + text.size() + 1;
  MallocBuffer blob(blob_len, Wipe::kYes);
  if (!blob) return std::nullopt;
  std::memcpy(blob.get() + AESCodec::kHeaderSize, text.data(), text.size());
  blob.get()[blob_len - 1] = '\0';
  std::string encoded;
  if (!AESCodec::EncodeInPlace(blob.get(), static_cast<int>(blob_len), kPassword) ||
      !Base64().ConvertBinToText(blob.get(), static_cast<int>(blob_len), &encoded)) {
    return std::nullopt;
  }
  return encoded;
}

std::optional<std::string> Decrypt(std::string_view text) {
  int blob_len = 0;
  MallocBuffer blob = MallocBuffer::Adopt(Base64().ConvertTextToBin(text, &blob_len));
  std::string plain;
  if (!blob || !AESCodec::Decode(blob.get(), blob_len, kPassword, &plain)) return std::nullopt;
  // The last byte is the NUL that Encrypt added; NULs before it are the
  // text's. A blob from elsewhere that ends otherwise would lose its last
  // character unseen, so it is refused like a changed one.
  if (plain.back() != '\0') {
    explicit_bzero(plain.data(), plain.size());
    return std::nullopt;
  }
  plain.pop_back();
  return plain;
}
