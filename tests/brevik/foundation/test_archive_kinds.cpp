// The five archive kinds: one item sequence (a VARIANT and a sub-object
// window among its items) gives every kind the same bytes and reads back
// from each; positions reach the store's size and no further; the memory
// buffer handed out is exactly what was written; store windows take only
// their own room; stores cut short behind an archive's back fail instead of
// being read past; and what each kind leaves behind when destroyed.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include "lying_streams.h"
#include "by_ordinal.h"
#include "dvDummyArchive.h"
#include "dvFileArchive.h"
#include "dvMemoryArchive.h"
#include "dvStreamArchive.h"
#include "dvStreamImpl.h"
#include "dvTalStreamArchive.h"
#include "dvVariantArchive.h"
#include "scratch_folder.h"
#include "trace_witness.h"
#include "vector_archive.h"  // Hex

namespace {

using dvLib::CArchive;
using dvLib::CDummyArchive;
using dvLib::CFileArchive;
using dvLib::CMemory;
using dvLib::CMemoryArchive;
using dvLib::CStreamArchive;
using dvLib::CVariantArchive;
using dvLib::IByteStream;
using testing_support::ByOrdinal;
using testing_support::Hex;
using testing_support::ScratchFolder;

const GUID kGuid = {0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};

// The items every kind writes: plain items, a VARIANT, and a four-byte
// sub-object between them; and their bytes, computed with Python's struct
// and uuid.
bool WriteSequence(CArchive& ar) {
    VARIANT v;
    v.vt = VT_I4;
    v.lVal = 7;
    if (!(ar.Write(true) && ar.Write(-2L) && ar.Write("abc") && ar.Write(L"de") && ar.Write("\x01\x02\x03", 3) &&
          ar.Write(kGuid) && ar.Write(v)))
        return false;
    IByteStream* window = nullptr;
    if (!ar.WriteSubStream(4, &window)) return false;
    const bool written = window->Write("WXYZ", 4);
    window->Release();
    return written && ar.Write((DWORD)9);
}

const char kSequence[] =
    "0A01  06FEFFFFFF  07 04000000 61626300  08 06000000 640065000000  09 03000000 010203"
    "0F 33221100 5544 7766 8899AABBCCDDEEFF  0B 06000000 0300 07000000  09 04000000 5758595A  03 09000000";

void ReadSequence(CArchive& ar) {
    bool b = false;
    long l = 0;
    CStringA a;
    CStringW w;
    BYTE blob[3] = {};
    GUID g = {};
    VARIANT v;
    VariantInit(&v);
    ASSERT_TRUE(ar.Read(b) && ar.Read(l) && ar.Read(a) && ar.Read(w) && ar.Read(blob, 3) && ar.Read(g) && ar.Read(v));
    EXPECT_TRUE(b);
    EXPECT_EQ(-2, l);
    EXPECT_STREQ("abc", a.GetString());
    EXPECT_STREQ(L"de", w.GetString());
    EXPECT_EQ(0, memcmp("\x01\x02\x03", blob, 3));
    EXPECT_TRUE(IsEqualGUID(kGuid, g));
    EXPECT_EQ(VT_I4, v.vt);
    EXPECT_EQ(7, v.lVal);
    IByteStream* window = nullptr;
    ASSERT_TRUE(ar.ReadSubStream(&window));
    char got[5] = {};
    EXPECT_TRUE(window->Read(got, 4));
    EXPECT_STREQ("WXYZ", got);
    window->Release();
    DWORD d = 0;
    ASSERT_TRUE(ar.Read(d));
    EXPECT_EQ(9u, d);
}

std::vector<BYTE> Bytes(const void* data, size_t size) {
    const BYTE* p = static_cast<const BYTE*>(data);
    return std::vector<BYTE>(p, p + size);
}

// A stream over the process heap, as COM makes them.
IStream* NewStream(const std::vector<BYTE>& content) {
    IStream* stream = nullptr;
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) return nullptr;
    if (!content.empty()) stream->Write(content.data(), (ULONG)content.size(), nullptr);
    LARGE_INTEGER zero = {};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    return stream;
}

std::vector<BYTE> StreamBytes(IStream* stream) {
    STATSTG stat = {};
    stream->Stat(&stat, STATFLAG_NONAME);
    std::vector<BYTE> bytes((size_t)stat.cbSize.QuadPart);
    LARGE_INTEGER zero = {};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    if (!bytes.empty()) stream->Read(bytes.data(), (ULONG)bytes.size(), nullptr);
    return bytes;
}

