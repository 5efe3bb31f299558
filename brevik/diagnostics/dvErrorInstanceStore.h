// The error-instance store (internal): one error instance in one file over
// the record store. The file holds the instance's property collection, an
// extra key-value collection, the string-pair list and any number of named
// attachments (a minidump, say), each in a record whose data begin with a
// 40-byte payload header. The store keeps its own 40-byte header in the
// record store's fixed area and checks everything with its own CRC-32s (the
// record store's checksums are off); stored blocks are scrambled with a fixed
// text key, so that a dump does not read as plain text on disk.
//
// File: record-store file header (ids 0xE784E891, 1) | store header (the
// 40-byte fixed area) | records (ids 0xE4356F7C, 1). Integers little-endian.
//
// Results are HRESULTs. Every public operation but IsOpen and CreateTextPair
// holds the record store's lock for its whole run, so one store may be used
// from several threads. Collections handed out are copies: a caller's change
// reaches the file only through the matching Set operation.
//
// Attachment operations come in an index form (entries in file order from 0)
// and a name form (exact, case-sensitive); pass an index as a ULONGLONG
// variable or 0ull, since a literal 0 would fit both forms.
#pragma once
#include "dvByteStream.h"
#include "dvDataStore.h"
#include "dvIndexValueCollection.h"
#include "dvKeyValueCollection.h"
#include "dvSerializable.h"
#include <atl.h>
#include <vector>

namespace dvLib {

// A new key-value collection with one reference holding two IString texts,
// the first under key 0 and the second under key 1: an attachment's name and
// description, or an entry of the string-pair list. A null text is stored as
// an empty one; a null out pointer gives 0x80070057, and anything that cannot
// be made 0x8007000E with nothing handed out. Uses no store and takes no lock.
HRESULT CreateTextPair(const wchar_t* first, const wchar_t* second, IKeyValueCollection** out);

// How CErrorInstanceStore::Open opens or creates its file: the arguments of
// CreateFileW and two option bits. Each setter changes one field and returns
// the record, so that a caller can chain them.
class CErrorInstanceStoreOptions {
    DV_DECLARE_ALLOCATORS();

public:
    enum : DWORD { OptionBit0 = 1, OptionBit1 = 2 };

    // Access 0, share mode 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, no
    // security attributes, no option bits. The path is not copied.
    explicit CErrorInstanceStoreOptions(const wchar_t* path);

    CErrorInstanceStoreOptions& SetSecurity(SECURITY_ATTRIBUTES* security);
    CErrorInstanceStoreOptions& SetAccess(DWORD access);
    CErrorInstanceStoreOptions& SetReadOnly();   // GENERIC_READ
    CErrorInstanceStoreOptions& SetReadWrite();  // GENERIC_READ | GENERIC_WRITE
    CErrorInstanceStoreOptions& SetShareMode(DWORD shareMode);
    CErrorInstanceStoreOptions& SetCreateNew();     // 1
    CErrorInstanceStoreOptions& SetCreateAlways();  // 2
    CErrorInstanceStoreOptions& SetOpenExisting();  // 3
    CErrorInstanceStoreOptions& SetOpenAlways();    // 4
    CErrorInstanceStoreOptions& SetFlagsAndAttributes(DWORD flags);
    // Bit 0 is copied into the flags of a new file's store header; bit 1
    // only has to come with bit 0.
    CErrorInstanceStoreOptions& AddOptionBit0();
    CErrorInstanceStoreOptions& AddOptionBit1();

    // A path, and option bits 0 and 1 both set or both clear.
    bool IsValid() const;

    const wchar_t* GetPath() const { return m_pszPath; }
    SECURITY_ATTRIBUTES* GetSecurity() const { return m_pSecurity; }
    DWORD GetAccess() const { return m_dwAccess; }
    DWORD GetShareMode() const { return m_dwShareMode; }
    DWORD GetDisposition() const { return m_dwDisposition; }
    DWORD GetFlagsAndAttributes() const { return m_dwFlagsAndAttributes; }
    DWORD GetOptionBits() const { return m_dwOptionBits; }

private:
    const wchar_t* m_pszPath;
    SECURITY_ATTRIBUTES* m_pSecurity;
    DWORD m_dwAccess;
    DWORD m_dwShareMode;
    DWORD m_dwDisposition;
    DWORD m_dwFlagsAndAttributes;
    DWORD m_dwOptionBits;
};

// The record heap underneath is the store's own: its operations are not
// this class's public face (a host reaches records only as collections and
// attachments); the file's size and its statistics are, for tests and
// measurements.
class CErrorInstanceStore : private CDataStore {
    DV_DECLARE_ALLOCATORS();

public:
    using CDataStore::GetFileSize;
    using CDataStore::GetStatistics;
    using CDataStore::Statistics;

