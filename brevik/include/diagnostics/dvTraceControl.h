// The controller of one ETW trace session: a host describes the session (its
// name, kind and GUID), the providers to enable in it and, for a file session,
// its log file, then starts, queries, flushes and stops it through the
// system's ETW controller functions. A persistent session is also written to
// the system's boot-time logger configuration when it starts, so that Windows
// starts it again at boot, and taken out of it when it stops.
#pragma once
#include "dvBase.h"
#include <atl.h>
#include <evntrace.h>
#include <vector>

namespace dvLib {

// One provider to enable in a session: its control GUID, the enable flags
// and the level (1 critical to 5 verbose).
struct CTraceProvider {
    GUID m_guid;
    DWORD m_dwEnableFlags;
    DWORD m_dwLevel;
};

typedef std::vector<CTraceProvider> CTraceProviderList;

class CTraceControl {
    DV_DECLARE_ALLOCATORS();

public:
    // Session kinds.
    enum : int {
        SessionControl = 0,  // addresses a running session by name only
        SessionBuffered = 1, // in memory
        SessionPrivate = 2,  // in-process logger; needs a session GUID
        SessionFile = 3,     // writes the log file
    };
    // Log-file kinds of a file session.
    enum : int {
        LogFileNone = 0,
        LogFileCircular = 1,    // needs a maximum size; never appends
        LogFilePreallocate = 2,
        LogFileSequential = 3,
        LogFileNewFile = 4,     // needs a maximum size; never appends; numbered files
    };

    CTraceControl();
    ~CTraceControl();
    CTraceControl& operator=(const CTraceControl& other);

    // The setters answer false, and change nothing, when they refuse their
    // arguments or run out of memory.
    // An empty or null name is refused, and a private session without a GUID
    // (guid null or GUID_NULL).
    bool SetSession(int kind, const wchar_t* name, const GUID* guid);
    // An empty or null log path is refused, and a circular or new-file log
    // without a maximum size. A null boot log path is stored empty.
    bool SetLogFile(int kind, const wchar_t* logPath, const wchar_t* bootLogPath, DWORD maximumSize);
    // A null or GUID_NULL provider is refused, and a level outside 1..5.
    bool AddProvider(const GUID* guid, DWORD enableFlags, DWORD level);
    // AddProvider for each record in order; true when the list grew.
    bool AddProviders(const CTraceProviderList& providers);
    // Removes the first record of that GUID; false when there is none.
    bool RemoveProvider(const GUID& guid);

    void SetPersistent(bool persistent);
    bool IsPersistent() const;
    // Kilobytes; 0 leaves the system's default.
    void SetBufferSize(DWORD kilobytes);
    DWORD GetBufferSize() const;
    void SetAppend(bool append);
    bool GetAppend() const;

    int GetSessionKind() const;
    const wchar_t* GetSessionName() const;
    const GUID& GetSessionGuid() const;
    int GetLogFileKind() const;
    const wchar_t* GetLogPath() const;
    const wchar_t* GetBootLogPath() const;
    DWORD GetMaximumFileSize() const;
    const CTraceProviderList& GetProviders() const;

    // Copies every field; on E_OUTOFMEMORY this object is left as it was.
    HRESULT CopyFrom(const CTraceControl& other);

    // Without providers there is nothing to trace: Start and Flush answer
    // S_OK without touching the system, and Query false.
    HRESULT Start();
    // A session that is not running counts as stopped.
    HRESULT Stop();
    bool Query();
    HRESULT Flush(const wchar_t* logPath);
    HRESULT Flush();

private:
    CTraceControl(const CTraceControl&) = delete;

    // Writes (write true) or removes the boot-time configuration of a
    // persistent session; properties is the block the session runs with.
    HRESULT ConfigureBootLogger(const EVENT_TRACE_PROPERTIES* properties, bool write);
    // Gives a new-file log (and its boot-time path) the "%d" that numbers
    // its files.
    void PrepareLogFileNames();

    int m_nSessionKind;
    CStringW m_strSessionName;
    GUID m_sessionGuid;
    CTraceProviderList m_providers;
    bool m_bPersistent;
    DWORD m_dwBufferSize;
    int m_nLogFileKind;
    CStringW m_strLogPath;
    DWORD m_dwMaximumFileSize;
    CStringW m_strBootLogPath;
    bool m_bAppend;
};

} // namespace dvLib
