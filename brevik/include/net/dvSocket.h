// One Winsock 2 socket (TCP or UDP, IPv4 or IPv6) and its address value.
//
// CSocket gives blocking socket I/O with the last Winsock error kept in the
// object, name-based bind, connect and listen, option accessors and
// select-based waits. CSocketAddress is a 128-byte socket address with a
// validity flag and the host name it was resolved from or to; names go
// through the process-wide CHostNameResolver.
//
// Operations answer by result and never throw. Winsock itself is loaded on
// the first call into it, and is started and cleaned up by the host
// (CSocket::Startup and CSocket::Cleanup): the classes never do it.
#pragma once
#include "dvBase.h"
// windows.h has brought the first Winsock's header; mingw's winsock2.h
// replaces its declarations and only warns about the order.
#if defined(_WINSOCKAPI_) && !defined(_WINSOCK2API_)
#undef _WINSOCKAPI_
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <atl.h>

// The printer API's SetPort macro would rename CSocketAddress::SetPort in
// some hosts and not others.
#ifdef SetPort
#undef SetPort
#endif

namespace dvLib {

class CHostNameResolver;
class CSocket;

namespace detail {
struct HostNameResolverRoutines;
}

// The kinds of address a socket is created for.
enum : int {
    DV_ADDRESS_NONE = 0,      // no socket, or an attached socket of another family
    DV_ADDRESS_AUTOMATIC = 1, // IPv6 when the system offers it, else IPv4
    DV_ADDRESS_IPV4 = 2,
    DV_ADDRESS_IPV6 = 3,
};

class CSocketAddress {
    DV_DECLARE_ALLOCATORS();

public:
    // 127.0.0.1 port 1025, "localhost".
    CSocketAddress();
    // The loopback default of the kind (::1 port 1025 for IPv6); any other
    // kind gives a zeroed address that is not valid.
    explicit CSocketAddress(int addressKind);
    // The raw bytes, host name "<unknown>": valid whatever they hold.
    CSocketAddress(const SOCKADDR_STORAGE& address);
    CSocketAddress(const CSocketAddress& other);
    ~CSocketAddress();

    CSocketAddress& operator=(const SOCKADDR_STORAGE& address);
    // A copy of an invalid address is valid: validity is that of the copy.
    CSocketAddress& operator=(const CSocketAddress& other);

    bool IsValid() const;
    // The port in host order; 0xFFFFFFFF when the address is not valid or
    // is of neither IPv4 nor IPv6 (which also clears the valid flag).
    UINT GetPort();
    // FALSE, clearing the valid flag, for an address of neither family;
    // FALSE, changing nothing, for a port outside 0-65535.
    BOOL SetPort(int port);
    // Forward resolution into this address, keeping its family and port; a
    // failure clears the valid flag.
    BOOL SetAddress(const char* hostName);
    BOOL SetAddress(const wchar_t* hostName);
    // The reverse lookup's name, refreshed on every call; NULL when the
    // address is not valid or the lookup failed (then it is not valid).
    const wchar_t* GetHostName();

private:
    friend class CSocket;
    friend struct detail::HostNameResolverRoutines;

    void SetLoopback(int family);
    // The host name, the flag following the assignment's success.
    void AssignName(const wchar_t* name);

    SOCKADDR_STORAGE m_address;
    bool m_bValid;
    CStringW m_strHostName;
};

class CSocket {
    DV_DECLARE_ALLOCATORS();

public:
    CSocket();
    // Attach; a failure is only traced.
    explicit CSocket(SOCKET socket);
    CSocket& operator=(SOCKET socket);
    // Closes abortively, as every close made by the class itself does.
    virtual ~CSocket();

    // Takes the other object's socket (leaving it empty) and attaches it.
    BOOL Attach(CSocket& other);

    // WSAStartup for version 2.2, TRUE only when 2.2 was granted; and
    // WSACleanup. The host's business: the class never calls them.
    static BOOL Startup();
    static BOOL Cleanup();
    // Whether a protocol of the IPv6 family is installed; asked afresh on
    // every call.
    static BOOL IsIPv6Available();

    SOCKET GetSocket() const;
    BOOL IsValid() const;
    int GetLastError() const;
    int GetAddressKind() const;

