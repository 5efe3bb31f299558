// The logical failure analyzer, from contexts captured the way a reporting
// export captures them: its stack walk against the system's own backtrace,
// the stack signature recomputed here from that backtrace (zlib's CRC-32,
// module names as GetModuleFileNameW spells them), and the evidence of the
// process image, the failure address's module and the maker's first frame.
// The maker's module is fixture_talvane.dll, reached by calling through its
// call-back export; its link time and debug GUID, and the test program's
// link time, go to a file that a Python reader checks against the files
// themselves (struct) and llvm-readobj (failure_analysis.cmake).
#include "dvErrorInstanceInternal.h"
#include "dvErrorInstanceStore.h"
#include "dvLogicalFailureAnalyzerInternal.h"
#include "dvStringImpl.h"
#include "failure_capture.h"
#include "process_runner.h"
#include "scratch_folder.h"
#include "threads.h"
#include "zlib_witness.h"
#include <gtest/gtest.h>
#include <stdio.h>
#include <memory>
#include <string>
#include <vector>

using namespace dvLib;
using failure_capture::Capture;
using failure_capture::CaptureHere;
using testing_support::TestFolder;

namespace {

// The shape shared by the DLL's export and the thunk below: a function to call back and the
// argument to hand it. The call must stay in progress while the target runs, so that the caller's
// frame is on the captured stack.
typedef int (*CallBackExport)(int (*)(void*), void*);

// A DLL with the maker's call-back export, loaded while the object lives.
class CallBackModule {
public:
    // The export is looked up here from m_module, so m_module must stay declared before
    // m_callBack. A failed load or a missing export both leave m_callBack null, which is what Ok
    // reports.
    explicit CallBackModule(const std::wstring& path) : m_module(LoadLibraryW(path.c_str())) {
        m_callBack = m_module ? reinterpret_cast<CallBackExport>(
                                    reinterpret_cast<void*>(GetProcAddress(m_module, "TalvaneCallBack")))
                              : nullptr;
    }
    // Addresses captured inside the DLL can be traced to it only while it is loaded, so the object
    // must outlive the checks on the capture, not just the call.
    ~CallBackModule() {
        if (m_module) FreeLibrary(m_module);
    }
    bool Ok() const { return m_callBack != nullptr; }
    CallBackExport CallBack() const { return m_callBack; }
    // A module handle is the address at which the module is mapped, so it can be compared with the
    // allocation base that WitnessModule finds.
    ULONG_PTR Base() const { return reinterpret_cast<ULONG_PTR>(m_module); }

private:
    HMODULE m_module;
    CallBackExport m_callBack;
};

// Code in memory of no module, with unwind data registered for it, shaped
// like the call-back export: a frame that a walk passes through but that no
// module owns.
class ModulelessThunk {
public:
    ModulelessThunk() {
        // One page holds everything at fixed offsets: code at 0x100, unwind data at 0x200, the
        // function table entry at 0x300. The entry's fields are offsets from the base registered
        // with it, which is why they fit in 32 bits.
        m_base = static_cast<BYTE*>(VirtualAlloc(nullptr, 0x1000, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
        if (!m_base) return;
        // sub rsp,28h; mov rax,rcx; mov rcx,rdx; call rax; add rsp,28h; ret
        static const BYTE code[] = {0x48, 0x83, 0xEC, 0x28, 0x48, 0x89, 0xC8, 0x48, 0x89,
                                    0xD1, 0xFF, 0xD0, 0x48, 0x83, 0xC4, 0x28, 0xC3};
        // Version 1, a 4-byte prologue, one code: at 4, a small allocation of 28h.
        static const BYTE unwind[] = {0x01, 0x04, 0x01, 0x00, 0x04, 0x42, 0x00, 0x00};
        memcpy(m_base + 0x100, code, sizeof code);
        memcpy(m_base + 0x200, unwind, sizeof unwind);
        m_function = reinterpret_cast<RUNTIME_FUNCTION*>(m_base + 0x300);
        m_function->BeginAddress = 0x100;
        // The code is 17 bytes long, so the range is 0x100 up to but not including 0x111. The
        // return address after the call lies at 0x10C, inside it, and that is the address by which
        // an unwinder looks up the entry.
        m_function->EndAddress = 0x100 + sizeof code;
        m_function->UnwindData = 0x200;
        // The system keeps a pointer to the table and does not copy it, so the entry has to stay
        // in place until it is unregistered. Without the entry a walk would take the thunk for a
        // leaf function and misread its 28h bytes of stack as a return address.
        m_registered = RtlAddFunctionTable(m_function, 1, reinterpret_cast<DWORD64>(m_base));
        FlushInstructionCache(GetCurrentProcess(), m_base, 0x1000);
    }
    ~ModulelessThunk() {
        // The table entry lies in the page freed next, so it must be unregistered first, or the
        // system would be left with a pointer into released memory.
        if (m_registered) RtlDeleteFunctionTable(m_function);
        if (m_base) VirtualFree(m_base, 0, MEM_RELEASE);
    }
    // This covers the allocation as well: when that fails, the constructor returns before the
    // registration and m_registered keeps its false.
    bool Ok() const { return m_registered; }
    CallBackExport CallBack() const { return reinterpret_cast<CallBackExport>(m_base + 0x100); }

private:
    BYTE* m_base = nullptr;
    RUNTIME_FUNCTION* m_function = nullptr;
    bool m_registered = false;
};

// One leg of a call chain: calls through a call-back export into the next.
struct Hop {
    CallBackExport callBack;
    int (*target)(void*);
    // Either the next Hop, when target is HopThrough, or the Capture, when target is CaptureHere.
    // It is not owned, so the caller keeps it alive until the whole chain has returned.
    void* argument;
};

// Has the signature of a call-back target itself, so hops can be chained: an export calls
// HopThrough, which calls the next export. Each hop adds one frame of this program between two
// module frames.
FAILURE_CAPTURE_KEEP_FRAME int HopThrough(void* argument) {
    Hop& hop = *static_cast<Hop*>(argument);
    // Storing the result in a volatile leaves work to do after the call. The call therefore cannot
    // become a tail jump, which would remove this frame and shift the frame numbers the tests rely
    // on.
    volatile int result = hop.callBack(hop.target, hop.argument);
    return result;
}

// Owns one reference to a fresh property collection and reads it back for the tests. The readers
// return a marker value and do not fail the test themselves, so a missing key shows up in the
// caller's comparison.
class Properties {
public:
    Properties() : m_p(CKeyValueCollectionImpl::Create()) {}
    ~Properties() {
        if (m_p) m_p->Release();
    }
    IKeyValueCollection* operator->() const { return m_p; }
    IKeyValueCollection* Get() const { return m_p; }

    // The text under a key; "<absent>" without one.
    std::wstring Text(DWORD key) const {
        IBase* object = nullptr;
        if (!m_p->GetObjectPtr(key, &object) || !object) return L"<absent>";
        IString* text = nullptr;
        std::wstring result = L"<not a string>";
        // The query adds a second reference, so both are given back: the text's here, the object's
        // below. An object of another kind gives the marker text and releases just the first.
        if (object->QueryInterface(IID_IString, reinterpret_cast<void**>(&text)) == DV_S_OK) {
            result = GetStringWFromIString(text);
            text->Release();
        }
        object->Release();
        return result;
    }
    // Returns a borrowed pointer for comparing identities, or null without the key. It is valid
    // only as long as the collection still holds the object, and the caller must not release it.
    IBase* Object(DWORD key) const {
        IBase* object = nullptr;
        m_p->GetObjectPtr(key, &object);
        if (object) object->Release();  // the collection keeps it alive
        return object;
    }
    DWORD UInt32(DWORD key) const {
        // The result of the getter is ignored on purpose: a value that was not written stays at
        // this marker, which differs from what the tests expect. UInt64 does the same with all
        // bits set.
        DWORD value = 0xDEADBEEF;
        m_p->GetUInt32(key, &value);
        return value;
    }
    ULONGLONG UInt64(DWORD key) const {
        ULONGLONG value = ~0ull;
        m_p->GetUInt64(key, &value);
        return value;
    }

private:
    // A copy would hold the same pointer without a reference of its own, and the two destructors
    // would release it twice.
    Properties(const Properties&) = delete;
    Properties& operator=(const Properties&) = delete;
    CKeyValueCollectionImpl* m_p;
};

// What Analyze is given inside the capture.
struct AnalyzeStep {
    // The tests fill this struct by position, as in {&m_analyzer, properties.Get(), L""}, so the
    // order of the fields matters. Those left out take the defaults given here.
    CLogicalFailureAnalyzer* analyzer;
    IKeyValueCollection* properties;
    const wchar_t* description = nullptr;
    // Null: the reporter's return address, as the report passes it.
    const void* failureAddress = nullptr;
    // Stays pending if the capture never reaches the step, so a test that checks hr also notices
    // an Analyze that did not run.
    HRESULT hr = E_PENDING;
};

// Runs as the capture's step, while the frames described by the context are still on the stack; a
// walk made after the capture had returned would read overwritten stack. The values 17, 18 and 19
// are arbitrary markers that the tests look for under ErrorPropValue1 to ErrorPropValue3.
void RunAnalyze(Capture& capture, void* argument) {
    AnalyzeStep& step = *static_cast<AnalyzeStep*>(argument);
    step.hr = step.analyzer->Analyze(nullptr, &capture.context, step.description,
                                     step.failureAddress ? step.failureAddress : capture.frames[1], 17, 18, 19,
                                     step.properties);
}

// Every field not set here starts as zero, including depth, which a test sets afterwards if it
// wants more. The argument is kept as a bare pointer, so what it points to must live until the
// capture has run.
Capture MakeCapture(void (*step)(Capture&, void*), void* argument) {
    Capture capture;
    memset(&capture, 0, sizeof capture);
    capture.step = step;
    capture.argument = argument;
    return capture;
}

// The module of an address as the system names it.
struct ModuleWitness {
    ULONG_PTR base = 0;
    std::wstring path, name;
};

// Finds the module without the analyzer's help. For an address in a loaded image the allocation
// base is the module handle; for plain allocated memory, such as the thunk's page, it is no
// module, the name query gives 0 and the result is false.
bool WitnessModule(const void* address, ModuleWitness& module) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(address, &info, sizeof info) != sizeof info || !info.AllocationBase) return false;
    // Room for the longest path Windows allows, since a buffer of MAX_PATH would cut the path in
    // the long-path test.
    std::vector<wchar_t> path(32768);
    DWORD got = GetModuleFileNameW(static_cast<HMODULE>(info.AllocationBase), path.data(), 32768);
    if (!got) return false;
    module.base = reinterpret_cast<ULONG_PTR>(info.AllocationBase);
    module.path.assign(path.data(), got);
    // Without a backslash find_last_of gives npos, and adding 1 wraps to 0, so the whole text is
    // taken as the file name.
    std::wstring file = module.path.substr(module.path.find_last_of(L'\\') + 1);
    // Cuts at the last dot only: "fixture_talvane.dll" gives "fixture_talvane", and "a.b.dll"
    // would give "a.b".
    module.name = file.substr(0, file.find_last_of(L'.'));
    return true;
}

// The signature recomputed from the backtrace: frames 1 to 9, each the
// module's name in UTF-16 and the offset in it, or the bare address.
DWORD WitnessSignature(const Capture& capture) {
    testing_support::ZlibWitness zlib;
    // A fatal assertion is not possible in a function that returns a value. The failure is
    // recorded and the function goes on to return 0.
    EXPECT_TRUE(zlib.IsLoaded());
    std::string bytes;
    const int limit = CLogicalFailureAnalyzer::SignatureFrames;
    const int frames = capture.count < limit ? capture.count : limit;
    // Starts at 1 because frame 0 is not part of the signature. A backtrace shorter than the limit
    // contributes the frames it has.
    for (int i = 1; i < frames; ++i) {
        ULONGLONG offset = reinterpret_cast<ULONG_PTR>(capture.frames[i]);
        ModuleWitness module;
        if (WitnessModule(capture.frames[i], module)) {
            // The name goes in without a terminator, then the offset as 8 bytes. A frame in
            // fixture_talvane thus adds 15 * 2 + 8 = 38 bytes, while a frame in no module adds
            // just the 8 bytes of its address.
            bytes.append(reinterpret_cast<const char*>(module.name.data()), module.name.size() * sizeof(wchar_t));
            // Taking off the base makes the bytes independent of where the module was loaded, so
            // the same call path gives the same signature wherever the module lies.
            offset -= module.base;
        }
        bytes.append(reinterpret_cast<const char*>(&offset), sizeof offset);
    }
    return zlib.IsLoaded() ? zlib.Crc(bytes.data(), static_cast<DWORD>(bytes.size())) : 0;
}

std::wstring FileName(const std::wstring& path) { return path.substr(path.find_last_of(L'\\') + 1); }

// Each wide character is cut down to one char, which is exact for ASCII. It is used here just for
// the names of the test program and the fixture DLL.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Returns a word instead of failing, so an absent time can be compared or written to the evidence
// file like any other text.
std::string TimeText(IKeyValueCollection* properties, DWORD key) {
    SYSTEMTIME t;
    if (!properties->GetTime(key, &t)) return "absent";
    char text[32];
    snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
             t.wSecond);
    return text;
}

