/*
 * Wraps Winsock sockets and IPv4 or IPv6 addresses behind methods that report failure by return
 * value and trace. An address couples raw socket address bytes with a host name and a validity
 * flag, and is filled by default, by copying or by the host name resolver. A socket object owns
 * one handle, obtained by creating or attaching, and gives it up on closing or detaching.
 * Overloads taking a host name build an address of the socket's kind, then go through the overload
 * taking an address. Winsock must be started before sockets are used, and overlapped mode chosen
 * before creation.
 */
#include "dvSocket.h"
#include "dvCatch.h"
#include "dvHostNameResolver.h"
#include "dvKernelSync.h"
#include "dvStringConvert.h"
#include "dvTraceProvider.h"
#include <mswsock.h> // SO_CONNECT_TIME
#include <string.h>
#include <vector>

// {a891b816-f1a4-4549-91ef-60f4001d0242}
DV_TRACE_UNIT(0xa891b816, 0xf1a4, 0x4549, 0x91, 0xef, 0x60, 0xf4, 0x00, 0x1d, 0x02, 0x42);
DV_SOURCE_UNIT("dvSocket");

namespace dvLib {

namespace {

// The first argument of the trace macros. Values are written out, so adding a message in the
// middle does not shift the numbers of those after it.
enum : USHORT {
    MsgUnknownAddressKind = 10,
    MsgPortOfUnknownFamily = 11,
    MsgPortOutOfRange = 12,
    MsgResolveFailed = 13,
    MsgNameNotConverted = 14,
    MsgReverseFailed = 15,
    MsgStartupFailed = 16,
    MsgWrongVersion = 17,
    MsgCleanupFailed = 18,
    MsgNoProtocolLength = 19,
    MsgBadProtocol = 20,
    MsgBadKind = 21,
    MsgCreateFailed = 22,
    MsgProtocolInfoFailed = 23,
    MsgForeignFamily = 24,
    MsgAttachFailed = 25,
    MsgLingerFailed = 26,
    MsgCloseFailed = 27,
    MsgBindFailed = 28,
    MsgConnectFailed = 29,
    MsgListenFailed = 30,
    MsgBadHostName = 31,
    MsgHostNameAddress = 32,
    MsgAcceptFailed = 33,
    MsgBadBuffer = 34,
    MsgRecvFailed = 35,
    MsgSendFailed = 36,
    MsgNoSendEvent = 37,
    MsgShutdownFailed = 38,
    MsgIoctlFailed = 39,
    MsgSelectFailed = 40,
    MsgInvalidAddress = 41,
    MsgAddressFailed = 42,
    MsgOptionFailed = 43,
};

// The build stops if packing or header settings change the layout of either structure, both of
// which are handed to Winsock as raw memory.
static_assert(sizeof(SOCKADDR_STORAGE) == 128, "the address is 128 bytes");
static_assert(sizeof(WSAPROTOCOL_INFOW) == 628, "a protocol entry is 628 bytes");

// The full storage size is passed for either family; the family field inside tells Winsock which
// layout to read.
const int kAddressLength = sizeof(SOCKADDR_STORAGE);
const USHORT kDefaultPort = 1025;
// Names of 1 to 259 characters: the terminator must come within 260.
const size_t kHostNameLimit = 260;

// Converts between host and network byte order; as swapping undoes itself, the same function
// serves both directions. Port 1025 is 0x0401 and is stored as 0x0104, which puts the high byte
// first in memory on a little-endian machine.
USHORT SwapBytes(USHORT v) { return (USHORT)((v >> 8) | (v << 8)); }

// These views reinterpret the same storage, which is large and aligned enough for either family.
// Check ss_family before using the IPv4 or IPv6 view, since the fields after the port differ.
sockaddr* AsSockaddr(SOCKADDR_STORAGE& a) { return reinterpret_cast<sockaddr*>(&a); }
SOCKADDR_IN& AsIPv4(SOCKADDR_STORAGE& a) { return reinterpret_cast<SOCKADDR_IN&>(a); }
SOCKADDR_IN6& AsIPv6(SOCKADDR_STORAGE& a) { return reinterpret_cast<SOCKADDR_IN6&>(a); }

// The scan stops after 260 characters, so a name without a terminator in that range yields 260 and
// is refused by ByName instead of being read further.
size_t NameLength(const char* name) { return strnlen(name, kHostNameLimit); }
size_t NameLength(const wchar_t* name) { return wcsnlen(name, kHostNameLimit); }

} // namespace

// --------------------------------------------------------- CSocketAddress

DV_IMPLEMENT_ALLOCATORS(CSocketAddress)

CSocketAddress::CSocketAddress() : m_bValid(false) {
    SetLoopback(AF_INET);
    AssignName(L"localhost");
}

// Yields the loopback address of the requested kind on the default port. The automatic kind asks
// the system for IPv6 each time an address is built.
CSocketAddress::CSocketAddress(int addressKind) : m_bValid(false) {
    switch (addressKind) {
    case DV_ADDRESS_AUTOMATIC:
        SetLoopback(CSocket::IsIPv6Available() ? AF_INET6 : AF_INET);
        break;
    case DV_ADDRESS_IPV4:
        SetLoopback(AF_INET);
        break;
    case DV_ADDRESS_IPV6:
        SetLoopback(AF_INET6);
        break;
    default:
        // The zeroed family matches neither AF_INET nor AF_INET6, so a later SetPort fails too,
        // and m_bValid stays false because no name is assigned.
        memset(&m_address, 0, sizeof m_address);
        DV_TRACE_ERROR(MsgUnknownAddressKind, addressKind);
        return;
    }
    AssignName(L"localhost");
}

CSocketAddress::CSocketAddress(const SOCKADDR_STORAGE& address) : m_bValid(false) { *this = address; }

CSocketAddress::CSocketAddress(const CSocketAddress& other) : m_bValid(false) { *this = other; }

CSocketAddress::~CSocketAddress() {}

// Takes raw bytes without checking the family; an unsupported one shows up only when the port is
// read or set. The name is a placeholder until GetHostName looks up the real one.
CSocketAddress& CSocketAddress::operator=(const SOCKADDR_STORAGE& address) {
    // The source may be this object's own m_address, which memmove permits and memcpy does not.
    memmove(&m_address, &address, sizeof m_address);
    AssignName(L"<unknown>");
    return *this;
}

// The validity flag is not copied but set anew by converting the other address's name.
CSocketAddress& CSocketAddress::operator=(const CSocketAddress& other) {
    if (this == &other) return *this;
    memcpy(&m_address, &other.m_address, sizeof m_address);
    AssignName(other.m_strHostName.GetString());
    return *this;
}

// Any family other than AF_INET6 gets the IPv4 form. Clearing the storage first leaves the unset
// fields zero, such as the IPv6 scope and flow information.
void CSocketAddress::SetLoopback(int family) {
    memset(&m_address, 0, sizeof m_address);
    if (family == AF_INET6) {
        SOCKADDR_IN6& a = AsIPv6(m_address);
        a.sin6_family = AF_INET6;
        a.sin6_port = SwapBytes(kDefaultPort);
        // Only the last of the 16 bytes is set, giving ::1.
        a.sin6_addr.s6_addr[15] = 1;
    } else {
        SOCKADDR_IN& a = AsIPv4(m_address);
        a.sin_family = AF_INET;
        a.sin_port = SwapBytes(kDefaultPort);
        a.sin_addr.s_net = 127;
        a.sin_addr.s_impno = 1;
    }
}

// The one place that can turn m_bValid on in this code: an address counts as valid when its name
// could be stored.
void CSocketAddress::AssignName(const wchar_t* name) { m_bValid = ConvertString(name, m_strHostName); }

bool CSocketAddress::IsValid() const { return m_bValid; }

// The failure value 0xFFFFFFFF lies outside the 16-bit port range, so it cannot be mistaken for a
// port. An unknown family also marks the address invalid.
UINT CSocketAddress::GetPort() {
    if (!m_bValid) return 0xFFFFFFFF;
    switch (m_address.ss_family) {
    case AF_INET:
        return SwapBytes(AsIPv4(m_address).sin_port);
    case AF_INET6:
        return SwapBytes(AsIPv6(m_address).sin6_port);
    }
    DV_TRACE_ERROR(MsgPortOfUnknownFamily, (int)m_address.ss_family);
    m_bValid = false;
    return 0xFFFFFFFF;
}

// Works from the family alone and does not look at m_bValid. A port out of range leaves the old
// port and the validity flag as they were, while an unknown family clears the flag.
BOOL CSocketAddress::SetPort(int port) {
    USHORT* field = nullptr;
    switch (m_address.ss_family) {
    case AF_INET:
        field = &AsIPv4(m_address).sin_port;
        break;
    case AF_INET6:
        field = &AsIPv6(m_address).sin6_port;
        break;
    default:
        DV_TRACE_ERROR(MsgPortOfUnknownFamily, (int)m_address.ss_family);
        m_bValid = false;
        return FALSE;
    }
    // Cut to 16 bits, port 70000 would quietly become 4464.
    if (port < 0 || port > 0xFFFF) {
        DV_TRACE_ERROR(MsgPortOutOfRange, port);
        return FALSE;
    }
    *field = SwapBytes((USHORT)port);
    return TRUE;
}

// The resolver writes its result straight into this object. Failure clears m_bValid, after which
// GetPort and GetHostName refuse to answer.
BOOL CSocketAddress::SetAddress(const char* hostName) {
    int error = CHostNameResolver::GetInstance().Resolve(hostName, *this);
    if (error == 0) return TRUE;
    DV_TRACE_WARNING(MsgResolveFailed, hostName, error);
    m_bValid = false;
    return FALSE;
}

BOOL CSocketAddress::SetAddress(const wchar_t* hostName) {
    // The cast picks the narrow overload; a bare nullptr would fit both overloads equally and not
    // compile.
    if (!hostName) return SetAddress(static_cast<const char*>(nullptr));
    CStringA ansi;
    if (!ConvertString(hostName, ansi)) {
        DV_TRACE_ERROR(MsgNameNotConverted, hostName);
        m_bValid = false;
        return FALSE;
    }
    return SetAddress(ansi.GetString());
}

// Performs a reverse lookup on each call, so it can block. The pointer belongs to m_strHostName
// and holds only until that name changes or the address is destroyed. A failed lookup invalidates
// the whole address, port included.
const wchar_t* CSocketAddress::GetHostName() {
    if (!m_bValid) return nullptr;
    int error = CHostNameResolver::GetInstance().ReverseResolve(*this);
    if (error == 0) return m_strHostName.GetString();
    DV_TRACE_WARNING(MsgReverseFailed, error);
    m_bValid = false;
    return nullptr;
}

// ---------------------------------------------------------------- CSocket

DV_IMPLEMENT_ALLOCATORS(CSocket)

CSocket::CSocket() : m_hSocket(INVALID_SOCKET), m_nAddressKind(DV_ADDRESS_NONE), m_bOverlapped(FALSE), m_nLastError(0) {}

// Delegating to the default constructor sets m_hSocket to INVALID_SOCKET first, so the Close
// inside Attach finds nothing to close.
CSocket::CSocket(SOCKET socket) : CSocket() {
    if (!Attach(socket)) DV_TRACE_ERROR(MsgAttachFailed, (ULONGLONG)socket, m_nLastError);
}

CSocket& CSocket::operator=(SOCKET socket) {
    if (!Attach(socket)) DV_TRACE_ERROR(MsgAttachFailed, (ULONGLONG)socket, m_nLastError);
    return *this;
}

// Closes without grace: a stream connection still open is reset and its unsent data dropped. Call
// Close(TRUE) beforehand where that data matters.
CSocket::~CSocket() { Close(FALSE); }

// Detach empties the other object before this one takes the handle, so two objects never own it at
// once. The overlapped setting does not travel along and has to be set here to match.
BOOL CSocket::Attach(CSocket& other) { return Attach(other.Detach()); }

BOOL CSocket::Startup() {
    WSADATA data = {};
    // WSAStartup returns its error directly; WSAGetLastError cannot be relied on before Winsock
    // has started.
    int error = ::WSAStartup(MAKEWORD(2, 2), &data);
    if (error != 0) {
        DV_TRACE_ERROR(MsgStartupFailed, error);
        return FALSE;
    }
    if (data.wVersion == MAKEWORD(2, 2)) return TRUE;
    DV_TRACE_ERROR(MsgWrongVersion, (ULONG)data.wVersion);
    return FALSE;
}

BOOL CSocket::Cleanup() {
    if (::WSACleanup() == 0) return TRUE;
    DV_TRACE_ERROR(MsgCleanupFailed, ::WSAGetLastError());
    return FALSE;
}

BOOL CSocket::IsIPv6Available() {
    CExceptionInfo info;
    try {
        DWORD length = 0;
        // Called without a buffer, this is expected to fail and report the bytes needed. Success
        // means there is no protocol to list; a failure that leaves the length at zero is a real
        // error.
        if (::WSAEnumProtocolsW(nullptr, nullptr, &length) == 0) return FALSE;
        if (length == 0) {
            DV_TRACE_ERROR(MsgNoProtocolLength, ::WSAGetLastError());
            return FALSE;
        }
        // The length is in bytes: 1884 bytes make 1884 / 628 = 3 entries. The allocation can
        // throw, which is why the body sits in a try block.
        std::vector<WSAPROTOCOL_INFOW> entries(length / sizeof(WSAPROTOCOL_INFOW));
        ::WSAEnumProtocolsW(nullptr, entries.data(), &length);
        for (const WSAPROTOCOL_INFOW& entry : entries)
            if (entry.iAddressFamily == AF_INET6) return TRUE;
        return FALSE;
    }
    DV_CATCH_STD(info)
    return FALSE;
}

SOCKET CSocket::GetSocket() const { return m_hSocket; }
BOOL CSocket::IsValid() const { return m_hSocket != INVALID_SOCKET; }
int CSocket::GetLastError() const { return m_nLastError; }
int CSocket::GetAddressKind() const { return m_nAddressKind; }

// Affects the next Create, not a handle already open. Send and Close also act on this flag, so it
// has to agree with how an attached socket was made.
BOOL CSocket::SetOverlapped(BOOL overlapped) {
    m_bOverlapped = overlapped;
    return TRUE;
}

BOOL CSocket::IsOverlapped() const { return m_bOverlapped; }

// Must directly follow the failed Winsock call, since another call in between could replace the
// thread's error code. The code is saved before tracing for the same reason. The result is always
// FALSE, so callers can return it as their own.
BOOL CSocket::Fail(USHORT message) {
    m_nLastError = ::WSAGetLastError();
    DV_TRACE_ERROR(message, (ULONGLONG)m_hSocket, m_nLastError);
    return FALSE;
}

// Zero can mark an unsupported protocol because SOCK_STREAM and SOCK_DGRAM are both nonzero.
int CSocket::TypeOfProtocol(int protocol) {
    if (protocol == IPPROTO_TCP) return SOCK_STREAM;
    if (protocol == IPPROTO_UDP) return SOCK_DGRAM;
    DV_TRACE_ERROR(MsgBadProtocol, protocol);
    return 0;
}

int CSocket::FamilyOfKind(int addressKind) {
    switch (addressKind) {
    case DV_ADDRESS_AUTOMATIC:
        return IsIPv6Available() ? AF_INET6 : AF_INET;
    case DV_ADDRESS_IPV4:
        return AF_INET;
    case DV_ADDRESS_IPV6:
        return AF_INET6;
    }
    return AF_UNSPEC;
}

// An unsupported protocol is rejected before the current socket is touched; an unknown address
// kind is noticed only after that socket has been closed. Neither case changes m_nLastError.
BOOL CSocket::Create(int protocol, int addressKind) {
    const int type = TypeOfProtocol(protocol);
    if (type == 0) return FALSE;
    Close(FALSE);
    const int family = FamilyOfKind(addressKind);
    if (family == AF_UNSPEC) {
        DV_TRACE_ERROR(MsgBadKind, addressKind);
        return FALSE;
    }
    // Kept as requested, so an automatic kind stays automatic and ByName settles the family again
    // when it builds its address.
    m_nAddressKind = addressKind;
    m_hSocket = ::WSASocketW(family, type, protocol, nullptr, 0, m_bOverlapped ? WSA_FLAG_OVERLAPPED : 0);
    if (m_hSocket == INVALID_SOCKET) return Fail(MsgCreateFailed);
    return TRUE;
}

BOOL CSocket::Create(int protocol) { return Create(protocol, DV_ADDRESS_IPV4); }

// Takes ownership of the handle and asks Winsock for its family. When the query fails or the
// family is foreign, FALSE is returned but the handle stays held, and the next Close closes it.
BOOL CSocket::Attach(SOCKET socket) {
    Close(FALSE);
    m_nAddressKind = DV_ADDRESS_NONE;
    m_hSocket = socket;
    // Attaching INVALID_SOCKET is a valid way to empty the object, which happens when the other
    // socket passed to Attach holds nothing.
    if (socket == INVALID_SOCKET) return TRUE;
    WSAPROTOCOL_INFOW protocol = {};
    int length = sizeof protocol;
    if (::getsockopt(socket, SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&protocol), &length) != 0)
        return Fail(MsgProtocolInfoFailed);
    if (protocol.iAddressFamily == AF_INET) {
        m_nAddressKind = DV_ADDRESS_IPV4;
    } else if (protocol.iAddressFamily == AF_INET6) {
        m_nAddressKind = DV_ADDRESS_IPV6;
    } else {
        DV_TRACE_ERROR(MsgForeignFamily, (ULONGLONG)socket, protocol.iAddressFamily);
        return FALSE;
    }
    OnSocketReady();
    return TRUE;
}

