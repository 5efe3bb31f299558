// JSON lines to vars and back: what the page's script would hand the
// browser, and what the browser hands back to it. The library's SAX parser
// builds the vars directly, so a large text is moved into the var store, not
// copied through a document tree, and big objects cost no quadratic time.
#ifndef FENNICK_HOST_JSON_BRIDGE_H_
#define FENNICK_HOST_JSON_BRIDGE_H_

#include <string>
#include <string_view>

#include "pepper/browser/var_store.h"

namespace fennick::host {

// Deeper values are refused rather than walked.
constexpr int kMaxNesting = 256;
// A message of more values is refused: each one costs the var store far more
// than its few characters of JSON ("[]" is two bytes, an array var about a
// hundred), so the line limit alone would let one line take gigabytes.
constexpr size_t kMaxValues = size_t{1} << 20;

// One JSON value to a var. False with a reason in *error for text that is not
// JSON (a NUL anywhere included), is nested deeper than kMaxNesting or holds
// more than kMaxValues values.
bool JsonToVar(std::string_view text, pepper::browser::ScopedVar* var, std::string* error);

// Compact JSON of a var. Keys keep their order; undefined becomes null.
// Numbers are written as a page's script writes its numbers (64-bit floating
// point): an integral value below 10^21 as an integer, -0 as 0.
std::string VarToJson(const PP_Var& var);

}  // namespace fennick::host

#endif
