// Winsock is loaded on the library's first call into it, not with the
// library. Run under Wine's loader tracing (sockets.cmake), the markers place
// the loader's "Loaded" line of ws2_32 between the work that needs no
// Winsock and the first call that does; the probe also asks the loader itself.
#include "dvSocket.h"
#include <stdio.h>

using namespace dvLib;

int main() {
    // Addresses are values: making and changing one calls no Winsock.
    CSocketAddress address(DV_ADDRESS_IPV6);
    address.SetPort(8080);
    CSocket unused;
    fprintf(stderr, "marker: no socket call %d\n", GetModuleHandleW(L"ws2_32.dll") != nullptr);
    BOOL started = CSocket::Startup();
    fprintf(stderr, "marker: started %d %d\n", started, GetModuleHandleW(L"ws2_32.dll") != nullptr);
    CSocket::Cleanup();
    fprintf(stderr, "marker: end\n");
    return 0;
}
