// The locator's search order in a process of a silo, where the machine has a
// default language and the user a choice of their own. Wine answers 0x0409
// for both the user's and the system's UI language, so the system step is
// the user step again here. A program of its own, since a process joins its
// silo once.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "dvIsolation.h"
#include "dvResourceModuleLocator.h"
#include "resource_folders.h"
#include "scratch_folder.h"
#include "silo_support.h"

namespace {

using brevik_test::RegImport;
using dvLib::CResourceModuleLocatorBase;
using resource_folders::Place;
using testing_support::RemoveTree;
using testing_support::ScratchFolder;

const std::string kModule = "module";

// The silo's registry keys and its common data folder, gone with the object.
// The silo's folders are named through its path expansion map, which must
// be there (empty: the default names).
class SiloWithLanguages {
public:
    SiloWithLanguages()
        : m_mapMade(RegImport(silo_support::Section(L"Druvan\\PathExpansionMap"), L"/reg:32") == 0),
          m_common(dvLib::CIsolation::GetCommonSiloDataPath()) {}
    ~SiloWithLanguages() {
        brevik_test::Reg(L"delete \"HKCU\\" + silo_support::RootKey() + L"\" /f /reg:64");
        if (!m_common.empty()) RemoveTree(m_common);
    }
    const std::wstring& CommonFolder() const { return m_common; }

private:
    silo_support::Isolated m_silo;
    bool m_mapMade;
    std::wstring m_common;
};

TEST(ResourceLocatorInASilo, SearchOrder) {
    SiloWithLanguages silo;
    ASSERT_FALSE(silo.CommonFolder().empty());
    // The machine's map comes first; the component folder's is not read.
    Place(silo.CommonFolder(), {{L"maplngid.dat", "409 407,40c 410"}});
    ScratchFolder scratch(L"locator-order");
    const std::wstring base = scratch.Path();
    Place(base, {{L"maplngid.dat", "409 406,40c 406"}, {L"fallback.dat", "413"}, {L"06\\01\\res.dll", kModule}});
    ASSERT_EQ(0u, RegImport(silo_support::Section(L"LanguageConfig") + L"\"Default Language\"=\"40c\"\r\n", L"/reg:64"));

    // User, its alternate, the machine default, its alternate, the fallback.
    const std::vector<LANGID> order{0x0409, 0x0407, 0x040C, 0x0410, 0x0413};
    for (LANGID language : order) {
        CStringW folder;
        ASSERT_TRUE(CResourceModuleLocatorBase::BuildLanguageSubFolderPath(base.c_str(), L"res.dll", language, folder));
        Place(L"", {{folder.GetString(), kModule}});
    }
    for (LANGID language : order) {
        CStringW out;
        LANGID found = 0;
        EXPECT_TRUE(CResourceModuleLocatorBase::FindResourceLanguage(base.c_str(), L"res.dll", out, &found));
        EXPECT_EQ(language, found);
        CStringW expected;
        CResourceModuleLocatorBase::BuildLanguageSubFolderPath(base.c_str(), L"res.dll", language, expected);
        EXPECT_STREQ(expected, out);
        // The next step shows once this one's folder is gone.
        CResourceModuleLocatorBase::BuildLanguageSubFolderPath(base.c_str(), L"", language, expected);
        RemoveTree(expected.GetString());
    }
    CStringW out(L"before");
    LANGID found = 0xFFFF;
    EXPECT_FALSE(CResourceModuleLocatorBase::FindResourceLanguage(base.c_str(), L"res.dll", out, &found));
    EXPECT_EQ(0, found);
    EXPECT_STREQ(L"", out);
}

TEST(ResourceLocatorInASilo, TheUsersChoiceComesFirst) {
    SiloWithLanguages silo;
    ScratchFolder scratch(L"locator-choice");
    const std::wstring base = scratch.Path();
    Place(base, {{L"09\\01\\res.dll", kModule}, {L"13\\01\\res.dll", kModule}});
    ASSERT_EQ(0u, RegImport(L"[HKEY_CURRENT_USER\\" + silo_support::RootKey() +
                                L"\\ResourceConfig]\r\n\"Current UI Language\"=\"413\"\r\n",
                            L"/reg:64"));
    CStringW out;
    LANGID found = 0;
    EXPECT_TRUE(CResourceModuleLocatorBase::LocateResourceModule(base.c_str(), L"res.dll", out, &found));
    EXPECT_EQ(0x0413, found);
    EXPECT_EQ(base + L"\\13\\01\\res.dll", out.GetString());
    // The search order alone does not ask for the choice.
    EXPECT_TRUE(CResourceModuleLocatorBase::FindResourceLanguage(base.c_str(), L"res.dll", out, &found));
    EXPECT_EQ(0x0409, found);
    // Without the chosen language's module the search order answers.
    RemoveTree(base + L"\\13");
    EXPECT_TRUE(CResourceModuleLocatorBase::LocateResourceModule(base.c_str(), L"res.dll", out, &found));
    EXPECT_EQ(0x0409, found);
}

} // namespace
