// A directory search, closed with its owner.
#pragma once
#include <windows.h>

namespace dvLib {

class CFindHandle {
public:
    // data receives the first match, when there is one.
    CFindHandle(const wchar_t* pattern, WIN32_FIND_DATAW& data) : m_hFind(::FindFirstFileW(pattern, &data)) {}
    ~CFindHandle() {
        if (IsValid()) ::FindClose(m_hFind);
    }
    CFindHandle(const CFindHandle&) = delete;
    CFindHandle& operator=(const CFindHandle&) = delete;

    bool IsValid() const { return m_hFind != INVALID_HANDLE_VALUE; }
    // The next match into data; false at the end of the search.
    bool Next(WIN32_FIND_DATAW& data) { return ::FindNextFileW(m_hFind, &data) != FALSE; }

private:
    HANDLE m_hFind;
};

} // namespace dvLib
