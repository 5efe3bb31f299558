// The configured languages of a silo, written as an installer writes them
// (a .reg file imported by reg.exe, 64-bit view): the per-user choice below HKEY_CURRENT_USER and
// the machine default below HKEY_LOCAL_MACHINE. A program of its own, since
// a process joins its silo once.
#include <gtest/gtest.h>
#include <string>
#include "dvLanguageInfo.h"
#include "silo_support.h"

namespace {

using brevik_test::Reg;
using brevik_test::RegImport;
using dvLib::CLanguageInfoBase;

TEST(ConfiguredLanguages, OneHexadecimalNumberOfAtMostFourCharacters) {
    silo_support::Isolated silo;
    ASSERT_TRUE(silo.Ok());
    const std::wstring userSection = L"[HKEY_CURRENT_USER\\" + silo_support::RootKey() + L"\\ResourceConfig]\r\n";
    const std::wstring machineSection = silo_support::Section(L"LanguageConfig");
    struct Case {
        const wchar_t* data;  // as a .reg file writes it; "-" removes the value
        LANGID expected;
    } cases[] = {
        {L"\"407\"", 0x0407}, {L"\"0407\"", 0x0407}, {L"\"00407\"", 0}, {L"\"zz\"", 0},
        {L"dword:00000407", 0}, {L"-", 0},
        // REG_EXPAND_SZ "c0a"
        {L"hex(2):63,00,30,00,61,00,00,00", 0x0C0A},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0u, RegImport(userSection + L"\"Current UI Language\"=" + c.data + L"\r\n\r\n" + machineSection +
                                L"\"Default Language\"=" + c.data + L"\r\n",
                                L"/reg:64"));
        const std::string label(c.data, c.data + wcslen(c.data));
        EXPECT_EQ(c.expected, CLanguageInfoBase::GetCurrentUILanguage()) << label;
        EXPECT_EQ(c.expected, CLanguageInfoBase::GetDefaultLanguage()) << label;
        // An unusable choice leaves the language to Windows.
        EXPECT_EQ(c.expected ? c.expected : GetUserDefaultUILanguage(), CLanguageInfoBase::GetUILanguage()) << label;
    }
    Reg(L"delete \"HKCU\\" + silo_support::RootKey() + L"\" /f /reg:64");
}

TEST(ConfiguredLanguages, MissingKeysGiveNone) {
    silo_support::Isolated silo;
    ASSERT_TRUE(silo.Ok());
    EXPECT_EQ(0, CLanguageInfoBase::GetCurrentUILanguage());
    EXPECT_EQ(0, CLanguageInfoBase::GetDefaultLanguage());
    EXPECT_EQ(GetUserDefaultUILanguage(), CLanguageInfoBase::GetUILanguage());
}

} // namespace
