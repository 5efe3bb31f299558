// Base64 text of binary data, broken into lines, and back.
#ifndef FENNICK_CONVERSION_CODEC_H_
#define FENNICK_CONVERSION_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class Base64 {
 public:
  Base64();

  // Lines shorter than 16 characters are not offered: smaller values give 16.
  void set_max_line_length(int max_line_length);
  // Ignored when null or longer than 4 characters. The text is not copied:
  // it must outlive every conversion made with this instance.
  void set_line_delimiter(const char* line_delimiter);

  // A new NUL-terminated text (free() it), or null when len is not positive,
  // data is null or the text would not fit an int. A delimiter follows every
  // full line, also the last one.
  char* ConvertBinToText(const void* data, int len) const;
  // The same text, written straight into *text (no copy through a C buffer
  // for callers that want a string). False where the other gives null.
  bool ConvertBinToText(const void* data, int len, std::string* text) const;
  // The bytes of a Base64 text (free() them) with their count in *out_len, or
  // null. Characters outside the Base64 alphabet, such as line delimiters,
  // are skipped wherever they stand; the alphabet characters and "=" that
  // are left must be canonical padded Base64 (groups of four, the last one
  // filled with "=" to four, no bits left over in its last character).
  void* ConvertTextToBin(const char* text, int* out_len) const;
  // The same for a text given with its length (no NUL needed).
  void* ConvertTextToBin(std::string_view text, int* out_len) const;

  static bool SelfTest();

 private:
  struct TextSize {
    int64_t encoded;       // Base64 characters, without delimiters or NUL
    int64_t buffer;        // bytes to write them into, with room to encode in place
    size_t delimiter_len;  // of the delimiter in force when measured
  };
  // The sizes for the text of len bytes; false when it is refused.
  bool MeasureText(const void* data, int len, TextSize* size) const;
  // Writes the text into out (size.buffer bytes) and returns its length
  // without the NUL, or SIZE_MAX when the encoder fails.
  size_t WriteText(const void* data, int len, const TextSize& size, char* out) const;

  int max_line_length_;
  const char* line_delimiter_;
};

#endif