ULONGLONG StreamPosition(IStream* stream) {
    LARGE_INTEGER zero = {};
    ULARGE_INTEGER at = {};
    stream->Seek(zero, STREAM_SEEK_CUR, &at);
    return at.QuadPart;
}

// One kind under test: an archive over given content, and what it holds.
struct Kind {
    virtual ~Kind() {}
    virtual const char* Name() = 0;
    virtual std::unique_ptr<CArchive> Open(LONG mode, const std::vector<BYTE>& content) = 0;
    virtual std::vector<BYTE> Content(CArchive& ar) = 0;
};

struct MemoryKind : Kind {
    const char* Name() override { return "memory"; }
    std::unique_ptr<CArchive> Open(LONG mode, const std::vector<BYTE>& content) override {
        auto* ar = new CMemoryArchive(mode);
        if (!content.empty()) ar->GetMemory().Set(CMemory::ModeNew, content.data(), content.size());
        return std::unique_ptr<CArchive>(ar);
    }
    std::vector<BYTE> Content(CArchive& ar) override {
        CMemory& m = static_cast<CMemoryArchive&>(ar).GetMemory();
        return Bytes(m.GetData(), (size_t)m.GetSize());
    }
};

struct FileKind : Kind {
    ScratchFolder folder{L"brevik-archive-kinds"};
    int files = 0;
    const char* Name() override { return "file"; }
    std::unique_ptr<CArchive> Open(LONG mode, const std::vector<BYTE>& content) override {
        const std::wstring path = folder.Path(L"items" + std::to_wstring(++files) + L".bin");
        auto* ar = new CFileArchive(mode);
        EXPECT_TRUE(ar->GetFile().Open(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, CREATE_ALWAYS, 0, nullptr));
        if (!content.empty()) ar->GetFile().Write(content.data(), (DWORD)content.size());
        return std::unique_ptr<CArchive>(ar);
    }
    std::vector<BYTE> Content(CArchive& ar) override {
        CFileArchive& file = static_cast<CFileArchive&>(ar);
        std::vector<BYTE> bytes((size_t)file.GetFile().GetSize());
        if (!bytes.empty()) file.GetFile().ReadAt(0, bytes.data(), (DWORD)bytes.size());
        return bytes;
    }
};

struct StreamKind : Kind {
    IStream* stream = nullptr;
    ~StreamKind() override {
        if (stream) stream->Release();
    }
    const char* Name() override { return "stream"; }
    std::unique_ptr<CArchive> Open(LONG mode, const std::vector<BYTE>& content) override {
        if (stream) stream->Release();
        stream = NewStream(content);
        auto* ar = new CStreamArchive(mode);
        EXPECT_TRUE(ar->Attach(stream));
        return std::unique_ptr<CArchive>(ar);
    }
    std::vector<BYTE> Content(CArchive&) override { return StreamBytes(stream); }
};

struct VariantKind : Kind {
    const char* Name() override { return "VARIANT"; }
    std::unique_ptr<CArchive> Open(LONG mode, const std::vector<BYTE>& content) override {
        auto* ar = new CVariantArchive(mode);
        if (!content.empty()) ar->GetVariant().SetBytes(content.data(), (ULONG)content.size());
        return std::unique_ptr<CArchive>(ar);
    }
    std::vector<BYTE> Content(CArchive& ar) override {
        dvLib::CVariantByteArray& array = static_cast<CVariantArchive&>(ar).GetVariant();
        std::vector<BYTE> bytes(array.IsValid() ? array.GetCount() : 0);
        if (!bytes.empty()) array.GetBytes(bytes.data(), (ULONG)bytes.size());
        return bytes;
    }
};

using testing_support::VectorStream;

