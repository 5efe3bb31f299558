// The silo that this installation of the shared components belongs to, and
// the registry root below HKEY_LOCAL_MACHINE where the silo's configuration
// lives. A library that finds no silo is not isolated: GetSilo and
// GetRegistryRoot then answer NULL.
#pragma once
#include "dvBase.h"

namespace dvLib {

class CIsolation {
public:
    // "{8-4-4-4-12}" with hexadecimal digits, 38 characters.
    static BOOL IsGuidString(const wchar_t* text);
    // One value (key given) or the whole section as a double-NUL list (key
    // NULL) of an ini file in UTF-16LE with its mark, or in ANSI.
    static DWORD ReadIniString(const wchar_t* section, const wchar_t* key, const wchar_t* defaultValue,
                               wchar_t* buffer, DWORD bufferChars, const wchar_t* iniPath);
    // Win32 codes: the silo of the isolate.ini beside the module or above it.
    static DWORD ReadSiloFromIni(HMODULE module, wchar_t* buffer, DWORD bufferChars);
    static DWORD ReadSiloFromIni(wchar_t* buffer, DWORD bufferChars);
    // silo NULL: take it from isolate.ini.
    static BOOL Init(const wchar_t* silo);
    static const wchar_t* GetSilo();
    static const wchar_t* GetRegistryRoot();
    static const wchar_t* GetLocalSiloDataPath();
    static const wchar_t* GetCommonSiloDataPath();
    // Replaces the hive part of the registry root, once per process.
    static BOOL SetRegistryHive(const wchar_t* hive);

    // Win32 code; the hive named by isolate.ini or the default one.
    static DWORD GetRegistryHive(HMODULE module, wchar_t* buffer, DWORD bufferChars);

private:
    CIsolation() = delete;
};

} // namespace dvLib
