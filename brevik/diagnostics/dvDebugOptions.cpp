/*
 * Moves crash-handling and debug-output settings between registry values and two plain records,
 * and pushes the output settings into a log. Tables pair each value name with a record field, so
 * loading and saving walk the same descriptions. Loading first resets the records to defaults and
 * then overwrites whatever reads, so a missing key or value is no failure. The overloads without a
 * base derive one from the isolation root and hand it to the overloads that take one. The log
 * class at the end does the load and apply by itself, once and under its lock, when it is
 * initialized.
 */
#include "dvDebugOptions.h"
#include "dvCatch.h"
#include "dvIsolation.h"
#include "dvOSInfo.h"
#include "dvRegistry.h"
#include "dvStringConvert.h"
#include "dvTraceProvider.h"

// {6c2f0d84-93b1-4e57-a0c6-1d8e4b27f935}
DV_TRACE_UNIT(0x6c2f0d84, 0x93b1, 0x4e57, 0xa0, 0xc6, 0x1d, 0x8e, 0x4b, 0x27, 0xf9, 0x35);
DV_SOURCE_UNIT("dvDebugOptions");

namespace dvLib {

namespace {

enum : USHORT {
    // The identifiers count up from here, so the last one below is 20. One inserted in the middle
    // would shift those after it; a new one belongs at the end.
    MsgNoRegistryRoot = 10,
    MsgNoBaseKey,
    MsgKeyNotOpened,
    MsgValueNotWritten,
    MsgModuleNotDWORD,
    MsgModulesNotEnumerated,
    MsgNullLog,
    MsgDirectoryRefused,
    MsgLogNameUnknown,
    MsgOptionsNotApplied,
    MsgModuleNameTooLong,
};

// Begins with its own separator because it is appended directly to the isolation root.
const wchar_t kDebugKey[] = L"\\Druvan\\Debug";
// Relative: it is opened through the handle of the DebugOutput key, not from HKEY_LOCAL_MACHINE,
// and so has no leading backslash.
const wchar_t kModulesKey[] = L"Modules";
// A Modules name longer than this, less its terminator, names no module: it
// is passed over.
const DWORD kModuleNameChars = 260;

// The library's configuration keys lie in the 32-bit view of a 64-bit system.
REGSAM ConfigurationView() { return COSInfo::Is64BitWindows() ? KEY_WOW64_32KEY : 0; }

// One registry value of a record: a number (REG_DWORD) or a text (REG_SZ).
template <class Record> struct CValue {
    // Also the suffix of the field's name, as the macros below build both from one word.
    const wchar_t* name;
    // Exactly one of the two member pointers is set in a table entry. Reading and writing test
    // this one, and a null here means that the text pointer is used.
    DWORD Record::*number;
    CStringW Record::*text;
};

typedef CValue<CCrashHandlerOptions> CrashValue;
typedef CValue<CDebugOutputOptions> OutputValue;

// DumpOnNew, for example, yields the value name L"DumpOnNew" and the field m_dwDumpOnNew. Renaming
// a field therefore renames its registry value too, and settings already stored under the old name
// are no longer found.
#define DV_NUMBER(Record, Name) {L## #Name, &Record::m_dw##Name, nullptr}
#define DV_TEXT(Record, Name) {L## #Name, nullptr, &Record::m_str##Name}

// Serves both reading and writing, in this order. An option added here also needs a line in
// ResetToDefaults, or a load that does not find its value leaves the field as it was before.
const CrashValue kCrashValues[] = {
    DV_NUMBER(CCrashHandlerOptions, DumpOnNew),
    DV_NUMBER(CCrashHandlerOptions, TerminateOnNew),
    DV_NUMBER(CCrashHandlerOptions, ThrowOnNew),
    DV_NUMBER(CCrashHandlerOptions, DumpOnException),
    DV_NUMBER(CCrashHandlerOptions, TerminateOnException),
    DV_NUMBER(CCrashHandlerOptions, DumpOnPurecall),
    DV_NUMBER(CCrashHandlerOptions, TerminateOnPurecall),
    DV_NUMBER(CCrashHandlerOptions, DumpOnSecurity),
    DV_NUMBER(CCrashHandlerOptions, TerminateOnSecurity),
    DV_NUMBER(CCrashHandlerOptions, DumpOnInvalidParameter),
    DV_NUMBER(CCrashHandlerOptions, TerminateOnInvalidParameter),
    DV_TEXT(CCrashHandlerOptions, Directory),
    DV_NUMBER(CCrashHandlerOptions, DumpType),
    DV_NUMBER(CCrashHandlerOptions, AppendDateTimeToFile),
    DV_NUMBER(CCrashHandlerOptions, AppendVersionToFile),
    DV_NUMBER(CCrashHandlerOptions, CallbackEnabled),
    DV_TEXT(CCrashHandlerOptions, CallbackPath),
};

// Read in this order.
const OutputValue kOutputValues[] = {
    DV_NUMBER(CDebugOutputOptions, DebugType),
    DV_TEXT(CDebugOutputOptions, Directory),
    DV_NUMBER(CDebugOutputOptions, OutputToDebugger),
    DV_NUMBER(CDebugOutputOptions, OutputToFile),
    DV_NUMBER(CDebugOutputOptions, AppendProcessIdToFile),
    DV_NUMBER(CDebugOutputOptions, PrependThreadId),
    DV_NUMBER(CDebugOutputOptions, PrependProcessId),
    DV_NUMBER(CDebugOutputOptions, PrependDateTime),
    DV_NUMBER(CDebugOutputOptions, PrependModuleName),
    DV_NUMBER(CDebugOutputOptions, AppendNewLine),
    DV_NUMBER(CDebugOutputOptions, PrependType),
    DV_NUMBER(CDebugOutputOptions, ExclusiveModules),
};

// Written with AppendNewLine last: a write that fails part way
// leaves the same values unwritten as it always has.
const OutputValue kOutputValuesWritten[] = {
    kOutputValues[0], kOutputValues[1], kOutputValues[2],  kOutputValues[3],  kOutputValues[4], kOutputValues[5],
    kOutputValues[6], kOutputValues[7], kOutputValues[8], kOutputValues[10], kOutputValues[11], kOutputValues[9],
};

#undef DV_NUMBER
#undef DV_TEXT

// Numbers go through a local, so that a value of another type (a REG_SZ
// "3", a REG_BINARY of four bytes) keeps the default instead of becoming a
// setting; texts are left alone when they do not read.
template <class Record, size_t N> void ReadValues(CRegistry& key, Record& record, const CValue<Record> (&values)[N]) {
    for (const CValue<Record>& v : values) {
        if (v.number) {
            // A value that is absent or does not read is no error here: the field keeps what
            // ResetToDefaults put there, and the caller is not told.
            unsigned int number = 0;
            if (key.QueryUIntValue(v.name, &number)) record.*v.number = number;
        } else {
            key.QueryCStringValue(v.name, record.*v.text);
        }
    }
}

template <class Record, size_t N>
BOOL WriteValues(CRegistry& key, const Record& record, const CValue<Record> (&values)[N]) {
    // Stops at the first value that fails. Those before it stay written, as nothing is rolled
    // back, and those after it keep their old registry contents.
    for (const CValue<Record>& v : values) {
        BOOL written = v.number ? key.SetUIntValue(v.name, record.*v.number)
                                : key.SetCStringValue(v.name, record.*v.text);
        if (!written) {
            DV_TRACE_ERROR(MsgValueNotWritten, v.name, key.GetLastError());
            return FALSE;
        }
    }
    return TRUE;
}

// Runs an operation on "<isolation root>\Druvan\Debug"; FALSE, with
// nothing run, when the process is not isolated.
template <class Operation> BOOL WithDefaultBase(Operation operation) {
    // A null and an empty root both count as not isolated. Going on with an empty one would put
    // the keys directly below HKEY_LOCAL_MACHINE.
    const wchar_t* root = CIsolation::GetRegistryRoot();
    if (!root || !*root) {
        DV_TRACE_WARNING(MsgNoRegistryRoot);
        return FALSE;
    }
    // Declared outside the try block because the catch macro fills it and the return statement
    // asks it afterwards.
    CExceptionInfo info;
    BOOL result = FALSE;
    try {
        CStringW base;
        // With the root "SOFTWARE\Box" the base becomes "SOFTWARE\Box\Druvan\Debug". The operation
        // is not run when the text could not be built.
        result = FormatString(base, L"%s%s", root, kDebugKey) && operation(base.GetString());
    }
    DV_CATCH_ALLOC_ATL(info)
    return result && !info.HasException();
}

} // namespace

// ---------------------------------------------------------------- the records

DV_IMPLEMENT_ALLOCATORS(CDebugOutputOptions)

CDebugOutputOptions::CDebugOutputOptions()
    : m_dwDebugType(0), m_dwOutputToDebugger(0), m_dwOutputToFile(0), m_dwAppendProcessIdToFile(0),
      m_dwPrependThreadId(0), m_dwPrependProcessId(0), m_dwPrependDateTime(0), m_dwPrependModuleName(0),
      m_dwAppendNewLine(0), m_dwPrependType(0), m_dwExclusiveModules(0) {}

CDebugOutputOptions::~CDebugOutputOptions() {}

DV_IMPLEMENT_ALLOCATORS(CCrashHandlerOptions)

CCrashHandlerOptions::CCrashHandlerOptions()
    : m_dwDumpOnNew(0), m_dwTerminateOnNew(0), m_dwThrowOnNew(0), m_dwDumpOnException(0), m_dwTerminateOnException(0),
      m_dwDumpOnPurecall(0), m_dwTerminateOnPurecall(0), m_dwDumpOnSecurity(0), m_dwTerminateOnSecurity(0),
      m_dwDumpOnInvalidParameter(0), m_dwTerminateOnInvalidParameter(0), m_dwDumpType(0), m_dwAppendDateTimeToFile(0),
      m_dwAppendVersionToFile(0), m_dwCallbackEnabled(0) {}

CCrashHandlerOptions::~CCrashHandlerOptions() {}

DV_IMPLEMENT_ALLOCATORS(CDebugOptions)

CDebugOptions::CDebugOptions() { ResetToDefaults(); }

CDebugOptions::~CDebugOptions() {}

// The records' own constructors set each number to 0; the working defaults, several of which are
// 1, come from here. Loading relies on this covering every field, so that nothing from an earlier
// load survives.
void CDebugOptions::ResetToDefaults() {
    CCrashHandlerOptions& c = m_crashHandler;
    c.m_dwDumpOnNew = 0;
    c.m_dwTerminateOnNew = 0;
    // The one reaction to a failure that is on by default: dumping and terminating are off for
    // each kind.
    c.m_dwThrowOnNew = 1;
    c.m_dwDumpOnException = 0;
    c.m_dwTerminateOnException = 0;
    c.m_dwDumpOnPurecall = 0;
    c.m_dwTerminateOnPurecall = 0;
    c.m_dwDumpOnSecurity = 0;
    c.m_dwTerminateOnSecurity = 0;
    c.m_dwDumpOnInvalidParameter = 0;
    c.m_dwTerminateOnInvalidParameter = 0;
    c.m_strDirectory.Empty();
    c.m_dwDumpType = 0x22;
    c.m_dwAppendDateTimeToFile = 1;
    c.m_dwAppendVersionToFile = 1;
    c.m_dwCallbackEnabled = 0;
    c.m_strCallbackPath.Empty();

    CDebugOutputOptions& o = m_output;
    o.m_dwDebugType = 0;
    o.m_strDirectory.Empty();
    o.m_dwOutputToDebugger = 1;
    o.m_dwOutputToFile = 0;
    o.m_dwAppendProcessIdToFile = 1;
    o.m_dwPrependThreadId = 1;
    o.m_dwPrependProcessId = 1;
    o.m_dwPrependDateTime = 1;
    o.m_dwPrependModuleName = 1;
    o.m_dwAppendNewLine = 1;
    o.m_dwPrependType = 1;
    o.m_dwExclusiveModules = 0;
    // Emptied here as well, so that a load that finds no DebugOutput key leaves no module names
    // from before.
    o.m_modules.clear();
}

// Gives both paths or FALSE. The base "A\B" yields "A\B\CrashHandler" and "A\B\DebugOutput". On
// FALSE the first path may already be filled in, so neither is to be used.
BOOL CDebugOptions::BuildKeyPaths(const wchar_t* base, CStringW& crashKey, CStringW& outputKey) {
    // Without a base the keys would land on a path of its own: "(null)\..."
    // or directly below HKEY_LOCAL_MACHINE.
    if (!base || !*base) {
        // Traced before the error code is set, so that nothing the tracing does can overwrite what
        // the caller reads with GetLastError.
        DV_TRACE_ERROR(MsgNoBaseKey);
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return FormatString(crashKey, L"%s\\%s", base, L"CrashHandler") &&
           FormatString(outputKey, L"%s\\%s", base, L"DebugOutput");
}

// ---------------------------------------------------------------- load and save

BOOL CDebugOptions::Load() {
    // Without an isolation root the other overload is not reached, and the options stay as they
    // were, not even reset.
    return WithDefaultBase([this](const wchar_t* base) { return Load(base); });
}

BOOL CDebugOptions::Load(const wchar_t* base) {
    CExceptionInfo info;
    BOOL result = FALSE;
    try {
        CStringW crashKey, outputKey;
        // Comes before the reset: an unusable base leaves the present options untouched.
        if (!BuildKeyPaths(base, crashKey, outputKey)) return FALSE;
        ResetToDefaults();
        const REGSAM read = KEY_READ | ConfigurationView();

        CRegistry crash;
        // The two keys are independent. When this one does not open, the crash options stay at
        // their defaults and the output options are still read.
        if (crash.Open(HKEY_LOCAL_MACHINE, crashKey, read, FALSE)) ReadValues(crash, m_crashHandler, kCrashValues);

        // From here on only a failed enumeration or an exception turns the result to FALSE; keys
        // that do not open leave it TRUE.
        result = TRUE;
        CRegistry output;
        if (output.Open(HKEY_LOCAL_MACHINE, outputKey, read, FALSE)) {
            ReadValues(output, m_output, kOutputValues);
            CRegistry modules;
            if (modules.Open(output.GetHandle(), kModulesKey, KEY_READ, FALSE)) {
                // Already empty after the reset above; the list holds only what this key supplies.
                m_output.m_modules.clear();
                for (DWORD index = 0;; ++index) {
                    wchar_t name[kModuleNameChars];
                    // Set again in each round, because the enumeration replaces it with the length
                    // of the name it returned. Left alone, a short name would make the buffer look
                    // too small for the next one.
                    DWORD chars = kModuleNameChars;
                    const LONG enumerated = modules.EnumValue(index, name, &chars, nullptr, nullptr, nullptr, nullptr);
                    // The normal end of the list, the one way out of the loop that is no error.
                    if (enumerated == ERROR_NO_MORE_ITEMS) break;
                    if (enumerated == ERROR_MORE_DATA) {
                        // The order of the names is the registry's: one
                        // that can't be read must not decide which others are.
                        DV_TRACE_WARNING(MsgModuleNameTooLong, index);
                        continue;
                    }
                    if (enumerated != ERROR_SUCCESS) {
                        DV_TRACE_ERROR(MsgModulesNotEnumerated, index, enumerated);
                        // Names collected so far stay in the map, but the caller learns that the
                        // list is incomplete.
                        result = FALSE;
                        break;
                    }
                    unsigned int value = 0;
                    // The enumeration asked for names only, so the number is fetched by name in a
                    // second step. An entry of another type is skipped and the rest still count.
                    if (!modules.QueryUIntValue(name, &value)) {
                        DV_TRACE_WARNING(MsgModuleNotDWORD, static_cast<const wchar_t*>(name), modules.GetLastError());
                        continue;
                    }
                    m_output.m_modules[CStringW(name)] = value;
                }
            }
        }
    }
    DV_CATCH_ALLOC_ATL(info)
    return result && !info.HasException();
}

BOOL CDebugOptions::Save() {
    return WithDefaultBase([this](const wchar_t* base) { return Save(base); });
}

// Writes the crash options, then the output options, then the module list, and returns at the
// first failure. What was written by then stays, so after FALSE the registry may hold a mix of old
// and new settings.
BOOL CDebugOptions::Save(const wchar_t* base) {
    CExceptionInfo info;
    BOOL result = FALSE;
    try {
        CStringW crashKey, outputKey;
        if (!BuildKeyPaths(base, crashKey, outputKey)) return FALSE;
        const REGSAM write = KEY_WRITE | ConfigurationView();

        CRegistry crash;
        if (!crash.Open(HKEY_LOCAL_MACHINE, crashKey, write, TRUE)) {
            DV_TRACE_ERROR(MsgKeyNotOpened, crashKey.GetString(), crash.GetLastError());
            return FALSE;
        }
        if (!WriteValues(crash, m_crashHandler, kCrashValues)) return FALSE;

        CRegistry output;
        if (!output.Open(HKEY_LOCAL_MACHINE, outputKey, write, TRUE)) {
            DV_TRACE_ERROR(MsgKeyNotOpened, outputKey.GetString(), output.GetLastError());
            return FALSE;
        }
        // Uses the table for writing, whose order differs from the one for reading.
        if (!WriteValues(output, m_output, kOutputValuesWritten)) return FALSE;

        // Made afresh, so that names gone from the map are gone from the key.
        output.DeleteKeyTree(kModulesKey);
        CRegistry modules;
        if (!modules.Open(output.GetHandle(), kModulesKey, KEY_WRITE, TRUE)) {
            DV_TRACE_ERROR(MsgKeyNotOpened, kModulesKey, modules.GetLastError());
            return FALSE;
        }
        // The number is stored as it is, zeros included: a listed name with 0 switches a log off,
        // which is not the same as a name left out.
        for (const auto& entry : m_output.m_modules) {
            if (!modules.SetUIntValue(entry.first, entry.second)) {
                DV_TRACE_ERROR(MsgValueNotWritten, entry.first.GetString(), modules.GetLastError());
                return FALSE;
            }
        }
        result = TRUE;
    }
    DV_CATCH_ALLOC_ATL(info)
    return result && !info.HasException();
}

// ---------------------------------------------------------------- applying

BOOL CDebugOptions::ApplyToDebugLog(CDebugLog* log) const {
    if (!log) {
        DV_TRACE_ERROR(MsgNullLog);
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const CDebugOutputOptions& o = m_output;
    // Set for the log as a whole first; the module list further down may replace it.
    log->SetLevel(o.m_dwDebugType);
    log->SetOutputToDebugger(o.m_dwOutputToDebugger);
    log->SetOutputToFile(o.m_dwOutputToFile);
    log->SetAppendProcessId(o.m_dwAppendProcessIdToFile);
    log->SetShowThreadId(o.m_dwPrependThreadId);
    log->SetShowProcessId(o.m_dwPrependProcessId);
    log->SetShowTimeStamp(o.m_dwPrependDateTime);
    log->SetShowName(o.m_dwPrependModuleName);
    log->SetShowType(o.m_dwPrependType);
    log->SetAppendNewLine(o.m_dwAppendNewLine);

    BOOL result = TRUE;
    // An empty directory means no preference and leaves the log's own. A refused one is reported
    // in the result, but the module list is still applied.
    if (!o.m_strDirectory.IsEmpty() && !log->SetDirectory(o.m_strDirectory)) {
        DV_TRACE_ERROR(MsgDirectoryRefused, o.m_strDirectory.GetString());
        result = FALSE;
    }
    // Also passes over the exclusive setting, so with an empty list that setting silences nothing.
    if (o.m_modules.empty()) return result;

    // An exclusive list silences every log it does not switch on.
    if (o.m_dwExclusiveModules) log->SetLevel(0);
    CStringW name;
    // Without a name no entry can be matched. If the list is exclusive, the log stays at level 0
    // in that case.
    if (!log->GetName(name)) {
        DV_TRACE_ERROR(MsgLogNameUnknown);
        return FALSE;
    }
    for (const auto& entry : o.m_modules) {
        // Names match without regard to case, and the first match decides.
        if (_wcsicmp(entry.first, name) != 0) continue;
        // The entry is a switch, not a level: with a debug type of 3, an entry of 1 or 7 gives
        // level 3, and an entry of 0 gives level 0. A log not listed keeps the 3, or gets 0 when
        // the list is exclusive.
        log->SetLevel(entry.second ? o.m_dwDebugType : 0);
        break;
    }
    return result;
}

// ---------------------------------------------------------------- the self-configuring log

DV_IMPLEMENT_ALLOCATORS(CDebugOptionsLog)

CDebugOptionsLog::CDebugOptionsLog(const wchar_t* name) : CDebugLog(name), m_bInitializing(FALSE) {}

CDebugOptionsLog::~CDebugOptionsLog() {}

BOOL CDebugOptionsLog::Initialize() {
    // The quick way out, without the lock. It is tested again under the lock, since another thread
    // may have done the work while this one waited.
    if (m_bInitialized) return TRUE;
    if (!Lock()) return FALSE;
    // The setters that applying the options calls come back here.
    if (m_bInitializing || m_bInitialized) {
        Unlock();
        return TRUE;
    }
    // Set before the options are applied. Without it each setter would start another load from
    // inside the first.
    m_bInitializing = TRUE;
    BOOL applied = FALSE;
    CExceptionInfo info;
    try {
        CDebugOptions options;
        // A load that fails applies nothing, so the log never takes up a half-read set of options.
        applied = options.Load() && options.ApplyToDebugLog(this);
    }
    DV_CATCH_ALLOC_ATL(info)
    if (!applied) DV_TRACE_WARNING(MsgOptionsNotApplied);
    // The default names come after the options, so that an unnamed log was
    // looked up under the empty name; but they come in every case: a log
    // whose options could not be read still writes to
    // "<executable folder>\<executable name>.log", never to "\.log".
    const BOOL named = InitDefaultNames();
    m_bInitializing = FALSE;
    // Tried once, whatever came of it.
    m_bInitialized = TRUE;
    Unlock();
    // Only the call that did the work reports how it went; later calls find the flag set and
    // return TRUE.
    return applied && !info.HasException() && named;
}

// The way to have the registry read again. The flag is cleared and the work redone under one hold
// of the lock, which Initialize takes a second time, so the lock must allow nesting in the same
// thread.
BOOL CDebugOptionsLog::Reinitialize() {
    if (!Lock()) return FALSE;
    m_bInitialized = FALSE;
    BOOL result = Initialize();
    Unlock();
    return result;
}

BOOL CDebugOptionsLog::ApplyOptions(const CDebugOptions& options) {
    if (!Lock()) return FALSE;
    // Calls the base class by name, so that this step does not load options from the registry: the
    // caller's are the ones wanted.
    BOOL initialized = CDebugLog::Initialize();
    // Runs even when the line above failed; the result is TRUE only when both succeeded.
    BOOL applied = options.ApplyToDebugLog(this);
    Unlock();
    return initialized && applied;
}

} // namespace dvLib
