// The error instance's own steps, white-box: bucket identifiers (against
// values a Python CRC-32 of the same bytes gives), property matching,
// sampling through the random-source hook, the context capture, the process
// lock's per-thread depth, the sink and filter references, bucket counting,
// MaxDumpsPerBucket, the temporary folder and the callback command line.
#include <gtest/gtest.h>
#include "dvCrc32.h"
#include "dvErrorInstanceInternal.h"
#include "dvStringImpl.h"
#include "error_instance_support.h"
#include "process_runner.h"
#include "registry_witness.h"
#include "scratch_folder.h"
#include "silo_support.h"
#include "threads.h"
#include <algorithm>
#include <vector>

namespace dvLib {
// Reads the lock's inner members directly, which the lock test needs to see a writer queue up. It
// keeps a reference, so the lock has to outlive the probe.
struct CReaderWriterLockProbe {
    explicit CReaderWriterLockProbe(CReaderWriterLock& lock) : m_lock(lock) {}
    LONG WaitingWriters() {
        // The count is read under the lock's own inner lock, which is let go on return. The number
        // can be out of date at once, so the test polls it until it reaches the value it waits
        // for.
        CScopedLock guard(&m_lock.m_lock, INFINITE, FALSE);
        return m_lock.m_nWaitingWriters;
    }

private:
    CReaderWriterLock& m_lock;
};
} // namespace dvLib

using namespace dvLib;
using namespace error_instance_support;
using testing_threads::Signal;
using testing_threads::Thread;
using testing_threads::WaitUntil;

