// A UTF-16 text log that cycles by itself: the file name carries the date
// (daily, weekday or day-of-month files) and, under a size limit, a rolling
// index that wraps to 1 and overwrites the oldest file. A daily file reopened
// for its date (the clock stepped back) is appended to. Formatted lines are
// cleaned before they are written: blanks and line breaks (space, tab, bell,
// backspace, form feed, vertical tab, CR, LF) are trimmed from both ends,
// inside each CR LF pair and each of the others but the space becomes one
// space, and the text ends at a NUL that its format put into it; other
// characters are written as they are. One object may be shared by threads:
// every public operation holds the object's lock for its whole run.
#pragma once
#include "dvFile.h"
#include "dvSync.h"
#include <atl.h>
#include <stdarg.h>

namespace dvLib {

class CAutoCycleLogFile {
    DV_DECLARE_ALLOCATORS();

public:
    // The cycle kinds; any other nonzero kind puts no date in the name.
    enum : DWORD { CycleDaily = 2, CycleWeekday = 3, CycleDayOfMonth = 4 };

    // The local time every log file reads: names, cycling and the time of
    // structured entries.
    typedef void (*PFN_LOCAL_TIME)(SYSTEMTIME* time);

    BOOL Close();
    // Empties the current file; it keeps its byte-order mark.
    BOOL Truncate();
    BOOL IsOpen();
    // The Win32 code of the last failure (0 until one happens).
    DWORD GetLastError();
    // The size of the open file in bytes, 0 while none is open.
    ULONGLONG GetSize();
    void SetFlushAfterWrite(BOOL flush);
    BOOL GetFlushAfterWrite();
    // 0: no size limit and no index in the name.
    void SetMaxSize(ULONGLONG size);
    ULONGLONG GetMaxSize();
    void SetIndex(DWORD index);
    DWORD GetIndex();
    void SetMaxCount(DWORD count);
    DWORD GetMaxCount();
    // A copy of the full name last built; false only when out of memory.
    BOOL GetFileName(CStringW& name);

    virtual ~CAutoCycleLogFile();
    CAutoCycleLogFile();

    // Cleans a line in place (trims and blanks as said above); false keeps
    // it out of the file.
    virtual bool SanitizeLine(CStringW& line);

protected:
    BOOL BuildFileName();
    BOOL Reopen(BOOL truncate);
    BOOL CheckCycle();

public:
    // extension may be null (the name then ends in a dot).
    BOOL Open(const wchar_t* directory, const wchar_t* baseName, const wchar_t* extension, DWORD cycleKind,
              BOOL truncate);
    // Writes the text as it is; no line end is added.
    BOOL WriteLine(const wchar_t* text);
    // One cleaned line ending "\r\n".
    BOOL WriteFormattedV(const wchar_t* format, va_list args);
    BOOL WriteFormatted(const wchar_t* format, ...);
    // Each writes its value as one line and answers the log, for chaining.
    CAutoCycleLogFile& operator<<(long value);
    CAutoCycleLogFile& operator<<(double value);
    CAutoCycleLogFile& operator<<(unsigned long value);
    CAutoCycleLogFile& operator<<(wchar_t value);
    CAutoCycleLogFile& operator<<(const wchar_t* value);

    // Replaces the process-wide clock (null restores GetLocalTime) and
    // answers the one used so far. For tests: the system clock is never set.
    static PFN_LOCAL_TIME SetLocalTimeSource(PFN_LOCAL_TIME source);

protected:
    static void ReadLocalTime(SYSTEMTIME* time);
    CCriticalSection& GetLock();
    // Formats and cleans one line into out; false (with the thread's last
    // error) when there is nothing to write.
    BOOL FormatLine(CStringW& out, const wchar_t* format, va_list args);
    // Keeps the code for GetLastError and the thread; answers FALSE.
    BOOL Fail(DWORD error);

private:
    CAutoCycleLogFile(const CAutoCycleLogFile&) = delete;
    CAutoCycleLogFile& operator=(const CAutoCycleLogFile&) = delete;

    BOOL FailFromFile();
    BOOL OpenCurrent(BOOL truncate);
    BOOL WriteBytes(const void* data, DWORD count);

    CFile m_file;
    SYSTEMTIME m_stOpened;
    CStringW m_strDirectory;
    CStringW m_strBaseName;
    CStringW m_strFileName;
    CStringW m_strExtension;
    DWORD m_dwCycleKind;
    ULONGLONG m_nMaxSize;
    DWORD m_dwMaxCount;
    DWORD m_dwIndex;
    BOOL m_bFlushAfterWrite;
    CCriticalSection m_lock;
    // Kept here: with FILE_SHARE_READ nobody else writes, so it is what the
    // system would answer, without asking it at every line.
    ULONGLONG m_nSize;
    DWORD m_dwLastError;
    // A failed reopening is tried again at the next write, with its flag.
    BOOL m_bReopenPending;
    BOOL m_bReopenTruncate;
};

} // namespace dvLib
