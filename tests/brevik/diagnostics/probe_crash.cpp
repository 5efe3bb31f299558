// The crash probe: a host that enables a crash handler and then really
// fails, for the tests of the crash road.
//   probe_crash CRASH [dump=PATH] [dumpon=TYPE:0|1] [terminateon=TYPE:0|1]
//                     [callback=PATH] [datetime=0|1] [version=0|1] ...
// CRASH is av (an access violation), new (an allocation that cannot
// succeed), invalid (an invalid parameter to the runtime), pure (a pure
// virtual call in a library class), explicit (the host's own request, type
// 1, whose answer it prints), killedhook or none. killedhook: while a
// host's trace sink runs under the handler's lock, another thread crashes
// and is killed (TerminateThread) as its hook waits for that lock; then the
// handler is deleted, with a clock that moves a minute at each look of
// brevik.dll's GetTickCount, and the probe prints how many minutes the
// deletion waited ("deletion waited N minutes"). killedholder: a thread
// is killed while it holds the handler's lock (a host's trace sink under
// the lock hangs, and the host ends that thread), then the main thread
// crashes, with the same clock; a watchdog ends the process with 66 when it
// is still alive after fifteen seconds. Dumps are of type 0, the
// smallest. It prints "enabled N" and "pid N", fails, and then prints a
// marker that a handled crash never lets it reach.
//   probe_crash dbghelp PATH
// loads a DbgHelp with and without a path and prints what was bound.
//   probe_crash /pid ...
// is the crash callback program: it appends its command line to the file
// that DV_CRASH_LOG names, waits a little, and appends "callback end"; with
// DV_CRASH_CALLBACK_HANGS set it appends "callback hangs PID" instead and
// never ends.
//   fault=localtime|heap|cut|closeservice|rename
// makes brevik.dll's own GetLocalTime (or its HeapAlloc, HeapReAlloc and
// malloc: a damaged heap) fault from the crash on, through its import table;
// cut kills the process with exit code 77 at DbgHelp's third WriteFile, in
// the middle of the dump; closeservice faults in brevik.dll's first
// CloseServiceHandle after the crash (the dump service has answered by
// then); rename faults right after brevik.dll's MoveFileExW has named a dump;
// leave faults right after the crashing thread's first LeaveCriticalSection
// in brevik.dll once the callback program has ended, and slowleave waits a
// fifth of a second after each of the first ten instead (another thread
// may take a lock meanwhile).
//   disable=1
// makes another thread call Disable while the callback program runs: it
// waits for the handler's lock, which the crashing thread holds then.
// The callback program sets the events "Local\dvcrash_callback_start_PID"
// and "Local\dvcrash_callback_end_PID" (PID: the crashed process) as it
// starts and ends.
//   window=disable|delete|replace|cycle
// acts at the crashing thread's first GetCurrentThreadId in brevik.dll, the
// first call the handler's filter makes: before it has the handler's lock.
// Another thread disables the handler, or deletes it (a handler whose
// storage is kept, marked, after the deletion), or disables it and enables a
// second handler of the same dump path, dump type and termination for
// unhandled exceptions (it prints "second enabled N"), or disables and
// enables it again ("enabled again N"), and the crashing thread
// goes on once that thread has finished or waits in brevik.dll's Sleep or
// WaitForSingleObject.
//   previous=faults|passes
// puts a filter of the host's own in place before the handler's: one that
// faults, or one that says whether it was given the crash itself (not a
// fault in the handling), waits for the window's thread, says whether the
// deleted handler's storage is untouched and ends the process with 55.
//   also=av|pure|invalid|new
// makes a second thread fail so at the same moment as the main thread's
// crash. sink=logs installs a sink that appends every trace point of the
// crash handler's, from the crash on, to the file that DV_CRASH_LOG names.
//   previous=lenient
// puts an invalid-parameter handler of the host's own in place before the
// handler's, one that says "host's invalid-parameter handler" and returns
// (the runtime's function then fails with EINVAL and the probe goes on).
//   sink=faults
// installs a trace sink that faults at the first trace point the crashing
// thread reaches after the crash, and appends every later one of the crash
// handler's to the file that DV_CRASH_LOG names. sink=allocates installs
// one that, at the first trace point of the crash handler's that the
// crashing thread reaches after the crash, asks malloc for more than any
// heap holds and notes what it got back in that file. sink=deletes installs
// one that deletes the handler (its storage kept, marked) at that point;
// the probe then prints whether the storage stayed untouched.
#include "crash_support.h"
#include "dvCrashHandler.h"
#include "dvTrace.h"
#include "freed_mark.h"
#include "import_seam.h"
#include <memory>
#include <shellapi.h>
#include <stdio.h>
#include <string>

