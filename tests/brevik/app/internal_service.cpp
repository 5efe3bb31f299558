// White-box tests of the service base: the control handlers' dispatch to the
// virtuals, the defaults' chains, the status rules and the process's service
// object. No service control manager is involved: without a status handle
// the status is kept but cannot be sent.
#include "dvService.h"
#include <gtest/gtest.h>
#include <memory>
#include <string>

using dvLib::CService;

namespace {

struct Call {
    std::string name;
    DWORD control = 0;
    DWORD eventType = 0;
    LPVOID eventData = nullptr;
};

// Records which control virtual was called, with its arguments.
class CRecordingService : public CService {
public:
    DWORD Run() override { return 0; }
    BOOL OnStop() override { return Record("OnStop"); }
    BOOL OnPause() override { return Record("OnPause"); }
    BOOL OnContinue() override { return Record("OnContinue"); }
    BOOL OnShutdown() override { return Record("OnShutdown"); }
    BOOL OnInterrogate() override { return Record("OnInterrogate"); }
    BOOL OnUserControl(DWORD control) override { return Record("OnUserControl", control); }
    BOOL OnParamChange() override { return Record("OnParamChange"); }
    BOOL OnNetBindAdd() override { return Record("OnNetBindAdd"); }
    BOOL OnNetBindRemove() override { return Record("OnNetBindRemove"); }
    BOOL OnNetBindEnable() override { return Record("OnNetBindEnable"); }
    BOOL OnNetBindDisable() override { return Record("OnNetBindDisable"); }
    BOOL OnDeviceEvent(DWORD t, LPVOID d) override { return Record("OnDeviceEvent", 0, t, d); }
    BOOL OnHardwareProfileChange(DWORD t, LPVOID d) override { return Record("OnHardwareProfileChange", 0, t, d); }
    BOOL OnPowerEvent(DWORD t, LPVOID d) override { return Record("OnPowerEvent", 0, t, d); }
    BOOL OnSessionChange(DWORD t, LPVOID d) override { return Record("OnSessionChange", 0, t, d); }

    std::vector<Call> calls;

private:
    BOOL Record(const char* name, DWORD control = 0, DWORD eventType = 0, LPVOID eventData = nullptr) {
        calls.push_back({name, control, eventType, eventData});
        return TRUE;
    }
};

// Keeps the library's defaults and shows the held status.
class CPlainService : public CService {
public:
    DWORD Run() override { return 0; }
    const SERVICE_STATUS& Status() const { return m_status; }
    void Accept(DWORD controls) { m_dwControlsAccepted = controls; }
};

// Overrides only the two virtuals that the other defaults end in.
class CChainService : public CService {
public:
    DWORD Run() override { return 0; }
    BOOL OnStop() override {
        calls.push_back("OnStop");
        return TRUE;
    }
    BOOL OnInterrogate() override {
        calls.push_back("OnInterrogate");
        return TRUE;
    }
    std::vector<std::string> calls;
};

LPVOID const kData = reinterpret_cast<LPVOID>(0x1234);

TEST(ServiceHandlerEx, EachControlReachesItsVirtual) {
    struct Case {
        DWORD control;
        const char* name;
        bool withEvent;
    };
    const Case cases[] = {
        {1, "OnStop", false},          {2, "OnPause", false},
        {3, "OnContinue", false},      {4, "OnInterrogate", false},
        {5, "OnShutdown", false},      {6, "OnParamChange", false},
        {7, "OnNetBindAdd", false},    {8, "OnNetBindRemove", false},
        {9, "OnNetBindEnable", false}, {10, "OnNetBindDisable", false},
        {11, "OnDeviceEvent", true},   {12, "OnHardwareProfileChange", true},
        {13, "OnPowerEvent", true},    {14, "OnSessionChange", true},
        {128, "OnUserControl", false}, {200, "OnUserControl", false},
        {255, "OnUserControl", false},
    };
    CRecordingService service;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        service.calls.clear();
        EXPECT_EQ(DWORD(NO_ERROR), CService::HandlerEx(c.control, 0x8004, kData, nullptr));
        ASSERT_EQ(1u, service.calls.size());
        const Call& call = service.calls[0];
        EXPECT_EQ(c.name, call.name);
        EXPECT_EQ(c.withEvent ? 0x8004u : 0u, call.eventType);
        EXPECT_EQ(c.withEvent ? kData : nullptr, call.eventData);
        EXPECT_EQ(c.name == std::string("OnUserControl") ? c.control : 0u, call.control);
    }
    for (DWORD control : {0u, 15u, 127u, 256u, 0x10000u}) {
        SCOPED_TRACE(control);
        service.calls.clear();
        EXPECT_EQ(DWORD(ERROR_CALL_NOT_IMPLEMENTED), CService::HandlerEx(control, 0, nullptr, nullptr));
        EXPECT_TRUE(service.calls.empty());
    }
}

