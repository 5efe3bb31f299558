// Installed-application folders. This program owns the machine-wide values
// it seeds (the InstalledApps key in both views, the 32-bit "CommonFilesDir"),
// so ctest runs its tests one at a time (RESOURCE_LOCK installed_apps).
// Values are written by reg.exe, as an installer would.
#include <gtest/gtest.h>
#include "dvInstalledApps.h"
#include "dvPathExpansion.h"
#include "dvSplitPath.h"
#include "registry_witness.h"
#include <string>
#include <utility>
#include <vector>

using dvLib::CInstalledApps;
using dvLib::CPathExpansion;
using namespace brevik_test;

namespace {

// Pairs of value name and string data, in the order in which Seed writes them.
typedef std::vector<std::pair<std::wstring, std::wstring>> Values;

// Relative to HKEY_LOCAL_MACHINE, because Seed and the reg.exe calls put the root in front
// themselves.
const wchar_t kApps[] = L"Software\\Talvane\\InstalledApps";
const wchar_t kCurrentVersion[] = L"Software\\Microsoft\\Windows\\CurrentVersion";
const wchar_t kCommonFiles[] = L"C:\\Program Files\\Common Files";

// The fixed names, each with a folder of its own; the product has both of
// its names.
const Values kFixedNames = {
    {L"Talvane Product", L"C:\\Long\\"},
    {L"Product", L"C:\\Short"},
    {L"Druvan", L"C:\\Druvan"},
    {L"Talvane Console", L"C:\\Console"},
    {L"Talvane Agent", L"C:\\Agent"},
    {L"Talvane Updater", L"C:\\Updater"},
    {L"Talvane Tools", L"C:\\Tools"},
};

// For trace output only: each unit is cut to one char, which suits the ASCII names used here.
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// String values into HKLM\key in one view ("/reg:32" or "/reg:64").
void Seed(const wchar_t* key, const wchar_t* view, const Values& values) {
    std::wstring body = L"[HKEY_LOCAL_MACHINE\\" + std::wstring(key) + L"]\r\n";
    for (const auto& v : values) body += RegText(v.first) + L"=" + RegText(v.second) + L"\r\n";
    ASSERT_EQ(0u, RegImport(body, view));
}

// The view flag is combined with the access mask, so the same path reaches the 32-bit or the
// 64-bit key. A missing parent means there is nothing to delete, and the results of the deletions
// are ignored because the key may be absent. The parent key itself stays.
void DeleteApps(REGSAM view) {
    HKEY talvane = NULL;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Talvane", 0, KEY_ALL_ACCESS | view, &talvane) != ERROR_SUCCESS)
        return;
    RegDeleteTreeW(talvane, L"InstalledApps");
    RegDeleteKeyExW(talvane, L"InstalledApps", view, 0);
    RegCloseKey(talvane);
}

// Removes the one value and leaves the key, which belongs to Windows and holds much else.
void DeleteCommonFiles32() {
    HKEY key = NULL;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCurrentVersion, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
        return;
    RegDeleteValueW(key, L"CommonFilesDir");
    RegCloseKey(key);
}

// Every test starts and ends without InstalledApps in either view.
class InstalledApps : public ::testing::Test {
protected:
    // Cleaning before the test as well covers an earlier run that was cut off before its TearDown.
    void SetUp() override { Clean(); }
    void TearDown() override {
        Clean();
        // The callback is set through a static function and would otherwise still answer in the
        // next test.
        CPathExpansion::SetCallback(NULL);
    }
    static void Clean() {
        DeleteApps(KEY_WOW64_32KEY);
        DeleteApps(KEY_WOW64_64KEY);
    }
};

TEST_F(InstalledApps, InstalledAppPathReadsTheViewAndCutsTrailingBackslashes) {
    CStringW out(L"untouched");
    // Runs before anything is seeded, so it covers the missing key; a failed lookup must leave the
    // caller's string alone.
    for (int view : {0, 1, 2}) EXPECT_FALSE(CInstalledApps::GetInstalledAppPath(L"Views", out, view));  // no key
    EXPECT_STREQ(L"untouched", out);

    // The same name holds a different folder in each view, so the answer shows which view was
    // read.
    Seed(kApps, L"/reg:32", {{L"Views", L"C:\\Thirty Two"}});
    Seed(kApps, L"/reg:64",
         {{L"Views", L"C:\\Sixty Four"},
          {L"Trailing", L"C:\\a\\\\b\\\\\\"},
          {L"Slashes", L"\\\\\\"},
          {L"Root", L"D:\\"},
          {L"RootRun", L"D:\\\\\\"},
          {L"Drive", L"D:"},
          {L"Empty", L""}});
    // Seed writes strings only, so the DWORD value needs a command of its own.
    ASSERT_EQ(0u, Reg(L"add \"HKLM\\" + std::wstring(kApps) + L"\" /v Number /t REG_DWORD /d 7 /f /reg:64"));
    // The cut takes the whole final run of backslashes: three go from "C:\a\\b\\\" while the
    // doubled one inside stays. For "D:\\\" the result is "D:\", but a plain "D:" is not given a
    // separator it never had.
    struct Case {
        const wchar_t* name;
        int view;
        bool found;
        const wchar_t* folder;
    } cases[] = {
        {L"Views", 1, true, L"C:\\Thirty Two"},
        {L"Views", 2, true, L"C:\\Sixty Four"},
        {L"Views", 0, true, L"C:\\Sixty Four"},  // this library's own view
        {L"Views", 9, true, L"C:\\Sixty Four"},  // any other view: plain access too
        {L"Trailing", 2, true, L"C:\\a\\\\b"},    // only the final run goes
        {L"Slashes", 2, false, nullptr},          // nothing left once the run goes
        {L"Root", 2, true, L"D:\\"},             // a drive root keeps its separator:
        {L"RootRun", 2, true, L"D:\\"},          // "D:" alone is drive D's current folder
        {L"Drive", 2, true, L"D:"},
        {L"Slashes", 1, false, nullptr},          // the 32-bit view has no such value
        {L"Empty", 2, false, nullptr},
        {L"Missing", 2, false, nullptr},
        {L"Number", 2, false, nullptr},           // not a string
        {nullptr, 2, false, nullptr},             // not the key's default value
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.name ? c.name : L"(null)") + " view " + std::to_string(c.view));
        // Starts from a marker, so a failed call that clears or overwrites the string is caught
        // too.
        CStringW folder(L"untouched");
        EXPECT_EQ(c.found, CInstalledApps::GetInstalledAppPath(c.name, folder, c.view));
        EXPECT_STREQ(c.found ? c.folder : L"untouched", folder);
    }
    // Without a view: view 0.
    EXPECT_TRUE(CInstalledApps::GetInstalledAppPath(L"Views", out));
    EXPECT_STREQ(L"C:\\Sixty Four", out);
}

