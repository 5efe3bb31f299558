#include "dvDebugLog.h"
#include "dvLockGuard.h"
#include "dvCatch.h"
#include "dvLogText.h"
#include "dvSplitPath.h"
#include "dvStringConvert.h"
#include "dvTraceProvider.h"

// {0e9b7c31-d4a2-4f6b-8c15-7a3e2f90c6d8}
DV_TRACE_UNIT(0x0e9b7c31, 0xd4a2, 0x4f6b, 0x8c, 0x15, 0x7a, 0x3e, 0x2f, 0x90, 0xc6, 0xd8);
DV_SOURCE_UNIT("dvDebugLog.cpp");

namespace dvLib {

namespace {

enum : USHORT {
    MsgNullText = 10,
    MsgNullFormat,
    MsgEntryDropped,
    MsgOpenFailed,
    MsgDefaultNamesFailed,
    MsgNameFailed,
    MsgWriteFailed,
    MsgLineStartFailed,
};

// Logs met on one walk of a redirect chain; a longer chain ends at its
// last log within this many.
const int kMaxChain = 32;

const BYTE kByteOrderMark[] = {0xFF, 0xFE};
const wchar_t kSeparator[] = L" : ";

// "%s": the entry is the argument's text.
bool IsTextAsItIs(const wchar_t* format) { return format[0] == L'%' && format[1] == L's' && format[2] == 0; }

const wchar_t* TypeWord(DWORD type) {
    switch (type) {
    case CDebugLog::TypeInformation: return L"Information";
    case CDebugLog::TypeWarning: return L"Warning";
    case CDebugLog::TypeError: return L"Error";
    default: return nullptr;
    }
}

} // namespace

DV_IMPLEMENT_ALLOCATORS(CDebugLog)

CDebugLog::CDebugLog()
    : m_bInitialized(FALSE), m_dwLevel(0), m_bOutputToDebugger(FALSE), m_bOutputToFile(FALSE),
      m_bAppendProcessId(FALSE), m_bShowThreadId(FALSE), m_bShowProcessId(FALSE), m_bShowTimeStamp(FALSE),
      m_bShowName(FALSE), m_bAppendNewLine(FALSE), m_bShowType(FALSE), m_pRedirect(nullptr) {
    CreateLock();
}

CDebugLog::CDebugLog(const wchar_t* name) : CDebugLog() { SetText(m_strName, name); }

CDebugLog::~CDebugLog() {}

BOOL CDebugLog::CreateLock() { return m_lock.IsInitialized() || m_lock.Initialize(); }

BOOL CDebugLog::Lock() { return m_lock.IsInitialized() && m_lock.Enter(); }

void CDebugLog::Unlock() {
    if (m_lock.IsInitialized()) m_lock.Unlock();
}

BOOL CDebugLog::SetText(CStringW& field, const wchar_t* text) {
    CExceptionInfo info;
    try {
        field = text;
    }
    DV_CATCH_ALLOC_ATL(info)
    if (!info.HasException()) return TRUE;
    DV_TRACE_ERROR(MsgNameFailed);
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
}

BOOL CDebugLog::CopyText(const CStringW& field, CStringW& out) {
    Initialize();
    BOOL locked = Lock();
    BOOL copied = SetText(out, field);
    if (locked) Unlock();
    return copied;
}

BOOL CDebugLog::GetName(CStringW& name) { return CopyText(m_strName, name); }
BOOL CDebugLog::GetDirectory(CStringW& directory) { return CopyText(m_strDirectory, directory); }

// The level and flag accessors: each lets the log initialize itself first.
#define DV_DEBUG_LOG_FLAG(Name, Type, Field) \
    void CDebugLog::Set##Name(Type value) {  \
        Initialize();                        \
        Field = value;                       \
    }                                        \
    Type CDebugLog::Get##Name() {            \
        Initialize();                        \
        return Field;                        \
    }

