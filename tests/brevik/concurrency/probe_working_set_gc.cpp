// Whether the working-set collector's factory makes a collector in this
// process, after the privilege it asks for before Vista was enabled
// ("enable") or disabled ("disable") behind the library's back. The tests
// run it renamed, as Windows XP. Prints "xp <0|1> privilege <attributes>
// made <0|1>", the attributes as the token holds them afterwards.
#include "dvOSInfo.h"
#include "dvWorkingSetGarbageCollector.h"
#include "privilege_witness.h"
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    const wchar_t* name = L"SeIncreaseBasePriorityPrivilege";
    if (argc != 2 || !testing_support::SetRawAttributes(name, strcmp(argv[1], "enable") ? 0 : SE_PRIVILEGE_ENABLED))
        return 2;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return 3;
    const int attributes = testing_support::RawAttributes(token, name);
    CloseHandle(token);
    const bool xp = dvLib::COSInfo::IsWindowsXP(false) || dvLib::COSInfo::IsWindowsServer2003(false);
    dvLib::CWorkingSetGarbageCollector* collector = dvLib::CWorkingSetGarbageCollector::Create();
    printf("xp %d privilege %d made %d\n", (int)xp, attributes, collector != nullptr);
    delete collector;
    return 0;
}
