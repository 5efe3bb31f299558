#include "dvService.h"
#include "dvLockGuard.h"
#include "dvServiceInternal.h"
#include "dvCatch.h"
#include "dvServiceHandle.h"
#include "dvSplitPath.h"
#include "dvTraceProvider.h"
#include <atomic>

// {0a53786e-9d3a-4e89-b527-01115ddc8bf3}
DV_TRACE_UNIT(0x0a53786e, 0x9d3a, 0x4e89, 0xb5, 0x27, 0x01, 0x11, 0x5d, 0xdc, 0x8b, 0xf3);
DV_SOURCE_UNIT("dvService.cpp");

namespace dvLib {

using detail::CServiceHandle;

namespace {

enum : USHORT {
    MsgNotNT = 10,
    MsgOpenManagerFailed = 11,
    MsgOwnPathFailed = 12,
    MsgCreateFailed = 13,
    MsgDescriptionFailed = 14,
    MsgOpenServiceFailed = 15,
    MsgDeleteFailed = 16,
    MsgNoName = 17,
    MsgDispatcherFailed = 18,
    MsgServiceThreadWaitFailed = 19,
    MsgNoServiceObject = 20,
    MsgAlreadyRegistered = 21,
    MsgThreadHandleFailed = 22,
    MsgRegisterHandlerFailed = 23,
    MsgSetStatusFailed = 24,
    MsgUnknownControl = 25,
};

const DWORD kPendingWaitHint = 30000;

// The process's service object (see the constructor).
std::atomic<CService*> g_service{nullptr};

// The controls that both handler forms know; false for any other.
bool DispatchCommonControl(CService& service, DWORD control) {
    switch (control) {
    case SERVICE_CONTROL_STOP: service.OnStop(); return true;
    case SERVICE_CONTROL_PAUSE: service.OnPause(); return true;
    case SERVICE_CONTROL_CONTINUE: service.OnContinue(); return true;
    case SERVICE_CONTROL_INTERROGATE: service.OnInterrogate(); return true;
    case SERVICE_CONTROL_SHUTDOWN: service.OnShutdown(); return true;
    default: return false;
    }
}

bool IsPending(DWORD state) {
    return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || state == SERVICE_CONTINUE_PENDING ||
           state == SERVICE_PAUSE_PENDING;
}

} // namespace

DV_IMPLEMENT_ALLOCATORS(CService)

CService::CService() : m_hStatus(nullptr), m_status(), m_dwControlsAccepted(0) {
    ::ZeroMemory(m_serviceTable, sizeof m_serviceTable);
    m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    m_status.dwCurrentState = SERVICE_STOPPED;
    // The manager's callbacks carry no context: they reach the newest object.
    g_service.store(this);
}

CService::~CService() {
    // Only while it still names this object: an older object going away
    // must not cut a serving one off from its controls.
    CService* self = this;
    g_service.compare_exchange_strong(self, nullptr);
}

BOOL CService::OnStop() { return ReportStopPending(); }
// A host that takes pause and keeps these has nothing to do for the change:
// it is complete at once. A pending state that nothing completes would keep
// the service from ever being stopped by a manager that sends stop only to
// a service in a stable state.
BOOL CService::OnPause() { return SetStatus(SERVICE_PAUSED, 0, 0, 0, 0); }
BOOL CService::OnContinue() { return SetStatus(SERVICE_RUNNING, 0, 0, 0, 0); }
BOOL CService::OnShutdown() { return OnStop(); }
BOOL CService::OnInterrogate() { return ReportStatus(); }
BOOL CService::OnUserControl(DWORD) { return OnInterrogate(); }
BOOL CService::OnParamChange() { return OnInterrogate(); }
BOOL CService::OnNetBindAdd() { return OnInterrogate(); }
BOOL CService::OnNetBindRemove() { return OnInterrogate(); }
BOOL CService::OnNetBindEnable() { return OnInterrogate(); }
BOOL CService::OnNetBindDisable() { return OnInterrogate(); }
BOOL CService::OnDeviceEvent(DWORD, LPVOID) { return OnInterrogate(); }
BOOL CService::OnHardwareProfileChange(DWORD, LPVOID) { return OnInterrogate(); }
BOOL CService::OnPowerEvent(DWORD, LPVOID) { return OnInterrogate(); }
BOOL CService::OnSessionChange(DWORD, LPVOID) { return OnInterrogate(); }

BOOL CService::Install(const wchar_t* name, const wchar_t* displayName, const wchar_t* description, DWORD startType,
                       const wchar_t* dependencies, const wchar_t* account, const wchar_t* password,
                       BOOL interactive) {
    if (!COSInfo::IsWinNT()) {
        DV_TRACE_ERROR(MsgNotNT);
        return FALSE;
    }
    CServiceHandle manager(::OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_CREATE_SERVICE));
    if (!manager) {
        DV_TRACE_ERROR(MsgOpenManagerFailed, ::GetLastError());
        return FALSE;
    }
    // Quoted: the manager reads an unquoted path with spaces up to the first
    // space that names a program, so "C:\a b\c.exe" could start "C:\a.exe".
    CStringW binaryPath;
    CExceptionInfo info;
    try {
        CSplitPath self;
        if (!self.Split(nullptr)) {
            DV_TRACE_ERROR(MsgOwnPathFailed, ::GetLastError());
            return FALSE;
        }
        binaryPath = L"\"";
        binaryPath += self.GetPath();
        binaryPath += L'"';
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException()) return FALSE;

