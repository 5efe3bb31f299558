// The configured languages of a silo, written as an installer writes them
// (reg.exe, 64-bit view): the per-user choice below HKEY_CURRENT_USER and
// the machine default below HKEY_LOCAL_MACHINE. A program of its own, since
// a process joins its silo once.
#include <gtest/gtest.h>
#include <string>
#include "dvLanguageInfo.h"
#include "silo_support.h"

namespace {

using brevik_test::Reg;
using dvLib::CLanguageInfoBase;

TEST(ConfiguredLanguages, OneHexadecimalNumberOfAtMostFourCharacters) {
    silo_support::Isolated silo;
    ASSERT_TRUE(silo.Ok());
    const std::wstring user = L"HKCU\\" + silo_support::RootKey() + L"\\ResourceConfig";
    const std::wstring machine = silo_support::RegKey(L"LanguageConfig");
    struct Case {
        const wchar_t* type;
        const wchar_t* data;  // null: no value
        LANGID expected;
    } cases[] = {
        {L"REG_SZ", L"407", 0x0407},  {L"REG_SZ", L"0407", 0x0407},  {L"REG_SZ", L"00407", 0},
        {L"REG_SZ", L"zz", 0},        {L"REG_DWORD", L"1031", 0},     {L"REG_SZ", nullptr, 0},
        {L"REG_EXPAND_SZ", L"c0a", 0x0C0A},
    };
    for (const Case& c : cases) {
        for (const std::wstring& key : {user, machine}) {
            Reg(L"delete \"" + key + L"\" /f /reg:64");
            const wchar_t* name = key == user ? L"Current UI Language" : L"Default Language";
            const std::wstring value = c.data ? std::wstring(L" /v \"") + name + L"\" /t " + c.type + L" /d " + c.data
                                              : std::wstring(L" /v Other /t REG_SZ /d 407");
            ASSERT_EQ(0u, Reg(L"add \"" + key + L"\"" + value + L" /f /reg:64"));
        }
        const std::string label = c.data ? std::string(c.data, c.data + wcslen(c.data)) : "missing";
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