// The GUID's 16 bytes in memory order, as llvm-readobj prints a PDBGUID.
std::string GuidBytes(IKeyValueCollection* properties, DWORD key) {
    GUID guid;
    if (!properties->GetGuid(key, &guid)) return "absent";
    std::string text;
    // Holds a separating space, two hex digits and the terminator, exactly 4. The first byte has
    // no space, so the whole text has 16 * 3 - 1 = 47 characters.
    char byte[4];
    for (size_t i = 0; i < sizeof guid; ++i) {
        snprintf(byte, sizeof byte, "%s%02X", i ? " " : "", reinterpret_cast<const BYTE*>(&guid)[i]);
        text += byte;
    }
    return text;
}

const DWORD kMakerKeys[] = {ErrorPropMakerModuleName, ErrorPropMakerModuleVersion, ErrorPropMakerModuleTime,
                            ErrorPropMakerModuleOffset, ErrorPropMakerModulePath, ErrorPropMakerModuleDebugId};

class LogicalFailureAnalyzer : public testing::Test {
protected:
    // A fatal failure here makes googletest skip the test's body, so the tests can take an
    // initialized analyzer for granted. Each test gets a fixture object of its own.
    void SetUp() override { ASSERT_EQ(S_OK, m_analyzer.Initialize()); }

