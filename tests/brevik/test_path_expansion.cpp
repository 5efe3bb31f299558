/*
 * Checks how %TOKEN% text is expanded from three sources: a registry map, a callback that replaces
 * the map, and built-in shell folder names. The fixture writes one map for its whole suite and
 * opens it afresh for each test, while expected folders are asked of Windows rather than written
 * down. The last test loads a separate copy of the library that is configured as isolated, and
 * calls it through ordinals, because the silo folder tokens need an isolated library. Registry
 * keys and folders carry the process id, which keeps parallel runs apart.
 */
#include <gtest/gtest.h>
#include "dvIsolation.h"
#include "dvPathExpansion.h"
#include "dvRegistry.h"
#include "registry_witness.h"
#include <shlobj.h>
#include <string>
#include <vector>

using dvLib::CPathExpansion;
using dvLib::CRegistry;
using namespace brevik_test;

namespace {

// Cuts each wide character down to a char, so it suits ASCII text only, such as the names, keys
// and GUIDs used here.
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// Asks for the default location, not one the user has redirected. An empty result means that
// Windows has no such folder, and the tests rely on that to expect a failure.
std::wstring Folder(int csidl) {
    wchar_t buffer[MAX_PATH] = {};
    return SUCCEEDED(SHGetFolderPathW(NULL, csidl, NULL, SHGFP_TYPE_DEFAULT, buffer)) ? buffer : L"";
}

// A failed assertion returns from this helper only; the calling test carries on. The 32-bit view
// must match the KEY_WOW64_32KEY used to open the map.
void RegAdd(const std::wstring& key, const wchar_t* name, const std::wstring& data) {
    ASSERT_EQ(0u, Reg(L"add \"HKLM\\" + key + L"\" /v " + name + L" /t REG_SZ /d \"" + data + L"\" /f /reg:32"));
}

// A token map written by reg.exe in the 32-bit view, as an installer would.
class PathExpansion : public ::testing::Test {
protected:
    // A and B refer to each other to form a cycle, NEST holds another token, and DBL holds two
    // backslashes in a row, which shows that text coming from the map is folded too.
    static void SetUpTestSuite() {
        RegAdd(s_key, L"A", L"%B%");
        RegAdd(s_key, L"B", L"%A%");
        RegAdd(s_key, L"TOK", L"v");
        RegAdd(s_key, L"NEST", L"%TOK%\\n");
        RegAdd(s_key, L"DBL", L"x\\\\y");
    }
    static void TearDownTestSuite() { Reg(L"delete \"HKLM\\" + s_key + L"\" /f /reg:32"); }
    void SetUp() override {
        ASSERT_TRUE(m_map.Open(HKEY_LOCAL_MACHINE, s_key.c_str(), KEY_READ | KEY_WOW64_32KEY, FALSE));
    }
    // The callback is static and outlives the fixture, so it is cleared here; otherwise the next
    // test would ask it instead of the map.
    void TearDown() override { CPathExpansion::SetCallback(NULL); }

    static const std::wstring s_key;
    CRegistry m_map;
};
const std::wstring PathExpansion::s_key = L"Software\\BrevikTest-" + Pid() + L"-map";

TEST_F(PathExpansion, TokensAndBackslashes) {
    const std::wstring windows = Folder(CSIDL_WINDOWS);
    ASSERT_FALSE(windows.empty());
    // On failure the expected output is the input with its backslashes folded, never a
    // half-expanded text: %TOK%\%tok% comes back with its first token still in place. A leading
    // pair of backslashes survives folding, so four before srv become two.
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
        {L"%TOK%\\%tok%", FALSE, L"%TOK%\\%tok%"},   // the second spelling is a repeat
        {L"%A%", FALSE, L"%A%"},                      // A -> B -> A
        {L"abc%", FALSE, L"abc%"},
        {L"%abc", FALSE, L"%abc"},
        {L"a%%b", FALSE, L"a%%b"},
        {L"%NOSUCH%", FALSE, L"%NOSUCH%"},
        {L"x\\\\%NOSUCH%", FALSE, L"x\\%NOSUCH%"},    // folded even on failure
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.text));
        // No case expects this starting text, so a call that left the output alone would fail,
        // even where expansion itself is meant to fail.
        CStringW out(L"before");
        EXPECT_EQ(c.ok, CPathExpansion::Expand(m_map.GetHandle(), c.text.c_str(), out));
        EXPECT_EQ(c.out, out.GetString());
    }
    EXPECT_TRUE(m_map.IsOpen());  // the caller's key stays open
    CStringW out(L"before");
    // A null text or a null key is refused before the output is touched, unlike an unknown token.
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
        // Expansion must fail exactly when Windows has no folder for the number, so a missing
        // folder is checked as well as a present one.
        EXPECT_EQ(!expected.empty(), CPathExpansion::Expand(m_map.GetHandle(), token.c_str(), out) != FALSE);
        if (!expected.empty()) {
            EXPECT_EQ(expected, out.GetString());
            ++resolved;
        }
    }
    // Without this floor the loop would also pass on a system where no folder resolved at all,
    // since both sides would agree on failure.
    EXPECT_GT(resolved, 40);

    // The x64 folders come from the 64-bit view's CurrentVersion key.
    for (const wchar_t* pair : {L"CSIDL_PROGRAM_FILESX64|ProgramFilesDir", L"CSIDL_PROGRAM_FILES_COMMONX64|CommonFilesDir"}) {
        // Splits the pair at the bar: the first one gives the token %CSIDL_PROGRAM_FILESX64% and
        // the registry value ProgramFilesDir.
        std::wstring p(pair), token = L"%" + p.substr(0, p.find(L'|')) + L"%", value = p.substr(p.find(L'|') + 1);
        wchar_t expected[MAX_PATH];
        DWORD bytes = sizeof expected;
        // The flag forces the 64-bit view, because a 32-bit process would otherwise be redirected
        // to the x86 folders.
        ASSERT_EQ(ERROR_SUCCESS, RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion",
                                              value.c_str(), RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, NULL, expected, &bytes));
        CStringW out;
        EXPECT_TRUE(CPathExpansion::Expand(m_map.GetHandle(), token.c_str(), out));
        EXPECT_STREQ(expected, out);
    }
}

