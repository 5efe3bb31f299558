// CPEBReader, through the import library, over child processes that print
// their own command line and module list (probe_process_target.exe): the
// reader must find what the child itself reports.
#include <gtest/gtest.h>
#include "dvPEBReader.h"
#include "process_target.h"

using namespace dvLib;
using namespace testing_support;

namespace {

const HRESULT kNotOpened = (HRESULT)0x80070308;

// The reader's map against the first `count` modules of the child's own
// list (all of them when count is 0).
void ExpectModules(const CModuleMap& read, const std::vector<TargetModule>& own, size_t count = 0) {
    if (!count) count = own.size();
    ASSERT_LE(count, own.size());
    EXPECT_EQ(count, read.size());
    for (size_t i = 0; i < count; ++i) {
        HMODULE base = reinterpret_cast<HMODULE>(own[i].base);
        auto found = read.find(base);
        ASSERT_NE(read.end(), found) << i;
        EXPECT_EQ(base, found->second.m_hModule);
        EXPECT_EQ(static_cast<void*>(base), found->second.m_pBaseAddress);
        EXPECT_EQ(own[i].size, found->second.m_dwImageSize) << i;
        EXPECT_STREQ(own[i].path.c_str(), found->second.m_strPath.GetString());
    }
}

} // namespace

TEST(PEBReader, ReadsTheCommandLineAndModulesTheChildReports) {
    const std::wstring line = L"\"" + ProcessTarget::Exe() + L"\"  \"two  words\" \"say \\\"hi\\\"\" caf\u00e9";
    ProcessTarget child(ProcessTarget::Exe(), line, nullptr);
    ASSERT_TRUE(child.Ready());
    ASSERT_EQ(line, child.commandLine);
    CPEBReader reader;
    ASSERT_EQ(S_OK, reader.Open(child.Id()));
    CStringW read;
    ASSERT_EQ(S_OK, reader.GetCommandLine(read));
    EXPECT_STREQ(line.c_str(), read.GetString());
    CModuleMap modules;
    ASSERT_EQ(S_OK, reader.GetModules(modules));
    ExpectModules(modules, child.modules);
}

TEST(PEBReader, ReadsThreeHundredExtraModules) {
    ProcessTarget child(L"--copies 300");
    ASSERT_TRUE(child.Ready()) << child.Output();
    ASSERT_GT(child.modules.size(), 300u);
    CPEBReader reader;
    ASSERT_EQ(S_OK, reader.Open(child.Id()));
    CModuleMap modules;
    ASSERT_EQ(S_OK, reader.GetModules(modules));
    ExpectModules(modules, child.modules);
}

TEST(PEBReader, AnEmptyCommandLineIsSuccessAndLeavesTheOutputAlone) {
    ProcessTarget child(L"--zero-command-line");
    ASSERT_TRUE(child.Ready());
    CPEBReader reader;
    ASSERT_EQ(S_OK, reader.Open(child.Id()));
    CStringW read(L"untouched");
    EXPECT_EQ(S_OK, reader.GetCommandLine(read));
    EXPECT_STREQ(L"untouched", read.GetString());
}

// A malformed target: a byte count that ends in half a character. Only the
// whole characters are text; one byte alone is no text at all.
TEST(PEBReader, AnOddByteCountReadsTheWholeCharactersOnly) {
    const std::wstring line = L"\"" + ProcessTarget::Exe() + L"\" odd \u4e2d\u6587";
    struct Case {
        int bytes;
        std::wstring read;
    } cases[] = {
        {int(line.size() * 2 - 1), line.substr(0, line.size() - 1)},
        {int(line.size() * 2 - 3), line.substr(0, line.size() - 2)},
        {1, L"untouched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        ProcessTarget child(ProcessTarget::Exe(), line + L" --command-line-bytes " + std::to_wstring(c.bytes), nullptr);
        ASSERT_TRUE(child.Ready());
        CPEBReader reader;
        ASSERT_EQ(S_OK, reader.Open(child.Id()));
        CStringW read(L"untouched");
        EXPECT_EQ(S_OK, reader.GetCommandLine(read));
        EXPECT_EQ(c.read, std::wstring(read.GetString()));
    }
}

// The child changes the forward link of one loader entry while it is read:
// a link nobody can read, or one back to the entry before (a loop that never
// meets the list head). The walk ends there with success and what it read.
TEST(PEBReader, AWalkCutShortReturnsTheModulesBeforeTheCut) {
    struct Case {
        const wchar_t* option;
        size_t entry;
    } cases[] = {{L"--break-link 3", 3}, {L"--loop-link 2", 2}, {L"--loop-link 5", 5}};
    for (const Case& c : cases) {
        ProcessTarget child(c.option);
        ASSERT_TRUE(child.Ready()) << c.option;
        ASSERT_GT(child.modules.size(), c.entry + 1);
        ASSERT_EQ(child.modules[c.entry].base, child.cut) << "the child's list is in load order";
        CPEBReader reader;
        ASSERT_EQ(S_OK, reader.Open(child.Id()));
        CModuleMap modules;
        EXPECT_EQ(S_OK, reader.GetModules(modules)) << c.option;
        ExpectModules(modules, child.modules, c.entry + 1);
        EXPECT_EQ(0, child.Finish()) << "the child put its list back";
    }
}

TEST(PEBReader, FailuresToOpenAndReadsBeforeAnOpenAreReported) {
    CPEBReader reader;
    CStringW line(L"untouched");
    CModuleMap modules;
    EXPECT_EQ(kNotOpened, reader.GetCommandLine(line));
    EXPECT_EQ(kNotOpened, reader.GetModules(modules));

    // Process ids are multiples of four: this one never names a process.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER), reader.Open(0xFFFFFFF3));
    EmptyDaclSecurity noAccess;
    ProcessTarget guarded(L"", noAccess.Get());
    ASSERT_TRUE(guarded.Ready());
    EXPECT_EQ(E_ACCESSDENIED, reader.Open(guarded.Id()));
    EXPECT_EQ(kNotOpened, reader.GetCommandLine(line));
    EXPECT_EQ(kNotOpened, reader.GetModules(modules));
    EXPECT_STREQ(L"untouched", line.GetString());
    EXPECT_TRUE(modules.empty());
}

TEST(PEBReader, ASecondOpenReplacesTheFirst) {
    ProcessTarget first(L"first");
    ProcessTarget second(L"--copies 2 second");
    ASSERT_TRUE(first.Ready());
    ASSERT_TRUE(second.Ready());
    CPEBReader reader;
    ASSERT_EQ(S_OK, reader.Open(first.Id()));
    ASSERT_EQ(S_OK, reader.Open(second.Id()));
    CStringW line;
    ASSERT_EQ(S_OK, reader.GetCommandLine(line));
    EXPECT_STREQ(second.commandLine.c_str(), line.GetString());
    CModuleMap modules;
    ASSERT_EQ(S_OK, reader.GetModules(modules));
    ExpectModules(modules, second.modules);

    // A failed open leaves nothing of the earlier process to read.
    EXPECT_LT(reader.Open(0xFFFFFFF3), 0);
    EXPECT_EQ(kNotOpened, reader.GetCommandLine(line));
}
