#include "aes_codec.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/random.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <tomcrypt.h>
#include <unistd.h>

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
constexpr int kBlock = 16;  // AES's block, and so EAX's tag and OMAC's output
static_assert(kSaltSize + kTagSize == AESCodec::kHeaderSize, "the header is salt and tag");

// Registering again finds the slot already taken, so this is cheap after
// the first call.
int Aes() { return register_cipher(&aes_desc) == -1 ? -1 : find_cipher("aes"); }

// Any state that holds key material lives here, on the stack, and is wiped
// on every way out. LibTomCrypt's one-call PBKDF2 and EAX functions keep
// the derived bytes and a key schedule in heap blocks that they free
// without wiping (the distribution builds it without its stack cleaning),
// so the module builds both from the primitives whose state it owns.
template <typename T>
struct Wiped {
  T value;
  Wiped() { std::memset(&value, 0, sizeof value); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { explicit_bzero(&value, sizeof value); }
  T* operator->() { return &value; }
  T* get() { return &value; }
};

// HMAC-SHA-256 with the password's pads hashed once: every PBKDF2 round
// starts from copies of these two states.
class HmacSha256 {
 public:
  static constexpr int kSize = 32;
  static constexpr int kPad = 64;

  bool Init(const unsigned char* key, size_t key_len) {
    SecretBytes<kPad> pad;
    std::memset(pad.data, 0, kPad);
    if (key_len > kPad) {
      Wiped<hash_state> hashed;
      if (sha256_init(hashed.get()) != CRYPT_OK ||
          sha256_process(hashed.get(), key, static_cast<unsigned long>(key_len)) != CRYPT_OK ||
          sha256_done(hashed.get(), pad.data) != CRYPT_OK) {
        return false;
      }
    } else {
      std::memcpy(pad.data, key, key_len);
    }
    for (unsigned char& b : pad.data) b ^= 0x36;
    if (sha256_init(inner_.get()) != CRYPT_OK ||
        sha256_process(inner_.get(), pad.data, kPad) != CRYPT_OK) {
      return false;
    }
    for (unsigned char& b : pad.data) b ^= 0x36 ^ 0x5c;
    return sha256_init(outer_.get()) == CRYPT_OK &&
           sha256_process(outer_.get(), pad.data, kPad) == CRYPT_OK;
  }

  // out = HMAC(first || second); either part may be empty.
  bool Mac(const unsigned char* first, size_t first_len, const unsigned char* second,
           size_t second_len, unsigned char* out) const {
    Wiped<hash_state> state;
    SecretBytes<kSize> inner;
    state.value = inner_.value;
    if ((first_len && sha256_process(state.get(), first, static_cast<unsigned long>(first_len)) != CRYPT_OK) ||
        (second_len && sha256_process(state.get(), second, static_cast<unsigned long>(second_len)) != CRYPT_OK) ||
        sha256_done(state.get(), inner.data) != CRYPT_OK) {
      return false;
    }
    state.value = outer_.value;
    return sha256_process(state.get(), inner.data, kSize) == CRYPT_OK &&
           sha256_done(state.get(), out) == CRYPT_OK;
  }

