// The test program defines LibTomCrypt's rng_get_bytes itself, so the codec
// linked into it calls this one; without a script it passes the call on to
// the library's own.
#include "random_source.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

namespace {

const std::vector<unsigned char>* g_script = nullptr;
size_t g_position = 0;

using RngGetBytes = unsigned long (*)(unsigned char*, unsigned long, void (*)(void));

}  // namespace

extern "C" unsigned long rng_get_bytes(unsigned char* out, unsigned long outlen,
                                       void (*callback)(void)) {
  if (!g_script) {
    static const auto real = reinterpret_cast<RngGetBytes>(dlsym(RTLD_NEXT, "rng_get_bytes"));
    return real ? real(out, outlen, callback) : 0;
  }
  const size_t count = std::min<size_t>(outlen, g_script->size() - g_position);
  std::memcpy(out, g_script->data() + g_position, count);
  g_position += count;
  return count;
}

namespace fennick::test {

ScriptedRandom::ScriptedRandom(std::vector<unsigned char> script) {
  g_script = new std::vector<unsigned char>(std::move(script));
  g_position = 0;
}

ScriptedRandom::~ScriptedRandom() {
  delete g_script;
  g_script = nullptr;
}

}  // namespace fennick::test
