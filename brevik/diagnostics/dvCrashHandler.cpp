#include "dvCrashHandler.h"
#include "dvLockGuard.h"
#include "dvCatch.h"
#include "dvFindHandle.h"
#include "dvServiceHandle.h"
#include "dvCrashHandlerInternal.h"
#include "dvDbgHelpModuleInternal.h"
#include "dvHandle.h"
#include "dvSplitPath.h"
#include "dvStringConvert.h"
#include "dvTraceProvider.h"
#include "dvVersionInfo.h"
#include <sddl.h>
#include <stdio.h>

// {51795661-0bd9-4c4f-b69d-cd5fdc957e75}
DV_TRACE_UNIT(0x51795661, 0x0bd9, 0x4c4f, 0xb6, 0x9d, 0xcd, 0x5f, 0xdc, 0x95, 0x7e, 0x75);
DV_SOURCE_UNIT("dvCrashHandler");

namespace dvLib {

using detail::CServiceHandle;

namespace {

enum : USHORT {
    MsgNotDumped = 10,
    MsgHandling = 11,
    MsgServiceDelivered = 12,
    MsgDumpNotWritten = 13,
    MsgTerminating = 14,
    MsgDbgHelpNotLoaded = 15,
    MsgExecutableNotSplit = 16,
    MsgDumpPathNotSet = 17,
    MsgNoVersion = 18,
    MsgVersionNotCopied = 19,
    MsgNotInstalled = 20,
    MsgDisabled = 21,
    MsgPureCallWithoutDump = 22,
    MsgInvalidParameterLeftToRuntime = 23,
    MsgNewFailure = 24,
    MsgNestedNewFailure = 25,
    MsgUnhandledException = 26,
    MsgPureCall = 27,
    MsgInvalidParameter = 28,
    MsgNameNotComposed = 29,
    MsgCallbackNotForType = 30,
    MsgCallbackNotStarted = 31,
    MsgCallbackEnded = 32,
    MsgServiceNotOpened = 33,
    MsgServiceBusy = 34,
    MsgServiceArgumentsNotBuilt = 35,
    MsgServiceNotStarted = 36,
    MsgServiceNotQueried = 37,
    MsgServiceNotDelivered = 38,
    MsgNoToken = 39,
    MsgTokenInformationFailed = 40,
    MsgTokenUser = 41,
    MsgTokenGroup = 42,
    MsgTokenRestrictedSid = 43,
    MsgTokenGroupsSkipped = 44,
    MsgTokenPrivilege = 45,
    MsgTokenOwner = 46,
    MsgTokenKind = 47,
    MsgSettingIgnored = 48,
    MsgPlainDumpName = 49,
    MsgLeftoverRemoved = 50,
    MsgLeftoverNotRemoved = 51,
    MsgCallbackNotEnded = 52,
};

const wchar_t kDumpService[] = L"daRedOve";
// The longest wait for the dump service: ten minutes.
const DWORD kServiceWaitLimit = 600000;
const DWORD kTerminateExitCode = 0xFFFFFFFF;
// A callback that never ends must not keep a crashed process alive without
// a dump, nor the other threads that crash meanwhile and wait for the lock.
volatile DWORD g_dwCallbackWaitLimit = kServiceWaitLimit;

// New failures being handled, process-wide: a failure inside the handling
// (the handler allocates too) must not start another round.
volatile LONG g_lNewFailuresInHandling = 0;

// The crash being handled, process-wide as the installers are. A fault
// inside the handling comes back through the same hooks on the same thread
// (the lock is recursive): it must end the process, not start the handling
// again, and it may find the heap that caused it still damaged. So all that
// the last round needs is prepared beforehand, in memory of its own.
struct CHandlingState {
    volatile DWORD dwThread;  // the thread handling a crash; 0: none
    EXCEPTION_POINTERS* volatile pOuter;
    volatile LONG lNestedRounds;
    // The marked thread is about to call a step of the handling: that
    // step's entry is no fault (the filter marks the whole of a crash).
    volatile LONG lStepCalled;
    // A dump of the crash exists: the service delivered it, or the handler's
    // own got its name.
    volatile LONG lDumpWritten;
    decltype(&::MiniDumpWriteDump) pfnWriter;
    DWORD dwDumpType;
    wchar_t szPath[4096];  // empty: no dump in the last round
    wchar_t szWorkPath[4096 + ARRAYSIZE(detail::kDumpWorkSuffix)];
    // The handler's own dump, once it is being written: a fault may come
    // after its name was given and before the handling could note it.
    volatile LONG lRoundWriting;
    wchar_t szRoundPath[4096];
    wchar_t szRoundWorkPath[4096 + ARRAYSIZE(detail::kDumpWorkSuffix)];
    // What stood under that name before (a plain name may hold an older dump).
    BOOL bRoundPathExisted;
    FILETIME ftRoundPathWritten;
};
CHandlingState g_handling = {};
// The thread that passes a handled crash on to the earlier filter; 0: none.
volatile DWORD g_dwChainingThread = 0;

// The filter that was registered before the handler's when the handler's was
// last installed, kept past Disable: a crash that the system handed to the
// handler's filter just before Disable took it away goes there, as it would
// have gone without the handler.
volatile LPTOP_LEVEL_EXCEPTION_FILTER g_pfnFilterBefore = nullptr;

// The filter of the handler enabled now (one at a time: the slots are
// process-wide); null while none is. A crash that finds its own handler
// disabled goes to it when another has been enabled since: that one is in
// place, and the filter from before both would skip it.
CCrashUnhandledExceptionFilter* volatile g_pEnabledFilter = nullptr;

// A hook call under way, process-wide as the hooks' slots are: from a hook's
// first step to its last use of its handler. A thread that the system sends
// into a hook may still wait for the handler's lock when the host deletes the
// handler; the deletion waits for it. Each call holds an entry of a fixed
// table with its thread's id, taken and given back by compare-exchange: a
// hook takes its entry before anything else and without allocating (the heap
// may be what failed). A thread killed inside a hook leaves no lock held and
// no node on a stack that is gone, only its id, which the deletion finds is
// of a thread that no longer runs.
class CHookCall {
public:
    CHookCall() : m_nEntry(-1) {
        for (int i = 0; i < kEntries && m_nEntry < 0; ++i)
            if (::InterlockedCompareExchange(&s_lThreads[i], kUnknownThread, 0) == 0) m_nEntry = i;
        if (m_nEntry < 0) {
            ::InterlockedIncrement(&s_lUnlisted);
            return;
        }
        // Until it is known, the call counts as another thread's.
        ::InterlockedExchange(&s_lThreads[m_nEntry], (LONG)::GetCurrentThreadId());
    }
    ~CHookCall() {
        if (m_nEntry >= 0)
            ::InterlockedExchange(&s_lThreads[m_nEntry], 0);
        else
            ::InterlockedDecrement(&s_lUnlisted);
    }
    // A deletion on a thread inside a hook (a host's exit from its own
    // invalid-parameter handler, say) must not wait for itself.
    static bool OthersUnderWay() {
        // More calls than entries: whose they are is not known.
        if (s_lUnlisted) return true;
        const LONG self = (LONG)::GetCurrentThreadId();
        for (int i = 0; i < kEntries; ++i) {
            const LONG thread = s_lThreads[i];
            if (thread == 0 || thread == self) continue;
            if (thread == kUnknownThread || Runs((DWORD)thread)) return true;
            // Killed in its hook: the entry is free again.
            ::InterlockedCompareExchange(&s_lThreads[i], 0, thread);
        }
        return false;
    }

private:
    CHookCall(const CHookCall&) = delete;
    CHookCall& operator=(const CHookCall&) = delete;