    CLogicalFailureAnalyzer m_analyzer;
};

} // namespace

TEST_F(LogicalFailureAnalyzer, WalkGivesTheFramesOfTheSystemBacktrace) {
    struct Walk {
        CLogicalFailureAnalyzer* analyzer;
        STACKFRAME64 frames[16];
        CONTEXT contexts[16];
        DWORD count = 0;
        HRESULT hr = E_PENDING;
    } walk;
    walk.analyzer = &m_analyzer;
    // The capture takes a plain function pointer, so the lambda cannot capture anything; the
    // walk's buffers reach it through the argument.
    Capture capture = MakeCapture(
        [](Capture& c, void* argument) {
            Walk& w = *static_cast<Walk*>(argument);
            w.hr = w.analyzer->WalkStack(&c.context, 16, w.frames, w.contexts, w.count);
        },
        &walk);
    capture.depth = 6;
    failure_capture::Descend(&capture);

    ASSERT_EQ(S_OK, walk.hr);
    ASSERT_EQ(16u, walk.count);
    // The comparison below indexes both lists up to 16, so the system's backtrace has to be at
    // least as long as the walk.
    ASSERT_GE(capture.count, 16);
    // Frame 0 is compared with the captured instruction pointer and not with the backtrace,
    // because the two captures are made at different instructions of the same function. From frame
    // 1 on both hold return addresses, which must be equal.
    EXPECT_EQ(capture.context.Rip, walk.frames[0].AddrPC.Offset);
    for (DWORD i = 1; i < walk.count; ++i) {
        EXPECT_EQ(reinterpret_cast<DWORD64>(capture.frames[i]), walk.frames[i].AddrPC.Offset) << "frame " << i;
        EXPECT_EQ(walk.frames[i].AddrPC.Offset, walk.contexts[i].Rip) << "frame " << i;
    }
}

