// The error-instance store: one error instance in one file over the record
// store (see dvErrorInstanceStore.h for the format).
//
// Write order. Every change is a sequence of file writes; a writer killed
// before any of them, or one whose write fails or lands short, leaves:
//
//   Open, new file      file header (length 0), zeroed fixed area, store
//                       header. Killed before the store header: a file that
//                       is refused (an all-zero store header), never one
//                       that opens wrong. A torn 32- or 40-byte header is
//                       the format's limit (single copies).
//   Append a record     (attachment, collection copy) 1. the record's bytes
//                       where it will stand: past the end behind a header
//                       slot still zero, in a free record, or in a used
//                       record's slack; 2. the record header that makes them
//                       a record (and, in slack, the shrunk header of the
//                       record before it, which the data store orders).
//                       Killed after 1: past the end, a zero slot at the end
//                       of a file whose header length is 0, which the next
//                       open leaves out and a writable open cuts off; in
//                       free space, bytes no header names. A failed step
//                       cuts the file back or leaves the space free.
//   Set a collection    the new copy appended as above, then the store
//                       header naming it, then the old copy freed. Killed
//                       between them: the old copy named (the new one an
//                       orphan that a writable open frees) or the new one
//                       named (the old one an orphan).
//   Compact             a new file <file>.<hi>_<lo>.tmp beside the store,
//                       flushed, then renamed over it. Killed before the
//                       rename: the store file untouched, the copy a
//                       leftover that a writable open removes.
//   Close               the file header with the file's length.
//
// Only the end of a file never closed (header length 0) can hold an
// unfinished append; a zero slot or an overlong header with a sound record
// or a slot's record behind it is damage and is refused (0x80070570)
// without a byte written. Tests: ErrorStoreDeath (a child killed after each
// write of six kinds of change), ErrorStoreDamage (the damage table),
// ErrorStoreFailedWrites (a failed or short call at every point of a
// submission), ErrorStoreOpen (leftovers).
#include "dvErrorInstanceStore.h"
#include "dvCatch.h"
#include "dvFindHandle.h"
#include "dvCrc32.h"
#include "dvInstanceFactory.h"
#include "dvLockGuard.h"
#include "dvStreamImpl.h"
#include "dvStringConvert.h"
#include "dvStringImpl.h"
#include "dvTraceProvider.h"
#include <stdlib.h>
#include <string.h>

DV_SOURCE_UNIT("dvErrorInstanceStore");
// {0ebc0d0b-65cf-4805-9c69-987d572632df}
DV_TRACE_UNIT(0x0ebc0d0b, 0x65cf, 0x4805, 0x9c, 0x69, 0x98, 0x7d, 0x57, 0x26, 0x32, 0xdf);

namespace dvLib {

static_assert(sizeof(CErrorInstanceStore::StoreHeader) == CErrorInstanceStore::StoreHeaderSize, "store header");
static_assert(offsetof(CErrorInstanceStore::StoreHeader, dwHeaderCrc) == 36, "store header");
static_assert(sizeof(CErrorInstanceStore::PayloadHeader) == CErrorInstanceStore::PayloadHeaderSize, "payload header");
static_assert(offsetof(CErrorInstanceStore::PayloadHeader, dwHeaderCrc) == 36, "payload header");

namespace {
enum : USHORT {
    MsgBadOptions = 1,
    MsgBadDisposition,
    MsgOpenFailed,
    MsgStoreHeaderWriteFailed,
    MsgBadStoreHeader,
    MsgBadPayloadHeader,
    MsgRecordReadFailed,
    MsgRecordDamaged,
    MsgDataCrc,
    MsgDescriptorCrc,
    MsgSaveFailed,
    MsgLoadFailed,
    MsgSizeMismatch,
    MsgRecordWriteFailed,
    MsgNotWritable,
    MsgPropertiesExist,
    MsgEmptyCollection,
    MsgNoRecord,
    MsgCopyFailed,
    MsgCompactFailed,
    MsgMoveFailed,
    MsgReopenFailed,
    MsgIndexFailed,
    MsgNoAttachment,
    MsgAttachmentChanged,
    MsgAttachmentTooLarge,
    MsgSourceFileFailed,
    MsgTargetFileFailed,
    MsgDataWriteFailed,
    MsgGiveBackFailed,
    MsgFlushFailed,
    MsgCloseFailed,
    MsgOutOfMemory,
    MsgUnfinishedRecord,
    MsgOrphanNotFreed,
    MsgLeftoverNotRemoved,
    MsgRecordBehindGap,
};

// The key's character codes, not the value of its hex digits.
const char kScrambleKey[] = "7D19B4E08C2F4a6d813E5B07A9C4D261";
const DWORD kKeyLength = 32;
static_assert(sizeof kScrambleKey == kKeyLength + 1, "scramble key");

const DWORD kCollectionFlags = CErrorInstanceStore::PayloadScrambled;

DWORD HeaderCrc(const void* header) { return Crc32(header, 36); }

bool IsCollectionType(DWORD type) {
    return type == CErrorInstanceStore::RecordProperties || type == CErrorInstanceStore::RecordStringPairs ||
           type == CErrorInstanceStore::RecordExtra;
}

const GUID& CollectionIid(DWORD type) {
    return type == CErrorInstanceStore::RecordStringPairs ? IID_IIndexValueCollection : IID_IKeyValueCollection;
}

// A Win32 error kept by the record store, as a result.
HRESULT FromStoreError(DWORD error) {
    if (error == 0) return E_FAIL;
    return (LONG)error < 0 ? (HRESULT)error : (HRESULT)(0x80070000 | (error & 0xFFFF));
}

// A saved form written behind a 40-byte gap of a new memory stream: the
// payload header goes into the gap once the bytes are known. D is the
// measured size; the stream must hold exactly 40 + D bytes afterwards.
HRESULT SaveBehindHeader(ISerializable* object, ULONGLONG size, CMemoryStreamImpl** stream) {
    *stream = nullptr;
    CMemoryStreamImpl* made = CMemoryStreamImpl::Create();
    if (!made) return E_OUTOFMEMORY;
    CObjectPtr<CMemoryStreamImpl> held(made);
    const ULONGLONG total = size + CErrorInstanceStore::PayloadHeaderSize;
    if (!made->SetSize(total) || !made->SetPosition(CErrorInstanceStore::PayloadHeaderSize)) return E_OUTOFMEMORY;
    if (!object->Save(made)) {
        DV_TRACE_ERROR(MsgSaveFailed, size);
        return E_FAIL;
    }
    ULONGLONG position = 0;
    if (!made->GetPosition(&position)) return E_FAIL;
    if (position < CErrorInstanceStore::PayloadHeaderSize || position != total ||
        made->GetMemory().GetSize() != total) {
        DV_TRACE_ERROR(MsgSizeMismatch, position, total);
        return E_UNEXPECTED;
    }
    *stream = held.Detach();
    return S_OK;
}

// The text under key of a descriptor or pair collection.
bool GetText(IKeyValueCollection* collection, ULONGLONG key, CStringW& text) {
    IBase* object = nullptr;
    if (!collection->GetObjectPtr(key, &object) || !object) return false;
    CInterfacePtr<IString> value(object);
    object->Release();
    return value && GetStringFromIString(value.Get(), text);
}

// Moves size bytes in chunks of at most CopyChunk through one buffer:
// read(done, buffer, n) fills it, the chunk is unscrambled or scrambled
// when asked (from its own first byte: chunks are whole key lengths), and
// write(done, buffer, n) takes it. The first failure ends the move.
template <typename Read, typename Write>
HRESULT MoveBytes(ULONGLONG size, bool scramble, Read read, Write write) {
    if (!size) return S_OK;
    CMemory chunk;
    const DWORD chunkSize = size < CErrorInstanceStore::CopyChunk ? (DWORD)size : (DWORD)CErrorInstanceStore::CopyChunk;
    BYTE* data = static_cast<BYTE*>(chunk.AllocateHeap(chunkSize));
    if (!data) return E_OUTOFMEMORY;
    for (ULONGLONG done = 0; done < size;) {
        const DWORD n = size - done < chunkSize ? (DWORD)(size - done) : chunkSize;
        HRESULT hr = read(done, data, n);
        if (FAILED(hr)) return hr;
        if (scramble) CErrorInstanceStore::ScrambleBuffer(data, n);
        hr = write(done, data, n);
        if (FAILED(hr)) return hr;
        done += n;
    }
    return S_OK;
}

// Writes the descriptor block held in memory and then the stream's bytes,
// chunk by chunk, each block scrambled from its own first byte.
class CStreamWriter : public CErrorInstanceStore::CAttachmentWriter {
public:
    CStreamWriter(CMemory& buffer, DWORD descriptorSize, DWORD flags, IByteStream* data)
        : m_buffer(buffer), m_dwDescriptorSize(descriptorSize), m_dwFlags(flags), m_pData(data) {}