    // A thread that cannot be looked at (no handle left, say) counts as
    // running: only a thread known to be gone is not waited for.
    static bool Runs(DWORD thread) {
        CHandle handle(::OpenThread(SYNCHRONIZE, FALSE, thread));
        if (!handle.IsValid()) return ::GetLastError() != ERROR_INVALID_PARAMETER;
        return ::WaitForSingleObject(handle, 0) != WAIT_OBJECT_0;
    }

    static const int kEntries = 64;
    // No thread id: they are multiples of four.
    static const LONG kUnknownThread = -1;
    int m_nEntry;
    static volatile LONG s_lThreads[kEntries];
    static volatile LONG s_lUnlisted;
};
volatile LONG CHookCall::s_lThreads[CHookCall::kEntries] = {};
volatile LONG CHookCall::s_lUnlisted = 0;

// Bounded as the longest step of a handling is.
void WaitForHookCalls() {
    const DWORD start = ::GetTickCount();
    while (CHookCall::OthersUnderWay() && ::GetTickCount() - start < kServiceWaitLimit) ::Sleep(1);
}

void PrepareLastRound(CDbgHelpModule& dbgHelp, const CStringW& path, DWORD dumpType) {
    g_handling.pfnWriter = dbgHelp.MiniDumpWriteDump;
    g_handling.dwDumpType = dumpType;
    const int length = path.GetLength();
    if (length <= 0 || length >= (int)ARRAYSIZE(g_handling.szPath)) {
        g_handling.szPath[0] = L'\0';
        return;
    }
    memcpy(g_handling.szPath, path.GetString(), (length + 1) * sizeof(wchar_t));
    // A work name of its own, "<base>-<process id><extension>" and the work
    // suffix (a leftover the next start sweeps): the faulted round may still
    // hold its work file of the plain name open, unshared.
    const wchar_t* text = path.GetString();
    int extension = length;
    for (int i = length - 1; i >= 0 && text[i] != L'\\' && text[i] != L'/'; --i)
        if (text[i] == L'.') {
            extension = i;
            break;
        }
    wchar_t digits[16];
    int count = 0;
    for (DWORD id = ::GetCurrentProcessId(); count == 0 || id; id /= 10) digits[count++] = (wchar_t)(L'0' + id % 10);
    const int workLength = length + 1 + count + (int)ARRAYSIZE(detail::kDumpWorkSuffix);
    if (workLength > (int)ARRAYSIZE(g_handling.szWorkPath)) {
        g_handling.szPath[0] = L'\0';
        return;
    }
    wchar_t* out = g_handling.szWorkPath;
    memcpy(out, text, extension * sizeof(wchar_t));
    out += extension;
    *out++ = L'-';
    while (count) *out++ = digits[--count];
    memcpy(out, text + extension, (length - extension) * sizeof(wchar_t));
    out += length - extension;
    memcpy(out, detail::kDumpWorkSuffix, sizeof detail::kDumpWorkSuffix);
}

// Notes the dump the handling is about to write under path.
void NoteRoundDump(const wchar_t* path) {
    g_handling.lRoundWriting = 0;
    const size_t length = wcslen(path);
    if (length == 0 || length >= ARRAYSIZE(g_handling.szRoundPath)) return;
    memcpy(g_handling.szRoundPath, path, (length + 1) * sizeof(wchar_t));
    memcpy(g_handling.szRoundWorkPath, path, length * sizeof(wchar_t));
    memcpy(g_handling.szRoundWorkPath + length, detail::kDumpWorkSuffix, sizeof detail::kDumpWorkSuffix);
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    g_handling.bRoundPathExisted = ::GetFileAttributesExW(path, GetFileExInfoStandard, &data);
    g_handling.ftRoundPathWritten = data.ftLastWriteTime;
    g_handling.lRoundWriting = 1;
}

// Whether the dump the handling was writing has its name already: its work
// file is gone and its name holds a file that was not there before.
bool IsRoundDumpNamed() {
    if (!g_handling.lRoundWriting) return false;
    if (::GetFileAttributesW(g_handling.szRoundWorkPath) != INVALID_FILE_ATTRIBUTES) return false;
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (!::GetFileAttributesExW(g_handling.szRoundPath, GetFileExInfoStandard, &data)) return false;
    return !g_handling.bRoundPathExisted ||
           ::CompareFileTime(&data.ftLastWriteTime, &g_handling.ftRoundPathWritten) != 0;
}

// The last round, for a fault inside the handling: one dump of the crash that
// was being handled, unless one exists already (delivered by the service, or
// the handler's own named before the fault) or this round faulted too, and
// then the end of the process with the failure exit code. Nothing here
// allocates or traces.
[[noreturn]] void LastRound(bool dumpAllowed) {
    if (::InterlockedIncrement(&g_handling.lNestedRounds) == 1 && dumpAllowed && !g_handling.lDumpWritten &&
        !IsRoundDumpNamed() && g_handling.pfnWriter && g_handling.szPath[0]) {
        // Written as every dump is: under the work name, named when whole.
        HANDLE file = ::CreateFileW(g_handling.szWorkPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            const DWORD processId = ::GetCurrentProcessId();
            HANDLE process = ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId);
            EXCEPTION_POINTERS* outer = g_handling.pOuter;
            MINIDUMP_EXCEPTION_INFORMATION exception = {::GetCurrentThreadId(), outer, TRUE};
            const BOOL written = process && g_handling.pfnWriter(process, processId, file,
                                                                 static_cast<MINIDUMP_TYPE>(g_handling.dwDumpType),
                                                                 outer ? &exception : nullptr, nullptr, nullptr);
            if (process) ::CloseHandle(process);
            ::CloseHandle(file);
            if (!written || !::MoveFileExW(g_handling.szWorkPath, g_handling.szPath, MOVEFILE_REPLACE_EXISTING))
                ::DeleteFileW(g_handling.szWorkPath);
        }
    }
    for (;;) ::TerminateProcess(::GetCurrentProcess(), kTerminateExitCode);
}

// Called first by every hook and handling entry: on the thread that is
// handling a crash already, the handling has faulted.
void EndIfHandlingFaulted() {
    const DWORD thread = ::GetCurrentThreadId();
    if (g_handling.dwThread == thread && !::InterlockedExchange(&g_handling.lStepCalled, 0)) LastRound(true);
    // The crash was handled already: the fault is the chained filter's own.
    if (g_dwChainingThread == thread) LastRound(false);
}

// Marks the calling thread, for a scope, as passing a handled crash on to
// the filter that was there before the handler's. A fault in that filter
// comes back through the handler's own: it must end the process, not handle
// the crash (and write its dump) again, round after round. One thread at a
// time; another goes on unmarked.
class CChainingMark {
public:
    CChainingMark()
        : m_bMarked(::InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&g_dwChainingThread),
                                                 (LONG)::GetCurrentThreadId(), 0) == 0) {}
    ~CChainingMark() {
        if (m_bMarked) g_dwChainingThread = 0;
    }

