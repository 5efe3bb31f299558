// The settings-client helpers, which the library keeps to itself: making the
// settings module's three classes from a path and from the "%DVROOTX64%"
// folder (against the stand-in module), the module's presence, and the
// manager's terminate event in a silo of this process's own. The settings
// device is looked for in child processes (see settings_client.cmake).
#include <gtest/gtest.h>
#include "dvSettingsClientInternal.h"
#include "dvKernelSync.h"
#include "lifetime_support.h"
#include "settings_store.h"
#include "silo_support.h"
#include <string>

using namespace dvLib;
using lifetime_support::Held;

namespace {

// The same program started with "--dv-child device <silo>" (or "none" for
// a process that is not isolated) prints whether the settings device of
// the silo opens, and the Win32 error it left.
int RunChildIfAsked() {
    const wchar_t* marker = wcsstr(GetCommandLineW(), L"--dv-child device ");
    if (!marker) return 0;
    wchar_t silo[64] = L"";
    if (swscanf(marker, L"--dv-child device %63ls", silo) != 1) ExitProcess(2);
    if (wcscmp(silo, L"none") && !CIsolation::Init(silo)) ExitProcess(3);
    SetLastError(0);
    const bool present = settings::IsSettingsServicePresent();
    printf("isolated=%d present=%d error=%lu\n", CIsolation::GetSilo() != nullptr, (int)present,
           (unsigned long)GetLastError());
    fflush(stdout);
    ExitProcess(0);
}
const int s_child = RunChildIfAsked();

// A "%DVROOTX64%" that names a folder of 250 characters.
BOOL RootTooLong(const wchar_t* name, CStringW& value) {
    if (wcscmp(name, L"dvrootx64")) return FALSE;
    value = (L"C:\\" + std::wstring(247, L'r')).c_str();
    return TRUE;
}
// A "%DVROOTX64%" that is no absolute path: the current folder, nothing,
// a folder relative to the current one.
BOOL RootIsDot(const wchar_t* name, CStringW& value) {
    if (wcscmp(name, L"dvrootx64")) return FALSE;
    value = L".";
    return TRUE;
}
BOOL RootIsEmpty(const wchar_t* name, CStringW& value) {
    if (wcscmp(name, L"dvrootx64")) return FALSE;
    value = L"";
    return TRUE;
}
BOOL RootIsRelative(const wchar_t* name, CStringW& value) {
    if (wcscmp(name, L"dvrootx64")) return FALSE;
    value = L"..\\dvroot";
    return TRUE;
}
class SettingsClientHelpers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_silo.Ok());
        // This program carries the library's code itself; the stand-in
        // imports brevik.dll, which its own folder does not hold, so it is
        // loaded here from the test folder, as a host has it loaded.
        static const HMODULE library = LoadLibraryW((testing_support::TestFolder() + L"brevik.dll").c_str());
        ASSERT_NE(nullptr, library);
    }
    void TearDown() override { CPathExpansion::SetCallback(nullptr); }

    silo_support::Isolated m_silo;
    settings_store::Store m_store;
};

TEST_F(SettingsClientHelpers, TheThreeClassesComeFromAPathOrTheRootFolder) {
    CPathExpansion::SetCallback(settings_store::RootIsStandInFolder);
    const std::wstring path = settings_store::StandInPath();
    IModuleLifetimeMgr* library = GetLibraryModuleLifetimeMgr();
    ASSERT_NE(nullptr, library);
    typedef std::function<HRESULT(void**)> Create;
    const struct {
        const char* what;
        Create create;
        GUID iid;
    } cases[] = {
        {"manager from a path", [&](void** out) { return settings::CreateSettingsObject(path.c_str(), 0, library, out); },
         IID_ISettingsManager},
        {"manager from the root", [&](void** out) { return settings::CreateSettingsObjectFromRoot(L"dvSet.dll", 0, library, out); },
         IID_ISettingsManager},
        {"manager, the library's", [&](void** out) { return settings::CreateSettingsManager(reinterpret_cast<ISettingsManager**>(out)); },
         IID_ISettingsManager},
        {"second from a path", [&](void** out) { return settings::CreateSecondSettingsObject(path.c_str(), 0, library, out); },
         IID_ISettingsManager},
        {"second from the root", [&](void** out) { return settings::CreateSecondSettingsObjectFromRoot(L"dvSet.dll", 0, library, out); },
         IID_ISettingsManager},
        {"second, the library's manager", [&](void** out) { return settings::CreateSecondSettingsObjectFromRoot(nullptr, out); },
         IID_ISettingsManager},
        {"third from a path", [&](void** out) { return settings::CreateThirdSettingsObject(path.c_str(), 0, library, out); },
         IID_SettingsThirdClass},
        {"third from the root", [&](void** out) { return settings::CreateThirdSettingsObjectFromRoot(L"dvSet.dll", 0, library, out); },
         IID_SettingsThirdClass},
        {"third, a given manager", [&](void** out) { return settings::CreateThirdSettingsObjectFromRoot(library, out); },
         IID_SettingsThirdClass},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The out pointer is written, never read: an uninitialised one is
        // neither released nor kept.
        void* out = reinterpret_cast<void*>(static_cast<ULONG_PTR>(0xDEADBEE0));
        EXPECT_EQ(DV_S_OK, c.create(&out));
        ASSERT_NE(nullptr, out);
        ASSERT_NE(reinterpret_cast<void*>(static_cast<ULONG_PTR>(0xDEADBEE0)), out);
        Held<> made;
        *made.Out() = out;
        Held<> asked;
        EXPECT_EQ(DV_S_OK, made->QueryInterface(c.iid, asked.Out()));
    }
}