 private:
  Wiped<hash_state> inner_;
  Wiped<hash_state> outer_;
};

// PKCS #5 version 2 with HMAC-SHA-256: out_len bytes from password and salt.
bool Pbkdf2Sha256(const char* password, const unsigned char* salt, size_t salt_len,
                  int iterations, unsigned char* out, size_t out_len) {
  HmacSha256 mac;
  if (!mac.Init(reinterpret_cast<const unsigned char*>(password), std::strlen(password))) {
    return false;
  }
  SecretBytes<HmacSha256::kSize> u;
  SecretBytes<HmacSha256::kSize> t;
  for (uint32_t block = 1; out_len > 0; ++block) {
    const unsigned char index[4] = {static_cast<unsigned char>(block >> 24),
                                    static_cast<unsigned char>(block >> 16),
                                    static_cast<unsigned char>(block >> 8),
                                    static_cast<unsigned char>(block)};
    if (!mac.Mac(salt, salt_len, index, sizeof index, u.data)) return false;
    std::memcpy(t.data, u.data, u.size);
    for (int round = 1; round < iterations; ++round) {
      if (!mac.Mac(u.data, u.size, nullptr, 0, u.data)) return false;
      for (size_t i = 0; i < t.size; ++i) t.data[i] ^= u.data[i];
    }
    const size_t take = out_len < t.size ? out_len : t.size;
    std::memcpy(out, t.data, take);
    out += take;
    out_len -= take;
  }
  return true;
}

// OMAC^tag_k of the concatenated parts: EAX's three MACs differ only in the
// block of tag that precedes their data.
bool Omac(int cipher, const unsigned char* key, unsigned char tag, const unsigned char* data,
          size_t data_len, unsigned char* out) {
  Wiped<omac_state> omac;
  unsigned char prefix[kBlock] = {0};
  prefix[kBlock - 1] = tag;
  unsigned long out_len = kBlock;
  return omac_init(omac.get(), cipher, key, kKeySize) == CRYPT_OK &&
         omac_process(omac.get(), prefix, kBlock) == CRYPT_OK &&
         (data_len == 0 ||
          omac_process(omac.get(), data, static_cast<unsigned long>(data_len)) == CRYPT_OK) &&
         omac_done(omac.get(), out, &out_len) == CRYPT_OK && out_len == kBlock;
}

// EAX without associated data: N = OMAC0(nonce), H = OMAC1(empty),
// C = CTR from N, tag = N ^ H ^ OMAC2(C). The one-call functions of the
// library compute the same; the interoperability tests check it.
bool EaxCounter(int cipher, const unsigned char* key, const unsigned char* n,
                const unsigned char* in, unsigned char* out, size_t len) {
  if (len == 0) return true;
  Wiped<symmetric_CTR> ctr;
  const bool ok =
      ctr_start(cipher, n, key, kKeySize, 0, CTR_COUNTER_BIG_ENDIAN, ctr.get()) == CRYPT_OK &&
      ctr_encrypt(in, out, static_cast<unsigned long>(len), ctr.get()) == CRYPT_OK;
  ctr_done(ctr.get());
  return ok;
}

bool EaxTag(int cipher, const unsigned char* key, const unsigned char* n,
            const unsigned char* ciphertext, size_t len, unsigned char* tag) {
  unsigned char h[kBlock];
  unsigned char c[kBlock];
  if (!Omac(cipher, key, 1, nullptr, 0, h) || !Omac(cipher, key, 2, ciphertext, len, c)) {
    return false;
  }
  for (int i = 0; i < kBlock; ++i) tag[i] = n[i] ^ h[i] ^ c[i];
  return true;
}

// The key and nonce for one blob; wiped whichever way the call ends.
struct KeyAndNonce {
  SecretBytes<kKeySize> key;
  SecretBytes<kNonceSize> nonce;
  // EAX's N, OMAC0 of the nonce: it starts the counter and enters the tag.
  SecretBytes<kBlock> n;
};

bool CreateKeyAndInitializationVector(int cipher, const char* password, const unsigned char* salt,
                                      KeyAndNonce* secret) {
  SecretBytes<kKeySize + kNonceSize> derived;
  if (!Pbkdf2Sha256(password, salt, kSaltSize, kIterations, derived.data, derived.size)) {
    return false;
  }
  std::memcpy(secret->key.data, derived.data, kKeySize);
  std::memcpy(secret->nonce.data, derived.data + kKeySize, kNonceSize);
  return Omac(cipher, secret->key.data, 0, secret->nonce.data, kNonceSize, secret->n.data);
}

// count bytes from the system's random source, or false at once. The
// kernel's call first; where it is missing or refused, the device with a
// bounded read. Never a generator of the process's own (LibTomCrypt's falls
// back to clock jitter, which can spin for ever and is no source at all).
bool SystemRandom(unsigned char* out, size_t count) {
  size_t got = 0;
  while (got < count) {
    const ssize_t n = getrandom(out + got, count - got, GRND_NONBLOCK);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
      break;
    } else {
      return false;  // not seeded yet (EAGAIN) or broken: no salt now
    }
  }
  if (got == count) return true;
  // Only the kernel's random device will do: a file mounted over the path
  // would give every blob the same salt, key and nonce, and a FIFO would
  // block the open or the read for ever. The entropy count is a question
  // only the random driver answers.
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  int entropy = 0;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || ioctl(fd, RNDGETENTCNT, &entropy) != 0) {
    close(fd);
    return false;
  }
  for (int reads = 0; got < count && reads < 64; ++reads) {
    const ssize_t n = read(fd, out + got, count - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (!(n < 0 && errno == EINTR)) {
      break;
    }
  }
  close(fd);
  return got == count;
}

// A fresh salt: 16 bytes of the system's random source, hashed. Fewer bytes
// than asked for would let salts, and with them key and nonce, repeat.
bool MakeSalt(unsigned char* salt) {
  SecretBytes<kSaltSize> random;
  if (!SystemRandom(random.data, random.size)) return false;
  Wiped<hash_state> state;
  unsigned char digest[32];
  if (sha256_init(state.get()) != CRYPT_OK ||
      sha256_process(state.get(), random.data, random.size) != CRYPT_OK ||
      sha256_done(state.get(), digest) != CRYPT_OK) {
    return false;
  }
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
  const size_t text_len = static_cast<size_t>(blob_len - kHeaderSize);

  KeyAndNonce secret;
  return MakeSalt(salt) && CreateKeyAndInitializationVector(cipher, password, salt, &secret) &&
         EaxCounter(cipher, secret.key.data, secret.n.data, text, text, text_len) &&
         EaxTag(cipher, secret.key.data, secret.n.data, text, text_len, tag);
}

namespace {

// Everything Decode needs before it decrypts: the arguments, the cipher and
// the blob's key and nonce.
bool PrepareDecode(const unsigned char* data, int len, const char* password, int* cipher,
                   KeyAndNonce* secret) {
  if (len <= AESCodec::kHeaderSize || !data || !password) return false;
  *cipher = Aes();
  return *cipher != -1 && CreateKeyAndInitializationVector(*cipher, password, data, secret);
}

bool DecryptAndVerify(const unsigned char* data, int len, int cipher, const KeyAndNonce& secret,
                      unsigned char* plain) {
  const size_t plain_len = static_cast<size_t>(len - AESCodec::kHeaderSize);
  const unsigned char* const ciphertext = data + AESCodec::kHeaderSize;
  // The tag is checked before anything is decrypted, so a changed blob
  // never has its plaintext in memory at all.
  unsigned char tag[kTagSize];
  const bool computed = EaxTag(cipher, secret.key.data, secret.n.data, ciphertext, plain_len, tag);
  const int result = computed ? CRYPT_OK : CRYPT_ERROR;
  const int verified = computed && mem_neq(tag, data + kSaltSize, kTagSize) == 0 ? 1 : 0;
  if (verified && EaxCounter(cipher, secret.key.data, secret.n.data, ciphertext, plain, plain_len)) {
    return true;
  }
  // The bytes of a blob that failed authentication are not printed: with
  // only the tag changed they would be the true plaintext.
  std::printf(
      "eax_decrypt_verify_memory failed. plaintext = (%d bytes withheld), result = %d, "
      "tag = %d\n",
      static_cast<int>(plain_len), result, verified);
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
