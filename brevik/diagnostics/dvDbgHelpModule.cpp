#include "dvDbgHelpModule.h"
#include "dvDbgHelpModuleInternal.h"
#include "dvCatch.h"
#include "dvFile.h"
#include "dvHandle.h"
#include "dvModuleInternal.h"
#include "dvPrivilege.h"
#include "dvTraceProvider.h"

// {cf1a9150-dcdf-4590-b988-783f0221abd7}
DV_TRACE_UNIT(0xcf1a9150, 0xdcdf, 0x4590, 0xb9, 0x88, 0x78, 0x3f, 0x02, 0x21, 0xab, 0xd7);
DV_SOURCE_UNIT("dvDbgHelpModule");

namespace dvLib {

namespace {

enum : USHORT {
    MsgWriterNotBound = 10,
    MsgNullDumpPath = 11,
    MsgDumpFileNotCreated = 12,
    MsgDebugPrivilegeNotEnabled = 13,
    MsgProcessNotOpened = 14,
    MsgDumpNotWritten = 15,
    MsgDumpNotRenamed = 16,
};

// An empty or cut-off dump under a valid dump name would pass for evidence:
// the file of a dump that failed goes, once closed.
class CFailedDumpRemover {
public:
    explicit CFailedDumpRemover(const wchar_t* path) : m_pszPath(path), m_bArmed(false) {}
    ~CFailedDumpRemover() {
        if (m_bArmed) ::DeleteFileW(m_pszPath);
    }
    void Arm() { m_bArmed = true; }
    void Keep() { m_bArmed = false; }

private:
    CFailedDumpRemover(const CFailedDumpRemover&) = delete;
    CFailedDumpRemover& operator=(const CFailedDumpRemover&) = delete;

    const wchar_t* m_pszPath;
    bool m_bArmed;
};

} // namespace

DV_IMPLEMENT_ALLOCATORS(CDbgHelpModule)

CDbgHelpModule::CDbgHelpModule() { Bind(false); }
CDbgHelpModule::~CDbgHelpModule() { Bind(false); }

bool CDbgHelpModule::Bind(bool bind) {
    if (!bind) {
        MiniDumpWriteDump = nullptr;
        StackWalk64 = nullptr;
        UnDecorateSymbolName = nullptr;
        UnDecorateSymbolNameW = nullptr;
        SymFunctionTableAccess64 = nullptr;
        SymGetModuleBase64 = nullptr;
        return true;
    }
    if (!IsLoaded()) return false;
    bool all = detail::BindOne(*this, MiniDumpWriteDump, "MiniDumpWriteDump");
    all = detail::BindOne(*this, StackWalk64, "StackWalk64") && all;
    all = detail::BindOne(*this, SymFunctionTableAccess64, "SymFunctionTableAccess64") && all;
    all = detail::BindOne(*this, SymGetModuleBase64, "SymGetModuleBase64") && all;
    all = detail::BindOne(*this, UnDecorateSymbolName, "UnDecorateSymbolName") && all;
    all = detail::BindOne(*this, UnDecorateSymbolNameW, "UnDecorateSymbolNameW") && all;
    return all;
}

bool CDbgHelpModule::Load(const wchar_t* path) {
    Bind(false);
    if (!CModule::Load(path)) return false;
    return Bind(true);
}

bool CDbgHelpModule::LoadEx(const wchar_t* path, DWORD flags) {
    Bind(false);
    if (!CModule::LoadEx(path, flags)) return false;
    return Bind(true);
}

void CDbgHelpModule::Free() {
    Bind(false);
    CModule::Free();
}

bool CDbgHelpModule::Load() {
    Free();
    // Only the system folder's copy: a DbgHelp found along the search path
    // could be anyone's. It counts as loaded even when it lacks a function.
    if (!detail::LoadFromSystemFolder(*this, L"DBGHELP.DLL")) return false;
    Bind(true);
    return true;
}

bool CDbgHelpModule::WriteDump(const wchar_t* path, DWORD dumpType, EXCEPTION_POINTERS* pointers) {
    return detail::WriteProcessDump(*this, path, dumpType, pointers, nullptr);
}

bool detail::WriteProcessDump(CDbgHelpModule& dbgHelp, const wchar_t* path, DWORD dumpType,
                              EXCEPTION_POINTERS* pointers, MINIDUMP_CALLBACK_INFORMATION* callback) {
    if (!dbgHelp.MiniDumpWriteDump) {
        DV_TRACE_ERROR(MsgWriterNotBound);
        return false;
    }
    if (!path) {
        DV_TRACE_ERROR(MsgNullDumpPath);
        return false;
    }
    const DWORD processId = ::GetCurrentProcessId();
    CExceptionInfo info;
    try {
        CStringW work(path);
        work += detail::kDumpWorkSuffix;
        // Declared in this order so that the process handle goes first, then
        // the privilege state, then the file, and last a failed dump's file.
        CFailedDumpRemover remover(work.GetString());
        CFile file;
        // Not shared: a leftover sweep at another start leaves it alone.
        if (!file.Open(work.GetString(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {
            DV_TRACE_ERROR(MsgDumpFileNotCreated, work.GetString(), file.GetLastError());
            return false;
        }
        remover.Arm();
        {
            CPrivilege debug;
            if (!debug.EnableForCurrentThread(L"SeDebugPrivilege")) DV_TRACE_WARNING(MsgDebugPrivilegeNotEnabled);
            CHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId));
            if (!process.IsValid()) {
                DV_TRACE_ERROR(MsgProcessNotOpened, processId, ::GetLastError());
                return false;
            }
            MINIDUMP_EXCEPTION_INFORMATION exception = {::GetCurrentThreadId(), pointers, TRUE};
            // Without pointers DbgHelp would read an exception record from
            // address 0 of the process and store what it finds there: such a
            // dump goes without an exception instead.
            if (!dbgHelp.MiniDumpWriteDump(process, processId, file.GetHandle(), static_cast<MINIDUMP_TYPE>(dumpType),
                                           pointers ? &exception : nullptr, nullptr, callback)) {
                DV_TRACE_ERROR(MsgDumpNotWritten, processId, path, dumpType, ::GetLastError());
                return false;
            }
        }
        file.Close();
        if (!::MoveFileExW(work.GetString(), path, MOVEFILE_REPLACE_EXISTING)) {
            DV_TRACE_ERROR(MsgDumpNotRenamed, work.GetString(), path, ::GetLastError());
            return false;
        }
        remover.Keep();
        return true;
    }
    DV_CATCH_ALLOC_ATL(info)
    return false;
}

__attribute__((noinline)) bool CDbgHelpModule::WriteDumpHere(const wchar_t* path, DWORD dumpType) {
    CONTEXT context;
    ::RtlCaptureContext(&context);
    EXCEPTION_RECORD record = {};
    record.ExceptionAddress = __builtin_return_address(0);
    EXCEPTION_POINTERS pointers = {&record, &context};
    return WriteDump(path, dumpType, &pointers);
}

} // namespace dvLib