private:
    CChainingMark(const CChainingMark&) = delete;
    CChainingMark& operator=(const CChainingMark&) = delete;
    bool m_bMarked;
};

// Marks the calling thread as handling a crash for a scope (the outermost
// scope only), with the last round prepared from the handler's settings.
class CHandlingMark {
public:
    CHandlingMark(CDbgHelpModule& dbgHelp, const CStringW& path, DWORD dumpType, EXCEPTION_POINTERS* pointers)
        : m_bOuter(g_handling.dwThread != ::GetCurrentThreadId()) {
        if (!m_bOuter) return;
        PrepareLastRound(dbgHelp, path, dumpType);
        g_handling.pOuter = pointers;
        g_handling.lDumpWritten = 0;
        g_handling.lRoundWriting = 0;
        g_handling.lStepCalled = 0;
        g_handling.dwThread = ::GetCurrentThreadId();
    }
    ~CHandlingMark() {
        if (!m_bOuter) return;
        g_handling.dwThread = 0;
        g_handling.pOuter = nullptr;
    }

private:
    CHandlingMark(const CHandlingMark&) = delete;
    CHandlingMark& operator=(const CHandlingMark&) = delete;
    bool m_bOuter;
};

// Whether a file can be made at path: tried and taken back at once (a file
// that was there stays).
bool CanCreateFile(const wchar_t* path) {
    HANDLE file = ::CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool made = ::GetLastError() != ERROR_ALREADY_EXISTS;
    ::CloseHandle(file);
    if (made) ::DeleteFileW(path);
    return true;
}

// The unfinished dumps that writers killed in the middle left behind, of
// this dump path's plain and decorated names. A dump being written now, by
// another process of the same path, is open unshared and stays.
void RemoveDumpLeftovers(const CStringW& dumpPath) {
    CSplitPath split;
    if (dumpPath.IsEmpty() || !split.Split(dumpPath.GetString())) return;
    const wchar_t* patterns[] = {L"%s%s%s%s", L"%s%s-*%s%s"};
    for (const wchar_t* pattern : patterns) {
        CStringW search;
        if (!FormatString(search, pattern, split.GetFolder(), split.GetBaseName(), split.GetExtension(),
                          detail::kDumpWorkSuffix))
            continue;
        WIN32_FIND_DATAW found;
        CFindHandle find(search.GetString(), found);
        if (!find.IsValid()) continue;
        do {
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
            CStringW leftover;
            if (!FormatString(leftover, L"%s%s", split.GetFolder(), found.cFileName)) continue;
            if (::DeleteFileW(leftover.GetString()))
                DV_TRACE_INFO(MsgLeftoverRemoved, leftover.GetString());
            else
                DV_TRACE_WARNING(MsgLeftoverNotRemoved, leftover.GetString(), ::GetLastError());
        } while (find.Next(found));
    }
}

bool QueryService(SC_HANDLE service, SERVICE_STATUS_PROCESS& status) {
    DWORD needed = 0;
    return ::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                  &needed) != FALSE;
}

