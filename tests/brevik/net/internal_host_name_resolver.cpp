// The host name resolver's construction on DLLs other than the system's
// ws2_32 (fixture_partial_ws2.dll has getaddrinfo and freeaddrinfo only,
// fixture_partial_wtsapi.dll none of the three), and its legacy routines,
// with Python's resolver on the Linux side as the expectation.
#include <gtest/gtest.h>
#include "dvHostNameResolverInternal.h"
#include "dvSplitPath.h"
#include "socket_support.h"
#include "socket_peer.h"
#include <memory>
#include <string>

using namespace dvLib;
using detail::HostNameResolverRoutines;
using testing_support::AddressBytes;
using testing_support::Narrow;
using testing_support::PythonPeer;
using testing_support::StoredHostName;
using testing_support::TestFolder;

namespace {

::testing::Environment* const s_winsock =
    ::testing::AddGlobalTestEnvironment(new testing_support::WinsockEnvironment);

// The counts come back through the first three pointers, in the order calls, numeric calls, frees,
// and the last service asked for is written into the character buffer.
typedef void (*PFN_FIXTURE_COUNTS)(LONG*, LONG*, LONG*, char*);

// A snapshot of the counters kept inside the fixture DLL. The tests compare two snapshots rather
// than expect absolute values.
struct FixtureCounts {
    LONG calls = 0, numericCalls = 0, frees = 0;
    char lastService[32] = "";
    // Looks only at a module already in the process and never loads it, so a resolver must be
    // holding the fixture when this is called. Without the export the snapshot stays at zeros and
    // an empty service.
    static FixtureCounts Read() {
        FixtureCounts c;
        auto read = reinterpret_cast<PFN_FIXTURE_COUNTS>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"fixture_partial_ws2.dll"), "FixtureCounts")));
        if (read) read(&c.calls, &c.numericCalls, &c.frees, c.lastService);
        return c;
    }
};

std::wstring SystemWs2() {
    CStringW path;
    CSplitPath::GetSystemDirectory(path);
    return std::wstring(path.GetString()) + L"\\ws2_32.dll";
}


// Reads the stored bytes as a sockaddr_in, so it suits IPv4 addresses only. The text is empty if
// the conversion fails.
std::string IPv4(CSocketAddress& a) {
    char text[32] = "";
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(AddressBytes(a)).sin_addr, text, sizeof text);
    return text;
}

// An address of the kind, port 99, host name "<unknown>".
CSocketAddress Blank(int kind) { return testing_support::BlankAddress(kind, 99); }

} // namespace

// The rows go from a DLL with all the functions down to no DLL at all. Forward and reverse are
// chosen separately: with getaddrinfo and freeaddrinfo but no third function, only the reverse
// routine is the legacy one. A DLL with none of them counts as not loaded.
TEST(HostNameResolverConstruction, RoutinesFollowTheFunctionsTheDllHas) {
    struct Case {
        std::wstring path;
        const wchar_t* fixture; // a fixture's name, to see it held or let go
        bool pathGiven;
        bool legacyForward, legacyReverse, loaded;
    } cases[] = {
        {SystemWs2(), nullptr, true, false, false, true},
        {TestFolder() + L"fixture_partial_ws2.dll", L"fixture_partial_ws2.dll", true, false, true, true},
        {TestFolder() + L"fixture_partial_wtsapi.dll", L"fixture_partial_wtsapi.dll", true, true, true, false},
        {TestFolder() + L"brevik_no_such_module.dll", nullptr, true, true, true, false},
        {L"", nullptr, false, true, true, false}, // the path could not be built
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.path.c_str()));
        // Destroyed at the end of each pass, so a DLL held for one row is let go before the next.
        std::unique_ptr<CHostNameResolver> resolver(new CHostNameResolver);
        HostNameResolverRoutines::Initialize(*resolver, c.pathGiven ? c.path.c_str() : nullptr);
        EXPECT_EQ(c.legacyForward, HostNameResolverRoutines::IsLegacyForward(*resolver));
        EXPECT_EQ(c.legacyReverse, HostNameResolverRoutines::IsLegacyReverse(*resolver));
        EXPECT_EQ(c.loaded, resolver->IsLoaded() != FALSE);
        if (c.fixture) {
            // For the DLL with none of the functions this expects null: it must not stay in the
            // process once it proves useless.
            EXPECT_EQ(c.loaded, GetModuleHandleW(c.fixture) != nullptr);
        }
        // Whatever was chosen resolves a numeric name.
        CSocketAddress a = Blank(DV_ADDRESS_IPV4);
        if (!c.loaded || c.legacyForward) {
            EXPECT_EQ(0, resolver->Resolve("10.9.8.7", a));
            EXPECT_EQ("10.9.8.7", IPv4(a));
        }
    }
    EXPECT_EQ(nullptr, GetModuleHandleW(L"fixture_partial_ws2.dll"));
}