DV_DEBUG_LOG_FLAG(Level, DWORD, m_dwLevel)
DV_DEBUG_LOG_FLAG(AppendNewLine, BOOL, m_bAppendNewLine)
DV_DEBUG_LOG_FLAG(ShowThreadId, BOOL, m_bShowThreadId)
DV_DEBUG_LOG_FLAG(ShowProcessId, BOOL, m_bShowProcessId)
DV_DEBUG_LOG_FLAG(ShowTimeStamp, BOOL, m_bShowTimeStamp)
DV_DEBUG_LOG_FLAG(ShowName, BOOL, m_bShowName)
DV_DEBUG_LOG_FLAG(OutputToDebugger, BOOL, m_bOutputToDebugger)
DV_DEBUG_LOG_FLAG(OutputToFile, BOOL, m_bOutputToFile)
DV_DEBUG_LOG_FLAG(ShowType, BOOL, m_bShowType)

#undef DV_DEBUG_LOG_FLAG

BOOL CDebugLog::GetAppendProcessId() {
    Initialize();
    return m_bAppendProcessId;
}

void CDebugLog::SetRedirect(CDebugLog* target) { m_pRedirect = target; }
CDebugLog* CDebugLog::GetRedirect() { return m_pRedirect; }

BOOL CDebugLog::Initialize() {
    if (m_bInitialized) return TRUE;
    if (!Lock()) return FALSE;
    if (m_bInitialized) {
        Unlock();
        return TRUE;
    }
    BOOL result = InitDefaultNames();
    // Tried once, whatever came of it.
    m_bInitialized = TRUE;
    Unlock();
    return result;
}

BOOL CDebugLog::InitDefaultNames() {
    BOOL locked = Lock();
    BOOL result = TRUE;
    if (m_strName.IsEmpty() || m_strDirectory.IsEmpty()) {
        CSplitPath executable;
        result = executable.Split(nullptr);
        if (result && m_strName.IsEmpty()) result = SetText(m_strName, executable.GetBaseName());
        if (result && m_strDirectory.IsEmpty()) result = SetText(m_strDirectory, executable.GetFolder());
        if (!result) DV_TRACE_ERROR(MsgDefaultNamesFailed, ::GetLastError());
    }
    if (locked) Unlock();
    return result;
}

CDebugLog* CDebugLog::ResolveChain() {
    // A chain that comes back to a log ends at the log before it, so that
    // A -> B -> A ends at B and A -> A at A.
    CDebugLog* met[kMaxChain];
    int count = 0;
    CDebugLog* log = this;
    for (;;) {
        log->Initialize();
        met[count++] = log;
        CDebugLog* next = log->m_pRedirect;
        if (!next || count == kMaxChain) return log;
        for (int i = 0; i < count; ++i)
            if (met[i] == next) return log;
        log = next;
    }
}

BOOL CDebugLog::IsLevelEnabled(DWORD type) const { return m_dwLevel != 0 && type >= m_dwLevel; }

BOOL CDebugLog::IsEnabled(DWORD type) { return ResolveChain()->IsLevelEnabled(type); }

void CDebugLog::OutputV(DWORD type, const wchar_t* format, va_list args) {
    if (!format) {
        DV_TRACE_ERROR(MsgNullFormat);
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return;
    }
    CDebugLog* log = ResolveChain();
    if (log->IsLevelEnabled(type)) log->WriteEntry(type, format, args);
}

