// CIOCPSocket and its records through the import library. What goes over
// the wire is seen by the Python peer on the Linux side of the loopback
// (socket_peer.py); ordered delivery is driven with the test itself as the
// port: the socket is bound to a raw completion port of the test's own, and
// the test hands the dequeued completions to OnCompletion in the order it
// chooses, as a port worker would.
#include <gtest/gtest.h>
#include "dvIOCPSocket.h"
#include "quarantine.h"
#include "socket_peer.h"
#include "socket_support.h"
#include "scratch_folder.h"
#include "threads.h"
#include <mswsock.h>
#include <wincrypt.h>
#include <string.h>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace dvLib;
using testing_support::IsOpenSocket;
using testing_support::LocalPort;
using testing_support::ProtocolOf;
using testing_support::PythonPeer;
using testing_threads::WaitUntil;
using testing_threads::Watchdog;

namespace {

::testing::Environment* const s_winsock =
    ::testing::AddGlobalTestEnvironment(new testing_support::WinsockEnvironment);

// What a handler was given, copied before the record went back.
struct Delivery {
    int operation;
    ULONGLONG sequence;
    bool success;
    DWORD error;
    ULONGLONG bytes;
    const char* view; // the view's pointer (NULL for no bytes)
    std::string data; // the bytes in the view
    SOCKET accepted;
    bool aborted;
    UINT localPort, remotePort;
};

// A socket that notes every delivery and releases the record. Tests that
// move more than a few KB keep the system's buffer sizes: under Wine the
// zero sizes slow a receiving socket to a crawl.
class WitnessSocket : public CIOCPSocket {
public:
    explicit WitnessSocket(bool keepSystemBuffers = false) : m_keepSystemBuffers(keepSystemBuffers) {}

    std::vector<Delivery> Deliveries() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_deliveries;
    }
    size_t Count() { return Deliveries().size(); }
    bool WaitFor(size_t count, DWORD timeout = 10000) {
        return WaitUntil([&] { return Count() >= count; }, timeout);
    }

    // The ordering's counters and queues, for the checks after delivery.
    ULONGLONG RecvBase() const { return m_nRecvBase; }
    ULONGLONG NextRecv() const { return m_nNextRecv; }
    ULONGLONG SendBase() const { return m_nSendBase; }
    ULONGLONG NextSend() const { return m_nNextSend; }
    size_t Queued() const { return m_recvQueue.size() + m_sendQueue.size(); }

    // Pending accepts that the system has connected (connect time 0 or more).
    int ConnectedAccepts() {
        CScopedLock guard(&m_lock, INFINITE, FALSE);
        int connected = 0;
        for (CIOCompletionRecord* entry : m_records) {
            CIOCPSocketRecord* r = static_cast<CIOCPSocketRecord*>(entry);
            int seconds = -1, length = sizeof seconds;
            if (!r->m_bFree && r->m_nOperation == CIOCPSocketRecord::OperationAccept &&
                getsockopt(r->m_hAcceptSocket, SOL_SOCKET, SO_CONNECT_TIME, (char*)&seconds, &length) == 0 &&
                seconds >= 0)
                ++connected;
        }
        return connected;
    }

    // An accept handler that looks for stale accepts while it holds a fresh one.
    bool sweepInAcceptHandler = false;

protected:
    void OnSocketReady() override {
        if (!m_keepSystemBuffers) CIOCPSocket::OnSocketReady();
    }
    void OnRecvComplete(CIOCPSocketRecord* record) override { Note(record, INVALID_SOCKET, nullptr, nullptr); }
    void OnSendComplete(CIOCPSocketRecord* record) override { Note(record, INVALID_SOCKET, nullptr, nullptr); }
    void OnTransmitFileComplete(CIOCPSocketRecord* record) override { Note(record, INVALID_SOCKET, nullptr, nullptr); }
    void OnAcceptComplete(CIOCPSocketRecord* record, SOCKET accepted, CSocketAddress& local,
                          CSocketAddress& remote) override {
        if (sweepInAcceptHandler) CloseStaleAccepts(0);
        Note(record, accepted, &local, &remote);
    }

private:
    void Note(CIOCPSocketRecord* record, SOCKET accepted, CSocketAddress* local, CSocketAddress* remote) {
        Delivery d = {record->m_nOperation, record->m_nSequence, record->m_bSuccess, record->m_dwError,
                      record->m_nBytesTransferred, record->m_view.buf,
                      std::string(record->m_view.buf ? record->m_view.buf : "", record->m_view.len), accepted,
                      record->m_bAborted, local ? local->GetPort() : 0, remote ? remote->GetPort() : 0};
        // Noted and released in one step: a reader of the deliveries sees
        // the record's release with them, and a Close that waited for the
        // release finds the delivery.
        std::lock_guard<std::mutex> guard(m_mutex);
        ReleaseRecord(record);
        m_deliveries.push_back(d);
    }

    bool m_keepSystemBuffers;
    std::mutex m_mutex;
    std::vector<Delivery> m_deliveries;
};

CIOCPSocketRecord* AcquireSocketRecord(CIOCPSocket& s) { return static_cast<CIOCPSocketRecord*>(s.AcquireRecord()); }

// A connected IPv4 pair of plain sockets on the loopback: the client end
// and the accepted end.
struct LoopbackPair {
    LoopbackPair() {
        SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof a;
        bind(listener, (sockaddr*)&a, sizeof a);
        listen(listener, 1);
        getsockname(listener, (sockaddr*)&a, &length);
        client = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (connect(client, (sockaddr*)&a, sizeof a) == 0) accepted = accept(listener, nullptr, nullptr);
        closesocket(listener);
        DWORD timeout = 5000;
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, (const char*)&timeout, sizeof timeout);
    }
    ~LoopbackPair() { closesocket(client); }
    SOCKET client = INVALID_SOCKET;
    SOCKET accepted = INVALID_SOCKET; // handed to the socket under test
};

// A listening IPv4 socket of the test's own on 127.0.0.1.
SOCKET IPv4Listener() {
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, (sockaddr*)&a, sizeof a) != 0 || listen(s, 8) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

std::string Sha256(const std::string& bytes) {
    HCRYPTPROV provider = 0;
    HCRYPTHASH hash = 0;
    BYTE digest[32];
    DWORD length = sizeof digest;
    std::string hex;
    if (CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
        if (CryptCreateHash(provider, CALG_SHA_256, 0, 0, &hash)) {
            if (CryptHashData(hash, reinterpret_cast<const BYTE*>(bytes.data()), (DWORD)bytes.size(), 0) &&
                CryptGetHashParam(hash, HP_HASHVAL, digest, &length, 0))
                hex = PythonPeer::Hex(digest, length);
            CryptDestroyHash(hash);
        }
        CryptReleaseContext(provider, 0);
    }
    return hex;
}

bool IsOpenHandle(HANDLE h) {
    DWORD flags = 0;
    return GetHandleInformation(h, &flags) != FALSE;
}

class IOCPSocketWithPeer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer.Start());
        ASSERT_TRUE(port.Create(2, 0));
    }
    void TearDown() override { port.Stop(INFINITE); }

    // Connects an IPv6 socket of the class to a listener of the peer.
    void ConnectToPeer(WitnessSocket& s) {
        int peerPort = PythonPeer::Number(peer.Command("listen 6 tcp"));
        ASSERT_GT(peerPort, 0);
        ASSERT_TRUE(s.Create(IPPROTO_TCP));
        ASSERT_TRUE(s.Connect("::1", peerPort)) << s.GetLastError();
        ASSERT_EQ(0u, peer.Command("accept").find("ok "));
        ASSERT_TRUE(port.Associate(&s));
    }

    // An IPv6 listener of the class on ::1, bound to the port.
    void ListenOnLoopback(WitnessSocket& s) {
        ASSERT_TRUE(s.Create(IPPROTO_TCP));
        ASSERT_TRUE(s.Listen("::1", 0)) << s.GetLastError();
        ASSERT_TRUE(port.Associate(&s));
    }

    PythonPeer peer;
    CIOCompletionPort port;
};

} // namespace

// ---------------------------------------------------------------- record

TEST(IOCPSocketRecord, BuffersAreWholePagesKeptAcrossResets) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const ULONGLONG page = info.dwPageSize;
    CIOCPSocketRecord record;
    EXPECT_EQ(INVALID_SOCKET, record.m_hAcceptSocket);
    EXPECT_EQ(nullptr, record.m_view.buf);

    ASSERT_TRUE(record.EnsureBuffer(100));
    EXPECT_EQ(CMemory::ModeVirtual, record.m_buffer.GetMode());
    EXPECT_EQ(page, record.m_buffer.GetSize());
    EXPECT_EQ(100u, record.m_view.len);
    char* first = record.m_view.buf;
    EXPECT_EQ(reinterpret_cast<char*>(record.m_buffer.GetData()), first);
    // Smaller needs keep the block; a larger one makes a new one.
    ASSERT_TRUE(record.EnsureBuffer((DWORD)page));
    EXPECT_EQ(first, record.m_view.buf);
    ASSERT_TRUE(record.EnsureBuffer((DWORD)page + 1));
    EXPECT_EQ(2 * page, record.m_buffer.GetSize());
    EXPECT_EQ(page + 1, record.m_view.len);

    // A reset closes what the record holds and keeps the memory.
    record.m_hAcceptSocket = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    record.m_hFile = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const SOCKET socket = record.m_hAcceptSocket;
    const HANDLE file = record.m_hFile;
    ASSERT_TRUE(IsOpenSocket(socket));
    record.m_bAborted = true;
    record.m_nOperation = CIOCPSocketRecord::OperationAccept;
    record.m_nSequence = 9;
    record.m_nBytesTransferred = 4;
    record.Reset();
    EXPECT_FALSE(IsOpenSocket(socket));
    EXPECT_FALSE(IsOpenHandle(file));
    EXPECT_EQ(INVALID_SOCKET, record.m_hAcceptSocket);
    EXPECT_EQ(nullptr, record.m_hFile);
    EXPECT_FALSE(record.m_bAborted);
    EXPECT_EQ(0, record.m_nOperation);
    EXPECT_EQ(0u, record.m_nSequence);
    EXPECT_EQ(0u, record.m_nBytesTransferred);
    EXPECT_EQ(nullptr, record.m_view.buf);
    EXPECT_EQ(0u, record.m_view.len);
    EXPECT_EQ(2 * page, record.m_buffer.GetSize());

    record.FreeBuffer();
    EXPECT_EQ(0u, record.m_buffer.GetSize());
    EXPECT_EQ(nullptr, record.m_view.buf);
}

// ---------------------------------------------------------------- socket

TEST(IOCPSocket, CreateOpensAnOverlappedSocketAndFreezesTheOrdering) {
    WitnessSocket s;
    EXPECT_FALSE(s.IsOrdering());
    EXPECT_FALSE(s.Recv(16)); // no socket, target closed: no record
    EXPECT_TRUE(s.SetOrdering(TRUE));
    EXPECT_FALSE(s.Create(IPPROTO_ICMP));
    EXPECT_FALSE(s.IsValid());
    ASSERT_TRUE(s.Create(IPPROTO_TCP));
    EXPECT_EQ(CSocket::IsIPv6Available() ? DV_ADDRESS_IPV6 : DV_ADDRESS_IPV4, s.GetAddressKind());
    EXPECT_EQ(CSocket::IsIPv6Available() ? AF_INET6 : AF_INET, ProtocolOf(s.GetSocket()).iAddressFamily);
    EXPECT_EQ(reinterpret_cast<HANDLE>(s.GetSocket()), s.GetHandle());
    // Operations issued so far were numbered by the setting they found.
    EXPECT_FALSE(s.SetOrdering(FALSE));
    EXPECT_TRUE(s.IsOrdering());
    // A bad protocol keeps the socket.
    const SOCKET held = s.GetSocket();
    EXPECT_FALSE(s.Create(IPPROTO_ICMP));
    EXPECT_EQ(held, s.GetSocket());

    // Bad arguments: refused before any record is taken or any call made.
    CIOCPSocketRecord* record = AcquireSocketRecord(s);
    ASSERT_NE(nullptr, record);
    const char data[] = "x";
    struct Case {
        const char* what;
        BOOL result;
    } cases[] = {
        {"Recv of 0 bytes", s.Recv(0)},
        {"Recv without a record", s.Recv(nullptr, 16)},
        {"Recv into a record of 0 bytes", s.Recv(record, 0)},
        {"Send without data", s.Send(nullptr, 1, TRUE)},
        {"Send of 0 bytes", s.Send(data, 0, FALSE)},
        {"Send without a record", s.Send(nullptr, data, 1, TRUE)},
        {"IssueRecv without a record", s.IssueRecv(nullptr)},
        {"IssueSend without a record", s.IssueSend(nullptr)},
        {"AcceptEx without a record", s.AcceptEx(nullptr, 0)},
        // The address room would wrap the buffer round to a few bytes.
        {"AcceptEx with no room for the addresses", s.AcceptEx(record, 0xFFFFFFFF - 100)},
        {"TransmitFile of no file", s.TransmitFile(nullptr)},
        {"TransmitFile of an invalid handle", s.TransmitFile(record, INVALID_HANDLE_VALUE)},
    };
    for (const Case& c : cases) EXPECT_FALSE(c.result) << c.what;
    EXPECT_EQ(1u, s.GetPendingCount()); // only the record taken above
    s.ReleaseRecord(record);
    EXPECT_TRUE(s.Close(0));
    EXPECT_FALSE(s.IsValid());
    EXPECT_TRUE(s.SetOrdering(FALSE));

    WitnessSocket udp;
    ASSERT_TRUE(udp.Create(IPPROTO_UDP));
    EXPECT_EQ(SOCK_DGRAM, ProtocolOf(udp.GetSocket()).iSocketType);
    EXPECT_TRUE(udp.Close(0));
}