// The failure lies in the maker's module, called from this program: the
// maker's frame is frame 1, the reporter.
TEST_F(LogicalFailureAnalyzer, AReportThroughTheMakersModule) {
    CallBackModule maker(TestFolder() + L"fixture_talvane.dll");
    ASSERT_TRUE(maker.Ok());
    Properties properties;
    AnalyzeStep step{&m_analyzer, properties.Get()};
    Capture capture = MakeCapture(RunAnalyze, &step);
    SYSTEMTIME before;
    GetSystemTime(&before);
    // The DLL calls CaptureHere, so the return address in frame 1 lies in the DLL. As
    // step.failureAddress is null, RunAnalyze passes that address as the failure's.
    maker.CallBack()(CaptureHere, &capture);
    ASSERT_EQ(S_OK, step.hr);

    // Who and when.
    EXPECT_EQ(0u, properties.UInt32(ErrorPropFailureClass));
    SYSTEMTIME at;
    ASSERT_TRUE(properties->GetTime(ErrorPropTime, &at));
    EXPECT_EQ(before.wYear, at.wYear);
    EXPECT_EQ(before.wDay, at.wDay);
    GUID instance, zero = {};
    ASSERT_TRUE(properties->GetGuid(ErrorPropInstanceId, &instance));
    EXPECT_NE(0, memcmp(&instance, &zero, sizeof zero));
    EXPECT_EQ(GetCurrentProcessId(), properties.UInt32(ErrorPropProcessId));
    EXPECT_EQ(GetCurrentThreadId(), properties.UInt32(ErrorPropThreadId));
    DWORD session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    EXPECT_EQ(session, properties.UInt32(ErrorPropSessionId));
    EXPECT_EQ(17u, properties.UInt32(ErrorPropValue1));
    EXPECT_EQ(18u, properties.UInt32(ErrorPropValue2));
    EXPECT_EQ(19u, properties.UInt32(ErrorPropValue3));

    EXPECT_EQ(WitnessSignature(capture), properties.UInt32(ErrorPropStackSignature));

    // The process image: this program, which has no version resource.
    ModuleWitness image;
    // CaptureHere is compiled into the test program, so the module of its address is the process
    // image.
    ASSERT_TRUE(WitnessModule(reinterpret_cast<const void*>(&CaptureHere), image));
    EXPECT_EQ(image.path, properties.Text(ErrorPropImagePath));
    EXPECT_EQ(image.name, properties.Text(ErrorPropImageName));
    EXPECT_FALSE(properties->Exists(ErrorPropImageVersion));
    EXPECT_EQ(eValueSystemTime, properties->GetType(ErrorPropImageTime));
    // Starts as the opposite of the expected value, so the check below passes only if GetBool
    // really wrote false.
    bool makerProcess = true;
    ASSERT_TRUE(properties->GetBool(ErrorPropMakerProcess, &makerProcess));
    EXPECT_FALSE(makerProcess);

    // The failure address's module and the maker's first frame: the same.
    ModuleWitness module;
    ASSERT_TRUE(WitnessModule(capture.frames[1], module));
    EXPECT_EQ(maker.Base(), module.base);
    const ULONGLONG offset = reinterpret_cast<ULONG_PTR>(capture.frames[1]) - module.base;
    EXPECT_EQ(module.path, properties.Text(ErrorPropModulePath));
    EXPECT_EQ(L"fixture_talvane", properties.Text(ErrorPropModuleName));
    EXPECT_EQ(L"7.2.0.11", properties.Text(ErrorPropModuleVersion));
    EXPECT_EQ(offset, properties.UInt64(ErrorPropModuleOffset));
    EXPECT_EQ(module.path, properties.Text(ErrorPropMakerModulePath));
    EXPECT_EQ(L"fixture_talvane", properties.Text(ErrorPropMakerModuleName));
    EXPECT_EQ(L"7.2.0.11", properties.Text(ErrorPropMakerModuleVersion));
    EXPECT_EQ(offset, properties.UInt64(ErrorPropMakerModuleOffset));
    EXPECT_EQ(TimeText(properties.Get(), ErrorPropModuleTime), TimeText(properties.Get(), ErrorPropMakerModuleTime));
    EXPECT_NE("absent", GuidBytes(properties.Get(), ErrorPropModuleDebugId));
    EXPECT_EQ(GuidBytes(properties.Get(), ErrorPropModuleDebugId),
              GuidBytes(properties.Get(), ErrorPropMakerModuleDebugId));

    // Without the reporter's text, the module's name is the description: the
    // same string object.
    ASSERT_NE(nullptr, properties.Object(ErrorPropModuleName));
    // Compares pointers and not texts: the description must be the very object stored as the
    // module's name.
    EXPECT_EQ(properties.Object(ErrorPropModuleName), properties.Object(ErrorPropDescription));

    // For the outside readers of the files themselves.
    FILE* evidence = _wfopen((TestFolder() + L"failure_analysis_evidence.txt").c_str(), L"w");
    ASSERT_NE(nullptr, evidence);
    // Each line is a kind, a file name and a value, the last running to the end of the line
    // because it contains spaces. The DLL appears twice per kind, once from the failure's
    // properties and once from the maker's, so the outside check covers both sets.
    fprintf(evidence, "time %s %s\n", Narrow(FileName(image.path)).c_str(),
            TimeText(properties.Get(), ErrorPropImageTime).c_str());
    fprintf(evidence, "time %s %s\n", Narrow(FileName(module.path)).c_str(),
            TimeText(properties.Get(), ErrorPropModuleTime).c_str());
    fprintf(evidence, "time %s %s\n", Narrow(FileName(module.path)).c_str(),
            TimeText(properties.Get(), ErrorPropMakerModuleTime).c_str());
    fprintf(evidence, "guid %s %s\n", Narrow(FileName(module.path)).c_str(),
            GuidBytes(properties.Get(), ErrorPropModuleDebugId).c_str());
    fprintf(evidence, "guid %s %s\n", Narrow(FileName(module.path)).c_str(),
            GuidBytes(properties.Get(), ErrorPropMakerModuleDebugId).c_str());
    fclose(evidence);
}

