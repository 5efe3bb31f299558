#include "aes_codec.h"

#include <tomcrypt.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "secure_buffer.h"

using fennick::MallocBuffer;
using fennick::SecretBytes;
using fennick::Wipe;

namespace {

constexpr int kSaltSize = 16;
constexpr int kTagSize = 16;
constexpr int kHeaderSize = kSaltSize + kTagSize;  // the blob's salt and tag
constexpr int kKeySize = 32;
constexpr int kNonceSize = 16;
constexpr int kIterations = 1000;

// Registering again finds the slot already taken, so these are cheap after
// the first call.
int Sha256() { return register_hash(&sha256_desc) == -1 ? -1 : find_hash("sha256"); }
int Aes() { return register_cipher(&aes_desc) == -1 ? -1 : find_cipher("aes"); }

// The key and nonce for one blob; wiped whichever way the call ends.
struct KeyAndNonce {
  SecretBytes<kKeySize> key;
  SecretBytes<kNonceSize> nonce;
};

bool CreateKeyAndInitializationVector(const char* password, const unsigned char* salt,
                                      unsigned char* key, unsigned char* nonce) {
  const int hash = Sha256();
  if (hash == -1) return false;
  SecretBytes<kKeySize + kNonceSize> derived;
  unsigned long derived_len = derived.size;
  if (pkcs_5_alg2(reinterpret_cast<const unsigned char*>(password), std::strlen(password), salt,
                  kSaltSize, kIterations, hash, derived.data, &derived_len) != CRYPT_OK ||
      derived_len != derived.size) {
    return false;
  }
  std::memcpy(key, derived.data, kKeySize);
  std::memcpy(nonce, derived.data + kKeySize, kNonceSize);
  return true;
}

// A fresh salt: 16 bytes of the system's random source, hashed. Fewer bytes
// than asked for would let salts, and with them key and nonce, repeat.
bool MakeSalt(unsigned char* salt) {
  const int hash = Sha256();
  if (hash == -1) return false;
  SecretBytes<kSaltSize> random;
  if (rng_get_bytes(random.data, random.size, nullptr) != random.size) return false;
  unsigned char digest[32];
  unsigned long digest_len = sizeof digest;
  if (hash_memory(hash, random.data, random.size, digest, &digest_len) != CRYPT_OK) return false;
  std::memcpy(salt, digest, kSaltSize);
  return true;
}

}  // namespace

unsigned char* AESCodec::Encode(const unsigned char* data, int len, const char* password,
                                int* out_len) {
  if (len <= 0 || !data || !out_len || !password) return nullptr;
  *out_len = 0;
  const int cipher = Aes();
  if (cipher == -1 || len > INT_MAX - kHeaderSize) return nullptr;

  MallocBuffer blob(static_cast<size_t>(len) + kHeaderSize, Wipe::kNo);
  if (!blob) return nullptr;
  unsigned char* const salt = blob.get();
  unsigned char* const tag = blob.get() + kSaltSize;
  unsigned char* const ciphertext = blob.get() + kHeaderSize;

  KeyAndNonce secret;
  if (!MakeSalt(salt) ||
      !CreateKeyAndInitializationVector(password, salt, secret.key.data, secret.nonce.data)) {
    return nullptr;
  }
  unsigned long tag_len = kTagSize;
  if (eax_encrypt_authenticate_memory(cipher, secret.key.data, kKeySize, secret.nonce.data,
                                      kNonceSize, nullptr, 0, data, static_cast<unsigned long>(len),
                                      ciphertext, tag, &tag_len) != CRYPT_OK ||
      tag_len != kTagSize) {
    return nullptr;
  }
  *out_len = len + kHeaderSize;
  return blob.release();
}

unsigned char* AESCodec::Decode(const unsigned char* data, int len, const char* password,
                                int* out_len) {
  if (len <= kHeaderSize || !data || !out_len || !password) return nullptr;
  const int cipher = Aes();
  if (cipher == -1) return nullptr;
  KeyAndNonce secret;
  if (!CreateKeyAndInitializationVector(password, data, secret.key.data, secret.nonce.data)) {
    return nullptr;
  }

  const int plain_len = len - kHeaderSize;
  *out_len = plain_len;
  // Until it is verified, the plaintext must not outlive this call.
  MallocBuffer plain(static_cast<size_t>(plain_len), Wipe::kYes);
  if (!plain) {
    *out_len = 0;
    return nullptr;
  }
  // The library takes the tag through a non-const pointer.
  unsigned char tag[kTagSize];
  std::memcpy(tag, data + kSaltSize, kTagSize);
  int verified = 0;
  const int result = eax_decrypt_verify_memory(
      cipher, secret.key.data, kKeySize, secret.nonce.data, kNonceSize, nullptr, 0,
      data + kHeaderSize, static_cast<unsigned long>(plain_len), plain.get(), tag, kTagSize,
      &verified);
  if (result == CRYPT_OK && verified == 1) return plain.release();

  // The bytes of a blob that failed authentication are not printed: with
  // only the tag changed they are the true plaintext.
  std::printf(
      "eax_decrypt_verify_memory failed. plaintext = (%d bytes withheld), result = %d, "
      "tag = %d\n",
      plain_len, result, verified);
  *out_len = 0;
  return nullptr;
}
