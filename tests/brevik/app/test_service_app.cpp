// The service applications as a user runs them: copies of the test hosts
// (service_app_host.h) under names of their own, started with the switches
// a user types. Outside witnesses: the exit codes, reg.exe for the service
// and event-source keys, the named kernel objects, the debug run's console
// (attached to from here), and the hidden window's session messages. The
// runs under the service control manager are in test_service_app_scm.cpp.
// The paths of Windows 9x run in copies that Wine tells "win98"
// (AppDefaults of the copy's own name).
#include "console_support.h"
#include "service_app_support.h"
#include "silo_support.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace brevik_test;
using testing_support::ChildProcess;

namespace {

// The exit code a run gives when it fails or is refused. ChildProcess::Wait also answers -1, but
// for a child that still runs when the wait is over, so those checks write -1 out instead of using
// this name.
const int kFailed = -1;
typedef std::vector<std::string> Lines;

// Builds the line a host logs as its Run begins, character for character: RunLine(1, 0, 0, -1) is
// "run debug=1 service=0 window=0 apartment=-1". Tests wait for it before they act on a started
// host. The apartment is -1 in the plain host's runs and 1 in the embedded COM run.
std::string RunLine(int debug, int service, int window, int apartment) {
    return "run debug=" + std::to_string(debug) + " service=" + std::to_string(service) +
           " window=" + std::to_string(window) + " apartment=" + std::to_string(apartment);
}

// ------------------------------------------------------------------ switches

TEST(ServiceAppSwitches, TheFirstSwitchOfTheTableDecidesInAnyCase) {
    // One copy serves all cases, so their order counts. The cases that expect no event source come
    // before the two installs, and "-r" comes last because it takes away the source and the
    // service those installs left.
    PlacedApp app(L"switches", kPlainHost);
    // The position on the command line does not decide: "/HELP /v" gives the version although help
    // stands first, and "/Remove /i" installs. "/debug /INSTALL /m" shows that install also goes
    // before debug.
    struct Case {
        const wchar_t* arguments;
        const char* line;
        // The switches behind the single-instance lock install the event
        // source first; Remove takes it away again.
        bool eventSource;
    } cases[] = {
        {L"-Help", "help 0", false},
        {L"/?", "help 0", false},
        {L"/h", "help 0", false},
        {L"/V", "version 0", false},
        {L"-version", "version 0", false},
        {L"/HELP /v", "version 0", false},
        {L"-t /help", "help 0", false},
        {L"/debug /INSTALL /m", "install 0", true},
        {L"/Remove /i", "install 0", true},
        {L"-r", "remove 0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << app.Narrow(c.arguments));
        app.ForgetLog();
        EXPECT_EQ(0, app.Run(c.arguments));
        // The whole log is compared, so a second switch that was also acted on would show up as an
        // extra line.
        EXPECT_EQ(Lines{c.line}, app.Log());
        EXPECT_EQ(c.eventSource, app.HasEventSource());
    }
}

// Each step builds on the registration the one before it left, and the registry is read back with
// reg.exe, not through the code under test.
TEST(ServiceAppSwitches, InstallWritesTheServiceAndTheEventSourceAndRemoveDeletesBoth) {
    PlacedApp app(L"install", kPlainHost);
    // A manual start first, then a plain install replaces that service.
    ASSERT_EQ(0, app.Run(L"/Install /M"));
    // 0x3 is a start on demand, which /M asks for. The plain install after it must turn this into
    // 0x2, an automatic start, so a re-install that kept the old values would be caught.
    EXPECT_EQ("0x3", ServiceKey(app.Name())["Start"].second);
    ASSERT_EQ(0, app.Run(L"/Install"));

    auto values = ServiceKey(app.Name());
    EXPECT_EQ("0x2", values["Start"].second);
    EXPECT_EQ("\"" + app.Narrow(app.Exe()) + "\"", values["ImagePath"].second);
    EXPECT_EQ(app.Narrow(app.AppDisplayName()), values["DisplayName"].second);
    EXPECT_EQ("Runs the service application tests", values["Description"].second);
    EXPECT_EQ("LocalSystem", values["ObjectName"].second);
    // The plain host depends on no other service; the COM host's install names RPCSS here.
    EXPECT_EQ(0u, values.count("DependOnService"));

    // The event source holds the short form of the path, while the service's ImagePath above holds
    // the long form in quotes.
    wchar_t shortPath[MAX_PATH] = L"";
    GetShortPathNameW(app.Exe().c_str(), shortPath, MAX_PATH);
    std::string output;
    ASSERT_EQ(0u, Reg(L"query \"HKLM\\" + EventSourceKey(app.Name()) + L"\" /reg:64", &output));
    RegTree tree = ParseRegQuery(output);
    auto& source = tree["HKEY_LOCAL_MACHINE\\" + app.Narrow(EventSourceKey(app.Name()))];
    EXPECT_EQ("REG_EXPAND_SZ " + app.Narrow(shortPath), source["EventMessageFile"]);
    // 0x1f is 1 + 2 + 4 + 8 + 16: errors, warnings, information, and successful and failed audits.
    EXPECT_EQ("REG_DWORD 0x1f", source["TypesSupported"]);

    EXPECT_EQ(0, app.Run(L"/Remove"));
    // reg.exe exits with 1 when the key it is asked for does not exist.
    EXPECT_EQ(1u, Reg(L"query HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + app.Name()));
    EXPECT_FALSE(app.HasEventSource());
    // Nothing left to remove is no failure.
    EXPECT_EQ(0, app.Run(L"/Remove"));
    EXPECT_FALSE(app.HasEventSource());
}

// ----------------------------------------------------------- single instance

TEST(ServiceAppSingleInstance, ARunningProgramKeepsOthersOutAndTerminateEndsIt) {
    // The result 3 set below tells an orderly end from others: the debug run's exit code is what
    // Run answers, so a 3 after /T means that Run itself returned.
    PlacedApp app(L"single", kPlainHost);
    app.Setting(L"Result", L"3");
    ChildProcess first;
    ASSERT_TRUE(app.Launch(first, L"/D"));
    // The first instance must have reached Run before the others start, or one of them could win
    // the lock instead.
    ASSERT_TRUE(app.WaitForLine(RunLine(1, 0, 0, -1)));

    EXPECT_EQ(kFailed, app.Run(L""));
    EXPECT_EQ(kFailed, app.Run(L"/Debug"));
    EXPECT_TRUE(app.Logged("already running -1"));
    // -1 means that the child still ran after the 200 ms, so the refused starts did not disturb
    // it.
    EXPECT_EQ(-1, first.Wait(200)) << "the first instance runs on";

    EXPECT_EQ(0, app.Run(L"/T"));
    EXPECT_EQ(3, first.Wait(10000));
    EXPECT_TRUE(app.Logged("run end 1"));
}

TEST(ServiceAppSingleInstance, AKilledHolderDoesNotBlockTheNextStart) {
    PlacedApp app(L"killed", kPlainHost);
    {
        // Terminate gives the process no chance to release anything itself; the system closes its
        // handles. The block also ends this object's life before the next start.
        ChildProcess killed;
        ASSERT_TRUE(app.Launch(killed, L"/D"));
        ASSERT_TRUE(app.WaitForLine(RunLine(1, 0, 0, -1)));
        ASSERT_TRUE(killed.Terminate(99));
    }
    // Without this the wait below would be met at once by the line the killed run left in the log.
    app.ForgetLog();
    ChildProcess next;
    ASSERT_TRUE(app.Launch(next, L"/D"));
    EXPECT_TRUE(app.WaitForLine(RunLine(1, 0, 0, -1)));
    EXPECT_EQ(0, app.Run(L"/T"));
    EXPECT_EQ(0, next.Wait(10000));
}

// An event of the program's terminate name that is already set stops a start before any switch is
// looked at, even /V and /Help.
TEST(ServiceAppSingleInstance, ASetTerminateEventRefusesEveryStart) {
    PlacedApp app(L"refused", kPlainHost);
    // Manual reset and set from the beginning: it stays set however many starts wait on it, so
    // each argument in the loop meets the same state.
    HANDLE held = CreateEventW(nullptr, TRUE, TRUE, (L"Global\\" + app.Name() + L"_Terminate_Lock").c_str());
    ASSERT_NE(nullptr, held);
    for (const wchar_t* arguments : {L"", L"/V", L"/Help", L"/T", L"/D", L"/Install"}) {
        SCOPED_TRACE(app.Narrow(arguments));
        EXPECT_EQ(kFailed, app.Run(arguments));
    }
    // No line at all, not even "already running -1", which is logged when a second instance is
    // turned away.
    EXPECT_EQ(Lines{}, app.Log());
    EXPECT_FALSE(app.HasEventSource());
    CloseHandle(held);
    // Once the event's last handle is gone, the program starts again.
    EXPECT_EQ(0, app.Run(L"/V"));
}

TEST(ServiceAppSingleInstance, AnIsolatedProgramNamesItsObjectsWithItsSilo) {
    const std::wstring& silo = silo_support::ProcessSilo();
    // Declared before the app and the child, so it is destroyed after them and the silo's trees go
    // only when both are done with.
    struct Cleanup {
        std::wstring silo;
        ~Cleanup() { silo_support::DeleteSiloTrees(silo); }
    } cleanup{silo};
    PlacedApp app(L"isolated", kPlainHost, L"C:\\dvapp_" + Pid() + L"_isolated");
    const std::string ini = "[isolation]\r\nsilo=" + app.Narrow(silo) + "\r\n";
    // The file lies beside the copy and has to be there before the launch, since the running
    // program takes its silo from it.
    WriteFileBytes(app.Folder() + L"\\isolate.ini", ini.data(), ini.size());

    ChildProcess child;
    ASSERT_TRUE(app.Launch(child, L"/D"));
    ASSERT_TRUE(app.WaitForLine(RunLine(1, 0, 0, -1)));
    const std::wstring name = L"Global\\" + app.Name() + L"_Terminate_Lock";
    // The plain name must lead nowhere; the same name with the silo appended is the one that
    // opens. An isolated copy thus does not meet the objects of a copy outside the silo.
    EXPECT_EQ(nullptr, OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()));
    EXPECT_EQ(DWORD(ERROR_FILE_NOT_FOUND), GetLastError());
    HANDLE suffixed = OpenEventW(EVENT_MODIFY_STATE, FALSE, (name + silo).c_str());
    ASSERT_NE(nullptr, suffixed);
    // Setting the event from outside is enough to end the run, without a second copy started with
    // /T.
    EXPECT_TRUE(SetEvent(suffixed));
    CloseHandle(suffixed);
    EXPECT_EQ(0, child.Wait(10000));
    EXPECT_TRUE(app.Logged("run end 1"));
}

// ----------------------------------------------------------------- debug run

// This process on the debug run's console while it lives.
class AttachedConsole {
public:
    // A process can be attached to one console at a time, so it has to leave its own before
    // AttachConsole can succeed. The destructor leaves the debug run's console but does not go
    // back to the earlier one.
    explicit AttachedConsole(DWORD processId) {
        FreeConsole();
        m_attached = AttachConsole(processId) != FALSE;
    }
    ~AttachedConsole() { FreeConsole(); }
    bool Attached() const { return m_attached; }
    std::wstring Title() const {
        wchar_t title[512] = L"";
        GetConsoleTitleW(title, 512);
        return title;
    }
    std::wstring Text() const {
        // CONOUT$ is opened anew on each call because it names the screen of the console attached
        // at that moment; a handle from before the attach would belong to another one.
        testing_console::ConsoleFile screen(L"CONOUT$");
        return testing_console::ReadText(screen.Handle());
    }

private:
    bool m_attached;
};

TEST(ServiceAppDebugRun, RunsOnItsOwnConsoleUntilAUserEndsIt) {
    enum Ender { AltF4, CtrlC, Terminate };
    struct Case {
        const char* name;
        Ender ender;
    } cases[] = {
        {"Alt+F4", AltF4},
        {"Ctrl+C", CtrlC},
        {"/T", Terminate},
    };
    PlacedApp app(L"debug", kPlainHost);
    // Each way of ending must give this 4. A process that Ctrl+C killed by its default handling
    // would exit with a status code of the system instead.
    app.Setting(L"Result", L"4");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.ForgetLog();
        ChildProcess child;
        ASSERT_TRUE(app.Launch(child, L"/D"));
        ASSERT_TRUE(app.WaitForLine(RunLine(1, 0, 0, -1)));
        {
            // Attached only within this block, so this process has left the console again before
            // it runs /T or waits for the exit.
            AttachedConsole console(child.Id());
            ASSERT_TRUE(console.Attached());
            EXPECT_EQ(app.AppDisplayName(), console.Title());
            const std::wstring text = console.Text();
            // Both texts in this order show that the C and the C++ output streams reach the debug
            // run's own console.
            EXPECT_NE(std::wstring::npos, text.find(L"printed by printf\nprinted by wcout")) << app.Narrow(text);
            switch (c.ender) {
            case AltF4:
                EXPECT_TRUE(testing_console::WriteInput(
                    {testing_console::KeyRecord(VK_F4, true, LEFT_ALT_PRESSED),
                     testing_console::KeyRecord(VK_F4, false, LEFT_ALT_PRESSED)}));
                break;
            case CtrlC:
                // The host is in this process's group, whose id is this
                // process's; this process ignores the event itself.
                SetConsoleCtrlHandler(nullptr, TRUE);
                // The event reaches only processes that share the caller's console, so it must be
                // raised while attached. The ignore flag set above stays on afterwards, and
                // processes started later inherit it.
                EXPECT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, GetCurrentProcessId()));
                break;
            case Terminate: break;
            }
        }
        if (c.ender == Terminate) {
            EXPECT_EQ(0, app.Run(L"/T"));
        }
        EXPECT_EQ(4, child.Wait(10000));
        EXPECT_TRUE(app.Logged("run end 1"));
    }
}