// Innermost first: a module whose company holds the maker's name only in
// lower case, then the maker's module, then a second copy of it. Only the
// maker's module counts, and only its first frame.
TEST_F(LogicalFailureAnalyzer, OnlyTheFirstFrameInTheMakersModuleCounts) {
    // Declared before the modules and so destroyed after them: the copied DLL must be unloaded
    // before its folder is cleared, since Windows does not delete the file of a loaded image.
    testing_support::ScratchFolder folder(L"analyzer-outer");
    // A copy under another path and name is loaded as a module of its own, with its own base.
    // Loading the original twice would only raise its reference count and put the same module on
    // the stack again.
    ASSERT_TRUE(CopyFileW((TestFolder() + L"fixture_talvane.dll").c_str(),
                          folder.Path(L"fixture_talvane_outer.dll").c_str(), FALSE));
    CallBackModule outer(folder.Path(L"fixture_talvane_outer.dll"));
    CallBackModule maker(TestFolder() + L"fixture_talvane.dll");
    CallBackModule lowerCase(TestFolder() + L"Fixture_LowerCaseMaker.dll");
    ASSERT_TRUE(outer.Ok() && maker.Ok() && lowerCase.Ok());

    Properties properties;
    AnalyzeStep step{&m_analyzer, properties.Get(), L"the reporter's own words"};
    Capture capture = MakeCapture(RunAnalyze, &step);
    // The chain is built from the inside out and runs from the outside in: outer calls
    // HopThrough(&middle), which makes maker call HopThrough(&inner), which makes lowerCase call
    // CaptureHere. Each structure is read while the calls are in progress, so all of them must
    // still be alive.
    Hop inner = {lowerCase.CallBack(), CaptureHere, &capture};
    Hop middle = {maker.CallBack(), HopThrough, &inner};
    outer.CallBack()(HopThrough, &middle);
    ASSERT_EQ(S_OK, step.hr);

    // Frames: 1 lower case, 2 hop, 3 the maker's, 4 hop, 5 the copy.
    ModuleWitness first;
    ASSERT_TRUE(WitnessModule(capture.frames[3], first));
    // Confirms the numbering of the frames before the offset is taken from frame 3. If a hop's
    // frame were optimized away, the test would stop here and not compare against the wrong
    // module.
    ASSERT_EQ(maker.Base(), first.base);
    EXPECT_EQ(L"fixture_talvane", properties.Text(ErrorPropMakerModuleName));
    EXPECT_EQ(first.path, properties.Text(ErrorPropMakerModulePath));
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(capture.frames[3]) - first.base,
              properties.UInt64(ErrorPropMakerModuleOffset));
    EXPECT_EQ(WitnessSignature(capture), properties.UInt32(ErrorPropStackSignature));

    // The failure address is frame 1's: the name in the letter case the
    // system reports, a version, no debug directory.
    EXPECT_EQ(L"Fixture_LowerCaseMaker", properties.Text(ErrorPropModuleName));
    EXPECT_EQ(L"7.2.0.11", properties.Text(ErrorPropModuleVersion));
    EXPECT_EQ(L"the reporter's own words", properties.Text(ErrorPropDescription));
}

TEST_F(LogicalFailureAnalyzer, AFrameInNoModuleCountsByItsAddress) {
    ModulelessThunk thunk;
    ASSERT_TRUE(thunk.Ok());
    Properties properties;
    // The default failure address would be frame 1, which here lies in the thunk and has no
    // module. It is replaced below, so that the module properties can be checked apart from the
    // signature.
    AnalyzeStep step{&m_analyzer, properties.Get()};
    // The failure address lies in this program.
    step.failureAddress = reinterpret_cast<const void*>(&HopThrough);
    Capture capture = MakeCapture(RunAnalyze, &step);
    thunk.CallBack()(CaptureHere, &capture);
    ASSERT_EQ(S_OK, step.hr);

    ModuleWitness none;
    // Makes sure the thunk really is in no module. Otherwise the signature check would pass
    // without touching the case of the bare address.
    ASSERT_FALSE(WitnessModule(capture.frames[1], none));
    EXPECT_EQ(WitnessSignature(capture), properties.UInt32(ErrorPropStackSignature));
    // No maker's frame on this stack, no version or debug directory in this
    // program.
    for (DWORD key : kMakerKeys) EXPECT_FALSE(properties->Exists(key)) << key;
    EXPECT_FALSE(properties->Exists(ErrorPropModuleVersion));
    EXPECT_FALSE(properties->Exists(ErrorPropModuleDebugId));
    // A null name gives the handle of the program's own file, so this is the offset of HopThrough
    // in the test program.
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(&HopThrough) - reinterpret_cast<ULONG_PTR>(GetModuleHandleW(nullptr)),
              properties.UInt64(ErrorPropModuleOffset));
}

