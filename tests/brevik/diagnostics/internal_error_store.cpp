// The error-instance store: its files against the golden files and the
// corruption table of an independent model (check_error_store.py, run by
// the build), its collection records, attachments and compaction, and one
// store shared by four threads; and files whose writer, this same program
// started as a child, was ended at every point of a write. Files worth a
// second opinion are left in error_store_out for the model to read after
// this program.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string>
#include <vector>
#include "dvCrc32.h"
#include "dvErrorInstanceInternal.h"
#include "dvErrorInstanceStore.h"
#include "dvStringImpl.h"
#include "process_runner.h"
#include "scratch_folder.h"
#include "stream_support.h"
#include "process_runner.h"
#include "threads.h"
#include "write_killer.h"
#include "zlib_witness.h"

using namespace dvLib;
using testing_support::ReadFileBytes;
using testing_support::RunProgram;
using testing_support::WriteKiller;
using testing_support::ScratchFolder;
using testing_support::StreamHolding;

namespace {

const HRESULT kNotFound = (HRESULT)0x80070490;
const HRESULT kDamaged = (HRESULT)0x80070570;
const HRESULT kReadOnly = (HRESULT)0x80071779;

// Where the model reads what we leave (the current folder: ctest runs this
// program in the folder the model's test reads).
const std::wstring kOut = L"error_store_out\\";

// What the build's model wrote beside this program, wherever it is run from.
std::wstring Golden(const wchar_t* name) { return testing_support::TestFolder() + L"error_store_golden\\" + name; }

// A golden file's bytes; a missing one is named, with what writes it.
std::string ReadGolden(const wchar_t* name) {
    const std::wstring path = Golden(name);
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
        ADD_FAILURE() << "missing golden file " << std::string(path.begin(), path.end())
                      << ": the build writes it (check_error_store.py write, target error_store_golden)";
    return ReadFileBytes(path);
}

HRESULT OpenNew(CErrorInstanceStore& store, const std::wstring& path, bool optionBits = false) {
    CErrorInstanceStoreOptions options(path.c_str());
    options.SetReadWrite().SetCreateNew();
    if (optionBits) options.AddOptionBit0().AddOptionBit1();
    return store.Open(options);
}

HRESULT OpenExisting(CErrorInstanceStore& store, const std::wstring& path, bool writable,
                     DWORD share = FILE_SHARE_READ) {
    CErrorInstanceStoreOptions options(path.c_str());
    if (writable)
        options.SetReadWrite();
    else
        options.SetReadOnly();
    return store.Open(options.SetShareMode(share).SetOpenExisting());
}

bool WriteBytes(const std::wstring& path, const std::string& bytes) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok = WriteFile(h, bytes.data(), (DWORD)bytes.size(), &written, nullptr) && written == bytes.size();
    CloseHandle(h);
    return ok;
}

// A handle through which a test changes single bytes of a file that a store
// holds open (sharing reading and writing).
class CBytePatcher {
public:
    explicit CBytePatcher(const std::wstring& path)
        : m_handle(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               0, nullptr)) {}
    ~CBytePatcher() { CloseHandle(m_handle); }
    bool IsOpen() const { return m_handle != INVALID_HANDLE_VALUE; }
    bool Put(size_t offset, char value) {
        OVERLAPPED where = {};
        where.Offset = (DWORD)offset;
        DWORD written = 0;
        return WriteFile(m_handle, &value, 1, &written, &where) && written == 1;
    }

private:
    HANDLE m_handle;
};

std::string Pattern(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = (char)(x >> 16);
    }
    return bytes;
}

// The sample instance's property collection, as the model writes it.
CKeyValueCollectionImpl* SampleProperties() {
    CKeyValueCollectionImpl* properties = CKeyValueCollectionImpl::Create();
    GUID id;
    for (int i = 0; i < 16; ++i) reinterpret_cast<BYTE*>(&id)[i] = (BYTE)i;
    EXPECT_TRUE(properties->SetUInt32(ErrorPropFailureClass, 0));
    EXPECT_TRUE(properties->SetGuid(ErrorPropInstanceId, &id));
    EXPECT_TRUE(properties->SetUInt32(ErrorPropBucketId, 0x12345678));
    EXPECT_EQ(S_OK, CErrorInstanceImpl::SetStringProperty(properties, ErrorPropImageName, L"app"));
    EXPECT_TRUE(properties->SetUInt64(ErrorPropModuleOffset, 0x1234));
    EXPECT_TRUE(properties->SetBool(ErrorPropMakerProcess, true));
    return properties;
}

CIndexValueCollectionImpl* PairList(const wchar_t* first, const wchar_t* second) {
    CIndexValueCollectionImpl* list = CIndexValueCollectionImpl::Create();
    IKeyValueCollection* pair = nullptr;
    EXPECT_EQ(S_OK, CreateTextPair(first, second, &pair));
    EXPECT_TRUE(list->AddObjectPtr(pair));
    pair->Release();
    return list;
}

HRESULT Attach(CErrorInstanceStore& store, const wchar_t* name, const wchar_t* description, const std::string& bytes) {
    CObjectPtr<CMemoryStreamImpl> stream(StreamHolding(bytes));
    return store.AddAttachment(name, description, stream.Get());
}

std::string ReadAll(IByteStream* stream) {
    ULONGLONG size = 0;
    std::string bytes;
    if (!stream || !stream->GetSize(&size) || !stream->SetPosition(0)) return "<no stream>";
    bytes.resize((size_t)size);
    if (size && !stream->Read(&bytes[0], size)) return "<read failed>";
    return bytes;
}

std::string AttachmentData(CErrorInstanceStore& store, const wchar_t* name, HRESULT* result = nullptr) {
    IByteStream* stream = nullptr;
    const HRESULT hr = store.GetAttachmentData(name, &stream);
    if (result) *result = hr;
    std::string bytes = SUCCEEDED(hr) ? ReadAll(stream) : "<failed>";
    if (stream) stream->Release();
    return bytes;
}

// The text of an IString value.
std::wstring Text(IKeyValueCollection* collection, ULONGLONG key) {
    IBase* object = nullptr;
    if (!collection->GetObjectPtr(key, &object) || !object) return L"<none>";
    CInterfacePtr<IString> text(object);
    object->Release();
    return text ? std::wstring(text->GetStringW()) : L"<not a text>";
}

ULONGLONG AttachmentCount(CErrorInstanceStore& store) {
    ULONGLONG count = ~0ULL;
    EXPECT_EQ(S_OK, store.GetAttachmentCount(&count));
    return count;
}

// The saved size of a name/description pair: the descriptor block.
ULONGLONG DescriptorSize(const wchar_t* name, const wchar_t* description) {
    IKeyValueCollection* pair = nullptr;
    EXPECT_EQ(S_OK, CreateTextPair(name, description, &pair));
    ULONGLONG size = 0;
    CObjectPtr<ISerializable> serializable;
    serializable.QueryFrom(pair, IID_ISerializable);
    EXPECT_TRUE(serializable->GetSize(&size));
    pair->Release();
    return size;
}

std::wstring Std(const CStringW& text) { return std::wstring(text.GetString()); }
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Copies a closed store file where the model looks, with what it must
// hold: the attachments as the store lists them (name, description, size
// and zlib's CRC of the bytes), the records present, the header flags.
// A file whose writer was killed (killed) may end in an unfinished record
// and hold a collection copy that no slot names.
void LeaveForModel(const std::wstring& path, const char* name, const char* records, DWORD flags, bool compact,
                   bool killed = false) {
    testing_support::ZlibWitness zlib;
    ASSERT_TRUE(zlib.IsLoaded());
    CErrorInstanceStore store;
    ASSERT_EQ(S_OK, OpenExisting(store, path, false));
    std::string attachments;
    for (ULONGLONG i = 0, n = AttachmentCount(store); i < n; ++i) {
        CStringW entryName, description;
        ASSERT_EQ(S_OK, store.GetAttachmentName(i, entryName));
        ASSERT_EQ(S_OK, store.GetAttachmentDescription(i, description));
        IByteStream* stream = nullptr;
        std::string bytes;
        IByteStream** out = &stream;
        ULONGLONG size = 0;
        ASSERT_EQ(S_OK, store.GetAttachmentSize(i, &size));
        if (size < CErrorInstanceStore::MaxMemoryAttachment) {
            ASSERT_EQ(S_OK, store.GetAttachmentData(i, out));
            bytes = ReadAll(stream);
            stream->Release();
        } else {
            const std::wstring copy = path + L".bytes";
            DeleteFileW(copy.c_str());
            ASSERT_EQ(S_OK, store.SaveAttachment(i, copy.c_str()));
            bytes = ReadFileBytes(copy);
        }
        char line[512];
        snprintf(line, sizeof line, "%s[\"%ls\", \"%ls\", %u, %lu]", attachments.empty() ? "" : ", ",
                 entryName.GetString(), description.GetString(), (unsigned)bytes.size(),
                 (unsigned long)zlib.Crc(bytes.data(), (DWORD)bytes.size()));
        attachments += line;
    }
    store.Close();
    CreateDirectoryW(kOut.c_str(), nullptr);
    const std::wstring base = kOut + std::wstring(name, name + strlen(name));
    ASSERT_TRUE(CopyFileW(path.c_str(), (base + L".eis").c_str(), FALSE));
    const std::string manifest = "{\"attachments\": [" + attachments + "], \"records\": [" + records +
                                 "], \"flags\": " + std::to_string(flags) +
                                 ", \"compact\": " + (compact ? "true" : "false") +
                                 ", \"killed\": " + (killed ? "true" : "false") + "}\n";
    ASSERT_TRUE(WriteBytes(base + L".json", manifest));
}

// A stream whose reads fail after the first: a source that breaks off
// while its bytes are being copied.
class CBreakingStream : public CMemoryStreamImpl {
public:
    bool Read(void* data, ULONGLONG length) override {
        return ++m_reads <= 1 && CMemoryStreamImpl::Read(data, length);
    }
    int m_reads = 0;
};

CBreakingStream* BreakingStream(const std::string& bytes) {
    CBreakingStream* stream = new CBreakingStream;
    stream->AddRef();
    EXPECT_TRUE(stream->Write(bytes.data(), bytes.size()));
    return stream;
}

