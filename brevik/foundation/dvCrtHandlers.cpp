#include "dvCrtHandlers.h"
#include "dvCatch.h"
#include "dvCrtModule.h"
#include "dvModuleInternal.h"
#include "dvTraceProvider.h"
#include <memory>

// {69eeb9db-4a2c-4b9a-8025-2e51c3a4f3e4}
DV_TRACE_UNIT(0x69eeb9db, 0x4a2c, 0x4b9a, 0x80, 0x25, 0x2e, 0x51, 0xc3, 0xa4, 0xf3, 0xe4);
DV_SOURCE_UNIT("dvCrtHandlers");

namespace dvLib {

namespace {

enum : USHORT {
    MsgNoSetter = 10,
    MsgSlotTaken = 11,
    MsgStillRegistered = 12,
    MsgRuntimeNotBound = 13,
    MsgPureCallWithoutRuntime = 14,
};

// The kinds as the trace names them.
enum : int {
    TraceFilter = 0,
    TraceInvalidParameter = CCrtModule::KindInvalidParameter,
    TraceNewHandler = CCrtModule::KindNewHandler,
    TracePureCall = CCrtModule::KindPureCall,
};

// What OnNewFailure throws: a std::bad_alloc that says what the runtime's own
// allocation failure says.
class CBadAllocation : public std::bad_alloc {
public:
    const char* what() const noexcept override { return "bad allocation"; }
};

// One owner slot per kind, changed only by compare-exchange.
template <class T> bool TakeSlot(T* volatile& slot, T* owner) {
    return ::InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&slot), owner, nullptr) == nullptr;
}

// Leaves a slot that another object owns alone.
template <class T> void GiveSlotBack(T* volatile& slot, T* owner) {
    ::InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&slot), nullptr, owner);
}

// Takes the slot and registers the forwarding function in place of the
// handler that previous receives. A forwarding function found still
// registered leaves nothing to chain to: then nothing stays registered and
// the slot is given back.
template <class Owner, class Handler, class Setter>
bool Register(Owner* volatile& slot, Owner* owner, Handler forward, Handler& previous, Setter set, int kind) {
    if (!TakeSlot(slot, owner)) {
        DV_TRACE_ERROR(MsgSlotTaken, kind);
        return false;
    }
    previous = set(forward);
    if (previous != forward) return true;
    DV_TRACE_ERROR(MsgStillRegistered, kind);
    set(nullptr);
    previous = nullptr;
    GiveSlotBack(slot, owner);
    return false;
}

template <class Owner, class Handler, class Setter>
void Unregister(Owner* volatile& slot, Owner* owner, Handler& previous, Setter set) {
    set(previous);
    previous = nullptr;
    GiveSlotBack(slot, owner);
}

CUnhandledExceptionFilterInstaller* volatile g_pFilterOwner = nullptr;
CInvalidParameterHandlerInstaller* volatile g_pInvalidParameterOwner = nullptr;
CNewHandler* volatile g_pNewHandlerOwner = nullptr;
CPureCallHandler* volatile g_pPureCallOwner = nullptr;

// The functions registered with the system and the runtime. They run on the
// failing thread, whichever it is.
LONG WINAPI ForwardUnhandledException(EXCEPTION_POINTERS* pointers) {
    CUnhandledExceptionFilterInstaller* owner = g_pFilterOwner;
    return owner ? owner->OnUnhandledException(pointers) : EXCEPTION_CONTINUE_SEARCH;
}

void __cdecl ForwardInvalidParameter(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                                     unsigned int line, uintptr_t reserved) {
    CInvalidParameterHandlerInstaller* owner = g_pInvalidParameterOwner;
    if (owner) owner->OnInvalidParameter(expression, function, file, line, reserved);
}

int __cdecl ForwardNewFailure(size_t size) {
    CNewHandler* owner = g_pNewHandlerOwner;
    return owner ? owner->OnNewFailure(size) : 0;
}

void __cdecl ForwardPureCall() {
    CPureCallHandler* owner = g_pPureCallOwner;
    if (owner) owner->OnPureCall();
}

// A base handler with nothing to chain to hands the failure to the runtime's
// own handling. That handling asks the registered handler first, so an
// installed object's forwarding function is taken away around the call, or
// the call would come straight back here. An object that is not installed
// binds the runtime for the call.
template <class Setter, class Handler, class Call>
void CallRuntimeDefault(CCrtModule* owned, CCrtModule::Kind kind, Setter CCrtModule::*setter, Handler forward,
                        Call call) {
    CCrtModule unowned;
    CCrtModule* runtime = owned;
    if (!runtime) {
        if (!unowned.LoadFor(kind)) return;
        runtime = &unowned;
    }
    if (owned) (runtime->*setter)(nullptr);
    if (!call(*runtime)) DV_TRACE_ERROR(MsgRuntimeNotBound, (int)kind);
    if (owned) (runtime->*setter)(forward);
}

