// The frame of a host program that one executable starts in several ways:
// by the service control manager as a service, as a console session for
// debugging, as a hidden-window program, or with a maintenance switch
// (install, remove, register, unregister, version, help, terminate). The
// host derives from CServiceApp, supplies Run and the switch operations it
// needs, and returns Main's result from its entry point.
//
// Two named kernel objects tie the instances of one program together: a
// terminate event that any instance may set to ask the running one to stop
// (the stop signal of every kind of run), and a single-instance mutex.
//
// CComServiceApp adds the host's COM module object, through which an
// out-of-process server's registration is written and removed around the
// switch operations.
#pragma once
#include "dvCommandLine.h"
#include "dvConsole.h"
#include "dvConsoleScreenBuffer.h"
#include "dvEventLog.h"
#include "dvKernelSync.h"
#include "dvModule.h"
#include "dvService.h"

namespace dvLib {

class CServiceApp;

// The debug run's console: every way of closing it (Ctrl+C, Ctrl+Break,
// Alt+F4, the window's close box, log-off, shutdown) asks the owner to
// terminate instead of ending the process.
class CServiceAppConsole : public CMultiConsole {
public:
    CServiceAppConsole();
    virtual ~CServiceAppConsole();

    // A new console for the process (any console it had is freed first);
    // FALSE for a null owner.
    BOOL Create(CServiceApp* owner);

protected:
    BOOL OnClose() override;

    CServiceApp* m_pOwner;

private:
    CServiceAppConsole(const CServiceAppConsole&) = delete;
    CServiceAppConsole& operator=(const CServiceAppConsole&) = delete;
};

class CServiceApp : public CService {
    DV_DECLARE_ALLOCATORS();

public:
    // The apartment that Main enters (CCoInitialize's modes).
    enum : LONG { ComModeDefault = 0, ComModeMultiThreaded = 1, ComModeApartmentThreaded = 2, ComModeNone = 3 };

    CServiceApp();
    virtual ~CServiceApp();

    // The one entry point: name names the service, the event source and the
    // kernel objects; messageFile (null: the executable) holds the event
    // texts; controlsAccepted is what the service accepts while it runs.
    // Returns the process's exit code: 0, or -1 for a failure, unless an
    // override answers otherwise.
    int Main(const wchar_t* name, const wchar_t* displayName, const wchar_t* description,
             const wchar_t* messageFile, DWORD controlsAccepted);

    BOOL IsDebugMode() const;
    BOOL IsServiceMode() const;
    BOOL IsWindowMode() const;
    // A look at the terminate event that neither waits nor pumps messages.
    BOOL IsTerminateSignalled();
    // Whether WaitForTerminate dispatches window messages while it waits.
    void SetPumpMessages(bool pump);
    BOOL GetPumpMessages() const;
    // Set before Main.
    void SetComMode(LONG mode);
    LONG GetComMode() const;

    // Only in the service run (FALSE otherwise, nothing sent). Run reports
    // running itself once its start-up is done.
    BOOL ReportStarting(DWORD waitHint, DWORD checkPoint);
    BOOL ReportRunning();
    BOOL ReportStopping(DWORD waitHint, DWORD checkPoint);
    // Information events 0x40000022 to 0x40000025 with the display name as
    // their insert string; the texts are in the host's message file.
    BOOL ReportServiceMessage34();
    BOOL ReportServiceMessage35();
    BOOL ReportServiceMessage36();
    BOOL ReportServiceMessage37();
    // Empties the process's working set where the system can.
    void TrimWorkingSet();

    // The manager's stop: stop pending, then the terminate event.
    BOOL OnStop() override;