// An object whose saved form has exactly the size asked for.
class CSizedObject : public CObjectImpl<CSizedObject, ISerializable> {
public:
    DV_BEGIN_INTERFACE_TABLE(CSizedObject)
    DV_INTERFACE_ENTRY(IID_ISerializable, ISerializable)
    DV_END_INTERFACE_TABLE()

    explicit CSizedObject(ULONGLONG size) : m_size(size) { AddRef(); }
    bool GetSize(ULONGLONG* size) override {
        *size = m_size;
        return true;
    }
    bool Save(IByteStream* stream) override {
        const std::string bytes = Pattern((size_t)m_size, 9);
        return stream->Write(bytes.data(), bytes.size());
    }
    bool Load(IByteStream*) override { return false; }
    bool IsDirty() override { return false; }
    bool SetDirty(bool) override { return true; }
    bool GetClassId(GUID* id) override {
        memset(id, 0, sizeof *id);
        return true;
    }

private:
    ULONGLONG m_size;
};

class CWhiteBoxStore : public CErrorInstanceStore {
public:
    using CErrorInstanceStore::BuildTemporaryPath;
};

std::vector<std::wstring> FilesIn(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &fd);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        if (wcscmp(fd.cFileName, L".") && wcscmp(fd.cFileName, L"..")) names.push_back(fd.cFileName);
    } while (FindNextFileW(find, &fd));
    FindClose(find);
    return names;
}

// The prelude of the cases below: a scratch folder of the case's own, which
// goes with all it holds when the case ends, and a store, closed before the
// folder goes. A step that needs a store object of its own (one whose end
// closes the file it wrote, a fresh one per round) declares it.
class StoreInScratch : public ::testing::Test {
protected:
    ScratchFolder scratch{L"dvErrStore"};
    CErrorInstanceStore store;
};
class ErrorStoreFormat : public StoreInScratch {};
class ErrorStoreOpen : public StoreInScratch {};
class ErrorStoreRecords : public StoreInScratch {};
class ErrorStoreAttachments : public StoreInScratch {};
class ErrorStoreCompact : public StoreInScratch {};
class ErrorStoreThreads : public StoreInScratch {};

// ------------------------------------------------------------ the model's files

TEST_F(ErrorStoreFormat, ANewFileIsTheModelsFreshFile) {
    const std::wstring path = scratch.Path(L"fresh.eis");
    ASSERT_EQ(S_OK, OpenNew(store, path));
    store.Close();
    const std::string golden = ReadGolden(L"fresh.eis");
    ASSERT_EQ(72u, golden.size()) << "the build's model did not write its golden files";
    EXPECT_EQ(golden, ReadFileBytes(path));

    ASSERT_EQ(S_OK, OpenExisting(store, path, false));
    IKeyValueCollection* properties = reinterpret_cast<IKeyValueCollection*>(1);
    EXPECT_EQ(kNotFound, store.GetProperties(&properties));
    EXPECT_EQ(nullptr, properties);
    CStringW kept;
    EXPECT_EQ(S_OK, store.GetPath(kept));
    EXPECT_EQ(path, Std(kept));
}

TEST_F(ErrorStoreFormat, TheSampleInstanceIsTheModelsSampleFile) {
    const std::wstring path = scratch.Path(L"sample.eis");
    {
        CErrorInstanceStore store;
        ASSERT_EQ(S_OK, OpenNew(store, path));
        CObjectPtr<CKeyValueCollectionImpl> properties(SampleProperties());
        ASSERT_EQ(S_OK, store.SetProperties(properties.Get()));
        ASSERT_EQ(S_OK, Attach(store, L"Dump", L"d", "HELLO"));
        CObjectPtr<CIndexValueCollectionImpl> list(PairList(L"a", L"b"));
        ASSERT_EQ(S_OK, store.SetStringPairs(list.Get()));
    }
    const std::string golden = ReadGolden(L"sample.eis");
    ASSERT_EQ(769u, golden.size());
    EXPECT_EQ(golden, ReadFileBytes(path));

    ASSERT_EQ(S_OK, OpenExisting(store, path, false));
    IKeyValueCollection* properties = nullptr;
    ASSERT_EQ(S_OK, store.GetProperties(&properties));
    DWORD bucket = 0;
    EXPECT_TRUE(properties->GetUInt32(ErrorPropBucketId, &bucket));
    EXPECT_EQ(0x12345678u, bucket);
    EXPECT_EQ(L"app", Text(properties, ErrorPropImageName));
    properties->Release();
    IIndexValueCollection* list = nullptr;
    ASSERT_EQ(S_OK, store.GetStringPairs(&list));
    IBase* entry = nullptr;
    ASSERT_TRUE(list->GetObjectPtr(0, &entry));
    CInterfacePtr<IKeyValueCollection> pair(entry);
    EXPECT_EQ(L"a", Text(pair.Get(), 0));
    EXPECT_EQ(L"b", Text(pair.Get(), 1));
    entry->Release();
    list->Release();
    EXPECT_EQ("HELLO", AttachmentData(store, L"Dump"));
    IKeyValueCollection* extra = nullptr;
    EXPECT_EQ(kNotFound, store.GetExtraProperties(&extra));
    store.Close();
    LeaveForModel(path, "sample", "\"properties\", \"list\"", 0, false);
}

// Every byte of the sample file flipped in turn: headers fail the open, a
// collection's bytes fail only its own read, a descriptor's bytes the
// listing, and an attachment's bytes go unnoticed (they carry no CRC).
TEST_F(ErrorStoreFormat, EachFlippedByteFailsWhereTheModelSays) {
    const std::string sample = ReadGolden(L"sample.eis");
    ASSERT_EQ(769u, sample.size());
    std::vector<std::string> expected;
    FILE* table = _wfopen(Golden(L"corruption.txt").c_str(), L"r");
    ASSERT_NE(nullptr, table) << "missing golden file: the build writes it beside this program";
    unsigned offset = 0;
    char outcome[32];
    while (fscanf(table, "%u %31s", &offset, outcome) == 2) expected.push_back(outcome);
    fclose(table);
    ASSERT_EQ(sample.size(), expected.size());

    const std::wstring path = scratch.Path(L"flipped.eis");
    ASSERT_TRUE(WriteBytes(path, sample));
    CBytePatcher patch(path);
    ASSERT_TRUE(patch.IsOpen());
    int mismatches = 0;
    for (size_t at = 0; at < sample.size() && mismatches < 10; ++at) {
        ASSERT_TRUE(patch.Put(at, (char)(sample[at] ^ 0xFF)));
        CErrorInstanceStore store;
        std::string got = "none";
        HRESULT hr = OpenExisting(store, path, false, FILE_SHARE_READ | FILE_SHARE_WRITE);
        IKeyValueCollection* properties = nullptr;
        IIndexValueCollection* list = nullptr;
        ULONGLONG count = 0;
        HRESULT want = kDamaged;
        if (FAILED(hr))
            got = "open";
        else if (FAILED(hr = store.GetProperties(&properties)))
            got = "properties";
        else if (FAILED(hr = store.GetStringPairs(&list)))
            got = "list";
        else if (FAILED(hr = store.GetAttachmentCount(&count)))
            got = "listing", want = E_FAIL;
        else if (count != 1 || AttachmentData(store, L"Dump").size() != 5)
            got = "attachment lost";
        if (properties) properties->Release();
        if (list) list->Release();
        if (got != expected[at] || (got != "none" && hr != want)) {
            ++mismatches;
            ADD_FAILURE() << "byte " << at << ": the store says " << got << " (0x" << std::hex << hr
                          << "), the model " << expected[at];
        }
        store.Close();
        ASSERT_TRUE(patch.Put(at, sample[at]));
    }
}

TEST_F(ErrorStoreFormat, PayloadVersionOneOpensAndThreeDoesNot) {
    const std::string sample = ReadGolden(L"sample.eis");
    ASSERT_EQ(769u, sample.size());
    const std::wstring path = scratch.Path(L"version.eis");
    const size_t payload = 72 + 40;  // the property record's payload header
    for (DWORD version : {1u, 3u}) {
        std::string bytes = sample;
        memcpy(&bytes[payload], &version, 4);
        const DWORD crc = Crc32(&bytes[payload], 36);
        memcpy(&bytes[payload + 36], &crc, 4);
        ASSERT_TRUE(WriteBytes(path, bytes));
        CErrorInstanceStore store;
        // An earlier failure's error does not leak into the answer.
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), OpenExisting(store, scratch.Path(L"none.eis"), false));
        const HRESULT hr = OpenExisting(store, path, false);
        if (version == 1) {
            ASSERT_EQ(S_OK, hr);
            IKeyValueCollection* properties = nullptr;
            EXPECT_EQ(S_OK, store.GetProperties(&properties));
            if (properties) properties->Release();
        } else {
            EXPECT_EQ(kDamaged, hr);
            EXPECT_FALSE(store.IsOpen());
        }
    }
}

TEST_F(ErrorStoreFormat, ScramblingIsItsOwnInverse) {
    std::string block = Pattern(70, 3);
    const std::string clear = block;
    ASSERT_EQ(S_OK, CErrorInstanceStore::ScrambleBuffer(&block[0], 70));
    EXPECT_EQ((char)(clear[0] ^ '7'), block[0]);
    EXPECT_EQ((char)(clear[31] ^ '1'), block[31]);
    EXPECT_EQ((char)(clear[32] ^ '7'), block[32]);
    EXPECT_EQ((char)(clear[69] ^ '4'), block[69]);  // key[5] of "7D19B4..."
    ASSERT_EQ(S_OK, CErrorInstanceStore::ScrambleBuffer(&block[0], 70));
    EXPECT_EQ(clear, block);
    EXPECT_EQ(E_INVALIDARG, CErrorInstanceStore::ScrambleBuffer(nullptr, 70));
    EXPECT_EQ(E_INVALIDARG, CErrorInstanceStore::ScrambleBuffer(&block[0], 0));
}

// ------------------------------------------------------------ opening