TEST_F(LogicalFailureAnalyzer, AnEmptyDescriptionIsTheModuleName) {
    Properties properties;
    AnalyzeStep step{&m_analyzer, properties.Get(), L""};
    Capture capture = MakeCapture(RunAnalyze, &step);
    // Called directly, without a module in between, so the failure address in frame 1 lies in this
    // program and its name is the one expected as the description.
    CaptureHere(&capture);
    ASSERT_EQ(S_OK, step.hr);
    ASSERT_NE(nullptr, properties.Object(ErrorPropModuleName));
    EXPECT_EQ(properties.Object(ErrorPropModuleName), properties.Object(ErrorPropDescription));
}

// Walks that yield too little, by DbgHelp stand-ins.
namespace {
LONG s_walkCalls;
BOOL WINAPI WalkNothing(DWORD, HANDLE, HANDLE, LPSTACKFRAME64, PVOID, PREAD_PROCESS_MEMORY_ROUTINE64,
                        PFUNCTION_TABLE_ACCESS_ROUTINE64, PGET_MODULE_BASE_ROUTINE64, PTRANSLATE_ADDRESS_ROUTINE64) {
    return FALSE;
}
BOOL WINAPI WalkOneFrame(DWORD, HANDLE, HANDLE, LPSTACKFRAME64, PVOID, PREAD_PROCESS_MEMORY_ROUTINE64,
                         PFUNCTION_TABLE_ACCESS_ROUTINE64, PGET_MODULE_BASE_ROUTINE64, PTRANSLATE_ADDRESS_ROUTINE64) {
    return InterlockedIncrement(&s_walkCalls) == 1;
}
} // namespace

TEST_F(LogicalFailureAnalyzer, AWalkOfNoneOrOneFrameIsRefusedWithoutASignature) {
    const struct {
        const char* name;
        decltype(m_analyzer.m_dbgHelp.StackWalk64) walk;
        HRESULT expected;
    } cases[] = {
        {"not bound", nullptr, E_NOINTERFACE},
        {"no frame", WalkNothing, E_INVALIDARG},
        {"one frame", WalkOneFrame, E_UNEXPECTED},
    };
    // The real function is put back after the loop. The checks inside the loop are non-fatal, so a
    // failed case does not skip the restoring.
    const auto bound = m_analyzer.m_dbgHelp.StackWalk64;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must be reset for each case: with a count left over, WalkOneFrame would refuse its first
        // call and act like WalkNothing.
        s_walkCalls = 0;
        m_analyzer.m_dbgHelp.StackWalk64 = c.walk;
        Properties properties;
        AnalyzeStep step{&m_analyzer, properties.Get()};
        Capture capture = MakeCapture(RunAnalyze, &step);
        CaptureHere(&capture);
        // The three refusals have different codes. A single frame is too little because the
        // signature starts at frame 1, and frame 0 alone leaves nothing to sign.
        EXPECT_EQ(c.expected, step.hr);
        EXPECT_FALSE(properties->Exists(ErrorPropStackSignature));
        // What came before the walk stays for the caller to discard.
        EXPECT_EQ(19u, properties.UInt32(ErrorPropValue3));
    }
    m_analyzer.m_dbgHelp.StackWalk64 = bound;
}

TEST_F(LogicalFailureAnalyzer, AnImageWithoutADebugDirectoryHasNoGuid) {
    GUID guid;
    // DbgHelp finds no directory and leaves no error: still not found.
    SetLastError(0);
    // The address is that of a function and not the module's base, so GetPdbGuid has to find the
    // image from an address inside it. The last error is cleared beforehand, so the expected code
    // cannot be a leftover from an earlier call.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), m_analyzer.GetPdbGuid(reinterpret_cast<const void*>(&HopThrough), guid));
    EXPECT_EQ(E_INVALIDARG, m_analyzer.GetPdbGuid(nullptr, guid));
    CallBackModule maker(TestFolder() + L"fixture_talvane.dll");
    ASSERT_TRUE(maker.Ok());
    EXPECT_EQ(S_OK, m_analyzer.GetPdbGuid(reinterpret_cast<const void*>(maker.CallBack()), guid));
}

