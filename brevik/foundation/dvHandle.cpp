#include "dvHandle.h"
#include "dvTraceProvider.h"

// {d879a4a2-49f8-4646-9ba3-47ac569cb9d3}
DV_TRACE_UNIT(0xd879a4a2, 0x49f8, 0x4646, 0x9b, 0xa3, 0x47, 0xac, 0x56, 0x9c, 0xb9, 0xd3);

namespace dvLib {

namespace {
enum : USHORT {
    MsgCloseFailed = 1,
    MsgDuplicateFailed,
    MsgDuplicateNoSource,
};
} // namespace

DV_IMPLEMENT_ALLOCATORS(CHandle)

CHandle::CHandle() : m_hHandle(nullptr) {}
CHandle::CHandle(HANDLE handle) : m_hHandle(handle) {}

CHandle::CHandle(const CHandle& other) : m_hHandle(nullptr) {
    if (other.IsValid()) Duplicate(other.m_hHandle);
}

CHandle::~CHandle() { Close(); }

CHandle::operator HANDLE() const { return m_hHandle; }
BOOL CHandle::IsValid() const { return IsHandle(m_hHandle); }
HANDLE* CHandle::operator&() { return &m_hHandle; }

BOOL CHandle::Close() {
    if (!IsHandle(m_hHandle)) {
        m_hHandle = nullptr;
        return TRUE;
    }
    if (!::CloseHandle(m_hHandle)) {
        DWORD error = ::GetLastError();
        DV_TRACE_ERROR(MsgCloseFailed, m_hHandle, error);
        ::SetLastError(error);
        return FALSE;
    }
    m_hHandle = nullptr;
    return TRUE;
}

BOOL CHandle::Attach(HANDLE handle) {
    // Attaching what we already hold must not close it under ourselves.
    if (handle == m_hHandle) return TRUE;
    Close();
    m_hHandle = handle;
    return TRUE;
}

HANDLE CHandle::Detach() {
    HANDLE h = m_hHandle;
    m_hHandle = nullptr;
    return h;
}

BOOL CHandle::Duplicate(HANDLE source) {
    // INVALID_HANDLE_VALUE is also the current-process pseudo handle:
    // duplicating "no handle" would hand out a process handle.
    if (!IsHandle(source)) {
        Close();
        DV_TRACE_ERROR(MsgDuplicateNoSource);
        ::SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Duplicate before closing, so that duplicating the held handle works.
    HANDLE copy = nullptr;
    BOOL ok = ::DuplicateHandle(::GetCurrentProcess(), source, ::GetCurrentProcess(), &copy, 0, TRUE,
                                DUPLICATE_SAME_ACCESS);
    DWORD error = ::GetLastError();
    if (!ok) {
        Close();
        DV_TRACE_ERROR(MsgDuplicateFailed, source, error);
        ::SetLastError(error);
        return FALSE;
    }
    // An old handle that will not close stays ours (see Close); the copy
    // then has no owner and goes at once.
    if (!Close()) {
        error = ::GetLastError();
        ::CloseHandle(copy);
        ::SetLastError(error);
        return FALSE;
    }
    m_hHandle = copy;
    return TRUE;
}

BOOL CHandle::Duplicate(const CHandle& source) { return Duplicate(source.m_hHandle); }

CHandle& CHandle::operator=(const CHandle& other) {
    if (this == &other) return *this;
    if (other.IsValid())
        Duplicate(other.m_hHandle);
    else
        Close();
    return *this;
}

CHandle& CHandle::operator=(HANDLE handle) {
    Attach(handle);
    return *this;
}

} // namespace dvLib