TEST_F(ErrorStoreOpen, OptionsAndDispositions) {
    const std::wstring path = scratch.Path(L"open.eis");
    struct Case {
        DWORD bits;
        HRESULT expected;
    };
    for (const Case& c : {Case{1, E_INVALIDARG}, Case{2, E_INVALIDARG}, Case{3, S_OK}}) {
        CErrorInstanceStoreOptions options(path.c_str());
        options.SetReadWrite().SetCreateAlways();
        if (c.bits & 1) options.AddOptionBit0();
        if (c.bits & 2) options.AddOptionBit1();
        EXPECT_EQ(c.expected, store.Open(options)) << c.bits;
    }
    store.Close();
    // Bit 0 of the open that made the file is in the store header's flags.
    EXPECT_EQ(1, ReadFileBytes(path)[32 + 28]);
    EXPECT_EQ(E_INVALIDARG, store.Open(CErrorInstanceStoreOptions(nullptr).SetReadWrite()));

    store.Close();
}

// A file that OPEN_ALWAYS makes gets a store header, so it opens again; on
// an existing file OPEN_ALWAYS loads it.
TEST_F(ErrorStoreOpen, OpenAlwaysMakesAFileThatOpensAgain) {
    const std::wstring path = scratch.Path(L"always.eis");
    for (int round = 0; round < 2; ++round) {
        CErrorInstanceStore store;
        ASSERT_EQ(S_OK, store.Open(CErrorInstanceStoreOptions(path.c_str()).SetReadWrite().SetOpenAlways()))
            << round;
        if (round == 0) {
            CObjectPtr<CKeyValueCollectionImpl> properties(SampleProperties());
            ASSERT_EQ(S_OK, store.SetProperties(properties.Get()));
        } else {
            IKeyValueCollection* properties = nullptr;
            ASSERT_EQ(S_OK, store.GetProperties(&properties));
            properties->Release();
        }
    }
    EXPECT_EQ(S_OK, OpenExisting(store, path, false));
}

// ------------------------------------------------------------ collection records

TEST_F(ErrorStoreRecords, ThePropertyRecordIsWrittenOnceAndEmptyCollectionsAreRefused) {
    const std::wstring path = scratch.Path(L"records.eis");
    CObjectPtr<CKeyValueCollectionImpl> properties(SampleProperties());
    CObjectPtr<CKeyValueCollectionImpl> empty(CKeyValueCollectionImpl::Create());
    CObjectPtr<CIndexValueCollectionImpl> emptyList(CIndexValueCollectionImpl::Create());
    // Closed: nothing to read, nothing to write to.
    IKeyValueCollection* read = nullptr;
    EXPECT_EQ(kNotFound, store.GetProperties(&read));
    EXPECT_EQ(kReadOnly, store.SetProperties(properties.Get()));

    ASSERT_EQ(S_OK, OpenNew(store, path));
    EXPECT_EQ(E_INVALIDARG, store.SetProperties(empty.Get()));
    EXPECT_EQ(E_INVALIDARG, store.SetExtraProperties(empty.Get()));
    EXPECT_EQ(E_INVALIDARG, store.SetStringPairs(emptyList.Get()));
    EXPECT_EQ(E_INVALIDARG, store.SetExtraProperties(nullptr));
    EXPECT_EQ(72u, store.GetFileSize());
    ASSERT_EQ(S_OK, store.SetProperties(properties.Get()));
    const ULONGLONG size = store.GetFileSize();
    CObjectPtr<CKeyValueCollectionImpl> second(CKeyValueCollectionImpl::Create());
    ASSERT_TRUE(second->SetUInt32(ErrorPropBucketId, 7));
    EXPECT_EQ(E_FAIL, store.SetProperties(second.Get()));
    EXPECT_EQ(size, store.GetFileSize());
    store.Close();

    ASSERT_EQ(S_OK, OpenExisting(store, path, false));
    EXPECT_EQ(kReadOnly, store.SetExtraProperties(properties.Get()));
    ASSERT_EQ(S_OK, store.GetProperties(&read));
    DWORD bucket = 0;
    EXPECT_TRUE(read->GetUInt32(ErrorPropBucketId, &bucket));
    EXPECT_EQ(0x12345678u, bucket);
    read->Release();
}

// The extra record is rewritten in place while it fits and moves when it
// grows; a caller's copy (texts inside it too) reaches the file only
// through the Set operation.
TEST_F(ErrorStoreRecords, TheExtraRecordIsRewrittenAndCopiesStayCopies) {
    const std::wstring path = scratch.Path(L"extra.eis");
    ASSERT_EQ(S_OK, OpenNew(store, path));
    CObjectPtr<CKeyValueCollectionImpl> extra(CKeyValueCollectionImpl::Create());
    for (size_t size : {300u, 200u, 5000u}) {
        const std::string bytes = Pattern(size, (unsigned)size);
        ASSERT_TRUE(extra->SetBinary(1, bytes.data(), bytes.size()));
        ASSERT_EQ(S_OK, CErrorInstanceImpl::SetStringProperty(extra.Get(), 2, L"text"));
        ASSERT_EQ(S_OK, store.SetExtraProperties(extra.Get()));
        IKeyValueCollection* read = nullptr;
        ASSERT_EQ(S_OK, store.GetExtraProperties(&read));
        CMemory blob;
        ASSERT_TRUE(GetValueMemory(read, 1, blob));
        EXPECT_EQ(bytes, testing_support::Bytes(blob)) << size;
        // Changing the copy, and the text object inside it, changes nothing
        // stored.
        IBase* object = nullptr;
        ASSERT_TRUE(read->GetObjectPtr(2, &object));
        CInterfacePtr<IString> text(object);
        object->Release();
        ASSERT_TRUE(text->SetStringW(L"changed"));
        ASSERT_TRUE(read->SetUInt32(3, 3));
        read->Release();
        ASSERT_EQ(S_OK, store.GetExtraProperties(&read));
        EXPECT_EQ(L"text", Text(read, 2));
        EXPECT_FALSE(read->Exists(3));
        read->Release();
    }
    store.Close();
    ASSERT_EQ(S_OK, OpenExisting(store, path, false));
    IKeyValueCollection* read = nullptr;
    ASSERT_EQ(S_OK, store.GetExtraProperties(&read));
    EXPECT_EQ(5000u, read->GetValueSize(1));
    read->Release();
    store.Close();
    LeaveForModel(path, "extra", "\"extra\"", 0, false);
}

TEST_F(ErrorStoreRecords, TextPairs) {
    IKeyValueCollection* pair = nullptr;
    ASSERT_EQ(S_OK, CreateTextPair(L"first", nullptr, &pair));
    EXPECT_EQ(2u, pair->GetCount());
    EXPECT_EQ(L"first", Text(pair, 0));
    EXPECT_EQ(L"", Text(pair, 1));
    EXPECT_EQ(eValueObject, pair->GetType(1));
    pair->Release();
    EXPECT_EQ(E_INVALIDARG, CreateTextPair(L"a", L"b", nullptr));
}

// ------------------------------------------------------------ attachments

TEST_F(ErrorStoreAttachments, AFileOfAHundredThousandBytes) {
    const std::wstring path = scratch.Path(L"file.eis");
    const std::wstring source = scratch.Path(L"source.bin");
    const std::string bytes = Pattern(100000, 1);
    ASSERT_TRUE(WriteBytes(source, bytes));
    {
        CErrorInstanceStore store;
        ASSERT_EQ(S_OK, OpenNew(store, path));
        ASSERT_EQ(S_OK, store.AddFileAttachment(L"Dump", L"a minidump", source.c_str()));
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
                  store.AddFileAttachment(L"Dump", L"", scratch.Path(L"missing.bin").c_str()));
    }
    const ULONGLONG d = DescriptorSize(L"Dump", L"a minidump");
    const std::string file = ReadFileBytes(path);
    ASSERT_EQ(72 + 40 + 40 + d + 100000, file.size());
    DWORD used = 0;
    memcpy(&used, &file[72 + 28], 4);
    EXPECT_EQ(40 + d + 100000, used);
    const size_t data = 72 + 40 + 40 + (size_t)d;
    EXPECT_NE(bytes, file.substr(data));
    EXPECT_EQ((char)(bytes[0] ^ '7'), file[data]);
    EXPECT_EQ((char)(bytes[65536] ^ '7'), file[data + 65536]);

    ASSERT_EQ(S_OK, OpenExisting(store, path, false));
    ULONGLONG size = 0;
    EXPECT_EQ(S_OK, store.GetAttachmentSize(L"Dump", &size));
    EXPECT_EQ(100000u, size);
    EXPECT_EQ(bytes, AttachmentData(store, L"Dump"));
    const std::wstring saved = scratch.Path(L"saved.bin");
    ASSERT_EQ(S_OK, store.SaveAttachment(L"Dump", saved.c_str()));
    EXPECT_EQ(bytes, ReadFileBytes(saved));
    // Onto a file that exists: refused, and the file stays as it was.
    ASSERT_TRUE(WriteBytes(saved, "keep"));
    EXPECT_EQ(E_FAIL, store.SaveAttachment(0ull, saved.c_str()));
    EXPECT_EQ("keep", ReadFileBytes(saved));
    EXPECT_EQ(E_INVALIDARG, store.SaveAttachment(L"Dump", nullptr));
    EXPECT_EQ(E_INVALIDARG, store.SaveAttachment(static_cast<const wchar_t*>(nullptr), saved.c_str()));
    store.Close();
    LeaveForModel(path, "file", "", 0, false);
}

