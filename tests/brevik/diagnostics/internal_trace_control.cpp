// CTraceControl against stand-ins for the ETW controller functions: Wine's
// own accept everything and hand back nothing, so the properties block that
// StartTraceW is given, the calls each operation makes and the answers it
// turns into results are seen only here. The stand-ins record each call and
// answer what the test sets.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>
#include "dvOSInfo.h"
#include "dvTraceControlInternal.h"
#include "process_runner.h"
#include "registry_witness.h"

namespace {

using dvLib::CEtwController;
using dvLib::CTraceControl;

// {12345678-1234-5678-9ABC-DEF012345678}, {0A0B0C0D-1111-2222-3333-444455556666}
const GUID kProviderA = {0x12345678, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};
// Also serves as the session GUID of the private logger case, which only needs some GUID that is
// not null.
const GUID kProviderB = {0x0A0B0C0D, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
// Not zero, so a call made by this handle can be told from one made by name, where the handle is
// 0.
const TRACEHANDLE kSessionHandle = 0x5E551011;
// The 120-byte EVENT_TRACE_PROPERTIES header of x64 followed by two name areas of 1024 wide
// characters each: 120 + 2048 = 2168, where the log-file name starts, and 2168 + 2048 = 4216.
const size_t kBlockSize = 4216;

struct Call {
    std::string function;
    TRACEHANDLE handle;
    std::wstring name; // "(null)" for a null name
    ULONG enable, flags, level;
    GUID guid;
};

// What the stand-ins saw and what they answer.
struct Recorder {
    std::vector<Call> calls;
    // A copy, because the caller owns the block and may free it once the call returns. EnableTrace
    // takes no block, so after a start this still holds what StartTraceW was given.
    std::vector<BYTE> block; // the properties block of the last call
    ULONG startAnswer = ERROR_SUCCESS;
    std::vector<ULONG> enableAnswers; // by call; missing ones succeed
    ULONG stopAnswer = ERROR_SUCCESS;
    ULONG queryAnswer = ERROR_SUCCESS;
    ULONG flushAnswer = ERROR_SUCCESS;
};
Recorder g_etw;

// Copies as many bytes as the block itself claims in Wnode.BufferSize, so properties must not be
// null and the size must be set before the call. The callers ignore the result and return their
// own configured answer.
ULONG Record(const char* function, TRACEHANDLE handle, LPCWSTR name, PEVENT_TRACE_PROPERTIES properties) {
    g_etw.calls.push_back({function, handle, name ? name : L"(null)", 0, 0, 0, GUID_NULL});
    const BYTE* bytes = reinterpret_cast<const BYTE*>(properties);
    g_etw.block.assign(bytes, bytes + properties->Wnode.BufferSize);
    return ERROR_SUCCESS;
}

ULONG WINAPI FakeStart(PTRACEHANDLE handle, LPCWSTR name, PEVENT_TRACE_PROPERTIES properties) {
    Record("StartTraceW", 0, name, properties);
    // The handle is written only on success, so a failed start leaves the caller's variable as it
    // was.
    if (g_etw.startAnswer == ERROR_SUCCESS) *handle = kSessionHandle;
    return g_etw.startAnswer;
}

ULONG WINAPI FakeEnable(ULONG enable, ULONG flags, ULONG level, LPCGUID guid, TRACEHANDLE handle) {
    // Counts the earlier EnableTrace calls, so it has to run before this call is added. With
    // enableAnswers = {ERROR_ACCESS_DENIED} the first provider gets index 0 and is refused; the
    // second gets index 1, past the end, and succeeds.
    const size_t index = std::count_if(g_etw.calls.begin(), g_etw.calls.end(),
                                       [](const Call& c) { return c.function == "EnableTrace"; });
    g_etw.calls.push_back({"EnableTrace", handle, L"", enable, flags, level, *guid});
    return index < g_etw.enableAnswers.size() ? g_etw.enableAnswers[index] : ERROR_SUCCESS;
}

ULONG WINAPI FakeQuery(TRACEHANDLE handle, LPCWSTR name, PEVENT_TRACE_PROPERTIES properties) {
    Record("QueryTraceW", handle, name, properties);
    return g_etw.queryAnswer;
}

ULONG WINAPI FakeFlush(TRACEHANDLE handle, LPCWSTR name, PEVENT_TRACE_PROPERTIES properties) {
    Record("FlushTraceW", handle, name, properties);
    return g_etw.flushAnswer;
}

ULONG WINAPI FakeStop(TRACEHANDLE handle, LPCWSTR name, PEVENT_TRACE_PROPERTIES properties) {
    Record("StopTraceW", handle, name, properties);
    return g_etw.stopAnswer;
}

// The order has to follow the fields of CEtwController. Query, flush and stop share one signature,
// so swapping them would still compile and only show up as wrong names in the recorded calls.
const CEtwController kStandIns = {FakeStart, FakeEnable, FakeQuery, FakeFlush, FakeStop};

// The calls by function name, in order: "StartTraceW EnableTrace ...".
std::string CallNames() {
    std::string names;
    // The space goes before each name but the first, so a run without calls gives an empty string,
    // which the tests compare with "".
    for (const Call& c : g_etw.calls) names += (names.empty() ? "" : " ") + c.function;
    return names;
}

// Reads a header field by its byte offset: 40 is ClientContext, 44 the Wnode flags, 48 BufferSize,
// 60 MaximumFileSize and 64 LogFileMode. The block must reach at least four bytes past the offset.
ULONG U32(const std::vector<BYTE>& block, size_t offset) {
    ULONG v = 0;
    memcpy(&v, block.data() + offset, sizeof v);
    return v;
}

// Reads up to the terminating zero, so the name area must hold one. Offset 120 is the session name
// and 2168 the log-file name; an area that starts with zero reads as an empty string.
std::wstring Text(const std::vector<BYTE>& block, size_t offset) {
    return std::wstring(reinterpret_cast<const wchar_t*>(block.data() + offset));
}

// The process id and tick count keep test runs from sharing a registry key; the stem separates
// names made by one process within the same tick.
std::wstring UniqueSession(const wchar_t* stem) {
    return std::wstring(L"dvTraceFake") + stem + L"_" + brevik_test::Pid() + L"_" + std::to_wstring(GetTickCount());
}

// The session name is appended directly, hence the trailing backslash. The prefix that
// UniqueSession adds keeps the name from being empty, so SessionKey does not address the
// Autologger key itself.
const std::wstring kAutologger = L"System\\CurrentControlSet\\Control\\WMI\\Autologger\\";

// A session's Autologger key: whether it exists, and how many values and
// subkeys it holds. The key goes with the object.
struct SessionKey {
    std::wstring name;
    explicit SessionKey(const wchar_t* stem) : name(UniqueSession(stem)) {}
    // Runs also when an ASSERT leaves the test early, so no boot-time session stays configured on
    // the machine.
    ~SessionKey() { Delete(); }
    // Given a subkey name, RegDeleteTreeW removes that key as well as what is in it, so Contents
    // reads "missing" afterwards. The result is dropped because the key need not exist yet.
    void Delete() const { RegDeleteTreeW(HKEY_LOCAL_MACHINE, (kAutologger + name).c_str()); }
    // "missing", or "values subkeys".
    std::string Contents() const {
        HKEY key = nullptr;
        // RegOpenKeyExW returns zero on success, so any failure to open the key reads as
        // "missing", not just its absence.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kAutologger + name).c_str(), 0, KEY_READ, &key)) return "missing";
        DWORD subkeys = 0, values = 0;
        RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                         nullptr, nullptr);
        RegCloseKey(key);
        // Values come first, although RegQueryInfoKeyW reports subkeys first. The persistent
        // two-provider session from Describe reads "3 2"; a key that was emptied but not removed
        // reads "0 0".
        return std::to_string(values) + " " + std::to_string(subkeys);
    }
};

class StandIns {
public:
    // The swap happens in the initializer, which is the only chance to learn the previous
    // controller; the recorder is then cleared of earlier calls and answers.
    StandIns() : m_previous(dvLib::SetEtwControllerStandIn(&kStandIns)) { g_etw = Recorder(); }
    ~StandIns() { dvLib::SetEtwControllerStandIn(m_previous); }

private:
    const CEtwController* m_previous;
};

class TraceControlFlow : public ::testing::Test {
protected:
    StandIns m_standIns;
};

// A session with providers A (flags 0x10, level 4) and B (0x20, level 2).
void Describe(CTraceControl& control, int kind, const std::wstring& name) {
    // A failing ASSERT returns from Describe only; the calling test records the failure and
    // carries on.
    ASSERT_TRUE(control.SetSession(kind, name.c_str(), nullptr));
    ASSERT_TRUE(control.AddProvider(&kProviderA, 0x10, 4));
    ASSERT_TRUE(control.AddProvider(&kProviderB, 0x20, 2));
}

// ----------------------------------------------------------------- the child
// The same program, started with "--dv-child before-vista" under a name that
// Wine reports Windows XP to, prints what the operations that differ before
// Vista did: the log-file name a buffered session is started with, and the
// sessions that Stop stops.
int RunChildIfAsked() {
    // In an ordinary run the switch is absent and this returns at once. In the child the function
    // never returns, so googletest does not start there.
    if (!wcsstr(GetCommandLineW(), L"--dv-child before-vista")) return 0;
    StandIns standIns;
    CTraceControl buffered;
    buffered.SetSession(CTraceControl::SessionBuffered, L"dvBuffered", nullptr);
    // No log-file kind, yet a path: the printed file name shows whether the path still reaches the
    // block of a buffered session.
    buffered.SetLogFile(CTraceControl::LogFileNone, L"C:\\Logs\\buffered.etl", nullptr, 0);
    buffered.AddProvider(&kProviderA, 1, 4);
    const HRESULT started = buffered.Start();
    // The block is still the one from StartTraceW, since the EnableTrace call after it leaves
    // g_etw.block alone.
    printf("vista=%d start=%08lX mode=%lX file=%ls\n", dvLib::COSInfo::IsWindowsVista(true), (unsigned long)started,
           U32(g_etw.block, 64), Text(g_etw.block, 2168).c_str());
    // Not persistent: the GlobalLogger key belongs to the host-side tests.
    for (const wchar_t* name : {L"dvXpSession", L"GlobalLogger"}) {
        CTraceControl control;
        control.SetSession(CTraceControl::SessionControl, name, nullptr);
        // Leaves only the calls made by Stop to be printed.
        g_etw.calls.clear();
        const HRESULT stopped = control.Stop();
        printf("stop=%08lX", (unsigned long)stopped);
        // Handle 0 in the output means that the session was stopped by its name.
        for (const Call& c : g_etw.calls) printf(" %s:%llX:%ls", c.function.c_str(), c.handle, c.name.c_str());
        printf("\n");
    }
    // ExitProcess does not go through the C runtime's own exit, so text still buffered for the
    // parent would be lost without this.
    fflush(stdout);
    ExitProcess(0);
}
// The initializer runs before main. It has to stay below g_etw, because dynamic initialization
// within one source file follows the order of definition and the child uses the recorder at once.
const int s_child = RunChildIfAsked();

} // namespace

