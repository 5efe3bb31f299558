/*
 * Starts, stops, queries and flushes an ETW trace session whose name, log file and providers are
 * held in an object. The setters check and record the settings; each operation then turns them
 * into a fresh properties block through CTraceProperties::Build and hands it to ADVAPI32 functions
 * looked up at run time. Start also enables the providers and, for a persistent session, writes a
 * boot-time configuration, undoing both if it fails; Stop removes that configuration again.
 * Settings must therefore be complete before Start, and Stop, Query and Flush find the session by
 * its name because no handle is kept.
 */
#include "dvTraceControlInternal.h"
#include "dvModule.h"
#include "dvOSInfo.h"
#include "dvSplitPath.h"
#include "dvStringConvert.h"
#include "dvCatch.h"
#include "dvTraceProvider.h"
#include <atomic>
#include <memory>
#include <string.h>

// {3b7bd9c5-5082-442e-af1e-2f09b5c18aa2}
DV_TRACE_UNIT(0x3b7bd9c5, 0x5082, 0x442e, 0xaf, 0x1e, 0x2f, 0x09, 0xb5, 0xc1, 0x8a, 0xa2);
DV_SOURCE_UNIT("dvTalTraceControl");

namespace dvLib {

namespace {

// Values follow position, counting from 1, so MsgNoProviders is 5. Inserting an id in the middle
// renumbers all that come after it.
enum : USHORT {
    MsgSessionRefused = 1,
    MsgLogFileRefused,
    MsgProviderRefused,
    MsgProviderNotFound,
    MsgNoProviders,
    MsgNoSessionName,
    MsgUnknownSessionKind,
    MsgNoLogFileName,
    MsgLogFileNameTooLong,
    MsgNoPropertiesBlock,
    MsgFunctionMissing,
    MsgStartFailed,
    MsgEnableFailed,
    MsgNoProviderEnabled,
    MsgStartUndone,
    MsgStopFailed,
    MsgQueryFailed,
    MsgFlushFailed,
    MsgNotPersistent,
    MsgBootLoggerFailed,
    MsgControllerNotBound,
    MsgCopyFailed,
};

const wchar_t kGlobalLogger[] = L"GlobalLogger";

// ------------------------------------------------------------ ETW controller

CEtwController BindController() {
    // Starts with every pointer null. When the library cannot be loaded this empty table is
    // returned, and each operation later reports the function it lacks through Missing.
    CEtwController bound = {};
    CExceptionInfo info;
    try {
        CModule advapi;
        CStringW path;
        if (!CSplitPath::GetSystemDirectory(path) || !AppendPath(path, L"ADVAPI32.DLL") ||
            !advapi.LoadEx(path.GetString(), LOAD_WITH_ALTERED_SEARCH_PATH)) {
            DV_TRACE_ERROR(MsgControllerNotBound, path.GetString());
            return bound;
        }
// The field name serves both as the member and, through #name, as the export looked up, so a field
// must be spelled exactly like the function, W suffix included. A lookup that yields null leaves
// that one pointer null.
#define DV_ETW_BIND(name) \
    bound.name = reinterpret_cast<decltype(bound.name)>(reinterpret_cast<void*>(advapi.GetProcAddress(#name)));
        DV_ETW_CONTROLLER_FIELDS(DV_ETW_BIND)
#undef DV_ETW_BIND
        // The library imports ADVAPI32 anyway: the reference is kept for the
        // life of the process, so no FreeLibrary runs while the library unloads.
        advapi.Detach();
    }
    DV_CATCH_ALLOC_ATL(info)
    return bound;
}

// Replaces the bound table while it is not null. Atomic, because GetEtwController may read it on
// one thread while another exchanges it.
std::atomic<const CEtwController*> g_standIn{nullptr};

// A missing function fails only the operation that needs it.
HRESULT Missing(const char* name) {
    DV_TRACE_ERROR(MsgFunctionMissing, name);
    // ERROR_PROC_NOT_FOUND is 127, so callers receive 0x8007007F.
    return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
}

// ------------------------------------------------------------ names

// Copies text into an area of CTraceProperties::NameChars characters, cut to
// fit with its terminator.
void CopyName(BYTE* area, const wchar_t* text) {
    wchar_t* to = reinterpret_cast<wchar_t*>(area);
    size_t n = ::wcslen(text);
    // One place is kept for the terminator: text of NameChars characters or more keeps its first
    // NameChars - 1.
    if (n > CTraceProperties::NameChars - 1) n = CTraceProperties::NameChars - 1;
    ::memcpy(to, text, n * sizeof(wchar_t));
    to[n] = L'\0';
}

// The name of a new-file log: "%d" after the file's base name, where ETW
// puts the number of each file. False, with out untouched, when the path
// cannot be split, names no file, or already holds a '%' in its base name.
bool NumberedFileName(const wchar_t* path, CStringW& out) {
    CSplitPath split;
    if (!split.Split(path) || !*split.GetFileName() || ::wcschr(split.GetBaseName(), L'%')) return false;
    // The folder keeps its own separator: a bare file name stays relative
    // instead of moving to the root of the current drive.
    CStringW name(split.GetFolder());
    // The number goes between base name and extension: C:\Logs\trace.etl becomes
    // C:\Logs\trace%d.etl.
    name += split.GetBaseName();
    name += L"%d";
    name += split.GetExtension();
    // Assigned as the last step, so an allocation failure while the name is built leaves out
    // unchanged.
    out = static_cast<CStringW&&>(name);
    return true;
}

} // namespace

const CEtwController& GetEtwController() {
    // The replacement is looked at on each call and before the static, so while one is set
    // ADVAPI32 need not be bound at all. The static itself is initialised once, even with several
    // threads calling; a failed binding is therefore kept and not tried again.
    if (const CEtwController* standIn = g_standIn.load()) return *standIn;
    static const CEtwController s_bound = BindController();
    return s_bound;
}

// Returns the table that was set before, so a caller can put it back; null returns to the bound
// functions. The table is held by pointer and must outlive its use here.
const CEtwController* SetEtwControllerStandIn(const CEtwController* standIn) { return g_standIn.exchange(standIn); }

// ------------------------------------------------------------ CTraceProperties

CTraceProperties::CTraceProperties(const CTraceControl* control) : m_pControl(control) {}

EVENT_TRACE_PROPERTIES* CTraceProperties::Get() const {
    return reinterpret_cast<EVENT_TRACE_PROPERTIES*>(m_memory.GetData());
}

// Writes into the block that Build allocates, so it may be called from within Build or after it,
// not before. Flush uses the second way to replace the name that Build stored.
HRESULT CTraceProperties::SetLogFileName(const wchar_t* path) {
    BYTE* block = m_memory.GetData();
    if (!path || !*path) {
        DV_TRACE_ERROR(MsgNoLogFileName, m_pControl->GetSessionName());
        return E_INVALIDARG;
    }
    // A log name cut short would send the session's events to another file.
    if (::wcslen(path) >= NameChars) {
        // The longest path accepted has NameChars - 1 characters, which leaves room for the
        // terminator, so CopyName has nothing to cut here.
        DV_TRACE_ERROR(MsgLogFileNameTooLong, path);
        return E_INVALIDARG;
    }
    ::memset(block + LogFileNameOffset, 0, NameChars * sizeof(wchar_t));
    CopyName(block + LogFileNameOffset, path);
    return S_OK;
}

// Makes one block holding the ETW structure and, at fixed offsets, the session name and log file
// name. Everything is read from the control at this moment: later changes to the control do not
// reach a block already built.
HRESULT CTraceProperties::Build() {
    const CTraceControl& control = *m_pControl;
    if (!*control.GetSessionName()) {
        DV_TRACE_ERROR(MsgNoSessionName);
        return E_INVALIDARG;
    }
    BYTE* block = static_cast<BYTE*>(m_memory.AllocateHeap(BlockSize));
    if (!block) {
        DV_TRACE_ERROR(MsgNoPropertiesBlock, control.GetSessionName());
        return E_OUTOFMEMORY;
    }
    EVENT_TRACE_PROPERTIES* p = Get();
    // Two different sizes: Wnode.BufferSize is the byte size of this whole block, while BufferSize
    // below is the size in kilobytes of the session's trace buffers.
    p->Wnode.BufferSize = BlockSize;
    p->Wnode.Flags = WNODE_FLAG_TRACED_GUID;
    p->Wnode.Guid = control.GetSessionGuid();
    // Zero means no size was chosen, and the field is then not written.
    if (control.GetBufferSize()) p->BufferSize = control.GetBufferSize();
    p->LoggerNameOffset = LoggerNameOffset;
    p->LogFileNameOffset = LogFileNameOffset;
    CopyName(block + LoggerNameOffset, control.GetSessionName());

    switch (control.GetSessionKind()) {
    case CTraceControl::SessionControl:
        return S_OK;
    // Events of a buffered session stay in memory until a flush writes them to a file.
    case CTraceControl::SessionBuffered:
        p->LogFileMode = EVENT_TRACE_BUFFERING_MODE;
        // Before Vista a buffered session still names the file it is
        // flushed to.
        if (*control.GetLogPath() && !COSInfo::IsWindowsVista(true)) return SetLogFileName(control.GetLogPath());
        return S_OK;
    case CTraceControl::SessionPrivate:
        p->LogFileMode = EVENT_TRACE_PRIVATE_LOGGER_MODE;
        return S_OK;
    case CTraceControl::SessionFile: {
        HRESULT hr = SetLogFileName(control.GetLogPath());
        if (FAILED(hr)) return hr;
        p->MaximumFileSize = control.GetMaximumFileSize();
        ULONG mode = EVENT_TRACE_FILE_MODE_NONE;
        // Circular and new-file logs clear this flag. An append request on them is dropped without
        // an error, and the session starts in its plain mode.
        bool appendAllowed = true;
        switch (control.GetLogFileKind()) {
        case CTraceControl::LogFileCircular:
            mode = EVENT_TRACE_FILE_MODE_CIRCULAR;
            appendAllowed = false;
            break;
        case CTraceControl::LogFilePreallocate:
            mode = EVENT_TRACE_FILE_MODE_PREALLOCATE;
            break;
        case CTraceControl::LogFileSequential:
            mode = EVENT_TRACE_FILE_MODE_SEQUENTIAL;
            break;
        case CTraceControl::LogFileNewFile:
            mode = EVENT_TRACE_FILE_MODE_NEWFILE;
            appendAllowed = false;
            break;
        }
        // Append is a flag added to the chosen mode: a sequential log (1) with append (4) gives 5.
        // Clock 2 is system time, whose values keep their meaning from one boot to the next.
        if (appendAllowed && control.GetAppend()) {
            mode |= EVENT_TRACE_FILE_MODE_APPEND;
            // Appended events must be stamped by the clock the file began with.
            p->Wnode.ClientContext = 2;
        }
        p->LogFileMode = mode;
        return S_OK;
    }
    // SetSession stores the kind without checking its range, so an unknown value is first refused
    // here, when an operation builds its block.
    default:
        DV_TRACE_ERROR(MsgUnknownSessionKind, control.GetSessionName(), control.GetSessionKind());
        return E_INVALIDARG;
    }
}

// ------------------------------------------------------------ CTraceControl

DV_IMPLEMENT_ALLOCATORS(CTraceControl)

CTraceControl::CTraceControl()
    : m_nSessionKind(SessionControl), m_sessionGuid(GUID_NULL), m_bPersistent(false), m_dwBufferSize(0),
      m_nLogFileKind(LogFileNone), m_dwMaximumFileSize(0), m_bAppend(false) {}

// Does not stop the session. A started ETW session outlives this object and can be stopped later
// through another one with the same name.
CTraceControl::~CTraceControl() {}

CTraceControl& CTraceControl::operator=(const CTraceControl& other) {
    // A failed copy is traced and leaves this object as it was.
    CopyFrom(other);
    return *this;
}

bool CTraceControl::SetSession(int kind, const wchar_t* name, const GUID* guid) {
    // Taken by value before any member changes, so guid may point at this object's own GUID. Null
    // stands for GUID_NULL, which is refused for a private session.
    const GUID id = guid ? *guid : GUID_NULL;
    if (!name || !*name || (kind == SessionPrivate && ::IsEqualGUID(id, GUID_NULL))) {
        DV_TRACE_ERROR(MsgSessionRefused, name, kind);
        return false;
    }
    CExceptionInfo info;
    try {
        // The copy is made before the members are touched, so a failed allocation leaves the
        // earlier session settings whole.
        CStringW copy(name);
        m_nSessionKind = kind;
        m_strSessionName = static_cast<CStringW&&>(copy);
        m_sessionGuid = id;
        return true;
    }
    DV_CATCH_ALLOC_ATL(info)
    return false;
}

bool CTraceControl::SetLogFile(int kind, const wchar_t* logPath, const wchar_t* bootLogPath, DWORD maximumSize) {
    // Circular and new-file logs need a size limit, since reaching it is what makes ETW wrap
    // around or open the next file. Other kinds accept 0. The path's length is not checked until
    // Build.
    if (!logPath || !*logPath || ((kind == LogFileCircular || kind == LogFileNewFile) && maximumSize == 0)) {
        DV_TRACE_ERROR(MsgLogFileRefused, logPath, kind, maximumSize);
        return false;
    }
    CExceptionInfo info;
    try {
        CStringW log(logPath);
        // The boot path is optional: null is stored as an empty string.
        CStringW boot(bootLogPath ? bootLogPath : L"");
        m_nLogFileKind = kind;
        m_strLogPath = static_cast<CStringW&&>(log);
        m_strBootLogPath = static_cast<CStringW&&>(boot);
        m_dwMaximumFileSize = maximumSize;
        return true;
    }
    DV_CATCH_ALLOC_ATL(info)
    return false;
}

bool CTraceControl::AddProvider(const GUID* guid, DWORD enableFlags, DWORD level) {
    // Levels run from 1 (critical) to 5 (verbose). Duplicates are not looked for: adding a GUID
    // twice gives two records, and Start enables each in turn.
    if (!guid || ::IsEqualGUID(*guid, GUID_NULL) || level < 1 || level > 5) {
        DV_TRACE_ERROR(MsgProviderRefused, guid ? *guid : GUID_NULL, level);
        return false;
    }
    CExceptionInfo info;
    try {
        // A record of its own: guid may point into the list that grows.
        const CTraceProvider record = {*guid, enableFlags, level};
        m_providers.push_back(record);
        return true;
    }
    DV_CATCH_ALLOC_ATL(info)
    return false;
}

// True if at least one record was added. Refused records are skipped, not fatal: of three records
// with one at level 0, two are added and the result is true. An empty list gives false.
bool CTraceControl::AddProviders(const CTraceProviderList& providers) {
    const size_t before = m_providers.size();
    // By index and up to the count on entry: the list given may be this
    // object's own, which grows (and moves) as records are added.
    for (size_t i = 0, n = providers.size(); i < n; ++i)
        AddProvider(&providers[i].m_guid, providers[i].m_dwEnableFlags, providers[i].m_dwLevel);
    return m_providers.size() > before;
}

bool CTraceControl::RemoveProvider(const GUID& guid) {
    for (auto it = m_providers.begin(); it != m_providers.end(); ++it) {
        if (::memcmp(&it->m_guid, &guid, sizeof guid) == 0) {
            // Removes the first match and leaves at once, as erase invalidates the iterator. A
            // GUID added twice needs two calls.
            m_providers.erase(it);
            return true;
        }
    }
    DV_TRACE_WARNING(MsgProviderNotFound, guid);
    return false;
}

// Only recorded here. ConfigureBootLogger reads it at Start and at Stop, so it must still be set
// at Stop for the boot-time configuration to be removed.
void CTraceControl::SetPersistent(bool persistent) { m_bPersistent = persistent; }
bool CTraceControl::IsPersistent() const { return m_bPersistent; }
void CTraceControl::SetBufferSize(DWORD kilobytes) { m_dwBufferSize = kilobytes; }
DWORD CTraceControl::GetBufferSize() const { return m_dwBufferSize; }
void CTraceControl::SetAppend(bool append) { m_bAppend = append; }
bool CTraceControl::GetAppend() const { return m_bAppend; }

int CTraceControl::GetSessionKind() const { return m_nSessionKind; }
// This pointer and those of the two path getters lead into the object's own strings, so they
// should not be kept across a setter, a copy or a Start, which may replace the paths.
const wchar_t* CTraceControl::GetSessionName() const { return m_strSessionName; }
const GUID& CTraceControl::GetSessionGuid() const { return m_sessionGuid; }
int CTraceControl::GetLogFileKind() const { return m_nLogFileKind; }
const wchar_t* CTraceControl::GetLogPath() const { return m_strLogPath; }
const wchar_t* CTraceControl::GetBootLogPath() const { return m_strBootLogPath; }
DWORD CTraceControl::GetMaximumFileSize() const { return m_dwMaximumFileSize; }
const CTraceProviderList& CTraceControl::GetProviders() const { return m_providers; }

HRESULT CTraceControl::CopyFrom(const CTraceControl& other) {
    if (&other == this) return S_OK;
    CExceptionInfo info;
    try {
        // Every allocation first, so that a failure changes nothing.
        CStringW name(other.m_strSessionName);
        CStringW logPath(other.m_strLogPath);
        CStringW bootLogPath(other.m_strBootLogPath);
        CTraceProviderList providers(other.m_providers);
        m_nSessionKind = other.m_nSessionKind;
        m_strSessionName = static_cast<CStringW&&>(name);
        m_sessionGuid = other.m_sessionGuid;
        m_providers.swap(providers);
        m_bPersistent = other.m_bPersistent;
        m_dwBufferSize = other.m_dwBufferSize;
        m_nLogFileKind = other.m_nLogFileKind;
        m_strLogPath = static_cast<CStringW&&>(logPath);
        m_dwMaximumFileSize = other.m_dwMaximumFileSize;
        m_strBootLogPath = static_cast<CStringW&&>(bootLogPath);
        m_bAppend = other.m_bAppend;
        return S_OK;
    }
    DV_CATCH_ALLOC_ATL(info)
    DV_TRACE_ERROR(MsgCopyFailed, other.GetSessionName());
    return E_OUTOFMEMORY;
}

// Start calls this each time, yet the number mark is added once: on a second Start the base name
// already holds '%', NumberedFileName returns false and the paths stay.
void CTraceControl::PrepareLogFileNames() {
    if (m_nLogFileKind != LogFileNewFile || m_strLogPath.IsEmpty()) return;
    CExceptionInfo info;
    try {
        CStringW logPath, bootLogPath;
        if (!NumberedFileName(m_strLogPath, logPath)) return;
        // A boot path too short to name a file is dropped; one that cannot
        // be numbered leaves both paths as they are.
        if (m_strBootLogPath.GetLength() >= 2 && !NumberedFileName(m_strBootLogPath, bootLogPath)) return;
        // Going through SetLogFile replaces both paths together, or neither if memory runs out.
        SetLogFile(m_nLogFileKind, logPath, bootLogPath, m_dwMaximumFileSize);
    }
    // The session then starts with the paths as they were.
    DV_CATCH_ALLOC_ATL(info)
}

// With write true stores the configuration for the next boot, with false removes it; properties is
// used for writing alone. A session that is not persistent succeeds without touching anything.
HRESULT CTraceControl::ConfigureBootLogger(const EVENT_TRACE_PROPERTIES* properties, bool write) {
    if (!m_bPersistent) {
        DV_TRACE(trace::Verbose, MsgNotPersistent, m_strSessionName.GetString());
        return S_OK;
    }
    // An exception can leave this at S_OK, which is why the tests after the catch look at info as
    // well as at hr.
    HRESULT hr = S_OK;
    std::unique_ptr<CBootLoggerConfig> config;
    CExceptionInfo info;
    try {
        // Vista brought autologger sessions, configured under their own names; earlier systems
        // have the single global logger.
        if (COSInfo::IsWindowsVista(true))
            config.reset(new CAutologgerConfig(this));
        else
            config.reset(new CGlobalLoggerConfig(this));
        hr = write ? config->Write(properties) : config->Remove();
        if (FAILED(hr)) DV_TRACE_ERROR(MsgBootLoggerFailed, m_strSessionName.GetString(), (ULONG)write, hr);
    }
    DV_CATCH_ALLOC_ATL(info)
    if (write && config && (FAILED(hr) || info.HasException())) {
        // No half-written configuration may start a session at the next boot.
        CExceptionInfo undoInfo;
        // Has its own exception record, so trouble while undoing does not replace the result of
        // the failed write.
        try {
            config->Remove();
        }
        DV_CATCH_ALLOC_ATL(undoInfo)
    }
    return info.HasException() ? E_OUTOFMEMORY : hr;
}

HRESULT CTraceControl::Start() {
    if (m_providers.empty()) {
        DV_TRACE_INFO(MsgNoProviders, m_strSessionName.GetString());
        return S_OK;
    }
    const CEtwController& etw = GetEtwController();
    // Both functions are checked before anything changes. StopTraceW is needed only to undo a
    // failed start, so its absence does not prevent one.
    if (!etw.StartTraceW) return Missing("StartTraceW");
    if (!etw.EnableTrace) return Missing("EnableTrace");
    // Must come before Build, which copies the log path into the block.
    PrepareLogFileNames();
    CTraceProperties properties(this);
    HRESULT hr = properties.Build();
    if (FAILED(hr)) return hr;

    TRACEHANDLE session = 0;
    ULONG error = etw.StartTraceW(&session, m_strSessionName, properties.Get());
    // Returns without undoing anything: if a session of this name was already running, it goes on
    // and its boot-time configuration stays.
    if (error != ERROR_SUCCESS) {
        DV_TRACE_ERROR(MsgStartFailed, m_strSessionName.GetString(), error);
        return HRESULT_FROM_WIN32(error);
    }
    // One provider is enough. With three providers and one refused, enabled is 2 and the session
    // stays; with all refused it is 0 and the session is undone below.
    size_t enabled = 0;
    for (const CTraceProvider& provider : m_providers) {
        error = etw.EnableTrace(TRUE, provider.m_dwEnableFlags, provider.m_dwLevel, &provider.m_guid, session);
        if (error == ERROR_SUCCESS)
            ++enabled;
        else
            DV_TRACE_ERROR(MsgEnableFailed, m_strSessionName.GetString(), provider.m_guid, error);
    }
    if (enabled) {
        hr = ConfigureBootLogger(properties.Get(), true);
        if (SUCCEEDED(hr)) return hr;
    } else {
        hr = HRESULT_FROM_WIN32(ERROR_WMI_GUID_NOT_FOUND);
        DV_TRACE_ERROR(MsgNoProviderEnabled, m_strSessionName.GetString(), (ULONGLONG)m_providers.size());
    }
    // A start that fails leaves no session and no boot-time configuration.
    DV_TRACE_ERROR(MsgStartUndone, m_strSessionName.GetString(), hr);
    // Stops by handle, so the name may be null. Results of the undo steps are not returned: hr
    // keeps the failure that caused them.
    if (etw.StopTraceW)
        etw.StopTraceW(session, nullptr, properties.Get());
    else
        Missing("StopTraceW");
    ConfigureBootLogger(properties.Get(), false);
    return hr;
}

// Unlike Start, Query and Flush, this does not ask for providers, so an object with just a session
// set can stop it. Build must still succeed, so a file session needs its log path here too.
HRESULT CTraceControl::Stop() {
    CTraceProperties properties(this);
    HRESULT hr = properties.Build();
    if (FAILED(hr)) return hr;
    const CEtwController& etw = GetEtwController();
    if (!etw.StopTraceW) {
        hr = Missing("StopTraceW");
    } else {
        const ULONG error = etw.StopTraceW(0, m_strSessionName, properties.Get());
        // A session that is not running is as stopped as it gets.
        if (error != ERROR_SUCCESS && error != ERROR_WMI_INSTANCE_NOT_FOUND) {
            DV_TRACE_ERROR(MsgStopFailed, m_strSessionName.GetString(), error);
            hr = HRESULT_FROM_WIN32(error);
        }
    }
    // Done even when stopping failed, so that the session does not come back at the next boot.
    ConfigureBootLogger(properties.Get(), false);
    // Before Vista a persistent session ran as the global logger at boot:
    // that one is stopped too.
    if (!COSInfo::IsWindowsVista(true) && m_strSessionName != kGlobalLogger) {
        CTraceControl global;
        global.SetSession(SessionControl, kGlobalLogger, &GUID_NULL);
        global.SetPersistent(m_bPersistent);
        global.Stop();
    }
    return hr;
}

// True when ETW finds a session of this name. Without providers the answer is false and ETW is not
// asked.
bool CTraceControl::Query() {
    if (m_providers.empty()) return false;
    CTraceProperties properties(this);
    if (FAILED(properties.Build())) return false;
    const CEtwController& etw = GetEtwController();
    if (!etw.QueryTraceW) {
        Missing("QueryTraceW");
        return false;
    }
    const ULONG error = etw.QueryTraceW(0, m_strSessionName, properties.Get());
    if (error != ERROR_SUCCESS) {
        // Traced as verbose, not as an error, since a session that is not running is an ordinary
        // answer.
        DV_TRACE(trace::Verbose, MsgQueryFailed, m_strSessionName.GetString(), error);
        return false;
    }
    return true;
}

HRESULT CTraceControl::Flush(const wchar_t* logPath) {
    if (m_providers.empty()) {
        DV_TRACE_INFO(MsgNoProviders, m_strSessionName.GetString());
        return S_OK;
    }
    CTraceProperties properties(this);
    HRESULT hr = properties.Build();
    if (FAILED(hr)) return hr;
    // Follows Build because it overwrites the file name in the finished block, leaving the
    // control's own log path unchanged.
    hr = properties.SetLogFileName(logPath);
    if (FAILED(hr)) return hr;
    const CEtwController& etw = GetEtwController();
    if (!etw.FlushTraceW) return Missing("FlushTraceW");
    const ULONG error = etw.FlushTraceW(0, m_strSessionName, properties.Get());
    if (error != ERROR_SUCCESS) {
        DV_TRACE_ERROR(MsgFlushFailed, m_strSessionName.GetString(), error);
        return HRESULT_FROM_WIN32(error);
    }
    return S_OK;
}

// Flushes to the configured log path. With providers present and that path empty, SetLogFileName
// refuses it and the result is E_INVALIDARG.
HRESULT CTraceControl::Flush() { return Flush(m_strLogPath); }

} // namespace dvLib
