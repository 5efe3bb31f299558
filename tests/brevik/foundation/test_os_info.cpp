// OS version predicates and token questions, through the import library.
// The version table runs a probe program once per reported Windows version
// (Wine takes the version per executable name from AppDefaults).
#include <gtest/gtest.h>
#include "dvOSInfo.h"
#include "process_runner.h"
#include <memory>
#include <shlobj.h>

using dvLib::COSInfo;
using testing_support::RenamedProgram;

namespace {

// What the probe prints: version major.minor.servicepack.producttype, then
// IsServer, then exact/or-later pairs of 2000, XP, 2003, Vista, Vista SP1,
// Vista SP2, 2008, 7, 8, 8.1, 2012 and NT4.
struct VersionCase {
    // The same string does three jobs: the version handed to Wine, part of the probe's file name,
    // and the test's name suffix. Each row therefore needs its own value, made of ASCII letters,
    // digits or underscores, which is what gtest accepts in a parameter name.
    const wchar_t* wineVersion;
    const char* expected;
    // Windows 8.1 and 10 are told only to programs that declare them.
    const wchar_t* program = L"probe_os_version.exe";
};

// In each pair the first digit answers the exact question and the second the or-later one. For
// winxp64, after the server digit 0, the pairs 01 11 01 read: 2000 only as or-later, XP exactly,
// 2003 only as or-later.
const VersionCase kVersionTable[] = {
    // 64-bit XP is 5.2 workstation: XP exactly, 2003 only with or-later.
    {L"winxp64", "5.2.2.1 0 01 11 01 00 00 00 00 00 00 00 00 01"},
    {L"win2003", "5.2.2.3 1 01 01 11 00 00 00 00 00 00 00 00 01"},
    {L"vista", "6.0.2.1 0 01 01 01 11 01 11 00 00 00 00 00 01"},
    {L"win2008", "6.0.2.3 1 01 01 01 01 01 01 11 00 00 00 00 01"},
    // Windows 7 workstation; 2008 holds only with or-later there.
    {L"win2008r2", "6.1.1.1 0 01 01 01 01 01 01 01 11 00 00 00 01"},
    // This Wine reports "win7" as a server: 2008 R2, which counts as 2008.
    {L"win7", "6.1.1.3 1 01 01 01 01 01 01 11 01 00 00 00 01"},
    {L"win8", "6.2.0.1 0 01 01 01 01 01 01 01 01 11 00 01 01"},
    {L"win81", "6.3.0.1 0 01 01 01 01 01 01 01 01 01 11 01 01", L"probe_os_version_declared.exe"},
    {L"win10", "10.0.0.1 0 01 01 01 01 01 01 01 01 01 01 01 01", L"probe_os_version_declared.exe"},
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of VersionCase.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.expected; }

class VersionTable : public ::testing::TestWithParam<VersionCase> {};

} // namespace

TEST_P(VersionTable, PredicatesMatchTheReportedVersion) {
    const VersionCase& c = GetParam();
    // A file name per version, such as brevik_osprobe_winxp64.exe, keeps one row's setting from
    // applying to another row's probe.
    RenamedProgram probe(c.program, std::wstring(L"brevik_osprobe_") + c.wineVersion + L".exe",
                         L"Version", c.wineVersion);
    std::string output;
    ASSERT_EQ(0, probe.Run(L"", output));
    while (!output.empty() && isspace((unsigned char)output.back())) output.pop_back();
    EXPECT_EQ(c.expected, output);
}

INSTANTIATE_TEST_SUITE_P(Wine, VersionTable, ::testing::ValuesIn(kVersionTable),
                         [](const ::testing::TestParamInfo<VersionCase>& info) {
                             // Narrowing character by character is enough because the version
                             // names are plain ASCII.
                             std::wstring w(info.param.wineVersion);
                             return std::string(w.begin(), w.end());
                         });

TEST(OSInfo, ConstantsAndCachedVersion) {
    EXPECT_TRUE(COSInfo::Is64BitWindows());
    EXPECT_TRUE(COSInfo::IsWinNT());
    // Holding these as plain function pointers requires each predicate to be static, without
    // parameters and returning bool.
    for (bool (*constant)() : {COSInfo::IsWin9x, COSInfo::IsWin32s, COSInfo::IsWindows95, COSInfo::IsWindows95OSR2,
                               COSInfo::IsWindows98, COSInfo::IsWindows98SE, COSInfo::IsWindowsME, COSInfo::IsWindowsCE,
                               COSInfo::IsWow64})
        EXPECT_FALSE(constant());
    // The argument selects or-later matching: with false only NT 3.51 itself would match, with
    // true any newer NT does too.
    EXPECT_FALSE(COSInfo::IsWindowsNT351(false));
    EXPECT_TRUE(COSInfo::IsWindowsNT351(true));

    ASSERT_TRUE(COSInfo::LoadVersionInfo());
    OSVERSIONINFOEXW direct = {};
    // GetVersionExW reads this size to tell the extended structure from the short one, so it must
    // be set before the call. wProductType exists only in the extended one.
    direct.dwOSVersionInfoSize = sizeof direct;
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&direct)));
    const OSVERSIONINFOEXW* cached = COSInfo::GetVersionInfo();
    ASSERT_NE(nullptr, cached);
    EXPECT_EQ(sizeof(OSVERSIONINFOEXW), cached->dwOSVersionInfoSize);
    EXPECT_EQ(direct.dwMajorVersion, cached->dwMajorVersion);
    EXPECT_EQ(direct.dwBuildNumber, cached->dwBuildNumber);
    EXPECT_EQ(direct.wProductType, cached->wProductType);
    EXPECT_GT(COSInfo::GetSystemInfo()->dwNumberOfProcessors, 0u);
}

