/*
 * Owns loaded DLLs and binds their exports to typed function pointers at run time. CModule holds
 * one HMODULE and frees it on replacement or destruction; the binding classes derive from it and
 * add a Bind method that clears or looks up the pointers named in a field list. A binding's load
 * clears the pointers, frees the old DLL, loads the new one and then binds, so no pointer outlasts
 * the module it came from. Load() without a path takes the DLL from the system directory.
 */
#include "dvModule.h"
#include "dvCatch.h"
#include "dvLayerSeams.h"
#include "dvModuleInternal.h"
#include "dvOSInfo.h"
#include "dvProcessEnding.h"
#include "dvSplitPath.h"
#include "dvStringConvert.h"
#include "dvTraceProvider.h"

// {c1bef8d1-1a25-4799-866c-25feb97a6181}
DV_TRACE_UNIT(0xc1bef8d1, 0x1a25, 0x4799, 0x86, 0x6c, 0x25, 0xfe, 0xb9, 0x7a, 0x61, 0x81);
DV_SOURCE_UNIT("dvModule");

namespace dvLib {

namespace {

enum : USHORT {
    MsgLoadFailed = 10,
    MsgNullName = 11,
    MsgMissingExport = 12,
    MsgMissingOrdinal = 13,
    MsgNameNotConverted = 14,
    MsgNoSystemDirectory = 15,
    MsgNameNotAppended = 16,
    MsgBindingNotLoaded = 17,
    MsgNothingLoaded = 18,
    MsgDirectoryArgument = 19,
    MsgDirectoryNotExpanded = 20,
    MsgDirectoryNotJoined = 21,
    MsgBindingIncomplete = 22,
};

// The steps every binding shares, written once.
template <typename B> BOOL LoadBinding(B& binding, const wchar_t* path) {
    // Cleared first, so a failed load leaves no pointers into the module that CModule::Load frees.
    binding.Bind(false);
    // The qualified name picks the plain load, as the binding's own Load(path) leads back here and
    // would recurse. With an export missing the result is FALSE, yet the DLL stays loaded.
    if (!binding.CModule::Load(path)) return FALSE;
    return binding.Bind(true);
}

template <typename B> BOOL LoadBindingEx(B& binding, const wchar_t* path, DWORD flags) {
    binding.Bind(false);
    if (!binding.CModule::LoadEx(path, flags)) return FALSE;
    return binding.Bind(true);
}

template <typename B> void FreeBinding(B& binding) {
    // Pointers go before the DLL, since FreeLibrary may unmap the code they lead to.
    binding.Bind(false);
    binding.CModule::Free();
}

// everyFunction: success needs every function bound, not just the DLL.
template <typename B> BOOL LoadBindingFromSystem(B& binding, const wchar_t* dllName, bool everyFunction = false) {
    // Without this, a failure to build the path would leave the previous DLL and its pointers in
    // place.
    FreeBinding(binding);
    if (!detail::LoadFromSystemFolder(binding, dllName)) return FALSE;
    // Otherwise success whenever the DLL itself loaded: callers test the one
    // pointer they are about to call.
    if (binding.Bind(true) || !everyFunction) return TRUE;
    DV_TRACE_ERROR(MsgBindingIncomplete, dllName);
    return FALSE;
}

} // namespace

namespace detail {

// The full path keeps the loader from searching other folders for the DLL itself. The old handle
// is released only inside LoadEx, so failing to build the path leaves it held.
BOOL LoadFromSystemFolder(CModule& module, const wchar_t* dllName) {
    CStringW path;
    if (!CSplitPath::GetSystemDirectory(path)) {
        DV_TRACE_ERROR(MsgNoSystemDirectory, dllName);
        return FALSE;
    }
    if (!AppendPath(path, dllName)) {
        DV_TRACE_ERROR(MsgNameNotAppended, dllName);
        return FALSE;
    }
    if (module.LoadEx(path.GetString(), LOAD_WITH_ALTERED_SEARCH_PATH)) return TRUE;
    DV_TRACE_ERROR(MsgBindingNotLoaded, path.GetString());
    return FALSE;
}

} // namespace detail

// Asks ntdll whether the process is shutting down. The export is looked up once, on the first
// call, and kept in a static; ntdll is mapped in each Win32 process, so there is no reference to
// release. Without the export the answer is false.
bool IsProcessEnding() {
    typedef BOOLEAN(WINAPI * PFN_SHUTDOWN)();
    static PFN_SHUTDOWN s_pfn = reinterpret_cast<PFN_SHUTDOWN>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
    return s_pfn && s_pfn();
}

// ---------------------------------------------------------------- CModule

DV_IMPLEMENT_ALLOCATORS(CModule)

CModule::CModule() : m_hModule(nullptr) {}
CModule::CModule(HMODULE module) : m_hModule(module) {}
CModule::~CModule() { Free(); }

HMODULE CModule::GetHandle() const { return m_hModule; }
// A handle written through this pointer is owned from then on; one already there is not freed
// first.
HMODULE* CModule::GetHandlePtr() { return &m_hModule; }
BOOL CModule::IsLoaded() const { return m_hModule != nullptr; }

void CModule::Free() {
    if (m_hModule) {
        ::FreeLibrary(m_hModule);
        m_hModule = nullptr;
    }
}

// Frees the held module, then owns the new handle without adding a reference, so the caller must
// not free it too. Null simply empties the object.
BOOL CModule::Attach(HMODULE module) {
    Free();
    m_hModule = module;
    return TRUE;
}

CModule& CModule::operator=(HMODULE module) {
    Attach(module);
    return *this;
}

// Passes the reference to the caller, who must now call FreeLibrary.
HMODULE CModule::Detach() {
    HMODULE module = m_hModule;
    m_hModule = nullptr;
    return module;
}

BOOL CModule::Load(const wchar_t* path) {
    // The old module goes before the new one is tried, so after a failure the object is empty.
    Free();
    m_hModule = ::LoadLibraryW(path);
    if (m_hModule) return TRUE;
    DV_TRACE_ERROR(MsgLoadFailed, path, ::GetLastError());
    return FALSE;
}

BOOL CModule::LoadEx(const wchar_t* path, DWORD flags) {
    Free();
    m_hModule = ::LoadLibraryExW(path, nullptr, flags);
    if (m_hModule) return TRUE;
    DV_TRACE_ERROR(MsgLoadFailed, path, ::GetLastError());
    return FALSE;
}

// Only the final LoadEx replaces the held module; a bad argument, a failed expansion or a failed
// join returns with it still loaded.
BOOL CModule::LoadFromDirectory(const wchar_t* fileName, const wchar_t* directory) {
    // An empty name would leave the directory alone to load, and that failed
    // load would cost the caller the module held.
    if (!fileName || !*fileName || !directory || !*directory) {
        DV_TRACE_ERROR(MsgDirectoryArgument, fileName, directory);
        return FALSE;
    }
    CStringW path;
    if (!detail::ExpandPath(directory, path)) {
        DV_TRACE_ERROR(MsgDirectoryNotExpanded, directory);
        return FALSE;
    }
    if (!AppendPath(path, fileName)) {
        DV_TRACE_ERROR(MsgDirectoryNotJoined, path.GetString(), fileName);
        return FALSE;
    }
    // The flag makes the loader look for dependencies in the DLL's own folder first, and is meant
    // for a full path.
    return LoadEx(path.GetString(), LOAD_WITH_ALTERED_SEARCH_PATH);
}

FARPROC CModule::GetProcAddress(const char* name) const {
    if (!name) {
        DV_TRACE_ERROR(MsgNullName);
        return nullptr;
    }
    // The system takes a null module for the process executable: an empty
    // object must not hand out the host's exports.
    if (!m_hModule) {
        DV_TRACE_ERROR(MsgNothingLoaded, name);
        ::SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    FARPROC proc = ::GetProcAddress(m_hModule, name);
    if (!proc) DV_TRACE_WARNING(MsgMissingExport, name, ::GetLastError());
    return proc;
}

FARPROC CModule::GetProcAddress(WORD ordinal) const {
    if (!m_hModule) {
        DV_TRACE_ERROR(MsgNothingLoaded, (ULONG)ordinal);
        ::SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // MAKEINTRESOURCEA puts the ordinal in the low word under a zero high word, which is how the
    // system tells it from a name pointer.
    FARPROC proc = ::GetProcAddress(m_hModule, MAKEINTRESOURCEA(ordinal));
    if (!proc) DV_TRACE_WARNING(MsgMissingOrdinal, (ULONG)ordinal, ::GetLastError());
    return proc;
}

// Export names are narrow, so the name goes through the ANSI code page first. CW2AEX keeps short
// names in its 128-byte buffer and allocates for longer ones, which may throw; a caught failure
// falls through to the trace and returns null.
FARPROC CModule::GetProcAddress(const wchar_t* name) const {
    if (!name) {
        DV_TRACE_ERROR(MsgNullName);
        return nullptr;
    }
    CExceptionInfo info;
    try {
        CW2AEX<128> ansi(name, CP_ACP);
        return GetProcAddress(static_cast<const char*>(ansi));
    }
    DV_CATCH_ALLOC_ATL_AT(info, 194)
    DV_TRACE_ERROR(MsgNameNotConverted, name);
    return nullptr;
}

// ---------------------------------------------------------------- bindings

#define DV_BINDING_COMMON_(Class, dllName, everyFunction)                                          \
    DV_IMPLEMENT_ALLOCATORS(Class)                                                                 \
    BOOL Class::Load(const wchar_t* path) { return LoadBinding(*this, path); }                     \
    BOOL Class::LoadEx(const wchar_t* path, DWORD flags) { return LoadBindingEx(*this, path, flags); } \
    void Class::Free() { FreeBinding(*this); }                                                     \
    void Class::Unload() { FreeBinding(*this); }                                                   \
    BOOL Class::Load() { return LoadBindingFromSystem(*this, dllName, everyFunction); }
// Load() of these bindings returns TRUE once the DLL is loaded, whatever Bind found, so test the
// pointer before calling it.
#define DV_BINDING_COMMON(Class, dllName) DV_BINDING_COMMON_(Class, dllName, false)

#define DV_UNBIND(field) field = nullptr;
// BindOne stands before the && so that it runs even after a miss: if the first of three exports is
// missing, the other two are still bound and all ends false.
#define DV_BIND(field) all = detail::BindOne(*this, field, #field) && all;

// Bind(false) clears every pointer; Bind(true) needs a loaded module and
// looks every function up, answering whether all were found.
#define DV_BINDING_BIND(Class, FIELDS)   \
    BOOL Class::Bind(bool bind) {        \
        if (!bind) {                     \
            FIELDS(DV_UNBIND)            \
            return TRUE;                 \
        }                                \
        if (!IsLoaded()) return FALSE;   \
        bool all = true;                 \
        FIELDS(DV_BIND)                  \
        return all;                      \
    }

// KERNEL32: SetWaitableTimerEx exists from Windows 7 on; older systems lack it
// without that counting as a failed binding.
DV_BINDING_COMMON(CKernel32Module, L"KERNEL32.DLL")
CKernel32Module::CKernel32Module() { Bind(false); }
CKernel32Module::~CKernel32Module() {}
// Two field lists are needed: a miss in the first counts on each system, a miss in the late one
// only from Windows 7 on.
BOOL CKernel32Module::Bind(bool bind) {
    if (!bind) {
        DV_KERNEL32_FIELDS(DV_UNBIND)
        DV_KERNEL32_LATE_FIELDS(DV_UNBIND)
        return TRUE;
    }
    if (!IsLoaded()) return FALSE;
    bool all = true;
    DV_KERNEL32_FIELDS(DV_BIND)
    if (COSInfo::IsWindows7(true)) {
        DV_KERNEL32_LATE_FIELDS(DV_BIND)
    } else {
        DV_KERNEL32_LATE_FIELDS(DV_UNBIND)
    }
    return all;
}

DV_BINDING_COMMON(CDbgHelpImageModule, L"DBGHELP.DLL")
DV_BINDING_BIND(CDbgHelpImageModule, DV_DBGHELP_IMAGE_FIELDS)
CDbgHelpImageModule::CDbgHelpImageModule() { Bind(false); }
CDbgHelpImageModule::~CDbgHelpImageModule() {}

DV_BINDING_COMMON(CDbgEngModule, L"DBGENG.DLL")
DV_BINDING_BIND(CDbgEngModule, DV_DBGENG_FIELDS)
CDbgEngModule::CDbgEngModule() { Bind(false); }
CDbgEngModule::~CDbgEngModule() { Bind(false); }

// Load() may return TRUE with all three pointers null, because Bind wipes a partial set.
DV_BINDING_COMMON(CVersionModule, L"VERSION.DLL")
CVersionModule::CVersionModule() { Bind(false); }
CVersionModule::~CVersionModule() { Bind(false); }
BOOL CVersionModule::Bind(bool bind) {
    if (!bind) {
        DV_VERSION_FIELDS(DV_UNBIND)
        return TRUE;
    }
    if (!IsLoaded()) return FALSE;
    bool all = true;
    DV_VERSION_FIELDS(DV_BIND)
    // Half a binding is none: callers test one pointer and use all three.
    if (!all) Bind(false);
    return all;
}

DV_BINDING_COMMON(CImm32Module, L"IMM32.DLL")
DV_BINDING_BIND(CImm32Module, DV_IMM32_FIELDS)
CImm32Module::CImm32Module() { Bind(false); }
CImm32Module::~CImm32Module() {}

DV_BINDING_COMMON(COle32Module, L"OLE32.DLL")
DV_BINDING_BIND(COle32Module, DV_OLE32_FIELDS)
COle32Module::COle32Module() { Bind(false); }
COle32Module::~COle32Module() {}

// PSAPI, Toolhelp and NTDLL clear their pointers before the module goes.
DV_BINDING_COMMON(CPsapiModule, L"PSAPI.DLL")
DV_BINDING_BIND(CPsapiModule, DV_PSAPI_FIELDS)
CPsapiModule::CPsapiModule() { Bind(false); }
CPsapiModule::~CPsapiModule() { Bind(false); }

// KERNEL32.DLL is already mapped in the process, so loading it only adds a reference that Free
// gives back.
DV_BINDING_COMMON(CToolhelpModule, L"KERNEL32.DLL")
DV_BINDING_BIND(CToolhelpModule, DV_TOOLHELP_FIELDS)
CToolhelpModule::CToolhelpModule() { Bind(false); }
CToolhelpModule::~CToolhelpModule() { Bind(false); }

DV_BINDING_COMMON(CNtDllModule, L"NTDLL.DLL")
DV_BINDING_BIND(CNtDllModule, DV_NTDLL_FIELDS)
CNtDllModule::CNtDllModule() { Bind(false); }
CNtDllModule::~CNtDllModule() { Bind(false); }

DV_BINDING_COMMON(CWtsApiModule, L"WTSAPI32.DLL")
DV_BINDING_BIND(CWtsApiModule, DV_WTSAPI_FIELDS)
CWtsApiModule::CWtsApiModule() { Bind(false); }
CWtsApiModule::~CWtsApiModule() {}

// With everyFunction set, Load() returns FALSE when a single export is missing, but the DLL stays
// loaded; go by the result, not by IsLoaded().
DV_BINDING_COMMON_(CKernel32MemoryModule, L"KERNEL32.DLL", true)
DV_BINDING_BIND(CKernel32MemoryModule, DV_KERNEL32_MEMORY_FIELDS)
CKernel32MemoryModule::CKernel32MemoryModule() { Bind(false); }
CKernel32MemoryModule::~CKernel32MemoryModule() { Bind(false); }

DV_BINDING_COMMON_(CPsapiMemoryModule, L"PSAPI.DLL", true)
DV_BINDING_BIND(CPsapiMemoryModule, DV_PSAPI_MEMORY_FIELDS)
CPsapiMemoryModule::CPsapiMemoryModule() { Bind(false); }
CPsapiMemoryModule::~CPsapiMemoryModule() { Bind(false); }

} // namespace dvLib
