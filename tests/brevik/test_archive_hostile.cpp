// Hostile archives: items whose lengths or counts claim far more than the
// archive holds, loaded one after the other in this one process. Each must
// be refused where it stands, at once, and the process must never have
// touched much more memory than the few bytes it was given: the peak working
// set is the witness, since an allocation that the system zero-fills or that
// is filled before it fails shows there, and a later refusal cannot hide it.
#include <gtest/gtest.h>
#include <functional>
#include "dvArchive.h"
#include "dvFileArchive.h"
#include "dvIndexValueCollection.h"
#include "dvMemoryArchive.h"
#include "dvMemoryImpl.h"
#include "dvModule.h"
#include "scratch_folder.h"
#include "stream_support.h"
#include "value_collections.h"
#include "vector_archive.h"

namespace {

using dvLib::CArchive;
using dvLib::CMemory;
using dvLib::CMemoryArchive;
using testing_support::Hex;
using testing_support::HexBytes;

ULONGLONG PeakWorkingSet() {
    static dvLib::CPsapiModule psapi;
    if (!psapi.IsLoaded()) psapi.Load();
    PROCESS_MEMORY_COUNTERS counters = {sizeof counters};
    if (!psapi.GetProcessMemoryInfo ||
        !psapi.GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
        return 0;
    return counters.PeakWorkingSetSize;
}

double Milliseconds(const LARGE_INTEGER& from) {
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return 1000.0 * (double)(now.QuadPart - from.QuadPart) / (double)frequency.QuadPart;
}

// The item of levels nested arrays, each claiming count elements, of which
// only the first (the next level) is there; the innermost has none.
std::string NestedArrays(int levels, DWORD count) {
    std::string item = HexBytes("0B");
    const DWORD length = 6 * levels;
    item.append(reinterpret_cast<const char*>(&length), 4);
    for (int i = 0; i < levels; ++i) {
        item += HexBytes("0C20");
        item.append(reinterpret_cast<const char*>(&count), 4);
    }
    return item;
}

// Loads of one archive item through the library's memory kind, a file, and
// the object layer; each answers whether the load succeeded.
typedef std::function<bool(const std::string&)> Load;

template <class Read> Load FromMemory(Read read) {
    return [read](const std::string& bytes) {
        CMemoryArchive ar(CArchive::ModeLoad);
        ar.GetMemory().Set(CMemory::ModeNew, bytes.data(), bytes.size());
        const bool loaded = read(ar);
        ULONGLONG position = 1;
        EXPECT_TRUE(ar.GetPosition(&position));
        EXPECT_EQ(0u, position) << "a refused item leaves the archive at its start";
        return loaded;
    };
}

bool BlobFromFile(const std::string& bytes) {
    testing_support::ScratchFolder scratch(L"dvHostile");
    const std::wstring path = scratch.Path() + L"\\item.bin";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, bytes.data(), (DWORD)bytes.size(), &written, nullptr));
    CloseHandle(file);
    dvLib::CFileArchive ar(CArchive::ModeLoad);
    EXPECT_TRUE(ar.GetFile().Open(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    CMemory memory;
    return ar.Read(memory);
}

bool IntoCollection(const std::string& bytes) {
    testing_support::IndexList list;
    return testing_support::LoadBytes(list, bytes);
}

bool IntoMemoryObject(const std::string& bytes) {
    dvLib::CObjectPtr<dvLib::CMemoryImpl> memory(dvLib::CMemoryImpl::Create());
    return testing_support::LoadBytes(static_cast<dvLib::IMemory*>(memory.Get()), bytes);
}

TEST(ArchiveHostile, ClaimsBeyondTheBytesCostNoMoreThanTheBytes) {
    const Load blob = FromMemory([](CArchive& ar) {
        CMemory memory;
        return ar.Read(memory);
    });
    const Load ansi = FromMemory([](CArchive& ar) {
        CStringA text("kept");
        const bool read = ar.Read(text);
        EXPECT_STREQ("kept", text.GetString());
        return read;
    });
    const Load wide = FromMemory([](CArchive& ar) {
        CStringW text(L"kept");
        const bool read = ar.Read(text);
        EXPECT_STREQ(L"kept", text.GetString());
        return read;
    });
    const Load variant = FromMemory([](CArchive& ar) {
        VARIANT value;
        VariantInit(&value);
        const bool read = ar.Read(value);
        VariantClear(&value);
        return read;
    });
    struct Case {
        const char* what;
        ULONGLONG claimed;  // bytes the item asks to be allocated for it
        std::string bytes;
        Load load;
    } const cases[] = {
        {"blob", 524288000, HexBytes("09 0000401F 00112233"), blob},
        {"blob in a file", 524288000, HexBytes("09 0000401F 00112233"), BlobFromFile},
        {"ANSI string", 524288000, HexBytes("07 0000401F 616263"), ansi},
        {"wide string", 524288000, HexBytes("08 0000401F 61006200"), wide},
        {"VARIANT BSTR", 524288000, HexBytes("0B 0A000000 0800 0000401F 6100"), variant},
        {"VARIANT object", 524288000, HexBytes("0B 0A000000 0D00 0000401F 0000"), variant},
        {"VARIANT bytes", 524288000, HexBytes("0B 0A000000 1120 0000401F 0000"), variant},
        {"VARIANT array of 21,000,000", 21000000ULL * sizeof(VARIANT),
         HexBytes("0B 0E000000 0C20 406F4001 0000 0000 0000"), variant},
        {"8 nested arrays of 21,000,000", 8 * 21000000ULL * sizeof(VARIANT), NestedArrays(8, 21000000), variant},
        {"64 nested arrays of 21,000,000", 64 * 21000000ULL * sizeof(VARIANT), NestedArrays(64, 21000000),
         variant},
        {"64 nested arrays of 20,000", 64 * 20000ULL * sizeof(VARIANT), NestedArrays(64, 20000), variant},
        // A version, the collection's header, one binary cell.
        {"binary cell of an index collection", 524288000,
         std::string(reinterpret_cast<const char*>(
                         Hex("06010000000a010a00060100000003010000000300000000010f090000401f").data()),
                     31),
         IntoCollection},
        {"memory object", 524288000, HexBytes("06 01000000 09 0000401F 00112233"), IntoMemoryObject},
    };
    const ULONGLONG base = PeakWorkingSet();
    ASSERT_NE(0u, base);
    const ULONGLONG bound = 64ULL << 20;  // for inputs under 1 KiB
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.what << ": " << c.bytes.size() << " bytes claiming " << c.claimed);
        ASSERT_LT(c.bytes.size(), 1024u);
        LARGE_INTEGER start;
        QueryPerformanceCounter(&start);
        EXPECT_FALSE(c.load(c.bytes));
        EXPECT_LT(Milliseconds(start), 1000.0);
        const ULONGLONG peak = PeakWorkingSet();
        EXPECT_LT(peak - base, bound) << "peak working set grew by " << ((peak - base) >> 20) << " MB";
    }
}

