// The resource module locator in a process that belongs to no silo, where
// Wine's user and system UI languages are both 0x0409 and no default
// language is configured: language folder names, what counts as a file,
// the alternates of "maplngid.dat", "fallback.dat", the subfolders of
// "Langver.map", the language lists, and lookups racing the first reads.
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <tuple>
#include <vector>
#include "dvPathExpansion.h"
#include "dvResourceModuleLocator.h"
#include "fresh_process.h"
#include "registry_witness.h"
#include "resource_folders.h"
#include "scratch_folder.h"
#include "threads.h"

namespace {

using dvLib::CResourceModuleLocatorBase;
using resource_folders::FileList;
using resource_folders::Ids;
using resource_folders::Place;
using resource_folders::Sorted;
using resource_folders::Utf16;
using testing_support::ScratchFolder;

const std::string kModule = "module";

std::string Hex(unsigned value) {
    char text[16];
    snprintf(text, sizeof text, "%04x", value);
    return text;
}

TEST(ResourceLocator, LanguageFolderNames) {
    const struct {
        LANGID language;
        const wchar_t* path;  // null: refused
    } cases[] = {
        {0x0409, L"B\\09\\01\\res.dll"}, {0x0009, L"B\\09\\res.dll"},     {0x0100, L"B\\100\\res.dll"},
        {0x0500, L"B\\100\\01\\res.dll"}, {0x7C04, L"B\\04\\1f\\res.dll"}, {0x03FF, L"B\\3ff\\res.dll"},
        {0x0400, nullptr},                {0x0000, nullptr},
    };
    for (const auto& c : cases) {
        // As the locator picks: the sub-language folder from 1024 on.
        CStringW out;
        const bool built = c.language > 0x3FF
                               ? CResourceModuleLocatorBase::BuildLanguageSubFolderPath(L"B", L"res.dll", c.language, out)
                               : CResourceModuleLocatorBase::BuildLanguageFolderPath(L"B", L"res.dll", c.language, out);
        EXPECT_EQ(c.path != nullptr, built) << Hex(c.language);
        if (c.path) {
            EXPECT_STREQ(c.path, out) << Hex(c.language);
        }
    }
    CStringW out;
    EXPECT_TRUE(CResourceModuleLocatorBase::BuildLanguageFolderPath(L"B\\", L"res.dll", 0x0409, out));
    EXPECT_STREQ(L"B\\09\\res.dll", out) << "the primary folder alone, one backslash at the seam";
    EXPECT_FALSE(CResourceModuleLocatorBase::BuildLanguageSubFolderPath(nullptr, L"res.dll", 0x0409, out));
    EXPECT_FALSE(CResourceModuleLocatorBase::BuildLanguageSubFolderPath(L"B", nullptr, 0x0409, out));
    EXPECT_FALSE(CResourceModuleLocatorBase::BuildLanguageFolderPath(nullptr, L"res.dll", 0x0009, out));
}

TEST(ResourceLocator, WhatCountsAsAMatchingFile) {
    ScratchFolder scratch(L"locator-match");
    const std::wstring base = scratch.Path();
    Place(base, {{L"res.dll", kModule},
                 {L"plain", kModule},
                 {L"locked.txt", kModule},
                 {L"dir.dll\\", ""},
                 {L"empty\\", ""},
                 {L"full\\x.txt", kModule},
                 {L"nested\\inner\\", ""}});
    ASSERT_TRUE(SetFileAttributesW((base + L"\\locked.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    const struct {
        const wchar_t* pattern;
        bool matches;
    } cases[] = {
        {L"res", true},            // any extension
        {L"RES.DLL", true},        // case does not matter
        {L"plain", true},          // "plain.*" finds the file without one
        {L"locked.txt", true},     // read-only
        {L"dir.dll", false},       // a folder is no module
        {L"missing.dll", false},
        {L"empty\\*.*", false},    // "." and ".." hold nothing
        {L"full\\*.*", true},
        {L"nested\\*.*", true},    // under "*.*" a subfolder counts
        {L"*.*", true},
        {L"absent\\*.*", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.matches, CResourceModuleLocatorBase::HasMatchingFile((base + L"\\" + c.pattern).c_str()))
            << std::string(c.pattern, c.pattern + wcslen(c.pattern));
    EXPECT_FALSE(CResourceModuleLocatorBase::HasMatchingFile(nullptr));
    SetFileAttributesW((base + L"\\locked.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A removed language can leave its empty folder behind: it must neither be
// found nor listed.
TEST(ResourceLocator, AnEmptyLanguageFolderIsNoLanguage) {
    ScratchFolder scratch(L"locator-empty");
    const std::wstring base = scratch.Path();
    Place(base, {{L"09\\01\\", ""}, {L"07\\res.dll", kModule}, {L"fallback.dat", "7"}});
    LANGID found = 0xFFFF;
    EXPECT_TRUE(CResourceModuleLocatorBase::LocateResourceFolder(base.c_str(), &found));
    EXPECT_EQ(0x0007, found);
    EXPECT_FALSE(CResourceModuleLocatorBase::IsLanguageAvailable(base.c_str(), 0x0409));
    std::vector<LANGID> languages;
    ASSERT_TRUE(CResourceModuleLocatorBase::GetAvailableLanguages(base.c_str(), languages));
    const std::set<LANGID> listed(languages.begin(), languages.end());
    EXPECT_EQ(0u, listed.count(0x0409));
    EXPECT_EQ(1u, listed.count(0x0007));
}

TEST(ResourceLocator, FallbackFile) {
    ScratchFolder scratch(L"locator-fallback");
    const struct {
        const char* label;
        std::string bytes;  // empty: no file
        LANGID found;
    } cases[] = {
        {"one digit", "7", 0x0007},
        {"14 bytes", "00000000000007", 0x0007},
        {"15 bytes", "000000000000007", 0},  // too large for an id file, although 07 is there
        {"UTF-16", Utf16(L"7"), 0x0007},
        {"UTF-16 odd size", Utf16(L"7") + "8", 0x0007},  // the odd byte is no character
        {"UTF-16 sub-language", Utf16(L"407"), 0x0407},
        {"no id", "zz", 0},
        {"beyond 16 bits", "12345", 0},
        {"no file", "", 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::wstring base = scratch.Path(std::to_wstring(++n));
        Place(base, {{L"07\\res.dll", kModule}, {L"07\\01\\res.dll", kModule}});
        if (!c.bytes.empty()) Place(base, {{L"fallback.dat", c.bytes}});
        CStringW out(L"before");
        LANGID found = 0xFFFF;
        EXPECT_EQ(c.found != 0, CResourceModuleLocatorBase::FindResourceLanguage(base.c_str(), L"res.dll", out, &found))
            << c.label;
        EXPECT_EQ(c.found, found) << c.label;
        if (c.found == 0x0007) {
            EXPECT_EQ(base + L"\\07\\res.dll", out.GetString()) << c.label;
        }
        if (!c.found) {
            EXPECT_STREQ(L"", out) << c.label;
        }
    }
}

// "maplngid.dat" is read once per process: each case loads a copy of the
// library of its own and asks it by ordinal.
TEST(ResourceLocator, AlternatesFileSizesAndEncodings) {
    ScratchFolder scratch(L"locator-map");
    typedef bool (*FindFn)(const wchar_t*, const wchar_t*, CStringW&, LANGID*);
    const std::string nul(1, '\0');
    const struct {
        const char* label;
        std::string bytes;
        LANGID found;
    } cases[] = {
        {"8 bytes", "409 407,", 0},
        {"9 bytes", "409 407,,", 0x0407},
        {"900 bytes", "409 407" + std::string(893, '\0'), 0x0407},
        {"901 bytes", "409 407" + std::string(894, '\0'), 0},
        {"UTF-16", Utf16(L"409 407"), 0x0407},
        {"UTF-16 odd size", Utf16(L"409 407") + "6", 0x0407},
        {"UTF-16 900 bytes", Utf16(L"409 407") + std::string(884, '\0'), 0x0407},
        {"text ends at NUL", "409 407" + nul + ",409 406", 0x0407},
        {"later entry wins", "409 406,409 407", 0x0407},
        {"unparsable entry passed over", "zz 406,409 407", 0x0407},
        {"five digits stop the list", "409 407,00409 406", 0x0407},
        {"five digits first", "00409 406,409 407", 0},
        {"no blank", "409,409 407", 0x0407},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::wstring base = scratch.Path(std::to_wstring(++n));
        Place(base, {{L"07\\01\\res.dll", kModule}, {L"06\\01\\res.dll", kModule}, {L"maplngid.dat", c.bytes}});
        ASSERT_EQ(c.bytes.size(), testing_support::ReadFileBytes(base + L"\\maplngid.dat").size()) << c.label;
        HMODULE copy = brevik_test::LoadLibraryCopy(base + L"\\lib", L"brevik.dll");
        ASSERT_NE(nullptr, copy) << c.label;
        FindFn find = brevik_test::Ordinal<FindFn>(copy, 1004);
        ASSERT_NE(nullptr, find);
        CStringW out;
        LANGID found = 0xFFFF;
        EXPECT_EQ(c.found != 0, find(base.c_str(), L"res.dll", out, &found)) << c.label;
        EXPECT_EQ(c.found, found) << c.label;
    }
    for (HMODULE module : brevik_test::LoadedCopies()) FreeLibrary(module);
    brevik_test::LoadedCopies().clear();
}

// Without a silo the common folder is "": joined with the file name it would
// name the root of the current drive (or the current folder). Stray files
// there are no language map. The map is read once per process, so the case
// needs a process that has read none yet.
TEST(ResourceLocator, StrayAlternatesFilesAreNoMap) {
    if (!testing_support::InFreshProcess()) return;
    ScratchFolder scratch(L"locator-stray");
    const std::wstring component = scratch.Path(L"component"), current = scratch.Path(L"current");
    Place(component, {{L"06\\01\\res.dll", kModule}, {L"07\\01\\res.dll", kModule}, {L"maplngid.dat", "409 407,,"}});
    Place(current, {{L"maplngid.dat", "409 406,,"}});
    wchar_t before[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, before);
    ASSERT_TRUE(SetCurrentDirectoryW(current.c_str()));
    ASSERT_EQ(L'C', towupper(current[0])) << "the scratch folder is on C:";
    const std::wstring root = L"C:\\maplngid.dat";
    ASSERT_FALSE(testing_support::FileExists(root)) << "a map already at the root";
    Place(L"C:", {{L"maplngid.dat", "409 406,,"}});

    CStringW out;
    LANGID found = 0;
    const bool ok = CResourceModuleLocatorBase::FindResourceLanguage(component.c_str(), L"res.dll", out, &found);
    DeleteFileW(root.c_str());
    SetCurrentDirectoryW(before);
    EXPECT_TRUE(ok);
    EXPECT_EQ(0x0407, found);
    EXPECT_EQ(component + L"\\07\\01\\res.dll", out.GetString());
}

// "Langver.map" puts a language's folders below a named subfolder; lines
// end in CR LF, blanks go, a line without an id is passed over. The
// single-byte form is read in the code page 1252.
TEST(ResourceLocator, LangverSubfolders) {
    ScratchFolder scratch(L"locator-langver");
    const struct {
        const char* label;
        std::string bytes;
    } cases[] = {
        {"ANSI", "zz=skipped\r\n\r\n  409 = enu \r\n=x\r\n40c=fr\xE9\r\n"},
        {"UTF-16", Utf16(L"zz=skipped\r\n\r\n  409 = enu \r\n=x\r\n40c=fr\u00E9\r\n")},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::wstring base = scratch.Path(std::to_wstring(++n));
        Place(base, {{L"Langver.map", c.bytes},
                     {L"enu\\09\\01\\res.dll", kModule},
                     {L"fr\u00E9\\0c\\01\\res.dll", kModule},
                     {L"07\\01\\res.dll", kModule}});
        CStringW out;
        EXPECT_TRUE(CResourceModuleLocatorBase::GetResourceModulePath(base.c_str(), L"res.dll", 0x0409, out)) << c.label;
        EXPECT_EQ(base + L"\\enu\\09\\01\\res.dll", out.GetString()) << c.label;
        EXPECT_TRUE(CResourceModuleLocatorBase::GetResourceModulePath(base.c_str(), L"res.dll", 0x040C, out)) << c.label;
        EXPECT_EQ(base + L"\\fr\u00E9\\0c\\01\\res.dll", out.GetString()) << c.label;
        LANGID found = 0;
        EXPECT_TRUE(CResourceModuleLocatorBase::LocateResourceModule(base.c_str(), L"res.dll", out, &found)) << c.label;
        EXPECT_EQ(0x0409, found) << c.label;
        // The map's languages are the folder's whole list.
        std::vector<LANGID> languages{0x1234};
        EXPECT_TRUE(CResourceModuleLocatorBase::GetAvailableLanguages(base.c_str(), languages)) << c.label;
        EXPECT_EQ((std::vector<LANGID>{0x0409, 0x040C}), languages) << c.label;
        EXPECT_TRUE(CResourceModuleLocatorBase::IsLanguageAvailable(base.c_str(), 0x040C)) << c.label;
    }
}

TEST(ResourceLocator, LanguagesFromFolders) {
    ScratchFolder scratch(L"locator-list");
    // The component folder's own name is no language of it.
    const std::wstring base = scratch.Path(L"0a");
    Place(base, {{L"09\\01\\res.dll", kModule},
                 {L"09\\02\\", ""},
                 {L"07\\res.dll", kModule},
                 {L"0c\\", ""},
                 {L"100\\01\\res.dll", kModule},
                 {L"09\\1x\\x.dll", kModule},  // "%x" alone would read 1
                 {L"bin\\01\\x.dll", kModule},  // and 0xB here
                 {L"cab\\01\\x.dll", kModule},
                 {L"0a\\res.dll", kModule},
                 {L"1234\\res.dll", kModule},
                 {L"09.txt", kModule}});
    const std::vector<WORD> expected{0x0007, 0x0009, 0x0100, 0x0409, 0x0500};
    std::vector<LANGID> languages;
    ASSERT_TRUE(CResourceModuleLocatorBase::GetAvailableLanguages(base.c_str(), languages));
    EXPECT_EQ(expected, Sorted(std::vector<WORD>(languages.begin(), languages.end())));
    dvLib::IIndexValueCollection* list = CResourceModuleLocatorBase::GetAvailableLanguages(base.c_str());
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(expected, Sorted(Ids(list)));
    list->Release();
    EXPECT_EQ(nullptr, CResourceModuleLocatorBase::GetAvailableLanguages(nullptr));
    EXPECT_FALSE(CResourceModuleLocatorBase::GetAvailableLanguages(scratch.Path(L"absent").c_str(), languages));

    // Sub-language folders are appended to what the list held.
    std::vector<LANGID> subs{0x00AA};
    EXPECT_TRUE(CResourceModuleLocatorBase::EnumLanguageFolders((base + L"\\09").c_str(), subs));
    EXPECT_EQ((std::vector<LANGID>{0x00AA, 0x0001}), subs);
    EXPECT_FALSE(CResourceModuleLocatorBase::EnumLanguageFolders(scratch.Path(L"absent").c_str(), subs));
}

TEST(ResourceLocator, ModuleNamesAndFolderTokens) {
    ScratchFolder scratch(L"locator-names");
    const std::wstring base = scratch.Path();
    Place(base, {{L"09\\01\\res.dll", kModule}});
    CStringW out;
    EXPECT_TRUE(CResourceModuleLocatorBase::GetResourceModulePath(base.c_str(), L"res", 0x0409, out));
    EXPECT_EQ(base + L"\\09\\01\\res", out.GetString()) << "the name as given";
    EXPECT_TRUE(CResourceModuleLocatorBase::GetResourceModulePath(base.c_str(), L"RES.DLL", 0x0409, out));
    EXPECT_FALSE(CResourceModuleLocatorBase::GetResourceModulePath(base.c_str(), L"other", 0x0409, out));
    EXPECT_STREQ(L"", out);
    EXPECT_FALSE(CResourceModuleLocatorBase::LocateResourceModule(nullptr, L"res", out, nullptr));
    EXPECT_FALSE(CResourceModuleLocatorBase::LocateResourceModule(base.c_str(), nullptr, out, nullptr));

    // A folder given by a token, expanded by the program's callback.
    static std::wstring s_folder;
    s_folder = base;
    dvLib::CPathExpansion::SetCallback([](const wchar_t* name, CStringW& value) -> BOOL {
        if (_wcsicmp(name, L"resdir")) return FALSE;
        value = s_folder.c_str();
        return TRUE;
    });
    LANGID found = 0;
    EXPECT_TRUE(CResourceModuleLocatorBase::LocateResourceFolder(L"%RESDIR%", &found));
    EXPECT_EQ(0x0409, found);
    dvLib::CPathExpansion::SetCallback(nullptr);
    // Without the callback the text is a folder name of its own.
    found = 0xFFFF;
    EXPECT_FALSE(CResourceModuleLocatorBase::LocateResourceFolder(L"%RESDIR%", &found));
    EXPECT_EQ(0, found);
}

// Eight threads locate modules in four folders while each folder's
// "Langver.map" is read for the first time: every answer is the one a
// single thread gets afterwards.
TEST(ResourceLocator, LookupsRacingTheFirstReads) {
    ScratchFolder scratch(L"locator-race");
    std::vector<std::wstring> folders;
    for (int i = 0; i < 4; ++i) {
        folders.push_back(scratch.Path(std::to_wstring(i)));
        const std::wstring sub = L"sub" + std::to_wstring(i);
        Place(folders.back(), {{L"Langver.map", "409=" + std::string(sub.begin(), sub.end()) + "\r\n"},
                               {sub + L"\\09\\01\\res.dll", kModule},
                               {L"07\\res.dll", kModule},
                               {L"fallback.dat", "7"}});
    }
    typedef std::tuple<int, std::wstring, LANGID> Answer;
    std::vector<std::set<Answer>> seen(8);
    testing_threads::Signal start;
    {
        std::vector<std::unique_ptr<testing_threads::Thread>> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back(new testing_threads::Thread([&, t] {
                start.Wait();
                const DWORD begin = GetTickCount();
                for (int k = t; GetTickCount() - begin < 2000; ++k) {
                    CStringW out;
                    LANGID found = 0;
                    CResourceModuleLocatorBase::LocateResourceModule(folders[k % 4].c_str(), L"res.dll", out, &found);
                    seen[t].insert(Answer(k % 4, out.GetString(), found));
                }
            }));
        start.Set();
    }
    for (int i = 0; i < 4; ++i) {
        CStringW out;
        LANGID found = 0;
        ASSERT_TRUE(CResourceModuleLocatorBase::LocateResourceModule(folders[i].c_str(), L"res.dll", out, &found));
        EXPECT_EQ(folders[i] + L"\\sub" + std::to_wstring(i) + L"\\09\\01\\res.dll", out.GetString());
        for (int t = 0; t < 8; ++t)
            for (const Answer& answer : seen[t])
                if (std::get<0>(answer) == i) {
                    EXPECT_EQ(Answer(i, out.GetString(), found), answer) << "thread " << t;
                }
    }
}

} // namespace
