// Scoped installers of the process-wide failure handlers: the system's
// unhandled-exception filter and the C runtime's invalid-parameter,
// allocation-failure and pure-virtual-call handlers.
//
// The system and the runtime keep one handler of each kind per process, so
// each kind has one owner slot: at most one installer of a kind is installed
// at a time, and a function of the library, registered in its place,
// forwards every call to the virtual handler of the installer in the slot.
// A subclass overrides the handler; the base handlers chain to whatever was
// registered before. An installer must stay alive until it is uninstalled
// (its destructor uninstalls).
#pragma once
#include "dvBase.h"
#include <new.h>
#include <stdlib.h>

namespace dvLib {

class CCrtModule;

class CUnhandledExceptionFilterInstaller {
    DV_DECLARE_ALLOCATORS();

public:
    CUnhandledExceptionFilterInstaller();
    virtual ~CUnhandledExceptionFilterInstaller();
    // Calls the filter registered before, or answers EXCEPTION_CONTINUE_SEARCH
    // when there was none, so that the system's own handling follows.
    virtual LONG OnUnhandledException(EXCEPTION_POINTERS* pointers);

    // FALSE (traced) when another installer of the kind holds the slot, or
    // when the library's filter was found still registered.
    BOOL Install();
    // Registers the earlier filter again; does nothing when not installed.
    void Uninstall();
    BOOL IsInstalled() const;

protected:
    LPTOP_LEVEL_EXCEPTION_FILTER m_pfnPrevious;
    BOOL m_bInstalled;

private:
    CUnhandledExceptionFilterInstaller(const CUnhandledExceptionFilterInstaller&) = delete;
    CUnhandledExceptionFilterInstaller& operator=(const CUnhandledExceptionFilterInstaller&) = delete;
};

class CInvalidParameterHandlerInstaller {
    DV_DECLARE_ALLOCATORS();

public:
    CInvalidParameterHandlerInstaller();
    virtual ~CInvalidParameterHandlerInstaller();
    // Calls the handler registered before; with none, takes the library's
    // handler away, calls the runtime's default handling and registers the
    // library's handler again (the default usually ends the process).
    virtual void OnInvalidParameter(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                                    unsigned int line, uintptr_t reserved);

    // FALSE (traced) when no runtime offers the setter, when another
    // installer of the kind holds the slot, or when the library's handler was
    // found still registered.
    BOOL Install();
    void Uninstall();
    BOOL IsInstalled() const;

protected:
    _invalid_parameter_handler m_pfnPrevious;
    BOOL m_bInstalled;

private:
    CInvalidParameterHandlerInstaller(const CInvalidParameterHandlerInstaller&) = delete;
    CInvalidParameterHandlerInstaller& operator=(const CInvalidParameterHandlerInstaller&) = delete;

    // The runtime registered with, kept loaded while installed.
    CCrtModule* m_pRuntime;
};

// The runtime's allocation-failure handler. Installing also sets the
// runtime's new mode to 1 (uninstalling restores the earlier mode): the
// allocation operators reach the runtime only through malloc, and malloc
// calls the handler only in that mode. C malloc failures reach it too.
class CNewHandler {
    DV_DECLARE_ALLOCATORS();

public:
    CNewHandler();
    virtual ~CNewHandler();
    // Throws std::bad_alloc ("bad allocation") when throw-on-failure is set,
    // else answers 0, and the allocation gives up. Never calls the handler
    // registered before.
    virtual int OnNewFailure(size_t size);

    BOOL Install();
    void Uninstall();
    BOOL IsInstalled() const;
    void SetThrowOnFailure(BOOL throwOnFailure);
    BOOL GetThrowOnFailure() const;

protected:
    _PNH m_pfnPrevious;
    BOOL m_bInstalled;
    BOOL m_bThrowOnFailure;

private:
    CNewHandler(const CNewHandler&) = delete;
    CNewHandler& operator=(const CNewHandler&) = delete;

    int m_nPreviousMode;
    CCrtModule* m_pRuntime;
};

class CPureCallHandler {
    DV_DECLARE_ALLOCATORS();

public:
    CPureCallHandler();
    virtual ~CPureCallHandler();
    // Calls the handler registered before; with none, takes the library's
    // handler away and calls the runtime's _purecall, which ends the process.
    virtual void OnPureCall();

    BOOL Install();
    void Uninstall();
    BOOL IsInstalled() const;

protected:
    _purecall_handler m_pfnPrevious;
    BOOL m_bInstalled;

private:
    CPureCallHandler(const CPureCallHandler&) = delete;
    CPureCallHandler& operator=(const CPureCallHandler&) = delete;

    CCrtModule* m_pRuntime;
};

} // namespace dvLib
