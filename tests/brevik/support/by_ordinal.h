// Test support: a library function reached through its ordinal alone, as a
// host that binds by ordinal reaches it. Members take the object first on
// this platform.
#pragma once
#include <windows.h>

namespace testing_support {

template <class F> F ByOrdinal(WORD ordinal) {
    return reinterpret_cast<F>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"brevik.dll"), MAKEINTRESOURCEA(ordinal))));
}

} // namespace testing_support
