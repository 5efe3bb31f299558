#include "dvServiceApp.h"
#include "dvCatch.h"
#include "dvComHelpers.h"
#include "dvDACL.h"
#include "dvIsolation.h"
#include "dvOSInfo.h"
#include "dvRegistry.h"
#include "dvServiceAppInternal.h"
#include "dvServiceInternal.h"
#include "dvServiceHandle.h"
#include "dvSplitPath.h"
#include "dvStringConvert.h"
#include "dvTraceProvider.h"
#include <vector>

// {f726f319-251e-4870-9138-c70b5decc142}
DV_TRACE_UNIT(0xf726f319, 0x251e, 0x4870, 0x91, 0x38, 0xc7, 0x0b, 0x5d, 0xec, 0xc1, 0x42);
DV_SOURCE_UNIT("dvServiceApp.cpp");

namespace dvLib {

namespace {

enum : USHORT {
    MsgNamesNotCopied = 1,
    MsgNoName,
    MsgImm32NotLoaded,
    MsgDisableImeFailed,
    MsgKernel32NotLoaded,
    MsgOle32NotLoaded,
    MsgComFailed,
    MsgDaclFailed,
    MsgTerminateEventFailed,
    MsgTerminateSignalled,
    MsgCommandLineFailed,
    MsgMutexFailed,
    MsgAlreadyRunning,
    MsgEventSourceFailed,
    MsgInitializeFailed,
    MsgInstallFailed,
    MsgRemoveFailed,
    MsgRunServicesFailed,
    MsgDispatcherFailed,
    MsgWindowFailed,
    MsgConsoleFailed,
    MsgNoOwner,
    MsgNoModule,
    MsgRegisterFailed,
    MsgUnregisterFailed,
    MsgForeignService,
    MsgServiceNotUpdated,
    MsgUnknownSwitch,
};

const int kFailed = -1;

const wchar_t kRunServicesKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunServices\\";

// The switch words, each table tested in order; the first present decides.
const wchar_t* const kVersion[] = {L"Version", L"V"};
const wchar_t* const kHelp[] = {L"Help", L"H", L"?"};
const wchar_t* const kTerminate[] = {L"Terminate", L"T"};
const wchar_t* const kInstall[] = {L"Install", L"I"};
const wchar_t* const kRemove[] = {L"Remove", L"R"};
const wchar_t* const kRegServer[] = {L"RegServer"};
const wchar_t* const kUnregServer[] = {L"UnregServer"};
const wchar_t* const kDebug[] = {L"Debug", L"D"};
const wchar_t* const kEmbedding[] = {L"Embedding"};
const wchar_t* const kManualStart[] = {L"ManualStart", L"M"};

template <size_t N> bool Has(const CCommandLine& line, const wchar_t* const (&names)[N]) {
    return line.HasAnySwitch(names, N);
}

bool IsNT() { return COSInfo::IsWinNT(); }

using detail::CServiceHandle;

enum class Owner { None, Self, Other, Unknown };

bool IsFile(const wchar_t* path) {
    const DWORD attributes = ::GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The program a service's command line starts, as the manager finds it: the
// quoted part; unquoted, the shortest part ending before a space or at the
// end that names a file (".exe" added when its name has no extension, and
// then only that name), the rest being arguments; else the whole line.
CStringW ProgramOf(const wchar_t* commandLine) {
    if (commandLine[0] != L'"') {
        const wchar_t* last = commandLine + wcslen(commandLine);
        for (const wchar_t* end = wcschr(commandLine, L' ');; end = wcschr(end + 1, L' ')) {
            if (!end) end = last;
            CStringW candidate(commandLine, (int)(end - commandLine));
            // A name without an extension is only looked for with ".exe":
            // a file of the bare name is not what the manager runs.
            const wchar_t* slash = wcsrchr(candidate.GetString(), L'\\');
            const wchar_t* name = slash ? slash + 1 : candidate.GetString();
            if (*name && !wcschr(name, L'.')) candidate += L".exe";
            if (IsFile(candidate)) return candidate;
            if (end == last) break;
        }
    }
    const wchar_t* start = commandLine[0] == L'"' ? commandLine + 1 : commandLine;
    const wchar_t* end = commandLine[0] == L'"' ? wcschr(start, L'"') : nullptr;
    if (!end) end = start + wcslen(start);
    while (end > start && end[-1] == L' ') --end;
    return CStringW(start, (int)(end - start));
}

// Whose the service of that name is, by the program path the manager holds
// for it: a name is no proof that the service is this program's.
Owner ServiceOwner(const wchar_t* name) {
    CServiceHandle manager(::OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_CONNECT));
    if (!manager) return Owner::Unknown;
    CServiceHandle service(::OpenServiceW(manager, name, SERVICE_QUERY_CONFIG));
    if (!service) return ::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? Owner::None : Owner::Unknown;
    CExceptionInfo info;
    try {
        DWORD needed = 0;
        if (::QueryServiceConfigW(service, nullptr, 0, &needed) || ::GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return Owner::Unknown;
        std::vector<BYTE> buffer(needed);
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        if (!::QueryServiceConfigW(service, config, needed, &needed) || !config->lpBinaryPathName)
            return Owner::Unknown;
        const CStringW program = ProgramOf(config->lpBinaryPathName);
        CSplitPath self;
        if (!self.Split(nullptr)) return Owner::Unknown;
        if (_wcsicmp(program, self.GetPath()) == 0 || _wcsicmp(program, self.GetShortPath()) == 0)
            return Owner::Self;
        return Owner::Other;
    }
    DV_CATCH_ALLOC_ATL(info)
    return Owner::Unknown;
}

// Brings one's own service to what an install would make of it, in place.
BOOL UpdateService(const wchar_t* name, const wchar_t* displayName, const wchar_t* description,
                   const wchar_t* dependencies, DWORD startType) {
    CServiceHandle manager(::OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_CONNECT));
    CServiceHandle service(manager ? ::OpenServiceW(manager, name, SERVICE_CHANGE_CONFIG) : nullptr);
    if (!service) return FALSE;
    CExceptionInfo info;
    try {
        CSplitPath self;
        if (!self.Split(nullptr)) return FALSE;
        CStringW binaryPath;
        if (!FormatString(binaryPath, L"\"%s\"", self.GetPath())) return FALSE;
        if (!::ChangeServiceConfigW(service, SERVICE_WIN32_OWN_PROCESS, startType, SERVICE_ERROR_NORMAL,
                                    binaryPath.GetString(), nullptr, nullptr, dependencies, nullptr, nullptr,
                                    displayName))
            return FALSE;
        SERVICE_DESCRIPTIONW text = {const_cast<wchar_t*>(description)};
        if (COSInfo::IsWindows2000(true) && !::ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &text)) {
            DV_TRACE_ERROR(MsgServiceNotUpdated, name, ::GetLastError());
            return FALSE;
        }
        return TRUE;
    }
    DV_CATCH_ALLOC_ATL(info)
    return FALSE;
}

// Refuses to touch a service that is not this program's, or whose owner
// cannot be told: ERROR_SERVICE_EXISTS for another program's.
bool IsNotOurs(Owner owner, const wchar_t* name) {
    if (owner != Owner::Other && owner != Owner::Unknown) return false;
    const DWORD error = owner == Owner::Other ? (DWORD)ERROR_SERVICE_EXISTS : ::GetLastError();
    DV_TRACE_ERROR(MsgForeignService, name, error);
    ::SetLastError(error);
    return true;
}

// Closes the event source on every way out of Main once it may be open.
struct EventSourceCloser {
    CEventLog& log;
    ~EventSourceCloser() {
        if (IsNT()) log.Close();
    }
};

} // namespace

