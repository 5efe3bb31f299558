// The host name resolver through the import library, with what Python's
// resolver on the Linux side answers as the expectation (the system's
// resolver under Wine is the same one).
#include <gtest/gtest.h>
#include "dvHostNameResolver.h"
#include "socket_support.h"
#include "socket_peer.h"
#include <string.h>
#include <sstream>
#include <string>
#include <vector>

using namespace dvLib;
using testing_support::BlankAddress;
using testing_support::Narrow;
using testing_support::PythonPeer;
using testing_support::StoredHostName;
using testing_support::TestFolder;

namespace {

::testing::Environment* const s_winsock =
    ::testing::AddGlobalTestEnvironment(new testing_support::WinsockEnvironment);

SOCKADDR_STORAGE& Bytes(CSocketAddress& a) { return testing_support::AddressBytes(a); }


// The numeric form of the address's IP bytes.
std::string Numeric(CSocketAddress& a) {
    char text[64] = "";
    SOCKADDR_STORAGE& raw = Bytes(a);
    void* ip = raw.ss_family == AF_INET6 ? (void*)&reinterpret_cast<sockaddr_in6&>(raw).sin6_addr
                                         : (void*)&reinterpret_cast<sockaddr_in&>(raw).sin_addr;
    inet_ntop(raw.ss_family, ip, text, sizeof text);
    return text;
}

// Python's getaddrinfo: the canonical name and the addresses in order,
// with the Linux family numbers turned into the Windows ones.
struct Lookup {
    std::string canonical;
    std::vector<std::pair<int, std::string>> addresses;

    explicit Lookup(const std::string& answer) {
        std::istringstream in(answer);
        std::string word;
        in >> word >> canonical;
        while (in >> word) {
            size_t slash = word.find('/');
            int family = atoi(word.substr(0, slash).c_str());
            addresses.push_back({family == 10 ? AF_INET6 : family, word.substr(slash + 1)});
        }
    }
    const std::string* First(int family) const {
        for (const auto& a : addresses)
            if (a.first == family) return &a.second;
        return nullptr;
    }
};

class ResolverWithPeer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(peer.Start()); }
    PythonPeer peer;
};

} // namespace