TEST_F(InstalledApps, FixedNameGettersAndTheLongThenShortPair) {
    // 64-bit view: the product has both names (the long one wins), its data
    // folder only the short one. 32-bit view: the product's long value is
    // empty (the short one serves), its data folder has neither.
    Values in64 = kFixedNames;
    in64.push_back({L"Product Data", L"C:\\Data Short"});
    Seed(kApps, L"/reg:64", in64);
    Seed(kApps, L"/reg:32", {{L"Talvane Product", L""}, {L"Product", L"C:\\Short 32"}});
    // The overloads share a name, and the type of each pointer picks the one with a view or the
    // one without.
    struct Getter {
        const char* name;
        bool (*withView)(CStringW&, int);
        bool (*plain)(CStringW&);
        const wchar_t* in64;
        const wchar_t* in32;  // null: not found
    } getters[] = {
        {"Druvan", CInstalledApps::GetDruvanPath, CInstalledApps::GetDruvanPath, L"C:\\Druvan", nullptr},
        {"Product", CInstalledApps::GetProductPath, CInstalledApps::GetProductPath, L"C:\\Long", L"C:\\Short 32"},
        {"ProductData", CInstalledApps::GetProductDataPath, CInstalledApps::GetProductDataPath, L"C:\\Data Short",
         nullptr},
        {"Console", CInstalledApps::GetConsolePath, CInstalledApps::GetConsolePath, L"C:\\Console", nullptr},
        {"Agent", CInstalledApps::GetAgentPath, CInstalledApps::GetAgentPath, L"C:\\Agent", nullptr},
        {"Updater", CInstalledApps::GetUpdaterPath, CInstalledApps::GetUpdaterPath, L"C:\\Updater", nullptr},
        {"Tools", CInstalledApps::GetToolsPath, CInstalledApps::GetToolsPath, L"C:\\Tools", nullptr},
    };
    for (const Getter& g : getters) {
        SCOPED_TRACE(g.name);
        CStringW folder;
        EXPECT_TRUE(g.withView(folder, 2));
        EXPECT_STREQ(g.in64, folder);
        // Emptied between calls, so that a getter that answers true without writing cannot pass on
        // the previous result.
        folder.Empty();
        EXPECT_TRUE(g.withView(folder, 0));
        EXPECT_STREQ(g.in64, folder);
        folder.Empty();
        EXPECT_TRUE(g.plain(folder));
        EXPECT_STREQ(g.in64, folder);
        folder = L"untouched";
        // In the 32-bit view only the product is found. Its long value is empty, which counts as
        // not found, so the lookup moves on to the short name and yields "C:\Short 32".
        EXPECT_EQ(g.in32 != nullptr, g.withView(folder, 1));
        EXPECT_STREQ(g.in32 ? g.in32 : L"untouched", folder);
    }
}

