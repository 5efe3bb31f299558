// The numeric-address routines of the ws2_32 binding, through the seam that
// picks the process's routine and stand-ins for the lookup functions: Wine
// never answers "Winsock not started", and always binds the wide lookup.
// Winsock's header goes before the system header that gtest brings.
#include "dvDomainNamesInternal.h"
#include <gtest/gtest.h>
#include "dvDomainNames.h"
#include "threads.h"
#include <memory>
#include <vector>

using dvLib::CDomainNames;
using dvLib::CWs2Module;

namespace {

// Puts a routine in place of the process binding's for one test.
class RoutineSwap {
public:
    explicit RoutineSwap(CWs2Module::PFN_NUMERIC_ADDRESS routine) : m_module(dvLib::detail::GetProcessWs2Module()) {
        m_previous = m_module->m_pfnNumericAddress;
        m_module->m_pfnNumericAddress = routine;
    }
    ~RoutineSwap() { m_module->m_pfnNumericAddress = m_previous; }

private:
    CWs2Module* m_module;
    CWs2Module::PFN_NUMERIC_ADDRESS m_previous;
};

HRESULT Domain(const wchar_t* url, std::wstring& domain) {
    wchar_t buffer[64] = L"";
    DWORD length = 64;
    HRESULT result = CDomainNames::GetDomainName(url, buffer, &length);
    domain = buffer;
    return result;
}

// Stand-ins for the lookup functions: "not started" for the first
// s_notStarted calls, then the system's answer.
int s_notStarted = 0;
int s_lookups = 0;
int s_startups = 0;
int s_startupResult = 0;
WORD s_startupVersion = MAKEWORD(2, 2);
decltype(&::GetAddrInfoW) s_realWide = nullptr;
decltype(&::getaddrinfo) s_realAnsi = nullptr;

INT WSAAPI FakeGetAddrInfoW(PCWSTR node, PCWSTR service, const ADDRINFOW* hints, PADDRINFOW* result) {
    ++s_lookups;
    if (s_notStarted-- > 0) return WSANOTINITIALISED;
    return s_realWide(node, service, hints, result);
}

INT WSAAPI FakeGetAddrInfoA(PCSTR node, PCSTR service, const ADDRINFOA* hints, PADDRINFOA* result) {
    ++s_lookups;
    if (s_notStarted-- > 0) return WSANOTINITIALISED;
    return s_realAnsi(node, service, hints, result);
}

int WSAAPI FakeStartup(WORD version, LPWSADATA data) {
    ++s_startups;
    data->wVersion = s_startupVersion;
    return s_startupResult;
}

} // namespace

TEST(Ws2Binding, SystemBindingIsTheWideLookup) {
    CWs2Module* module = dvLib::detail::GetProcessWs2Module();
    ASSERT_NE(nullptr, module);
    ASSERT_TRUE(module->IsLoaded());
    EXPECT_EQ(&CWs2Module::WideLookup, module->m_pfnNumericAddress);
    struct Case {
        const wchar_t* host;
        int wide;
        int ansi;
        int characters;
    } cases[] = {
        {L"1.2.3.4", 0, 0, 0},
        {L"::1", 0, 0, WSAHOST_NOT_FOUND},
        {L"fe80::1", 0, 0, WSAHOST_NOT_FOUND},
        {L"999.1.1.1", WSAHOST_NOT_FOUND, WSAHOST_NOT_FOUND, 0},
        {L"www.example.com", WSAHOST_NOT_FOUND, WSAHOST_NOT_FOUND, WSAHOST_NOT_FOUND},
        {L"localhost", WSAHOST_NOT_FOUND, WSAHOST_NOT_FOUND, WSAHOST_NOT_FOUND},
        {L"1a", WSAHOST_NOT_FOUND, WSAHOST_NOT_FOUND, WSAHOST_NOT_FOUND},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.wide, CWs2Module::WideLookup(module, c.host)) << c.host;
        EXPECT_EQ(c.ansi, CWs2Module::AnsiLookup(module, c.host)) << c.host;
        EXPECT_EQ(c.characters, CWs2Module::CharacterTest(module, c.host)) << c.host;
    }
}