// The caller becomes responsible for closing the returned handle. The address kind and last error
// stay behind unchanged.
SOCKET CSocket::Detach() {
    SOCKET socket = m_hSocket;
    m_hSocket = INVALID_SOCKET;
    return socket;
}

// Closing an empty object succeeds, so repeated calls do no harm. A failing step does not stop the
// later ones, and the handle is forgotten even if closesocket fails, so it is never closed twice.
BOOL CSocket::Close(BOOL graceful) {
    if (m_hSocket == INVALID_SOCKET) return TRUE;
    BOOL result = TRUE;
    // CancelIo reaches only the requests issued by the calling thread.
    if (m_bOverlapped) ::CancelIo(reinterpret_cast<HANDLE>(m_hSocket));
    WSAPROTOCOL_INFOW protocol = {};
    int length = sizeof protocol;
    if (::getsockopt(m_hSocket, SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&protocol), &length) != 0) {
        DV_TRACE_WARNING(MsgProtocolInfoFailed, (ULONGLONG)m_hSocket, ::WSAGetLastError());
    } else if (protocol.iSocketType == SOCK_STREAM) {
        // Linger applies to stream sockets alone. Without grace, {1, 0} makes closesocket reset
        // the connection and discard unsent data; with grace, {0, 0} lets it return at once while
        // Winsock goes on sending what is queued.
        LINGER linger = {(u_short)(graceful ? 0 : 1), 0};
        if (::setsockopt(m_hSocket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&linger), sizeof linger) != 0)
            result = Fail(MsgLingerFailed);
    }
    if (::closesocket(m_hSocket) != 0) result = Fail(MsgCloseFailed);
    m_hSocket = INVALID_SOCKET;
    return result;
}

