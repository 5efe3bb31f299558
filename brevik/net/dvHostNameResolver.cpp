/*
 * Turns host names into socket addresses and back, through getaddrinfo, freeaddrinfo and
 * getnameinfo looked up at run time, or through the older Winsock calls where those are missing.
 * Construction builds the full path of ws2_32.dll, and Initialize binds the functions and picks
 * one routine per direction. Resolve and ReverseResolve then call through the two stored routine
 * pointers, which give 0 or an error code and write into the caller's CSocketAddress. The three
 * function pointers are good only while their module is loaded, so Load, LoadEx and Free clear
 * them before they touch the module.
 */
#include "dvHostNameResolverInternal.h"
#include "dvProcessEnding.h"
#include "dvSplitPath.h"
#include "dvStringConvert.h"
#include "dvTraceProvider.h"
#include <stdio.h>
#include <string.h>

// {e7d23f70-c669-46fa-8afe-b1675e794869}
DV_TRACE_UNIT(0xe7d23f70, 0xc669, 0x46fa, 0x8a, 0xfe, 0xb1, 0x67, 0x5e, 0x79, 0x48, 0x69);

namespace dvLib {

namespace {

enum : USHORT {
    MsgNoSystemDirectory = 10,
    MsgPathNotJoined = 11,
    MsgNotLoaded = 12,
    MsgLegacyForward = 13,
    MsgLegacyReverse = 14,
    MsgNullName = 15,
    MsgPortNotFormatted = 16,
    MsgAddrInfoFailed = 17,
    MsgNoSuchFamily = 18,
    MsgNameNotStored = 19,
    MsgNameInfoFailed = 20,
    MsgHostByNameFailed = 21,
};

const int kNameBuffer = 1025;    // NI_MAXHOST
const int kServiceBuffer = 32;
const int kAddressLength = sizeof(SOCKADDR_STORAGE);
const int kOutOfMemory = ERROR_OUTOFMEMORY;
const int kPortNotFormatted = 10000;

bool IsLoopback(const SOCKADDR_STORAGE& a) {
    const IN_ADDR& v4 = reinterpret_cast<const SOCKADDR_IN&>(a).sin_addr;
    if (a.ss_family == AF_INET && v4.s_net == 127 && v4.s_host == 0 && v4.s_lh == 0 && v4.s_impno == 1) return true;
    // The 16 address bytes are read whatever the family says.
    static const IN6_ADDR kLoopback6 = {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
    return memcmp(&reinterpret_cast<const SOCKADDR_IN6&>(a).sin6_addr, &kLoopback6, sizeof kLoopback6) == 0;
}

IN_ADDR& IPv4Field(SOCKADDR_STORAGE& a) { return reinterpret_cast<SOCKADDR_IN&>(a).sin_addr; }

// The address's host name from ANSI text: 0, or 14 when it cannot be stored.
int StoreName(CStringW& field, const char* name) {
    if (ConvertString(name, field)) return 0;
    DV_TRACE_ERROR(MsgNameNotStored, name);
    return kOutOfMemory;
}

} // namespace

namespace detail {

// The caller sets the family and port in address beforehand: they select the entry and the service
// text. The address stays untouched unless a matching entry is found.
int HostNameResolverRoutines::ForwardAddrInfo(CHostNameResolver* resolver, const char* hostName,
                                              CSocketAddress& address) {
    // Read once: a host may free the process-wide resolver's module, and the
    // legacy form is what construction takes where the functions are missing.
    auto getAddrInfo = resolver->m_pfnGetAddrInfo;
    auto freeAddrInfo = resolver->m_pfnFreeAddrInfo;
    // Both functions are required, because a list from getaddrinfo can only be released by
    // freeaddrinfo.
    if (!getAddrInfo || !freeAddrInfo) return ForwardLegacy(resolver, hostName, address);
    if (!hostName) {
        DV_TRACE_ERROR(MsgNullName);
        return WSAEINVAL;
    }
    // An address that is not valid gives 0xFFFFFFFF, which reads "-1".
    char port[kServiceBuffer];
    int length = snprintf(port, sizeof port, "%d", (int)address.GetPort());
    // snprintf returns the length the full text needs, so a value of 32 or more means that the
    // port was cut short.
    if (length <= 0 || length >= (int)sizeof port) {
        DV_TRACE_ERROR(MsgPortNotFormatted);
        return kPortNotFormatted;
    }
    ADDRINFOA hints = {};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOA* list = nullptr;
    if (getAddrInfo(hostName, port, &hints, &list) != 0) {
        hints.ai_flags = AI_CANONNAME;
        int error = getAddrInfo(hostName, port, &hints, &list);
        if (error != 0) {
            DV_TRACE_WARNING(MsgAddrInfoFailed, hostName, error, ::WSAGetLastError());
            return error;
        }
    }
    int result = 0;
    // The first entry of the caller's family wins: with AF_INET set and a list of IPv6 then IPv4,
    // the second entry is taken.
    const ADDRINFOA* match = list;
    while (match && match->ai_family != address.m_address.ss_family) match = match->ai_next;
    if (!match) {
        DV_TRACE_WARNING(MsgNoSuchFamily, hostName, (int)address.m_address.ss_family);
        result = WSAEAFNOSUPPORT;
    } else {
        // An IPv4 entry copies 16 bytes, family and port included; the rest of the 128-byte
        // storage keeps its content.
        size_t length = match->ai_addrlen < sizeof address.m_address ? match->ai_addrlen : sizeof address.m_address;
        memcpy(&address.m_address, match->ai_addr, length);
        // getaddrinfo puts the canonical name on the first entry only, so it is read from list,
        // not match. If storing it fails, the new address bytes remain although an error is
        // returned.
        if (list->ai_canonname) result = StoreName(address.m_strHostName, list->ai_canonname);
    }
    // Reached with and without a match, and only after the last read of the entries and the name.
    freeAddrInfo(list);
    return result;
}

int HostNameResolverRoutines::ReverseNameInfo(CHostNameResolver* resolver, CSocketAddress& address) {
    auto getNameInfo = resolver->m_pfnGetNameInfo;
    if (!getNameInfo) return ReverseLegacy(resolver, address);
    // This text stands as the result for a loopback address, which needs no lookup.
    char host[kNameBuffer] = "localhost";
    if (!IsLoopback(address.m_address)) {
        char service[kServiceBuffer];
        int error = getNameInfo(reinterpret_cast<const sockaddr*>(&address.m_address), kAddressLength, host,
                                kNameBuffer, service, kServiceBuffer, 0);
        if (error != 0) {
            // Read before tracing, which could change the thread's last error.
            int lastError = ::WSAGetLastError();
            DV_TRACE_WARNING(MsgNameInfoFailed, error, lastError);
            return lastError ? lastError : error;
        }
    }
    return StoreName(address.m_strHostName, host);
}

int HostNameResolverRoutines::ForwardLegacy(CHostNameResolver*, const char* hostName, CSocketAddress& address) {
    if (!hostName) {
        DV_TRACE_ERROR(MsgNullName);
        return WSAEINVAL;
    }
    IN_ADDR& field = IPv4Field(address.m_address);
    // The result is written straight into the address. A literal ends here, with the host name
    // unchanged; otherwise the field holds INADDR_NONE until a lookup overwrites it.
    field.s_addr = ::inet_addr(hostName);
    if (field.s_addr != INADDR_NONE) return 0;
    const hostent* entry = ::gethostbyname(hostName);
    if (entry && entry->h_addr_list && entry->h_addr_list[0] && entry->h_length != 0) {
        // Never past the 128 bytes, whatever length the entry claims.
        size_t room = sizeof address.m_address - offsetof(SOCKADDR_IN, sin_addr);
        size_t length = (size_t)entry->h_length < room ? (size_t)entry->h_length : room;
        memcpy(&field, entry->h_addr_list[0], length);
        return StoreName(address.m_strHostName, entry->h_name ? entry->h_name : "");
    }
    int error = ::WSAGetLastError();
    DV_TRACE_WARNING(MsgHostByNameFailed, hostName, error);
    return error;
}

int HostNameResolverRoutines::ReverseLegacy(CHostNameResolver*, CSocketAddress& address) {
    IN_ADDR& field = IPv4Field(address.m_address);
    const hostent* entry = ::gethostbyaddr(reinterpret_cast<const char*>(&field), sizeof field, AF_INET);
    // An address without a name yields its dotted text, so only storing can fail. Winsock owns
    // both strings, so nothing is freed here.
    const char* name = entry && entry->h_name ? entry->h_name : ::inet_ntoa(field);
    return StoreName(address.m_strHostName, name ? name : "");
}

void HostNameResolverRoutines::Initialize(CHostNameResolver& resolver, const wchar_t* path) {
    resolver.Free();
    resolver.m_pfnForward = &ForwardAddrInfo;
    resolver.m_pfnReverse = &ReverseNameInfo;
    // Partly bound is as good as loaded: each routine looks at its own functions.
    if (path && !resolver.LoadEx(path, LOAD_WITH_ALTERED_SEARCH_PATH) && !resolver.IsLoaded())
        DV_TRACE_ERROR(MsgNotLoaded, path);
    // Each direction is decided separately: a DLL with getnameinfo but no freeaddrinfo gets
    // ForwardLegacy with ReverseNameInfo and stays loaded. A null path leaves every function
    // pointer null, so both become legacy.
    if (!resolver.m_pfnGetAddrInfo || !resolver.m_pfnFreeAddrInfo) {
        DV_TRACE_INFO(MsgLegacyForward, path);
        resolver.m_pfnForward = &ForwardLegacy;
    }
    if (!resolver.m_pfnGetNameInfo) {
        DV_TRACE_INFO(MsgLegacyReverse, path);
        resolver.m_pfnReverse = &ReverseLegacy;
    }
    // Free clears the function pointers but not the two routine pointers, so the legacy choice
    // survives it.
    if (resolver.m_pfnForward == &ForwardLegacy && resolver.m_pfnReverse == &ReverseLegacy) resolver.Free();
}

} // namespace detail

using detail::HostNameResolverRoutines;

// ------------------------------------------------------ CHostNameResolver

DV_IMPLEMENT_ALLOCATORS(CHostNameResolver)

CHostNameResolver::CHostNameResolver()
    : m_pfnForward(nullptr), m_pfnReverse(nullptr), m_pfnGetAddrInfo(nullptr), m_pfnFreeAddrInfo(nullptr),
      m_pfnGetNameInfo(nullptr) {
    // Each branch ends in Initialize, so the routine pointers are set even when no path can be
    // built.
    CStringW path;
    if (!CSplitPath::GetSystemDirectory(path)) {
        DV_TRACE_ERROR(MsgNoSystemDirectory);
        HostNameResolverRoutines::Initialize(*this, nullptr);
    } else if (!AppendPath(path, L"ws2_32.dll")) {
        DV_TRACE_ERROR(MsgPathNotJoined);
        HostNameResolverRoutines::Initialize(*this, nullptr);
    } else {
        HostNameResolverRoutines::Initialize(*this, path.GetString());
    }
}

CHostNameResolver::~CHostNameResolver() { Free(); }

namespace {

// Made on the first resolution, never under the loader lock at library load.
// When the process is ending, the module is left to the system.
class CProcessResolver : public CHostNameResolver {
public:
    // Runs before the base destructor, whose Free would otherwise unload the module.
    ~CProcessResolver() {
        if (IsProcessEnding()) Detach();
    }
};

} // namespace

CHostNameResolver& CHostNameResolver::GetInstance() {
    // The language makes concurrent first calls wait for a single construction.
    static CProcessResolver s_resolver;
    return s_resolver;
}

// The routine stays the one chosen by Initialize: a later Load changes only the functions, so a
// legacy choice remains legacy.
int CHostNameResolver::Resolve(const char* hostName, CSocketAddress& address) {
    return m_pfnForward(this, hostName, address);
}

int CHostNameResolver::ReverseResolve(CSocketAddress& address) { return m_pfnReverse(this, address); }

// FALSE can also mean that the module loaded but lacks a function; those found stay bound.
BOOL CHostNameResolver::Load(const wchar_t* path) {
    Bind(FALSE);
    if (!CModule::Load(path)) return FALSE;
    return Bind(TRUE);
}

BOOL CHostNameResolver::LoadEx(const wchar_t* path, DWORD flags) {
    Bind(FALSE);
    if (!CModule::LoadEx(path, flags)) return FALSE;
    return Bind(TRUE);
}

BOOL CHostNameResolver::Bind(BOOL bind) {
    if (!bind) {
        m_pfnGetAddrInfo = nullptr;
        m_pfnFreeAddrInfo = nullptr;
        m_pfnGetNameInfo = nullptr;
        return TRUE;
    }
    if (!IsLoaded()) return FALSE;
    // The step through void* avoids compiler warnings about casting between unlike function types.
    m_pfnGetAddrInfo = reinterpret_cast<decltype(m_pfnGetAddrInfo)>(reinterpret_cast<void*>(GetProcAddress("getaddrinfo")));
    m_pfnFreeAddrInfo =
        reinterpret_cast<decltype(m_pfnFreeAddrInfo)>(reinterpret_cast<void*>(GetProcAddress("freeaddrinfo")));
    m_pfnGetNameInfo = reinterpret_cast<decltype(m_pfnGetNameInfo)>(reinterpret_cast<void*>(GetProcAddress("getnameinfo")));
    // All three lookups have run by now, so Initialize can still use a partial set after FALSE.
    return m_pfnGetAddrInfo && m_pfnFreeAddrInfo && m_pfnGetNameInfo;
}

// The pointers go first, so that none is left aimed at unloaded code.
void CHostNameResolver::Free() {
    Bind(FALSE);
    CModule::Free();
}

} // namespace dvLib
