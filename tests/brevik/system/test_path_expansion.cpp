#include <gtest/gtest.h>
#include "dvIsolation.h"
#include "dvPathExpansion.h"
#include "dvRegistry.h"
#include "registry_witness.h"
#include <shlobj.h>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

using dvLib::CPathExpansion;
using dvLib::CRegistry;
using namespace brevik_test;

namespace {

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

std::wstring Folder(int csidl) {
    wchar_t buffer[MAX_PATH] = {};
    return SUCCEEDED(SHGetFolderPathW(NULL, csidl, NULL, SHGFP_TYPE_DEFAULT, buffer)) ? buffer : L"";
}

void RegAdd(const std::wstring& key, const wchar_t* name, const std::wstring& data) {
    ASSERT_EQ(0u, Reg(L"add \"HKLM\\" + key + L"\" /v " + name + L" /t REG_SZ /d \"" + data + L"\" /f /reg:32"));
}

// A token map written by reg.exe in the 32-bit view, as an installer would.
class PathExpansion : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        RegAdd(s_key, L"A", L"%B%");
        RegAdd(s_key, L"B", L"%A%");
        RegAdd(s_key, L"TOK", L"v");
        RegAdd(s_key, L"NEST", L"%TOK%\\n");
        RegAdd(s_key, L"DBL", L"x\\\\y");
        RegAdd(s_key, L"PCT", L"C:\\Users\\100%\\data");
        RegAdd(s_key, L"PCT2", L"C:\\100%\\a\\50%\\b");
        RegAdd(s_key, L"PCTTOK", L"50%%TOK%");
        RegAdd(s_key, L"MIX", L"%tok%-%NEST%-%Tok%");
        RegAdd(s_key, L"SELF", L"x%SELF%");
        RegAdd(s_key, L"BADREF", L"%NOSUCH%");
    }
    static void TearDownTestSuite() { Reg(L"delete \"HKLM\\" + s_key + L"\" /f /reg:32"); }
    void SetUp() override {
        ASSERT_TRUE(m_map.Open(HKEY_LOCAL_MACHINE, s_key.c_str(), KEY_READ | KEY_WOW64_32KEY, FALSE));
    }
    void TearDown() override { CPathExpansion::SetCallback(NULL); }

    static const std::wstring s_key;
    CRegistry m_map;
};
const std::wstring PathExpansion::s_key = L"Software\\BrevikTest-" + Pid() + L"-map";

TEST_F(PathExpansion, TokensAndBackslashes) {
    const std::wstring windows = Folder(CSIDL_WINDOWS);
    ASSERT_FALSE(windows.empty());
    struct Case {
        std::wstring text;
        BOOL ok;
        std::wstring out;
    } cases[] = {
        {L"C:\\a\\\\b\\c", TRUE, L"C:\\a\\b\\c"},
        {L"\\\\\\\\srv\\\\share", TRUE, L"\\\\srv\\share"},
        {L"\\\\", TRUE, L"\\\\"},
        {L"%TOK%\\%TOK%", TRUE, L"v\\v"},
        {L"%NEST%", TRUE, L"v\\n"},
        {L"%DBL%", TRUE, L"x\\y"},
        {L"%CSIDL_WINDOWS%\\x", TRUE, windows + L"\\x"},
        {L"%csidl_Windows%", TRUE, windows},
        {L"%TOK%\\%tok%", TRUE, L"v\\v"},   // one name in two spellings
        {L"%CSIDL_WINDOWS%\\x;%csidl_windows%\\y", TRUE, windows + L"\\x;" + windows + L"\\y"},
        // A value's text is never read for tokens again: a folder may hold '%'.
        {L"%PCT%\\x", TRUE, L"C:\\Users\\100%\\data\\x"},
        {L"%PCT%;%pct%", TRUE, L"C:\\Users\\100%\\data;C:\\Users\\100%\\data"},
        {L"%PCT2%", TRUE, L"C:\\100%\\a\\50%\\b"},
        {L"%PCTTOK%", TRUE, L"50%v"},
        {L"%MIX%", TRUE, L"v-v\\n-v"},
        {L"%SELF%", FALSE, L"%SELF%"},                // a value that names itself
        {L"%BADREF%", TRUE, L"%NOSUCH%"},             // a value's token that names nothing stays
        {L"%A%", FALSE, L"%A%"},                      // A -> B -> A
        {L"abc%", FALSE, L"abc%"},
        {L"%abc", FALSE, L"%abc"},
        {L"a%%b", FALSE, L"a%%b"},
        {L"%NOSUCH%", FALSE, L"%NOSUCH%"},
        {L"x\\\\%NOSUCH%", FALSE, L"x\\%NOSUCH%"},    // folded even on failure
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.text));
        CStringW out(L"before");
        EXPECT_EQ(c.ok, CPathExpansion::Expand(m_map.GetHandle(), c.text.c_str(), out));
        EXPECT_EQ(c.out, out.GetString());
    }
    EXPECT_TRUE(m_map.IsOpen());  // the caller's key stays open
    CStringW out(L"before");
    EXPECT_FALSE(CPathExpansion::Expand(m_map.GetHandle(), NULL, out));
    EXPECT_FALSE(CPathExpansion::Expand(NULL, L"%TOK%", out));
    EXPECT_STREQ(L"before", out);
}