TEST(ArchiveKinds, EveryKindWritesTheSameBytesAndReadsThemBack) {
    const std::vector<BYTE> want = Hex(kSequence);
    ASSERT_EQ(77u, want.size());

    CDummyArchive dummy(CArchive::ModeStore);
    ASSERT_TRUE(WriteSequence(dummy));
    EXPECT_EQ(want.size(), dummy.GetByteCount());

    MemoryKind memory;
    FileKind file;
    StreamKind stream;
    VariantKind variant;
    for (Kind* kind : std::initializer_list<Kind*>{&memory, &file, &stream, &variant}) {
        SCOPED_TRACE(kind->Name());
        std::unique_ptr<CArchive> store = kind->Open(CArchive::ModeStore, {});
        ASSERT_TRUE(WriteSequence(*store));
        EXPECT_EQ(want.size(), store->GetByteCount());
        EXPECT_EQ(want, kind->Content(*store));
        store.reset();

        std::unique_ptr<CArchive> load = kind->Open(CArchive::ModeLoad, want);
        ReadSequence(*load);
        EXPECT_EQ(want.size(), load->GetByteCount());
        // Positions reach the store's size and no further.
        ULONGLONG at = 0;
        EXPECT_TRUE(load->GetPosition(&at));
        EXPECT_EQ(want.size(), at);
        EXPECT_TRUE(load->SetPosition(want.size()));
        EXPECT_FALSE(load->SetPosition(want.size() + 1));
        // Nor does a window reach past it.
        IByteStream* window = nullptr;
        EXPECT_FALSE(load->CreateSubStream(1, false, &window));
        EXPECT_TRUE(load->SetPosition(3));
        EXPECT_TRUE(load->Reset());
        ReadSequence(*load);
    }
}

TEST(ArchiveKinds, MemoryBufferIsExactlyWhatWasWritten) {
    CMemoryArchive five(CArchive::ModeStore);
    ASSERT_TRUE(five.Write(true) && five.Write((short)1));
    EXPECT_EQ(5u, five.GetByteCount());
    EXPECT_EQ(5u, five.GetMemory().GetSize());
    EXPECT_EQ(Hex("0A01 0D0100"), Bytes(five.GetMemory().GetData(), 5));

    // Many items: the buffer grows ahead of them, and what is handed out is
    // cut to the items, which read back whole.
    CMemoryArchive store(CArchive::ModeStore);
    for (long i = 0; i < 20000; ++i) ASSERT_TRUE(store.Write(i) && store.Write("text"));
    const ULONGLONG size = store.GetByteCount();
    ASSERT_EQ(20000u * 15, size);
    EXPECT_EQ(size, store.GetMemory().GetSize());
    // Writing on after that, and again exact.
    ASSERT_TRUE(store.SeekToEnd());
    ASSERT_TRUE(store.Write(true));
    EXPECT_EQ(size + 2, store.GetMemory().GetSize());

    CMemoryArchive load(CArchive::ModeLoad);
    ASSERT_TRUE(load.GetMemory().Copy(store.GetMemory()));
    for (long i = 0; i < 20000; ++i) {
        long l = -1;
        CStringA text;
        ASSERT_TRUE(load.Read(l) && load.Read(text));
        ASSERT_EQ(i, l);
    }

    // A caller who refills the buffer sets its size.
    CMemory& buffer = store.GetMemory();
    ASSERT_TRUE(buffer.Set(CMemory::ModeNew, "\x0A\x01\x00", 3));
    EXPECT_TRUE(store.SeekToEnd());
    ULONGLONG at = 0;
    store.GetPosition(&at);
    EXPECT_EQ(3u, at);
    EXPECT_FALSE(store.SetPosition(4));
    EXPECT_TRUE(store.SeekToBegin());
    ASSERT_TRUE(store.Write(false));
    EXPECT_EQ(Hex("0A00 00"), Bytes(store.GetMemory().GetData(), 3));
}

