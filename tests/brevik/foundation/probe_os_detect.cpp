// Prints IsWinPE and IsServerCore, asking them in the order the argument
// names ("pe-first" or "core-first"): each is computed once per process.
#include "dvOSInfo.h"
#include <stdio.h>
#include <string.h>

using dvLib::COSInfo;

int main(int argc, char** argv) {
    bool coreFirst = argc > 1 && strcmp(argv[1], "core-first") == 0;
    bool core = coreFirst ? COSInfo::IsServerCore() : false;
    bool pe = COSInfo::IsWinPE();
    if (!coreFirst) core = COSInfo::IsServerCore();
    printf("%d %d\n", pe, core);
    return 0;
}
