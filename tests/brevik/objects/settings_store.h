// Test support for the stand-in settings module (tests/fixtures/
// settings_standin.h): its path, the "%DVROOTX64%" folder that holds it, and
// this process's store, seeded and witnessed with reg.exe and removed when
// the test is done.
#pragma once
#include "../../fixtures/settings_standin.h"
#include "dvPathExpansion.h"
#include "process_runner.h"
#include "registry_witness.h"
#include <string>

namespace settings_store {

// The folder that holds dvSet.dll, without a trailing backslash.
inline std::wstring StandInFolder() { return testing_support::TestFolder() + settings_standin::kFolder; }
inline std::wstring StandInPath() { return StandInFolder() + L"\\dvSet.dll"; }

// A path-expansion callback that names the stand-in's folder as
// "%DVROOTX64%" and knows no other token.
inline BOOL RootIsStandInFolder(const wchar_t* name, CStringW& value) {
    if (::wcscmp(name, L"dvrootx64") != 0) return FALSE;
    value = StandInFolder().c_str();
    return TRUE;
}

// One that names the test folder, which holds no dvSet.dll, as
// "%DVROOTX64%": a settings module not installed (yet).
inline BOOL RootHasNoModule(const wchar_t* name, CStringW& value) {
    if (::wcscmp(name, L"dvrootx64") != 0) return FALSE;
    value = testing_support::TestFolder().c_str();
    return TRUE;
}

// This process's store below HKEY_CURRENT_USER, and the same as reg.exe and
// .reg files name it.
inline std::wstring StoreKey() {
    return std::wstring(settings_standin::kStoreRoot) + L"\\" + std::to_wstring(::GetCurrentProcessId());
}
inline std::wstring StoreRegKey(const std::wstring& subkey = L"") {
    return L"HKCU\\" + StoreKey() + (subkey.empty() ? L"" : L"\\" + subkey);
}
inline std::wstring StoreSection(const std::wstring& subkey = L"") {
    return L"[HKEY_CURRENT_USER\\" + StoreKey() + (subkey.empty() ? L"" : L"\\" + subkey) + L"]";
}

// This process's store, empty while the object lives and removed with it.
class Store {
public:
    Store() { Remove(); }
    ~Store() { Remove(); }
    // The body of a .reg file; StoreSection names the sections.
    static DWORD Seed(const std::wstring& body) { return brevik_test::RegImport(body); }
    // The common root goes too once no other process's store is below it.
    static void Remove() {
        ::RegDeleteTreeW(HKEY_CURRENT_USER, StoreKey().c_str());
        ::RegDeleteKeyW(HKEY_CURRENT_USER, settings_standin::kStoreRoot);
    }
};

} // namespace settings_store