TEST_F(InstalledApps, SharedAndDecomposersFolders) {
    // The first round of checks needs the 32-bit value to be absent, whatever an earlier run left
    // behind.
    DeleteCommonFiles32();
    // The destructor removes the seeded value however the test body is left; the fixture's Clean
    // does not touch this key.
    struct Restore {
        ~Restore() { DeleteCommonFiles32(); }
    } restore;
    const std::wstring shared = std::wstring(kCommonFiles) + L"\\Talvane Shared";
    const std::wstring shared32 = L"C:\\Program Files (x86)\\Common Files\\Talvane Shared";
    struct Case {
        int view;
        const wchar_t* shared;       // null: fails
        const wchar_t* decomposers;  // null: fails
    };
    // Each case checks both getters, since without a value of its own the decomposers folder is
    // built from the shared one. The marker is set again in between so that each failure is judged
    // separately.
    auto check = [](const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE("view " + std::to_string(c.view));
            CStringW folder(L"untouched");
            EXPECT_EQ(c.shared != nullptr, CInstalledApps::GetSharedDirectory(folder, c.view));
            EXPECT_STREQ(c.shared ? c.shared : L"untouched", folder);
            folder = L"untouched";
            EXPECT_EQ(c.decomposers != nullptr, CInstalledApps::GetDecomposersDirectory(folder, c.view));
            EXPECT_STREQ(c.decomposers ? c.decomposers : L"untouched", folder);
        }
    };
    // The shell's folder for views 0 and 2; the 32-bit view has no
    // "CommonFilesDir" in this prefix until a test puts one there.
    const std::wstring decomposers = shared + L"\\Decomposers";
    // View 1 fails for both: without a common files folder there is no shared folder, and so
    // nothing to put "Decomposers" under.
    check({{0, shared.c_str(), decomposers.c_str()},
           {2, shared.c_str(), decomposers.c_str()},
           {1, nullptr, nullptr}});
    CStringW folder;
    EXPECT_TRUE(CInstalledApps::GetSharedDirectory(folder));
    EXPECT_EQ(shared, folder.GetString());
    EXPECT_TRUE(CInstalledApps::GetDecomposersDirectory(folder));
    EXPECT_EQ(decomposers, folder.GetString());

    // The trailing backslash must not show up doubled in the joined path, which is expected to be
    // exactly shared32.
    Seed(kCurrentVersion, L"/reg:32", {{L"CommonFilesDir", L"C:\\Program Files (x86)\\Common Files\\"}});
    // Seeded in the 64-bit view only. Views 0 and 2 then take this folder, cut at the end, instead
    // of the one below the shared folder, while view 1 still falls back to shared32 plus
    // "Decomposers".
    Seed(kApps, L"/reg:64", {{L"Druvan Decomposers", L"D:\\Decomposers Here\\\\"}});
    const std::wstring decomposers32 = shared32 + L"\\Decomposers";
    check({{0, shared.c_str(), L"D:\\Decomposers Here"},
           {2, shared.c_str(), L"D:\\Decomposers Here"},
           {1, shared32.c_str(), decomposers32.c_str()}});

    // A folder of backslashes only would put the shared folder at the root
    // of the current drive.
    Seed(kCurrentVersion, L"/reg:32", {{L"CommonFilesDir", L"\\\\"}});
    check({{1, nullptr, nullptr}});
}

