#include "dvAutoCycleLogFile.h"
#include "dvLockGuard.h"
#include "dvCatch.h"
#include "dvLogText.h"
#include "dvStringConvert.h"
#include "dvTraceProvider.h"

// {6b0e3d52-8f4a-4c1e-9a37-2d5c81f0b6e4}
DV_TRACE_UNIT(0x6b0e3d52, 0x8f4a, 0x4c1e, 0x9a, 0x37, 0x2d, 0x5c, 0x81, 0xf0, 0xb6, 0xe4);
DV_SOURCE_UNIT("dvAutoCycleLogFile.cpp");

namespace dvLib {

namespace {

enum : USHORT {
    MsgOpenBadArguments = 10,
    MsgOpenNamesFailed,
    MsgBuildNameFailed,
    MsgOpenFileFailed,
    MsgMarkFailed,
    MsgSeekEndFailed,
    MsgCycleFailed,
    MsgWriteNullText,
    MsgWriteFailed,
    MsgFlushFailed,
    MsgFormatFailed,
    MsgLineRefused,
    MsgTruncateFailed,
    MsgCutBackFailed,
};

const wchar_t* const kWeekdays[] = {L"Sunday",   L"Monday", L"Tuesday", L"Wednesday",
                                    L"Thursday", L"Friday", L"Saturday"};

const BYTE kByteOrderMark[] = {0xFF, 0xFE};

CAutoCycleLogFile::PFN_LOCAL_TIME volatile s_pfnLocalTime = &::GetLocalTime;

inline bool IsTrimmed(wchar_t c) {
    return c == L' ' || c == L'\t' || c == L'\a' || c == L'\b' || c == L'\f' || c == L'\v' || c == L'\r' || c == L'\n';
}

// What becomes a space inside a line: the trimmed set but the space itself.
inline bool IsControl(wchar_t c) { return c != L' ' && IsTrimmed(c); }

inline bool SameDate(const SYSTEMTIME& a, const SYSTEMTIME& b) {
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay;
}

int DecimalDigits(DWORD value) {
    int digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

} // namespace

DV_IMPLEMENT_ALLOCATORS(CAutoCycleLogFile)

CAutoCycleLogFile::CAutoCycleLogFile()
    : m_dwCycleKind(0), m_nMaxSize(0), m_dwMaxCount(1), m_dwIndex(1), m_bFlushAfterWrite(FALSE), m_nSize(0),
      m_dwLastError(NO_ERROR), m_bReopenPending(FALSE), m_bReopenTruncate(FALSE) {
    ReadLocalTime(&m_stOpened);
}

CAutoCycleLogFile::~CAutoCycleLogFile() { Close(); }

CAutoCycleLogFile::PFN_LOCAL_TIME CAutoCycleLogFile::SetLocalTimeSource(PFN_LOCAL_TIME source) {
    PFN_LOCAL_TIME next = source ? source : &::GetLocalTime;
    return reinterpret_cast<PFN_LOCAL_TIME>(::InterlockedExchangePointer(
        reinterpret_cast<void* volatile*>(const_cast<PFN_LOCAL_TIME*>(&s_pfnLocalTime)),
        reinterpret_cast<void*>(next)));
}

void CAutoCycleLogFile::ReadLocalTime(SYSTEMTIME* time) { s_pfnLocalTime(time); }

CCriticalSection& CAutoCycleLogFile::GetLock() { return m_lock; }

BOOL CAutoCycleLogFile::Fail(DWORD error) {
    m_dwLastError = error;
    ::SetLastError(error);
    return FALSE;
}

BOOL CAutoCycleLogFile::FailFromFile() {
    DWORD error = m_file.GetLastError();
    return Fail(error ? error : (DWORD)ERROR_GEN_FAILURE);
}

BOOL CAutoCycleLogFile::Close() {
    CLockGuard lock(m_lock);
    m_bReopenPending = FALSE;
    m_nSize = 0;
    return m_file.Close();
}

BOOL CAutoCycleLogFile::Truncate() {
    CLockGuard lock(m_lock);
    // The emptied file is a new log: it starts with its mark again.
    if (!m_file.SetLength(0) || !m_file.Write(kByteOrderMark, sizeof kByteOrderMark)) {
        DV_TRACE_ERROR(MsgTruncateFailed, m_file.GetLastError());
        ULONGLONG size = 0;
        if (m_file.IsOpen() && m_file.GetSize(size)) m_nSize = size;
        return FailFromFile();
    }
    m_nSize = sizeof kByteOrderMark;
    return TRUE;
}

BOOL CAutoCycleLogFile::IsOpen() {
    CLockGuard lock(m_lock);
    return m_file.IsOpen();
}

DWORD CAutoCycleLogFile::GetLastError() {
    CLockGuard lock(m_lock);
    return m_dwLastError;
}

ULONGLONG CAutoCycleLogFile::GetSize() {
    CLockGuard lock(m_lock);
    return m_nSize;
}

void CAutoCycleLogFile::SetFlushAfterWrite(BOOL flush) {
    CLockGuard lock(m_lock);
    m_bFlushAfterWrite = flush;
}

BOOL CAutoCycleLogFile::GetFlushAfterWrite() {
    CLockGuard lock(m_lock);
    return m_bFlushAfterWrite;
}

void CAutoCycleLogFile::SetMaxSize(ULONGLONG size) {
    CLockGuard lock(m_lock);
    m_nMaxSize = size;
}

ULONGLONG CAutoCycleLogFile::GetMaxSize() {
    CLockGuard lock(m_lock);
    return m_nMaxSize;
}

void CAutoCycleLogFile::SetIndex(DWORD index) {
    CLockGuard lock(m_lock);
    m_dwIndex = index;
}

DWORD CAutoCycleLogFile::GetIndex() {
    CLockGuard lock(m_lock);
    return m_dwIndex;
}

void CAutoCycleLogFile::SetMaxCount(DWORD count) {
    CLockGuard lock(m_lock);
    m_dwMaxCount = count;
}

DWORD CAutoCycleLogFile::GetMaxCount() {
    CLockGuard lock(m_lock);
    return m_dwMaxCount;
}

BOOL CAutoCycleLogFile::GetFileName(CStringW& name) {
    CLockGuard lock(m_lock);
    CExceptionInfo info;
    try {
        name = m_strFileName;
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException()) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    return TRUE;
}

bool CAutoCycleLogFile::SanitizeLine(CStringW& line) {
    const int length = line.GetLength();
    const wchar_t* text = line.GetString();
    int first = 0, last = length;
    while (first < last && IsTrimmed(text[first])) ++first;
    while (last > first && IsTrimmed(text[last - 1])) --last;
    if (first == last) {
        line.Truncate(0);
        return true;
    }
    // The text only shrinks, so it is rewritten in place.
    wchar_t* buffer = line.GetBuffer();
    int out = 0;
    for (int i = first; i < last; ++i) {
        wchar_t c = buffer[i];
        if (c == L'\r' && i + 1 < last && buffer[i + 1] == L'\n') {
            ++i;
            c = L' ';
        } else if (IsControl(c)) {
            c = L' ';
        }
        buffer[out++] = c;
    }
    line.ReleaseBuffer(out);
    return true;
}

BOOL CAutoCycleLogFile::BuildFileName() {
    SYSTEMTIME now;
    ReadLocalTime(&now);
    CStringW name;
    bool built = false;
    CExceptionInfo info;
    try {
        name = m_strDirectory;
        int kept = name.GetLength();
        while (kept > 0 && name[kept - 1] == L'\\') --kept;
        name.Truncate(kept);
        name.AppendChar(L'\\');
        name.Append(m_strBaseName);
        switch (m_dwCycleKind) {
        case CycleDaily:
            built = AppendFormatString(name, L"_%04d%02d%02d", now.wYear, now.wMonth, now.wDay);
            break;
        case CycleWeekday:
            built = AppendFormatString(name, L"_%s", kWeekdays[now.wDayOfWeek % 7]);
            break;
        case CycleDayOfMonth:
            built = AppendFormatString(name, L"_%02d", now.wDay);
            break;
        default:
            built = true;
            break;
        }
        if (built && m_nMaxSize)
            built = AppendFormatString(name, L"_%0*lu", DecimalDigits(m_dwMaxCount), m_dwIndex);
        if (built) {
            name.AppendChar(L'.');
            name.Append(m_strExtension);
            m_strFileName = static_cast<CStringW&&>(name);
        }
    }
    DV_CATCH_ALLOC_ATL(info)
    if (!built || info.HasException()) {
        DV_TRACE_ERROR(MsgBuildNameFailed);
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    m_stOpened = now;
    return TRUE;
}

BOOL CAutoCycleLogFile::OpenCurrent(BOOL truncate) {
    // Read access too: an existing file's last bytes tell whether it ends
    // on a line of its own.
    if (!m_file.Open(m_strFileName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                     truncate ? CREATE_ALWAYS : OPEN_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr)) {
        DV_TRACE_ERROR(MsgOpenFileFailed, m_strFileName.GetString(), m_file.GetLastError());
        return FailFromFile();
    }
    // Only an empty file gets the mark: the bytes of an existing file, a log
    // or not, stay as they are and the lines follow them, on a line of their
    // own (a writer that died mid-line left a cut one).
    ULONGLONG size = 0;
    if (!m_file.GetSize(size)) {
        DV_TRACE_ERROR(MsgSeekEndFailed, m_file.GetLastError());
        FailFromFile();
        m_file.Close();
        return FALSE;
    }
    if (size == 0) {
        if (!m_file.Write(kByteOrderMark, sizeof kByteOrderMark)) {
            DV_TRACE_ERROR(MsgMarkFailed, m_file.GetLastError());
            FailFromFile();
            m_file.Close();
            return FALSE;
        }
        size = sizeof kByteOrderMark;
    } else if (!detail::StartOnLineOfItsOwn(m_file, size)) {
        DV_TRACE_ERROR(MsgSeekEndFailed, m_file.GetLastError());
        FailFromFile();
        m_file.Close();
        return FALSE;
    }
    m_nSize = size;
    return TRUE;
}

BOOL CAutoCycleLogFile::Reopen(BOOL truncate) {
    CLockGuard lock(m_lock);
    m_file.Close();
    m_nSize = 0;
    // Until it succeeds, every write tries again: the name's date is already
    // the new one, so the date check alone would not.
    m_bReopenPending = TRUE;
    m_bReopenTruncate = truncate;
    if (!BuildFileName() || !OpenCurrent(truncate)) return FALSE;
    m_bReopenPending = FALSE;
    return TRUE;
}

BOOL CAutoCycleLogFile::CheckCycle() {
    CLockGuard lock(m_lock);
    BOOL sizeCycle = FALSE, dateCycle = FALSE;
    if (m_nMaxSize && m_nSize > m_nMaxSize) {
        if (++m_dwIndex > m_dwMaxCount) m_dwIndex = 1;
        sizeCycle = TRUE;
    }
    if (m_dwCycleKind == CycleDaily || m_dwCycleKind == CycleWeekday || m_dwCycleKind == CycleDayOfMonth) {
        SYSTEMTIME now;
        ReadLocalTime(&now);
        if (!SameDate(now, m_stOpened)) dateCycle = TRUE;
    }
    // A name that comes back (a weekday, a day of the month, an index)
    // starts over: its old file is the oldest. A file named by its date
    // holds only that day's lines, and a clock stepped back across midnight
    // comes back to it: its later lines follow the earlier ones.
    BOOL truncate = !(dateCycle && m_dwCycleKind == CycleDaily);
    if (!sizeCycle && !dateCycle) {
        if (!m_bReopenPending) return TRUE;
        truncate = m_bReopenTruncate;
    }
    if (Reopen(truncate)) return TRUE;
    DV_TRACE_ERROR(MsgCycleFailed, m_dwLastError);
    return FALSE;
}

BOOL CAutoCycleLogFile::Open(const wchar_t* directory, const wchar_t* baseName, const wchar_t* extension,
                             DWORD cycleKind, BOOL truncate) {
    CLockGuard lock(m_lock);
    if (!directory || !*directory || !baseName || !*baseName || !cycleKind) {
        DV_TRACE_ERROR(MsgOpenBadArguments, directory, baseName, cycleKind);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    Close();
    CExceptionInfo info;
    try {
        m_strDirectory = directory;
        m_strBaseName = baseName;
        m_strExtension = extension ? extension : L"";
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException()) {
        DV_TRACE_ERROR(MsgOpenNamesFailed);
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    m_dwCycleKind = cycleKind;
    return Reopen(truncate);
}

BOOL CAutoCycleLogFile::WriteBytes(const void* data, DWORD count) {
    if (!m_file.Write(data, count)) {
        const DWORD error = m_file.GetLastError();
        DV_TRACE_ERROR(MsgWriteFailed, count, error);
        // Part of the line may have landed: the next line would join the
        // fragment, and an odd number of bytes would shift every later
        // character. The file goes back to where the line began (a cut
        // needs no room on a full disk); should even that fail, the size is
        // asked and the next open of the file ends the cut line.
        if (m_file.IsOpen() && !m_file.SetLength(m_nSize)) {
            DV_TRACE_ERROR(MsgCutBackFailed, m_nSize, m_file.GetLastError());
            ULONGLONG size = 0;
            if (m_file.GetSize(size)) m_nSize = size;
        }
        return Fail(error);
    }
    m_nSize += count;
    if (m_bFlushAfterWrite && !m_file.Flush()) {
        DV_TRACE_ERROR(MsgFlushFailed, m_file.GetLastError());
        return FailFromFile();
    }
    return TRUE;
}

BOOL CAutoCycleLogFile::WriteLine(const wchar_t* text) {
    CLockGuard lock(m_lock);
    if (!text) {
        DV_TRACE_ERROR(MsgWriteNullText);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const size_t length = wcslen(text);
    if (length > MAXDWORD / sizeof(wchar_t)) return Fail(ERROR_INVALID_PARAMETER);
    if (!CheckCycle()) return FALSE;
    return WriteBytes(text, (DWORD)(length * sizeof(wchar_t)));
}

BOOL CAutoCycleLogFile::FormatLine(CStringW& out, const wchar_t* format, va_list args) {
    bool formatted = false;
    CExceptionInfo info;
    try {
        out.Truncate(0);
        formatted = detail::AppendFormatV(out, format, args);
    }
    DV_CATCH_ALLOC_ATL(info)
    if (!formatted) {
        DV_TRACE_ERROR(MsgFormatFailed, format);
        return Fail(info.HasException() ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
    }
    if (!SanitizeLine(out)) {
        DV_TRACE_INFO(MsgLineRefused);
        return FALSE;
    }
    // A cleaner of a derived class may leave a NUL in the text: the text
    // ends there, so that the line's end is never cut off behind it.
    const int length = (int)wcslen(out.GetString());
    if (length < out.GetLength()) out.Truncate(length);
    return TRUE;
}

BOOL CAutoCycleLogFile::WriteFormattedV(const wchar_t* format, va_list args) {
    CLockGuard lock(m_lock);
    CStringW line;
    if (!FormatLine(line, format, args)) return FALSE;
    CExceptionInfo info;
    try {
        detail::EndLine(line);
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException()) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    return WriteLine(line);
}

BOOL CAutoCycleLogFile::WriteFormatted(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    BOOL result = WriteFormattedV(format, args);
    va_end(args);
    return result;
}

CAutoCycleLogFile& CAutoCycleLogFile::operator<<(long value) {
    WriteFormatted(L"%ld", value);
    return *this;
}

CAutoCycleLogFile& CAutoCycleLogFile::operator<<(double value) {
    WriteFormatted(L"%f", value);
    return *this;
}

CAutoCycleLogFile& CAutoCycleLogFile::operator<<(unsigned long value) {
    WriteFormatted(L"%lu", value);
    return *this;
}

CAutoCycleLogFile& CAutoCycleLogFile::operator<<(wchar_t value) {
    WriteFormatted(L"%c", value);
    return *this;
}

CAutoCycleLogFile& CAutoCycleLogFile::operator<<(const wchar_t* value) {
    if (!value) {
        CLockGuard lock(m_lock);
        DV_TRACE_ERROR(MsgWriteNullText);
        Fail(ERROR_INVALID_PARAMETER);
        return *this;
    }
    WriteFormatted(L"%s", value);
    return *this;
}

} // namespace dvLib