    HRESULT WriteData(CFile& file, ULONGLONG offset, DWORD recordSize) override {
        if (!m_pData) return E_UNEXPECTED;
        ULONGLONG size = 0;
        if (!m_pData->GetSize(&size) || !m_pData->SetPosition(0)) return E_UNEXPECTED;
        const ULONGLONG head = (ULONGLONG)m_dwDescriptorSize + CErrorInstanceStore::PayloadHeaderSize;
        if (recordSize < head + size) return E_UNEXPECTED;
        BYTE* bytes = m_buffer.GetData();
        if (m_dwFlags & CErrorInstanceStore::PayloadScrambled) {
            if (m_buffer.GetSize() != head) return E_UNEXPECTED;
            CErrorInstanceStore::ScrambleBuffer(bytes + CErrorInstanceStore::PayloadHeaderSize, m_dwDescriptorSize);
        }
        if (!file.WriteAt(offset, bytes, (DWORD)head)) {
            DV_TRACE_ERROR(MsgDataWriteFailed, offset, file.GetLastError());
            return E_FAIL;
        }
        return MoveBytes(
            size, (m_dwFlags & CErrorInstanceStore::PayloadScrambled) != 0,
            [&](ULONGLONG done, BYTE* data, DWORD n) {
                if (m_pData->Read(data, n)) return S_OK;
                DV_TRACE_ERROR(MsgSourceFileFailed, done, (ULONG)n);
                return E_FAIL;
            },
            [&](ULONGLONG done, const BYTE* data, DWORD n) {
                if (file.WriteAt(offset + head + done, data, n)) return S_OK;
                DV_TRACE_ERROR(MsgDataWriteFailed, offset + head + done, file.GetLastError());
                return E_FAIL;
            });
    }

private:
    CMemory& m_buffer;
    DWORD m_dwDescriptorSize;
    DWORD m_dwFlags;
    IByteStream* m_pData;
};

// Writes a record's bytes held in memory: a collection record.
class CBytesWriter : public CErrorInstanceStore::CAttachmentWriter {
public:
    CBytesWriter(const BYTE* bytes, DWORD length) : m_pBytes(bytes), m_dwLength(length) {}

    HRESULT WriteData(CFile& file, ULONGLONG offset, DWORD recordSize) override {
        if (recordSize != m_dwLength) return E_UNEXPECTED;
        if (!file.WriteAt(offset, m_pBytes, m_dwLength)) {
            DV_TRACE_ERROR(MsgDataWriteFailed, offset, file.GetLastError());
            return E_FAIL;
        }
        return S_OK;
    }

private:
    const BYTE* m_pBytes;
    DWORD m_dwLength;
};

// Copies a record's data bytes as they stand from another file: how Compact
// carries attachments, whatever their size, into the new file.
class CRecordCopier : public CErrorInstanceStore::CAttachmentWriter {
public:
    CRecordCopier(CFile& source, ULONGLONG sourceData) : m_source(source), m_qwSourceData(sourceData) {}

    HRESULT WriteData(CFile& file, ULONGLONG offset, DWORD recordSize) override {
        return MoveBytes(
            recordSize, false,
            [&](ULONGLONG done, BYTE* data, DWORD n) {
                if (m_source.ReadAt(m_qwSourceData + done, data, n)) return S_OK;
                DV_TRACE_ERROR(MsgRecordReadFailed, m_qwSourceData + done, m_source.GetLastError());
                return E_FAIL;
            },
            [&](ULONGLONG done, const BYTE* data, DWORD n) {
                if (file.WriteAt(offset + done, data, n)) return S_OK;
                DV_TRACE_ERROR(MsgDataWriteFailed, offset + done, file.GetLastError());
                return E_FAIL;
            });
    }

private:
    CFile& m_source;
    ULONGLONG m_qwSourceData;
};
} // namespace


// ------------------------------------------------------------ text pairs

HRESULT CreateTextPair(const wchar_t* first, const wchar_t* second, IKeyValueCollection** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    CObjectPtr<CKeyValueCollectionImpl> pair(CKeyValueCollectionImpl::Create());
    CObjectPtr<CStringImpl> one(CStringImpl::CreateW(first));
    CObjectPtr<CStringImpl> two(CStringImpl::CreateW(second));
    if (!pair || !one || !two) {
        DV_TRACE_ERROR(MsgOutOfMemory, 0u);
        return E_OUTOFMEMORY;
    }
    if (!pair->SetObjectPtr(0, static_cast<IString*>(one.Get())) ||
        !pair->SetObjectPtr(1, static_cast<IString*>(two.Get()))) {
        DV_TRACE_ERROR(MsgOutOfMemory, 1u);
        return E_OUTOFMEMORY;
    }
    *out = pair.Detach();
    return S_OK;
}

// ------------------------------------------------------------ options

DV_IMPLEMENT_ALLOCATORS(CErrorInstanceStoreOptions)

CErrorInstanceStoreOptions::CErrorInstanceStoreOptions(const wchar_t* path)
    : m_pszPath(path), m_pSecurity(nullptr), m_dwAccess(0), m_dwShareMode(0), m_dwDisposition(OPEN_EXISTING),
      m_dwFlagsAndAttributes(FILE_ATTRIBUTE_NORMAL), m_dwOptionBits(0) {}

CErrorInstanceStoreOptions& CErrorInstanceStoreOptions::SetSecurity(SECURITY_ATTRIBUTES* security) {
    m_pSecurity = security;
    return *this;
}
CErrorInstanceStoreOptions& CErrorInstanceStoreOptions::SetAccess(DWORD access) {
    m_dwAccess = access;
    return *this;
}
CErrorInstanceStoreOptions& CErrorInstanceStoreOptions::SetReadOnly() { return SetAccess(GENERIC_READ); }
CErrorInstanceStoreOptions& CErrorInstanceStoreOptions::SetReadWrite() { return SetAccess(GENERIC_READ | GENERIC_WRITE); }
CErrorInstanceStoreOptions& CErrorInstanceStoreOptions::SetShareMode(DWORD shareMode) {
    m_dwShareMode = shareMode;
    return *this;
}
CErrorInstanceStoreOptions& CErrorInstanceStoreOptions::SetCreateNew() {
    m_dwDisposition = CREATE_NEW;
    return *this;
}
CErrorInstanceStoreOptions& CErrorInstanceStoreOptions::SetCreateAlways() {
    m_dwDisposition = CREATE_ALWAYS;
    return *this;
}
CErrorInstanceStoreOptions& CErrorInstanceStoreOptions::SetOpenExisting() {
    m_dwDisposition = OPEN_EXISTING;
    return *this;
}
CErrorInstanceStoreOptions& CErrorInstanceStoreOptions::SetOpenAlways() {
    m_dwDisposition = OPEN_ALWAYS;
    return *this;
}
CErrorInstanceStoreOptions& CErrorInstanceStoreOptions::SetFlagsAndAttributes(DWORD flags) {
    m_dwFlagsAndAttributes = flags;
    return *this;
}
CErrorInstanceStoreOptions& CErrorInstanceStoreOptions::AddOptionBit0() {
    m_dwOptionBits |= OptionBit0;
    return *this;
}
CErrorInstanceStoreOptions& CErrorInstanceStoreOptions::AddOptionBit1() {
    m_dwOptionBits |= OptionBit1;
    return *this;
}

bool CErrorInstanceStoreOptions::IsValid() const {
    const DWORD pair = m_dwOptionBits & (OptionBit0 | OptionBit1);
    return m_pszPath && (pair == 0 || pair == (OptionBit0 | OptionBit1));
}

// ------------------------------------------------------------ lifecycle

DV_IMPLEMENT_ALLOCATORS(CErrorInstanceStore)

CErrorInstanceStore::CErrorInstanceStore()
    : CDataStore(FileId1, FileId2, RecordId1, RecordId2), m_dwOptionBits(0), m_pProperties(nullptr),
      m_pExtra(nullptr), m_pStringPairs(nullptr), m_bAttachmentsIndexed(false), m_bLoadedExisting(false) {
    memset(&m_header, 0, sizeof m_header);
}

CErrorInstanceStore::~CErrorInstanceStore() { Close(); }

HRESULT CErrorInstanceStore::Open(const CErrorInstanceStoreOptions& options) {
    CLockGuard guard(m_lock);
    CExceptionInfo info;
    try {
        return OpenLocked(options);
    }
    DV_CATCH_ALLOC_ATL(info)
    CloseLocked();
    return E_OUTOFMEMORY;
}

HRESULT CErrorInstanceStore::OpenLocked(const CErrorInstanceStoreOptions& options) {
    if (!options.IsValid()) {
        DV_TRACE_ERROR(MsgBadOptions, options.GetOptionBits());
        return E_INVALIDARG;
    }
    CloseLocked();
    const DWORD disposition = options.GetDisposition();
    // Refused before the file is touched: a truncating disposition would
    // otherwise empty an existing instance file that the store then refuses.
    if (disposition < CREATE_NEW || disposition > OPEN_ALWAYS) {
        DV_TRACE_ERROR(MsgBadDisposition, disposition);
        return E_INVALIDARG;
    }
    SetUseChecksums(FALSE);
    m_dwOptionBits = options.GetOptionBits();
    m_bLoadedExisting = false;
    if (!CDataStore::Open(options.GetPath(), options.GetAccess(), options.GetShareMode(), options.GetSecurity(),
                          disposition, options.GetFlagsAndAttributes(), nullptr, StoreHeaderSize)) {
        const DWORD error = CDataStore::GetLastError();
        DV_TRACE_ERROR(MsgOpenFailed, options.GetPath(), error);
        CloseLocked();
        return FromStoreError(error);
    }
    // The record store loads an existing file before it returns; a file it
    // made (OPEN_ALWAYS too) gets its store header now, or the next open
    // would find an all-zero one and refuse the file.
    if (!m_bLoadedExisting) {
        memset(&m_header, 0, sizeof m_header);
        m_header.dwVersion = CurrentVersion;
        m_header.dwFlags = m_dwOptionBits & CErrorInstanceStoreOptions::OptionBit0;
        const HRESULT hr = WriteStoreHeader();
        if (FAILED(hr)) {
            CloseLocked();
            return hr;
        }
    }
    m_strPath = options.GetPath();
    if (m_bLoadedExisting && IsWritable()) MendLeftovers();
    return S_OK;
}

// What a writer that died left behind, gone at the next writable open: a
// collection copy that no slot came to name, a compaction's temporary file
// and a dump being copied into the store ("<file>.tmp", which a failure
// analyzer writes beside the instance). Neither holds anything a reader
// could reach; failing to remove them only costs space. Only names made
// from this file's full name are touched: another file's compaction, or
// a host's file, stays.
void CErrorInstanceStore::MendLeftovers() {
    const std::vector<ULONGLONG> orphans(m_orphans);
    m_orphans.clear();
    for (ULONGLONG offset : orphans)
        if (!DeleteRecord(offset)) DV_TRACE_WARNING(MsgOrphanNotFreed, offset, CDataStore::GetLastError());
    const wchar_t* text = m_strPath.GetString();
    const wchar_t* name = text;
    for (const wchar_t* p = text; *p; ++p)
        if (*p == L'\\' || *p == L'/' || *p == L':') name = p + 1;
    const int nameLength = (int)wcslen(name);
    if (!nameLength) return;
    const CStringW folderPath(text, (int)(name - text));
    WIN32_FIND_DATAW found;
    // The search also matches short names: each found name is checked whole.
    const CStringW pattern = m_strPath + L".*tmp";
    CFindHandle find(pattern.GetString(), found);
    if (!find.IsValid()) return;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        if (_wcsnicmp(found.cFileName, name, nameLength) != 0 || !IsLeftoverSuffix(found.cFileName + nameLength))
            continue;
        const CStringW leftover = folderPath + found.cFileName;
        if (!DeleteFileW(leftover)) DV_TRACE_WARNING(MsgLeftoverNotRemoved, leftover.GetString(), ::GetLastError());
    } while (find.Next(found));
}