TEST_F(PathExpansion, BuiltInFolderNames) {
    // Every shell folder name is found (the table must stay in search order)
    // and gives the folder's default location. Wine has no folder for some of
    // them (INTERNET, CONTROLS, BITBUCKET, DRIVES, ...): those are "not found".
    struct Name {
        const wchar_t* name;
        int csidl;
    } names[] = {
        {L"CSIDL_ADMINTOOLS", 0x30}, {L"CSIDL_ALTSTARTUP", 0x1D}, {L"CSIDL_APPDATA", 0x1A},
        {L"CSIDL_BITBUCKET", 0x0A}, {L"CSIDL_CDBURN_AREA", 0x3B}, {L"CSIDL_COMMON_ADMINTOOLS", 0x2F},
        {L"CSIDL_COMMON_ALTSTARTUP", 0x1E}, {L"CSIDL_COMMON_APPDATA", 0x23}, {L"CSIDL_COMMON_DESKTOPDIRECTORY", 0x19},
        {L"CSIDL_COMMON_DOCUMENTS", 0x2E}, {L"CSIDL_COMMON_FAVORITES", 0x1F}, {L"CSIDL_COMMON_MUSIC", 0x35},
        {L"CSIDL_COMMON_OEM_LINKS", 0x3A}, {L"CSIDL_COMMON_PICTURES", 0x36}, {L"CSIDL_COMMON_PROGRAMS", 0x17},
        {L"CSIDL_COMMON_STARTMENU", 0x16}, {L"CSIDL_COMMON_STARTUP", 0x18}, {L"CSIDL_COMMON_TEMPLATES", 0x2D},
        {L"CSIDL_COMMON_VIDEO", 0x37}, {L"CSIDL_COMPUTERSNEARME", 0x3D}, {L"CSIDL_CONNECTIONS", 0x31},
        {L"CSIDL_CONTROLS", 0x03}, {L"CSIDL_COOKIES", 0x21}, {L"CSIDL_DESKTOP", 0x00},
        {L"CSIDL_DESKTOPDIRECTORY", 0x10}, {L"CSIDL_DRIVES", 0x11}, {L"CSIDL_FAVORITES", 0x06},
        {L"CSIDL_FONTS", 0x14}, {L"CSIDL_HISTORY", 0x22}, {L"CSIDL_INTERNET", 0x01},
        {L"CSIDL_INTERNET_CACHE", 0x20}, {L"CSIDL_LOCAL_APPDATA", 0x1C}, {L"CSIDL_MYMUSIC", 0x0D},
        {L"CSIDL_MYPICTURES", 0x27}, {L"CSIDL_MYVIDEO", 0x0E}, {L"CSIDL_NETHOOD", 0x13},
        {L"CSIDL_NETWORK", 0x12}, {L"CSIDL_PERSONAL", 0x05}, {L"CSIDL_PRINTERS", 0x04},
        {L"CSIDL_PRINTHOOD", 0x1B}, {L"CSIDL_PROFILE", 0x28}, {L"CSIDL_PROGRAM_FILES", 0x26},
        {L"CSIDL_PROGRAM_FILES_COMMON", 0x2B}, {L"CSIDL_PROGRAM_FILES_COMMONX86", 0x2C},
        {L"CSIDL_PROGRAM_FILESX86", 0x2A}, {L"CSIDL_PROGRAMS", 0x02}, {L"CSIDL_RECENT", 0x08},
        {L"CSIDL_RESOURCES", 0x38}, {L"CSIDL_RESOURCES_LOCALIZED", 0x39}, {L"CSIDL_SENDTO", 0x09},
        {L"CSIDL_STARTMENU", 0x0B}, {L"CSIDL_STARTUP", 0x07}, {L"CSIDL_SYSTEM", 0x25},
        {L"CSIDL_SYSTEMX86", 0x29}, {L"CSIDL_TEMPLATES", 0x15}, {L"CSIDL_WINDOWS", 0x24},
    };
    int resolved = 0;
    for (const Name& n : names) {
        SCOPED_TRACE(Narrow(n.name));
        const std::wstring expected = Folder(n.csidl);
        CStringW out;
        const std::wstring token = std::wstring(L"%") + n.name + L"%";
        EXPECT_EQ(!expected.empty(), CPathExpansion::Expand(m_map.GetHandle(), token.c_str(), out) != FALSE);
        if (!expected.empty()) {
            EXPECT_EQ(expected, out.GetString());
            ++resolved;
        }
    }
    EXPECT_GT(resolved, 40);

    // The x64 folders come from the 64-bit view's CurrentVersion key.
    for (const wchar_t* pair : {L"CSIDL_PROGRAM_FILESX64|ProgramFilesDir", L"CSIDL_PROGRAM_FILES_COMMONX64|CommonFilesDir"}) {
        std::wstring p(pair), token = L"%" + p.substr(0, p.find(L'|')) + L"%", value = p.substr(p.find(L'|') + 1);
        wchar_t expected[MAX_PATH];
        DWORD bytes = sizeof expected;
        ASSERT_EQ(ERROR_SUCCESS, RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion",
                                              value.c_str(), RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, NULL, expected, &bytes));
        CStringW out;
        EXPECT_TRUE(CPathExpansion::Expand(m_map.GetHandle(), token.c_str(), out));
        EXPECT_STREQ(expected, out);
    }
}