    // TRUE once the terminate event is set (within timeout ms).
    virtual BOOL WaitForTerminate(DWORD timeout);
    virtual BOOL SignalTerminate();
    // Called once the single-instance lock is held; FALSE ends Main with -1.
    virtual BOOL OnInitialize();
    // Main's result when another instance holds the lock; default -1.
    virtual int OnAlreadyRunning();
    // The switch operations; each answers Main's result.
    virtual int OnTerminate();   // sets the terminate event: 0
    virtual int OnHelp();        // 0
    virtual int OnVersion();     // 0
    virtual int OnEmbedding();   // -1
    virtual int OnRegServer();   // -1
    virtual int OnUnregServer(); // -1
    virtual int OnInstall();
    // The services this one depends on: NUL-terminated names ended by an
    // empty one; default none.
    virtual const wchar_t* GetDependencies();
    virtual int OnRemove();
    virtual int OnDebug();
    // The start without a switch: the service run.
    virtual int OnDefault(DWORD controlsAccepted);

protected:
    friend class CServiceAppConsole;
    friend class CServiceAppWindowThread;

    // Run on this thread with a hidden window that turns the end of the
    // session and the window's destruction into the terminate event.
    int RunWindowed();

    BOOL m_bDebugMode;
    BOOL m_bServiceMode;
    BOOL m_bWindowMode;
    CEvent m_terminateEvent;
    CMutex m_singleInstanceMutex;
    CServiceAppConsole m_console;
    CConsoleScreenBuffer m_screenBuffer;
    CEventLog m_eventLog;
    BOOL m_bPumpMessages;
    CStringW m_strDisplayName;
    CStringW m_strDescription;
    LONG m_nComMode;
    CCommandLine m_commandLine;
    COle32Module m_ole32;
    CKernel32Module m_kernel32;
    CImm32Module m_imm32;

private:
    CServiceApp(const CServiceApp&) = delete;
    CServiceApp& operator=(const CServiceApp&) = delete;

    int RunSwitches(const wchar_t* messageFile, DWORD controlsAccepted);
};

// The host's COM module object, as far as this frame uses it: the two
// operations follow six of the host's own in its table of virtuals. A
// result below 0 is a failure. (No virtual destructor: it would take two
// slots.)
class IComServiceModule {
public:
    virtual void Reserved1() = 0;
    virtual void Reserved2() = 0;
    virtual void Reserved3() = 0;
    virtual void Reserved4() = 0;
    virtual void Reserved5() = 0;
    virtual void Reserved6() = 0;
    // Writes the server's registration; asService: to run as the service of
    // that name.
    virtual HRESULT Register(BOOL asService, const wchar_t* serviceName) = 0;
    virtual HRESULT Unregister() = 0;
};

// A service application that is also an out-of-process COM server: the
// registration is written again on every start that runs the program (as a
// service registration only once the manager has connected to run it: a
// start by hand leaves it alone, and a switch it does not know gets OnHelp
// and -1), and the service depends on the RPC subsystem. Main's apartment is the multithreaded one.
class CComServiceApp : public CServiceApp {
    DV_DECLARE_ALLOCATORS();

public:
    CComServiceApp();
    virtual ~CComServiceApp();

    // module is the host's and stays alive for the whole of Main; null: -1.
    int Main(IComServiceModule* module, const wchar_t* name, const wchar_t* displayName,
             const wchar_t* description, const wchar_t* messageFile, DWORD controlsAccepted);
    IComServiceModule* GetModule() const;

    int OnEmbedding() override;
    int OnRegServer() override;
    int OnUnregServer() override;
    int OnInstall() override;
    const wchar_t* GetDependencies() override;
    int OnRemove() override;
    int OnDebug() override;
    int OnDefault(DWORD controlsAccepted) override;

protected:
    IComServiceModule* m_pModule;

private:
    CComServiceApp(const CComServiceApp&) = delete;
    CComServiceApp& operator=(const CComServiceApp&) = delete;

    // Register (TRUE) where the manager runs the program, else (FALSE).
    BOOL RegisterServer(BOOL asServiceOnNT);
};

} // namespace dvLib
