// CSocket and CSocketAddress through the import library. What a socket does
// on the wire is seen by a Python peer on the Linux side of the loopback
// (socket_peer.py), which shares no code with the library; sockets of the
// test's own are plain Winsock.
#include <gtest/gtest.h>
#include "dvSocket.h"
#include "socket_support.h"
#include "socket_peer.h"
#include <mswsock.h>
#include <limits.h>
#include <string.h>
#include <string>

using namespace dvLib;
using testing_support::IsOpenSocket;
using testing_support::LocalPort;
using testing_support::ProtocolOf;
using testing_support::PythonPeer;
using testing_support::StoredHostName;

namespace {

::testing::Environment* const s_winsock =
    ::testing::AddGlobalTestEnvironment(new testing_support::WinsockEnvironment);

// The tests write a family as 4 or 6, not as an AF_ constant. Both helpers compare with 6 alone,
// so any other value means IPv4, AF_INET6 included.
const char* Loopback(int family) { return family == 6 ? "::1" : "127.0.0.1"; }
int Kind(int family) { return family == 6 ? DV_ADDRESS_IPV6 : DV_ADDRESS_IPV4; }

const SOCKADDR_STORAGE& Bytes(const CSocketAddress& a) { return testing_support::AddressBytes(a); }

// A loopback port that nobody listens on.
int ClosedPort() {
    // bind with port 0 lets the system choose a free port, and getsockname writes the choice back
    // into a. Since listen is not called before the socket is closed, a connection to that port
    // finds nobody and is refused.
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    closesocket(s);
    return ntohs(a.sin_port);
}

// Counts the three hooks, in the order they came.
class HookedSocket : public CSocket {
public:
    // One letter is added per call, so one string comparison checks which hooks ran, how often and
    // in what order. "CR" means one connect hook and then one ready hook.
    std::string calls;

protected:
    void OnSocketReady() override { calls += 'R'; }
    void OnBeforeConnect() override { calls += 'C'; }
    void OnBeforeListen() override { calls += 'L'; }
};

class SocketWithPeer : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so the bodies can take a running
    // peer for granted. gtest builds a new fixture for each test, and with it a new peer.
    void SetUp() override { ASSERT_TRUE(peer.Start()); }

    // A TCP connection from a CSocket to the peer's listener.
    void ConnectToPeer(CSocket& s, int family) {
        // The peer has to listen before Connect, and its answer carries the port to connect to.
        // "accept" can wait until afterwards, because the system completes the handshake while the
        // connection is still queued. From then on the peer's "recv" and "send" speak on this
        // connection. An ASSERT that fails here leaves only this helper, not the test that called
        // it.
        int port = PythonPeer::Number(peer.Command(std::string("listen ") + (family == 6 ? "6" : "4") + " tcp"));
        ASSERT_GT(port, 0);
        ASSERT_TRUE(s.Create(IPPROTO_TCP, Kind(family)));
        ASSERT_TRUE(s.Connect(Loopback(family), port)) << s.GetLastError();
        ASSERT_EQ(0u, peer.Command("accept").find("ok "));
    }

    PythonPeer peer;
};

} // namespace

// ------------------------------------------------------------- addresses

TEST(SocketAddress, ConstructorsGiveTheLoopbackDefaults) {
    struct Case {
        int kind; // -1: the default constructor
        int family;
        bool valid;
        UINT port;
        const wchar_t* name;
    } cases[] = {
        {-1, AF_INET, true, 1025, L"localhost"},
        {DV_ADDRESS_AUTOMATIC, AF_INET6, true, 1025, L"localhost"}, // this Wine offers IPv6
        {DV_ADDRESS_IPV4, AF_INET, true, 1025, L"localhost"},
        {DV_ADDRESS_IPV6, AF_INET6, true, 1025, L"localhost"},
        {DV_ADDRESS_NONE, 0, false, 0xFFFFFFFF, L""},
        {5, 0, false, 0xFFFFFFFF, L""},
    };
    // The row for DV_ADDRESS_AUTOMATIC expects AF_INET6, which holds only where IPv6 is available,
    // so the table is not tried without it.
    ASSERT_TRUE(CSocket::IsIPv6Available());
    static const BYTE loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        CSocketAddress a = c.kind < 0 ? CSocketAddress() : CSocketAddress(c.kind);
        const SOCKADDR_STORAGE& raw = Bytes(a);
        EXPECT_EQ(c.family, raw.ss_family);
        // Validity has to be read before GetPort. On a family of neither kind GetPort clears the
        // flag itself, and asking afterwards would hide an address that was wrongly constructed as
        // valid.
        EXPECT_EQ(c.valid, a.IsValid());
        EXPECT_STREQ(c.name, StoredHostName(a));
        EXPECT_EQ(c.port, a.GetPort());
        if (c.family == AF_INET) {
            // Addresses are kept in network order. INADDR_LOOPBACK is 0x7F000001 in host order,
            // and htonl turns it into the bytes 7F 00 00 01 that the structure holds.
            EXPECT_EQ(htonl(INADDR_LOOPBACK), reinterpret_cast<const sockaddr_in&>(raw).sin_addr.s_addr);
        }
        if (c.family == AF_INET6) {
            const sockaddr_in6& v6 = reinterpret_cast<const sockaddr_in6&>(raw);
            EXPECT_EQ(0, memcmp(loopback6, &v6.sin6_addr, 16));
            EXPECT_EQ(0u, v6.sin6_flowinfo);
            EXPECT_EQ(0u, v6.sin6_scope_id);
        }
        if (!c.valid) {
            static const SOCKADDR_STORAGE zero = {};
            EXPECT_EQ(0, memcmp(&zero, &raw, sizeof zero));
            EXPECT_FALSE(a.SetPort(80));
            EXPECT_EQ(nullptr, a.GetHostName());
        }
    }
}