// Asks the dump service to write the dump of this process and waits for it
// to stop. True only when it says it did; a service that is not stopped when
// asked is busy, and a crash never waits for it.
bool AskDumpService(EXCEPTION_POINTERS* pointers) {
    CServiceHandle manager(
        ::OpenSCManagerW(nullptr, L"ServicesActive", SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS));
    if (!manager) {
        DV_TRACE_WARNING(MsgServiceNotOpened, 0, ::GetLastError());
        return false;
    }
    CServiceHandle service(::OpenServiceW(manager, kDumpService, SERVICE_QUERY_STATUS | SERVICE_START));
    if (!service) {
        DV_TRACE_WARNING(MsgServiceNotOpened, 1, ::GetLastError());
        return false;
    }
    SERVICE_STATUS_PROCESS status = {};
    if (!QueryService(service, status)) {
        DV_TRACE_WARNING(MsgServiceNotOpened, 2, ::GetLastError());
        return false;
    }
    if (status.dwCurrentState != SERVICE_STOPPED) {
        DV_TRACE_WARNING(MsgServiceBusy, status.dwCurrentState);
        return false;
    }

    CStringW processId, threadId, address;
    if (!FormatString(processId, L"%d", (int)::GetCurrentProcessId()) ||
        !FormatString(threadId, L"%d", (int)::GetCurrentThreadId()) ||
        !FormatString(address, L"%p", static_cast<void*>(pointers))) {
        DV_TRACE_ERROR(MsgServiceArgumentsNotBuilt);
        return false;
    }
    const wchar_t* arguments[] = {processId.GetString(), threadId.GetString(), address.GetString(), L"64"};
    if (!::StartServiceW(service, 4, arguments)) {
        DV_TRACE_ERROR(MsgServiceNotStarted, ::GetLastError());
        return false;
    }

    ::Sleep(1000);
    const DWORD start = ::GetTickCount();
    if (!QueryService(service, status)) {
        DV_TRACE_ERROR(MsgServiceNotQueried, ::GetLastError());
        return false;
    }
    while (status.dwCurrentState != SERVICE_STOPPED && ::GetTickCount() - start < kServiceWaitLimit) {
        DWORD wait = status.dwWaitHint / 10;
        if (wait < 1000) wait = 1000;
        if (wait > 10000) wait = 10000;
        ::Sleep(wait);
        if (!QueryService(service, status)) {
            DV_TRACE_ERROR(MsgServiceNotQueried, ::GetLastError());
            return false;
        }
    }
    if (detail::IsDumpDelivered(status)) {
        // Noted at once: a fault from here on must not add a dump of its own.
        g_handling.lDumpWritten = 1;
        return true;
    }
    DV_TRACE_WARNING(MsgServiceNotDelivered, status.dwCurrentState, status.dwWin32ExitCode,
                     status.dwServiceSpecificExitCode);
    return false;
}

// The token of the calling thread, or the process's when the thread has
// none of its own.
HANDLE OpenCallerToken() {
    HANDLE token = nullptr;
    if (::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY | TOKEN_QUERY_SOURCE, TRUE, &token)) return token;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_QUERY_SOURCE, &token)) return token;
    return nullptr;
}

// A SID as its string form, freed when the object goes.
class CSidText {
public:
    explicit CSidText(PSID sid) : m_pszText(nullptr) {
        if (sid) ::ConvertSidToStringSidW(sid, &m_pszText);
    }
    ~CSidText() {
        if (m_pszText) ::LocalFree(m_pszText);
    }
    const wchar_t* Get() const { return m_pszText ? m_pszText : L""; }

private:
    CSidText(const CSidText&) = delete;
    CSidText& operator=(const CSidText&) = delete;
    wchar_t* m_pszText;
};

// The names of a privilege's attribute bits, joined by " | ".
void PrivilegeAttributeNames(DWORD attributes, wchar_t* text, size_t capacity) {
    static const struct {
        DWORD bit;
        const wchar_t* name;
    } kNames[] = {
        {SE_PRIVILEGE_ENABLED_BY_DEFAULT, L"SE_PRIVILEGE_ENABLED_BY_DEFAULT"},
        {SE_PRIVILEGE_ENABLED, L"SE_PRIVILEGE_ENABLED"},
        {SE_PRIVILEGE_REMOVED, L"SE_PRIVILEGE_REMOVED"},
        {SE_PRIVILEGE_USED_FOR_ACCESS, L"SE_PRIVILEGE_USED_FOR_ACCESSR"},
    };
    text[0] = L'\0';
    for (const auto& n : kNames) {
        if (!(attributes & n.bit)) continue;
        if (text[0]) wcsncat(text, L" | ", capacity - wcslen(text) - 1);
        wcsncat(text, n.name, capacity - wcslen(text) - 1);
    }
    if (!text[0]) wcsncpy(text, L"None", capacity - 1);
}