namespace {

typedef CObjectPtr<CKeyValueCollectionImpl> Properties;

// ASSERT_EQ leaves only this helper, so after a failure the calling test goes on without the
// property. The helper returns void because ASSERT_ macros need that.
void StoreText(IKeyValueCollection* properties, DWORD key, const wchar_t* text) {
    ASSERT_EQ(S_OK, CErrorInstanceImpl::SetStringProperty(properties, key, text));
}

// A missing identifier is recorded as a failure and read as 0. EXPECT_TRUE is used because a
// function that returns a value cannot hold an ASSERT_ macro.
DWORD BucketOf(IKeyValueCollection* properties) {
    DWORD id = 0;
    EXPECT_TRUE(properties->GetUInt32(ErrorPropBucketId, &id));
    return id;
}

TEST(ErrorInstanceBucket, LogicalIdentifierFoldsTheModuleNameToLowerCase) {
    // Expected values: zlib.crc32 of the lower-case name in UTF-16LE and the
    // offset as eight little-endian bytes.
    const struct {
        const wchar_t* module;
        ULONGLONG offset;
        DWORD expected;
    } cases[] = {
        {L"KERNEL32", 0x1234, 0x182DC2D4},
        {L"kernel32", 0x1234, 0x182DC2D4},
        {L"KeRnEl32", 0x1234, 0x182DC2D4},
    };
    for (const auto& c : cases) {
        // A new collection for each case, so an identifier left by the case before cannot be read
        // back as this one's.
        Properties properties(CKeyValueCollectionImpl::Create());
        StoreText(properties.Get(), ErrorPropModuleName, c.module);
        ASSERT_TRUE(properties->SetUInt64(ErrorPropModuleOffset, c.offset));
        ASSERT_EQ(S_OK, CErrorInstanceImpl::ComputeLogicalBucketId(properties.Get())) << c.module;
        EXPECT_EQ(c.expected, BucketOf(properties.Get())) << c.module;
    }
    // Without a module name only the offset counts; without the offset
    // there is no identifier.
    Properties offsetOnly(CKeyValueCollectionImpl::Create());
    // With no name stored, the checksum runs over the offset's eight bytes alone: 34 12 00 00 00
    // 00 00 00.
    ASSERT_TRUE(offsetOnly->SetUInt64(ErrorPropModuleOffset, 0x1234));
    ASSERT_EQ(S_OK, CErrorInstanceImpl::ComputeLogicalBucketId(offsetOnly.Get()));
    // The type matters: Crc32 takes sizeof offset bytes, and a 32-bit variable would give four
    // bytes and another checksum.
    const ULONGLONG offset = 0x1234;
    EXPECT_EQ(Crc32(&offset, sizeof offset), BucketOf(offsetOnly.Get()));
    Properties noOffset(CKeyValueCollectionImpl::Create());
    StoreText(noOffset.Get(), ErrorPropModuleName, L"kernel32");
    // A name alone is refused, and the refusal must leave no identifier behind in the collection.
    EXPECT_EQ(E_INVALIDARG, CErrorInstanceImpl::ComputeLogicalBucketId(noOffset.Get()));
    EXPECT_FALSE(noOffset->Exists(ErrorPropBucketId));
}

TEST(ErrorInstanceBucket, DumpIdentifierByCodeHostAndModule) {
    const struct {
        DWORD code;
        const wchar_t* host;     // property 8, or null
        const wchar_t* module;   // property 11
        const wchar_t* maker;    // property 21 (with 24 = 0x10), or null
        DWORD expected;
    } cases[] = {
        // Code, module "app" (folded), offset.
        {0xC0000005, L"Host", L"App", nullptr, 0x358A9F3F},
        // A hang: the host's name comes before the module; the maker's frame
        // is preferred over the failure module.
        {0xCFFFFFFF, L"Host", L"other", L"ntdll", 0x91D2C065},
        // A hang without an offset.
        {0xEFFFFFFE, L"Host", L"other", L"ntdll", 0xC10F8A34},
    };
    // The stored name and offset of the failure module are the same kind in all cases; the code
    // decides what enters the identifier. The third case stores both offsets too, yet its expected
    // value contains neither.
    for (const auto& c : cases) {
        Properties properties(CKeyValueCollectionImpl::Create());
        ASSERT_TRUE(properties->SetUInt32(ErrorPropFailureCode, c.code));
        if (c.host) StoreText(properties.Get(), ErrorPropImageName, c.host);
        StoreText(properties.Get(), ErrorPropModuleName, c.module);
        ASSERT_TRUE(properties->SetUInt64(ErrorPropModuleOffset, 0x1234));
        // With a null maker both maker properties stay out, and the failure module with 0x1234 has
        // to be used. In the two hang cases both modules are present, so the expected value shows
        // which was taken: "ntdll", with 0x10 where an offset counts.
        if (c.maker) {
            StoreText(properties.Get(), ErrorPropMakerModuleName, c.maker);
            ASSERT_TRUE(properties->SetUInt64(ErrorPropMakerModuleOffset, 0x10));
        }
        ASSERT_EQ(S_OK, CErrorInstanceImpl::ComputeDumpBucketId(properties.Get())) << std::hex << c.code;
        EXPECT_EQ(c.expected, BucketOf(properties.Get())) << std::hex << c.code;
    }
    // An offset without a failure code is refused, and so is the reverse below, a code with
    // neither module nor offset.
    Properties noCode(CKeyValueCollectionImpl::Create());
    ASSERT_TRUE(noCode->SetUInt64(ErrorPropModuleOffset, 1));
    EXPECT_EQ(E_INVALIDARG, CErrorInstanceImpl::ComputeDumpBucketId(noCode.Get()));
    Properties nothingToPlace(CKeyValueCollectionImpl::Create());
    ASSERT_TRUE(nothingToPlace->SetUInt32(ErrorPropFailureCode, 0xC0000005));
    EXPECT_EQ(E_INVALIDARG, CErrorInstanceImpl::ComputeDumpBucketId(nothingToPlace.Get()));
}

TEST(ErrorInstanceBucket, InstanceFileNameIsTheUpperCaseGuid) {
    // The leading zero of the first field and the bytes 00 01 02 03 show that each field is padded
    // to its full width. The name has the usual dashes, but no braces.
    const GUID id = {0x0A1B2C3D, 0x4E5F, 0x6a7b, {0x8c, 0x9d, 0xae, 0xbf, 0x00, 0x01, 0x02, 0x03}};
    CStringW name;
    ASSERT_EQ(S_OK, CErrorInstanceImpl::FormatInstanceFileName(id, name));
    EXPECT_STREQ(L"0A1B2C3D-4E5F-6A7B-8C9D-AEBF00010203.dat", name.GetString());
}

// ------------------------------------------------------------- matching

CKeyValueCollectionImpl* Collection(std::function<void(IKeyValueCollection*)> fill) {
    // The collection is handed out with the reference Create gave it; the tests put it straight
    // into a Properties, which holds it from then on.
    CKeyValueCollectionImpl* c = CKeyValueCollectionImpl::Create();
    fill(c);
    return c;
}

// The pattern leads the comparison: its keys are looked up in the stored properties, and stored
// keys that the pattern does not name have no say. The first case names five of the seven stored
// keys and still matches.
TEST(ErrorInstanceMatch, MatchPropertiesCases) {
    const GUID id = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    SYSTEMTIME time = {2026, 12, 6, 12, 19, 30, 0, 0};
    Properties stored(Collection([&](IKeyValueCollection* c) {
        c->SetUInt32(ErrorPropBucketId, 0x1234);
        c->SetUInt64(ErrorPropModuleOffset, 0x10);
        c->SetBool(ErrorPropMakerProcess, true);
        c->SetGuid(ErrorPropInstanceId, &id);
        c->SetTime(ErrorPropTime, &time);
        CErrorInstanceImpl::SetStringProperty(c, ErrorPropImageName, L"Host");
        // Key 40 serves the case "a kind not compared": the pattern holds 2.5 against this 1.5,
        // and the answer is still a match.
        c->SetDouble(40, 1.5);
    }));
    const struct {
        const char* what;
        // Some of these lambdas hold id and time by reference; both are locals of the test and
        // outlive the loop that calls them.
        std::function<void(IKeyValueCollection*)> pattern;
        // The result code tells whether the comparison could be made, match what it found. A plain
        // difference is S_OK with false; a pattern that cannot be compared is an error, and the
        // answer is false there too.
        HRESULT hr;
        bool match;
    } cases[] = {
        {"all kinds equal", [&](IKeyValueCollection* c) {
             c->SetUInt32(ErrorPropBucketId, 0x1234);
             c->SetUInt64(ErrorPropModuleOffset, 0x10);
             c->SetBool(ErrorPropMakerProcess, true);
             c->SetGuid(ErrorPropInstanceId, &id);
             c->SetTime(ErrorPropTime, &time);
         }, S_OK, true},
        {"text in another case", [](IKeyValueCollection* c) {
             CErrorInstanceImpl::SetStringProperty(c, ErrorPropImageName, L"hOST");
         }, S_OK, true},
        {"other text", [](IKeyValueCollection* c) {
             // "Hos" is the beginning of "Host": texts have to be equal in full, apart from case.
             CErrorInstanceImpl::SetStringProperty(c, ErrorPropImageName, L"Hos");
         }, S_OK, false},
        {"other number", [](IKeyValueCollection* c) { c->SetUInt32(ErrorPropBucketId, 0x1235); }, S_OK, false},
        {"other bool", [](IKeyValueCollection* c) { c->SetBool(ErrorPropMakerProcess, false); }, S_OK, false},
        {"a kind not compared", [](IKeyValueCollection* c) { c->SetDouble(40, 2.5); }, S_OK, true},
        {"key missing in the properties", [](IKeyValueCollection* c) { c->SetUInt32(ErrorPropProcessId, 1); },
         S_OK, false},
        {"64-bit pattern on a 32-bit value", [](IKeyValueCollection* c) { c->SetUInt64(ErrorPropBucketId, 0x1234); },
         E_INVALIDARG, false},
        {"object that is no string", [](IKeyValueCollection* c) {
             // A collection stands where a text belongs. The key exists on both sides, so the
             // comparison gets as far as asking the object for its string interface, and that
             // error is handed back.
             IKeyValueCollection* other = CKeyValueCollectionImpl::Create();
             c->SetObjectPtr(ErrorPropImageName, other);
             other->Release();
         }, E_NOINTERFACE, false},
        {"empty pattern", [](IKeyValueCollection*) {}, E_INVALIDARG, false},
    };
    for (const auto& c : cases) {
        Properties pattern(Collection(c.pattern));
        // Starts as the opposite of the expected answer, so a call that returns without writing
        // its result fails the case.
        bool result = !c.match;
        EXPECT_EQ(c.hr, MatchProperties(pattern.Get(), stored.Get(), &result)) << c.what;
        EXPECT_EQ(c.match, result) << c.what;
    }
    // Starts as true to show that the answer is set to false even when the properties are null.
    bool result = true;
    EXPECT_EQ(E_INVALIDARG, MatchProperties(stored.Get(), nullptr, &result));
    EXPECT_FALSE(result);
    EXPECT_EQ(E_INVALIDARG, MatchProperties(nullptr, stored.Get(), &result));
    // A null result pointer has to be noticed before the answer is written through it.
    EXPECT_EQ(E_INVALIDARG, MatchProperties(stored.Get(), stored.Get(), nullptr));
}

// ------------------------------------------------------------- sampling

std::vector<unsigned int> g_draws;
// Counts the draws made so far. Besides choosing the next scripted value, it shows whether a call
// drew at all.
size_t g_drawAt;
// Has the shape of rand_s and starts over at the end of the script. g_draws must not be empty,
// since its size is the divisor.
errno_t ScriptedRandom(unsigned int* value) {
    *value = g_draws[g_drawAt++ % g_draws.size()];
    return 0;
}
// A nonzero return reports failure, and the value stays unwritten, so a caller must not use it.
errno_t FailingRandom(unsigned int*) { return 22; }

TEST(ErrorInstanceSampling, OneCallInNIsSampled) {
    g_draws = {0, 1, 2, 3, 4, 5};
    g_drawAt = 0;
    CErrorInstanceImpl::SetRandomSourceForTesting(ScriptedRandom);
    std::vector<unsigned int> sampled;
    // The loop and ScriptedRandom walk the same list in step, as long as each call draws exactly
    // one value; draw is then the value that call received. With N = 2 the draws 0, 2 and 4 are
    // sampled, and 1, 3 and 5 give DV_E_NOT_SAMPLED.
    for (unsigned int draw : g_draws) {
        HRESULT hr = CErrorInstanceImpl::SampleLogicalFailure(2);
        ASSERT_TRUE(hr == S_OK || hr == DV_E_NOT_SAMPLED) << std::hex << hr;
        if (hr == S_OK) sampled.push_back(draw);
    }
    EXPECT_EQ((std::vector<unsigned int>{0, 2, 4}), sampled);
    // N = 1 takes every call; N = 0 is refused before a value is drawn.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(S_OK, CErrorInstanceImpl::SampleLogicalFailure(1));
    // Remembered so that the refusal of N = 0 can be told from a draw whose result was thrown
    // away.
    const size_t drawn = g_drawAt;
    EXPECT_EQ(E_INVALIDARG, CErrorInstanceImpl::SampleLogicalFailure(0));
    EXPECT_EQ(drawn, g_drawAt);

    // When rand_s fails, the C runtime's generator stands in.
    CErrorInstanceImpl::SetRandomSourceForTesting(FailingRandom);
    std::vector<unsigned int> values;
    for (int i = 0; i < 8; ++i) values.push_back(CErrorInstanceImpl::DrawRandom());
    // std::unique drops only equal neighbours, so the values are sorted first. More than four
    // different values among eight rules out a constant, while leaving room for a chance repeat.
    std::sort(values.begin(), values.end());
    EXPECT_GT(std::unique(values.begin(), values.end()) - values.begin(), 4);
    // Takes the failing source out again: the hook outlives the test, and later draws in this
    // process would go through it.
    CErrorInstanceImpl::SetRandomSourceForTesting(nullptr);
}

// -------------------------------------------------------------- capture

__attribute__((noinline)) bool CaptureHere(CapturedContext* captured, void** frame) {
    *frame = __builtin_frame_address(0);
    // The test expects the captured Rip inside this function, so the body of CaptureContext has to
    // be expanded here. noinline in turn keeps CaptureHere a function with an address and a frame
    // of its own.
    return CaptureContext(captured);
}

TEST(ErrorInstanceCapture, ContextIsTheCallersFrame) {
    CapturedContext captured;
    void* frame = nullptr;
    ASSERT_TRUE(CaptureHere(&captured, &frame));
    EXPECT_TRUE(captured.captured);
    // The record carries a breakpoint's code although a division raised the exception that
    // supplied the context.
    EXPECT_EQ((DWORD)STATUS_BREAKPOINT, captured.record.ExceptionCode);
    EXPECT_EQ(nullptr, captured.record.ExceptionRecord);
    // The division lies in CaptureHere itself, and the stack pointer lies
    // below its frame.
    const DWORD64 rip = captured.context.Rip;
    EXPECT_EQ(rip, (DWORD64)captured.record.ExceptionAddress);
    // The capture comes after the function's first instructions, hence strictly greater. The 0x400
    // bytes above the start are a generous bound for so small a function.
    EXPECT_GT(rip, (DWORD64)(void*)&CaptureHere);
    EXPECT_LT(rip, (DWORD64)(void*)&CaptureHere + 0x400);
    // The stack grows downwards, so Rsp lies at or below the frame address, and here less than
    // 0x1000 bytes below it. A context taken in a distant frame would miss this window.
    EXPECT_LE(captured.context.Rsp, (DWORD64)frame);
    EXPECT_GT(captured.context.Rsp + 0x1000, (DWORD64)frame);
    // Bytes at Rip: the two-byte division the handler stepped over.
    EXPECT_EQ(0xF7, ((const BYTE*)rip)[0]);
    // F7 F1 is div ecx. Rip still names its first byte, so the context is the one from the moment
    // of the fault, before the handler moved execution on.
    EXPECT_EQ(0xF1, ((const BYTE*)rip)[1]);
    // A second capture on another thread at the same time works too.
    CapturedContext other;
    void* otherFrame = nullptr;
    bool otherCaptured = false;
    Thread t([&] { otherCaptured = CaptureHere(&other, &otherFrame); });
    // The thread writes to this function's locals by reference, so it has to end before they are
    // read or go out of scope.
    t.Join(INFINITE);
    EXPECT_TRUE(otherCaptured);
}

// ------------------------------------------------- lock, sink and filter

TEST(ErrorInstanceLock, ASinkTakesTheLockAgainPastAWaitingWriter) {
    // CallSink runs the sink under a shared hold, depth 1. The sink lets the writer thread start,
    // waits until that thread queues for the exclusive hold, then takes a second shared hold. If
    // that hold had to wait behind the writer, both threads would stand still: the writer waits
    // for the first hold, the sink for the writer.
    CReaderWriterLockProbe probe(CErrorInstanceLock::GetLockForTesting());
    // inSink keeps the writer back until the shared hold exists; without it the writer could get
    // the lock before the sink runs, and no one would be seen waiting.
    Signal inSink, writerDone;
    bool innerTaken = false;
    TestSink* sink = new TestSink([&](CErrorInstance*, bool*) {
        inSink.Set();
        // A setter on another thread queues for the lock now...
        EXPECT_TRUE(WaitUntil([&] { return probe.WaitingWriters() == 1; }));
        // ...and the sink loads options (a shared hold) all the same.
        CErrorInstanceLock::CShared again;
        // Two holds on this thread: the one CallSink took and the one just above.
        innerTaken = CErrorInstanceLock::GetSharedDepth() == 2;
        // Setters from inside the sink are refused rather than waiting for
        // themselves.
        EXPECT_FALSE(ClearErrorInstanceSink());
        EXPECT_FALSE(SetProcessErrorClientOptions(CErrorClientOptions()));
        // A refused setter must keep no reference. The Release below is then the last one, which
        // the count of living filters at the end of the test confirms.
        TestFilter* refused = new TestFilter();
        EXPECT_FALSE(SetErrorInstanceFilter(refused));
        refused->Release();
        return S_OK;
    });
    ASSERT_TRUE(SetErrorInstanceSink(sink));
    // The setter took a reference of its own, so the sink lives on without this one.
    sink->Release();
    bool run = true;
    Thread writer([&] {
        inSink.Wait();
        TestFilter* filter = new TestFilter();
        EXPECT_TRUE(SetErrorInstanceFilter(filter));
        filter->Release();
        writerDone.Set();
    });
    HRESULT result = E_FAIL;
    // The sink runs on this thread, inside the call. It looks at neither argument, so a null
    // instance will do here.
    EXPECT_TRUE(CErrorInstanceImpl::CallSink(nullptr, &run, &result));
    EXPECT_EQ(S_OK, result);
    EXPECT_TRUE(innerTaken);
    // The writer gets the lock once CallSink has let its hold go. Waiting here puts its filter in
    // place before ClearErrorInstanceFilter below; a clear that came first would leave the filter
    // behind.
    EXPECT_TRUE(writerDone.Wait());
    EXPECT_EQ(0u, CErrorInstanceLock::GetSharedDepth());
    EXPECT_TRUE(ClearErrorInstanceSink());
    EXPECT_TRUE(ClearErrorInstanceFilter());
    EXPECT_EQ(0, TestSink::Alive());
    EXPECT_EQ(0, TestFilter::Alive());
}

TEST(ErrorInstanceLock, SinkAndFilterHoldTheirReferences) {
    EXPECT_FALSE(SetErrorInstanceSink(nullptr));
    EXPECT_FALSE(SetErrorInstanceFilter(nullptr));
    TestSink* sink = new TestSink();
    ASSERT_TRUE(SetErrorInstanceSink(sink));
    ASSERT_TRUE(SetErrorInstanceSink(sink)); // the same again adds nothing
    // One reference is the test's, one the process's. Setting the same sink twice must not make it
    // three, or a single clear would not free it.
    EXPECT_EQ(2, sink->References());
    TestSink* next = new TestSink();
    ASSERT_TRUE(SetErrorInstanceSink(next));
    // Putting another sink in its place drops the process's reference and leaves only the test's.
    EXPECT_EQ(1, sink->References());
    sink->Release();
    next->Release();
    // Only next is left, held by the process alone.
    EXPECT_EQ(1, TestSink::Alive());
    ASSERT_TRUE(ClearErrorInstanceSink());
    // Clearing when no sink is set succeeds as well.
    EXPECT_TRUE(ClearErrorInstanceSink());
    EXPECT_EQ(0, TestSink::Alive());

    // A filter taken for a report outlives a clear on another thread until
    // the report lets it go.
    TestFilter* filter = new TestFilter();
    ASSERT_TRUE(SetErrorInstanceFilter(filter));
    filter->Release();
    // Comes with a reference for the caller, taken here the way a report does it, and returned by
    // taken->Release() below.
    IErrorInstanceFilter* taken = CErrorInstanceImpl::AcquireFilter();
    ASSERT_EQ(filter, taken);
    Thread clearer([] { EXPECT_TRUE(ClearErrorInstanceFilter()); });
    // The clear is complete before the count is read, so the one filter still alive owes its life
    // to the reference in taken.
    clearer.Join(INFINITE);
    EXPECT_EQ(1, TestFilter::Alive());
    EXPECT_TRUE(taken->Accept(nullptr));
    taken->Release();
    EXPECT_EQ(0, TestFilter::Alive());
    EXPECT_EQ(nullptr, CErrorInstanceImpl::AcquireFilter());
}

TEST(ErrorInstanceLock, ProcessOptionsAreACopyTakenOnceSet) {
    CErrorClientOptions copy;
    {
        // CopyProcessOptions is called under a shared hold. The block ends that hold before the
        // options are set below: a setter is refused while its own thread holds the lock shared,
        // as the sink test shows.
        CErrorInstanceLock::CShared lock;
        EXPECT_FALSE(CErrorInstanceImpl::CopyProcessOptions(copy));
    }
    CErrorClientOptions options;
    options.m_strDirectory = L"C:\\Buckets";
    options.m_strLogicalFailureCallback = L"\"C:\\Tools\\cb.exe\" -q";
    options.m_bCallbackOnLogicalFailure = true;
    options.m_dwDumpType = 0x22;
    ASSERT_TRUE(SetProcessErrorClientOptions(options));
    // Changes only the caller's object; the process must still give the directory it was handed.
    options.m_strDirectory = L"changed afterwards";
    CErrorInstanceLock::CShared lock;
    ASSERT_TRUE(CErrorInstanceImpl::CopyProcessOptions(copy));
    EXPECT_STREQ(L"C:\\Buckets", copy.m_strDirectory);
    EXPECT_STREQ(L"\"C:\\Tools\\cb.exe\" -q", copy.m_strLogicalFailureCallback);
    EXPECT_TRUE(copy.m_bCallbackOnLogicalFailure);
    EXPECT_EQ(0x22u, copy.m_dwDumpType);
}

// ------------------------------------------------------- bucket folders

TEST(ErrorInstanceFolder, CountsStoredInstanceFilesOnly) {
    testing_support::ScratchFolder folder(L"bucket-count");
    // Starts as 99, so the zero for an empty folder has to be written by the call.
    DWORD count = 99;
    ASSERT_EQ(S_OK, CErrorInstanceImpl::CountBucketFiles(folder.Path().c_str(), &count));
    EXPECT_EQ(0u, count);
    brevik_test::WriteFileBytes(folder.Path(L"a.dat"), "x", 1);
    brevik_test::WriteFileBytes(folder.Path(L"b.dat"), "x", 1);
    // Attributes do not matter: a read-only file still counts.
    SetFileAttributesW(folder.Path(L"b.dat").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
    brevik_test::WriteFileBytes(folder.Path(L"c.tmp"), "x", 1);
    // A folder whose name ends in .dat is not an instance file. With c.tmp left out as well, a.dat
    // and b.dat make the count of 2.
    CreateDirectoryW(folder.Path(L"d.dat").c_str(), nullptr);
    ASSERT_EQ(S_OK, CErrorInstanceImpl::CountBucketFiles(folder.Path().c_str(), &count));
    EXPECT_EQ(2u, count);
    // A missing folder is an error, not an empty bucket with a count of zero.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND),
              CErrorInstanceImpl::CountBucketFiles(folder.Path(L"missing").c_str(), &count));
}

TEST(ErrorInstanceFolder, MaxDumpsPerBucketReadsOnlyADword) {
    silo_support::Isolated isolated;
    ASSERT_TRUE(isolated.Ok());
    const std::wstring key = silo_support::RegKey(L"Druvan\\Debug\\ErrorClient");
    DWORD maximum = 0;
    ASSERT_EQ(S_OK, CErrorInstanceImpl::ReadMaxDumpsPerBucket(&maximum));
    EXPECT_EQ(10u, maximum) << "no key";
    const struct {
        const wchar_t* type;
        const wchar_t* data;
        DWORD expected;
    } cases[] = {
        {L"REG_DWORD", L"0", 0},
        {L"REG_DWORD", L"1000", 1000},
        {L"REG_DWORD", L"4294967295", 0xFFFFFFFF},
        // Data of another type means the default, not its bytes ("5" would
        // read as 0x35).
        {L"REG_SZ", L"5", 10},
        {L"REG_BINARY", L"05000000", 10},
    };
    // The REG_BINARY case is as long as a DWORD and its bytes would read as 5, so the length alone
    // cannot decide: the type has to be checked. The value is written to the 32-bit view of the
    // registry.
    for (const auto& c : cases) {
        ASSERT_EQ(0u, brevik_test::Reg(L"add \"" + key + L"\" /v MaxDumpsPerBucket /t " + c.type + L" /d " + c.data +
                                       L" /f /reg:32"));
        // Cleared so that the value of one case cannot pass for the next; the last two both expect
        // 10.
        maximum = 0;
        ASSERT_EQ(S_OK, CErrorInstanceImpl::ReadMaxDumpsPerBucket(&maximum));
        EXPECT_EQ(c.expected, maximum) << c.type << " " << c.data;
    }
}

// ------------------------------------------------- temporary folder

DWORD WINAPI TooLongWithoutError(DWORD, wchar_t*) {
    // GetTempPathW reports a buffer that is too small by returning the length it needs, here 300
    // against MAX_PATH's 260, and need not set an error. The last error is cleared to imitate
    // that.
    SetLastError(0);
    return 300;
}
DWORD WINAPI TooLongWithError(DWORD, wchar_t*) {
    // The other way to fail: a return of zero, with the reason in the last error.
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
}

TEST(ErrorInstanceFolder, TemporaryFolder) {
    CStringW folder;
    ASSERT_EQ(S_OK, CErrorInstanceImpl::GetTempDirectory(folder));
    wchar_t expected[MAX_PATH];
    GetTempPathW(MAX_PATH, expected);
    EXPECT_STREQ(expected, folder.GetString());
    // The folder ends in a backslash, so a file name can be appended as it is.
    EXPECT_EQ(L'\\', folder[folder.GetLength() - 1]);
    // A path that needs more room never passes for an empty folder.
    CStringW none;
    // The last error is 0 here, and HRESULT_FROM_WIN32(0) is S_OK; the function has to supply an
    // error code itself. In the second case the last error is passed on.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER),
              CErrorInstanceImpl::GetTempDirectoryFrom(TooLongWithoutError, none));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE),
              CErrorInstanceImpl::GetTempDirectoryFrom(TooLongWithError, none));
}

