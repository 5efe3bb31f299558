// The record that every catch clause of the library fills: what was caught,
// where, and what it said.
#pragma once
#include "dvBase.h"
#include <atl.h>

namespace dvLib {

class CExceptionInfo {
    DV_DECLARE_ALLOCATORS();

public:
    // Type codes stored by the library's catch clauses.
    enum : LONG {
        TypeNone = 0,
        TypeStdException = 15,
        TypeStdBadException = 16,
        TypeStdBadAlloc = 19,
        TypeComError = 20,
        TypeAtlException = 21,
    };

    CExceptionInfo();
    virtual ~CExceptionInfo();

    void SetContext(const wchar_t* context);
    const wchar_t* GetContext() const;
    void SetFile(const wchar_t* file);
    const wchar_t* GetFile() const;
    void SetLine(LONG line);
    LONG GetLine() const;
    void SetType(LONG type);
    LONG GetType() const;
    void SetName(const wchar_t* name);
    const wchar_t* GetName() const;
    BOOL HasException() const;
    const wchar_t* GetDescription() const;
    void Reset();
    void SetDescription(const char* description);
    void SetDescription(const wchar_t* description);
    const wchar_t* Format();

private:
    LONG m_nType;
    const wchar_t* m_pszContext;
    const wchar_t* m_pszFile;
    LONG m_nLine;
    const wchar_t* m_pszName;
    CStringW m_strDescription;
    CStringW m_strFormatted;
};

} // namespace dvLib