TEST_F(LogicalFailureAnalyzer, AModulePathBeyondMaxPathIsReadWhole) {
    testing_support::ScratchFolder scratch(L"analyzer-long");
    // The prefix lifts the MAX_PATH limit for the calls below. It also turns off path
    // normalization, so the path must be absolute and use backslashes.
    std::wstring folder = L"\\\\?\\" + scratch.Path();
    // Each round adds 26 characters and creates one level, since CreateDirectoryW does not create
    // missing parents. Every single name stays far below the 255 characters a file system allows
    // for one component.
    while (folder.size() < 400) {
        folder += L"\\a-rather-long-folder-name";
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    }
    const std::wstring path = folder + L"\\fixture_talvane.dll";
    ASSERT_TRUE(CopyFileW((TestFolder() + L"fixture_talvane.dll").c_str(), path.c_str(), FALSE));
    CallBackModule deep(path);
    ASSERT_TRUE(deep.Ok());
    ModuleWitness witness;
    ASSERT_TRUE(WitnessModule(reinterpret_cast<const void*>(deep.CallBack()), witness));
    // The folder has at least 400 characters and the file name with its backslash adds 20. Even if
    // the system reports the path without the four characters of the prefix, at least 416 remain.
    ASSERT_GT(witness.path.size(), 400u);
    CStringW got, name;
    ASSERT_EQ(S_OK, CLogicalFailureAnalyzer::GetModuleNames(reinterpret_cast<HMODULE>(deep.Base()), got, name));
    EXPECT_EQ(witness.path, std::wstring(got.GetString()));
    EXPECT_STREQ(L"fixture_talvane", name.GetString());
}

TEST_F(LogicalFailureAnalyzer, EightThreadsAnalysingAtOnceAgree) {
    const int kThreads = 8, kRounds = 10;
    // Every thread writes just its own range, at t * kRounds + r: thread 2 in round 3 uses index
    // 23. The vectors have their full size from the start and never grow, so no lock is needed.
    std::vector<DWORD> signatures(kThreads * kRounds), witnesses(kThreads * kRounds);
    std::vector<HRESULT> results(kThreads * kRounds, E_PENDING);
    // Declared outside the block that holds the threads, because they wait on it and it must
    // outlive them.
    testing_threads::Signal go;
    {
        std::vector<std::unique_ptr<testing_threads::Thread>> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The thread number is captured by value, as the loop goes on changing t while the
            // threads run. The rest is shared by reference and outlives the block.
            threads.emplace_back(new testing_threads::Thread([&, t] {
                // An analyzer per thread, as each error instance has its own.
                CLogicalFailureAnalyzer analyzer;
                // Initialized before the wait, so that after the signal the threads spend their
                // time in overlapping analyses. A failure is kept and reported through results, as
                // the main thread does the checking.
                const HRESULT initialized = analyzer.Initialize();
                go.Wait();
                for (int r = 0; r < kRounds; ++r) {
                    Properties properties;
                    AnalyzeStep step{&analyzer, properties.Get()};
                    Capture capture = MakeCapture(RunAnalyze, &step);
                    capture.depth = 3;
                    if (SUCCEEDED(initialized)) failure_capture::Descend(&capture);
                    results[t * kRounds + r] = SUCCEEDED(initialized) ? step.hr : initialized;
                    signatures[t * kRounds + r] = properties.UInt32(ErrorPropStackSignature);
                    witnesses[t * kRounds + r] = WitnessSignature(capture);
                }
            }));
        }
        go.Set();
    }
    for (int i = 0; i < kThreads * kRounds; ++i) {
        EXPECT_EQ(S_OK, results[i]) << i;
        EXPECT_EQ(witnesses[i], signatures[i]) << i;
        // All threads take the same call path, and module frames count by name and offset, so the
        // signatures must agree across threads and rounds and not just with their own witnesses.
        EXPECT_EQ(signatures[0], signatures[i]) << i;
    }
}

// The filter may answer FALSE in one case only: an IncludeThreadCallback with both input and
// parameter present and a thread id other than the parameter's, here 99 against 1234. For every
// other row it must answer TRUE, so that nothing else is dropped from the dump.
TEST(LogicalFailureDump, TheThreadFilterKeepsOnlyTheReportingThread) {
    DWORD reporter = 1234;
    const struct {
        const char* name;
        ULONG type;
        ULONG threadId;
        bool withInput, withParameter, included;
    } cases[] = {
        {"no input", IncludeThreadCallback, 1234, false, true, true},
        {"the reporting thread", IncludeThreadCallback, 1234, true, true, true},
        {"another thread", IncludeThreadCallback, 99, true, true, false},
        {"another thread, no parameter", IncludeThreadCallback, 99, true, false, true},
        {"a module callback", ModuleCallback, 99, true, true, true},
        {"a thread callback", ThreadCallback, 99, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MINIDUMP_CALLBACK_INPUT input;
        memset(&input, 0, sizeof input);
        input.CallbackType = c.type;
        input.IncludeThread.ThreadId = c.threadId;
        MINIDUMP_CALLBACK_OUTPUT output;
        // The answer is the return value; the output structure is passed because the signature
        // asks for it and is not examined.
        EXPECT_EQ(c.included ? TRUE : FALSE,
                  CLogicalFailureAnalyzer::DumpThreadFilter(c.withParameter ? &reporter : nullptr,
                                                            c.withInput ? &input : nullptr, &output));
    }
}

namespace {

// The exception stream of a minidump in memory, read with the system's own
// DbgHelp reader.
struct DumpException {
    bool found = false;
    DWORD threadId = 0;
    DWORD code = 0;
};

DumpException ReadExceptionStream(const void* dump) {
    typedef BOOL(WINAPI * ReadStream)(PVOID, ULONG, PMINIDUMP_DIRECTORY*, PVOID*, ULONG*);
    DumpException result;
    // GetModuleHandleW does not load the DLL, so this relies on DbgHelp being in the process
    // already. The function is looked up at run time and needs no import library.
    const ReadStream read = reinterpret_cast<ReadStream>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"dbghelp.dll"), "MiniDumpReadDumpStream")));
    PMINIDUMP_DIRECTORY directory = nullptr;
    PVOID stream = nullptr;
    ULONG size = 0;
    // The order matters: the pointers are tested before the call, and the size before the stream
    // is read as a structure. Any failure returns the default result, with found still false.
    if (!read || !dump || !read(const_cast<void*>(dump), ExceptionStream, &directory, &stream, &size) ||
        size < sizeof(MINIDUMP_EXCEPTION_STREAM))
        return result;
    // The stream points into the dump's own memory, so the fields are copied out and the result
    // stays valid after the buffer is gone.
    const MINIDUMP_EXCEPTION_STREAM* exception = static_cast<const MINIDUMP_EXCEPTION_STREAM*>(stream);
    result.found = true;
    result.threadId = exception->ThreadId;
    result.code = exception->ExceptionRecord.ExceptionCode;
    return result;
}