TEST(ArchiveKinds, StoreWindowsTakeOnlyTheirOwnRoom) {
    // A 16-byte window in an empty memory archive: 16 bytes, passed at once.
    CMemoryArchive empty(CArchive::ModeStore);
    IByteStream* window = nullptr;
    ASSERT_TRUE(empty.CreateSubStream(16, true, &window));
    ULONGLONG at = 0;
    empty.GetPosition(&at);
    EXPECT_EQ(16u, at);
    EXPECT_TRUE(window->Write("0123456789abcdef", 16));
    window->Release();
    EXPECT_EQ(16u, empty.GetMemory().GetSize());

    // A thousand windows of 16 bytes take 21 bytes each, headers included.
    CMemoryArchive memory(CArchive::ModeStore);
    CVariantArchive variant(CArchive::ModeStore);
    for (CArchive* ar : std::initializer_list<CArchive*>{&memory, &variant}) {
        for (int i = 0; i < 1000; ++i) {
            ASSERT_TRUE(ar->WriteSubStream(16, &window));
            window->Release();
        }
        EXPECT_EQ(21000u, ar->GetByteCount());
    }
    EXPECT_EQ(21000u, memory.GetMemory().GetSize());
    EXPECT_EQ(21000u, variant.GetVariant().GetCount());

    // A stream or a file grows to the window's end, even when the window
    // starts before the old end.
    IStream* stream = NewStream({});
    {
        CStreamArchive ar(CArchive::ModeStore);
        ASSERT_TRUE(ar.Attach(stream));
        ASSERT_TRUE(ar.WriteSubStream(4, &window));
        EXPECT_TRUE(window->Write("abcd", 4));
        window->Release();
        EXPECT_EQ(Hex("09 04000000 61626364"), StreamBytes(stream));
        ASSERT_TRUE(ar.SetPosition(7));
        ASSERT_TRUE(ar.CreateSubStream(4, true, &window));
        window->Release();
        EXPECT_EQ(11u, StreamBytes(stream).size());
    }
    stream->Release();

    ScratchFolder folder(L"brevik-archive-window");
    CFileArchive file(CArchive::ModeStore);
    ASSERT_TRUE(file.GetFile().Open(folder.Path(L"w.bin").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(file.WriteSubStream(4, &window));
    window->Release();
    EXPECT_EQ(9u, file.GetFile().GetSize());
    ASSERT_TRUE(file.SetPosition(7));
    ASSERT_TRUE(file.CreateSubStream(4, true, &window));
    window->Release();
    EXPECT_EQ(11u, file.GetFile().GetSize());

}

TEST(ArchiveKinds, StoresCutShortFailInsteadOfBeingReadPast) {
    // Items of 5 bytes each, then a sub-object of 8.
    const std::vector<BYTE> bytes = Hex("06 01000000 06 02000000 09 08000000 3132333435363738 06 03000000");
    long l = 0;
    IByteStream* window = nullptr;
    char got[8];

    // Memory: the caller cuts the buffer through GetMemory.
    CMemoryArchive memory(CArchive::ModeLoad);
    memory.GetMemory().Set(CMemory::ModeNew, bytes.data(), bytes.size());
    ASSERT_TRUE(memory.Read(l) && memory.Read(l));
    ASSERT_TRUE(memory.ReadSubStream(&window));
    memory.GetMemory().Reallocate(14);
    EXPECT_FALSE(window->Read(got, 8));
    memory.GetMemory().Reallocate(8);
    EXPECT_FALSE(memory.Read(l));
    EXPECT_FALSE(memory.SetPosition(12));
    ULONGLONG at = 0;
    memory.GetPosition(&at);
    EXPECT_EQ(23u, at);
    window->Release();

    // VARIANT: the caller puts a shorter array in.
    CVariantArchive variant(CArchive::ModeLoad);
    variant.GetVariant().SetBytes(bytes.data(), (ULONG)bytes.size());
    ASSERT_TRUE(variant.Read(l) && variant.Read(l));
    ASSERT_TRUE(variant.ReadSubStream(&window));
    variant.GetVariant().SetBytes(bytes.data(), 14);
    EXPECT_FALSE(window->Read(got, 8));
    variant.GetVariant().SetBytes(bytes.data(), 8);
    EXPECT_FALSE(variant.Read(l));
    window->Release();

    // Stream: cut behind the archive, a transfer comes back short and must
    // not count as done.
    VectorStream stream;
    stream.bytes = bytes;
    {
        CStreamArchive ar(CArchive::ModeLoad);
        ASSERT_TRUE(ar.Attach(&stream));
        ASSERT_TRUE(ar.Read(l) && ar.Read(l));
        ASSERT_TRUE(ar.ReadSubStream(&window));
        EXPECT_EQ(3u, stream.References());
        stream.bytes.resize(19);
        EXPECT_FALSE(window->Read(got, 8));
        ULONGLONG position = 1;
        window->GetPosition(&position);
        EXPECT_EQ(0u, position);
        EXPECT_TRUE(window->Read(got, 4));
        window->Release();
        stream.bytes.resize(25);
        EXPECT_FALSE(ar.Read(l));
    }
    EXPECT_EQ(1u, stream.References());
}

TEST(ArchiveKinds, FileArchiveLeavesThePointerBehindTheFurthestByte) {
    ScratchFolder folder(L"brevik-archive-file");
    HANDLE shared = nullptr;
    {
        CFileArchive ar(CArchive::ModeStore);
        ASSERT_TRUE(ar.GetFile().Open(folder.Path(L"f.bin").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      CREATE_ALWAYS, 0, nullptr));
        for (long i = 0; i < 20; ++i) ASSERT_TRUE(ar.Write(i));
        ASSERT_TRUE(ar.SetPosition(10));
        // A duplicate shares the file pointer and outlives the archive's handle.
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), ar.GetFile().GetHandle(), GetCurrentProcess(), &shared, 0,
                                    FALSE, DUPLICATE_SAME_ACCESS));
        EXPECT_FALSE(ar.SetPosition(101));
    }
    LARGE_INTEGER zero = {}, at = {};
    ASSERT_TRUE(SetFilePointerEx(shared, zero, &at, FILE_CURRENT));
    EXPECT_EQ(100, at.QuadPart);
    CloseHandle(shared);

    // Without an open file every transfer fails.
    CFileArchive closed(CArchive::ModeStore);
    EXPECT_FALSE(closed.Write(1L));
    IByteStream* window = nullptr;
    EXPECT_FALSE(closed.WriteSubStream(4, &window));
}

