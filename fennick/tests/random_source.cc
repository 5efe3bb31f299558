// The test program defines the C library's getrandom itself, so the codec
// linked into it calls this one; without a script it passes the call on to
// the library's own.
#include "random_source.h"

#include <dlfcn.h>
#include <sys/random.h>

#include <algorithm>
#include <cstring>

namespace {

const std::vector<unsigned char>* g_script = nullptr;
size_t g_position = 0;

using GetRandom = ssize_t (*)(void*, size_t, unsigned int);

}  // namespace

extern "C" ssize_t getrandom(void* out, size_t outlen, unsigned int flags) {
  if (!g_script) {
    static const auto real = reinterpret_cast<GetRandom>(dlsym(RTLD_NEXT, "getrandom"));
    return real ? real(out, outlen, flags) : -1;
  }
  const size_t count = std::min<size_t>(outlen, g_script->size() - g_position);
  std::memcpy(out, g_script->data() + g_position, count);
  g_position += count;
  return static_cast<ssize_t>(count);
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
