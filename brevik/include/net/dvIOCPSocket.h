// A socket whose receives, sends, accepts and file transmissions are
// overlapped operations completed on the workers of a CIOCompletionPort.
//
// CIOCPSocket is at once a completion target (the port's key, the owner of a
// pool of records, one per operation in flight) and a CSocket. A host
// derives from it, overrides the four completion handlers and passes it to
// the port's Associate after Create or Attach. Each handler owns the record
// it is given and releases it (the defaults do).
//
// With ordering on (SetOrdering before Create or Attach), receive
// completions and send completions are each handed to their handler in the
// order the operations were issued, whatever order the port's threads see
// them in: one handler of a direction at a time, on whichever worker holds
// the earliest completion; the other workers park theirs and go on.
//
// Going away. The destructor of the most derived class calls RetireSocket
// first (a class derived from a host's socket class too, when it overrides
// a handler or owns what one uses). The completions that come after that
// call has begun (it closes the socket, so every operation still out
// fails) are released by the library, never handed to a handler that
// would take them for the peer's doing; the call returns once the handlers
// already running have left, and after it the subclass may free what its
// handlers use. A plain delete of CIOCPSocket itself, or of a subclass
// whose handlers use nothing its own destructor frees, does the same in
// ~CIOCPSocket. Any handler may delete its own socket or another one; a
// handler that deletes another socket whose handler may be deleting this
// one at the same time, directly or round a ring of such deletes, touches
// nothing of its own object after that delete.
#pragma once
#include "dvIOCompletionPort.h"
#include "dvMemory.h"
#include "dvSocket.h"
#include <deque>

namespace dvLib {

// One overlapped operation of a CIOCPSocket.
class CIOCPSocketRecord : public CIOCompletionRecord {
    DV_DECLARE_ALLOCATORS();

public:
    // What the record carries.
    enum : int {
        OperationNone = 0,
        OperationRecv = 1,
        OperationSend = 2,
        OperationAccept = 3,
        OperationTransmitFile = 4,
    };
    // Room for the two addresses that AcceptEx writes after the first data:
    // the largest address (128 bytes) and 16 more, each.
    enum : DWORD { AcceptAddressLength = 144, AcceptAddressRoom = 2 * AcceptAddressLength };

    CIOCPSocketRecord();
    // Resets (closing what the record holds) and frees the buffer.
    ~CIOCPSocketRecord();

    // Clears the operation and its results and closes the file handle and
    // the accept socket if held; the buffer memory stays for the next use.
    void Reset();
    // Makes the buffer at least length bytes (whole pages, reallocated only
    // when it is too small) and sets the view to its first length bytes.
    BOOL EnsureBuffer(DWORD length);
    void FreeBuffer();

    // Set when CloseStaleAccepts closed this pending accept's socket.
    bool m_bAborted;
    // The file of a transmission, owned by the record.
    HANDLE m_hFile;
    // What the operation reads or writes; after a receive or an accept it
    // covers exactly the bytes that arrived (NULL and 0 for none).
    WSABUF m_view;
    // OperationNone while the record carries no operation: taken and not
    // yet issued, or its issue failed at once.
    int m_nOperation;
    // The socket a pending accept connects, owned by the record.
    SOCKET m_hAcceptSocket;
    CMemory m_buffer;
    // Issue number of an ordered receive or send.
    ULONGLONG m_nSequence;

private:
    CIOCPSocketRecord(const CIOCPSocketRecord&) = delete;
    CIOCPSocketRecord& operator=(const CIOCPSocketRecord&) = delete;
};

class CIOCPSocket : public CIOCompletionTarget, public CSocket {
    DV_DECLARE_ALLOCATORS();

public:
    CIOCPSocket();
    // RetireSocket, unless a subclass's destructor did it already.
    virtual ~CIOCPSocket();

    // Refused once a socket is held.
    BOOL SetOrdering(BOOL ordering);
    BOOL IsOrdering() const;

    // An overlapped TCP or UDP socket, IPv6 when the system offers it, else
    // IPv4; opens the target. Closes the socket held before.
    BOOL Create(int protocol);
    // Opens the target and takes the socket (IPv4 sockets come in this way).
    BOOL Attach(SOCKET socket);

    // A receive of up to length bytes into a record's own buffer.
    BOOL Recv(DWORD length);
    BOOL Recv(CIOCPSocketRecord* record, DWORD length);
    // A send from the caller's memory (copy FALSE: it must outlive the
    // operation) or from a copy in the record (copy TRUE).
    BOOL Send(const void* data, DWORD length, BOOL copy);
    BOOL Send(CIOCPSocketRecord* record, const void* data, DWORD length, BOOL copy);
    // Issue a record whose view is set already.
    BOOL IssueRecv(CIOCPSocketRecord* record);
    BOOL IssueSend(CIOCPSocketRecord* record);
    // Accepts a connection on this listening socket into a new socket of
    // its family; with a receive length above 0 the accept completes with
    // the first data only.
    BOOL Accept(DWORD receiveLength);
    BOOL AcceptEx(CIOCPSocketRecord* record, DWORD receiveLength);
    // Sends the whole file; the record owns the handle from the call on,
    // and closes it also when the transmission cannot start.
    BOOL TransmitFile(HANDLE file);
    BOOL TransmitFile(CIOCPSocketRecord* record, HANDLE file);