void CDebugLog::WriteEntry(DWORD type, const wchar_t* format, va_list args) {
    // An entry that is one text of the caller's as it is, with no prefix and
    // no line end to mend, goes out without being copied.
    const bool prefixed = m_bShowTimeStamp || m_bShowName || m_bShowProcessId ||
                          m_bShowThreadId || (m_bShowType && TypeWord(type));
    if (!prefixed && !m_bAppendNewLine && IsTextAsItIs(format)) {
        va_list copy;
        va_copy(copy, args);
        const wchar_t* text = va_arg(copy, const wchar_t*);
        va_end(copy);
        Output(text ? text : detail::kFormattedNull);
        return;
    }

    // Built on the stack: a usual entry costs no heap block.
    detail::CLineText entry;
    bool built = false;
    CExceptionInfo info;
    try {
        if (m_bShowTimeStamp) {
            SYSTEMTIME now;
            ::GetLocalTime(&now);
            const WORD parts[] = {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
            for (int i = 0; i < 6; ++i) {
                detail::AppendDecimal(entry, parts[i], i ? 2 : 4);
                entry.AppendChar(L'-');
            }
            detail::AppendDecimal(entry, now.wMilliseconds, 3);
            entry.Append(kSeparator);
        }
        if (m_bShowName) {
            // The name may be replaced meanwhile: read it under its lock,
            // which a failed append must not leave held.
            CLockGuard hold(m_lock);
            if (!m_strName.IsEmpty()) {
                entry.Append(m_strName);
                entry.Append(kSeparator);
            }
        }
        if (m_bShowProcessId) {
            entry.Append(L"0x", 2);
            detail::AppendHex(entry, ::GetCurrentProcessId(), 4);
            entry.Append(kSeparator);
        }
        if (m_bShowThreadId) {
            entry.Append(L"0x", 2);
            detail::AppendHex(entry, ::GetCurrentThreadId(), 4);
            entry.Append(kSeparator);
        }
        if (m_bShowType) {
            if (const wchar_t* word = TypeWord(type)) {
                entry.Append(word);
                entry.Append(kSeparator);
            }
        }
        built = detail::AppendFormatV(entry, format, args);
        if (built && m_bAppendNewLine) detail::EndLine(entry);
    }
    DV_CATCH_ALLOC_ATL(info)
    if (!built) {
        DV_TRACE_ERROR(MsgEntryDropped, type);
        return;
    }
    Output(entry);
}

void CDebugLog::OutputFormatted(DWORD type, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    OutputV(type, format, args);
    va_end(args);
}

// The typed writers ask before they format anything, and walk the redirect
// chain once for the question and the entry.
void CDebugLog::WriteTyped(DWORD type, const wchar_t* format, va_list args) {
    CDebugLog* log = ResolveChain();
    if (!log->IsLevelEnabled(type)) return;
    if (!format) {
        DV_TRACE_ERROR(MsgNullFormat);
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return;
    }
    log->WriteEntry(type, format, args);
}

#define DV_DEBUG_LOG_WRITER(Name, Type)                            \
    void CDebugLog::Name##V(const wchar_t* format, va_list args) { \
        WriteTyped(Type, format, args);                            \
    }                                                              \
    void CDebugLog::Name(const wchar_t* format, ...) {             \
        va_list args;                                              \
        va_start(args, format);                                    \
        WriteTyped(Type, format, args);                            \
        va_end(args);                                              \
    }

DV_DEBUG_LOG_WRITER(Information, TypeInformation)
DV_DEBUG_LOG_WRITER(Warning, TypeWarning)
DV_DEBUG_LOG_WRITER(Error, TypeError)

#undef DV_DEBUG_LOG_WRITER

void CDebugLog::Output(const wchar_t* text) {
    if (!text) {
        DV_TRACE_ERROR(MsgNullText);
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return;
    }
    if (m_bOutputToDebugger) ::OutputDebugStringW(text);
    if (m_bOutputToFile && Lock()) {
        // The first entry opens the file and is written to it.
        if (!m_file.IsOpen()) OpenFile();
        // A write that failed may have left part of the entry: the handle
        // goes, and the next entry opens the file again, which ends the cut
        // line before it writes.
        if (m_file.IsOpen() && !m_file.Write(text, (DWORD)::lstrlenW(text) * sizeof(wchar_t))) {
            DV_TRACE_ERROR(MsgWriteFailed, m_file.GetLastError());
            m_file.Close();
        }
        Unlock();
    }
}

