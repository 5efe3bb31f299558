// The error-instance facade as a host uses it, in a process that is not the
// maker's (this program has no version resource): its logical failures go
// to the user's temporary folder and the callback program is told so. The
// options come through the process-wide export; the sink, the filter and
// the callback program are the host's.
#include <gtest/gtest.h>
#include "dvErrorClientOptions.h"
#include "dvErrorInstance.h"
#include "dvStringImpl.h"
#include "error_instance_support.h"
#include "process_runner.h"
#include "scratch_folder.h"

using namespace dvLib;
using namespace error_instance_support;
using testing_support::FileExists;
using testing_support::ReadFileBytes;
using testing_support::ScratchFolder;
using testing_support::TempFolder;
using testing_support::TestFolder;

namespace {

const HRESULT kNotSampled = (HRESULT)0x8007050C;

struct OptionsSpec {
    std::wstring directory;
    std::wstring callback;  // empty: no callback program
    bool log = true;
    bool dump = false;
};

void SetOptions(const OptionsSpec& spec) {
    CErrorClientOptions options;
    options.m_strDirectory = spec.directory.c_str();
    options.m_bLogLogicalFailures = spec.log;
    options.m_bDumpOnLogicalFailure = spec.dump;
    options.m_bCallbackOnLogicalFailure = !spec.callback.empty();
    options.m_strLogicalFailureCallback = spec.callback.c_str();
    options.m_strProductName = L"Brevik Tests";
    ASSERT_TRUE(SetProcessErrorClientOptions(options));
}

std::wstring Text(IKeyValueCollection* properties, DWORD key) {
    IBase* object = nullptr;
    if (!properties->GetObjectPtr(key, &object) || !object) return L"<missing>";
    CInterfacePtr<IString> text(object);
    object->Release();
    return text ? std::wstring(text->GetStringW()) : L"<no text>";
}

DWORD Number(IKeyValueCollection* properties, DWORD key) {
    DWORD value = 0xDEADBEEF;
    properties->GetUInt32(key, &value);
    return value;
}

// CRC-32 (reflected, 0xEDB88320), written here apart from the library's.
DWORD Crc(const std::string& bytes) {
    DWORD crc = 0xFFFFFFFF;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

// What the bucket identifier of a logical failure must be: the module name
// with A-Z folded, in UTF-16LE, then the offset as eight bytes.
DWORD ExpectedBucket(IKeyValueCollection* properties) {
    std::wstring module = Text(properties, 11);
    ULONGLONG offset = 0;
    properties->GetUInt64(14, &offset);
    std::string bytes;
    for (wchar_t c : module) {
        if (c >= L'A' && c <= L'Z') c = (wchar_t)(c - L'A' + L'a');
        bytes += (char)(c & 0xFF);
        bytes += (char)(c >> 8);
    }
    bytes.append(reinterpret_cast<const char*>(&offset), sizeof offset);
    return Crc(bytes);
}

__attribute__((noinline)) HRESULT ReportFromHere(CErrorInstance& instance, const wchar_t* callerText = L"caller",
                                                 DWORD divisor = 1) {
    return instance.ReportLogicalFailure(L"a logical failure", nullptr, 17, 18, 19, true, false, divisor,
                                         callerText);
}

// A report whose temporary file the callback never gets: the file stays
// for the test to look at (and remove).
std::wstring StoreKeptReport(CErrorInstance& instance) {
    TestSink* keep = new TestSink([](CErrorInstance*, bool* run) {
        *run = false;
        return S_OK;
    });
    EXPECT_TRUE(SetErrorInstanceSink(keep));
    keep->Release();
    EXPECT_EQ(S_OK, ReportFromHere(instance));
    CStringW path;
    EXPECT_EQ(S_OK, instance.GetFilePath(path));
    EXPECT_EQ(S_OK, instance.SubmitPending());
    EXPECT_TRUE(ClearErrorInstanceSink());
    return path.GetString();
}

class ErrorInstance : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_silo.Ok()); }
    ErrorClientSilo m_silo;
};

