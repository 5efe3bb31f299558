// Logical failures of processes of their own: a maker's host (its
// CompanyName "Talvane Test") stores into its bucket below Directory, named
// by the instance GUID; a full bucket stores nothing and still lets a
// report end the process; a protected-mode process and a bucket folder
// that is denied go to the temporary folder instead. The options come from
// the process-wide export, and once from the registry of this process's
// silo, which the probes share.
#include <gtest/gtest.h>
#include "dvErrorInstance.h"
#include "dvStringImpl.h"
#include "error_instance_support.h"
#include "process_runner.h"
#include "registry_witness.h"
#include "scratch_folder.h"
#include "silo_support.h"
#include <regex>

using namespace dvLib;
using testing_support::FileExists;
using testing_support::ReadFileBytes;
using testing_support::RunProgram;
using testing_support::ScratchFolder;
using testing_support::TestFolder;

namespace {

const DWORD kTerminated = 0x40010004;

struct ProbeRun {
    DWORD exitCode = 0;
    std::string output;
    std::string report, file, submit;  // what the probe printed for each step
};

ProbeRun RunMaker(const std::wstring& scenario, const std::wstring& directory, const std::wstring& callback = L"",
                  const std::wstring& exe = L"probe_error_maker.exe") {
    ProbeRun run;
    std::wstring arguments = silo_support::ProcessSilo() + L" " + scenario + L" \"" + directory + L"\"";
    if (!callback.empty()) arguments += L" \"" + callback + L"\"";
    run.exitCode = (DWORD)RunProgram(exe, arguments, run.output);
    std::smatch m;
    if (std::regex_search(run.output, m, std::regex("report (0x[0-9A-F]{8})"))) run.report = m[1];
    if (std::regex_search(run.output, m, std::regex("file ([^\r\n]+)"))) run.file = m[1];
    if (std::regex_search(run.output, m, std::regex("submit (0x[0-9A-F]{8})"))) run.submit = m[1];
    return run;
}

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::string TempFolder() {
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    return folder;
}

std::string Folder(const std::string& path) { return path.substr(0, path.find_last_of('\\') + 1); }

int CountDat(std::wstring folder) {
    if (!folder.empty() && folder.back() == L'\\') folder.pop_back();
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((folder + L"\\*.dat").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return 0;
    int count = 0;
    do ++count;
    while (FindNextFileW(find, &found));
    FindClose(find);
    return count;
}

const std::wstring kErrorClient = L"Druvan\\Debug\\ErrorClient";

// Copies a bucket's instance files where the model of the store's files
// reads them after this program (error_buckets.cmake).
void KeepForModel(const std::wstring& bucket) {
    std::wstring name = bucket;
    if (!name.empty() && name.back() == L'\\') name.pop_back();
    name = name.substr(name.find_last_of(L'\\') + 1);
    const std::wstring target = L"error_buckets_out\\" + name + L"\\";
    CreateDirectoryW(L"error_buckets_out", nullptr);
    CreateDirectoryW(target.c_str(), nullptr);
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((bucket + L"\\*.dat").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring file = found.cFileName;
        if (file.compare(0, 6, L"filler") != 0)
            CopyFileW((bucket + L"\\" + file).c_str(), (target + file).c_str(), FALSE);
    } while (FindNextFileW(find, &found));
    FindClose(find);
}

int Count(const std::string& output, const char* label) {
    std::smatch m;
    return std::regex_search(output, m, std::regex(std::string(label) + " (-?[0-9]+)")) ? std::stoi(m[1]) : -1;
}

void SetMaxDumps(DWORD maximum) {
    ASSERT_EQ(0u, brevik_test::Reg(L"add \"" + silo_support::RegKey(kErrorClient) +
                                   L"\" /v MaxDumpsPerBucket /t REG_DWORD /d " + std::to_wstring(maximum) +
                                   L" /f /reg:32"));
}

class ErrorBuckets : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_silo.Ok()); }
    error_instance_support::ErrorClientSilo m_silo;
    ScratchFolder m_directory{L"error-buckets"};
};