// A bound runtime for an installer, or null (traced) when none serves it.
std::unique_ptr<CCrtModule> BindRuntime(CCrtModule::Kind kind) {
    CExceptionInfo info;
    try {
        std::unique_ptr<CCrtModule> runtime(new CCrtModule);
        if (runtime->LoadFor(kind)) return runtime;
    }
    DV_CATCH_ALLOC(info)
    return nullptr;
}

} // namespace

// ---------------------------------------------------------------- CCrtModule

DV_IMPLEMENT_ALLOCATORS(CCrtModule)

CCrtModule::CCrtModule() { Unbind(); }
CCrtModule::~CCrtModule() { Unbind(); }

#define DV_CRT_UNBIND(member, type, name) member = nullptr;
#define DV_CRT_BIND(member, type, name) \
    member = reinterpret_cast<type>(reinterpret_cast<void*>(::GetProcAddress(m_hModule, name)));

void CCrtModule::Unbind() { DV_CRT_FIELDS(DV_CRT_UNBIND) }

void CCrtModule::Free() {
    Unbind();
    CModule::Free();
}

BOOL CCrtModule::LoadRuntime(const wchar_t* dllName) {
    Free();
    if (!detail::LoadFromSystemFolder(*this, dllName)) return FALSE;
    // Plain lookups: a runtime lacks most of these, and a miss is no failure.
    DV_CRT_FIELDS(DV_CRT_BIND)
    return TRUE;
}

bool CCrtModule::Serves(Kind kind) const {
    switch (kind) {
    case KindNewHandler: return SetNewHandler && SetNewMode;
    case KindInvalidParameter: return SetInvalidParameterHandler != nullptr;
    case KindPureCall: return SetPurecallHandler != nullptr;
    }
    return false;
}

BOOL CCrtModule::LoadFor(Kind kind) {
    if (LoadRuntime(L"msvcrt.dll") && Serves(kind)) return TRUE;
    if (kind != KindNewHandler && LoadRuntime(L"ucrtbase.dll") && Serves(kind)) return TRUE;
    DV_TRACE_ERROR(MsgNoSetter, (int)kind);
    Free();
    return FALSE;
}

// ---------------------------------------------------------------- unhandled-exception filter

DV_IMPLEMENT_ALLOCATORS(CUnhandledExceptionFilterInstaller)

CUnhandledExceptionFilterInstaller::CUnhandledExceptionFilterInstaller() : m_pfnPrevious(nullptr), m_bInstalled(FALSE) {}
CUnhandledExceptionFilterInstaller::~CUnhandledExceptionFilterInstaller() { Uninstall(); }

LONG CUnhandledExceptionFilterInstaller::OnUnhandledException(EXCEPTION_POINTERS* pointers) {
    return m_pfnPrevious ? m_pfnPrevious(pointers) : EXCEPTION_CONTINUE_SEARCH;
}

BOOL CUnhandledExceptionFilterInstaller::IsInstalled() const { return m_bInstalled; }

BOOL CUnhandledExceptionFilterInstaller::Install() {
    Uninstall();
    m_bInstalled = Register(g_pFilterOwner, this, &ForwardUnhandledException, m_pfnPrevious,
                            &::SetUnhandledExceptionFilter, TraceFilter);
    return m_bInstalled;
}

void CUnhandledExceptionFilterInstaller::Uninstall() {
    if (m_bInstalled) Unregister(g_pFilterOwner, this, m_pfnPrevious, &::SetUnhandledExceptionFilter);
    m_bInstalled = FALSE;
}

// ---------------------------------------------------------------- invalid-parameter handler

DV_IMPLEMENT_ALLOCATORS(CInvalidParameterHandlerInstaller)

CInvalidParameterHandlerInstaller::CInvalidParameterHandlerInstaller()
    : m_pfnPrevious(nullptr), m_bInstalled(FALSE), m_pRuntime(nullptr) {}
CInvalidParameterHandlerInstaller::~CInvalidParameterHandlerInstaller() { Uninstall(); }

void CInvalidParameterHandlerInstaller::OnInvalidParameter(const wchar_t* expression, const wchar_t* function,
                                                           const wchar_t* file, unsigned int line,
                                                           uintptr_t reserved) {
    if (m_pfnPrevious) {
        m_pfnPrevious(expression, function, file, line, reserved);
        return;
    }
    CallRuntimeDefault(m_pRuntime, CCrtModule::KindInvalidParameter, &CCrtModule::SetInvalidParameterHandler,
                       &ForwardInvalidParameter, [&](const CCrtModule& runtime) {
                           if (runtime.InvalidParameter)
                               runtime.InvalidParameter(expression, function, file, line, reserved);
                           else if (runtime.InvalidParameterNoInfo)
                               runtime.InvalidParameterNoInfo();
                           else
                               return false;
                           return true;
                       });
}

BOOL CInvalidParameterHandlerInstaller::IsInstalled() const { return m_bInstalled; }