    enum : DWORD {
        FileId1 = 0xE784E891,
        FileId2 = 1,
        RecordId1 = 0xE4356F7C,
        RecordId2 = 1,
        StoreHeaderSize = 40,
        PayloadHeaderSize = 40,
        // The version written; 1 and 2 are read.
        CurrentVersion = 2,
        // Payload flag bit 0: descriptor and data blocks are scrambled.
        PayloadScrambled = 1,
        // Set by the store while its record walk feeds the attachment index.
        OptionIndexAttachments = 4,
        // Attachment data read into memory, or saved from an object, stay
        // below this many bytes.
        MaxMemoryAttachment = 0x200000,
        // Attachment bytes move in chunks of at most this many bytes.
        CopyChunk = 65536,
        // A collection record larger than this is not copied by Compact.
        MaxCollectionRecord = 0x1000000,
    };

    enum ERecordType : DWORD {
        RecordProperties = 1,
        RecordStringPairs = 2,
        RecordExtra = 3,
        RecordAttachment = 4,
    };

    // The fixed area, laid out exactly as on disk.
    struct StoreHeader {
        ULONGLONG qwProperties;  // offset of the type-1 record, 0 for none
        ULONGLONG qwExtra;       // type 3
        ULONGLONG qwStringPairs; // type 2
        DWORD dwVersion;
        DWORD dwFlags;           // bit 0: option bit 0 of the open that made the file
        DWORD dwReserved;
        DWORD dwHeaderCrc;       // over bytes 0 to 35
    };

    // The first 40 bytes of every used record's data.
    struct PayloadHeader {
        DWORD dwVersion;
        DWORD dwFlags;
        DWORD dwType;
        DWORD dwDescriptorOffset; // 40 with a descriptor, else 0
        DWORD dwDescriptorSize;
        DWORD dwDataOffset;       // 40 + descriptor size, from the start of the record's data
        DWORD dwDataSize;         // never 0
        DWORD dwDescriptorCrc;    // over the clear descriptor, else 0
        DWORD dwDataCrc;          // over the clear data; 0 for attachments
        DWORD dwHeaderCrc;        // over bytes 0 to 35
    };

    // One attachment as the index knows it.
    struct AttachmentEntry {
        CStringW strName;
        CStringW strDescription;
        ULONGLONG qwRecord;
        DWORD dwDataOffset;
        DWORD dwDataSize;
        DWORD dwHeaderCrc; // tells that the record is still the one indexed
    };

    // Places the data of a new record at a file offset; the store's writers
    // of attachment bytes (from a stream, or a record copied by Compact).
    class CAttachmentWriter {
    public:
        virtual ~CAttachmentWriter() {}
        // Writes the record's recordSize data bytes at offset of file.
        virtual HRESULT WriteData(CFile& file, ULONGLONG offset, DWORD recordSize) = 0;
    };

    CErrorInstanceStore();
    ~CErrorInstanceStore() override;

    // Opens or creates the file. A new file gets a fresh store header; an
    // existing one must carry a valid store header and a valid payload header
    // on every used record, else 0x80070570. Invalid options 0x80070057.
    // A file whose writer died opens with everything it had committed: an
    // unfinished append at its end is left out (and cut off by a writable
    // open, which also frees collection copies that no slot names and
    // removes this file's compaction and dump temporaries left beside it).
    // Only the end of a file never closed can be an unfinished append: a
    // gap in the middle is damage.
    HRESULT Open(const CErrorInstanceStoreOptions& options);
    // Closes the file (committing its header) and forgets everything.
    void Close();
    // Takes no lock.
    bool IsOpen();
    HRESULT GetPath(CStringW& path);

    // Copies of the three collection records; 0x80070490 when the file has
    // none (or no file is open), 0x80070570 when the record is damaged.
    HRESULT GetProperties(IKeyValueCollection** out);
    HRESULT GetExtraProperties(IKeyValueCollection** out);
    HRESULT GetStringPairs(IIndexValueCollection** out);
    // The property record is written once per file (a second time
    // 0x80004005); the other two are rewritten at will, each time as a new
    // record that the store header names before the old one is freed. Empty collections
    // are refused (0x80070057); a store not open for writing 0x80071779.
    HRESULT SetProperties(IKeyValueCollection* properties);
    HRESULT SetExtraProperties(IKeyValueCollection* extra);
    HRESULT SetStringPairs(IIndexValueCollection* pairs);
    // Rewrites the file without free space through a temporary file beside
    // it, keeping every record, and flushes that file before it replaces
    // the store file; the store is open on the same path
    // afterwards, or closed when the replacement or the reopening failed.
    HRESULT Compact();

    // Attachments: a name, a description and the bytes of a stream, of an
    // object's saved form (below 2 MiB) or of a file.
    HRESULT AddAttachment(const wchar_t* name, const wchar_t* description, IByteStream* data);
    HRESULT AddObjectAttachment(const wchar_t* name, const wchar_t* description, ISerializable* object);
    HRESULT AddFileAttachment(const wchar_t* name, const wchar_t* description, const wchar_t* path);
    HRESULT GetAttachmentCount(ULONGLONG* count);
    HRESULT GetAttachmentName(ULONGLONG index, CStringW& name);
    HRESULT GetAttachmentDescription(ULONGLONG index, CStringW& description);
    HRESULT GetAttachmentDescription(const wchar_t* name, CStringW& description);
    HRESULT GetAttachmentSize(ULONGLONG index, ULONGLONG* size);
    HRESULT GetAttachmentSize(const wchar_t* name, ULONGLONG* size);
    // A new memory stream with one reference, handed out also when the read
    // failed (the caller releases it either way); data of 2 MiB or more
    // 0x80004005.
    HRESULT GetAttachmentData(ULONGLONG index, IByteStream** out);
    HRESULT GetAttachmentData(const wchar_t* name, IByteStream** out);
    // Into a new file; an existing file is refused (0x80004005) and left
    // alone.
    HRESULT SaveAttachment(ULONGLONG index, const wchar_t* path);
    HRESULT SaveAttachment(const wchar_t* name, const wchar_t* path);