TEST_F(SettingsClientHelpers, CreationFailures) {
    IModuleLifetimeMgr* library = GetLibraryModuleLifetimeMgr();
    const std::wstring path = settings_store::StandInPath();
    Held<> made;
    EXPECT_EQ(DV_E_INVALIDARG, settings::CreateObjectFromModule(nullptr, CLSID_SettingsManager, IID_ISettingsManager, 3,
                                                                library, made.Out()));
    EXPECT_EQ(DV_E_INVALIDARG, settings::CreateSettingsObject(path.c_str(), 0, nullptr, made.Out()));
    EXPECT_EQ(DV_E_INVALIDARG, settings::CreateSettingsObjectFromRoot(nullptr, 0, library, made.Out()));
    const struct {
        const char* what;
        PFN_PATH_EXPANSION_CALLBACK root;
        const wchar_t* module;
        HRESULT expected;
    } cases[] = {
        // Isolated in a silo whose map has no "DVROOTX64".
        {"no root folder", nullptr, L"dvSet.dll", DV_E_MODULENOTFOUND},
        {"too long with the name", &RootTooLong, L"dvSet.dll", DV_E_PATHTOOLONG},
        {"just fits", &RootTooLong, L"dv.dll", DV_E_MODULENOTFOUND},
        {"no module there", &settings_store::RootHasNoModule, L"dvSet.dll", DV_E_MODULENOTFOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CPathExpansion::SetCallback(c.root);
        EXPECT_EQ(c.expected, settings::CreateSettingsObjectFromRoot(c.module, 0, library, made.Out()));
        EXPECT_EQ(nullptr, made.Get());
        EXPECT_EQ(c.expected, settings::CreateThirdSettingsObjectFromRoot(c.module, 0, library, made.Out()));
        EXPECT_EQ(nullptr, made.Get());
    }
}

TEST_F(SettingsClientHelpers, TheModuleIsPresentInTheRootFolderOnly) {
    const struct {
        const char* what;
        PFN_PATH_EXPANSION_CALLBACK root;
        bool present;
    } cases[] = {
        {"the stand-in's folder", &settings_store::RootIsStandInFolder, true},
        {"the test folder", &settings_store::RootHasNoModule, false},
        {"no root folder", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CPathExpansion::SetCallback(c.root);
        EXPECT_EQ(c.present, settings::IsSettingsModulePresent());
    }
}

TEST_F(SettingsClientHelpers, TheTerminateEventIsSetWhenItIsThere) {
    SetLastError(0);
    EXPECT_FALSE(settings::SignalSettingsManagerTerminate());
    EXPECT_EQ((DWORD)ERROR_FILE_NOT_FOUND, GetLastError());

    // The manager's event, as the manager names it.
    CStringW name;
    ASSERT_TRUE(CSyncObject::BuildSyncObjectName(L"dvSetMgr_Terminate_Lock", name, TRUE, TRUE));
    CStringW outsideSilos;
    ASSERT_TRUE(CSyncObject::BuildSyncObjectName(L"dvSetMgr_Terminate_Lock", outsideSilos, TRUE, FALSE));
    ASSERT_NE(outsideSilos, name);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name);
    ASSERT_NE(nullptr, event);
    EXPECT_TRUE(settings::SignalSettingsManagerTerminate());
    EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(event, 0));
    CloseHandle(event);
}

} // namespace

// A module found through a root that is no absolute path would be whatever
// lies in the current folder: a planted module. Here the current folder
// holds the module, and still nothing loads.
TEST_F(SettingsClientHelpers, ARootThatIsNoAbsolutePathLoadsNothing) {
    IModuleLifetimeMgr* library = GetLibraryModuleLifetimeMgr();
    const std::wstring standIn = settings_store::StandInPath();
    const std::wstring folder = standIn.substr(0, standIn.rfind(L'\\'));
    wchar_t before[MAX_PATH] = L"";
    ASSERT_NE(0u, GetCurrentDirectoryW(MAX_PATH, before));
    ASSERT_TRUE(SetCurrentDirectoryW(folder.c_str()));
    const struct {
        const char* what;
        PFN_PATH_EXPANSION_CALLBACK root;
    } cases[] = {{"the current folder", &RootIsDot}, {"empty", &RootIsEmpty}, {"relative", &RootIsRelative}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CPathExpansion::SetCallback(c.root);
        CStringW path;
        EXPECT_EQ(DV_E_MODULENOTFOUND, settings::ModulePathFromRoot(L"dvSet.dll", path));
        Held<> made;
        EXPECT_EQ(DV_E_MODULENOTFOUND, settings::CreateSettingsObjectFromRoot(L"dvSet.dll", 0, library, made.Out()));
        EXPECT_EQ(nullptr, made.Get());
    }
    // A module name that leaves the root folder is refused as well.
    CPathExpansion::SetCallback(settings_store::RootIsStandInFolder);
    CStringW path;
    EXPECT_EQ(DV_E_INVALIDARG, settings::ModulePathFromRoot(L"..\\dvSet.dll", path));
    EXPECT_EQ(DV_S_OK, settings::ModulePathFromRoot(L"dvSet.dll", path));
    SetCurrentDirectoryW(before);
}