std::vector<std::wstring> g_asked;
BOOL Lookup(const wchar_t* name, CStringW& value) {
    g_asked.push_back(name);
    if (wcscmp(name, L"tok") != 0) return FALSE;
    value = L"cb";
    return TRUE;
}

TEST_F(PathExpansion, CallbackTakesThePlaceOfTheMap) {
    CPathExpansion::SetCallback(Lookup);
    g_asked.clear();
    CStringW out;
    EXPECT_TRUE(CPathExpansion::Expand(m_map.GetHandle(), L"%TOK%\\x", out));
    EXPECT_STREQ(L"cb\\x", out);
    EXPECT_TRUE(CPathExpansion::Expand(m_map.GetHandle(), L"%CSIDL_WINDOWS%", out));
    EXPECT_EQ(Folder(CSIDL_WINDOWS), out.GetString());
    EXPECT_FALSE(CPathExpansion::Expand(m_map.GetHandle(), L"%NEST%", out));  // the map is not read
    // With a callback no map is needed, isolated or not.
    EXPECT_TRUE(CPathExpansion::Expand(L"%Tok%", out));
    EXPECT_STREQ(L"cb", out);
    EXPECT_EQ((std::vector<std::wstring>{L"tok", L"csidl_windows", L"nest", L"tok"}), g_asked);
}

