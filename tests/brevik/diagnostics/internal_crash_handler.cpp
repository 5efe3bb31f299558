// The crash handler's parts that need no crash: the dump file's name, whether
// the dump service's final status means a delivered dump, and the stack text
// the callback's command line is built in; and, in a crashing child, how
// long a crash waits for its callback program.
#include <gtest/gtest.h>
#include <string>
#include "crash_support.h"
#include "dvCrashHandler.h"
#include "dvCrashHandlerInternal.h"
#include "process_runner.h"
#include "scratch_folder.h"

using dvLib::detail::CLocalText;
using dvLib::detail::ComposeDumpName;
using dvLib::detail::IsDumpDelivered;

namespace {

// 6 May 2024, 07:08:09.010.
const SYSTEMTIME kNow = {2024, 5, 1, 6, 7, 8, 9, 10};

struct NameCase {
    const char* name;
    const wchar_t* path;
    const wchar_t* version;
    BOOL dateTime;
    BOOL version_;
    bool composed;
    const wchar_t* expected;
};

const NameCase kNames[] = {
    {"full form", L"C:\\Dumps\\host.dmp", L"1.2.3.4", TRUE, TRUE, true,
     L"C:\\Dumps\\host-1.2.3.4-2024-05-06-07-08-09-010-1234.dmp"},
    {"flags off: the path exactly, no process id", L"C:\\Dumps\\host.dmp", L"1.2.3.4", FALSE, FALSE, true,
     L"C:\\Dumps\\host.dmp"},
    {"empty version: no dash for it", L"C:\\Dumps\\host.dmp", L"", TRUE, TRUE, true,
     L"C:\\Dumps\\host-2024-05-06-07-08-09-010-1234.dmp"},
    {"version only", L"C:\\Dumps\\host.dmp", L"7.0", FALSE, TRUE, true, L"C:\\Dumps\\host-7.0-1234.dmp"},
    {"date only", L"C:\\Dumps\\host.dmp", L"7.0", TRUE, FALSE, true, L"C:\\Dumps\\host-2024-05-06-07-08-09-010-1234.dmp"},
    {"no extension", L"D:\\host", L"7.0", FALSE, TRUE, true, L"D:\\host-7.0-1234"},
    // An empty path would split as the executable's own: it stays empty.
    {"empty path", L"", L"7.0", TRUE, TRUE, false, L""},
    {"empty path, flags off", L"", L"7.0", FALSE, FALSE, true, L""},
    // The version is the executable's own text: what cannot stand in a file
    // name becomes '_', the rest stays as it is.
    {"version with spaces", L"C:\\Dumps\\host.dmp", L"2.0 beta", FALSE, TRUE, true, L"C:\\Dumps\\host-2.0 beta-1234.dmp"},
    {"version with \\", L"C:\\d\\h.dmp", L"2\\0", FALSE, TRUE, true, L"C:\\d\\h-2_0-1234.dmp"},
    {"version with /", L"C:\\d\\h.dmp", L"2/0", FALSE, TRUE, true, L"C:\\d\\h-2_0-1234.dmp"},
    {"version with :", L"C:\\d\\h.dmp", L"2:0", FALSE, TRUE, true, L"C:\\d\\h-2_0-1234.dmp"},
    {"version with *", L"C:\\d\\h.dmp", L"2*0", FALSE, TRUE, true, L"C:\\d\\h-2_0-1234.dmp"},
    {"version with ?", L"C:\\d\\h.dmp", L"2?0", FALSE, TRUE, true, L"C:\\d\\h-2_0-1234.dmp"},
    {"version with \"", L"C:\\d\\h.dmp", L"2\"0", FALSE, TRUE, true, L"C:\\d\\h-2_0-1234.dmp"},
    {"version with <", L"C:\\d\\h.dmp", L"2<0", FALSE, TRUE, true, L"C:\\d\\h-2_0-1234.dmp"},
    {"version with >", L"C:\\d\\h.dmp", L"2>0", FALSE, TRUE, true, L"C:\\d\\h-2_0-1234.dmp"},
    {"version with |", L"C:\\d\\h.dmp", L"2|0", FALSE, TRUE, true, L"C:\\d\\h-2_0-1234.dmp"},
    {"version with a control character", L"C:\\d\\h.dmp", L"2\t0", FALSE, TRUE, true, L"C:\\d\\h-2_0-1234.dmp"},
    {"a text of every kind", L"C:\\Dumps\\host.dmp", L"2.0 beta/rc1: nightly", TRUE, TRUE, true,
     L"C:\\Dumps\\host-2.0 beta_rc1_ nightly-2024-05-06-07-08-09-010-1234.dmp"},
};

} // namespace

TEST(CrashDumpName, FollowsTheRule) {
    for (const NameCase& c : kNames) {
        SCOPED_TRACE(c.name);
        CStringW name(L"previous");
        EXPECT_EQ(c.composed, ComposeDumpName(c.path, c.version, c.dateTime, c.version_, kNow, 1234, name));
        EXPECT_STREQ(c.expected, name.GetString());
    }
}

