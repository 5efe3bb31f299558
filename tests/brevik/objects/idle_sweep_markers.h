// For probes run under Wine's loader tracing: the process-wide sweep one
// millisecond before and one after ten idle minutes, each between markers
// on standard error, where the loader's "Unloaded module" lines go too.
#pragma once
#include "dvDllLifetimeMgr.h"
#include <stdio.h>

namespace idle_sweep_markers {

// clock: what the managers' tick source answers; released: the tick of the
// last release.
inline void SweepAroundTenIdleMinutes(volatile DWORD& clock, DWORD released) {
    dvLib::CDllLifetimeMgr front;
    clock = released + dvLib::CDllRecord::IdleMilliseconds - 1;
    fprintf(stderr, "marker: sweep before ten minutes\n");
    fprintf(stderr, "marker: swept 0x%08lX\n", (unsigned long)front.FreeUnusedDlls(nullptr));
    clock = released + dvLib::CDllRecord::IdleMilliseconds + 1;
    fprintf(stderr, "marker: sweep after ten minutes\n");
    fprintf(stderr, "marker: swept 0x%08lX\n", (unsigned long)front.FreeUnusedDlls(nullptr));
    fprintf(stderr, "marker: end\n");
}

} // namespace idle_sweep_markers
