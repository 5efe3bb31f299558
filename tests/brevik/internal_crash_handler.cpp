// The crash handler's parts that need no crash: the dump file's name, whether
// the dump service's final status means a delivered dump, and the stack text
// the callback's command line is built in.
#include <gtest/gtest.h>
#include <string>
#include "dvCrashHandlerInternal.h"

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
