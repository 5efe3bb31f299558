// The software failure analyzer against a scripted engine: every branch of
// the crash, hang and kernel paths, the stack signature (recomputed here
// with a CRC of our own) and the maker-frame rule; and once against the
// system's engine, which this Wine cannot open dumps with.
#include <gtest/gtest.h>
#include "dvPathExpansion.h"
#include "failure_properties.h"
#include "process_runner.h"
#include "scripted_engine.h"

using namespace dvLib;
using namespace testing_support;

namespace {

// The using-declarations make these inherited members public here, so a test can call one step
// directly after Initialize, or without it for a path rewrite, instead of running a whole Analyze.
class TestAnalyzer : public CSoftwareFailureAnalyzer {
public:
    using CSoftwareFailureAnalyzer::ComputeStackSignature;
    using CSoftwareFailureAnalyzer::RewriteKernelPath;
    using CSoftwareFailureAnalyzer::ScoreBlockingCalls;
    void SetKernelDump(bool kernel) { m_bKernelDump = kernel; }
};

// Taking the first entry of each of the analyzer's own lists, not a literal, keeps the scene valid
// when the lists change. The two lists behave differently: a frame from the first is passed over
// in either mode, one from the second only when thirty frames are walked.
const wchar_t* const kListedA = CSoftwareFailureAnalyzer::s_ownModules[0];
const wchar_t* const kListedB = CSoftwareFailureAnalyzer::s_hostModules[0];

// Module bases of the scene.
const ULONG64 kApp = 0x140000000, kNtdll = 0x7FF800000000, kMaker = 0x180000000, kOwn = 0x1A0000000,
              kHost = 0x1B0000000, kNearMaker = 0x1C0000000, kUser32 = 0x7FF810000000, kMaker2 = 0x1D0000000;

// Builds a module with version data present. The two version words hold two 16-bit parts each,
// high part first: 0x00010002 and 0x00030004 read as 1.2.3.4.
ScriptedModule Module(ULONG64 base, const std::wstring& name, const std::wstring& image, ULONG stamp,
                      DWORD versionMS, DWORD versionLS, const std::wstring& company) {
    ScriptedModule m = {};
    m.base = base;
    // One megabyte is far less than the gap between two bases in the scenes, so modules never
    // overlap and an address belongs to one module at most.
    m.size = 0x100000;
    m.name = name;
    m.image = image;
    m.timeDateStamp = stamp;
    m.hasVersion = true;
    // The fixed signature of a VS_FIXEDFILEINFO block.
    m.fixed.dwSignature = 0xFEEF04BD;
    m.fixed.dwFileVersionMS = versionMS;
    m.fixed.dwFileVersionLS = versionLS;
    // The low word is the language, 0x0409, and the high word the code page, 0x04B0, which is 1200
    // for Unicode. Version strings are stored under this pair.
    m.translation = 0x04B00409;
    m.company = company;
    return m;
}

// A user dump of a crash in app.exe: an access violation at app+0x1234 on
// the thread with system id 0x100.
void CrashScene(ScriptedEngine& e) {
    // The application must stay at index 0, because the company test changes it through
    // modules[0]. The names differ in case on purpose: the engine calls it "app" while its image
    // file is App.exe, which shows which of the two the analyzer reports.
    e.modules = {
        Module(kApp, L"app", L"C:\\Programs\\App.exe", 0x60000000, 0x00010002, 0x00030004, L"Example Software"),
        Module(kNtdll, L"ntdll", L"C:\\windows\\system32\\ntdll.dll", 0x50000000, 0x00060001, 0x1DB10000, L"Wine"),
        Module(kMaker, L"talmod", L"C:\\Talvane\\talmod.dll", 0x61000000, 0x00070000, 0x00000001,
               L"Talvane Corporation"),
        Module(kOwn, kListedA, std::wstring(L"C:\\Talvane\\") + kListedA + L".dll", 0x62000000, 0x00010000, 0,
               L"Talvane Corporation"),
        Module(kHost, kListedB, std::wstring(L"C:\\Talvane\\") + kListedB + L".exe", 0x63000000, 0x00010000, 0,
               L"Talvane Corporation"),
        Module(kNearMaker, L"talcorp", L"C:\\Talvane\\talcorp.dll", 0x64000000, 0x00010000, 0, L"Talvane Corp"),
        Module(kUser32, L"user32", L"C:\\windows\\system32\\user32.dll", 0x50000001, 0x00060001, 0, L"Wine"),
        Module(kMaker2, L"talview", L"C:\\Talvane\\talview.dll", 0x65000000, 0x00070000, 0x00000002,
               L"Talvane Corporation"),
    };
    // Each entry is engine id, system id and stack. The current thread is 2 while the exception
    // belongs to system id 0x100, engine id 0, so a result taken from the wrong thread is noticed.
    e.threads = {{0, 0x100, {}}, {1, 0x200, {}}, {2, 0x300, {}}};
    e.currentThread = 2;
    e.record.ExceptionCode = 0xC0000005;
    e.record.ExceptionAddress = kApp + 0x1234;
    e.exceptionThread = 0x100;
    // 1232 bytes is the size of the x64 CONTEXT structure.
    e.exceptionContext.assign(1232, 0xAB);
    // 0x5000 lies in no module, so the signature also has to cover a bare address. The maker's
    // frame comes last, behind frames that must not be taken for it.
    e.contextFrames = {kApp + 0x1234, 0x5000, kNtdll + 0x700, kMaker + 0x500};
    e.processId = 4242;
    e.executable = L"C:\\Programs\\App.exe";
    e.timeDate = 86400 * 365;  // 1971-01-01
}

// Initialize, OpenDump, Analyze and CloseDump, as an error instance calls them.
HRESULT Analyzed(ScriptedEngine& engine, FailureProperties& properties) {
    // The engine has to stay installed until the analyzer is gone, hence the inner block: the
    // destructor runs before the references are counted, and anything it fails to release shows up
    // in the count.
    UseScriptedEngine use(engine);
    HRESULT hr;
    {
        CSoftwareFailureAnalyzer analyzer;
        hr = analyzer.Initialize();
        if (SUCCEEDED(hr)) hr = analyzer.OpenDump(L"C:\\dumps\\app.dmp");
        if (SUCCEEDED(hr)) {
            // CloseDump follows even when Analyze fails, so the failing cases check the release of
            // interfaces too. A failed OpenDump skips both calls.
            hr = analyzer.Analyze(properties.Get());
            analyzer.CloseDump();
        }
    }
    EXPECT_EQ(0, engine.references) << "the analyzer gave back every interface";
    return hr;
}

// The reflected CRC-32, bit by bit: nothing shared with the library's.
DWORD ReferenceCrc(const std::string& bytes) {
    // Start value and final inversion are those of the common CRC-32, whose result for the text
    // "123456789" is 0xCBF43926.
    DWORD crc = 0xFFFFFFFF;
    // The element type must be unsigned: a byte of 0x80 or more would otherwise be sign-extended
    // and disturb the upper bits of the CRC.
    for (unsigned char c : bytes) {
        crc ^= c;
        // The subtraction turns the lowest bit into a mask, 0xFFFFFFFF for 1 and 0 for 0, so the
        // polynomial is applied only when a 1 is shifted out.
        for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
    }
    return ~crc;
}

// Eight bytes are written whatever the value, lowest first: 0x1234 becomes 34 12 followed by six
// zero bytes.
void AppendLE(std::string& bytes, ULONG64 value) {
    for (int i = 0; i < 8; ++i) bytes += (char)(value >> (8 * i));
}

// What the signature covers: per frame the module name as UTF-16LE and the
// offset in the module, or the bare address outside every module.
DWORD ExpectedSignature(const ScriptedEngine& e, const std::vector<ULONG64>& frames) {
    // Neither a terminator nor a length goes between the parts. For the crash scene the frames
    // give 6+8 bytes for "app", 8 for the bare 0x5000, 10+8 for "ntdll" and 12+8 for "talmod", 60
    // bytes in total. A change of frame order changes the result.
    std::string bytes;
    for (ULONG64 frame : frames) {
        const ScriptedModule* module = e.ModuleAt(frame, nullptr);
        if (!module) {
            AppendLE(bytes, frame);
            continue;
        }
        // This is the engine's module name, such as "app", and not the image file's name that the
        // properties report.
        for (wchar_t c : module->name) {
            bytes += (char)(c & 0xFF);
            bytes += (char)(c >> 8);
        }
        AppendLE(bytes, frame - module->base);
    }
    return ReferenceCrc(bytes);
}

// The name the analyzer gives a module: its image file's, without extension.
std::wstring ImageName(const ScriptedModule* module) {
    // "C:\Programs\App.exe" gives "App". Without a backslash find_last_of returns npos, and npos +
    // 1 is 0, so the whole text is kept; without a dot nothing is cut off. The module must not be
    // null.
    std::wstring image = module->image;
    image = image.substr(image.find_last_of(L'\\') + 1);
    return image.substr(0, image.find_last_of(L'.'));
}

// Searches the call log from the end. The prefix may leave out the argument: "SetCurrentThreadId"
// finds "SetCurrentThreadId 2". An empty result means that no such call was logged.
std::string LastCall(const ScriptedEngine& e, const std::string& prefix) {
    for (auto it = e.calls.rbegin(); it != e.calls.rend(); ++it)
        if (it->compare(0, prefix.size(), prefix) == 0) return *it;
    return "";
}

TEST(SoftwareFailureAnalyzer, OpeningClassesTheDumpAndEndsTheSessionOnEveryFailure) {
    struct Case {
        const char* name;
        ULONG debuggeeClass;
        // Name of the engine call that is made to fail, or null when each call succeeds.
        const char* failing;
        HRESULT failure;
        HRESULT expected;
        bool sessionEnded;  // EndSession seen inside OpenDump
    };
    // Whether EndSession is due depends on how far OpenDump got. If OpenDumpFile itself fails
    // there is no session to end; a failure after it, or a debuggee class other than kernel and
    // user, must end the session before OpenDump returns. E_NOINTERFACE from OpenDumpFile is
    // turned into 0x80070570, the Win32 "file corrupt" error, while other codes pass through
    // unchanged.
    const Case cases[] = {
        {"kernel", DEBUG_CLASS_KERNEL, nullptr, S_OK, S_OK, false},
        {"user", DEBUG_CLASS_USER_WINDOWS, nullptr, S_OK, S_OK, false},
        {"uninitialized class", DEBUG_CLASS_UNINITIALIZED, nullptr, S_OK, E_INVALIDARG, true},
        {"class 3", 3, nullptr, S_OK, E_INVALIDARG, true},
        {"not a dump", 2, "OpenDumpFile", E_NOINTERFACE, (HRESULT)0x80070570, false},
        {"engine failure", 2, "OpenDumpFile", (HRESULT)0x80070002, (HRESULT)0x80070002, false},
        {"no event", 2, "WaitForEvent", E_FAIL, E_FAIL, true},
        {"no type", 2, "GetDebuggeeType", E_OUTOFMEMORY, E_OUTOFMEMORY, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEngine engine;
        engine.debuggeeClass = c.debuggeeClass;
        if (c.failing) engine.failures[c.failing] = c.failure;
        UseScriptedEngine use(engine);
        {
            CSoftwareFailureAnalyzer analyzer;
            ASSERT_EQ(S_OK, analyzer.Initialize());
            // The log holds arguments in decimal, so 0x1D008 is looked up as 118792.
            EXPECT_TRUE(engine.Called("SetEngineOptions " + std::to_string(0x1D008)));
            EXPECT_EQ(S_OK, analyzer.Initialize());  // held: no second client
            EXPECT_EQ(c.expected, analyzer.OpenDump(L"C:\\dumps\\a\u00e9.dmp"));
            // The path reaches the engine in the thread's code page (1252 here).
            EXPECT_TRUE(engine.Called("OpenDumpFile C:\\dumps\\a\xe9.dmp"));
            EXPECT_EQ(c.sessionEnded, engine.Called("EndSession"));
            // Taken after OpenDump, so that what CloseDump adds to the log can be told from an
            // EndSession that OpenDump already made.
            size_t ends = engine.calls.size();
            analyzer.CloseDump();
            // Only an open session is ended, and only once.
            EXPECT_EQ(SUCCEEDED(c.expected), engine.calls.size() > ends);
            analyzer.CloseDump();
            // Both CloseDump calls together may add one entry at most. After a successful open the
            // first has used it up, so the second must not reach the engine.
            EXPECT_LE(engine.calls.size(), ends + 1);
        }
        int creates = 0;
        // The comparison adds 1 for a match. Two Initialize calls must still show a single
        // DebugCreate.
        for (const std::string& call : engine.calls) creates += call == "DebugCreate";
        EXPECT_EQ(1, creates);
        EXPECT_EQ(0, engine.references);
    }
}

TEST(SoftwareFailureAnalyzer, InitializeNeedsEveryInterfaceAndLeaksNone) {
    // One interface is refused per round, so each of the five is shown to be required by itself,
    // and the ones obtained in that round must still be released.
    for (const char* missing : {"Client4", "Control4", "Symbols3", "Advanced2", "SystemObjects4"}) {
        SCOPED_TRACE(missing);
        ScriptedEngine engine;
        engine.refusedInterfaces.insert(missing);
        UseScriptedEngine use(engine);
        {
            CSoftwareFailureAnalyzer analyzer;
            EXPECT_EQ(E_UNEXPECTED, analyzer.Initialize());
            // A client is held: a second call does nothing, and what needs
            // the missing interface reports it.
            EXPECT_EQ(S_OK, analyzer.Initialize());
        }
        EXPECT_EQ(0, engine.references);
    }
    ScriptedEngine engine;
    // When the creation itself fails, its error is returned as it is, unlike a refused interface,
    // which is reported as E_UNEXPECTED.
    engine.failures["DebugCreate"] = (HRESULT)0x80004002;
    UseScriptedEngine use(engine);
    CSoftwareFailureAnalyzer analyzer;
    EXPECT_EQ((HRESULT)0x80004002, analyzer.Initialize());
    FailureProperties properties;
    // There is no client after the failed Initialize, and OpenDump reports that instead of using a
    // null pointer.
    EXPECT_EQ(E_UNEXPECTED, analyzer.OpenDump(L"C:\\x.dmp"));
    // This analyzer has no client either, so the result also shows that the null argument is
    // reported ahead of the missing engine.
    EXPECT_EQ(E_INVALIDARG, analyzer.Analyze(nullptr));
    // A null path is refused before the engine sees it.
    ScriptedEngine working;
    // Installed while the failing engine is still in scope. The S_OK below proves that the new one
    // answers, since the first would return 0x80004002.
    UseScriptedEngine useWorking(working);
    CSoftwareFailureAnalyzer other;
    ASSERT_EQ(S_OK, other.Initialize());
    EXPECT_EQ(E_INVALIDARG, other.OpenDump(nullptr));
    EXPECT_FALSE(working.Called("OpenDumpFile (null)"));
}

TEST(SoftwareFailureAnalyzer, CrashDumpGivesTheFailureAndProcessProperties) {
    ScriptedEngine engine;
    CrashScene(engine);
    FailureProperties p;
    ASSERT_EQ(S_OK, Analyzed(engine, p));

    // 1 stands for a user dump; the kernel test expects 2 under the same key.
    EXPECT_EQ(1u, p.U32(ErrorPropFailureClass));
    GUID id = {};
    EXPECT_TRUE(p.Get()->GetGuid(ErrorPropInstanceId, &id));
    EXPECT_NE(0, memcmp(&id, &GUID_NULL, sizeof(id)));
    // Comes from the time the engine gives for the dump, not from the clock of the machine running
    // the test.
    EXPECT_EQ(1971, p.Time(ErrorPropTime).wYear);
    EXPECT_EQ(0xC0000005u, p.U32(ErrorPropFailureCode));
    // The name is the image file's (the engine calls the module "app").
    EXPECT_EQ(L"App", p.Text(ErrorPropModuleName));
    EXPECT_EQ(L"C:\\Programs\\App.exe", p.Text(ErrorPropModulePath));
    EXPECT_EQ(L"1.2.3.4", p.Text(ErrorPropModuleVersion));
    SYSTEMTIME link = p.Time(ErrorPropModuleTime);  // 0x60000000: 2021-01-14 08:25:36
    EXPECT_EQ(2021, link.wYear);
    EXPECT_EQ(14, link.wDay);
    EXPECT_EQ(8, link.wHour);
    // The offset is the exception address less the module base: 0x140001234 - 0x140000000.
    EXPECT_EQ(0x1234u, p.U64(ErrorPropModuleOffset));
    // A system thread id. The crash path writes the exception thread, although the engine's
    // current thread is another one.
    EXPECT_EQ(0x100u, p.U32(ErrorPropThreadId));
    EXPECT_EQ(ExpectedSignature(engine, engine.contextFrames), p.U32(ErrorPropStackSignature));
    // The maker's frame: talmod, the first frame whose company is exactly
    // the maker's.
    EXPECT_EQ(L"talmod", p.Text(ErrorPropMakerModuleName));
    EXPECT_EQ(L"C:\\Talvane\\talmod.dll", p.Text(ErrorPropMakerModulePath));
    EXPECT_EQ(L"7.0.0.1", p.Text(ErrorPropMakerModuleVersion));
    EXPECT_EQ(0x500u, p.U64(ErrorPropMakerModuleOffset));
    EXPECT_EQ(2021, p.Time(ErrorPropMakerModuleTime).wYear);
    // The process part.
    EXPECT_EQ(4242u, p.U32(ErrorPropProcessId));
    EXPECT_EQ(L"C:\\Programs\\App.exe", p.Text(ErrorPropImagePath));
    EXPECT_EQ(L"App", p.Text(ErrorPropImageName));
    EXPECT_EQ(L"1.2.3.4", p.Text(ErrorPropImageVersion));
    // Preset to the opposite of the expected value, so a GetBool that leaves the variable
    // untouched fails the check below.
    bool maker = true;
    EXPECT_TRUE(p.Get()->GetBool(ErrorPropMakerProcess, &maker));
    EXPECT_FALSE(maker);
    EXPECT_EQ(2021, p.Time(ErrorPropImageTime).wYear);
    // Nothing in the scene supplies debug information for a module, and in that case the keys are
    // left out rather than written empty.
    EXPECT_FALSE(p.Has(ErrorPropModuleDebugId));
    EXPECT_FALSE(p.Has(ErrorPropMakerModuleDebugId));
    // The engine's current thread was never moved on the crash path.
    EXPECT_EQ("", LastCall(engine, "SetCurrentThreadId"));
}

TEST(SoftwareFailureAnalyzer, ProcessPartFailures) {
    struct Case {
        const char* name;
        // The lambdas in the table capture nothing and so convert to plain function pointers.
        void (*change)(ScriptedEngine&);
        HRESULT expected;
    };
    // The first case differs from the module's image path only in the case of one letter, so the
    // two paths are compared exactly; 0x80070490 is the Win32 "element not found" error. In the
    // other cases the engine's own error comes out of Analyze unchanged.
    const Case cases[] = {
        {"executable not among the modules", [](ScriptedEngine& e) { e.executable = L"C:\\Programs\\app.exe"; },
         (HRESULT)0x80070490},
        {"no process id", [](ScriptedEngine& e) { e.failures["GetCurrentProcessSystemId"] = E_FAIL; }, E_FAIL},
        {"no executable", [](ScriptedEngine& e) { e.failures["GetCurrentProcessExecutableNameWide"] = E_NOTIMPL; },
         E_NOTIMPL},
        {"no module parameters", [](ScriptedEngine& e) { e.failures["GetModuleParameters"] = E_ACCESSDENIED; },
         E_ACCESSDENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEngine engine;
        CrashScene(engine);
        c.change(engine);
        FailureProperties p;
        EXPECT_EQ(c.expected, Analyzed(engine, p));
        // What was written before the failing step stays.
        EXPECT_EQ(0xC0000005u, p.U32(ErrorPropFailureCode));
    }
}

TEST(SoftwareFailureAnalyzer, MakerFrameIsTheFirstOutsideTheOwnLists) {
    struct Case {
        const char* name;
        std::vector<ULONG64> frames;
        // Passed on as the analyzer's walk mode. It selects thirty frames instead of ten and also
        // decides whether the second list counts as listed.
        bool thirtyFrames;
        const wchar_t* maker;  // key 21, or nullptr for none
        ULONG64 offset;
    };
    // A listed frame is held only until an unlisted maker frame appears, which then settles the
    // search. In the second case own+0x30 is held, talview+0x20 replaces it, and talmod behind it
    // is no longer looked at. With listed frames alone the first one held stays, here own+0x30.
    // The company has to match in full, so a shortened form yields no maker frame at all.
    const Case cases[] = {
        {"first maker frame", {kApp + 1, kMaker + 0x10, kMaker2 + 0x20}, false, L"talmod", 0x10},
        {"listed A is replaced by an unlisted one", {kOwn + 0x30, kMaker2 + 0x20, kMaker + 0x10}, false, L"talview",
         0x20},
        {"list B counts with thirty frames", {kHost + 0x40, kMaker + 0x10}, true, L"talmod", 0x10},
        {"list B settles without it", {kHost + 0x40, kMaker + 0x10}, false, kListedB, 0x40},
        {"only listed frames: the first stays", {kOwn + 0x30, kHost + 0x40, kOwn + 0x50}, true, kListedA, 0x30},
        {"Talvane Corp is not the maker", {kNearMaker + 0x60, kApp + 2}, false, nullptr, 0},
        {"frame 0 counts", {kMaker + 0x70}, false, L"talmod", 0x70},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEngine engine;
        CrashScene(engine);
        engine.contextFrames = c.frames;
        UseScriptedEngine use(engine);
        TestAnalyzer analyzer;
        ASSERT_EQ(S_OK, analyzer.Initialize());
        FailureProperties p;
        // The contents do not matter, because the scripted engine answers the walk with
        // contextFrames.
        BYTE context[1232] = {};
        // The step runs without an open dump: Initialize has supplied the interfaces it uses.
        ASSERT_EQ(S_OK, analyzer.ComputeStackSignature(context, sizeof(context), c.thirtyFrames, p.Get()));
        // The signature covers the frames as walked, whichever of them is chosen as the maker's.
        EXPECT_EQ(ExpectedSignature(engine, c.frames), p.U32(ErrorPropStackSignature));
        if (c.maker) {
            EXPECT_EQ(c.maker, p.Text(ErrorPropMakerModuleName));
            EXPECT_EQ(c.offset, p.U64(ErrorPropMakerModuleOffset));
        } else {
            EXPECT_FALSE(p.Has(ErrorPropMakerModuleName));
        }
    }
}

TEST(SoftwareFailureAnalyzer, SignatureWalkFallbackAndLimits) {
    ScriptedEngine engine;
    CrashScene(engine);
    // A walk that yields nothing but a zero frame counts as no walk, and the stack of the engine's
    // current thread, number 2, is used in its place.
    engine.contextFrames = {0};
    // The middle address is in no module, so the fallback stack also goes through the bare-address
    // branch.
    engine.threads[2].frames = {kUser32 + 0x99, 0x7777, kApp + 0x88};
    UseScriptedEngine use(engine);
    TestAnalyzer analyzer;
    ASSERT_EQ(S_OK, analyzer.Initialize());
    FailureProperties p;
    BYTE context[1232] = {};
    ASSERT_EQ(S_OK, analyzer.ComputeStackSignature(context, sizeof(context), false, p.Get()));
    EXPECT_EQ(ExpectedSignature(engine, engine.threads[2].frames), p.U32(ErrorPropStackSignature));
    // An engine that claims more frames than there was room for: only the
    // frames asked for are read.
    engine.contextFrames.assign(12, kApp + 0x10);
    // The count the engine reports must not be trusted as a bound for reading the frame buffer.
    // Twelve frames are on offer and ten were asked for, so exactly ten enter the signature.
    engine.framesOverclaimed = 100;
    ASSERT_EQ(S_OK, analyzer.ComputeStackSignature(context, sizeof(context), false, p.Get()));
    EXPECT_EQ(ExpectedSignature(engine, std::vector<ULONG64>(10, kApp + 0x10)), p.U32(ErrorPropStackSignature));
    // A walk that fails outright is not replaced by the thread's stack; the error is returned.
    // Only an empty result leads to the fallback.
    engine.failures["GetContextStackTrace"] = E_FAIL;
    EXPECT_EQ(E_FAIL, analyzer.ComputeStackSignature(context, sizeof(context), false, p.Get()));
}

// A hang dump: threads 0 to 3 with the given stacks; the engine's current
// thread is 2 before and after.
struct HangCase {
    const char* name;
    // One stack per thread with the innermost frame first; the index is the thread's engine id.
    std::vector<std::vector<ULONG64>> stacks;
    ULONG chosen;         // engine id written as key 7
    ULONG64 address;      // the hanging call
};

// Plain offsets in the scene's modules. What makes them blocking calls is the symbol HangScene
// attaches to them. kNdr lies in ntdll although its symbol names rpcrt4, so the module reported
// for it is ntdll: the call is recognized by symbol, the module by address.
const ULONG64 kReadFile = kNtdll + 0x100, kCritical = kNtdll + 0x200, kMessageCall = kUser32 + 0x300,
              kNdr = kNtdll + 0x400, kSystemCallRet = kNtdll + 0x500;

// Callers must pass at least three stacks, because the current thread is set to 2.
void HangScene(ScriptedEngine& e, const std::vector<std::vector<ULONG64>>& stacks) {
    CrashScene(e);
    // This code, like 0xDFFFFFFF used further down, sends Analyze to the scoring of the threads
    // before the exception address is considered.
    e.record.ExceptionCode = 0xCFFFFFFF;
    e.threads.clear();
    // Thread 0 gets the system id 0x100, which is also the scene's exception thread. Engine ids
    // and system ids thus never coincide.
    for (size_t i = 0; i < stacks.size(); ++i) e.threads.push_back({(ULONG)i, 0x100 + (ULONG)i, stacks[i]});
    e.currentThread = 2;
    // These entries have to be in place before the loop below, because emplace leaves an existing
    // address alone and so does not overwrite a blocking symbol with the neutral one.
    e.symbols = {{kReadFile, L"ntdll!NtReadFile"},
                 {kCritical, L"ntdll!RtlEnterCriticalSection"},
                 {kMessageCall, L"user32!NtUserMessageCall"},
                 {kNdr, L"rpcrt4!NdrClientCall2"},
                 {kSystemCallRet, L"ntdll!KiFastSystemCallRet"}};
    // Every other frame has a symbol of its own.
    for (const auto& stack : stacks)
        for (ULONG64 frame : stack) e.symbols.emplace(frame, L"frame");
    e.threadContext.assign(1232, 0xCD);
}

TEST(SoftwareFailureAnalyzer, HangScoringPicksTheBlockedThread) {
    // In the first case thread 1 gets 60 for the critical section and 25 for the maker frame
    // behind it, 85 in all, against 30 for the message call of thread 0. On a tie the later thread
    // replaces the earlier. The reported address is that of the first blocking call, except where
    // an unlisted maker frame comes before it: that frame ends the walk with 10, and the critical
    // section behind it is not counted.
    const HangCase cases[] = {
        // 60 + 25 beats 30 without a maker caller.
        {"worked example",
         {{kApp + 1, kMessageCall, kNtdll + 0x10}, {kCritical, kApp + 2, kMaker + 0x20}, {kApp + 3}},
         1,
         kCritical},
        {"equal scores: the later thread", {{kMessageCall, kApp + 1}, {kApp + 2}, {kMessageCall, kApp + 3}}, 2,
         kMessageCall},
        // The bonus is added once, for the first maker frame, and ends the walk.
        {"bonus of the first blocking call only",
         {{kNdr, kCritical, kMaker + 1, kMaker + 2}, {kCritical, kApp + 1}, {kReadFile}},
         0,
         kNdr},
        // An unlisted maker frame before any blocking call: 10, at that frame.
        {"unlisted maker frame first", {{kApp + 1}, {kMaker + 0x30, kCritical}, {kApp + 2}}, 1, kMaker + 0x30},
        {"listed maker frames are passed over",
         {{kOwn + 1, kHost + 2, kCritical, kMaker + 3}, {kReadFile, kMaker + 1}, {kApp + 2}},
         0,
         kCritical},
        {"Talvane Corp adds no bonus", {{kCritical, kNearMaker + 1}, {kNdr, kMaker + 1}, {kApp + 1}}, 1, kNdr},
    };
    for (const HangCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEngine engine;
        HangScene(engine, c.stacks);
        FailureProperties p;
        ASSERT_EQ(S_OK, Analyzed(engine, p));
        EXPECT_EQ(0xCFFFFFFFu, p.U32(ErrorPropFailureCode));
        // The hang path writes the engine's thread id, not the system id that the crash path
        // writes under the same key.
        EXPECT_EQ(c.chosen, p.U32(ErrorPropThreadId));
        // Computed from the address the case expects, so module name and offset are checked
        // together.
        const ScriptedModule* module = engine.ModuleAt(c.address, nullptr);
        ASSERT_NE(nullptr, module);
        EXPECT_EQ(ImageName(module), p.Text(ErrorPropModuleName));
        EXPECT_EQ(c.address - module->base, p.U64(ErrorPropModuleOffset));
        // The signature: thirty frames from the chosen thread's context.
        EXPECT_TRUE(engine.Called("SetCurrentThreadId " + std::to_string(c.chosen)));
        EXPECT_TRUE(engine.Called("GetThreadContext 1232"));
        // The scene's context frames are not the stacks used for scoring, which shows that the
        // signature comes from a walk of the chosen thread's context.
        EXPECT_EQ(ExpectedSignature(engine, engine.contextFrames), p.U32(ErrorPropStackSignature));
        // Scoring moves the engine's current thread from one to the next; the thread that was
        // current before must be selected again at the end.
        EXPECT_EQ("SetCurrentThreadId 2", LastCall(engine, "SetCurrentThreadId"));
        EXPECT_EQ(4242u, p.U32(ErrorPropProcessId));
    }
}

TEST(SoftwareFailureAnalyzer, UnscoredHangIsAnalyzedAsACrash) {
    struct Case {
        const char* name;
        std::vector<ULONG64> contextFrames;
        ULONG64 expected;  // the address written
    };
    // With nothing scored, frame 0 of the walk decides. If it is the system call return stub, the
    // address of frame 1 is used, here talmod+0x44. With another symbol at frame 0, or no second
    // frame, the address in the exception record stands, app+0x1234.
    const Case cases[] = {
        {"system call return skipped", {kSystemCallRet, kMaker + 0x44, kApp + 1}, kMaker + 0x44},
        {"other frame 0 kept", {kReadFile + 1, kMaker + 0x44}, kApp + 0x1234},
        {"one frame only", {kSystemCallRet}, kApp + 0x1234},
    };
    {
        // The scoring itself: nothing scored, nothing written, the thread back.
        ScriptedEngine engine;
        // None of the stacks holds a blocking call or a maker frame, and the last one is outside
        // every module, so each thread scores nothing.
        HangScene(engine, {{kApp + 1}, {kNtdll + 1}, {0x1234}});
        UseScriptedEngine use(engine);
        TestAnalyzer analyzer;
        ASSERT_EQ(S_OK, analyzer.Initialize());
        FailureProperties p;
        // This result means that no thread scored. The cases below use the same stacks and still
        // succeed, so Analyze takes it as a reason to go on with the crash path and not as an
        // error.
        EXPECT_EQ((HRESULT)0x8007050C, analyzer.ScoreBlockingCalls(p.Get()));
        EXPECT_EQ(0u, p.Count());
        EXPECT_EQ("SetCurrentThreadId 2", LastCall(engine, "SetCurrentThreadId"));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEngine engine;
        HangScene(engine, {{kApp + 1}, {kNtdll + 1}, {0x1234}});
        engine.record.ExceptionCode = 0xDFFFFFFF;
        engine.contextFrames = c.contextFrames;
        FailureProperties p;
        ASSERT_EQ(S_OK, Analyzed(engine, p));
        EXPECT_EQ(0xDFFFFFFFu, p.U32(ErrorPropFailureCode));
        const ScriptedModule* module = engine.ModuleAt(c.expected, nullptr);
        EXPECT_EQ(ImageName(module), p.Text(ErrorPropModuleName));
        EXPECT_EQ(c.expected - module->base, p.U64(ErrorPropModuleOffset));
        EXPECT_EQ(0x100u, p.U32(ErrorPropThreadId));  // the exception thread, a system id
        EXPECT_EQ("SetCurrentThreadId 2", LastCall(engine, "SetCurrentThreadId"));
    }
    // A scoring that fails on its own ends the request path: the thread is
    // put back and the last event is asked instead (here it has none).
    ScriptedEngine engine;
    // Thread 0 does score, so the failure arises later, when its context is fetched for the
    // signature.
    HangScene(engine, {{kCritical}, {kApp + 1}, {kApp + 2}});
    engine.failures["GetThreadContext"] = E_ACCESSDENIED;
    FailureProperties p;
    // The caller sees the result of the last-event fallback, not the E_ACCESSDENIED that stopped
    // the scoring.
    EXPECT_EQ(E_UNEXPECTED, Analyzed(engine, p));
    EXPECT_TRUE(engine.Called("GetLastEventInformation"));
    EXPECT_EQ("SetCurrentThreadId 2", LastCall(engine, "SetCurrentThreadId"));
}

TEST(SoftwareFailureAnalyzer, ExceptionRecordAndContextRequests) {
    // An engine that wants the 160-byte record buffer.
    ScriptedEngine engine;
    CrashScene(engine);
    // The first request is refused and has to be repeated with the longer buffer.
    // EXCEPTION_RECORD64 alone takes 152 bytes.
    engine.recordWantsLongBuffer = true;
    FailureProperties p;
    ASSERT_EQ(S_OK, Analyzed(engine, p));
    EXPECT_EQ(0xC0000005u, p.U32(ErrorPropFailureCode));
    EXPECT_EQ(0x1234u, p.U64(ErrorPropModuleOffset));
    int requests = 0;
    for (const std::string& call : engine.calls) requests += call == "Request 3";
    // One request for each buffer size, and no fallback to the last event once the second has
    // succeeded.
    EXPECT_EQ(2, requests);
    EXPECT_FALSE(engine.Called("GetLastEventInformation"));

    // An engine whose thread context is larger than the analyzer's buffer
    // (extended processor state): the walk gets only the buffer's bytes.
    for (ULONG answered : {2048u, 1232u, 1024u}) {
        SCOPED_TRACE(answered);
        ScriptedEngine large;
        HangScene(large, {{kApp + 1}, {kApp + 2}, {kApp + 3}});
        large.contextSize = answered;
        large.contextFrames = {kSystemCallRet, kMaker + 0x44};
        FailureProperties q;
        ASSERT_EQ(S_OK, Analyzed(large, q));
        // Guards the loop below, which would pass without checking anything if no walk had taken
        // place.
        ASSERT_FALSE(large.contextSizesWalked.empty());
        for (ULONG size : large.contextSizesWalked) EXPECT_EQ(answered < 1232 ? answered : 1232u, size);
        EXPECT_EQ(0x44u, q.U64(ErrorPropModuleOffset));
    }
}

TEST(SoftwareFailureAnalyzer, ExceptionAddressOutsideEveryModule) {
    // The first of fifty frames of the current thread that lies in a module.
    ScriptedEngine engine;
    CrashScene(engine);
    engine.record.ExceptionAddress = 0x5000;
    // A zero at frame 0 and 39 unknown addresses come before the one useful frame at index 40. The
    // search must neither stop at the zero nor give up before its limit of fifty.
    std::vector<ULONG64> frames(40, 0x6000);
    frames[0] = 0;
    frames.push_back(kMaker + 0x700);
    // Index 2 is the engine's current thread; the search reads this stack and not the frames from
    // the exception context.
    engine.threads[2].frames = frames;
    FailureProperties p;
    ASSERT_EQ(S_OK, Analyzed(engine, p));
    EXPECT_EQ(L"talmod", p.Text(ErrorPropModuleName));
    EXPECT_EQ(0x700u, p.U64(ErrorPropModuleOffset));

    // None: the raw address, and no module.
    ScriptedEngine bare;
    CrashScene(bare);
    bare.record.ExceptionAddress = 0x5000;
    bare.threads[2].frames = {0, 0x6000};
    FailureProperties q;
    ASSERT_EQ(S_OK, Analyzed(bare, q));
    // With no module to subtract, the offset key holds the full address. A reader can tell the two
    // apart by the missing module name.
    EXPECT_EQ(0x5000u, q.U64(ErrorPropModuleOffset));
    EXPECT_FALSE(q.Has(ErrorPropModuleName));
    EXPECT_FALSE(q.Has(ErrorPropModuleTime));
    EXPECT_EQ(0x100u, q.U32(ErrorPropThreadId));

    // Address 0: the registers' instruction offset stands in.
    ScriptedEngine zero;
    CrashScene(zero);
    // Zero is handled apart from an address that is merely unknown: it is replaced by the current
    // instruction offset before the module is looked up.
    zero.record.ExceptionAddress = 0;
    zero.hasRegisters = true;
    zero.instructionOffset = kMaker + 0x123;
    FailureProperties r;
    ASSERT_EQ(S_OK, Analyzed(zero, r));
    EXPECT_EQ(L"talmod", r.Text(ErrorPropModuleName));
    EXPECT_EQ(0x123u, r.U64(ErrorPropModuleOffset));
}

TEST(SoftwareFailureAnalyzer, LastEventIsTheFallback) {
    struct Case {
        const char* name;
        // Bytes of extra information the engine reports for the event. 152 is EXCEPTION_RECORD64
        // by itself, and 160 is the record with the first-chance flag and its padding.
        ULONG used;
        ULONG eventThread;
        HRESULT expected;
        DWORD thread;  // key 7
    };
    // The event names its thread by engine id, which is translated to a system id: 1 becomes
    // 0x200. For an id the engine does not know, 0xDEADBEEF is written and the analysis still
    // succeeds. In the last row the thread value is not checked, since the size is refused first.
    const Case cases[] = {
        {"152 bytes", 152, 1, S_OK, 0x200},
        {"160 bytes", 160, 1, S_OK, 0x200},
        {"unknown engine thread", 152, 9, S_OK, 0xDEADBEEF},
        {"other size", 100, 1, E_UNEXPECTED, 0xDEADBEEF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEngine engine;
        CrashScene(engine);
        // Refusing the exception record request is what sends the analyzer to the last event.
        engine.failures["Request 3"] = E_NOTIMPL;
        engine.eventExtra.assign(c.used, 0);
        EXCEPTION_RECORD64 record = {};
        // Code and address differ from those in the scene's own record, so the checks show which
        // source was read.
        record.ExceptionCode = 0xC0000094;
        record.ExceptionAddress = kMaker + 0x321;
        // Copies no more than the case's buffer holds; the 100-byte case is shorter than the
        // record.
        memcpy(engine.eventExtra.data(), &record, c.used < sizeof(record) ? c.used : sizeof(record));
        engine.eventThread = c.eventThread;
        // The event carries no registers, so the context for the signature walk has to be read
        // from the thread.
        engine.threadContext.assign(1232, 0x11);
        FailureProperties p;
        ASSERT_EQ(c.expected, Analyzed(engine, p));
        if (FAILED(c.expected)) continue;
        EXPECT_EQ(0xC0000094u, p.U32(ErrorPropFailureCode));
        EXPECT_EQ(L"talmod", p.Text(ErrorPropModuleName));
        EXPECT_EQ(0x321u, p.U64(ErrorPropModuleOffset));
        EXPECT_EQ(c.thread, p.U32(ErrorPropThreadId));
        EXPECT_TRUE(engine.Called("GetThreadContext 1232"));
        EXPECT_EQ(ExpectedSignature(engine, engine.contextFrames), p.U32(ErrorPropStackSignature));
        EXPECT_EQ(4242u, p.U32(ErrorPropProcessId));
    }
}

TEST(SoftwareFailureAnalyzer, CompanyFromTheDumpOrFromTheImageFile) {
    struct Case {
        const char* name;
        bool fromFile;
        const wchar_t* company;  // in the dump's version data
        bool maker;
        const wchar_t* version;
    };
    const Case cases[] = {
        {"image file through VERSION.DLL", true, nullptr, true, L"7.2.0.11"},
        {"dump, exact", false, L"Talvane Corporation", true, L"1.2.3.4"},
        {"dump, shorter", false, L"Talvane Corp", false, L"1.2.3.4"},
        {"dump, other case", false, L"talvane corporation", false, L"1.2.3.4"},
    };
    const std::wstring fixture = TestFolder() + L"fixture_talvane.dll";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEngine engine;
        CrashScene(engine);
        // A reference, so the changes reach the engine. This module is both the process image and
        // the place of the crash.
        ScriptedModule& exe = engine.modules[0];
        if (c.fromFile) {
            exe.hasVersion = false;
            exe.image = fixture;
            // Has to change along with the module's image path, because the process part finds its
            // module by comparing the two exactly.
            engine.executable = fixture;
        } else {
            exe.company = c.company;
        }
        FailureProperties p;
        ASSERT_EQ(S_OK, Analyzed(engine, p));
        // Starts as the opposite of what is expected, so a value that was never written cannot
        // pass.
        bool maker = !c.maker;
        EXPECT_TRUE(p.Get()->GetBool(ErrorPropMakerProcess, &maker));
        EXPECT_EQ(c.maker, maker);
        EXPECT_EQ(c.version, p.Text(ErrorPropImageVersion));
        if (c.fromFile) {
            EXPECT_EQ(L"fixture_talvane", p.Text(ErrorPropImageName));
            // The crashing module is the same file: a maker frame.
            EXPECT_EQ(L"fixture_talvane", p.Text(ErrorPropMakerModuleName));
        }
    }
}

// A test process is not isolated, so the path expansion has no map of its
// own and expands nothing; a callback that knows no names leaves every
// token to the built-in table.
BOOL NoMappedNames(const wchar_t*, CStringW&) { return FALSE; }

// Installs the callback for one scope. It is static state shared by the whole process, and the
// destructor takes it out even when an ASSERT leaves the test early; the last check on kernel
// paths depends on there being none.
class BuiltInTokensOnly {
public:
    BuiltInTokensOnly() { CPathExpansion::SetCallback(&NoMappedNames); }
    ~BuiltInTokensOnly() { CPathExpansion::SetCallback(nullptr); }
};

TEST(SoftwareFailureAnalyzer, KernelDumps) {
    // Needed because some module paths start with \SystemRoot, which cannot be rewritten unless
    // the Windows folder can be expanded.
    BuiltInTokensOnly tokens;
    struct Case {
        const char* name;
        ULONG processor;
        bool registers;
        bool nonKernelFrame;
        HRESULT expected;
        ULONG contextSize;
        ULONG64 address;  // key 11/14 from it
    };
    const ULONG64 kNt = 0xFFFFF80000000000, kDriver = 0xFFFFF88000000000;
    // The address is looked for in a fixed order: the first stack frame outside nt, then the
    // registers' instruction offset, then the program counter in the thread context. Each source
    // has its own offset (0x88, 0x77, 0x66), so the result tells which was used. The fourth case
    // offers all three and expects the frame.
    const Case cases[] = {
        {"i386, pc from the context", IMAGE_FILE_MACHINE_I386, false, false, S_OK, 716, 0x80001234},
        {"amd64, pc from the context", IMAGE_FILE_MACHINE_AMD64, false, false, S_OK, 1232, kDriver + 0x66},
        {"amd64, registers", IMAGE_FILE_MACHINE_AMD64, true, false, S_OK, 1232, kDriver + 0x77},
        {"first frame outside nt", IMAGE_FILE_MACHINE_AMD64, true, true, S_OK, 1232, kDriver + 0x88},
        {"other processor", IMAGE_FILE_MACHINE_IA64, false, false, (HRESULT)0x80070032, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedEngine engine;
        engine.debuggeeClass = DEBUG_CLASS_KERNEL;
        engine.bugCheck = 0x0000007E;
        engine.processor = c.processor;
        engine.modules = {
            Module(kNt, L"nt", L"\\SystemRoot\\system32\\ntoskrnl.exe", 0x4CE7951A, 0x00060001, 0, L"Wine"),
            Module(kDriver, L"Drv", L"\\??\\C:\\Drivers\\Drv.SYS", 0x61000000, 0x00070000, 3, L"Talvane Corporation"),
            Module(0x80000000, L"hal", L"\\SystemRoot\\System32\\HAL.dll", 0x4CE7951B, 0x00060001, 0, L"Wine"),
        };
        // Engine id 0 and system id 0x10 differ, which lets the check below tell which of them is
        // written for a kernel dump.
        engine.threads = {{0, 0x10, {kNt + 1, kNt + 2}}, {1, 0x20, {}}};
        if (c.nonKernelFrame) engine.threads[0].frames.push_back(kDriver + 0x88);
        engine.currentThread = 0;
        engine.threadContext.assign(1232, 0);
        const ULONG64 rip = kDriver + 0x66;
        const DWORD eip = 0x80001234;
        // 248 is the position of Rip in the x64 CONTEXT and 184 that of Eip in the x86 one. The
        // two fields do not overlap, so one buffer serves both processors, and reading with the
        // wrong layout gives the wrong address.
        memcpy(&engine.threadContext[248], &rip, 8);
        memcpy(&engine.threadContext[184], &eip, 4);
        engine.hasRegisters = c.registers;
        engine.instructionOffset = kDriver + 0x77;
        engine.contextFrames = {kNt + 5, kDriver + 0x10};
        FailureProperties p;
        ASSERT_EQ(c.expected, Analyzed(engine, p));
        // Class and bug check code are written before the processor is examined, so they are
        // present even in the case that ends with 0x80070032, "not supported".
        EXPECT_EQ(2u, p.U32(ErrorPropFailureClass));
        EXPECT_EQ(0x7Eu, p.U32(ErrorPropFailureCode));
        if (FAILED(c.expected)) continue;
        EXPECT_TRUE(engine.Called("GetThreadContext " + std::to_string(c.contextSize)));
        const ScriptedModule* module = engine.ModuleAt(c.address, nullptr);
        ASSERT_NE(nullptr, module);
        EXPECT_EQ(c.address - module->base, p.U64(ErrorPropModuleOffset));
        EXPECT_EQ(0u, p.U32(ErrorPropThreadId));  // the engine's id of the current thread
        EXPECT_EQ(ExpectedSignature(engine, engine.contextFrames), p.U32(ErrorPropStackSignature));
        // The walk must get the context size of the dump's processor, 716 for x86 and 1232 for
        // x64, whatever the analyzer itself was built for.
        for (ULONG size : engine.contextSizesWalked) EXPECT_EQ(c.contextSize, size);
        // Kernel dumps have no process part.
        EXPECT_FALSE(p.Has(ErrorPropProcessId));
        EXPECT_FALSE(p.Has(ErrorPropImagePath));
        // The maker frame: the driver, with its NT path made a Win32 one.
        EXPECT_EQ(L"Drv", p.Text(ErrorPropMakerModuleName));
        EXPECT_EQ(L"C:\\Drivers\\Drv.SYS", p.Text(ErrorPropMakerModulePath));
    }
}

TEST(SoftwareFailureAnalyzer, KernelPathsBecomeWin32Paths) {
    wchar_t windows[MAX_PATH] = L"";
    // The folder is asked from the system, so the expected paths hold wherever Windows is
    // installed.
    ASSERT_NE(0u, GetWindowsDirectoryW(windows, MAX_PATH));
    std::wstring folder = windows;
    struct Case {
        const wchar_t* path;
        std::wstring expected;
        HRESULT result;
    };
    const Case cases[] = {
        {L"\\SystemRoot\\System32\\Drivers\\Foo.SYS", folder + L"\\system32\\drivers\\foo.sys", S_OK},
        {L"\\??\\C:\\Drivers\\Bar.sys", L"C:\\Drivers\\Bar.sys", S_OK},
        {L"\\??\\C:\\A\\\\??\\B.sys", L"C:\\A\\B.sys", S_OK},
        // The marker is replaced wherever it stands; the rest is lower case.
        {L"\\??\\C:\\Windows\\SystemRoot\\X.SYS", L"c:\\windows" + folder + L"\\x.sys", S_OK},
        {L"C:\\Mixed\\Case.dll", L"C:\\Mixed\\Case.dll", S_OK},
        {L"", L"", E_INVALIDARG},
    };
    // No Initialize here: rewriting a path does not need the engine.
    TestAnalyzer analyzer;
    {
        BuiltInTokensOnly tokens;
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::PrintToString(std::wstring(c.path)));
            // The rewrite works in place, so each case gets a copy of its own.
            CStringW path(c.path);
            EXPECT_EQ(c.result, analyzer.RewriteKernelPath(path));
            EXPECT_EQ(c.expected, std::wstring(path.GetString()));
        }
    }
    // Without a way to expand the Windows folder the path is refused.
    CStringW path(L"\\SystemRoot\\x.sys");
    // The callback was removed at the end of the block above. The error is the Win32 "bad path
    // name".
    EXPECT_EQ((HRESULT)0x800700A1, analyzer.RewriteKernelPath(path));
}

// The system's engine under this Wine lacks the newer system-objects
// interfaces: Initialize reports it and gives back every reference.
IUnknown* s_keptClient = nullptr;

HMODULE s_keptEngine = nullptr;

// Stands in for DebugCreate: it calls the real function and keeps one more reference to the
// client, so the test can count what is left once the analyzer is gone.
HRESULT STDAPICALLTYPE KeepingDebugCreate(REFIID iid, PVOID* object) {
    // The analyzer frees the DLL with itself; the kept client needs its code.
    HMODULE engine = s_keptEngine = LoadLibraryW(L"dbgeng.dll");
    auto create = reinterpret_cast<engine::PFN_DEBUG_CREATE>(
        reinterpret_cast<void*>(GetProcAddress(engine, "DebugCreate")));
    if (!create) return E_FAIL;
    HRESULT hr = create(iid, object);
    if (SUCCEEDED(hr)) {
        s_keptClient = static_cast<IUnknown*>(*object);
        // This reference belongs to the test and is given back by the Release at its end.
        s_keptClient->AddRef();
    }
    return hr;
}

TEST(SoftwareFailureAnalyzerRealEngine, InitializeFailsWithoutTheNewerInterfacesAndLeaksNothing) {
    {
        // First without the hook, through the analyzer's own way of loading the engine. A second
        // Initialize returns S_OK because the client is already held.
        CSoftwareFailureAnalyzer analyzer;
        EXPECT_EQ(E_UNEXPECTED, analyzer.Initialize());
        EXPECT_EQ(S_OK, analyzer.Initialize());
    }
    detail::SetDebugCreateHook(&KeepingDebugCreate);
    {
        // Must be destroyed before the count is checked, hence the block; its destructor gives
        // back the analyzer's references.
        CSoftwareFailureAnalyzer analyzer;
        EXPECT_EQ(E_UNEXPECTED, analyzer.Initialize());
        ASSERT_NE(nullptr, s_keptClient);
    }
    detail::SetDebugCreateHook(nullptr);
    // The analyzer's references are all back: ours is the last one.
    EXPECT_EQ(0u, s_keptClient->Release());
    // Comes after the last Release, because that call still runs code inside the DLL.
    FreeLibrary(s_keptEngine);
}

} // namespace
