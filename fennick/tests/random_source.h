// Stands in for the system random source of the codec under test: while a
// ScriptedRandom lives, random bytes come from its script, and a request
// beyond the script's end gets fewer bytes than it asked for.
#ifndef FENNICK_TESTS_RANDOM_SOURCE_H_
#define FENNICK_TESTS_RANDOM_SOURCE_H_

#include <vector>

namespace fennick::test {

class ScriptedRandom {
 public:
  explicit ScriptedRandom(std::vector<unsigned char> script);
  ~ScriptedRandom();
  ScriptedRandom(const ScriptedRandom&) = delete;
  ScriptedRandom& operator=(const ScriptedRandom&) = delete;
};

}  // namespace fennick::test

#endif
