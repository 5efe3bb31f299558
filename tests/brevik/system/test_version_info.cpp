// Version resources of fixture DLLs that windres made from the scripts in
// tests/fixtures: the texts there are the expected values here.
#include <gtest/gtest.h>
#include "dvVersionInfo.h"
#include "process_runner.h"
#include <string>

using dvLib::CVersionInfo;
using testing_support::RunProgram;
using testing_support::TestFolder;

namespace {

// The name is joined on as it stands, with no separator added between folder and file.
std::wstring Fixture(const wchar_t* name) { return TestFolder() + name; }

// version_full.rc's values, in key order; empty where the block lacks the key
// or holds an empty text.
const wchar_t* const kEnglish[12] = {
    L"Fixture comments", L"Brevik Fixture Company", L"Version fixture", L"1.2.3.4",
    L"version_full",     L"Copyright none",         L"No marks",        L"version_full.dll",
    L"Brevik",           L"5.6.7.8",                L"",                L"extra-0409",
};
const wchar_t* const kGerman[12] = {
    L"", L"Brevik Pr\u00fcfbau", L"", L"1,2,3,4 de", L"", L"", L"", L"", L"", L"", L"Nur deutsch", L"",
};
// Index i means the same key here, in kEnglish, kGerman and kGetters, and in the library's own
// numbering; a change of order must be made in all of them together.
const wchar_t* const kKeys[12] = {
    L"Comments",    L"CompanyName",    L"FileDescription", L"FileVersion",
    L"InternalName", L"LegalCopyright", L"LegalTrademarks", L"OriginalFilename",
    L"ProductName", L"ProductVersion", L"PrivateBuild",    L"SpecialBuild",
};

typedef const wchar_t* (CVersionInfo::*Getter)() const;
const Getter kGetters[12] = {
    &CVersionInfo::GetComments,      &CVersionInfo::GetCompanyName,      &CVersionInfo::GetFileDescription,
    &CVersionInfo::GetFileVersion,   &CVersionInfo::GetInternalName,     &CVersionInfo::GetLegalCopyright,
    &CVersionInfo::GetLegalTrademarks, &CVersionInfo::GetOriginalFilename, &CVersionInfo::GetProductName,
    &CVersionInfo::GetProductVersion, &CVersionInfo::GetPrivateBuild,    &CVersionInfo::GetSpecialBuild,
};

// A language of 0 is not passed on: the test then calls Load with the path alone.
struct LoadCase {
    const char* name;
    WORD language;
    bool loaded;
    const wchar_t* const* values; // null: every value empty
};

// Languages are compared whole. 0x0407 is primary language 7 with sublanguage 1 (1 << 10 | 7), so
// 0x0007, the same primary language without a sublanguage, finds nothing.
const LoadCase kLoadCases[] = {
    {"FirstTranslation", 0x0000, true, kEnglish},
    {"English", 0x0409, true, kEnglish},
    {"GermanOfCodePage1252", 0x0407, true, kGerman},
    {"FrenchNotListed", 0x040C, false, nullptr},
    {"NeutralGermanIsNoMatch", 0x0007, false, nullptr},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LoadCase; without it a failing case would be shown as raw bytes.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

// Reads each value twice, by index and through its named getter, so the two ways cannot drift
// apart. EXPECT_STREQ tells a null pointer from an empty string: a missing value must be L"", not
// null.
void ExpectValues(const CVersionInfo& info, const wchar_t* const* values) {
    for (int i = 0; i < 12; ++i) {
        const wchar_t* expected = values ? values[i] : L"";
        EXPECT_STREQ(expected, info.GetValue(i)) << i;
        EXPECT_STREQ(expected, (info.*kGetters[i])()) << i;
    }
}

void ExpectFixedVersion(const CVersionInfo& info, DWORD ms, DWORD ls) {
    const VS_FIXEDFILEINFO* fixed = info.GetFixedFileInfo();
    ASSERT_NE(nullptr, fixed);
    // Zero for both halves stands for "no fixed information": the whole structure must then be
    // zero, signature included, yet the pointer itself is still not null.
    if (ms == 0 && ls == 0) {
        const VS_FIXEDFILEINFO zero = {};
        EXPECT_EQ(0, memcmp(&zero, fixed, sizeof zero));
        return;
    }
    EXPECT_EQ(0xFEEF04BDu, fixed->dwSignature);
    EXPECT_EQ(ms, fixed->dwFileVersionMS);
    EXPECT_EQ(ls, fixed->dwFileVersionLS);
}

class VersionLoad : public ::testing::TestWithParam<LoadCase> {};

} // namespace

TEST_P(VersionLoad, ReadsTheChosenTranslation) {
    const LoadCase& c = GetParam();
    CVersionInfo info;
    std::wstring path = Fixture(L"version_full.dll");
    bool loaded = c.language ? info.Load(path.c_str(), c.language) : info.Load(path.c_str());
    EXPECT_EQ(c.loaded, loaded);
    // The fixed information does not depend on the translation.
    ExpectFixedVersion(info, 0x00010002, 0x00030004);
    ExpectValues(info, c.values);
    // Key names are expected in the refused cases too, where every value is empty.
    for (int i = 0; i < 12; ++i) EXPECT_STREQ(kKeys[i], info.GetKeyName(i)) << i;
}

// The case name becomes part of the test's name, so names must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Fixture, VersionLoad, ::testing::ValuesIn(kLoadCases),
                         [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

// Before a load even a valid index has no key name, while its value is already an empty string.
// After a load, an index outside 0 to 11 gives null for both.
TEST(VersionInfo, NewObjectAndIndexesOutOfRange) {
    CVersionInfo info;
    EXPECT_EQ(12, CVersionInfo::GetValueCount());
    ExpectFixedVersion(info, 0, 0);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(nullptr, info.GetKeyName(i)) << i;
        EXPECT_STREQ(L"", info.GetValue(i)) << i;
    }
    ASSERT_TRUE(info.Load(Fixture(L"version_full.dll").c_str()));
    EXPECT_STREQ(L"CompanyName", info.GetKeyName(1));
    for (int index : {12, -1, 1000}) {
        EXPECT_EQ(nullptr, info.GetKeyName(index)) << index;
        EXPECT_EQ(nullptr, info.GetValue(index)) << index;
    }
}

// Each failure clears what the earlier good load left; the fixed information
// survives only a missing translation table.
TEST(VersionInfo, FailedLoadsLeaveNoEarlierValue) {
    // ms and ls are the fixed version expected after the failure; the last row is 9.8.7.6.
    struct {
        const wchar_t* file;
        DWORD ms, ls;
    } const cases[] = {
        {L"version_none.dll", 0, 0},
        {L"no_such_file.dll", 0, 0},
        {L"version_novarinfo.dll", 0x00090008, 0x00070006},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::string(c.file, c.file + wcslen(c.file)));
        CVersionInfo info;
        // The German block is loaded first so that there are texts to be cleared.
        ASSERT_TRUE(info.Load(Fixture(L"version_full.dll").c_str(), 0x0407));
        EXPECT_FALSE(info.Load(Fixture(c.file).c_str()));
        ExpectValues(info, nullptr);
        ExpectFixedVersion(info, c.ms, c.ls);
    }
}