TEST(ServiceHandler, TheFirstFiveHaveTheirVirtualsTheRestGoToUserControl) {
    struct Case {
        DWORD control;
        const char* name;
    };
    const Case cases[] = {
        {1, "OnStop"},         {2, "OnPause"},         {3, "OnContinue"},      {4, "OnInterrogate"},
        {5, "OnShutdown"},     {0, "OnUserControl"},   {6, "OnUserControl"},   {14, "OnUserControl"},
        {15, "OnUserControl"}, {200, "OnUserControl"}, {256, "OnUserControl"},
    };
    CRecordingService service;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        service.calls.clear();
        CService::Handler(c.control);
        ASSERT_EQ(1u, service.calls.size());
        EXPECT_EQ(c.name, service.calls[0].name);
        EXPECT_EQ(c.name == std::string("OnUserControl") ? c.control : 0u, service.calls[0].control);
    }
}

TEST(ServiceHandlerEx, WithoutAServiceObjectNothingIsCalled) {
    { CRecordingService gone; }
    EXPECT_EQ(DWORD(ERROR_CALL_NOT_IMPLEMENTED), CService::HandlerEx(SERVICE_CONTROL_STOP, 0, nullptr, nullptr));
    CService::Handler(SERVICE_CONTROL_STOP);  // only traced
}

TEST(ServiceObject, DestroyingAnOlderObjectKeepsTheServingOne) {
    auto older = std::make_unique<CRecordingService>();
    auto serving = std::make_unique<CRecordingService>();
    older.reset();
    EXPECT_EQ(DWORD(NO_ERROR), CService::HandlerEx(SERVICE_CONTROL_INTERROGATE, 0, nullptr, nullptr));
    ASSERT_EQ(1u, serving->calls.size());
    EXPECT_EQ("OnInterrogate", serving->calls[0].name);

    serving.reset();
    EXPECT_EQ(DWORD(ERROR_CALL_NOT_IMPLEMENTED), CService::HandlerEx(SERVICE_CONTROL_INTERROGATE, 0, nullptr, nullptr));
}

TEST(ServiceDefaults, StopReportsPendingPauseAndContinueCompleteAndEveryStateCanBeStopped) {
    // Stop and shutdown report stop pending (the host's Run ends the
    // service); pause and continue, which the host does not handle, complete
    // at once: a pending state that nothing completes would leave a service
    // that never reaches a state from which it can be stopped.
    struct Case {
        DWORD control;
        DWORD state;
        DWORD checkPoint, waitHint;
    };
    const DWORD all = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE;
    const Case cases[] = {{1, SERVICE_STOP_PENDING, 1, 30000},
                          {2, SERVICE_PAUSED, 0, 0},
                          {3, SERVICE_RUNNING, 0, 0},
                          {5, SERVICE_STOP_PENDING, 1, 30000}};
    {
        CPlainService service;
        service.Accept(all);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.control);
            service.SetStatus(SERVICE_RUNNING, 0, 0, 0, 0);
            CService::HandlerEx(c.control, 0, nullptr, nullptr);
            const SERVICE_STATUS& s = service.Status();
            EXPECT_EQ(c.state, s.dwCurrentState);
            EXPECT_EQ(c.checkPoint, s.dwCheckPoint);
            EXPECT_EQ(c.waitHint, s.dwWaitHint);
            EXPECT_NE(0u, s.dwControlsAccepted & SERVICE_ACCEPT_STOP);
        }
        // A pause after a pause, and stop from the paused state.
        service.SetStatus(SERVICE_RUNNING, 0, 0, 0, 0);
        CService::HandlerEx(SERVICE_CONTROL_PAUSE, 0, nullptr, nullptr);
        CService::HandlerEx(SERVICE_CONTROL_PAUSE, 0, nullptr, nullptr);
        EXPECT_EQ(DWORD(SERVICE_PAUSED), service.Status().dwCurrentState);
        CService::HandlerEx(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
        EXPECT_EQ(DWORD(SERVICE_STOP_PENDING), service.Status().dwCurrentState);
    }
    CChainService service;
    for (DWORD control : {5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 128u, 255u}) {
        SCOPED_TRACE(control);
        service.calls.clear();
        CService::HandlerEx(control, 0, nullptr, nullptr);
        ASSERT_EQ(1u, service.calls.size());
        EXPECT_EQ(control == 5 ? "OnStop" : "OnInterrogate", service.calls[0]);
    }
}

