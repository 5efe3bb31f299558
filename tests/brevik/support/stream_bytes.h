// Test support: the bytes a memory buffer or a memory stream holds, as a
// string, for tests and for probes (which have no test framework).
#pragma once
#include <string>
#include "dvStreamImpl.h"

namespace testing_support {

inline std::string Bytes(const dvLib::CMemory& memory) {
    return std::string(reinterpret_cast<const char*>(memory.GetData()), (size_t)memory.GetSize());
}

inline std::string Bytes(dvLib::CMemoryStreamImpl* stream) { return Bytes(stream->GetMemory()); }

} // namespace testing_support