    // Protocol IPPROTO_TCP or IPPROTO_UDP; a bad protocol keeps the current
    // socket, a bad kind has closed it already.
    BOOL Create(int protocol, int addressKind);
    BOOL Create(int protocol);
    // Closes the current socket first. INVALID_SOCKET leaves the object
    // empty; a socket of neither family is kept with kind 0 and FALSE.
    BOOL Attach(SOCKET socket);
    SOCKET Detach();
    // Graceful FALSE resets a TCP connection (linger on, time-out 0).
    BOOL Close(BOOL graceful);

    // Read by every later Create, Send and Close.
    BOOL SetOverlapped(BOOL overlapped);
    BOOL IsOverlapped() const;

    BOOL Bind(CSocketAddress& address);
    BOOL Connect(CSocketAddress& address);
    BOOL Listen(CSocketAddress& address);
    // The name (1 to 259 characters) is resolved for this socket's kind.
    BOOL Bind(const char* hostName, int port);
    BOOL Bind(const wchar_t* hostName, int port);
    BOOL Connect(const char* hostName, int port);
    BOOL Connect(const wchar_t* hostName, int port);
    BOOL Listen(const char* hostName, int port);
    BOOL Listen(const wchar_t* hostName, int port);
    // INVALID_SOCKET on failure; WSAEWOULDBLOCK is kept but not traced.
    SOCKET Accept();

    // WSAEWOULDBLOCK answers TRUE with 0 bytes (the error is kept).
    BOOL Recv(void* buffer, int length, DWORD& received);
    BOOL Send(const void* buffer, int length, DWORD& sent);
    BOOL Shutdown(BOOL receive, BOOL send);

    BOOL IsListening();
    BOOL GetBytesAvailable(DWORD& count);
    BOOL SetBlocking(BOOL blocking);
    // TRUE only when the socket became readable (writable) within the time;
    // there is no infinite wait.
    BOOL WaitForRead(UINT milliseconds);
    BOOL WaitForWrite(UINT milliseconds);

    // Into a valid address; its host name is left as it was.
    BOOL GetLocalAddress(CSocketAddress& address);
    BOOL GetPeerAddress(CSocketAddress& address);

    BOOL SetSendBufferSize(int size);
    BOOL GetSendBufferSize(int& size);
    BOOL SetReceiveBufferSize(int size);
    BOOL GetReceiveBufferSize(int& size);
    BOOL SetReceiveTimeout(int milliseconds);
    BOOL GetReceiveTimeout(int& milliseconds);
    BOOL SetSendTimeout(int milliseconds);
    BOOL GetSendTimeout(int& milliseconds);
    // Seconds since the connection was made; -1 while not connected.
    BOOL GetConnectTime(int& seconds);
    BOOL SetKeepAlive(BOOL keepAlive);
    BOOL GetKeepAlive(BOOL& keepAlive);

protected:
    // After a successful Connect, Listen or Attach of a valid socket.
    virtual void OnSocketReady() {}
    // At the start of Connect.
    virtual void OnBeforeConnect() {}
    // In Listen, after the bind and before listen.
    virtual void OnBeforeListen() {}

private:
    // Its own Create makes the socket, and its errors are kept here.
    friend class CIOCPSocket;

    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;

    // SOCK_STREAM for IPPROTO_TCP, SOCK_DGRAM for IPPROTO_UDP, else 0 (traced).
    static int TypeOfProtocol(int protocol);
    // AF_INET or AF_INET6 for an address kind (the automatic one asks the
    // system); AF_UNSPEC for any other kind.
    static int FamilyOfKind(int addressKind);
    template <typename Name> BOOL ByName(const Name* hostName, int port, BOOL (CSocket::*call)(CSocketAddress&));
    BOOL SetOption(int option, int value);
    BOOL GetOption(int option, int& value);
    BOOL Wait(UINT milliseconds, bool write);
    BOOL ReadAddress(CSocketAddress& address, int(WSAAPI* read)(SOCKET, sockaddr*, int*));
    // Keeps WSAGetLastError and answers FALSE.
    BOOL Fail(USHORT message);

    SOCKET m_hSocket;
    int m_nAddressKind;
    BOOL m_bOverlapped;
    int m_nLastError;
};

} // namespace dvLib
