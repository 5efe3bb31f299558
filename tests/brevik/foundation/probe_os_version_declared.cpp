// The version probe in a program whose manifest declares Windows 8.1 and 10:
// only such a program is told those versions.
#include "probe_os_version.cpp"