// The file is this process's alone while it is open. Another writer may
// hold it already (a second log of the same name, or a second copy of the
// program): the entries then go to the name with the process id, which
// SetAppendProcessId would give, rather than nowhere.
BOOL CDebugLog::OpenFile() {
    BOOL locked = Lock();
    m_file.Close();
    CStringW path;
    BOOL built = m_bAppendProcessId ? BuildProcessFileName(path) : FormatPath(path, m_strDirectory, L"%s.log",
                                                                              m_strName.GetString());
    if (built && !OpenFileAt(path) && !m_bAppendProcessId && ::GetLastError() == ERROR_SHARING_VIOLATION &&
        BuildProcessFileName(path))
        OpenFileAt(path);
    BOOL open = m_file.IsOpen();
    if (locked) Unlock();
    return open;
}

BOOL CDebugLog::BuildProcessFileName(CStringW& path) {
    return FormatPath(path, m_strDirectory, L"%s-0x%04X.log", m_strName.GetString(), ::GetCurrentProcessId());
}

BOOL CDebugLog::OpenFileAt(const CStringW& path) {
    // Read access too: an existing file's last bytes tell whether it ends
    // on a line of its own.
    HANDLE file = ::CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        DV_TRACE_ERROR(MsgOpenFailed, path.GetString(), error);
        ::SetLastError(error);
        return FALSE;
    }
    m_file.Attach(file);
    // An empty file gets the mark, a new one or one whose writer died
    // before its mark was written; entries behind a failed mark would not
    // read as UTF-16, so the file is closed and the next entry tries again.
    ULONGLONG size = 0;
    if (!m_file.GetSize(size) || (size == 0 && !m_file.Write(kByteOrderMark, sizeof kByteOrderMark))) {
        DV_TRACE_ERROR(MsgWriteFailed, m_file.GetLastError());
        if (size == 0) m_file.SetLength(0);
        m_file.Close();
        return FALSE;
    }
    if (size != 0 && !detail::StartOnLineOfItsOwn(m_file, size)) {
        // Entries may still join a cut line; they are not lost for it.
        DV_TRACE_WARNING(MsgLineStartFailed, path.GetString(), m_file.GetLastError());
        m_file.SeekToEnd();
    }
    return TRUE;
}

BOOL CDebugLog::ReopenFile() {
    if (!Lock()) return FALSE;
    BOOL result = !m_file.IsOpen() || OpenFile();
    Unlock();
    return result;
}

BOOL CDebugLog::SetAppendProcessId(BOOL on) {
    Initialize();
    if (!Lock()) return FALSE;
    BOOL result = FALSE;
    if (on != m_bAppendProcessId) {
        m_bAppendProcessId = on;
        result = ReopenFile();
    }
    Unlock();
    return result;
}

BOOL CDebugLog::SetName(const wchar_t* name) { return ChangeText(m_strName, name); }

BOOL CDebugLog::SetDirectory(const wchar_t* directory) { return ChangeText(m_strDirectory, directory); }

BOOL CDebugLog::ChangeText(CStringW& field, const wchar_t* text) {
    Initialize();
    if (!text) {
        DV_TRACE_ERROR(MsgNullText);
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!Lock()) return FALSE;
    BOOL result = TRUE;
    if (field != text) result = SetText(field, text) && ReopenFile();
    Unlock();
    return result;
}

// ---------------------------------------------------------- CDebugLogRedirect

DV_IMPLEMENT_ALLOCATORS(CDebugLogRedirect)

CDebugLogRedirect::CDebugLogRedirect(CDebugLog* log, CDebugLog* target) : m_pLog(log), m_pTarget(target) {
    if (log && target) log->SetRedirect(target);
}

CDebugLogRedirect::~CDebugLogRedirect() {
    if (m_pLog) m_pLog->SetRedirect(nullptr);
}

} // namespace dvLib
