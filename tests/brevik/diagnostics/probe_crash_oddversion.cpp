// The crash probe (probe_crash.cpp) under a FileVersion text that cannot
// stand in a file name as it is (probe_crash_oddversion.rc).
#include "probe_crash.cpp"