    // XORs byte i of the block with key[i mod 32]; the same call undoes it.
    // A null buffer or a length of 0 gives 0x80070057.
    static HRESULT ScrambleBuffer(void* buffer, DWORD length);
    static HRESULT CheckPayloadHeader(const PayloadHeader& header);
    static HRESULT BuildPayloadHeader(DWORD type, DWORD flags, DWORD descriptorSize, DWORD descriptorCrc,
                                      DWORD dataSize, DWORD dataCrc, PayloadHeader& header);

protected:
    // The record store calls Load when it opened an existing file: the store
    // header, then every record's payload header.
    BOOL Load() override;
    BOOL OnRecord(const RecordHeader& header, const void* data, DWORD length) override;

    HRESULT WriteStoreHeader();
    // Walks every record header (payload headers checked, attachments
    // indexed while the index is being built).
    BOOL WalkRecords();
    HRESULT ReadCollectionRecord(ULONGLONG offset, DWORD type, bool checkCrc, IBase** collection);
    HRESULT WriteCollectionRecord(ULONGLONG& slot, DWORD type, DWORD flags, IBase* object, bool crc);
    HRESULT CopyRecord(ULONGLONG slot, CErrorInstanceStore& target, ULONGLONG& targetSlot);
    HRESULT WriteAttachmentRecord(DWORD type, DWORD flags, IKeyValueCollection* descriptor, IByteStream* data);
    // Places a record of size data bytes (best fit, else at the end): the
    // writer fills the place first, and the record header that makes the
    // bytes a record is written after them. Bytes that could not be written
    // leave no record behind.
    HRESULT PlaceAttachmentRecord(DWORD size, CAttachmentWriter& writer, ULONGLONG* offset);
    HRESULT EnsureAttachmentIndex();
    HRESULT IndexAttachment(const PayloadHeader& header, ULONGLONG offset, DWORD used);
    HRESULT ReadAttachmentData(const AttachmentEntry& entry, IByteStream* target);
    // Compact's temporary file beside the store file at path: its full name,
    // the time's high and low halves and ".tmp" ("C:\d\x.eis" gives
    // "C:\d\x.eis.<hi>_<lo>.tmp").
    static HRESULT BuildTemporaryPath(const wchar_t* path, const FILETIME& time, CStringW& temporary);

private:
    CErrorInstanceStore(const CErrorInstanceStore&) = delete;
    CErrorInstanceStore& operator=(const CErrorInstanceStore&) = delete;

    HRESULT GetCollection(DWORD type, const GUID& iid, void** out);
    HRESULT SetCollection(DWORD type, IBase* collection);
    HRESULT AddAttachmentFromStream(const wchar_t* name, const wchar_t* description, IByteStream* data);
    HRESULT FindAttachment(ULONGLONG index, const AttachmentEntry** entry);
    HRESULT FindAttachment(const wchar_t* name, const AttachmentEntry** entry);
    HRESULT CopyAttachments(CErrorInstanceStore& target);
    HRESULT SaveAttachmentTo(const AttachmentEntry& entry, const wchar_t* path);
    HRESULT CopyEntryData(const AttachmentEntry& entry, IByteStream** out);
    ULONGLONG& Slot(DWORD type);
    IBase*& Cache(DWORD type);
    void ReleaseCaches();
    void ForgetAttachmentIndex();
    HRESULT OpenLocked(const CErrorInstanceStoreOptions& options);
    void CloseLocked();
    BOOL EndAtUnfinishedRecord(ULONGLONG offset, ULONGLONG fileSize);
    bool IsSoundRecordHeader(const RecordHeader& header, ULONGLONG offset) const;
    BOOL FindRecordHeaderBehind(ULONGLONG offset, ULONGLONG fileSize, ULONGLONG& found);
    void MendLeftovers();
    static bool IsLeftoverSuffix(const wchar_t* suffix);

    CStringW m_strPath;
    DWORD m_dwOptionBits;
    StoreHeader m_header;
    IBase* m_pProperties;   // type 1
    IBase* m_pExtra;        // type 3
    IBase* m_pStringPairs;  // type 2
    std::vector<AttachmentEntry> m_attachments;
    bool m_bAttachmentsIndexed;
    // Set by Load: the record store opened an existing file rather than
    // making one.
    bool m_bLoadedExisting;
    // Collection records that the last walk found named by no slot.
    std::vector<ULONGLONG> m_orphans;
};

} // namespace dvLib
