// A service control manager handle, closed on every path (internal).
#pragma once
#include "dvBase.h"

namespace dvLib {
namespace detail {

class CServiceHandle {
public:
    explicit CServiceHandle(SC_HANDLE handle) : m_handle(handle) {}
    ~CServiceHandle() {
        if (m_handle) ::CloseServiceHandle(m_handle);
    }
    operator SC_HANDLE() const { return m_handle; }

private:
    CServiceHandle(const CServiceHandle&) = delete;
    CServiceHandle& operator=(const CServiceHandle&) = delete;
    SC_HANDLE m_handle;
};

} // namespace detail
} // namespace dvLib
