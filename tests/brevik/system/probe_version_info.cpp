// Reads its own version resource through a load without a path, once with
// null and once with an empty text, and prints what it found, one line each.
#include "dvVersionInfo.h"
#include <stdio.h>

using dvLib::CVersionInfo;

int main() {
    const wchar_t* paths[] = {nullptr, L""};
    for (const wchar_t* path : paths) {
        CVersionInfo info;
        bool loaded = info.Load(path);
        const VS_FIXEDFILEINFO* fixed = info.GetFixedFileInfo();
        printf("%d %08lx.%08lx %ls|%ls|%ls\n", loaded, fixed->dwFileVersionMS, fixed->dwFileVersionLS,
               info.GetCompanyName(), info.GetFileVersion(), info.GetOriginalFilename());
    }
    return 0;
}