TEST_F(ErrorBuckets, TheMakersReportIsStoredInItsBucketNamedByTheGuid) {
    ProbeRun run = RunMaker(L"report", m_directory.Path());
    ASSERT_EQ(0u, run.exitCode) << run.output;
    EXPECT_EQ("0x00000000", run.report) << run.output;
    // Kept in the bucket: no callback program, result 1.
    EXPECT_EQ("0x00000001", run.submit) << run.output;
    const std::string directory(m_directory.Path().begin(), m_directory.Path().end());
    std::smatch m;
    const std::string file = run.file;
    ASSERT_TRUE(std::regex_match(file, m, std::regex(std::regex_replace(directory, std::regex("\\\\"), "\\\\") +
                                                     "\\\\([0-9A-F]{8})\\\\([0-9A-F-]{36})\\.dat")))
        << file;
    ASSERT_TRUE(FileExists(Wide(file)));

    CErrorInstance instance;
    ASSERT_EQ(S_OK, instance.Open(Wide(file).c_str(), 0));
    IKeyValueCollection* properties = nullptr;
    ASSERT_EQ(S_OK, instance.GetProperties(&properties));
    DWORD bucket = 0;
    bool maker = false;
    GUID id;
    EXPECT_TRUE(properties->GetUInt32(3, &bucket));
    EXPECT_TRUE(properties->GetBool(25, &maker));
    EXPECT_TRUE(properties->GetGuid(2, &id));
    properties->Release();
    char text[64];
    snprintf(text, sizeof text, "%08lX", (unsigned long)bucket);
    EXPECT_EQ(m[1].str(), text);
    EXPECT_TRUE(maker);
    snprintf(text, sizeof text, "%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", (unsigned long)id.Data1,
             id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5],
             id.Data4[6], id.Data4[7]);
    EXPECT_EQ(m[2].str(), text);
    EXPECT_EQ(S_OK, instance.SubmitPending());

    // A second report of the same failure joins the bucket.
    ProbeRun again = RunMaker(L"report", m_directory.Path());
    EXPECT_EQ(Folder(file), Folder(again.file));
    EXPECT_EQ(2, CountDat(Wide(Folder(file))));
    KeepForModel(Wide(Folder(file)));
}

// Eight threads, an instance each, report the same failure into one bucket
// while a ninth keeps setting and clearing the sink, the filter and the
// options; the sink reports once more from inside OnSubmit. Bounded: 400
// reports or 2.5 s, a watchdog of 60 s against a deadlock.
TEST_F(ErrorBuckets, EightReportersWhileTheSinkFilterAndOptionsChange) {
    SetMaxDumps(1000);
    ProbeRun run = RunMaker(L"stress", m_directory.Path());
    ASSERT_EQ(0u, run.exitCode) << run.output;
    const int stored = Count(run.output, "stored");
    EXPECT_EQ(0, Count(run.output, "other")) << run.output;
    EXPECT_GT(stored, 8) << run.output;
    EXPECT_GT(Count(run.output, "swaps"), 0) << run.output;
    const std::wstring bucket = Wide(Folder(run.file));
    EXPECT_EQ(stored, CountDat(bucket)) << run.output;
    KeepForModel(bucket);
}

TEST_F(ErrorBuckets, AFullBucketStoresNothingAndTheReportStillEndsTheProcess) {
    ProbeRun first = RunMaker(L"report", m_directory.Path());
    ASSERT_EQ("0x00000000", first.report) << first.output;
    const std::wstring bucket = Wide(Folder(first.file));

    // MaxDumpsPerBucket 0: every existing bucket is full.
    SetMaxDumps(0);
    ProbeRun full = RunMaker(L"terminate", m_directory.Path());
    EXPECT_EQ(kTerminated, full.exitCode) << full.output;
    EXPECT_EQ("0x00000001", full.report) << full.output;
    EXPECT_EQ("", full.submit);
    EXPECT_EQ(1, CountDat(bucket));

    // The default of 10, reached by files already there.
    ASSERT_EQ(0u, brevik_test::Reg(L"delete \"" + silo_support::RegKey(kErrorClient) +
                                   L"\" /v MaxDumpsPerBucket /f /reg:32"));
    for (int i = 0; i < 9; ++i) brevik_test::WriteFileBytes(bucket + L"filler" + std::to_wstring(i) + L".dat", "x", 1);
    ProbeRun tenth = RunMaker(L"report", m_directory.Path());
    EXPECT_EQ("0x00000001", tenth.report) << tenth.output;
    EXPECT_EQ(10, CountDat(bucket));

    // A report that stored ends the process at its submission too.
    SetMaxDumps(1000);
    ProbeRun stored = RunMaker(L"terminate", m_directory.Path());
    EXPECT_EQ(kTerminated, stored.exitCode) << stored.output;
    EXPECT_EQ("0x00000000", stored.report) << stored.output;
    EXPECT_EQ(11, CountDat(bucket));
}

