// The two transforms of the message handler: a text to Base64 text of its
// encrypted blob, and back. Every copy of the module uses the same password,
// so any copy decrypts what another encrypted.
#ifndef FENNICK_HELPER_FUNCTIONS_H_
#define FENNICK_HELPER_FUNCTIONS_H_

#include <optional>
#include <string>
#include <string_view>

// The whole text, NULs included, is encrypted with one terminating NUL.
// Empty only on failure.
std::optional<std::string> Encrypt(std::string_view text);

// The text a blob holds, without its terminating NUL. Empty when the text is
// not Base64 of a blob of more than 32 bytes, the blob fails authentication
// or its last plaintext byte is not a NUL.
// An encrypted empty text gives back an empty string, not an empty optional.
std::optional<std::string> Decrypt(std::string_view text);

#endif