using namespace dvLib;
using namespace testing_support;

namespace {

void Say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fputs("\n", stdout);
    fflush(stdout);
}

void AppendLine(const std::wstring& path, const std::wstring& line) {
    std::string text;
    for (wchar_t c : line) text += static_cast<char>(c);
    text += "\r\n";
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              0, nullptr);
    DWORD written = 0;
    WriteFile(file, text.data(), (DWORD)text.size(), &written, nullptr);
    CloseHandle(file);
}

// The crashed process's event of that kind, set.
void SetCallbackEvent(const wchar_t* kind, const wchar_t* crashedPid) {
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE,
                              (std::wstring(L"Local\\dvcrash_callback_") + kind + L"_" + crashedPid).c_str());
    if (!event) return;
    SetEvent(event);
    CloseHandle(event);
}

int RecordCallback(const wchar_t* crashedPid) {
    SetCallbackEvent(L"start", crashedPid);
    wchar_t log[MAX_PATH] = L"";
    if (!GetEnvironmentVariableW(L"DV_CRASH_LOG", log, MAX_PATH)) return 2;
    AppendLine(log, std::wstring(L"callback ") + GetCommandLineW());
    if (GetEnvironmentVariableW(L"DV_CRASH_CALLBACK_HANGS", nullptr, 0)) {
        AppendLine(log, L"callback hangs " + std::to_wstring(GetCurrentProcessId()));
        Sleep(INFINITE);
    }
    // What comes after the callback must wait for its end, not its start.
    Sleep(300);
    AppendLine(log, L"callback end");
    SetCallbackEvent(L"end", crashedPid);
    return 0;
}

void SayBinding(const char* what, bool result, const CDbgHelpModule& dbgHelp) {
    Say("%s %d loaded %d bound %d %d %d %d %d %d", what, result, dbgHelp.IsLoaded(), !!dbgHelp.MiniDumpWriteDump,
        !!dbgHelp.StackWalk64, !!dbgHelp.UnDecorateSymbolName, !!dbgHelp.UnDecorateSymbolNameW,
        !!dbgHelp.SymFunctionTableAccess64, !!dbgHelp.SymGetModuleBase64);
}

int LoadDbgHelp(const wchar_t* path) {
    CDbgHelpModule dbgHelp;
    SayBinding("path", dbgHelp.Load(path), dbgHelp);
    SayBinding("system", dbgHelp.Load(), dbgHelp);
    dbgHelp.Free();
    dbgHelp.Free();
    SayBinding("freed", true, dbgHelp);
    return 0;
}

// The faults put into brevik.dll's imports: each goes through to the system
// until the probe arms them right before its crash.
volatile bool g_faultsArmed = false;
void* g_original[14] = {};
volatile DWORD g_crashThread = 0;
HANDLE g_callbackStarted = nullptr, g_callbackEnded = nullptr;
volatile LONG g_leavesAfterCallback = 0;
bool g_slowLeave = false;
volatile LONG g_dumpWrites = 0;