    const DWORD type = SERVICE_WIN32_OWN_PROCESS | (interactive ? SERVICE_INTERACTIVE_PROCESS : 0);
    CServiceHandle service(::CreateServiceW(manager, name, displayName, GENERIC_READ | GENERIC_WRITE, type, startType,
                                            SERVICE_ERROR_NORMAL, binaryPath.GetString(), nullptr, nullptr,
                                            dependencies, account, password));
    if (!service) {
        DV_TRACE_ERROR(MsgCreateFailed, name, ::GetLastError());
        return FALSE;
    }
    if (!COSInfo::IsWindows2000(true)) return TRUE;
    SERVICE_DESCRIPTIONW text = {const_cast<wchar_t*>(description)};
    if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &text)) {
        DV_TRACE_ERROR(MsgDescriptionFailed, name, ::GetLastError());
        return FALSE;
    }
    return TRUE;
}

BOOL CService::Remove(const wchar_t* name) {
    if (!COSInfo::IsWinNT()) {
        DV_TRACE_ERROR(MsgNotNT);
        return FALSE;
    }
    CServiceHandle manager(::OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, GENERIC_READ | GENERIC_WRITE | DELETE));
    if (!manager) {
        DV_TRACE_ERROR(MsgOpenManagerFailed, ::GetLastError());
        return FALSE;
    }
    CServiceHandle service(::OpenServiceW(manager, name, DELETE));
    if (!service) {
        DWORD error = ::GetLastError();
        DV_TRACE_WARNING(MsgOpenServiceFailed, name, error);
        // A service that is not there is as removed as it gets.
        return error == ERROR_SERVICE_DOES_NOT_EXIST;
    }
    if (!::DeleteService(service)) {
        DV_TRACE_ERROR(MsgDeleteFailed, name, ::GetLastError());
        return FALSE;
    }
    return TRUE;
}