// ----------------------------------------------------------------- the block

TEST_F(TraceControlFlow, PropertiesBlockOfAFileSessionMatchesTheGoldenBytes) {
    CTraceControl control;
    // Sixteen different bytes, so a swapped field shows. The first field, 0x01020304, lies in
    // memory as 04 03 02 01, while the last eight bytes keep their order.
    const GUID session = {0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};
    ASSERT_TRUE(control.SetSession(CTraceControl::SessionFile, L"dvGolden", &session));
    ASSERT_TRUE(control.SetLogFile(CTraceControl::LogFileSequential, L"C:\\Logs\\golden.etl", nullptr, 100));
    ASSERT_TRUE(control.AddProvider(&kProviderA, 1, 4));
    control.SetBufferSize(64);
    // Append adds 4 to the sequential mode 1, giving the mode 5 below, and goes with ClientContext
    // 2, the system-time clock.
    control.SetAppend(true);
    ASSERT_EQ(S_OK, control.Start());

    // EVENT_TRACE_PROPERTIES, written out by hand.
    const BYTE header[120] = {
        0x78, 0x10, 0x00, 0x00, 0, 0, 0, 0,                                                 // BufferSize 4216, ProviderId
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                                     // HistoricalContext, TimeStamp
        0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0x08, 0x07,                                     // Guid
        0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10,                                     //
        0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00,                                     // ClientContext 2, Flags
        0x40, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0,                                     // BufferSize 64, Min, Max
        0x64, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,                                     // MaximumFileSize 100, mode 5
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // FlushTimer .. EventsLost
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                                     // .. LoggerThreadId
        0x78, 0x08, 0x00, 0x00, 0x78, 0x00, 0x00, 0x00,                                     // name offsets 2168, 120
    };
    std::vector<BYTE> golden(header, header + sizeof header);
    // Everything beyond the header and the two names must be zero, including the terminators and
    // the unused rest of both areas; a stray byte anywhere fails the comparison.
    golden.resize(kBlockSize, 0);
    auto put = [&](size_t offset, const char* text) {
        // Writes only the low byte of each UTF-16 character and leaves the high byte at zero from
        // the resize, so it works for ASCII text only. For "dvGolden" at 120, 'd' lands at 120 and
        // 'v' at 122.
        for (size_t i = 0; text[i]; ++i) golden[offset + 2 * i] = static_cast<BYTE>(text[i]);
    };
    put(120, "dvGolden");
    put(2168, "C:\\Logs\\golden.etl");
    ASSERT_EQ("StartTraceW EnableTrace", CallNames());
    EXPECT_EQ(L"dvGolden", g_etw.calls[0].name);
    EXPECT_EQ(golden, g_etw.block);
}

