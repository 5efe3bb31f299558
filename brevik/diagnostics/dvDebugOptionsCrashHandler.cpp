/*
 * Turns stored crash options into a running crash handler. ApplyToCrashHandler copies the flags,
 * dump type, callback path and a computed dump path into a given handler. Install runs it on
 * itself, enables the handler if an action is asked for, and then looks for DbgHelp.dll in the
 * options' folder; the Install without arguments loads the options first and passes them on. The
 * order matters: the settings are in place before Enable, and the DbgHelp search comes last, so a
 * folder without that DLL still leaves the handler enabled. Both Install methods work under
 * m_lock.
 */
#include "dvDebugOptionsCrashHandler.h"
#include "dvLockGuard.h"
#include "dvCatch.h"
#include "dvSplitPath.h"
#include "dvStringConvert.h"
#include "dvTraceProvider.h"

// {a41d7e90-2c5b-4f38-9e06-b3f15c8d2a47}
DV_TRACE_UNIT(0xa41d7e90, 0x2c5b, 0x4f38, 0x9e, 0x06, 0xb3, 0xf1, 0x5c, 0x8d, 0x2a, 0x47);
DV_SOURCE_UNIT("dvDebugOptionsCrashHandler");

namespace dvLib {

namespace {

enum : USHORT {
    MsgNullHandler = 10,
    MsgExecutableNotSplit,
    MsgDumpPathNotBuilt,
    MsgOptionsNotApplied,
    MsgNothingToInstall,
    MsgNotEnabled,
    MsgDbgHelpPathNotBuilt,
    MsgNoDbgHelpInFolder,
    MsgDbgHelpNotLoaded,
    MsgOptionsNotLoaded,
};

// Whether the options ask for any crash action. Exactly 1 counts: a 2 is
// copied into the handler (which tests non-zero) but enables nothing by
// itself. ThrowOnNew is no crash action.
bool AsksForAnAction(const CCrashHandlerOptions& c) {
    // The callback flag counts as well, so options that ask for nothing but the callback still get
    // the handler enabled.
    const DWORD actions[] = {
        c.m_dwDumpOnNew,           c.m_dwTerminateOnNew,      c.m_dwDumpOnException,
        c.m_dwTerminateOnException, c.m_dwDumpOnPurecall,     c.m_dwTerminateOnPurecall,
        c.m_dwDumpOnSecurity,      c.m_dwTerminateOnSecurity, c.m_dwDumpOnInvalidParameter,
        c.m_dwTerminateOnInvalidParameter, c.m_dwCallbackEnabled,
    };
    for (DWORD action : actions)
        if (action == 1) return true;
    return false;
}

} // namespace

// The setters run first and the dump path last. Only the path decides the result, so FALSE from a
// path that could not be built leaves the other settings already changed in the handler.
BOOL CDebugOptions::ApplyToCrashHandler(CCrashHandler* handler) const {
    if (!handler) {
        DV_TRACE_ERROR(MsgNullHandler);
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const CCrashHandlerOptions& c = m_crashHandler;
    handler->SetDumpOn(CCrashHandler::CrashNewFailure, c.m_dwDumpOnNew);
    handler->SetTerminateOn(CCrashHandler::CrashNewFailure, c.m_dwTerminateOnNew);
    handler->SetThrowOnNew(c.m_dwThrowOnNew);
    handler->SetDumpOn(CCrashHandler::CrashUnhandledException, c.m_dwDumpOnException);
    handler->SetTerminateOn(CCrashHandler::CrashUnhandledException, c.m_dwTerminateOnException);
    handler->SetDumpOn(CCrashHandler::CrashPureCall, c.m_dwDumpOnPurecall);
    handler->SetTerminateOn(CCrashHandler::CrashPureCall, c.m_dwTerminateOnPurecall);
    handler->SetDumpOn(CCrashHandler::CrashSecurity, c.m_dwDumpOnSecurity);
    handler->SetTerminateOn(CCrashHandler::CrashSecurity, c.m_dwTerminateOnSecurity);
    handler->SetDumpOn(CCrashHandler::CrashInvalidParameter, c.m_dwDumpOnInvalidParameter);
    handler->SetTerminateOn(CCrashHandler::CrashInvalidParameter, c.m_dwTerminateOnInvalidParameter);
    handler->SetAppendDateTime(c.m_dwAppendDateTimeToFile);
    handler->SetAppendVersion(c.m_dwAppendVersionToFile);
    handler->SetDumpType(c.m_dwDumpType);
    handler->SetCallbackEnabled(c.m_dwCallbackEnabled);
    handler->SetCallbackPath(c.m_strCallbackPath);

    // No folder: Enable puts the dump beside the executable.
    if (c.m_strDirectory.IsEmpty()) return handler->SetDumpPath(L"");

    CSplitPath executable;
    if (!executable.Split(nullptr)) {
        DV_TRACE_ERROR(MsgExecutableNotSplit, ::GetLastError());
        return FALSE;
    }
    CExceptionInfo info;
    BOOL result = FALSE;
    try {
        // Exactly one backslash before the name, however many the folder ends in.
        CStringW path(c.m_strDirectory);
        int length = path.GetLength();
        while (length > 0 && path[length - 1] == L'\\') --length;
        path.Truncate(length);
        if (AppendFormatString(path, L"\\%s.dmp", executable.GetBaseName()))
            result = handler->SetDumpPath(path);
        else
            DV_TRACE_ERROR(MsgDumpPathNotBuilt);
    }
    DV_CATCH_ALLOC_ATL(info)
    return result && !info.HasException();
}

DV_IMPLEMENT_ALLOCATORS(CDebugOptionsCrashHandler)

CDebugOptionsCrashHandler::CDebugOptionsCrashHandler() {}

CDebugOptionsCrashHandler::~CDebugOptionsCrashHandler() {}

BOOL CDebugOptionsCrashHandler::Install(const CDebugOptions& options) {
    CLockGuard lock(m_lock);
    if (!options.ApplyToCrashHandler(this)) {
        DV_TRACE_ERROR(MsgOptionsNotApplied);
        return FALSE;
    }
    const CCrashHandlerOptions& c = options.m_crashHandler;
    // Nothing asked for is a success, not an error: the settings are stored in the handler but
    // Enable is not called.
    if (!AsksForAnAction(c)) {
        DV_TRACE_INFO(MsgNothingToInstall);
        return TRUE;
    }
    if (!Enable()) {
        DV_TRACE_ERROR(MsgNotEnabled);
        return FALSE;
    }
    if (c.m_strDirectory.IsEmpty()) return TRUE;

    CExceptionInfo info;
    try {
        CStringW candidate(c.m_strDirectory);
        if (!AppendPath(candidate, L"DbgHelp.dll")) {
            DV_TRACE_ERROR(MsgDbgHelpPathNotBuilt);
            return FALSE;
        }
        // The folder itself is tried first, then its x64 subfolder. The candidate is rebuilt from
        // the folder because the first attempt already carries the file name.
        if (::GetFileAttributesW(candidate) == INVALID_FILE_ATTRIBUTES) {
            candidate = c.m_strDirectory;
            if (!AppendPath(candidate, L"x64\\DbgHelp.dll")) {
                DV_TRACE_ERROR(MsgDbgHelpPathNotBuilt);
                return FALSE;
            }
        }
        if (::GetFileAttributesW(candidate) == INVALID_FILE_ATTRIBUTES) {
            DV_TRACE_INFO(MsgNoDbgHelpInFolder, candidate.GetString(), ::GetLastError());
            return TRUE;
        }
        // A repeated Install gives back the module of the earlier one before loading the new
        // candidate. The altered search path makes Windows look for the DLL's own dependencies
        // beside it. If loading fails, the result is FALSE although Enable has already succeeded.
        m_dbgHelp.Free();
        if (m_dbgHelp.LoadEx(candidate, LOAD_WITH_ALTERED_SEARCH_PATH) || m_dbgHelp.IsLoaded()) return TRUE;
        DV_TRACE_ERROR(MsgDbgHelpNotLoaded, candidate.GetString(), ::GetLastError());
    }
    DV_CATCH_ALLOC_ATL(info)
    return FALSE;
}

// The lock is taken here and again in the overload, so m_lock must let its owning thread enter
// twice.
BOOL CDebugOptionsCrashHandler::Install() {
    CLockGuard lock(m_lock);
    CDebugOptions options;
    if (!options.Load()) {
        DV_TRACE_ERROR(MsgOptionsNotLoaded);
        return FALSE;
    }
    return Install(options);
}

} // namespace dvLib
