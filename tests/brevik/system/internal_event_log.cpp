// What CEventLog hands to the system's event-log calls, recorded in place of
// them: the order of the calls, types, ids, categories, the current user's
// SID as the process token names it, insert strings and data.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "dvEventLog.h"
#include "dvEventLogCalls.h"

using dvLib::CEventLog;
using dvLib::detail::EventLogCalls;
using dvLib::detail::g_eventLogCalls;

namespace {

// A marker that is only compared and never used as a real handle. It shows that the library passes
// on the very handle it got from registering.
HANDLE const kSource = reinterpret_cast<HANDLE>(0x5EED);

struct Event {
    HANDLE source;
    WORD type;
    WORD category;
    DWORD id;
    // Kept for comparing addresses only, since the memory behind it may be gone after the call.
    // The bytes are copied into sid for comparing contents.
    PSID sidPointer;
    std::string sid;
    std::vector<std::wstring> strings;
    std::string data;
};

// Global because the replaced system calls have no parameter for a context. A nonzero
// registerError or reportError makes the matching fake fail with that code until it is set back to
// 0.
struct Record {
    std::vector<std::string> calls;
    std::vector<std::wstring> registered;
    std::vector<Event> events;
    DWORD registerError = 0;
    DWORD reportError = 0;
} g_record;

HANDLE WINAPI FakeRegister(LPCWSTR server, LPCWSTR name) {
    g_record.calls.push_back(server ? "register remote" : "register");
    // Noted before the failure check, so refused attempts are in the record too.
    g_record.registered.push_back(name);
    if (g_record.registerError) {
        SetLastError(g_record.registerError);
        return nullptr;
    }
    return kSource;
}

BOOL WINAPI FakeDeregister(HANDLE source) {
    g_record.calls.push_back(source == kSource ? "deregister" : "deregister other");
    return TRUE;
}

// Copies everything the pointers lead to, because the caller's buffers need not outlive the call.
// The event is stored even when the call is then made to fail.
BOOL WINAPI FakeReport(HANDLE source, WORD type, WORD category, DWORD id, PSID sid, WORD count, DWORD dataSize,
                       LPCWSTR* strings, LPVOID data) {
    g_record.calls.push_back("report");
    Event e{source, type, category, id, sid, {}, {}, {}};
    // A SID is binary and can contain zero bytes, so its length comes from GetLengthSid and not
    // from a terminator.
    if (sid) e.sid.assign(static_cast<const char*>(sid), GetLengthSid(sid));
    // With a count of 0 the array is not touched and may be null, as in the last report of
    // EveryReportCarriesItsTypeAndId.
    for (WORD i = 0; i < count; ++i) e.strings.push_back(strings[i]);
    if (dataSize) e.data.assign(static_cast<const char*>(data), dataSize);
    g_record.events.push_back(e);
    if (g_record.reportError) {
        SetLastError(g_record.reportError);
        return FALSE;
    }
    return TRUE;
}

// The user the process token names: what the library must find by name.
std::string TokenUserSid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    // Enough for any user: the structure in front takes 16 bytes in a 64-bit process and a SID at
    // most 68.
    BYTE buffer[256];
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
    CloseHandle(token);
    // Points into the local buffer, so the bytes are copied into the returned string.
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
    return std::string(static_cast<const char*>(sid), GetLengthSid(sid));
}

// Swaps the library's table of event-log calls for the fakes during one test. The logs in the
// tests are locals of the test body, so their destructors run before TearDown and still meet the
// fakes.
class EventLogCallsRecorded : public testing::Test {
protected:
    void SetUp() override {
        g_record = Record();
        m_saved = g_eventLogCalls;
        g_eventLogCalls = {&FakeRegister, &FakeDeregister, &FakeReport};
    }
    void TearDown() override { g_eventLogCalls = m_saved; }

    // Needs at least one recorded event. The reference holds only until the next report, which may
    // move the vector's contents.
    const Event& Last() { return g_record.events.back(); }

private:
    EventLogCalls m_saved;
};