// One folder comes without a final backslash and one with it, so the getters must add it in the
// first case and not double it in the second.
BOOL RootAndData(const wchar_t* name, CStringW& value) {
    if (wcscmp(name, L"dvrootx64") == 0) value = L"C:\\Root X64";
    else if (wcscmp(name, L"dvdata") == 0) value = L"D:\\Data\\";
    else return FALSE;
    return TRUE;
}
// Answers FALSE for every name, which stands for a folder that cannot be had.
BOOL KnowsNothing(const wchar_t*, CStringW&) { return FALSE; }

TEST_F(InstalledApps, RootAndDataFoldersThroughTheCallback) {
    CPathExpansion::SetCallback(RootAndData);
    // The lambdas capture nothing, so they convert to plain function pointers, and those with a
    // second argument fit the same type as those without.
    struct Getter {
        const char* name;
        bool (*get)(CStringW&);
        const wchar_t* folder;
    } getters[] = {
        {"612", [](CStringW& f) { return CInstalledApps::GetRootDirectory(f, 0); }, L"C:\\Root X64\\"},
        {"613", [](CStringW& f) { return CInstalledApps::GetDataDirectory(f, 1); }, L"D:\\Data\\"},
        {"614", [](CStringW& f) { return CInstalledApps::GetRootDirectory(f); }, L"C:\\Root X64\\"},
        {"615", [](CStringW& f) { return CInstalledApps::GetDataDirectory(f); }, L"D:\\Data\\"},
    };
    for (const Getter& g : getters) {
        SCOPED_TRACE(g.name);
        CStringW folder;
        EXPECT_TRUE(g.get(folder));
        EXPECT_STREQ(g.folder, folder);
    }
    // The same getters again: with no answer from the callback they must fail and leave the string
    // as it was.
    CPathExpansion::SetCallback(KnowsNothing);
    for (const Getter& g : getters) {
        SCOPED_TRACE(g.name);
        CStringW folder(L"untouched");
        EXPECT_FALSE(g.get(folder));
        EXPECT_STREQ(L"untouched", folder);
    }
}

// The size is in bytes and works both ways: the caller passes what the buffer holds, and the
// function sets what the folder needs, terminator included.
typedef bool (*PFN_BUFFER_GETTER)(wchar_t*, size_t*);

