#include "aes_codec.h"

#include <tomcrypt.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string.h>

#include "secure_buffer.h"

using fennick::MallocBuffer;
using fennick::SecretBytes;
using fennick::Wipe;

namespace {

constexpr int kSaltSize = 16;
constexpr int kTagSize = 16;
constexpr int kKeySize = 32;
constexpr int kNonceSize = 16;
constexpr int kIterations = 1000;
static_assert(kSaltSize + kTagSize == AESCodec::kHeaderSize, "the header is salt and tag");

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
  if (len > INT_MAX - kHeaderSize) return nullptr;
  // The blob holds the plaintext until it is encrypted in place, so a
  // failure wipes it.
  MallocBuffer blob(static_cast<size_t>(len) + kHeaderSize, Wipe::kYes);
  if (!blob) return nullptr;
  std::memcpy(blob.get() + kHeaderSize, data, static_cast<size_t>(len));
  if (!EncodeInPlace(blob.get(), len + kHeaderSize, password)) return nullptr;
  *out_len = len + kHeaderSize;
  return blob.release();
}

bool AESCodec::EncodeInPlace(unsigned char* blob, int blob_len, const char* password) {
  if (!blob || blob_len <= kHeaderSize || !password) return false;
  const int cipher = Aes();
  if (cipher == -1) return false;
  unsigned char* const salt = blob;
  unsigned char* const tag = blob + kSaltSize;
  unsigned char* const text = blob + kHeaderSize;
  const unsigned long text_len = static_cast<unsigned long>(blob_len - kHeaderSize);

  KeyAndNonce secret;
  if (!MakeSalt(salt) ||
      !CreateKeyAndInitializationVector(password, salt, secret.key.data, secret.nonce.data)) {
    return false;
  }
  unsigned long tag_len = kTagSize;
  return eax_encrypt_authenticate_memory(cipher, secret.key.data, kKeySize, secret.nonce.data,
                                         kNonceSize, nullptr, 0, text, text_len, text, tag,
                                         &tag_len) == CRYPT_OK &&
         tag_len == kTagSize;
}

namespace {

// Everything Decode needs before it decrypts: the arguments, the cipher and
// the blob's key and nonce.
bool PrepareDecode(const unsigned char* data, int len, const char* password, int* cipher,
                   KeyAndNonce* secret) {
  if (len <= AESCodec::kHeaderSize || !data || !password) return false;
  *cipher = Aes();
  return *cipher != -1 &&
         CreateKeyAndInitializationVector(password, data, secret->key.data, secret->nonce.data);
}

bool DecryptAndVerify(const unsigned char* data, int len, int cipher, const KeyAndNonce& secret,
                      unsigned char* plain) {
  const int plain_len = len - AESCodec::kHeaderSize;
  // The library takes the tag through a non-const pointer.
  unsigned char tag[kTagSize];
  std::memcpy(tag, data + kSaltSize, kTagSize);
  int verified = 0;
  const int result = eax_decrypt_verify_memory(
      cipher, secret.key.data, kKeySize, secret.nonce.data, kNonceSize, nullptr, 0,
      data + AESCodec::kHeaderSize, static_cast<unsigned long>(plain_len), plain, tag, kTagSize,
      &verified);
  if (result == CRYPT_OK && verified == 1) return true;

  // The bytes of a blob that failed authentication are not printed: with
  // only the tag changed they are the true plaintext.
  std::printf(
      "eax_decrypt_verify_memory failed. plaintext = (%d bytes withheld), result = %d, "
      "tag = %d\n",
      plain_len, result, verified);
  return false;
}

}  // namespace

unsigned char* AESCodec::Decode(const unsigned char* data, int len, const char* password,
                                int* out_len) {
  int cipher = -1;
  KeyAndNonce secret;
  if (!out_len || !PrepareDecode(data, len, password, &cipher, &secret)) return nullptr;
  *out_len = len - kHeaderSize;
  // Until it is verified, the plaintext must not outlive this call.
  MallocBuffer plain(static_cast<size_t>(*out_len), Wipe::kYes);
  if (!plain || !DecryptAndVerify(data, len, cipher, secret, plain.get())) {
    *out_len = 0;
    return nullptr;
  }
  return plain.release();
}

bool AESCodec::Decode(const unsigned char* data, int len, const char* password,
                      std::string* plain) {
  int cipher = -1;
  KeyAndNonce secret;
  if (!plain || !PrepareDecode(data, len, password, &cipher, &secret)) return false;
  plain->resize(static_cast<size_t>(len - kHeaderSize));
  if (DecryptAndVerify(data, len, cipher, secret, reinterpret_cast<unsigned char*>(plain->data()))) {
    return true;
  }
  explicit_bzero(plain->data(), plain->size());
  plain->clear();
  return false;
}