BOOL CSocket::Bind(CSocketAddress& address) {
    if (::bind(m_hSocket, AsSockaddr(address.m_address), kAddressLength) != 0) return Fail(MsgBindFailed);
    return TRUE;
}

// On a non-blocking socket a connection still in progress also returns FALSE, with WSAEWOULDBLOCK
// in GetLastError, and OnSocketReady is not called.
BOOL CSocket::Connect(CSocketAddress& address) {
    OnBeforeConnect();
    if (::WSAConnect(m_hSocket, AsSockaddr(address.m_address), kAddressLength, nullptr, nullptr, nullptr, nullptr) != 0)
        return Fail(MsgConnectFailed);
    OnSocketReady();
    return TRUE;
}

// Binds by itself, so no separate Bind is needed first. OnBeforeListen runs between binding and
// listening, and OnSocketReady only once listening has succeeded.
BOOL CSocket::Listen(CSocketAddress& address) {
    if (!Bind(address)) return FALSE;
    OnBeforeListen();
    if (::listen(m_hSocket, SOMAXCONN) != 0) return Fail(MsgListenFailed);
    OnSocketReady();
    return TRUE;
}

// Shared path of the overloads taking a host name, for narrow and wide strings. It checks the
// name, builds an address and hands it to the member function given in call.
template <typename Name>
BOOL CSocket::ByName(const Name* hostName, int port, BOOL (CSocket::*call)(CSocketAddress&)) {
    // Needs the kind set by Create or Attach. With DV_ADDRESS_NONE the address has no family, so
    // SetPort below fails.
    CSocketAddress address(m_nAddressKind);
    if (!hostName) {
        DV_TRACE_ERROR(MsgBadHostName, hostName);
        return FALSE;
    }
    size_t length = NameLength(hostName);
    if (length == 0 || length >= kHostNameLimit) {
        DV_TRACE_ERROR(MsgBadHostName, (ULONGLONG)length);
        return FALSE;
    }
    // The port goes in first, so the resolver receives an address that already carries it. IsValid
    // is asked as well because SetAddress does not set the flag itself on success.
    if (!address.SetPort(port) || !address.SetAddress(hostName) || !address.IsValid()) {
        DV_TRACE_ERROR(MsgHostNameAddress, hostName, port);
        return FALSE;
    }
    return (this->*call)(address);
}