// ------------------------------------------------------------- the console

CServiceAppConsole::CServiceAppConsole() : m_pOwner(nullptr) {}

// The input thread calls OnClose, which reads the owner: it stops first.
CServiceAppConsole::~CServiceAppConsole() { Close(); }

BOOL CServiceAppConsole::Create(CServiceApp* owner) {
    if (!owner) {
        DV_TRACE_ERROR(MsgNoOwner);
        return FALSE;
    }
    m_pOwner = owner;
    return CConsole::Create(ENABLE_PROCESSED_INPUT);
}

BOOL CServiceAppConsole::OnClose() {
    if (m_pOwner) m_pOwner->SignalTerminate();
    return TRUE;
}

// ------------------------------------------------------- the window thread

CServiceAppWindowThread::CServiceAppWindowThread() : m_pOwner(nullptr) {}

CServiceAppWindowThread::~CServiceAppWindowThread() { Stop(INFINITE); }

BOOL CServiceAppWindowThread::Create(CServiceApp* owner) {
    if (!owner) {
        DV_TRACE_ERROR(MsgNoOwner);
        return FALSE;
    }
    m_pOwner = owner;
    CStringW className;
    CExceptionInfo info;
    try {
        className = owner->m_strName;
        className += L"_Window_Class";
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException()) return FALSE;
    return CMessageWindowThread::Create(className, owner->m_strName);
}

