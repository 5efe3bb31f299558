#include "conversion_codec.h"

#include <tomcrypt.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "secure_buffer.h"

using fennick::MallocBuffer;
using fennick::Wipe;

namespace {

constexpr int kDefaultLineLength = 76;
constexpr int kShortestLine = 16;
constexpr size_t kLongestDelimiter = 4;
constexpr const char* kDefaultDelimiter = "\r\n";
constexpr size_t kNoText = SIZE_MAX;

}  // namespace

Base64::Base64() : max_line_length_(kDefaultLineLength), line_delimiter_(kDefaultDelimiter) {}

void Base64::set_max_line_length(int max_line_length) {
  max_line_length_ = std::max(max_line_length, kShortestLine);
}

void Base64::set_line_delimiter(const char* line_delimiter) {
  if (line_delimiter && std::strlen(line_delimiter) <= kLongestDelimiter) {
    line_delimiter_ = line_delimiter;
  }
}

bool Base64::MeasureText(const void* data, int len, TextSize* size) const {
  if (len <= 0 || !data) return false;
  // Sizes in 64 bits, so that no step of the sum can wrap before the check.
  const int64_t encoded = 4 * ((static_cast<int64_t>(len) + 2) / 3);
  const int64_t with_nul = encoded + 1;
  const size_t delimiter_len = std::strlen(line_delimiter_);
  const int64_t buffer =
      (with_nul / max_line_length_) * static_cast<int64_t>(delimiter_len) + with_nul + 1;
  if (buffer > INT_MAX) return false;
  *size = {encoded, buffer, delimiter_len};
  return true;
}

size_t Base64::WriteText(const void* data, int len, const TextSize& size, char* out) const {
  const int64_t encoded = size.encoded;
  const int64_t with_nul = encoded + 1;
  const int64_t line = max_line_length_;
  const size_t delimiter_len = size.delimiter_len;
  // Encode into the tail of the output, then move the lines forward into
  // place. After k lines the writes have reached k * (line + delimiter),
  // while the unmoved text starts at least k * line + k * delimiter + 1 on,
  // so the text is never overwritten before it is moved: no scratch copy.
  char* const text = out + (size.buffer - with_nul);
  unsigned long text_len = static_cast<unsigned long>(with_nul);
  if (base64_encode(static_cast<const unsigned char*>(data), static_cast<unsigned long>(len),
                    reinterpret_cast<unsigned char*>(text), &text_len) != CRYPT_OK ||
      static_cast<int64_t>(text_len) != encoded) {
    return kNoText;
  }
  char* pos = out;
  for (int64_t done = 0; done < encoded;) {
    const int64_t run = std::min(line, encoded - done);
    std::memmove(pos, text + done, static_cast<size_t>(run));
    pos += run;
    done += run;
    if (run == line) {
      std::memcpy(pos, line_delimiter_, delimiter_len);
      pos += delimiter_len;
    }
  }
  *pos = '\0';
  return static_cast<size_t>(pos - out);
}

char* Base64::ConvertBinToText(const void* data, int len) const {
  TextSize size;
  if (!MeasureText(data, len, &size)) return nullptr;
  MallocBuffer out(static_cast<size_t>(size.buffer), Wipe::kNo);
  if (!out || WriteText(data, len, size, out.chars()) == kNoText) return nullptr;
  return reinterpret_cast<char*>(out.release());
}

bool Base64::ConvertBinToText(const void* data, int len, std::string* text) const {
  TextSize size;
  if (!text || !MeasureText(data, len, &size)) return false;
  text->resize(static_cast<size_t>(size.buffer));
  const size_t text_len = WriteText(data, len, size, text->data());
  text->resize(text_len == kNoText ? 0 : text_len);
  return text_len != kNoText;
}

void* Base64::ConvertTextToBin(const char* text, int* out_len) const {
  if (!text) return nullptr;
  return ConvertTextToBin(std::string_view(text), out_len);
}

void* Base64::ConvertTextToBin(std::string_view text, int* out_len) const {
  if (!out_len) return nullptr;
  *out_len = 0;
  // Every 4 characters give at most 3 bytes; delimiters only add slack.
  const uint64_t capacity = static_cast<uint64_t>(text.size() / 4) * 3;
  if (capacity > INT_MAX) return nullptr;
  MallocBuffer bin(static_cast<size_t>(capacity), Wipe::kNo);
  if (!bin) return nullptr;
  unsigned long bin_len = static_cast<unsigned long>(capacity);
  if (base64_decode(reinterpret_cast<const unsigned char*>(text.data()), text.size(), bin.get(),
                    &bin_len) != CRYPT_OK) {
    return nullptr;
  }
  *out_len = static_cast<int>(bin_len);
  return bin.release();
}

bool Base64::SelfTest() {
  unsigned char bytes[100];
  for (int i = 0; i < 100; ++i) bytes[i] = static_cast<unsigned char>(i);
  const Base64 codec;
  MallocBuffer text = MallocBuffer::Adopt(codec.ConvertBinToText(bytes, sizeof bytes));
  if (!text || std::strlen(text.chars()) < sizeof bytes) return false;
  int back_len = 0;
  MallocBuffer back = MallocBuffer::Adopt(codec.ConvertTextToBin(text.chars(), &back_len));
  return back && back_len == static_cast<int>(sizeof bytes) &&
         std::memcmp(back.get(), bytes, sizeof bytes) == 0;
}