void FaultIfArmed() {
    if (g_faultsArmed) CrashWithAccessViolation();
}
void WINAPI FaultingGetLocalTime(SYSTEMTIME* now) {
    FaultIfArmed();
    reinterpret_cast<void(WINAPI*)(SYSTEMTIME*)>(g_original[0])(now);
}
void* WINAPI FaultingHeapAlloc(HANDLE heap, DWORD flags, SIZE_T size) {
    FaultIfArmed();
    return reinterpret_cast<void*(WINAPI*)(HANDLE, DWORD, SIZE_T)>(g_original[1])(heap, flags, size);
}
void* WINAPI FaultingHeapReAlloc(HANDLE heap, DWORD flags, void* block, SIZE_T size) {
    FaultIfArmed();
    return reinterpret_cast<void*(WINAPI*)(HANDLE, DWORD, void*, SIZE_T)>(g_original[2])(heap, flags, block, size);
}
void* FaultingMalloc(size_t size) {
    FaultIfArmed();
    return reinterpret_cast<void* (*)(size_t)>(g_original[3])(size);
}

BOOL WINAPI FaultingCloseServiceHandle(SC_HANDLE handle) {
    FaultIfArmed();
    return reinterpret_cast<BOOL(WINAPI*)(SC_HANDLE)>(g_original[5])(handle);
}
BOOL WINAPI FaultingAfterMoveFileExW(const wchar_t* from, const wchar_t* to, DWORD flags) {
    const BOOL moved = reinterpret_cast<BOOL(WINAPI*)(const wchar_t*, const wchar_t*, DWORD)>(g_original[6])(from, to,
                                                                                                         flags);
    if (moved) FaultIfArmed();
    return moved;
}

BOOL WINAPI FaultingAdjustTokenPrivileges(HANDLE token, BOOL disableAll, TOKEN_PRIVILEGES* state, DWORD length,
                                          TOKEN_PRIVILEGES* previous, DWORD* returned) {
    FaultIfArmed();
    return reinterpret_cast<BOOL(WINAPI*)(HANDLE, BOOL, TOKEN_PRIVILEGES*, DWORD, TOKEN_PRIVILEGES*, DWORD*)>(
        g_original[8])(token, disableAll, state, length, previous, returned);
}

void WINAPI SeamLeaveCriticalSection(CRITICAL_SECTION* section) {
    reinterpret_cast<void(WINAPI*)(CRITICAL_SECTION*)>(g_original[7])(section);
    if (!g_faultsArmed || GetCurrentThreadId() != g_crashThread ||
        WaitForSingleObject(g_callbackEnded, 0) != WAIT_OBJECT_0)
        return;
    const LONG leave = InterlockedIncrement(&g_leavesAfterCallback);
    if (g_slowLeave && leave <= 10)
        Sleep(200);
    else if (!g_slowLeave && leave == 1)
        CrashWithAccessViolation();
}

BOOL WINAPI CuttingWriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD done, LPOVERLAPPED at) {
    const BOOL ok =
        reinterpret_cast<BOOL(WINAPI*)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED)>(g_original[4])(file, data, size,
                                                                                                     done, at);
    if (g_faultsArmed && InterlockedIncrement(&g_dumpWrites) == 3) TerminateProcess(GetCurrentProcess(), 77);
    return ok;
}

// The window between the system's call of the handler's filter and the
// filter's taking the handler's lock.
CCrashHandler* g_handler = nullptr;
std::wstring g_window;
volatile LONG g_windowOpened = 0;
HANDLE g_windowThread = nullptr;
volatile DWORD g_windowThreadId = 0;
HANDLE g_windowThreadWaits = nullptr;

// A handler whose storage outlives its deletion, marked.
class MarkedHandler : public CCrashHandler, public FreedMark {
public:
    using FreedMark::operator new;
    using FreedMark::operator delete;
};

DWORD WINAPI ActInTheWindow(void*) {
    if (g_window == L"cycle") {
        g_handler->Disable();
        Say("enabled again %d", g_handler->Enable());
    } else if (g_window == L"replace") {
        g_handler->Disable();
        CCrashHandler* second = new CCrashHandler;
        second->SetDumpType(0);
        second->SetDumpPath(g_handler->GetDumpPath());
        second->SetTerminateOn(CCrashHandler::CrashUnhandledException,
                               g_handler->GetTerminateOn(CCrashHandler::CrashUnhandledException));
        Say("second enabled %d", second->Enable());
    } else if (g_window == L"delete") {
        delete g_handler;
        Say("deleted in the window");
    } else {
        g_handler->Disable();
        Say("disabled in the window");
    }
    return 0;
}