// Going to German must empty the nine entries it lacks, and going back must drop "Nur deutsch"
// from entry 10.
TEST(VersionInfo, SecondFileReplacesTheFirst) {
    CVersionInfo info;
    ASSERT_TRUE(info.Load(Fixture(L"version_full.dll").c_str()));
    ASSERT_TRUE(info.Load(Fixture(L"version_full.dll").c_str(), 0x0407));
    ExpectValues(info, kGerman);
    ASSERT_TRUE(info.Load(Fixture(L"version_full.dll").c_str()));
    ExpectValues(info, kEnglish);
}

TEST(VersionInfo, StringValueOfABlock) {
    std::wstring path = Fixture(L"version_full.dll");
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
    ASSERT_NE(0u, size);
    std::string block(size, '\0');
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, &block[0]));
    // The block is named by language and code page in hex: 0x0409 with 1200 is 040904B0, while
    // 1252 would make it 040904E4, which this file does not have.
    struct {
        WORD language, codePage;
        const wchar_t* key;
        bool found;
        const wchar_t* value;
    } const cases[] = {
        {0x0409, 1200, L"ProductName", true, L"Brevik"},
        {0x0407, 1252, L"PrivateBuild", true, L"Nur deutsch"},
        {0x0407, 1252, L"Comments", true, L""}, // an empty text is there: its length counts the NUL
        {0x0409, 1200, L"PrivateBuild", false, L""},
        {0x0409, 1252, L"ProductName", false, L""}, // the code page is part of the block's name
        {0x0409, 1200, L"NoSuchKey", false, L""},
    };
    for (const auto& c : cases) {
        // Starts non-empty so that a failed lookup is seen to clear the output as well.
        CStringW value(L"stale");
        EXPECT_EQ(c.found, CVersionInfo::GetStringValue(c.language, c.codePage, c.key, block.data(), value))
            << c.language << " " << c.codePage;
        EXPECT_STREQ(c.value, value.GetString());
    }
}

