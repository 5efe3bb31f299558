// CTraceControl through the import library: what its setters refuse, copies,
// the ordinals of its constructors, and the boot-time configuration that
// persistent sessions leave in the registry, read back with reg.exe. ETW
// answers here with the system's own functions, which under Wine accept
// every call and never run a session; internal_trace_control.cpp drives the
// answers Wine never gives.
#include <gtest/gtest.h>
#include <cstdio>
#include <functional>
#include <string>
#include "dvIsolation.h"
#include "dvTraceControl.h"
#include "process_runner.h"
#include "registry_witness.h"

namespace {

using dvLib::CTraceControl;
using dvLib::CTraceProvider;
using dvLib::CTraceProviderList;
using brevik_test::ParseRegQuery;
using brevik_test::Reg;
using brevik_test::RegTree;

// Value name to its type and data joined by one space, as in {"Start", "REG_DWORD 0x1"}. A RegTree
// holds one such map for each full key path.
typedef std::map<std::string, std::string> Values;

// {12345678-1234-5678-9ABC-DEF012345678} and {0A0B0C0D-1111-2222-3333-444455556666}
const GUID kProviderA = {0x12345678, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};
const GUID kProviderB = {0x0A0B0C0D, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
// Also serves the provider list test as a GUID that was never added.
const GUID kSessionGuid = {0xFEDCBA98, 0x7654, 0x3210, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
// Braces and upper case matter: the silo test expects this exact text back in the registry's Guid
// value.
const wchar_t kSilo[] = L"{3F2504E0-4F89-11D3-9A0C-0305E82C3301}";

const wchar_t kWmi[] = L"System\\CurrentControlSet\\Control\\WMI";
// reg.exe prints the root's long name even when asked with HKLM, so the paths that are compared
// with its output are spelled this way.
const char kAutologgerPath[] = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\WMI\\Autologger";
const char kGlobalLoggerPath[] = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\WMI\\GlobalLogger";

// Cuts each wide character down to one char, so it is right only for ASCII text, which the key
// names, paths and session names used here are.
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// The process id keeps runs that overlap apart, the tick count keeps successive ones apart. Two
// calls with one stem inside the same tick return the same name, so an earlier key of that stem
// has to be gone before the next is used.
std::wstring UniqueSession(const wchar_t* stem) {
    return std::wstring(L"dvTrace") + stem + L"_" + brevik_test::Pid() + L"_" + std::to_wstring(GetTickCount());
}

// The key and everything below it as reg.exe prints it; empty when missing.
RegTree QueryTree(const std::wstring& below) {
    // A missing key makes reg.exe fail and gives a tree without entries, while a key that exists
    // but is empty gives one entry with no values. The tests rely on that difference to tell an
    // emptied key from a removed one.
    std::string output;
    const std::wstring path = std::wstring(kWmi) + L"\\" + below;
    if (Reg(L"query \"HKLM\\" + path + L"\" /s /reg:64", &output) != 0) return {};
    RegTree tree = ParseRegQuery(output);
    // reg.exe names the key it was asked about only when it holds values.
    tree["HKEY_LOCAL_MACHINE\\" + Narrow(path)];
    return tree;
}

// The exit code is dropped because the key may not exist. Without /f reg.exe would ask for
// confirmation.
void DeleteKey(const std::wstring& below) { Reg(L"delete \"HKLM\\" + std::wstring(kWmi) + L"\\" + below + L"\" /f /reg:64"); }

// Deletes a session's Autologger key (what Remove leaves, or what a failed
// test wrote) when the test ends.
struct SessionKey {
    // Constructing this only picks a name and creates no key. The tests declare it ahead of their
    // CTraceControl, so the key is deleted after the control has been destroyed.
    std::wstring name;
    explicit SessionKey(const wchar_t* stem) : name(UniqueSession(stem)) {}
    ~SessionKey() { DeleteKey(L"Autologger\\" + name); }
    // The form that QueryTree and DeleteKey take, relative to kWmi; Path() gives the full form
    // under which the same key appears in a RegTree.
    std::wstring Below() const { return L"Autologger\\" + name; }
    std::string Path() const { return std::string(kAutologgerPath) + "\\" + Narrow(name); }
};

// Zero-padded to eight digits, so S_OK becomes "00000000" and a parent can compare the first eight
// characters of the child's output. The buffer has room for those digits and the terminator.
std::string Hex(HRESULT hr) {
    char text[16];
    sprintf(text, "%08lX", (unsigned long)hr);
    return text;
}

// ----------------------------------------------------------------- the child
// The same program started with "--dv-child <scenario> <session>" starts or
// stops a persistent file session with provider A and prints the result:
// "silo" in a process isolated in kSilo; "start" and "stop" in whatever
// Windows version the program's name is given (the tests give winxp64).
int RunChildIfAsked() {
    // Without the marker this is an ordinary test run: the function returns and start-up goes on
    // to the tests.
    const wchar_t* marker = wcsstr(GetCommandLineW(), L"--dv-child ");
    if (!marker) return 0;
    wchar_t scenario[16] = L"", session[128] = L"";
    // The widths leave one element of each array for the terminator. %ls stops at white space, so
    // a session name passed this way must not contain any. Exit codes 2 and 3 tell a bad command
    // line from a failed isolation.
    if (swscanf(marker, L"--dv-child %15ls %127ls", scenario, session) != 2) ExitProcess(2);
    if (!wcscmp(scenario, L"silo") && !dvLib::CIsolation::Init(kSilo)) ExitProcess(3);
    CTraceControl control;
    // The parents expect these exact settings in the registry: buffer size 16 comes back as 0x10,
    // flags 0x30 and level 2 under the provider. The maximum size of 0 leaves no value behind.
    control.SetSession(CTraceControl::SessionFile, session, nullptr);
    control.SetLogFile(CTraceControl::LogFileSequential, L"C:\\Logs\\child.etl", nullptr, 0);
    control.SetBufferSize(16);
    control.AddProvider(&kProviderA, 0x30, 2);
    control.SetPersistent(true);
    // Only "stop" compares equal and stops; "silo" and "start" both start. A stopping child never
    // started the session itself, so it describes the same session again and stops it from that
    // description.
    const HRESULT hr = wcscmp(scenario, L"stop") ? control.Start() : control.Stop();
    printf("%s\n", Hex(hr).c_str());
    // ExitProcess does not run the program's own exit handlers, so the line is pushed out of the
    // stdio buffer first; the parent would otherwise risk reading nothing.
    fflush(stdout);
    // Exits with 0 even when the call failed: the exit code says that the scenario ran, the
    // printed HRESULT says how it ended.
    ExitProcess(0);
}
// The initializer runs before main, so a child leaves through ExitProcess without reaching the
// test runner. The constants it uses need no run-time initialization and are ready by then.
const int s_child = RunChildIfAsked();

std::wstring OwnName() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring s(path);
    return s.substr(s.find_last_of(L'\\') + 1);
}

// ----------------------------------------------------------------- setters

struct Snapshot {
    // Texts are held as own copies, not as the control's pointers, so a later setter cannot alter
    // a snapshot. Persistence, buffer size and the append flag are left out because no case in the
    // setter table touches them, and providers are compared by number only.
    int kind, logKind;
    std::wstring name, logPath, bootLogPath;
    GUID guid;
    DWORD maximumSize;
    size_t providers;
    explicit Snapshot(const CTraceControl& c)
        : kind(c.GetSessionKind()), logKind(c.GetLogFileKind()), name(c.GetSessionName()), logPath(c.GetLogPath()),
          bootLogPath(c.GetBootLogPath()), guid(c.GetSessionGuid()), maximumSize(c.GetMaximumFileSize()),
          providers(c.GetProviders().size()) {}
    bool operator==(const Snapshot& o) const {
        return kind == o.kind && logKind == o.logKind && name == o.name && logPath == o.logPath &&
               bootLogPath == o.bootLogPath && IsEqualGUID(guid, o.guid) && maximumSize == o.maximumSize &&
               providers == o.providers;
    }
};

void ExpectSameProviders(const CTraceProviderList& expected, const CTraceProviderList& actual) {
    // Stops before the loop could index past a shorter list. A fatal assertion leaves only this
    // helper; the calling test goes on.
    ASSERT_EQ(expected.size(), actual.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(IsEqualGUID(expected[i].m_guid, actual[i].m_guid)) << i;
        EXPECT_EQ(expected[i].m_dwEnableFlags, actual[i].m_dwEnableFlags) << i;
        EXPECT_EQ(expected[i].m_dwLevel, actual[i].m_dwLevel) << i;
    }
}

} // namespace

TEST(TraceControl, SettersRefuseWhatCannotDescribeASession) {
    // The rows run in order on one object, so each refusal is checked against what the accepted
    // rows before it stored. Levels 0 and 6 lie just outside the accepted range, 1 and 5 are its
    // ends.
    struct Case {
        const char* what;
        std::function<bool(CTraceControl&)> call;
        bool accepted;
    } cases[] = {
        {"null name", [](CTraceControl& c) { return c.SetSession(1, nullptr, nullptr); }, false},
        {"empty name", [](CTraceControl& c) { return c.SetSession(1, L"", nullptr); }, false},
        {"private without GUID", [](CTraceControl& c) { return c.SetSession(2, L"P", &GUID_NULL); }, false},
        {"private with null GUID", [](CTraceControl& c) { return c.SetSession(2, L"P", nullptr); }, false},
        {"buffered without GUID", [](CTraceControl& c) { return c.SetSession(1, L"B", &GUID_NULL); }, true},
        {"private with GUID", [](CTraceControl& c) { return c.SetSession(2, L"P", &kSessionGuid); }, true},
        {"null log path", [](CTraceControl& c) { return c.SetLogFile(3, nullptr, nullptr, 5); }, false},
        {"empty log path", [](CTraceControl& c) { return c.SetLogFile(3, L"", L"C:\\b.etl", 5); }, false},
        {"circular without size", [](CTraceControl& c) { return c.SetLogFile(1, L"C:\\l.etl", nullptr, 0); }, false},
        {"new-file without size", [](CTraceControl& c) { return c.SetLogFile(4, L"C:\\l.etl", nullptr, 0); }, false},
        {"sequential without size", [](CTraceControl& c) { return c.SetLogFile(3, L"C:\\l.etl", nullptr, 0); }, true},
        {"circular with size", [](CTraceControl& c) { return c.SetLogFile(1, L"C:\\c.etl", L"D:\\c.etl", 8); }, true},
        {"level 0", [](CTraceControl& c) { return c.AddProvider(&kProviderA, 1, 0); }, false},
        {"level 6", [](CTraceControl& c) { return c.AddProvider(&kProviderA, 1, 6); }, false},
        {"GUID_NULL provider", [](CTraceControl& c) { return c.AddProvider(&GUID_NULL, 1, 3); }, false},
        {"null provider", [](CTraceControl& c) { return c.AddProvider(nullptr, 1, 3); }, false},
        {"level 1", [](CTraceControl& c) { return c.AddProvider(&kProviderA, 1, 1); }, true},
        {"level 5", [](CTraceControl& c) { return c.AddProvider(&kProviderB, 2, 5); }, true},
    };
    CTraceControl control;
    for (const Case& c : cases) {
        const Snapshot before(control);
        EXPECT_EQ(c.accepted, c.call(control)) << c.what;
        // A refusal changes nothing.
        if (!c.accepted) {
            EXPECT_TRUE(before == Snapshot(control)) << c.what;
        }
    }
    // What the accepted calls stored, the null boot path as an empty one.
    EXPECT_EQ(2, control.GetSessionKind());
    EXPECT_STREQ(L"P", control.GetSessionName());
    EXPECT_TRUE(IsEqualGUID(kSessionGuid, control.GetSessionGuid()));
    EXPECT_EQ(1, control.GetLogFileKind());
    EXPECT_STREQ(L"C:\\c.etl", control.GetLogPath());
    EXPECT_STREQ(L"D:\\c.etl", control.GetBootLogPath());
    EXPECT_EQ(8u, control.GetMaximumFileSize());
    // The two accepted provider rows in table order; the four refused ones left no record between
    // them.
    ExpectSameProviders({{kProviderA, 1, 1}, {kProviderB, 2, 5}}, control.GetProviders());
    // The boot path still holds D:\c.etl from the table, so this shows that a null one clears the
    // old text and does not keep it.
    ASSERT_TRUE(control.SetLogFile(0, L"C:\\n.etl", nullptr, 0));
    EXPECT_STREQ(L"", control.GetBootLogPath());
}

TEST(TraceControl, ProviderListGrowsAndShrinksInOrder) {
    CTraceControl control;
    // Records that AddProvider refuses are skipped; duplicates are kept.
    EXPECT_TRUE(control.AddProviders({{kProviderA, 0x1, 4}, {kProviderB, 0x2, 9}, {kProviderB, 0x3, 2}, {kProviderA, 0x4, 3}}));
    // Level 9 is out of range, so three of the four records remain, in their given order. The call
    // still answered true: one accepted record is enough.
    ExpectSameProviders({{kProviderA, 0x1, 4}, {kProviderB, 0x3, 2}, {kProviderA, 0x4, 3}}, control.GetProviders());
    // With every record refused, or none given, the answer is false and the list stays at three.
    EXPECT_FALSE(control.AddProviders({{GUID_NULL, 0x1, 4}, {kProviderA, 0x1, 0}}));
    EXPECT_FALSE(control.AddProviders({}));
    EXPECT_EQ(3u, control.GetProviders().size());

    // Only the first record of a GUID goes.
    EXPECT_TRUE(control.RemoveProvider(kProviderA));
    // Provider A was listed twice: its record with flags 0x1 is gone, the later one with 0x4 stays
    // and keeps its place after B.
    ExpectSameProviders({{kProviderB, 0x3, 2}, {kProviderA, 0x4, 3}}, control.GetProviders());
    EXPECT_FALSE(control.RemoveProvider(kSessionGuid));
    EXPECT_EQ(2u, control.GetProviders().size());

    // The object's own list, which moves while it grows.
    EXPECT_TRUE(control.AddProviders(control.GetProviders()));
    // Two records become four. Adding has to stop at the two the list held on entry and must not
    // read them from storage that growth has given up.
    ExpectSameProviders({{kProviderB, 0x3, 2}, {kProviderA, 0x4, 3}, {kProviderB, 0x3, 2}, {kProviderA, 0x4, 3}},
                        control.GetProviders());
}

TEST(TraceControl, CopyFromAndAssignmentCopyEveryField) {
    // Each field gets a value other than its default, so a field that a copy leaves out shows up
    // as a mismatch.
    CTraceControl source;
    ASSERT_TRUE(source.SetSession(3, L"dvCopySource", &kSessionGuid));
    ASSERT_TRUE(source.SetLogFile(4, L"C:\\Logs\\copy.etl", L"D:\\Boot\\copy.etl", 77));
    ASSERT_TRUE(source.AddProvider(&kProviderA, 0x11, 4));
    ASSERT_TRUE(source.AddProvider(&kProviderB, 0x22, 2));
    source.SetPersistent(true);
    source.SetBufferSize(128);
    source.SetAppend(true);

    // Compares the providers with the source's current list, so it has to be called before the
    // source is changed further down.
    auto expectCopy = [&](const CTraceControl& copy) {
        EXPECT_EQ(3, copy.GetSessionKind());
        EXPECT_STREQ(L"dvCopySource", copy.GetSessionName());
        EXPECT_TRUE(IsEqualGUID(kSessionGuid, copy.GetSessionGuid()));
        ExpectSameProviders(source.GetProviders(), copy.GetProviders());
        EXPECT_TRUE(copy.IsPersistent());
        EXPECT_EQ(128u, copy.GetBufferSize());
        EXPECT_EQ(4, copy.GetLogFileKind());
        EXPECT_STREQ(L"C:\\Logs\\copy.etl", copy.GetLogPath());
        EXPECT_EQ(77u, copy.GetMaximumFileSize());
        EXPECT_STREQ(L"D:\\Boot\\copy.etl", copy.GetBootLogPath());
        EXPECT_TRUE(copy.GetAppend());
    };
    CTraceControl copied;
    // The target starts with a session and a provider of its own. A copy that appended to the list
    // would end with three providers where two are expected.
    ASSERT_TRUE(copied.SetSession(1, L"dvOld", nullptr));
    ASSERT_TRUE(copied.AddProvider(&kProviderB, 0x99, 5));
    EXPECT_EQ(S_OK, copied.CopyFrom(source));
    expectCopy(copied);
    // Copying onto itself would lose everything if the target were cleared before the source was
    // read.
    EXPECT_EQ(S_OK, copied.CopyFrom(copied));
    expectCopy(copied);

    CTraceControl assigned;
    // Assigned in a statement of its own, since an initializer would call the copy constructor and
    // not the assignment operator.
    assigned = source;
    expectCopy(assigned);
    // The copies own their own lists and texts.
    ASSERT_TRUE(source.RemoveProvider(kProviderA));
    ASSERT_TRUE(source.SetSession(0, L"dvChanged", nullptr));
    EXPECT_EQ(2u, assigned.GetProviders().size());
    EXPECT_STREQ(L"dvCopySource", assigned.GetSessionName());
}

TEST(TraceControl, SecondConstructorsAndOperatorFamiliesAreTheSameFunctions) {
    // The import library has already loaded the DLL, so its handle can be looked up without taking
    // a reference that would need releasing.
    HMODULE library = GetModuleHandleW(L"brevik.dll");
    ASSERT_NE(nullptr, library);
    auto at = [&](WORD ordinal) { return reinterpret_cast<void*>(GetProcAddress(library, MAKEINTRESOURCEA(ordinal))); };
    // Pairs 1102 with 1126, 1103 with 1127 and so on up to 1111 with 1135; equal addresses mean
    // one function under two ordinals.
    for (WORD n = 0; n < 10; ++n) EXPECT_EQ(at(1102 + n), at(1126 + n)) << 1126 + n;
    EXPECT_EQ(at(1140), at(1136));
    EXPECT_EQ(at(1140), at(1143));
    EXPECT_EQ(at(1141), at(1144));
    for (WORD n = 1152; n <= 1155; ++n) EXPECT_EQ(nullptr, at(n)) << n;

    // The empty constructor leaves nothing unset, whatever the memory held.
    typedef void (*Structor)(CTraceControl*);
    // Raw aligned bytes, so that no constructor runs before the one called by ordinal and no
    // destructor runs by itself at the end of the scope.
    alignas(CTraceControl) unsigned char storage[sizeof(CTraceControl)];
    memset(storage, 0xCC, sizeof storage);
    CTraceControl* control = reinterpret_cast<CTraceControl*>(storage);
    reinterpret_cast<Structor>(at(1136))(control);
    EXPECT_EQ(0, control->GetSessionKind());
    EXPECT_STREQ(L"", control->GetSessionName());
    EXPECT_TRUE(IsEqualGUID(GUID_NULL, control->GetSessionGuid()));
    EXPECT_TRUE(control->GetProviders().empty());
    EXPECT_FALSE(control->IsPersistent());
    EXPECT_EQ(0u, control->GetBufferSize());
    EXPECT_EQ(0, control->GetLogFileKind());
    EXPECT_STREQ(L"", control->GetLogPath());
    EXPECT_EQ(0u, control->GetMaximumFileSize());
    EXPECT_STREQ(L"", control->GetBootLogPath());
    EXPECT_FALSE(control->GetAppend());
    // Shows that the list can be used after this constructor, and gives the final call by ordinal
    // a record to dispose of.
    EXPECT_TRUE(control->AddProvider(&kProviderA, 1, 1));
    reinterpret_cast<Structor>(at(1144))(control);
}

// ----------------------------------------------------------------- registry

TEST(TraceControlBootLogger, AutologgerKeyHoldsWhatTheSessionWasStartedWith) {
    struct Case {
        const char* what;
        // Takes the session name as an argument because each case gets a fresh one when it runs.
        std::function<void(CTraceControl&, const wchar_t*)> describe;
        Values session;
    } cases[] = {
        {"file session appending, boot path set",
         [](CTraceControl& c, const wchar_t* name) {
             // The GUID given here does not reach the registry: the expected Guid value is the
             // same as in the cases that pass null.
             c.SetSession(3, name, &kSessionGuid);
             // With both paths set the boot path becomes FileName. Size 32 is written as 0x20, the
             // buffer size 64 as 0x40. Appending turns the mode into 0x5 and is the only case that
             // expects a ClockType.
             c.SetLogFile(3, L"C:\\Logs\\dv.etl", L"D:\\Boot\\dv.etl", 32);
             c.SetBufferSize(64);
             c.SetAppend(true);
         },
         {{"Start", "REG_DWORD 0x1"}, {"FileName", "REG_SZ D:\\Boot\\dv.etl"},
          {"Guid", "REG_SZ {145B183F-8372-4643-9B34-0DD6DD7165D6}"}, {"BufferSize", "REG_DWORD 0x40"},
          {"LogFileMode", "REG_DWORD 0x5"}, {"MaxFileSize", "REG_DWORD 0x20"}, {"ClockType", "REG_DWORD 0x2"}}},
        {"file session without boot path, sizes 0",
         [](CTraceControl& c, const wchar_t* name) {
             c.SetSession(3, name, nullptr);
             // Without a boot path FileName falls back to the log path. Sizes of 0 are not written
             // as zeros: BufferSize and MaxFileSize are absent from the expected values.
             c.SetLogFile(0, L"C:\\Logs\\plain.etl", nullptr, 0);
         },
         {{"Start", "REG_DWORD 0x1"}, {"FileName", "REG_SZ C:\\Logs\\plain.etl"},
          {"Guid", "REG_SZ {145B183F-8372-4643-9B34-0DD6DD7165D6}"}, {"LogFileMode", "REG_DWORD 0x0"}}},
        {"new-file session: the numbered names",
         [](CTraceControl& c, const wchar_t* name) {
             c.SetSession(3, name, nullptr);
             // The %d goes in front of the extension, so new.etl is stored as new%d.etl.
             c.SetLogFile(4, L"C:\\Logs\\new.etl", L"D:\\Boot\\new.etl", 9);
         },
         {{"Start", "REG_DWORD 0x1"}, {"FileName", "REG_SZ D:\\Boot\\new%d.etl"},
          {"Guid", "REG_SZ {145B183F-8372-4643-9B34-0DD6DD7165D6}"}, {"LogFileMode", "REG_DWORD 0x8"},
          {"MaxFileSize", "REG_DWORD 0x9"}}},
        {"buffered session names no file",
         [](CTraceControl& c, const wchar_t* name) {
             c.SetSession(1, name, nullptr);
             // The log path is accepted by the setter but has no place in a buffered session's
             // key.
             c.SetLogFile(0, L"C:\\Logs\\buffered.etl", nullptr, 0);
         },
         {{"Start", "REG_DWORD 0x1"}, {"Guid", "REG_SZ {145B183F-8372-4643-9B34-0DD6DD7165D6}"},
          {"LogFileMode", "REG_DWORD 0x400"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new key for each case, deleted at the end of the pass, so values left by one case
        // cannot satisfy or spoil the next.
        SessionKey key(L"Auto");
        CTraceControl control;
        c.describe(control, key.name.c_str());
        ASSERT_TRUE(control.AddProvider(&kProviderA, 0x10, 4));
        ASSERT_TRUE(control.AddProvider(&kProviderB, 0xFFFFFFFF, 1));
        control.SetPersistent(true);
        ASSERT_EQ(S_OK, control.Start());
        const RegTree expected = {
            {key.Path(), c.session},
            {key.Path() + "\\{12345678-1234-5678-9ABC-DEF012345678}",
             {{"Enabled", "REG_DWORD 0x1"}, {"EnableFlags", "REG_DWORD 0x10"}, {"EnableLevel", "REG_DWORD 0x4"}}},
            {key.Path() + "\\{0A0B0C0D-1111-2222-3333-444455556666}",
             {{"Enabled", "REG_DWORD 0x1"}, {"EnableFlags", "REG_DWORD 0xffffffff"}, {"EnableLevel", "REG_DWORD 0x1"}}},
        };
        // Whole trees are compared, so a value or subkey too many fails the test just as a missing
        // one does.
        EXPECT_EQ(expected, QueryTree(key.Below()));
        // Stop empties the key and leaves it.
        EXPECT_EQ(S_OK, control.Stop());
        // One entry without values means that the provider subkeys and the values are gone while
        // the session key still exists.
        EXPECT_EQ(RegTree({{key.Path(), {}}}), QueryTree(key.Below()));
    }
}

TEST(TraceControlBootLogger, SessionThatIsNotPersistentTouchesNothing) {
    SessionKey key(L"Plain");
    CTraceControl control;
    ASSERT_TRUE(control.SetSession(1, key.name.c_str(), nullptr));
    ASSERT_TRUE(control.AddProvider(&kProviderA, 1, 4));
    EXPECT_EQ(S_OK, control.Start());
    // reg.exe ends with 1 when the key does not exist. The same check after Stop shows that
    // stopping does not create it either.
    EXPECT_EQ(1u, Reg(L"query \"HKLM\\" + std::wstring(kWmi) + L"\\" + key.Below() + L"\" /reg:64"));
    EXPECT_EQ(S_OK, control.Stop());
    EXPECT_EQ(1u, Reg(L"query \"HKLM\\" + std::wstring(kWmi) + L"\\" + key.Below() + L"\" /reg:64"));
}

TEST(TraceControlBootLogger, FailedWriteIsUndoneAndTheSessionStopped) {
    // A volatile session key takes the values but refuses the provider's
    // (non-volatile) subkey.
    SessionKey key(L"Volatile");
    HKEY created = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kWmi) + L"\\" + key.Below()).c_str(), 0,
                                             nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &created, nullptr));
    // A volatile key lasts until the system shuts down, not until its handle is closed, so it is
    // still there for Start to find.
    RegCloseKey(created);
    CTraceControl control;
    ASSERT_TRUE(control.SetSession(3, key.name.c_str(), nullptr));
    ASSERT_TRUE(control.SetLogFile(3, L"C:\\Logs\\volatile.etl", nullptr, 0));
    ASSERT_TRUE(control.AddProvider(&kProviderA, 1, 4));
    control.SetPersistent(true);
    // Start reports the registry's error although the session itself was accepted.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_CHILD_MUST_BE_VOLATILE), control.Start());
    // The session key was there before Start and stays; the values written before the subkey was
    // refused have been taken out again.
    EXPECT_EQ(RegTree({{key.Path(), {}}}), QueryTree(key.Below()));
}