TEST(HostNameResolver, NumericNamesResolveAtOnceAndKeepTheName) {
    CHostNameResolver& resolver = CHostNameResolver::GetInstance();
    EXPECT_EQ(&resolver, &CHostNameResolver::GetInstance());
    struct Case {
        int kind;
        const char* name;
        int error;
    } cases[] = {
        {DV_ADDRESS_IPV4, "127.0.0.1", 0},
        {DV_ADDRESS_IPV4, "10.20.30.40", 0},
        {DV_ADDRESS_IPV6, "::1", 0},
        {DV_ADDRESS_IPV6, "2001:db8::7", 0},
        {DV_ADDRESS_IPV6, "127.0.0.1", WSAEAFNOSUPPORT},
        {DV_ADDRESS_IPV4, "::1", WSAEAFNOSUPPORT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSocketAddress a = BlankAddress(c.kind, 4242);
        SOCKADDR_STORAGE before = Bytes(a);
        EXPECT_EQ(c.error, resolver.Resolve(c.name, a));
        EXPECT_TRUE(a.IsValid());
        EXPECT_EQ(4242u, a.GetPort());
        if (c.error == 0) {
            EXPECT_EQ(c.name, Numeric(a));
        } else {
            EXPECT_EQ(0, memcmp(&before, &Bytes(a), sizeof before));
        }
        // A numeric name has no canonical one: the name stays.
        EXPECT_STREQ(L"<unknown>", StoredHostName(a));
    }
}

TEST_F(ResolverWithPeer, NamesTakeTheFirstAddressOfTheirFamilyAndTheCanonicalName) {
    for (const char* name : {"localhost", "LOCALHOST"}) {
        std::string answer = peer.Command(std::string("resolve ") + name);
        ASSERT_EQ(0u, answer.find("ok ")) << answer;
        Lookup expected(answer);
        for (int kind : {DV_ADDRESS_IPV4, DV_ADDRESS_IPV6}) {
            SCOPED_TRACE(std::string(name) + (kind == DV_ADDRESS_IPV6 ? " v6" : " v4"));
            CSocketAddress a = BlankAddress(kind, 80);
            const std::string* address = expected.First(kind == DV_ADDRESS_IPV6 ? AF_INET6 : AF_INET);
            int error = CHostNameResolver::GetInstance().Resolve(name, a);
            if (!address) {
                EXPECT_EQ(WSAEAFNOSUPPORT, error);
                continue;
            }
            ASSERT_EQ(0, error);
            EXPECT_EQ(*address, Numeric(a));
            EXPECT_EQ(80u, a.GetPort());
            EXPECT_EQ(expected.canonical, Narrow(StoredHostName(a)));
        }
    }
}

TEST(HostNameResolver, FailuresAnswerTheirCodes) {
    CHostNameResolver& resolver = CHostNameResolver::GetInstance();
    // An address that is not valid has port -1, which no service is.
    CSocketAddress invalid(5);
    EXPECT_EQ(WSATYPE_NOT_FOUND, resolver.Resolve("127.0.0.1", invalid));
    EXPECT_EQ(WSATYPE_NOT_FOUND, resolver.Resolve("localhost", invalid));
    CSocketAddress a;
    EXPECT_EQ(WSAEINVAL, resolver.Resolve(nullptr, a));
    EXPECT_NE(0, resolver.Resolve("no-such-host.invalid", a));
    EXPECT_TRUE(a.IsValid()); // the resolver reports; the address's own operations judge

    // Through the address: every failure clears the valid flag.
    for (const wchar_t* name : {L"no-such-host.invalid", static_cast<const wchar_t*>(nullptr)}) {
        SCOPED_TRACE(name ? "named" : "null");
        CSocketAddress b;
        EXPECT_FALSE(b.SetAddress(name));
        EXPECT_FALSE(b.IsValid());
        EXPECT_EQ(nullptr, b.GetHostName());
    }
    CSocketAddress c(DV_ADDRESS_IPV6);
    EXPECT_FALSE(c.SetAddress("127.0.0.1"));
    EXPECT_FALSE(c.IsValid());
}

TEST_F(ResolverWithPeer, ReverseLookupsShortCutBothLoopbacks) {
    struct Case {
        int kind;
        const char* address;
        const char* expected; // null: Python's getnameinfo
    } cases[] = {
        {DV_ADDRESS_IPV4, "127.0.0.1", "localhost"},
        // Python answers "::1": "localhost" is the short cut's.
        {DV_ADDRESS_IPV6, "::1", "localhost"},
        {DV_ADDRESS_IPV4, "192.0.2.1", nullptr},
        {DV_ADDRESS_IPV6, "2001:db8::1", nullptr},
    };
    EXPECT_EQ("ok ::1", peer.Command("reverse ::1"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        CSocketAddress a = BlankAddress(c.kind, 0);
        ASSERT_EQ(0, CHostNameResolver::GetInstance().Resolve(c.address, a));
        std::string expected = c.expected ? c.expected : peer.Command(std::string("reverse ") + c.address).substr(3);
        EXPECT_EQ(0, CHostNameResolver::GetInstance().ReverseResolve(a));
        EXPECT_EQ(expected, Narrow(a.GetHostName()));
        EXPECT_TRUE(a.IsValid());
    }
}

TEST(HostNameResolver, SetAddressInBothWidths) {
    CSocketAddress a;
    ASSERT_TRUE(a.SetPort(8080));
    ASSERT_TRUE(a.SetAddress(L"10.0.0.9"));
    EXPECT_EQ("10.0.0.9", Numeric(a));
    EXPECT_EQ(8080u, a.GetPort());
    EXPECT_STREQ(L"localhost", StoredHostName(a));
    EXPECT_TRUE(a.IsValid());
    CSocketAddress b(DV_ADDRESS_IPV6);
    ASSERT_TRUE(b.SetAddress("::1"));
    EXPECT_STREQ(L"localhost", b.GetHostName());
    EXPECT_TRUE(b.IsValid());
}

// A resolver of the host's own: the binding operations, and resolution
// that still works after its module is freed.
TEST(HostNameResolver, BindingOperations) {
    std::wstring fixture = TestFolder() + L"fixture_partial_ws2.dll";
    CHostNameResolver* resolver = new CHostNameResolver;
    ASSERT_TRUE(resolver->IsLoaded());
    CSocketAddress a;
    EXPECT_EQ(0, resolver->Resolve("127.0.0.2", a));
    EXPECT_EQ("127.0.0.2", Numeric(a));

    resolver->Free();
    EXPECT_FALSE(resolver->IsLoaded());
    EXPECT_FALSE(resolver->Bind(TRUE));
    EXPECT_EQ(0, resolver->Resolve("127.0.0.3", a)); // the legacy functions take over
    EXPECT_EQ("127.0.0.3", Numeric(a));
    EXPECT_EQ(0, resolver->ReverseResolve(a));

    // A module with two of the three: loaded, but not bound completely.
    EXPECT_FALSE(resolver->Load(fixture.c_str()));
    EXPECT_TRUE(resolver->IsLoaded());
    EXPECT_FALSE(resolver->Bind(TRUE));
    EXPECT_TRUE(resolver->Bind(FALSE));
    EXPECT_FALSE(resolver->LoadEx(L"brevik_no_such_module.dll", 0));
    EXPECT_FALSE(resolver->IsLoaded());
    EXPECT_EQ(nullptr, GetModuleHandleW(L"fixture_partial_ws2.dll"));
    delete resolver;
}