// Gives each kind of session the same sort of input, including a path, and checks which parts
// reach the block. Where append counts, mode gains 4 and the clock becomes 2: preallocate with
// append is 0x20 + 4 = 0x24. Where it is ignored, the clock stays 0.
TEST_F(TraceControlFlow, LogFileModeBySessionAndLogFileKind) {
    const GUID privateGuid = kProviderB;
    struct Case {
        const char* what;
        int kind, logKind;
        bool append;
        DWORD maximum, buffer;
        // The values expected in the block at offsets 64, 40, 60 and 48, in this order.
        ULONG mode, clock, maximumField, bufferField;
        const wchar_t* file;
        bool guid;
    } cases[] = {
        // what                      kind lkind append max  buf   mode   clock maxF bufF file                    guid
        {"sequential, append",          3, 3,  true,  50,  0,    0x5,   2,    50,  0,   L"C:\\Logs\\m.etl",      false},
        {"circular ignores append",     3, 1,  true,  50,  8,    0x2,   0,    50,  8,   L"C:\\Logs\\m.etl",      false},
        {"preallocate, append",         3, 2,  true,  0,   0,    0x24,  2,    0,   0,   L"C:\\Logs\\m.etl",      false},
        {"new file ignores append",     3, 4,  true,  50,  0,    0x8,   0,    50,  0,   L"C:\\Logs\\m%d.etl",    false},
        {"no file mode, append",        3, 0,  true,  0,   0,    0x4,   2,    0,   0,   L"C:\\Logs\\m.etl",      false},
        {"sequential",                  3, 3,  false, 0,   0,    0x1,   0,    0,   0,   L"C:\\Logs\\m.etl",      false},
        {"private logger",              2, 3,  true,  50,  0,    0x800, 0,    0,   0,   L"",                     true},
        {"buffered: no file from Vista", 1, 3, true,  50,  16,   0x400, 0,    0,   16,  L"",                     false},
        {"control only",                0, 3,  true,  50,  0,    0x0,   0,    0,   0,   L"",                     false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without a fresh recorder, the block of the previous case could pass for this one's if no
        // call were made.
        g_etw = Recorder();
        CTraceControl control;
        ASSERT_TRUE(control.SetSession(c.kind, L"dvModes", c.guid ? &privateGuid : nullptr));
        ASSERT_TRUE(control.SetLogFile(c.logKind, L"C:\\Logs\\m.etl", nullptr, c.maximum));
        ASSERT_TRUE(control.AddProvider(&kProviderA, 1, 4));
        control.SetBufferSize(c.buffer);
        control.SetAppend(c.append);
        ASSERT_EQ(S_OK, control.Start());
        // Has to hold before the reads at fixed offsets below, which do not check the size
        // themselves.
        ASSERT_EQ(kBlockSize, g_etw.block.size());
        EXPECT_EQ(c.mode, U32(g_etw.block, 64));
        EXPECT_EQ(c.clock, U32(g_etw.block, 40));
        EXPECT_EQ(c.maximumField, U32(g_etw.block, 60));
        EXPECT_EQ(c.bufferField, U32(g_etw.block, 48));
        // WNODE_FLAG_TRACED_GUID, expected for all kinds of session.
        EXPECT_EQ(0x20000u, U32(g_etw.block, 44));
        // IsEqualGUID gives 1 when the block's GUID is null, so 1 is expected where no session
        // GUID was set and 0 where one was.
        EXPECT_EQ(c.guid ? 0 : 1, IsEqualGUID(GUID_NULL, *reinterpret_cast<const GUID*>(g_etw.block.data() + 24)));
        EXPECT_EQ(std::wstring(c.file), Text(g_etw.block, 2168));
    }
}

TEST_F(TraceControlFlow, NamesThatDoNotFitAndUnknownKinds) {
    // The session name is cut to its area; a log name that does not fit is
    // refused rather than cut into the name of another file.
    const std::wstring longName(1100, L'n');
    CTraceControl control;
    ASSERT_TRUE(control.SetSession(CTraceControl::SessionBuffered, longName.c_str(), nullptr));
    ASSERT_TRUE(control.AddProvider(&kProviderA, 1, 4));
    ASSERT_EQ(S_OK, control.Start());
    // The area holds 1024 characters, which leaves 1023 for the name. The terminator checked next
    // sits at 120 + 2 * 1023 = 2166, the last two bytes before the log-file name at 2168.
    EXPECT_EQ(longName.substr(0, 1023), Text(g_etw.block, 120));
    EXPECT_EQ(0, g_etw.block[120 + 2 * 1023]);
    EXPECT_EQ(0, g_etw.block[120 + 2 * 1023 + 1]);

    struct Case {
        const char* what;
        int kind;
        // The long path has 3 + 1017 + 4 = 1024 characters; with its terminator it needs one more
        // than the area holds.
        std::wstring logPath;
    } refused[] = {
        {"session kind 5", 5, L"C:\\Logs\\k.etl"},
        {"session kind -1", -1, L"C:\\Logs\\k.etl"},
        {"log name of 1024 characters", 3, L"C:\\" + std::wstring(1017, L'x') + L".etl"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        g_etw = Recorder();
        CTraceControl session;
        ASSERT_TRUE(session.SetSession(c.kind, L"dvRefused", nullptr));
        ASSERT_TRUE(session.SetLogFile(3, c.logPath.c_str(), nullptr, 0));
        ASSERT_TRUE(session.AddProvider(&kProviderA, 1, 4));
        EXPECT_EQ(E_INVALIDARG, session.Start());
        EXPECT_EQ(E_INVALIDARG, session.Stop());
        EXPECT_FALSE(session.Query());
        EXPECT_EQ(E_INVALIDARG, session.Flush());
        // All four operations refuse before they reach the controller, so no half-described
        // session is started or stopped.
        EXPECT_EQ("", CallNames());
    }
}

// The "%d" goes in front of the extension, or at the end if there is none: app.etl becomes
// app%d.etl and C:app becomes C:app%d. The log path and the boot path are changed together or not
// at all, except that a boot path too short to name a file is dropped first.
TEST_F(TraceControlFlow, NewFileLogsNumberTheirFiles) {
    struct Case {
        const wchar_t* logPath;
        const wchar_t* bootLogPath;
        const wchar_t* startedLog;
        const wchar_t* bootAfter;
    } cases[] = {
        {L"C:\\Logs\\app.etl", L"", L"C:\\Logs\\app%d.etl", L""},
        {L"C:\\Logs\\app.etl", L"D:\\Boot\\boot.etl", L"C:\\Logs\\app%d.etl", L"D:\\Boot\\boot%d.etl"},
        // Already numbered: left as it is.
        {L"C:\\Logs\\app%03d.etl", L"D:\\Boot\\boot.etl", L"C:\\Logs\\app%03d.etl", L"D:\\Boot\\boot.etl"},
        // A boot path that cannot be numbered keeps both as they are.
        {L"C:\\Logs\\app.etl", L"D:\\Boot\\b%d.etl", L"C:\\Logs\\app.etl", L"D:\\Boot\\b%d.etl"},
        // Too short to name a file: dropped.
        {L"C:\\Logs\\app.etl", L"x", L"C:\\Logs\\app%d.etl", L""},
        // No folder: the name stays relative.
        {L"app.etl", L"", L"app%d.etl", L""},
        {L"C:app", L"", L"C:app%d", L""},
        {L"\\\\server\\share\\logs\\app.etl", L"", L"\\\\server\\share\\logs\\app%d.etl", L""},
        // Names no file: nothing to number.
        {L"\\\\server\\share", L"", L"\\\\server\\share", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.logPath << " | " << c.bootLogPath);
        g_etw = Recorder();
        CTraceControl control;
        ASSERT_TRUE(control.SetSession(CTraceControl::SessionFile, L"dvNumbered", nullptr));
        ASSERT_TRUE(control.SetLogFile(CTraceControl::LogFileNewFile, c.logPath, c.bootLogPath, 20));
        ASSERT_TRUE(control.AddProvider(&kProviderA, 1, 4));
        ASSERT_EQ(S_OK, control.Start());
        EXPECT_EQ(std::wstring(c.startedLog), Text(g_etw.block, 2168));
        // The numbered name is stored in the object too, not just put into the block, so the
        // getters show it after Start.
        EXPECT_STREQ(c.startedLog, control.GetLogPath());
        EXPECT_STREQ(c.bootAfter, control.GetBootLogPath());
        EXPECT_EQ(CTraceControl::LogFileNewFile, control.GetLogFileKind());
        EXPECT_EQ(20u, control.GetMaximumFileSize());
        // A second start finds the names numbered already.
        ASSERT_EQ(S_OK, control.Start());
        // Numbering again would have given app%d%d.etl.
        EXPECT_STREQ(c.startedLog, control.GetLogPath());
    }
}

// ----------------------------------------------------------------- flows

TEST_F(TraceControlFlow, WithoutProvidersNothingIsCalled) {
    CTraceControl control;
    ASSERT_TRUE(control.SetSession(CTraceControl::SessionFile, L"dvEmpty", nullptr));
    // Session and log file are valid, so the lack of providers is the only reason for making no
    // call.
    ASSERT_TRUE(control.SetLogFile(CTraceControl::LogFileSequential, L"C:\\Logs\\e.etl", nullptr, 0));
    EXPECT_EQ(S_OK, control.Start());
    EXPECT_EQ(S_OK, control.Flush());
    EXPECT_EQ(S_OK, control.Flush(L"C:\\Logs\\other.etl"));
    EXPECT_FALSE(control.Query());
    EXPECT_EQ("", CallNames());
}

// One enabled provider is enough for a start to succeed. If none can be enabled, the new session
// is stopped again and its Autologger key is left empty; if StartTraceW itself fails, neither the
// providers nor the key are touched.
TEST_F(TraceControlFlow, StartEnablesEachProviderOnTheNewSession) {
    SessionKey key(L"Enable");
    struct Case {
        const char* what;
        ULONG startAnswer;
        std::vector<ULONG> enableAnswers;
        // 0x80071068 wraps ERROR_WMI_GUID_NOT_FOUND (4200), not one of the two EnableTrace
        // answers. 0x800700B7 is the StartTraceW answer, 183, passed on.
        HRESULT result;
        const char* calls;
        const char* keyAfter; // "values subkeys" of the Autologger key
    } cases[] = {
        {"both enabled", 0, {}, S_OK, "StartTraceW EnableTrace EnableTrace", "3 2"},
        {"one of two enabled", 0, {ERROR_ACCESS_DENIED}, S_OK, "StartTraceW EnableTrace EnableTrace", "3 2"},
        {"none enabled", 0, {ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER}, (HRESULT)0x80071068,
         "StartTraceW EnableTrace EnableTrace StopTraceW", "0 0"},
        {"session exists", ERROR_ALREADY_EXISTS, {}, (HRESULT)0x800700B7, "StartTraceW", "missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The key of the case before would otherwise still be there, and the last case expects
        // "missing".
        key.Delete();
        g_etw = Recorder();
        g_etw.startAnswer = c.startAnswer;
        g_etw.enableAnswers = c.enableAnswers;
        CTraceControl control;
        Describe(control, CTraceControl::SessionBuffered, key.name);
        // Makes Start write the Autologger key that Contents reads below.
        control.SetPersistent(true);
        EXPECT_EQ(c.result, control.Start());
        ASSERT_EQ(c.calls, CallNames());
        EXPECT_EQ(key.name, g_etw.calls[0].name);
        // The "session exists" case records a single call and has no EnableTrace entries to look
        // at.
        if (g_etw.calls.size() >= 3) {
            const Call& a = g_etw.calls[1];
            const Call& b = g_etw.calls[2];
            EXPECT_TRUE(a.enable == TRUE && a.flags == 0x10 && a.level == 4 && IsEqualGUID(a.guid, kProviderA) &&
                        a.handle == kSessionHandle);
            EXPECT_TRUE(b.enable == TRUE && b.flags == 0x20 && b.level == 2 && IsEqualGUID(b.guid, kProviderB) &&
                        b.handle == kSessionHandle);
        }
        // A failed start stops the session it started, by its handle.
        if (g_etw.calls.size() == 4) {
            EXPECT_EQ(kSessionHandle, g_etw.calls[3].handle);
        }
        EXPECT_EQ(c.keyAfter, key.Contents());
    }
}

TEST_F(TraceControlFlow, StopCountsASessionThatIsNotRunningAsStopped) {
    SessionKey key(L"Stop");
    struct Case {
        ULONG answer;
        HRESULT result;
    } cases[] = {
        {ERROR_SUCCESS, S_OK},
        {ERROR_WMI_INSTANCE_NOT_FOUND, S_OK},
        {ERROR_ACCESS_DENIED, (HRESULT)0x80070005},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        g_etw = Recorder();
        CTraceControl control;
        Describe(control, CTraceControl::SessionBuffered, key.name);
        control.SetPersistent(true);
        ASSERT_EQ(S_OK, control.Start());
        ASSERT_EQ("3 2", key.Contents());
        // Drops the calls made by Start but keeps the answers; the stop answer is set only now,
        // after the start has succeeded.
        g_etw.calls.clear();
        g_etw.stopAnswer = c.answer;
        EXPECT_EQ(c.result, control.Stop());
        // Exactly one stop: the additional stop of GlobalLogger seen in the child run must not
        // happen here.
        ASSERT_EQ("StopTraceW", CallNames());
        // Stop goes by name even though this object started the session itself, unlike the cleanup
        // after a failed start, which uses the handle.
        EXPECT_EQ(0u, g_etw.calls[0].handle);
        EXPECT_EQ(key.name, g_etw.calls[0].name);
        // The boot-time configuration goes whatever the system answered.
        EXPECT_EQ("0 0", key.Contents());
    }
}

// The session is never started here. Query and Flush find it by name with handle 0, so they also
// work on a session that another object started.
TEST_F(TraceControlFlow, QueryAndFlushPassTheSystemsAnswerOn) {
    CTraceControl control;
    Describe(control, CTraceControl::SessionFile, L"dvQueryFlush");
    ASSERT_TRUE(control.SetLogFile(CTraceControl::LogFileSequential, L"C:\\Logs\\stored.etl", nullptr, 0));

    EXPECT_TRUE(control.Query());
    g_etw.queryAnswer = ERROR_WMI_INSTANCE_NOT_FOUND;
    EXPECT_FALSE(control.Query());
    ASSERT_EQ("QueryTraceW QueryTraceW", CallNames());
    EXPECT_EQ(0u, g_etw.calls[0].handle);
    EXPECT_EQ(L"dvQueryFlush", g_etw.calls[0].name);

    struct Case {
        const wchar_t* path; // null: Flush() with the stored path
        // Separates Flush() from Flush(nullptr): the first falls back on the stored path, the
        // second is refused with E_INVALIDARG even though a path is stored.
        bool useStored;
        ULONG answer;
        HRESULT result;
        const wchar_t* flushed; // null: no call
    } cases[] = {
        {L"C:\\Logs\\given.etl", false, ERROR_SUCCESS, S_OK, L"C:\\Logs\\given.etl"},
        {nullptr, true, ERROR_SUCCESS, S_OK, L"C:\\Logs\\stored.etl"},
        {L"C:\\Logs\\given.etl", false, ERROR_INVALID_HANDLE, (HRESULT)0x80070006, L"C:\\Logs\\given.etl"},
        {L"", false, ERROR_SUCCESS, E_INVALIDARG, nullptr},
        {nullptr, false, ERROR_SUCCESS, E_INVALIDARG, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.path ? c.path : L"(null)") << c.useStored);
        g_etw = Recorder();
        g_etw.flushAnswer = c.answer;
        EXPECT_EQ(c.result, c.useStored ? control.Flush() : control.Flush(c.path));
        if (!c.flushed) {
            EXPECT_EQ("", CallNames());
            // Nothing was recorded, so the checks on calls[0] below must not run.
            continue;
        }
        ASSERT_EQ("FlushTraceW", CallNames());
        EXPECT_EQ(L"dvQueryFlush", g_etw.calls[0].name);
        EXPECT_EQ(std::wstring(c.flushed), Text(g_etw.block, 2168));
    }
}

// A lone backslash cannot name a key of its own below Autologger. The name is turned down only
// when the persistent configuration is due, after the session has started and both providers are
// enabled, so Start has to undo its work with StopTraceW.
TEST_F(TraceControlFlow, SessionNameThatWouldLeaveItsKeyFailsTheStartAndStopsTheSession) {
    CTraceControl control;
    Describe(control, CTraceControl::SessionBuffered, L"\\");
    control.SetPersistent(true);
    EXPECT_EQ(E_INVALIDARG, control.Start());
    ASSERT_EQ("StartTraceW EnableTrace EnableTrace StopTraceW", CallNames());
    EXPECT_EQ(kSessionHandle, g_etw.calls[3].handle);
}

TEST_F(TraceControlFlow, MissingFunctionFailsOnlyWhatNeedsIt) {
    // A copy, since kStandIns is constant and shared by all tests.
    CEtwController partial = kStandIns;
    partial.StartTraceW = nullptr;
    partial.FlushTraceW = nullptr;
    // Needs no undoing here: the fixture's StandIns puts back the controller that it found, not
    // this one.
    dvLib::SetEtwControllerStandIn(&partial);
    CTraceControl control;
    Describe(control, CTraceControl::SessionBuffered, L"dvPartial");
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND), control.Start());
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND), control.Flush(L"C:\\Logs\\p.etl"));
    EXPECT_TRUE(control.Query());
    EXPECT_EQ(S_OK, control.Stop());
    // The failed Start and Flush leave no trace: with StartTraceW absent, Start does not go on to
    // enable providers or to stop anything.
    EXPECT_EQ("QueryTraceW StopTraceW", CallNames());
}