TEST_F(ErrorInstance, ALogicalFailureOutsideTheMakersProcessGoesToTheTemporaryFolder) {
    ScratchFolder directory(L"error-report");
    SetOptions({directory.Path()});
    CErrorInstance instance;
    ASSERT_EQ(S_OK, ReportFromHere(instance));
    CStringW path;
    ASSERT_EQ(S_OK, instance.GetFilePath(path));
    const std::wstring stored = path.GetString();
    EXPECT_EQ(TempFolder(), stored.substr(0, stored.find_last_of(L'\\') + 1));

    IKeyValueCollection* properties = nullptr;
    ASSERT_EQ(S_OK, instance.GetProperties(&properties));
    // The file is named by the instance's GUID.
    GUID id;
    ASSERT_TRUE(properties->GetGuid(2, &id));
    wchar_t name[64];
    swprintf(name, 64, L"%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X.dat", (unsigned long)id.Data1, id.Data2,
             id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6],
             id.Data4[7]);
    EXPECT_EQ(std::wstring(name), stored.substr(stored.find_last_of(L'\\') + 1));
    EXPECT_EQ(1u, Number(properties, 31));
    EXPECT_EQ(L"caller", Text(properties, 32));
    EXPECT_EQ(L"a logical failure", Text(properties, 16));
    EXPECT_EQ(L"Brevik Tests", Text(properties, 4));
    EXPECT_FALSE(properties->Exists(5));
    EXPECT_EQ(17u, Number(properties, 17));
    bool maker = true;
    EXPECT_TRUE(properties->GetBool(25, &maker));
    EXPECT_FALSE(maker);
    EXPECT_EQ(ExpectedBucket(properties), Number(properties, 3));
    // The failure address is the reporter's return address: in this program.
    EXPECT_EQ(L"brevik_error_instance", Text(properties, 11));
    properties->Release();

    // No bucket folder for a process that is not the maker's.
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((directory.Path() + L"\\*").c_str(), &found);
    int entries = 0;
    if (find != INVALID_HANDLE_VALUE) {
        do ++entries;
        while (FindNextFileW(find, &found));
        FindClose(find);
    }
    EXPECT_EQ(2, entries);  // "." and ".."

    // Without a callback program the temporary file is removed at
    // submission (1: no program ran); allow-terminate does not end a
    // process that is not the maker's.
    EXPECT_EQ(1, instance.SubmitPending());
    EXPECT_FALSE(FileExists(stored));
    EXPECT_EQ(E_UNEXPECTED, instance.GetFilePath(path));
}

