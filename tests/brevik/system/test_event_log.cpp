// The event log through the export table: registration by flags, argument
// checks, and the event source's registry key as reg.exe sees it. Wine keeps
// no events: what reaches ReportEventW is checked by the white-box test and
// by the +eventlog witness.
#include <gtest/gtest.h>
#include <string>
#include "dvEventLog.h"
#include "registry_witness.h"

using brevik_test::Reg;
using dvLib::CEventLog;

namespace {

// The trailing backslash lets a source name be appended as it stands; a test that needs the
// Application key itself has to cut it off first.
const std::wstring kApplication = L"HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

std::wstring SourceName(const wchar_t* what) { return L"BrevikTest-" + brevik_test::Pid() + L"-" + what; }

// reg.exe's account of a value of the source's key ("TYPE data"), or "" when it is missing.
std::string RegValue(const std::wstring& source, const wchar_t* value) {
    return brevik_test::RegValue(kApplication + source, value, L"/reg:64");
}

// Zero from Reg counts as success, so a query that fails for any reason reads as a missing source.
bool SourceExists(const std::wstring& source) { return Reg(L"query \"" + kApplication + source + L"\" /reg:64") == 0; }

// The result is dropped on purpose: TearDown also runs after a test that has already removed its
// own source, and then there is nothing left to delete.
void DeleteSource(const std::wstring& source) { Reg(L"delete \"" + kApplication + source + L"\" /f /reg:64"); }

// What InstallEventSource is expected to store when it gets no message file. Each UTF-16 unit is
// narrowed to one char, which keeps the text intact only for ASCII paths.
std::string ExecutableShortPath() {
    wchar_t path[MAX_PATH], shortPath[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    GetShortPathNameW(path, shortPath, MAX_PATH);
    std::wstring s(shortPath);
    return std::string(s.begin(), s.end());
}

// One log object goes through the settings 1, 2 and 0 in turn, so each part starts from the state
// the part before it left.
TEST(EventLog, FlagsChooseWhenTheSourceIsRegistered) {
    CEventLog log;
    EXPECT_EQ(1ull, log.GetFlags());
    // A refused value must leave the earlier setting in force, which is why the flags are read
    // again after the error.
    EXPECT_FALSE(log.SetFlags(4));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), log.GetLastError());
    EXPECT_EQ(1ull, log.GetFlags());

    // 1: at Open; a report without it is refused.
    EXPECT_FALSE(log.ReportInformationF(L"unregistered"));
    EXPECT_EQ(DWORD(ERROR_INVALID_HANDLE), log.GetLastError());
    ASSERT_TRUE(log.Open(L"BrevikFlags"));
    EXPECT_TRUE(log.IsOpen());
    // Plants a stale error, so that the 0 expected after the report shows that a successful report
    // does not pass on an old code.
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_TRUE(log.ReportInformationF(L"registered %d", 1));
    EXPECT_EQ(0ul, log.GetLastError());
    EXPECT_TRUE(log.Close());
    EXPECT_FALSE(log.IsOpen());

    // 2: at the first report.
    ASSERT_TRUE(log.SetFlags(2));
    // With flag 2, Open answers TRUE although no handle exists yet; IsOpen turns true only once a
    // report has been made.
    ASSERT_TRUE(log.Open(L"BrevikFlags"));
    EXPECT_FALSE(log.IsOpen());
    EXPECT_TRUE(log.ReportWarningF(L"late"));
    EXPECT_TRUE(log.IsOpen());

    // 0: never; reports answer TRUE and write nothing, even with a handle.
    ASSERT_TRUE(log.SetFlags(0));
    // Close has not been called since the report under flag 2. The Open further down answers TRUE
    // as well, yet leaves the log not open.
    EXPECT_TRUE(log.ReportErrorF(L"silent"));
    ASSERT_TRUE(log.Open(L"BrevikFlags"));
    EXPECT_FALSE(log.IsOpen());
    EXPECT_TRUE(log.ReportErrorF(L"silent"));
}

TEST(EventLog, BadArgumentsAreRefused) {
    CEventLog log;
    EXPECT_FALSE(log.Open(nullptr));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), log.GetLastError());
    EXPECT_FALSE(log.Open(L""));
    ASSERT_TRUE(log.Open(L"BrevikArguments"));
    // The null sits second, so the same array is bad with a count of 2 and good with a count of 1.
    const wchar_t* gap[] = {L"one", nullptr};
    BYTE data[4] = {};
    // The three cases are a null string within the count, a count without an array, and a data
    // size of 4 without data.
    struct Case {
        WORD count;
        const wchar_t** strings;
        DWORD dataSize;
        const void* data;
    } cases[] = {
        {2, gap, 0, nullptr},
        {1, nullptr, 0, nullptr},
        {1, gap, 4, nullptr},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so that the code seen afterwards cannot be left over from the
        // previous one.
        SetLastError(0);
        EXPECT_FALSE(log.ReportError(1, c.count, c.strings, 0, c.dataSize, c.data, nullptr));
        EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), log.GetLastError());
    }
    // The counterpart of the refused cases: one string and four real bytes pass, so it was the
    // arguments that failed before.
    EXPECT_TRUE(log.ReportError(1, 1, gap, 0, sizeof data, data, nullptr));
    EXPECT_FALSE(log.ReportServiceInstalled(nullptr));
    EXPECT_FALSE(log.ReportFormatted(EVENTLOG_ERROR_TYPE, nullptr));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), log.GetLastError());
}

