// The owner of one kernel handle: files, events, threads and consoles hold
// their handles through it so that nothing leaks on any path.
#pragma once
#include "dvBase.h"

namespace dvLib {

// Whether h can name a kernel object: null and INVALID_HANDLE_VALUE are the
// two ways Win32 says "no handle".
inline BOOL IsHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

class CHandle {
    DV_DECLARE_ALLOCATORS();

public:
    CHandle();
    // Takes ownership.
    explicit CHandle(HANDLE handle);
    // Duplicates the other's handle; a failure leaves no handle.
    CHandle(const CHandle& other);
    virtual ~CHandle();

    operator HANDLE() const;
    // Neither null nor INVALID_HANDLE_VALUE.
    BOOL IsValid() const;
    // For Win32 calls that return a handle through a pointer. Use
    // std::addressof to get at the object itself.
    HANDLE* operator&();

    // A failed CloseHandle keeps the handle, so nothing is lost silently.
    BOOL Close();
    BOOL Attach(HANDLE handle);
    HANDLE Detach();
    // Replaces the held handle by a duplicate (same access, inheritable).
    BOOL Duplicate(HANDLE source);
    BOOL Duplicate(const CHandle& source);

    CHandle& operator=(const CHandle& other);
    CHandle& operator=(HANDLE handle);

private:
    HANDLE m_hHandle;
};

} // namespace dvLib