TEST_F(ErrorInstance, AnswersForArgumentsOptionsAndMissingFiles) {
    ScratchFolder directory(L"error-answers");
    CErrorInstance instance;
    SetOptions({directory.Path()});
    EXPECT_EQ(E_INVALIDARG, ReportFromHere(instance, L"x", 0));
    // An instance reads the options once; a new one sees what changed.
    SetOptions({directory.Path(), L"", false});
    CErrorInstance notLogging;
    EXPECT_EQ(kNotSampled, ReportFromHere(notLogging));
    SetOptions({L""});
    EXPECT_EQ(kNotSampled, ReportFromHere(notLogging));
    CErrorInstance noDirectory;
    EXPECT_EQ(E_INVALIDARG, ReportFromHere(noDirectory));

    // No file open: the store operations answer E_UNEXPECTED.
    IKeyValueCollection* properties = nullptr;
    ULONGLONG count = 7;
    CStringW text;
    bool match = true;
    EXPECT_EQ(E_UNEXPECTED, instance.GetProperties(&properties));
    EXPECT_EQ(E_UNEXPECTED, instance.GetAttachmentCount(&count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(E_UNEXPECTED, instance.GetFilePath(text));
    EXPECT_EQ(E_UNEXPECTED, instance.Compact());
    EXPECT_EQ(E_UNEXPECTED, instance.Matches(nullptr, &match));
    EXPECT_FALSE(match);
    // Null out pointers and required arguments.
    EXPECT_EQ(E_INVALIDARG, instance.GetProperties(nullptr));
    EXPECT_EQ(E_INVALIDARG, instance.GetStringPairCount(nullptr));
    EXPECT_EQ(E_INVALIDARG, instance.AddStringPair(nullptr, L"x"));
    EXPECT_EQ(E_INVALIDARG, instance.AttachFile(L"x", nullptr, nullptr));
    EXPECT_EQ(E_INVALIDARG, instance.Matches(nullptr, nullptr));
    EXPECT_EQ(E_INVALIDARG, instance.Open(nullptr, 0));
    EXPECT_EQ(E_INVALIDARG, instance.Open(L"C:\\x.dat", 2));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
              instance.Open((directory.Path() + L"\\missing.dat").c_str(), 0));
}

TEST_F(ErrorInstance, AFilterAnsweringFalseDropsTheReport) {
    ScratchFolder directory(L"error-filter");
    SetOptions({directory.Path()});
    DWORD bucket = 0;
    TestFilter* filter = new TestFilter([&](IKeyValueCollection* properties) {
        // Asked once the bucket identifier is set.
        properties->GetUInt32(3, &bucket);
        return false;
    });
    ASSERT_TRUE(SetErrorInstanceFilter(filter));
    filter->Release();
    CErrorInstance instance;
    EXPECT_EQ(S_OK, ReportFromHere(instance));
    EXPECT_TRUE(ClearErrorInstanceFilter());
    EXPECT_EQ(1, filter->calls);
    EXPECT_NE(0u, bucket);
    CStringW path;
    EXPECT_EQ(E_UNEXPECTED, instance.GetFilePath(path));
    EXPECT_EQ(S_OK, instance.SubmitPending());
}

struct CallbackRecord {
    explicit CallbackRecord(const ScratchFolder& folder) : path(folder.Path(L"callback.txt")) {
        SetEnvironmentVariableW(L"BREVIK_CALLBACK_RECORD", path.c_str());
    }
    ~CallbackRecord() { SetEnvironmentVariableW(L"BREVIK_CALLBACK_RECORD", nullptr); }
    std::string Read() const { return ReadFileBytes(path); }
    std::wstring path;
};

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

TEST_F(ErrorInstance, TheCallbackProgramGetsTheTemporaryFileAndReadsIt) {
    ScratchFolder directory(L"error-callback");
    CallbackRecord record(directory);
    const std::wstring program = TestFolder() + L"probe_error_callback.exe";
    const struct {
        std::wstring callback;
        std::string commandStart;
    } cases[] = {
        {program, "command: \"" + Narrow(program) + "\" /file \""},
        {L"\"" + program + L"\" -quiet", "command: \"" + Narrow(program) + "\" -quiet /file \""},
    };
    for (const auto& c : cases) {
        DeleteFileW(record.path.c_str());
        SetOptions({directory.Path(), c.callback});
        CErrorInstance instance;
        ASSERT_EQ(S_OK, ReportFromHere(instance, L"called back"));
        CStringW path;
        ASSERT_EQ(S_OK, instance.GetFilePath(path));
        // 0: the program ran (and had ended when the call returned); the
        // file is now the program's.
        EXPECT_EQ(S_OK, instance.SubmitPending());
        EXPECT_EQ(c.commandStart + Narrow(path.GetString()) + "\" /tempfile\n" +
                      "file: present\ndivisor: 1\ncaller: called back\n",
                  record.Read());
        EXPECT_TRUE(FileExists(path.GetString()));
        DeleteFileW(path);
    }
}

TEST_F(ErrorInstance, TheSinkSeesTheOpenInstanceAndMayWithholdTheCallback) {
    ScratchFolder directory(L"error-sink");
    CallbackRecord record(directory);
    SetOptions({directory.Path(), TestFolder() + L"probe_error_callback.exe"});
    std::wstring seenPath;
    DWORD seenDivisor = 0;
    TestSink* sink = new TestSink([&](CErrorInstance* instance, bool* run) {
        EXPECT_TRUE(*run);
        CStringW path;
        EXPECT_EQ(S_OK, instance->GetFilePath(path));
        seenPath = path.GetString();
        IKeyValueCollection* properties = nullptr;
        EXPECT_EQ(S_OK, instance->GetProperties(&properties));
        if (properties) {
            seenDivisor = Number(properties, 31);
            properties->Release();
        }
        *run = false;
        return S_OK;
    });
    ASSERT_TRUE(SetErrorInstanceSink(sink));
    CErrorInstance instance;
    ASSERT_EQ(S_OK, ReportFromHere(instance));
    CStringW path;
    ASSERT_EQ(S_OK, instance.GetFilePath(path));
    EXPECT_EQ(S_OK, instance.SubmitPending());
    EXPECT_TRUE(ClearErrorInstanceSink());
    EXPECT_EQ(std::wstring(path.GetString()), seenPath);
    EXPECT_EQ(1u, seenDivisor);
    // No program ran, and the temporary file was not taken from it.
    EXPECT_FALSE(FileExists(record.path));
    EXPECT_TRUE(FileExists(seenPath));
    // A stored file opened again is no new report: its submission runs
    // neither the sink nor the program.
    ASSERT_TRUE(SetErrorInstanceSink(sink));
    ASSERT_EQ(S_OK, instance.Open(seenPath.c_str(), 0));
    EXPECT_EQ(S_OK, instance.SubmitPending());
    EXPECT_TRUE(ClearErrorInstanceSink());
    EXPECT_EQ(1, sink->calls);
    EXPECT_FALSE(FileExists(record.path));
    DeleteFileW(seenPath.c_str());
    sink->Release();
}

TEST_F(ErrorInstance, ASinkSubmittingItsOwnInstanceOnlyClosesIt) {
    ScratchFolder directory(L"error-resubmit");
    SetOptions({directory.Path()});
    HRESULT inner = E_FAIL;
    TestSink* sink = new TestSink([&](CErrorInstance* instance, bool*) {
        inner = instance->SubmitPending();
        CStringW path;
        EXPECT_EQ(E_UNEXPECTED, instance->GetFilePath(path));
        return S_OK;
    });
    ASSERT_TRUE(SetErrorInstanceSink(sink));
    sink->Release();
    CErrorInstance instance;
    ASSERT_EQ(S_OK, ReportFromHere(instance));
    EXPECT_EQ(1, instance.SubmitPending());
    EXPECT_TRUE(ClearErrorInstanceSink());
    EXPECT_EQ(S_OK, inner);
    EXPECT_EQ(1, sink->calls);
}

TEST_F(ErrorInstance, PairsAddedBeforeAFileOpensJoinItsStoredList) {
    ScratchFolder directory(L"error-pairs");
    SetOptions({directory.Path()});
    CErrorInstance instance;
    const std::wstring path = StoreKeptReport(instance);
    ASSERT_TRUE(FileExists(path));

    // A file without a list: no pairs, and reading writes nothing (a
    // read-only open submits cleanly).
    ULONGLONG count = 9;
    ASSERT_EQ(S_OK, instance.Open(path.c_str(), 0));
    EXPECT_EQ(S_OK, instance.GetStringPairCount(&count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(S_OK, instance.SubmitPending());

    ASSERT_EQ(S_OK, instance.Open(path.c_str(), 1));
    EXPECT_EQ(S_OK, instance.AddStringPair(L"a", L"1"));
    EXPECT_EQ(S_OK, instance.AddStringPair(L"b", L"2"));
    EXPECT_EQ(S_OK, instance.SubmitPending());

    // Added while no file is open, then the file opens: its two stored
    // pairs are shown and kept, the new one joins them.
    EXPECT_EQ(S_OK, instance.AddStringPair(L"c", L"3"));
    ASSERT_EQ(S_OK, instance.Open(path.c_str(), 1));
    EXPECT_EQ(S_OK, instance.GetStringPairCount(&count));
    EXPECT_EQ(3u, count);
    EXPECT_EQ(S_OK, instance.SubmitPending());

    ASSERT_EQ(S_OK, instance.Open(path.c_str(), 0));
    ASSERT_EQ(S_OK, instance.GetStringPairCount(&count));
    ASSERT_EQ(3u, count);
    const wchar_t* expected[][2] = {{L"a", L"1"}, {L"b", L"2"}, {L"c", L"3"}};
    for (ULONGLONG i = 0; i < 3; ++i) {
        CStringW first, second;
        ASSERT_EQ(S_OK, instance.GetStringPair(i, first, second));
        EXPECT_STREQ(expected[i][0], first);
        EXPECT_STREQ(expected[i][1], second);
    }
    CStringW first, second;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), instance.GetStringPair(3, first, second));
    EXPECT_EQ(S_OK, instance.SubmitPending());

    // A list read from a file goes with it: a second file does not show it.
    CErrorInstance other;
    const std::wstring second_path = StoreKeptReport(other);
    ASSERT_EQ(S_OK, instance.Open(path.c_str(), 0));
    EXPECT_EQ(S_OK, instance.GetStringPairCount(&count));
    EXPECT_EQ(S_OK, instance.SubmitPending());
    ASSERT_EQ(S_OK, instance.Open(second_path.c_str(), 0));
    EXPECT_EQ(S_OK, instance.GetStringPairCount(&count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(S_OK, instance.SubmitPending());
    DeleteFileW(path.c_str());
    DeleteFileW(second_path.c_str());
}

TEST_F(ErrorInstance, MatchesComparesTheStoredProperties) {
    ScratchFolder directory(L"error-matches");
    SetOptions({directory.Path()});
    CErrorInstance instance;
    const std::wstring path = StoreKeptReport(instance);
    ASSERT_EQ(S_OK, instance.Open(path.c_str(), 0));
    CKeyValueCollectionImpl* pattern = CKeyValueCollectionImpl::Create();
    pattern->SetUInt32(31, 1);
    SetText(pattern, 32, L"CALLER");
    bool match = false;
    EXPECT_EQ(S_OK, instance.Matches(pattern, &match));
    EXPECT_TRUE(match);
    pattern->SetUInt32(31, 2);
    EXPECT_EQ(S_OK, instance.Matches(pattern, &match));
    EXPECT_FALSE(match);
    pattern->Release();
    EXPECT_EQ(S_OK, instance.SubmitPending());
    DeleteFileW(path.c_str());
}

// One minidump (a few seconds under Wine).
TEST_F(ErrorInstance, DumpOnLogicalFailureAttachesTheDump) {
    ScratchFolder directory(L"error-dump");
    OptionsSpec spec{directory.Path()};
    spec.dump = true;
    SetOptions(spec);
    CErrorInstance instance;
    ASSERT_EQ(S_OK, instance.ReportLogicalFailure(nullptr, nullptr, 0, 0, 0, false, true, 1, nullptr));
    ULONGLONG count = 0, size = 0;
    ASSERT_EQ(S_OK, instance.GetAttachmentCount(&count));
    EXPECT_EQ(1u, count);
    CStringW name;
    EXPECT_EQ(S_OK, instance.GetAttachmentName(0ull, name));
    EXPECT_STREQ(L"Dump", name);
    EXPECT_EQ(S_OK, instance.GetAttachmentSize(L"Dump", &size));
    EXPECT_GT(size, 1000u);
    IByteStream* data = nullptr;
    ASSERT_EQ(S_OK, instance.GetAttachmentData(L"Dump", &data));
    char signature[4] = {};
    EXPECT_TRUE(data->SetPosition(0));
    EXPECT_TRUE(data->Read(signature, 4));
    EXPECT_EQ(0, memcmp(signature, "MDMP", 4));
    data->Release();
    EXPECT_EQ(1, instance.SubmitPending());
}

} // namespace