BOOL CInvalidParameterHandlerInstaller::Install() {
    Uninstall();
    std::unique_ptr<CCrtModule> runtime = BindRuntime(CCrtModule::KindInvalidParameter);
    if (!runtime || !Register(g_pInvalidParameterOwner, this, &ForwardInvalidParameter, m_pfnPrevious,
                              runtime->SetInvalidParameterHandler, TraceInvalidParameter))
        return FALSE;
    m_pRuntime = runtime.release();
    m_bInstalled = TRUE;
    return TRUE;
}

void CInvalidParameterHandlerInstaller::Uninstall() {
    if (m_bInstalled)
        Unregister(g_pInvalidParameterOwner, this, m_pfnPrevious, m_pRuntime->SetInvalidParameterHandler);
    m_bInstalled = FALSE;
    delete m_pRuntime;
    m_pRuntime = nullptr;
}

// ---------------------------------------------------------------- new handler

DV_IMPLEMENT_ALLOCATORS(CNewHandler)

CNewHandler::CNewHandler()
    : m_pfnPrevious(nullptr), m_bInstalled(FALSE), m_bThrowOnFailure(FALSE), m_nPreviousMode(0), m_pRuntime(nullptr) {}
CNewHandler::~CNewHandler() { Uninstall(); }

int CNewHandler::OnNewFailure(size_t) {
    if (m_bThrowOnFailure) throw CBadAllocation();
    return 0;
}

BOOL CNewHandler::IsInstalled() const { return m_bInstalled; }
void CNewHandler::SetThrowOnFailure(BOOL throwOnFailure) { m_bThrowOnFailure = throwOnFailure; }
BOOL CNewHandler::GetThrowOnFailure() const { return m_bThrowOnFailure; }

BOOL CNewHandler::Install() {
    Uninstall();
    std::unique_ptr<CCrtModule> runtime = BindRuntime(CCrtModule::KindNewHandler);
    if (!runtime ||
        !Register(g_pNewHandlerOwner, this, &ForwardNewFailure, m_pfnPrevious, runtime->SetNewHandler, TraceNewHandler))
        return FALSE;
    // The allocation operators reach the runtime only through malloc, which
    // calls the handler only in new mode 1.
    m_nPreviousMode = runtime->SetNewMode(1);
    m_pRuntime = runtime.release();
    m_bInstalled = TRUE;
    return TRUE;
}

void CNewHandler::Uninstall() {
    if (m_bInstalled) {
        Unregister(g_pNewHandlerOwner, this, m_pfnPrevious, m_pRuntime->SetNewHandler);
        m_pRuntime->SetNewMode(m_nPreviousMode);
    }
    m_bInstalled = FALSE;
    delete m_pRuntime;
    m_pRuntime = nullptr;
}

// ---------------------------------------------------------------- pure-call handler

DV_IMPLEMENT_ALLOCATORS(CPureCallHandler)

CPureCallHandler::CPureCallHandler() : m_pfnPrevious(nullptr), m_bInstalled(FALSE), m_pRuntime(nullptr) {}
CPureCallHandler::~CPureCallHandler() { Uninstall(); }

void CPureCallHandler::OnPureCall() {
    if (m_pfnPrevious) {
        m_pfnPrevious();
        return;
    }
    CallRuntimeDefault(m_pRuntime, CCrtModule::KindPureCall, &CCrtModule::SetPurecallHandler, &ForwardPureCall,
                       [](const CCrtModule& runtime) {
                           if (!runtime.PureCall) return false;
                           runtime.PureCall();
                           return true;
                       });
}

BOOL CPureCallHandler::IsInstalled() const { return m_bInstalled; }

BOOL CPureCallHandler::Install() {
    Uninstall();
    std::unique_ptr<CCrtModule> runtime = BindRuntime(CCrtModule::KindPureCall);
    if (!runtime || !Register(g_pPureCallOwner, this, &ForwardPureCall, m_pfnPrevious, runtime->SetPurecallHandler,
                              TracePureCall))
        return FALSE;
    m_pRuntime = runtime.release();
    m_bInstalled = TRUE;
    return TRUE;
}

void CPureCallHandler::Uninstall() {
    if (m_bInstalled) Unregister(g_pPureCallOwner, this, m_pfnPrevious, m_pRuntime->SetPurecallHandler);
    m_bInstalled = FALSE;
    delete m_pRuntime;
    m_pRuntime = nullptr;
}

} // namespace dvLib

// GCC-built code calls this for a pure virtual call; the static runtime
// leaves it unresolved, so that such a call would jump to address 0. The
// library's classes send it to the runtime's _purecall instead, which calls
// the installed pure-call handler and ends the process.
extern "C" [[noreturn]] void __cxa_pure_virtual() {
    dvLib::CCrtModule runtime;
    if (runtime.LoadFor(dvLib::CCrtModule::KindPureCall) && runtime.PureCall)
        runtime.PureCall();
    else
        DV_TRACE_ERROR(dvLib::MsgPureCallWithoutRuntime);
    // Nothing may continue past a pure call, whatever the runtime did.
    ::abort();
}