// ------------------------------------------------- callback command line

TEST(ErrorInstanceCallback, CommandLineQuotesAPlainProgram) {
    const struct {
        const wchar_t* callback;
        bool temp;
        const wchar_t* expected;
    } cases[] = {
        {L"C:\\Tools\\report.exe", false, L"\"C:\\Tools\\report.exe\" /file \"C:\\b\\x.dat\""},
        {L"C:\\Tools\\report.exe", true, L"\"C:\\Tools\\report.exe\" /file \"C:\\b\\x.dat\" /tempfile"},
        {L"\"C:\\Tools\\report.exe\" -q", false, L"\"C:\\Tools\\report.exe\" -q /file \"C:\\b\\x.dat\""},
        {L"\"C:\\Tools\\report.exe\"", true, L"\"C:\\Tools\\report.exe\" /file \"C:\\b\\x.dat\" /tempfile"},
    };
    // A callback without quotes is taken as a bare path and quoted whole. One that starts with a
    // quote is kept as written, so it can bring arguments such as -q. /tempfile is added last, and
    // only for a temporary instance.
    for (const auto& c : cases) {
        CStringW line;
        ASSERT_EQ(S_OK, CErrorInstanceImpl::BuildCallbackCommandLine(c.callback, L"C:\\b\\x.dat", c.temp, line));
        EXPECT_STREQ(c.expected, line.GetString());
    }
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
              CErrorInstanceImpl::StartCallbackProgram(L"C:\\no\\such\\program.exe", L"C:\\x.dat", false));
}