void CServiceAppWindowThread::OnDestroy() { m_pOwner->SignalTerminate(); }

BOOL CServiceAppWindowThread::OnQueryEndSession() { return TRUE; }

void CServiceAppWindowThread::OnEndSession(BOOL ending, BOOL notLogOff) {
    if (!ending || !notLogOff) return;
    m_pOwner->SignalTerminate();
    // The system ends the process once this message is answered: answer only
    // after the run is over and the windowed run has asked this thread to
    // stop. The window goes here; its WM_DESTROY has posted WM_QUIT (0) by
    // the time the procedure returns, so the loop ends normally.
    WaitForStopRequest(INFINITE);
    ExitInstance();
}

// ------------------------------------------------------------ CServiceApp

DV_IMPLEMENT_ALLOCATORS(CServiceApp)

CServiceApp::CServiceApp()
    : m_bDebugMode(FALSE),
      m_bServiceMode(FALSE),
      m_bWindowMode(FALSE),
      m_bPumpMessages(FALSE),
      m_nComMode(ComModeNone) {}

// The console companion's input thread reads this object: it goes first.
CServiceApp::~CServiceApp() { m_console.Close(); }

BOOL CServiceApp::IsDebugMode() const { return m_bDebugMode; }
BOOL CServiceApp::IsServiceMode() const { return m_bServiceMode; }
BOOL CServiceApp::IsWindowMode() const { return m_bWindowMode; }
BOOL CServiceApp::IsTerminateSignalled() { return m_terminateEvent.Lock(0, FALSE); }
void CServiceApp::SetPumpMessages(bool pump) { m_bPumpMessages = pump ? TRUE : FALSE; }
BOOL CServiceApp::GetPumpMessages() const { return m_bPumpMessages; }
void CServiceApp::SetComMode(LONG mode) { m_nComMode = mode; }
LONG CServiceApp::GetComMode() const { return m_nComMode; }

BOOL CServiceApp::ReportStarting(DWORD waitHint, DWORD checkPoint) {
    return m_bServiceMode && SetStatus(SERVICE_START_PENDING, waitHint, checkPoint, 0, 0);
}
BOOL CServiceApp::ReportRunning() { return m_bServiceMode && SetStatus(SERVICE_RUNNING, 0, 0, 0, 0); }
BOOL CServiceApp::ReportStopping(DWORD waitHint, DWORD checkPoint) {
    return m_bServiceMode && SetStatus(SERVICE_STOP_PENDING, waitHint, checkPoint, 0, 0);
}

BOOL CServiceApp::ReportServiceMessage34() { return m_eventLog.ReportServiceMessage34(m_strDisplayName); }
BOOL CServiceApp::ReportServiceMessage35() { return m_eventLog.ReportServiceMessage35(m_strDisplayName); }
BOOL CServiceApp::ReportServiceMessage36() { return m_eventLog.ReportServiceMessage36(m_strDisplayName); }
BOOL CServiceApp::ReportServiceMessage37() { return m_eventLog.ReportServiceMessage37(m_strDisplayName); }

void CServiceApp::TrimWorkingSet() {
    if (m_kernel32.SetProcessWorkingSetSize)
        m_kernel32.SetProcessWorkingSetSize(::GetCurrentProcess(), static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1));
}

BOOL CServiceApp::OnStop() {
    ReportStopPending();
    return SignalTerminate();
}

BOOL CServiceApp::WaitForTerminate(DWORD timeout) { return m_terminateEvent.Lock(timeout, m_bPumpMessages); }
BOOL CServiceApp::SignalTerminate() { return m_terminateEvent.Set(); }
BOOL CServiceApp::OnInitialize() { return TRUE; }
int CServiceApp::OnAlreadyRunning() { return kFailed; }

int CServiceApp::OnTerminate() {
    SignalTerminate();
    return 0;
}

int CServiceApp::OnHelp() { return 0; }
int CServiceApp::OnVersion() { return 0; }
int CServiceApp::OnEmbedding() { return kFailed; }
int CServiceApp::OnRegServer() { return kFailed; }
int CServiceApp::OnUnregServer() { return kFailed; }
const wchar_t* CServiceApp::GetDependencies() { return L"\0"; }

