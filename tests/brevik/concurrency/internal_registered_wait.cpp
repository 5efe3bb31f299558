// What a host cannot arrange under Wine, which registers a wait on any handle
// value: a registration that the system refuses. A stand-in refuses it, and
// the wait must keep the registration it had, keep the refusal's error and
// leave it for the caller too.
#include <gtest/gtest.h>
#include "dvRegisteredWaitInternal.h"
#include "registered_wait_support.h"
#include "threads.h"

namespace {

using namespace dvLib;
using testing_threads::WaitUntil;
using testing_waits::AutoEvent;
using testing_waits::Recorder;

// Refuses a registration on a null handle as the system does, and hands
// every other one to the system.
BOOL WINAPI RefuseNull(PHANDLE wait, HANDLE object, WAITORTIMERCALLBACK callback, PVOID context, ULONG milliseconds,
                       ULONG flags) {
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return RegisterWaitForSingleObject(wait, object, callback, context, milliseconds, flags);
}

struct RefusingCalls {
    CRegisteredWaitCalls calls = {&RefuseNull};
    const CRegisteredWaitCalls* previous;
    RefusingCalls() : previous(SetRegisteredWaitCallsStandIn(&calls)) {}
    ~RefusingCalls() { SetRegisteredWaitCallsStandIn(previous); }
};

TEST(RegisteredWait, FailedRegistrationKeepsTheEarlierOneAndItsError) {
    RefusingCalls refusing;
    Recorder wait;
    AutoEvent object;
    ASSERT_TRUE(wait.Register(object.h, INFINITE, 0));
    SetLastError(0);
    EXPECT_FALSE(wait.Register(nullptr, INFINITE, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), wait.GetLastError());
    EXPECT_EQ(wait.GetLastError(), GetLastError()) << "the failing call's error is left for the caller";
    EXPECT_TRUE(wait.IsRegistered());
    SetEvent(object.h);
    EXPECT_TRUE(WaitUntil([&] { return wait.Calls() == 1; }, 5000)) << "the earlier registration still calls back";
    ASSERT_TRUE(wait.Register(object.h, INFINITE, 0));
    EXPECT_EQ(0u, wait.GetLastError());
    // The earlier registration went with the new one: one signal, one call.
    SetEvent(object.h);
    EXPECT_TRUE(WaitUntil([&] { return wait.Calls() == 2; }, 5000));
}

} // namespace
