// Test support: the failures that tests raise on purpose, each through the
// road a real one takes (an access violation the compiler cannot drop, an
// invalid parameter in the runtime that reports it, a pure virtual call in
// one of the library's own classes), and the runtimes' exports they use.
#pragma once
#include <windows.h>
#include <stdlib.h>
#include "dvSync.h"

namespace testing_support {

template <class F> F Export(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The runtimes the installers register with: msvcrt.dll for the new handler,
// ucrtbase.dll for invalid parameters and pure calls (this Wine's msvcrt.dll
// lacks their setters).
inline HMODULE Ucrt() {
    static HMODULE module = LoadLibraryW(L"ucrtbase.dll");
    return module;
}
inline HMODULE Msvcrt() { return GetModuleHandleW(L"msvcrt.dll"); }

// A write that the compiler cannot drop.
inline void CrashWithAccessViolation() {
    volatile int* volatile p = nullptr;
    *p = 1;
}

// strcpy_s into no buffer, in the runtime that calls the invalid-parameter
// handler (msvcrt's returns 22 without a word).
inline void CallWithInvalidParameter() {
    char* volatile nowhere = nullptr;
    Export<errno_t (*)(char*, size_t, const char*)>(Ucrt(), "strcpy_s")(nowhere, 1, "x");
}

// A pure virtual call in one of the library's own classes: an object that
// only the library's constructor of an abstract class (CSyncObject, ordinal
// 3926) has made. GCC code of the host's own would jump to address 0.
inline void CallPureVirtualOfTheLibrary() {
    auto construct = Export<void (*)(void*)>(GetModuleHandleW(L"brevik.dll"), MAKEINTRESOURCEA(3926));
    alignas(dvLib::CSyncObject) unsigned char raw[sizeof(dvLib::CSyncObject)];
    construct(raw);
    dvLib::CSyncObject* volatile object = reinterpret_cast<dvLib::CSyncObject*>(raw);
    object->Unlock();
}

} // namespace testing_support
