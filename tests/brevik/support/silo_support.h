// Test support: a silo of this test process's own. Isolation is set once per
// process, so each process gets a fresh silo (a new GUID) and every test
// removes the silo's registry trees, in both views, before and after it.
// Installers' writes go through reg.exe (registry_witness.h) with the
// sections and key names below.
#pragma once
#include "dvIsolation.h"
#include "registry_witness.h"
#include <objbase.h>
#include <string>

namespace silo_support {

// "{...}" in upper case, made on first use.
inline const std::wstring& ProcessSilo() {
    static const std::wstring silo = [] {
        GUID guid;
        wchar_t text[40] = L"";
        if (CoCreateGuid(&guid) == S_OK) StringFromGUID2(guid, text, 40);
        return std::wstring(text);
    }();
    return silo;
}

const wchar_t kHive[] = L"Software\\Talvane\\Isolation";

// Below HKEY_LOCAL_MACHINE.
inline std::wstring RootKey(const std::wstring& silo = ProcessSilo()) { return std::wstring(kHive) + L"\\" + silo; }
// As reg.exe names a key of the silo, and as a .reg file heads its section.
inline std::wstring RegKey(const std::wstring& subkey, const std::wstring& silo = ProcessSilo()) {
    return L"HKLM\\" + RootKey(silo) + (subkey.empty() ? L"" : L"\\" + subkey);
}
inline std::wstring Section(const std::wstring& subkey, const std::wstring& silo = ProcessSilo()) {
    return L"[HKEY_LOCAL_MACHINE\\" + RootKey(silo) + (subkey.empty() ? L"" : L"\\" + subkey) + L"]\r\n";
}

inline void DeleteSiloTrees(const std::wstring& silo = ProcessSilo()) {
    for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
        HKEY hive = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kHive, 0, KEY_ALL_ACCESS | view, &hive) != ERROR_SUCCESS) continue;
        RegDeleteTreeW(hive, silo.c_str());
        RegDeleteKeyExW(hive, silo.c_str(), view, 0);
        RegCloseKey(hive);
    }
}

// The process isolated in its silo while the object lives; the silo's keys
// are gone before and after.
class Isolated {
public:
    Isolated()
        : m_ok(ProcessSilo().size() == 38 && dvLib::CIsolation::Init(ProcessSilo().c_str()) &&
               dvLib::CIsolation::GetSilo() == ProcessSilo()) {
        DeleteSiloTrees();
    }
    ~Isolated() { DeleteSiloTrees(); }
    bool Ok() const { return m_ok; }

private:
    Isolated(const Isolated&) = delete;
    Isolated& operator=(const Isolated&) = delete;
    bool m_ok;
};

} // namespace silo_support