int CServiceApp::Main(const wchar_t* name, const wchar_t* displayName, const wchar_t* description,
                      const wchar_t* messageFile, DWORD controlsAccepted) {
    // The name makes the names of the service, the event source and the
    // kernel objects: without one they would be other programs' names.
    if (!name || !*name) {
        DV_TRACE_ERROR(MsgNoName);
        return kFailed;
    }
    CExceptionInfo info;
    try {
        m_strName = name;
        m_strDisplayName = displayName;
        m_strDescription = description;
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException()) {
        DV_TRACE_ERROR(MsgNamesNotCopied);
        return kFailed;
    }

    if (!m_imm32.Load()) DV_TRACE_WARNING(MsgImm32NotLoaded);
    // No input method for any thread of the process: it has no text input.
    if (m_imm32.ImmDisableIME && !m_imm32.ImmDisableIME(static_cast<DWORD>(-1)))
        DV_TRACE_WARNING(MsgDisableImeFailed, ::GetLastError());
    if (!m_kernel32.Load()) DV_TRACE_WARNING(MsgKernel32NotLoaded);
    if (!m_ole32.Load()) DV_TRACE_WARNING(MsgOle32NotLoaded);

    CCoInitialize com;
    HRESULT hr = com.Initialize(m_nComMode);
    if (FAILED(hr)) {
        DV_TRACE_ERROR(MsgComFailed, m_nComMode, hr);
        return kFailed;
    }

    CEveryoneDACL everyone;
    CAdministratorDACL administrators;
    if (!everyone.Create() || !administrators.Create()) {
        DV_TRACE_ERROR(MsgDaclFailed);
        return kFailed;
    }

    // An isolated installation keeps its objects apart from other silos'; a
    // program that is not isolated has no suffix to add.
    const BOOL isolated = CIsolation::GetSilo() != nullptr;
    CStringW terminateName, mutexName;
    try {
        terminateName = m_strName + L"_Terminate_Lock";
        mutexName = m_strName + L"_Single_Instance_Lock";
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException()) return kFailed;

    if (!m_terminateEvent.Create(administrators.GetSecurityAttributes(), TRUE, FALSE, terminateName, TRUE, isolated) &&
        !m_terminateEvent.Open(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, terminateName, TRUE, isolated)) {
        DV_TRACE_ERROR(MsgTerminateEventFailed, terminateName.GetString(), ::GetLastError());
        return kFailed;
    }
    // A program told to terminate does not start again while the set event
    // lives.
    if (m_terminateEvent.Lock(0, FALSE)) {
        DV_TRACE_ERROR(MsgTerminateSignalled, terminateName.GetString());
        return kFailed;
    }

    if (!m_commandLine.Parse(::GetCommandLineW(), L"/-")) {
        DV_TRACE_ERROR(MsgCommandLineFailed);
        return kFailed;
    }
    // Without the single-instance lock, so that a second instance can reach
    // the running one.
    if (Has(m_commandLine, kVersion)) return OnVersion();
    if (Has(m_commandLine, kHelp)) return OnHelp();
    if (Has(m_commandLine, kTerminate)) return OnTerminate();

    if (!m_singleInstanceMutex.Create(everyone.GetSecurityAttributes(), FALSE, mutexName, TRUE, isolated) &&
        !m_singleInstanceMutex.Open(MUTANT_QUERY_STATE, FALSE, mutexName, TRUE, isolated)) {
        DV_TRACE_ERROR(MsgMutexFailed, mutexName.GetString(), m_singleInstanceMutex.GetLastError());
        return kFailed;
    }
    // A handle opened for its state alone cannot be waited on: another
    // instance owns it then as well.
    if (!m_singleInstanceMutex.Lock(0, FALSE)) {
        DV_TRACE_INFO(MsgAlreadyRunning, mutexName.GetString());
        return OnAlreadyRunning();
    }
    return RunSwitches(messageFile, controlsAccepted);
}

int CServiceApp::RunSwitches(const wchar_t* messageFile, DWORD controlsAccepted) {
    EventSourceCloser closer{m_eventLog};
    if (IsNT() && (!m_eventLog.InstallEventSource(m_strName, messageFile, 0x1F) || !m_eventLog.Open(m_strName))) {
        DV_TRACE_ERROR(MsgEventSourceFailed, m_strName.GetString(), m_eventLog.GetLastError());
        return kFailed;
    }
    if (!OnInitialize()) {
        DV_TRACE_ERROR(MsgInitializeFailed);
        return kFailed;
    }
    if (Has(m_commandLine, kInstall)) return OnInstall();
    if (Has(m_commandLine, kRemove)) return OnRemove();
    if (Has(m_commandLine, kRegServer)) return OnRegServer();
    if (Has(m_commandLine, kUnregServer)) return OnUnregServer();
    if (Has(m_commandLine, kDebug)) return OnDebug();
    if (Has(m_commandLine, kEmbedding)) return OnEmbedding();
    return OnDefault(controlsAccepted);
}