// The callback has no context parameter, so the names it receives are kept in a global, in the
// order asked.
std::vector<std::wstring> g_asked;
BOOL Lookup(const wchar_t* name, CStringW& value) {
    g_asked.push_back(name);
    // The comparison is case-sensitive, so it matches only if the name arrives in lower case and
    // without its percent signs.
    if (wcscmp(name, L"tok") != 0) return FALSE;
    value = L"cb";
    return TRUE;
}

TEST_F(PathExpansion, CallbackTakesThePlaceOfTheMap) {
    CPathExpansion::SetCallback(Lookup);
    g_asked.clear();
    CStringW out;
    // The map has v for this token, so cb shows that the callback was used.
    EXPECT_TRUE(CPathExpansion::Expand(m_map.GetHandle(), L"%TOK%\\x", out));
    EXPECT_STREQ(L"cb\\x", out);
    // The callback is asked first and declines; the built-in folder name still resolves after
    // that.
    EXPECT_TRUE(CPathExpansion::Expand(m_map.GetHandle(), L"%CSIDL_WINDOWS%", out));
    EXPECT_EQ(Folder(CSIDL_WINDOWS), out.GetString());
    EXPECT_FALSE(CPathExpansion::Expand(m_map.GetHandle(), L"%NEST%", out));  // the map is not read
    // With a callback no map is needed, isolated or not.
    EXPECT_TRUE(CPathExpansion::Expand(L"%Tok%", out));
    EXPECT_STREQ(L"cb", out);
    EXPECT_EQ((std::vector<std::wstring>{L"tok", L"csidl_windows", L"nest", L"tok"}), g_asked);
}

TEST_F(PathExpansion, WithoutIsolationOrCallbackNothingExpands) {
    ASSERT_EQ(nullptr, dvLib::CIsolation::GetSilo());
    CStringW out(L"before");
    // The doubled backslash is not folded here: without a silo or a callback the call gives up
    // before it writes any output.
    EXPECT_FALSE(CPathExpansion::Expand(L"C:\\\\%CSIDL_WINDOWS%", out));
    EXPECT_FALSE(CPathExpansion::Expand(NULL, out));
    EXPECT_STREQ(L"before", out);
}

// The silo folders need an isolated library: a copy of it below C:\ with an
// isolate.ini, a hive of this test's own, and the map below its root.
TEST(PathExpansionSilo, SiloFoldersAndTheirExtension) {
    wchar_t guid[40];
    // The process id fills the last eight hexadecimal digits; id 0x1A2C gives 00001a2c. With its
    // braces the GUID takes 38 characters, which leaves room for the terminator.
    swprintf_s(guid, 40, L"{00000000-0000-0000-0000-0000%08x}", GetCurrentProcessId());
    const std::wstring hive = L"Software\\BrevikTest-" + Pid() + L"-hive";
    const std::wstring map = hive + L"\\" + guid + L"\\Druvan\\PathExpansionMap";
    const std::wstring folder = L"C:\\brevik-silo-" + Pid();
    MakeFolders(folder);
    const std::string ini = "[isolation]\r\nsilo=" + Narrow(guid) + "\r\nreghive=" + Narrow(hive) + "\r\n";
    // The ini file and the first map value are in place before the copy is loaded, so it finds
    // both whenever it reads them.
    WriteFileBytes(folder + L"\\isolate.ini", ini.data(), ini.size());
    RegAdd(map, L"APPDATAEXTENSION", L"Ext");
    HMODULE copy = LoadLibraryCopy(folder, L"silo.dll");
    ASSERT_NE(nullptr, copy);
    // These must be looked up in the copy. A direct call to CPathExpansion would reach the library
    // this program is linked to, which is not isolated.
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
    // The same loaded copy sees the new value, so the extension is read again for each expansion
    // and not kept from the first one.
    EXPECT_TRUE(expand(L"%COMMON_SILO_DATA%", out));
    EXPECT_EQ(commonRoot + L"\\" + std::wstring(49, L'e') + L"\\" + guid, out.GetString());

    // An extension that names a silo folder again: the nested expansion is
    // refused and the default extension is used, instead of endless recursion.
    RegAdd(map, L"APPDATAEXTENSION", L"%LOCAL_SILO_DATA%");
    EXPECT_TRUE(expand(L"%LOCAL_SILO_DATA%", out));
    EXPECT_EQ(localRoot + L"\\Talvane\\" + guid, out.GetString());

    // The map lies below the hive key, so this one deletion removes both.
    Reg(L"delete \"HKLM\\" + hive + L"\" /f /reg:32");
    RemovePlacedFiles(folder);
}

} // namespace
