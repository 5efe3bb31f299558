// The base of a Win32 own-process service: installing and removing it with
// the service control manager, running the dispatcher and the service main,
// turning control codes into virtual calls, and keeping and sending the
// service status.
//
// The manager calls the service main and the control handler as plain
// functions, without a context, so the process has one service object: each
// constructor makes its object the process's service object. Hosts derive
// from the class and supply Run; the defaults of the control handlers are
// exported because a host's table of virtuals refers to them.
#pragma once
#include "dvBase.h"
#include "dvHandle.h"
#include "dvOSInfo.h"
#include "dvSync.h"
#include <atl.h>

namespace dvLib {

class CService {
    DV_DECLARE_ALLOCATORS();

public:
    CService();
    virtual ~CService();

    // The service's work, on the service thread: 0, or a service-specific
    // error code reported with ERROR_SERVICE_SPECIFIC_ERROR. Run reports
    // SERVICE_RUNNING itself once its start-up is done.
    virtual DWORD Run() = 0;

    // Control handlers, called on the dispatcher's thread.
    virtual BOOL OnStop();        // ReportStopPending
    virtual BOOL OnPause();       // SERVICE_PAUSED at once
    virtual BOOL OnContinue();    // SERVICE_RUNNING at once
    virtual BOOL OnShutdown();    // OnStop
    virtual BOOL OnInterrogate(); // ReportStatus
    // The rest send the status again through OnInterrogate.
    virtual BOOL OnUserControl(DWORD control);
    virtual BOOL OnParamChange();
    virtual BOOL OnNetBindAdd();
    virtual BOOL OnNetBindRemove();
    virtual BOOL OnNetBindEnable();
    virtual BOOL OnNetBindDisable();
    virtual BOOL OnDeviceEvent(DWORD eventType, LPVOID eventData);
    virtual BOOL OnHardwareProfileChange(DWORD eventType, LPVOID eventData);
    virtual BOOL OnPowerEvent(DWORD eventType, LPVOID eventData);
    virtual BOOL OnSessionChange(DWORD eventType, LPVOID eventData);

    // Creates the service for this process's executable. dependencies is a
    // list of NUL-terminated names ended by an empty one (or null); a null
    // account is LocalSystem. A service whose description could not be set
    // stays created, and the result is FALSE.
    static BOOL Install(const wchar_t* name, const wchar_t* displayName, const wchar_t* description,
                        DWORD startType, const wchar_t* dependencies, const wchar_t* account,
                        const wchar_t* password, BOOL interactive);
    // Marks the service for deletion (the manager deletes it once it has
    // stopped); a service that does not exist counts as removed.
    static BOOL Remove(const wchar_t* name);

    // Runs the service: returns once it has stopped and the thread that ran
    // ServiceMain has ended; FALSE at once in a process that the service
    // control manager did not start.
    BOOL StartDispatcher(const wchar_t* name, DWORD controlsAccepted);

    // Stores and sends a status. Pending states accept stop alone (when the
    // accepted controls hold it) and keep checkpoint and wait hint; running
    // and paused report the accepted controls with checkpoint and wait hint
    // 0; SERVICE_STOPPED accepts nothing and alone keeps exit codes.
    BOOL SetStatus(DWORD state, DWORD waitHint, DWORD checkPoint, DWORD win32ExitCode, DWORD specificExitCode);
    // Sends the held status again.
    BOOL ReportStatus();
    // The pending states with a wait hint of 30 s and checkpoint 1.
    BOOL ReportStopPending();
    BOOL ReportPausePending();
    BOOL ReportContinuePending();

    // What the service control manager calls.
    static void WINAPI ServiceMain(DWORD argc, LPWSTR* argv);
    static DWORD WINAPI HandlerEx(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);
    // The handler of systems before Windows 2000, which have no HandlerEx.
    static void WINAPI Handler(DWORD control);

protected:
    SERVICE_TABLE_ENTRYW m_serviceTable[2];
    SERVICE_STATUS_HANDLE m_hStatus;
    SERVICE_STATUS m_status;
    DWORD m_dwControlsAccepted;
    CStringW m_strName;
    COSInfo m_osInfo;
    // Guards the status, its sending and the service thread handle.
    CCriticalSection m_statusLock;
    // The thread that runs ServiceMain, which StartDispatcher waits for.
    CHandle m_serviceThread;

private:
    CService(const CService&) = delete;
    CService& operator=(const CService&) = delete;
};

} // namespace dvLib
