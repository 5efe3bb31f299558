// Test support for the store client: a variant of the stand-in store module
// placed where the client looks for it, the system folder of the test prefix,
// and the module's call log while it is loaded. Every program that places a
// module holds ctest's lock on that file (see CMakeLists.txt) and removes it.
#pragma once
#include "../../fixtures/store_module.h"
#include "process_runner.h"
#include <string>

namespace store_support {

const wchar_t kStoreModule[] = L"TalStore.dll";

inline std::wstring SystemModulePath() {
    wchar_t folder[MAX_PATH] = L"";
    GetSystemDirectoryW(folder, MAX_PATH);
    return std::wstring(folder) + L"\\" + kStoreModule;
}

// variant: "talstore_full" or "talstore_noN". Fails while the module placed
// before is still loaded.
inline bool PlaceStoreModule(const std::wstring& variant) {
    return CopyFileW((testing_support::TestFolder() + variant + L".dll").c_str(), SystemModulePath().c_str(), FALSE) !=
           FALSE;
}

inline void RemoveStoreModule() { DeleteFileW(SystemModulePath().c_str()); }

inline bool StoreModuleLoaded() { return GetModuleHandleW(kStoreModule) != nullptr; }

// The loaded module's log, or null while it is not loaded.
inline StoreCallLog* StoreLog() {
    HMODULE module = GetModuleHandleW(kStoreModule);
    if (!module) return nullptr;
    auto get = reinterpret_cast<PFN_STORE_CALL_LOG>(reinterpret_cast<void*>(GetProcAddress(module, "StoreCallLog")));
    return get ? get() : nullptr;
}

} // namespace store_support