// A host's map served by the callback, counting what the expansion asks.
std::map<std::wstring, std::wstring> g_map;
std::map<std::wstring, int> g_askedCount;
BOOL MapLookup(const wchar_t* name, CStringW& value) {
    ++g_askedCount[name];
    auto found = g_map.find(name);
    if (found == g_map.end()) return FALSE;
    value = found->second.c_str();
    return TRUE;
}

class PathExpansionMap : public ::testing::Test {
protected:
    void SetUp() override {
        g_map.clear();
        g_askedCount.clear();
        CPathExpansion::SetCallback(MapLookup);
    }
    void TearDown() override {
        CPathExpansion::SetCallback(NULL);
        g_map.clear();
        g_askedCount.clear();
    }
    static int MostAsked() {
        int most = 0;
        for (const auto& asked : g_askedCount) most = std::max(most, asked.second);
        return most;
    }
};

TEST_F(PathExpansionMap, EveryNameIsAskedOnceInLowerCase) {
    g_map = {{L"a", L"A-value"}, {L"\u00e4", L"umlaut"}, {L"pair", L"%A%+%a%"}};
    struct Case {
        const wchar_t* text;
        BOOL ok;
        const wchar_t* out;
        std::vector<std::wstring> asked;
    } cases[] = {
        {L"%a%\\%A%", TRUE, L"A-value\\A-value", {L"a"}},
        {L"%PAIR%;%Pair%;%a%", TRUE, L"A-value+A-value;A-value+A-value;A-value", {L"a", L"pair"}},
        {L"%\u00c4%/%\u00e4%", TRUE, L"umlaut/umlaut", {L"\u00e4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.text));
        g_askedCount.clear();
        CStringW out;
        EXPECT_EQ(c.ok, CPathExpansion::Expand(c.text, out));
        EXPECT_STREQ(c.out, out);
        std::vector<std::wstring> asked;
        for (const auto& name : g_askedCount) {
            asked.push_back(name.first);
            EXPECT_EQ(1, name.second) << Narrow(name.first);
        }
        EXPECT_EQ(c.asked, asked);
    }
}

// A host may expand a path in place: the text given is the string that
// receives the result. The answer is the one a separate string gets.
TEST_F(PathExpansionMap, TextAndResultMayBeOneString) {
    g_map = {{L"tok", L"a value longer than its token"}, {L"pct", L"C:\\100%\\d"}};
    const wchar_t* texts[] = {
        L"%TOK%\\x\\\\y", L"%PCT%;%tok%", L"C:\\\\plain", L"%NOSUCH%\\\\y", L"%TOK", L"%%", L"ab",
    };
    for (const wchar_t* text : texts) {
        SCOPED_TRACE(Narrow(text));
        CStringW apart;
        const BOOL expected = CPathExpansion::Expand(text, apart);
        CStringW path(text);
        EXPECT_EQ(expected, CPathExpansion::Expand(path, path));
        EXPECT_STREQ(apart, path);
    }
}

// In a value, a token whose name nothing knows is left as written, as the
// system leaves an unknown variable in an environment string: a folder named
// "my%20file%20x" is a folder. The system's own expansion is the witness,
// over the same names as environment variables ("%%" stays one literal
// percent, as before). In the caller's text an unknown name still fails: a
// misspelt token must not pass for a folder.
TEST_F(PathExpansionMap, AnUnknownNameInAValueIsLeftAsWritten) {
    const std::wstring known = L"dvknown" + Pid(), unknown = L"dvnosuch" + Pid();
    ASSERT_TRUE(SetEnvironmentVariableW(known.c_str(), L"K"));
    ASSERT_EQ(0u, GetEnvironmentVariableW(unknown.c_str(), nullptr, 0));
    const std::wstring k = L"%" + known + L"%", u = L"%" + unknown + L"%";
    const std::wstring values[] = {
        L"C:\\dl\\my%20file%20x",
        u,
        u + L"\\x",
        L"a" + u + L"b" + k + L"c",
        L"%" + unknown + k,
        u + L"\\" + k,
        k + unknown + L"%" + known + L"%",
        L"x" + u + k,
        L"50%off" + k,
        L"%20" + k + L"%20",
        u + u,
    };
    for (const std::wstring& value : values) {
        SCOPED_TRACE(Narrow(value));
        g_map = {{known, L"K"}, {L"v", value}};
        wchar_t system[512] = L"";
        ASSERT_NE(0u, ExpandEnvironmentStringsW(value.c_str(), system, 512));
        CStringW out;
        EXPECT_TRUE(CPathExpansion::Expand(L"%V%", out));
        EXPECT_STREQ(system, out);
        // The same name in the caller's own text names nothing.
        EXPECT_FALSE(CPathExpansion::Expand((L"%V%" + u).c_str(), out));
    }
    SetEnvironmentVariableW(known.c_str(), nullptr);
}

// Each value names the next twice: the text doubles with every entry. Each
// name is asked once, and a text past 32,767 characters is refused as soon
// as it is that long, however many entries follow.
TEST_F(PathExpansionMap, DoublingMapsAreBoundedAndCapped) {
    struct Case {
        int entries;
        BOOL ok;
        size_t length;
    } cases[] = {{10, TRUE, 2u << 10}, {13, TRUE, 2u << 13}, {14, FALSE, 0}, {20, FALSE, 0}, {26, FALSE, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries);
        g_map.clear();
        g_askedCount.clear();
        for (int i = 0; i < c.entries; ++i) {
            const std::wstring next = L"%e" + std::to_wstring(i + 1) + L"%";
            g_map[L"e" + std::to_wstring(i)] = next + next;
        }
        g_map[L"e" + std::to_wstring(c.entries)] = L"ab";
        CStringW out;
        EXPECT_EQ(c.ok, CPathExpansion::Expand(L"%E0%", out));
        if (c.ok) {
            EXPECT_EQ(c.length, (size_t)out.GetLength());
            std::wstring expected;
            for (size_t i = 0; i < c.length / 2; ++i) expected += L"ab";
            EXPECT_EQ(expected, out.GetString());
        } else {
            EXPECT_STREQ(L"%E0%", out);
        }
        EXPECT_EQ(1, MostAsked());
    }
}

TEST_F(PathExpansionMap, ResultsPastTheLimitAreRefused) {
    g_map = {{L"full", std::wstring(32767, L'f')}, {L"one", L"1"}, {L"half", std::wstring(16384, L'h')}};
    struct Case {
        const wchar_t* text;
        BOOL ok;
        int length;
    } cases[] = {
        {L"%full%", TRUE, 32767},
        {L"%full%%one%", FALSE, 0},
        {L"%half%%half%", FALSE, 0},
        {L"x%full%", FALSE, 0},
        {L"%half%\\%half%", FALSE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.text));
        CStringW out;
        EXPECT_EQ(c.ok, CPathExpansion::Expand(c.text, out));
        if (c.ok) {
            EXPECT_EQ(c.length, out.GetLength());
        } else {
            EXPECT_STREQ(c.text, out);
        }
    }
}

// Time grows with the number of tokens, not with its square: ten times the
// tokens may cost at most forty times the time (the square would be a
// hundred). The fastest of several runs keeps a loaded machine's noise out.
TEST_F(PathExpansionMap, TimeIsLinearInTheNumberOfTokens) {
    for (int i = 0; i < 20000; ++i) g_map[L"t" + std::to_wstring(i)] = L"x";
    auto fastest = [](int tokens) {
        std::wstring text;
        for (int i = 0; i < tokens; ++i) text += L"%t" + std::to_wstring(i) + L"%";
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        double best = 1e30;
        for (int run = 0; run < 5; ++run) {
            LARGE_INTEGER start, stop;
            CStringW out;
            QueryPerformanceCounter(&start);
            const BOOL ok = CPathExpansion::Expand(text.c_str(), out);
            QueryPerformanceCounter(&stop);
            EXPECT_TRUE(ok);
            EXPECT_EQ(tokens, out.GetLength());
            best = std::min(best, double(stop.QuadPart - start.QuadPart) / frequency.QuadPart);
        }
        return best;
    };
    const double small = fastest(2000), large = fastest(20000);
    RecordProperty("small_us", (int)(small * 1e6));
    RecordProperty("large_us", (int)(large * 1e6));
    EXPECT_LT(large, 40 * small) << "2,000 tokens: " << small << " s, 20,000 tokens: " << large << " s";
}

TEST_F(PathExpansion, WithoutIsolationOrCallbackNothingExpands) {
    ASSERT_EQ(nullptr, dvLib::CIsolation::GetSilo());
    CStringW out(L"before");
    EXPECT_FALSE(CPathExpansion::Expand(L"C:\\\\%CSIDL_WINDOWS%", out));
    EXPECT_FALSE(CPathExpansion::Expand(NULL, out));
    EXPECT_STREQ(L"before", out);
}

// The silo folders need an isolated library: a copy of it below C:\ with an
// isolate.ini, a hive of this test's own, and the map below its root.
TEST(PathExpansionSilo, SiloFoldersAndTheirExtension) {
    wchar_t guid[40];
    swprintf_s(guid, 40, L"{00000000-0000-0000-0000-0000%08x}", GetCurrentProcessId());
    const std::wstring hive = L"Software\\BrevikTest-" + Pid() + L"-hive";
    const std::wstring map = hive + L"\\" + guid + L"\\Druvan\\PathExpansionMap";
    const std::wstring folder = L"C:\\brevik-silo-" + Pid();
    MakeFolders(folder);
    const std::string ini = "[isolation]\r\nsilo=" + Narrow(guid) + "\r\nreghive=" + Narrow(hive) + "\r\n";
    WriteFileBytes(folder + L"\\isolate.ini", ini.data(), ini.size());
    RegAdd(map, L"APPDATAEXTENSION", L"Ext");
    HMODULE copy = LoadLibraryCopy(folder, L"silo.dll");
    ASSERT_NE(nullptr, copy);
    auto expand = Ordinal<BOOL (*)(const wchar_t*, CStringW&)>(copy, 2744);
    auto local = Ordinal<const wchar_t* (*)()>(copy, 2474);
    auto common = Ordinal<const wchar_t* (*)()>(copy, 2475);

    const std::wstring localRoot = Folder(CSIDL_LOCAL_APPDATA), commonRoot = Folder(CSIDL_COMMON_APPDATA);
    EXPECT_EQ(localRoot + L"\\Ext\\" + guid, local());
    EXPECT_EQ(commonRoot + L"\\Ext\\" + guid, common());
    CStringW out;
    EXPECT_TRUE(expand(L"%LOCAL_SILO_DATA%\\x", out));
    EXPECT_EQ(localRoot + L"\\Ext\\" + guid + L"\\x", out.GetString());

    // An extension longer than 49 characters is cut.
    RegAdd(map, L"APPDATAEXTENSION", std::wstring(60, L'e'));
    EXPECT_TRUE(expand(L"%COMMON_SILO_DATA%", out));
    EXPECT_EQ(commonRoot + L"\\" + std::wstring(49, L'e') + L"\\" + guid, out.GetString());

    // An extension that names a silo folder again: the nested expansion is
    // refused and the default extension is used, instead of endless recursion.
    RegAdd(map, L"APPDATAEXTENSION", L"%LOCAL_SILO_DATA%");
    EXPECT_TRUE(expand(L"%LOCAL_SILO_DATA%", out));
    EXPECT_EQ(localRoot + L"\\Talvane\\" + guid, out.GetString());

    Reg(L"delete \"HKLM\\" + hive + L"\" /f /reg:32");
    RemovePlacedFiles(folder);
}

} // namespace
