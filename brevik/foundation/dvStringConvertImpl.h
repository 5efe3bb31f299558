// Helpers of the string functions that white-box tests reach directly.
#pragma once
#include <windows.h>

namespace dvLib {
namespace detail {

// Length of text[0..length) without its trailing backslashes, walking the
// text as characters of the code page: the trail byte of a double-byte
// character is never taken for a backslash.
int LengthWithoutTrailingBackslashesA(const char* text, int length, UINT codePage);

} // namespace detail
} // namespace dvLib