// The type of ByName's last parameter selects the overload taking a CSocketAddress, so these calls
// do not come back here.
BOOL CSocket::Bind(const char* hostName, int port) { return ByName(hostName, port, &CSocket::Bind); }
BOOL CSocket::Bind(const wchar_t* hostName, int port) { return ByName(hostName, port, &CSocket::Bind); }
BOOL CSocket::Connect(const char* hostName, int port) { return ByName(hostName, port, &CSocket::Connect); }
BOOL CSocket::Connect(const wchar_t* hostName, int port) { return ByName(hostName, port, &CSocket::Connect); }
BOOL CSocket::Listen(const char* hostName, int port) { return ByName(hostName, port, &CSocket::Listen); }
BOOL CSocket::Listen(const wchar_t* hostName, int port) { return ByName(hostName, port, &CSocket::Listen); }

// The caller owns the returned handle and can pass it to Attach. INVALID_SOCKET covers both an
// error and nobody waiting; GetLastError tells them apart by WSAEWOULDBLOCK.
SOCKET CSocket::Accept() {
    SOCKADDR_STORAGE peer = {};
    int length = kAddressLength;
    SOCKET accepted = ::WSAAccept(m_hSocket, AsSockaddr(peer), &length, nullptr, 0);
    if (accepted != INVALID_SOCKET) return accepted;
    // A non-blocking listener with nobody waiting is not a failure worth a trace.
    m_nLastError = ::WSAGetLastError();
    if (m_nLastError != WSAEWOULDBLOCK) DV_TRACE_ERROR(MsgAcceptFailed, (ULONGLONG)m_hSocket, m_nLastError);
    return INVALID_SOCKET;
}