DWORD WINAPI SeamGetCurrentThreadId() {
    const DWORD self = reinterpret_cast<DWORD(WINAPI*)()>(g_original[9])();
    if (!g_faultsArmed || self != g_crashThread || InterlockedExchange(&g_windowOpened, 1)) return self;
    g_windowThreadWaits = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    g_windowThread = CreateThread(nullptr, 0, &ActInTheWindow, nullptr, CREATE_SUSPENDED, &id);
    g_windowThreadId = id;
    ResumeThread(g_windowThread);
    HANDLE ends[] = {g_windowThread, g_windowThreadWaits};
    if (WaitForMultipleObjects(2, ends, FALSE, 60000) == WAIT_OBJECT_0 + 1) Say("the window's thread waits");
    return self;
}

void NoteWindowThreadWaits() {
    if (g_windowThreadId && GetCurrentThreadId() == g_windowThreadId) SetEvent(g_windowThreadWaits);
}
void WINAPI SeamSleep(DWORD milliseconds) {
    NoteWindowThreadWaits();
    reinterpret_cast<void(WINAPI*)(DWORD)>(g_original[10])(milliseconds);
}
DWORD WINAPI SeamWaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    NoteWindowThreadWaits();
    return reinterpret_cast<DWORD(WINAPI*)(HANDLE, DWORD)>(g_original[11])(handle, milliseconds);
}

bool PutWindow() {
    HMODULE library = GetModuleHandleW(L"brevik.dll");
    return PatchImport(library, "GetCurrentThreadId", reinterpret_cast<void*>(&SeamGetCurrentThreadId),
                       &g_original[9]) &&
           PatchImport(library, "Sleep", reinterpret_cast<void*>(&SeamSleep), &g_original[10]) &&
           PatchImport(library, "WaitForSingleObject", reinterpret_cast<void*>(&SeamWaitForSingleObject),
                       &g_original[11]);
}

// The crash handler's trace unit.
const GUID kCrashHandlerTrace = {0x51795661, 0x0bd9, 0x4c4f, {0xb6, 0x9d, 0xcd, 0x5f, 0xdc, 0x95, 0x7e, 0x75}};
volatile LONG g_sinkFaulted = 0;

void WINAPI FaultingSink(void*, const GUID* guid, USHORT number, UCHAR, ULONG, ULONG, const void* const*,
                         const ULONG*) {
    if (!g_faultsArmed) return;
    wchar_t log[MAX_PATH] = L"";
    GetEnvironmentVariableW(L"DV_CRASH_LOG", log, MAX_PATH);
    if (GetCurrentThreadId() == g_crashThread && !InterlockedExchange(&g_sinkFaulted, 1)) {
        AppendLine(log, L"sink faults at " + std::to_wstring(number));
        CrashWithAccessViolation();
    }
    if (IsEqualGUID(*guid, kCrashHandlerTrace)) AppendLine(log, L"trace " + std::to_wstring(number));
}

// A host's sink whose own allocation fails in the middle of a handling, as
// one may in a process short of memory: it copes with a null answer.
volatile LONG g_sinkAllocated = 0;
void WINAPI AllocatingSink(void*, const GUID* guid, USHORT number, UCHAR, ULONG, ULONG, const void* const*,
                           const ULONG*) {
    if (!g_faultsArmed || GetCurrentThreadId() != g_crashThread || !IsEqualGUID(*guid, kCrashHandlerTrace) ||
        InterlockedExchange(&g_sinkAllocated, 1))
        return;
    wchar_t log[MAX_PATH] = L"";
    GetEnvironmentVariableW(L"DV_CRASH_LOG", log, MAX_PATH);
    volatile size_t size = (size_t)1 << 47;
    void* block = malloc(size);
    AppendLine(log, L"sink allocation at " + std::to_wstring(number) + (block ? L" succeeded" : L" failed"));
    free(block);
}