TEST_F(EventLogCallsRecorded, OpenReportClose) {
    {
        CEventLog log;
        ASSERT_TRUE(log.Open(L"Source"));
        const wchar_t* strings[] = {L"first", L"second"};
        // The literal has a fourth byte, its terminator. Only 3 are passed as the size, and the
        // check below expects exactly these.
        const char data[] = "\x01\x02\x03";
        // No SID is given, so the library has to supply the current user's, which is checked
        // against the process token.
        ASSERT_TRUE(log.ReportError(0x1234, 2, strings, 7, 3, data, nullptr));
        ASSERT_TRUE(log.Close());
        // The destructor has nothing left to deregister.
    }
    EXPECT_EQ((std::vector<std::string>{"register", "report", "deregister"}), g_record.calls);
    EXPECT_EQ(std::vector<std::wstring>{L"Source"}, g_record.registered);
    ASSERT_EQ(1u, g_record.events.size());
    EXPECT_EQ(kSource, Last().source);
    EXPECT_EQ(EVENTLOG_ERROR_TYPE, Last().type);
    EXPECT_EQ(7, Last().category);
    EXPECT_EQ(0x1234ul, Last().id);
    EXPECT_EQ(TokenUserSid(), Last().sid);
    EXPECT_EQ((std::vector<std::wstring>{L"first", L"second"}), Last().strings);
    EXPECT_EQ(std::string("\x01\x02\x03", 3), Last().data);
}

TEST_F(EventLogCallsRecorded, EveryReportCarriesItsTypeAndId) {
    CEventLog log;
    ASSERT_TRUE(log.Open(L"Source"));
    const wchar_t* one[] = {L"text"};
    // Member pointers of one shape let a single loop run all reports of a kind. The numbers beside
    // them are written out, so the test checks the values themselves and not the names of
    // constants.
    typedef BOOL (CEventLog::*Typed)(DWORD, WORD, const wchar_t**, WORD, DWORD, const void*, PSID);
    typedef BOOL (CEventLog::*Fixed)(const wchar_t*);
    struct TypedCase {
        Typed report;
        WORD type;
    } typed[] = {
        {&CEventLog::ReportError, 1},        {&CEventLog::ReportWarning, 2},       {&CEventLog::ReportInformation, 4},
        {&CEventLog::ReportAuditSuccess, 8}, {&CEventLog::ReportAuditFailure, 16},
    };
    for (const TypedCase& c : typed) {
        ASSERT_TRUE((log.*c.report)(0x77, 1, one, 0, 0, nullptr, nullptr));
        EXPECT_EQ(c.type, Last().type);
        EXPECT_EQ(0x77ul, Last().id);
    }
    struct FixedCase {
        Fixed report;
        // The ids run without a gap from 0x40000020 to 0x40000027, one for each message.
        DWORD id;
    } fixed[] = {
        {&CEventLog::ReportServiceInstalled, 0x40000020}, {&CEventLog::ReportServiceRemoved, 0x40000021},
        {&CEventLog::ReportServiceMessage34, 0x40000022}, {&CEventLog::ReportServiceMessage35, 0x40000023},
        {&CEventLog::ReportServiceMessage36, 0x40000024}, {&CEventLog::ReportServiceMessage37, 0x40000025},
        {&CEventLog::ReportServiceMessage38, 0x40000026}, {&CEventLog::ReportServiceMessage39, 0x40000027},
    };
    for (const FixedCase& c : fixed) {
        ASSERT_TRUE((log.*c.report)(L"Display Name"));
        EXPECT_EQ(EVENTLOG_INFORMATION_TYPE, Last().type);
        EXPECT_EQ(c.id, Last().id);
        EXPECT_EQ(0, Last().category);
        EXPECT_EQ(std::vector<std::wstring>{L"Display Name"}, Last().strings);
        EXPECT_EQ("", Last().data);
        EXPECT_EQ(TokenUserSid(), Last().sid);
    }
    struct FormattedCase {
        BOOL (CEventLog::*report)(const wchar_t*, ...);
        WORD type;
    } formatted[] = {
        {&CEventLog::ReportInformationF, 4}, {&CEventLog::ReportWarningF, 2},       {&CEventLog::ReportErrorF, 1},
        {&CEventLog::ReportAuditSuccessF, 8}, {&CEventLog::ReportAuditFailureF, 16},
    };
    for (const FormattedCase& c : formatted) {
        // The arguments turn the format into "code 5", and the library adds the line end. All five
        // types share one id.
        ASSERT_TRUE((log.*c.report)(L"%s %d", L"code", 5));
        EXPECT_EQ(c.type, Last().type);
        EXPECT_EQ(0x80000030ul, Last().id);
        EXPECT_EQ(std::vector<std::wstring>{L"code 5\r\n"}, Last().strings);
    }
    ASSERT_TRUE(log.ReportFormatted(EVENTLOG_WARNING_TYPE, L"plain"));
    EXPECT_EQ(std::vector<std::wstring>{L"plain\r\n"}, Last().strings);
    // A NUL that the format puts into the text ends it, as in the log files.
    ASSERT_TRUE(log.ReportFormatted(EVENTLOG_WARNING_TYPE, L"kept%cgone", L'\0'));
    // The text is cut at the NUL first and gets its line end afterwards, so "gone" is lost but
    // "\r\n" is not.
    EXPECT_EQ(std::vector<std::wstring>{L"kept\r\n"}, Last().strings);

    // A caller's SID goes through as it is.
    BYTE given[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof given;
    ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, given, &size));
    ASSERT_TRUE(log.ReportInformation(1, 0, nullptr, 0, 0, nullptr, given));
    // Compares the address and not the bytes, so passing on a copy of the SID would fail here.
    EXPECT_EQ(static_cast<PSID>(given), Last().sidPointer);
}