// The sockets' buffer sizes are 0 whenever the socket part is made ready.
TEST_F(IOCPSocketWithPeer, ReadySocketsHaveNoSystemBuffers) {
    enum How { Connected, Listening, Attached };
    for (How how : {Connected, Listening, Attached}) {
        SCOPED_TRACE(how);
        WitnessSocket s;
        if (how == Connected) {
            ConnectToPeer(s);
        } else if (how == Listening) {
            ListenOnLoopback(s);
        } else {
            ASSERT_TRUE(s.Attach(IPv4Listener()));
        }
        int receive = -1, send = -1;
        EXPECT_TRUE(s.GetReceiveBufferSize(receive));
        EXPECT_TRUE(s.GetSendBufferSize(send));
        EXPECT_EQ(0, receive);
        EXPECT_EQ(0, send);
        EXPECT_TRUE(s.Close(5000));
    }
}

// An accept socket is of the listener's family: an IPv4 listener attached
// on a system that offers IPv6 gets IPv4 accept sockets, which Windows
// requires (it refuses one of another provider). With a receive length the
// accept completes with the first data; either way the addresses are the
// real ends of the connection and the accepted socket is usable.
TEST_F(IOCPSocketWithPeer, AcceptsConnectionsOfTheListenersFamily) {
    struct Case {
        int family;
        DWORD receiveLength;
    } cases[] = {{4, 0}, {6, 0}, {6, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family * 100 + (int)c.receiveLength);
        WitnessSocket listener;
        listener.sweepInAcceptHandler = true;
        if (c.family == 4) {
            ASSERT_TRUE(listener.Attach(IPv4Listener()));
            ASSERT_TRUE(port.Associate(&listener));
        } else {
            ListenOnLoopback(listener);
        }
        const int listening = LocalPort(listener);
        CIOCPSocketRecord* record = AcquireSocketRecord(listener);
        ASSERT_TRUE(listener.AcceptEx(record, c.receiveLength)) << listener.GetLastError();
        EXPECT_EQ(c.family == 4 ? AF_INET : AF_INET6, ProtocolOf(record->m_hAcceptSocket).iAddressFamily);

        const std::string connected = peer.Command((c.family == 4 ? "connect 4 " : "connect 6 ") + std::to_string(listening));
        ASSERT_EQ(0u, connected.find("ok ")) << connected;
        const std::string first = "first sixteen by";
        if (c.receiveLength > 0) {
            // Connected, but nothing has come yet.
            EXPECT_FALSE(listener.WaitFor(1, 300));
            EXPECT_EQ("ok", peer.Command("send " + PythonPeer::Hex(first)));
        }
        ASSERT_TRUE(listener.WaitFor(1));
        Delivery d = listener.Deliveries()[0];
        EXPECT_EQ(CIOCPSocketRecord::OperationAccept, d.operation);
        EXPECT_TRUE(d.success);
        ASSERT_NE(INVALID_SOCKET, d.accepted);
        // The sweep in the handler left the accepted connection alone.
        EXPECT_FALSE(d.aborted);
        EXPECT_TRUE(IsOpenSocket(d.accepted));
        EXPECT_EQ((UINT)listening, d.localPort);
        EXPECT_EQ((UINT)PythonPeer::Number(connected), d.remotePort);
        if (c.receiveLength > 0) {
            EXPECT_EQ(first, d.data);
        } else {
            EXPECT_EQ(nullptr, d.view);
            EXPECT_EQ("", d.data);
        }
        // The accept context is there: the system knows the peer.
        CSocket accepted(d.accepted);
        EXPECT_EQ(c.family == 4 ? DV_ADDRESS_IPV4 : DV_ADDRESS_IPV6, accepted.GetAddressKind());
        CSocketAddress remote(accepted.GetAddressKind());
        ASSERT_TRUE(accepted.GetPeerAddress(remote));
        EXPECT_EQ((UINT)PythonPeer::Number(connected), remote.GetPort());
        DWORD sent = 0;
        ASSERT_TRUE(accepted.Send("back", 4, sent));
        EXPECT_EQ("data " + PythonPeer::Hex("back"), peer.Command("recv"));
        EXPECT_TRUE(listener.Close(5000));
        EXPECT_EQ(0u, listener.GetPendingCount());
    }
}

// Pending accepts whose connection has stayed silent for the given seconds
// are closed and reach their handler as aborted failures; accepts nobody
// has connected to stay. Close drops the connected ones and cuts off the
// rest.
TEST_F(IOCPSocketWithPeer, StaleAcceptsAreClosedByTheirConnectTime) {
    WitnessSocket listener;
    ListenOnLoopback(listener);
    const std::string target = std::to_string(LocalPort(listener));
    ASSERT_TRUE(listener.Accept(16));
    ASSERT_TRUE(listener.Accept(16));
    // Taken before the connection exists: the time measured is never shorter than its age.
    const DWORD connected = GetTickCount();
    ASSERT_EQ(0u, peer.Command("connect 6 " + target).find("ok "));
    // Nothing closes before the connection is a second old.
    ASSERT_TRUE(WaitUntil([&] { return listener.CloseStaleAccepts(1) && listener.Count() == 1; }, 5000, 50));
    EXPECT_GE(GetTickCount() - connected, 900u);
    Delivery stale = listener.Deliveries()[0];
    EXPECT_EQ(INVALID_SOCKET, stale.accepted);
    EXPECT_TRUE(stale.aborted);
    EXPECT_FALSE(stale.success);
    EXPECT_EQ(1u, listener.GetPendingCount());
    // Unconnected accepts report -1 seconds: kept even at a limit of 0.
    EXPECT_TRUE(listener.CloseStaleAccepts(0));
    EXPECT_FALSE(listener.WaitFor(2, 200));
    EXPECT_EQ(1u, listener.GetPendingCount());

    // One connected and one not when the listener closes.
    ASSERT_EQ(0u, peer.Command("connect 6 " + target).find("ok "));
    ASSERT_TRUE(listener.Accept(16));
    ASSERT_TRUE(WaitUntil([&] { return listener.ConnectedAccepts() == 1; }));
    EXPECT_TRUE(listener.Close(5000));
    EXPECT_FALSE(listener.IsValid());
    EXPECT_EQ(0u, listener.GetPendingCount());
    std::vector<Delivery> all = listener.Deliveries();
    ASSERT_EQ(3u, all.size());
    int aborted = 0;
    for (const Delivery& d : all) {
        EXPECT_EQ(INVALID_SOCKET, d.accepted);
        EXPECT_FALSE(d.success);
        aborted += d.aborted;
    }
    EXPECT_EQ(2, aborted);
}

TEST_F(IOCPSocketWithPeer, ReceivesAndSendsThroughThePort) {
    WitnessSocket s;
    ConnectToPeer(s);

    ASSERT_TRUE(s.Recv(64));
    EXPECT_EQ("ok", peer.Command("send " + PythonPeer::Hex("hello brevik")));
    ASSERT_TRUE(s.WaitFor(1));
    Delivery received = s.Deliveries()[0];
    EXPECT_EQ(CIOCPSocketRecord::OperationRecv, received.operation);
    EXPECT_TRUE(received.success);
    EXPECT_EQ("hello brevik", received.data);

    // Without a copy the record sends from the caller's memory.
    static const char callers[] = "from the caller's memory";
    ASSERT_TRUE(s.Send(callers, sizeof callers - 1, FALSE));
    ASSERT_TRUE(s.WaitFor(2));
    EXPECT_EQ(callers, s.Deliveries()[1].view);
    EXPECT_EQ(sizeof callers - 1, s.Deliveries()[1].bytes);
    EXPECT_EQ("data " + PythonPeer::Hex(callers), peer.Command("recv"));

    // With a copy the caller's memory is free again at once.
    char reused[32];
    memset(reused, 'A', sizeof reused);
    ASSERT_TRUE(s.Send(reused, sizeof reused, TRUE));
    memset(reused, 'B', sizeof reused);
    EXPECT_EQ("data " + PythonPeer::Hex(std::string(sizeof reused, 'A')), peer.Command("recv"));
    ASSERT_TRUE(s.WaitFor(3));
    EXPECT_NE(reused, s.Deliveries()[2].view);
    EXPECT_TRUE(s.Deliveries()[2].success);

    // The peer's end of the stream: a receive of 0 bytes, and no view.
    ASSERT_TRUE(s.Recv(64));
    EXPECT_EQ("ok", peer.Command("close"));
    ASSERT_TRUE(s.WaitFor(4));
    Delivery end = s.Deliveries()[3];
    EXPECT_TRUE(end.success);
    EXPECT_EQ(0u, end.bytes);
    EXPECT_EQ(nullptr, end.view);
    EXPECT_EQ("", end.data);
    EXPECT_TRUE(s.Close(5000));
}

// Ordered delivery, with the test as the port. Operations issued as 0, 1, 2
// and completed as the table says reach their handler in issue order, each
// as soon as all before it are delivered; an issue that fails at once holds
// up nothing. Afterwards the numbers start from 0 again.
TEST(IOCPSocket, OrderedDeliveryFollowsTheIssueOrder) {
    struct Case {
        const char* what;
        bool send;
        bool failMiddle;          // the second receive's issue fails at once
        std::vector<int> order;   // sequence numbers, in the order completed
        std::vector<std::string> seen; // sequences delivered after each completion
    } cases[] = {
        {"receives", false, false, {2, 0, 1}, {"", "0", "012"}},
        {"receives in order", false, false, {0, 1, 2}, {"0", "01", "012"}},
        {"sends", true, false, {2, 0, 1}, {"", "0", "012"}},
        {"receives with a failed issue", false, true, {2, 0}, {"", "02"}},
    };
    // A page that a receive cannot write to: WSARecv refuses it at once.
    void* readOnly = VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_READONLY);
    ASSERT_NE(nullptr, readOnly);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackPair pair;
        ASSERT_NE(INVALID_SOCKET, pair.accepted);
        WitnessSocket s;
        ASSERT_TRUE(s.SetOrdering(TRUE));
        ASSERT_TRUE(s.Attach(pair.accepted));
        HANDLE raw = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        ASSERT_EQ(raw, CreateIoCompletionPort(s.GetHandle(), raw, reinterpret_cast<ULONG_PTR>(
                                                                      static_cast<CIOCompletionTarget*>(&s)), 0));
        std::string wire;
        for (int i = 0; i < 3; ++i) {
            const std::string chunk(16, (char)('0' + i));
            if (c.send) {
                ASSERT_TRUE(s.Send(chunk.data(), 16, TRUE));
            } else if (i == 1 && c.failMiddle) {
                CIOCPSocketRecord* record = AcquireSocketRecord(s);
                record->Reset();
                record->m_view.len = 16;
                record->m_view.buf = static_cast<char*>(readOnly);
                EXPECT_FALSE(s.IssueRecv(record));
                EXPECT_EQ(WSAEFAULT, s.GetLastError());
                s.ReleaseRecord(record);
            } else {
                ASSERT_TRUE(s.Recv(16));
                wire += chunk;
            }
        }
        if (!c.send) {
            ASSERT_EQ((int)wire.size(), ::send(pair.client, wire.data(), (int)wire.size(), 0));
        }

        // Dequeued as the system completes them; handed over as the table says.
        std::map<ULONGLONG, CIOCPSocketRecord*> completed;
        for (size_t i = 0; i < c.order.size(); ++i) {
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* overlapped = nullptr;
            BOOL ok = GetQueuedCompletionStatus(raw, &bytes, &key, &overlapped, 5000);
            ASSERT_NE(nullptr, overlapped);
            EXPECT_EQ(reinterpret_cast<ULONG_PTR>(static_cast<CIOCompletionTarget*>(&s)), key);
            CIOCPSocketRecord* record = reinterpret_cast<CIOCPSocketRecord*>(overlapped);
            record->m_dwError = ok ? 0 : GetLastError();
            record->m_bSuccess = ok != FALSE;
            record->m_nBytesTransferred = bytes;
            completed[record->m_nSequence] = record;
        }
        ASSERT_EQ(c.order.size(), completed.size());
        for (size_t i = 0; i < c.order.size(); ++i) {
            s.OnCompletion(completed.at((ULONGLONG)c.order[i]));
            std::string seen;
            for (const Delivery& d : s.Deliveries()) seen += (char)('0' + d.sequence);
            EXPECT_EQ(c.seen[i], seen) << "after completing " << c.order[i];
        }
        // Each delivered record carried its own bytes, in stream order.
        std::string delivered;
        for (const Delivery& d : s.Deliveries()) {
            EXPECT_TRUE(d.success);
            EXPECT_EQ(16u, d.bytes);
            if (!c.send) delivered += d.data;
        }
        if (c.send) {
            char buffer[64];
            std::string got;
            while (got.size() < 48) {
                int n = recv(pair.client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                got.append(buffer, n);
            }
            EXPECT_EQ(std::string(16, '0') + std::string(16, '1') + std::string(16, '2'), got);
        } else {
            EXPECT_EQ(wire, delivered);
        }
        EXPECT_EQ(0u, s.RecvBase());
        EXPECT_EQ(0u, s.NextRecv());
        EXPECT_EQ(0u, s.SendBase());
        EXPECT_EQ(0u, s.NextSend());
        EXPECT_EQ(0u, s.Queued());
        EXPECT_EQ(0u, s.GetPendingCount());

        // A completion no queue waits for is handed over, not lost.
        CIOCPSocketRecord* stray = AcquireSocketRecord(s);
        stray->m_nOperation = CIOCPSocketRecord::OperationRecv;
        stray->m_nSequence = 7;
        const size_t before = s.Count();
        s.OnCompletion(stray);
        EXPECT_EQ(before + 1, s.Count());
        EXPECT_EQ(0u, s.GetPendingCount());
        EXPECT_TRUE(s.Close(5000));
        CloseHandle(raw);
    }
    VirtualFree(readOnly, 0, MEM_RELEASE);
}