// Gives each test a source named after the test itself. googletest runs TearDown even when an
// ASSERT has ended the body early, so the key does not outlive a failed test.
class EventSource : public testing::Test {
protected:
    void TearDown() override { DeleteSource(source); }
    std::wstring source = SourceName(
        CStringW(testing::UnitTest::GetInstance()->current_test_info()->name()).GetString());
};

TEST_F(EventSource, InstallWritesTheExecutablesShortPath) {
    CEventLog log;
    ASSERT_TRUE(log.InstallEventSource(source.c_str(), nullptr, 0x1F));
    EXPECT_EQ(0ul, log.GetLastError());
    const std::string file = RegValue(source, L"EventMessageFile");
    EXPECT_NE(std::string::npos, file.find("REG_EXPAND_SZ")) << file;
    // RegValue answers type and data in one string, so this one comparison checks both.
    EXPECT_EQ("REG_EXPAND_SZ " + ExecutableShortPath(), file);
    // An 8.3 name has at most eight characters before the dot, so finding this longer name would
    // mean that the long path was stored.
    EXPECT_EQ(std::string::npos, file.find("brevik_event_log")) << file;
    const std::string types = RegValue(source, L"TypesSupported");
    EXPECT_NE(std::string::npos, types.find("REG_DWORD")) << types;
    EXPECT_NE(std::string::npos, types.find("0x1f")) << types;
}

TEST_F(EventSource, AnIdenticalInstallLeavesTheKeyAlone) {
    CEventLog log;
    ASSERT_TRUE(log.InstallEventSource(source.c_str(), L"C:\\Messages\\Host.dll", 7));
    // The extra value is a probe: it survives only if the next install does not rewrite the key.
    ASSERT_EQ(0ul, Reg(L"add \"" + kApplication + source + L"\" /v Extra /t REG_SZ /d kept /f /reg:64"));
    // The file compares without regard to case.
    ASSERT_TRUE(log.InstallEventSource(source.c_str(), L"c:\\messages\\HOST.DLL", 7));
    EXPECT_NE("", RegValue(source, L"Extra"));
    // The spelling of the first install is still there, which also shows that nothing was written.
    EXPECT_NE(std::string::npos, RegValue(source, L"EventMessageFile").find("C:\\Messages\\Host.dll"));

    // Other types: the key is written anew, without what it held besides.
    ASSERT_TRUE(log.InstallEventSource(source.c_str(), L"c:\\messages\\HOST.DLL", 3));
    EXPECT_EQ("", RegValue(source, L"Extra"));
    EXPECT_NE(std::string::npos, RegValue(source, L"TypesSupported").find("0x3"));
    EXPECT_NE(std::string::npos, RegValue(source, L"EventMessageFile").find("c:\\messages\\HOST.DLL"));
}

TEST_F(EventSource, RemoveAnswersTrueAndKeepsTheRegistrysError) {
    CEventLog log;
    ASSERT_TRUE(log.InstallEventSource(source.c_str(), L"msg.dll", 1));
    ASSERT_TRUE(SourceExists(source));
    EXPECT_TRUE(log.RemoveEventSource(source.c_str()));
    EXPECT_EQ(0ul, log.GetLastError());
    EXPECT_FALSE(SourceExists(source));
    // The second removal finds no key. The answer is still TRUE, so only GetLastError tells the
    // two outcomes apart.
    EXPECT_TRUE(log.RemoveEventSource(source.c_str()));
    EXPECT_EQ(DWORD(ERROR_FILE_NOT_FOUND), log.GetLastError());
}

TEST_F(EventSource, AnEmptyNameTouchesNoOtherSource) {
    // A second source stands beside the test's own, to show damage that reaches past a single key.
    const std::wstring other = source + L"-other";
    ASSERT_EQ(0ul, Reg(L"add \"" + kApplication + source + L"\" /v TypesSupported /t REG_DWORD /d 7 /f /reg:64"));
    ASSERT_EQ(0ul, Reg(L"add \"" + kApplication + other + L"\" /v TypesSupported /t REG_DWORD /d 7 /f /reg:64"));
    CEventLog log;
    // Backslashes alone name the Application key itself.
    for (const wchar_t* name : {static_cast<const wchar_t*>(nullptr), L"", L"\\", L"\\\\\\"}) {
        SCOPED_TRACE(name ? testing::PrintToString(std::wstring(name)) : "null");
        // Install and remove answer differently for the same bad name, FALSE and TRUE, but both
        // leave the same error code.
        EXPECT_FALSE(log.InstallEventSource(name, L"msg.dll", 7));
        EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), log.GetLastError());
        EXPECT_TRUE(log.RemoveEventSource(name));
        EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), log.GetLastError());
        EXPECT_TRUE(SourceExists(source));
        EXPECT_TRUE(SourceExists(other));
    }
    const std::wstring application = kApplication.substr(0, kApplication.size() - 1);
    EXPECT_EQ("", brevik_test::RegValue(application, L"EventMessageFile", L"/reg:64"));
    EXPECT_EQ("", brevik_test::RegValue(application, L"TypesSupported", L"/reg:64"));
    EXPECT_NE("", RegValue(source, L"TypesSupported"));
    // TearDown deletes only the fixture's own source, so this one has to go here.
    DeleteSource(other);
}

} // namespace
