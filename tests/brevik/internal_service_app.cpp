// White-box tests of the service application's companions and of the
// branches for systems before NT, which a test answers through the frame's
// seam: the debug console's control events all set the terminate event,
// the RunServices value is written and deleted (reg.exe shows it), and the
// run without a switch is the windowed run.
#include "dvServiceAppInternal.h"
#include "registry_witness.h"
#include <gtest/gtest.h>
#include <string>

using namespace dvLib;

namespace {

class CTestApp : public CServiceApp {
public:
    CTestApp() {
        m_strName = (L"dvapp_internal_" + brevik_test::Pid()).c_str();
        m_terminateEvent.Create(nullptr, TRUE, FALSE);
    }
    DWORD Run() override {
        ranWindowed = IsWindowMode() && IsServiceMode() && !IsDebugMode();
        windowFound = ::FindWindowW((m_strName + L"_Window_Class").GetString(), m_strName) != nullptr;
        return 7;
    }
    CServiceAppConsole& Console() { return m_console; }
    void ClearTerminate() { m_terminateEvent.Reset(); }
    std::wstring Name() const { return m_strName.GetString(); }
    bool ranWindowed = false;
    bool windowFound = false;
};

TEST(ServiceAppConsole, EveryControlEventAsksTheOwnerToTerminate) {
    {
        CServiceAppConsole orphan;
        EXPECT_FALSE(orphan.Create(nullptr));
    }
    // The newest console object gets the events: this one.
    CTestApp app;
    ASSERT_TRUE(app.Console().Create(&app));
    for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
        SCOPED_TRACE(event);
        app.ClearTerminate();
        // Handled: the process lives on to end its run.
        EXPECT_TRUE(CConsole::ControlHandler(event));
        EXPECT_TRUE(app.IsTerminateSignalled());
    }
    EXPECT_TRUE(app.Console().Close());
}

// The branches before NT, walked once through the seam.
struct ActingBeforeNT {
    ActingBeforeNT() { detail::g_serviceAppActsBeforeNT = true; }
    ~ActingBeforeNT() { detail::g_serviceAppActsBeforeNT = false; }
};

TEST(ServiceAppBeforeNT, InstallAndRemoveUseTheRunServicesValue) {
    ActingBeforeNT seam;
    CTestApp app;
    const std::wstring query =
        L"query HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunServices /v " + app.Name() + L" /reg:64";
    ASSERT_EQ(0, app.OnInstall());
    std::string output;
    ASSERT_EQ(0u, brevik_test::Reg(query, &output));
    wchar_t self[MAX_PATH], shortPath[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    GetShortPathNameW(self, shortPath, MAX_PATH);
    const std::wstring wide(shortPath);
    EXPECT_NE(std::string::npos, output.find("REG_SZ    " + std::string(wide.begin(), wide.end()))) << output;

    EXPECT_EQ(0, app.OnRemove());
    EXPECT_EQ(1u, brevik_test::Reg(query));
    // Nothing to delete is a failure here.
    EXPECT_EQ(-1, app.OnRemove());
}

TEST(ServiceAppBeforeNT, TheStartWithoutASwitchIsTheWindowedRun) {
    ActingBeforeNT seam;
    CTestApp app;
    EXPECT_EQ(7, app.OnDefault(0));
    EXPECT_TRUE(app.ranWindowed);
    EXPECT_TRUE(app.windowFound);
    // The window's destruction at the run's end sets the terminate event.
    EXPECT_TRUE(app.IsTerminateSignalled());
}

} // namespace
