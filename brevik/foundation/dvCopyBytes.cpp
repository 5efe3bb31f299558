// Whether the processor moves strings of bytes fast (enhanced REP MOVSB).
#include "dvCopyBytes.h"
#include <cpuid.h>

namespace dvLib {
namespace detail {

namespace {
bool DetectFastStringMove() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (b & (1u << 9)) != 0;
}
} // namespace

// CPUID traps to the hypervisor on virtual machines: ask once, at load.
// Until then copies take memcpy.
const bool g_bFastStringMove = DetectFastStringMove();

} // namespace detail
} // namespace dvLib
