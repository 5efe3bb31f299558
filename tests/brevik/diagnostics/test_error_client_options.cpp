// The error-client options in the registry. Each case runs in a silo of its
// own (silo_support.h), with reg.exe in the 32-bit view as the installer that
// seeds values and as the outside witness of what Save wrote; a case that
// needs no isolation root runs in a process of its own (fresh_process.h),
// since isolation lasts as long as the process.
#include "dvErrorClientOptions.h"
#include "fresh_process.h"
#include "silo_support.h"
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

using namespace dvLib;
using brevik_test::Reg;
using brevik_test::RegExpandText;
using brevik_test::RegHex;
using brevik_test::RegImport;
using brevik_test::RegText;
using silo_support::Isolated;

namespace {

// Seeding, saving and reading back have to meet in one registry view: the imports and RegValues
// both pass this switch, so a seed put elsewhere would look to Load like a missing value.
const wchar_t kView[] = L"/reg:32";
const wchar_t kSubkey[] = L"Druvan\\Debug\\ErrorClient";

std::wstring ClientKey() { return silo_support::RegKey(kSubkey); }
// The tests append lines of the form "name"=data straight to this text, so it has to end where a
// value line may begin.
std::wstring ClientSection() { return silo_support::Section(kSubkey); }

// Each entry maps a value's name to its type and data in one text, such as "REG_DWORD 0x22". A key
// that does not exist comes back as the single entry "missing", not as an empty map.
std::map<std::string, std::string> RegValues() { return brevik_test::RegKeyValues(ClientKey(), kView); }

// Every field as "name=value", so that a comparison names what differs.
std::vector<std::wstring> Describe(const CErrorClientOptions& o) {
    // A field left out here is compared by no test, so a new option has to be added both here and
    // in SetEveryValue. The wide strings are built from raw pointers, which requires GetString to
    // return a terminated text even when it is empty.
    return {L"ProductName=" + std::wstring(o.m_strProductName.GetString()),
            L"ProductVersion=" + std::wstring(o.m_strProductVersion.GetString()),
            L"Directory=" + std::wstring(o.m_strDirectory.GetString()),
            L"LogLogicalFailures=" + std::to_wstring(o.m_bLogLogicalFailures),
            L"DumpOnLogicalFailure=" + std::to_wstring(o.m_bDumpOnLogicalFailure),
            L"DumpType=" + std::to_wstring(o.m_dwDumpType),
            L"CallbackOnLogicalFailure=" + std::to_wstring(o.m_bCallbackOnLogicalFailure),
            L"LogicalFailureCallback=" + std::wstring(o.m_strLogicalFailureCallback.GetString())};
}

// Each field gets something other than its reset value, so one that assignment, Save or Load
// passes over shows up in the comparison. The percent signs, quotes and backslashes also have to
// survive the registry unchanged.
void SetEveryValue(CErrorClientOptions& o) {
    o.m_strProductName = L"Harbour Suite";
    o.m_strProductVersion = L"12.0.3";
    o.m_strDirectory = L"%CSIDL_COMMON_APPDATA%\\Buckets";
    o.m_bLogLogicalFailures = true;
    o.m_bDumpOnLogicalFailure = true;
    o.m_dwDumpType = 0x22;
    o.m_bCallbackOnLogicalFailure = true;
    o.m_strLogicalFailureCallback = L"\"C:\\Program Files\\cb.exe\" -q";
}

std::vector<std::wstring> Reset() { return Describe(CErrorClientOptions()); }

} // namespace

TEST(ErrorClientOptions, ANewRecordIsResetAndAssignmentCopiesEveryField) {
    CErrorClientOptions set;
    SetEveryValue(set);
    CErrorClientOptions copy;
    EXPECT_EQ(Reset(), Describe(copy));
    copy = set;
    EXPECT_EQ(Describe(set), Describe(copy));
    // Source and target are the same object here: an assignment that freed its own texts before
    // copying them would lose them.
    CErrorClientOptions& self = copy;
    copy = self;
    EXPECT_EQ(Describe(set), Describe(copy));
    copy = CErrorClientOptions();
    EXPECT_EQ(Reset(), Describe(copy));
}