TEST_F(EventLogCallsRecorded, FlagsDecideTheCalls) {
    CEventLog log;
    // With this flag Open only remembers the name. The first report registers the source and the
    // second uses the same one.
    ASSERT_TRUE(log.SetFlags(CEventLog::FlagRegisterOnReport));
    ASSERT_TRUE(log.Open(L"Later"));
    EXPECT_TRUE(g_record.calls.empty());
    ASSERT_TRUE(log.ReportInformationF(L"first"));
    ASSERT_TRUE(log.ReportInformationF(L"second"));
    EXPECT_EQ((std::vector<std::string>{"register", "report", "report"}), g_record.calls);

    // Without flags the calls still succeed but reach the system no more. Over these four steps
    // the only new call is the release of the source registered before; the name "Never" is not
    // registered.
    ASSERT_TRUE(log.SetFlags(0));
    ASSERT_TRUE(log.ReportInformationF(L"nothing"));
    ASSERT_TRUE(log.Open(L"Never"));
    ASSERT_TRUE(log.ReportInformationF(L"nothing"));
    EXPECT_EQ((std::vector<std::string>{"register", "report", "report", "deregister"}), g_record.calls);
}

TEST_F(EventLogCallsRecorded, SystemFailuresAreKept) {
    CEventLog log;
    g_record.registerError = ERROR_ACCESS_DENIED;
    EXPECT_FALSE(log.Open(L"Denied"));
    EXPECT_EQ(DWORD(ERROR_ACCESS_DENIED), log.GetLastError());
    EXPECT_FALSE(log.IsOpen());

    g_record.registerError = 0;
    // The same object opens normally after a refused attempt.
    ASSERT_TRUE(log.Open(L"Full"));
    g_record.reportError = ERROR_LOG_FILE_FULL;
    EXPECT_FALSE(log.ReportErrorF(L"lost"));
    EXPECT_EQ(DWORD(ERROR_LOG_FILE_FULL), log.GetLastError());
    g_record.reportError = 0;
    // Leaves an old error code on the thread. The report succeeds, so the log must answer 0 and
    // not pick up this leftover.
    SetLastError(ERROR_LOG_FILE_FULL);
    EXPECT_TRUE(log.ReportErrorF(L"kept"));
    EXPECT_EQ(0ul, log.GetLastError());
}

} // namespace