TEST(ServiceStatus, PendingStatesKeepProgressStableStatesTakeTheControls) {
    CPlainService service;
    const SERVICE_STATUS& s = service.Status();
    EXPECT_EQ(DWORD(SERVICE_WIN32_OWN_PROCESS), s.dwServiceType);
    EXPECT_EQ(DWORD(SERVICE_STOPPED), s.dwCurrentState);

    const DWORD mask = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    service.Accept(mask);
    struct Case {
        DWORD state;
        DWORD controls, checkPoint, waitHint, win32, specific;
    };
    // Every call passes hint 5000, checkpoint 7 and the exit codes 1066/5.
    // A pending state takes stop alone, when the host takes it: whatever
    // the transition, the service can still be stopped. A stopped service
    // takes nothing.
    const DWORD stop = SERVICE_ACCEPT_STOP;
    const Case cases[] = {
        {SERVICE_START_PENDING, stop, 7, 5000, 0, 0},    {SERVICE_STOP_PENDING, stop, 7, 5000, 0, 0},
        {SERVICE_CONTINUE_PENDING, stop, 7, 5000, 0, 0}, {SERVICE_PAUSE_PENDING, stop, 7, 5000, 0, 0},
        {SERVICE_RUNNING, mask, 0, 0, 0, 0},             {SERVICE_PAUSED, mask, 0, 0, 0, 0},
        {SERVICE_STOPPED, 0, 0, 0, 1066, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        // Nothing to send it to: the status is kept and the send fails.
        EXPECT_FALSE(service.SetStatus(c.state, 5000, 7, ERROR_SERVICE_SPECIFIC_ERROR, 5));
        EXPECT_EQ(DWORD(SERVICE_WIN32_OWN_PROCESS), s.dwServiceType);
        EXPECT_EQ(c.state, s.dwCurrentState);
        EXPECT_EQ(c.controls, s.dwControlsAccepted);
        EXPECT_EQ(c.checkPoint, s.dwCheckPoint);
        EXPECT_EQ(c.waitHint, s.dwWaitHint);
        EXPECT_EQ(c.win32, s.dwWin32ExitCode);
        EXPECT_EQ(c.specific, s.dwServiceSpecificExitCode);
    }
    // A host that does not take stop: no pending state takes it either.
    service.Accept(SERVICE_ACCEPT_SHUTDOWN);
    service.SetStatus(SERVICE_PAUSE_PENDING, 5000, 7, 0, 0);
    EXPECT_EQ(0u, s.dwControlsAccepted);
}

TEST(ServiceDispatcher, RefusesAServiceWithoutAName) {
    CPlainService service;
    for (const wchar_t* name : {static_cast<const wchar_t*>(nullptr), L""}) {
        ::SetLastError(0);
        EXPECT_FALSE(service.StartDispatcher(name, SERVICE_ACCEPT_STOP));
        EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), ::GetLastError());
    }
}

} // namespace