// ".tmp" (a dump), or ".<digits>_<digits>.tmp" (a compaction).
bool CErrorInstanceStore::IsLeftoverSuffix(const wchar_t* suffix) {
    if (_wcsicmp(suffix, L".tmp") == 0) return true;
    const wchar_t* p = suffix;
    for (int field = 0; field < 2; ++field) {
        if (*p != (field ? L'_' : L'.') || !iswdigit(p[1])) return false;
        for (++p; iswdigit(*p); ++p) {}
    }
    return _wcsicmp(p, L".tmp") == 0;
}

void CErrorInstanceStore::Close() {
    CLockGuard guard(m_lock);
    CExceptionInfo info;
    try {
        CloseLocked();
    }
    DV_CATCH_ALLOC_ATL(info)
}

void CErrorInstanceStore::CloseLocked() {
    if (CDataStore::IsOpen() && !CDataStore::Close()) DV_TRACE_ERROR(MsgCloseFailed, CDataStore::GetLastError());
    m_strPath.Empty();
    memset(&m_header, 0, sizeof m_header);
    m_dwOptionBits = 0;
    ReleaseCaches();
    ForgetAttachmentIndex();
    m_orphans.clear();
}

bool CErrorInstanceStore::IsOpen() { return CDataStore::IsOpen() != FALSE; }

HRESULT CErrorInstanceStore::GetPath(CStringW& path) {
    CLockGuard guard(m_lock);
    CExceptionInfo info;
    try {
        path = m_strPath;
        return S_OK;
    }
    DV_CATCH_ALLOC_ATL(info)
    return E_OUTOFMEMORY;
}

ULONGLONG& CErrorInstanceStore::Slot(DWORD type) {
    switch (type) {
    case RecordProperties: return m_header.qwProperties;
    case RecordExtra: return m_header.qwExtra;
    default: return m_header.qwStringPairs;
    }
}

IBase*& CErrorInstanceStore::Cache(DWORD type) {
    switch (type) {
    case RecordProperties: return m_pProperties;
    case RecordExtra: return m_pExtra;
    default: return m_pStringPairs;
    }
}

void CErrorInstanceStore::ReleaseCaches() {
    for (IBase** cache : {&m_pProperties, &m_pExtra, &m_pStringPairs}) {
        if (IBase* held = *cache) {
            *cache = nullptr;
            held->Release();
        }
    }
}

void CErrorInstanceStore::ForgetAttachmentIndex() {
    m_attachments.clear();
    m_bAttachmentsIndexed = false;
}

// ------------------------------------------------------------ headers

HRESULT CErrorInstanceStore::ScrambleBuffer(void* buffer, DWORD length) {
    if (!buffer || !length) return E_INVALIDARG;
    BYTE* bytes = static_cast<BYTE*>(buffer);
    // Whole key lengths as four 64-bit words: the byte index modulo 32 is
    // the same at every block start.
    ULONGLONG key[4];
    memcpy(key, kScrambleKey, sizeof key);
    DWORD i = 0;
    for (; length - i >= kKeyLength; i += kKeyLength) {
        ULONGLONG block[4];
        memcpy(block, bytes + i, sizeof block);
        block[0] ^= key[0];
        block[1] ^= key[1];
        block[2] ^= key[2];
        block[3] ^= key[3];
        memcpy(bytes + i, block, sizeof block);
    }
    for (; i < length; ++i) bytes[i] ^= (BYTE)kScrambleKey[i % kKeyLength];
    return S_OK;
}

HRESULT CErrorInstanceStore::CheckPayloadHeader(const PayloadHeader& header) {
    if (header.dwVersion != 1 && header.dwVersion != 2) return E_FAIL;
    if (header.dwType < RecordProperties || header.dwType > RecordAttachment) return HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT);
    if (HeaderCrc(&header) != header.dwHeaderCrc) return HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT);
    return S_OK;
}

HRESULT CErrorInstanceStore::BuildPayloadHeader(DWORD type, DWORD flags, DWORD descriptorSize, DWORD descriptorCrc,
                                                DWORD dataSize, DWORD dataCrc, PayloadHeader& header) {
    if (!dataSize || type < RecordProperties || type > RecordAttachment) return E_INVALIDARG;
    memset(&header, 0, sizeof header);
    header.dwVersion = CurrentVersion;
    header.dwFlags = flags;
    header.dwType = type;
    if (descriptorSize) {
        header.dwDescriptorOffset = PayloadHeaderSize;
        header.dwDescriptorSize = descriptorSize;
        header.dwDescriptorCrc = descriptorCrc;
    }
    header.dwDataOffset = descriptorSize + PayloadHeaderSize;
    header.dwDataSize = dataSize;
    header.dwDataCrc = dataCrc;
    header.dwHeaderCrc = HeaderCrc(&header);
    return S_OK;
}