// The whole file reaches the peer; the record closes the file whether the
// transmission ran, could not start, or found no record.
TEST_F(IOCPSocketWithPeer, TransmitFileSendsTheWholeFileAndOwnsItsHandle) {
    testing_support::ScratchFolder folder(L"brevik-transmit");
    const std::wstring path = folder.Path(L"transmitted.bin");
    std::string content(3 << 20, '\0');
    ULONG state = 0x12345678;
    for (char& b : content) {
        state = state * 1664525 + 1013904223;
        b = (char)(state >> 24);
    }
    HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(writer, content.data(), (DWORD)content.size(), &written, nullptr));
    CloseHandle(writer);
    auto open = [&] {
        return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    };

    WitnessSocket s(true); // megabytes: the system's buffers
    ConnectToPeer(s);
    HANDLE file = open();
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    ASSERT_TRUE(s.TransmitFile(file)) << s.GetLastError();
    EXPECT_EQ("sha " + Sha256(content) + " " + std::to_string(content.size()),
              peer.Command("recvall " + std::to_string(content.size()), 30000));
    ASSERT_TRUE(s.WaitFor(1));
    Delivery d = s.Deliveries()[0];
    EXPECT_EQ(CIOCPSocketRecord::OperationTransmitFile, d.operation);
    EXPECT_TRUE(d.success);
    EXPECT_EQ(content.size(), d.bytes);
    EXPECT_FALSE(IsOpenHandle(file));
    EXPECT_TRUE(s.Close(5000));

    // A socket that is not connected cannot transmit; a closed object has
    // no record to transmit with. The file goes either way.
    for (bool connectedNever : {true, false}) {
        SCOPED_TRACE(connectedNever ? "not connected" : "closed");
        WitnessSocket idle;
        if (connectedNever) {
            ASSERT_TRUE(idle.Create(IPPROTO_TCP));
        }
        HANDLE again = open();
        ASSERT_NE(INVALID_HANDLE_VALUE, again);
        EXPECT_FALSE(idle.TransmitFile(again));
        EXPECT_FALSE(IsOpenHandle(again));
        EXPECT_EQ(0u, idle.GetPendingCount());
    }
}

// --------------------------------------------------------------- stress

namespace {

const DWORD kEchoChunk = 4096;

// One connection of the echo server: receives, two at a time, and sends
// back what each brought, in order. Kilobytes per connection: it keeps the
// system's buffers.
class EchoConnection : public CIOCPSocket {
public:
    volatile LONG failures = 0;

protected:
    void OnSocketReady() override {}
    void OnRecvComplete(CIOCPSocketRecord* record) override {
        if (record->m_bSuccess && record->m_view.len > 0) {
            if (!Send(record->m_view.buf, record->m_view.len, TRUE) || !Recv(kEchoChunk))
                InterlockedIncrement(&failures);
        }
        ReleaseRecord(record);
    }
};

// Accepts on the port's workers: every accepted socket becomes an ordered
// connection, associated from the handler.
class EchoServer : public CIOCPSocket {
public:
    explicit EchoServer(CIOCompletionPort& port) : m_port(port) {}
    ~EchoServer() {
        for (EchoConnection* c : connections) delete c;
    }
    std::vector<EchoConnection*> connections;
    std::mutex mutex;
    volatile LONG failures = 0;

protected:
    void OnAcceptComplete(CIOCPSocketRecord* record, SOCKET accepted, CSocketAddress&, CSocketAddress&) override {
        if (accepted != INVALID_SOCKET) {
            EchoConnection* c = new EchoConnection;
            {
                std::lock_guard<std::mutex> guard(mutex);
                connections.push_back(c);
            }
            if (!c->SetOrdering(TRUE) || !c->Attach(accepted) || !m_port.Associate(c) || !c->Recv(kEchoChunk) ||
                !c->Recv(kEchoChunk) || !Accept(0))
                InterlockedIncrement(&failures);
        }
        ReleaseRecord(record);
    }

private:
    CIOCompletionPort& m_port;
};

} // namespace

// 50 IPv6 clients of the peer each send 200 messages through an ordered
// echo server built on the class: every byte comes back in order, every
// record is released and every socket closes. Bounded: 20 s.
TEST(IOCPSocketStress, OrderedEchoServerServesFiftyClients) {
    Watchdog watchdog(20000);
    PythonPeer peer;
    ASSERT_TRUE(peer.Start(40));
    CIOCompletionPort port;
    ASSERT_TRUE(port.Create(4, 0));
    {
        EchoServer server(port);
        ASSERT_TRUE(server.Create(IPPROTO_TCP));
        ASSERT_TRUE(server.Listen("::1", 0));
        ASSERT_TRUE(port.Associate(&server));
        for (int i = 0; i < 8; ++i) ASSERT_TRUE(server.Accept(0));

        const std::string answer = peer.Command("echoes 6 " + std::to_string(LocalPort(server)) + " 50 200", 18000);
        EXPECT_EQ(0u, answer.find("ok ")) << answer;
        EXPECT_EQ(0, server.failures);
        EXPECT_TRUE(server.Close(5000));
        EXPECT_EQ(0u, server.GetPendingCount());
        ASSERT_EQ(50u, server.connections.size());
        for (EchoConnection* c : server.connections) {
            EXPECT_EQ(0, c->failures);
            EXPECT_TRUE(c->Close(5000));
            EXPECT_FALSE(c->IsValid());
            EXPECT_EQ(0u, c->GetPendingCount());
        }
    }
    EXPECT_TRUE(port.Stop(INFINITE));
}

// ----------------------------------------------- deleting a busy socket

namespace {

using testing_support::Quarantine;
using testing_support::g_quarantine;

// A test's quarantine: deleted objects go to it while it lives. At its end,
// after the test's own objects have gone, every deleted object still holds
// nothing but the poison.
class QuarantineRun : public Quarantine {
public:
    QuarantineRun() { g_quarantine = this; }
    ~QuarantineRun() {
        EXPECT_EQ(Count(), Untouched()) << "a deleted object was written";
        g_quarantine = nullptr;
    }
};

// A host's socket that does not close itself in its destructor: a plain
// delete leaves that to the class. Its handlers count what they were given
// and release the record.
class QuarantinedSocket : public CIOCPSocket {
public:
    DV_TEST_QUARANTINED_ALLOCATION

    static volatile LONG s_delivered;

protected:
    void OnRecvComplete(CIOCPSocketRecord* record) override { Count(record); }
    void OnSendComplete(CIOCPSocketRecord* record) override { Count(record); }
    void OnAcceptComplete(CIOCPSocketRecord* record, SOCKET accepted, CSocketAddress&, CSocketAddress&) override {
        if (accepted != INVALID_SOCKET) closesocket(accepted);
        Count(record);
    }

private:
    void Count(CIOCPSocketRecord* record) {
        ReleaseRecord(record);
        InterlockedIncrement(&s_delivered);
    }
};
volatile LONG QuarantinedSocket::s_delivered = 0;

// More than the loopback's buffers hold, so that a send to a peer that
// does not read stays out.
const DWORD kStuckSendBytes = 32u << 20;

} // namespace

// A port with two workers; a socket with accepts, receives or a send out is
// deleted without being closed first, many times over: no worker may reach
// the deleted object (a fault, or a changed byte in the quarantine), and the
// port's workers keep serving. Loopback peers on 127.0.0.1 only. Bounded:
// the watchdog ends a round that hangs.
TEST(IOCPSocket, DeletingASocketWithOperationsOutLeavesNothingForTheWorkers) {
    Watchdog watchdog(120000);
    QuarantineRun quarantine;
    static std::vector<char> s_sendBytes(kStuckSendBytes, 'x');
    CIOCompletionPort port;
    ASSERT_TRUE(port.Create(2, 0));
    enum Outstanding { Accepts, Receives, Send, All };
    const struct Case {
        const char* what;
        Outstanding outstanding;
    } cases[] = {{"accepts", Accepts}, {"receives", Receives}, {"a send", Send}, {"all three", All}};
    const int kRounds = 40;
    size_t deleted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int round = 0; round < kRounds; ++round) {
            LoopbackPair pair;
            ASSERT_NE(INVALID_SOCKET, pair.accepted);
            auto* listener = new QuarantinedSocket;
            auto* connected = new QuarantinedSocket;
            ASSERT_TRUE(listener->Attach(IPv4Listener()));
            ASSERT_TRUE(connected->Attach(pair.accepted));
            ASSERT_TRUE(port.Associate(listener));
            ASSERT_TRUE(port.Associate(connected));
            if (c.outstanding == Accepts || c.outstanding == All) {
                ASSERT_TRUE(listener->Accept(0));
                ASSERT_TRUE(listener->Accept(16));
            }
            if (c.outstanding == Receives || c.outstanding == All) {
                ASSERT_TRUE(connected->Recv(4096));
                ASSERT_TRUE(connected->Recv(4096));
            }
            if (c.outstanding == Send || c.outstanding == All) {
                ASSERT_TRUE(connected->Send(s_sendBytes.data(), kStuckSendBytes, FALSE));
            }
            EXPECT_LT(0u, listener->GetPendingCount() + connected->GetPendingCount());
            delete listener;
            delete connected;
            deleted += 2;
            ASSERT_EQ(deleted, quarantine.Count());
            // Every completion of a deleted object was handed over before
            // its delete returned: nothing writes to it after.
            ASSERT_EQ(deleted, quarantine.Untouched()) << "round " << round;
        }
    }
    // The workers are alive and still deliver.
    const LONG before = QuarantinedSocket::s_delivered;
    {
        LoopbackPair pair;
        QuarantinedSocket* s = new QuarantinedSocket;
        ASSERT_TRUE(s->Attach(pair.accepted));
        ASSERT_TRUE(port.Associate(s));
        ASSERT_TRUE(s->Recv(16));
        ASSERT_EQ(5, send(pair.client, "hello", 5, 0));
        EXPECT_TRUE(WaitUntil([&] { return QuarantinedSocket::s_delivered > before; }, 5000));
        delete s;
    }
    EXPECT_TRUE(port.Stop(5000));
    EXPECT_EQ(deleted + 1, quarantine.Untouched());
}

namespace {

// Deletes itself from its receive handler once the first bytes came, while
// its other receive is still out.
class SelfDeletingSocket : public CIOCPSocket {
public:
    DV_TEST_QUARANTINED_ALLOCATION

protected:
    void OnRecvComplete(CIOCPSocketRecord* record) override {
        const bool data = record->m_bSuccess && record->m_nBytesTransferred > 0;
        ReleaseRecord(record);
        if (data) delete this;
    }
};

} // namespace

// A handler that deletes its own socket, ordered or not, while a receive of
// the socket is still out: the other worker hands that one over to the
// class, the delete returns, and neither worker touches the object again.
TEST(IOCPSocket, AHandlerMayDeleteItsOwnSocketWithAnotherOperationOut) {
    Watchdog watchdog(60000);
    QuarantineRun quarantine;
    CIOCompletionPort port;
    ASSERT_TRUE(port.Create(2, 0));
    const int kRounds = 40;
    size_t deleted = 0;
    for (BOOL ordered : {FALSE, TRUE}) {
        SCOPED_TRACE(ordered ? "ordered" : "unordered");
        for (int round = 0; round < kRounds; ++round) {
            LoopbackPair pair;
            ASSERT_NE(INVALID_SOCKET, pair.accepted);
            auto* s = new SelfDeletingSocket;
            ASSERT_TRUE(s->SetOrdering(ordered));
            ASSERT_TRUE(s->Attach(pair.accepted));
            ASSERT_TRUE(port.Associate(s));
            ASSERT_TRUE(s->Recv(1));
            ASSERT_TRUE(s->Recv(1));
            ASSERT_EQ(1, send(pair.client, "x", 1, 0));
            ++deleted;
            ASSERT_TRUE(WaitUntil([&] { return quarantine.Count() == deleted; }, 10000)) << "round " << round;
        }
    }
    EXPECT_TRUE(port.Stop(5000));
    EXPECT_EQ(deleted, quarantine.Untouched());
}

namespace {

// A target whose handler holds its worker until the gate opens.
class BlockingTarget : public CIOCompletionTarget {
public:
    explicit BlockingTarget(HANDLE gate) : m_hGate(gate) {}
    ~BlockingTarget() { Close(INFINITE); }
    HANDLE GetHandle() override { return INVALID_HANDLE_VALUE; }
    void OnCompletion(CIOCompletionRecord* record) override {
        entered.Set();
        WaitForSingleObject(m_hGate, INFINITE);
        ReleaseRecord(record);
    }
    testing_threads::Signal entered;

private:
    HANDLE m_hGate;
};

} // namespace

namespace {

// The bytes of the process's committed private regions, by a walk of its
// address space: the records' buffers are whole pages of their own, so a
// record left behind shows here.
SIZE_T CommittedPrivateBytes() {
    SIZE_T total = 0;
    MEMORY_BASIC_INFORMATION info;
    for (const char* at = nullptr; VirtualQuery(at, &info, sizeof info) == sizeof info;
         at = static_cast<const char*>(info.BaseAddress) + info.RegionSize) {
        if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) total += info.RegionSize;
        if (static_cast<const char*>(info.BaseAddress) + info.RegionSize < at) break;
    }
    return total;
}

// What the heap's own growth may add over a run (64 KB seen once), below
// the buffers that one round leaving its records behind would keep.
const SIZE_T kMemorySlack = 128u << 10;
// A delete takes milliseconds; on a machine loaded several times over it
// may wait a scheduling round or two for a worker to leave the object or
// for the system to end an operation (up to 139 ms seen at a load of 26 on
// eight cores). A tenth of the grace that a delete waiting for nothing
// wasted.
const DWORD kPromptDelete = 500;
const DWORD kRecordBuffer = 64u << 10;

bool Wide() { return GetEnvironmentVariableA("BREVIK_WIDE", nullptr, 0) != 0; }

// The longest delete seen, across threads.
struct DeleteTimes {
    void Note(DWORD ms) {
        LONG seen = longest;
        while ((LONG)ms > seen && InterlockedCompareExchange(&longest, (LONG)ms, seen) != seen) seen = longest;
        InterlockedIncrement(&count);
        if (ms >= 20) InterlockedIncrement(&slow);
    }
    volatile LONG slow = 0;
    volatile LONG longest = 0;
    volatile LONG count = 0;
};

