// Test support: the outside witness of this process's privileges
// (probe_privilege_witness.exe), and raw token calls that set a privilege
// behind the library's back.
#pragma once
#include <windows.h>
#include <stdlib.h>
#include <string>
#include "process_runner.h"

namespace testing_support {

const int kNotHeld = -1;
const int kWitnessFailed = -2;

// The attributes of the privilege in this process's token as another
// process sees them: kNotHeld when the token lacks it.
inline int WitnessedAttributes(const wchar_t* name) {
    std::string output;
    std::wstring arguments = std::to_wstring(GetCurrentProcessId()) + L" " + name;
    if (RunProgram(L"probe_privilege_witness.exe", arguments, output) != 0) return kWitnessFailed;
    size_t space = output.find(' ');
    if (space == std::string::npos) return kWitnessFailed;
    if (output[space + 1] == '-') return kNotHeld;
    return atoi(output.c_str() + space + 1);
}

// Sets the privilege's attributes on a token (the process's when null)
// without the library.
inline bool SetRawAttributes(const wchar_t* name, DWORD attributes, HANDLE token = nullptr) {
    HANDLE own = nullptr;
    if (!token) {
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &own)) return false;
        token = own;
    }
    TOKEN_PRIVILEGES wanted = {1, {{{0, 0}, attributes}}};
    bool done = LookupPrivilegeValueW(nullptr, name, &wanted.Privileges[0].Luid) &&
                AdjustTokenPrivileges(token, FALSE, &wanted, 0, nullptr, nullptr) && GetLastError() == ERROR_SUCCESS;
    if (own) CloseHandle(own);
    return done;
}

// The privilege's attributes in a token read in this process.
inline int RawAttributes(HANDLE token, const wchar_t* name) {
    DWORD size = 0;
    GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
    std::string buffer(size, '\0');
    LUID luid = {};
    if (!size || !GetTokenInformation(token, TokenPrivileges, &buffer[0], size, &size) ||
        !LookupPrivilegeValueW(nullptr, name, &luid))
        return kWitnessFailed;
    const TOKEN_PRIVILEGES* held = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
    for (DWORD i = 0; i < held->PrivilegeCount; ++i)
        if (held->Privileges[i].Luid.LowPart == luid.LowPart && held->Privileges[i].Luid.HighPart == luid.HighPart)
            return (int)held->Privileges[i].Attributes;
    return kNotHeld;
}

} // namespace testing_support
