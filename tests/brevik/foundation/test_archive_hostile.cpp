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
#include "dvStreamArchive.h"
#include "dvTalStreamArchive.h"
#include "dvVariantArchive.h"
#include "dvModule.h"
#include "lying_streams.h"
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

// The peak never falls during the life of the process, so callers take one reading as a base and
// judge later growth against it. The answer is 0 when the function can't be found or the query
// fails, and a caller that relies on the bound has to rule out a base of 0 first. The module
// object is static, so it is loaded once and serves later calls.
ULONGLONG PeakWorkingSet() {
    static dvLib::CPsapiModule psapi;
    if (!psapi.IsLoaded()) psapi.Load();
    PROCESS_MEMORY_COUNTERS counters = {sizeof counters};
    if (!psapi.GetProcessMemoryInfo ||
        !psapi.GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
        return 0;
    return counters.PeakWorkingSetSize;
}

// Takes an earlier QueryPerformanceCounter reading and returns the time since then. Multiplying by
// 1000.0 first keeps the arithmetic in floating point, so times under a millisecond are not cut to
// 0.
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
    // A level takes 6 bytes: the type VT_ARRAY | VT_VARIANT (0x200C, stored as 0C 20) and a 4-byte
    // count. Eight levels give a length of 48 and an item of 53 bytes, 64 levels give 384 and 389.
    // This outer length is true; the lie is in the counts alone.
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

// Turns a read on an open archive into a Load on raw bytes. The lambda captures read by value
// because it is stored in a std::function and runs after FromMemory has returned. A new archive is
// built for each call, so one refused item can't affect the next.
template <class Read> Load FromMemory(Read read) {
    return [read](const std::string& bytes) {
        CMemoryArchive ar(CArchive::ModeLoad);
        ar.GetMemory().Set(CMemory::ModeNew, bytes.data(), bytes.size());
        const bool loaded = read(ar);
        // Starts at 1 so that a GetPosition that writes nothing can't pass for the expected 0.
        ULONGLONG position = 1;
        EXPECT_TRUE(ar.GetPosition(&position));
        EXPECT_EQ(0u, position) << "a refused item leaves the archive at its start";
        return loaded;
    };
}

// Writes the bytes to a real file and reads them back through a file archive. The scratch folder
// is declared first, so it is destroyed last, after the archive that has the file open.
bool BlobFromFile(const std::string& bytes) {
    testing_support::ScratchFolder scratch(L"dvHostile");
    const std::wstring path = scratch.Path() + L"\\item.bin";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, bytes.data(), (DWORD)bytes.size(), &written, nullptr));
    // The file was created with share mode 0, so this handle must be closed before the archive
    // opens the same path; otherwise that open fails with a sharing violation.
    CloseHandle(file);
    dvLib::CFileArchive ar(CArchive::ModeLoad);
    EXPECT_TRUE(ar.GetFile().Open(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    CMemory memory;
    return ar.Read(memory);
}

// Goes through the object layer instead of calling CArchive directly: the list loads itself from
// the bytes, and the lying length sits in one of its cells.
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
        // The string holds a value beforehand so the check after the read can show that a refused
        // item leaves the caller's text unchanged.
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
        // VariantClear below runs whether or not the read succeeded, so the VARIANT has to be
        // valid before the read starts.
        VariantInit(&value);
        const bool read = ar.Read(value);
        VariantClear(&value);
        return read;
    });
    struct Case {
        const char* what;
        // Used in the trace message, not in a check. Lengths are little-endian: 0000401F is
        // 0x1F400000, which is 524,288,000 bytes or 500 MiB, and 406F4001 is 0x01406F40, which is
        // 21,000,000 elements.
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
    // Taken once, before the first case, so the growth measured later is the total over the cases
    // so far and not that of a single case.
    const ULONGLONG base = PeakWorkingSet();
    ASSERT_NE(0u, base);
    // 64 MiB leaves room for ordinary growth of the process, while honouring a single 500 MiB
    // claim would pass it almost eight times over.
    const ULONGLONG bound = 64ULL << 20;  // for inputs under 1 KiB
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.what << ": " << c.bytes.size() << " bytes claiming " << c.claimed);
        // Guards the premise of the bound: with a large input, memory growth would no longer point
        // to a claim being believed.
        ASSERT_LT(c.bytes.size(), 1024u);
        LARGE_INTEGER start;
        QueryPerformanceCounter(&start);
        EXPECT_FALSE(c.load(c.bytes));
        EXPECT_LT(Milliseconds(start), 1000.0);
        // Read after the load has returned. A buffer that was touched and then freed during the
        // refusal still counts, because the peak keeps it.
        const ULONGLONG peak = PeakWorkingSet();
        EXPECT_LT(peak - base, bound) << "peak working set grew by " << ((peak - base) >> 20) << " MB";
    }
}

