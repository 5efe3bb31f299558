// The crash handler of a host process: it turns an operator-new failure, an
// unhandled exception, a pure virtual call, an invalid CRT parameter or a
// host's explicit request into a minidump, and may then end the process.
//
// A host creates one handler, sets its options and calls Enable; four
// process-wide installers (dvCrtHandlers.h) then route the failures here.
// For each crash the handler first asks the dump service "daRedOve" to write
// the dump from outside; only when the service does not deliver does it
// write one itself through DbgHelp. For an unhandled exception it can start
// a callback program first and wait for it.
//
// Crash types: 1 explicit request (always dumps, never ends the process),
// 2 operator-new failure, 3 unhandled exception, 4 pure virtual call,
// 5 security failure (raised by explicit callers only), 6 invalid CRT
// parameter. Every operation but the constructor and the destructor holds the
// handler's critical section for its whole run; a second thread that crashes
// while a dump is written waits for the first.
#pragma once
#include "dvCrtHandlers.h"
#include "dvDbgHelpModule.h"
#include "dvSync.h"
#include <atl.h>

namespace dvLib {

class CCrashHandler;

// The installers of a crash handler: each hook hands the failure to its
// handler, then goes on with the base behaviour of its kind.
class CCrashNewHandler : public CNewHandler {
    DV_DECLARE_ALLOCATORS();

public:
    explicit CCrashNewHandler(CCrashHandler* handler);
    virtual ~CCrashNewHandler();
    // A new failure that arrives while another is being handled (on this
    // thread or any other) skips the handler and goes straight on.
    int OnNewFailure(size_t size) override;

protected:
    CCrashHandler* m_pHandler;
};

class CCrashUnhandledExceptionFilter : public CUnhandledExceptionFilterInstaller {
    DV_DECLARE_ALLOCATORS();

public:
    explicit CCrashUnhandledExceptionFilter(CCrashHandler* handler);
    virtual ~CCrashUnhandledExceptionFilter();
    // Starts the callback program, handles the crash, then answers what the
    // filter registered before answers. A crash that finds the handler
    // disabled once it has the handler's lock (the host disabled it on
    // another thread meanwhile) goes straight to that filter, or to the
    // handler enabled since, when there is one.
    LONG OnUnhandledException(EXCEPTION_POINTERS* pointers) override;

protected:
    CCrashHandler* m_pHandler;

private:
    // The handler keeps the filter found at its install for a crash that
    // arrives as it is disabled.
    friend class CCrashHandler;
};

class CCrashPureCallHandler : public CPureCallHandler {
    DV_DECLARE_ALLOCATORS();

public:
    explicit CCrashPureCallHandler(CCrashHandler* handler);
    virtual ~CCrashPureCallHandler();
    // The base install's answer: with another pure-call installer in the
    // slot no pure call would reach this handler, so that is a failure.
    BOOL Install();
    void OnPureCall() override;

protected:
    CCrashHandler* m_pHandler;
};

class CCrashInvalidParameterHandler : public CInvalidParameterHandlerInstaller {
    DV_DECLARE_ALLOCATORS();

public:
    explicit CCrashInvalidParameterHandler(CCrashHandler* handler);
    virtual ~CCrashInvalidParameterHandler();
    // Installs only while the handler dumps invalid parameters; otherwise the
    // runtime's own handling stays in place and the answer is success.
    BOOL Install();
    void OnInvalidParameter(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                            unsigned int line, uintptr_t reserved) override;

protected:
    CCrashHandler* m_pHandler;
};

class CCrashHandler {
    DV_DECLARE_ALLOCATORS();

public:
    enum : int {
        CrashExplicit = 1,
        CrashNewFailure = 2,
        CrashUnhandledException = 3,
        CrashPureCall = 4,
        CrashSecurity = 5,
        CrashInvalidParameter = 6,
    };

    CCrashHandler();
    // Disables first, then waits, as Disable does, for the threads that a
    // failure hook took in meanwhile: until none uses the handler any more.
    virtual ~CCrashHandler();

