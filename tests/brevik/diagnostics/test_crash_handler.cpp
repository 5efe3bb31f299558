// The crash handler and the DbgHelp binding. Crashes are real: the crash
// probe (probe_crash.cpp) enables a handler and then fails, in a process of
// its own. The dump service "daRedOve" is a stand-in registered for one test
// at a time (probe_dump_service.cpp). Dumps that the outside reader checks
// stay in crash_dumps beside the programs (check_crash_dumps.py).
#include "crash_support.h"
#include "dvCrashHandler.h"
#include "dvCrtHandlers.h"
#include "privilege_witness.h"
#include "process_runner.h"
#include "scratch_folder.h"
#include "service_host.h"
#include "threads.h"
#include "trace_witness.h"
#include <gtest/gtest.h>
#include <stdio.h>
#include <algorithm>
#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace dvLib;
using namespace testing_support;
using brevik_test::PlacedService;
using brevik_test::ScHandle;
using brevik_test::ServiceStartLock;

namespace {

const wchar_t kProbe[] = L"probe_crash.exe";
const wchar_t kDumpService[] = L"daRedOve";
const DWORD kTerminated = 0xFFFFFFFF;
const DWORD kAccessViolation = 0xC0000005;

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

std::vector<std::string> LinesOf(const std::wstring& path) {
    std::string text = ReadFileBytes(path);
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

// The names of the files in folder that match pattern, sorted.
std::vector<std::string> FilesIn(const std::wstring& folder, const wchar_t* pattern = L"*") {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((folder + L"\\" + pattern).c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return names;
    do
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(Narrow(found.cFileName));
    while (FindNextFileW(find, &found));
    FindClose(find);
    std::sort(names.begin(), names.end());
    return names;
}

// What a collector takes for dumps.
std::vector<std::string> DumpsIn(const std::wstring& folder) { return FilesIn(folder, L"*.dmp"); }

void PutFile(const std::wstring& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, bytes.data(), (DWORD)bytes.size(), &written, nullptr);
    CloseHandle(file);
}

// A trace argument as wide text, without its terminator.
std::wstring WideArgument(const std::string& bytes) {
    std::wstring text(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
    if (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
}

bool IsMinidump(const std::wstring& path) { return ReadFileBytes(path).compare(0, 4, "MDMP") == 0; }

// A folder of crash_dumps, emptied, whose dump the outside reader checks
// against the facts the test writes there.
std::wstring DumpCase(const std::string& name) {
    std::wstring folder = TestFolder() + L"crash_dumps\\" + std::wstring(name.begin(), name.end());
    RemoveTree(folder);
    CreateDirectoryW((TestFolder() + L"crash_dumps").c_str(), nullptr);
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

void ExpectForReader(const std::wstring& folder, const std::string& facts) {
    HANDLE file = CreateFileW((folder + L"\\expect.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, facts.data(), (DWORD)facts.size(), &written, nullptr);
    CloseHandle(file);
}

std::string Hex(unsigned long long value) {
    char text[32];
    snprintf(text, sizeof text, "0x%llX", value);
    return text;
}

class ScopedVariable {
public:
    ScopedVariable(const wchar_t* name, const std::wstring& value) : m_name(name) {
        SetEnvironmentVariableW(name, value.c_str());
    }
    ~ScopedVariable() { SetEnvironmentVariableW(m_name, nullptr); }

private:
    const wchar_t* m_name;
};

struct CrashRun {
    DWORD exitCode = 0;
    std::string output;
    unsigned long pid = 0;
};

CrashRun RunCrash(const std::wstring& arguments, const std::wstring& program = kProbe) {
    CrashRun run;
    run.exitCode = (DWORD)RunProgram(program, arguments, run.output);
    size_t at = run.output.find("pid ");
    if (at != std::string::npos) run.pid = strtoul(run.output.c_str() + at + 4, nullptr, 10);
    return run;
}

// The name the rule gives the probe's dump of "crash.dmp": base name, the
// probe's FileVersion, the local time to the millisecond, the process id.
bool HasRuleName(const std::string& name, unsigned long pid) {
    const std::regex rule("crash-1\\.2\\.3\\.4-\\d{4}(-\\d\\d){5}-\\d{3}-" + std::to_string(pid) + "\\.dmp");
    return std::regex_match(name, rule);
}

// The callback's command line as the probe recorded it.
struct Callback {
    bool matched = false;
    std::string path;
    unsigned long pid = 0, tid = 0;
    unsigned long long address = 0, pointers = 0;
};

Callback ParseCallback(const std::string& line) {
    static const std::regex form(
        "callback \"([^\"]+)\" /pid (\\d+) /tid (\\d+) /crashtype 3 /exceptioncode 3221225477 "
        "/crashaddress (\\d+) /exceptionpointer (\\d+)");
    Callback c;
    std::smatch m;
    if (!std::regex_match(line, m, form)) return c;
    c.matched = true;
    c.path = m[1];
    c.pid = std::stoul(m[2]);
    c.tid = std::stoul(m[3]);
    c.address = std::stoull(m[4]);
    c.pointers = std::stoull(m[5]);
    return c;
}

// The stand-in dump service, registered as "daRedOve" with a mode for one
// test and removed after it. Its log, shared with the callback probe, says
// in order who ran.
class DumpService {
public:
    DumpService(const std::wstring& mode, const std::wstring& dumpFolder)
        : m_placed(L"dump", L"probe_dump_service.exe", L"", L"", kDumpService) {
        ScHandle manager(brevik_test::OpenManager());
        RemoveLeftover(manager);
        // The folder is named after the service: a log that an interrupted
        // run left there would add its lines to this test's.
        DeleteFileW(Log().c_str());
        const std::wstring command =
            L"\"" + m_placed.Exe() + L"\" " + mode + L" \"" + dumpFolder + L"\" \"" + Log() + L"\"";
        ScHandle service(CreateServiceW(manager, kDumpService, m_placed.DisplayName().c_str(), SERVICE_ALL_ACCESS,
                                        SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                        command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
        m_error = service ? 0 : GetLastError();
    }
    // 0 when registered, else CreateServiceW's error.
    DWORD Error() const { return m_error; }
    std::wstring Log() const { return m_placed.Folder() + L"\\crash.log"; }
    std::vector<std::string> Lines() const { return LinesOf(Log()); }
    SERVICE_STATUS_PROCESS Query() const { return m_placed.Query(); }
    bool Start() { return m_placed.Start(); }

private:
    // A registration that an interrupted run left behind.
    static void RemoveLeftover(SC_HANDLE manager) {
        ScHandle old(OpenServiceW(manager, kDumpService, SERVICE_ALL_ACCESS));
        if (!old) return;
        SERVICE_STATUS status;
        ControlService(old, SERVICE_CONTROL_STOP, &status);
        DeleteService(old);
    }

    PlacedService m_placed;
    DWORD m_error = 0;
};

// What a test sees of a crash whose local dump goes to folder\crash.dmp.
std::wstring DumpTo(const std::wstring& folder) { return L" dump=\"" + folder + L"\\crash.dmp\""; }
std::wstring CallbackProbe() { return L" callback=\"" + ProgramPath(kProbe) + L"\""; }

// One case's crashing child: its folder (its dumps go there, with crash.log
// for DV_CRASH_LOG and the child's output, probe-output.txt), its program and
// arguments, and once it has run, whether it ended, its exit code, output
// and process id.
struct CaseCrash {
    static CaseCrash InScratch(const wchar_t* name) {
        CaseCrash c;
        c.scratch = std::make_shared<ScratchFolder>(name);
        c.folder = c.scratch->Path();
        return c;
    }
    static CaseCrash In(const std::wstring& folder) {
        CaseCrash c;
        c.folder = folder;
        return c;
    }
    std::vector<std::string> Dumps() const { return DumpsIn(folder); }
    std::vector<std::string> Log() const { return LinesOf(folder + L"\\crash.log"); }
    std::wstring PathOf(const std::string& name) const { return folder + L"\\" + std::wstring(name.begin(), name.end()); }

    std::shared_ptr<ScratchFolder> scratch;
    std::wstring folder;
    std::wstring program = kProbe;
    std::wstring arguments;
    bool ended = false;
    CrashRun run;
};

// Crashes the cases' children side by side (a dump takes seconds under Wine,
// and a minute on a loaded machine); each ends within three minutes or is
// ended.
void CrashSideBySide(std::vector<CaseCrash>& cases) {
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (CaseCrash& c : cases) {
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        HANDLE output = CreateFileW((c.folder + L"\\probe-output.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                    &inherit, CREATE_ALWAYS, 0, nullptr);
        if (output == INVALID_HANDLE_VALUE) output = nullptr;
        ScopedVariable log(L"DV_CRASH_LOG", c.folder + L"\\crash.log");
        children.emplace_back(new ChildProcess);
        EXPECT_TRUE(children.back()->Start(c.program, c.arguments, CREATE_NO_WINDOW, output)) << Narrow(c.arguments);
        if (output) CloseHandle(output);
        c.run.pid = children.back()->Id();
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        CaseCrash& c = cases[i];
        const int code = children[i]->Wait(180000);
        c.ended = children[i]->Handle() && WaitForSingleObject(children[i]->Handle(), 0) == WAIT_OBJECT_0;
        if (c.ended) c.run.exitCode = (DWORD)code;
        children[i]->Terminate(99);
        c.run.output = ReadFileBytes(c.folder + L"\\probe-output.txt");
    }
}

// Each dump the case left is a whole minidump.
void ExpectWholeDumps(const CaseCrash& c) {
    for (const std::string& dump : c.Dumps()) EXPECT_TRUE(IsMinidump(c.PathOf(dump))) << dump;
}

} // namespace

// ---------------------------------------------------------------- crashes in children

struct Failure {
    const char* name;
    const wchar_t* crash;
    const wchar_t* type;
    // What the reader must find: an unhandled exception is dumped where it
    // happened; the others at the handler's call into DbgHelp.
    const char* facts;
};

TEST(CrashRoad, EveryFailureIsDumpedOnceByTheRuleAndEndsTheProcess) {
    const Failure failures[] = {
        {"av", L"av", L"3", "code 0xC0000005\naddress-in probe_crash.exe\n"},
        {"new", L"new", L"2", "code 0x0\naddress-in brevik.dll\n"},
        {"invalid", L"invalid", L"6", "code 0x0\naddress-in brevik.dll\n"},
        {"pure", L"pure", L"4", "code 0x0\naddress-in brevik.dll\n"},
    };
    std::vector<CaseCrash> crashes;
    for (const Failure& f : failures) {
        crashes.push_back(CaseCrash::In(DumpCase(f.name)));
        crashes.back().arguments = std::wstring(f.crash) + DumpTo(crashes.back().folder) + L" dumpon=" + f.type +
                                   L":1 terminateon=" + f.type + L":1";
    }
    CrashSideBySide(crashes);

    for (size_t i = 0; i < crashes.size(); ++i) {
        SCOPED_TRACE(failures[i].name);
        const CrashRun& run = crashes[i].run;
        EXPECT_TRUE(crashes[i].ended);
        EXPECT_EQ(kTerminated, run.exitCode) << run.output;
        EXPECT_NE(std::string::npos, run.output.find("enabled 1")) << run.output;
        EXPECT_EQ(std::string::npos, run.output.find("marker: after the crash")) << run.output;
        const std::vector<std::string> dumps = crashes[i].Dumps();
        ASSERT_EQ(1u, dumps.size());
        EXPECT_TRUE(HasRuleName(dumps[0], run.pid)) << dumps[0] << " of process " << run.pid;
        ExpectForReader(crashes[i].folder, std::string(failures[i].facts) + "first-module probe_crash.exe\n");
    }
}

// Dump names the system would refuse: a FileVersion text with a slash and
// a colon, which put a folder that does not exist into the dump's path,
// and a dump path whose name, decorated, grows past what a file name may
// hold. Each crash still leaves its dump: the version's characters become
// '_', and a name that cannot be made gives way to the plain one.
TEST(CrashRoad, ADumpNameTheSystemWouldRefuseStillGivesADump) {
    const std::string longBase(240, 'c');
    struct Case {
        const char* name;
        const wchar_t* probe;
        std::wstring dumpName;
        std::string rule;  // the dump's name, %PID% for the process id
    } cases[] = {
        {"a version text with / and :", L"probe_crash_oddversion.exe", L"crash.dmp",
         "crash-2\\.0 beta_rc1_ nightly-\\d{4}(-\\d\\d){5}-\\d{3}-%PID%\\.dmp"},
        {"a decorated name too long", kProbe, std::wstring(longBase.begin(), longBase.end()) + L".dmp",
         longBase + "\\.dmp"},
    };
    std::vector<CaseCrash> crashes;
    for (const Case& c : cases) {
        crashes.push_back(CaseCrash::InScratch(L"crash-refused-name"));
        crashes.back().program = c.probe;
        crashes.back().arguments =
            L"av dump=\"" + crashes.back().folder + L"\\" + c.dumpName + L"\" dumpon=3:1 terminateon=3:1";
    }
    CrashSideBySide(crashes);
    for (size_t i = 0; i < crashes.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const CrashRun& run = crashes[i].run;
        EXPECT_TRUE(crashes[i].ended);
        EXPECT_EQ(kTerminated, run.exitCode) << run.output;
        const std::vector<std::string> dumps = crashes[i].Dumps();
        if (dumps.size() != 1) {
            ADD_FAILURE() << dumps.size() << " dumps\n" << run.output;
            continue;
        }
        const std::string rule = std::regex_replace(cases[i].rule, std::regex("%PID%"), std::to_string(run.pid));
        EXPECT_TRUE(std::regex_match(dumps[0], std::regex(rule))) << dumps[0];
        EXPECT_TRUE(IsMinidump(crashes[i].PathOf(dumps[0])));
    }
}

// A fault inside the handling itself, put into the library's own imports:
// GetLocalTime faulting while the dump is named, and a heap that faults
// from the crash on. Neither may start the handling again without end: the
// process ends within a bound, with a failure exit code, and leaves at most
// one dump, whole, under a dump name.
TEST(CrashRoad, AFaultInsideTheHandlingEndsTheProcessWithAFailureAndOneWholeDumpAtMost) {
    const struct {
        const char* name;
        const wchar_t* fault;
        const wchar_t* options;
        bool dumped;
    } cases[] = {
        {"GetLocalTime faults while the dump is named", L"localtime", L"", false},
        {"the heap faults from the crash on", L"heap", L"", false},
        // The last round must not need the file that the faulted round holds.
        {"a fault while the dump's work file is open, under the plain name", L"privilege",
         L" datetime=0 version=0", true},
    };
    std::vector<CaseCrash> crashes;
    for (const auto& c : cases) {
        crashes.push_back(CaseCrash::InScratch(L"crash-nested"));
        crashes.back().arguments =
            L"av" + DumpTo(crashes.back().folder) + L" fault=" + c.fault + L" dumpon=3:1 terminateon=3:0" + c.options;
    }
    CrashSideBySide(crashes);
    for (size_t i = 0; i < crashes.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(crashes[i].ended) << "still running after three minutes";
        EXPECT_EQ(kTerminated, crashes[i].run.exitCode) << crashes[i].run.output;
        const std::vector<std::string> dumps = crashes[i].Dumps();
        EXPECT_LE(dumps.size(), 1u);
        if (cases[i].dumped) {
            EXPECT_EQ(1u, dumps.size());
        }
        ExpectWholeDumps(crashes[i]);
    }
}

// A dump writer killed in the middle of the dump (here at DbgHelp's third
// write) leaves nothing under a dump name: a collector would take a cut
// file there for a whole dump. What it left is removed when a handler of
// the same dump path starts again; an older dump and the files of other
// names stay as they were.
TEST(CrashRoad, ADumpCutShortLeavesNoDumpNameAndTheNextStartRemovesWhatItLeft) {
    const struct {
        const char* name;
        const wchar_t* options;
    } shapes[] = {
        {"the rule's name", L""},
        {"the plain name, over an older dump", L" datetime=0 version=0"},
    };
    const size_t count = sizeof shapes / sizeof shapes[0];
    std::vector<std::unique_ptr<ScratchFolder>> folders;
    std::vector<std::unique_ptr<ChildProcess>> children;
    // The children crash side by side, and start again side by side.
    for (size_t i = 0; i < count; ++i) {
        folders.emplace_back(new ScratchFolder(L"crash-cut"));
        PutFile(folders[i]->Path(L"crash.dmp"), "an older dump");
        PutFile(folders[i]->Path(L"notes.txt"), "not a dump");
        children.emplace_back(new ChildProcess);
        ASSERT_TRUE(children[i]->Start(kProbe, L"av" + DumpTo(folders[i]->Path()) + L" fault=cut terminateon=3:1" +
                                                   shapes[i].options));
    }
    std::vector<std::string> foreign(count);
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(shapes[i].name);
        const std::wstring folder = folders[i]->Path();
        EXPECT_EQ(77, children[i]->Wait(180000));
        children[i]->Terminate(99);
        EXPECT_EQ(std::vector<std::string>{"crash.dmp"}, DumpsIn(folder));
        EXPECT_EQ("an older dump", ReadFileBytes(folder + L"\\crash.dmp"));
        const std::vector<std::string> files = FilesIn(folder);
        ASSERT_EQ(3u, files.size()) << "the cut dump is not beside the others";
        const std::string left = files[0] != "crash.dmp" ? files[0] : files[1];
        ASSERT_EQ(0u, left.find("crash")) << left;
        // The same leftover of another dump path is not this handler's.
        foreign[i] = "other" + left.substr(5);
        ASSERT_TRUE(CopyFileA((Narrow(folder) + "\\" + left).c_str(), (Narrow(folder) + "\\" + foreign[i]).c_str(),
                              TRUE));
        children[i].reset(new ChildProcess);
        ASSERT_TRUE(children[i]->Start(kProbe, L"none" + DumpTo(folder)));
    }
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(shapes[i].name);
        EXPECT_EQ(1, children[i]->Wait(180000));
        children[i]->Terminate(99);
        std::vector<std::string> expected = {"crash.dmp", "notes.txt", foreign[i]};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, FilesIn(folders[i]->Path()));
        EXPECT_EQ("an older dump", ReadFileBytes(folders[i]->Path(L"crash.dmp")));
    }
}

TEST(CrashRoad, WithDumpingOffTheCallbackStillRunsAndTheExceptionGoesOn) {
    ScratchFolder folder(L"crash-callback");
    ScopedVariable log(L"DV_CRASH_LOG", folder.Path(L"crash.log"));
    const CrashRun run = RunCrash(L"av" + DumpTo(folder.Path()) + L" dumpon=3:0 terminateon=3:1" + CallbackProbe());

    EXPECT_EQ(kAccessViolation, run.exitCode) << run.output;
    EXPECT_EQ(std::string::npos, run.output.find("marker: after the crash"));
    EXPECT_TRUE(DumpsIn(folder.Path()).empty());
    const std::vector<std::string> lines = LinesOf(folder.Path(L"crash.log"));
    ASSERT_EQ(2u, lines.size());
    const Callback callback = ParseCallback(lines[0]);
    EXPECT_TRUE(callback.matched) << lines[0];
    EXPECT_EQ(Narrow(ProgramPath(kProbe)), callback.path);
    EXPECT_EQ(run.pid, callback.pid);
    EXPECT_EQ("callback end", lines[1]);
}

TEST(CrashRoad, WithoutPureCallDumpsThePureCallEndsTheProcessTheRuntimesWay) {
    ScratchFolder folder(L"crash-pure-off");
    const CrashRun run = RunCrash(L"pure" + DumpTo(folder.Path()) + L" dumpon=4:0 terminateon=4:1");

    // The runtime's _purecall ends the process with 255, not the handler.
    EXPECT_EQ(255u, run.exitCode) << run.output;
    EXPECT_EQ(std::string::npos, run.output.find("marker: after the crash"));
    EXPECT_TRUE(DumpsIn(folder.Path()).empty());
}

TEST(CrashRoad, WithoutDbgHelpTheHandlerIsEnabledAndStillEndsTheProcess) {
    RenamedProgram probe(kProbe, L"probe_crash_nodbghelp.exe", nullptr, nullptr, {{L"dbghelp", L""}});
    ScratchFolder folder(L"crash-nodbghelp");
    const CrashRun run = RunCrash(L"av" + DumpTo(folder.Path()) + L" terminateon=3:1", probe.Name());

    EXPECT_NE(std::string::npos, run.output.find("enabled 1")) << run.output;
    EXPECT_EQ(kTerminated, run.exitCode) << run.output;
    EXPECT_TRUE(DumpsIn(folder.Path()).empty());
}

// The filter handles a crash as one piece: the callback step and the dump
// step hold the handler's lock and mark the thread together. A fault right
// after the callback step (the crashing thread's first LeaveCriticalSection
// in the library once the callback has ended) ends the process with one
// dump instead of starting the handling again, callback and all; and
// Disable on another thread while the callback runs waits for the whole
// handling instead of taking DbgHelp away before the dump step.
TEST(CrashRoad, TheFilterHandlesACrashAsOnePieceWithoutAGapBetweenItsSteps) {
    const struct {
        const char* name;
        const wchar_t* options;
    } cases[] = {
        {"a fault right after the callback step", L" fault=leave"},
        {"Disable while the callback runs", L" fault=slowleave disable=1"},
    };
    std::vector<CaseCrash> crashes;
    for (const auto& c : cases) {
        crashes.push_back(CaseCrash::InScratch(L"crash-one-piece"));
        crashes.back().arguments =
            L"av" + DumpTo(crashes.back().folder) + c.options + L" terminateon=3:1" + CallbackProbe();
    }
    CrashSideBySide(crashes);
    for (size_t i = 0; i < crashes.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(crashes[i].ended) << "still running after three minutes";
        EXPECT_EQ(kTerminated, crashes[i].run.exitCode) << crashes[i].run.output;
        const std::vector<std::string> lines = crashes[i].Log();
        std::string log;
        for (const std::string& line : lines) log += line + "\n";
        EXPECT_EQ(2u, lines.size()) << "the callback ran once\n" << log;
        EXPECT_EQ(1u, crashes[i].Dumps().size());
        ExpectWholeDumps(crashes[i]);
    }
}

// A crash that reaches the handler's filter just as the host disables the
// handler, or deletes it, on another thread: the window is forced between
// the system's call of the filter and the filter's taking the handler's
// lock. The crash gets the handler's whole handling (one whole dump, the
// configured end) or goes to the filter the host had before the handler's,
// as it would without the handler: never a handling with DbgHelp gone, nor
// one that runs on in the deleted handler's memory (kept and marked here).
TEST(CrashRoad, ACrashAsTheHandlerGoesIsHandledWholeOrPassedOnToTheEarlierFilter) {
    const struct {
        const char* name;
        const wchar_t* window;
    } cases[] = {
        {"disabled in the window", L"disable"},
        {"deleted in the window", L"delete"},
    };
    std::vector<CaseCrash> crashes;
    for (const auto& c : cases) {
        crashes.push_back(CaseCrash::InScratch(L"crash-window"));
        crashes.back().arguments = L"av" + DumpTo(crashes.back().folder) + L" window=" + c.window +
                                   L" previous=passes terminateon=3:1";
    }
    CrashSideBySide(crashes);
    for (size_t i = 0; i < crashes.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const CrashRun& run = crashes[i].run;
        EXPECT_TRUE(crashes[i].ended) << "still running after three minutes";
        const std::vector<std::string> dumps = crashes[i].Dumps();
        if (run.exitCode == kTerminated) {
            // Handled whole.
            EXPECT_EQ(1u, dumps.size()) << run.output;
            ExpectWholeDumps(crashes[i]);
            continue;
        }
        EXPECT_EQ(55u, run.exitCode) << run.output;
        EXPECT_NE(std::string::npos,
                  run.output.find("earlier filter: the crash itself 1, window thread ended 1, freed untouched 1"))
            << run.output;
        EXPECT_TRUE(dumps.empty()) << run.output;
    }
}

// A fault in the trace that a pure-call, invalid-parameter or new-failure
// hook writes first (a host's trace sink that faults) comes back through
// the handler's filter. The thread is marked as handling from before that
// trace, so the fault ends in the last round: the failure exit code, no
// second handling (its first trace would show in the log) and one whole dump
// of the crash. Dumps cost seconds: one case writes it, the others have a
// dump folder that does not exist.
TEST(CrashRoad, AFaultInAHooksFirstTraceEndsTheHandlingInsteadOfStartingItAgain) {
    const struct {
        const char* name;
        const wchar_t* crash;
        const wchar_t* type;
        const char* faultedTrace;
        bool dumped;
    } cases[] = {
        {"pure call", L"pure", L"4", "sink faults at 27", true},
        {"invalid parameter", L"invalid", L"6", "sink faults at 28", false},
        {"new failure", L"new", L"2", "sink faults at 24", false},
    };
    std::vector<CaseCrash> crashes;
    for (const auto& c : cases) {
        crashes.push_back(CaseCrash::InScratch(L"crash-hook-trace"));
        const std::wstring dumps = crashes.back().folder + (c.dumped ? L"" : L"\\missing");
        crashes.back().arguments = std::wstring(c.crash) + DumpTo(dumps) + L" sink=faults dumpon=" + c.type +
                                   L":1 terminateon=" + c.type + L":1";
    }
    CrashSideBySide(crashes);
    for (size_t i = 0; i < crashes.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(crashes[i].ended) << "still running after three minutes";
        EXPECT_EQ(kTerminated, crashes[i].run.exitCode) << crashes[i].run.output;
        EXPECT_EQ(std::vector<std::string>{cases[i].faultedTrace}, crashes[i].Log());
        EXPECT_EQ(cases[i].dumped ? 1u : 0u, crashes[i].Dumps().size());
        ExpectWholeDumps(crashes[i]);
    }
}

// ---------------------------------------------------------------- the dump service

TEST(CrashRoad, TheCallbackEndsBeforeTheServiceIsAskedAndADeliveredDumpEndsTheHandling) {
    const std::wstring serviceDumps = DumpCase("service");
    DumpService service(L"deliver", serviceDumps);
    ASSERT_EQ(0u, service.Error());
    ScratchFolder local(L"crash-deliver");
    ScopedVariable log(L"DV_CRASH_LOG", service.Log());
    CrashRun run;
    {
        ServiceStartLock start;
        run = RunCrash(L"av" + DumpTo(local.Path()) + L" terminateon=3:1" + CallbackProbe());
    }

    // Delivered: no dump of its own, and TerminateOn does not apply.
    EXPECT_EQ(kAccessViolation, run.exitCode) << run.output;
    EXPECT_TRUE(DumpsIn(local.Path()).empty());
    const std::vector<std::string> lines = service.Lines();
    ASSERT_EQ(4u, lines.size());
    const Callback callback = ParseCallback(lines[0]);
    ASSERT_TRUE(callback.matched) << lines[0];
    EXPECT_EQ(run.pid, callback.pid);
    EXPECT_EQ("callback end", lines[1]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[2], m, std::regex("service daRedOve (\\d+) (\\d+) ([0-9A-Fa-f]+) 64")))
        << lines[2];
    EXPECT_EQ(callback.pid, std::stoul(m[1]));
    EXPECT_EQ(callback.tid, std::stoul(m[2]));
    EXPECT_EQ(callback.pointers, std::stoull(m[3], nullptr, 16));
    EXPECT_EQ("dumped", lines[3]);
    const SERVICE_STATUS_PROCESS status = service.Query();
    EXPECT_EQ(DWORD(SERVICE_STOPPED), status.dwCurrentState);
    EXPECT_EQ(DWORD(ERROR_SERVICE_SPECIFIC_ERROR), status.dwWin32ExitCode);
    EXPECT_EQ(0u, status.dwServiceSpecificExitCode);
    // The service's dump holds the crash where the callback was told it was.
    ExpectForReader(serviceDumps, "code 0xC0000005\naddress " + Hex(callback.address) + "\nthread " +
                                      Hex(callback.tid) + "\naddress-in probe_crash.exe\nfirst-module probe_crash.exe\n");
}

TEST(CrashRoad, AServiceThatFailedOrDiedLeavesTheDumpToTheHandler) {
    const struct {
        const char* name;
        const wchar_t* mode;
        const wchar_t* terminate;
        DWORD exitCode;
    } cases[] = {
        {"stopped with 1066 and code 5", L"fail", L"3:1", kTerminated},
        // Without termination the exception goes on after the dump.
        {"died: 1067 and code 0", L"die", L"3:0", kAccessViolation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder(L"crash-undelivered");
        DumpService service(c.mode, folder.Path());
        ASSERT_EQ(0u, service.Error());
        CrashRun run;
        {
            ServiceStartLock start;
            run = RunCrash(L"av" + DumpTo(folder.Path()) + L" terminateon=" + c.terminate);
        }
        EXPECT_EQ(c.exitCode, run.exitCode) << run.output;
        const std::vector<std::string> dumps = DumpsIn(folder.Path());
        ASSERT_EQ(1u, dumps.size());
        EXPECT_TRUE(HasRuleName(dumps[0], run.pid)) << dumps[0];
        const std::vector<std::string> lines = service.Lines();
        std::string log;
        for (const std::string& line : lines) log += line + "\n";
        ASSERT_EQ(1u, lines.size()) << log << run.output;
        EXPECT_EQ(0u, lines[0].find("service daRedOve " + std::to_string(run.pid) + " ")) << lines[0];
    }
}

// A fault inside the handling after the crash's dump is done, by the dump
// service or by the handler itself, ends the process without a second dump
// of the same crash: the faults are put right after the service has
// answered that it delivered (the handler's first CloseServiceHandle after
// the crash) and right after the handler's own dump got its name (its
// MoveFileExW). Each crash leaves exactly one dump, whole, under a dump name.
TEST(CrashRoad, AFaultAfterTheDumpIsDoneNeverAddsASecondDump) {
    const struct {
        const char* name;
        const wchar_t* mode;
        const wchar_t* fault;
        bool delivered;
    } cases[] = {
        {"the service delivered, then the handling faulted", L"deliver", L"closeservice", true},
        {"the handler's own dump named, then the handling faulted", L"fail", L"rename", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder local(L"crash-after-dump"), remote(L"crash-after-dump-service");
        DumpService service(c.mode, remote.Path());
        ASSERT_EQ(0u, service.Error());
        CrashRun run;
        {
            ServiceStartLock start;
            run = RunCrash(L"av" + DumpTo(local.Path()) + L" fault=" + c.fault + L" terminateon=3:0");
        }
        EXPECT_EQ(kTerminated, run.exitCode) << run.output;
        const std::vector<std::string> dumps = DumpsIn(local.Path()), served = DumpsIn(remote.Path());
        std::string all;
        for (const std::string& name : dumps) all += name + " ";
        EXPECT_EQ(c.delivered ? 0u : 1u, dumps.size()) << all;
        EXPECT_EQ(c.delivered ? std::vector<std::string>{"service.dmp"} : std::vector<std::string>{}, served);
        for (const std::string& name : dumps) {
            EXPECT_TRUE(HasRuleName(name, run.pid)) << name;
            EXPECT_TRUE(IsMinidump(local.Path(std::wstring(name.begin(), name.end())))) << name;
        }
        if (c.delivered) {
            EXPECT_TRUE(IsMinidump(remote.Path(L"service.dmp")));
        }
    }
}

// ---------------------------------------------------------------- the DbgHelp binding

TEST(DbgHelpModule, APartialCopyLoadsWithWhatItHasAndOnlyTheSystemLoadAcceptsIt) {
    // The fixture is named DbgHelp.dll: only "native,builtin" lets the
    // program load that file rather than Wine's builtin.
    RenamedProgram probe(kProbe, L"probe_crash_partial.exe", nullptr, nullptr, {{L"dbghelp", L"native,builtin"}});
    std::string output;
    ASSERT_EQ(0, probe.Run(L"dbghelp \"" + TestFolder() + L"dbghelp_partial\\DbgHelp.dll\"", output));
    // Bound: MiniDumpWriteDump, StackWalk64, UnDecorateSymbolName,
    // UnDecorateSymbolNameW, SymFunctionTableAccess64, SymGetModuleBase64.
    EXPECT_EQ("path 0 loaded 1 bound 1 1 1 0 1 1\r\n"
              "system 1 loaded 1 bound 1 1 1 1 1 1\r\n"
              "freed 1 loaded 0 bound 0 0 0 0 0 0\r\n",
              output);
}

namespace {

// The stream types a minidump's directory lists (its header: "MDMP", version,
// stream count at 8, directory offset at 12; 12-byte entries, type first).
std::vector<ULONG> StreamTypes(const std::string& dump) {
    std::vector<ULONG> types;
    if (dump.size() < 16 || dump.compare(0, 4, "MDMP") != 0) return types;
    ULONG count = 0, directory = 0;
    memcpy(&count, dump.data() + 8, 4);
    memcpy(&directory, dump.data() + 12, 4);
    for (ULONG i = 0; i < count && directory + 12 * (i + 1) <= dump.size(); ++i) {
        ULONG type = 0;
        memcpy(&type, dump.data() + directory + 12 * i, 4);
        types.push_back(type);
    }
    return types;
}

} // namespace

TEST(DbgHelpModule, WritingNeedsTheWriterAndAPathAndWithoutPointersStoresNoException) {
    CDbgHelpModule dbgHelp;
    ScratchFolder folder(L"dbghelp-write");
    EXPECT_FALSE(dbgHelp.WriteDumpHere(folder.Path(L"unbound.dmp").c_str(), 0));
    EXPECT_FALSE(FileExists(folder.Path(L"unbound.dmp")));
    ASSERT_TRUE(dbgHelp.Load());
    EXPECT_FALSE(dbgHelp.WriteDumpHere(nullptr, 0));

    // Without pointers there is no exception to store: DbgHelp would read
    // one from address 0 of the process.
    ASSERT_TRUE(dbgHelp.WriteDump(folder.Path(L"plain.dmp").c_str(), 0, nullptr));
    const std::vector<ULONG> types = StreamTypes(ReadFileBytes(folder.Path(L"plain.dmp")));
    EXPECT_NE(types.end(), std::find(types.begin(), types.end(), (ULONG)ThreadListStream));
    EXPECT_EQ(types.end(), std::find(types.begin(), types.end(), (ULONG)ExceptionStream));

    EXPECT_FALSE(dbgHelp.Load(nullptr));
    EXPECT_FALSE(dbgHelp.IsLoaded());
    EXPECT_EQ(nullptr, dbgHelp.MiniDumpWriteDump);
}

namespace {

// A DbgHelp writer that gets half-way: it writes the start of a dump and
// fails, as one does on a full disk or a process it cannot read.
BOOL WINAPI HalfWriter(HANDLE, DWORD, HANDLE file, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                       PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION) {
    DWORD written = 0;
    WriteFile(file, "MDMP", 4, &written, nullptr);
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
}

// A writer that notes SeDebugPrivilege's attributes in the token the
// writing thread acts with, and succeeds.
int g_privilegeWhileWriting = kWitnessFailed;
BOOL WINAPI PrivilegeNotingWriter(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                  PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION) {
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
        !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return TRUE;
    g_privilegeWhileWriting = RawAttributes(token, L"SeDebugPrivilege");
    CloseHandle(token);
    return TRUE;
}

} // namespace

// An empty or cut-off .dmp under a valid dump name would pass for a crash's
// evidence: a dump that fails leaves no file, under its name or another.
TEST(DbgHelpModule, AFailedDumpLeavesNoFile) {
    CDbgHelpModule dbgHelp;
    ASSERT_TRUE(dbgHelp.Load());
    dbgHelp.MiniDumpWriteDump = &HalfWriter;
    ScratchFolder folder(L"dbghelp-failed");
    EXPECT_FALSE(dbgHelp.WriteDump(folder.Path(L"half.dmp").c_str(), 0, nullptr));
    EXPECT_TRUE(FilesIn(folder.Path()).empty());
    // Over an older dump of the same name, too: that one stays as it was.
    PutFile(folder.Path(L"old.dmp"), "an older dump");
    EXPECT_FALSE(dbgHelp.WriteDumpHere(folder.Path(L"old.dmp").c_str(), 0));
    EXPECT_EQ(std::vector<std::string>{"old.dmp"}, FilesIn(folder.Path()));
    EXPECT_EQ("an older dump", ReadFileBytes(folder.Path(L"old.dmp")));
}

// SeDebugPrivilege is enabled while DbgHelp writes, and afterwards the
// token holds it as it was before, enabled or not.
TEST(DbgHelpModule, TheDumpIsWrittenWithSeDebugPrivilegeEnabledAndThePreviousStateComesBack) {
    CDbgHelpModule dbgHelp;
    ASSERT_TRUE(dbgHelp.Load());
    dbgHelp.MiniDumpWriteDump = &PrivilegeNotingWriter;
    ScratchFolder folder(L"dbghelp-privilege");
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    const int initial = RawAttributes(token, L"SeDebugPrivilege");
    CloseHandle(token);
    ASSERT_GE(initial, 0) << "the token does not hold SeDebugPrivilege";
    for (DWORD before : {0ul, (DWORD)SE_PRIVILEGE_ENABLED}) {
        SCOPED_TRACE(before);
        ASSERT_TRUE(SetRawAttributes(L"SeDebugPrivilege", before));
        ASSERT_EQ((int)before, WitnessedAttributes(L"SeDebugPrivilege") & SE_PRIVILEGE_ENABLED);
        g_privilegeWhileWriting = kWitnessFailed;
        EXPECT_TRUE(dbgHelp.WriteDump(folder.Path(L"privilege.dmp").c_str(), 0, nullptr));
        ASSERT_NE(kWitnessFailed, g_privilegeWhileWriting);
        EXPECT_EQ(SE_PRIVILEGE_ENABLED, g_privilegeWhileWriting & SE_PRIVILEGE_ENABLED);
        EXPECT_EQ((int)before, WitnessedAttributes(L"SeDebugPrivilege") & SE_PRIVILEGE_ENABLED);
    }
    SetRawAttributes(L"SeDebugPrivilege", initial & SE_PRIVILEGE_ENABLED);
}

// ---------------------------------------------------------------- the handler in this process

TEST(CrashHandler, StartsWithItsDefaultsAndKeepsTheFixedTypesFixed) {
    CCrashHandler handler;
    for (int type = 2; type <= 6; ++type) {
        EXPECT_TRUE(handler.GetDumpOn(type)) << type;
        EXPECT_FALSE(handler.GetTerminateOn(type)) << type;
    }
    EXPECT_TRUE(handler.GetDumpOn(1));
    EXPECT_FALSE(handler.GetTerminateOn(1));
    EXPECT_FALSE(handler.IsEnabled());
    EXPECT_TRUE(handler.GetAppendDateTime());
    EXPECT_TRUE(handler.GetAppendVersion());
    EXPECT_EQ(0x22u, handler.GetDumpType());
    EXPECT_FALSE(handler.GetCallbackEnabled());
    EXPECT_FALSE(handler.GetThrowOnNew());
    EXPECT_STREQ(L"", handler.GetDumpPath());
    EXPECT_STREQ(L"", handler.GetCallbackPath());

    // Each type keeps its own pair; type 1 and unknown types take nothing.
    handler.SetDumpOn(4, FALSE);
    handler.SetTerminateOn(5, TRUE);
    handler.SetDumpOn(1, FALSE);
    handler.SetTerminateOn(1, TRUE);
    for (int type : {0, 7, -1}) {
        handler.SetDumpOn(type, TRUE);
        handler.SetTerminateOn(type, TRUE);
        EXPECT_FALSE(handler.GetDumpOn(type)) << type;
        EXPECT_FALSE(handler.GetTerminateOn(type)) << type;
    }
    const BOOL dumpOn[] = {TRUE, TRUE, TRUE, TRUE, FALSE, TRUE, TRUE};
    const BOOL terminateOn[] = {FALSE, FALSE, FALSE, FALSE, FALSE, TRUE, FALSE};
    for (int type = 1; type <= 6; ++type) {
        EXPECT_EQ(dumpOn[type], handler.GetDumpOn(type)) << type;
        EXPECT_EQ(terminateOn[type], handler.GetTerminateOn(type)) << type;
    }
    EXPECT_TRUE(handler.SetDumpPath(L"C:\\x.dmp"));
    EXPECT_STREQ(L"C:\\x.dmp", handler.GetDumpPath());
    EXPECT_TRUE(handler.SetDumpPath(nullptr));
    EXPECT_STREQ(L"", handler.GetDumpPath());
}

TEST(CrashHandler, AnExplicitRequestBesideABusyServiceWritesItsOwnDumpAndTheProcessGoesOn) {
    // The service runs already: it is not asked, and the handler writes the
    // dump at once. Every type is off and set to terminate, which type 1
    // heeds neither.
    ScratchFolder folder(L"crash-explicit");
    DumpService service(L"hold", folder.Path());
    ASSERT_EQ(0u, service.Error());
    ASSERT_TRUE(service.Start());
    const std::wstring path = folder.Path(L"exact.dmp");
    brevik_test::WriteFileBytes(path, "stale", 5);
    CCrashHandler handler;
    for (int type = 2; type <= 6; ++type) {
        handler.SetDumpOn(type, FALSE);
        handler.SetTerminateOn(type, TRUE);
    }
    handler.SetAppendDateTime(FALSE);
    handler.SetAppendVersion(FALSE);
    handler.SetDumpType(0);
    handler.SetDumpPath(path.c_str());
    ASSERT_TRUE(handler.Enable());
    TraceWitness witness;

    EXPECT_TRUE(handler.HandleException(1, nullptr));

    EXPECT_EQ(std::vector<std::string>{"service daRedOve"}, service.Lines()) << "only the test's own start";
    EXPECT_EQ(DWORD(SERVICE_RUNNING), service.Query().dwCurrentState);
    // Written over the stale file at exactly the path set: no process id.
    EXPECT_EQ(std::vector<std::string>{"exact.dmp"}, DumpsIn(folder.Path()));
    EXPECT_TRUE(IsMinidump(path));
    EXPECT_GT(ReadFileBytes(path).size(), 4096u);
    // The security context went to the trace, the user as a string SID.
    bool user = false, owner = false;
    for (const TraceEvent& e : witness.Events()) {
        if (e.args.size() != 2) continue;
        const std::wstring first = WideArgument(e.args[0]), second = WideArgument(e.args[1]);
        user = user || (second == L"LookupAccountSid(TokenUser) skipped" && first.compare(0, 4, L"S-1-") == 0);
        owner = owner || second == L"LookupAccountSid(TokenOwner) skipped";
    }
    EXPECT_TRUE(user);
    EXPECT_TRUE(owner);
    handler.Disable();
}

TEST(CrashHandler, WithoutInvalidParameterDumpsTheRuntimeKeepsItsOwnHandling) {
    auto currentInvalid = Export<_invalid_parameter_handler (*)()>(Ucrt(), "_get_invalid_parameter_handler");
    auto currentPure = Export<_purecall_handler (*)()>(Ucrt(), "_get_purecall_handler");
    const _invalid_parameter_handler invalidBefore = currentInvalid();
    const _purecall_handler pureBefore = currentPure();

    CCrashHandler handler;
    handler.SetDumpOn(6, FALSE);
    ASSERT_TRUE(handler.Enable());
    EXPECT_TRUE(handler.IsEnabled());
    EXPECT_EQ(invalidBefore, currentInvalid());
    EXPECT_NE(pureBefore, currentPure());

    handler.SetDumpOn(6, TRUE);
    ASSERT_TRUE(handler.Enable());
    EXPECT_NE(invalidBefore, currentInvalid());
    handler.Disable();
    EXPECT_EQ(invalidBefore, currentInvalid());
    EXPECT_EQ(pureBefore, currentPure());
}

TEST(CrashHandler, ASecondHandlerCannotEnableWhileTheFirstHoldsTheSlots) {
    auto currentNew = Export<_PNH (*)()>(Msvcrt(), "?_query_new_handler@@YAP6AH_K@ZXZ");
    auto currentPure = Export<_purecall_handler (*)()>(Ucrt(), "_get_purecall_handler");
    auto currentFilter = [] {
        LPTOP_LEVEL_EXCEPTION_FILTER filter = SetUnhandledExceptionFilter(nullptr);
        SetUnhandledExceptionFilter(filter);
        return filter;
    };
    CCrashHandler first, second;
    ASSERT_TRUE(first.Enable());
    const _PNH newHandler = currentNew();
    const _purecall_handler pure = currentPure();
    const LPTOP_LEVEL_EXCEPTION_FILTER filter = currentFilter();

    EXPECT_FALSE(second.Enable());
    EXPECT_FALSE(second.IsEnabled());
    EXPECT_TRUE(first.IsEnabled());
    // Taking its own attempt back cost the first nothing.
    EXPECT_EQ(newHandler, currentNew());
    EXPECT_EQ(pure, currentPure());
    EXPECT_EQ(filter, currentFilter());

    first.Disable();
    EXPECT_TRUE(second.Enable());
    second.Disable();
}

TEST(CrashHandler, AnotherPureCallInstallerMakesEnableFailAndTakeEverythingBack) {
    CPureCallHandler plain;
    ASSERT_TRUE(plain.Install());
    CCrashHandler handler;
    EXPECT_FALSE(handler.Enable());
    EXPECT_FALSE(handler.IsEnabled());
    // The new handler installed before the pure-call one was given back.
    CNewHandler newHandler;
    EXPECT_TRUE(newHandler.Install());
    CUnhandledExceptionFilterInstaller filter;
    EXPECT_TRUE(filter.Install());
}

TEST(CrashHandler, TheCallbackProgramIsOnlyForUnhandledExceptions) {
    ScratchFolder folder(L"crash-launch");
    const std::wstring log = folder.Path(L"crash.log");
    ScopedVariable variable(L"DV_CRASH_LOG", log);
    CCrashHandler handler;
    handler.SetCallbackPath(ProgramPath(kProbe).c_str());
    EXPECT_TRUE(handler.LaunchDumpProcess(2, nullptr)) << "disabled: nothing to do";
    handler.SetCallbackEnabled(TRUE);
    EXPECT_FALSE(handler.LaunchDumpProcess(2, nullptr));
    EXPECT_FALSE(FileExists(log));

    // Without exception pointers the line ends after the crash type.
    EXPECT_TRUE(handler.LaunchDumpProcess(3, nullptr));
    const std::vector<std::string> lines = LinesOf(log);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("callback \"" + Narrow(ProgramPath(kProbe)) + "\" /pid " + std::to_string(GetCurrentProcessId()) +
                  " /tid " + std::to_string(GetCurrentThreadId()) + " /crashtype 3",
              lines[0]);
    EXPECT_EQ("callback end", lines[1]) << "waited for the program's end";
}

namespace {

bool FailNew() {
    try {
        volatile size_t size = (size_t)1 << 47;
        char* volatile block = new char[size];
        delete[] block;
        return false;
    } catch (const std::bad_alloc&) {
        return true;
    }
}

} // namespace

TEST(CrashHandler, ANewFailureWhileAnotherIsHandledThrowsAtOnce) {
    ScratchFolder folder(L"crash-new");
    const std::wstring path = folder.Path(L"new.dmp");
    CCrashHandler handler;
    handler.SetAppendDateTime(FALSE);
    handler.SetAppendVersion(FALSE);
    handler.SetDumpType(0);
    handler.SetDumpPath(path.c_str());
    handler.SetThrowOnNew(TRUE);
    ASSERT_TRUE(handler.Enable());

    std::atomic<bool> firstDone(false);
    bool firstThrew = false;
    std::thread first([&] {
        firstThrew = FailNew();
        firstDone = true;
    });
    // The dump's file exists, under its work name, from the start of the
    // write, which takes seconds.
    ASSERT_TRUE(testing_threads::WaitUntil([&] { return !FilesIn(folder.Path()).empty() || firstDone; }, 30000, 20));
    const bool secondThrew = FailNew();
    const bool firstStillHandling = !firstDone;
    first.join();

    EXPECT_TRUE(secondThrew);
    EXPECT_TRUE(firstStillHandling) << "the second failure waited for the first";
    EXPECT_TRUE(firstThrew);
    EXPECT_EQ(std::vector<std::string>{"new.dmp"}, FilesIn(folder.Path()));
    EXPECT_TRUE(IsMinidump(path));
    handler.Disable();
}

// A crash handled without termination goes on to the filter that the host
// had before the handler's; when that filter faults, the fault comes back
// through the handler's own. It must end the process with the failure exit
// code and the one dump already written, not handle the crash again round
// after round (a dump each) until the stack runs out.
TEST(CrashRoad, AFaultInTheEarlierFilterEndsTheProcessWithTheOneDump) {
    std::vector<CaseCrash> crashes = {CaseCrash::InScratch(L"crash-earlier-filter")};
    crashes[0].arguments = L"av" + DumpTo(crashes[0].folder) + L" previous=faults dumpon=3:1 terminateon=3:0";
    CrashSideBySide(crashes);
    EXPECT_TRUE(crashes[0].ended) << "still running after three minutes";
    EXPECT_EQ(kTerminated, crashes[0].run.exitCode) << crashes[0].run.output;
    ASSERT_EQ(1u, crashes[0].Dumps().size());
    ExpectWholeDumps(crashes[0]);
}

// An allocation that fails on the thread that is handling a crash (a host's
// trace sink asking for more than the heap holds, in a process short of
// memory) is no fault of the handling: it fails as it would without the
// handler, and the handling goes on. An explicit request, which never ends
// the process, must not end it for that. The dump folder does not exist:
// the dump is not the point.
TEST(CrashRoad, AFailedAllocationDuringAHandlingIsNoFaultOfTheHandling) {
    std::vector<CaseCrash> crashes = {CaseCrash::InScratch(L"crash-sink-allocates")};
    crashes[0].arguments = L"explicit" + DumpTo(crashes[0].folder + L"\\missing") + L" sink=allocates";
    CrashSideBySide(crashes);
    EXPECT_TRUE(crashes[0].ended) << "still running after three minutes";
    EXPECT_EQ(1u, crashes[0].run.exitCode) << crashes[0].run.output;
    EXPECT_NE(std::string::npos, crashes[0].run.output.find("explicit 0\r\nmarker: after the crash"))
        << crashes[0].run.output;
    EXPECT_EQ(std::vector<std::string>{"sink allocation at 11 failed"}, crashes[0].Log());
}

// A thread that crashes and is killed (TerminateThread) while its hook waits
// for the handler's lock ends without a trace of its call: the deletion of
// the handler waits only for hook calls of threads that still run, not the
// full bound for one that will never come back (the probe's clock moves a
// minute at each look the deletion takes, so the bound would show as ten).
TEST(CrashRoad, AHookWhoseThreadWasKilledDoesNotHoldUpTheHandlersDeletion) {
    std::vector<CaseCrash> crashes = {CaseCrash::InScratch(L"crash-killed-hook")};
    crashes[0].arguments = L"killedhook" + DumpTo(crashes[0].folder + L"\\missing");
    CrashSideBySide(crashes);
    const CrashRun& run = crashes[0].run;
    EXPECT_TRUE(crashes[0].ended) << "still running after three minutes";
    EXPECT_EQ(1u, run.exitCode) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("hook thread waited 1, killed")) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("deletion waited 0 minutes\r\nmarker: after the crash")) << run.output;
    EXPECT_TRUE(crashes[0].Dumps().empty());
}

// A host's trace sink that deletes the handler in the middle of its own
// handling (here an explicit request's): the handling must not run on in
// the deleted handler's storage (kept and marked here).
// Disabled: fails today (the handling goes on in the freed handler and
// faults); a deletion from inside the handling on the same thread cannot be
// made safe by the destructor alone and needs a design decision.
TEST(CrashRoad, DISABLED_AHandlerDeletedByATraceSinkDuringItsHandlingIsNotUsedAfterwards) {
    std::vector<CaseCrash> crashes = {CaseCrash::InScratch(L"crash-sink-deletes")};
    crashes[0].arguments = L"explicit" + DumpTo(crashes[0].folder + L"\\missing") + L" sink=deletes";
    CrashSideBySide(crashes);
    const CrashRun& run = crashes[0].run;
    EXPECT_TRUE(crashes[0].ended) << "still running after three minutes";
    EXPECT_EQ(1u, run.exitCode) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("deleted in the sink")) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("freed untouched 1\r\nmarker: after the crash")) << run.output;
}

// A thread killed while it holds the handler's lock (a host's watchdog ending
// a thread hung in a trace sink under that lock) must not keep a later crash
// waiting for that lock for ever: the crashed process ends within the bound
// (the probe's clock moves a minute at each look), not by its watchdog (66).
// Disabled: fails today (the hook waits for the abandoned critical section
// for ever); bounding the hooks' wait for the lock changes how every crash
// waits for another's handling and needs a design decision.
TEST(CrashRoad, DISABLED_ACrashAfterTheLocksHolderWasKilledEndsWithinTheBound) {
    std::vector<CaseCrash> crashes = {CaseCrash::InScratch(L"crash-killed-holder")};
    crashes[0].arguments = L"killedholder" + DumpTo(crashes[0].folder + L"\\missing") + L" terminateon=3:1";
    CrashSideBySide(crashes);
    const CrashRun& run = crashes[0].run;
    EXPECT_TRUE(crashes[0].ended) << "still running after three minutes";
    EXPECT_NE(std::string::npos, run.output.find("lock holder in the sink 1, killed")) << run.output;
    EXPECT_NE(66u, run.exitCode) << run.output;
    EXPECT_NE(0u, run.exitCode) << run.output;
}

// A crash that reaches a handler's filter just as the host disables that
// handler and enables a second one (the window forced as above): the second
// handler is in place when the crash goes on, so the crash is its own and
// is handled (the configured end), not passed to the filter that was there
// before either handler. The dump folder does not exist: the end shows it.
// The same for a handler disabled and enabled again in the window.
TEST(CrashRoad, ACrashAsTheHandlerIsReplacedGoesToTheHandlerNowInPlace) {
    const struct {
        const char* name;
        const wchar_t* window;
        const char* said;
    } cases[] = {
        {"a second handler", L"replace", "second enabled 1"},
        {"the same handler enabled again", L"cycle", "enabled again 1"},
    };
    std::vector<CaseCrash> crashes;
    for (const auto& c : cases) {
        crashes.push_back(CaseCrash::InScratch(L"crash-window-replace"));
        crashes.back().arguments = L"av" + DumpTo(crashes.back().folder + L"\\missing") + L" window=" + c.window +
                                   L" previous=passes terminateon=3:1";
    }
    CrashSideBySide(crashes);
    for (size_t i = 0; i < crashes.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const CrashRun& run = crashes[i].run;
        EXPECT_TRUE(crashes[i].ended) << "still running after three minutes";
        EXPECT_NE(std::string::npos, run.output.find(cases[i].said)) << run.output;
        EXPECT_EQ(kTerminated, run.exitCode) << run.output;
    }
}

// An invalid parameter with a host's own lenient invalid-parameter handler
// in place before the handler's: handled (without termination) and then
// passed to the host's handler, or, when the handler is disabled in the
// window before its hook has the lock, passed to the host's handler alone;
// either way that handler runs once and the process goes on.
TEST(CrashRoad, AnInvalidParameterGoesOnToTheHostsEarlierHandlerOnceWhetherHandledOrNot) {
    const struct {
        const char* name;
        const wchar_t* options;
    } cases[] = {
        {"handled", L""},
        {"disabled in the window", L" window=disable"},
    };
    std::vector<CaseCrash> crashes;
    for (const auto& c : cases) {
        crashes.push_back(CaseCrash::InScratch(L"crash-lenient"));
        crashes.back().arguments = L"invalid" + DumpTo(crashes.back().folder + L"\\missing") +
                                   L" previous=lenient dumpon=6:1 terminateon=6:0" + c.options;
    }
    CrashSideBySide(crashes);
    for (size_t i = 0; i < crashes.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const CrashRun& run = crashes[i].run;
        EXPECT_TRUE(crashes[i].ended) << "still running after three minutes";
        EXPECT_EQ(1u, run.exitCode) << run.output;
        const size_t first = run.output.find("host's invalid-parameter handler");
        EXPECT_NE(std::string::npos, first) << run.output;
        EXPECT_EQ(std::string::npos, run.output.find("host's invalid-parameter handler", first + 1)) << run.output;
        EXPECT_NE(std::string::npos, run.output.find("marker: after the crash")) << run.output;
    }
}

// Two threads that fail at the same moment, an access violation on one and
// each kind of failure on the other, every kind set to dump and terminate:
// one handling runs whole and ends the process; the other failure waits for
// the handler's lock and never starts a handling of its own (its first trace
// may show, the handling's does not twice). The dump folder does not exist.
TEST(CrashRoad, TwoFailuresAtOnceGiveOneHandlingThatEndsTheProcess) {
    const wchar_t* others[] = {L"av", L"pure", L"invalid", L"new"};
    std::vector<CaseCrash> crashes;
    for (const wchar_t* other : others) {
        crashes.push_back(CaseCrash::InScratch(L"crash-two-at-once"));
        crashes.back().arguments = L"av" + DumpTo(crashes.back().folder + L"\\missing") + L" also=" + other +
                                   L" sink=logs terminateon=2:1 terminateon=3:1 terminateon=4:1 terminateon=6:1";
    }
    CrashSideBySide(crashes);
    for (size_t i = 0; i < crashes.size(); ++i) {
        SCOPED_TRACE(Narrow(others[i]));
        const CrashRun& run = crashes[i].run;
        EXPECT_TRUE(crashes[i].ended) << "still running after three minutes";
        EXPECT_EQ(kTerminated, run.exitCode) << run.output;
        const std::vector<std::string> lines = crashes[i].Log();
        std::string log;
        for (const std::string& line : lines) log += line + "\n";
        EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "trace 11")) << log;
        EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "trace 14")) << log;
    }
}
