#include "helper_functions.h"

#include <climits>
#include <cstring>

#include "aes_codec.h"
#include "conversion_codec.h"
#include "secure_buffer.h"

using fennick::MallocBuffer;
using fennick::Wipe;

namespace {

// Changing it makes every stored value unreadable.
constexpr char kPassword[] = "zztn* itephm = hbrlkm_fsmo<pzvl*>(sarlgq_yihi + 7";

}  // namespace

std::optional<std::string> Encrypt(const std::string& text) {
  if (text.size() > static_cast<size_t>(INT_MAX) - 1) return std::nullopt;
  const int plain_len = static_cast<int>(text.size()) + 1;  // c_str() supplies the NUL
  int blob_len = 0;
  MallocBuffer blob = MallocBuffer::Adopt(
      AESCodec::Encode(reinterpret_cast<const unsigned char*>(text.c_str()), plain_len,
                       kPassword, &blob_len),
      0, Wipe::kNo);
  if (!blob) return std::nullopt;
  MallocBuffer encoded =
      MallocBuffer::Adopt(Base64().ConvertBinToText(blob.get(), blob_len), 0, Wipe::kNo);
  if (!encoded) return std::nullopt;
  return std::string(encoded.chars());
}

std::optional<std::string> Decrypt(const std::string& text) {
  int blob_len = 0;
  MallocBuffer blob =
      MallocBuffer::Adopt(Base64().ConvertTextToBin(text.c_str(), &blob_len), 0, Wipe::kNo);
  if (!blob) return std::nullopt;
  int plain_len = 0;
  unsigned char* plain = AESCodec::Decode(blob.get(), blob_len, kPassword, &plain_len);
  MallocBuffer owned = MallocBuffer::Adopt(plain, static_cast<size_t>(plain_len), Wipe::kYes);
  if (!owned) return std::nullopt;
  // The last byte is the NUL that Encrypt added; NULs before it are the text's.
  return std::string(owned.chars(), static_cast<size_t>(plain_len) - 1);
}