    // One crash of the given type: unless the type's DumpOn is off, the dump
    // service writes the dump, or the handler writes its own (then, with
    // TerminateOn set, the process ends with exit code 0xFFFFFFFF whether or
    // not the dump was written). Without pointers the dump shows the calling
    // point. False when the local dump failed or its name could not be
    // composed.
    virtual bool HandleException(int type, EXCEPTION_POINTERS* pointers);
    // Starts the callback program for an unhandled exception (type 3) and
    // waits for it to end, ten minutes at most: a callback still running
    // then is left to run, and the crash is handled on. True with nothing
    // to do (callback off or no path); false for any other type, when the
    // program did not start, or did not end in time.
    virtual bool LaunchDumpProcess(int type, EXCEPTION_POINTERS* pointers);

    // Disables, loads the system DbgHelp (a failure only makes later local
    // dumps fail), settles the dump path (empty: beside the executable, named
    // after it, ".dmp") and the version text (the executable's FileVersion),
    // then installs the four handlers. TRUE only when all are in place;
    // otherwise everything is taken back.
    BOOL Enable();
    // Uninstalls the four handlers and unloads DbgHelp. An unhandled
    // exception being handled on another thread is handled whole first
    // (callback, dump, termination when set): Disable waits for it. A failure
    // whose hook has not yet taken the lock when Disable ends is not handled:
    // it goes on as without the handler (an unhandled exception to the
    // filter registered before the handler's).
    void Disable();
    BOOL IsEnabled() const;

    // Types 2 to 6; type 1 always dumps and never terminates, and any other
    // type reads 0 and ignores settings.
    void SetDumpOn(int type, BOOL dump);
    BOOL GetDumpOn(int type) const;
    void SetTerminateOn(int type, BOOL terminate);
    BOOL GetTerminateOn(int type) const;
    // The new-handler installer's throw-on-failure flag.
    void SetThrowOnNew(BOOL throwOnNew);
    BOOL GetThrowOnNew() const;
    void SetAppendDateTime(BOOL append);
    BOOL GetAppendDateTime() const;
    void SetAppendVersion(BOOL append);
    BOOL GetAppendVersion() const;
    // A MINIDUMP_TYPE.
    void SetDumpType(DWORD dumpType);
    DWORD GetDumpType() const;
    void SetCallbackEnabled(BOOL enabled);
    BOOL GetCallbackEnabled() const;
    // Null sets the empty text; FALSE when the copy failed.
    BOOL SetDumpPath(const wchar_t* path);
    const wchar_t* GetDumpPath() const;
    BOOL SetCallbackPath(const wchar_t* path);
    const wchar_t* GetCallbackPath() const;

protected:
    struct CActions {
        BOOL m_bDumpOn;
        BOOL m_bTerminateOn;
    };

    CCrashNewHandler m_newHandler;
    CCrashUnhandledExceptionFilter m_unhandledExceptionFilter;
    CCrashPureCallHandler m_pureCallHandler;
    CCrashInvalidParameterHandler m_invalidParameterHandler;
    BOOL m_bEnabled;
    // Types 2 to 6, in order.
    CActions m_actions[5];
    CDbgHelpModule m_dbgHelp;
    // The dump file's path before the name decorations.
    CStringW m_strDumpPath;
    CStringW m_strVersion;
    BOOL m_bAppendDateTime;
    BOOL m_bAppendVersion;
    DWORD m_dwDumpType;
    BOOL m_bCallbackEnabled;
    CStringW m_strCallbackPath;
    mutable CCriticalSection m_lock;

private:
    // The hooks hold the lock and the handler's settings for a whole crash.
    friend class CCrashNewHandler;
    friend class CCrashUnhandledExceptionFilter;
    friend class CCrashPureCallHandler;
    friend class CCrashInvalidParameterHandler;

    CCrashHandler(const CCrashHandler&) = delete;
    CCrashHandler& operator=(const CCrashHandler&) = delete;

    CActions* Actions(int type);
    const CActions* Actions(int type) const;
    // A hook's handling of one crash: steps run under the lock with the
    // thread marked as handling, unless the handler was disabled before the
    // lock came (false then).
    template <class Steps> bool HandleInHook(EXCEPTION_POINTERS* pointers, const Steps& steps);
};

} // namespace dvLib
