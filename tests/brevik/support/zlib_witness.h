// Test support: the independent CRC-32, zlib's crc32 from the zlib1.dll of
// the mingw-w64 zlib package, which the build copies beside the test
// programs.
#pragma once
#include <string>
#include "dvModule.h"
#include "process_runner.h"

namespace testing_support {

class ZlibWitness {
public:
    ZlibWitness() {
        if (m_module.Load((TestFolder() + L"zlib1.dll").c_str()))
            m_crc32 = reinterpret_cast<Crc32Function>(reinterpret_cast<void*>(m_module.GetProcAddress("crc32")));
    }
    bool IsLoaded() const { return m_crc32 != nullptr; }
    // zlib's own convention: a running CRC, 0 to start with.
    DWORD Continue(DWORD crc, const void* data, DWORD length) const {
        return m_crc32(crc, static_cast<const unsigned char*>(data), length);
    }
    DWORD Crc(const void* data, DWORD length) const { return Continue(0, data, length); }

private:
    typedef unsigned long (*Crc32Function)(unsigned long crc, const unsigned char* data, unsigned int length);
    dvLib::CModule m_module;
    Crc32Function m_crc32 = nullptr;
};

} // namespace testing_support