// The security context the crash happened in, for the trace only: nothing
// of it changes the handling. Account names are not looked up (that may
// need the network in a dying process).
void TraceSecurityContext() {
    if (!trace::IsEnabled(trace::Information, trace::FlagDefault)) return;
    CHandle token(OpenCallerToken());
    if (!token.IsValid()) {
        DV_TRACE_WARNING(MsgNoToken, ::GetLastError());
        return;
    }
    // Pointer-aligned buffers: the token answers hold pointers.
    alignas(void*) BYTE buffer[2560];
    DWORD size = 0;

    if (::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
        CSidText user(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
        DV_TRACE_INFO(MsgTokenUser, user.Get(), L"LookupAccountSid(TokenUser) skipped");
    } else {
        DV_TRACE_WARNING(MsgTokenInformationFailed, (int)TokenUser, ::GetLastError());
    }

    if (::GetTokenInformation(token, TokenGroupsAndPrivileges, buffer, sizeof buffer, &size)) {
        const auto* all = reinterpret_cast<TOKEN_GROUPS_AND_PRIVILEGES*>(buffer);
        for (DWORD i = 0; i < all->SidCount; ++i) {
            CSidText sid(all->Sids[i].Sid);
            DV_TRACE_INFO(MsgTokenGroup, sid.Get(), all->Sids[i].Attributes);
        }
        for (DWORD i = 0; i < all->RestrictedSidCount; ++i) {
            CSidText sid(all->RestrictedSids[i].Sid);
            DV_TRACE_INFO(MsgTokenRestrictedSid, sid.Get(), all->RestrictedSids[i].Attributes);
        }
        DV_TRACE_INFO(MsgTokenGroupsSkipped, L"LookupAccountSid(TokenGroupsAndPrivileges) skipped");
        for (DWORD i = 0; i < all->PrivilegeCount; ++i) {
            wchar_t name[256] = L"";
            DWORD length = ARRAYSIZE(name);
            LUID luid = all->Privileges[i].Luid;
            if (!::LookupPrivilegeNameW(nullptr, &luid, name, &length)) name[0] = L'\0';
            wchar_t attributes[160];
            PrivilegeAttributeNames(all->Privileges[i].Attributes, attributes, ARRAYSIZE(attributes));
            DV_TRACE_INFO(MsgTokenPrivilege, static_cast<const wchar_t*>(name),
                          static_cast<const wchar_t*>(attributes));
        }
    } else {
        DV_TRACE_WARNING(MsgTokenInformationFailed, (int)TokenGroupsAndPrivileges, ::GetLastError());
    }

    if (::GetTokenInformation(token, TokenOwner, buffer, sizeof buffer, &size)) {
        CSidText owner(reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner);
        DV_TRACE_INFO(MsgTokenOwner, owner.Get(), L"LookupAccountSid(TokenOwner) skipped");
    } else {
        DV_TRACE_WARNING(MsgTokenInformationFailed, (int)TokenOwner, ::GetLastError());
    }

    if (::GetTokenInformation(token, TokenStatistics, buffer, sizeof buffer, &size)) {
        const auto* statistics = reinterpret_cast<TOKEN_STATISTICS*>(buffer);
        DV_TRACE_INFO(MsgTokenKind, (int)statistics->TokenType, (int)statistics->ImpersonationLevel);
    } else {
        DV_TRACE_WARNING(MsgTokenInformationFailed, (int)TokenStatistics, ::GetLastError());
    }
}

} // namespace

// ---------------------------------------------------------------- decisions