TEST(Ws2Binding, RoutinePickedDecidesWhatIsAnAddress) {
    std::wstring domain;
    // The system's lookup: not an address, so a name with a one-character label.
    EXPECT_EQ(dvLib::DV_E_INVALIDARG, Domain(L"http://999.1.1.1/", domain));
    {
        RoutineSwap swap(&CWs2Module::CharacterTest);
        EXPECT_EQ(dvLib::DV_S_OK, Domain(L"http://999.1.1.1/", domain));
        EXPECT_EQ(L"999.1.1.1", domain);
        EXPECT_EQ(dvLib::DV_S_OK, Domain(L"http://www.example.com/", domain));
        EXPECT_EQ(L"example.com", domain);
    }
    {
        RoutineSwap swap(&CWs2Module::AnsiLookup);
        EXPECT_EQ(dvLib::DV_S_OK, Domain(L"http://192.168.0.1/", domain));
        EXPECT_EQ(L"192.168.0.1", domain);
        EXPECT_EQ(dvLib::DV_S_OK, Domain(L"http://mail.example.org/", domain));
        EXPECT_EQ(L"example.org", domain);
    }
    // Any answer but "address" and "name" is a failure.
    {
        RoutineSwap swap([](CWs2Module*, const wchar_t*) { return (int)WSAEFAULT; });
        DWORD length = 64;
        wchar_t buffer[64];
        EXPECT_EQ(dvLib::DV_E_FAIL, CDomainNames::GetDomainName(L"http://www.example.com/", buffer, &length));
        EXPECT_EQ(0u, length);
        // Address literals never ask.
        EXPECT_EQ(dvLib::DV_S_OK, Domain(L"http://[::1]/", domain));
    }
}

// Winsock started at most once per lookup, and a second "not started"
// answered rather than retried.
TEST(Ws2Binding, NotStartedIsRetriedOnce) {
    struct Case {
        const char* name;
        int notStarted;
        int startupResult;
        WORD startupVersion;
        int answer;
        int lookups;
        int startups;
    } cases[] = {
        {"StartedAlready", 0, 0, MAKEWORD(2, 2), 0, 1, 0},
        {"StartedByTheLookup", 1, 0, MAKEWORD(2, 2), 0, 2, 1},
        {"OtherVersionOnlyTraced", 1, 0, MAKEWORD(1, 1), 0, 2, 1},
        {"StillNotStarted", 5, 0, MAKEWORD(2, 2), WSANOTINITIALISED, 2, 1},
        {"StartupFails", 1, WSASYSNOTREADY, MAKEWORD(2, 2), WSASYSNOTREADY, 1, 1},
    };
    CWs2Module module;
    ASSERT_NE(nullptr, module.GetAddrInfoW);
    ASSERT_NE(nullptr, module.getaddrinfo);
    s_realWide = module.GetAddrInfoW;
    s_realAnsi = module.getaddrinfo;
    module.GetAddrInfoW = &FakeGetAddrInfoW;
    module.getaddrinfo = &FakeGetAddrInfoA;
    module.WSAStartup = &FakeStartup;
    for (auto routine : {&CWs2Module::WideLookup, &CWs2Module::AnsiLookup}) {
        for (const Case& c : cases) {
            s_notStarted = c.notStarted;
            s_startupResult = c.startupResult;
            s_startupVersion = c.startupVersion;
            s_lookups = s_startups = 0;
            EXPECT_EQ(c.answer, routine(&module, L"10.0.0.1")) << c.name;
            EXPECT_EQ(c.lookups, s_lookups) << c.name;
            EXPECT_EQ(c.startups, s_startups) << c.name;
        }
    }
    // Without a WSAStartup to call, "not started" is the answer.
    module.WSAStartup = nullptr;
    s_notStarted = 1;
    s_lookups = 0;
    EXPECT_EQ(WSANOTINITIALISED, CWs2Module::WideLookup(&module, L"10.0.0.1"));
    EXPECT_EQ(1, s_lookups);
}

// Eight first lookups at once build one binding. Each test runs in a
// process of its own under ctest, so this is the process's first lookup.
TEST(Ws2Binding, RacingFirstLookupsBuildOneBinding) {
    testing_threads::Signal go;
    std::vector<CWs2Module*> seen(8, nullptr);
    std::vector<HRESULT> results(8, E_FAIL);
    {
        std::vector<std::unique_ptr<testing_threads::Thread>> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back(new testing_threads::Thread([&, i] {
                go.Wait();
                std::wstring domain;
                results[i] = Domain(L"http://www.example.com/", domain);
                seen[i] = dvLib::detail::GetProcessWs2Module();
            }));
        }
        go.Set();
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(dvLib::DV_S_OK, results[i]) << i;
        EXPECT_EQ(seen[0], seen[i]) << i;
    }
    EXPECT_NE(nullptr, seen[0]);
    EXPECT_EQ(1, dvLib::detail::GetWs2ModuleBuildCount());
}
