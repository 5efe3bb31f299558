// Prints the version the library sees and its version predicates as one
// line of digits, for tests that run it under different reported versions.
#include "dvOSInfo.h"
#include <stdio.h>

using dvLib::COSInfo;

int main() {
    const OSVERSIONINFOEXW* v = COSInfo::GetVersionInfo();
    printf("%lu.%lu.%u.%u ", v->dwMajorVersion, v->dwMinorVersion, v->wServicePackMajor, v->wProductType);
    printf("%d ", COSInfo::IsServer());
    bool (*const predicates[])(bool) = {
        COSInfo::IsWindows2000,       COSInfo::IsWindowsXP,       COSInfo::IsWindowsServer2003,
        COSInfo::IsWindowsVista,      COSInfo::IsWindowsVistaSP1, COSInfo::IsWindowsVistaSP2,
        COSInfo::IsWindowsServer2008, COSInfo::IsWindows7,        COSInfo::IsWindows8,
        COSInfo::IsWindows81,         COSInfo::IsWindowsServer2012, COSInfo::IsWindowsNT4,
    };
    for (auto predicate : predicates) printf("%d%d ", predicate(false), predicate(true));
    printf("\n");
    return 0;
}