TEST(SocketAddress, RawBytesAndCopiesAreValidWhateverTheyHold) {
    SOCKADDR_STORAGE garbage;
    // The pattern fills the whole structure, so a copy that took only the fields of a known family
    // would differ in the memcmp. The family is set after the fill, which would otherwise
    // overwrite it.
    memset(&garbage, 0x5A, sizeof garbage);
    garbage.ss_family = 99;
    CSocketAddress raw(garbage);
    EXPECT_TRUE(raw.IsValid());
    EXPECT_STREQ(L"<unknown>", StoredHostName(raw));
    EXPECT_EQ(0, memcmp(&garbage, &Bytes(raw), sizeof garbage));

    // The target starts as a valid IPv6 address named "localhost", so the assignment has to
    // replace the name as well as the bytes to pass.
    CSocketAddress assigned(DV_ADDRESS_IPV6);
    assigned = garbage;
    EXPECT_TRUE(assigned.IsValid());
    EXPECT_STREQ(L"<unknown>", StoredHostName(assigned));
    EXPECT_EQ(0, memcmp(&garbage, &Bytes(assigned), sizeof garbage));

    // A family of neither kind has no port, and that makes it invalid...
    EXPECT_EQ(0xFFFFFFFFu, raw.GetPort());
    EXPECT_FALSE(raw.IsValid());
    // ... while a copy of it is valid again, name and bytes and all.
    CSocketAddress copy(raw);
    EXPECT_TRUE(copy.IsValid());
    EXPECT_STREQ(L"<unknown>", StoredHostName(copy));
    EXPECT_EQ(0, memcmp(&garbage, &Bytes(copy), sizeof garbage));
    CSocketAddress target;
    target = raw;
    EXPECT_TRUE(target.IsValid());
    EXPECT_STREQ(L"<unknown>", StoredHostName(target));
    EXPECT_EQ(99, Bytes(target).ss_family);
    // Assigning an object to itself must keep its contents. An operator that cleared the target
    // before copying would lose the bytes compared below.
    CSocketAddress& self = target;
    target = self;
    EXPECT_TRUE(target.IsValid());
    EXPECT_EQ(0, memcmp(&garbage, &Bytes(target), sizeof garbage));
}

TEST(SocketAddress, PortsTravelInNetworkOrderAndStayInRange) {
    for (int kind : {DV_ADDRESS_IPV4, DV_ADDRESS_IPV6}) {
        CSocketAddress a(kind);
        // The reference points into the address object itself, so each SetPort below shows in
        // field without fetching it again. It is the stored value, in network order.
        const USHORT& field = kind == DV_ADDRESS_IPV4 ? reinterpret_cast<const sockaddr_in&>(Bytes(a)).sin_port
                                                      : reinterpret_cast<const sockaddr_in6&>(Bytes(a)).sin6_port;
        // Port 0x1234 has to be stored as the bytes 12 34, which a little-endian machine reads
        // back through field as 0x3412. 65535 must stay last, because the next loop expects it as
        // the port left in place.
        for (int port : {0, 80, 0x1234, 65535}) {
            EXPECT_TRUE(a.SetPort(port));
            EXPECT_EQ(htons((USHORT)port), field);
            EXPECT_EQ((UINT)port, a.GetPort());
        }
        // Out of range changes nothing and keeps the address valid.
        for (int port : {-1, 65536, 70000}) {
            // Cut to 16 bits, 65536 would become 0 and 70000 would become 4464, and the port check
            // would see either. -1 would become 65535, the port already there, so for that value
            // only the result of SetPort tells.
            EXPECT_FALSE(a.SetPort(port)) << port;
            EXPECT_EQ(65535u, a.GetPort());
            EXPECT_TRUE(a.IsValid());
        }
    }
    // SetPort does not look at the valid flag: a family of neither kind clears it.
    SOCKADDR_STORAGE empty = {};
    CSocketAddress a(empty);
    ASSERT_TRUE(a.IsValid());
    EXPECT_FALSE(a.SetPort(80));
    EXPECT_FALSE(a.IsValid());
}