// An ordered socket whose receive handler deletes it when told to, with
// completions parked behind the one it handles. Its handlers write into
// its own members, so a handler reaching it after the delete shows in the
// quarantine. Receives and sends are numbered as Issue numbers them, with
// records that go out through the port as posted packets.
class ParkingSocket : public CIOCPSocket {
public:
    DV_TEST_QUARANTINED_ALLOCATION

    explicit ParkingSocket(DeleteTimes& times) : m_times(times) {}

    // A record numbered in the direction's order, with a buffer of its own.
    CIOCPSocketRecord* Number(bool send) {
        CIOCPSocketRecord* record = AcquireSocketRecord(*this);
        if (!record || !record->EnsureBuffer(kRecordBuffer)) return nullptr;
        CCriticalSection& lock = send ? m_sendLock : m_recvLock;
        CScopedLock guard(&lock, INFINITE, FALSE);
        record->m_nOperation = send ? CIOCPSocketRecord::OperationSend : CIOCPSocketRecord::OperationRecv;
        record->m_nSequence = send ? m_nNextSend++ : m_nNextRecv++;
        (send ? m_sendQueue : m_recvQueue).push_back(nullptr);
        return record;
    }
    // Entries waiting behind an earlier one.
    size_t Parked() {
        size_t parked = 0;
        for (bool send : {false, true}) {
            CScopedLock guard(send ? &m_sendLock : &m_recvLock, INFINITE, FALSE);
            for (CIOCPSocketRecord* entry : send ? m_sendQueue : m_recvQueue) parked += entry != nullptr;
        }
        return parked;
    }

protected:
    void OnRecvComplete(CIOCPSocketRecord* record) override {
        m_handled.push_back(record->m_nSequence);
        ReleaseRecord(record);
        const DWORD start = GetTickCount();
        DeleteTimes& times = m_times;
        delete this;
        times.Note(GetTickCount() - start);
    }
    void OnSendComplete(CIOCPSocketRecord* record) override {
        m_handled.push_back(record->m_nSequence);
        ReleaseRecord(record);
    }

private:
    DeleteTimes& m_times;
    std::vector<ULONGLONG> m_handled;
};

} // namespace

// An ordered socket deletes itself from the handler of its first receive
// while later completions of both directions wait parked behind earlier
// ones: the delete releases them and returns at once, no worker reaches the
// deleted object, and no record or buffer is left behind.
TEST(IOCPSocket, AnOrderedSocketDeletingItselfReleasesItsParkedCompletions) {
    Watchdog watchdog(60000);
    QuarantineRun quarantine;
    CIOCompletionPort port;
    ASSERT_TRUE(port.Create(2, 0));
    DeleteTimes times;
    const int kRounds = 10;
    SIZE_T before = 0;
    for (int round = 0; round <= kRounds; ++round) {
        // The first round warms the heap up; the memory counts from there.
        if (round == 1) before = CommittedPrivateBytes();
        LoopbackPair pair;
        auto* s = new ParkingSocket(times);
        ASSERT_TRUE(s->SetOrdering(TRUE));
        ASSERT_TRUE(s->Attach(pair.accepted));
        ASSERT_TRUE(port.Associate(s));
        CIOCPSocketRecord* recv0 = s->Number(false);
        CIOCPSocketRecord* recv1 = s->Number(false);
        CIOCPSocketRecord* recv2 = s->Number(false);
        CIOCPSocketRecord* send0 = s->Number(true);
        CIOCPSocketRecord* send1 = s->Number(true);
        ASSERT_TRUE(recv0 && recv1 && recv2 && send0 && send1);
        const ULONG_PTR key = reinterpret_cast<ULONG_PTR>(static_cast<CIOCompletionTarget*>(s));
        // The later ones first: each waits for the earlier operation of its direction.
        for (CIOCPSocketRecord* later : {recv2, recv1, send1})
            ASSERT_TRUE(PostQueuedCompletionStatus(port.GetHandle(), 1, key, &later->m_overlapped));
        ASSERT_TRUE(WaitUntil([&] { return s->Parked() == 3; }, 5000));
        ASSERT_TRUE(PostQueuedCompletionStatus(port.GetHandle(), 1, key, &recv0->m_overlapped));
        ASSERT_TRUE(WaitForSingleObject(quarantine.Deleted(), 10000) == WAIT_OBJECT_0) << "round " << round;
        // send0 never completes: its record went with the socket.
        ASSERT_TRUE(WaitUntil([&] { return times.count == round + 1; }, 10000));
        EXPECT_GT(kPromptDelete, (DWORD)times.longest) << "round " << round;
    }
    EXPECT_TRUE(port.Stop(5000));
    EXPECT_EQ((size_t)kRounds + 1, quarantine.Untouched());
    EXPECT_GT(before + kMemorySlack, CommittedPrivateBytes()) << "records left behind";
}

namespace {

// The habit of a plain server: a connection deletes itself when a receive
// reports the end of the stream or a failure, and issues the next receive
// otherwise. Several receives are out at once.
class EndOfStreamConnection : public CIOCPSocket {
public:
    DV_TEST_QUARANTINED_ALLOCATION

    explicit EndOfStreamConnection(DeleteTimes& times) : m_times(times) {}

protected:
    void OnRecvComplete(CIOCPSocketRecord* record) override {
        const bool data = record->m_bSuccess && record->m_nBytesTransferred > 0;
        if (data) m_received.append(record->m_view.buf, record->m_view.len);
        ReleaseRecord(record);
        if (data && Recv(kRecordBuffer)) return;
        const DWORD start = GetTickCount();
        DeleteTimes& times = m_times;
        delete this;
        times.Note(GetTickCount() - start);
    }

private:
    DeleteTimes& m_times;
    std::string m_received;
};

} // namespace

// Many connections, each with four ordered receives out, whose peer sends
// 32 bytes and closes: every connection deletes itself promptly, however
// its completions were parked, and leaves nothing behind.
TEST(IOCPSocketStress, ConnectionsDeletingThemselvesAtTheEndOfTheStreamArePrompt) {
    Watchdog watchdog(120000);
    QuarantineRun quarantine;
    CIOCompletionPort port;
    ASSERT_TRUE(port.Create(4, 0));
    DeleteTimes times;
    const int kConnections = Wide() ? 300 : 40;
    SIZE_T before = 0;
    for (int i = 0; i <= kConnections; ++i) {
        if (i == 1) before = CommittedPrivateBytes();
        LoopbackPair pair;
        auto* s = new EndOfStreamConnection(times);
        ASSERT_TRUE(s->SetOrdering(TRUE));
        ASSERT_TRUE(s->Attach(pair.accepted));
        ASSERT_TRUE(port.Associate(s));
        for (int r = 0; r < 4; ++r) ASSERT_TRUE(s->Recv(kRecordBuffer));
        // In pieces, so that the receives complete together on several workers.
        BOOL noDelay = TRUE;
        setsockopt(pair.client, IPPROTO_TCP, TCP_NODELAY, (const char*)&noDelay, sizeof noDelay);
        for (int piece = 0; piece < 4; ++piece) ASSERT_EQ(8, send(pair.client, "01234567", 8, 0));
        shutdown(pair.client, SD_SEND);
        ASSERT_TRUE(WaitForSingleObject(quarantine.Deleted(), 15000) == WAIT_OBJECT_0) << "connection " << i;
        ASSERT_TRUE(WaitUntil([&] { return times.count == i + 1; }, 10000));
    }
    EXPECT_GT(kPromptDelete, (DWORD)times.longest) << times.slow << " of " << times.count << " took 20 ms or more";
    EXPECT_TRUE(port.Stop(5000));
    EXPECT_EQ((size_t)kConnections + 1, quarantine.Untouched());
    EXPECT_GT(before + kMemorySlack, CommittedPrivateBytes()) << "records left behind";
}

namespace {

// One leg of a proxy: when its receive fails, it drops the other leg. Both
// fail at once, each handler waiting for the other to have entered, so the
// two deletes cross. After the delete a handler touches nothing of its
// own, as the header asks.
class ProxyLeg : public CIOCPSocket {
public:
    DV_TEST_QUARANTINED_ALLOCATION

    ProxyLeg(DeleteTimes& times, volatile LONG& entered) : m_times(times), m_entered(entered) {}
    ProxyLeg* partner = nullptr;

protected:
    void OnRecvComplete(CIOCPSocketRecord* record) override {
        ++m_completions;
        const bool data = record->m_bSuccess && record->m_nBytesTransferred > 0;
        ReleaseRecord(record);
        if (data || m_dropped) return;
        m_dropped = true;
        volatile LONG& entered = m_entered;
        InterlockedIncrement(&entered);
        WaitUntil([&] { return entered >= 2; }, 2000);
        DeleteTimes& times = m_times;
        const DWORD start = GetTickCount();
        delete partner;
        times.Note(GetTickCount() - start);
    }

private:
    DeleteTimes& m_times;
    volatile LONG& m_entered;
    int m_completions = 0;
    bool m_dropped = false;
};

} // namespace

// Two sockets whose handlers delete each other's socket at the same moment,
// on a port whose two workers are both in those handlers, each socket with
// a second receive out that no free worker could deliver: both deletes
// return promptly, no poisoned object is written, and the port goes on.
TEST(IOCPSocket, TwoHandlersDeletingEachOthersSocketsAreBothPrompt) {
    Watchdog watchdog(60000);
    QuarantineRun quarantine;
    CIOCompletionPort port;
    ASSERT_TRUE(port.Create(2, 0));
    DeleteTimes times;
    const int kRounds = 10;
    SIZE_T before = 0;
    for (int round = 0; round <= kRounds; ++round) {
        if (round == 1) before = CommittedPrivateBytes();
        volatile LONG entered = 0;
        LoopbackPair pairA, pairB;
        auto* a = new ProxyLeg(times, entered);
        auto* b = new ProxyLeg(times, entered);
        a->partner = b;
        b->partner = a;
        for (auto leg : {std::make_pair(a, pairA.accepted), std::make_pair(b, pairB.accepted)}) {
            ASSERT_TRUE(leg.first->Attach(leg.second));
            ASSERT_TRUE(port.Associate(leg.first));
            ASSERT_TRUE(leg.first->Recv(kRecordBuffer));
            ASSERT_TRUE(leg.first->Recv(kRecordBuffer));
        }
        // Both peers reset their connections: both receives fail at once.
        for (SOCKET client : {pairA.client, pairB.client}) {
            LINGER abort = {1, 0};
            setsockopt(client, SOL_SOCKET, SO_LINGER, (const char*)&abort, sizeof abort);
            shutdown(client, SD_SEND);
        }
        ASSERT_TRUE(WaitUntil([&] { return quarantine.Count() == 2u * (round + 1); }, 30000)) << "round " << round;
        ASSERT_TRUE(WaitUntil([&] { return times.count == 2 * (round + 1); }, 30000));
        EXPECT_GT(kPromptDelete, (DWORD)times.longest) << "round " << round;
    }
    // The workers still deliver.
    {
        LoopbackPair pair;
        WitnessSocket s(true);
        ASSERT_TRUE(s.Attach(pair.accepted));
        ASSERT_TRUE(port.Associate(&s));
        ASSERT_TRUE(s.Recv(16));
        ASSERT_EQ(5, send(pair.client, "hello", 5, 0));
        EXPECT_TRUE(s.WaitFor(1, 5000));
    }
    EXPECT_TRUE(port.Stop(5000));
    EXPECT_EQ(2u * (kRounds + 1), quarantine.Untouched());
    EXPECT_GT(before + kMemorySlack, CommittedPrivateBytes()) << "records left behind";
}

namespace {

// A subclass whose receive handler writes into a buffer its destructor
// frees, going the documented way: RetireSocket first. A handler that
// comes after the buffer is gone is counted; the buffer's bytes are
// written on every completion.
class BufferedConnection : public CIOCPSocket {
public:
    DV_TEST_QUARANTINED_ALLOCATION

    BufferedConnection(volatile LONG& late, DWORD destructorMs) : m_late(late), m_destructorMs(destructorMs) {}
    ~BufferedConnection() override {
        RetireSocket();
        char* buffer = m_buffer;
        m_buffer = nullptr;
        // A destructor with work of its own after the retirement.
        if (m_destructorMs) Sleep(m_destructorMs);
        delete[] buffer;
    }

protected:
    void OnRecvComplete(CIOCPSocketRecord* record) override {
        char* buffer = m_buffer;
        if (!buffer)
            InterlockedIncrement(&m_late);
        else
            memset(buffer, 'b', 4096);
        const bool data = record->m_bSuccess && record->m_nBytesTransferred > 0;
        if (data && Recv(record, 4096)) return;
        ReleaseRecord(record);
    }

private:
    volatile LONG& m_late;
    DWORD m_destructorMs;
    char* volatile m_buffer = new char[4096];
};

} // namespace

// Data flowing into a subclass with eight receives out on four workers, and
// the socket deleted from another thread: its destructor retires it first,
// and then no handler runs while or after it frees what handlers use.
TEST(IOCPSocketStress, ASubclassRetiringFirstSeesNoHandlerAfterwards) {
    Watchdog watchdog(120000);
    QuarantineRun quarantine;
    CIOCompletionPort port;
    ASSERT_TRUE(port.Create(4, 0));
    volatile LONG late = 0;
    DeleteTimes times;
    const int kDeletes = Wide() ? 300 : 30;
    for (int i = 0; i < kDeletes; ++i) {
        LoopbackPair pair;
        auto* s = new BufferedConnection(late, i % 10 == 0 ? 30 : 0);
        ASSERT_TRUE(s->Attach(pair.accepted));
        ASSERT_TRUE(port.Associate(s));
        for (int r = 0; r < 8; ++r) ASSERT_TRUE(s->Recv(4096));
        volatile bool stop = false;
        testing_threads::Thread sender([&] {
            static const char chunk[1024] = {};
            while (!stop && send(pair.client, chunk, sizeof chunk, 0) > 0) {
            }
        });
        Sleep(5);
        const DWORD start = GetTickCount();
        delete s;
        // The destructor's own sleep is the subclass's, not the retirement's.
        times.Note(GetTickCount() - start - (i % 10 == 0 ? 30 : 0));
        stop = true;
        shutdown(pair.client, SD_BOTH);
    }
    EXPECT_EQ(0, late);
    EXPECT_GT(kPromptDelete, (DWORD)times.longest) << times.slow << " of " << times.count << " took 20 ms or more";
    EXPECT_TRUE(port.Stop(5000));
    EXPECT_EQ((size_t)kDeletes, quarantine.Untouched());
}