// Names are matched whole and case-sensitive, the first in file order wins,
// and an index built before an add grows with it.
TEST_F(ErrorStoreAttachments, NamesCountsAndAnIndexThatFollowsAdds) {
    const std::wstring path = scratch.Path(L"names.eis");
    ASSERT_EQ(S_OK, OpenNew(store, path));
    EXPECT_EQ(0u, AttachmentCount(store));
    CStringW text;
    EXPECT_EQ(E_INVALIDARG, store.GetAttachmentName(0ull, text));
    EXPECT_EQ(kNotFound, store.GetAttachmentDescription(L"Dump", text));

    ASSERT_EQ(S_OK, Attach(store, L"Dump", L"one", "first"));
    EXPECT_EQ(1u, AttachmentCount(store));
    ASSERT_EQ(S_OK, Attach(store, L"Dump", L"two", "second"));
    EXPECT_EQ(2u, AttachmentCount(store));
    ASSERT_EQ(S_OK, Attach(store, L"Log", L"three", "third"));
    EXPECT_EQ(3u, AttachmentCount(store));
    EXPECT_EQ("third", AttachmentData(store, L"Log"));

    EXPECT_EQ(S_OK, store.GetAttachmentDescription(L"Dump", text));
    EXPECT_EQ(L"one", Std(text));
    EXPECT_EQ("first", AttachmentData(store, L"Dump"));
    EXPECT_EQ(S_OK, store.GetAttachmentName(1ull, text));
    EXPECT_EQ(L"Dump", Std(text));
    EXPECT_EQ(S_OK, store.GetAttachmentDescription(1ull, text));
    EXPECT_EQ(L"two", Std(text));
    HRESULT hr = S_OK;
    AttachmentData(store, L"dump", &hr);
    EXPECT_EQ(kNotFound, hr);
    EXPECT_EQ(kNotFound, store.GetAttachmentDescription(L"Dum", text));
    EXPECT_EQ(E_INVALIDARG, store.GetAttachmentName(3ull, text));
    ULONGLONG size = 0;
    EXPECT_EQ(E_INVALIDARG, store.GetAttachmentSize(static_cast<const wchar_t*>(nullptr), &size));
    store.Close();

    ASSERT_EQ(S_OK, OpenExisting(store, path, false));
    EXPECT_EQ(3u, AttachmentCount(store));
    EXPECT_EQ(kReadOnly, Attach(store, L"x", L"", "x"));
    store.Close();
    LeaveForModel(path, "names", "", 0, false);
}

TEST_F(ErrorStoreAttachments, WhatIsRefusedWritesNothing) {
    ASSERT_EQ(S_OK, OpenNew(store, scratch.Path(L"refused.eis")));
    CObjectPtr<CMemoryStreamImpl> empty(CMemoryStreamImpl::Create());
    CObjectPtr<CSizedObject> tooLarge(new CSizedObject(0x200000));
    CObjectPtr<CSizedObject> largest(new CSizedObject(0x1FFFFF));
    struct Case {
        const char* what;
        HRESULT result;
    };
    const Case cases[] = {
        {"empty stream", store.AddAttachment(L"e", L"", empty.Get())},
        {"no stream", store.AddAttachment(L"e", L"", nullptr)},
        {"no object", store.AddObjectAttachment(L"o", L"", nullptr)},
        {"2 MiB object", store.AddObjectAttachment(L"o", L"", tooLarge.Get())},
        {"no path", store.AddFileAttachment(L"f", L"", nullptr)},
    };
    const HRESULT expected[] = {E_INVALIDARG, E_INVALIDARG, E_INVALIDARG, E_NOTIMPL, E_INVALIDARG};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) EXPECT_EQ(expected[i], cases[i].result) << cases[i].what;
    EXPECT_EQ(72u, store.GetFileSize());
    EXPECT_EQ(0u, AttachmentCount(store));

    ASSERT_EQ(S_OK, store.AddObjectAttachment(L"o", L"largest", largest.Get()));
    ULONGLONG size = 0;
    EXPECT_EQ(S_OK, store.GetAttachmentSize(L"o", &size));
    EXPECT_EQ(0x1FFFFFu, size);
    EXPECT_EQ(Pattern(0x1FFFFF, 9), AttachmentData(store, L"o"));

    // 2 MiB of a stream are stored, but read only into a file, not into
    // memory.
    const std::string big = Pattern(0x200000, 4);
    ASSERT_EQ(S_OK, Attach(store, L"big", L"", big));
    IByteStream* stream = reinterpret_cast<IByteStream*>(1);
    EXPECT_EQ(E_FAIL, store.GetAttachmentData(L"big", &stream));
    EXPECT_EQ(nullptr, stream);
    const std::wstring saved = scratch.Path(L"big.bin");
    ASSERT_EQ(S_OK, store.SaveAttachment(L"big", saved.c_str()));
    EXPECT_EQ(big, ReadFileBytes(saved));
}

// A source that breaks off while its bytes are copied leaves no record
// behind: neither one appended at the end nor one in reused free space.
TEST_F(ErrorStoreAttachments, ASourceThatBreaksOffLeavesNoRecord) {
    const std::wstring path = scratch.Path(L"broken.eis");
    const std::string bytes = Pattern(200000, 5);
    ASSERT_EQ(S_OK, OpenNew(store, path));
    ASSERT_EQ(S_OK, Attach(store, L"kept", L"", "kept"));

    // At the end of the file.
    const ULONGLONG before = store.GetFileSize();
    CObjectPtr<CBreakingStream> breaking(BreakingStream(bytes));
    EXPECT_EQ(E_FAIL, store.AddAttachment(L"broken", L"", breaking.Get()));
    EXPECT_EQ(2, breaking->m_reads);
    EXPECT_EQ(before, store.GetFileSize());
    EXPECT_EQ(1u, AttachmentCount(store));

    // In the free space an extra record left when it moved.
    CObjectPtr<CKeyValueCollectionImpl> extra(CKeyValueCollectionImpl::Create());
    const std::string big = Pattern(260000, 6);
    ASSERT_TRUE(extra->SetBinary(1, big.data(), big.size()));
    ASSERT_EQ(S_OK, store.SetExtraProperties(extra.Get()));
    const std::string bigger = Pattern(270000, 7);
    ASSERT_TRUE(extra->SetBinary(1, bigger.data(), bigger.size()));
    ASSERT_EQ(S_OK, store.SetExtraProperties(extra.Get()));
    CDataStore::Statistics statistics;
    ASSERT_TRUE(store.GetStatistics(statistics));
    ASSERT_EQ(1u, statistics.qwFreeCount);
    const ULONGLONG grown = store.GetFileSize();
    CObjectPtr<CBreakingStream> breakingAgain(BreakingStream(bytes));
    EXPECT_EQ(E_FAIL, store.AddAttachment(L"broken", L"", breakingAgain.Get()));
    EXPECT_EQ(grown, store.GetFileSize());
    ASSERT_TRUE(store.GetStatistics(statistics));
    EXPECT_EQ(1u, statistics.qwFreeCount);
    EXPECT_EQ(1u, AttachmentCount(store));

    // The space is still there for a whole add, which reads back.
    ASSERT_EQ(S_OK, Attach(store, L"whole", L"", bytes));
    EXPECT_EQ(grown, store.GetFileSize());
    EXPECT_EQ(bytes, AttachmentData(store, L"whole"));
    store.Close();
    ASSERT_EQ(S_OK, OpenExisting(store, path, false));
    EXPECT_EQ(2u, AttachmentCount(store));
    store.Close();
    LeaveForModel(path, "broken", "\"extra\"", 0, false);
}

// A walk that fails half-way lists nothing twice once it succeeds.
TEST_F(ErrorStoreAttachments, AFailedListingLeavesNoEntriesBehind) {
    const std::wstring path = scratch.Path(L"walk.eis");
    {
        CErrorInstanceStore store;
        ASSERT_EQ(S_OK, OpenNew(store, path));
        ASSERT_EQ(S_OK, Attach(store, L"first", L"", "1"));
        ASSERT_EQ(S_OK, Attach(store, L"second", L"", "2"));
    }
    const std::string file = ReadFileBytes(path);
    const ULONGLONG firstRecord = 40 + 40 + DescriptorSize(L"first", L"") + 1;
    const size_t descriptorByte = (size_t)(72 + firstRecord + 40 + 40 + 3);
    CBytePatcher patch(path);
    ASSERT_TRUE(patch.IsOpen());
    ASSERT_EQ(S_OK, OpenExisting(store, path, false, FILE_SHARE_READ | FILE_SHARE_WRITE));
    ASSERT_TRUE(patch.Put(descriptorByte, (char)(file[descriptorByte] ^ 0xFF)));
    ULONGLONG count = 0;
    EXPECT_EQ(E_FAIL, store.GetAttachmentCount(&count));
    ASSERT_TRUE(patch.Put(descriptorByte, file[descriptorByte]));
    EXPECT_EQ(2u, AttachmentCount(store));
    CStringW name;
    EXPECT_EQ(S_OK, store.GetAttachmentName(1ull, name));
    EXPECT_EQ(L"second", Std(name));
}

// ------------------------------------------------------------ compaction

TEST_F(ErrorStoreCompact, KeepsEveryRecordAndAttachmentWithoutFreeSpace) {
    const std::wstring path = scratch.Path(L"compact.eis");
    const std::string dump = Pattern(150000, 11);
    ASSERT_EQ(S_OK, OpenNew(store, path, true));
    CObjectPtr<CKeyValueCollectionImpl> properties(SampleProperties());
    ASSERT_EQ(S_OK, store.SetProperties(properties.Get()));
    CObjectPtr<CKeyValueCollectionImpl> extra(CKeyValueCollectionImpl::Create());
    ASSERT_TRUE(extra->SetBinary(1, dump.data(), 1000));
    ASSERT_EQ(S_OK, store.SetExtraProperties(extra.Get()));
    ASSERT_EQ(S_OK, Attach(store, L"Dump", L"the dump", dump));
    ASSERT_TRUE(extra->SetBinary(1, dump.data(), 3000));
    ASSERT_EQ(S_OK, store.SetExtraProperties(extra.Get()));  // moves: free space behind it
    CObjectPtr<CIndexValueCollectionImpl> list(PairList(L"a", L"b"));
    ASSERT_EQ(S_OK, store.SetStringPairs(list.Get()));
    ASSERT_EQ(S_OK, Attach(store, L"Log", L"", "log text"));
    ASSERT_EQ(S_OK, store.SetStringPairs(list.Get()));  // in place: slack
    CDataStore::Statistics statistics;
    ASSERT_TRUE(store.GetStatistics(statistics));
    ASSERT_NE(0u, statistics.qwFreeCount + statistics.qwPartialCount);
    const ULONGLONG before = store.GetFileSize();
    // The list and "Log" took the free space in front of "Dump".
    std::vector<std::wstring> order;
    for (ULONGLONG i = 0; i < 2; ++i) {
        CStringW name;
        ASSERT_EQ(S_OK, store.GetAttachmentName(i, name));
        order.push_back(Std(name));
    }
    ASSERT_EQ((std::vector<std::wstring>{L"Log", L"Dump"}), order);

    ASSERT_EQ(S_OK, store.Compact());
    ASSERT_TRUE(store.IsOpen());
    CStringW kept;
    EXPECT_EQ(S_OK, store.GetPath(kept));
    EXPECT_EQ(path, Std(kept));
    EXPECT_LT(store.GetFileSize(), before);
    ASSERT_TRUE(store.GetStatistics(statistics));
    EXPECT_EQ(0u, statistics.qwFreeCount + statistics.qwPartialCount);
    EXPECT_EQ(2u, AttachmentCount(store));
    for (ULONGLONG i = 0; i < 2; ++i) {
        CStringW name;
        EXPECT_EQ(S_OK, store.GetAttachmentName(i, name));
        EXPECT_EQ(order[i], Std(name));
    }
    EXPECT_EQ(dump, AttachmentData(store, L"Dump"));
    EXPECT_EQ("log text", AttachmentData(store, L"Log"));
    IKeyValueCollection* read = nullptr;
    ASSERT_EQ(S_OK, store.GetExtraProperties(&read));
    EXPECT_EQ(3000u, read->GetValueSize(1));
    read->Release();
    IIndexValueCollection* pairs = nullptr;
    ASSERT_EQ(S_OK, store.GetStringPairs(&pairs));
    EXPECT_EQ(1u, pairs->GetCount());
    pairs->Release();
    store.Close();
    EXPECT_EQ(1, ReadFileBytes(path)[32 + 28]);  // the header's flags stay
    EXPECT_EQ(1u, FilesIn(scratch.Path()).size());
    LeaveForModel(path, "compacted", "\"properties\", \"extra\", \"list\"", 1, true);
}

