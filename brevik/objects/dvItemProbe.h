// A look at the next item of an archive before its bytes are read into a
// buffer that already holds a value.
#pragma once
#include "dvArchive.h"

namespace dvLib {

// Whether the next item is a variable-length item of the tag whose bytes
// are all in the archive; its length in *length. Nothing is consumed. An
// item that passes can be read straight into a buffer holding a value: only
// a store that fails to give bytes it holds can then stop the read half-way.
inline bool NextItemIsWhole(CArchive& archive, BYTE tag, DWORD* length) {
    DWORD found = 0, size = 0;
    ULONGLONG start = 0;
    if (!archive.PeekItem(false, &found, &size, nullptr) || found != tag || !archive.GetPosition(&start))
        return false;
    const bool there = archive.SetPosition(start + 5 + size);
    if (!archive.SetPosition(start) || !there) return false;
    *length = size;
    return true;
}

} // namespace dvLib