namespace {

// A socket whose receive handler deletes the sockets it is given, once
// (after the gate opens, when it has one).
class Deleter : public CIOCPSocket {
public:
    DV_TEST_QUARANTINED_ALLOCATION
    Deleter(DeleteTimes& times, HANDLE gate = nullptr) : m_times(times), m_gate(gate) {}
    std::vector<CIOCPSocket*> victims;
    testing_threads::Signal entered;

protected:
    void OnRecvComplete(CIOCPSocketRecord* record) override {
        ReleaseRecord(record);
        entered.Set();
        if (m_gate) WaitForSingleObject(m_gate, INFINITE);
        std::vector<CIOCPSocket*> gone;
        gone.swap(victims);
        for (CIOCPSocket* v : gone) {
            const DWORD start = GetTickCount();
            delete v;
            m_times.Note(GetTickCount() - start);
        }
    }

private:
    DeleteTimes& m_times;
    HANDLE m_gate;
};

// Where a test deletes a socket: this thread, or the receive handler of
// another socket on the same port (deleted in its turn when the site goes).
// Each delete's time is noted.
class DeleteSite {
public:
    DeleteSite(CIOCompletionPort& port, DeleteTimes& times, bool fromHandler) : m_times(times) {
        if (!fromHandler) return;
        m_killer = new Deleter(times);
        ok = m_killer->Attach(m_pair.accepted) && port.Associate(m_killer) && m_killer->Recv(16);
    }
    ~DeleteSite() { delete m_killer; }
    // Returns once the delete has; false when the handler never came to it.
    bool Delete(CIOCPSocket* s) {
        const LONG noted = m_times.count;
        if (m_killer) {
            m_killer->victims.push_back(s);
            return send(m_pair.client, "k", 1, 0) == 1 && WaitUntil([&] { return m_times.count == noted + 1; }, 20000);
        }
        const DWORD start = GetTickCount();
        delete s;
        m_times.Note(GetTickCount() - start);
        return true;
    }
    // The quarantined objects that go with the site: the socket, and the
    // handler's own.
    size_t Objects() const { return m_killer ? 2 : 1; }
    bool ok = true;

private:
    DeleteTimes& m_times;
    LoopbackPair m_pair;
    Deleter* m_killer = nullptr;
};

// A connection with the plain habit: it deletes itself when a receive or a
// send reports the end of the stream or a failure. Its host may also delete
// it from elsewhere (a server shutting down): the failures that the
// delete's own closing of the socket makes must not reach these handlers,
// which cannot tell them from the peer's and would delete the object a
// second time. Once the host has begun its delete (the flag it sets
// first), such a failure is counted here instead of acted on.
class HabitualConnection : public CIOCPSocket {
public:
    DV_TEST_QUARANTINED_ALLOCATION

    HabitualConnection(volatile LONG& deleting, volatile LONG& late, bool retireFirst)
        : m_deleting(deleting), m_late(late), m_retireFirst(retireFirst) {}
    ~HabitualConnection() override {
        if (m_retireFirst) RetireSocket();
    }

protected:
    void OnRecvComplete(CIOCPSocketRecord* record) override {
        ++m_completions;
        const bool data = record->m_bSuccess && record->m_nBytesTransferred > 0;
        if (data && Recv(record, 4096)) return;
        ReleaseRecord(record);
        if (!data) Ended();
    }
    void OnSendComplete(CIOCPSocketRecord* record) override {
        ++m_completions;
        const bool sent = record->m_bSuccess;
        ReleaseRecord(record);
        if (!sent) Ended();
    }

private:
    void Ended() {
        if (m_deleting) {
            InterlockedIncrement(&m_late);
            return;
        }
        delete this;
    }
    volatile LONG& m_deleting;
    volatile LONG& m_late;
    bool m_retireFirst;
    int m_completions = 0;
};

} // namespace

// Connections with that habit, deleted by their host from another thread
// or from another connection's handler, with receives (and a send that the
// peer never reads) out, ordered or not, idle or with data flowing,
// retiring in their own destructor or leaving it to the base class's: no
// failure of the delete's own making reaches a handler, each delete is
// prompt, the peer sees the connection end, and no poisoned object is
// written.
TEST(IOCPSocket, TheDeletesOwnClosingReachesNoHandler) {
    Watchdog watchdog(Wide() ? 600000 : 120000);
    DeleteTimes times;
    QuarantineRun quarantine;
    static std::vector<char> s_sendBytes(kStuckSendBytes, 'x');
    CIOCompletionPort port;
    ASSERT_TRUE(port.Create(4, 0));
    const struct Case {
        bool ordered, flowing, send, retireFirst, fromHandler;
    } cases[] = {{false, false, false, true, false}, {true, false, false, true, false},
                 {false, true, false, true, false},  {true, true, false, true, false},
                 {false, false, true, true, false},  {false, false, false, false, false},
                 {true, true, false, false, false},  {true, true, true, true, false},
                 {true, true, true, false, false},   {true, true, true, true, true},
                 {true, true, false, false, true},   {false, true, true, false, true}};
    const int kRounds = Wide() ? 40 : 6;
    size_t deleted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ordered " << c.ordered << " flowing " << c.flowing << " send " << c.send
                                        << " retire first " << c.retireFirst << " from a handler " << c.fromHandler);
        volatile LONG late = 0;
        for (int round = 0; round < kRounds; ++round) {
            LoopbackPair pair;
            volatile LONG deleting = 0;
            auto* s = new HabitualConnection(deleting, late, c.retireFirst);
            ASSERT_TRUE(s->SetOrdering(c.ordered));
            ASSERT_TRUE(s->Attach(pair.accepted));
            ASSERT_TRUE(port.Associate(s));
            for (int r = 0; r < 4; ++r) ASSERT_TRUE(s->Recv(4096));
            if (c.send) {
                ASSERT_TRUE(s->Send(s_sendBytes.data(), kStuckSendBytes, FALSE));
            }
            DeleteSite site(port, times, c.fromHandler);
            ASSERT_TRUE(site.ok);
            // Never blocked for good: a send that the deleted socket's end
            // no longer takes fails within its time-out.
            DWORD sendTimeout = 2000;
            setsockopt(pair.client, SOL_SOCKET, SO_SNDTIMEO, (const char*)&sendTimeout, sizeof sendTimeout);
            volatile bool stop = false;
            testing_threads::Thread sender([&] {
                static const char chunk[1024] = {};
                while (c.flowing && !stop && send(pair.client, chunk, sizeof chunk, 0) > 0) {
                }
            });
            Sleep(5);
            deleting = 1;
            ASSERT_TRUE(site.Delete(s)) << "round " << round;
            deleted += site.Objects();
            // The peer sees the connection end: what was sent arrives, then
            // the end (a reset or a close), never the receive's time-out.
            static char sink[64 << 10];
            int got = 0, error = 0;
            while ((got = recv(pair.client, sink, sizeof sink, 0)) > 0) {
            }
            if (got < 0) error = WSAGetLastError();
            EXPECT_NE(WSAETIMEDOUT, error) << "round " << round;
            stop = true;
            EXPECT_EQ(WAIT_OBJECT_0, sender.Join(10000)) << "the test's own sender hangs, round " << round;
        }
        EXPECT_EQ(0, late);
    }
    EXPECT_GT(kPromptDelete, (DWORD)times.longest) << times.slow << " of " << times.count << " took 20 ms or more";
    EXPECT_TRUE(port.Stop(5000));
    EXPECT_EQ(deleted, quarantine.Count());
    EXPECT_EQ(deleted, quarantine.Untouched());
}

// Connections with that habit, with receives and a send the peer never
// reads out and data flowing in, deleted by their host while the peer resets
// the connection at the same moment, ordered or not, from another thread or
// from another connection's handler: the delete is prompt and no poisoned
// object is written. (The reset's failures may reach the handlers before
// the delete begins: the host's flag, set first, keeps them from deleting.)
TEST(IOCPSocket, DeletesWhileThePeerResetsArePrompt) {
    Watchdog watchdog(120000);
    DeleteTimes times;
    QuarantineRun quarantine;
    static std::vector<char> s_sendBytes(kStuckSendBytes, 'x');
    CIOCompletionPort port;
    ASSERT_TRUE(port.Create(4, 0));
    const struct Case {
        bool ordered, fromHandler;
    } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    const int kRounds = Wide() ? 40 : 6;
    size_t deleted = 0;
    volatile LONG late = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ordered " << c.ordered << " from a handler " << c.fromHandler);
        for (int round = 0; round < kRounds; ++round) {
            LoopbackPair pair;
            volatile LONG deleting = 0;
            auto* s = new HabitualConnection(deleting, late, true);
            ASSERT_TRUE(s->SetOrdering(c.ordered) && s->Attach(pair.accepted) && port.Associate(s));
            for (int r = 0; r < 4; ++r) ASSERT_TRUE(s->Recv(4096));
            ASSERT_TRUE(s->Send(s_sendBytes.data(), kStuckSendBytes, FALSE));
            DeleteSite site(port, times, c.fromHandler);
            ASSERT_TRUE(site.ok);
            u_long nonBlocking = 1;
            ioctlsocket(pair.client, FIONBIO, &nonBlocking);
            static const char chunk[1024] = {};
            for (int i = 0; i < 16; ++i) send(pair.client, chunk, sizeof chunk, 0);
            testing_threads::Signal go;
            testing_threads::Thread resetter([&] {
                go.Wait();
                Sleep(round % 3);
                LINGER abort = {1, 0};
                setsockopt(pair.client, SOL_SOCKET, SO_LINGER, (const char*)&abort, sizeof abort);
                closesocket(pair.client);
                pair.client = INVALID_SOCKET;
            });
            deleting = 1;
            go.Set();
            Sleep(round % 2);
            ASSERT_TRUE(site.Delete(s)) << "round " << round;
            deleted += site.Objects();
        }
    }
    EXPECT_GT(kPromptDelete, (DWORD)times.longest) << times.slow << " of " << times.count << " took 20 ms or more";
    EXPECT_TRUE(port.Stop(5000));
    EXPECT_EQ(deleted, quarantine.Count());
    EXPECT_EQ(deleted, quarantine.Untouched());
}

namespace {

// Its receive handler holds the target's lock (so that a retirement stops
// before its close) and, once the destructor has begun, issues another
// receive on the socket that is still open, keeping what the issue answered.
class LateIssuer : public CIOCPSocket {
public:
    DV_TEST_QUARANTINED_ALLOCATION

    explicit LateIssuer(volatile LONG& issued) : m_issued(issued) {}
    ~LateIssuer() override {
        m_destroying = 1;
        RetireSocket();
    }

protected:
    void OnRecvComplete(CIOCPSocketRecord* record) override {
        // Held before the delete begins: the retirement marks the socket
        // first thing, then waits for this lock before its close.
        CScopedLock guard(&m_lock, INFINITE, FALSE);
        m_issued = -2;
        while (!m_destroying) Sleep(1);
        Sleep(50);
        m_issued = Recv(4096) ? 1 : 0;
        guard.Unlock();
        ReleaseRecord(record);
    }

private:
    volatile LONG& m_issued;
    volatile LONG m_destroying = 0;
};

} // namespace

// A handler that issues a receive while its socket's delete has begun but
// not yet closed it: refused, as an issue racing the close could be taken
// by the system and never completed, and the delete would wait out its
// grace for it.
TEST(IOCPSocket, AnIssueAfterTheDeleteBeganIsRefused) {
    Watchdog watchdog(60000);
    QuarantineRun quarantine;
    CIOCompletionPort port;
    ASSERT_TRUE(port.Create(2, 0));
    for (bool ordered : {false, true}) {
        SCOPED_TRACE(testing::Message() << "ordered " << ordered);
        LoopbackPair pair;
        volatile LONG issued = -1;
        auto* s = new LateIssuer(issued);
        ASSERT_TRUE(s->SetOrdering(ordered));
        ASSERT_TRUE(s->Attach(pair.accepted));
        ASSERT_TRUE(port.Associate(s));
        ASSERT_TRUE(s->Recv(4096));
        ASSERT_EQ(1, send(pair.client, "x", 1, 0));
        while (issued == -1) Sleep(1);
        const DWORD start = GetTickCount();
        delete s;
        EXPECT_GT(kPromptDelete, GetTickCount() - start);
        EXPECT_EQ(0, issued);
    }
    EXPECT_TRUE(port.Stop(5000));
    EXPECT_EQ(2u, quarantine.Count());
    EXPECT_EQ(2u, quarantine.Untouched());
}

namespace {

// A receiving socket with two large receives out and a listening socket
// with two accepts out, bound to a port.
struct ServerPair {
    ServerPair(CIOCompletionPort& port) {
        receiving = new QuarantinedSocket;
        listening = new QuarantinedSocket;
        ok = receiving->Attach(pair.accepted) && listening->Attach(IPv4Listener()) && port.Associate(receiving) &&
             port.Associate(listening) && receiving->Recv(kRecordBuffer) && receiving->Recv(kRecordBuffer) &&
             listening->Accept(0) && listening->Accept(16);
    }
    // Both deleted; the longer delete's time.
    DWORD Delete() {
        DWORD longest = 0;
        for (QuarantinedSocket* s : {receiving, listening}) {
            const DWORD start = GetTickCount();
            delete s;
            longest = std::max(longest, GetTickCount() - start);
        }
        return longest;
    }
    LoopbackPair pair;
    QuarantinedSocket* receiving;
    QuarantinedSocket* listening;
    bool ok;
};

} // namespace