HRESULT CErrorInstanceStore::WriteStoreHeader() {
    m_header.dwHeaderCrc = HeaderCrc(&m_header);
    if (WriteFixedArea(0, &m_header, StoreHeaderSize)) return S_OK;
    DV_TRACE_ERROR(MsgStoreHeaderWriteFailed, CDataStore::GetLastError());
    return E_FAIL;
}

BOOL CErrorInstanceStore::Load() {
    CLockGuard guard(m_lock);
    m_bLoadedExisting = true;
    StoreHeader header;
    if (!ReadFixedArea(0, &header, StoreHeaderSize)) return FALSE;
    if ((header.dwVersion != 1 && header.dwVersion != 2) || HeaderCrc(&header) != header.dwHeaderCrc) {
        DV_TRACE_ERROR(MsgBadStoreHeader, header.dwVersion, header.dwHeaderCrc);
        return Fail(ERROR_FILE_CORRUPT);
    }
    m_header = header;
    return WalkRecords();
}

BOOL CErrorInstanceStore::WalkRecords() {
    CLockGuard guard(m_lock);
    ResetIndex();
    m_orphans.clear();
    ULONGLONG size = 0;
    FileHeader fileHeader;
    RecordHeader record;
    if (!ReadFileHeader(size, fileHeader)) return FALSE;
    // Only a file its writer never closed can end in an unfinished append.
    const bool leftOpen = fileHeader.qwLength == 0;
    if (!GetFirstRecord(size, record)) {
        if (leftOpen && EndAtUnfinishedRecord(FirstRecordOffset(), size)) return TRUE;
        ResetIndex();
        return FALSE;
    }
    while (record.qwOffset) {
        if (!OnRecord(record, nullptr, record.dwUsed) || !SetLastRecord(record)) {
            ResetIndex();
            return FALSE;
        }
        RecordHeader next;
        if (!GetNextRecord(record, size, next)) {
            if (leftOpen && EndAtUnfinishedRecord(record.qwOffset + RecordHeaderSize + record.dwAllocated, size))
                return TRUE;
            ResetIndex();
            return FALSE;
        }
        record = next;
    }
    return TRUE;
}

// A writer that died while appending leaves, where the chain should go on,
// either a header slot still zero (the record's bytes went first) or, from
// a writer that put the header first, a sound header claiming bytes the
// file does not have. Everything before it is whole: the chain ends there,
// and a writable store cuts the rest off so that the next append takes its
// place. The same shapes in the middle of a file (a zero-filled sector, an
// unwritten extent, a length gone wrong) hide sound records behind them:
// when a store-header slot names a record at or past that point, or a sound
// record header stands anywhere behind it, the file is damaged and stays
// as it is.
BOOL CErrorInstanceStore::EndAtUnfinishedRecord(ULONGLONG offset, ULONGLONG fileSize) {
    const DWORD error = CDataStore::GetLastError();
    if (error != ERROR_FILE_CORRUPT || offset >= fileSize || offset < FirstRecordOffset()) return FALSE;
    RecordHeader h;
    memset(&h, 0, sizeof h);
    const DWORD n = fileSize - offset < RecordHeaderSize ? (DWORD)(fileSize - offset) : (DWORD)RecordHeaderSize;
    if (!m_file.ReadAt(offset, &h, n)) return Fail(error);
    static const BYTE zeros[RecordHeaderSize] = {};
    bool unfinished = memcmp(&h, zeros, n) == 0;
    if (!unfinished && n == RecordHeaderSize) {
        unfinished = IsSoundRecordHeader(h, offset) && h.dwUsed <= h.dwAllocated &&
                     offset + RecordHeaderSize + h.dwAllocated > fileSize;
    }
    if (!unfinished) return Fail(error);
    for (ULONGLONG slot : {m_header.qwProperties, m_header.qwExtra, m_header.qwStringPairs}) {
        if (slot >= offset) {
            DV_TRACE_ERROR(MsgRecordBehindGap, offset, slot);
            return Fail(error);
        }
    }
    ULONGLONG behind = 0;
    if (!FindRecordHeaderBehind(offset, fileSize, behind)) return Fail(m_dwLastError ? m_dwLastError : error);
    if (behind) {
        DV_TRACE_ERROR(MsgRecordBehindGap, offset, behind);
        return Fail(error);
    }
    DV_TRACE_WARNING(MsgUnfinishedRecord, offset, fileSize);
    if (IsWritable() && !SetFileLength(offset)) return FALSE;
    m_dwLastError = 0;
    return TRUE;
}

bool CErrorInstanceStore::IsSoundRecordHeader(const RecordHeader& header, ULONGLONG offset) const {
    RecordHeader unstamped = header;
    unstamped.dwHeaderCrc = 0;
    return header.dwRecordId1 == RecordId1 && header.dwRecordId2 == RecordId2 && header.qwOffset == offset &&
           Crc32(&unstamped, sizeof unstamped) == header.dwHeaderCrc;
}

// The first sound record header that stands after offset (at its own
// offset, with its CRC), or 0 in found. Stored bytes are scrambled, so an
// unfinished record's own data do not pass for one.
BOOL CErrorInstanceStore::FindRecordHeaderBehind(ULONGLONG offset, ULONGLONG fileSize, ULONGLONG& found) {
    found = 0;
    const DWORD overlap = RecordHeaderSize - 1;
    CMemory buffer;
    BYTE* bytes = static_cast<BYTE*>(buffer.AllocateHeap(CopyChunk + overlap));
    if (!bytes) return Fail(ERROR_OUTOFMEMORY);
    for (ULONGLONG at = offset + 1; at + RecordHeaderSize <= fileSize;) {
        const ULONGLONG left = fileSize - at;
        const DWORD n = left < (ULONGLONG)CopyChunk + overlap ? (DWORD)left : (DWORD)(CopyChunk + overlap);
        if (!m_file.ReadAt(at, bytes, n)) return FailFromFile();
        for (DWORD i = 0; i + RecordHeaderSize <= n; ++i) {
            DWORD id = 0;
            memcpy(&id, bytes + i, sizeof id);
            if (id != RecordId1) continue;
            RecordHeader candidate;
            memcpy(&candidate, bytes + i, sizeof candidate);
            if (IsSoundRecordHeader(candidate, at + i)) {
                found = at + i;
                return TRUE;
            }
        }
        if (n < RecordHeaderSize) break;
        at += n - overlap;
    }
    return TRUE;
}

BOOL CErrorInstanceStore::OnRecord(const RecordHeader& header, const void* data, DWORD length) {
    if (!length) return TRUE;
    if (length < PayloadHeaderSize) {
        DV_TRACE_ERROR(MsgBadPayloadHeader, header.qwOffset, length);
        return Fail(ERROR_FILE_CORRUPT);
    }
    PayloadHeader payload;
    if (data)
        memcpy(&payload, data, sizeof payload);
    else if (!m_file.ReadAt(header.qwOffset + RecordHeaderSize, &payload, sizeof payload))
        return FailFromFile();
    if (FAILED(CheckPayloadHeader(payload))) {
        DV_TRACE_ERROR(MsgBadPayloadHeader, header.qwOffset, payload.dwType);
        return Fail(ERROR_FILE_CORRUPT);
    }
    if (payload.dwType != RecordAttachment && header.qwOffset != m_header.qwProperties &&
        header.qwOffset != m_header.qwExtra && header.qwOffset != m_header.qwStringPairs) {
        CExceptionInfo info;
        try {
            m_orphans.push_back(header.qwOffset);
        }
        DV_CATCH_ALLOC_ATL(info)
        if (info.HasException()) return Fail(ERROR_OUTOFMEMORY);
    }
    if (payload.dwType == RecordAttachment && (m_dwOptionBits & OptionIndexAttachments)) {
        const HRESULT hr = IndexAttachment(payload, header.qwOffset, length);
        if (FAILED(hr)) {
            DV_TRACE_ERROR(MsgIndexFailed, header.qwOffset, hr);
            return Fail(ERROR_FILE_CORRUPT);
        }
    }
    return TRUE;
}