namespace detail {

bool ComposeDumpName(const wchar_t* dumpPath, const wchar_t* version, BOOL appendDateTime, BOOL appendVersion,
                     const SYSTEMTIME& now, DWORD processId, CStringW& name) {
    CExceptionInfo info;
    try {
        name = dumpPath;
        if (!appendDateTime && !appendVersion) return true;
        // An empty path would split as the executable's own.
        CSplitPath split;
        if (!dumpPath || !*dumpPath || !split.Split(dumpPath)) {
            DV_TRACE_ERROR(MsgNameNotComposed, dumpPath);
            return false;
        }
        CStringW composed;
        bool ok = FormatString(composed, L"%s%s", split.GetFolder(), split.GetBaseName());
        if (ok && appendVersion && version && *version) {
            // The version is the executable's own text: what cannot stand in
            // a file name must not cost the crash its dump.
            CStringW clean(version);
            const int length = clean.GetLength();
            wchar_t* chars = clean.GetBuffer(length);
            for (int i = 0; i < length; ++i)
                if (chars[i] < L' ' || wcschr(L"\\/:*?\"<>|", chars[i])) chars[i] = L'_';
            clean.ReleaseBuffer(length);
            ok = AppendFormatString(composed, L"-%s", clean.GetString());
        }
        if (ok && appendDateTime)
            ok = AppendFormatString(composed, L"-%04d-%02d-%02d-%02d-%02d-%02d-%03d", now.wYear, now.wMonth, now.wDay,
                                    now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
        if (ok) ok = AppendFormatString(composed, L"-%ld", (long)processId);
        if (ok) ok = AppendString(composed, split.GetExtension());
        if (!ok) {
            DV_TRACE_ERROR(MsgNameNotComposed, dumpPath);
            return false;
        }
        name = composed;
        return true;
    }
    DV_CATCH_ALLOC_ATL(info)
    return false;
}

DWORD GetCallbackWaitLimit() { return g_dwCallbackWaitLimit; }
void SetCallbackWaitLimitForTesting(DWORD milliseconds) { g_dwCallbackWaitLimit = milliseconds; }

bool IsDumpDelivered(const SERVICE_STATUS_PROCESS& status) {
    return status.dwCurrentState == SERVICE_STOPPED && status.dwServiceSpecificExitCode == 0 &&
           (status.dwWin32ExitCode == NO_ERROR || status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR);
}

} // namespace detail

// ---------------------------------------------------------------- the stack text

bool detail::CLocalText::AppendFormat(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    if (!m_bOnHeap) {
        const int room = kCapacity - m_nLength;
        va_list copy;
        va_copy(copy, args);
        const int written = ::_vsnwprintf(m_szBuffer + m_nLength, room, format, copy);
        va_end(copy);
        if (written >= 0 && written < room) {
            m_nLength += written;
            va_end(args);
            return true;
        }
        // What did not fit may have been written in part: cut it off.
        m_szBuffer[m_nLength] = L'\0';
        try {
            m_strHeap.SetString(m_szBuffer, m_nLength);
        } catch (...) {
            va_end(args);
            throw;
        }
        m_bOnHeap = true;
    }
    const bool ok = AppendFormatStringV(m_strHeap, format, args);
    va_end(args);
    return ok;
}

wchar_t* detail::CLocalText::GetBuffer() { return m_bOnHeap ? m_strHeap.GetBuffer() : m_szBuffer; }

// ---------------------------------------------------------------- installers

DV_IMPLEMENT_ALLOCATORS(CCrashNewHandler)

CCrashNewHandler::CCrashNewHandler(CCrashHandler* handler) : m_pHandler(handler) {}
CCrashNewHandler::~CCrashNewHandler() {}

int CCrashNewHandler::OnNewFailure(size_t size) {
    CHookCall call;
    // An allocation that fails on the thread handling a crash (the handling's
    // own, which it guards, or a host's trace sink's) is no fault: it fails
    // as it would without the handler, and the handling goes on. Ending the
    // process here would end it for an explicit request too.
    if (g_handling.dwThread == ::GetCurrentThreadId()) return CNewHandler::OnNewFailure(size);
    EndIfHandlingFaulted();
    if (::InterlockedCompareExchange(&g_lNewFailuresInHandling, 1, 0) == 0) {
        m_pHandler->HandleInHook(nullptr, [&] {
            DV_TRACE_ERROR(MsgNewFailure, size);
            g_handling.lStepCalled = 1;
            m_pHandler->HandleException(CCrashHandler::CrashNewFailure, nullptr);
        });
        ::InterlockedDecrement(&g_lNewFailuresInHandling);
    } else {
        DV_TRACE_WARNING(MsgNestedNewFailure, size);
    }
    return CNewHandler::OnNewFailure(size);
}

DV_IMPLEMENT_ALLOCATORS(CCrashUnhandledExceptionFilter)

CCrashUnhandledExceptionFilter::CCrashUnhandledExceptionFilter(CCrashHandler* handler) : m_pHandler(handler) {}
CCrashUnhandledExceptionFilter::~CCrashUnhandledExceptionFilter() {}

LONG CCrashUnhandledExceptionFilter::OnUnhandledException(EXCEPTION_POINTERS* pointers) {
    LPTOP_LEVEL_EXCEPTION_FILTER previous = nullptr;
    {
        CHookCall call;
        EndIfHandlingFaulted();
        // One piece, from the first trace to the dump: Disable on another
        // thread waits for the handling rather than take DbgHelp and the
        // earlier filter away between its steps, and a fault between the
        // steps ends the process rather than start the handling again.
        const bool handled = m_pHandler->HandleInHook(pointers, [&] {
            DV_TRACE_ERROR(MsgUnhandledException,
                           pointers && pointers->ExceptionRecord ? pointers->ExceptionRecord->ExceptionCode : 0UL);
            g_handling.lStepCalled = 1;
            m_pHandler->LaunchDumpProcess(CCrashHandler::CrashUnhandledException, pointers);
            g_handling.lStepCalled = 1;
            m_pHandler->HandleException(CCrashHandler::CrashUnhandledException, pointers);
            previous = m_pfnPrevious;
        });
        if (!handled) {
            // Read while this call is listed: a deletion of that handler
            // waits for it.
            CCrashUnhandledExceptionFilter* const enabled = g_pEnabledFilter;
            if (enabled && enabled != this) return enabled->OnUnhandledException(pointers);
            previous = g_pfnFilterBefore;
        }
    }
    // What the base does, with the filter read under the lock: the chained
    // filter runs without the lock, as it ran before the handler's, and no
    // longer uses the handler.
    CChainingMark chaining;
    return previous ? previous(pointers) : EXCEPTION_CONTINUE_SEARCH;
}

DV_IMPLEMENT_ALLOCATORS(CCrashPureCallHandler)

CCrashPureCallHandler::CCrashPureCallHandler(CCrashHandler* handler) : m_pHandler(handler) {}
CCrashPureCallHandler::~CCrashPureCallHandler() {}

BOOL CCrashPureCallHandler::Install() {
    if (!CPureCallHandler::Install()) return FALSE;
    // Without a dump the hook goes straight on to the runtime's handling,
    // which ends the process: no handler is replaced by a value that merely
    // faults.
    if (!m_pHandler->GetDumpOn(CCrashHandler::CrashPureCall)) DV_TRACE_INFO(MsgPureCallWithoutDump);
    return TRUE;
}

void CCrashPureCallHandler::OnPureCall() {
    CHookCall call;
    EndIfHandlingFaulted();
    m_pHandler->HandleInHook(nullptr, [this] {
        DV_TRACE_ERROR(MsgPureCall);
        g_handling.lStepCalled = 1;
        m_pHandler->HandleException(CCrashHandler::CrashPureCall, nullptr);
    });
    CPureCallHandler::OnPureCall();
}

DV_IMPLEMENT_ALLOCATORS(CCrashInvalidParameterHandler)

CCrashInvalidParameterHandler::CCrashInvalidParameterHandler(CCrashHandler* handler) : m_pHandler(handler) {}
CCrashInvalidParameterHandler::~CCrashInvalidParameterHandler() {}

BOOL CCrashInvalidParameterHandler::Install() {
    Uninstall();
    if (m_pHandler->GetDumpOn(CCrashHandler::CrashInvalidParameter))
        return CInvalidParameterHandlerInstaller::Install();
    DV_TRACE_INFO(MsgInvalidParameterLeftToRuntime);
    return TRUE;
}

void CCrashInvalidParameterHandler::OnInvalidParameter(const wchar_t* expression, const wchar_t* function,
                                                       const wchar_t* file, unsigned int line, uintptr_t reserved) {
    CHookCall call;
    EndIfHandlingFaulted();
    m_pHandler->HandleInHook(nullptr, [&] {
        DV_TRACE_ERROR(MsgInvalidParameter, expression, function, file, line);
        g_handling.lStepCalled = 1;
        m_pHandler->HandleException(CCrashHandler::CrashInvalidParameter, nullptr);
    });
    CInvalidParameterHandlerInstaller::OnInvalidParameter(expression, function, file, line, reserved);
}

// ---------------------------------------------------------------- the handler

DV_IMPLEMENT_ALLOCATORS(CCrashHandler)

CCrashHandler::CCrashHandler()
    : m_newHandler(this),
      m_unhandledExceptionFilter(this),
      m_pureCallHandler(this),
      m_invalidParameterHandler(this),
      m_bEnabled(FALSE),
      m_bAppendDateTime(TRUE),
      m_bAppendVersion(TRUE),
      m_dwDumpType(MiniDumpWithFullMemory | MiniDumpWithUnloadedModules),
      m_bCallbackEnabled(FALSE) {
    for (CActions& a : m_actions) {
        a.m_bDumpOn = TRUE;
        a.m_bTerminateOn = FALSE;
    }
}

CCrashHandler::~CCrashHandler() {
    Disable();
    WaitForHookCalls();
}

// Marked before the hook's first trace: a fault anywhere in the handling,
// the trace included (a host's trace sink runs in it), ends in the last round
// instead of starting the handling again. A hook that finds the handler
// disabled once it has the lock leaves the crash to what was there before.
template <class Steps> bool CCrashHandler::HandleInHook(EXCEPTION_POINTERS* pointers, const Steps& steps) {
    CLockGuard lock(m_lock);
    if (!m_bEnabled) return false;
    CHandlingMark mark(m_dbgHelp, m_strDumpPath, m_dwDumpType, pointers);
    steps();
    g_handling.lStepCalled = 0;
    return true;
}

CCrashHandler::CActions* CCrashHandler::Actions(int type) {
    return type >= CrashNewFailure && type <= CrashInvalidParameter ? &m_actions[type - CrashNewFailure] : nullptr;
}

const CCrashHandler::CActions* CCrashHandler::Actions(int type) const {
    return type >= CrashNewFailure && type <= CrashInvalidParameter ? &m_actions[type - CrashNewFailure] : nullptr;
}

BOOL CCrashHandler::Enable() {
    CLockGuard lock(m_lock);
    Disable();
    if (!m_dbgHelp.Load()) DV_TRACE_ERROR(MsgDbgHelpNotLoaded);
    CExceptionInfo info;
    try {
        CSplitPath executable;
        if (!executable.Split(nullptr)) {
            DV_TRACE_ERROR(MsgExecutableNotSplit, ::GetLastError());
        } else if (m_strDumpPath.IsEmpty() &&
                   !FormatString(m_strDumpPath, L"%s%s.dmp", executable.GetFolder(), executable.GetBaseName())) {
            DV_TRACE_ERROR(MsgDumpPathNotSet);
        } else {
            RemoveDumpLeftovers(m_strDumpPath);
            CVersionInfo version;
            bool settled = true;
            if (!version.Load(executable.GetPath())) {
                DV_TRACE_WARNING(MsgNoVersion, executable.GetPath());
            } else if (!ConvertString(version.GetFileVersion(), m_strVersion)) {
                DV_TRACE_ERROR(MsgVersionNotCopied);
                settled = false;
            }
            if (settled) {
                int failed = 0;
                if (!m_newHandler.Install())
                    failed = CrashNewFailure;
                else if (!m_pureCallHandler.Install())
                    failed = CrashPureCall;
                else if (!m_unhandledExceptionFilter.Install())
                    failed = CrashUnhandledException;
                else if (!m_invalidParameterHandler.Install())
                    failed = CrashInvalidParameter;
                if (failed) {
                    DV_TRACE_ERROR(MsgNotInstalled, failed);
                } else {
                    g_pfnFilterBefore = m_unhandledExceptionFilter.m_pfnPrevious;
                    g_pEnabledFilter = &m_unhandledExceptionFilter;
                    m_bEnabled = TRUE;
                }
            }
        }
    }
    DV_CATCH_ALLOC_ATL(info)
    if (!m_bEnabled) Disable();
    return m_bEnabled;
}

void CCrashHandler::Disable() {
    CLockGuard lock(m_lock);
    m_newHandler.Uninstall();
    m_pureCallHandler.Uninstall();
    m_unhandledExceptionFilter.Uninstall();
    m_invalidParameterHandler.Uninstall();
    m_dbgHelp.Free();
    ::InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&g_pEnabledFilter), nullptr,
                                        &m_unhandledExceptionFilter);
    DV_TRACE_INFO(MsgDisabled);
    m_bEnabled = FALSE;
}

