// What the module leaves in freed memory: the program replaces free(), so
// every block that the module, LibTomCrypt or the stand-in browser gives
// back while a message is handled is copied aside before it goes. After the
// message the copies are searched for the plaintext, the key (as bytes and
// as the words of an AES key schedule), the nonce and the derived bytes.
#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>
#include <sys/mman.h>
#include <tomcrypt.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pepper/browser/module_host.h"
#include "pepper/browser/var_store.h"

extern "C" void __libc_free(void*);

namespace {

// Freed blocks, copied into memory that malloc never hands out.
struct FreedCopies {
  static constexpr size_t kSize = 256u << 20;
  unsigned char* arena = nullptr;
  size_t used = 0;
  bool recording = false;
  bool overflowed = false;
};
FreedCopies g_freed;

}  // namespace

extern "C" void free(void* block) {
  if (block && g_freed.recording) {
    const size_t size = malloc_usable_size(block);
    if (g_freed.used + size <= FreedCopies::kSize) {
      std::memcpy(g_freed.arena + g_freed.used, block, size);
      g_freed.used += size;
    } else {
      g_freed.overflowed = true;
    }
  }
  __libc_free(block);
}

namespace {

using pepper::browser::ModuleHost;
using pepper::browser::ScopedVar;
using pepper::browser::VarStore;
using Bytes = std::vector<unsigned char>;

const char kPassword[] = "zztn* itephm = hbrlkm_fsmo<pzvl*>(sarlgq_yihi + 7";
const std::string kPlain = "a plaintext of forty characters, unique!";

ScopedVar Text(const std::string& text) { return ScopedVar(VarStore::Get().MakeString(text)); }

class Session {
 public:
  Session() {
    if (!g_freed.arena) {
      void* arena = mmap(nullptr, FreedCopies::kSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (arena != MAP_FAILED) g_freed.arena = static_cast<unsigned char*>(arena);
    }
    std::string error;
    host_ = ModuleHost::Load(
        FENNICK_MODULE_PATH,
        [this](const PP_Var& reply) { reply_ = ScopedVar::Retain(reply); }, &error);
    EXPECT_TRUE(host_) << error;
  }

  // Delivers one message with its free()s recorded; returns newvalue and result.
  std::pair<std::string, std::string> Send(const char* cmd, const std::string& value) {
    VarStore& store = VarStore::Get();
    ScopedVar payload(store.MakeDictionary());
    store.Set(payload.get(), "newvalue", Text(value).get());
    ScopedVar message(store.MakeDictionary());
    store.Set(message.get(), "cmd", Text(cmd).get());
    store.Set(message.get(), "payload", payload.get());
    g_freed.used = 0;
    g_freed.overflowed = false;
    g_freed.recording = true;
    host_->HandleMessage(message.get());
    g_freed.recording = false;
    ScopedVar reply = std::move(reply_);
    ScopedVar reply_payload(store.Lookup(reply.get(), "payload"));
    ScopedVar new_value(store.Lookup(reply_payload.get(), "newvalue"));
    ScopedVar result(store.Lookup(reply.get(), "result"));
    const std::string* text = store.StringOf(new_value.get());
    const std::string* answer = store.StringOf(result.get());
    std::pair<std::string, std::string> got(text ? *text : "<none>", answer ? *answer : "<none>");
    return got;
  }

 private:
  std::unique_ptr<ModuleHost> host_;
  ScopedVar reply_;
};

bool Freed(const Bytes& secret) {
  return memmem(g_freed.arena, g_freed.used, secret.data(), secret.size()) != nullptr;
}

// The key as LibTomCrypt's AES key schedule holds it: big-endian words
// stored in the machine's order.
Bytes AsScheduleWords(const Bytes& key) {
  Bytes words(key.size());
  for (size_t i = 0; i + 4 <= key.size(); i += 4) {
    for (int j = 0; j < 4; ++j) words[i + j] = key[i + 3 - j];
  }
  return words;
}

Bytes FromBase64(const std::string& text) {
  Bytes out(text.size());
  unsigned long len = out.size();
  std::string compact;
  for (char c : text) {
    if (c != '\r' && c != '\n') compact.push_back(c);
  }
  if (base64_decode(reinterpret_cast<const unsigned char*>(compact.data()), compact.size(),
                    out.data(), &len) != CRYPT_OK) {
    return {};
  }
  out.resize(len);
  return out;
}

std::string ToBase64(const Bytes& blob) {
  std::string out(blob.size() * 2 + 8, '\0');
  unsigned long len = out.size();
  base64_encode(blob.data(), blob.size(), reinterpret_cast<unsigned char*>(out.data()), &len);
  out.resize(len);
  return out;
}

struct Derived {
  Bytes key, nonce, both;
};

Derived Derive(const Bytes& salt) {
  register_hash(&sha256_desc);
  Derived d;
  d.both.resize(48);
  unsigned long len = 48;
  pkcs_5_alg2(reinterpret_cast<const unsigned char*>(kPassword), sizeof kPassword - 1, salt.data(),
              16, 1000, find_hash("sha256"), d.both.data(), &len);
  d.key.assign(d.both.begin(), d.both.begin() + 32);
  d.nonce.assign(d.both.begin() + 32, d.both.end());
  return d;
}

// A blob made here, the module's way, of any plaintext bytes.
Bytes MakeBlob(const Bytes& plain) {
  register_cipher(&aes_desc);
  Bytes salt(16, 0x5a);
  const Derived d = Derive(salt);
  Bytes blob(32 + plain.size());
  std::copy(salt.begin(), salt.end(), blob.begin());
  unsigned long tag_len = 16;
  eax_encrypt_authenticate_memory(find_cipher("aes"), d.key.data(), 32, d.nonce.data(), 16,
                                  nullptr, 0, plain.data(), plain.size(), blob.data() + 32,
                                  blob.data() + 16, &tag_len);
  return blob;
}

void ExpectNothingSecretFreed(const Derived& d, const std::string& what) {
  ASSERT_FALSE(g_freed.overflowed);
  ASSERT_GT(g_freed.used, 0u) << "the free() hook saw nothing: it is not in use";
  const Bytes plain(kPlain.begin(), kPlain.end());
  EXPECT_FALSE(Freed(plain)) << what << ": a freed block held the plaintext";
  EXPECT_FALSE(Freed(d.key)) << what << ": a freed block held the key";
  EXPECT_FALSE(Freed(AsScheduleWords(d.key))) << what << ": a freed block held a key schedule";
  EXPECT_FALSE(Freed(Bytes(d.key.begin(), d.key.begin() + 16))) << what << ": half the key";
  EXPECT_FALSE(Freed(d.nonce)) << what << ": a freed block held the nonce";
}

TEST(Wipe, NoFreedBlockHoldsPlaintextKeyOrNonce) {
  Session session;
  const auto encrypted = session.Send("encrypt", kPlain);
  ASSERT_EQ(encrypted.second, "success");
  const Bytes blob = FromBase64(encrypted.first);
  ASSERT_EQ(blob.size(), kPlain.size() + 33);
  ExpectNothingSecretFreed(Derive(Bytes(blob.begin(), blob.begin() + 16)), "encrypt");

  const auto decrypted = session.Send("decrypt", encrypted.first);
  ASSERT_EQ(decrypted, std::make_pair(kPlain, std::string("success")));
  // The reply is the plaintext: the page was meant to get that one, and
  // the copies taken above are the test's own.
  ExpectNothingSecretFreed(Derive(Bytes(blob.begin(), blob.begin() + 16)), "decrypt");
}

TEST(Wipe, RefusedPlaintextIsWipedToo) {
  // Decrypted bytes that are not UTF-8: the browser refuses the string and
  // the module answers "fail"; neither side's copy may keep them.
  Bytes plain(kPlain.begin(), kPlain.end());
  plain.push_back(0xff);
  plain.push_back(0);
  const Bytes blob = MakeBlob(plain);
  Session session;
  const auto answer = session.Send("decrypt", ToBase64(blob));
  EXPECT_EQ(answer.second, "fail");
  ExpectNothingSecretFreed(Derive(Bytes(blob.begin(), blob.begin() + 16)), "refused decrypt");
}

}  // namespace