TEST(ErrorClientOptionsRegistry, SavingAResetRecordWritesEmptyTextsAndZeros) {
    Isolated silo;
    ASSERT_TRUE(silo.Ok());
    CErrorClientOptions options;
    ASSERT_TRUE(options.Save());
    const std::map<std::string, std::string> expected = {
        {"ProductName", "REG_SZ "},
        {"ProductVersion", "REG_SZ "},
        {"Directory", "REG_SZ "},
        {"LogicalFailureCallback", "REG_SZ "},
        {"DumpType", "REG_DWORD 0x0"},
        {"CallbackOnLogicalFailure", "REG_DWORD 0x0"},
        {"DumpOnLogicalFailure", "REG_DWORD 0x0"},
        {"LogLogicalFailures", "REG_DWORD 0x0"},
    };
    // Comparing whole maps also shows that Save adds no value beyond these eight, so the bucket
    // limit is not among them.
    EXPECT_EQ(expected, RegValues());
    // Only the 32-bit view holds them.
    EXPECT_EQ(1u, Reg(L"query \"" + ClientKey() + L"\" /reg:64"));
}

TEST(ErrorClientOptionsRegistry, EveryValueComesBackAndTheBucketLimitIsLeftAlone) {
    Isolated silo;
    ASSERT_TRUE(silo.Ok());
    // The limit is no field of the record. Seeding it first means Save meets an existing key and
    // must update it without clearing it.
    ASSERT_EQ(0u, RegImport(ClientSection() + L"\"MaxDumpsPerBucket\"=dword:00000007\r\n", kView));
    CErrorClientOptions saved;
    SetEveryValue(saved);
    ASSERT_TRUE(saved.Save());
    std::map<std::string, std::string> values = RegValues();
    EXPECT_EQ("REG_SZ %CSIDL_COMMON_APPDATA%\\Buckets", values["Directory"]);
    EXPECT_EQ("REG_DWORD 0x22", values["DumpType"]);
    EXPECT_EQ("REG_DWORD 0x1", values["DumpOnLogicalFailure"]);
    EXPECT_EQ("REG_DWORD 0x7", values["MaxDumpsPerBucket"]);
    // Eight values from the record and the seeded limit make nine.
    EXPECT_EQ(9u, values.size());

    CErrorClientOptions loaded;
    ASSERT_TRUE(loaded.Load());
    EXPECT_EQ(Describe(saved), Describe(loaded));
}

TEST(ErrorClientOptionsRegistry, MissingValuesTakeTheirDefaultsAndTextsComeUnexpanded) {
    Isolated silo;
    ASSERT_TRUE(silo.Ok());
    // A key with only a directory, written by an installer as REG_EXPAND_SZ.
    ASSERT_EQ(0u, RegImport(ClientSection() + L"\"Directory\"=" + RegExpandText(L"%TEMP%\\Buckets") + L"\r\n", kView));
    CErrorClientOptions loaded;
    // The record starts full, so anything Load fails to overwrite would stay behind and be seen.
    SetEveryValue(loaded);
    ASSERT_TRUE(loaded.Load());
    CErrorClientOptions expected;
    expected.m_strDirectory = L"%TEMP%\\Buckets";
    // Once the key exists, logging is the one option whose missing value does not mean its reset
    // state: it defaults to on, the others to zero or empty.
    expected.m_bLogLogicalFailures = true;
    EXPECT_EQ(Describe(expected), Describe(loaded));
}