    // Closes the sockets of pending accepts connected for at least the
    // given seconds (connected but silent); those not yet connected stay.
    BOOL CloseStaleAccepts(int seconds);
    // Drops connected pending accepts, closes the socket (gracefully unless
    // the timeout is 0), waits up to timeout ms for every record to come
    // back and frees them: TRUE when all came back. When no port worker can
    // deliver any more (the port stopped), a record comes back once its
    // operation has ended.
    BOOL Close(DWORD timeout);

    CIOCompletionRecord* CreateRecord() override;
    // Closes what the record still holds, then gives it back.
    void ReleaseRecord(CIOCompletionRecord* record) override;
    void DeleteRecord(CIOCompletionRecord* record) override;
    HANDLE GetHandle() override;
    void OnCompletion(CIOCompletionRecord* record) override;

protected:
    // For a subclass's destructor, first: closes the socket, so that every
    // operation still out ends, releases the completions parked for
    // ordered delivery and those that come from the call on (no handler
    // gets them; an issue from the call on is refused), and returns once no port worker is in this object's
    // handlers or can still enter them (never waiting for a worker that
    // waits for the calling thread). Each record is freed once its
    // operation has ended; one whose completion still waits in the port is
    // left to the port, which drops the completion and frees it (so is one
    // still ending while the port stops), and with no worker left on the
    // port it is freed at once. Takes milliseconds
    // unless a handler or the system holds on to something; up to
    // RetireGrace ms then, after which the object goes anyway and no worker
    // touches it again. FALSE when the grace ran out.
    BOOL RetireSocket();

    // Each handler owns the record and releases it; the accept handler also
    // owns the accepted socket (INVALID_SOCKET when the accept failed) and
    // gets the addresses of both ends.
    virtual void OnRecvComplete(CIOCPSocketRecord* record);
    virtual void OnSendComplete(CIOCPSocketRecord* record);
    virtual void OnAcceptComplete(CIOCPSocketRecord* record, SOCKET accepted, CSocketAddress& local,
                                  CSocketAddress& remote);
    virtual void OnTransmitFileComplete(CIOCPSocketRecord* record);

    // Sets both buffer sizes to 0, so that the system moves data straight
    // between the records' buffers and the wire. A host that wants the
    // system's buffering overrides this.
    void OnSocketReady() override;

    bool m_bOrdering;

private:
    // In the room before the queues: a worker hands the ordered
    // completions of the direction over (under its lock), and the socket
    // retires: set before the retirement closes the socket, so that every
    // completion from then on is released instead of handed over.
    bool m_bRecvDelivering;
    bool m_bSendDelivering;
    std::atomic<bool> m_bRetired;

protected:
    std::deque<CIOCPSocketRecord*> m_recvQueue;
    std::deque<CIOCPSocketRecord*> m_sendQueue;
    ULONGLONG m_nRecvBase;
    ULONGLONG m_nSendBase;
    ULONGLONG m_nNextRecv;
    ULONGLONG m_nNextSend;
    // Guard each direction's queue, its counters and its delivering flag,
    // never held while a handler runs.
    CCriticalSection m_recvLock;
    CCriticalSection m_sendLock;

private:
    CIOCPSocket(const CIOCPSocket&) = delete;
    CIOCPSocket& operator=(const CIOCPSocket&) = delete;

    // The receive (send FALSE) or send side of the ordered delivery.
    BOOL Issue(CIOCPSocketRecord* record, bool send);
    // Under the direction's lock: once the retirement began, no operation
    // is issued (the record is left with none, the caller's to release).
    BOOL RefusedAsRetired(CIOCPSocketRecord* record);
    void Deliver(CIOCPSocketRecord* record, bool send);
    // Releases the completions parked in both directions' queues.
    void ReleaseParked();
    // Before the retirement's close, under both direction locks: cancels
    // every operation out until none is (or CancelBound ms have passed).
    void CancelOperations();
    bool HasOperationOut();
    enum : DWORD { CancelBound = 100 };
    void CompleteAccept(CIOCPSocketRecord* record);
    // Keeps the Winsock error in the socket part and answers FALSE.
    BOOL KeepError(USHORT message, int error);
    // The acquiring forms give their record back when the issue failed.
    BOOL ReleaseOnFailure(CIOCPSocketRecord* record, BOOL issued);
    CIOCPSocketRecord* Acquire();
};

} // namespace dvLib