BOOL CService::StartDispatcher(const wchar_t* name, DWORD controlsAccepted) {
    if (!COSInfo::IsWinNT()) {
        DV_TRACE_ERROR(MsgNotNT);
        return FALSE;
    }
    // The handler is registered under this name: without one the manager
    // would start the service and never hear from it.
    if (!name || !*name) {
        DV_TRACE_ERROR(MsgNoName);
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    CExceptionInfo info;
    try {
        m_strName = name;
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException()) return FALSE;

    {
        CLockGuard lock(m_statusLock);
        m_dwControlsAccepted = controlsAccepted;
        m_serviceThread.Close();
    }
    m_serviceTable[0].lpServiceName = const_cast<wchar_t*>(m_strName.GetString());
    m_serviceTable[0].lpServiceProc = &CService::ServiceMain;
    m_serviceTable[1].lpServiceName = nullptr;
    m_serviceTable[1].lpServiceProc = nullptr;

    if (!::StartServiceCtrlDispatcherW(m_serviceTable)) {
        DWORD error = ::GetLastError();
        DV_TRACE_ERROR(MsgDispatcherFailed, m_strName.GetString(), error);
        ::SetLastError(error);
        return FALSE;
    }

    // The dispatcher returns once SERVICE_STOPPED is reported, while the
    // service thread may still be on its way out of ServiceMain: the object
    // must outlive that thread.
    HANDLE thread;
    {
        CLockGuard lock(m_statusLock);
        thread = m_serviceThread;
    }
    if (!IsHandle(thread)) return TRUE;
    DWORD wait = ::WaitForSingleObject(thread, INFINITE);
    DWORD error = ::GetLastError();
    {
        CLockGuard lock(m_statusLock);
        m_serviceThread.Close();
    }
    if (wait != WAIT_OBJECT_0) {
        DV_TRACE_ERROR(MsgServiceThreadWaitFailed, wait, error);
        ::SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL CService::SetStatus(DWORD state, DWORD waitHint, DWORD checkPoint, DWORD win32ExitCode,
                         DWORD specificExitCode) {
    CLockGuard lock(m_statusLock);
    m_status.dwCurrentState = state;
    m_status.dwWin32ExitCode = win32ExitCode;
    m_status.dwServiceSpecificExitCode = specificExitCode;
    m_status.dwCheckPoint = checkPoint;
    m_status.dwWaitHint = waitHint;
    m_status.dwControlsAccepted = 0;
    // Only a stopped service has an exit code to tell.
    if (state != SERVICE_STOPPED) {
        m_status.dwWin32ExitCode = 0;
        m_status.dwServiceSpecificExitCode = 0;
    }
    // A pending state counts its progress and takes stop alone (when the
    // host takes it), so that a transition that never completes can still be
    // ended; a stable one takes the host's controls and has no progress to
    // count; a stopped service takes nothing.
    if (IsPending(state)) {
        m_status.dwControlsAccepted = m_dwControlsAccepted & SERVICE_ACCEPT_STOP;
    } else {
        m_status.dwCheckPoint = 0;
        m_status.dwWaitHint = 0;
        if (state != SERVICE_STOPPED) m_status.dwControlsAccepted = m_dwControlsAccepted;
    }
    return ReportStatus();
}

BOOL CService::ReportStatus() {
    if (!COSInfo::IsWinNT()) return TRUE;
    CLockGuard lock(m_statusLock);
    if (!::SetServiceStatus(m_hStatus, &m_status)) {
        DWORD error = ::GetLastError();
        DV_TRACE_ERROR(MsgSetStatusFailed, m_status.dwCurrentState, error);
        ::SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL CService::ReportStopPending() { return SetStatus(SERVICE_STOP_PENDING, kPendingWaitHint, 1, 0, 0); }
BOOL CService::ReportPausePending() { return SetStatus(SERVICE_PAUSE_PENDING, kPendingWaitHint, 1, 0, 0); }
BOOL CService::ReportContinuePending() { return SetStatus(SERVICE_CONTINUE_PENDING, kPendingWaitHint, 1, 0, 0); }

namespace {
detail::ServiceConnectedStep g_connectedStep = nullptr;
void* g_connectedContext = nullptr;
} // namespace

void detail::SetServiceConnectedStep(ServiceConnectedStep step, void* context) {
    g_connectedStep = step;
    g_connectedContext = context;
}

void WINAPI CService::ServiceMain(DWORD, LPWSTR*) {
    CService* service = g_service.load();
    if (!service) {
        DV_TRACE_ERROR(MsgNoServiceObject);
        return;
    }
    {
        CLockGuard lock(service->m_statusLock);
        if (service->m_hStatus) {
            DV_TRACE_ERROR(MsgAlreadyRegistered);
            return;
        }
        if (!service->m_serviceThread.Duplicate(::GetCurrentThread())) {
            DV_TRACE_ERROR(MsgThreadHandleFailed, ::GetLastError());
            return;
        }
    }
    SERVICE_STATUS_HANDLE status;
    if (COSInfo::IsWindows2000(true))
        status = ::RegisterServiceCtrlHandlerExW(service->m_strName.GetString(), &CService::HandlerEx, nullptr);
    else
        status = ::RegisterServiceCtrlHandlerW(service->m_strName.GetString(), &CService::Handler);
    if (!status) {
        DV_TRACE_ERROR(MsgRegisterHandlerFailed, service->m_strName.GetString(), ::GetLastError());
        return;
    }
    {
        CLockGuard lock(service->m_statusLock);
        service->m_hStatus = status;
    }
    service->SetStatus(SERVICE_START_PENDING, kPendingWaitHint, 1, 0, 0);
    if (const detail::ServiceConnectedStep step = g_connectedStep) {
        if (const DWORD failed = step(g_connectedContext)) {
            service->SetStatus(SERVICE_STOPPED, 0, 0, ERROR_SERVICE_SPECIFIC_ERROR, failed);
            return;
        }
    }
    DWORD code = service->Run();
    service->SetStatus(SERVICE_STOPPED, 0, 0, code ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR, code);
}

DWORD WINAPI CService::HandlerEx(DWORD control, DWORD eventType, LPVOID eventData, LPVOID) {
    CService* service = g_service.load();
    if (!service) {
        DV_TRACE_ERROR(MsgNoServiceObject);
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
    if (DispatchCommonControl(*service, control)) return NO_ERROR;
    switch (control) {
    case SERVICE_CONTROL_PARAMCHANGE: service->OnParamChange(); break;
    case SERVICE_CONTROL_NETBINDADD: service->OnNetBindAdd(); break;
    case SERVICE_CONTROL_NETBINDREMOVE: service->OnNetBindRemove(); break;
    case SERVICE_CONTROL_NETBINDENABLE: service->OnNetBindEnable(); break;
    case SERVICE_CONTROL_NETBINDDISABLE: service->OnNetBindDisable(); break;
    case SERVICE_CONTROL_DEVICEEVENT: service->OnDeviceEvent(eventType, eventData); break;
    case SERVICE_CONTROL_HARDWAREPROFILECHANGE: service->OnHardwareProfileChange(eventType, eventData); break;
    case SERVICE_CONTROL_POWEREVENT: service->OnPowerEvent(eventType, eventData); break;
    case SERVICE_CONTROL_SESSIONCHANGE: service->OnSessionChange(eventType, eventData); break;
    default:
        if (control < 128 || control > 255) {
            DV_TRACE_WARNING(MsgUnknownControl, control);
            return ERROR_CALL_NOT_IMPLEMENTED;
        }
        service->OnUserControl(control);
        break;
    }
    return NO_ERROR;
}

void WINAPI CService::Handler(DWORD control) {
    CService* service = g_service.load();
    if (!service) {
        DV_TRACE_ERROR(MsgNoServiceObject);
        return;
    }
    if (!DispatchCommonControl(*service, control)) service->OnUserControl(control);
}

} // namespace dvLib
