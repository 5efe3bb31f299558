// UI languages in a process that belongs to no silo: the Windows languages
// as Windows lists them, and no configured choice.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "dvIsolation.h"
#include "dvLanguageInfo.h"
#include "fresh_process.h"
#include "process_runner.h"
#include "resource_folders.h"

namespace {

using dvLib::CLanguageInfoBase;

// What Windows itself lists, asked the same way.
BOOL CALLBACK Collect(LPWSTR text, LONG_PTR parameter) {
    reinterpret_cast<std::vector<WORD>*>(parameter)->push_back((WORD)wcstoul(text, nullptr, 16));
    return TRUE;
}

TEST(UILanguages, ListedAsWindowsListsThem) {
    std::vector<WORD> windows;
    ASSERT_TRUE(EnumUILanguagesW(Collect, 0, reinterpret_cast<LONG_PTR>(&windows)));
    ASSERT_EQ(255u, windows.size()) << "Wine lists every language it has";

    dvLib::IIndexValueCollection* list = CLanguageInfoBase::GetUILanguages();
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(windows, resource_folders::Ids(list));
    list->Release();

    std::vector<LANGID> copy{0x1234};
    EXPECT_TRUE(CLanguageInfoBase::GetUILanguageList(copy));
    EXPECT_EQ(windows, std::vector<WORD>(copy.begin(), copy.end())) << "the list is replaced, not added to";
    EXPECT_TRUE(CLanguageInfoBase::IsMultilingual());

    // Asked again, the cache answers: Windows is not asked a second time
    // (the list would hold every language twice).
    list = CLanguageInfoBase::GetUILanguages();
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(windows.size(), list->GetCount());
    list->Release();
}

TEST(UILanguages, EnumerationCallbackStopsAtTextsThatAreNoId) {
    if (!testing_support::InFreshProcess()) return;  // adds to the process's language list
    std::vector<LANGID> before;
    CLanguageInfoBase::GetUILanguageList(before);
    const struct {
        const wchar_t* text;
        BOOL goesOn;
        std::vector<LANGID> appended;
    } cases[] = {
        {nullptr, FALSE, {}},
        {L"00409", FALSE, {}},
        {L"zz", TRUE, {}},
        {L"c0a", TRUE, {0x0C0A}},
        {L"0407", TRUE, {0x0407}},
    };
    std::vector<LANGID> expected = before;
    for (const auto& c : cases) {
        std::wstring text = c.text ? c.text : L"";
        EXPECT_EQ(c.goesOn, CLanguageInfoBase::EnumUILanguagesProc(c.text ? &text[0] : nullptr, 0))
            << (c.text ? "text" : "null");
        expected.insert(expected.end(), c.appended.begin(), c.appended.end());
        std::vector<LANGID> now;
        CLanguageInfoBase::GetUILanguageList(now);
        EXPECT_EQ(expected, now);
    }
}

TEST(UILanguages, WithoutASiloNothingIsConfigured) {
    ASSERT_EQ(nullptr, dvLib::CIsolation::GetSilo());
    EXPECT_EQ(0, CLanguageInfoBase::GetCurrentUILanguage());
    EXPECT_EQ(0, CLanguageInfoBase::GetDefaultLanguage());
    EXPECT_EQ(CLanguageInfoBase::GetUserDefaultUILanguage(), CLanguageInfoBase::GetUILanguage());
    EXPECT_EQ(GetUserDefaultUILanguage(), CLanguageInfoBase::GetUserDefaultUILanguage());
    EXPECT_EQ(GetSystemDefaultUILanguage(), CLanguageInfoBase::GetSystemDefaultUILanguage());
}

// Before Windows 6.0 the answer comes from the languages Windows offers.
TEST(UILanguages, OnXpMultilingualWhenWindowsOffersSeveral) {
    testing_support::RenamedProgram xp(L"probe_language_info.exe",
                                       L"probe_language_info_xp_" + std::to_wstring(GetCurrentProcessId()) + L".exe",
                                       L"Version", L"winxp64");
    std::string output;
    EXPECT_EQ(0, xp.Run(L"multilingual", output)) << output;
    EXPECT_EQ("multilingual 1 languages 255 major 5\r\n", output);
}

} // namespace
