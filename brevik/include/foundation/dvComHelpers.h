// COM around the library: the calling thread's apartment held for a scope,
// the library's default apartment, and the process's global interface table.
#pragma once
#include "dvBase.h"
#include <objbase.h>
#include <objidl.h>

namespace dvLib {

// Holds the library's default apartment mode.
class CCoInitializeDefault {
    DV_DECLARE_ALLOCATORS();

public:
    CCoInitializeDefault();
    virtual ~CCoInitializeDefault();
    LONG GetDefaultMode() const;

private:
    LONG m_nDefaultMode;
};

// Initializes COM on the calling thread and undoes it on the same thread.
// Every successful initialization, S_FALSE included, is balanced by one
// CoUninitialize; a failed one never is.
class CCoInitialize {
    DV_DECLARE_ALLOCATORS();

public:
    enum : LONG {
        ModeDefault = 0,           // the library's default (a multithreaded apartment)
        ModeMultiThreaded = 1,
        ModeApartmentThreaded = 2,
        ModeNone = 3,              // nothing initialized, nothing to undo
    };

    // Nothing initialized.
    CCoInitialize();
    static HRESULT InitializeApartment(LONG mode);
    static void UninitializeApartment();
    // A failure is returned and leaves the object as it was. On success the
    // object records the mode as passed and the calling thread; a second
    // success on one object records again and leaves the first unbalanced.
    HRESULT Initialize(LONG mode);
    // Only the initializing thread undoes the initialization; from another
    // thread this changes nothing.
    void Uninitialize();
    // Throws _com_error with the HRESULT when the initialization fails.
    explicit CCoInitialize(LONG mode);
    virtual ~CCoInitialize();

private:
    CCoInitialize(const CCoInitialize&) = delete;
    CCoInitialize& operator=(const CCoInitialize&) = delete;

    DWORD m_nThreadId;
    LONG m_nMode;
};

// Holds one reference on the process's standard global interface table.
class CGlobalInterfaceTable {
    DV_DECLARE_ALLOCATORS();

public:
    CGlobalInterfaceTable();
    void Release();
    HRESULT RevokeInterfaceFromGlobal(DWORD cookie);
    virtual ~CGlobalInterfaceTable();
    // Releases any table held, then creates one in-process.
    HRESULT Create();

    // The held table (no reference added; null before Create), through which
    // interfaces are registered and fetched.
    IGlobalInterfaceTable* GetTable() const { return m_pTable; }

private:
    CGlobalInterfaceTable(const CGlobalInterfaceTable&) = delete;
    CGlobalInterfaceTable& operator=(const CGlobalInterfaceTable&) = delete;

    IGlobalInterfaceTable* m_pTable;
};

} // namespace dvLib