void WINAPI LoggingSink(void*, const GUID* guid, USHORT number, UCHAR, ULONG, ULONG, const void* const*,
                        const ULONG*) {
    if (!g_faultsArmed || !IsEqualGUID(*guid, kCrashHandlerTrace)) return;
    wchar_t log[MAX_PATH] = L"";
    GetEnvironmentVariableW(L"DV_CRASH_LOG", log, MAX_PATH);
    AppendLine(log, L"trace " + std::to_wstring(number));
}

// A host's sink that deletes the handler in the middle of its handling.
volatile LONG g_sinkDeleted = 0;
void WINAPI DeletingSink(void*, const GUID* guid, USHORT, UCHAR, ULONG, ULONG, const void* const*, const ULONG*) {
    if (!g_faultsArmed || GetCurrentThreadId() != g_crashThread || !IsEqualGUID(*guid, kCrashHandlerTrace) ||
        InterlockedExchange(&g_sinkDeleted, 1))
        return;
    delete g_handler;
    Say("deleted in the sink");
}

// A hook's thread killed as it waits for the handler's lock, which a host's
// trace sink holds on the main thread meanwhile.
volatile DWORD g_hookThread = 0;
HANDLE g_hookWaits = nullptr;
volatile LONG g_hookKilled = 0;
volatile LONG g_clockLooks = -1;  // -1: the clock runs as it does

void WINAPI SeamEnterCriticalSection(CRITICAL_SECTION* section) {
    if (g_hookThread && GetCurrentThreadId() == g_hookThread) SetEvent(g_hookWaits);
    reinterpret_cast<void(WINAPI*)(CRITICAL_SECTION*)>(g_original[12])(section);
}
DWORD WINAPI SeamGetTickCount() {
    const DWORD now = reinterpret_cast<DWORD(WINAPI*)()>(g_original[13])();
    if (g_clockLooks < 0) return now;
    return now + 60000u * (DWORD)InterlockedIncrement(&g_clockLooks);
}

DWORD WINAPI CrashOnThisThread(void*) {
    CrashWithAccessViolation();
    return 0;
}

void WINAPI KillingSink(void*, const GUID* guid, USHORT, UCHAR, ULONG, ULONG, const void* const*, const ULONG*) {
    if (!g_faultsArmed || GetCurrentThreadId() != g_crashThread || !IsEqualGUID(*guid, kCrashHandlerTrace) ||
        InterlockedExchange(&g_hookKilled, 1))
        return;
    g_hookWaits = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, &CrashOnThisThread, nullptr, CREATE_SUSPENDED, &id);
    g_hookThread = id;
    ResumeThread(thread);
    const bool waits = WaitForSingleObject(g_hookWaits, 60000) == WAIT_OBJECT_0;
    // Past the event, into the wait for the lock.
    Sleep(100);
    TerminateThread(thread, 9);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    Say("hook thread waited %d, killed", waits);
}

HANDLE g_holderInSink = nullptr;
void WINAPI HangingSink(void*, const GUID* guid, USHORT, UCHAR, ULONG, ULONG, const void* const*, const ULONG*) {
    if (!g_hookThread || GetCurrentThreadId() != g_hookThread || !IsEqualGUID(*guid, kCrashHandlerTrace)) return;
    SetEvent(g_holderInSink);
    Sleep(INFINITE);
}
DWORD WINAPI SetUnderTheLock(void*) {
    g_handler->SetDumpOn(0, TRUE);
    return 0;
}
DWORD WINAPI Watchdog(void*) {
    Sleep(15000);
    Say("still alive after fifteen seconds");
    TerminateProcess(GetCurrentProcess(), 66);
    return 0;
}

