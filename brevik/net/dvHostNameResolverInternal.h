// The resolver's routines and its construction, reachable by white-box
// tests that run the construction on DLLs other than the system's ws2_32.
#pragma once
#include "dvHostNameResolver.h"

namespace dvLib {
namespace detail {

struct HostNameResolverRoutines {
    static int ForwardAddrInfo(CHostNameResolver* resolver, const char* hostName, CSocketAddress& address);
    static int ReverseNameInfo(CHostNameResolver* resolver, CSocketAddress& address);
    static int ForwardLegacy(CHostNameResolver* resolver, const char* hostName, CSocketAddress& address);
    static int ReverseLegacy(CHostNameResolver* resolver, CSocketAddress& address);

    // The construction's choice of routines for the DLL at path (null: the
    // path could not be built): bind what is there, fall back to the legacy
    // form of each routine that lacks a function, and hold no module when
    // both are legacy.
    static void Initialize(CHostNameResolver& resolver, const wchar_t* path);

    static bool IsLegacyForward(const CHostNameResolver& resolver) {
        return resolver.m_pfnForward == &ForwardLegacy;
    }
    static bool IsLegacyReverse(const CHostNameResolver& resolver) {
        return resolver.m_pfnReverse == &ReverseLegacy;
    }
};

} // namespace detail
} // namespace dvLib