TEST(TraceControlBinding, SystemFunctionsAreBoundFromAdvapi32) {
    const CEtwController& bound = dvLib::GetEtwController();
    // GetModuleHandleW finds only modules that are already loaded, so the controller is fetched
    // first and the ASSERT reports a missing library.
    HMODULE advapi = GetModuleHandleW(L"advapi32.dll");
    ASSERT_NE(nullptr, advapi);
#define DV_EXPECT_BOUND(name) \
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(advapi, #name)), reinterpret_cast<void*>(bound.name)) << #name;
    // Expands the check once for each field in the list, comparing the bound pointer with the
    // export of the same name.
    DV_ETW_CONTROLLER_FIELDS(DV_EXPECT_BOUND)
#undef DV_EXPECT_BOUND
}

TEST(TraceControlBeforeVista, BufferedSessionsNameTheirFileAndStopAlsoStopsTheGlobalLogger) {
    // Runs this same program under another file name, to which the Windows XP setting applies; the
    // process id keeps parallel runs from sharing that name.
    testing_support::RenamedProgram xp(L"brevik_internal_trace_control.exe",
                                       L"brevik_trace_fake_xp_" + brevik_test::Pid() + L".exe", L"Version", L"winxp64");
    std::string output;
    ASSERT_EQ(0, xp.Run(L"--dv-child before-vista", output));
    // "vista=0" confirms that the version setting took effect. Here the buffered session has its
    // file name in the block, where the mode table expects an empty one. A session that is itself
    // called GlobalLogger is stopped once, not twice. The lines end in \r\n because the child
    // writes in text mode.
    EXPECT_EQ("vista=0 start=00000000 mode=400 file=C:\\Logs\\buffered.etl\r\n"
              "stop=00000000 StopTraceW:0:dvXpSession StopTraceW:0:GlobalLogger\r\n"
              "stop=00000000 StopTraceW:0:GlobalLogger\r\n",
              output);
}
