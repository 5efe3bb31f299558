// The root and data folders from the token map of a silo of this process's
// own (isolation is set once per process, hence a program of its own).
#include <gtest/gtest.h>
#include "dvInstalledApps.h"
#include "dvIsolation.h"
#include "registry_witness.h"
#include <objbase.h>
#include <string>

using dvLib::CInstalledApps;
using namespace brevik_test;

namespace {

void DeleteSiloTree(const std::wstring& silo) {
    HKEY hive = NULL;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Talvane\\Isolation", 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                      &hive) != ERROR_SUCCESS)
        return;
    RegDeleteTreeW(hive, silo.c_str());
    RegDeleteKeyExW(hive, silo.c_str(), KEY_WOW64_32KEY, 0);
    RegCloseKey(hive);
}

TEST(InstalledAppsSilo, RootAndDataFoldersFromTheSiloMap) {
    GUID guid;
    ASSERT_EQ(S_OK, CoCreateGuid(&guid));
    wchar_t silo[40];
    ASSERT_EQ(39, StringFromGUID2(guid, silo, 40));
    ASSERT_TRUE(dvLib::CIsolation::Init(silo));
    const std::wstring root = dvLib::CIsolation::GetRegistryRoot();
    ASSERT_EQ(L"Software\\Talvane\\Isolation\\" + std::wstring(silo), root);
    struct Cleanup {
        std::wstring silo;
        ~Cleanup() { DeleteSiloTree(silo); }
    } cleanup{silo};

    const std::wstring section = L"[HKEY_LOCAL_MACHINE\\" + root + L"\\Druvan\\PathExpansionMap]\r\n";
    ASSERT_EQ(0u, RegImport(section + L"\"DVROOTX64\"=" + RegText(L"C:\\Shared X64"), L"/reg:32"));
    CStringW folder;
    EXPECT_TRUE(CInstalledApps::GetRootDirectory(folder, 0));
    EXPECT_STREQ(L"C:\\Shared X64\\", folder);
    wchar_t buffer[MAX_PATH];
    size_t size = sizeof buffer;
    EXPECT_TRUE(dvLib::GetRootX64Path(buffer, &size));
    EXPECT_STREQ(L"C:\\Shared X64", buffer);

    // "%DVDATA%" is neither in the map yet nor a folder the library knows.
    folder = L"untouched";
    EXPECT_FALSE(CInstalledApps::GetDataDirectory(folder));
    EXPECT_STREQ(L"untouched", folder);
    ASSERT_EQ(0u, RegImport(section + L"\"dvdata\"=" + RegText(L"D:\\Data\\"), L"/reg:32"));
    EXPECT_TRUE(CInstalledApps::GetDataDirectory(folder));
    EXPECT_STREQ(L"D:\\Data\\", folder);
}

} // namespace