BOOL CCrashHandler::IsEnabled() const {
    CLockGuard lock(m_lock);
    return m_bEnabled;
}

void CCrashHandler::SetDumpOn(int type, BOOL dump) {
    CLockGuard lock(m_lock);
    if (CActions* a = Actions(type))
        a->m_bDumpOn = dump;
    else
        DV_TRACE_WARNING(MsgSettingIgnored, type);
}

BOOL CCrashHandler::GetDumpOn(int type) const {
    CLockGuard lock(m_lock);
    if (type == CrashExplicit) return TRUE;
    const CActions* a = Actions(type);
    return a ? a->m_bDumpOn : FALSE;
}

void CCrashHandler::SetTerminateOn(int type, BOOL terminate) {
    CLockGuard lock(m_lock);
    if (CActions* a = Actions(type))
        a->m_bTerminateOn = terminate;
    else
        DV_TRACE_WARNING(MsgSettingIgnored, type);
}

BOOL CCrashHandler::GetTerminateOn(int type) const {
    CLockGuard lock(m_lock);
    const CActions* a = Actions(type);
    return a ? a->m_bTerminateOn : FALSE;
}

void CCrashHandler::SetThrowOnNew(BOOL throwOnNew) {
    CLockGuard lock(m_lock);
    m_newHandler.SetThrowOnFailure(throwOnNew);
}

BOOL CCrashHandler::GetThrowOnNew() const {
    CLockGuard lock(m_lock);
    return m_newHandler.GetThrowOnFailure();
}

void CCrashHandler::SetAppendDateTime(BOOL append) {
    CLockGuard lock(m_lock);
    m_bAppendDateTime = append;
}

BOOL CCrashHandler::GetAppendDateTime() const {
    CLockGuard lock(m_lock);
    return m_bAppendDateTime;
}

void CCrashHandler::SetAppendVersion(BOOL append) {
    CLockGuard lock(m_lock);
    m_bAppendVersion = append;
}

BOOL CCrashHandler::GetAppendVersion() const {
    CLockGuard lock(m_lock);
    return m_bAppendVersion;
}

void CCrashHandler::SetDumpType(DWORD dumpType) {
    CLockGuard lock(m_lock);
    m_dwDumpType = dumpType;
}

