// The console-session query: Wine never reports terminal services, so its
// WTSAPI32 road is driven here with stand-in session functions put into the
// object's binding.
#include <gtest/gtest.h>
#include "dvOSInfo.h"

namespace {

struct FakeSession {
    BOOL protocolOk = TRUE;
    USHORT protocol = 0;
    BOOL stateOk = TRUE;
    DWORD state = WTSActive;
    DWORD failure = ERROR_ACCESS_DENIED;
    DWORD protocolBytes = sizeof(USHORT);
    int allocated = 0;
    int freed = 0;
};
// Global because the session functions have fixed signatures with no context argument to carry it.
FakeSession g_fake;

BOOL WINAPI FakeQuery(HANDLE server, DWORD session, WTS_INFO_CLASS infoClass, LPWSTR* buffer, DWORD* bytes) {
    if (server != WTS_CURRENT_SERVER_HANDLE || session != WTS_CURRENT_SESSION) return FALSE;
    const bool protocol = infoClass == WTSClientProtocolType;
    if (!(protocol ? g_fake.protocolOk : g_fake.stateOk)) {
        // A failed query allocates nothing, so it leaves both counters alone and the caller has no
        // buffer to free.
        SetLastError(g_fake.failure);
        return FALSE;
    }
    // A full DWORD even for the USHORT protocol: on little-endian Windows its first two bytes hold
    // the value, and FakeFree can delete either kind the same way. protocolBytes = 1 shortens only
    // the reported size, not the buffer.
    DWORD* value = new DWORD(protocol ? g_fake.protocol : g_fake.state);
    ++g_fake.allocated;
    *buffer = reinterpret_cast<LPWSTR>(value);
    *bytes = protocol ? g_fake.protocolBytes : sizeof(DWORD);
    return TRUE;
}

void WINAPI FakeFree(PVOID memory) {
    delete static_cast<DWORD*>(memory);
    ++g_fake.freed;
}

class SessionProbe : public dvLib::COSInfo {
public:
    // A loaded module with the stand-ins bound in its place.
    void UseFakes(bool withFunctions) {
        // kernel32.dll is already loaded in any Win32 process, so this only adds a reference.
        m_wtsApi.Attach(LoadLibraryW(L"kernel32.dll"));
        m_wtsApi.WTSQuerySessionInformationW = withFunctions ? FakeQuery : nullptr;
        m_wtsApi.WTSFreeMemory = withFunctions ? FakeFree : nullptr;
    }
    using COSInfo::QueryConsoleSession;
};

} // namespace

TEST(ConsoleSession, DecidesFromProtocolAndStateAndFreesEveryBuffer) {
    struct Case {
        const char* name;
        BOOL protocolOk;
        DWORD protocolBytes;
        USHORT protocol;
        BOOL stateOk;
        DWORD state;
        bool active;
        // Separates the two kinds of false: 0 means the session was judged not active, anything
        // else that the query failed.
        DWORD lastError;
    } cases[] = {
        {"console, active", TRUE, 2, 0, TRUE, WTSActive, true, 0},
        {"console, disconnected", TRUE, 2, 0, TRUE, WTSDisconnected, false, 0},
        {"remote client", TRUE, 2, 2, TRUE, WTSActive, false, 0},
        {"protocol query fails", FALSE, 2, 0, TRUE, WTSActive, false, ERROR_ACCESS_DENIED},
        {"state query fails", TRUE, 2, 0, FALSE, WTSActive, false, ERROR_ACCESS_DENIED},
        // An answer shorter than its value is not read past its end.
        {"protocol answer too short", TRUE, 1, 0, TRUE, WTSActive, false, ERROR_INVALID_DATA},
    };
    for (const Case& c : cases) {
        // Resets the counters and the failure code too, which the table does not set.
        g_fake = FakeSession();
        g_fake.protocolOk = c.protocolOk;
        g_fake.protocolBytes = c.protocolBytes;
        g_fake.protocol = c.protocol;
        g_fake.stateOk = c.stateOk;
        g_fake.state = c.state;
        SessionProbe os;
        os.UseFakes(true);
        EXPECT_EQ(c.active, os.QueryConsoleSession()) << c.name;
        EXPECT_EQ(c.lastError, os.GetLastError()) << c.name;
        EXPECT_EQ(g_fake.allocated, g_fake.freed) << c.name;
    }
}

// Unlike a query that fails, absent functions give true, though an error is still recorded.
TEST(ConsoleSession, MissingSessionFunctionsCountAsConsoleWithNotFound) {
    SessionProbe os;
    os.UseFakes(false);
    EXPECT_TRUE(os.QueryConsoleSession());
    EXPECT_EQ((DWORD)ERROR_NOT_FOUND, os.GetLastError());
}