TEST(DumpServiceStatus, OnlyAStopWithoutAnyErrorIsADeliveredDump) {
    const struct {
        DWORD state, win32, specific;
        bool delivered;
    } cases[] = {
        {SERVICE_STOPPED, NO_ERROR, 0, true},
        {SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 0, true},
        {SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 5, false},
        // A service that died, or stopped with a Win32 error, wrote nothing.
        {SERVICE_STOPPED, ERROR_PROCESS_ABORTED, 0, false},
        {SERVICE_STOPPED, ERROR_ACCESS_DENIED, 0, false},
        {SERVICE_RUNNING, NO_ERROR, 0, false},
        {SERVICE_STOP_PENDING, NO_ERROR, 0, false},
    };
    for (const auto& c : cases) {
        SERVICE_STATUS_PROCESS status = {};
        status.dwCurrentState = c.state;
        status.dwWin32ExitCode = c.win32;
        status.dwServiceSpecificExitCode = c.specific;
        EXPECT_EQ(c.delivered, IsDumpDelivered(status)) << c.state << " " << c.win32 << " " << c.specific;
    }
}

TEST(CrashCallbackLine, MovesFromTheStackToTheHeapWithoutLosingText) {
    // 519 characters and the terminator fill the stack buffer exactly.
    CLocalText text;
    const std::wstring first(515, L'a');
    ASSERT_TRUE(text.AppendFormat(L"%s %u", first.c_str(), 123u));
    EXPECT_FALSE(text.IsOnHeap());
    std::wstring expected = first + L" 123";
    EXPECT_EQ(expected, text.GetBuffer());

    ASSERT_TRUE(text.AppendFormat(L" %s %I64u", L"/crashaddress", 18446744073709551615ull));
    EXPECT_TRUE(text.IsOnHeap());
    expected += L" /crashaddress 18446744073709551615";
    EXPECT_EQ(expected, text.GetBuffer());

    ASSERT_TRUE(text.AppendFormat(L" %s", L"more"));
    EXPECT_EQ(expected + L" more", text.GetBuffer());
}

// A callback program that never ends holds the crash only for the bound
// (shortened here): then the dump is written and the process ends as
// configured, while the callback goes on running. The case crashes in a
// child, itself run again with the dump path in DV_HUNG_CALLBACK_DUMP.
TEST(CrashCallbackWait, ACallbackThatNeverEndsHoldsTheCrashOnlyUntilTheBound) {
    using namespace testing_support;
    wchar_t dump[MAX_PATH] = L"";
    if (GetEnvironmentVariableW(L"DV_HUNG_CALLBACK_DUMP", dump, MAX_PATH)) {
        dvLib::detail::SetCallbackWaitLimitForTesting(2000);
        // The runtime of the program starts with a filter of its own.
        SetUnhandledExceptionFilter(nullptr);
        static dvLib::CCrashHandler handler;
        handler.SetDumpType(0);
        handler.SetDumpPath(dump);
        handler.SetAppendDateTime(FALSE);
        handler.SetAppendVersion(FALSE);
        handler.SetCallbackPath(ProgramPath(L"probe_crash.exe").c_str());
        handler.SetCallbackEnabled(TRUE);
        handler.SetTerminateOn(dvLib::CCrashHandler::CrashUnhandledException, TRUE);
        ASSERT_TRUE(handler.Enable());
        CrashWithAccessViolation();
        FAIL() << "the crash came back";
    }

    ScratchFolder folder(L"crash-hung-callback");
    SetEnvironmentVariableW(L"DV_HUNG_CALLBACK_DUMP", folder.Path(L"crash.dmp").c_str());
    SetEnvironmentVariableW(L"DV_CRASH_LOG", folder.Path(L"crash.log").c_str());
    SetEnvironmentVariableW(L"DV_CRASH_CALLBACK_HANGS", L"1");
    ChildProcess child;
    wchar_t self[MAX_PATH] = L"";
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const bool started =
        child.Start(self, L"--gtest_filter=CrashCallbackWait.ACallbackThatNeverEndsHoldsTheCrashOnlyUntilTheBound");
    for (const wchar_t* name : {L"DV_HUNG_CALLBACK_DUMP", L"DV_CRASH_LOG", L"DV_CRASH_CALLBACK_HANGS"})
        SetEnvironmentVariableW(name, nullptr);
    ASSERT_TRUE(started);
    // A dump takes seconds, and a minute on a loaded machine.
    const bool ended = WaitForSingleObject(child.Handle(), 180000) == WAIT_OBJECT_0;
    DWORD code = 0;
    GetExitCodeProcess(child.Handle(), &code);
    child.Terminate(99);

    const std::string log = ReadFileBytes(folder.Path(L"crash.log"));
    const size_t at = log.find("callback hangs ");
    ASSERT_NE(std::string::npos, at) << log;
    HANDLE callback = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, strtoul(log.c_str() + at + 15, nullptr, 10));
    ASSERT_TRUE(callback != nullptr);
    const bool callbackRuns = WaitForSingleObject(callback, 0) == WAIT_TIMEOUT;
    TerminateProcess(callback, 99);
    CloseHandle(callback);

    EXPECT_TRUE(ended) << "the crash still waits for its callback";
    EXPECT_EQ(0xFFFFFFFFu, code);
    EXPECT_EQ(0u, ReadFileBytes(folder.Path(L"crash.dmp")).find("MDMP"));
    EXPECT_TRUE(callbackRuns);
}
