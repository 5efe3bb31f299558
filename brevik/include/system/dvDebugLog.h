// A level-filtered debug log. Each entry gets a prefix (time stamp, log name,
// process id, thread id, type word) and goes to the debugger and/or to the
// UTF-16 file "<directory>\<name>[-0x<pid>].log". A log may be redirected to
// another, so that a component's entries land in its host's log. Name and
// directory default to the executable's base name and folder, filled in once
// by the virtual Initialize, which every setter and getter runs first.
//
// The file is held by one log at a time (shared for reading only): a log
// that finds its file held by another writer, a second log of the same name
// or a second copy of the program, writes to the name with its process id
// instead. An existing file that does not end on a line of its own (a
// writer died or failed mid-entry) gets CR LF before the first entry.
//
// Derived logs may replace Initialize: it is entered again from the setters
// it calls while it holds the log's lock, which is recursive for that reason.
#pragma once
#include "dvFile.h"
#include "dvSync.h"
#include <atl.h>
#include <stdarg.h>

namespace dvLib {

class CDebugLog {
    DV_DECLARE_ALLOCATORS();

public:
    // Entry types; the level is the lowest type written, 0 writes nothing.
    enum : DWORD { TypeInformation = 1, TypeWarning = 2, TypeError = 3 };

    void SetLevel(DWORD level);
    DWORD GetLevel();
    void SetAppendNewLine(BOOL on);
    BOOL GetAppendNewLine();
    void SetShowThreadId(BOOL on);
    BOOL GetShowThreadId();
    void SetShowProcessId(BOOL on);
    BOOL GetShowProcessId();
    void SetShowTimeStamp(BOOL on);
    BOOL GetShowTimeStamp();
    void SetShowName(BOOL on);
    BOOL GetShowName();
    void SetOutputToDebugger(BOOL on);
    BOOL GetOutputToDebugger();
    void SetOutputToFile(BOOL on);
    BOOL GetOutputToFile();
    BOOL GetAppendProcessId();
    // The target is not owned; null ends the redirect.
    void SetRedirect(CDebugLog* target);
    CDebugLog* GetRedirect();
    // Whether an entry of this type would be written by the log that ends
    // this log's redirect chain.
    BOOL IsEnabled(DWORD type);
    void SetShowType(BOOL on);
    BOOL GetShowType();
    // Makes the lock if it is not there yet.
    BOOL CreateLock();
    // TRUE when the lock is held.
    BOOL Lock();
    void Unlock();
    // Copies; false only when out of memory.
    BOOL GetName(CStringW& name);
    BOOL GetDirectory(CStringW& directory);

    virtual ~CDebugLog();
    CDebugLog();
    // A name that cannot be stored leaves the name empty.
    explicit CDebugLog(const wchar_t* name);

    void OutputV(DWORD type, const wchar_t* format, va_list args);
    void Information(const wchar_t* format, ...);
    void InformationV(const wchar_t* format, va_list args);
    void Warning(const wchar_t* format, ...);
    void WarningV(const wchar_t* format, va_list args);
    void Error(const wchar_t* format, ...);
    void ErrorV(const wchar_t* format, va_list args);
    // Closes an open file and opens the current name's; TRUE when open.
    BOOL OpenFile();
    // Opens the file again under the current settings when it is open.
    BOOL ReopenFile();

protected:
    // Fills an empty name with the executable's base name and an empty
    // directory with its folder.
    BOOL InitDefaultNames();

public:
    void OutputFormatted(DWORD type, const wchar_t* format, ...);
    // Writes a finished entry to the debugger and the file.
    virtual void Output(const wchar_t* text);
    // Runs InitDefaultNames once under the lock and marks the log initialized.
    virtual BOOL Initialize();
    // FALSE when the value is the current one; else the result of ReopenFile.
    BOOL SetAppendProcessId(BOOL on);
    // Null is refused; a changed value reopens an open file.
    BOOL SetName(const wchar_t* name);
    BOOL SetDirectory(const wchar_t* directory);

protected:
    // Set by Initialize; a derived log clears it to initialize again.
    BOOL m_bInitialized;

private:
    CDebugLog(const CDebugLog&) = delete;
    CDebugLog& operator=(const CDebugLog&) = delete;

    BOOL BuildProcessFileName(CStringW& path);
    // Opens path into m_file; FALSE with the system's error as the last error.
    BOOL OpenFileAt(const CStringW& path);

    CDebugLog* ResolveChain();
    BOOL IsLevelEnabled(DWORD type) const;
    // Builds and outputs an entry on this log's flags: the log that ends a
    // chain, once it is known to take the type.
    void WriteEntry(DWORD type, const wchar_t* format, va_list args);
    void WriteTyped(DWORD type, const wchar_t* format, va_list args);
    // A failed copy keeps the old text.
    BOOL SetText(CStringW& field, const wchar_t* text);
    BOOL ChangeText(CStringW& field, const wchar_t* text);
    BOOL CopyText(const CStringW& field, CStringW& out);

    DWORD m_dwLevel;
    CStringW m_strName;
    CStringW m_strDirectory;
    BOOL m_bOutputToDebugger;
    BOOL m_bOutputToFile;
    BOOL m_bAppendProcessId;
    BOOL m_bShowThreadId;
    BOOL m_bShowProcessId;
    BOOL m_bShowTimeStamp;
    BOOL m_bShowName;
    BOOL m_bAppendNewLine;
    BOOL m_bShowType;
    CFile m_file;
    CCriticalSection m_lock;
    CDebugLog* volatile m_pRedirect;
};

// Redirects a log to a target for the lifetime of this object.
class CDebugLogRedirect {
    DV_DECLARE_ALLOCATORS();

public:
    CDebugLogRedirect(CDebugLog* log, CDebugLog* target);
    virtual ~CDebugLogRedirect();

private:
    CDebugLogRedirect(const CDebugLogRedirect&) = delete;
    CDebugLogRedirect& operator=(const CDebugLogRedirect&) = delete;

    CDebugLog* m_pLog;
    CDebugLog* m_pTarget;
};

} // namespace dvLib