// A host reaches the getters by ordinal: each of 3745-3756 answers its own
// key, in key order, and 3743 the count.
TEST(VersionInfo, GettersByOrdinalFollowKeyOrder) {
    // This only finds a module already in the process and takes no reference, so there is nothing
    // to free.
    HMODULE library = GetModuleHandleW(L"brevik.dll");
    ASSERT_NE(nullptr, library);
    auto byOrdinal = [&](WORD ordinal) { return reinterpret_cast<void*>(GetProcAddress(library, MAKEINTRESOURCEA(ordinal))); };
    // Calling a member function through a plain pointer relies on the object's address travelling
    // as an ordinary first argument, as in the x64 Windows convention.
    typedef const wchar_t* (*ThisCallGetter)(const CVersionInfo*);
    typedef const wchar_t* (*IndexGetter)(const CVersionInfo*, int);
    EXPECT_EQ(12, reinterpret_cast<int (*)()>(byOrdinal(3743))());
    for (WORD language : {0x0409, 0x0407}) {
        const wchar_t* const* expected = language == 0x0409 ? kEnglish : kGerman;
        CVersionInfo info;
        ASSERT_TRUE(info.Load(Fixture(L"version_full.dll").c_str(), language));
        // Compares addresses: both calls must return the same structure, not merely equal
        // contents.
        EXPECT_EQ(info.GetFixedFileInfo(),
                  reinterpret_cast<const VS_FIXEDFILEINFO* (*)(const CVersionInfo*)>(byOrdinal(3742))(&info));
        // Ordinal 3745 + i runs from Comments at i = 0 to SpecialBuild at 3756; 3744 and 3757 take
        // the index as an argument instead.
        for (int i = 0; i < 12; ++i) {
            ASSERT_NE(nullptr, byOrdinal(3745 + i));
            EXPECT_STREQ(expected[i], reinterpret_cast<ThisCallGetter>(byOrdinal(3745 + i))(&info)) << i;
            EXPECT_STREQ(kKeys[i], reinterpret_cast<IndexGetter>(byOrdinal(3744))(&info, i)) << i;
            EXPECT_STREQ(expected[i], reinterpret_cast<IndexGetter>(byOrdinal(3757))(&info, i)) << i;
        }
    }
}

TEST(VersionInfo, NoPathReadsTheProcessExecutable) {
    std::string output;
    ASSERT_EQ(0, RunProgram(L"probe_version_info.exe", L"", output));
    // Drops the carriage returns so that the output compares with plain \n line ends; the search
    // starts over after each erase and stops when none is left.
    for (size_t cr; (cr = output.find('\r')) != std::string::npos;) output.erase(cr, 1);
    EXPECT_EQ("1 00030001.00040001 Probe Company|3.1.4.1|probe_version_info.exe\n"
              "1 00030001.00040001 Probe Company|3.1.4.1|probe_version_info.exe\n",
              output);
}