// The same claims whose bytes are there load: the bound is on what is
// missing, not on what is large.
TEST(ArchiveHostile, LargeItemsWhoseBytesAreThereLoad) {
    // 3 MiB, or 3,145,728 bytes, and the length field states exactly that, so the item is honest.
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
        // SafeArrayPutElement stores a copy of the VARIANT, including the array inside it. The
        // loop still owns its own inner array and must clear it, or eight arrays of 12,500
        // elements would leak.
        SafeArrayPutElement(levels, &i, &inner);
        VariantClear(&inner);
    }
    // From here outer owns the levels array, and clearing outer at the end frees it with the
    // copies it holds.
    outer.vt = VT_ARRAY | VT_VARIANT;
    outer.parray = levels;
    CMemoryArchive store(CArchive::ModeStore);
    ASSERT_TRUE(store.Write(outer));
    CMemoryArchive load(CArchive::ModeLoad);
    load.GetMemory().Set(CMemory::ModeNew, store.GetMemory().GetData(), store.GetByteCount());
    VARIANT back;
    VariantInit(&back);
    ASSERT_TRUE(load.Read(back));
    // Storing the loaded value again and comparing the two archives byte for byte checks all
    // 100,000 elements and the nesting without walking the arrays.
    CMemoryArchive again(CArchive::ModeStore);
    ASSERT_TRUE(again.Write(back));
    EXPECT_EQ(store.GetByteCount(), again.GetByteCount());
    EXPECT_EQ(0, memcmp(store.GetMemory().GetData(), again.GetMemory().GetData(), (size_t)store.GetByteCount()));
    VariantClear(&back);
    VariantClear(&outer);
}

// Every kind against streams that report their size wrongly or not at all.
// Each input is a long (5 bytes), then the item under test: a refused item
// must leave the caller's stream at its start, 5, whatever the stream said,
// and an item whose bytes are all there must load whatever it said.

using testing_support::LyingByteStream;
using testing_support::LyingStream;
using testing_support::SizeReport;

// The kind selects the branch in LoadThrough. The report matters to the stream kinds alone; for
// memory, VARIANT and file it just fills the label in the trace.
struct Source {
    const char* kind;
    SizeReport report;
};

const SizeReport kReports[] = {SizeReport::Honest, SizeReport::Over, SizeReport::Unknown, SizeReport::Zero,
                               SizeReport::Wrapping};

// Gives 18 sources: three that take no report, then three stream kinds with five reports each.
std::vector<Source> EverySource() {
    std::vector<Source> sources = {{"memory", SizeReport::Honest}, {"VARIANT", SizeReport::Honest},
                                   {"file", SizeReport::Honest}};
    for (SizeReport report : kReports) sources.push_back({"stream", report});
    for (SizeReport report : kReports) sources.push_back({"stream of short reads", report});
    for (SizeReport report : kReports) sources.push_back({"object stream", report});
    return sources;
}

typedef std::function<bool(CArchive&)> ReadItem;

struct Outcome {
    bool loaded;
    ULONGLONG position;  // of the caller's stream, or the archive's own
    double milliseconds;  // of the item's read alone
};

// Reads the leading long first, which puts the archive at position 5, so a refused item has a
// start other than 0 to return to. The timer starts after that and covers the item under test
// alone.
Outcome ReadThrough(CArchive& ar, const ReadItem& read) {
    long first = 0;
    EXPECT_TRUE(ar.Read(first));
    EXPECT_EQ(1, first);
    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    // The position starts at ~0, a value no test expects, so a GetPosition that fails to fill it
    // in can't be taken for a correct answer.
    Outcome outcome = {read(ar), ~0ULL, 0};
    outcome.milliseconds = Milliseconds(start);
    EXPECT_TRUE(ar.GetPosition(&outcome.position));
    return outcome;
}