// ----------------------------------------------------------------------- COM

TEST(ComServiceApp, RegServerAndUnregServerOnlyCallTheModule) {
    PlacedApp app(L"regserver", kComHost);
    const std::string name = app.NarrowName();
    EXPECT_EQ(0, app.Run(L"/RegServer"));
    EXPECT_EQ(0, app.Run(L"-unregserver"));
    // The 0 stands for registration as a plain server; an install and a start by the manager log
    // 1. There is no "install" or "remove" line, and the check below finds no service.
    EXPECT_EQ((Lines{"Register 0 " + name, "Unregister"}), app.Log());
    EXPECT_EQ(1u, Reg(L"query HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + app.Name()));

    app.ForgetLog();
    app.Setting(L"RegisterFails", L"1");
    app.Setting(L"UnregisterFails", L"1");
    EXPECT_EQ(kFailed, app.Run(L"/RegServer"));
    EXPECT_EQ(kFailed, app.Run(L"/UnregServer"));
    // The same two lines as before: the module was called each time, and its failure became the
    // exit code.
    EXPECT_EQ((Lines{"Register 0 " + name, "Unregister"}), app.Log());
}

TEST(ComServiceApp, InstallRegistersTheServiceAndRemoveGoesOnWhenUnregisterFails) {
    PlacedApp app(L"cominstall", kComHost);
    const std::string name = app.NarrowName();
    ASSERT_EQ(0, app.Run(L"/Install"));
    // The module is registered first and the service installed after it, so a failed registration
    // can stop the install.
    EXPECT_EQ((Lines{"Register 1 " + name, "install 0"}), app.Log());
    auto values = ServiceKey(app.Name());
    EXPECT_EQ("REG_MULTI_SZ", values["DependOnService"].first);
    // The COM host needs the RPC service to be running before it, so its install writes this
    // dependency.
    EXPECT_EQ("RPCSS", values["DependOnService"].second);

    app.ForgetLog();
    app.Setting(L"UnregisterFails", L"1");
    EXPECT_EQ(0, app.Run(L"/Remove"));
    // The failed Unregister is logged first, yet the removal goes on and the exit code is 0.
    // Stopping there would leave a service behind that /Remove could not get rid of.
    EXPECT_EQ((Lines{"Unregister", "remove 0"}), app.Log());
    EXPECT_EQ(1u, Reg(L"query HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + app.Name()));
    EXPECT_FALSE(app.HasEventSource());
}

TEST(ComServiceApp, AFailingRegistrationStopsEveryRun) {
    PlacedApp app(L"regfails", kComHost);
    app.Setting(L"RegisterFails", L"1");
    const std::string name = app.NarrowName();
    // Each log ends at the failed registration: /D gets as far as "debug", /Install reports its
    // own failure, and no case has a "run" line.
    struct Case {
        const wchar_t* arguments;
        Lines log;
    } cases[] = {
        {L"/Install", {"Register 1 " + name, "install -1"}},
        {L"/D", {"debug", "Register 0 " + name}},
        {L"/Embedding", {"Register 0 " + name}},
        // Outside the manager nothing is registered: the run fails first.
        {L"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(app.Narrow(c.arguments));
        app.ForgetLog();
        // The start without a switch reaches the dispatcher, which could
        // otherwise take the control pipe of a service another test starts.
        brevik_test::ServiceStartLock lock;
        EXPECT_EQ(kFailed, app.Run(c.arguments));
        EXPECT_EQ(c.log, app.Log());
    }
    EXPECT_EQ(1u, Reg(L"query HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + app.Name()));
}

// The hidden window of the /Embedding run, found as the system finds it.
HWND FindAppWindow(const PlacedApp& app) {
    // The window belongs to another process and may appear only after the run line is logged, so
    // this polls. It answers null when the time is up, which the callers assert against.
    HWND window = nullptr;
    testing_threads::WaitUntil(
        [&] { return (window = FindWindowW((app.Name() + L"_Window_Class").c_str(), app.Name().c_str())) != nullptr; },
        10000, 20);
    return window;
}

TEST(ComServiceApp, TheEmbeddedRunEndsWithTheSessionButNotWithALogOff) {
    PlacedApp app(L"embedding", kComHost);
    app.Setting(L"Result", L"6");
    ChildProcess child;
    ASSERT_TRUE(app.Launch(child, L"/Embedding"));
    ASSERT_TRUE(app.WaitForLine(RunLine(0, 0, 1, 1))) << "in the multithreaded apartment";
    // The complete log so far: an embedded start registers as a plain server, with 0, before Run
    // begins.
    EXPECT_EQ(Lines({"Register 0 " + app.NarrowName(), RunLine(0, 0, 1, 1)}), app.Log());
    HWND window = FindAppWindow(app);
    ASSERT_NE(nullptr, window);

    DWORD_PTR answer = 0;
    ASSERT_TRUE(SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, 0, SMTO_BLOCK, 10000, &answer));
    EXPECT_EQ(TRUE, (BOOL)answer);
    // TRUE says that the session really ends, and the log-off bit in the last argument says that
    // only the user leaves. The same message with 0 there, sent further down, means a shutdown and
    // must end the run.
    ASSERT_TRUE(SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK, 10000, &answer));
    EXPECT_EQ(-1, child.Wait(300)) << "a log-off leaves the run alone";
    EXPECT_FALSE(app.Logged("run end 1"));

    ASSERT_TRUE(SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, 0, SMTO_BLOCK, 10000, &answer));
    // The window answered only once the run was over.
    EXPECT_TRUE(app.Logged("run end 1"));
    // The 6 set above comes back as the exit code, so the run ended through Run's return.
    EXPECT_EQ(6, child.Wait(10000));
}

TEST(ComServiceApp, TerminateEndsTheEmbeddedRun) {
    PlacedApp app(L"embedterm", kComHost);
    ChildProcess child;
    ASSERT_TRUE(app.Launch(child, L"/Embedding"));
    ASSERT_TRUE(app.WaitForLine(RunLine(0, 0, 1, 1)));
    // Makes sure the window exists, so that /T meets a run that is fully up.
    ASSERT_NE(nullptr, FindAppWindow(app));
    EXPECT_EQ(0, app.Run(L"/T"));
    EXPECT_EQ(0, child.Wait(10000));
    EXPECT_TRUE(app.Logged("run end 1"));
}

// ---------------------------------------------------------------- Windows 9x

// A copy that Wine tells Windows 98: the frame then takes the branches of
// systems before NT.
struct Win98App : PlacedApp {
    // The version is set for the copy's own executable name, which only this copy has, so other
    // programs keep the version they see. The base is built first, which is why Name() can be used
    // here.
    Win98App(const std::wstring& tag, const wchar_t* program) : PlacedApp(tag, program), defaults(Name() + L".exe") {
        defaults.Set(L"Version", L"win98");
    }
    testing_support::AppDefaults defaults;
};

TEST(ServiceAppOnWindows9x, InstallAndRemoveUseTheRunServicesValue) {
    struct Case {
        const wchar_t* program;
        const wchar_t* tag;
        // The COM host registers as a plain server: there is no service.
        Lines installLog, removeLog;
    } cases[] = {
        {kPlainHost, L"w98plain", {"install 0"}, {"remove 0"}},
        {kComHost, L"w98com", {"Register 0 NAME", "install 0"}, {"Unregister", "remove 0"}},
    };
    for (const Case& c : cases) {
        Win98App app(c.tag, c.program);
        SCOPED_TRACE(app.NarrowName());
        // The table is written before the app has its name, so NAME stands in for it. "Register 0
        // NAME" ends in that word and gets the real name, while "install 0" passes unchanged.
        auto named = [&](Lines lines) {
            for (std::string& line : lines)
                if (line.size() > 4 && line.compare(line.size() - 4, 4, "NAME") == 0)
                    line.replace(line.size() - 4, 4, app.NarrowName());
            return lines;
        };
        const std::wstring query =
            L"query HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunServices /v " + app.Name() + L" /reg:64";
        ASSERT_EQ(0, app.Run(L"/Install"));
        EXPECT_EQ(named(c.installLog), app.Log());
        std::string output;
        ASSERT_EQ(0u, Reg(query, &output));
        wchar_t shortPath[MAX_PATH] = L"";
        GetShortPathNameW(app.Exe().c_str(), shortPath, MAX_PATH);
        // The line break right after the path proves that nothing follows it, neither arguments
        // nor a closing quote.
        EXPECT_NE(std::string::npos, output.find("REG_SZ    " + app.Narrow(shortPath) + "\r\n")) << output;
        // No service and no event source: those are NT's.
        ScHandle manager(OpenManager());
        // The inner ScHandle closes the service if it opens against expectation. The error code
        // then tells a missing service from one that merely could not be opened.
        EXPECT_EQ(nullptr, ScHandle(OpenServiceW(manager, app.Name().c_str(), SERVICE_QUERY_STATUS)));
        EXPECT_EQ(DWORD(ERROR_SERVICE_DOES_NOT_EXIST), GetLastError());
        EXPECT_FALSE(app.HasEventSource());

        app.ForgetLog();
        EXPECT_EQ(0, app.Run(L"/Remove"));
        EXPECT_EQ(named(c.removeLog), app.Log());
        // Here the 1 means that the value is gone; the RunServices key itself is not looked at.
        EXPECT_EQ(1u, Reg(query));
        // Nothing left to delete is a failure here.
        EXPECT_EQ(kFailed, app.Run(L"/Remove"));
    }
}

TEST(ServiceAppOnWindows9x, TheStartWithoutASwitchRunsWithAHiddenWindowUntilTheSessionEndsOrItCloses) {
    enum Ender { SessionEnds, WindowCloses };
    struct Case {
        const char* name;
        Ender ender;
    } cases[] = {
        {"the session ends", SessionEnds},
        {"the window is closed", WindowCloses},
    };
    Win98App app(L"w98run", kPlainHost);
    app.Setting(L"Result", L"8");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.ForgetLog();
        ChildProcess child;
        ASSERT_TRUE(app.Launch(child, L""));
        // Service and window are both 1: without a service manager the start runs directly behind
        // a hidden window. On NT the same start outside the manager fails.
        ASSERT_TRUE(app.WaitForLine(RunLine(0, 1, 1, -1)));
        // The report goes nowhere and answers TRUE.
        EXPECT_TRUE(app.WaitForLine("running reported 1"));
        EXPECT_FALSE(app.HasEventSource());
        HWND window = FindAppWindow(app);
        ASSERT_NE(nullptr, window);

        DWORD_PTR answer = 0;
        switch (c.ender) {
        case SessionEnds:
            // The program must agree to the end of the session first; agreeing alone does not end
            // the run, as the log-off that follows shows.
            ASSERT_TRUE(SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, 0, SMTO_BLOCK, 10000, &answer));
            EXPECT_EQ(TRUE, (BOOL)answer);
            ASSERT_TRUE(
                SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK, 10000, &answer));
            EXPECT_EQ(-1, child.Wait(300)) << "a log-off leaves the run alone";
            ASSERT_TRUE(SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, 0, SMTO_BLOCK, 10000, &answer));
            // The window answered only once the run was over.
            EXPECT_TRUE(app.Logged("run end 1"));
            break;
        // The close is posted, not sent, so this process does not wait inside the call; the end is
        // awaited below for both cases.
        case WindowCloses:
            // Destroyed by the default handling of the close.
            ASSERT_TRUE(PostMessageW(window, WM_CLOSE, 0, 0));
            break;
        }
        // Both ways of ending must hand back the result set above, so closing the window lets Run
        // finish just as the end of the session does.
        EXPECT_EQ(8, child.Wait(10000));
        EXPECT_TRUE(app.Logged("run end 1"));
    }
}

} // namespace