// Returns only when the probe cannot do it.
int CrashAfterTheLockHoldersDeath() {
    if (!PatchImport(GetModuleHandleW(L"brevik.dll"), "GetTickCount", reinterpret_cast<void*>(&SeamGetTickCount),
                     &g_original[13]))
        return 3;
    g_holderInSink = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetTraceSink(&HangingSink, nullptr, 5, 0xFFFFFFFF);
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, &SetUnderTheLock, nullptr, CREATE_SUSPENDED, &id);
    g_hookThread = id;
    ResumeThread(thread);
    const bool held = WaitForSingleObject(g_holderInSink, 60000) == WAIT_OBJECT_0;
    TerminateThread(thread, 9);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    Say("lock holder in the sink %d, killed", held);
    CloseHandle(CreateThread(nullptr, 0, &Watchdog, nullptr, 0, nullptr));
    g_clockLooks = 0;
    CrashWithAccessViolation();
    return 0;
}

int DeleteAfterAKilledHook(std::unique_ptr<CCrashHandler>& owned) {
    HMODULE library = GetModuleHandleW(L"brevik.dll");
    if (!PatchImport(library, "EnterCriticalSection", reinterpret_cast<void*>(&SeamEnterCriticalSection),
                     &g_original[12]) ||
        !PatchImport(library, "GetTickCount", reinterpret_cast<void*>(&SeamGetTickCount), &g_original[13]))
        return 3;
    SetTraceSink(&KillingSink, nullptr, 5, 0xFFFFFFFF);
    // A setting of no type traces under the handler's lock.
    owned->SetDumpOn(0, TRUE);
    SetTraceSink(nullptr, nullptr, 0, 0);
    g_clockLooks = 0;
    owned.reset();
    const LONG looks = g_clockLooks;
    g_clockLooks = -1;
    // The deletion's first look is its start.
    Say("deletion waited %ld minutes", looks > 0 ? looks - 1 : 0L);
    return 0;
}

// Called once the handler is enabled: DbgHelp is loaded then.
bool PutFaults(const std::wstring& what) {
    if (what == L"cut")
        return PatchImport(GetModuleHandleW(L"dbghelp.dll"), "WriteFile", reinterpret_cast<void*>(&CuttingWriteFile),
                           &g_original[4]);
    HMODULE library = GetModuleHandleW(L"brevik.dll");
    if (what == L"closeservice")
        return PatchImport(library, "CloseServiceHandle", reinterpret_cast<void*>(&FaultingCloseServiceHandle),
                           &g_original[5]);
    if (what == L"rename")
        return PatchImport(library, "MoveFileExW", reinterpret_cast<void*>(&FaultingAfterMoveFileExW), &g_original[6]);
    if (what == L"leave" || what == L"slowleave") {
        g_slowLeave = what == L"slowleave";
        return PatchImport(library, "LeaveCriticalSection", reinterpret_cast<void*>(&SeamLeaveCriticalSection),
                           &g_original[7]);
    }
    if (what == L"privilege")
        return PatchImport(library, "AdjustTokenPrivileges", reinterpret_cast<void*>(&FaultingAdjustTokenPrivileges),
                           &g_original[8]);
    if (what == L"localtime")
        return PatchImport(library, "GetLocalTime", reinterpret_cast<void*>(&FaultingGetLocalTime), &g_original[0]);
    if (what != L"heap") return false;
    // A heap function the library does not import cannot fault in it.
    bool any = PatchImport(library, "HeapAlloc", reinterpret_cast<void*>(&FaultingHeapAlloc), &g_original[1]);
    any = PatchImport(library, "HeapReAlloc", reinterpret_cast<void*>(&FaultingHeapReAlloc), &g_original[2]) || any;
    any = PatchImport(library, "malloc", reinterpret_cast<void*>(&FaultingMalloc), &g_original[3]) || any;
    return any;
}

// "TYPE:FLAG"
bool TypeAndFlag(const std::wstring& value, int& type, BOOL& flag) {
    size_t colon = value.find(L':');
    if (colon == std::wstring::npos) return false;
    type = _wtoi(value.substr(0, colon).c_str());
    flag = _wtoi(value.substr(colon + 1).c_str());
    return true;
}