TEST_F(ErrorStoreCompact, RefusalsLeaveNoTemporaryFile) {
    const std::wstring path = scratch.Path(L"refuse.eis");
    ASSERT_EQ(S_OK, OpenNew(store, path));
    ASSERT_EQ(S_OK, Attach(store, L"Dump", L"", "d"));
    // Without a property record: refused, the store stays open as it was.
    EXPECT_EQ(E_INVALIDARG, store.Compact());
    EXPECT_TRUE(store.IsOpen());
    EXPECT_EQ(1u, AttachmentCount(store));
    CObjectPtr<CKeyValueCollectionImpl> properties(SampleProperties());
    ASSERT_EQ(S_OK, store.SetProperties(properties.Get()));
    store.Close();
    EXPECT_EQ(kReadOnly, store.Compact());
    ASSERT_EQ(S_OK, OpenExisting(store, path, false));
    EXPECT_EQ(kReadOnly, store.Compact());
    EXPECT_TRUE(store.IsOpen());
    store.Close();
    EXPECT_EQ(1u, FilesIn(scratch.Path()).size());

    // The file cannot be replaced while another handle holds it: the store
    // opens the file again and stays usable, the file as it was, and the
    // temporary file goes.
    const std::string before = ReadFileBytes(path);
    ASSERT_EQ(S_OK, OpenExisting(store, path, true, FILE_SHARE_READ | FILE_SHARE_WRITE));
    HANDLE holder = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, holder);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), store.Compact());
    EXPECT_TRUE(store.IsOpen());
    EXPECT_EQ("d", AttachmentData(store, L"Dump"));
    CloseHandle(holder);
    store.Close();
    EXPECT_EQ(1u, FilesIn(scratch.Path()).size());
    EXPECT_EQ(before, ReadFileBytes(path));
    ASSERT_EQ(S_OK, OpenExisting(store, path, false));
    EXPECT_EQ("d", AttachmentData(store, L"Dump"));
}

TEST_F(ErrorStoreCompact, TheTemporaryFileLiesBesideTheStoreFile) {
    const FILETIME time = {0x89ABCDEF, 0x01234567};
    struct Case {
        const wchar_t* path;
        const wchar_t* temporary;
    };
    const Case cases[] = {
        {L"C:\\dir\\x.eis", L"C:\\dir\\x.eis.19088743_2309737967.tmp"},
        {L"x.eis", L"x.eis.19088743_2309737967.tmp"},
        {L"sub\\x", L"sub\\x.19088743_2309737967.tmp"},
        {L"C:x.eis", L"C:x.eis.19088743_2309737967.tmp"},
    };
    for (const Case& c : cases) {
        CStringW temporary;
        EXPECT_EQ(S_OK, CWhiteBoxStore::BuildTemporaryPath(c.path, time, temporary)) << c.path;
        EXPECT_EQ(std::wstring(c.temporary), Std(temporary)) << c.path;
    }
    CStringW temporary;
    EXPECT_EQ(E_INVALIDARG, CWhiteBoxStore::BuildTemporaryPath(L"", time, temporary));

    // A store opened by a bare name compacts in its own folder.
    wchar_t previous[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, previous);
    ASSERT_TRUE(SetCurrentDirectoryW(scratch.Path().c_str()));
    {
        CErrorInstanceStore store;
        ASSERT_EQ(S_OK, OpenNew(store, L"bare.eis"));
        CObjectPtr<CKeyValueCollectionImpl> properties(SampleProperties());
        ASSERT_EQ(S_OK, store.SetProperties(properties.Get()));
        EXPECT_EQ(S_OK, store.Compact());
        EXPECT_TRUE(store.IsOpen());
    }
    SetCurrentDirectoryW(previous);
    EXPECT_EQ(std::vector<std::wstring>{L"bare.eis"}, FilesIn(scratch.Path()));
}

// A writable open removes what a dead writer of this file left beside it
// (a compaction's copy, a dump on its way in) and nothing else: not a
// host's file, not another store's compaction.
TEST_F(ErrorStoreOpen, AWritableOpenRemovesOnlyThisFilesLeftovers) {
    const std::wstring path = scratch.Path(L"x.eis");
    {
        CErrorInstanceStore store;
        ASSERT_EQ(S_OK, OpenNew(store, path));
    }
    const std::vector<std::wstring> own = {L"x.eis.1_2.tmp", L"x.eis.tmp"};
    const std::vector<std::wstring> others = {L"x_1_2.tmp",       L"x_30_40.tmp", L"x.dat.1_2.tmp",
                                              L"x.eis.1_2.tmp.a", L"x.eis.a_2.tmp", L"x.eis1_2.tmp",
                                              L"x.eisx.tmp",      L"y.eis.tmp"};
    for (const std::wstring& name : own) ASSERT_TRUE(WriteBytes(scratch.Path(name), "left"));
    for (const std::wstring& name : others) ASSERT_TRUE(WriteBytes(scratch.Path(name), "kept"));
    ASSERT_EQ(S_OK, OpenExisting(store, path, false));
    store.Close();
    for (const std::wstring& name : own) EXPECT_TRUE(testing_support::FileExists(scratch.Path(name))) << Narrow(name);
    ASSERT_EQ(S_OK, OpenExisting(store, path, true));
    store.Close();
    for (const std::wstring& name : own) EXPECT_FALSE(testing_support::FileExists(scratch.Path(name))) << Narrow(name);
    for (const std::wstring& name : others)
        EXPECT_EQ("kept", ReadFileBytes(scratch.Path(name))) << Narrow(name);
}

// ------------------------------------------------------------ threads

// Four threads on one store for a bounded time: one adds attachments, one
// rewrites the extra record, one lists, one reads back what was added.
TEST_F(ErrorStoreThreads, AddRewriteListAndReadTogether) {
    const std::wstring path = scratch.Path(L"threads.eis");
    ASSERT_EQ(S_OK, OpenNew(store, path));
    testing_threads::Watchdog watchdog(60000);
    volatile LONG added = 0, failures = 0, rewrites = 0, reads = 0;
    volatile LONG stop = 0;
    auto name = [](LONG i) { return L"a" + std::to_wstring(i); };
    auto sizeOf = [](LONG i) { return (size_t)(1 + (i * 7919) % 90000); };
    auto fail = [&](const char* what, LONG i, HRESULT hr) {
        if (InterlockedIncrement(&failures) < 5) fprintf(stderr, "%s %ld: 0x%08lx\n", what, i, (unsigned long)hr);
    };
    {
        testing_threads::Thread adder([&] {
            for (LONG i = 0; !stop; ++i) {
                const HRESULT hr = Attach(store, name(i).c_str(), L"stress", Pattern(sizeOf(i), i));
                if (FAILED(hr)) fail("add", i, hr);
                else InterlockedIncrement(&added);
            }
        });
        testing_threads::Thread rewriter([&] {
            CObjectPtr<CKeyValueCollectionImpl> extra(CKeyValueCollectionImpl::Create());
            for (LONG i = 0; !stop; ++i) {
                const std::string bytes = Pattern(1 + (i * 104729) % 5000, i);
                extra->SetBinary(1, bytes.data(), bytes.size());
                extra->SetUInt32(2, i);
                const HRESULT hr = store.SetExtraProperties(extra.Get());
                if (FAILED(hr)) fail("rewrite", i, hr);
                else InterlockedExchange(&rewrites, i + 1);
            }
        });
        testing_threads::Thread lister([&] {
            for (LONG i = 0; !stop; ++i) {
                ULONGLONG count = 0;
                CStringW entry;
                HRESULT hr = store.GetAttachmentCount(&count);
                if (SUCCEEDED(hr) && count) hr = store.GetAttachmentName(count - 1, entry);
                if (FAILED(hr)) fail("list", i, hr);
            }
        });
        testing_threads::Thread reader([&] {
            // The turn counts reads only: counted while waiting for the first
            // add, it grew past the range where i * 31 fits, and a negative
            // pick asked Pattern for a string of ~2^64 bytes (length_error).
            for (LONG i = 0; !stop;) {
                const LONG n = added;
                if (!n) {
                    SwitchToThread();
                    continue;
                }
                const LONG pick = (LONG)(((ULONGLONG)i++ * 31) % (ULONGLONG)n);
                HRESULT hr = S_OK;
                if (AttachmentData(store, name(pick).c_str(), &hr) != Pattern(sizeOf(pick), pick))
                    fail("read", pick, hr);
                InterlockedIncrement(&reads);
            }
        });
        Sleep(1500);
        InterlockedExchange(&stop, 1);
    }
    EXPECT_EQ(0, failures);
    EXPECT_LT(0, added);
    EXPECT_LT(0, rewrites);
    EXPECT_LT(0, reads);
    store.Close();

    ASSERT_EQ(S_OK, OpenExisting(store, path, false));
    EXPECT_EQ((ULONGLONG)added, AttachmentCount(store));
    for (LONG i = 0; i < added; ++i)
        ASSERT_EQ(Pattern(sizeOf(i), i), AttachmentData(store, name(i).c_str())) << i;
    IKeyValueCollection* extra = nullptr;
    ASSERT_EQ(S_OK, store.GetExtraProperties(&extra));
    DWORD last = 0;
    EXPECT_TRUE(extra->GetUInt32(2, &last));
    EXPECT_EQ((DWORD)rewrites - 1, last);
    extra->Release();
    store.Close();
    LeaveForModel(path, "threads", "\"extra\"", 0, false);
}

}  // namespace

