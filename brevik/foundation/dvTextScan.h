// The search for a text's first NUL, which decides how much of a string is
// saved and how much of a loaded item is text. The ways of searching are
// visible to the white-box tests so that each can be checked on its own.
#pragma once
#include <stddef.h>

namespace dvLib {
namespace detail {

// The index of the first NUL among count characters, or count when there
// is none.
// Sixteen bytes a vector; any processor of the platform.
size_t FindNulBy16(const char* text, size_t count);
size_t FindNulBy16(const wchar_t* text, size_t count);
// Thirty-two bytes a vector, only where FindNulHasBy32 says the processor
// and the system have them.
size_t FindNulBy32(const char* text, size_t count);
size_t FindNulBy32(const wchar_t* text, size_t count);
bool FindNulHasBy32();
// What the library uses: the wider vectors for long texts where they are
// there.
size_t FindNul(const char* text, size_t count);
size_t FindNul(const wchar_t* text, size_t count);

} // namespace detail
} // namespace dvLib
