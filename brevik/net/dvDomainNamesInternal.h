// What the domain operations are made of inside the library: the run-time
// binding of ws2_32.dll that tells a numeric address from a host name.
#pragma once
#include <winsock2.h>
#include <ws2tcpip.h>
#include "dvModule.h"

namespace dvLib {

// ws2_32.dll, loaded from the system folder, and the routine that answers
// whether a host is a numeric address: 0 when it is, WSAHOST_NOT_FOUND
// (11001) for a name, another Winsock code when the question failed. The
// routine is the wide lookup when GetAddrInfoW and FreeAddrInfoW are there,
// else the ANSI one, else the character test.
class CWs2Module : public CModule {
public:
    typedef int (*PFN_NUMERIC_ADDRESS)(CWs2Module* module, const wchar_t* host);

    CWs2Module();
    virtual ~CWs2Module();

    // 0 when every character is a digit or '.', else 11001.
    static int CharacterTest(CWs2Module* module, const wchar_t* host);
    // getaddrinfo with AI_NUMERICHOST; Winsock is started once when it was
    // not, and a second "not started" is answered as it is.
    static int WideLookup(CWs2Module* module, const wchar_t* host);
    static int AnsiLookup(CWs2Module* module, const wchar_t* host);

    PFN_NUMERIC_ADDRESS m_pfnNumericAddress;
    decltype(&::WSAStartup) WSAStartup;
    decltype(&::getaddrinfo) getaddrinfo;
    decltype(&::freeaddrinfo) freeaddrinfo;
    decltype(&::GetAddrInfoW) GetAddrInfoW;
    decltype(&::FreeAddrInfoW) FreeAddrInfoW;

private:
    CWs2Module(const CWs2Module&) = delete;
    CWs2Module& operator=(const CWs2Module&) = delete;
};

namespace detail {

// The process's binding, built by the first caller; null only when memory
// ran out, and the next caller tries again. White-box tests pick its routine.
CWs2Module* GetProcessWs2Module();
// How many times the process's binding was built (once, unless memory ran out).
LONG GetWs2ModuleBuildCount();

} // namespace detail
} // namespace dvLib