void __cdecl LenientInvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, uintptr_t) {
    Say("host's invalid-parameter handler");
}

// The host's own filter, there before the handler, that faults itself.
volatile LONG g_previousCalls = 0;
LONG WINAPI FaultingPreviousFilter(EXCEPTION_POINTERS*) {
    InterlockedIncrement(&g_previousCalls);
    CrashWithAccessViolation();
    return EXCEPTION_CONTINUE_SEARCH;
}

// The host's own filter, there before the handler, that ends the process.
LONG WINAPI PassingPreviousFilter(EXCEPTION_POINTERS* pointers) {
    // The crash itself is the probe's own access violation; a fault in the
    // handling lies elsewhere.
    HMODULE module = nullptr;
    const EXCEPTION_RECORD* record = pointers ? pointers->ExceptionRecord : nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       record ? static_cast<const wchar_t*>(record->ExceptionAddress) : nullptr, &module);
    const bool itself = record && record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION &&
                        module == GetModuleHandleW(nullptr);
    const bool ended = !g_windowThread || WaitForSingleObject(g_windowThread, 60000) == WAIT_OBJECT_0;
    Say("earlier filter: the crash itself %d, window thread ended %d, freed untouched %d", itself, ended,
        FreedMark::FreedUntouched());
    TerminateProcess(GetCurrentProcess(), 55);
    return EXCEPTION_CONTINUE_SEARCH;
}

// The second thread's failure, at the main thread's crash.
std::wstring g_also;
HANDLE g_together = nullptr;
DWORD WINAPI FailAlso(void*) {
    WaitForSingleObject(g_together, INFINITE);
    if (g_also == L"av") {
        CrashWithAccessViolation();
    } else if (g_also == L"pure") {
        CallPureVirtualOfTheLibrary();
    } else if (g_also == L"invalid") {
        CallWithInvalidParameter();
    } else if (g_also == L"new") {
        volatile size_t size = (size_t)1 << 47;
        char* volatile block = new char[size];
        Say("allocated %p", (void*)block);
    }
    return 0;
}

DWORD WINAPI DisableDuringTheCallback(void*) {
    WaitForSingleObject(g_callbackStarted, INFINITE);
    g_handler->Disable();
    Say("disabled");
    return 0;
}

