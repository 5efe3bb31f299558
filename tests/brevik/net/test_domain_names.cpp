// Host names and domains of URLs, with numeric addresses told apart by the
// system's ws2_32 lookup.
#include <gtest/gtest.h>
#include "dvDomainNames.h"
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

using dvLib::CDomainNames;

namespace {

const HRESULT kNoScheme = (HRESULT)0x8007000B;

struct UrlCase {
    const char* name;
    std::wstring url;
    HRESULT extracted;
    const wchar_t* host;  // when extracted is S_OK
    HRESULT found;
    const wchar_t* domain;  // when found is DV_S_OK
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }

// A URL of the given length: a host and a path of 'a's.
std::wstring UrlOfLength(size_t length) {
    std::wstring url = L"http://www.example.com/";
    url.append(length - url.size(), L'a');
    return url;
}

std::vector<UrlCase> UrlCases() {
    const HRESULT bad = dvLib::DV_E_INVALIDARG;
    return {
        {"NoScheme", L"www.example.com/index.html", kNoScheme, nullptr, dvLib::DV_S_OK, L"example.com"},
        {"HexDigitsAndColonsOnly", L"fe80::1", kNoScheme, nullptr, dvLib::DV_S_OK, L"fe80::1"},
        {"FourHexLettersAreAnAddress", L"BEEF", kNoScheme, nullptr, dvLib::DV_S_OK, L"beef"},
        {"UpperCaseSchemeIsNoScheme", L"HTTP://www.example.com/", kNoScheme, nullptr, bad, nullptr},
        {"FileScheme", L"file://server/share", S_OK, L"server", bad, nullptr},
        {"ThreeCharacters", L"a.b", kNoScheme, nullptr, bad, nullptr},
        {"UserPasswordAndPort", L"ftp://user:secret@www.Example.co.uk:21/file", S_OK, L"www.Example.co.uk",
         dvLib::DV_S_OK, L"example.co.uk"},
        {"BracketedIpv6WithPort", L"http://[2001:DB8::1]:8080/x", S_OK, L"2001:DB8::1", dvLib::DV_S_OK,
         L"2001:db8::1"},
        {"DottedIpv4", L"http://192.168.1.20/index", S_OK, L"192.168.1.20", dvLib::DV_S_OK, L"192.168.1.20"},
        // Not a numeric address by the system's lookup, so a name whose
        // top-level label is too short.
        {"OutOfRangeIpv4", L"http://999.1.1.1/", S_OK, L"999.1.1.1", bad, nullptr},
        {"TwoLabelsUnderCountryCode", L"http://example.uk/", S_OK, L"example.uk", bad, nullptr},
        {"ThreeLabelsUnderCountryCode", L"https://example.co.uk", S_OK, L"example.co.uk", dvLib::DV_S_OK,
         L"example.co.uk"},
        {"UnknownTwoLetterLabel", L"http://www.example.zz/", S_OK, L"www.example.zz", bad, nullptr},
        {"TwoLabels", L"http://Example.COM", S_OK, L"Example.COM", dvLib::DV_S_OK, L"example.com"},
        {"ManyLabels", L"https://a.b.c.example.org:443/?q=1", S_OK, L"a.b.c.example.org", dvLib::DV_S_OK,
         L"example.org"},
        {"SingleLabel", L"http://intranet/", S_OK, L"intranet", bad, nullptr},
        {"TrailingDot", L"http://www.example.com./", E_INVALIDARG, nullptr, bad, nullptr},
        {"TrailingHyphen", L"http://www.example-/", E_INVALIDARG, nullptr, bad, nullptr},
        // The host would be taken as "under" while the URL leads elsewhere.
        {"UnderscoreInTheHost", L"http://under_score.example.com/", E_INVALIDARG, nullptr, bad, nullptr},
        {"Longest", UrlOfLength(2083), S_OK, L"www.example.com", dvLib::DV_S_OK, L"example.com"},
        {"OneTooLong", UrlOfLength(2084), E_INVALIDARG, nullptr, bad, nullptr},
    };
}

class DomainOfUrl : public ::testing::TestWithParam<UrlCase> {};

} // namespace