// ------------------------------------------------------- create, attach

TEST(Socket, CreateTable) {
    struct Case {
        int protocol, kind;
        BOOL result;
        bool keepsOld;  // the socket made before is still there
        int family;     // of the new socket, when one was made
        int type;
        int kindAfter;
    } cases[] = {
        {IPPROTO_TCP, DV_ADDRESS_IPV4, TRUE, false, AF_INET, SOCK_STREAM, DV_ADDRESS_IPV4},
        {IPPROTO_UDP, DV_ADDRESS_IPV6, TRUE, false, AF_INET6, SOCK_DGRAM, DV_ADDRESS_IPV6},
        {IPPROTO_TCP, DV_ADDRESS_AUTOMATIC, TRUE, false, AF_INET6, SOCK_STREAM, DV_ADDRESS_AUTOMATIC},
        // A bad protocol changes nothing; a bad kind has closed the old
        // socket already, and the kind stays what it was.
        {1, DV_ADDRESS_IPV4, FALSE, true, 0, 0, DV_ADDRESS_IPV6},
        {IPPROTO_TCP, 5, FALSE, false, 0, 0, DV_ADDRESS_IPV6},
        {IPPROTO_TCP, DV_ADDRESS_NONE, FALSE, false, 0, 0, DV_ADDRESS_IPV6},
    };
    for (const Case& c : cases) {
        // The trace number joins both inputs: IPPROTO_TCP is 6, so the row with kind 5 shows as
        // 605.
        SCOPED_TRACE(c.protocol * 100 + c.kind);
        CSocket s;
        // Each row starts from a working IPv6 UDP socket. That is why the rows that fail expect
        // DV_ADDRESS_IPV6 afterwards: it is the kind left over from this call, not one taken from
        // the row.
        ASSERT_TRUE(s.Create(IPPROTO_UDP, DV_ADDRESS_IPV6));
        SOCKET old = s.GetSocket();
        EXPECT_EQ(c.result, s.Create(c.protocol, c.kind));
        EXPECT_EQ(c.kindAfter, s.GetAddressKind());
        // This holds for the failing rows too: a protocol or kind that Create refuses is reported
        // by its result alone and leaves no error code.
        EXPECT_EQ(0, s.GetLastError());
        if (c.keepsOld) {
            EXPECT_EQ(old, s.GetSocket());
            EXPECT_TRUE(IsOpenSocket(old));
        } else if (s.GetSocket() != old) {
            EXPECT_FALSE(IsOpenSocket(old)); // unless the new socket took its number
        }
        if (c.result) {
            // The handle itself is asked for its family and type, so the check does not lean on
            // what the CSocket remembers. For DV_ADDRESS_AUTOMATIC the two differ: the object
            // keeps the automatic kind while the socket is AF_INET6.
            WSAPROTOCOL_INFOW info = ProtocolOf(s.GetSocket());
            EXPECT_EQ(c.family, info.iAddressFamily);
            EXPECT_EQ(c.type, info.iSocketType);
        } else if (!c.keepsOld) {
            EXPECT_FALSE(s.IsValid());
        }
    }
    // One argument: IPv4.
    CSocket udp;
    ASSERT_TRUE(udp.Create(IPPROTO_UDP));
    EXPECT_EQ(DV_ADDRESS_IPV4, udp.GetAddressKind());
    EXPECT_EQ(AF_INET, ProtocolOf(udp.GetSocket()).iAddressFamily);
    EXPECT_EQ(SOCK_DGRAM, ProtocolOf(udp.GetSocket()).iSocketType);
}

