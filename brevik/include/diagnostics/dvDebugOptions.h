// A host's diagnostic settings as the machine keeps them in the registry:
// how the crash handler dumps and ends the process, and how debug logs
// filter and dress their entries. They live under HKEY_LOCAL_MACHINE, in the
// 32-bit view on 64-bit Windows, below a base key (by default the isolation
// root followed by "\Druvan\Debug"):
//   <base>\CrashHandler          the crash handler's values
//   <base>\DebugOutput           the debug logs' values
//   <base>\DebugOutput\Modules   one REG_DWORD per log name: 0 silences that
//                                log, non-zero lets it write at DebugType
// A value that is missing or of another type than its table says leaves its
// default. A CDebugOptions is used by one thread at a time: it takes no lock.
//
// CDebugOptionsLog is a debug log that reads these settings the first time
// it is used, and again only when asked to.
#pragma once
#include "dvBase.h"
#include "dvDebugLog.h"
#include <atl.h>
#include <map>

namespace dvLib {

class CCrashHandler;

// The values of the key DebugOutput.
class CDebugOutputOptions {
    DV_DECLARE_ALLOCATORS();

public:
    // Log names are ordered by their exact characters; a log finds its entry
    // regardless of letter case (see CDebugOptions::ApplyToDebugLog).
    struct CNameLess {
        bool operator()(const CStringW& a, const CStringW& b) const { return wcscmp(a, b) < 0; }
    };
    typedef std::map<CStringW, DWORD, CNameLess> ModuleMap;

    // Every value 0, every text and the map empty.
    CDebugOutputOptions();
    ~CDebugOutputOptions();

    // The lowest entry type written: 0 nothing, 1 information, 2 warning,
    // 3 error.
    DWORD m_dwDebugType;
    // The log file's folder; empty leaves the log's own.
    CStringW m_strDirectory;
    DWORD m_dwOutputToDebugger;
    DWORD m_dwOutputToFile;
    DWORD m_dwAppendProcessIdToFile;
    DWORD m_dwPrependThreadId;
    DWORD m_dwPrependProcessId;
    DWORD m_dwPrependDateTime;
    DWORD m_dwPrependModuleName;
    DWORD m_dwAppendNewLine;
    DWORD m_dwPrependType;
    // Only logs listed in m_modules write.
    DWORD m_dwExclusiveModules;
    ModuleMap m_modules;
};

// The values of the key CrashHandler.
class CCrashHandlerOptions {
    DV_DECLARE_ALLOCATORS();

public:
    // Every value 0, every text empty.
    CCrashHandlerOptions();
    ~CCrashHandlerOptions();

    DWORD m_dwDumpOnNew;
    DWORD m_dwTerminateOnNew;
    DWORD m_dwThrowOnNew;
    DWORD m_dwDumpOnException;
    DWORD m_dwTerminateOnException;
    DWORD m_dwDumpOnPurecall;
    DWORD m_dwTerminateOnPurecall;
    DWORD m_dwDumpOnSecurity;
    DWORD m_dwTerminateOnSecurity;
    DWORD m_dwDumpOnInvalidParameter;
    DWORD m_dwTerminateOnInvalidParameter;
    // The dump folder; empty lets the crash handler choose.
    CStringW m_strDirectory;
    // A MINIDUMP_TYPE.
    DWORD m_dwDumpType;
    DWORD m_dwAppendDateTimeToFile;
    DWORD m_dwAppendVersionToFile;
    DWORD m_dwCallbackEnabled;
    CStringW m_strCallbackPath;
};

class CDebugOptions {
    DV_DECLARE_ALLOCATORS();

public:
    // The defaults.
    CDebugOptions();
    virtual ~CDebugOptions();

    // CrashHandler: ThrowOnNew 1, DumpType 0x22 (full memory and unloaded
    // modules), AppendDateTimeToFile 1, AppendVersionToFile 1, every other
    // number 0. DebugOutput: OutputToDebugger, AppendProcessIdToFile, every
    // Prepend value and AppendNewLine 1, DebugType, OutputToFile and
    // ExclusiveModules 0. Texts and Modules empty.
    void ResetToDefaults();

    // Under the isolation root's "Druvan\Debug". Without an isolation root
    // both fail and nothing is read or written.
    BOOL Load();
    BOOL Save();
    // Under a base key of the caller's (below HKEY_LOCAL_MACHINE). Load
    // starts from the defaults; missing keys and values keep them. A Modules
    // name too long to be a module's is passed over (traced). FALSE when a
    // key cannot be read or written, and for a NULL or empty base, which is
    // refused before anything is touched.
    BOOL Load(const wchar_t* base);
    // Writes every value, and Modules afresh: names no longer in the map are
    // gone from the registry.
    BOOL Save(const wchar_t* base);
    // "<base>\CrashHandler" and "<base>\DebugOutput"; FALSE for a NULL or
    // empty base.
    static BOOL BuildKeyPaths(const wchar_t* base, CStringW& crashKey, CStringW& outputKey);

    // Sets the log's level, outputs and entry dress, and its directory when
    // one is set. Then the log's own level: with ExclusiveModules on and
    // Modules not empty it starts silenced, and the first Modules entry that
    // names the log (in any letter case) sets it to DebugType (non-zero
    // entry) or 0. FALSE for a NULL log or a directory the log refused.
    BOOL ApplyToDebugLog(CDebugLog* log) const;
    // Copies the crash-handler values into a handler, the dump path as
    // "<Directory>\<executable base name>.dmp" (empty without a directory:
    // the handler then chooses at Enable). FALSE for a NULL handler or a
    // path that could not be built or set.
    BOOL ApplyToCrashHandler(CCrashHandler* handler) const;

    CDebugOutputOptions m_output;
    CCrashHandlerOptions m_crashHandler;

private:
    CDebugOptions(const CDebugOptions&) = delete;
    CDebugOptions& operator=(const CDebugOptions&) = delete;
};

// A debug log that applies the machine's debug options to itself on first
// use (any setter, getter or entry), once: later registry changes count only
// after Reinitialize. The name and folder that a log was not given (the
// executable's base name and folder) are filled in after the options were
// applied, so an unnamed log is looked up in Modules under the empty name.
class CDebugOptionsLog : public CDebugLog {
    DV_DECLARE_ALLOCATORS();

public:
    explicit CDebugOptionsLog(const wchar_t* name = nullptr);
    virtual ~CDebugOptionsLog();

    // Loads and applies the options once. FALSE when they could not be
    // loaded or applied (the log then keeps its own settings) or the default
    // names could not be filled in; it is not tried again either way.
    BOOL Initialize() override;
    // Forgets the first use and initialises again.
    BOOL Reinitialize();
    // Applies the caller's options instead of the machine's; the log then
    // counts as initialised.
    BOOL ApplyOptions(const CDebugOptions& options);

private:
    // Set while Initialize applies the options: the setters it calls come
    // back into Initialize, which must then let them through.
    BOOL m_bInitializing;
};

} // namespace dvLib
