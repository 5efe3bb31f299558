// Binds WTSAPI32 from the system folder the way callers do and prints what
// came of it: the load result, the bind result, and whether each of
// WTSQuerySessionInformationA, WTSQuerySessionInformationW and WTSFreeMemory
// was bound.
#include "dvModule.h"
#include <stdio.h>

int main() {
    dvLib::CWtsApiModule wts;
    const int loaded = wts.Load();
    const int bound = wts.Bind(true);
    printf("%d %d %d %d %d\n", loaded, bound, wts.WTSQuerySessionInformationA != nullptr,
           wts.WTSQuerySessionInformationW != nullptr, wts.WTSFreeMemory != nullptr);
    return 0;
}