// TRUE with a count of zero arises when a non-blocking socket has nothing to read and also when a
// stream peer has closed its sending side.
BOOL CSocket::Recv(void* buffer, int length, DWORD& received) {
    received = 0;
    // A negative length would reach Winsock as a length of some gigabytes.
    if (!buffer || length <= 0) {
        DV_TRACE_ERROR(MsgBadBuffer, buffer, length);
        return FALSE;
    }
    WSABUF data = {(ULONG)length, static_cast<char*>(buffer)};
    DWORD bytes = 0, flags = 0;
    // Without an OVERLAPPED structure the call behaves synchronously even on an overlapped socket.
    if (::WSARecv(m_hSocket, &data, 1, &bytes, &flags, nullptr, nullptr) == 0) {
        received = bytes;
        return TRUE;
    }
    m_nLastError = ::WSAGetLastError();
    if (m_nLastError == WSAEWOULDBLOCK) return TRUE;
    DV_TRACE_ERROR(MsgRecvFailed, (ULONGLONG)m_hSocket, m_nLastError);
    return FALSE;
}

// Returns once Winsock has taken the data, in overlapped mode too. Unlike Recv, a non-blocking
// socket that cannot accept data yields FALSE and a trace. The count in sent may be below length
// on a non-blocking socket.
BOOL CSocket::Send(const void* buffer, int length, DWORD& sent) {
    sent = 0;
    if (!buffer || length <= 0) {
        DV_TRACE_ERROR(MsgBadBuffer, buffer, length);
        return FALSE;
    }
    WSABUF data = {(ULONG)length, static_cast<char*>(const_cast<void*>(buffer))};
    DWORD bytes = 0;
    if (!m_bOverlapped) {
        if (::WSASend(m_hSocket, &data, 1, &bytes, 0, nullptr, nullptr) != 0) return Fail(MsgSendFailed);
        sent = bytes;
        return TRUE;
    }
    CEvent done;
    if (!done.Create(nullptr, TRUE, FALSE)) {
        DV_TRACE_ERROR(MsgNoSendEvent, ::GetLastError());
        return FALSE;
    }
    OVERLAPPED overlapped = {};
    // The low bit keeps the completion off any port that watches this
    // socket: a port worker would write its result into this stack frame
    // after it is gone.
    overlapped.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(done.GetHandle()) | 1);
    // WSA_IO_PENDING only means the send has started, so it goes on to the wait below like an
    // immediate success.
    if (::WSASend(m_hSocket, &data, 1, &bytes, 0, &overlapped, nullptr) != 0 && ::WSAGetLastError() != WSA_IO_PENDING)
        return Fail(MsgSendFailed);
    DWORD flags = 0;
    // Waiting here (TRUE) keeps the event, the OVERLAPPED structure and the caller's buffer alive
    // until the send has finished.
    if (!::WSAGetOverlappedResult(m_hSocket, &overlapped, &bytes, TRUE, &flags)) return Fail(MsgSendFailed);
    sent = bytes;
    return TRUE;
}

