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

namespace {

constexpr unsigned char kPad = 64;
constexpr unsigned char kSkip = 255;

struct DecodeTable {
  unsigned char value[256];
  constexpr DecodeTable() : value() {
    for (unsigned char& v : value) v = kSkip;
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    value[static_cast<unsigned char>('=')] = kPad;
  }
};
constexpr DecodeTable kDecode;

// The bytes of text into out, or -1. Characters outside the alphabet are
// skipped wherever they stand; the rest must be canonical padded Base64
// (whole groups of four, "=" only to fill the last one, no bits left over),
// so that the answer depends on the alphabet characters alone. out has room
// for 3 bytes per 4 characters of text.
int64_t Decode(std::string_view text, unsigned char* out) {
  uint32_t group = 0;
  int have = 0;  // alphabet characters in the group being read
  int pad = 0;
  unsigned char* pos = out;
  for (const char c : text) {
    const unsigned char v = kDecode.value[static_cast<unsigned char>(c)];
    if (v < 64) {
      if (pad) return -1;  // text after the padding
      group = (group << 6) | v;
      if (++have == 4) {
        pos[0] = static_cast<unsigned char>(group >> 16);
        pos[1] = static_cast<unsigned char>(group >> 8);
        pos[2] = static_cast<unsigned char>(group);
        pos += 3;
        have = 0;
        group = 0;
      }
    } else if (v == kPad) {
      // Only a group of two or three characters is padded, up to four.
      if (have < 2 || have + ++pad > 4) return -1;
    }
  }
  if (pad == 0) return have == 0 ? pos - out : -1;
  if (have + pad != 4) return -1;
  if (have == 2) {
    if (group & 0xF) return -1;
    *pos++ = static_cast<unsigned char>(group >> 4);
  } else {
    if (group & 0x3) return -1;
    *pos++ = static_cast<unsigned char>(group >> 10);
    *pos++ = static_cast<unsigned char>(group >> 2);
  }
  return pos - out;
}

}  // namespace

void* Base64::ConvertTextToBin(std::string_view text, int* out_len) const {
  if (!out_len) return nullptr;
  *out_len = 0;
  // Every 4 characters give at most 3 bytes; delimiters only add slack.
  const uint64_t capacity = static_cast<uint64_t>(text.size() / 4) * 3;
  if (capacity > INT_MAX) return nullptr;
  MallocBuffer bin(static_cast<size_t>(capacity), Wipe::kNo);
  if (!bin) return nullptr;
  const int64_t len = Decode(text, bin.get());
  if (len < 0) return nullptr;
  *out_len = static_cast<int>(len);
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
