// Byte patterns shared by the codec tests.
#ifndef FENNICK_TESTS_TEST_BYTES_H_
#define FENNICK_TESTS_TEST_BYTES_H_

#include <vector>

namespace fennick::test {

// The bytes 0, 1, 2, ...: the reference texts and blobs were made from them.
inline std::vector<unsigned char> Counting(int n) {
  std::vector<unsigned char> bytes(n);
  for (int i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i);
  return bytes;
}

}  // namespace fennick::test

#endif