int CServiceApp::OnInstall() {
    if (IsNT()) {
        const Owner owner = ServiceOwner(m_strName);
        if (IsNotOurs(owner, m_strName)) return kFailed;
        const DWORD startType = Has(m_commandLine, kManualStart) ? SERVICE_DEMAND_START : SERVICE_AUTO_START;
        // One's own service is changed in place: removed first, it would be
        // lost to a re-install that the manager then refuses.
        const BOOL installed = owner == Owner::Self ? UpdateService(m_strName, m_strDisplayName, m_strDescription,
                                                                            GetDependencies(), startType)
                                                    : CService::Install(m_strName, m_strDisplayName, m_strDescription,
                                                                        startType, GetDependencies(), nullptr, nullptr,
                                                                        FALSE);
        if (!installed) {
            DV_TRACE_ERROR(MsgInstallFailed, m_strName.GetString(), ::GetLastError());
            return kFailed;
        }
        m_eventLog.ReportServiceInstalled(m_strDisplayName);
        return 0;
    }
    CSplitPath self;
    CRegistry key;
    if (!self.Split(nullptr) || !key.Open(HKEY_LOCAL_MACHINE, kRunServicesKey, KEY_WRITE, TRUE) ||
        !key.SetStringValue(m_strName, self.GetShortPath(), REG_SZ)) {
        DV_TRACE_ERROR(MsgRunServicesFailed, m_strName.GetString(), key.GetLastError());
        return kFailed;
    }
    return 0;
}

int CServiceApp::OnRemove() {
    if (IsNT()) {
        if (IsNotOurs(ServiceOwner(m_strName), m_strName)) return kFailed;
        const BOOL removed = CService::Remove(m_strName);
        if (!removed) DV_TRACE_ERROR(MsgRemoveFailed, m_strName.GetString(), ::GetLastError());
        m_eventLog.ReportServiceRemoved(m_strDisplayName);
        const BOOL sourceRemoved = m_eventLog.RemoveEventSource(m_strName);
        return removed && sourceRemoved ? 0 : kFailed;
    }
    CRegistry key;
    if (!key.Open(HKEY_LOCAL_MACHINE, kRunServicesKey, KEY_WRITE, TRUE) || !key.DeleteValue(m_strName)) {
        DV_TRACE_ERROR(MsgRunServicesFailed, m_strName.GetString(), key.GetLastError());
        return kFailed;
    }
    return 0;
}

int CServiceApp::OnDebug() {
    if (!m_console.Create(this)) {
        DV_TRACE_ERROR(MsgConsoleFailed, ::GetLastError());
        return kFailed;
    }
    if (!m_screenBuffer.Attach(::GetStdHandle(STD_OUTPUT_HANDLE)) || !m_screenBuffer.RedirectStdHandles(true) ||
        !m_screenBuffer.SetTitle(m_strDisplayName) || !m_screenBuffer.Activate(&m_console)) {
        DV_TRACE_ERROR(MsgConsoleFailed, ::GetLastError());
        m_screenBuffer.Detach();
        m_console.Close();
        return kFailed;
    }
    m_bDebugMode = TRUE;
    const int result = static_cast<int>(Run());
    // The handle is the process's standard output: given back, not closed.
    m_screenBuffer.Detach();
    m_console.Close();
    return result;
}

int CServiceApp::OnDefault(DWORD controlsAccepted) {
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOALIGNMENTFAULTEXCEPT | SEM_NOGPFAULTERRORBOX |
                   SEM_NOOPENFILEERRORBOX);
    m_bServiceMode = TRUE;
    if (!IsNT()) return RunWindowed();
    if (!StartDispatcher(m_strName, controlsAccepted)) {
        DV_TRACE_ERROR(MsgDispatcherFailed, ::GetLastError());
        return kFailed;
    }
    return 0;
}