// ------------------------------------------------------------ a writer that dies

namespace {

// What a child committed before the write it dies in, and that write. The
// child and the parent build the same values from the same seeds.
const UINT kKilled = 77;
const std::string kKept = Pattern(3000, 21);
const std::string kAdded = Pattern(150000, 22);  // three chunks
const std::string kSmallAdded = Pattern(20000, 23);

CKeyValueCollectionImpl* ExtraOf(const std::string& bytes) {
    CKeyValueCollectionImpl* extra = CKeyValueCollectionImpl::Create();
    EXPECT_TRUE(extra->SetBinary(1, bytes.data(), bytes.size()));
    return extra;
}

CIndexValueCollectionImpl* ListOf(int pairs) {
    CIndexValueCollectionImpl* list = CIndexValueCollectionImpl::Create();
    for (int i = 0; i < pairs; ++i) {
        IKeyValueCollection* pair = nullptr;
        EXPECT_EQ(S_OK, CreateTextPair((L"name " + std::to_wstring(i)).c_str(),
                                       (L"a value long enough to grow the list " + std::to_wstring(i)).c_str(), &pair));
        EXPECT_TRUE(list->AddObjectPtr(pair));
        pair->Release();
    }
    return list;
}

struct Scenario {
    const char* name;
    // The extra record before the write: one value, or (for the reused
    // block) two, the first freed when the second moved.
    std::string extraFirst, extra;
    // The write: what the extra record, the list or the new attachment
    // holds once it is done.
    std::string newExtra;
    int newListPairs;
    const std::string* added;
};

const Scenario kScenarios[] = {
    {"stream", "", Pattern(600, 24), "", 0, &kAdded},
    {"file", "", Pattern(600, 24), "", 0, &kAdded},
    {"extra", "", Pattern(600, 24), Pattern(20000, 25), 0, nullptr},
    {"list", "", Pattern(600, 24), "", 200, nullptr},
    {"compact", "", Pattern(600, 24), "", 0, nullptr},
    // The attachment lands in the block the first extra value left free,
    // whose old bytes must not read back as the attachment.
    {"reuse", Pattern(40000, 26), Pattern(80000, 27), "", 0, &kSmallAdded},
};

const Scenario* FindScenario(const std::string& name) {
    for (const Scenario& s : kScenarios)
        if (name == s.name) return &s;
    return nullptr;
}

// A source that ends its own process on its nth read.
class CKillingStream : public CMemoryStreamImpl {
public:
    explicit CKillingStream(int nth) : m_nth(nth) {}
    bool Read(void* data, ULONGLONG length) override {
        if (++m_reads == m_nth) TerminateProcess(GetCurrentProcess(), kKilled);
        return CMemoryStreamImpl::Read(data, length);
    }

private:
    int m_nth;
    int m_reads = 0;
};

// The child: commits the scenario's state, arms its death (after the nth
// file write, or on the nth read of the source) and makes the write.
// Exits 0 when the write ended before the death came.
int RunWriterChild(const Scenario& s, bool byRead, int nth, const std::wstring& path) {
    CErrorInstanceStore store;
    if (OpenNew(store, path) != S_OK) return 3;
    CObjectPtr<CKeyValueCollectionImpl> properties(SampleProperties());
    if (!s.extraFirst.empty()) {
        CObjectPtr<CKeyValueCollectionImpl> first(ExtraOf(s.extraFirst));
        if (store.SetExtraProperties(first.Get()) != S_OK) return 4;
    }
    CObjectPtr<CKeyValueCollectionImpl> extra(ExtraOf(s.extra));
    CObjectPtr<CIndexValueCollectionImpl> list(ListOf(2));
    if (store.SetProperties(properties.Get()) != S_OK || store.SetExtraProperties(extra.Get()) != S_OK ||
        store.SetStringPairs(list.Get()) != S_OK || Attach(store, L"kept", L"k", kKept) != S_OK)
        return 5;
    CObjectPtr<CKillingStream> source(new CKillingStream(byRead ? nth : 0));
    if (s.added && !source->Write(s.added->data(), s.added->size())) return 6;
    if (!byRead && !WriteKiller::Arm(nth, kKilled)) return 7;
    HRESULT hr = E_UNEXPECTED;
    if (std::string(s.name) == "file") {
        const std::wstring copy = path + L".source";
        hr = store.AddFileAttachment(L"new", L"n", copy.c_str());
    } else if (s.added) {
        hr = store.AddAttachment(L"new", L"n", source.Get());
    } else if (!s.newExtra.empty()) {
        CObjectPtr<CKeyValueCollectionImpl> grown(ExtraOf(s.newExtra));
        hr = store.SetExtraProperties(grown.Get());
    } else if (s.newListPairs) {
        CObjectPtr<CIndexValueCollectionImpl> grown(ListOf(s.newListPairs));
        hr = store.SetStringPairs(grown.Get());
    } else {
        hr = store.Compact();
    }
    if (hr != S_OK) return 8;
    store.Close();
    return 0;
}

// "--dv-child writer <scenario> <write|read> <n> <path>"
int RunChildIfAsked() {
    const wchar_t* marker = wcsstr(GetCommandLineW(), L"--dv-child writer ");
    if (!marker) return 0;
    wchar_t scenario[32] = L"", how[8] = L"", path[MAX_PATH] = L"";
    int nth = 0;
    if (swscanf(marker, L"--dv-child writer %31ls %7ls %d %259l[^\n]", scenario, how, &nth, path) != 4) ExitProcess(2);
    const Scenario* s = FindScenario(std::string(scenario, scenario + wcslen(scenario)));
    if (!s) ExitProcess(2);
    ExitProcess(RunWriterChild(*s, wcscmp(how, L"read") == 0, nth, path));
}
const int s_child = RunChildIfAsked();

std::string ExtraBytes(CErrorInstanceStore& store) {
    IKeyValueCollection* extra = nullptr;
    if (store.GetExtraProperties(&extra) != S_OK) return "<no extra>";
    CMemory blob;
    std::string bytes = GetValueMemory(extra, 1, blob) ? testing_support::Bytes(blob) : "<no value>";
    extra->Release();
    return bytes;
}

std::string ListBytes(CErrorInstanceStore& store) {
    IIndexValueCollection* list = nullptr;
    if (store.GetStringPairs(&list) != S_OK) return "<no list>";
    std::string bytes = testing_support::SavedBytes(list);
    list->Release();
    return bytes;
}

// Everything committed before the write reads back byte for byte; the
// write itself is either absent or whole. Answers whether it is whole.
// more: attachments added since.
bool ExpectCommitted(CErrorInstanceStore& store, const Scenario& s, const std::string& where, unsigned more = 0) {
    SCOPED_TRACE(where);
    bool whole = false;
    IKeyValueCollection* properties = nullptr;
    EXPECT_EQ(S_OK, store.GetProperties(&properties));
    DWORD bucket = 0;
    if (properties) {
        EXPECT_TRUE(properties->GetUInt32(ErrorPropBucketId, &bucket));
        properties->Release();
    }
    EXPECT_EQ(0x12345678u, bucket);

    const std::string extra = ExtraBytes(store);
    if (!s.newExtra.empty() && extra == s.newExtra)
        whole = true;
    else
        EXPECT_TRUE(extra == s.extra) << "extra record of " << extra.size() << " bytes";

    CObjectPtr<CIndexValueCollectionImpl> oldList(ListOf(2));
    const std::string list = ListBytes(store);
    if (s.newListPairs) {
        CObjectPtr<CIndexValueCollectionImpl> newList(ListOf(s.newListPairs));
        if (list == testing_support::SavedBytes(static_cast<IIndexValueCollection*>(newList.Get()))) whole = true;
    }
    if (!whole || !s.newListPairs) {
        EXPECT_TRUE(list == testing_support::SavedBytes(static_cast<IIndexValueCollection*>(oldList.Get()))) << "list";
    }

    ULONGLONG count = 0;
    EXPECT_EQ(S_OK, store.GetAttachmentCount(&count));
    EXPECT_TRUE(kKept == AttachmentData(store, L"kept")) << "kept attachment";
    if (s.added && count == 2 + more) {
        HRESULT hr = E_FAIL;
        const std::string bytes = AttachmentData(store, L"new", &hr);
        EXPECT_EQ(S_OK, hr);
        EXPECT_TRUE(bytes == *s.added) << "the unfinished attachment read back as " << bytes.size()
                                       << " other bytes";
        whole = true;
    } else {
        EXPECT_EQ(1u + more, count);
    }
    return whole;
}

struct Death {
    std::string how;
    int nth;
};

// One child per point of death, until one finishes its write: after each,
// the file opens with what was committed (read-only first, so that the
// model gets it as the child left it), and a writable open mends it for
// the next write.
void KillAtEveryPoint(const Scenario& s, bool byRead, int limit) {
    testing_threads::Watchdog watchdog(600000);
    wchar_t self[MAX_PATH] = L"";
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    ScratchFolder scratch(L"dvErrStoreKill");
    const std::wstring path = scratch.Path(L"killed.eis");
    const std::string how = byRead ? "read" : "write";
    // Each scenario stops at its own first failure, not at another's.
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int partsBefore = result->total_part_count();
    auto failed = [&] { return result->total_part_count() != partsBefore; };
    int deaths = 0;
    bool finished = false;
    for (int nth = 1; nth <= limit && !finished; ++nth) {
        const std::string where = std::string(s.name) + " " + how + " " + std::to_string(nth);
        SCOPED_TRACE(where);
        DeleteFileW(path.c_str());
        ASSERT_TRUE(WriteBytes(path + L".source", kAdded));
        std::string output;
        const int code = RunProgram(self,
                                    L"--dv-child writer " + std::wstring(s.name, s.name + strlen(s.name)) + L" " +
                                        std::wstring(how.begin(), how.end()) + L" " + std::to_wstring(nth) + L" " +
                                        path,
                                    output);
        if (code == 0) {
            finished = true;
        } else {
            ASSERT_EQ((int)kKilled, code) << output;
            ++deaths;
        }
        CErrorInstanceStore store;
        ASSERT_EQ(S_OK, OpenExisting(store, path, false)) << "the whole instance is lost";
        const bool whole = ExpectCommitted(store, s, "as left");
        if (finished) {
            EXPECT_TRUE(whole || !strcmp(s.name, "compact")) << "the finished write is missing";
        }
        store.Close();
        if (failed()) return;
        const std::string records = "\"properties\", \"extra\", \"list\"";
        const std::string name = "killed_" + std::string(s.name) + "_" + how + "_" + std::to_string(nth);
        LeaveForModel(path, name.c_str(), records.c_str(), 0, false, true);

        // Mended by a writable open, the file takes another attachment and
        // keeps it; nothing the child left beside it stays.
        ASSERT_EQ(S_OK, OpenExisting(store, path, true));
        EXPECT_EQ(whole, ExpectCommitted(store, s, "mended"));
        ASSERT_EQ(S_OK, Attach(store, L"after", L"", "after the death"));
        store.Close();
        ASSERT_EQ(S_OK, OpenExisting(store, path, false));
        EXPECT_EQ(whole, ExpectCommitted(store, s, "written again", 1));
        EXPECT_EQ("after the death", AttachmentData(store, L"after"));
        store.Close();
        for (const std::wstring& file : FilesIn(scratch.Path()))
            EXPECT_TRUE(file == L"killed.eis" || file == L"killed.eis.source") << "left beside: " << file;
        LeaveForModel(path, (name + "_mended").c_str(), records.c_str(), 0, false);
        if (failed()) return;
    }
    EXPECT_TRUE(finished) << "the write did not finish within " << limit << " points";
    EXPECT_LT(0, deaths);
}

}  // namespace

