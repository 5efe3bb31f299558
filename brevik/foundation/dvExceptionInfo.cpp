/*
 * Keeps the details of a caught exception and turns each supported exception type into such a
 * record. A RecordException overload sets type and name first, then the description, then file and
 * line, and finally traces the result. Code that caught something can afterwards ask HasException
 * whether the operation failed. Name, file and context are held as bare pointers, while the
 * description and the formatted text are owned strings.
 */
#include "dvCatch.h"
#include "dvTraceProvider.h"

// {8b7232b2-99ae-d419-9dc7-6a0513c3488e}
DV_TRACE_UNIT(0x8b7232b2, 0x99ae, 0xd419, 0x9d, 0xc7, 0x6a, 0x05, 0x13, 0xc3, 0x48, 0x8e);

namespace dvLib {

namespace {
enum : USHORT { MsgException = 12 };
}

DV_IMPLEMENT_ALLOCATORS(CExceptionInfo)

CExceptionInfo::CExceptionInfo()
    : m_nType(TypeNone), m_pszContext(nullptr), m_pszFile(nullptr), m_nLine(0), m_pszName(nullptr) {}

CExceptionInfo::~CExceptionInfo() {}

// Only the pointer is kept, so the text must outlive its use by this record; the same holds for
// SetFile and SetName.
void CExceptionInfo::SetContext(const wchar_t* context) { m_pszContext = context; }
const wchar_t* CExceptionInfo::GetContext() const { return m_pszContext; }
void CExceptionInfo::SetFile(const wchar_t* file) { m_pszFile = file; }
const wchar_t* CExceptionInfo::GetFile() const { return m_pszFile; }
void CExceptionInfo::SetLine(LONG line) { m_nLine = line; }
LONG CExceptionInfo::GetLine() const { return m_nLine; }
void CExceptionInfo::SetType(LONG type) { m_nType = type; }
LONG CExceptionInfo::GetType() const { return m_nType; }
void CExceptionInfo::SetName(const wchar_t* name) { m_pszName = name; }
const wchar_t* CExceptionInfo::GetName() const { return m_pszName; }
// Depends on the type alone, so a failure still counts when its description could not be stored.
BOOL CExceptionInfo::HasException() const { return m_nType != TypeNone; }
const wchar_t* CExceptionInfo::GetDescription() const { return m_strDescription.GetString(); }

// Clears the record for reuse but keeps the context, which describes the surrounding operation
// rather than one exception. Pointers obtained earlier from GetDescription or Format must not be
// used after this.
void CExceptionInfo::Reset() {
    m_nType = TypeNone;
    m_nLine = 0;
    m_pszName = nullptr;
    m_pszFile = nullptr;
    m_strDescription.Empty();
    m_strFormatted.Empty();
}

void CExceptionInfo::SetDescription(const char* description) {
    // The record must never throw: a failed conversion keeps what was there.
    try {
        // A null description is given length zero, so strlen never sees it.
        m_strDescription = CStringW(description, description ? (int)strlen(description) : 0, CP_THREAD_ACP);
    } catch (const CAtlException&) {
    }
}

void CExceptionInfo::SetDescription(const wchar_t* description) {
    try {
        m_strDescription = description;
    } catch (const CAtlException&) {
    }
}

// Builds name, description, context and file(line) in that order, with "(null)" for missing
// pointers. The result belongs to the record and lasts until the next Format or Reset; if memory
// runs out, an empty literal is returned instead.
const wchar_t* CExceptionInfo::Format() {
    try {
        m_strFormatted.Empty();
        m_strFormatted.Format(L"%s, %s, %s, %s(%ld)", m_pszName ? m_pszName : L"(null)", m_strDescription.GetString(),
                              m_pszContext ? m_pszContext : L"(null)", m_pszFile ? m_pszFile : L"(null)", m_nLine);
        return m_strFormatted.GetString();
    } catch (const CAtlException&) {
        m_strFormatted.Empty();
        return L"";
    }
}

namespace detail {

namespace {
void Fill(CExceptionInfo& info, LONG type, const wchar_t* name) {
    info.SetType(type);
    info.SetName(name);
}
// File and line are stored before tracing, so TraceException receives a complete record.
void Finish(CExceptionInfo& info, const wchar_t* file, int line) {
    info.SetFile(file);
    info.SetLine(line);
    TraceException(info);
}
} // namespace

// Overloads are chosen by the static type of the argument: a bad_alloc caught as std::exception
// would be recorded under the general type.
void RecordException(CExceptionInfo& info, const std::bad_alloc& e, const wchar_t* file, int line) {
    Fill(info, CExceptionInfo::TypeStdBadAlloc, L"std::bad_alloc");
    info.SetDescription(e.what());
    Finish(info, file, line);
}

void RecordException(CExceptionInfo& info, const std::bad_exception& e, const wchar_t* file, int line) {
    Fill(info, CExceptionInfo::TypeStdBadException, L"std::bad_exception");
    info.SetDescription(e.what());
    Finish(info, file, line);
}

void RecordException(CExceptionInfo& info, const std::exception& e, const wchar_t* file, int line) {
    Fill(info, CExceptionInfo::TypeStdException, L"std::exception");
    info.SetDescription(e.what());
    Finish(info, file, line);
}

void RecordException(CExceptionInfo& info, const CAtlException& e, const wchar_t* file, int line) {
    Fill(info, CExceptionInfo::TypeAtlException, L"CAtlException");
    wchar_t text[16];
    // The text is "0x" plus eight hex digits, such as 0x8007000E for E_OUTOFMEMORY: ten
    // characters, which fit the buffer with their terminator.
    if (_snwprintf(text, 16, L"0x%08X", (unsigned)(HRESULT)e) > 0) {
        text[15] = 0;
        info.SetDescription(text);
    }
    Finish(info, file, line);
}

void RecordException(CExceptionInfo& info, const _com_error& e, const wchar_t* file, int line) {
    Fill(info, CExceptionInfo::TypeComError, L"_com_error");
    info.SetDescription(e.ErrorMessage());
    Finish(info, file, line);
}

void RecordForeignException(CExceptionInfo& info, const wchar_t* file, int line) {
    // Shares its type code with std::bad_exception, so only the name and description tell the two
    // apart.
    Fill(info, CExceptionInfo::TypeStdBadException, L"unknown exception");
    info.SetDescription("an exception of a type the library does not know");
    Finish(info, file, line);
}

void TraceException(const CExceptionInfo& info) {
    // Only name and description go into the trace; file, line and context stay in the record.
    DV_TRACE_ERROR(MsgException, info.GetName(), info.GetDescription());
}

} // namespace detail
} // namespace dvLib