TEST(HostNameResolverConstruction, TheForwardRoutineUsesTheBoundFunctionsAndFreesEveryList) {
    CHostNameResolver resolver;
    HostNameResolverRoutines::Initialize(resolver, (TestFolder() + L"fixture_partial_ws2.dll").c_str());
    ASSERT_TRUE(resolver.IsLoaded());
    // Taken after Initialize, which brings the fixture into the process.
    FixtureCounts before = FixtureCounts::Read();

    // A numeric attempt first, then one for the canonical name.
    CSocketAddress a = Blank(DV_ADDRESS_IPV4);
    EXPECT_EQ(0, resolver.Resolve("any.name", a));
    FixtureCounts after = FixtureCounts::Read();
    // The numeric attempt counts in both totals, hence two calls of which one is numeric, and a
    // single list to free.
    EXPECT_EQ(before.calls + 2, after.calls);
    EXPECT_EQ(before.numericCalls + 1, after.numericCalls);
    EXPECT_EQ(before.frees + 1, after.frees);
    // The port of the address passed in, 99, travels as the service text.
    EXPECT_STREQ("99", after.lastService);
    EXPECT_EQ("10.1.2.3", IPv4(a));
    EXPECT_EQ(99u, a.GetPort());
    EXPECT_STREQ(L"fixture.example", StoredHostName(a));

    // No entry of the family: 10046, and the list is freed all the same.
    CSocketAddress v6 = Blank(DV_ADDRESS_IPV6);
    EXPECT_EQ(WSAEAFNOSUPPORT, resolver.Resolve("any.name", v6));
    EXPECT_EQ(after.frees + 1, FixtureCounts::Read().frees);
    EXPECT_STREQ(L"<unknown>", StoredHostName(v6));

    // An address that is not valid asks for service "-1".
    CSocketAddress invalid(5);
    // The result is ignored, as only the service text matters here.
    resolver.Resolve("any.name", invalid);
    EXPECT_STREQ("-1", FixtureCounts::Read().lastService);
}

// What localhost resolves to depends on the machine, so the peer's answer is the expectation
// instead of a fixed value.
TEST(HostNameResolverConstruction, LegacyRoutines) {
    PythonPeer peer;
    ASSERT_TRUE(peer.Start());
    std::string byName = peer.Command("hostbyname localhost"); // "ok NAME ADDRESS"
    ASSERT_EQ(0u, byName.find("ok "));
    std::string name = byName.substr(3, byName.find(' ', 3) - 3);
    std::string address = byName.substr(byName.find(' ', 3) + 1);

    struct Forward {
        const char* host;
        int result; // -1: any failure
        std::string address, storedName;
    } forwards[] = {
        {"127.0.0.1", 0, "127.0.0.1", "<unknown>"},
        {"localhost", 0, address, name},
        {"::1", -1, "", "<unknown>"}, // IPv4 only
        {"no-such-host.invalid", -1, "", "<unknown>"},
    };
    for (const Forward& f : forwards) {
        SCOPED_TRACE(f.host);
        CSocketAddress a = Blank(DV_ADDRESS_IPV4);
        int result = HostNameResolverRoutines::ForwardLegacy(nullptr, f.host, a);
        // The error code may differ between systems, so any non-zero result will do.
        if (f.result < 0) {
            EXPECT_NE(0, result);
        } else {
            EXPECT_EQ(f.result, result);
            EXPECT_EQ(f.address, IPv4(a));
        }
        // Checked after failures too: the port must survive either way, and a failed lookup must
        // leave the stored name alone.
        EXPECT_EQ(99u, a.GetPort());
        EXPECT_EQ(f.storedName, Narrow(StoredHostName(a)));
    }
    // The temporary address lives until the end of the full expression, so the reference is valid
    // throughout the call.
    EXPECT_EQ(WSAEINVAL, HostNameResolverRoutines::ForwardLegacy(nullptr, nullptr, *std::make_unique<CSocketAddress>()));

    for (const char* host : {"127.0.0.1", "192.0.2.1"}) {
        SCOPED_TRACE(host);
        std::string byAddress = peer.Command(std::string("hostbyaddr ") + host);
        std::string expected = byAddress == "error" ? host : byAddress.substr(3);
        CSocketAddress a = Blank(DV_ADDRESS_IPV4);
        // Fills in the address that the reverse lookup then reads, so a failure here ends the
        // test.
        ASSERT_EQ(0, HostNameResolverRoutines::ForwardLegacy(nullptr, host, a));
        EXPECT_EQ(0, HostNameResolverRoutines::ReverseLegacy(nullptr, a));
        EXPECT_EQ(expected, Narrow(StoredHostName(a)));
    }
}