BOOL CSocket::Shutdown(BOOL receive, BOOL send) {
    int how;
    if (receive && send) {
        how = SD_BOTH;
    } else if (receive) {
        how = SD_RECEIVE;
    } else if (send) {
        how = SD_SEND;
    } else {
        // With neither direction requested there is nothing to do, and the socket is not touched.
        return TRUE;
    }
    if (::shutdown(m_hSocket, how) != 0) return Fail(MsgShutdownFailed);
    return TRUE;
}

BOOL CSocket::SetOption(int option, int value) {
    if (::setsockopt(m_hSocket, SOL_SOCKET, option, reinterpret_cast<const char*>(&value), sizeof value) != 0)
        return Fail(MsgOptionFailed);
    return TRUE;
}

BOOL CSocket::GetOption(int option, int& value) {
    // Clearing the value first gives callers zero on failure and keeps the upper bytes zero if
    // Winsock writes fewer than four.
    value = 0;
    int length = sizeof value;
    if (::getsockopt(m_hSocket, SOL_SOCKET, option, reinterpret_cast<char*>(&value), &length) != 0)
        return Fail(MsgOptionFailed);
    return TRUE;
}

// FALSE means either not listening or that the query failed; the latter is traced by GetOption.
BOOL CSocket::IsListening() {
    int listening = 0;
    return GetOption(SO_ACCEPTCONN, listening) && listening != 0;
}

