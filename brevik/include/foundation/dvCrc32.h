// The CRC-32 of every checksum in the library: the reflected polynomial
// 0xEDB88320, initial value and final complement all ones ("123456789" gives
// 0xCBF43926). Over a buffer, or over a region of a file.
#pragma once
#include "dvBase.h"

namespace dvLib {

class CFile;

// One byte into a running value: crc = (crc >> 8) ^ table[(crc ^ value) & 0xFF].
// The new value is stored and returned; the caller supplies the initial value
// and the final complement.
DWORD Crc32Update(BYTE value, DWORD& crc);
// The whole CRC of a buffer; empty or null data gives 0.
DWORD Crc32(const void* data, DWORD length);
// The CRC of `length` bytes at `offset`, read in 8192-byte chunks. A region of
// length 0 gives 0; a read that fails (a region past the end, say) answers
// FALSE with a partial value in crc. The path form opens the file for shared
// reading and closes it again.
BOOL Crc32OfFile(CFile& file, ULONGLONG offset, ULONGLONG length, DWORD& crc);
BOOL Crc32OfFile(const wchar_t* path, ULONGLONG offset, ULONGLONG length, DWORD& crc);

} // namespace dvLib