// Builds the archive that the source names, runs ReadThrough on it and returns the result. For the
// stream kinds, the position noted by ReadThrough is replaced by that of the caller's stream,
// which is what the tests are about.
Outcome LoadThrough(const Source& source, const std::string& bytes, const ReadItem& read) {
    const std::string kind = source.kind;
    if (kind == "memory") {
        CMemoryArchive ar(CArchive::ModeLoad);
        ar.GetMemory().Set(CMemory::ModeNew, bytes.data(), bytes.size());
        return ReadThrough(ar, read);
    }
    if (kind == "VARIANT") {
        dvLib::CVariantArchive ar(CArchive::ModeLoad);
        ar.GetVariant().SetBytes(reinterpret_cast<const BYTE*>(bytes.data()), (ULONG)bytes.size());
        return ReadThrough(ar, read);
    }
    if (kind == "file") {
        testing_support::ScratchFolder scratch(L"dvHostile");
        const std::wstring path = scratch.Path() + L"\\item.bin";
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(file, bytes.data(), (DWORD)bytes.size(), &written, nullptr));
        CloseHandle(file);
        dvLib::CFileArchive ar(CArchive::ModeLoad);
        EXPECT_TRUE(ar.GetFile().Open(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        return ReadThrough(ar, read);
    }
    Outcome outcome;
    if (kind == "stream of short reads") {
        // The stream lives outside the inner block, so it outlasts the archive attached to it. Its
        // position is read after the archive is destroyed and therefore includes whatever the
        // archive does to the stream on its way out. The two kinds below follow the same order.
        testing_support::ShortReadStream stream(bytes, source.report);
        {
            dvLib::CStreamArchive ar(CArchive::ModeLoad);
            EXPECT_TRUE(ar.Attach(&stream));
            outcome = ReadThrough(ar, read);
        }
        outcome.position = stream.position;
        return outcome;
    }
    if (kind == "stream") {
        LyingStream stream(bytes, source.report);
        {
            dvLib::CStreamArchive ar(CArchive::ModeLoad);
            EXPECT_TRUE(ar.Attach(&stream));
            outcome = ReadThrough(ar, read);
        }
        outcome.position = stream.position;
        return outcome;
    }
    // Reached by a kind that matched none of the names above, which in EverySource is "object
    // stream".
    LyingByteStream stream(bytes, source.report);
    {
        dvLib::CTalStreamArchive ar(CArchive::ModeLoad);
        EXPECT_TRUE(ar.Attach(&stream));
        outcome = ReadThrough(ar, read);
    }
    outcome.position = stream.position;
    return outcome;
}

// A null got means the caller wants just success or failure, as the hostile test does. When the
// read fails, got is left as it was.
bool ReadBlob(CArchive& ar, std::string* got) {
    CMemory memory;
    if (!ar.Read(memory)) return false;
    if (got) got->assign(reinterpret_cast<const char*>(memory.GetData()), (size_t)memory.GetSize());
    return true;
}

bool ReadText(CArchive& ar, std::string* got) {
    CStringA text;
    if (!ar.Read(text)) return false;
    if (got) got->assign(text.GetString(), text.GetLength());
    return true;
}

// A VARIANT item; got receives the bytes it writes back as.
bool ReadValue(CArchive& ar, std::string* got) {
    VARIANT value;
    VariantInit(&value);
    const bool read = ar.Read(value);
    // The value is stored again as a complete item, tag and length included, which is why Expected
    // returns the whole item for this reader and strips the header for the other two.
    if (read && got) {
        CMemoryArchive again(CArchive::ModeStore);
        EXPECT_TRUE(again.Write(value));
        got->assign(reinterpret_cast<const char*>(again.GetMemory().GetData()), (size_t)again.GetByteCount());
    }
    VariantClear(&value);
    return read;
}

// A plain function pointer and not a std::function, because Expected compares it with ReadBlob and
// ReadText to learn the kind of item.
typedef bool (*ReadAs)(CArchive&, std::string*);

struct StreamCase {
    const char* what;
    std::string item;
    ReadAs read;
};

std::string LongOne() { return HexBytes("06 01000000"); }

// Items claiming a gigabyte (or 64M elements) of which 100 bytes are there.
std::vector<StreamCase> HostileItems() {
    // The claim 00000040 is 0x40000000, or 1 GiB. In the VARIANT items the outer length 06000040
    // is 6 more, for the 2-byte type and the 4-byte inner length, so the two lengths agree with
    // each other and the missing bytes are the one thing wrong.
    const std::string tail(100, 'x');
    return {
        {"blob", HexBytes("09 00000040") + tail, ReadBlob},
        {"ANSI string", HexBytes("07 00000040") + tail, ReadText},
        {"VARIANT BSTR", HexBytes("0B 06000040 0800 00000040") + tail, ReadValue},
        {"VARIANT bytes", HexBytes("0B 06000040 1120 00000040") + tail, ReadValue},
        {"VARIANT object", HexBytes("0B 06000040 0D00 00000040") + tail, ReadValue},
        {"VARIANT array of 64M", HexBytes("0B 06000040 0C20 00000004") + std::string(50, '\x00'), ReadValue},
        {"64 nested arrays of 64M", NestedArrays(64, 64u << 20), ReadValue},
    };
}

// The same kinds of item, honest and large enough to be read in chunks.
std::vector<StreamCase> HonestItems() {
    std::string data(200000, '\0');
    // i * 7 alone would repeat every 256 bytes, and a chunk put in the wrong place could go
    // unnoticed. The i / 251 term shifts the pattern: index 0 gives 0, while index 256 gives 1793,
    // whose low byte is 1.
    for (size_t i = 0; i < data.size(); ++i) data[i] = (char)(i * 7 + i / 251);
    std::string text(200000, 'a');
    // Letters only, since the text is stored through c_str() and a zero byte would end it early.
    for (size_t i = 0; i < text.size(); ++i) text[i] = (char)('a' + i % 26);
    CMemoryArchive store(CArchive::ModeStore);
    // The order of the writes from here on must match the offsets used to cut the items apart at
    // the end.
    EXPECT_TRUE(store.Write(data.data(), (DWORD)data.size()));
    EXPECT_TRUE(store.Write(text.c_str()));
    VARIANT value;
    value.vt = VT_BSTR;
    // Takes a length in bytes and copies them as they are, so the zero bytes in data survive and
    // the BSTR is 200,000 bytes long.
    value.bstrVal = SysAllocStringByteLen(data.data(), (UINT)data.size());
    EXPECT_TRUE(store.Write(value));
    VariantClear(&value);
    value.vt = VT_ARRAY | VT_UI1;
    value.parray = SafeArrayCreateVector(VT_UI1, 0, (ULONG)data.size());
    memcpy(value.parray->pvData, data.data(), data.size());
    EXPECT_TRUE(store.Write(value));
    VariantClear(&value);
    // 20,000 elements, and a level inside of 5,000: both grow as they are
    // read.
    value.vt = VT_ARRAY | VT_VARIANT;
    value.parray = SafeArrayCreateVector(VT_VARIANT, 0, 20000);
    // The elements are filled in place, not through SafeArrayPutElement, so nothing is copied: the
    // inner array made below belongs to element 5, and clearing value frees both levels.
    VARIANT* elements = static_cast<VARIANT*>(value.parray->pvData);
    for (LONG i = 0; i < 20000; ++i) {
        elements[i].vt = VT_I4;
        elements[i].lVal = i * 3;
    }
    VariantClear(&elements[5]);
    elements[5].vt = VT_ARRAY | VT_VARIANT;
    elements[5].parray = SafeArrayCreateVector(VT_VARIANT, 0, 5000);
    VARIANT* inner = static_cast<VARIANT*>(elements[5].parray->pvData);
    for (LONG i = 0; i < 5000; ++i) {
        inner[i].vt = VT_I2;
        inner[i].iVal = (SHORT)i;
    }
    EXPECT_TRUE(store.Write(value));
    VariantClear(&value);
    const std::string all(reinterpret_cast<const char*>(store.GetMemory().GetData()), (size_t)store.GetByteCount());
    // Each item has a 5-byte header of tag and length. The string adds a final zero, giving
    // 200,006 bytes; the BSTR adds a 2-byte type and a 4-byte length, giving 200,011. The BSTR
    // thus starts at 400,011, the byte array at 600,022 and the nested arrays at 800,033, running
    // to the end.
    const size_t blob = 5 + data.size(), ansi = 5 + text.size() + 1, bstr = 5 + 2 + 4 + data.size();
    // The byte array is laid out like the BSTR, with its element count where the BSTR has its byte
    // length.
    const size_t bytes = bstr;
    return {
        {"blob", all.substr(0, blob), ReadBlob},
        {"ANSI string", all.substr(blob, ansi), ReadText},
        {"VARIANT BSTR", all.substr(blob + ansi, bstr), ReadValue},
        {"VARIANT bytes", all.substr(blob + ansi + bstr, bytes), ReadValue},
        {"VARIANT arrays", all.substr(blob + ansi + bstr + bytes), ReadValue},
    };
}

// The payload an item reads back as, as ReadAs gives it.
std::string Expected(const StreamCase& c) {
    if (c.read == ReadBlob) return c.item.substr(5);
    // Drops the 5-byte header and the final zero, 6 bytes in all: an item of 200,006 bytes leaves
    // 200,000 characters.
    if (c.read == ReadText) return c.item.substr(5, c.item.size() - 6);
    return c.item;
}

// Runs the 7 hostile items against the 18 sources, 126 loads, all held to one base. The peak thus
// limits their combined growth to 64 MiB.
TEST(ArchiveHostile, StreamsThatMisreportTheirSizeCostNoMoreThanTheBytesTheyDeliver) {
    const ULONGLONG base = PeakWorkingSet();
    ASSERT_NE(0u, base);
    for (const Source& source : EverySource()) {
        for (const StreamCase& c : HostileItems()) {
            SCOPED_TRACE(testing::Message() << c.what << " from " << source.kind << " of "
                                            << testing_support::SizeReportName(source.report) << " size");
            const Outcome outcome = LoadThrough(source, LongOne() + c.item, [&](CArchive& ar) {
                return c.read(ar, nullptr);
            });
            EXPECT_FALSE(outcome.loaded);
            EXPECT_LT(outcome.milliseconds, 1000.0);
            EXPECT_EQ(5u, outcome.position) << "the refused item's start";
            const ULONGLONG peak = PeakWorkingSet();
            EXPECT_LT(peak - base, 64ULL << 20) << "peak working set grew by " << ((peak - base) >> 20) << " MB";
        }
    }
}

TEST(ArchiveHostile, LargeItemsLoadFromStreamsWhateverTheyReport) {
    // Built once and shared by all sources, since the items are large and the loads don't change
    // them.
    const std::vector<StreamCase> items = HonestItems();
    for (const Source& source : EverySource()) {
        for (const StreamCase& c : items) {
            SCOPED_TRACE(testing::Message() << c.what << " from " << source.kind << " of "
                                            << testing_support::SizeReportName(source.report) << " size");
            std::string got;
            const Outcome outcome = LoadThrough(source, LongOne() + c.item, [&](CArchive& ar) {
                return c.read(ar, &got);
            });
            EXPECT_TRUE(outcome.loaded);
            // The stream must end exactly behind the item, even if the archive read ahead in
            // chunks. For the blob that is 5 + 200,005 = 200,010.
            EXPECT_EQ(5 + c.item.size(), outcome.position);
            const std::string want = Expected(c);
            EXPECT_EQ(want.size(), got.size());
            // Compared inside EXPECT_TRUE so that a mismatch doesn't print two strings of 200,000
            // bytes; the size check above already reports both lengths.
            EXPECT_TRUE(want == got) << "the bytes differ";
        }
    }
}

// PeekItem with skip walks an archive item by item from every source,
// whatever its stream reports about its size: each skip answers the item's
// tag and length and moves past it, and at the last item it reports the
// end and leaves that item where it is, to be read.
TEST(ArchiveHostile, PeekingWithSkipWalksEveryItemWhateverTheStreamReports) {
    const std::string blob(200000, 'p');
    CMemoryArchive store(CArchive::ModeStore);
    ASSERT_TRUE(store.Write(blob.data(), (DWORD)blob.size()));
    ASSERT_TRUE(store.Write("abc"));
    ASSERT_TRUE(store.Write(7L));
    const std::string items(reinterpret_cast<const char*>(store.GetMemory().GetData()), (size_t)store.GetByteCount());
    // The sizes are those of the payloads: "abc" counts 4 with its final zero, and the long counts
    // 4 although its item stores no length field.
    struct Expected {
        DWORD tag, size;
    } expected[] = {{9, (DWORD)blob.size()}, {7, 4}, {6, 4}};
    for (const Source& source : EverySource()) {
        SCOPED_TRACE(testing::Message() << source.kind << " of " << testing_support::SizeReportName(source.report)
                                        << " size");
        const Outcome outcome = LoadThrough(source, LongOne() + items, [&](CArchive& ar) {
            for (size_t i = 0; i < 3; ++i) {
                DWORD tag = 0, size = 0;
                // Starts as TRUE, the opposite of what the first two items must report, so a
                // PeekItem that leaves it alone fails there.
                BOOL end = TRUE;
                if (!ar.PeekItem(true, &tag, &size, &end)) return false;
                EXPECT_EQ(expected[i].tag, tag) << "item " << i;
                EXPECT_EQ(expected[i].size, size) << "item " << i;
                EXPECT_EQ(i == 2 ? TRUE : FALSE, end) << "item " << i;
            }
            // The third peek reported the end without skipping, so this read must still find the
            // long with the value 7. Had the peek moved past it, nothing would be left to read.
            long last = 0;
            return ar.Read(last) && last == 7;
        });
        EXPECT_TRUE(outcome.loaded);
        // The items take 200,005, 9 and 5 bytes, so with the leading long the stream ends at
        // 200,024.
        EXPECT_EQ(5 + items.size(), outcome.position);
    }
}

// The object layer's own road: a list's Load over a host stream, its binary
// item claiming a gigabyte; and the same list with 200,000 bytes there.
TEST(ArchiveHostile, AListLoadsOnlyWhatAHostStreamDelivers) {
    // The length 31 is passed explicitly because the bytes contain zeros, at which a plain C
    // string would stop. The buffer from Hex is a temporary that lives until the end of this
    // statement, long enough to be copied.
    const std::string hostile(
        reinterpret_cast<const char*>(Hex("06010000000a010a00060100000003010000000300000000010f0900000040").data()),
        31);
    const std::string blob(200000, 'q');
    std::string honest;
    {
        // The honest bytes come from saving a real list, so they have the format that Load expects
        // without being spelled out here.
        testing_support::IndexList list;
        ASSERT_TRUE(list->AddBinary(blob.data(), blob.size()));
        honest = testing_support::SavedBytes(list);
        ASSERT_NE("<failed>", honest);
    }
    const ULONGLONG base = PeakWorkingSet();
    for (SizeReport report : kReports) {
        SCOPED_TRACE(testing_support::SizeReportName(report));
        {
            // The inner block gives the hostile load its own stream and list, so the honest load
            // below starts with nothing left over from the refusal.
            LyingByteStream stream(hostile + std::string(100, 'x'), report);
            testing_support::IndexList list;
            dvLib::ISerializable* serializable = list.serializable();
            LARGE_INTEGER start;
            QueryPerformanceCounter(&start);
            EXPECT_FALSE(serializable->Load(&stream));
            EXPECT_LT(Milliseconds(start), 1000.0);
            // Unlike the archive tests, this doesn't ask for a return to the start after a
            // refusal, just that the position stays within the bytes the stream has.
            EXPECT_LE(stream.position, stream.bytes.size());
            const ULONGLONG peak = PeakWorkingSet();
            EXPECT_LT(peak - base, 64ULL << 20) << "peak working set grew by " << ((peak - base) >> 20) << " MB";
        }
        LyingByteStream stream(honest, report);
        testing_support::IndexList list;
        dvLib::ISerializable* serializable = list.serializable();
        ASSERT_TRUE(serializable->Load(&stream));
        // The list must consume its saved form completely; the count and value size below then
        // show that the one binary cell came back with its full 200,000 bytes.
        EXPECT_EQ(honest.size(), stream.position);
        ASSERT_EQ(1u, list->GetCount());
        EXPECT_EQ(blob.size(), list->GetValueSize(0));
    }
}

} // namespace
