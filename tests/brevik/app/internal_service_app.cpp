// White-box tests of the service application's debug console companion: its
// control events all set the terminate event. The branches for systems
// before NT run in test_service_app.cpp, in copies that Wine tells "win98".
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
    DWORD Run() override { return 0; }
    CServiceAppConsole& Console() { return m_console; }
    void ClearTerminate() { m_terminateEvent.Reset(); }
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

} // namespace
