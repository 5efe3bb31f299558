// The two ways the library computes CRC-32, visible to the white-box tests
// so that each can be checked on its own. Both work on the running value:
// complemented at the start and at the end by the caller.
#pragma once
#include <windows.h>
#include <stddef.h>

namespace dvLib {
namespace detail {

// Slicing by eight bytes over tables; any length.
DWORD Crc32Tables(DWORD crc, const BYTE* data, size_t length);
// Folding with carry-less multiplication; length at least 64 and a multiple
// of 16, and only where Crc32HasFolding says the processor has it.
DWORD Crc32Folded(DWORD crc, const BYTE* data, size_t length);
bool Crc32HasFolding();
// What the exported functions use: folding for the bulk where it is there,
// tables for the rest.
DWORD Crc32Continue(DWORD crc, const BYTE* data, size_t length);

} // namespace detail
} // namespace dvLib