DumpException ReadExceptionStream(const std::wstring& path) {
    // The bytes must stay alive during the call below, which reads them in place. An empty result
    // is passed on as null and so comes back as not found.
    const std::string bytes = testing_support::ReadFileBytes(path);
    return ReadExceptionStream(bytes.empty() ? nullptr : bytes.data());
}

// A fresh folder for an instance file, and the record and context of a
// report captured here.
struct DumpCase {
    testing_support::ScratchFolder folder{L"analyzer-dump"};
    // Initialized from folder, so it must stay declared after it.
    const std::wstring data = folder.Path(L"instance.dat");
    EXCEPTION_RECORD record;
    CONTEXT context;

    DumpCase() {
        memset(&record, 0, sizeof record);
        // A recognizable code that the dump's exception stream must give back; the test of the
        // written dump looks for the same number.
        record.ExceptionCode = 0x80000003;
        record.ExceptionAddress = reinterpret_cast<void*>(&HopThrough);
        RtlCaptureContext(&context);
    }
    // The instance file made anew, open for reading and writing.
    HRESULT CreateStore(CErrorInstanceStore& store) const {
        return store.Open(CErrorInstanceStoreOptions(data.c_str()).SetReadWrite().SetCreateNew());
    }
    // WriteDump puts its dump next to the instance file, under the same name with .tmp added. The
    // tests use this to see that it is gone after success as well as after a refusal.
    bool TemporaryFileLeft() const { return testing_support::FileExists(data + L".tmp"); }
};

} // namespace

TEST_F(LogicalFailureAnalyzer, TheDumpBecomesTheStoresAttachmentNamingTheReportingThread) {
    DumpCase dump;
    CErrorInstanceStore store;
    ASSERT_EQ(S_OK, dump.CreateStore(store));
    ASSERT_EQ(S_OK, m_analyzer.WriteDump(&store, 0, &dump.record, &dump.context));
    EXPECT_FALSE(dump.TemporaryFileLeft());

    ULONGLONG count = 0;
    ASSERT_EQ(S_OK, store.GetAttachmentCount(&count));
    EXPECT_EQ(1u, count);
    CStringW description;
    ASSERT_EQ(S_OK, store.GetAttachmentDescription(L"Dump", description));
    // The attachment's description keeps the path of the temporary file, although that file no
    // longer exists at this point.
    EXPECT_EQ(dump.data + L".tmp", std::wstring(description.GetString()));
    const std::wstring saved = dump.folder.Path(L"dump.dmp");
    ASSERT_EQ(S_OK, store.SaveAttachment(L"Dump", saved.c_str()));
    const DumpException exception = ReadExceptionStream(saved);
    ASSERT_TRUE(exception.found);
    // Neither the record nor the context carries a thread id, so the one in the stream has to be
    // added while the dump is written. WriteDump runs on the reporting thread here, which makes it
    // the current one.
    EXPECT_EQ(GetCurrentThreadId(), exception.threadId);
    EXPECT_EQ(0x80000003u, exception.code);
}

TEST_F(LogicalFailureAnalyzer, AStoreThatRefusesTheDumpKeepsNoTemporaryFile) {
    DumpCase dump;
    {
        // Creates the file and closes it at the end of the block, because the store below opens it
        // anew as read-only and shares it for reading only.
        CErrorInstanceStore made;
        ASSERT_EQ(S_OK, dump.CreateStore(made));
    }
    CErrorInstanceStore store;
    ASSERT_EQ(S_OK,
              store.Open(CErrorInstanceStoreOptions(dump.data.c_str()).SetReadOnly().SetShareMode(FILE_SHARE_READ)));
    // The error of the refused attachment must come back to the caller unchanged, and cleaning up
    // the temporary file must not replace it.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_READ_ONLY), m_analyzer.WriteDump(&store, 0, &dump.record, &dump.context));
    EXPECT_FALSE(dump.TemporaryFileLeft());
    // Starts at 1, so the expected 0 must have been written by GetAttachmentCount.
    ULONGLONG count = 1;
    ASSERT_EQ(S_OK, store.GetAttachmentCount(&count));
    EXPECT_EQ(0u, count);
}