// A file archive reads small items from a block it read ahead. A caller's
// move (a seek, Reset) reads afresh: the file the archive reads may since
// have been opened anew through GetFile, or written by another archive.
TEST(ArchiveKinds, FileArchiveReadsAfreshAfterTheCallerMoves) {
    ScratchFolder folder(L"brevik-archive-fresh");
    const auto open = [&](CFileArchive& ar, const wchar_t* name, DWORD disposition) {
        return ar.GetFile().Open(folder.Path(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition, 0, nullptr) != FALSE;
    };
    for (long base : {0L, 100L}) {
        CFileArchive writer(CArchive::ModeStore);
        ASSERT_TRUE(open(writer, base ? L"b.bin" : L"a.bin", CREATE_ALWAYS));
        for (long i = 0; i < 10; ++i) ASSERT_TRUE(writer.Write(base + i));
    }
    long value = -1;
    {
        SCOPED_TRACE("opened anew, then Reset");
        CFileArchive reader(CArchive::ModeLoad);
        ASSERT_TRUE(open(reader, L"a.bin", OPEN_EXISTING));
        ASSERT_TRUE(reader.Read(value));
        EXPECT_EQ(0, value);
        ASSERT_TRUE(reader.GetFile().Close());
        ASSERT_TRUE(open(reader, L"b.bin", OPEN_EXISTING));
        ASSERT_TRUE(reader.Reset());
        ASSERT_TRUE(reader.Read(value));
        EXPECT_EQ(100, value);
        ASSERT_TRUE(reader.Read(value));
        EXPECT_EQ(101, value);
    }
    {
        SCOPED_TRACE("rewritten by another archive, then a seek");
        CFileArchive reader(CArchive::ModeLoad);
        ASSERT_TRUE(open(reader, L"a.bin", OPEN_EXISTING));
        ASSERT_TRUE(reader.Read(value));
        EXPECT_EQ(0, value);
        CFileArchive writer(CArchive::ModeStore);
        ASSERT_TRUE(open(writer, L"a.bin", OPEN_EXISTING));
        for (long i = 0; i < 10; ++i) ASSERT_TRUE(writer.Write(1000 + i));
        ASSERT_TRUE(reader.SetPosition(5));
        ASSERT_TRUE(reader.Read(value));
        EXPECT_EQ(1001, value);
        ASSERT_TRUE(reader.SetPosition(0));
        ASSERT_TRUE(reader.Read(value));
        EXPECT_EQ(1000, value);
    }
}

TEST(ArchiveKinds, StreamArchiveStartsWhereTheStreamStands) {
    IStream* stream = NewStream(std::vector<BYTE>(40, 0xEE));
    LARGE_INTEGER forty;
    forty.QuadPart = 40;
    stream->Seek(forty, STREAM_SEEK_SET, nullptr);
    {
        CStreamArchive ar(CArchive::ModeStore);
        ASSERT_TRUE(ar.Attach(stream));
        const ULONG held = stream->AddRef() - 1;
        stream->Release();
        ASSERT_TRUE(ar.Attach(stream));  // the same stream: no second reference
        EXPECT_EQ(held, stream->AddRef() - 1);
        stream->Release();

        ASSERT_TRUE(ar.Write(1L) && ar.Write(2L));
        std::vector<BYTE> bytes = StreamBytes(stream);
        ASSERT_EQ(50u, bytes.size());
        EXPECT_EQ(Hex("06 01000000 06 02000000"), std::vector<BYTE>(bytes.begin() + 40, bytes.end()));
        ASSERT_TRUE(ar.Reset());
        ULONGLONG at = 0;
        ASSERT_TRUE(ar.GetPosition(&at));
        EXPECT_EQ(40u, at);
        EXPECT_EQ(0u, ar.GetByteCount());
        ASSERT_TRUE(ar.Write(3L));
    }
    // Left behind the furthest byte, not where the archive last wrote.
    EXPECT_EQ(50u, StreamPosition(stream));
    EXPECT_EQ(0x03, StreamBytes(stream)[41]);

    // Without a stream every raw operation fails.
    CStreamArchive none(CArchive::ModeStore);
    EXPECT_FALSE(none.Attach(nullptr));
    ULONGLONG at = 0;
    BYTE b = 0;
    IByteStream* window = nullptr;
    EXPECT_FALSE(none.GetPosition(&at));
    EXPECT_FALSE(none.SetPosition(0));
    EXPECT_FALSE(none.ReadBytes(&b, 1));
    EXPECT_FALSE(none.WriteBytes(&b, 1));
    EXPECT_FALSE(none.CreateSubStream(1, true, &window));

    // Once released, the stream is neither used nor repositioned.
    {
        CStreamArchive ar(CArchive::ModeStore);
        ASSERT_TRUE(ar.Attach(stream));
        ByOrdinal<void (*)(CStreamArchive*)>(3263)(&ar);
        EXPECT_FALSE(ar.Write(1L));
        stream->Seek(forty, STREAM_SEEK_SET, nullptr);
    }
    EXPECT_EQ(40u, StreamPosition(stream));
    EXPECT_EQ(0u, stream->Release());
}

TEST(ArchiveKinds, DummyMeasuresWithoutStoring) {
    CDummyArchive store(CArchive::ModeStore);
    IByteStream* window = nullptr;
    ASSERT_TRUE(store.Write(L"measured"));
    ASSERT_TRUE(store.WriteSubStream(100, &window));
    std::vector<BYTE> big(100);
    EXPECT_TRUE(window->Write(big.data(), 100));
    EXPECT_TRUE(window->Read(big.data(), 0));
    EXPECT_FALSE(window->Write(big.data(), 1));  // a window keeps its size even here
    window->Release();
    EXPECT_EQ(23u + 105u, store.GetByteCount());
    ULONGLONG at = 7;
    EXPECT_TRUE(store.SetPosition(12345));
    EXPECT_TRUE(store.GetPosition(&at));
    EXPECT_EQ(0u, at);

    // Loading, every item sees tag 0.
    CDummyArchive load(CArchive::ModeLoad);
    long l = 5;
    VARIANT v;
    VariantInit(&v);
    EXPECT_FALSE(load.Read(l));
    EXPECT_EQ(5, l);
    EXPECT_FALSE(load.Read(v));
    EXPECT_FALSE(load.ReadSubStream(&window));
    EXPECT_EQ(0u, load.GetByteCount());
}

TEST(ArchiveKinds, VariantArrayGrowsExactlyAndOnlyGrows) {
    CVariantArchive ar(CArchive::ModeStore);
    EXPECT_FALSE(ar.Resize(4));  // nothing to grow yet
    ASSERT_TRUE(ar.Write(true) && ar.Write((short)1));
    EXPECT_EQ(5u, ar.GetVariant().GetCount());
    EXPECT_FALSE(ar.Resize(4));
    EXPECT_TRUE(ar.Resize(5));
    ASSERT_TRUE(ar.Resize(8));
    BYTE bytes[8] = {};
    ASSERT_TRUE(ar.GetVariant().GetBytes(bytes, 8));
    EXPECT_EQ(Hex("0A01 0D0100 000000"), Bytes(bytes, 8));
    EXPECT_TRUE(ar.SeekToEnd());
    ULONGLONG at = 0;
    ar.GetPosition(&at);
    EXPECT_EQ(8u, at);
    // The array's count is 32-bit.
    EXPECT_FALSE(ar.EnsureRoom(0xFFFFFFFFULL));
    EXPECT_EQ(8u, ar.GetVariant().GetCount());

    // The saver takes the array as a VARIANT.
    VARIANT taken;
    VariantInit(&taken);
    ASSERT_TRUE(ar.GetVariant().Detach(&taken));
    EXPECT_EQ(VT_ARRAY | VT_UI1, taken.vt);
    VariantClear(&taken);
}

// Counts the COM task allocations (SAFEARRAYs among them) of this process
// while it is registered.
class CountingSpy : public IMallocSpy {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (iid == IID_IUnknown || iid == IID_IMallocSpy) {
            *out = this;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    SIZE_T STDMETHODCALLTYPE PreAlloc(SIZE_T request) override {
        ++allocations;
        bytes += request;
        return request;
    }
    void* STDMETHODCALLTYPE PostAlloc(void* actual) override { return actual; }
    void* STDMETHODCALLTYPE PreFree(void* request, BOOL) override { return request; }
    void STDMETHODCALLTYPE PostFree(BOOL) override {}
    SIZE_T STDMETHODCALLTYPE PreRealloc(void* request, SIZE_T size, void** actual, BOOL) override {
        ++allocations;
        bytes += size;
        *actual = request;
        return size;
    }
    void* STDMETHODCALLTYPE PostRealloc(void* actual, BOOL) override { return actual; }
    void* STDMETHODCALLTYPE PreGetSize(void* request, BOOL) override { return request; }
    SIZE_T STDMETHODCALLTYPE PostGetSize(SIZE_T actual, BOOL) override { return actual; }
    void* STDMETHODCALLTYPE PreDidAlloc(void* request, BOOL) override { return request; }
    int STDMETHODCALLTYPE PostDidAlloc(void*, BOOL, int actual) override { return actual; }
    void STDMETHODCALLTYPE PreHeapMinimize() override {}
    void STDMETHODCALLTYPE PostHeapMinimize() override {}

    ULONGLONG allocations = 0;
    ULONGLONG bytes = 0;
};

// A save of many small items into the VARIANT archive allocates its array a
// few times, not once per write, and what it allocates in all stays within
// a small multiple of what it holds; the array handed out is exact.
TEST(ArchiveKinds, VariantArchiveGrowsAheadOfASave) {
    const long items = 20000;
    CountingSpy spy;
    ASSERT_EQ(S_OK, CoRegisterMallocSpy(&spy));
    ULONGLONG written = 0;
    {
        CVariantArchive ar(CArchive::ModeStore);
        bool ok = true;
        for (long i = 0; i < items && ok; ++i) ok = ar.Write(i) && ar.Write("text");
        written = ar.GetByteCount();
        EXPECT_TRUE(ok);
        EXPECT_EQ(written, ar.GetVariant().GetCount());
    }
    ASSERT_EQ(S_OK, CoRevokeMallocSpy());
    ASSERT_EQ(items * 15u, written);
    EXPECT_GT(spy.allocations, 0u) << "the spy sees the arrays made";
    EXPECT_LT(spy.allocations, 64u);
    EXPECT_LT(spy.bytes, 5 * written);

    // Read back whole.
    CVariantArchive store(CArchive::ModeStore);
    for (long i = 0; i < items; ++i) ASSERT_TRUE(store.Write(i) && store.Write("text"));
    CVariantArchive load(CArchive::ModeLoad);
    ASSERT_TRUE(load.GetVariant().Copy(store.GetVariant()));
    for (long i = 0; i < items; ++i) {
        long l = -1;
        CStringA text;
        ASSERT_TRUE(load.Read(l) && load.Read(text));
        ASSERT_EQ(i, l);
        ASSERT_STREQ("text", text.GetString());
    }
    long beyond = 0;
    EXPECT_FALSE(load.Read(beyond));
}

TEST(ArchiveKinds, OperationsReachedByOrdinal) {
    CMemoryArchive memory(CArchive::ModeStore);
    ASSERT_TRUE(ByOrdinal<bool (*)(CMemoryArchive*, ULONGLONG)>(2550)(&memory, 3));  // EnsureRoom
    EXPECT_EQ(3u, ByOrdinal<CMemory& (*)(CMemoryArchive*)>(2546)(&memory).GetSize());  // GetMemory

    CVariantArchive variant(CArchive::ModeStore);
    ASSERT_TRUE(ByOrdinal<bool (*)(CVariantArchive*, ULONGLONG)>(3643)(&variant, 3));  // EnsureRoom
    EXPECT_EQ(3u, variant.GetVariant().GetCount());

    CDummyArchive dummy(CArchive::ModeStore);
    IByteStream* window = nullptr;
    ASSERT_TRUE((ByOrdinal<bool (*)(CDummyArchive*, DWORD, bool, IByteStream**)>(2035)(&dummy, 4, true, &window)));
    window->Release();

    CFileArchive file(CArchive::ModeLoad);
    EXPECT_EQ(&file.GetFile(), &ByOrdinal<dvLib::CFile& (*)(CFileArchive*)>(2250)(&file));

    VectorStream stream;
    CStreamArchive ar(CArchive::ModeStore);
    ASSERT_TRUE(ByOrdinal<bool (*)(CStreamArchive*, IStream*)>(3273)(&ar, &stream));
    EXPECT_EQ(2u, stream.References());
}

// A window is a reference-counted stream that any caller may keep. Kept past
// its archive, a window over the archive's own store (memory, VARIANT,
// file) fails every call instead of reaching freed memory or a closed file;
// a window over a caller's stream holds the stream and goes on working.
TEST(ArchiveKinds, WindowsKeptPastTheirArchive) {
    MemoryKind memory;
    FileKind file;
    StreamKind stream;
    VariantKind variant;
    struct Case {
        Kind* kind;
        bool detached;
    } const cases[] = {{&memory, true}, {&variant, true}, {&file, true}, {&stream, false}};
    std::vector<BYTE> saved = Hex("06 01000000 09 00100000");
    saved.resize(saved.size() + 4096, 0x5A);
    for (const Case& c : cases) {
        for (LONG mode : {CArchive::ModeStore, CArchive::ModeLoad}) {
            SCOPED_TRACE(testing::Message() << c.kind->Name() << (mode == CArchive::ModeStore ? " store" : " load"));
            std::unique_ptr<CArchive> ar = c.kind->Open(mode, mode == CArchive::ModeLoad ? saved : std::vector<BYTE>());
            IByteStream* window = nullptr;
            long one = 1;
            if (mode == CArchive::ModeStore) {
                ASSERT_TRUE(ar->Write(one));
                ASSERT_TRUE(ar->WriteSubStream(4096, &window));
                ASSERT_TRUE(window->Write(std::vector<BYTE>(4096, 0x5A).data(), 4096));
                ASSERT_TRUE(window->SetPosition(0));
            } else {
                ASSERT_TRUE(ar->Read(one));
                ASSERT_TRUE(ar->ReadSubStream(&window));
            }
            ar.reset();
            // The heap churned, so that freed blocks hold other bytes.
            for (int i = 0; i < 64; ++i) {
                std::unique_ptr<BYTE[]> block(new BYTE[4096 + i]);
                memset(block.get(), 0xC3, 4096 + i);
            }
            ULONGLONG value = 0;
            std::vector<BYTE> got(4096);
            const bool size = window->GetSize(&value);
            const bool position = window->GetPosition(&value);
            const bool moved = window->SetPosition(0);
            const bool read = window->Read(got.data(), 4096);
            const bool wrote = window->SetPosition(0) && window->Write(got.data(), 16);
            if (c.detached) {
                EXPECT_FALSE(size || position || moved || read || wrote)
                    << size << position << moved << read << wrote;
                EXPECT_FALSE(window->SetSize(10));
            } else {
                EXPECT_TRUE(size && position && moved && read && wrote);
                EXPECT_EQ(std::vector<BYTE>(4096, 0x5A), got);
            }
            EXPECT_EQ(0, window->Release());
        }
    }

    // Many archives alive at once, each with a window kept: each archive
    // that goes detaches only its own, so their going costs in proportion
    // to their number (20,000 of them took seconds while each looked
    // through every window in the process).
    {
        const int kArchives = 20000;
        std::vector<IByteStream*> kept;
        LARGE_INTEGER start, end, frequency;
        {
            std::vector<std::unique_ptr<CMemoryArchive>> archives;
            for (int i = 0; i < kArchives; ++i) {
                archives.emplace_back(new CMemoryArchive(CArchive::ModeStore));
                IByteStream* window = nullptr;
                ASSERT_TRUE(archives.back()->WriteSubStream(8, &window));
                kept.push_back(window);
            }
            QueryPerformanceCounter(&start);
            archives.clear();
            QueryPerformanceCounter(&end);
        }
        QueryPerformanceFrequency(&frequency);
        EXPECT_LT((double)(end.QuadPart - start.QuadPart) / (double)frequency.QuadPart, 2.0);
        ULONGLONG size = 0;
        for (IByteStream* window : kept) {
            EXPECT_FALSE(window->GetSize(&size));
            EXPECT_EQ(0, window->Release());
        }
    }

    // The object layer's archive over a stream: the window holds the stream.
    dvLib::CObjectPtr<dvLib::CMemoryStreamImpl> bytes(dvLib::CMemoryStreamImpl::Create());
    IByteStream* window = nullptr;
    {
        dvLib::CTalStreamArchive ar(CArchive::ModeStore);
        ASSERT_TRUE(ar.Attach(bytes.Get()));
        ASSERT_TRUE(ar.WriteSubStream(4096, &window));
    }
    bytes.Release();
    const std::vector<BYTE> data(4096, 0x77);
    std::vector<BYTE> got(4096);
    EXPECT_TRUE(window->Write(data.data(), 4096));
    EXPECT_TRUE(window->SetPosition(0));
    EXPECT_TRUE(window->Read(got.data(), 4096));
    EXPECT_EQ(data, got);
    EXPECT_EQ(0, window->Release());
}

} // namespace
