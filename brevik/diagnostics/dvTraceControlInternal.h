// What CTraceControl is made of inside the library: the ETW controller
// functions it calls, the session properties block, and the boot-time logger
// configuration that persistent sessions write to the registry.
#pragma once
#include "dvMemory.h"
#include "dvTraceControl.h"
#include <evntrace.h>

namespace dvLib {

// ------------------------------------------------------------ ETW controller

#define DV_ETW_CONTROLLER_FIELDS(X) X(StartTraceW) X(EnableTrace) X(QueryTraceW) X(FlushTraceW) X(StopTraceW)

// The controller functions of ADVAPI32, one pointer each; a function the
// system lacks stays null and only the operation that needs it fails.
struct CEtwController {
#define DV_ETW_MEMBER(name) decltype(&::name) name;
    DV_ETW_CONTROLLER_FIELDS(DV_ETW_MEMBER)
#undef DV_ETW_MEMBER
};

// The functions sessions are driven through: ADVAPI32's, bound from the
// system folder on first use, unless a stand-in table is set.
const CEtwController& GetEtwController();
// Puts a table of stand-ins in place of ADVAPI32's functions (null puts
// the system's back) and answers the table it replaces. For white-box tests,
// which need the answers the system never gives under Wine.
const CEtwController* SetEtwControllerStandIn(const CEtwController* standIn);

// ------------------------------------------------------------ properties

// The block every control call passes: EVENT_TRACE_PROPERTIES, then the
// session name and the log file name in an area of their own each.
class CTraceProperties {
public:
    enum : ULONG {
        NameChars = 1024,
        LoggerNameOffset = sizeof(EVENT_TRACE_PROPERTIES),
        LogFileNameOffset = LoggerNameOffset + NameChars * sizeof(wchar_t),
        BlockSize = LogFileNameOffset + NameChars * sizeof(wchar_t),
    };

    explicit CTraceProperties(const CTraceControl* control);

    // A fresh block for the control's session: E_INVALIDARG for a session
    // without a name, of an unknown kind, or a file session without a log
    // file; E_OUTOFMEMORY when the block cannot be had.
    HRESULT Build();
    // Puts path in the log-file-name area: E_INVALIDARG when it is empty or
    // does not fit.
    HRESULT SetLogFileName(const wchar_t* path);
    EVENT_TRACE_PROPERTIES* Get() const;

private:
    CTraceProperties(const CTraceProperties&) = delete;
    CTraceProperties& operator=(const CTraceProperties&) = delete;

    const CTraceControl* m_pControl;
    CMemory m_memory;
};

// ------------------------------------------------------------ boot-time loggers

// The configuration from which the system starts a persistent session at
// boot: one variant per Windows generation.
class CBootLoggerConfig {
public:
    virtual ~CBootLoggerConfig();
    virtual HRESULT Write(const EVENT_TRACE_PROPERTIES* properties) = 0;
    // Empties the session's key; the key itself stays.
    virtual HRESULT Remove() = 0;
};

// Before Windows Vista: the single GlobalLogger key.
class CGlobalLoggerConfig : public CBootLoggerConfig {
public:
    explicit CGlobalLoggerConfig(const CTraceControl* control);
    HRESULT Write(const EVENT_TRACE_PROPERTIES* properties) override;
    HRESULT Remove() override;

private:
    const CTraceControl* m_pControl;
};

// Windows Vista and later: a key per session under Autologger.
class CAutologgerConfig : public CBootLoggerConfig {
public:
    explicit CAutologgerConfig(const CTraceControl* control);
    HRESULT Write(const EVENT_TRACE_PROPERTIES* properties) override;
    HRESULT Remove() override;

private:
    // The session's key path, or E_INVALIDARG for a session name that would
    // leave the session's own key.
    HRESULT FormatKeyPath();
    const wchar_t* GetGuidText();

    CStringW m_strKeyPath;
    CStringW m_strGuidText;
    const CTraceControl* m_pControl;
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
bool FormatGuid(const GUID& guid, CStringW& out);

} // namespace dvLib