// ------------------------------------------------------------ collection records

HRESULT CErrorInstanceStore::GetProperties(IKeyValueCollection** out) {
    return GetCollection(RecordProperties, IID_IKeyValueCollection, reinterpret_cast<void**>(out));
}

HRESULT CErrorInstanceStore::GetExtraProperties(IKeyValueCollection** out) {
    return GetCollection(RecordExtra, IID_IKeyValueCollection, reinterpret_cast<void**>(out));
}

HRESULT CErrorInstanceStore::GetStringPairs(IIndexValueCollection** out) {
    return GetCollection(RecordStringPairs, IID_IIndexValueCollection, reinterpret_cast<void**>(out));
}

HRESULT CErrorInstanceStore::GetCollection(DWORD type, const GUID& iid, void** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    CLockGuard guard(m_lock);
    const ULONGLONG offset = Slot(type);
    if (!offset) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    IBase*& cache = Cache(type);
    if (!cache) {
        IBase* read = nullptr;
        const HRESULT hr = ReadCollectionRecord(offset, type, true, &read);
        if (FAILED(hr)) return hr;
        if (!read) return E_UNEXPECTED;
        // Copies handed out clone the cached values, so that a caller who
        // changes a text inside one does not change the cache under it.
        CObjectPtr<IValueCollection> values;
    values.QueryFrom(read, IID_IValueCollection);
        if (values) values->SetCloneObjects(true);
        cache = read;
    }
    IInstanceFactory* factory = CInstanceFactory::GetInstance();
    void* made = nullptr;
    if (!factory || DvFailed(factory->CreateInstance(iid, iid, &made)) || !made) return E_OUTOFMEMORY;
    CObjectPtr<IBase> copy(static_cast<IBase*>(made));
    CObjectPtr<ICloneable> cloneable;
    cloneable.QueryFrom(copy.Get(), IID_ICloneable);
    if (!cloneable || !cloneable->CopyFrom(cache)) {
        DV_TRACE_ERROR(MsgCopyFailed, type);
        return E_FAIL;
    }
    *out = copy.Detach();
    return S_OK;
}

HRESULT CErrorInstanceStore::ReadCollectionRecord(ULONGLONG offset, DWORD type, bool checkCrc, IBase** collection) {
    CLockGuard guard(m_lock);
    *collection = nullptr;
    if (!offset || !IsCollectionType(type)) return E_INVALIDARG;
    DWORD used = 0;
    if (!GetRecordSize(offset, used)) return E_FAIL;
    const HRESULT damaged = HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT);
    if (used < PayloadHeaderSize) return damaged;
    PayloadHeader header;
    if (!ReadRecord(offset, &header, sizeof header)) return E_FAIL;
    HRESULT hr = CheckPayloadHeader(header);
    if (FAILED(hr)) return hr;
    if (header.dwDescriptorSize || header.dwDataOffset < PayloadHeaderSize ||
        (ULONGLONG)used < (ULONGLONG)header.dwDataOffset + header.dwDataSize) {
        DV_TRACE_ERROR(MsgRecordDamaged, offset, used);
        return damaged;
    }
    CMemoryStreamImpl* made = CMemoryStreamImpl::Create();
    if (!made) return E_OUTOFMEMORY;
    CObjectPtr<CMemoryStreamImpl> stream(made);
    if (!made->SetSize(used)) return E_OUTOFMEMORY;
    BYTE* bytes = made->GetMemory().GetData();
    if (!ReadRecord(offset, bytes, used)) {
        DV_TRACE_ERROR(MsgRecordReadFailed, offset, CDataStore::GetLastError());
        return E_FAIL;
    }
    BYTE* data = bytes + header.dwDataOffset;
    if (header.dwFlags & PayloadScrambled) ScrambleBuffer(data, header.dwDataSize);
    if (checkCrc && Crc32(data, header.dwDataSize) != header.dwDataCrc) {
        DV_TRACE_ERROR(MsgDataCrc, offset, header.dwDataCrc);
        return damaged;
    }
    IInstanceFactory* factory = CInstanceFactory::GetInstance();
    void* created = nullptr;
    const GUID& iid = CollectionIid(type);
    if (!factory || DvFailed(factory->CreateInstance(iid, iid, &created)) || !created) return E_OUTOFMEMORY;
    CObjectPtr<IBase> result(static_cast<IBase*>(created));
    CObjectPtr<ISerializable> serializable;
    serializable.QueryFrom(result.Get(), IID_ISerializable);
    if (!serializable) return E_NOINTERFACE;
    if (!made->SetPosition(header.dwDataOffset) || !serializable->Load(made)) {
        DV_TRACE_ERROR(MsgLoadFailed, offset, type);
        return E_FAIL;
    }
    *collection = result.Detach();
    return S_OK;
}

HRESULT CErrorInstanceStore::SetProperties(IKeyValueCollection* properties) {
    return SetCollection(RecordProperties, properties);
}

HRESULT CErrorInstanceStore::SetExtraProperties(IKeyValueCollection* extra) { return SetCollection(RecordExtra, extra); }

HRESULT CErrorInstanceStore::SetStringPairs(IIndexValueCollection* pairs) {
    return SetCollection(RecordStringPairs, pairs);
}

HRESULT CErrorInstanceStore::SetCollection(DWORD type, IBase* collection) {
    CLockGuard guard(m_lock);
    CExceptionInfo info;
    try {
        if (!IsWritable()) {
            DV_TRACE_ERROR(MsgNotWritable, type);
            return HRESULT_FROM_WIN32(ERROR_FILE_READ_ONLY);
        }
        if (type == RecordProperties && m_header.qwProperties) {
            DV_TRACE_ERROR(MsgPropertiesExist, m_header.qwProperties);
            return E_FAIL;
        }
        CObjectPtr<IValueCollection> values;
    values.QueryFrom(collection, IID_IValueCollection);
        if (collection && values && values->GetCount() == 0) {
            DV_TRACE_ERROR(MsgEmptyCollection, type);
            return E_INVALIDARG;
        }
        // A new copy every time, named by the store header before the old
        // one is freed: a process that dies on the way leaves the old copy
        // named, or the new one.
        ULONGLONG& slot = Slot(type);
        const ULONGLONG old = slot;
        ULONGLONG placed = 0;
        HRESULT hr = WriteCollectionRecord(placed, type, kCollectionFlags, collection, true);
        if (FAILED(hr)) return hr;
        slot = placed;
        hr = WriteStoreHeader();
        if (FAILED(hr)) {
            slot = old;
            if (!DeleteRecord(placed)) DV_TRACE_ERROR(MsgRecordWriteFailed, placed, CDataStore::GetLastError());
            return E_FAIL;
        }
        // The new copy is committed; an old one that cannot be freed only
        // costs its space until the next open or compaction.
        if (old && !DeleteRecord(old)) DV_TRACE_ERROR(MsgRecordWriteFailed, old, CDataStore::GetLastError());
        if (IBase* held = Cache(type)) {
            Cache(type) = nullptr;
            held->Release();
        }
        return S_OK;
    }
    DV_CATCH_ALLOC_ATL(info)
    return E_OUTOFMEMORY;
}

HRESULT CErrorInstanceStore::WriteCollectionRecord(ULONGLONG& slot, DWORD type, DWORD flags, IBase* object, bool crc) {
    CLockGuard guard(m_lock);
    if (!object || !IsCollectionType(type)) return E_INVALIDARG;
    CObjectPtr<ISerializable> serializable;
    serializable.QueryFrom(object, IID_ISerializable);
    if (!serializable) return E_NOINTERFACE;
    ULONGLONG size = 0;
    if (!serializable->GetSize(&size)) return E_FAIL;
    // A record's data are counted in 32 bits.
    if (size > 0xFFFFFFFFull - PayloadHeaderSize) return E_UNEXPECTED;
    CMemoryStreamImpl* saved = nullptr;
    HRESULT hr = SaveBehindHeader(serializable.Get(), size, &saved);
    if (FAILED(hr)) return hr;
    CObjectPtr<CMemoryStreamImpl> stream(saved);
    BYTE* bytes = stream->GetMemory().GetData();
    const DWORD n = (DWORD)size;
    const DWORD dataCrc = crc ? Crc32(bytes + PayloadHeaderSize, n) : 0;
    if ((flags & PayloadScrambled) && n) ScrambleBuffer(bytes + PayloadHeaderSize, n);
    PayloadHeader header;
    hr = BuildPayloadHeader(type, flags, 0, 0, n, dataCrc, header);
    if (FAILED(hr)) return hr;
    memcpy(bytes, &header, sizeof header);
    CBytesWriter writer(bytes, n + PayloadHeaderSize);
    hr = PlaceAttachmentRecord(n + PayloadHeaderSize, writer, &slot);
    if (FAILED(hr)) DV_TRACE_ERROR(MsgRecordWriteFailed, slot, CDataStore::GetLastError());
    return hr;
}

