// Test support for the socket classes: Winsock started for a whole test
// program, as a host starts it, and what a CSocketAddress holds, read
// through its data layout (the 128 address bytes, the valid flag, the host
// name string) for the host name that only a reverse lookup would hand out.
#pragma once
#include <gtest/gtest.h>
#include "dvSocket.h"
#include <string>

namespace testing_support {

// Registered once per program: ::testing::AddGlobalTestEnvironment(new WinsockEnvironment).
class WinsockEnvironment : public ::testing::Environment {
    void SetUp() override { ASSERT_TRUE(dvLib::CSocket::Startup()); }
    void TearDown() override { EXPECT_TRUE(dvLib::CSocket::Cleanup()); }
};

inline SOCKADDR_STORAGE& AddressBytes(dvLib::CSocketAddress& a) { return reinterpret_cast<SOCKADDR_STORAGE&>(a); }
inline const SOCKADDR_STORAGE& AddressBytes(const dvLib::CSocketAddress& a) {
    return reinterpret_cast<const SOCKADDR_STORAGE&>(a);
}

// The host name as stored, without the lookup that GetHostName makes.
inline const wchar_t* StoredHostName(const dvLib::CSocketAddress& a) {
    struct Layout {
        SOCKADDR_STORAGE address;
        bool valid;
        const wchar_t* name; // the string's one member: its text
    };
    static_assert(sizeof(Layout) == sizeof(dvLib::CSocketAddress), "the address's layout");
    return reinterpret_cast<const Layout&>(a).name;
}

// An address of the kind with the port given and the host name "<unknown>",
// so that a name the resolver keeps shows.
inline dvLib::CSocketAddress BlankAddress(int kind, int port) {
    dvLib::CSocketAddress a(kind);
    a.SetPort(port);
    a = AddressBytes(a);
    return a;
}

// What the system says of a socket: its family, type and protocol.
inline WSAPROTOCOL_INFOW ProtocolOf(SOCKET s) {
    WSAPROTOCOL_INFOW info = {};
    int length = sizeof info;
    getsockopt(s, SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&info), &length);
    return info;
}

inline bool IsOpenSocket(SOCKET s) {
    int type = 0, length = sizeof type;
    return getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) == 0;
}

// The port a socket is bound to, or -1.
inline int LocalPort(dvLib::CSocket& s) {
    dvLib::CSocketAddress local;
    return s.GetLocalAddress(local) ? (int)local.GetPort() : -1;
}

// Host names are ASCII here.
inline std::string Narrow(const wchar_t* wide) {
    std::string text;
    for (; wide && *wide; ++wide) text += (char)*wide;
    return text;
}

} // namespace testing_support