TEST(ErrorStoreDeath, AWriterKilledAfterAnyFileWriteLeavesWhatItHadCommitted) {
    for (const Scenario& s : kScenarios) KillAtEveryPoint(s, false, 60);
}

// The reproduction: a stream whose read ends the process while the
// attachment's bytes are being copied, at the end of the file and into a
// reused free block.
TEST(ErrorStoreDeath, AWriterKilledFromItsSourceLeavesNoAttachmentAndLosesNothing) {
    for (const char* name : {"stream", "reuse"}) KillAtEveryPoint(*FindScenario(name), true, 5);
}

// ------------------------------------------------------------ damage in the middle

namespace {

const size_t kDamageSizes[] = {5000, 120000, 300, 90000, 8000, 150000, 4100, 60000, 20000, 700};
const int kDamageAttachments = 10;
const int kCollections = 3;  // properties, extra, list: the first three records

std::wstring DamageName(int i) { return L"part " + std::to_wstring(i); }

// Record offsets of a file, read from its bytes: the chain from 72.
std::vector<size_t> RecordOffsets(const std::string& bytes) {
    std::vector<size_t> offsets;
    for (size_t at = 72; at + 40 <= bytes.size();) {
        offsets.push_back(at);
        DWORD allocated = 0;
        memcpy(&allocated, bytes.data() + at + 24, 4);
        at += 40 + allocated;
    }
    return offsets;
}

void StampRecordHeader(std::string& bytes, size_t at) {
    memset(&bytes[at + 36], 0, 4);
    const DWORD crc = Crc32(bytes.data() + at, 40);
    memcpy(&bytes[at + 36], &crc, 4);
}

// The file header as a writer that never closed leaves it: length 0.
void MarkLeftOpen(std::string& bytes) {
    memset(&bytes[8], 0, 8);
    memset(&bytes[20], 0, 4);
    memset(&bytes[24], 0, 4);
    const DWORD crc = Crc32(bytes.data(), 32);
    memcpy(&bytes[24], &crc, 4);
}

struct DamageRow {
    const char* name;
    // The record the damage hits (0-based in file order; 12 is the last).
    int record;
    enum { Zeroed, ClaimsPastEnd, Cut } how;
    // Attachments a store may show for a file left open: -1 for a refusal.
    int leftOpenAttachments;
};

const DamageRow kDamageRows[] = {
    {"zeroed header of the sixth attachment", kCollections + 5, DamageRow::Zeroed, -1},
    {"zeroed header of the extra record", 1, DamageRow::Zeroed, -1},
    {"zeroed header of the first attachment", kCollections, DamageRow::Zeroed, -1},
    {"sixth attachment claims bytes past the end", kCollections + 5, DamageRow::ClaimsPastEnd, -1},
    {"extra record claims bytes past the end", 1, DamageRow::ClaimsPastEnd, -1},
    // The end of the chain of a file never closed: an unfinished append.
    {"zeroed header of the last record", kCollections + 9, DamageRow::Zeroed, 9},
    {"the last record claims bytes past the end", kCollections + 9, DamageRow::ClaimsPastEnd, 9},
    {"cut inside the last record", kCollections + 9, DamageRow::Cut, 9},
    // Gone from the file, not hidden in it.
    {"cut inside the sixth attachment", kCollections + 5, DamageRow::Cut, 5},
};

std::string MakeDamageSource(const std::wstring& path) {
    CErrorInstanceStore store;
    EXPECT_EQ(S_OK, OpenNew(store, path));
    CObjectPtr<CKeyValueCollectionImpl> properties(SampleProperties());
    CObjectPtr<CKeyValueCollectionImpl> extra(ExtraOf(Pattern(600, 24)));
    CObjectPtr<CIndexValueCollectionImpl> list(ListOf(2));
    EXPECT_EQ(S_OK, store.SetProperties(properties.Get()));
    EXPECT_EQ(S_OK, store.SetExtraProperties(extra.Get()));
    EXPECT_EQ(S_OK, store.SetStringPairs(list.Get()));
    for (int i = 0; i < kDamageAttachments; ++i)
        EXPECT_EQ(S_OK, Attach(store, DamageName(i).c_str(), L"d", Pattern(kDamageSizes[i], 40 + i)));
    store.Close();
    return ReadFileBytes(path);
}

std::string Damage(const std::string& source, const DamageRow& row, bool leftOpen) {
    std::string bytes = source;
    const std::vector<size_t> offsets = RecordOffsets(source);
    const size_t at = offsets[row.record];
    switch (row.how) {
    case DamageRow::Zeroed: memset(&bytes[at], 0, 40); break;
    case DamageRow::ClaimsPastEnd: {
        const DWORD allocated = (DWORD)(bytes.size() - at);  // 40 bytes past the end
        memcpy(&bytes[at + 24], &allocated, 4);
        StampRecordHeader(bytes, at);
        break;
    }
    case DamageRow::Cut: bytes.resize(at + 40 + 100); break;
    }
    if (leftOpen) MarkLeftOpen(bytes);
    return bytes;
}

// What one open of the damaged file shows: refused without a byte written,
// or every record it shows whole and only what the row lets go missing.
void ExpectOpenOfDamage(const std::wstring& path, const DamageRow& row, bool leftOpen, bool writable) {
    SCOPED_TRACE(writable ? "writable" : "read-only");
    const std::string before = ReadFileBytes(path);
    CErrorInstanceStore store;
    const HRESULT hr = OpenExisting(store, path, writable);
    const int expected = leftOpen ? row.leftOpenAttachments : -1;
    if (expected < 0) {
        EXPECT_EQ(kDamaged, hr);
        store.Close();
        EXPECT_TRUE(before == ReadFileBytes(path)) << "a refused file was changed";
        return;
    }
    ASSERT_EQ(S_OK, hr);
    EXPECT_EQ((ULONGLONG)expected, AttachmentCount(store));
    for (int i = 0; i < expected; ++i)
        EXPECT_TRUE(Pattern(kDamageSizes[i], 40 + i) == AttachmentData(store, DamageName(i).c_str())) << i;
    EXPECT_EQ(Pattern(600, 24), ExtraBytes(store));
    store.Close();
}

}  // namespace

// A zero-filled sector or a header gone wrong in the middle of a file hides
// sound records: refused, never cut; only the end of a file never closed
// may be an unfinished append.
TEST(ErrorStoreDamage, DamageInTheMiddleIsRefusedAndNothingSoundIsLost) {
    ScratchFolder scratch(L"dvErrStoreDamage");
    const std::string source = MakeDamageSource(scratch.Path(L"source.eis"));
    ASSERT_EQ((size_t)(kCollections + kDamageAttachments), RecordOffsets(source).size());
    for (const DamageRow& row : kDamageRows) {
        for (bool leftOpen : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (leftOpen ? ", left open" : ", closed"));
            const std::wstring path = scratch.Path(L"damaged.eis");
            ASSERT_TRUE(WriteBytes(path, Damage(source, row, leftOpen)));
            const int expected = leftOpen ? row.leftOpenAttachments : -1;
            if (expected < 0) {
                // The model must refuse what the store refuses.
                CreateDirectoryW(kOut.c_str(), nullptr);
                const std::string name = "damaged_" + std::to_string(&row - kDamageRows) + (leftOpen ? "_open" : "");
                const std::wstring base = kOut + std::wstring(name.begin(), name.end());
                ASSERT_TRUE(CopyFileW(path.c_str(), (base + L".eis").c_str(), FALSE));
                ASSERT_TRUE(WriteBytes(base + L".json", "{\"damaged\": true}\n"));
            }
            ExpectOpenOfDamage(path, row, leftOpen, false);
            ExpectOpenOfDamage(path, row, leftOpen, true);
            // A writable open mended an unfinished end; the file opens again
            // with the same records.
            ExpectOpenOfDamage(path, row, leftOpen, false);
        }
    }
}