// ------------------------------------------------------------ compaction

HRESULT CErrorInstanceStore::CopyRecord(ULONGLONG slot, CErrorInstanceStore& target, ULONGLONG& targetSlot) {
    CLockGuard guard(m_lock);
    if (!slot) return E_INVALIDARG;
    DWORD used = 0;
    if (!GetRecordSize(slot, used)) return E_FAIL;
    if (!used || used > MaxCollectionRecord) return E_UNEXPECTED;
    CMemory buffer;
    void* bytes = buffer.AllocateHeap(used);
    if (!bytes) return E_OUTOFMEMORY;
    if (!ReadRecord(slot, bytes, used)) return E_FAIL;
    if (!target.AddRecord(bytes, used, targetSlot)) return E_FAIL;
    return S_OK;
}

HRESULT CErrorInstanceStore::BuildTemporaryPath(const wchar_t* path, const FILETIME& time, CStringW& temporary) {
    temporary.Empty();
    if (!path || !*path) return E_INVALIDARG;
    // The store file's own name with a suffix: beside it, and a name that
    // no other file's compaction makes.
    wchar_t suffix[32];
    if (_snwprintf_s(suffix, _countof(suffix), _TRUNCATE, L".%lu_%lu.tmp", (unsigned long)time.dwHighDateTime,
                     (unsigned long)time.dwLowDateTime) < 0)
        return E_FAIL;
    CExceptionInfo info;
    try {
        temporary = path;
        temporary += suffix;
    }
    DV_CATCH_ALLOC_ATL(info)
    return info.HasException() ? E_OUTOFMEMORY : S_OK;
}

// Every attachment record, in file order, bytes as they stand.
HRESULT CErrorInstanceStore::CopyAttachments(CErrorInstanceStore& target) {
    ULONGLONG size = 0;
    RecordHeader record;
    if (!GetFirstRecord(size, record)) return E_FAIL;
    while (record.qwOffset) {
        if (record.dwUsed >= PayloadHeaderSize) {
            PayloadHeader payload;
            if (!m_file.ReadAt(record.qwOffset + RecordHeaderSize, &payload, sizeof payload)) return E_FAIL;
            if (payload.dwType == RecordAttachment) {
                CRecordCopier copier(m_file, record.qwOffset + RecordHeaderSize);
                ULONGLONG placed = 0;
                const HRESULT hr = target.PlaceAttachmentRecord(record.dwUsed, copier, &placed);
                if (FAILED(hr)) return hr;
            }
        }
        RecordHeader next;
        if (!GetNextRecord(record, size, next)) return E_FAIL;
        record = next;
    }
    return S_OK;
}