// The same claims whose bytes are there load: the bound is on what is
// missing, not on what is large.
TEST(ArchiveHostile, LargeItemsWhoseBytesAreThereLoad) {
    const DWORD size = 3u << 20;
    std::string bytes = HexBytes("09");
    bytes.append(reinterpret_cast<const char*>(&size), 4);
    bytes.append(size, 'b');
    CMemoryArchive ar(CArchive::ModeLoad);
    ar.GetMemory().Set(CMemory::ModeNew, bytes.data(), bytes.size());
    CMemory memory;
    ASSERT_TRUE(ar.Read(memory));
    EXPECT_EQ(size, memory.GetSize());

    // 100,000 elements in 8 levels, 12,500 each: 2.4 MB of VARIANTs from
    // 200 KB of item, checked against the archive as it grows.
    VARIANT outer;
    VariantInit(&outer);
    SAFEARRAY* levels = SafeArrayCreateVector(VT_VARIANT, 0, 8);
    for (LONG i = 0; i < 8; ++i) {
        VARIANT inner;
        inner.vt = VT_ARRAY | VT_VARIANT;
        inner.parray = SafeArrayCreateVector(VT_VARIANT, 0, 12500);
        for (LONG j = 0; j < 12500; ++j) {
            VARIANT number;
            number.vt = VT_I2;
            number.iVal = (SHORT)j;
            SafeArrayPutElement(inner.parray, &j, &number);
        }
        SafeArrayPutElement(levels, &i, &inner);
        VariantClear(&inner);
    }
    outer.vt = VT_ARRAY | VT_VARIANT;
    outer.parray = levels;
    CMemoryArchive store(CArchive::ModeStore);
    ASSERT_TRUE(store.Write(outer));
    CMemoryArchive load(CArchive::ModeLoad);
    load.GetMemory().Set(CMemory::ModeNew, store.GetMemory().GetData(), store.GetByteCount());
    VARIANT back;
    VariantInit(&back);
    ASSERT_TRUE(load.Read(back));
    CMemoryArchive again(CArchive::ModeStore);
    ASSERT_TRUE(again.Write(back));
    EXPECT_EQ(store.GetByteCount(), again.GetByteCount());
    EXPECT_EQ(0, memcmp(store.GetMemory().GetData(), again.GetMemory().GetData(), (size_t)store.GetByteCount()));
    VariantClear(&back);
    VariantClear(&outer);
}

} // namespace