BOOL CSocket::GetBytesAvailable(DWORD& count) {
    count = 0;
    u_long available = 0;
    if (::ioctlsocket(m_hSocket, FIONREAD, &available) != 0) return Fail(MsgIoctlFailed);
    count = available;
    return TRUE;
}

BOOL CSocket::SetBlocking(BOOL blocking) {
    // FIONBIO switches non-blocking mode on with a nonzero value, hence the inversion.
    u_long nonBlocking = blocking ? 0 : 1;
    if (::ioctlsocket(m_hSocket, FIONBIO, &nonBlocking) != 0) return Fail(MsgIoctlFailed);
    return TRUE;
}

// Returns FALSE on a timeout as well as on an error; only an error updates m_nLastError. Zero
// milliseconds polls without waiting, and no value means forever: 0xFFFFFFFF is a wait of about
// 49.7 days.
BOOL CSocket::Wait(UINT milliseconds, bool write) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(m_hSocket, &set);
    // Splits into seconds and microseconds: 2500 ms become 2 s and 500000 microseconds.
    timeval timeout = {(long)(milliseconds / 1000), (long)((milliseconds % 1000) * 1000)};
    // Windows ignores the first argument. With a single socket in the set, the count is 1 when
    // ready and 0 on a timeout.
    int ready = ::select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &timeout);
    if (ready == SOCKET_ERROR) return Fail(MsgSelectFailed);
    return ready == 1;
}

