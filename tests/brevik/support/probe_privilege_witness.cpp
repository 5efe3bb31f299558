// The outside witness of a process's privileges: opens the token of the
// process whose id is the first argument (query rights only) and prints
// "<name> <attributes>" for each further argument, or "<name> -" when the
// token does not hold it. Exit code 1 when the token cannot be opened.
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <vector>

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc < 2) return 1;
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, (DWORD)wcstoul(argv[1], nullptr, 10));
    HANDLE token = nullptr;
    if (!process || !OpenProcessToken(process, TOKEN_QUERY, &token)) return 1;
    DWORD size = 0;
    GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (!GetTokenInformation(token, TokenPrivileges, buffer.data(), size, &size)) return 1;
    const TOKEN_PRIVILEGES* held = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
    for (int i = 2; i < argc; ++i) {
        LUID luid = {};
        long attributes = -1;
        if (LookupPrivilegeValueW(nullptr, argv[i], &luid))
            for (DWORD j = 0; j < held->PrivilegeCount; ++j)
                if (held->Privileges[j].Luid.LowPart == luid.LowPart && held->Privileges[j].Luid.HighPart == luid.HighPart)
                    attributes = (long)held->Privileges[j].Attributes;
        if (attributes < 0)
            printf("%ls -\n", argv[i]);
        else
            printf("%ls %ld\n", argv[i], attributes);
    }
    CloseHandle(token);
    CloseHandle(process);
    return 0;
}
