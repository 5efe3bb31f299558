// MSWSOCK is loaded on the overlapped socket's first call into it (an
// accept here), not with the library and not with Winsock. Run under Wine's
// loader tracing (sockets.cmake), the markers place the loader's
// "Loaded" line of mswsock between a listening socket and its first accept;
// the probe also asks the loader itself.
#include "dvIOCPSocket.h"
#include <stdio.h>

using namespace dvLib;

int main() {
    CSocket::Startup();
    {
        CIOCompletionPort port;
        CIOCPSocket listener;
        BOOL listening = port.Create(1, 0) && listener.Create(IPPROTO_TCP) && listener.Listen("::1", 0) &&
                         port.Associate(&listener);
        fprintf(stderr, "marker: listening %d %d\n", listening, GetModuleHandleW(L"mswsock.dll") != nullptr);
        BOOL accepted = listener.Accept(0);
        fprintf(stderr, "marker: accepting %d %d\n", accepted, GetModuleHandleW(L"mswsock.dll") != nullptr);
        fprintf(stderr, "marker: end\n");
        listener.Close(5000);
    }
    CSocket::Cleanup();
    return 0;
}