// Looks the function up in the copy of the library that is already loaded; GetModuleHandleW does
// not load it.
PFN_BUFFER_GETTER BufferGetter(WORD ordinal) {
    return Ordinal<PFN_BUFFER_GETTER>(GetModuleHandleW(L"brevik.dll"), ordinal);
}

// Each getter is called with no buffer, with one a byte too small, with one that fits exactly and
// with no size.
TEST_F(InstalledApps, BufferGettersCopyOnlyIntoABufferThatHoldsTheFolder) {
    CPathExpansion::SetCallback(RootAndData);
    Seed(kApps, L"/reg:64", kFixedNames);
    // These folders depend on the machine, so the expected text for the last three ordinals is
    // asked from CSplitPath instead of being written out.
    CStringW windows, system, exe;
    ASSERT_TRUE(dvLib::CSplitPath::GetWindowsDirectory(windows));
    ASSERT_TRUE(dvLib::CSplitPath::GetSystemDirectory(system));
    ASSERT_TRUE(dvLib::CSplitPath::GetExeDirectory(exe));
    // The root folder is expected here without a final backslash, unlike the result of
    // GetRootDirectory for the same callback.
    struct Getter {
        WORD ordinal;
        std::wstring folder;
    } getters[] = {
        {926, L"C:\\Root X64"}, {927, L"C:\\Long"},    {928, L"C:\\Druvan"},  {929, L"C:\\Console"},
        {930, L"C:\\Agent"},    {931, L"C:\\Updater"}, {932, L"C:\\Tools"},   {933, windows.GetString()},
        {934, system.GetString()}, {935, exe.GetString()},
    };
    for (const Getter& g : getters) {
        SCOPED_TRACE(g.ordinal);
        PFN_BUFFER_GETTER get = BufferGetter(g.ordinal);
        ASSERT_NE(nullptr, get);
        // Bytes, with room for the terminator: "C:\Long" has 7 characters, so 8 times 2 makes 16.
        const size_t needed = (g.folder.size() + 1) * sizeof(wchar_t);
        // Any nonzero start value will do; without a buffer the size must come back as 0, not as
        // the size needed.
        size_t size = 1000;
        EXPECT_FALSE(get(nullptr, &size));
        EXPECT_EQ(0u, size);

        // One character more than the folder and its terminator take, so the last '#' shows a
        // write past the end.
        std::vector<wchar_t> buffer(g.folder.size() + 2, L'#');
        // One byte short: the call must report the full size and write nothing, not even a
        // shortened folder.
        size = needed - 1;
        EXPECT_FALSE(get(buffer.data(), &size));
        EXPECT_EQ(needed, size);
        EXPECT_EQ(std::wstring(buffer.size(), L'#'), std::wstring(buffer.data(), buffer.size()));

        size = needed;
        EXPECT_TRUE(get(buffer.data(), &size));
        EXPECT_EQ(needed, size);
        // The comparison reads up to the terminator, so it fails if none was written after the
        // folder.
        EXPECT_EQ(g.folder, buffer.data());
        EXPECT_EQ(L'#', buffer.back());

        EXPECT_FALSE(get(buffer.data(), nullptr));
    }

    // A folder that cannot be had: false, the size as it was.
    CPathExpansion::SetCallback(KnowsNothing);
    // Removes the seeded folders in mid-test, so the registry has no answer either.
    Clean();
    // Stops at 932, because the last three folders come from the system and the program's own path
    // and can still be had.
    for (WORD ordinal = 926; ordinal <= 932; ++ordinal) {
        SCOPED_TRACE(ordinal);
        wchar_t buffer[MAX_PATH] = L"untouched";
        size_t size = sizeof buffer;
        EXPECT_FALSE(BufferGetter(ordinal)(buffer, &size));
        // An unchanged size sets this failure apart from a buffer that is too small, where the
        // size needed is stored.
        EXPECT_EQ(sizeof buffer, size);
        EXPECT_STREQ(L"untouched", buffer);
    }
}

} // namespace