DWORD CCrashHandler::GetDumpType() const {
    CLockGuard lock(m_lock);
    return m_dwDumpType;
}

void CCrashHandler::SetCallbackEnabled(BOOL enabled) {
    CLockGuard lock(m_lock);
    m_bCallbackEnabled = enabled;
}

BOOL CCrashHandler::GetCallbackEnabled() const {
    CLockGuard lock(m_lock);
    return m_bCallbackEnabled;
}

BOOL CCrashHandler::SetDumpPath(const wchar_t* path) {
    CLockGuard lock(m_lock);
    return ConvertString(path, m_strDumpPath);
}

const wchar_t* CCrashHandler::GetDumpPath() const {
    CLockGuard lock(m_lock);
    return m_strDumpPath.GetString();
}

BOOL CCrashHandler::SetCallbackPath(const wchar_t* path) {
    CLockGuard lock(m_lock);
    return ConvertString(path, m_strCallbackPath);
}

const wchar_t* CCrashHandler::GetCallbackPath() const {
    CLockGuard lock(m_lock);
    return m_strCallbackPath.GetString();
}

bool CCrashHandler::HandleException(int type, EXCEPTION_POINTERS* pointers) {
    EndIfHandlingFaulted();
    CLockGuard lock(m_lock);
    CHandlingMark mark(m_dbgHelp, m_strDumpPath, m_dwDumpType, pointers);
    if (!GetDumpOn(type)) {
        DV_TRACE_INFO(MsgNotDumped, type);
        return true;
    }
    DV_TRACE_INFO(MsgHandling, type, pointers);
    if (AskDumpService(pointers)) {
        DV_TRACE_INFO(MsgServiceDelivered, type);
        return true;
    }

    bool result = true;
    CExceptionInfo info;
    try {
        SYSTEMTIME now;
        ::GetLocalTime(&now);
        CStringW name;
        result = detail::ComposeDumpName(m_strDumpPath.GetString(), m_strVersion.GetString(), m_bAppendDateTime,
                                         m_bAppendVersion, now, ::GetCurrentProcessId(), name);
        TraceSecurityContext();
        // The composer leaves the dump path itself in name when it fails.
        const wchar_t* path = name.IsEmpty() ? m_strDumpPath.GetString() : name.GetString();
        // A decorated name the system refuses (too long for a file name,
        // say) would leave the crash without a dump: the plain one is used.
        // The name is tried as the writer makes it first, with its work suffix.
        if (!m_strDumpPath.IsEmpty() && name != m_strDumpPath &&
            !CanCreateFile(CStringW(path) + detail::kDumpWorkSuffix)) {
            DV_TRACE_WARNING(MsgPlainDumpName, path, ::GetLastError());
            path = m_strDumpPath.GetString();
        }
        NoteRoundDump(path);
        const bool written = pointers ? m_dbgHelp.WriteDump(path, m_dwDumpType, pointers)
                                      : m_dbgHelp.WriteDumpHere(path, m_dwDumpType);
        if (!written) {
            DV_TRACE_ERROR(MsgDumpNotWritten, type, path);
            result = false;
        } else {
            g_handling.lDumpWritten = 1;
        }
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException()) result = false;
    // Whether or not the dump was written.
    if (GetTerminateOn(type)) {
        DV_TRACE_ERROR(MsgTerminating, ::GetCurrentProcessId(), type);
        ::TerminateProcess(::GetCurrentProcess(), kTerminateExitCode);
    }
    return result;
}

bool CCrashHandler::LaunchDumpProcess(int type, EXCEPTION_POINTERS* pointers) {
    EndIfHandlingFaulted();
    CLockGuard lock(m_lock);
    CHandlingMark mark(m_dbgHelp, m_strDumpPath, m_dwDumpType, pointers);
    if (!m_bCallbackEnabled || m_strCallbackPath.IsEmpty()) return true;
    if (type != CrashUnhandledException) {
        DV_TRACE_WARNING(MsgCallbackNotForType, type);
        return false;
    }
    CExceptionInfo info;
    try {
        detail::CLocalText commandLine;
        bool built = commandLine.AppendFormat(L"\"%s\" %s %u", m_strCallbackPath.GetString(), L"/pid",
                                              (unsigned)::GetCurrentProcessId()) &&
                     commandLine.AppendFormat(L" %s %u", L"/tid", (unsigned)::GetCurrentThreadId()) &&
                     commandLine.AppendFormat(L" %s %u", L"/crashtype", (unsigned)CrashUnhandledException);
        if (built && pointers && pointers->ExceptionRecord) {
            const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
            built = commandLine.AppendFormat(L" %s %u", L"/exceptioncode", (unsigned)record->ExceptionCode) &&
                    commandLine.AppendFormat(L" %s %I64u", L"/crashaddress",
                                             (ULONGLONG)(ULONG_PTR)record->ExceptionAddress) &&
                    commandLine.AppendFormat(L" %s %I64u", L"/exceptionpointer", (ULONGLONG)(ULONG_PTR)pointers);
        }
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process = {};
        wchar_t* line = commandLine.GetBuffer();
        if (!::CreateProcessW(m_strCallbackPath.GetString(), line, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                              nullptr, &startup, &process)) {
            DV_TRACE_ERROR(MsgCallbackNotStarted, m_strCallbackPath.GetString(), line, ::GetLastError());
            return false;
        }
        CHandle processHandle(process.hProcess), threadHandle(process.hThread);
        if (::WaitForSingleObject(process.hProcess, detail::GetCallbackWaitLimit()) != WAIT_OBJECT_0) {
            DV_TRACE_ERROR(MsgCallbackNotEnded, process.dwProcessId, detail::GetCallbackWaitLimit());
            return false;
        }
        DV_TRACE_INFO(MsgCallbackEnded, process.dwProcessId);
        return built;
    }
    DV_CATCH_ALLOC_ATL(info)
    return false;
}

} // namespace dvLib