TEST(OSInfo, WineIsNoServerCoreAndReportsNoServerSuites) {
    // The return value says that detection worked; the answer itself is read from IsServerCore
    // afterwards.
    EXPECT_TRUE(COSInfo::DetectServerCore());
    EXPECT_FALSE(COSInfo::IsServerCore());
    EXPECT_FALSE(COSInfo::IsTerminalServicesInstalled());
    EXPECT_FALSE(COSInfo::IsSmallBusinessServer());
    EXPECT_FALSE(COSInfo::IsRemoteSession());
}

TEST(OSInfo, WithoutTerminalServicesTheProcessIsOnTheConsole) {
    COSInfo os;
    EXPECT_TRUE(os.IsActiveConsoleSession());
    EXPECT_EQ(0u, os.GetLastError());
}

// Holds only when the test process itself runs with the Administrators group enabled in its token,
// and under an account other than LocalSystem.
TEST(OSInfo, AdministratorWithEnabledGroup) {
    COSInfo os;
    // Starts as the opposite of the expected value, so the check below passes only if the call
    // really wrote to it.
    bool notEnabled = true;
    ASSERT_TRUE(os.IsAdministratorsMember(notEnabled)) << os.GetLastError();
    EXPECT_FALSE(notEnabled);
    EXPECT_TRUE(os.IsAdministrator());
    EXPECT_FALSE(os.IsLocalSystem());
    EXPECT_EQ(0u, os.GetLastError());
}

TEST(OSInfo, DenyOnlyAdministratorsGroupIsMemberButNotAdministrator) {
    struct Closer {
        void operator()(HANDLE h) const { CloseHandle(h); }
    };
    // Reused as the out-parameter of three calls. Each handle goes to its own unique_ptr before
    // the next call overwrites it, so all three get closed, even when an assertion returns early.
    HANDLE raw = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &raw));
    std::unique_ptr<void, Closer> process(raw);
    BYTE sidBuffer[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sidBuffer;
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sidBuffer, &sidSize));
    // A SID in the disable list stays in the new token, but marked for deny only: it still matches
    // deny entries and no longer grants access. That is the state in which membership and
    // administrator rights differ.
    SID_AND_ATTRIBUTES disable = {sidBuffer, 0};
    ASSERT_TRUE(CreateRestrictedToken(process.get(), 0, 1, &disable, 0, nullptr, 0, nullptr, &raw));
    std::unique_ptr<void, Closer> restricted(raw);
    // Restricting a primary token gives another primary token, while SetThreadToken takes only an
    // impersonation token, hence the duplicate.
    ASSERT_TRUE(DuplicateToken(restricted.get(), SecurityImpersonation, &raw));
    std::unique_ptr<void, Closer> impersonation(raw);
    ASSERT_TRUE(SetThreadToken(nullptr, impersonation.get()));

    COSInfo os;
    bool notEnabled = false;
    // Both answers are stored while the thread still impersonates and are checked only after
    // RevertToSelf. An assertion returning in between would leave the restricted token on the
    // thread for the tests that follow.
    bool member = os.IsAdministratorsMember(notEnabled);
    bool administrator = os.IsAdministrator();
    RevertToSelf();

    EXPECT_TRUE(member) << os.GetLastError();
    EXPECT_TRUE(notEnabled);
    EXPECT_FALSE(administrator);
}

// Windows PE: the MiniNT key, confirmed by one of three files in the system
// folder. Each row is a fresh process, since the answer is computed once.
TEST(OSInfo, WindowsPEneedsTheKeyAndOneOfItsFiles) {
    const wchar_t kKey[] = L"System\\ControlSet001\\Control\\MiniNT";
    wchar_t system[MAX_PATH];
    ASSERT_EQ(S_OK, SHGetFolderPathW(nullptr, CSIDL_SYSTEM, nullptr, SHGFP_TYPE_CURRENT, system));
    struct Case {
        bool key;
        const wchar_t* file;
        const char* order;
        const char* expected;  // IsWinPE IsServerCore
    } cases[] = {
        {false, L"wpeinit.exe", "pe-first", "0 0"},
        {true, nullptr, "pe-first", "0 0"},
        {true, L"wpeinit.exe", "pe-first", "1 0"},
        {true, L"FACTORY.exe", "core-first", "1 0"},
        {true, L"wpeutil.dll", "pe-first", "1 0"},
    };
    for (const Case& c : cases) {
        HKEY key = nullptr;
        if (c.key) {
            ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_READ, nullptr, &key,
                                                     nullptr));
            RegCloseKey(key);
        }
        std::wstring file = c.file ? std::wstring(system) + L"\\" + c.file : std::wstring();
        // The file is created empty and closed at once, so the probe can only go by its presence,
        // not its contents.
        if (c.file) CloseHandle(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
        std::string output;
        int code = testing_support::RunProgram(L"probe_os_detect.exe", std::wstring(c.order, c.order + strlen(c.order)),
                                               output);
        // File and key go before the exit code is asserted, so a failing probe leaves nothing
        // behind. The rows depend on it too: the second expects no file, though the first has just
        // created wpeinit.exe.
        if (c.file) DeleteFileW(file.c_str());
        if (c.key) RegDeleteKeyW(HKEY_LOCAL_MACHINE, kKey);
        ASSERT_EQ(0, code);
        // Position 0 means the output starts with the expected digits; whatever the probe prints
        // after them is ignored here.
        EXPECT_EQ(0u, output.find(c.expected)) << (c.file ? "file present" : "no file") << ", key " << c.key << ": "
                                                << output;
    }
}