// The port's only worker is held in another target's handler while a
// socket with receives out is deleted: the delete does not wait for the
// busy worker, leaves the completions to the port and returns at once;
// once the worker is free it drops them, frees their records without
// touching the deleted socket, and goes on delivering.
TEST(IOCPSocket, ADeleteWhileNoWorkerIsFreeLeavesItsCompletionsToThePort) {
    Watchdog watchdog(60000);
    QuarantineRun quarantine;
    testing_threads::Signal gate;
    CIOCompletionPort port;
    ASSERT_TRUE(port.Create(1, 0));
    BlockingTarget blocker(gate.h);
    ASSERT_TRUE(blocker.Open());
    // Warmed up: the port's first drop and the heap's first growth.
    {
        ServerPair warm(port);
        ASSERT_TRUE(warm.ok);
        warm.Delete();
    }
    const SIZE_T before = CommittedPrivateBytes();
    CIOCompletionRecord* held = blocker.AcquireRecord();
    ASSERT_NE(nullptr, held);
    ASSERT_TRUE(PostQueuedCompletionStatus(port.GetHandle(), 0, reinterpret_cast<ULONG_PTR>(&blocker), &held->m_overlapped));
    ASSERT_TRUE(blocker.entered.Wait());

    const LONG delivered = QuarantinedSocket::s_delivered;
    for (int round = 0; round < 5; ++round) {
        ServerPair server(port);
        ASSERT_TRUE(server.ok);
        EXPECT_GT(kPromptDelete, server.Delete()) << "round " << round;
    }
    gate.Set();
    // The worker is free again and serves a new socket; the dropped
    // completions reached nobody.
    LoopbackPair next;
    auto* t = new QuarantinedSocket;
    ASSERT_TRUE(t->Attach(next.accepted));
    ASSERT_TRUE(port.Associate(t));
    ASSERT_TRUE(t->Recv(16));
    ASSERT_EQ(5, send(next.client, "hello", 5, 0));
    EXPECT_TRUE(WaitUntil([&] { return QuarantinedSocket::s_delivered == delivered + 1; }, 5000));
    delete t;
    EXPECT_EQ(delivered + 1, QuarantinedSocket::s_delivered);
    EXPECT_GT(before + kMemorySlack, CommittedPrivateBytes()) << "records left behind";
    EXPECT_TRUE(port.Stop(5000));
}

// Sockets with receives and accepts out, deleted after their port stopped
// and after their port was deleted: nothing can deliver their completions,
// so each delete waits only for the operations to end, frees every record
// and returns at once; nothing stays behind, round after round.
TEST(IOCPSocket, DeletesAfterThePortStoppedOrWasDeletedFreeEverything) {
    Watchdog watchdog(60000);
    QuarantineRun quarantine;
    for (bool deletePort : {false, true}) {
        SCOPED_TRACE(deletePort ? "port deleted" : "port stopped");
        SIZE_T before = 0;
        const int kRounds = 6;
        for (int round = 0; round <= kRounds; ++round) {
            if (round == 1) before = CommittedPrivateBytes();
            auto* port = new CIOCompletionPort;
            ASSERT_TRUE(port->Create(2, 0));
            ServerPair server(*port);
            ASSERT_TRUE(server.ok);
            if (deletePort)
                delete port;
            else
                ASSERT_TRUE(port->Stop(5000));
            EXPECT_GT(kPromptDelete, server.Delete()) << "round " << round;
            if (!deletePort) delete port;
        }
        EXPECT_GT(before + kMemorySlack, CommittedPrivateBytes()) << "records left behind";
    }
}

// Sockets deleted while the host holds one of their records that has no
// operation out, with the port's workers running (a server never stops its
// port): a record taken and never issued, one whose issue failed at once
// (a receive or a send on a socket that never connected). Nothing will ever
// complete for them, so each delete frees them
// promptly instead of leaving them with the port; the memory does not grow
// with the connections.
TEST(IOCPSocket, RecordsWithNoOperationOutGoWithTheirSocket) {
    Watchdog watchdog(120000);
    QuarantineRun quarantine;
    CIOCompletionPort port;
    ASSERT_TRUE(port.Create(2, 0));
    enum Held { Taken, FailedRecv, FailedSend };
    const struct Case {
        const char* what;
        Held held;
    } cases[] = {{"taken, never issued", Taken},
                 {"a receive that failed at once", FailedRecv},
                 {"a send that failed at once", FailedSend}};
    DeleteTimes times;
    const int kRounds = Wide() ? 60 : 12;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SIZE_T before = 0;
        for (int round = 0; round <= kRounds; ++round) {
            if (round == 1) before = CommittedPrivateBytes();
            auto* s = new QuarantinedSocket;
            ASSERT_TRUE(s->Create(IPPROTO_TCP));
            ASSERT_TRUE(port.Associate(s));
            CIOCPSocketRecord* record = AcquireSocketRecord(*s);
            ASSERT_NE(nullptr, record);
            switch (c.held) {
            case Taken:
                ASSERT_TRUE(record->EnsureBuffer(kRecordBuffer));
                break;
            case FailedRecv:
                ASSERT_FALSE(s->Recv(record, kRecordBuffer));
                break;
            case FailedSend:
                ASSERT_FALSE(s->Send(record, "x", 1, TRUE));
                ASSERT_TRUE(record->EnsureBuffer(kRecordBuffer));
                break;
            }
            const DWORD start = GetTickCount();
            delete s;
            times.Note(GetTickCount() - start);
        }
        EXPECT_GT(before + kMemorySlack, CommittedPrivateBytes()) << "records left with the port";
    }
    EXPECT_GT(kPromptDelete, (DWORD)times.longest) << times.slow << " of " << times.count << " took 20 ms or more";
    EXPECT_TRUE(port.Stop(5000));
}

// Sockets deleted on one thread while another stops their port: whether a
// delete sees the workers still there or gone, it is prompt, and no worker
// touches a deleted socket.
TEST(IOCPSocket, DeletesDuringThePortsStopArePrompt) {
    Watchdog watchdog(60000);
    QuarantineRun quarantine;
    DWORD longest = 0;
    for (int round = 0; round < 8; ++round) {
        CIOCompletionPort port;
        ASSERT_TRUE(port.Create(2, 0));
        std::vector<std::unique_ptr<ServerPair>> servers;
        for (int i = 0; i < 4; ++i) {
            servers.emplace_back(new ServerPair(port));
            ASSERT_TRUE(servers.back()->ok);
        }
        testing_threads::Thread stopper([&] { port.Stop(5000); });
        Sleep(round % 3);
        for (auto& server : servers) longest = std::max(longest, server->Delete());
    }
    EXPECT_GT(kPromptDelete, longest);
}

namespace {

// A leg of a ring: when its receive fails, it deletes the next leg, once
// every leg's handler has come that far, so that the deletes cross all
// round the ring. After the delete it touches nothing of its own.
class RingLeg : public CIOCPSocket {
public:
    DV_TEST_QUARANTINED_ALLOCATION
    RingLeg(DeleteTimes& times, volatile LONG& entered, LONG legs) : m_times(times), m_entered(entered), m_legs(legs) {}
    RingLeg* next = nullptr;

protected:
    void OnRecvComplete(CIOCPSocketRecord* record) override {
        ++m_completions;
        const bool data = record->m_bSuccess && record->m_nBytesTransferred > 0;
        ReleaseRecord(record);
        if (data || m_dropped) return;
        m_dropped = true;
        volatile LONG& entered = m_entered;
        LONG legs = m_legs;
        InterlockedIncrement(&entered);
        WaitUntil([&] { return entered >= legs; }, 2000);
        DeleteTimes& times = m_times;
        const DWORD start = GetTickCount();
        delete next;
        times.Note(GetTickCount() - start);
    }

private:
    DeleteTimes& m_times;
    volatile LONG& m_entered;
    LONG m_legs;
    int m_completions = 0;
    bool m_dropped = false;
};

} // namespace

// Three or four sockets whose handlers each delete the next one's socket at
// the same moment, every worker of the port in one of those handlers: each
// delete waits for a worker that waits for it in turn, round the ring. All
// of them return promptly, and no worker writes to a deleted socket.
TEST(IOCPSocket, ARingOfHandlersDeletingTheNextSocketIsPrompt) {
    Watchdog watchdog(60000);
    QuarantineRun quarantine;
    for (int legs : {3, 4}) {
        {
            CIOCompletionPort port;
            ASSERT_TRUE(port.Create(legs, 0));
            DeleteTimes times;
            size_t base = quarantine.Count();
            const int kRounds = Wide() ? 10 : 1;
            for (int round = 0; round < kRounds; ++round) {
                volatile LONG entered = 0;
                std::vector<std::unique_ptr<LoopbackPair>> pairs;
                std::vector<RingLeg*> ring;
                for (int i = 0; i < legs; ++i) {
                    pairs.emplace_back(new LoopbackPair);
                    ring.push_back(new RingLeg(times, entered, legs));
                }
                for (int i = 0; i < legs; ++i) {
                    ring[i]->next = ring[(i + 1) % legs];
                    ASSERT_TRUE(ring[i]->Attach(pairs[i]->accepted));
                    ASSERT_TRUE(port.Associate(ring[i]));
                    ASSERT_TRUE(ring[i]->Recv(kRecordBuffer));
                    ASSERT_TRUE(ring[i]->Recv(kRecordBuffer));
                }
                for (auto& p : pairs) {
                    LINGER abort = {1, 0};
                    setsockopt(p->client, SOL_SOCKET, SO_LINGER, (const char*)&abort, sizeof abort);
                    shutdown(p->client, SD_SEND);
                }
                ASSERT_TRUE(WaitUntil([&] { return quarantine.Count() == base + legs * (round + 1); }, 30000));
                ASSERT_TRUE(WaitUntil([&] { return times.count == legs * (round + 1); }, 30000));
            }
            EXPECT_GT(kPromptDelete, (DWORD)times.longest) << legs << " legs";
            EXPECT_TRUE(port.Stop(5000));
            EXPECT_EQ(quarantine.Count(), quarantine.Untouched()) << legs << " legs";
        }
    }
}


namespace {

// A handler that holds its worker until the gate opens, then touches
// nothing of its socket.
class HeldHandler : public CIOCPSocket {
public:
    DV_TEST_QUARANTINED_ALLOCATION

    explicit HeldHandler(HANDLE gate) : m_gate(gate) {}
    testing_threads::Signal entered;

protected:
    void OnRecvComplete(CIOCPSocketRecord* record) override {
        ReleaseRecord(record);
        HANDLE gate = m_gate;
        entered.Set();
        WaitForSingleObject(gate, INFINITE);
    }

private:
    HANDLE m_gate;
};

} // namespace

// A socket deleted while a worker is held in its handler for longer than
// the grace: the delete goes after the grace, and the worker, once free,
// leaves without touching the deleted socket. Waits out the whole grace,
// so it runs in the wide runs only.
TEST(IOCPSocket, AWorkerHeldPastTheGraceNeverTouchesTheDeletedSocket) {
    if (!Wide()) GTEST_SKIP() << "waits out the grace: BREVIK_WIDE=1 runs it";
    Watchdog watchdog(60000);
    QuarantineRun quarantine;
    testing_threads::Signal gate;
    CIOCompletionPort port;
    ASSERT_TRUE(port.Create(2, 0));
    LoopbackPair pair;
    auto* s = new HeldHandler(gate.h);
    ASSERT_TRUE(s->Attach(pair.accepted));
    ASSERT_TRUE(port.Associate(s));
    ASSERT_TRUE(s->Recv(16));
    ASSERT_TRUE(s->Recv(16));
    ASSERT_EQ(1, send(pair.client, "x", 1, 0));
    ASSERT_TRUE(s->entered.Wait());
    delete s;
    gate.Set();
    // The freed worker serves another socket: it has left the deleted one.
    WitnessSocket next(true);
    LoopbackPair nextPair;
    ASSERT_TRUE(next.Attach(nextPair.accepted));
    ASSERT_TRUE(port.Associate(&next));
    ASSERT_TRUE(next.Recv(16));
    ASSERT_TRUE(next.Recv(16));
    ASSERT_EQ(1, send(nextPair.client, "y", 1, 0));
    ASSERT_EQ(1, send(nextPair.client, "z", 1, 0));
    EXPECT_TRUE(next.WaitFor(2, 5000));
    EXPECT_TRUE(port.Stop(5000));
    EXPECT_EQ(1u, quarantine.Count());
    EXPECT_EQ(1u, quarantine.Untouched());
}

namespace {

// A connection that keeps a receive out while data flows: each handler
// writes into its own members and issues the next receive at once, so a
// delete from elsewhere meets handlers running and issuing on every worker.
class Reissuing : public CIOCPSocket {
public:
    DV_TEST_QUARANTINED_ALLOCATION

    // Connected to a loopback client that the feeder keeps sending to.
    bool Start(CIOCompletionPort& port, SOCKET accepted, bool ordered) {
        return SetOrdering(ordered) && Attach(accepted) && port.Associate(this) && Recv(4096) && Recv(4096);
    }
    static volatile LONG s_refused;

protected:
    void OnRecvComplete(CIOCPSocketRecord* record) override {
        const bool data = record->m_bSuccess && record->m_nBytesTransferred > 0;
        m_bytes += record->m_nBytesTransferred;
        ReleaseRecord(record);
        if (data && !Recv(4096)) InterlockedIncrement(&s_refused);
        ++m_calls;
    }

private:
    ULONGLONG m_bytes = 0;
    int m_calls = 0;
};
volatile LONG Reissuing::s_refused = 0;

// Loopback clients that a thread of their own keeps writing to until told to stop.
struct Feeder {
    explicit Feeder(std::vector<std::unique_ptr<LoopbackPair>>& pairs)
        : m_thread([this, &pairs] {
              static const char bytes[512] = {};
              while (!stop) {
                  for (auto& p : pairs) {
                      u_long nonBlocking = 1;
                      ioctlsocket(p->client, FIONBIO, &nonBlocking);
                      send(p->client, bytes, sizeof bytes, 0);
                  }
                  Sleep(0);
              }
          }) {}
    ~Feeder() { stop = true; }
    volatile bool stop = false;
    testing_threads::Thread m_thread;
};

struct TimerDelete {
    Reissuing* victim;
    DeleteTimes* times;
    static void CALLBACK Fire(PVOID self, BOOLEAN) {
        TimerDelete* t = static_cast<TimerDelete*>(self);
        const DWORD start = GetTickCount();
        delete t->victim;
        t->times->Note(GetTickCount() - start);
    }
};

} // namespace