TEST_P(DomainOfUrl, HostAndDomain) {
    const UrlCase& c = GetParam();
    wchar_t host[64] = L"";
    DWORD hostLength = 64;
    EXPECT_EQ(c.extracted, CDomainNames::ExtractHostName(c.url.c_str(), host, &hostLength));
    if (c.extracted == S_OK) {
        EXPECT_STREQ(c.host, host);
        EXPECT_EQ(wcslen(c.host), hostLength);
    }

    wchar_t domain[64];
    wmemset(domain, L'#', 64);
    DWORD domainLength = 64;
    EXPECT_EQ(c.found, CDomainNames::GetDomainName(c.url.c_str(), domain, &domainLength));
    if (c.found == dvLib::DV_S_OK) {
        EXPECT_STREQ(c.domain, domain);
        EXPECT_EQ(wcslen(c.domain) + 1, domainLength);
    } else {
        EXPECT_EQ(0u, domainLength);
        EXPECT_EQ(L'\0', domain[0]);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DomainOfUrl, ::testing::ValuesIn(UrlCases()),
                         [](const ::testing::TestParamInfo<UrlCase>& info) { return std::string(info.param.name); });

TEST(HostName, AuthorityAndSchemeForms) {
    struct Case {
        const wchar_t* url;
        HRESULT result;
        const wchar_t* host;
    } cases[] = {
        {L"http://example.com:8080", S_OK, L"example.com"},
        {L"http://user@example.com/", S_OK, L"example.com"},
        {L"http://user:pw@[::1]:80/", S_OK, L"::1"},
        {L"svn+ssh://host.example.com/repo", S_OK, L"host.example.com"},
        {L"://example.com", S_OK, L"example.com"},  // the scheme may be empty
        {L"http://a%41b.com/", E_INVALIDARG, nullptr},  // a percent escape is no host character
        {L"http:", E_INVALIDARG, nullptr},
        {L"http:/x", kNoScheme, nullptr},
        {L"http://", E_INVALIDARG, nullptr},
        {L"mailto:someone@example.com", kNoScheme, nullptr},
        {L"http://user@", E_INVALIDARG, nullptr},
        {L"http://user@/path", E_INVALIDARG, nullptr},
        {L"http://host:", E_INVALIDARG, nullptr},
        {L"http://a:b:c@host/", E_INVALIDARG, nullptr},
        // After a first ':', a stop other than '@', '/', '?', '#', ':' or the end.
        {L"http://host:80#top", S_OK, L"host"},
        {L"http://host:80[x]", E_INVALIDARG, nullptr},
        {L"http://host:80\\x", E_INVALIDARG, nullptr},
        {L"http://host#top", S_OK, L"host"},
        {L"http://host?q", S_OK, L"host"},
        {L"http://[::1/", E_INVALIDARG, nullptr},
        {L"http://[]/", E_INVALIDARG, nullptr},
        {L"http://-/", E_INVALIDARG, nullptr},
        {L"", E_INVALIDARG, nullptr},
    };
    for (const Case& c : cases) {
        wchar_t host[64] = L"";
        DWORD length = 64;
        EXPECT_EQ(c.result, CDomainNames::ExtractHostName(c.url, host, &length)) << c.url;
        if (c.host) {
            EXPECT_STREQ(c.host, host) << c.url;
        }
    }
}

// The host is the one an HTTP stack connects to: the authority ends at the
// first '/', '?' or '#', an authority with two unescaped '@' is refused, and
// so is a host with an empty label or anything after it but a port.
TEST(HostName, AuthoritiesThatCouldMisleadAreRefused) {
    const HRESULT bad = dvLib::DV_E_INVALIDARG;
    struct Case {
        const wchar_t* url;
        HRESULT extracted;
        const wchar_t* host;
        HRESULT inTrusted;  // IsInDomain(url, "trusted.com")
    } cases[] = {
        {L"http://me@trusted.com@evil.com/login", E_INVALIDARG, nullptr, bad},
        {L"http://me:pw@trusted.com@evil.com/", E_INVALIDARG, nullptr, bad},
        {L"http://@trusted.com@evil.com", E_INVALIDARG, nullptr, bad},
        {L"http://me@trusted.com@evil.com?x", E_INVALIDARG, nullptr, bad},
        {L"http://trusted.com/@evil.com", S_OK, L"trusted.com", dvLib::DV_S_OK},
        {L"http://trusted.com/x@y@evil.com", S_OK, L"trusted.com", dvLib::DV_S_OK},
        {L"http://trusted.com?@evil.com", S_OK, L"trusted.com", dvLib::DV_S_OK},
        {L"http://trusted.com?q=a@evil.com", S_OK, L"trusted.com", dvLib::DV_S_OK},
        {L"http://trusted.com#@evil.com", S_OK, L"trusted.com", dvLib::DV_S_OK},
        {L"http://evil.com?@trusted.com", S_OK, L"evil.com", dvLib::DV_S_FALSE},
        {L"http://evil.com#@www.trusted.com/", S_OK, L"evil.com", dvLib::DV_S_FALSE},
        {L"http://trusted.com%40evil.com/", E_INVALIDARG, nullptr, bad},
        {L"http://trusted.com!evil.com/", E_INVALIDARG, nullptr, bad},
        {L"http://trusted.com:80x/", E_INVALIDARG, nullptr, bad},
        {L"http://[::1]x/", E_INVALIDARG, nullptr, bad},
        {L"http://a..com/", E_INVALIDARG, nullptr, bad},
        {L"http://x..trusted.com/", E_INVALIDARG, nullptr, bad},
        {L"http://.trusted.com/", E_INVALIDARG, nullptr, bad},
        {L"http://..com/", E_INVALIDARG, nullptr, bad},
        // A user and a password still pass, escaped '@' and all.
        {L"http://user@www.trusted.com/", S_OK, L"www.trusted.com", dvLib::DV_S_OK},
        {L"http://user:pw@www.trusted.com:8080/x?y#z", S_OK, L"www.trusted.com", dvLib::DV_S_OK},
        {L"http://user%40corp:p%40ss@trusted.com/", S_OK, L"trusted.com", dvLib::DV_S_OK},
        {L"http://user:pw@trusted.com?next=@x", S_OK, L"trusted.com", dvLib::DV_S_OK},
        {L"http://user:pw@[::1]:80/", S_OK, L"::1", dvLib::DV_S_FALSE},
        {L"http://trusted.com:/", S_OK, L"trusted.com", dvLib::DV_S_OK},
    };
    for (const Case& c : cases) {
        wchar_t host[64] = L"";
        DWORD length = 64;
        EXPECT_EQ(c.extracted, CDomainNames::ExtractHostName(c.url, host, &length)) << c.url;
        if (c.host) {
            EXPECT_STREQ(c.host, host) << c.url;
        }
        EXPECT_EQ(c.inTrusted, CDomainNames::IsInDomain(c.url, L"trusted.com")) << c.url;
        const HRESULT same = CDomainNames::IsSameDomain(c.url, L"http://www.trusted.com/");
        EXPECT_EQ(c.inTrusted, same) << c.url;
    }
    // Without a scheme the text is read as a web address, with the same checks.
    for (const wchar_t* url : {L"me@trusted.com@evil.com", L"x..com", L"y..com/"}) {
        DWORD length = 64;
        wchar_t domain[64];
        EXPECT_EQ(bad, CDomainNames::GetDomainName(url, domain, &length)) << url;
    }
    EXPECT_EQ(bad, CDomainNames::IsSameDomain(L"http://x..com/", L"http://y..com/"));
}

TEST(HostName, BufferProtocol) {
    const wchar_t* url = L"http://www.example.com/";  // host of 15 characters
    DWORD length = 0;
    EXPECT_EQ(E_POINTER, CDomainNames::ExtractHostName(url, nullptr, &length));
    EXPECT_EQ(16u, length);
    length = 5;
    EXPECT_EQ(E_INVALIDARG, CDomainNames::ExtractHostName(url, nullptr, &length));
    EXPECT_EQ(E_INVALIDARG, CDomainNames::ExtractHostName(url, nullptr, nullptr));
    EXPECT_EQ(E_INVALIDARG, CDomainNames::ExtractHostName(static_cast<const wchar_t*>(nullptr), nullptr, &length));

    wchar_t host[16];
    wmemset(host, L'#', 16);
    length = 15;  // the host without room for its terminator
    EXPECT_EQ(E_POINTER, CDomainNames::ExtractHostName(url, host, &length));
    EXPECT_EQ(16u, length);
    EXPECT_EQ(L'#', host[0]);
    EXPECT_EQ(S_OK, CDomainNames::ExtractHostName(url, host, &length));
    EXPECT_EQ(15u, length);
    EXPECT_STREQ(L"www.example.com", host);
}

TEST(DomainName, BufferProtocol) {
    struct Case {
        const wchar_t* url;
        const wchar_t* domain;
    } cases[] = {
        {L"http://news.example.com/", L"example.com"},  // a reduced name
        {L"http://10.1.2.3/", L"10.1.2.3"},             // a numeric address
        {L"[CAFE::1]", L"cafe::1"},                     // an address literal
    };
    for (const Case& c : cases) {
        const DWORD needed = (DWORD)wcslen(c.domain) + 1;
        DWORD length = 999;
        EXPECT_EQ(dvLib::DV_S_OK, CDomainNames::GetDomainName(c.url, nullptr, &length)) << c.url;
        EXPECT_EQ(needed, length);

        wchar_t buffer[32];
        wmemset(buffer, L'#', 32);
        length = needed - 1;
        EXPECT_EQ(dvLib::DV_E_BUFFERTOOSMALL, CDomainNames::GetDomainName(c.url, buffer, &length)) << c.url;
        EXPECT_EQ(needed, length);
        EXPECT_EQ(L'\0', buffer[0]);
        EXPECT_EQ(L'#', buffer[1]);

        // A zero-length buffer is never written.
        wmemset(buffer, L'#', 32);
        length = 0;
        EXPECT_EQ(dvLib::DV_E_BUFFERTOOSMALL, CDomainNames::GetDomainName(c.url, buffer, &length)) << c.url;
        EXPECT_EQ(needed, length);
        EXPECT_EQ(L'#', buffer[0]);

        length = needed;
        EXPECT_EQ(dvLib::DV_S_OK, CDomainNames::GetDomainName(c.url, buffer, &length)) << c.url;
        EXPECT_STREQ(c.domain, buffer);
        EXPECT_EQ(L'#', buffer[needed]);
    }
    EXPECT_EQ(dvLib::DV_E_INVALIDARG, CDomainNames::GetDomainName(L"http://www.example.com/", nullptr, nullptr));
    DWORD length = 7;
    EXPECT_EQ(dvLib::DV_E_INVALIDARG, CDomainNames::GetDomainName(nullptr, nullptr, &length));
    EXPECT_EQ(0u, length);
}

TEST(DomainName, Comparisons) {
    struct Case {
        const wchar_t* first;
        const wchar_t* second;
        HRESULT same;
    } same[] = {
        {L"http://www.example.com/a", L"https://mail.EXAMPLE.com:8443/b", dvLib::DV_S_OK},
        {L"www.example.com", L"http://example.com", dvLib::DV_S_OK},
        {L"http://www.example.com", L"http://www.example.org", dvLib::DV_S_FALSE},
        {L"http://a.example.co.uk", L"http://b.example.co.uk", dvLib::DV_S_OK},
        {L"http://a.example.co.uk", L"http://a.other.co.uk", dvLib::DV_S_FALSE},
        {L"http://example.com", L"http://example.com.au", dvLib::DV_S_FALSE},
        {L"file://x/y", L"http://example.com", dvLib::DV_E_INVALIDARG},
        {L"http://example.com", L"HTTP://example.com", dvLib::DV_E_INVALIDARG},
    };
    for (const Case& c : same)
        EXPECT_EQ(c.same, CDomainNames::IsSameDomain(c.first, c.second)) << c.first << L" " << c.second;

    const std::wstring longDomain(2084, L'a');
    Case in[] = {
        {L"http://www.example.com/", L"EXAMPLE.com", dvLib::DV_S_OK},
        {L"http://www.example.com/", L"www.example.com", dvLib::DV_S_FALSE},
        {L"http://[::1]/", L"::1", dvLib::DV_S_OK},
        {L"http://www.example.com/", nullptr, dvLib::DV_E_INVALIDARG},
        {L"http://www.example.com/", longDomain.c_str(), dvLib::DV_E_INVALIDARG},
        {L"file://server/x", L"server", dvLib::DV_E_INVALIDARG},
    };
    for (const Case& c : in) EXPECT_EQ(c.same, CDomainNames::IsInDomain(c.first, c.second)) << c.first;
}

// Every two-letter name against the list of country codes, typed out here.
TEST(DomainName, CountryCodes) {
    std::wistringstream list(
        L"ac ad ae af ag ai al am an ao aq ar as at au aw ax az ba bb bd be bf bg bh bi bj bm bn bo br bs bt bv bw "
        L"by bz ca cc cd cf cg ch ci ck cl cm cn co cr cs cu cv cw cx cy cz de dj dk dm do dz ec ee eg eh er es et "
        L"eu fi fj fk fm fo fr ga gb gd ge gf gg gh gi gl gm gn gp gq gr gs gt gu gw gy hk hm hn hr ht hu id ie il "
        L"im in io iq ir is it je jm jo jp ke kg kh ki km kn kp kr kw ky kz la lb lc li lk lr ls lt lu lv ly ma mc "
        L"md me mg mh mk ml mm mn mo mp mq mr ms mt mu mv mw mx my mz na nc ne nf ng ni nl no np nr nu nz om pa pe "
        L"pf pg ph pk pl pm pn pr ps pt pw py qa re ro rs ru rw sa sb sc sd se sg sh si sj sk sl sm sn so sr st su "
        L"sv sx sy sz tc td tf tg th tj tk tl tm tn to tp tr tt tv tw tz ua ug uk um us uy uz va vc ve vg vi vn vu "
        L"wf ws ye yt yu za zm zw");
    std::vector<std::wstring> codes;
    for (std::wstring code; list >> code;) codes.push_back(code);
    ASSERT_EQ(253u, codes.size());

    int found = 0;
    for (wchar_t a = L'a'; a <= L'z'; ++a) {
        for (wchar_t b = L'a'; b <= L'z'; ++b) {
            const wchar_t lower[3] = {a, b, 0};
            const wchar_t upper[3] = {(wchar_t)(a - 32), (wchar_t)(b - 32), 0};
            const bool listed = std::find(codes.begin(), codes.end(), lower) != codes.end();
            const HRESULT expected = listed ? dvLib::DV_S_OK : dvLib::DV_S_FALSE;
            EXPECT_EQ(expected, CDomainNames::IsCountryCodeDomain(lower)) << lower;
            EXPECT_EQ(expected, CDomainNames::IsCountryCodeDomain(upper)) << upper;
            found += listed;
        }
    }
    EXPECT_EQ(253, found);

    EXPECT_EQ(dvLib::DV_S_OK, CDomainNames::IsCountryCodeDomain(L"Uk"));
    EXPECT_EQ(dvLib::DV_S_FALSE, CDomainNames::IsCountryCodeDomain(L"com"));
    EXPECT_EQ(dvLib::DV_S_FALSE, CDomainNames::IsCountryCodeDomain(L"u"));
    EXPECT_EQ(dvLib::DV_S_FALSE, CDomainNames::IsCountryCodeDomain(L""));
    EXPECT_EQ(dvLib::DV_E_INVALIDARG, CDomainNames::IsCountryCodeDomain(nullptr));
    EXPECT_EQ(dvLib::DV_S_FALSE, CDomainNames::IsCountryCodeDomain(std::wstring(2083, L'a').c_str()));
    EXPECT_EQ(dvLib::DV_E_INVALIDARG, CDomainNames::IsCountryCodeDomain(std::wstring(2084, L'a').c_str()));
    EXPECT_EQ(dvLib::DV_E_NOTIMPL, CDomainNames::NotImplemented());
}

TEST(UrlCharacters, ScanStopsAtTheFirstOtherCharacter) {
    struct Case {
        const wchar_t* url;
        int from;
        int stop;  // -1: null
    } cases[] = {
        {L"az09;?&=!*'(),$_+-.:rest", 0, 19},
        {L"ab%20cd/x", 0, 7},
        {L"%4a%4A%ff", 0, 9},
        {L"a%", 0, 2},    // the escape's first digit is missing: after the '%'
        {L"a%g1", 0, 2},  // ... or not hexadecimal
        {L"a%2", 0, 3},   // the second digit is missing: where it would be
        {L"a%2g", 0, 3},  // ... or not hexadecimal
        {L"host@x", 0, 4},
        {L"a[b", 0, 1},
        {L"a]b", 0, 1},
        {L"a#b", 0, 1},
        {L"a~b", 0, 1},
        {L"a\\b", 0, 1},
        {L"a b", 0, 1},
        {L"x/abc:9", 2, 5},  // from inside the URL, up to its end
        {L"x/abc", 2, 5},
        {L"", 0, -1},
    };
    for (const Case& c : cases) {
        const wchar_t* stop = CDomainNames::ScanUrlCharacters(c.url + c.from, c.url);
        if (c.stop < 0) {
            EXPECT_EQ(nullptr, stop) << c.url;
        } else {
            EXPECT_EQ(c.url + c.stop, stop) << c.url;
        }
    }

    struct Class {
        wchar_t ch;
        bool alpha, lower, alnum, digit, hex;
    } classes[] = {
        {L'a', true, true, true, false, true},  {L'F', true, false, true, false, true},
        {L'g', true, true, true, false, false}, {L'Z', true, false, true, false, false},
        {L'0', false, false, true, true, true}, {L'9', false, false, true, true, true},
        {L':', false, false, false, false, false}, {L'\u00e9', false, false, false, false, false},
        {L'\uff21', false, false, false, false, false},  // a full-width A
    };
    for (const Class& c : classes) {
        EXPECT_EQ(c.alpha, CDomainNames::IsAlpha(c.ch)) << (int)c.ch;
        EXPECT_EQ(c.lower, CDomainNames::IsLower(c.ch)) << (int)c.ch;
        EXPECT_EQ(c.alnum, CDomainNames::IsAlnum(c.ch)) << (int)c.ch;
        EXPECT_EQ(c.digit, CDomainNames::IsDigit(c.ch)) << (int)c.ch;
        EXPECT_EQ(c.hex, CDomainNames::IsHexDigit(c.ch)) << (int)c.ch;
    }
    EXPECT_TRUE(CDomainNames::IsAddressLiteral(L"fe80::1"));
    EXPECT_TRUE(CDomainNames::IsAddressLiteral(L"::"));
    EXPECT_FALSE(CDomainNames::IsAddressLiteral(L"1.2.3.4"));
    EXPECT_FALSE(CDomainNames::IsAddressLiteral(L""));
    EXPECT_FALSE(CDomainNames::IsAddressLiteral(static_cast<const wchar_t*>(nullptr)));
}

TEST(AnsiForms, ExtractAndAddressLiteral) {
    const char* url = "http://www.example.com/caf\xe9";
    char host[32];
    memset(host, '#', sizeof host);
    DWORD length = 0;
    EXPECT_EQ(E_POINTER, CDomainNames::ExtractHostName(url, nullptr, &length));
    EXPECT_EQ(16u, length);
    length = 15;
    EXPECT_EQ(E_POINTER, CDomainNames::ExtractHostName(url, host, &length));
    EXPECT_EQ(16u, length);
    EXPECT_EQ('#', host[0]);
    length = 32;
    EXPECT_EQ(S_OK, CDomainNames::ExtractHostName(url, host, &length));
    EXPECT_STREQ("www.example.com", host);
    EXPECT_EQ(15u, length);
    // A buffer larger than any URL.
    length = 0x7FFFFFFF;
    EXPECT_EQ(S_OK, CDomainNames::ExtractHostName(url, host, &length));
    EXPECT_EQ(15u, length);

    length = 32;
    EXPECT_EQ(kNoScheme, CDomainNames::ExtractHostName("www.example.com", host, &length));
    EXPECT_EQ(32u, length);
    EXPECT_EQ(E_INVALIDARG, CDomainNames::ExtractHostName("http://.bad./", host, &length));
    EXPECT_EQ(E_INVALIDARG, CDomainNames::ExtractHostName(static_cast<const char*>(nullptr), host, &length));
    EXPECT_EQ(E_INVALIDARG, CDomainNames::ExtractHostName(url, nullptr, &length));

    EXPECT_TRUE(CDomainNames::IsAddressLiteral("FE80::1"));
    EXPECT_FALSE(CDomainNames::IsAddressLiteral("caf\xe9"));
    EXPECT_FALSE(CDomainNames::IsAddressLiteral(""));
    EXPECT_FALSE(CDomainNames::IsAddressLiteral(static_cast<const char*>(nullptr)));
}