TEST(ErrorInstanceCallback, TheProgramRunsToItsEndWithTheInstancePath) {
    testing_support::ScratchFolder folder(L"callback-run");
    const std::wstring record = folder.Path(L"record.txt");
    const std::wstring instance = folder.Path(L"0A1B.dat");
    brevik_test::WriteFileBytes(instance, "x", 1);
    // A child receives its environment when it starts, so the record's path is set before the
    // first run and removed only after the second.
    SetEnvironmentVariableW(L"BREVIK_CALLBACK_RECORD", record.c_str());
    const std::wstring program = testing_support::TestFolder() + L"probe_error_callback.exe";
    ASSERT_EQ(S_OK, CErrorInstanceImpl::StartCallbackProgram(program.c_str(), instance.c_str(), true));
    const std::wstring quoted = L"\"" + program + L"\" -x";
    ASSERT_EQ(S_OK, CErrorInstanceImpl::StartCallbackProgram(quoted.c_str(), instance.c_str(), false));
    SetEnvironmentVariableW(L"BREVIK_CALLBACK_RECORD", nullptr);
    // Both runs had ended when the calls returned.
    const std::string narrow = testing_support::ReadFileBytes(record);
    // Copies character by character, which keeps the text intact only while both paths are plain
    // ASCII.
    const std::string programA(program.begin(), program.end()), instanceA(instance.begin(), instance.end());
    // The record holds both runs in the order of the calls. "file: present" tells that the
    // instance file was still there when the program looked, for the temporary one too.
    EXPECT_EQ("command: \"" + programA + "\" /file \"" + instanceA + "\" /tempfile\nfile: present\n" +
                  "command: \"" + programA + "\" -x /file \"" + instanceA + "\"\nfile: present\n",
              narrow);
}

TEST(ErrorInstanceProtectedMode, AnOrdinaryProcessIsNotProtected) {
    EXPECT_FALSE(CErrorInstanceImpl::IsProtectedModeProcess());
}

} // namespace