HRESULT CErrorInstanceStore::Compact() {
    CLockGuard guard(m_lock);
    CStringW temporary;
    HRESULT hr = E_OUTOFMEMORY;
    CExceptionInfo info;
    try {
        for (;;) {
            if (!IsWritable()) {
                DV_TRACE_ERROR(MsgNotWritable, 0u);
                hr = HRESULT_FROM_WIN32(ERROR_FILE_READ_ONLY);
                break;
            }
            const int length = m_strPath.GetLength();
            if (length < 1) {
                hr = E_INVALIDARG;
                break;
            }
            FILETIME now;
            GetSystemTimeAsFileTime(&now);
            hr = BuildTemporaryPath(m_strPath, now, temporary);
            if (FAILED(hr)) break;
            {
                CErrorInstanceStore target;
                hr = target.Open(CErrorInstanceStoreOptions(temporary)
                                     .SetReadWrite()
                                     .SetShareMode(FILE_SHARE_READ)
                                     .SetCreateNew()
                                     .SetFlagsAndAttributes(FILE_ATTRIBUTE_NORMAL));
                if (FAILED(hr)) break;
                hr = CopyRecord(m_header.qwProperties, target, target.m_header.qwProperties);
                if (SUCCEEDED(hr) && m_header.qwExtra)
                    hr = CopyRecord(m_header.qwExtra, target, target.m_header.qwExtra);
                if (SUCCEEDED(hr) && m_header.qwStringPairs)
                    hr = CopyRecord(m_header.qwStringPairs, target, target.m_header.qwStringPairs);
                if (SUCCEEDED(hr)) hr = CopyAttachments(target);
                if (SUCCEEDED(hr)) {
                    target.m_header.dwFlags = m_header.dwFlags;
                    hr = target.WriteStoreHeader();
                }
                // The rename below commits only the name: the copy's bytes
                // must be on disk before it replaces the file.
                if (SUCCEEDED(hr) && !target.m_file.Flush()) {
                    DV_TRACE_ERROR(MsgFlushFailed, target.m_file.GetLastError());
                    hr = FromStoreError(target.m_file.GetLastError());
                }
                if (FAILED(hr)) {
                    DV_TRACE_ERROR(MsgCompactFailed, hr);
                    break;
                }
                target.Close();
            }
            const CStringW path = m_strPath;
            CloseLocked();
            // A rename that fails leaves the file as it was: the store opens
            // it again and stays usable, and the answer is the failure.
            HRESULT moved = S_OK;
            if (!MoveFileExW(temporary, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
                const DWORD error = ::GetLastError();
                DV_TRACE_ERROR(MsgMoveFailed, temporary.GetString(), path.GetString(), error);
                moved = FromStoreError(error);
            }
            // The open rewrites the file header; one write refused (a disk
            // full for a moment) would leave the store closed for good, so
            // it is tried twice.
            const CErrorInstanceStoreOptions reopen = CErrorInstanceStoreOptions(path)
                                                          .SetReadWrite()
                                                          .SetShareMode(FILE_SHARE_READ)
                                                          .SetOpenExisting()
                                                          .SetFlagsAndAttributes(FILE_ATTRIBUTE_NORMAL);
            for (int attempt = 0; attempt < 2; ++attempt) {
                hr = OpenLocked(reopen);
                if (SUCCEEDED(hr)) break;
                DV_TRACE_ERROR(MsgReopenFailed, path.GetString(), hr);
            }
            if (FAILED(moved)) hr = moved;
            break;
        }
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException()) hr = E_OUTOFMEMORY;
    if (!temporary.IsEmpty() && GetFileAttributesW(temporary) != INVALID_FILE_ATTRIBUTES) DeleteFileW(temporary);
    return hr;
}

// ------------------------------------------------------------ attachments: adding

HRESULT CErrorInstanceStore::AddAttachment(const wchar_t* name, const wchar_t* description, IByteStream* data) {
    CLockGuard guard(m_lock);
    if (!IsWritable()) return HRESULT_FROM_WIN32(ERROR_FILE_READ_ONLY);
    return AddAttachmentFromStream(name, description, data);
}

HRESULT CErrorInstanceStore::AddObjectAttachment(const wchar_t* name, const wchar_t* description,
                                                 ISerializable* object) {
    CLockGuard guard(m_lock);
    if (!IsWritable()) return HRESULT_FROM_WIN32(ERROR_FILE_READ_ONLY);
    if (!object) return E_INVALIDARG;
    ULONGLONG size = 0;
    if (!object->GetSize(&size)) return E_FAIL;
    if (size >= MaxMemoryAttachment) {
        DV_TRACE_ERROR(MsgAttachmentTooLarge, size);
        return E_NOTIMPL;
    }
    CMemoryStreamImpl* made = CMemoryStreamImpl::Create();
    if (!made) return E_OUTOFMEMORY;
    CObjectPtr<CMemoryStreamImpl> stream(made);
    if (!object->Save(made)) {
        DV_TRACE_ERROR(MsgSaveFailed, size);
        return E_FAIL;
    }
    return AddAttachmentFromStream(name, description, made);
}

HRESULT CErrorInstanceStore::AddFileAttachment(const wchar_t* name, const wchar_t* description, const wchar_t* path) {
    CLockGuard guard(m_lock);
    if (!IsWritable()) return HRESULT_FROM_WIN32(ERROR_FILE_READ_ONLY);
    if (!path) return E_INVALIDARG;
    CFileStreamImpl* made = CFileStreamImpl::Create();
    if (!made) return E_OUTOFMEMORY;
    CObjectPtr<CFileStreamImpl> stream(made);
    if (!made->GetFile().Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {
        const DWORD error = made->GetFile().GetLastError();
        DV_TRACE_ERROR(MsgSourceFileFailed, path, error);
        return FromStoreError(error);
    }
    return AddAttachmentFromStream(name, description, made);
}

HRESULT CErrorInstanceStore::AddAttachmentFromStream(const wchar_t* name, const wchar_t* description,
                                                     IByteStream* data) {
    IKeyValueCollection* pair = nullptr;
    HRESULT hr = CreateTextPair(name, description, &pair);
    if (FAILED(hr)) return hr;
    CObjectPtr<IKeyValueCollection> descriptor(pair);
    hr = WriteAttachmentRecord(RecordAttachment, PayloadScrambled, pair, data);
    // A built index lists what the file held when it was built; the next
    // query walks again and finds the new record.
    if (SUCCEEDED(hr)) ForgetAttachmentIndex();
    return hr;
}

HRESULT CErrorInstanceStore::WriteAttachmentRecord(DWORD type, DWORD flags, IKeyValueCollection* descriptor,
                                                   IByteStream* data) {
    CLockGuard guard(m_lock);
    if (!descriptor || !data || type != RecordAttachment) return E_INVALIDARG;
    CObjectPtr<ISerializable> serializable;
    serializable.QueryFrom(descriptor, IID_ISerializable);
    if (!serializable) return E_NOINTERFACE;
    ULONGLONG descriptorSize = 0;
    if (!serializable->GetSize(&descriptorSize)) return E_FAIL;
    if (!descriptorSize || descriptorSize > 0xFFFFFFFFull - PayloadHeaderSize) return E_UNEXPECTED;
    CMemoryStreamImpl* saved = nullptr;
    HRESULT hr = SaveBehindHeader(serializable.Get(), descriptorSize, &saved);
    if (FAILED(hr)) return hr;
    CObjectPtr<CMemoryStreamImpl> stream(saved);
    CMemory& buffer = stream->GetMemory();
    const DWORD d = (DWORD)descriptorSize;
    const DWORD descriptorCrc = Crc32(buffer.GetData() + PayloadHeaderSize, d);
    ULONGLONG dataSize = 0;
    if (!data->GetSize(&dataSize)) return E_UNEXPECTED;
    // One record holds at most 4 GiB; a larger stream would be cut short
    // without a word.
    if (dataSize > 0xFFFFFFFFull - PayloadHeaderSize - d) {
        DV_TRACE_ERROR(MsgAttachmentTooLarge, dataSize);
        return E_INVALIDARG;
    }
    PayloadHeader header;
    hr = BuildPayloadHeader(type, flags, d, descriptorCrc, (DWORD)dataSize, 0, header);
    if (FAILED(hr)) return hr;
    memcpy(buffer.GetData(), &header, sizeof header);
    CStreamWriter writer(buffer, d, flags, data);
    ULONGLONG offset = 0;
    return PlaceAttachmentRecord(d + PayloadHeaderSize + (DWORD)dataSize, writer, &offset);
}

HRESULT CErrorInstanceStore::PlaceAttachmentRecord(DWORD size, CAttachmentWriter& writer, ULONGLONG* offset) {
    CLockGuard guard(m_lock);
    if (!size) return E_INVALIDARG;
    // The writer may die with the process at any point. Its bytes therefore
    // go where the record will stand before any header names them: into a
    // free record, into the slack of a used one, or past the end of the
    // file behind a header slot still zero, which the next open takes for
    // an unfinished append. The header is written last.
    ULONGLONG end = 0;
    if (!QuerySize(end)) return E_FAIL;
    RecordHeader fit;
    FindFreeRecord(size, fit);
    const ULONGLONG at = !fit.qwOffset ? end : !fit.dwUsed ? fit.qwOffset : fit.qwOffset + RecordHeaderSize + fit.dwUsed;
    HRESULT hr = writer.WriteData(m_file, at + RecordHeaderSize, size);
    // Data bound for disk before the header that makes them a record, when
    // the store flushes at all: one flush per record, none per chunk.
    if (SUCCEEDED(hr) && m_bFlushOnWrite && !m_file.Flush()) {
        m_dwLastError = m_file.GetLastError();
        DV_TRACE_WARNING(MsgFlushFailed, m_dwLastError);
    }
    RecordHeader placed;
    memset(&placed, 0, sizeof placed);
    if (SUCCEEDED(hr) && (!PlaceRecord(nullptr, size, 0, placed) || placed.qwOffset != at)) {
        DV_TRACE_ERROR(MsgRecordWriteFailed, size, CDataStore::GetLastError());
        hr = E_FAIL;
    }
    if (FAILED(hr)) {
        // Free space written into stays free; bytes written past the end go,
        // and so does a header that landed, wherever it stands: a record the
        // caller was told failed must not be found by the next walk.
        if (placed.qwOffset && !DeleteRecord(placed.qwOffset))
            DV_TRACE_ERROR(MsgGiveBackFailed, placed.qwOffset, CDataStore::GetLastError());
        if (at == end && !placed.qwOffset && !SetFileLength(end))
            DV_TRACE_ERROR(MsgGiveBackFailed, at, CDataStore::GetLastError());
        return hr;
    }
    if (m_bFlushOnWrite && !m_file.Flush()) {
        m_dwLastError = m_file.GetLastError();
        DV_TRACE_WARNING(MsgFlushFailed, m_dwLastError);
    }
    if (offset) *offset = placed.qwOffset;
    return S_OK;
}

// ------------------------------------------------------------ attachments: the index

HRESULT CErrorInstanceStore::EnsureAttachmentIndex() {
    if (m_bAttachmentsIndexed) return S_OK;
    // A walk that failed half-way left entries behind; they would be listed
    // twice.
    m_attachments.clear();
    m_dwOptionBits |= OptionIndexAttachments;
    if (!WalkRecords()) {
        DV_TRACE_ERROR(MsgIndexFailed, CDataStore::GetLastError());
        m_attachments.clear();
        // The failed walk also emptied the record store's free-space index
        // and forgot its last record; a walk of the headers alone, which
        // passed at the open, brings them back for later writes.
        m_dwOptionBits &= ~OptionIndexAttachments;
        if (!WalkRecords()) DV_TRACE_ERROR(MsgIndexFailed, CDataStore::GetLastError());
        return E_FAIL;
    }
    m_bAttachmentsIndexed = true;
    return S_OK;
}

HRESULT CErrorInstanceStore::IndexAttachment(const PayloadHeader& header, ULONGLONG offset, DWORD used) {
    const DWORD d = header.dwDescriptorSize;
    const ULONGLONG head = (ULONGLONG)d + PayloadHeaderSize;
    // The data block must lie where the header says, inside the record:
    // reads take it from there.
    if (!offset || !used || header.dwType != RecordAttachment || !d || !header.dwDataSize || used < head ||
        header.dwDataOffset != head || (ULONGLONG)used < head + header.dwDataSize) {
        DV_TRACE_ERROR(MsgRecordDamaged, offset, used);
        return E_INVALIDARG;
    }
    CMemoryStreamImpl* made = CMemoryStreamImpl::Create();
    if (!made) return E_OUTOFMEMORY;
    CObjectPtr<CMemoryStreamImpl> stream(made);
    if (!made->SetSize(head)) return E_OUTOFMEMORY;
    BYTE* bytes = made->GetMemory().GetData();
    if (!ReadRecord(offset, bytes, (DWORD)head)) return E_FAIL;
    if (header.dwFlags & PayloadScrambled) ScrambleBuffer(bytes + PayloadHeaderSize, d);
    if (header.dwVersion >= 2 && Crc32(bytes + PayloadHeaderSize, d) != header.dwDescriptorCrc) {
        DV_TRACE_ERROR(MsgDescriptorCrc, offset, header.dwDescriptorCrc);
        return HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT);
    }
    CKeyValueCollectionImpl* collection = CKeyValueCollectionImpl::Create();
    if (!collection) return E_OUTOFMEMORY;
    CObjectPtr<CKeyValueCollectionImpl> descriptor(collection);
    if (!made->SetPosition(PayloadHeaderSize) || !static_cast<ISerializable*>(collection)->Load(made)) {
        DV_TRACE_ERROR(MsgLoadFailed, offset, 4u);
        return E_FAIL;
    }
    AttachmentEntry entry;
    if (!GetText(collection, 0, entry.strName) || !GetText(collection, 1, entry.strDescription))
        return E_UNEXPECTED;
    entry.qwRecord = offset;
    entry.dwDataOffset = header.dwDataOffset;
    entry.dwDataSize = header.dwDataSize;
    entry.dwHeaderCrc = header.dwHeaderCrc;
    m_attachments.push_back(entry);
    return S_OK;
}

HRESULT CErrorInstanceStore::FindAttachment(ULONGLONG index, const AttachmentEntry** entry) {
    *entry = nullptr;
    HRESULT hr = EnsureAttachmentIndex();
    if (FAILED(hr)) return hr;
    if (index >= m_attachments.size()) return E_INVALIDARG;
    *entry = &m_attachments[(size_t)index];
    return S_OK;
}

HRESULT CErrorInstanceStore::FindAttachment(const wchar_t* name, const AttachmentEntry** entry) {
    *entry = nullptr;
    if (!name) return E_INVALIDARG;
    HRESULT hr = EnsureAttachmentIndex();
    if (FAILED(hr)) return hr;
    for (const AttachmentEntry& candidate : m_attachments) {
        if (wcscmp(candidate.strName, name) == 0) {
            *entry = &candidate;
            return S_OK;
        }
    }
    DV_TRACE_ERROR(MsgNoAttachment, name);
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

namespace {
// The index and its entries are kept under the store's lock, and every
// query answers from them inside it; the catch protocol guards the copies.
// find looks the entry up, answer reads it.
template <typename Find, typename Answer>
HRESULT QueryEntry(CSyncObject& lock, Find find, Answer answer) {
    CLockGuard guard(lock);
    CExceptionInfo info;
    try {
        const CErrorInstanceStore::AttachmentEntry* entry = nullptr;
        const HRESULT hr = find(&entry);
        if (FAILED(hr)) return hr;
        return answer(*entry);
    }
    DV_CATCH_ALLOC_ATL(info)
    return E_OUTOFMEMORY;
}
} // namespace

HRESULT CErrorInstanceStore::GetAttachmentCount(ULONGLONG* count) {
    if (!count) return E_INVALIDARG;
    *count = 0;
    CLockGuard guard(m_lock);
    CExceptionInfo info;
    try {
        HRESULT hr = EnsureAttachmentIndex();
        if (FAILED(hr)) return hr;
        *count = m_attachments.size();
        return S_OK;
    }
    DV_CATCH_ALLOC_ATL(info)
    return E_OUTOFMEMORY;
}

HRESULT CErrorInstanceStore::GetAttachmentName(ULONGLONG index, CStringW& name) {
    return QueryEntry(
        m_lock, [&](const AttachmentEntry** entry) { return FindAttachment(index, entry); },
        [&](const AttachmentEntry& entry) {
            name = entry.strName;
            return S_OK;
        });
}

HRESULT CErrorInstanceStore::GetAttachmentDescription(ULONGLONG index, CStringW& description) {
    return QueryEntry(
        m_lock, [&](const AttachmentEntry** entry) { return FindAttachment(index, entry); },
        [&](const AttachmentEntry& entry) {
            description = entry.strDescription;
            return S_OK;
        });
}

HRESULT CErrorInstanceStore::GetAttachmentDescription(const wchar_t* name, CStringW& description) {
    return QueryEntry(
        m_lock, [&](const AttachmentEntry** entry) { return FindAttachment(name, entry); },
        [&](const AttachmentEntry& entry) {
            description = entry.strDescription;
            return S_OK;
        });
}

HRESULT CErrorInstanceStore::GetAttachmentSize(ULONGLONG index, ULONGLONG* size) {
    if (!size) return E_INVALIDARG;
    *size = 0;
    return QueryEntry(
        m_lock, [&](const AttachmentEntry** entry) { return FindAttachment(index, entry); },
        [&](const AttachmentEntry& entry) {
            *size = entry.dwDataSize;
            return S_OK;
        });
}

HRESULT CErrorInstanceStore::GetAttachmentSize(const wchar_t* name, ULONGLONG* size) {
    if (!size) return E_INVALIDARG;
    *size = 0;
    return QueryEntry(
        m_lock, [&](const AttachmentEntry** entry) { return FindAttachment(name, entry); },
        [&](const AttachmentEntry& entry) {
            *size = entry.dwDataSize;
            return S_OK;
        });
}

HRESULT CErrorInstanceStore::GetAttachmentData(ULONGLONG index, IByteStream** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    return QueryEntry(
        m_lock, [&](const AttachmentEntry** entry) { return FindAttachment(index, entry); },
        [&](const AttachmentEntry& entry) { return CopyEntryData(entry, out); });
}

HRESULT CErrorInstanceStore::GetAttachmentData(const wchar_t* name, IByteStream** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    return QueryEntry(
        m_lock, [&](const AttachmentEntry** entry) { return FindAttachment(name, entry); },
        [&](const AttachmentEntry& entry) { return CopyEntryData(entry, out); });
}

HRESULT CErrorInstanceStore::SaveAttachment(ULONGLONG index, const wchar_t* path) {
    if (!path) return E_INVALIDARG;
    return QueryEntry(
        m_lock, [&](const AttachmentEntry** entry) { return FindAttachment(index, entry); },
        [&](const AttachmentEntry& entry) { return SaveAttachmentTo(entry, path); });
}

HRESULT CErrorInstanceStore::SaveAttachment(const wchar_t* name, const wchar_t* path) {
    if (!path || !name) return E_INVALIDARG;
    return QueryEntry(
        m_lock, [&](const AttachmentEntry** entry) { return FindAttachment(name, entry); },
        [&](const AttachmentEntry& entry) { return SaveAttachmentTo(entry, path); });
}


// ------------------------------------------------------------ attachments: reading

HRESULT CErrorInstanceStore::CopyEntryData(const AttachmentEntry& entry, IByteStream** out) {
    if (entry.dwDataSize >= MaxMemoryAttachment) {
        DV_TRACE_ERROR(MsgAttachmentTooLarge, (ULONG)entry.dwDataSize);
        return E_FAIL;
    }
    CMemoryStreamImpl* made = CMemoryStreamImpl::Create();
    if (!made) return E_OUTOFMEMORY;
    *out = made;
    return ReadAttachmentData(entry, made);
}

HRESULT CErrorInstanceStore::SaveAttachmentTo(const AttachmentEntry& entry, const wchar_t* path) {
    CFileStreamImpl* made = CFileStreamImpl::Create();
    if (!made) return E_OUTOFMEMORY;
    CObjectPtr<CFileStreamImpl> stream(made);
    CFile& file = made->GetFile();
    if (!file.Open(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                   nullptr)) {
        DV_TRACE_ERROR(MsgTargetFileFailed, path, file.GetLastError());
        return E_FAIL;
    }
    const HRESULT hr = ReadAttachmentData(entry, made);
    if (!file.Close()) DV_TRACE_ERROR(MsgCloseFailed, file.GetLastError());
    return hr;
}

HRESULT CErrorInstanceStore::ReadAttachmentData(const AttachmentEntry& entry, IByteStream* target) {
    CLockGuard guard(m_lock);
    if (!target) return E_INVALIDARG;
    if (!target->SetSize(entry.dwDataSize) || !target->SetPosition(0)) return E_OUTOFMEMORY;
    PayloadHeader header;
    if (!ReadRecord(entry.qwRecord, &header, sizeof header)) return E_FAIL;
    if (header.dwHeaderCrc != entry.dwHeaderCrc) {
        DV_TRACE_ERROR(MsgAttachmentChanged, entry.qwRecord);
        return E_UNEXPECTED;
    }
    const ULONGLONG start = entry.qwRecord + RecordHeaderSize + entry.dwDataOffset;
    return MoveBytes(
        entry.dwDataSize, (header.dwFlags & PayloadScrambled) != 0,
        [&](ULONGLONG done, BYTE* data, DWORD n) {
            if (m_file.ReadAt(start + done, data, n)) return S_OK;
            DV_TRACE_ERROR(MsgRecordReadFailed, start + done, m_file.GetLastError());
            return E_FAIL;
        },
        [&](ULONGLONG, const BYTE* data, DWORD n) { return target->Write(data, n) ? S_OK : E_FAIL; });
}

} // namespace dvLib