// Connections with data flowing and handlers issuing their next receive on
// four workers, deleted from a timer-queue timer, from a registered wait's
// callback and from another socket's handler (one socket's handler deleting
// several others at once), ordered and not: every delete is prompt, no
// handler reaches a deleted socket, and the memory does not grow round
// after round. The callbacks run on the timer's and the wait's own
// threads: on the pool's workers, the pool's growth (3.2 MB of stacks a
// step under Wine) would hide what the rounds leave.
TEST(IOCPSocketStress, DeletesFromTimersWaitsAndOtherHandlersWhileDataFlows) {
    Watchdog watchdog(120000);
    QuarantineRun quarantine;
    CIOCompletionPort port;
    ASSERT_TRUE(port.Create(4, 0));
    DeleteTimes times;
    HANDLE timers = CreateTimerQueue();
    ASSERT_NE(nullptr, timers);
    const int kRounds = Wide() ? 40 : 6;
    const int kPerShape = 4;
    SIZE_T before = 0;
    size_t deleted = 0;
    for (int round = 0; round <= kRounds; ++round) {
        if (round == 1) before = CommittedPrivateBytes();
        const bool ordered = round % 2 == 1;
        std::vector<std::unique_ptr<LoopbackPair>> pairs;
        std::vector<Reissuing*> sockets;
        for (int i = 0; i < 3 * kPerShape; ++i) {
            pairs.emplace_back(new LoopbackPair);
            sockets.push_back(new Reissuing);
            ASSERT_TRUE(sockets.back()->Start(port, pairs.back()->accepted, ordered));
        }
        LoopbackPair killerPair;
        auto* killer = new Deleter(times);
        ASSERT_TRUE(killer->Attach(killerPair.accepted) && port.Associate(killer) && killer->Recv(16));
        {
            Feeder feeder(pairs);
            Sleep(5);
            TimerDelete fired[2 * kPerShape];
            HANDLE timerHandles[kPerShape] = {};
            HANDLE waits[kPerShape] = {};
            testing_threads::Signal go;
            for (int i = 0; i < kPerShape; ++i) {
                fired[i] = {sockets[i], &times};
                ASSERT_TRUE(CreateTimerQueueTimer(&timerHandles[i], timers, &TimerDelete::Fire, &fired[i], i % 3, 0,
                                                  WT_EXECUTEONLYONCE | WT_EXECUTEINTIMERTHREAD));
                fired[kPerShape + i] = {sockets[kPerShape + i], &times};
                ASSERT_TRUE(RegisterWaitForSingleObject(&waits[i], go.h, &TimerDelete::Fire, &fired[kPerShape + i],
                                                        INFINITE, WT_EXECUTEONLYONCE | WT_EXECUTEINWAITTHREAD));
            }
            for (int i = 0; i < kPerShape; ++i) killer->victims.push_back(sockets[2 * kPerShape + i]);
            go.Set();
            ASSERT_EQ(1, send(killerPair.client, "k", 1, 0));
            deleted += 3 * kPerShape;
            ASSERT_TRUE(WaitUntil([&] { return quarantine.Count() == deleted; }, 20000)) << "round " << round;
            for (int i = 0; i < kPerShape; ++i) {
                DeleteTimerQueueTimer(timers, timerHandles[i], INVALID_HANDLE_VALUE);
                UnregisterWaitEx(waits[i], INVALID_HANDLE_VALUE);
            }
        }
        ASSERT_TRUE(WaitUntil([&] { return (size_t)times.count == deleted; }, 10000));
        const DWORD start = GetTickCount();
        delete killer;
        times.Note(GetTickCount() - start);
        ++deleted;
    }
    DeleteTimerQueueEx(timers, INVALID_HANDLE_VALUE);
    EXPECT_GT(kPromptDelete, (DWORD)times.longest) << times.slow << " of " << times.count << " took 20 ms or more";
    EXPECT_GT(before + kMemorySlack, CommittedPrivateBytes()) << "records left behind";
    EXPECT_TRUE(port.Stop(5000));
    EXPECT_EQ(quarantine.Count(), quarantine.Untouched());
    printf("deletes %ld (%ld of 20 ms or more, longest %ld ms), refused reissues %ld\n", times.count, times.slow,
           times.longest, Reissuing::s_refused);
}

// Connections with data flowing and handlers issuing their next receive on
// one port's workers, deleted from a handler running on another port's
// worker, ordered and not: every delete is prompt and no handler reaches a
// deleted socket.
TEST(IOCPSocketStress, DeletesFromAHandlerOfAnotherPortWhileDataFlows) {
    Watchdog watchdog(120000);
    QuarantineRun quarantine;
    CIOCompletionPort port, otherPort;
    ASSERT_TRUE(port.Create(4, 0));
    ASSERT_TRUE(otherPort.Create(2, 0));
    DeleteTimes times;
    const int kRounds = Wide() ? 100 : 10;
    size_t deleted = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<LoopbackPair>> pairs;
        pairs.emplace_back(new LoopbackPair);
        auto* s = new Reissuing;
        ASSERT_TRUE(s->Start(port, pairs.back()->accepted, round % 2 == 1));
        DeleteSite site(otherPort, times, true);
        ASSERT_TRUE(site.ok);
        Feeder feeder(pairs);
        Sleep(round % 3);
        ASSERT_TRUE(site.Delete(s)) << "round " << round;
        deleted += site.Objects();
    }
    EXPECT_GT(kPromptDelete, (DWORD)times.longest) << times.slow << " of " << times.count << " took 20 ms or more";
    EXPECT_TRUE(port.Stop(5000));
    EXPECT_TRUE(otherPort.Stop(5000));
    EXPECT_EQ(deleted, quarantine.Count());
}

namespace {

// A connection of that kind whose send handler deletes it, while its
// receive handlers run on the other workers.
class SendSideDeleter : public Reissuing {
public:
    explicit SendSideDeleter(DeleteTimes& times) : m_times(times) {}

protected:
    void OnSendComplete(CIOCPSocketRecord* record) override {
        ReleaseRecord(record);
        DeleteTimes& times = m_times;
        const DWORD start = GetTickCount();
        delete this;
        times.Note(GetTickCount() - start);
    }

private:
    DeleteTimes& m_times;
};

} // namespace

// A connection deletes itself from its send handler while data flows in and
// its receive handlers run and issue on the other workers, ordered and not:
// the delete is prompt and no handler of either direction reaches it after.
TEST(IOCPSocketStress, ADeleteFromTheSendHandlerWhileReceivesFlow) {
    Watchdog watchdog(120000);
    QuarantineRun quarantine;
    CIOCompletionPort port;
    ASSERT_TRUE(port.Create(4, 0));
    DeleteTimes times;
    const int kRounds = Wide() ? 100 : 10;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<LoopbackPair>> pairs;
        pairs.emplace_back(new LoopbackPair);
        auto* s = new SendSideDeleter(times);
        ASSERT_TRUE(s->Start(port, pairs.back()->accepted, round % 2 == 1));
        Feeder feeder(pairs);
        Sleep(round % 3);
        ASSERT_TRUE(s->Send("bye", 3, TRUE));
        ASSERT_TRUE(WaitUntil([&] { return times.count == round + 1; }, 20000)) << "round " << round;
    }
    EXPECT_GT(kPromptDelete, (DWORD)times.longest) << times.slow << " of " << times.count << " took 20 ms or more";
    EXPECT_TRUE(port.Stop(5000));
    EXPECT_EQ((size_t)kRounds, quarantine.Count());
}

// Listening sockets with accepts out, deleted while clients connect to
// them: the delete is prompt, the accepted sockets the port never handed
// over are closed (the clients see the connection end), nothing reaches a
// handler of the deleted socket, and nothing stays behind.
TEST(IOCPSocket, ListenersDeletedWhileClientsConnectArePrompt) {
    Watchdog watchdog(60000);
    QuarantineRun quarantine;
    CIOCompletionPort port;
    ASSERT_TRUE(port.Create(2, 0));
    DWORD longest = 0;
    SIZE_T before = 0;
    const int kRounds = Wide() ? 100 : 16;
    for (int round = 0; round <= kRounds; ++round) {
        if (round == 1) before = CommittedPrivateBytes();
        auto* listening = new QuarantinedSocket;
        SOCKET l = IPv4Listener();
        sockaddr_in a = {};
        int length = sizeof a;
        getsockname(l, (sockaddr*)&a, &length);
        ASSERT_TRUE(listening->Attach(l) && port.Associate(listening));
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(listening->Accept(i % 2 ? 16 : 0));
        SOCKET clients[4];
        for (SOCKET& c : clients) {
            c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            u_long nonBlocking = 1;
            ioctlsocket(c, FIONBIO, &nonBlocking);
            connect(c, (sockaddr*)&a, sizeof a);
        }
        if (round % 2) send(clients[1], "0123456789abcdefXYZ", 19, 0);
        Sleep(round % 3);
        const DWORD start = GetTickCount();
        delete listening;
        longest = std::max(longest, GetTickCount() - start);
        for (SOCKET c : clients) closesocket(c);
    }
    EXPECT_GT(kPromptDelete, longest);
    EXPECT_GT(before + kMemorySlack, CommittedPrivateBytes()) << "records left behind";
    EXPECT_TRUE(port.Stop(5000));
}

// A thousand connections (two hundred by default) served the plain way:
// the memory after the last is what it was after the first hundred.
TEST(IOCPSocketStress, AThousandConnectionsLeaveNothingBehind) {
    Watchdog watchdog(300000);
    QuarantineRun quarantine;
    CIOCompletionPort port;
    ASSERT_TRUE(port.Create(4, 0));
    DeleteTimes times;
    const int kConnections = Wide() ? 1000 : 200;
    SIZE_T before = 0;
    const DWORD started = GetTickCount();
    for (int i = 0; i < kConnections; ++i) {
        if (i == kConnections / 10) before = CommittedPrivateBytes();
        LoopbackPair pair;
        auto* s = new EndOfStreamConnection(times);
        ASSERT_TRUE(s->SetOrdering(i % 2 == 0));
        ASSERT_TRUE(s->Attach(pair.accepted));
        ASSERT_TRUE(port.Associate(s));
        // Unordered, only one receive is out: two failing at once would
        // each delete the connection.
        for (int r = 0; r < (i % 2 == 0 ? 2 : 1); ++r) ASSERT_TRUE(s->Recv(kRecordBuffer));
        ASSERT_EQ(32, send(pair.client, "0123456789abcdef0123456789abcdef", 32, 0));
        shutdown(pair.client, SD_SEND);
        ASSERT_TRUE(WaitForSingleObject(quarantine.Deleted(), 15000) == WAIT_OBJECT_0) << "connection " << i;
    }
    ASSERT_TRUE(WaitUntil([&] { return times.count == kConnections; }, 10000));
    const SIZE_T after = CommittedPrivateBytes();
    printf("%d connections in %lu ms; committed private %+lld bytes since connection %d; longest delete %ld ms\n",
           kConnections, GetTickCount() - started, (long long)after - (long long)before, kConnections / 10,
           times.longest);
    EXPECT_GT(kPromptDelete, (DWORD)times.longest);
    EXPECT_GT(before + kMemorySlack, after) << "records left behind";
    EXPECT_TRUE(port.Stop(5000));
    EXPECT_EQ((size_t)kConnections, quarantine.Untouched());
}

namespace {

// A receive as Wine can leave one that a port worker issued when the stop
// ends that worker (seen in the stress case below): its completion, a
// failure, waits in the port, while its OVERLAPPED still says pending (the
// ended thread would have written the result). Posted here as such.
bool PostStaleReceive(CIOCPSocket& s, HANDLE port) {
    CIOCPSocketRecord* record = AcquireSocketRecord(s);
    if (!record || !record->EnsureBuffer(kRecordBuffer)) return false;
    record->m_nOperation = CIOCPSocketRecord::OperationRecv;
    record->m_overlapped.Internal = STATUS_PENDING;
    const ULONG_PTR key = reinterpret_cast<ULONG_PTR>(static_cast<CIOCompletionTarget*>(&s));
    return PostQueuedCompletionStatus(port, 0, key, &record->m_overlapped) != FALSE;
}

} // namespace

// A socket with such a receive is deleted while its port stops and the
// port's last worker is in a handler (of another socket): no worker will
// take a completion from the port any more, and the record's own status
// never changes. The delete, from that handler or from another thread,
// returns at once; the stop frees the record once the worker has gone, and
// nothing is left behind round after round.
TEST(IOCPSocket, ADeleteWhileThePortStopsWaitsForNoCompletionInThePort) {
    Watchdog watchdog(120000);
    QuarantineRun quarantine;
    const struct Case {
        const char* what;
        bool fromHandler;
    } cases[] = {{"from the last worker's handler", true}, {"from another thread", false}};
    DeleteTimes times;
    const int kRounds = Wide() ? 20 : 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SIZE_T before = 0;
        for (int round = 0; round <= kRounds; ++round) {
            if (round == 1) before = CommittedPrivateBytes();
            testing_threads::Signal gate;
            auto* port = new CIOCompletionPort;
            ASSERT_TRUE(port->Create(1, 0));
            LoopbackPair killerPair, pair;
            auto* killer = new Deleter(times, gate.h);
            ASSERT_TRUE(killer->Attach(killerPair.accepted) && port->Associate(killer) && killer->Recv(16));
            ASSERT_EQ(1, send(killerPair.client, "k", 1, 0));
            ASSERT_TRUE(killer->entered.Wait());
            auto* s = new QuarantinedSocket;
            ASSERT_TRUE(s->Attach(pair.accepted) && port->Associate(s));
            ASSERT_TRUE(PostStaleReceive(*s, port->GetHandle()));
            const LONG noted = times.count;
            {
                testing_threads::Thread stopper([&] { EXPECT_TRUE(port->Stop(10000)); });
                ASSERT_TRUE(WaitUntil([&] { return port->IsStopRequested() != FALSE; }, 5000));
                if (c.fromHandler) {
                    killer->victims.push_back(s);
                } else {
                    const DWORD start = GetTickCount();
                    delete s;
                    times.Note(GetTickCount() - start);
                }
                gate.Set();
                ASSERT_TRUE(WaitUntil([&] { return times.count == noted + 1; }, 20000));
            }
            delete killer;
            delete port;
            EXPECT_GT(kPromptDelete, (DWORD)times.longest) << "round " << round;
        }
        EXPECT_GT(before + kMemorySlack, CommittedPrivateBytes()) << "records left behind";
    }
}