TEST(Socket, AttachTable) {
    SOCKET v4 = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    SOCKET v6 = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // An event is a genuine open handle that is no socket, so Winsock answers WSAENOTSOCK for it.
    // It stays open until the loop is over, which keeps its number from being given to a socket
    // made meanwhile.
    SOCKET notASocket = reinterpret_cast<SOCKET>(event);
    struct Case {
        SOCKET socket;
        BOOL result;
        BOOL valid;
        int kind;
        const char* hooks;
        int error;
    } cases[] = {
        {INVALID_SOCKET, TRUE, FALSE, DV_ADDRESS_NONE, "", 0},
        {v4, TRUE, TRUE, DV_ADDRESS_IPV4, "R", 0},
        {v6, TRUE, TRUE, DV_ADDRESS_IPV6, "R", 0},
        // Kept, though it cannot be told what it is.
        {notASocket, FALSE, TRUE, DV_ADDRESS_NONE, "", WSAENOTSOCK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        HookedSocket s;
        // Each row first gets a socket of its own, to show that Attach closes what it replaces,
        // even when the new value is INVALID_SOCKET or is not recognised.
        ASSERT_TRUE(s.Create(IPPROTO_TCP, DV_ADDRESS_IPV6));
        SOCKET old = s.GetSocket();
        EXPECT_EQ(c.result, s.Attach(c.socket));
        EXPECT_FALSE(IsOpenSocket(old));
        EXPECT_EQ(c.socket, s.GetSocket());
        EXPECT_EQ(c.valid, s.IsValid());
        EXPECT_EQ(c.kind, s.GetAddressKind());
        EXPECT_EQ(c.hooks, s.calls);
        EXPECT_EQ(c.error, s.GetLastError());
        // Detach hands the handle back before s is destroyed. Otherwise the destructor would close
        // v4, which is needed again below, and would treat the event as a socket although it
        // belongs to CloseHandle.
        EXPECT_EQ(c.socket, s.Detach());
        EXPECT_FALSE(s.IsValid());
    }
    CloseHandle(event);

    // The other ways in: construction, assignment and take-over.
    CSocket constructed(v4);
    EXPECT_EQ(DV_ADDRESS_IPV4, constructed.GetAddressKind());
    CSocket assigned;
    // Detach makes constructed give up v4 before assigned takes it, so there is one owner at a
    // time and the handle is not closed twice.
    assigned = constructed.Detach();
    EXPECT_EQ(v4, assigned.GetSocket());
    EXPECT_EQ(DV_ADDRESS_IPV4, assigned.GetAddressKind());
    CSocket taker;
    ASSERT_TRUE(taker.Create(IPPROTO_UDP));
    SOCKET replaced = taker.GetSocket();
    // Attaching another CSocket moves the handle: the source ends up empty and the UDP socket that
    // taker held is closed.
    EXPECT_TRUE(taker.Attach(assigned));
    EXPECT_FALSE(assigned.IsValid());
    EXPECT_EQ(v4, taker.GetSocket());
    EXPECT_FALSE(IsOpenSocket(replaced));
    EXPECT_TRUE(taker.Attach(taker)); // itself: nothing lost
    EXPECT_EQ(v4, taker.GetSocket());
    EXPECT_TRUE(IsOpenSocket(v4));
    // v6 was detached in the loop and belongs to the test, so it is closed by hand. v4 now belongs
    // to taker and goes with it.
    closesocket(v6);
}

// ----------------------------------------------------------------- close

TEST_F(SocketWithPeer, ClosesAreAbortiveUnlessGraceful) {
    EXPECT_TRUE(CSocket().Close(FALSE)); // nothing to close
    struct Case {
        int family;
        int how; // 0 abortive Close, 1 graceful Close, 2 the destructor
        const char* seen;
    } cases[] = {
        {4, 0, "reset"}, {4, 1, "eof"}, {4, 2, "reset"}, {6, 0, "reset"}, {6, 1, "eof"}, {6, 2, "reset"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family * 10 + c.how);
        {
            // The inner block ends the life of s before the peer is asked what it saw. In the rows
            // with how 2 nothing else closes the socket, and outside the block the peer would be
            // left waiting on an open connection.
            CSocket s;
            ConnectToPeer(s, c.family);
            if (c.how < 2) {
                // how 1 passes TRUE and the peer reads an orderly end; how 0 passes FALSE and the
                // peer sees a reset. The second Close below finds the object already empty and
                // still answers TRUE.
                EXPECT_TRUE(s.Close(c.how == 1));
                EXPECT_FALSE(s.IsValid());
                EXPECT_TRUE(s.Close(FALSE));
            }
        }
        EXPECT_EQ(c.seen, peer.Command("recv"));
    }
    CSocket udp;
    ASSERT_TRUE(udp.Create(IPPROTO_UDP, DV_ADDRESS_IPV6));
    EXPECT_TRUE(udp.Close(FALSE));
}

// ---------------------------------------------------------- the wire

TEST_F(SocketWithPeer, ListensAcceptsAndTalksOnBothLoopbacks) {
    for (int family : {4, 6}) {
        SCOPED_TRACE(family);
        HookedSocket listener;
        ASSERT_TRUE(listener.Create(IPPROTO_TCP, Kind(family)));
        EXPECT_FALSE(listener.IsListening());
        // Port 0 leaves the choice to the system, so the real port has to be read from the socket
        // before the peer can be told where to connect.
        ASSERT_TRUE(listener.Listen(Loopback(family), 0)) << listener.GetLastError();
        EXPECT_EQ("LR", listener.calls);
        EXPECT_TRUE(listener.IsListening());
        int port = LocalPort(listener);
        std::string connected = peer.Command(std::string("connect ") + (family == 6 ? "6 " : "4 ") + std::to_string(port));
        ASSERT_EQ(0u, connected.find("ok ")) << connected;

        // The new object gets only the handle from Accept and has to work out the address kind
        // from the socket itself. It owns the handle from here on.
        CSocket accepted(listener.Accept());
        ASSERT_TRUE(accepted.IsValid());
        EXPECT_EQ(Kind(family), accepted.GetAddressKind());
        EXPECT_FALSE(accepted.IsListening());
        // The address is built with a real kind because GetPeerAddress refuses an invalid one. The
        // peer's "ok" answer carries the port of its own end, which must be the remote port seen
        // from here.
        CSocketAddress remote(Kind(family));
        ASSERT_TRUE(accepted.GetPeerAddress(remote));
        EXPECT_EQ((UINT)PythonPeer::Number(connected), remote.GetPort());
        EXPECT_STREQ(L"localhost", remote.GetHostName());

        EXPECT_EQ("ok", peer.Command("send " + PythonPeer::Hex("hello brevik")));
        char buffer[64] = {};
        DWORD got = 0;
        // The wait is limited, so a message that never arrives fails the test after five seconds
        // instead of hanging it in a blocking Recv. The text is then built from got, 12 bytes
        // here, as Recv is not expected to add a terminator.
        ASSERT_TRUE(accepted.WaitForRead(5000));
        ASSERT_TRUE(accepted.Recv(buffer, sizeof buffer, got));
        EXPECT_EQ(std::string("hello brevik"), std::string(buffer, got));

        DWORD sent = 0;
        ASSERT_TRUE(accepted.Send("and back", 8, sent));
        EXPECT_EQ(8u, sent);
        EXPECT_EQ("data " + PythonPeer::Hex("and back"), peer.Command("recv"));
    }
}

TEST_F(SocketWithPeer, ConnectsByNameInBothWidths) {
    struct Case {
        int family;
        const char* ansi;
        const wchar_t* wide;
    } cases[] = {{4, "localhost", nullptr}, {4, nullptr, L"127.0.0.1"}, {6, "::1", nullptr}, {6, nullptr, L"::1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        int port = PythonPeer::Number(peer.Command(std::string("listen ") + (c.family == 6 ? "6" : "4") + " tcp"));
        HookedSocket s;
        ASSERT_TRUE(s.Create(IPPROTO_TCP, Kind(c.family)));
        // Exactly one of the two names is set in each row, and the one that is not null selects
        // the narrow or the wide overload.
        ASSERT_TRUE(c.ansi ? s.Connect(c.ansi, port) : s.Connect(c.wide, port)) << s.GetLastError();
        EXPECT_EQ("CR", s.calls);
        std::string accepted = peer.Command("accept");
        ASSERT_EQ(0u, accepted.find("ok "));
        EXPECT_EQ(PythonPeer::Number(accepted), LocalPort(s));
        // The start value is one that GetConnectTime has no use for: -1 is a real answer and means
        // not connected. A call that left the variable alone would fail the check below.
        int connectTime = -2;
        EXPECT_TRUE(s.GetConnectTime(connectTime));
        EXPECT_GE(connectTime, 0);
    }
}

TEST(Socket, ConnectToAClosedPortIsRefused) {
    HookedSocket s;
    ASSERT_TRUE(s.Create(IPPROTO_TCP));
    EXPECT_FALSE(s.Connect("127.0.0.1", ClosedPort()));
    EXPECT_EQ(WSAECONNREFUSED, s.GetLastError());
    // The connect hook runs before the attempt and so is recorded even when it fails. The ready
    // hook follows only a connection that was made, hence no 'R'.
    EXPECT_EQ("C", s.calls);
}

// Names of 1 to 259 characters are resolved; the resolver takes the octal
// 0177 with any number of leading zeros as 127.
TEST_F(SocketWithPeer, HostNamesUpTo259CharactersAreResolved) {
    int port = PythonPeer::Number(peer.Command("listen 4 tcp"));
    std::string longest = std::string(250, '0') + "177.0.0.1";
    ASSERT_EQ(259u, longest.size());
    std::wstring wideLongest(longest.begin(), longest.end());
    struct Case {
        std::string name;
        bool wide;
        BOOL result;
    } cases[] = {
        {"", false, FALSE}, {"", true, FALSE}, {"0" + longest, false, FALSE}, {"0" + longest, true, FALSE},
        {longest, false, TRUE}, {longest, true, TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size() * 10 + c.wide);
        CSocket s;
        ASSERT_TRUE(s.Create(IPPROTO_TCP));
        std::wstring wide(c.name.begin(), c.name.end());
        EXPECT_EQ(c.result, c.wide ? s.Connect(wide.c_str(), port) : s.Connect(c.name.c_str(), port));
        EXPECT_EQ(0, s.GetLastError());
        if (c.result) {
            EXPECT_EQ(0u, peer.Command("accept").find("ok "));
        }
    }
    CSocket s;
    ASSERT_TRUE(s.Create(IPPROTO_TCP));
    // A bare nullptr would fit the narrow and the wide overload equally well, so the cast has to
    // choose one.
    EXPECT_FALSE(s.Connect(static_cast<const char*>(nullptr), port));
    EXPECT_FALSE(s.Bind(static_cast<const wchar_t*>(nullptr), port));
    // No socket: kind 0 has no address to resolve into.
    CSocket empty;
    EXPECT_FALSE(empty.Connect("127.0.0.1", port));
    EXPECT_FALSE(empty.Listen(L"127.0.0.1", 0));
    EXPECT_EQ(0, empty.GetLastError());
}

TEST_F(SocketWithPeer, DatagramsBothWays) {
    CSocket s;
    ASSERT_TRUE(s.Create(IPPROTO_UDP, DV_ADDRESS_IPV6));
    ASSERT_TRUE(s.Bind(L"::1", 0));
    int peerPort = PythonPeer::Number(peer.Command("listen 6 udp"));
    EXPECT_EQ("ok", peer.Command("sendto 6 " + std::to_string(LocalPort(s)) + " " + PythonPeer::Hex("ping")));
    char buffer[16];
    DWORD got = 0;
    ASSERT_TRUE(s.WaitForRead(5000));
    DWORD available = 0;
    // The count is taken before Recv, which would remove the datagram. With the single "ping"
    // queued it is 4.
    EXPECT_TRUE(s.GetBytesAvailable(available));
    EXPECT_EQ(4u, available);
    ASSERT_TRUE(s.Recv(buffer, sizeof buffer, got));
    EXPECT_EQ("ping", std::string(buffer, got));
    // Connect on a datagram socket sends nothing; it fixes the address that a plain Send goes to.
    // It comes after the first Recv, and the port in the peer's answer shows that the socket kept
    // its local port.
    ASSERT_TRUE(s.Connect("::1", peerPort));
    DWORD sent = 0;
    EXPECT_TRUE(s.Send("pong", 4, sent));
    EXPECT_EQ("data " + PythonPeer::Hex("pong") + " " + std::to_string(LocalPort(s)), peer.Command("recvfrom"));
}

// ------------------------------------------------------------ blocking

TEST_F(SocketWithPeer, NonBlockingSocketsAnswerWouldBlock) {
    CSocket s;
    ConnectToPeer(s, 4);
    // The socket is made non-blocking only once it is connected, since a non-blocking connect
    // normally returns before the connection is complete.
    ASSERT_TRUE(s.SetBlocking(FALSE));
    char buffer[16];
    DWORD got = 99;
    // Having no data yet counts as success with 0 bytes, so a caller has to look at GetLastError
    // to learn that the call would have blocked. Accept below has no such middle way and returns
    // INVALID_SOCKET.
    EXPECT_TRUE(s.Recv(buffer, sizeof buffer, got));
    EXPECT_EQ(0u, got);
    EXPECT_EQ(WSAEWOULDBLOCK, s.GetLastError());

    CSocket listener;
    ASSERT_TRUE(listener.Create(IPPROTO_TCP));
    ASSERT_TRUE(listener.Listen("127.0.0.1", 0));
    ASSERT_TRUE(listener.SetBlocking(FALSE));
    EXPECT_EQ(INVALID_SOCKET, listener.Accept());
    EXPECT_EQ(WSAEWOULDBLOCK, listener.GetLastError());

    // Back to blocking, the data that arrives is waited for and counted.
    ASSERT_TRUE(s.SetBlocking(TRUE));
    EXPECT_TRUE(s.WaitForWrite(1000));
    EXPECT_EQ("ok", peer.Command("send " + PythonPeer::Hex("12345")));
    ASSERT_TRUE(s.WaitForRead(5000));
    DWORD available = 0;
    EXPECT_TRUE(s.GetBytesAvailable(available));
    EXPECT_EQ(5u, available);
}

TEST_F(SocketWithPeer, WaitForReadWaitsItsTimeAndNoLonger) {
    CSocket s;
    ConnectToPeer(s, 4);
    s.SetBlocking(FALSE);
    char buffer[4];
    DWORD got = 0;
    s.Recv(buffer, sizeof buffer, got); // leaves 10035 behind
    ASSERT_EQ(WSAEWOULDBLOCK, s.GetLastError());
    DWORD start = GetTickCount();
    EXPECT_FALSE(s.WaitForRead(1500));
    DWORD waited = GetTickCount() - start;
    // GetTickCount advances in steps of roughly 10 to 16 ms, so a full wait of 1500 can measure
    // slightly less. The upper limit leaves room for a busy machine. The unsigned subtraction also
    // survives the counter's wrap: from 0xFFFFFF00 to 0x4DC is 256 + 1244 = 1500.
    EXPECT_GE(waited, 1450u);
    EXPECT_LT(waited, 6000u);
    EXPECT_EQ(WSAEWOULDBLOCK, s.GetLastError()); // a time-out stores nothing
    // Waiting on an empty object is an error of its own.
    CSocket empty;
    EXPECT_FALSE(empty.WaitForRead(0));
    EXPECT_EQ(WSAENOTSOCK, empty.GetLastError());
}

TEST_F(SocketWithPeer, ShutdownTable) {
    CSocket empty;
    EXPECT_TRUE(empty.Shutdown(FALSE, FALSE)); // no call at all
    EXPECT_EQ(0, empty.GetLastError());
    EXPECT_FALSE(empty.Shutdown(TRUE, FALSE));
    EXPECT_EQ(WSAENOTSOCK, empty.GetLastError());

    // Send only: the peer sees the end, and the way back stays open.
    CSocket s;
    ConnectToPeer(s, 6);
    // The first argument stands for receiving and the second for sending. Recv therefore still
    // delivers "still" afterwards, while Send fails with WSAESHUTDOWN.
    EXPECT_TRUE(s.Shutdown(FALSE, TRUE));
    EXPECT_EQ("eof", peer.Command("recv"));
    EXPECT_EQ("ok", peer.Command("send " + PythonPeer::Hex("still")));
    char buffer[16];
    DWORD got = 0;
    ASSERT_TRUE(s.Recv(buffer, sizeof buffer, got));
    EXPECT_EQ("still", std::string(buffer, got));
    DWORD sent = 0;
    EXPECT_FALSE(s.Send("x", 1, sent));
    EXPECT_EQ(WSAESHUTDOWN, s.GetLastError());
    EXPECT_TRUE(s.Shutdown(TRUE, FALSE));
    EXPECT_TRUE(s.Shutdown(TRUE, TRUE));
}

TEST(Socket, RecvAndSendRefuseBadBuffers) {
    CSocket s;
    // The socket is real, so a refusal must be due to the buffer or length. It is neither bound
    // nor connected, and Winsock itself would fail on it with an error code, so the 0 expected
    // below shows that the call was not passed on.
    ASSERT_TRUE(s.Create(IPPROTO_UDP));
    char buffer[8];
    struct Case {
        void* buffer;
        int length;
    } cases[] = {{nullptr, 8}, {buffer, 0}, {buffer, -1}, {buffer, INT_MIN}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        DWORD count = 99;
        EXPECT_FALSE(s.Recv(c.buffer, c.length, count));
        EXPECT_EQ(0u, count);
        count = 99;
        EXPECT_FALSE(s.Send(c.buffer, c.length, count));
        EXPECT_EQ(0u, count);
        EXPECT_EQ(0, s.GetLastError());
    }
}

// ------------------------------------------------------------ options

TEST(Socket, OptionsReadBackWhatWasSet) {
    CSocket s;
    ASSERT_TRUE(s.Create(IPPROTO_TCP, DV_ADDRESS_IPV6));
    typedef BOOL (CSocket::*Setter)(int);
    typedef BOOL (CSocket::*Getter)(int&);
    struct Case {
        const char* name;
        Setter set;
        Getter get;
        // Each value is set and read back in turn, and the timeouts end on 0, which for Winsock
        // means no time limit. A second value also shows that a setter can replace an earlier one.
        int values[2];
    } cases[] = {
        {"SO_SNDBUF", &CSocket::SetSendBufferSize, &CSocket::GetSendBufferSize, {0, 32768}},
        {"SO_RCVBUF", &CSocket::SetReceiveBufferSize, &CSocket::GetReceiveBufferSize, {0, 16384}},
        {"SO_RCVTIMEO", &CSocket::SetReceiveTimeout, &CSocket::GetReceiveTimeout, {1234, 0}},
        {"SO_SNDTIMEO", &CSocket::SetSendTimeout, &CSocket::GetSendTimeout, {4321, 0}},
    };
    for (const Case& c : cases) {
        for (int value : c.values) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(value));
            EXPECT_TRUE((s.*c.set)(value));
            int read = -1;
            EXPECT_TRUE((s.*c.get)(read));
            EXPECT_EQ(value, read);
        }
    }
    for (BOOL on : {TRUE, FALSE}) {
        EXPECT_TRUE(s.SetKeepAlive(on));
        // BOOL is an int, so it can start at -1, which is neither TRUE nor FALSE and cannot pass
        // for an answer.
        BOOL read = -1;
        EXPECT_TRUE(s.GetKeepAlive(read));
        EXPECT_EQ(on, read);
    }
    int seconds = 0;
    EXPECT_TRUE(s.GetConnectTime(seconds));
    EXPECT_EQ(-1, seconds); // not connected

    // Without a socket every getter answers FALSE and 0.
    CSocket empty;
    for (const Case& c : cases) {
        int read = -1;
        EXPECT_FALSE((empty.*c.get)(read));
        EXPECT_EQ(0, read);
    }
    BOOL keepAlive = TRUE;
    EXPECT_FALSE(empty.GetKeepAlive(keepAlive));
    EXPECT_FALSE(keepAlive);
    DWORD available = 7;
    EXPECT_FALSE(empty.GetBytesAvailable(available));
    EXPECT_EQ(0u, available);
    EXPECT_FALSE(empty.IsListening());
    EXPECT_EQ(WSAENOTSOCK, empty.GetLastError());
    // Addresses are read only into valid ones.
    CSocketAddress invalid(5), local(DV_ADDRESS_IPV6);
    // s has a good socket, so the first two refusals come from the invalid address. With local the
    // address is fine and the question reaches Winsock, which reports that there is no peer.
    EXPECT_FALSE(s.GetLocalAddress(invalid));
    EXPECT_FALSE(s.GetPeerAddress(invalid));
    EXPECT_FALSE(s.GetPeerAddress(local));
    EXPECT_EQ(WSAENOTCONN, s.GetLastError());
}