TEST(TraceControlBootLogger, SessionNamesWithABackslashNeverReachOtherKeys) {
    // A canary session of its own, and the Autologger key's own values as
    // they were: neither may change.
    SessionKey canary(L"Canary");
    ASSERT_EQ(0u, Reg(L"add \"HKLM\\" + std::wstring(kWmi) + L"\\" + canary.Below() +
                      L"\" /v Keep /t REG_DWORD /d 7 /f /reg:64"));
    // Read after the canary was added, so the Autologger key is certain to exist and the
    // comparison at the end has a real state to start from.
    const Values autologgerBefore = QueryTree(L"Autologger")[kAutologgerPath];
    const std::wstring inside = canary.name + L"\\inner";
    // The lone backslash aims at the Autologger key itself, the other name at a subkey of the
    // canary.
    for (const std::wstring& name : {std::wstring(L"\\"), inside}) {
        SCOPED_TRACE(Narrow(name));
        CTraceControl control;
        // SetSession takes such names; it is Start that refuses them for a persistent session.
        ASSERT_TRUE(control.SetSession(1, name.c_str(), nullptr));
        ASSERT_TRUE(control.AddProvider(&kProviderA, 1, 4));
        control.SetPersistent(true);
        EXPECT_EQ(E_INVALIDARG, control.Start());
        // Stop empties a session's key, so with these names a wrong path would wipe the Autologger
        // key or reach below the canary. It answers S_OK and must leave both alone.
        EXPECT_EQ(S_OK, control.Stop());
    }
    const RegTree tree = QueryTree(L"Autologger");
    // Checked first because at() throws when the path is missing.
    ASSERT_EQ(1u, tree.count(canary.Path()));
    EXPECT_EQ(Values({{"Keep", "REG_DWORD 0x7"}}), tree.at(canary.Path()));
    EXPECT_EQ(0u, tree.count(canary.Path() + "\\inner"));
    EXPECT_EQ(autologgerBefore, tree.at(kAutologgerPath));
}

