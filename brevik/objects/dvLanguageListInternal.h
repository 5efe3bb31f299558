// The language lists handed to callers: a new index value collection of
// unsigned 16-bit ids.
#pragma once
#include "dvIndexValueCollection.h"
#include <vector>

namespace dvLib {

// Null when the list can't be made or an id can't be added; the caller owns
// the reference.
IIndexValueCollection* NewLanguageList(const std::vector<LANGID>& languages);

} // namespace dvLib
