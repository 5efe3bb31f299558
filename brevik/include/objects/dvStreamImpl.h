// The object layer's two byte streams: one over a growable memory buffer,
// one over a file that its owner opens. Every operation of either takes the
// stream's own lock, so a stream may be shared between threads.
#pragma once
#include "dvByteStream.h"
#include "dvFile.h"
#include "dvGrowableMemory.h"
#include "dvMemory.h"
#include "dvSync.h"

namespace dvLib {

// The object root with the IByteStream interface, and the QueryInterface
// that both streams share: the all-zero GUID and IByteStream answer;
// anything else clears the out pointer and gives DV_E_NOINTERFACE.
class CByteStreamObject : public CObjectImpl<CByteStreamObject, IByteStream> {
public:
    DV_BEGIN_INTERFACE_TABLE(CByteStreamObject)
    DV_INTERFACE_ENTRY(IID_IByteStream, IByteStream)
    DV_END_INTERFACE_TABLE()

    HRESULT QueryInterface(const GUID& iid, void** out) override;

protected:
    CByteStreamObject() noexcept {}
};

// A stream in a CMemory block. Sizes are exact: GetSize and the block that
// GetMemory hands out hold exactly the bytes written or set, and bytes
// between an old and a new size read as zero.
class CMemoryStreamImpl : public CByteStreamObject {
    DV_DECLARE_ALLOCATORS();

public:
    // A copy of the buffer; the position goes to 0.
    CMemoryStreamImpl& operator=(const CMemory& memory);
    bool GetSize(ULONGLONG* size) override;
    // Keeps the leading bytes; the position goes to 0.
    bool SetSize(ULONGLONG size) override;
    bool GetPosition(ULONGLONG* position) override;
    // Up to the size, inclusive.
    bool SetPosition(ULONGLONG position) override;
    bool Write(const void* data, ULONGLONG length) override;
    bool Read(void* data, ULONGLONG length) override;
    // The stream's bytes, exactly its size. The caller may change or replace
    // the block; the stream's size is then the block's. A position left
    // beyond a shrunk block has no bytes to read.
    CMemory& GetMemory();
    // A copy of the other's bytes; the position goes to 0.
    CMemoryStreamImpl& operator=(const CMemoryStreamImpl& other);
    CMemoryStreamImpl();
    ~CMemoryStreamImpl() override;
    CMemoryStreamImpl(const CMemoryStreamImpl& other);
    explicit CMemoryStreamImpl(const CMemory& memory);
    // A new empty stream with one reference, or null.
    static CMemoryStreamImpl* Create();

private:
    void CopyFrom(const CMemory& memory);

    ULONGLONG m_nPosition;
    CGrowableMemory m_buffer;
    CCriticalSection m_lock;
};

// A stream over a CFile. The owner opens, creates and closes the file
// through GetFile. One call moves less than 4 GiB (CFile counts are 32-bit):
// a longer Read or Write is refused without touching file or buffer.
class CFileStreamImpl : public CByteStreamObject {
    DV_DECLARE_ALLOCATORS();

public:
    bool GetSize(ULONGLONG* size) override;
    // Sets the end of the file there; the position goes to 0.
    bool SetSize(ULONGLONG size) override;
    bool GetPosition(ULONGLONG* position) override;
    // Up to the file's size, inclusive.
    bool SetPosition(ULONGLONG position) override;
    bool Write(const void* data, ULONGLONG length) override;
    bool Read(void* data, ULONGLONG length) override;
    CFile& GetFile();
    CFileStreamImpl();
    ~CFileStreamImpl() override;
    // A new stream with one reference and no file yet, or null.
    static CFileStreamImpl* Create();

private:
    CFile m_file;
    CCriticalSection m_lock;
};

} // namespace dvLib