int Crash(const std::wstring& crash, int count, wchar_t** argv) {
    bool sinkDeletes = false;
    for (int i = 2; i < count; ++i) {
        if (std::wstring(argv[i]).compare(0, 7, L"window=") == 0) g_window = argv[i] + 7;
        sinkDeletes = sinkDeletes || std::wstring(argv[i]) == L"sink=deletes";
    }
    const bool marked = g_window == L"delete" || sinkDeletes;
    std::unique_ptr<CCrashHandler> owned(marked ? new MarkedHandler : new CCrashHandler);
    CCrashHandler& handler = *owned;
    g_handler = &handler;
    const std::wstring pid = std::to_wstring(GetCurrentProcessId());
    g_callbackStarted = CreateEventW(nullptr, TRUE, FALSE, (L"Local\\dvcrash_callback_start_" + pid).c_str());
    g_callbackEnded = CreateEventW(nullptr, TRUE, FALSE, (L"Local\\dvcrash_callback_end_" + pid).c_str());
    bool disable = false;
    handler.SetDumpType(0);
    std::wstring faults;
    for (int i = 2; i < count; ++i) {
        std::wstring option = argv[i];
        size_t equals = option.find(L'=');
        if (equals == std::wstring::npos) return 2;
        std::wstring key = option.substr(0, equals), value = option.substr(equals + 1);
        int type = 0;
        BOOL flag = FALSE;
        if (key == L"dump")
            handler.SetDumpPath(value.c_str());
        else if (key == L"callback") {
            handler.SetCallbackPath(value.c_str());
            handler.SetCallbackEnabled(TRUE);
        } else if (key == L"datetime")
            handler.SetAppendDateTime(_wtoi(value.c_str()));
        else if (key == L"version")
            handler.SetAppendVersion(_wtoi(value.c_str()));
        else if (key == L"fault")
            faults = value;
        else if (key == L"disable")
            disable = _wtoi(value.c_str()) != 0;
        else if (key == L"previous" && value == L"faults")
            SetUnhandledExceptionFilter(&FaultingPreviousFilter);
        else if (key == L"previous" && value == L"lenient")
            Export<_invalid_parameter_handler (*)(_invalid_parameter_handler)>(Ucrt(), "_set_invalid_parameter_handler")(
                &LenientInvalidParameter);
        else if (key == L"previous" && value == L"passes")
            SetUnhandledExceptionFilter(&PassingPreviousFilter);
        else if (key == L"window" && (value == L"disable" || value == L"delete" || value == L"replace" ||
                                     value == L"cycle"))
            continue;
        else if (key == L"sink" && value == L"faults")
            SetTraceSink(&FaultingSink, nullptr, 5, 0xFFFFFFFF);
        else if (key == L"sink" && value == L"logs")
            SetTraceSink(&LoggingSink, nullptr, 5, 0xFFFFFFFF);
        else if (key == L"also")
            g_also = value;
        else if (key == L"sink" && value == L"deletes")
            SetTraceSink(&DeletingSink, nullptr, 5, 0xFFFFFFFF);
        else if (key == L"sink" && value == L"allocates")
            SetTraceSink(&AllocatingSink, nullptr, 5, 0xFFFFFFFF);
        else if (key == L"dumpon" && TypeAndFlag(value, type, flag))
            handler.SetDumpOn(type, flag);
        else if (key == L"terminateon" && TypeAndFlag(value, type, flag))
            handler.SetTerminateOn(type, flag);
        else
            return 2;
    }
    Say("enabled %d", handler.Enable());
    if (!faults.empty() && !PutFaults(faults)) {
        Say("no import to fault: %ls", faults.c_str());
        return 3;
    }
    if (!g_window.empty() && !PutWindow()) {
        Say("no import for the window");
        return 3;
    }
    // The deleted handler is the window thread's (or the sink's) to delete.
    if (marked) owned.release();
    Say("pid %lu", GetCurrentProcessId());
    if (disable) CloseHandle(CreateThread(nullptr, 0, &DisableDuringTheCallback, nullptr, 0, nullptr));
    if (!g_also.empty()) {
        g_together = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        CloseHandle(CreateThread(nullptr, 0, &FailAlso, nullptr, 0, nullptr));
        Sleep(50);
    }
    g_crashThread = GetCurrentThreadId();
    g_faultsArmed = true;
    if (g_together) SetEvent(g_together);
    if (crash == L"av") {
        CrashWithAccessViolation();
    } else if (crash == L"new") {
        volatile size_t size = (size_t)1 << 47;
        char* volatile block = new char[size];
        Say("allocated %p", (void*)block);
    } else if (crash == L"invalid") {
        CallWithInvalidParameter();
    } else if (crash == L"pure") {
        CallPureVirtualOfTheLibrary();
    } else if (crash == L"killedhook") {
        if (const int failed = DeleteAfterAKilledHook(owned)) return failed;
    } else if (crash == L"killedholder") {
        if (const int failed = CrashAfterTheLockHoldersDeath()) return failed;
    } else if (crash == L"explicit") {
        Say("explicit %d", handler.HandleException(CCrashHandler::CrashExplicit, nullptr));
        if (sinkDeletes) Say("freed untouched %d", FreedMark::FreedUntouched());
    } else if (crash != L"none") {
        return 2;
    }
    Say("marker: after the crash");
    return 1;
}

} // namespace

int main() {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (count < 2) return 2;
    std::wstring first = argv[1];
    if (first == L"/pid") return RecordCallback(count > 2 ? argv[2] : L"");
    if (first == L"dbghelp" && count == 3) return LoadDbgHelp(argv[2]);
    // The runtime of the program starts with a filter of its own.
    SetUnhandledExceptionFilter(nullptr);
    return Crash(first, count, argv);
}