BOOL CSocket::WaitForRead(UINT milliseconds) { return Wait(milliseconds, false); }
BOOL CSocket::WaitForWrite(UINT milliseconds) { return Wait(milliseconds, true); }

// The address passed in must already be valid, as a default-constructed one normally is. Only its
// raw bytes are overwritten; the stored host name remains the old one until GetHostName looks it
// up.
BOOL CSocket::ReadAddress(CSocketAddress& address, int(WSAAPI* read)(SOCKET, sockaddr*, int*)) {
    if (!address.IsValid()) {
        DV_TRACE_ERROR(MsgInvalidAddress);
        return FALSE;
    }
    int length = kAddressLength;
    if (read(m_hSocket, AsSockaddr(address.m_address), &length) != 0) return Fail(MsgAddressFailed);
    return TRUE;
}

BOOL CSocket::GetLocalAddress(CSocketAddress& address) { return ReadAddress(address, &::getsockname); }
BOOL CSocket::GetPeerAddress(CSocketAddress& address) { return ReadAddress(address, &::getpeername); }

BOOL CSocket::SetSendBufferSize(int size) { return SetOption(SO_SNDBUF, size); }
BOOL CSocket::GetSendBufferSize(int& size) { return GetOption(SO_SNDBUF, size); }
BOOL CSocket::SetReceiveBufferSize(int size) { return SetOption(SO_RCVBUF, size); }
BOOL CSocket::GetReceiveBufferSize(int& size) { return GetOption(SO_RCVBUF, size); }
BOOL CSocket::SetReceiveTimeout(int milliseconds) { return SetOption(SO_RCVTIMEO, milliseconds); }
BOOL CSocket::GetReceiveTimeout(int& milliseconds) { return GetOption(SO_RCVTIMEO, milliseconds); }
BOOL CSocket::SetSendTimeout(int milliseconds) { return SetOption(SO_SNDTIMEO, milliseconds); }
BOOL CSocket::GetSendTimeout(int& milliseconds) { return GetOption(SO_SNDTIMEO, milliseconds); }
// Winsock reports 0xFFFFFFFF for a socket that is not connected, which arrives here as -1 with a
// TRUE result.
BOOL CSocket::GetConnectTime(int& seconds) { return GetOption(SO_CONNECT_TIME, seconds); }
BOOL CSocket::SetKeepAlive(BOOL keepAlive) { return SetOption(SO_KEEPALIVE, keepAlive ? 1 : 0); }

// Goes through an int and reduces it to TRUE or FALSE; if the query fails, keepAlive is FALSE.
BOOL CSocket::GetKeepAlive(BOOL& keepAlive) {
    int value = 0;
    BOOL result = GetOption(SO_KEEPALIVE, value);
    keepAlive = value != 0;
    return result;
}

} // namespace dvLib
