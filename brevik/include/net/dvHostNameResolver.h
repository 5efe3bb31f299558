// Host names to socket addresses and back, for CSocketAddress and hosts.
//
// The resolver binds getaddrinfo, freeaddrinfo and getnameinfo from the
// system's ws2_32.dll at run time and falls back to the IPv4-only
// inet_addr, gethostbyname, gethostbyaddr and inet_ntoa where they are
// missing. One resolver serves the process; it is made on first use and has
// no state that changes afterwards, so any number of threads may use it.
//
// Results are Winsock or Win32 codes: 0 success, 14 when the host name could
// not be stored, 10000 when the port could not be formatted, 10046 when no
// result has the address's family, else the failed call's code.
#pragma once
#include "dvModule.h"
#include "dvSocket.h"

namespace dvLib {

class CHostNameResolver : public CModule {
    DV_DECLARE_ALLOCATORS();

public:
    typedef int (*PFN_FORWARD)(CHostNameResolver* resolver, const char* hostName, CSocketAddress& address);
    typedef int (*PFN_REVERSE)(CHostNameResolver* resolver, CSocketAddress& address);

    // Binds the system's ws2_32.dll, or settles on the legacy routines and
    // holds no module; never fails.
    CHostNameResolver();
    virtual ~CHostNameResolver();

    static CHostNameResolver& GetInstance();

    // Into the address's family and port; a numeric name leaves the host
    // name as it was, another takes the canonical name.
    int Resolve(const char* hostName, CSocketAddress& address);
    // Both loopbacks answer "localhost" without a lookup.
    int ReverseResolve(CSocketAddress& address);

    // Load and bind the three functions: TRUE only when all three are there.
    BOOL Load(const wchar_t* path);
    BOOL LoadEx(const wchar_t* path, DWORD flags);
    // TRUE: look the three up in the loaded module (all found: TRUE);
    // FALSE: clear them (TRUE).
    BOOL Bind(BOOL bind);
    void Free();

private:
    friend struct detail::HostNameResolverRoutines;

    CHostNameResolver(const CHostNameResolver&) = delete;
    CHostNameResolver& operator=(const CHostNameResolver&) = delete;

    PFN_FORWARD m_pfnForward;
    PFN_REVERSE m_pfnReverse;
    decltype(&::getaddrinfo) m_pfnGetAddrInfo;
    decltype(&::freeaddrinfo) m_pfnFreeAddrInfo;
    decltype(&::getnameinfo) m_pfnGetNameInfo;
};

} // namespace dvLib
