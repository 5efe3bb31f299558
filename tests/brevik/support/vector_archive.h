// Test support: an archive kind of the tests' own over a byte vector, with
// the raw operations every kind supplies, a record of the positions asked
// for, and a budget after which raw writes fail.
#pragma once
#include <string.h>
#include <string>
#include <vector>
#include "dvArchive.h"

namespace testing_support {

class VectorArchive : public dvLib::CArchive {
public:
    explicit VectorArchive(LONG mode, std::vector<BYTE> bytes = {}) : CArchive(mode), data(std::move(bytes)) {}

    bool ReadBytes(void* buffer, DWORD count) override {
        ++reads;
        if (data.size() - position < count) {
            // As a file does: what there is arrives before the read fails.
            if (partialReads) memcpy(buffer, data.data() + position, data.size() - position);
            return false;
        }
        memcpy(buffer, data.data() + position, count);
        position += count;
        return true;
    }
    bool WriteBytes(const void* bytes, DWORD count) override {
        ++writes;
        if (count > writeBudget) return false;
        writeBudget -= count;
        if (data.size() < position + count) data.resize(position + count);
        memcpy(data.data() + position, bytes, count);
        position += count;
        return true;
    }
    bool GetPosition(ULONGLONG* where) override {
        *where = position;
        return true;
    }
    // Any position up to the end of the bytes, as the library's kinds allow.
    bool SetPosition(ULONGLONG where) override {
        seeks.push_back(where);
        if (where > data.size()) return false;
        position = where;
        return true;
    }
    using CArchive::SetStartPosition;

    std::vector<BYTE> data;
    ULONGLONG position = 0;
    ULONGLONG writeBudget = ~0ULL;
    bool partialReads = false;
    std::vector<ULONGLONG> seeks;
    int reads = 0;
    int writes = 0;
};

// "0A 01" and "0A01" both give {0x0A, 0x01}.
inline std::vector<BYTE> Hex(const char* text) {
    std::vector<BYTE> out;
    int half = -1;
    for (const char* p = text; *p; ++p) {
        int v;
        if (*p >= '0' && *p <= '9') v = *p - '0';
        else if (*p >= 'A' && *p <= 'F') v = *p - 'A' + 10;
        else if (*p >= 'a' && *p <= 'f') v = *p - 'a' + 10;
        else continue;
        if (half < 0) {
            half = v;
        } else {
            out.push_back((BYTE)(half * 16 + v));
            half = -1;
        }
    }
    return out;
}

// The same bytes as a string: "06 01000000" as the item tables write them.
inline std::string HexBytes(const char* text) {
    const std::vector<BYTE> bytes = Hex(text);
    return std::string(bytes.begin(), bytes.end());
}

} // namespace testing_support
