// What the service applications keep to themselves: the windowed run's
// hidden-window thread.
#pragma once
#include "dvMessageWindowThread.h"
#include "dvServiceApp.h"

namespace dvLib {

// The windowed run's hidden window: its destruction and the end of the
// session (not a log-off) set the owner's terminate event.
class CServiceAppWindowThread : public CMessageWindowThread {
public:
    CServiceAppWindowThread();
    // Stops the thread while this part of the object is whole.
    virtual ~CServiceAppWindowThread();

    // Starts the thread with the window class name + "_Window_Class" and the
    // window name; FALSE for a null owner.
    BOOL Create(CServiceApp* owner);

protected:
    void OnDestroy() override;
    BOOL OnQueryEndSession() override;
    void OnEndSession(BOOL ending, BOOL notLogOff) override;

    CServiceApp* m_pOwner;

private:
    CServiceAppWindowThread(const CServiceAppWindowThread&) = delete;
    CServiceAppWindowThread& operator=(const CServiceAppWindowThread&) = delete;
};

} // namespace dvLib