// Several handlers, each deleting a batch of connections with data flowing,
// triggered together while another thread stops the port: whether a
// handler runs before the stop, during it or never (the test then deletes
// its batch after the stop), every delete is prompt, the stop ends within
// its bound, and no worker reaches a deleted socket. (Under Wine a receive
// that a worker issued just before the stop ended it can keep a pending
// status for good, its completion waiting in the port: a delete on the last
// worker waited out the whole grace for it, and the stop, timing out on that
// worker, terminated it in the middle of its handler.)
TEST(IOCPSocketStress, HandlersDeletingManySocketsWhileThePortStops) {
    Watchdog watchdog(120000);
    QuarantineRun quarantine;
    DeleteTimes times;
    const int kRounds = Wide() ? 40 : 5;
    const int kKillers = 3, kVictims = 4;
    int handlerDeletes = 0;
    for (int round = 0; round < kRounds; ++round) {
        CIOCompletionPort port;
        ASSERT_TRUE(port.Create(4, 0));
        std::vector<std::unique_ptr<LoopbackPair>> pairs;
        std::vector<std::unique_ptr<LoopbackPair>> killerPairs;
        std::vector<Deleter*> killers;
        for (int k = 0; k < kKillers; ++k) {
            killerPairs.emplace_back(new LoopbackPair);
            killers.push_back(new Deleter(times));
            ASSERT_TRUE(killers.back()->Attach(killerPairs.back()->accepted) && port.Associate(killers.back()) &&
                        killers.back()->Recv(16));
            for (int v = 0; v < kVictims; ++v) {
                pairs.emplace_back(new LoopbackPair);
                auto* s = new Reissuing;
                ASSERT_TRUE(s->Start(port, pairs.back()->accepted, (round + v) % 2 == 1));
                killers.back()->victims.push_back(s);
            }
        }
        bool stopped = false;
        {
            Feeder feeder(pairs);
            Sleep(3);
            for (auto& p : killerPairs) ASSERT_EQ(1, send(p->client, "k", 1, 0));
            Sleep(round % 3);
            stopped = port.Stop(5000) != FALSE;
        }
        EXPECT_TRUE(stopped) << "round " << round;
        for (Deleter* k : killers) {
            handlerDeletes += k->victims.empty() ? kVictims : 0;
            for (CIOCPSocket* v : k->victims) {
                const DWORD start = GetTickCount();
                delete v;
                times.Note(GetTickCount() - start);
            }
            k->victims.clear();
            const DWORD start = GetTickCount();
            delete k;
            times.Note(GetTickCount() - start);
        }
    }
    EXPECT_GT(kPromptDelete, (DWORD)times.longest) << times.slow << " of " << times.count << " took 20 ms or more";
    EXPECT_EQ(quarantine.Count(), quarantine.Untouched());
    printf("deletes %ld, %d from handlers (%ld of 20 ms or more, longest %ld ms)\n", times.count, handlerDeletes,
           times.slow, times.longest);
}

// After its port stopped and its close: the port made again, the socket
// takes a new connection and delivers what arrives on it.
void ServesANewConnection(CIOCompletionPort& port, WitnessSocket& s, DWORD workers) {
    ASSERT_TRUE(port.Create(workers, 0));
    LoopbackPair next;
    ASSERT_TRUE(s.Attach(next.accepted)) << "the socket refused a new connection";
    ASSERT_TRUE(port.Associate(&s) && s.Recv(16));
    ASSERT_EQ(5, send(next.client, "again", 5, 0));
    ASSERT_TRUE(s.WaitFor(1, 5000));
    EXPECT_EQ("again", s.Deliveries()[0].data);
    EXPECT_TRUE(port.Stop(5000));
}

// A receive completes while the port's only worker is held in another
// target's handler, and the port is stopped meanwhile: the stop takes the
// completion from the port and hands it to nobody. The socket lives on,
// and its record is complete: closing the socket does not wait for it, and
// the same object serves a new connection on the port made again.
TEST(IOCPSocket, ASocketWhoseCompletionTheStopTookServesANewConnection) {
    Watchdog watchdog(60000);
    testing_threads::Signal gate;
    CIOCompletionPort port;
    ASSERT_TRUE(port.Create(1, 0));
    BlockingTarget blocker(gate.h);
    ASSERT_TRUE(blocker.Open());
    CIOCompletionRecord* held = blocker.AcquireRecord();
    ASSERT_NE(nullptr, held);
    ASSERT_TRUE(PostQueuedCompletionStatus(port.GetHandle(), 0, reinterpret_cast<ULONG_PTR>(&blocker), &held->m_overlapped));
    ASSERT_TRUE(blocker.entered.Wait());

    LoopbackPair pair;
    WitnessSocket s;
    ASSERT_TRUE(s.Attach(pair.accepted) && port.Associate(&s));
    CIOCPSocketRecord* record = AcquireSocketRecord(s);
    ASSERT_NE(nullptr, record);
    ASSERT_TRUE(s.Recv(record, 16));
    ASSERT_EQ(5, send(pair.client, "hello", 5, 0));
    ASSERT_TRUE(WaitUntil([&] { return HasOverlappedIoCompleted(&record->m_overlapped) != FALSE; }, 5000));
    {
        testing_threads::Thread stopper([&] { EXPECT_TRUE(port.Stop(5000)); });
        ASSERT_TRUE(WaitUntil([&] { return port.IsStopRequested() != FALSE; }, 5000));
        gate.Set();
    }
    EXPECT_EQ(0u, s.Count()) << "a completion after the stop reached a handler";
    // A second stop finds nothing to do.
    EXPECT_TRUE(port.Stop(5000));

    const DWORD start = GetTickCount();
    EXPECT_TRUE(s.Close(2000));
    EXPECT_GT(200u, GetTickCount() - start) << "the close waited for a completion nobody will deliver";
    EXPECT_TRUE(s.WaitForAllDone(0));

    ServesANewConnection(port, s, 1);
}

// A socket is deleted while its port stops, leaving to the port a record
// whose operation still shows as going and whose completion never comes
// (as Wine can leave a receive): the stop waits a little for it in vain.
// The same port object is made again and stopped, several times: those
// stops do not wait again for a completion that went with the old port.
TEST(IOCPSocket, APortMadeAgainAfterAStopThatWaitedInVainStopsPromptly) {
    Watchdog watchdog(60000);
    QuarantineRun quarantine;
    testing_threads::Signal gate;
    CIOCompletionPort port;
    ASSERT_TRUE(port.Create(1, 0));
    BlockingTarget blocker(gate.h);
    ASSERT_TRUE(blocker.Open());
    CIOCompletionRecord* held = blocker.AcquireRecord();
    ASSERT_NE(nullptr, held);
    ASSERT_TRUE(PostQueuedCompletionStatus(port.GetHandle(), 0, reinterpret_cast<ULONG_PTR>(&blocker), &held->m_overlapped));
    ASSERT_TRUE(blocker.entered.Wait());
    LoopbackPair pair;
    auto* s = new QuarantinedSocket;
    ASSERT_TRUE(s->Attach(pair.accepted) && port.Associate(s));
    CIOCPSocketRecord* stuck = AcquireSocketRecord(*s);
    ASSERT_NE(nullptr, stuck);
    stuck->m_nOperation = CIOCPSocketRecord::OperationRecv;
    stuck->m_overlapped.Internal = STATUS_PENDING;
    {
        testing_threads::Thread stopper([&] { EXPECT_TRUE(port.Stop(5000)); });
        ASSERT_TRUE(WaitUntil([&] { return port.IsStopRequested() != FALSE; }, 5000));
        const DWORD start = GetTickCount();
        delete s;
        EXPECT_GT(kPromptDelete, GetTickCount() - start);
        gate.Set();
    }
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(port.Create(1, 0));
        const DWORD start = GetTickCount();
        EXPECT_TRUE(port.Stop(5000));
        EXPECT_GT(250u, GetTickCount() - start) << "round " << round << ": the stop waited for an old port's record";
    }
}

// A socket with a receive and an accept out outlives its port's stop (a
// host stops its port first, then closes its sockets): closing it ends the
// operations, whose completions nothing can take any more. The close does
// not wait for them, and the object serves a new connection.
TEST(IOCPSocket, ASocketClosedAfterItsPortStoppedServesANewConnection) {
    Watchdog watchdog(60000);
    for (bool listening : {false, true}) {
        SCOPED_TRACE(listening ? "an accept out" : "a receive out");
        CIOCompletionPort port;
        ASSERT_TRUE(port.Create(2, 0));
        LoopbackPair pair;
        WitnessSocket s;
        if (listening) {
            ASSERT_TRUE(s.Attach(IPv4Listener()) && port.Associate(&s) && s.Accept(0));
        } else {
            ASSERT_TRUE(s.Attach(pair.accepted) && port.Associate(&s) && s.Recv(16));
        }
        ASSERT_TRUE(port.Stop(5000));
        const DWORD start = GetTickCount();
        EXPECT_TRUE(s.Close(2000));
        EXPECT_GT(200u, GetTickCount() - start) << "the close waited for a completion nobody will deliver";
        EXPECT_EQ(0u, s.Count());

        ServesANewConnection(port, s, 2);
    }
}

// Sockets with a send of megabytes stuck (the peer does not read), copied
// into the record, and a receive out, deleted while their port stops or
// after it stopped: each delete is prompt, and the records with their
// copies go with the sockets, round after round.
TEST(IOCPSocket, DeletesWithStuckSendsAroundThePortsStopLeaveNothingBehind) {
    Watchdog watchdog(120000);
    QuarantineRun quarantine;
    static std::vector<char> s_sendBytes(kStuckSendBytes / 4, 'x');
    for (bool duringStop : {true, false}) {
        SCOPED_TRACE(duringStop ? "deleted during the stop" : "deleted after the stop");
        SIZE_T before = 0;
        DWORD longest = 0;
        const int kRounds = Wide() ? 12 : 3;
        for (int round = 0; round < kRounds + 2; ++round) {
            // Two rounds warm up: the heap grew by 128 KB once, in the second.
            if (round == 2) before = CommittedPrivateBytes();
            CIOCompletionPort port;
            ASSERT_TRUE(port.Create(2, 0));
            LoopbackPair pair;
            auto* s = new QuarantinedSocket;
            ASSERT_TRUE(s->Attach(pair.accepted) && port.Associate(s) && s->Recv(kRecordBuffer));
            ASSERT_TRUE(s->Send(s_sendBytes.data(), (DWORD)s_sendBytes.size(), TRUE));
            Sleep(20);
            DWORD took = 0;
            if (duringStop) {
                testing_threads::Thread stopper([&] { EXPECT_TRUE(port.Stop(5000)); });
                Sleep(round % 3);
                const DWORD start = GetTickCount();
                delete s;
                took = GetTickCount() - start;
            } else {
                ASSERT_TRUE(port.Stop(5000));
                const DWORD start = GetTickCount();
                delete s;
                took = GetTickCount() - start;
            }
            longest = std::max(longest, took);
        }
        EXPECT_GT(kPromptDelete, longest);
        const SIZE_T after = CommittedPrivateBytes();
        EXPECT_GT(before + kMemorySlack, after) << "records left behind: " << (LONGLONG)(after - before) << " bytes";
    }
}

// Sockets with receives out outlive their port's stop, and the same port
// object is made again and keeps running (a server restarting its port
// without its old connections): the old sockets' completions went with the
// old port, so their deletes free their records rather than leaving them to
// the new port, which will never see those completions.
TEST(IOCPSocket, SocketsOfAPortMadeAgainLeaveNothingToTheNewPort) {
    Watchdog watchdog(60000);
    QuarantineRun quarantine;
    CIOCompletionPort port;
    ASSERT_TRUE(port.Create(1, 0));
    const int kSockets = 8;
    std::vector<std::unique_ptr<LoopbackPair>> pairs;
    std::vector<QuarantinedSocket*> sockets;
    for (int i = 0; i < kSockets; ++i) {
        pairs.emplace_back(new LoopbackPair);
        sockets.push_back(new QuarantinedSocket);
        ASSERT_TRUE(sockets.back()->Attach(pairs.back()->accepted) && port.Associate(sockets.back()) &&
                    sockets.back()->Recv(kRecordBuffer) && sockets.back()->Recv(kRecordBuffer));
    }
    ASSERT_TRUE(port.Stop(5000));
    ASSERT_TRUE(port.Create(1, 0));
    const SIZE_T before = CommittedPrivateBytes();
    DWORD longest = 0;
    for (QuarantinedSocket* s : sockets) {
        const DWORD start = GetTickCount();
        delete s;
        longest = std::max(longest, GetTickCount() - start);
    }
    const SIZE_T after = CommittedPrivateBytes();
    const SIZE_T buffers = (SIZE_T)kSockets * 2 * kRecordBuffer;
    EXPECT_GT(before - buffers + kMemorySlack, after)
        << "records kept for the new port: " << (LONGLONG)(after - (before - buffers)) << " bytes";
    EXPECT_GT(kPromptDelete, longest);
    EXPECT_TRUE(port.Stop(5000));
}
