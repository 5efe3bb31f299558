/*
 * Lists running processes with their image path, parent, WOW64 flag and modules, through PSAPI
 * with NTDLL or through Toolhelp. Load binds the system libraries and notes which way is usable;
 * EnumProcesses and GetProcess clear their output and let ByMethod choose the way. Both ways fill
 * a CProcessRecord whose inherited CModuleRecord part describes the main image, while the other
 * modules go into m_modules keyed by handle. The PSAPI listing keeps a record whose path it could
 * learn even if other steps failed; the Toolhelp one keeps a record only if its steps succeeded.
 * FALSE therefore does not mean that the output is empty.
 */
#include "dvSystemInfo.h"
#include "dvCatch.h"
#include "dvHandle.h"
#include "dvMemory.h"
#include "dvOSInfo.h"
#include "dvPEBReader.h"
#include "dvPrivilege.h"
#include "dvTraceProvider.h"
#include <wchar.h>

// {e6919330-5409-48c7-8585-9170a85de20a}
DV_TRACE_UNIT(0xe6919330, 0x5409, 0x48c7, 0x85, 0x85, 0x91, 0x70, 0xa8, 0x5d, 0xe2, 0x0a);
DV_SOURCE_UNIT("dvSystemInfo.cpp");

namespace dvLib {

namespace {

enum : USHORT {
    MsgParentNotBound = 10,
    MsgParentQueryFailed = 11,
    MsgParentOpenFailed = 12,
    MsgKernel32Failed = 13,
    MsgPsapiUnusable = 14,
    MsgToolhelpUnusable = 15,
    MsgNothingUsable = 16,
    MsgPrivilegeNotEnabled = 17,
    MsgUnknownMethod = 18,
    MsgPsapiWayFailed = 19,
    MsgNotLoaded = 20,
    MsgPsapiNotBound = 21,
    MsgToolhelpNotBound = 22,
    MsgEnumProcessesFailed = 23,
    MsgProcessFailed = 24,
    MsgNoNtDll = 25,
    MsgOpenFailed = 26,
    MsgWow64Failed = 27,
    MsgModulesFailed = 28,
    MsgEnumModulesFailed = 29,
    MsgModuleFailed = 30,
    MsgModuleNameFailed = 31,
    MsgModuleInformationFailed = 32,
    MsgImageNameFailed = 33,
    MsgSnapshotFailed = 34,
    MsgFirstEntryFailed = 35,
    MsgNextEntryFailed = 36,
    MsgNothingListed = 37,
    MsgProcessNotListed = 38,
    MsgNotStarted = 39,
    MsgReaderFailed = 40,
    MsgModuleListChanging = 41,
};

// The PSAPI module functions read the target's memory, so they need PROCESS_VM_READ beside the
// query right. A process that refuses either one fails at OpenProcess.
const DWORD kPsapiAccess = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;
// Paths longer than the system's own limit are not paths.
const DWORD kLongestPath = 32768;

// Fills text through a call that truncates silently: the buffer doubles
// while the answer fills it. Answers the call's last result (0: failure).
template <typename Call> DWORD FillGrowing(CStringW& text, Call call) {
    DWORD size = MAX_PATH;
    for (;;) {
        DWORD got = call(text.GetBuffer((int)size), size);
        // Strictly less, because a count equal to the size is how a cut text looks. A path of 300
        // characters fills the first 260 and is asked for again with 520, where 300 is the answer.
        // A result of 0 also leaves here, with text empty.
        if (got < size) {
            text.ReleaseBuffer((int)got);
            return got;
        }
        text.ReleaseBuffer(0);
        // The sizes run 260, 520 and so on to 33280, so the eighth full answer is the last one.
        if (size >= kLongestPath) {
            ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        size *= 2;
    }
}

// The choice between the two ways that both public listings make, with
// SeDebugPrivilege enabled on the calling thread for its duration. In
// automatic mode a failed PSAPI way is followed by Toolhelp only when it
// found nothing at all; what Toolhelp finds then is kept, but the listing
// still answers false.
template <typename Psapi, typename Toolhelp, typename Found>
BOOL ByMethod(DWORD method, BOOL psapiUsable, BOOL toolhelpUsable, DWORD processId, Psapi psapi, Toolhelp toolhelp,
              Found found) {
    CPrivilege debug;
    // Not fatal: many processes of the same user can be opened without the privilege, others may
    // refuse.
    if (!debug.EnableForCurrentThread(L"SeDebugPrivilege")) DV_TRACE_WARNING(MsgPrivilegeNotEnabled);
    switch (method) {
    case CSystemInfo::EnumAutomatic:
        break;
    // A way asked for by name runs without a look at the usable flags; the ways check their own
    // function pointers and fail if these are missing.
    case CSystemInfo::EnumToolhelp:
        return toolhelp();
    case CSystemInfo::EnumPsapi:
        return psapi();
    default:
        DV_TRACE_ERROR(MsgUnknownMethod, method);
        return FALSE;
    }
    if (psapiUsable) {
        if (psapi()) return TRUE;
        DV_TRACE_WARNING(MsgPsapiWayFailed, processId);
        if (!found()) toolhelp();
        return FALSE;
    }
    if (toolhelpUsable) return toolhelp();
    DV_TRACE_ERROR(MsgNotLoaded);
    return FALSE;
}

} // namespace

// ---------------------------------------------------------------- records

DV_IMPLEMENT_ALLOCATORS(CModuleRecord)

CModuleRecord::CModuleRecord() : m_hModule(nullptr), m_pBaseAddress(nullptr), m_dwImageSize(0) {}

CModuleRecord::CModuleRecord(const CModuleRecord& other)
    : m_hModule(other.m_hModule), m_strPath(other.m_strPath), m_pBaseAddress(other.m_pBaseAddress),
      m_dwImageSize(other.m_dwImageSize) {}

CModuleRecord::~CModuleRecord() {}

// The path goes first because only its copy can throw; a failure there leaves handle, base and
// size untouched.
CModuleRecord& CModuleRecord::operator=(const CModuleRecord& other) {
    if (this != &other) {
        m_strPath = other.m_strPath;
        m_hModule = other.m_hModule;
        m_pBaseAddress = other.m_pBaseAddress;
        m_dwImageSize = other.m_dwImageSize;
    }
    return *this;
}

CModuleRecord& CModuleRecord::operator=(CModuleRecord&& other) {
    if (this != &other) {
        m_strPath = static_cast<CStringW&&>(other.m_strPath);
        m_hModule = other.m_hModule;
        m_pBaseAddress = other.m_pBaseAddress;
        m_dwImageSize = other.m_dwImageSize;
    }
    return *this;
}

// Nothing is freed: m_hModule is a load address in the listed process, and the record holds no
// reference to it.
void CModuleRecord::Reset() {
    m_hModule = nullptr;
    m_strPath.Empty();
    m_pBaseAddress = nullptr;
    m_dwImageSize = 0;
}

DV_IMPLEMENT_ALLOCATORS(CProcessRecord)

CProcessRecord::CProcessRecord() : m_dwProcessId(0), m_dwParentProcessId(0), m_bWow64(FALSE) {}

CProcessRecord::CProcessRecord(const CProcessRecord& other)
    : CModuleRecord(other), m_dwProcessId(other.m_dwProcessId), m_dwParentProcessId(other.m_dwParentProcessId),
      m_bWow64(other.m_bWow64), m_modules(other.m_modules) {}

CProcessRecord::~CProcessRecord() {}

CProcessRecord& CProcessRecord::operator=(const CProcessRecord& other) {
    if (this != &other) {
        m_modules = other.m_modules;
        CModuleRecord::operator=(other);
        m_dwProcessId = other.m_dwProcessId;
        m_dwParentProcessId = other.m_dwParentProcessId;
        m_bWow64 = other.m_bWow64;
    }
    return *this;
}

void CProcessRecord::Reset() {
    CModuleRecord::Reset();
    m_dwProcessId = 0;
    m_dwParentProcessId = 0;
    m_bWow64 = FALSE;
    m_modules.clear();
}

// ---------------------------------------------------------------- NTDLL

BOOL CNtDllModule::GetParentProcessId(HANDLE process, DWORD& parent) {
    parent = 0;
    if (!NtQueryInformationProcess) {
        DV_TRACE_ERROR(MsgParentNotBound);
        return FALSE;
    }
    // PROCESS_BASIC_INFORMATION: the creator's id is its last field.
    ULONG_PTR basic[6] = {};
    // Six pointer-sized slots match the structure in both builds: 24 bytes in 32-bit code, 48 in
    // 64-bit code. A status of 0 is success.
    LONG status = NtQueryInformationProcess(process, 0 /* ProcessBasicInformation */, basic, sizeof basic, nullptr);
    if (status != 0) {
        DV_TRACE_ERROR(MsgParentQueryFailed, status);
        return FALSE;
    }
    // The id is the one recorded at creation; the parent may have ended since, and its id may
    // belong to another process.
    parent = (DWORD)basic[5];
    return TRUE;
}

BOOL CNtDllModule::GetParentProcessId(DWORD processId, DWORD& parent) {
    parent = 0;
    CHandle process(::OpenProcess(kPsapiAccess, FALSE, processId));
    if (!process.IsValid()) {
        DV_TRACE_ERROR(MsgParentOpenFailed, processId, ::GetLastError());
        return FALSE;
    }
    // The cast selects the HANDLE overload; the DWORD one would be this method again.
    return GetParentProcessId(static_cast<HANDLE>(process), parent);
}

// ---------------------------------------------------------------- CSystemInfo

DV_IMPLEMENT_ALLOCATORS(CSystemInfo)

CSystemInfo::CSystemInfo()
    : m_pNtDll(nullptr), m_bPsapiUsable(FALSE), m_bToolhelpUsable(FALSE), m_dwEnumMethod(EnumAutomatic) {}

CSystemInfo::~CSystemInfo() { Unload(); }

// GetProcessImageFileNameW is not required here: it only serves as a fallback for the path, and
// GetProcessImagePsapi checks for it on its own.
BOOL CSystemInfo::PsapiBound() const {
    return m_psapi.EnumProcessModules && m_psapi.GetModuleFileNameExW && m_psapi.GetModuleInformation &&
           m_psapi.EnumProcesses;
}

BOOL CSystemInfo::ToolhelpBound() const {
    return m_toolhelp.CreateToolhelp32Snapshot && m_toolhelp.Module32FirstW && m_toolhelp.Module32NextW &&
           m_toolhelp.Process32FirstW && m_toolhelp.Process32NextW;
}

// Can be called again, since it begins with Unload. KERNEL32 is required, and so is one of the two
// ways; the loss of the other is only a warning.
BOOL CSystemInfo::Load() {
    Unload();
    CExceptionInfo info;
    try {
        m_pNtDll = new CNtDllModule;
    }
    DV_CATCH_ALLOC_ATL(info)
    if (!m_pNtDll) return FALSE;
    if (!m_kernel32.Load()) {
        DV_TRACE_ERROR(MsgKernel32Failed);
        return FALSE;
    }
    // The PSAPI way takes the parent id from NTDLL, so it needs both libraries. The pointers are
    // tested last because they are bound only once the library is loaded.
    m_bPsapiUsable = m_psapi.Load() && m_pNtDll->Load() && PsapiBound();
    if (!m_bPsapiUsable) DV_TRACE_WARNING(MsgPsapiUnusable);
    m_bToolhelpUsable = m_toolhelp.Load() && ToolhelpBound();
    if (!m_bToolhelpUsable) DV_TRACE_WARNING(MsgToolhelpUnusable);
    if (!m_bPsapiUsable && !m_bToolhelpUsable) {
        DV_TRACE_ERROR(MsgNothingUsable);
        Unload();
        return FALSE;
    }
    return TRUE;
}

// Also works after a Load that stopped halfway, because deleting null does nothing. The flags are
// cleared so that automatic mode finds no way; the chosen method is kept for the next Load.
void CSystemInfo::Unload() {
    m_psapi.Unload();
    m_toolhelp.Unload();
    m_kernel32.Unload();
    delete m_pNtDll;
    m_pNtDll = nullptr;
    m_bPsapiUsable = FALSE;
    m_bToolhelpUsable = FALSE;
}

DWORD CSystemInfo::GetEnumMethod() const { return m_dwEnumMethod; }
// Any value is stored; ByMethod rejects an unknown one when a listing is asked for.
void CSystemInfo::SetEnumMethod(DWORD method) { m_dwEnumMethod = method; }

// FALSE can come with usable output: one process that cannot be opened is enough for it. Look at
// the map as well as at the result.
BOOL CSystemInfo::EnumProcesses(CProcessMap& processes) {
    processes.clear();
    return ByMethod(
        m_dwEnumMethod, m_bPsapiUsable, m_bToolhelpUsable, 0, [&] { return EnumProcessesPsapi(processes); },
        [&] { return EnumProcessesToolhelp(0, processes); }, [&] { return !processes.empty(); });
}

// For the fallback, a record without a path counts as not found. Toolhelp then replaces the whole
// record, but only when it succeeds.
BOOL CSystemInfo::GetProcess(DWORD processId, CProcessRecord& process) {
    process.Reset();
    return ByMethod(
        m_dwEnumMethod, m_bPsapiUsable, m_bToolhelpUsable, processId,
        [&] { return FillProcessPsapi(processId, process); }, [&] { return GetProcessToolhelp(processId, process); },
        [&] { return !process.m_strPath.IsEmpty(); });
}

// Needs only m_dwProcessId in the record, and depends neither on Load nor on the enumeration
// method. Of the record, m_modules alone is rewritten.
BOOL CSystemInfo::FillModulesFromPEB(CProcessRecord& process) {
    process.m_modules.clear();
    CExceptionInfo info;
    try {
        CPEBReader reader;
        HRESULT hr = reader.Open(process.m_dwProcessId);
        if (SUCCEEDED(hr)) hr = reader.GetModules(process.m_modules);
        if (SUCCEEDED(hr)) return TRUE;
        DV_TRACE_ERROR(MsgReaderFailed, process.m_dwProcessId, hr);
    }
    DV_CATCH_ALLOC_ATL(info)
    return FALSE;
}

// ---------------------------------------------------------------- PSAPI way

BOOL CSystemInfo::EnumProcessesPsapi(CProcessMap& processes) {
    if (!m_psapi.EnumProcesses) {
        DV_TRACE_ERROR(MsgPsapiNotBound, 1u);
        return FALSE;
    }
    CExceptionInfo info;
    try {
        CMemory ids;
        DWORD capacity = 128;
        DWORD bytes = 0;
        for (;;) {
            if (!ids.AllocateNew((ULONGLONG)capacity * sizeof(DWORD))) AtlThrow(E_OUTOFMEMORY);
            if (!m_psapi.EnumProcesses(reinterpret_cast<DWORD*>(ids.GetData()), capacity * sizeof(DWORD), &bytes)) {
                DV_TRACE_ERROR(MsgEnumProcessesFailed, ::GetLastError());
                return FALSE;
            }
            // A full array may have cut the list short.
            if (bytes < capacity * sizeof(DWORD) || capacity >= 0x1000000) break;
            // EnumProcesses reports the bytes it wrote, not the bytes it needs, so the size is
            // found by doubling. With 200 processes, 128 ids fill all 512 bytes; the next call has
            // room for 1024 and returns 800. The stop at 0x1000000 ids keeps the byte count, 64
            // MB, well inside a DWORD.
            capacity *= 2;
        }
        const DWORD* id = reinterpret_cast<const DWORD*>(ids.GetData());
        BOOL result = TRUE;
        CProcessRecord work;
        for (DWORD i = 0; i < bytes / sizeof(DWORD); ++i) {
            // Id 0 is the idle process, which cannot be opened.
            if (!id[i]) continue;
            // The record is reused; without this, a step that fails would leave the previous
            // process's value in place.
            work.Reset();
            if (!FillProcessPsapi(id[i], work)) {
                DV_TRACE_WARNING(MsgProcessFailed, id[i]);
                result = FALSE;
            }
            // A partial record is kept as long as it has a path. A process that could not be
            // opened has none and is left out, while the result stays FALSE for the whole listing.
            if (!work.m_strPath.IsEmpty()) processes[id[i]] = work;
        }
        return result;
    }
    DV_CATCH_ALLOC_ATL(info)
    return FALSE;
}

BOOL CSystemInfo::FillProcessPsapi(DWORD processId, CProcessRecord& process) {
    process.m_dwProcessId = processId;
    if (!m_pNtDll || !m_pNtDll->IsLoaded()) {
        DV_TRACE_ERROR(MsgNoNtDll, processId);
        return FALSE;
    }
    CHandle handle(::OpenProcess(kPsapiAccess, FALSE, processId));
    if (!handle.IsValid()) {
        DV_TRACE_WARNING(MsgOpenFailed, processId, ::GetLastError());
        return FALSE;
    }
    BOOL result = TRUE;
    // An absent IsWow64Process is no error: old systems lack it, and the flag keeps the FALSE from
    // Reset.
    if (m_kernel32.IsWow64Process && !m_kernel32.IsWow64Process(handle, &process.m_bWow64)) {
        DV_TRACE_WARNING(MsgWow64Failed, processId, ::GetLastError());
        result = FALSE;
    }
    if (!m_pNtDll->GetParentProcessId(static_cast<HANDLE>(handle), process.m_dwParentProcessId)) result = FALSE;
    if (!FillModulesPsapi(handle, process)) {
        DV_TRACE_WARNING(MsgModulesFailed, processId);
        result = FALSE;
    }
    // The module list can be unreadable, for example for a 64-bit process seen from 32-bit code.
    // The image name then supplies the path, in device form (\Device\...) rather than with a drive
    // letter. It does not turn an earlier FALSE into TRUE.
    if (process.m_strPath.IsEmpty() && !GetProcessImagePsapi(handle, process)) return FALSE;
    return result;
}

BOOL CSystemInfo::FillModulesPsapi(HANDLE process, CProcessRecord& record) {
    record.m_modules.clear();
    if (!PsapiBound()) {
        DV_TRACE_ERROR(MsgPsapiNotBound, 2u);
        return FALSE;
    }
    CExceptionInfo info;
    try {
        CMemory handles;
        DWORD capacity = 256;
        DWORD needed = 0;
        if (!handles.AllocateNew((ULONGLONG)capacity * sizeof(HMODULE))) AtlThrow(E_OUTOFMEMORY);
        // Modules loaded between two calls make the second answer larger
        // than the array it was given: ask again until the list fits, and
        // never read past what the array holds.
        for (int attempt = 0;; ++attempt) {
            if (!m_psapi.EnumProcessModules(process, reinterpret_cast<HMODULE*>(handles.GetData()),
                                            capacity * sizeof(HMODULE), &needed)) {
                DV_TRACE_ERROR(MsgEnumModulesFailed, record.m_dwProcessId, ::GetLastError());
                return FALSE;
            }
            if (needed <= capacity * sizeof(HMODULE)) break;
            // attempt runs from 0 to 4, so the list is asked for five times at most. After that,
            // needed is cut to the bytes really held, which keeps the loop below inside the array.
            if (attempt == 4) {
                DV_TRACE_WARNING(MsgModuleListChanging, record.m_dwProcessId);
                needed = capacity * sizeof(HMODULE);
                break;
            }
            // Twice the number needed, to leave room for modules that load meanwhile: 2400 bytes
            // of 8-byte handles are 300 modules, so the next array holds 600.
            capacity = needed / sizeof(HMODULE) * 2;
            if (!handles.AllocateNew((ULONGLONG)capacity * sizeof(HMODULE))) AtlThrow(E_OUTOFMEMORY);
        }
        const HMODULE* module = reinterpret_cast<const HMODULE*>(handles.GetData());
        BOOL result = TRUE;
        CModuleRecord work;
        for (DWORD i = 0; i < needed / sizeof(HMODULE); ++i) {
            work.Reset();
            if (!FillModulePsapi(process, module[i], work)) {
                DV_TRACE_WARNING(MsgModuleFailed, record.m_dwProcessId, (const void*)module[i]);
                result = FALSE;
            }
            // PSAPI lists the executable itself first. The cast assigns only the inherited part,
            // so the ids, the WOW64 flag and m_modules stay as they are.
            if (i == 0)
                static_cast<CModuleRecord&>(record) = work;
            else
                record.m_modules[module[i]] = work;
        }
        return result;
    }
    DV_CATCH_ALLOC_ATL(info)
    return FALSE;
}

BOOL CSystemInfo::FillModulePsapi(HANDLE process, HMODULE module, CModuleRecord& record) {
    if (!m_psapi.GetModuleFileNameExW || !m_psapi.GetModuleInformation) {
        DV_TRACE_ERROR(MsgPsapiNotBound, 3u);
        return FALSE;
    }
    CExceptionInfo info;
    try {
        record.m_hModule = module;
        BOOL result = TRUE;
        auto name = [&](wchar_t* buffer, DWORD size) {
            return m_psapi.GetModuleFileNameExW(process, module, buffer, size);
        };
        // A missing name does not stop the search for base and size; missing base and size end the
        // method but keep the name.
        if (!FillGrowing(record.m_strPath, name)) {
            DV_TRACE_WARNING(MsgModuleNameFailed, (const void*)module, ::GetLastError());
            result = FALSE;
        }
        MODULEINFO information = {};
        if (!m_psapi.GetModuleInformation(process, module, &information, sizeof information)) {
            DV_TRACE_WARNING(MsgModuleInformationFailed, (const void*)module, ::GetLastError());
            return FALSE;
        }
        record.m_pBaseAddress = information.lpBaseOfDll;
        record.m_dwImageSize = information.SizeOfImage;
        return result;
    }
    DV_CATCH_ALLOC_ATL(info)
    return FALSE;
}

BOOL CSystemInfo::GetProcessImagePsapi(HANDLE process, CProcessRecord& record) {
    if (!m_psapi.GetProcessImageFileNameW) {
        DV_TRACE_ERROR(MsgPsapiNotBound, 4u);
        return FALSE;
    }
    CExceptionInfo info;
    try {
        auto name = [&](wchar_t* buffer, DWORD size) { return m_psapi.GetProcessImageFileNameW(process, buffer, size); };
        if (FillGrowing(record.m_strPath, name)) return TRUE;
        DV_TRACE_WARNING(MsgImageNameFailed, record.m_dwProcessId, ::GetLastError());
    }
    DV_CATCH_ALLOC_ATL(info)
    return FALSE;
}

// ---------------------------------------------------------------- Toolhelp way

BOOL CSystemInfo::EnumProcessesToolhelp(DWORD processIdFilter, CProcessMap& processes) {
    // A filter of 0 means all processes, which cannot clash with a real request because id 0 is
    // skipped.
    if (!ToolhelpBound()) {
        DV_TRACE_ERROR(MsgToolhelpNotBound, 1u);
        return FALSE;
    }
    CExceptionInfo info;
    try {
        CHandle snapshot(m_toolhelp.CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
        if (!snapshot.IsValid()) {
            DV_TRACE_ERROR(MsgSnapshotFailed, 0u, ::GetLastError());
            return FALSE;
        }
        PROCESSENTRY32W entry = {};
        entry.dwSize = sizeof entry;
        if (!m_toolhelp.Process32FirstW(snapshot, &entry)) {
            DV_TRACE_ERROR(MsgFirstEntryFailed, 0u, ::GetLastError());
            return FALSE;
        }
        BOOL result = TRUE;
        CProcessRecord work;
        do {
            const DWORD id = entry.th32ProcessID;
            // In a do-while loop, continue jumps to the condition, so Process32NextW still
            // advances.
            if (!id || (processIdFilter && id != processIdFilter)) continue;
            work.Reset();
            work.m_dwProcessId = id;
            work.m_dwParentProcessId = entry.th32ParentProcessID;
            // Only the file name at this point. FillModulesToolhelp uses it to recognise the main
            // image and then puts the full path in its place.
            work.m_strPath = entry.szExeFile;
            CHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, id));
            if (!process.IsValid()) {
                DV_TRACE_WARNING(MsgOpenFailed, id, ::GetLastError());
                result = FALSE;
                // Unlike the PSAPI way, nothing is stored for a process that fails a step.
                continue;
            }
            if (m_kernel32.IsWow64Process && !m_kernel32.IsWow64Process(process, &work.m_bWow64)) {
                DV_TRACE_WARNING(MsgWow64Failed, id, ::GetLastError());
                result = FALSE;
                continue;
            }
            if (FillModulesToolhelp(work)) {
                processes[id] = work;
            } else {
                DV_TRACE_WARNING(MsgModulesFailed, id);
                result = FALSE;
            }
        } while (m_toolhelp.Process32NextW(snapshot, &entry));
        // The handle in the loop body is closed before the condition is evaluated, so this error
        // comes from Process32NextW. ERROR_NO_MORE_FILES is the normal end.
        DWORD end = ::GetLastError();
        if (end != ERROR_NO_MORE_FILES) {
            DV_TRACE_ERROR(MsgNextEntryFailed, 0u, end);
            result = FALSE;
        }
        // Covers a filter id that matched no entry, such as a process that has already ended.
        if (result && processes.empty()) {
            DV_TRACE_WARNING(MsgNothingListed, processIdFilter);
            result = FALSE;
        }
        return result;
    }
    DV_CATCH_ALLOC_ATL(info)
    return FALSE;
}

BOOL CSystemInfo::FillModulesToolhelp(CProcessRecord& record) {
    record.m_modules.clear();
    if (!ToolhelpBound()) {
        DV_TRACE_ERROR(MsgToolhelpNotBound, 2u);
        return FALSE;
    }
    const DWORD id = record.m_dwProcessId;
    if (COSInfo::IsWindows2000(false)) {
        // A process that has used no time at all has not set up its loader
        // yet; Windows 2000 is not asked for the modules of such a process.
        CHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, id));
        FILETIME created, exited, kernel = {}, user = {};
        if (!process.IsValid() || !::GetProcessTimes(process, &created, &exited, &kernel, &user) ||
            (!kernel.dwLowDateTime && !kernel.dwHighDateTime && !user.dwLowDateTime && !user.dwHighDateTime)) {
            DV_TRACE_WARNING(MsgNotStarted, id);
            return FALSE;
        }
    }
    CExceptionInfo info;
    try {
        CHandle snapshot(m_toolhelp.CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, id));
        if (!snapshot.IsValid()) {
            DV_TRACE_WARNING(MsgSnapshotFailed, id, ::GetLastError());
            return FALSE;
        }
        MODULEENTRY32W entry = {};
        entry.dwSize = sizeof entry;
        if (!m_toolhelp.Module32FirstW(snapshot, &entry)) {
            DV_TRACE_WARNING(MsgFirstEntryFailed, id, ::GetLastError());
            return FALSE;
        }
        BOOL result = TRUE;
        bool mainFound = false;
        CModuleRecord module;
        do {
            // The process entry names the image by its file name only; the
            // module that starts with that name is the main image.
            if (!mainFound) {
                size_t length = (size_t)record.m_strPath.GetLength();
                // Case is ignored, and only the name's own length is compared: notepad.exe, 11
                // characters, matches NOTEPAD.EXE. The second test matches when the record already
                // holds a full path. With an empty name the length is 0, which compares equal, so
                // the first module is taken.
                if (!_wcsnicmp(entry.szModule, record.m_strPath, length) ||
                    !_wcsnicmp(entry.szExePath, record.m_strPath, length)) {
                    mainFound = true;
                    record.m_strPath = entry.szExePath;
                    record.m_hModule = entry.hModule;
                    record.m_pBaseAddress = entry.modBaseAddr;
                    record.m_dwImageSize = entry.modBaseSize;
                    // The main image stays out of m_modules. If no module matches, all of them go
                    // into the map and the path remains the bare file name.
                    continue;
                }
            }
            module.m_strPath = entry.szExePath;
            module.m_hModule = entry.hModule;
            module.m_pBaseAddress = entry.modBaseAddr;
            module.m_dwImageSize = entry.modBaseSize;
            record.m_modules[entry.hModule] = module;
        } while (m_toolhelp.Module32NextW(snapshot, &entry));
        DWORD end = ::GetLastError();
        if (end != ERROR_NO_MORE_FILES) {
            DV_TRACE_WARNING(MsgNextEntryFailed, id, end);
            result = FALSE;
        }
        return result;
    }
    DV_CATCH_ALLOC_ATL(info)
    return FALSE;
}

// Runs the listing with a filter into a map of its own, so process is changed only once a complete
// record exists.
BOOL CSystemInfo::GetProcessToolhelp(DWORD processId, CProcessRecord& process) {
    CExceptionInfo info;
    try {
        CProcessMap found;
        if (EnumProcessesToolhelp(processId, found)) {
            CProcessMap::const_iterator it = found.find(processId);
            if (it != found.end()) {
                process = it->second;
                return TRUE;
            }
        }
        DV_TRACE_WARNING(MsgProcessNotListed, processId);
    }
    DV_CATCH_ALLOC_ATL(info)
    return FALSE;
}

} // namespace dvLib
