#include "dvIOCPSocket.h"
#include "dvIOCompletionPortInternal.h"
#include "dvCatch.h"
#include "dvLockGuard.h"
#include "dvTraceProvider.h"
#include <stddef.h>
#include <mswsock.h>
#include <string.h>

// {0f61fb1e-f10d-4a45-9892-fa38754ab0f3}
DV_TRACE_UNIT(0x0f61fb1e, 0xf10d, 0x4a45, 0x98, 0x92, 0xfa, 0x38, 0x75, 0x4a, 0xb0, 0xf3);
DV_SOURCE_UNIT("dvIOCPSocket");

namespace dvLib {

namespace {

enum : USHORT {
    MsgNoBuffer = 10,
    MsgFileNotClosed = 11,
    MsgOrderingWithSocket = 12,
    MsgOpenFailed = 14,
    MsgCreateFailed = 15,
    MsgNoRecord = 16,
    MsgBadArgument = 17,
    MsgIssueFailed = 18,
    MsgAcceptSocketFailed = 19,
    MsgAcceptFailed = 20,
    MsgTransmitFailed = 21,
    MsgUnknownOperation = 22,
    MsgOutOfOrder = 23,
    MsgAcceptClosed = 24,
    MsgUpdateContextFailed = 25,
    MsgNoAddresses = 26,
    MsgNullRecordInVector = 27,
    MsgStaleAcceptClosed = 28,
    MsgReadyOptionFailed = 29,
    MsgRetiredWithRecordsOut = 30,
};

// A queue entry of an operation whose issue failed: delivery steps over it.
CIOCPSocketRecord* const kFailedIssue = reinterpret_cast<CIOCPSocketRecord*>(~(ULONG_PTR)0);

// After a receive or an accept the view covers exactly what arrived.
void TrimView(CIOCPSocketRecord* record) {
    if (record->m_nBytesTransferred > 0) {
        record->m_view.len = (ULONG)record->m_nBytesTransferred;
    } else {
        record->m_view.buf = nullptr;
        record->m_view.len = 0;
    }
}

// An address that AcceptEx wrote, of the length it reported: the bytes
// after it in its slot are not the address's.
void AssignAcceptAddress(CSocketAddress& address, const sockaddr* raw, int length) {
    SOCKADDR_STORAGE bytes = {};
    if (length > (int)sizeof bytes) length = sizeof bytes;
    if (length > 0) memcpy(&bytes, raw, (size_t)length);
    address = bytes;
}

} // namespace

// ---------------------------------------------------- CIOCPSocketRecord

DV_IMPLEMENT_ALLOCATORS(CIOCPSocketRecord)

CIOCPSocketRecord::CIOCPSocketRecord()
    : m_bAborted(false), m_hFile(nullptr), m_view(), m_nOperation(OperationNone), m_hAcceptSocket(INVALID_SOCKET),
      m_nSequence(0) {}

CIOCPSocketRecord::~CIOCPSocketRecord() {
    Reset();
    FreeBuffer();
}

void CIOCPSocketRecord::Reset() {
    CIOCompletionRecord::Reset();
    m_bAborted = false;
    m_view.len = 0;
    m_view.buf = nullptr;
    if (m_hFile && m_hFile != INVALID_HANDLE_VALUE && !::CloseHandle(m_hFile))
        DV_TRACE_WARNING(MsgFileNotClosed, m_hFile, ::GetLastError());
    m_hFile = nullptr;
    if (m_hAcceptSocket != INVALID_SOCKET) ::closesocket(m_hAcceptSocket);
    m_hAcceptSocket = INVALID_SOCKET;
    m_nOperation = OperationNone;
    m_nSequence = 0;
}

BOOL CIOCPSocketRecord::EnsureBuffer(DWORD length) {
    if (m_buffer.GetSize() < length && !m_buffer.AllocateVirtual(length)) {
        DV_TRACE_ERROR(MsgNoBuffer, this, length);
        m_view.len = 0;
        m_view.buf = nullptr;
        return FALSE;
    }
    m_view.len = length;
    m_view.buf = reinterpret_cast<char*>(m_buffer.GetData());
    return TRUE;
}

void CIOCPSocketRecord::FreeBuffer() {
    m_buffer.Free();
    m_view.len = 0;
    m_view.buf = nullptr;
}

// ----------------------------------------------------------- CIOCPSocket

DV_IMPLEMENT_ALLOCATORS(CIOCPSocket)

namespace {
// The flags live in what was padding before the queues: the exported
// layout stays as it was.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
struct CLayoutProbe : CIOCPSocket {
    static constexpr size_t Ordering() { return offsetof(CLayoutProbe, m_bOrdering); }
    static constexpr size_t RecvQueue() { return offsetof(CLayoutProbe, m_recvQueue); }
};
static_assert(sizeof(CIOCPSocket) == 496 && CLayoutProbe::Ordering() == 188 && CLayoutProbe::RecvQueue() == 192,
              "the exported layout of CIOCPSocket");
static_assert(sizeof(CIOCompletionRecord) == 112 && sizeof(CIOCompletionTarget) == 160 &&
                  sizeof(CIOCompletionPort) == 304 && sizeof(CIOCPSocketRecord) == 344,
              "the exported layouts of the port's classes");
#pragma GCC diagnostic pop

void DeleteSocketRecord(CIOCompletionRecord* record) { delete static_cast<CIOCPSocketRecord*>(record); }

// Taken and never issued, or its issue failed at once (which clears the
// operation): no completion will come for it.
bool IsSocketRecordNotOut(const CIOCompletionRecord* record) {
    return static_cast<const CIOCPSocketRecord*>(record)->m_nOperation == CIOCPSocketRecord::OperationNone;
}
} // namespace

CIOCPSocket::CIOCPSocket()
    : m_bOrdering(false), m_bRecvDelivering(false), m_bSendDelivering(false), m_bRetired(false), m_nRecvBase(0),
      m_nSendBase(0), m_nNextRecv(0), m_nNextSend(0) {}

CIOCPSocket::~CIOCPSocket() { RetireSocket(); }

BOOL CIOCPSocket::RetireSocket() {
    // Before the close: its failures are the retirement's, and a handler
    // would take them for the peer's (and, say, delete the object again).
    m_bRetired.store(true, std::memory_order_seq_cst);
    CloseStaleAccepts(0);
    {
        // Every operation still out completes now, with a failure. Not in
        // the middle of an issue: one that races the close may be taken by
        // the system and never completed (seen under Wine with data
        // arriving), and the retirement would wait out its grace for it.
        // Issues after this are refused (see RefusedAsRetired).
        CLockGuard recvGuard(m_recvLock);
        CLockGuard sendGuard(m_sendLock);
        CancelOperations();
        CSocket::Close(FALSE);
    }
    ReleaseParked();
    if (detail::CRetirement::Retire(this, RetireGrace, &DeleteSocketRecord, &IsSocketRecordNotOut)) return TRUE;
    DV_TRACE_ERROR(MsgRetiredWithRecordsOut, this);
    return FALSE;
}

void CIOCPSocket::CancelOperations() {
    if (m_hSocket == INVALID_SOCKET) return;
    // Cancelled before the close, whoever issued them, and again until
    // each has ended: under Wine a cancel that meets an operation in the
    // middle of its own progress (a large send handing its next part to the
    // system, with data flowing in) is lost, and the operation then holds
    // the connection open past the close, waiting for a peer that may never
    // read. Real waits, not yields: under Wine the system finishes an
    // operation through the thread that issued it (this one, perhaps),
    // inside a wait; no host APC runs in them.
    const DWORD start = ::GetTickCount();
    for (;;) {
        ::CancelIoEx(reinterpret_cast<HANDLE>(m_hSocket), nullptr);
        if (!HasOperationOut() || ::GetTickCount() - start >= CancelBound) return;
        ::Sleep(1);
    }
}

bool CIOCPSocket::HasOperationOut() {
    CLockGuard guard(m_lock);
    for (CIOCompletionRecord* entry : m_records) {
        const CIOCPSocketRecord* record = static_cast<const CIOCPSocketRecord*>(entry);
        if (!record->m_bFree && record->m_nOperation != CIOCPSocketRecord::OperationNone &&
            !HasOverlappedIoCompleted(&record->m_overlapped))
            return true;
    }
    return false;
}

void CIOCPSocket::ReleaseParked() {
    // Parked completions have come out of the port, and nothing writes to
    // their records any more: released, they are the target's again.
    CLockGuard recvGuard(m_recvLock);
    CLockGuard sendGuard(m_sendLock);
    for (std::deque<CIOCPSocketRecord*>* queue : {&m_recvQueue, &m_sendQueue}) {
        for (CIOCPSocketRecord* parked : *queue)
            if (parked && parked != kFailedIssue) CIOCPSocket::ReleaseRecord(parked);
        queue->clear();
    }
    m_nRecvBase = m_nNextRecv = 0;
    m_nSendBase = m_nNextSend = 0;
}

BOOL CIOCPSocket::SetOrdering(BOOL ordering) {
    // Operations already issued were numbered, or not, by the old setting.
    if (IsValid()) {
        DV_TRACE_ERROR(MsgOrderingWithSocket, this);
        return FALSE;
    }
    m_bOrdering = ordering != FALSE;
    return TRUE;
}

BOOL CIOCPSocket::IsOrdering() const { return m_bOrdering; }

BOOL CIOCPSocket::Create(int protocol) {
    const int type = TypeOfProtocol(protocol);
    if (type == 0) return FALSE;
    CSocket::Close(FALSE);
    if (!Open()) {
        DV_TRACE_ERROR(MsgOpenFailed, this);
        return FALSE;
    }
    const bool ipv6 = IsIPv6Available() != FALSE;
    m_nAddressKind = ipv6 ? DV_ADDRESS_IPV6 : DV_ADDRESS_IPV4;
    // Overlapped whatever the socket part's flag says: every operation of
    // this class is.
    m_hSocket = ::WSASocketW(ipv6 ? AF_INET6 : AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (m_hSocket == INVALID_SOCKET) {
        m_nLastError = ::WSAGetLastError();
        DV_TRACE_ERROR(MsgCreateFailed, protocol, m_nLastError);
        CIOCompletionTarget::Close(INFINITE);
        return FALSE;
    }
    return TRUE;
}

BOOL CIOCPSocket::Attach(SOCKET socket) {
    if (!Open()) {
        DV_TRACE_ERROR(MsgOpenFailed, this);
        return FALSE;
    }
    if (CSocket::Attach(socket)) return TRUE;
    CIOCompletionTarget::Close(INFINITE);
    return FALSE;
}

CIOCPSocketRecord* CIOCPSocket::Acquire() {
    CIOCPSocketRecord* record = static_cast<CIOCPSocketRecord*>(AcquireRecord());
    if (!record) DV_TRACE_ERROR(MsgNoRecord, this);
    return record;
}

BOOL CIOCPSocket::ReleaseOnFailure(CIOCPSocketRecord* record, BOOL issued) {
    if (!issued) ReleaseRecord(record);
    return issued;
}

BOOL CIOCPSocket::KeepError(USHORT message, int error) {
    m_nLastError = error;
    DV_TRACE_ERROR(message, (ULONGLONG)GetSocket(), error);
    return FALSE;
}

BOOL CIOCPSocket::Recv(DWORD length) {
    CIOCPSocketRecord* record = Acquire();
    return record ? ReleaseOnFailure(record, Recv(record, length)) : FALSE;
}

BOOL CIOCPSocket::Recv(CIOCPSocketRecord* record, DWORD length) {
    if (!record || length == 0) {
        DV_TRACE_ERROR(MsgBadArgument, record, length);
        return FALSE;
    }
    record->Reset();
    if (!record->EnsureBuffer(length)) return FALSE;
    return IssueRecv(record);
}

BOOL CIOCPSocket::Send(const void* data, DWORD length, BOOL copy) {
    CIOCPSocketRecord* record = Acquire();
    return record ? ReleaseOnFailure(record, Send(record, data, length, copy)) : FALSE;
}

BOOL CIOCPSocket::Send(CIOCPSocketRecord* record, const void* data, DWORD length, BOOL copy) {
    if (!record || !data || length == 0) {
        DV_TRACE_ERROR(MsgBadArgument, record, length);
        return FALSE;
    }
    record->Reset();
    if (copy) {
        if (!record->EnsureBuffer(length)) return FALSE;
        memcpy(record->m_view.buf, data, length);
    } else {
        record->m_view.len = length;
        record->m_view.buf = static_cast<char*>(const_cast<void*>(data));
    }
    return IssueSend(record);
}

BOOL CIOCPSocket::IssueRecv(CIOCPSocketRecord* record) { return Issue(record, false); }
BOOL CIOCPSocket::IssueSend(CIOCPSocketRecord* record) { return Issue(record, true); }

BOOL CIOCPSocket::Issue(CIOCPSocketRecord* record, bool send) {
    if (!record) {
        DV_TRACE_ERROR(MsgBadArgument, record, 0);
        return FALSE;
    }
    std::deque<CIOCPSocketRecord*>& queue = send ? m_sendQueue : m_recvQueue;
    detail::CRetirement::MarkIssued(record);
    // The lock is held across the call, so that the completion cannot look
    // for its queue entry before the entry is there, and so that the
    // retirement's close comes before or after the issue, never inside it.
    CLockGuard guard(send ? m_sendLock : m_recvLock);
    if (RefusedAsRetired(record)) return FALSE;
    if (m_bOrdering) {
        CExceptionInfo info;
        try {
            queue.push_back(nullptr);
        }
        DV_CATCH_ALLOC_ATL(info)
        if (info.HasException()) {
            record->m_nOperation = CIOCPSocketRecord::OperationNone;
            return FALSE;
        }
        record->m_nSequence = send ? m_nNextSend++ : m_nNextRecv++;
    }
    record->m_nOperation = send ? CIOCPSocketRecord::OperationSend : CIOCPSocketRecord::OperationRecv;
    int result;
    if (send) {
        result = ::WSASend(GetSocket(), &record->m_view, 1, nullptr, 0, &record->m_overlapped, nullptr);
    } else {
        DWORD flags = 0;
        result = ::WSARecv(GetSocket(), &record->m_view, 1, nullptr, &flags, &record->m_overlapped, nullptr);
    }
    if (result == 0) return TRUE;
    const int error = ::WSAGetLastError();
    if (error == WSA_IO_PENDING) return TRUE;
    // Nothing will complete: later operations must not wait for this one,
    // and a retirement need not wait for the record.
    if (m_bOrdering) queue[(size_t)(record->m_nSequence - (send ? m_nSendBase : m_nRecvBase))] = kFailedIssue;
    record->m_nOperation = CIOCPSocketRecord::OperationNone;
    return KeepError(MsgIssueFailed, error);
}

BOOL CIOCPSocket::RefusedAsRetired(CIOCPSocketRecord* record) {
    if (!m_bRetired.load(std::memory_order_relaxed)) return FALSE;
    record->m_nOperation = CIOCPSocketRecord::OperationNone;
    KeepError(MsgIssueFailed, WSAENOTSOCK);
    return TRUE;
}

BOOL CIOCPSocket::Accept(DWORD receiveLength) {
    CIOCPSocketRecord* record = Acquire();
    return record ? ReleaseOnFailure(record, AcceptEx(record, receiveLength)) : FALSE;
}

BOOL CIOCPSocket::AcceptEx(CIOCPSocketRecord* record, DWORD receiveLength) {
    // The two address slots come after the data: a length that leaves no
    // room for them would have the buffer wrap round to a small one.
    if (!record || receiveLength > MAXDWORD - CIOCPSocketRecord::AcceptAddressRoom) {
        DV_TRACE_ERROR(MsgBadArgument, record, receiveLength);
        return FALSE;
    }
    record->Reset();
    detail::CRetirement::MarkIssued(record);
    if (!record->EnsureBuffer(receiveLength + CIOCPSocketRecord::AcceptAddressRoom)) return FALSE;
    record->m_view.len = receiveLength;
    // The accept socket must be of the listener's family (the system
    // refuses one of another provider); a socket of no known kind gets
    // the system's preferred family.
    int family = FamilyOfKind(GetAddressKind());
    if (family == AF_UNSPEC) family = FamilyOfKind(DV_ADDRESS_AUTOMATIC);
    // As for a receive: the retirement's close is not inside the issue.
    CLockGuard issueGuard(m_recvLock);
    if (RefusedAsRetired(record)) return FALSE;
    // CloseStaleAccepts looks at pending accepts under the record's lock:
    // it must not close the socket between its making and its issue.
    CScopedLock guard(&record->m_lock, INFINITE, FALSE);
    record->m_hAcceptSocket = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (record->m_hAcceptSocket == INVALID_SOCKET) return KeepError(MsgAcceptSocketFailed, ::WSAGetLastError());
    record->m_nOperation = CIOCPSocketRecord::OperationAccept;
    DWORD received = 0;
    if (::AcceptEx(GetSocket(), record->m_hAcceptSocket, record->m_view.buf, receiveLength,
                   CIOCPSocketRecord::AcceptAddressLength, CIOCPSocketRecord::AcceptAddressLength, &received,
                   &record->m_overlapped))
        return TRUE;
    const int error = ::WSAGetLastError();
    if (error == WSA_IO_PENDING) return TRUE;
    // The accept socket is closed when the record is released.
    record->m_nOperation = CIOCPSocketRecord::OperationNone;
    return KeepError(MsgAcceptFailed, error);
}

BOOL CIOCPSocket::TransmitFile(HANDLE file) {
    CIOCPSocketRecord* record = Acquire();
    if (record) return ReleaseOnFailure(record, TransmitFile(record, file));
    // The file is ours from the call on, whatever stops it: the caller
    // cannot tell this failure from a failed issue, which closes it too.
    if (file && file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    return FALSE;
}

BOOL CIOCPSocket::TransmitFile(CIOCPSocketRecord* record, HANDLE file) {
    if (!record || !file || file == INVALID_HANDLE_VALUE) {
        DV_TRACE_ERROR(MsgBadArgument, record, 0);
        return FALSE;
    }
    record->Reset();
    detail::CRetirement::MarkIssued(record);
    // Closed at the record's next reset: also when the issue fails.
    record->m_hFile = file;
    // As for a send: the retirement's close is not inside the issue.
    CLockGuard issueGuard(m_sendLock);
    if (RefusedAsRetired(record)) return FALSE;
    record->m_nOperation = CIOCPSocketRecord::OperationTransmitFile;
    if (::TransmitFile(GetSocket(), file, 0, 0, &record->m_overlapped, nullptr, 0)) return TRUE;
    const int error = ::WSAGetLastError();
    if (error == WSA_IO_PENDING) return TRUE;
    record->m_nOperation = CIOCPSocketRecord::OperationNone;
    return KeepError(MsgTransmitFailed, error);
}

BOOL CIOCPSocket::CloseStaleAccepts(int seconds) {
    CScopedLock guard(&m_lock, INFINITE, FALSE);
    for (CIOCompletionRecord* entry : m_records) {
        if (!entry) {
            DV_TRACE_ERROR(MsgNullRecordInVector, this);
            return FALSE;
        }
        // A record in someone's hands is passed over, never waited for.
        if (!entry->m_lock.TryLock()) continue;
        CIOCPSocketRecord* record = static_cast<CIOCPSocketRecord*>(entry);
        // An accept whose socket has gone to its handler holds nothing to close.
        if (!record->m_bFree && record->m_nOperation == CIOCPSocketRecord::OperationAccept &&
            record->m_hAcceptSocket != INVALID_SOCKET) {
            // -1 while nobody has connected: kept by the signed comparison.
            int connected = 0, length = sizeof connected;
            if (::getsockopt(record->m_hAcceptSocket, SOL_SOCKET, SO_CONNECT_TIME, reinterpret_cast<char*>(&connected),
                             &length) != 0 ||
                connected >= seconds) {
                DV_TRACE_WARNING(MsgStaleAcceptClosed, this, (ULONGLONG)record->m_hAcceptSocket, connected);
                record->m_bAborted = true;
                ::closesocket(record->m_hAcceptSocket);
                record->m_hAcceptSocket = INVALID_SOCKET;
            }
        }
        entry->m_lock.Unlock();
    }
    return TRUE;
}

BOOL CIOCPSocket::Close(DWORD timeout) {
    CloseStaleAccepts(0);
    // Every operation still out completes now, with a failure.
    CSocket::Close(timeout != 0);
    // Those whose completions no worker can take any more (the port
    // stopped before the close) are waited for here, not in vain.
    const DWORD start = ::GetTickCount();
    detail::CRetirement::DropUndeliverable(this, &IsSocketRecordNotOut, timeout);
    const DWORD spent = ::GetTickCount() - start;
    if (timeout != INFINITE) timeout = spent < timeout ? timeout - spent : 0;
    return CIOCompletionTarget::Close(timeout) ? TRUE : FALSE;
}

CIOCompletionRecord* CIOCPSocket::CreateRecord() {
    CExceptionInfo info;
    try {
        return new CIOCPSocketRecord;
    }
    DV_CATCH_ALLOC_ATL(info)
    return nullptr;
}

void CIOCPSocket::ReleaseRecord(CIOCompletionRecord* record) {
    if (record) {
        CScopedLock guard(&m_lock, INFINITE, FALSE);
        CLockGuard recordGuard(record->m_lock);
        if (!record->m_bFree) static_cast<CIOCPSocketRecord*>(record)->Reset();
    }
    CIOCompletionTarget::ReleaseRecord(record);
}

void CIOCPSocket::DeleteRecord(CIOCompletionRecord* record) { delete static_cast<CIOCPSocketRecord*>(record); }

HANDLE CIOCPSocket::GetHandle() { return reinterpret_cast<HANDLE>(GetSocket()); }

void CIOCPSocket::OnCompletion(CIOCompletionRecord* completed) {
    CIOCPSocketRecord* record = static_cast<CIOCPSocketRecord*>(completed);
    if (!record) {
        DV_TRACE_ERROR(MsgUnknownOperation, this, -1);
        return;
    }
    // Retiring: the operation ended with the socket (or just before it),
    // and the object is going. Released here, as the parked ones are.
    if (m_bRetired.load(std::memory_order_acquire)) {
        CIOCPSocket::ReleaseRecord(record);
        return;
    }
    switch (record->m_nOperation) {
    case CIOCPSocketRecord::OperationRecv:
        TrimView(record);
        Deliver(record, false);
        break;
    case CIOCPSocketRecord::OperationSend:
        Deliver(record, true);
        break;
    case CIOCPSocketRecord::OperationAccept:
        CompleteAccept(record);
        break;
    case CIOCPSocketRecord::OperationTransmitFile:
        OnTransmitFileComplete(record);
        break;
    default:
        DV_TRACE_ERROR(MsgUnknownOperation, this, record->m_nOperation);
        break;
    }
}

void CIOCPSocket::Deliver(CIOCPSocketRecord* record, bool send) {
    void (CIOCPSocket::*handler)(CIOCPSocketRecord*) = send ? &CIOCPSocket::OnSendComplete : &CIOCPSocket::OnRecvComplete;
    if (!m_bOrdering) {
        (this->*handler)(record);
        return;
    }
    std::deque<CIOCPSocketRecord*>& queue = send ? m_sendQueue : m_recvQueue;
    ULONGLONG& base = send ? m_nSendBase : m_nRecvBase;
    ULONGLONG& next = send ? m_nNextSend : m_nNextRecv;
    bool& delivering = send ? m_bSendDelivering : m_bRecvDelivering;
    CCriticalSection& lock = send ? m_sendLock : m_recvLock;
    // A handler may delete this object, or let a retirement elsewhere
    // free it: nothing of the object is touched after that handler.
    detail::CCompletionDelivery* own = detail::CurrentDelivery();
    if (own && own->m_pTarget.load(std::memory_order_relaxed) != static_cast<CIOCompletionTarget*>(this)) own = nullptr;
    bool retired = false;
    {
        CLockGuard guard(lock);
        const ULONGLONG index = record->m_nSequence - base;
        if (m_bRetired.load(std::memory_order_relaxed)) {
            retired = true;
        } else if (record->m_nSequence >= base && index < queue.size() && queue[(size_t)index] == nullptr) {
            queue[(size_t)index] = record;
            // The worker handing this direction over takes it in its turn.
            if (delivering) return;
            delivering = true;
            record = nullptr;
        } else {
            DV_TRACE_ERROR(MsgOutOfOrder, this, record->m_nSequence, base);
        }
    }
    // The socket began to retire since this worker came in.
    if (retired) {
        CIOCPSocket::ReleaseRecord(record);
        return;
    }
    // Not an operation the queue waits for: handed over as it comes rather
    // than lost.
    if (record) {
        (this->*handler)(record);
        return;
    }
    for (;;) {
        CIOCPSocketRecord* front = nullptr;
        {
            CLockGuard guard(lock);
            while (!m_bRetired.load(std::memory_order_relaxed) && !queue.empty() && queue.front() != nullptr) {
                front = queue.front();
                queue.pop_front();
                ++base;
                if (front != kFailedIssue) break;
                front = nullptr;
            }
            if (!front) {
                // An earlier operation is still out: its completion
                // delivers the ones parked behind it.
                if (queue.empty()) {
                    base = 0;
                    next = 0;
                }
                delivering = false;
                return;
            }
        }
        (this->*handler)(front);
        if (own && own->IsTargetGone()) return;
    }
}

void CIOCPSocket::CompleteAccept(CIOCPSocketRecord* record) {
    CSocketAddress local, remote;
    SOCKET accepted;
    {
        // CloseStaleAccepts must not close the socket while it goes to
        // the handler.
        CScopedLock guard(&record->m_lock, INFINITE, FALSE);
        if (!record->m_bSuccess && record->m_hAcceptSocket != INVALID_SOCKET) {
            DV_TRACE_WARNING(MsgAcceptClosed, this, (ULONGLONG)record->m_hAcceptSocket, record->m_dwError);
            ::closesocket(record->m_hAcceptSocket);
            record->m_hAcceptSocket = INVALID_SOCKET;
        }
        if (record->m_hAcceptSocket != INVALID_SOCKET) {
            SOCKET listener = GetSocket();
            if (::setsockopt(record->m_hAcceptSocket, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
                             reinterpret_cast<const char*>(&listener), sizeof listener) != 0) {
                m_nLastError = ::WSAGetLastError();
                DV_TRACE_ERROR(MsgUpdateContextFailed, (ULONGLONG)record->m_hAcceptSocket, m_nLastError);
            }
            sockaddr* localBytes = nullptr;
            sockaddr* remoteBytes = nullptr;
            int localLength = 0, remoteLength = 0;
            ::GetAcceptExSockaddrs(record->m_buffer.GetData(), record->m_view.len, CIOCPSocketRecord::AcceptAddressLength,
                                   CIOCPSocketRecord::AcceptAddressLength, &localBytes, &localLength, &remoteBytes,
                                   &remoteLength);
            if (localBytes && remoteBytes) {
                AssignAcceptAddress(local, localBytes, localLength);
                AssignAcceptAddress(remote, remoteBytes, remoteLength);
            } else {
                DV_TRACE_WARNING(MsgNoAddresses, this, (ULONGLONG)record->m_hAcceptSocket);
            }
        }
        accepted = record->m_hAcceptSocket;
        record->m_hAcceptSocket = INVALID_SOCKET;
        TrimView(record);
    }
    OnAcceptComplete(record, accepted, local, remote);
}

void CIOCPSocket::OnRecvComplete(CIOCPSocketRecord* record) { ReleaseRecord(record); }
void CIOCPSocket::OnSendComplete(CIOCPSocketRecord* record) { ReleaseRecord(record); }

void CIOCPSocket::OnAcceptComplete(CIOCPSocketRecord* record, SOCKET accepted, CSocketAddress&, CSocketAddress&) {
    if (accepted != INVALID_SOCKET) ::closesocket(accepted);
    ReleaseRecord(record);
}

void CIOCPSocket::OnTransmitFileComplete(CIOCPSocketRecord* record) { ReleaseRecord(record); }

void CIOCPSocket::OnSocketReady() {
    // The setters keep and trace their own failures; neither stops the
    // socket's use.
    if (!SetReceiveBufferSize(0)) DV_TRACE_WARNING(MsgReadyOptionFailed, SO_RCVBUF, GetLastError());
    if (!SetSendBufferSize(0)) DV_TRACE_WARNING(MsgReadyOptionFailed, SO_SNDBUF, GetLastError());
}

} // namespace dvLib
