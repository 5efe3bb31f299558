// Test support: a dictionary shaped like an error report's, keys 0 to 33
// holding in turn a DWORD, a ULONGLONG, a bool, a GUID, a SYSTEMTIME and a
// wide string object ("text <key>"), as tests and probes fill it alike
// (check_object_values.py knows the same values).
#pragma once
#include <string>
#include "dvKeyValueCollection.h"
#include "dvStringImpl.h"

namespace testing_support {

inline bool FillDiagnostics(dvLib::IKeyValueCollection* d) {
    const GUID guid = {0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
    const SYSTEMTIME time = {2024, 2, 0, 4, 13, 45, 30, 123};
    bool filled = true;
    for (ULONGLONG key = 0; key < 34; ++key) {
        switch (key % 6) {
        case 0: filled = d->SetUInt32(key, 0xFFFFFF00u + (DWORD)key) && filled; break;
        case 1: filled = d->SetUInt64(key, 0x1234567890ULL * key) && filled; break;
        case 2: filled = d->SetBool(key, key % 4 == 0) && filled; break;
        case 3: filled = d->SetGuid(key, &guid) && filled; break;
        case 4: filled = d->SetTime(key, &time) && filled; break;
        default: {
            dvLib::CObjectPtr<dvLib::CStringImpl> text(
                dvLib::CStringImpl::CreateW((L"text " + std::to_wstring(key)).c_str()));
            filled = text && d->SetObjectPtr(key, static_cast<dvLib::IString*>(text.Get())) && filled;
        }
        }
    }
    return filled;
}

} // namespace testing_support