int CServiceApp::RunWindowed() {
    m_bWindowMode = TRUE;
    CServiceAppWindowThread window;
    if (!window.Create(this)) {
        DV_TRACE_ERROR(MsgWindowFailed);
        return kFailed;
    }
    const int result = static_cast<int>(Run());
    window.Stop(INFINITE);
    return result;
}

// ---------------------------------------------------------- CComServiceApp

DV_IMPLEMENT_ALLOCATORS(CComServiceApp)

CComServiceApp::CComServiceApp() : m_pModule(nullptr) { m_nComMode = ComModeMultiThreaded; }

CComServiceApp::~CComServiceApp() {}

int CComServiceApp::Main(IComServiceModule* module, const wchar_t* name, const wchar_t* displayName,
                         const wchar_t* description, const wchar_t* messageFile, DWORD controlsAccepted) {
    if (!module) {
        DV_TRACE_ERROR(MsgNoModule);
        return kFailed;
    }
    m_pModule = module;
    return CServiceApp::Main(name, displayName, description, messageFile, controlsAccepted);
}

IComServiceModule* CComServiceApp::GetModule() const { return m_pModule; }

BOOL CComServiceApp::RegisterServer(BOOL asServiceOnNT) {
    const BOOL asService = asServiceOnNT && IsNT();
    HRESULT hr = m_pModule->Register(asService, m_strName);
    if (FAILED(hr)) {
        DV_TRACE_ERROR(MsgRegisterFailed, asService, hr);
        return FALSE;
    }
    return TRUE;
}

int CComServiceApp::OnEmbedding() { return RegisterServer(FALSE) ? RunWindowed() : kFailed; }
int CComServiceApp::OnRegServer() { return RegisterServer(FALSE) ? 0 : kFailed; }

int CComServiceApp::OnUnregServer() {
    HRESULT hr = m_pModule->Unregister();
    if (FAILED(hr)) {
        DV_TRACE_ERROR(MsgUnregisterFailed, hr);
        return kFailed;
    }
    return 0;
}

int CComServiceApp::OnInstall() { return RegisterServer(TRUE) ? CServiceApp::OnInstall() : kFailed; }

const wchar_t* CComServiceApp::GetDependencies() { return L"RPCSS\0"; }

int CComServiceApp::OnRemove() {
    // The service and the event source go even when the registration stays.
    HRESULT hr = m_pModule->Unregister();
    if (FAILED(hr)) DV_TRACE_WARNING(MsgUnregisterFailed, hr);
    return CServiceApp::OnRemove();
}

int CComServiceApp::OnDebug() { return RegisterServer(FALSE) ? CServiceApp::OnDebug() : kFailed; }

namespace {

// The registration as a service, written once the manager has connected.
struct CServiceRegistration {
    IComServiceModule* pModule;
    CStringW strName;  // a copy: the dispatcher sets the service's name again
    HRESULT hr;
};

DWORD RegisterAsService(void* context) {
    CServiceRegistration* registration = static_cast<CServiceRegistration*>(context);
    registration->hr = registration->pModule->Register(TRUE, registration->strName.GetString());
    if (SUCCEEDED(registration->hr)) return 0;
    DV_TRACE_ERROR(MsgRegisterFailed, TRUE, registration->hr);
    return static_cast<DWORD>(registration->hr);
}

} // namespace

int CComServiceApp::OnDefault(DWORD controlsAccepted) {
    // The manager starts the program without a switch, and every switch of
    // another run has been taken by now: a mistyped one must not start the
    // service run.
    for (const CCommandLine::CEntry& entry : m_commandLine.GetEntries()) {
        if (entry.m_bSwitch) {
            DV_TRACE_ERROR(MsgUnknownSwitch, entry.m_strToken.GetString());
            OnHelp();
            return kFailed;
        }
    }
    if (!IsNT()) return RegisterServer(FALSE) ? CServiceApp::OnDefault(controlsAccepted) : kFailed;
    // A start by hand, outside the manager, must leave a registration as a
    // plain server as it was: the service registration waits for the
    // manager's connection.
    CServiceRegistration registration;
    registration.pModule = m_pModule;
    registration.hr = S_OK;
    CExceptionInfo info;
    try {
        registration.strName = m_strName;
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException()) return kFailed;
    detail::SetServiceConnectedStep(&RegisterAsService, &registration);
    const int result = CServiceApp::OnDefault(controlsAccepted);
    detail::SetServiceConnectedStep(nullptr, nullptr);
    return FAILED(registration.hr) ? kFailed : result;
}

} // namespace dvLib