// ------------------------------------------------------------ the instance's list of pairs

// Whether the file header or the store header fails its CRC.
bool HeaderTorn(const std::string& bytes) {
    if (bytes.size() < 72) return true;
    std::string file = bytes.substr(0, 32);
    DWORD stored = 0;
    memcpy(&stored, &file[24], 4);
    memset(&file[24], 0, 4);
    DWORD store = 0;
    memcpy(&store, bytes.data() + 68, 4);
    return Crc32(file.data(), 32) != stored || Crc32(bytes.data() + 32, 36) != store;
}

// The instance writes its string-pair list when it is submitted. Whatever
// file call of that fails or writes short, the answer tells what the file
// holds: a failure means the pairs are absent (a host that tries again
// must not store them twice), success that they are there once.
TEST(ErrorStoreFailedWrites, SubmitPendingAnswersWhatTheFileHolds) {
    ScratchFolder scratch(L"dvErrStorePairs");
    const std::wstring path = scratch.Path(L"pairs.eis");
    int failures = 0, points = 0, torn = 0;
    for (WriteKiller::Fault fault : {WriteKiller::Fail, WriteKiller::WriteShort}) {
        for (LONG nth = 1;; ++nth) {
            SCOPED_TRACE((fault == WriteKiller::Fail ? "fail " : "short ") + std::to_string(nth));
            DeleteFileW(path.c_str());
            {
                CErrorInstanceStore store;
                ASSERT_EQ(S_OK, OpenNew(store, path));
                CObjectPtr<CKeyValueCollectionImpl> properties(SampleProperties());
                ASSERT_EQ(S_OK, store.SetProperties(properties.Get()));
            }
            HRESULT hr = E_UNEXPECTED;
            LONG faults = 0;
            {
                CErrorInstanceImpl instance(nullptr);
                ASSERT_EQ(S_OK, instance.Open(path.c_str(), 1));
                ASSERT_EQ(S_OK, instance.AddStringPair(L"key", L"value"));
                ASSERT_TRUE(WriteKiller::Arm(fault, nth));
                hr = instance.SubmitPending();
                faults = WriteKiller::Faults();
                WriteKiller::Disarm();
            }
            ++points;
            CErrorInstanceStore store;
            const HRESULT opened = OpenExisting(store, path, false);
            if (opened != S_OK && fault == WriteKiller::WriteShort && HeaderTorn(ReadFileBytes(path))) {
                // The file and store headers are single copies: a torn one
                // is the format's known limit, not this mend's.
                ++torn;
                if (!faults) break;
                continue;
            }
            ASSERT_EQ(S_OK, opened) << "the instance is lost";
            IIndexValueCollection* list = nullptr;
            const HRESULT read = store.GetStringPairs(&list);
            if (FAILED(hr)) {
                ++failures;
                EXPECT_EQ(kNotFound, read) << "a failed submission stored the pairs";
            } else {
                ASSERT_EQ(S_OK, read);
                CObjectPtr<CIndexValueCollectionImpl> expected(PairList(L"key", L"value"));
                EXPECT_EQ(testing_support::SavedBytes(static_cast<IIndexValueCollection*>(expected.Get())),
                          testing_support::SavedBytes(list));
            }
            if (list) list->Release();
            if (!faults) break;
        }
    }
    printf("submission: %d failed or short file calls, %d reported, %d tore a header\n", points - 2, failures, torn);
}

// ------------------------------------------------------------ a census of failed and short writes

namespace {

bool WideCensus() { return getenv("BREVIK_WIDE") && *getenv("BREVIK_WIDE") == '1'; }

// What the store must hold: every change it answered S_OK for.
struct StoreModel {
    std::vector<std::pair<std::wstring, std::string>> attachments;
    std::string extra = Pattern(600, 24);
    int listPairs = 2;
};

void ExpectModel(CErrorInstanceStore& store, const StoreModel& model) {
    EXPECT_EQ(model.extra, ExtraBytes(store));
    CObjectPtr<CIndexValueCollectionImpl> list(ListOf(model.listPairs));
    EXPECT_TRUE(testing_support::SavedBytes(static_cast<IIndexValueCollection*>(list.Get())) == ListBytes(store))
        << "list of " << model.listPairs;
    // Attachments are listed in file order, which reused space changes.
    ASSERT_EQ((ULONGLONG)model.attachments.size(), AttachmentCount(store));
    for (const auto& attachment : model.attachments)
        EXPECT_TRUE(attachment.second == AttachmentData(store, attachment.first.c_str())) << Narrow(attachment.first);
}

// A seeded mix of changes (attachments of 1 byte to past 4,056 and to
// 150,000, extra and list rewrites that grow and shrink, compactions)
// with the nth file call failed or written short. Answers whether the
// fault came, and counts the torn headers (the format's known limit).
bool FaultedMix(WriteKiller::Fault fault, LONG nth, unsigned seed, int changes, const std::wstring& path, int& torn,
                int& refused, int& lost) {
    DeleteFileW(path.c_str());
    StoreModel model;
    CErrorInstanceStore store;
    EXPECT_EQ(S_OK, OpenNew(store, path));
    {
        CObjectPtr<CKeyValueCollectionImpl> properties(SampleProperties());
        CObjectPtr<CKeyValueCollectionImpl> extra(ExtraOf(model.extra));
        CObjectPtr<CIndexValueCollectionImpl> list(ListOf(model.listPairs));
        EXPECT_EQ(S_OK, store.SetProperties(properties.Get()));
        EXPECT_EQ(S_OK, store.SetExtraProperties(extra.Get()));
        EXPECT_EQ(S_OK, store.SetStringPairs(list.Get()));
    }
    unsigned x = seed * 2654435761u + 3;
    auto next = [&] { return (x = x * 1103515245u + 12345u) >> 8; };
    const int refusedBefore = refused;
    EXPECT_TRUE(WriteKiller::Arm(fault, nth));
    for (int i = 0; i < changes; ++i) {
        const unsigned kind = next() % 8;
        if (kind < 4) {
            const size_t size = kind == 0 ? 1 + next() % 100 : kind == 1 ? 4000 + next() % 200 : 1 + next() % 150000;
            const std::wstring name = L"a" + std::to_wstring(i);
            const std::string bytes = Pattern(size, 100 + i);
            if (Attach(store, name.c_str(), L"", bytes) == S_OK) model.attachments.push_back({name, bytes});
            else ++refused;
        } else if (kind < 6) {
            const std::string bytes = Pattern(1 + next() % 30000, 200 + i);
            CObjectPtr<CKeyValueCollectionImpl> extra(ExtraOf(bytes));
            if (store.SetExtraProperties(extra.Get()) == S_OK) model.extra = bytes;
            else ++refused;
        } else if (kind == 6) {
            const int pairs = 1 + (int)(next() % 60);
            CObjectPtr<CIndexValueCollectionImpl> list(ListOf(pairs));
            if (store.SetStringPairs(list.Get()) == S_OK) model.listPairs = pairs;
            else ++refused;
        } else if (store.Compact() != S_OK) {
            ++refused;
        }
    }
    const bool hit = WriteKiller::Faults() != 0;
    WriteKiller::Disarm();
    EXPECT_GE(1, refused - refusedBefore) << "the store stayed broken after one failed call";
    store.Close();
    for (bool writable : {false, true}) {
        SCOPED_TRACE(writable ? "writable" : "read-only");
        const HRESULT opened = OpenExisting(store, path, writable);
        if (opened != S_OK && fault == WriteKiller::WriteShort && HeaderTorn(ReadFileBytes(path))) {
            ++torn;
            return hit;
        }
        if (opened != S_OK) {
            // Counted, not stopped at: the census gives the whole count.
            ++lost;
            return hit;
        }
        ExpectModel(store, model);
        store.Close();
        if (!writable && nth % (WideCensus() ? 50 : 4) == 1) {
            // As the mix left it, for the model to list the same records:
            // never closed when the fault hit the close's header write.
            const std::string bytes = ReadFileBytes(path);
            ULONGLONG length = 0;
            if (bytes.size() >= 16) memcpy(&length, bytes.data() + 8, sizeof length);
            const std::string name = std::string("failed_") + (fault == WriteKiller::Fail ? "call_" : "short_") +
                                     std::to_string(seed) + "_" + std::to_string(nth);
            LeaveForModel(path, name.c_str(), "\"properties\", \"extra\", \"list\"", 0, false,
                          length != bytes.size());
        }
    }
    return hit;
}

}  // namespace

// Every file call of a seeded mix fails, then writes short, in turn: the
// store answers each change truthfully (what it answered S_OK for is
// there, what it refused is not), stays usable, and the file opens
// read-only and writable with exactly that. BREVIK_WIDE=1: more seeds,
// longer mixes.
TEST(ErrorStoreFailedWrites, EveryFailedOrShortCallOfAMixLeavesWhatWasAnsweredFor) {
    ScratchFolder scratch(L"dvErrStoreCensus");
    const std::wstring path = scratch.Path(L"census.eis");
    const int seeds = WideCensus() ? 8 : 1, changes = WideCensus() ? 24 : 8;
    for (WriteKiller::Fault fault : {WriteKiller::Fail, WriteKiller::WriteShort}) {
        int points = 0, torn = 0, refused = 0, lost = 0;
        for (int seed = 1; seed <= seeds; ++seed) {
            for (LONG nth = 1;; ++nth) {
                SCOPED_TRACE((fault == WriteKiller::Fail ? "fail " : "short ") + std::to_string(nth) + " seed " +
                             std::to_string(seed));
                const bool hit = FaultedMix(fault, nth, seed, changes, path, torn, refused, lost);
                if (::testing::Test::HasFailure()) return;
                if (!hit) break;
                ++points;
            }
        }
        printf("error store, %s: %d file calls hit, %d changes refused, %d torn headers, %d files lost\n",
               fault == WriteKiller::Fail ? "failed" : "written short", points, refused, torn, lost);
        EXPECT_EQ(0, lost) << "files that no longer open";
    }
}