TEST_F(ErrorBuckets, OptionsFromTheRegistryOfTheSilo) {
    const std::wstring directory = m_directory.Path();
    ASSERT_EQ(0u, brevik_test::RegImport(silo_support::Section(kErrorClient) + L"\"Directory\"=" +
                                         brevik_test::RegText(directory) +
                                         L"\r\n\"ProductName\"=\"Registry Product\"\r\n", L"/reg:32"));
    ProbeRun run = RunMaker(L"report", L"-");
    EXPECT_EQ("0x00000000", run.report) << run.output;
    ASSERT_EQ(0u, Folder(run.file).find(std::string(directory.begin(), directory.end()) + "\\")) << run.file;
    CErrorInstance instance;
    ASSERT_EQ(S_OK, instance.Open(Wide(run.file).c_str(), 0));
    CKeyValueCollectionImpl* pattern = CKeyValueCollectionImpl::Create();
    error_instance_support::SetText(pattern, 4, L"Registry Product");
    bool match = false;
    EXPECT_EQ(S_OK, instance.Matches(pattern, &match));
    EXPECT_TRUE(match);
    pattern->Release();

    // LogLogicalFailures 0 in the key: not recorded.
    ASSERT_EQ(0u, brevik_test::Reg(L"add \"" + silo_support::RegKey(kErrorClient) +
                                   L"\" /v LogLogicalFailures /t REG_DWORD /d 0 /f /reg:32"));
    ProbeRun off = RunMaker(L"report", L"-");
    EXPECT_EQ("0x8007050C", off.report) << off.output;
}

// Where the maker's report cannot go to its bucket it goes to the temporary
// folder, and the callback program is told that the file is its own.
TEST_F(ErrorBuckets, ProtectedModeAndADeniedFolderUseTheTemporaryFolder) {
    const std::wstring record = m_directory.Path(L"callback.txt");
    SetEnvironmentVariableW(L"BREVIK_CALLBACK_RECORD", record.c_str());
    const std::wstring callback = TestFolder() + L"probe_error_callback.exe";
    struct Case {
        const char* what;
        std::wstring scenario, directory, exe;
    };
    std::vector<Case> cases;
    testing_support::RenamedProgram protectedProbe(L"probe_error_maker.exe", L"probe_error_protected.exe", nullptr,
                                                   nullptr, {{L"ieframe", L"native"}});
    cases.push_back({"protected mode", L"protected", m_directory.Path(), protectedProbe.Name()});
    if (GetFileAttributesW(L"Z:\\sys") != INVALID_FILE_ATTRIBUTES)
        cases.push_back({"denied bucket folder", L"report", L"Z:\\sys", L"probe_error_maker.exe"});
    else
        printf("Z:\\sys is missing here: the denied-folder case is skipped\n");
    for (const Case& c : cases) {
        DeleteFileW(record.c_str());
        ProbeRun run = RunMaker(c.scenario, c.directory, callback, c.exe);
        EXPECT_EQ("0x00000000", run.report) << c.what << "\n" << run.output;
        if (c.scenario == L"protected") {
            EXPECT_NE(std::string::npos, run.output.find("frame loaded")) << run.output;
        }
        EXPECT_EQ(TempFolder(), Folder(run.file)) << c.what;
        EXPECT_EQ("0x00000000", run.submit) << c.what;
        const std::string recorded = ReadFileBytes(record);
        EXPECT_NE(std::string::npos, recorded.find("/file \"" + run.file + "\" /tempfile\n")) << c.what << recorded;
        DeleteFileW(Wide(run.file).c_str());
    }
    SetEnvironmentVariableW(L"BREVIK_CALLBACK_RECORD", nullptr);
    EXPECT_EQ(0, CountDat(m_directory.Path()));
}

} // namespace