TEST(TraceControlBootLogger, IsolatedProcessNamesItsSiloAsTheSessionGuid) {
    SessionKey key(L"Silo");
    std::string output;
    // Isolation applies to the whole process, so it is done in a child and the other tests here
    // keep running unisolated.
    ASSERT_EQ(0, testing_support::RunProgram(OwnName(), L"--dv-child silo " + key.name, output));
    EXPECT_EQ("00000000", output.substr(0, 8)) << output;
    const RegTree tree = QueryTree(key.Below());
    ASSERT_EQ(1u, tree.count(key.Path()));
    // The silo's GUID stands where the unisolated cases expect their fixed one.
    EXPECT_EQ("REG_SZ " + Narrow(kSilo), tree.at(key.Path()).at("Guid"));
}

TEST(TraceControlBootLogger, BeforeVistaTheGlobalLoggerKeyIsWritten) {
    SessionKey key(L"Xp");
    // The version setting is tied to the new program name, so only the child sees the older
    // Windows. The process id in that name keeps overlapping runs from sharing it.
    testing_support::RenamedProgram xp(OwnName(), L"brevik_trace_xp_" + brevik_test::Pid() + L".exe", L"Version",
                                       L"winxp64");
    std::string output;
    ASSERT_EQ(0, xp.Run(L"--dv-child start " + key.name, output));
    EXPECT_EQ("00000000", output.substr(0, 8)) << output;
    // The layout differs from Autologger: one fixed key for whatever session is started, no Guid
    // or LogFileMode value, provider subkeys without braces, and Flags and Level in place of
    // EnableFlags and EnableLevel. The exact comparison needs a GlobalLogger key that held nothing
    // else before.
    const RegTree expected = {
        {kGlobalLoggerPath,
         {{"Start", "REG_DWORD 0x1"}, {"FileName", "REG_SZ C:\\Logs\\child.etl"}, {"BufferSize", "REG_DWORD 0x10"}}},
        {std::string(kGlobalLoggerPath) + "\\12345678-1234-5678-9ABC-DEF012345678",
         {{"Flags", "REG_DWORD 0x30"}, {"Level", "REG_DWORD 0x2"}}},
    };
    EXPECT_EQ(expected, QueryTree(L"GlobalLogger"));
    // Never a key named after the session.
    EXPECT_EQ(1u, Reg(L"query \"HKLM\\" + std::wstring(kWmi) + L"\\" + key.Below() + L"\" /reg:64"));

    // A second process stops what the first one started, so the clean-up cannot depend on state
    // kept in memory.
    ASSERT_EQ(0, xp.Run(L"--dv-child stop " + key.name, output));
    EXPECT_EQ("00000000", output.substr(0, 8)) << output;
    EXPECT_EQ(RegTree({{kGlobalLoggerPath, {}}}), QueryTree(L"GlobalLogger"));
    // The destructor of SessionKey covers only the key below Autologger, so this shared one is
    // deleted here.
    DeleteKey(L"GlobalLogger");
}