// An absent key is not an error: Load still returns true, but gives the plain reset record,
// whereas a key that merely lacks LogLogicalFailures turns logging on.
TEST(ErrorClientOptionsRegistry, WithoutTheKeyLoggingIsOff) {
    Isolated silo;
    ASSERT_TRUE(silo.Ok());
    CErrorClientOptions loaded;
    SetEveryValue(loaded);
    ASSERT_TRUE(loaded.Load());
    EXPECT_EQ(Reset(), Describe(loaded));
    // Loading must not create the key either, since its mere presence would switch logging on at
    // the next Load.
    EXPECT_EQ((std::map<std::string, std::string>{{"missing", ""}}), RegValues());
}

// The flags are read as zero or non-zero, so 2 and 0xffffffff both load as true, and Save then
// replaces the stored number with 1.
TEST(ErrorClientOptionsRegistry, AnyNonZeroFlagIsTrueAndSavesBackAsOne) {
    Isolated silo;
    ASSERT_TRUE(silo.Ok());
    ASSERT_EQ(0u, RegImport(ClientSection() + L"\"LogLogicalFailures\"=dword:00000002\r\n"
                                               L"\"CallbackOnLogicalFailure\"=dword:ffffffff\r\n",
                            kView));
    CErrorClientOptions options;
    ASSERT_TRUE(options.Load());
    EXPECT_TRUE(options.m_bLogLogicalFailures);
    EXPECT_TRUE(options.m_bCallbackOnLogicalFailure);
    ASSERT_TRUE(options.Save());
    EXPECT_EQ("REG_DWORD 0x1", RegValues()["LogLogicalFailures"]);
    EXPECT_EQ("REG_DWORD 0x1", RegValues()["CallbackOnLogicalFailure"]);
}

// A value of another type than REG_DWORD is no setting: its bytes must not
// leak into the record (a REG_SZ "0" would read as 0x30, dumping on).
TEST(ErrorClientOptionsRegistry, AValueOfAnotherTypeKeepsItsDefault) {
    Isolated silo;
    ASSERT_TRUE(silo.Ok());
    const DWORD one = 1;
    const ULONGLONG big = 0x22;
    // Several of these would pass for valid data if the type were ignored. The binary 01 00 00 00
    // has the same bytes as a DWORD of 1, and the low half of the QWORD is 0x22, yet the callback
    // flag stays off and DumpType stays 0. Logging stays on despite its text "0", because a
    // rejected value counts as missing.
    ASSERT_EQ(0u, RegImport(ClientSection() + L"\"DumpOnLogicalFailure\"=" + RegText(L"0") +
                                L"\r\n\"LogLogicalFailures\"=" + RegText(L"0") +
                                L"\r\n\"CallbackOnLogicalFailure\"=" + RegHex(REG_BINARY, &one, sizeof one) +
                                L"\r\n\"DumpType\"=" + RegHex(REG_QWORD, &big, sizeof big) +
                                L"\r\n\"ProductName\"=" + RegHex(REG_BINARY, &one, sizeof one) + L"\r\n",
                            kView));
    CErrorClientOptions loaded;
    ASSERT_TRUE(loaded.Load());
    CErrorClientOptions expected;
    expected.m_bLogLogicalFailures = true;
    EXPECT_EQ(Describe(expected), Describe(loaded));
}

TEST(ErrorClientOptionsRegistry, WithoutAnIsolationRootNothingIsReadOrWritten) {
    // Only a fresh process goes past this line. The tests above isolate their process for as long
    // as it lives, so the refusals below could not be seen there.
    if (!testing_support::InFreshProcess()) return;  // never isolated
    CErrorClientOptions options;
    SetEveryValue(options);
    EXPECT_FALSE(options.Load());
    // A failed Load still resets the record, so a caller that ignores the result is left with
    // logging off and not with stale options.
    EXPECT_EQ(Reset(), Describe(options));
    // Filled again because the failed Load emptied it, so that Save is refused while it has real
    // values to write.
    SetEveryValue(options);
    EXPECT_FALSE(options.Save());
}
