// Owners of Win32 events, mutexes and semaphores behind the CSyncObject
// interface, so that any of them can stand behind a CScopedLock or a lock
// set, and a boolean flag kept in an event. Named objects take their kernel
// names from CSyncObject::BuildSyncObjectName.
#pragma once
#include "dvSync.h"

namespace dvLib {

class CEvent : public CSyncObject {
    DV_DECLARE_ALLOCATORS();

public:
    CEvent();
    // Traces a failed Create and leaves the object without a handle.
    CEvent(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, const wchar_t* name = nullptr,
           BOOL global = FALSE, BOOL isolated = FALSE);
    virtual ~CEvent();

    operator HANDLE() const;
    BOOL Close();
    BOOL IsSignaled();
    BOOL Set();
    BOOL Set(BOOL state);
    BOOL Pulse();
    BOOL Reset();
    BOOL IsValid() const;
    // TRUE only for WAIT_OBJECT_0.
    virtual BOOL Lock(DWORD timeout = INFINITE, BOOL pumpMessages = FALSE);
    // An event has nothing to give back.
    virtual BOOL Unlock();
    virtual HANDLE GetHandle() const;

    BOOL Create(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, const wchar_t* name = nullptr,
                BOOL global = FALSE, BOOL isolated = FALSE);
    BOOL Open(DWORD desiredAccess, BOOL inheritHandle, const wchar_t* name, BOOL global = FALSE,
              BOOL isolated = FALSE);

private:
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    HANDLE m_hEvent;
};

class CMutex : public CSyncObject {
    DV_DECLARE_ALLOCATORS();

public:
    CMutex();
    CMutex(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, const wchar_t* name = nullptr, BOOL global = FALSE,
           BOOL isolated = FALSE);
    virtual ~CMutex();

    operator HANDLE() const;
    BOOL Close();
    BOOL IsValid() const;
    // The Win32 error of the last operation, also after a successful Create
    // (ERROR_ALREADY_EXISTS when the named mutex existed).
    DWORD GetLastError() const;
    // TRUE for WAIT_OBJECT_0 and for an abandoned mutex, which is then owned.
    virtual BOOL Lock(DWORD timeout = INFINITE, BOOL pumpMessages = FALSE);
    virtual BOOL Unlock();
    virtual HANDLE GetHandle() const;

    BOOL Create(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, const wchar_t* name = nullptr, BOOL global = FALSE,
                BOOL isolated = FALSE);
    BOOL Open(DWORD desiredAccess, BOOL inheritHandle, const wchar_t* name, BOOL global = FALSE,
              BOOL isolated = FALSE);

private:
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;

    HANDLE m_hMutex;
    DWORD m_dwLastError;
};

class CSemaphore : public CSyncObject {
    DV_DECLARE_ALLOCATORS();

public:
    CSemaphore();
    CSemaphore(LPSECURITY_ATTRIBUTES security, LONG initialCount, LONG maximumCount, const wchar_t* name = nullptr,
               BOOL global = FALSE, BOOL isolated = FALSE);
    virtual ~CSemaphore();

    operator HANDLE() const;
    BOOL Close();
    BOOL Release(LONG count, LONG* previousCount);
    BOOL IsValid() const;
    // TRUE only for WAIT_OBJECT_0.
    virtual BOOL Lock(DWORD timeout = INFINITE, BOOL pumpMessages = FALSE);
    // Release of one.
    virtual BOOL Unlock();
    virtual HANDLE GetHandle() const;

    BOOL Create(LPSECURITY_ATTRIBUTES security, LONG initialCount, LONG maximumCount, const wchar_t* name = nullptr,
                BOOL global = FALSE, BOOL isolated = FALSE);
    BOOL Open(DWORD desiredAccess, BOOL inheritHandle, const wchar_t* name, BOOL global = FALSE,
              BOOL isolated = FALSE);

private:
    CSemaphore(const CSemaphore&) = delete;
    CSemaphore& operator=(const CSemaphore&) = delete;

    HANDLE m_hSemaphore;
};

// A boolean kept in an unnamed manual-reset event, so that other threads can
// wait for it to become true.
class CEventFlag : public CEvent {
    DV_DECLARE_ALLOCATORS();

public:
    CEventFlag();
    CEventFlag(const CEventFlag& other);
    CEventFlag(bool state);
    virtual ~CEventFlag();

    virtual HANDLE GetHandle() const;
    BOOL Set(bool state);
    bool IsSet();
    CEventFlag& operator=(const CEventFlag& other);
    CEventFlag& operator=(bool state);
    operator bool();

private:
    void CreateClear();
};

// Marks a state for the lifetime of a scope: sets the flag, resets it again.
class CEventFlagSetter {
    DV_DECLARE_ALLOCATORS();

public:
    explicit CEventFlagSetter(CEventFlag* flag);
    virtual ~CEventFlagSetter();

private:
    CEventFlagSetter(const CEventFlagSetter&) = delete;
    CEventFlagSetter& operator=(const CEventFlagSetter&) = delete;

    CEventFlag* m_pFlag;
};

} // namespace dvLib
