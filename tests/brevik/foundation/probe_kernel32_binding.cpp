// Binds KERNEL32 the way callers do and prints what came of it: the load
// result, the bind result, and whether SetWaitableTimerEx and GetProductInfo
// were bound.
#include "dvModule.h"
#include <stdio.h>

int main() {
    dvLib::CKernel32Module kernel32;
    int loaded = kernel32.Load();
    int bound = kernel32.Bind(true);
    printf("%d %d %d %d\n", loaded, bound, kernel32.SetWaitableTimerEx != nullptr, kernel32.GetProductInfo != nullptr);
    return 0;
}