// ------------------------------------------------------------ overlapped

// A socket that a completion port watches: the blocking overlapped Send
// must not put its stack OVERLAPPED on the port.
TEST_F(SocketWithPeer, OverlappedSendQueuesNothingOnAWatchingPort) {
    CSocket s;
    // The flag is kept by the object and can be set before there is a socket. It has to come
    // before ConnectToPeer, which calls Create, because Winsock fixes the overlapped attribute
    // when the socket is made.
    EXPECT_TRUE(s.SetOverlapped(TRUE));
    EXPECT_TRUE(s.IsOverlapped());
    ConnectToPeer(s, 4);
    HANDLE port = CreateIoCompletionPort(reinterpret_cast<HANDLE>(s.GetSocket()), nullptr, 7, 0);
    ASSERT_NE(nullptr, port);
    DWORD sent = 0;
    ASSERT_TRUE(s.Send("overlapped", 10, sent)) << s.GetLastError();
    EXPECT_EQ(10u, sent);
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    // FALSE alone would not prove the port empty, since a dequeued packet of a failed operation
    // gives FALSE too. WAIT_TIMEOUT from GetLastError does. A packet queued by Send would point to
    // an OVERLAPPED whose stack frame is gone.
    EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, 300));
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, GetLastError());
    EXPECT_EQ("data " + PythonPeer::Hex("overlapped"), peer.Command("recv"));
    // The overlapped flag survives the close, and the close cancels first.
    EXPECT_TRUE(s.Close(TRUE));
    EXPECT_TRUE(s.IsOverlapped());
    CloseHandle(port);
}

TEST(Socket, StartupCountsAndIPv6IsSeen) {
    // Winsock counts its startups, so this Cleanup takes back only the Startup before it and the
    // calls below still find Winsock running.
    EXPECT_TRUE(CSocket::Startup());
    EXPECT_TRUE(CSocket::Cleanup());
    // The same answer as the system's own list of protocols.
    DWORD length = 0;
    // The first call has no buffer and fails on purpose: it leaves the needed size, in bytes, in
    // length. The string serves only as storage of that size. If the second call fails it returns
    // SOCKET_ERROR, which is -1, and the loop does not run.
    WSAEnumProtocolsW(nullptr, nullptr, &length);
    std::string buffer(length, '\0');
    WSAPROTOCOL_INFOW* entries = reinterpret_cast<WSAPROTOCOL_INFOW*>(&buffer[0]);
    int count = WSAEnumProtocolsW(nullptr, entries, &length);
    bool ipv6 = false;
    for (int i = 0; i < count; ++i) ipv6 = ipv6 || entries[i].iAddressFamily == AF_INET6;
    EXPECT_EQ(ipv6, CSocket::IsIPv6Available() != FALSE);
}
