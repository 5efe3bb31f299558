// A byte buffer to and from a self-contained blob: a 16-byte salt, the
// 16-byte EAX tag, then the AES-256-EAX ciphertext of the same length as the
// data. Key and nonce come from the password and the salt (PBKDF2-HMAC-SHA256,
// 1000 iterations), so the blob needs nothing else to be decrypted.
#ifndef FENNICK_AES_CODEC_H_
#define FENNICK_AES_CODEC_H_

#include <string>

class AESCodec {
 public:
  // What a blob holds before its ciphertext: the salt and the tag.
  static constexpr int kHeaderSize = 32;

  // A new blob of len + kHeaderSize bytes (free() it) with its size in
  // *out_len, or null: len not positive or too large, a null argument, too
  // few random bytes, or a failure of the cipher.
  static unsigned char* Encode(const unsigned char* data, int len, const char* password,
                               int* out_len);
  // The same for a caller that has already put the data into a buffer of
  // blob_len bytes at offset kHeaderSize: salt and tag are written before it
  // and the data is encrypted where it is. On failure the buffer holds no
  // blob and may still hold plaintext.
  static bool EncodeInPlace(unsigned char* blob, int blob_len, const char* password);
  // The plaintext of a blob (free() it) with its size in *out_len, or null:
  // a blob of kHeaderSize bytes or fewer, a null argument, or a blob that
  // fails authentication (wrong password, anything changed or cut), which is
  // also reported on standard output.
  static unsigned char* Decode(const unsigned char* data, int len, const char* password,
                               int* out_len);
  // The same, decrypting straight into *plain (which is left empty on failure).
  static bool Decode(const unsigned char* data, int len, const char* password,
                     std::string* plain);
};

#endif
