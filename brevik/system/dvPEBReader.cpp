/*
 * Reads another process's command line and module list straight out of its memory, starting from
 * the process environment block (PEB). Open must succeed first: it opens the target, finds the
 * PEB's address through ntdll and keeps a copy of the PEB's head, whose pointers GetCommandLine
 * and GetModules then follow. Each of these copies a fixed-size structure with Read, picks values
 * out of it by byte offset and has ReadCountedString fetch the text. Failures come back as
 * HRESULTs and are traced, but a module walk cut short still succeeds with what it has gathered.
 */
#include "dvPEBReader.h"
#include "dvCatch.h"
#include "dvMemory.h"
#include "dvObject.h"
#include "dvStringConvert.h"
#include "dvTraceProvider.h"
#include <set>
#include <string.h>

// {23ef62fa-79cd-4b5c-ba7f-0714fcad3167}
DV_TRACE_UNIT(0x23ef62fa, 0x79cd, 0x4b5c, 0xba, 0x7f, 0x07, 0x14, 0xfc, 0xad, 0x31, 0x67);
DV_SOURCE_UNIT("dvPEBReader.cpp");

namespace dvLib {

namespace {

enum : USHORT {
    MsgNotOpened = 10,
    MsgOpenProcessFailed = 11,
    MsgNtDllMissing = 12,
    MsgQueryMissing = 13,
    MsgKernel32Failed = 14,
    MsgWow64Unknown = 15,
    MsgQueryFailed = 16,
    MsgPebUnreadable = 17,
    MsgInvalidRead = 18,
    MsgParametersUnreadable = 19,
    MsgEmptyCommandLine = 20,
    MsgTextUnreadable = 21,
    MsgLoaderDataUnreadable = 22,
    MsgNullEntry = 23,
    MsgEntryUnreadable = 24,
    MsgPathUnreadable = 25,
    MsgLoopInList = 26,
};

// ERROR_REQUEST_OUT_OF_SEQUENCE as a result: a read before a successful Open.
const HRESULT kNotOpened = (HRESULT)0x80070308;
// The query right serves NtQueryInformationProcess and IsWow64Process, the read right
// ReadProcessMemory.
const DWORD kOpenAccess = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;

// The x64 layouts read from the target.
const SIZE_T kParametersSize = 128;
// A counted string takes 16 bytes here, so this one ends at 112 + 16 = 128, exactly
// kParametersSize; a field further on needs a larger block.
const SIZE_T kCommandLineOffset = 112;
const SIZE_T kLoaderDataSize = 88;
// Serves twice: as the offset of the first link within the copied block and, added to the block's
// address in the target, as the address of the list head that ends the walk.
const SIZE_T kLoadOrderListOffset = 16;
const SIZE_T kEntrySize = 112;
const SIZE_T kEntryBaseOffset = 48;
const SIZE_T kEntrySizeOffset = 64;
const SIZE_T kEntryPathOffset = 72;

// Copies the value out, since a byte block promises no alignment for T. Nothing checks the range:
// the caller keeps offset + sizeof(T) within the block.
template <typename T> T Field(const BYTE* block, SIZE_T offset) {
    T value;
    memcpy(&value, block + offset, sizeof value);
    return value;
}

} // namespace

DV_IMPLEMENT_ALLOCATORS(CPEBReader)

CPEBReader::CPEBReader()
    : m_dwProcessId(0), m_bOpened(false), m_bWow64(false), m_basicInformation(), m_pebHead(),
      m_pfnQueryInformationProcess(nullptr), m_pfnWow64QueryInformationProcess64(nullptr),
      m_pfnWow64ReadVirtualMemory64(nullptr) {}

CPEBReader::~CPEBReader() { m_kernel32.Free(); }

// Reads all of size or fails: ReadProcessMemory reports a partly readable range as a failure, so
// no byte count is asked for. A null address, as a zeroed or torn structure may yield, is refused
// before the call.
HRESULT CPEBReader::Read(ULONG_PTR address, void* buffer, SIZE_T size) const {
    if (!address) {
        DV_TRACE_ERROR(MsgInvalidRead, m_dwProcessId);
        return E_INVALIDARG;
    }
    if (::ReadProcessMemory(m_hProcess, reinterpret_cast<const void*>(address), buffer, size, nullptr)) return S_OK;
    return DvResultFromWin32((LONG)::GetLastError());
}

HRESULT CPEBReader::Open(DWORD processId) {
    // Nothing of an earlier target may survive into this one.
    m_dwProcessId = processId;
    // Cleared before anything can fail and set again as the last step, so that after a failed Open
    // the getters answer kNotOpened.
    m_bOpened = false;
    m_bWow64 = false;
    memset(m_basicInformation, 0, sizeof m_basicInformation);
    memset(m_pebHead, 0, sizeof m_pebHead);
    m_hProcess.Close();

    HANDLE process = ::OpenProcess(kOpenAccess, FALSE, processId);
    if (!process) {
        DWORD error = ::GetLastError();
        DV_TRACE_ERROR(MsgOpenProcessFailed, processId, error);
        return DvResultFromWin32((LONG)error);
    }
    m_hProcess.Attach(process);

    // Takes no reference on the module, so there is nothing to free.
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll");
    if (!ntdll) {
        DV_TRACE_ERROR(MsgNtDllMissing, processId);
        return DvResultFromWin32(ERROR_MOD_NOT_FOUND);
    }
    m_pfnQueryInformationProcess = reinterpret_cast<PFN_NT_QUERY_INFORMATION_PROCESS>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQueryInformationProcess")));
    // Only a 32-bit reader finds these two; a 64-bit one has no use for them.
    m_pfnWow64QueryInformationProcess64 = reinterpret_cast<PFN_NT_WOW64_QUERY_INFORMATION_PROCESS64>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtWow64QueryInformationProcess64")));
    m_pfnWow64ReadVirtualMemory64 = reinterpret_cast<PFN_NT_WOW64_READ_VIRTUAL_MEMORY64>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtWow64ReadVirtualMemory64")));
    if (!m_pfnQueryInformationProcess) {
        DV_TRACE_ERROR(MsgQueryMissing, processId);
        return DvResultFromWin32(ERROR_PROC_NOT_FOUND);
    }

    if (!m_kernel32.Load()) {
        DV_TRACE_ERROR(MsgKernel32Failed, processId);
        return E_FAIL;
    }
    // When the system cannot tell, the flag errs towards WOW64.
    m_bWow64 = true;
    BOOL wow64 = FALSE;
    if (!m_kernel32.IsWow64Process) {
        DV_TRACE_WARNING(MsgWow64Unknown, processId, 0u);
    } else if (!m_kernel32.IsWow64Process(m_hProcess, &wow64)) {
        DV_TRACE_WARNING(MsgWow64Unknown, processId, ::GetLastError());
    } else {
        m_bWow64 = wow64 != FALSE;
    }

    LONG status = m_pfnQueryInformationProcess(m_hProcess, 0 /* ProcessBasicInformation */, m_basicInformation,
                                               sizeof m_basicInformation, nullptr);
    // A negative NTSTATUS is also a failed HRESULT, so it is returned unconverted and FAILED still
    // holds for the caller.
    if (status < 0) {
        DV_TRACE_ERROR(MsgQueryFailed, processId, status);
        return status;
    }
    // Element 1 of the basic information is the PEB's address in the target, not in this process.
    HRESULT hr = Read(m_basicInformation[1], m_pebHead, sizeof m_pebHead);
    if (FAILED(hr)) {
        DV_TRACE_ERROR(MsgPebUnreadable, processId, hr);
        return hr;
    }
    m_bOpened = true;
    return S_OK;
}

// countedString is a local copy of the target's descriptor: byte length at offset 0, text address
// at offset 8. The text itself takes a second read. With a length of 0, empty is set, S_OK
// returned and text left as it was.
HRESULT CPEBReader::ReadCountedString(const BYTE* countedString, CStringW& text, bool& empty) const {
    // Only whole characters are text: an odd byte count (a malformed target)
    // ends in half of one, which is left out.
    const USHORT length = Field<USHORT>(countedString, 0) & ~USHORT(1);
    ULONG_PTR address = Field<ULONG_PTR>(countedString, 8);
    empty = length == 0;
    if (empty) return S_OK;
    // A zero character past the text ends it even when the target's copy is
    // not terminated.
    CMemory buffer;
    // The length counts bytes, not characters: 7 is cut to 6, three characters, and 8 bytes are
    // allocated.
    if (!buffer.AllocateNew((ULONGLONG)length + sizeof(wchar_t))) return E_OUTOFMEMORY;
    HRESULT hr = Read(address, buffer.GetData(), length);
    if (FAILED(hr)) {
        DV_TRACE_ERROR(MsgTextUnreadable, m_dwProcessId, hr);
        return hr;
    }
    if (!ConvertString(reinterpret_cast<const wchar_t*>(buffer.GetData()), text)) return E_OUTOFMEMORY;
    return S_OK;
}

HRESULT CPEBReader::GetCommandLine(CStringW& commandLine) {
    if (!m_bOpened) {
        DV_TRACE_ERROR(MsgNotOpened, m_dwProcessId);
        return kNotOpened;
    }
    CExceptionInfo info;
    try {
        BYTE parameters[kParametersSize];
        // Element 4 of the PEB's head is the address of the process parameters.
        HRESULT hr = Read(m_pebHead[4], parameters, sizeof parameters);
        if (FAILED(hr)) {
            DV_TRACE_ERROR(MsgParametersUnreadable, m_dwProcessId, hr);
            return hr;
        }
        bool empty = false;
        hr = ReadCountedString(parameters + kCommandLineOffset, commandLine, empty);
        // An empty command line is no failure: the caller gets S_OK and its string unchanged.
        if (SUCCEEDED(hr) && empty) DV_TRACE_WARNING(MsgEmptyCommandLine, m_dwProcessId);
        return hr;
    }
    DV_CATCH_ALLOC_ATL(info)
    return E_OUTOFMEMORY;
}

// Adds to modules without clearing it. A null link, a loop, an unreadable entry or a missing path
// ends the walk with a warning and S_OK, so success doesn't promise a complete list.
HRESULT CPEBReader::GetModules(CModuleMap& modules) {
    if (!m_bOpened) {
        DV_TRACE_ERROR(MsgNotOpened, m_dwProcessId);
        return kNotOpened;
    }
    CExceptionInfo info;
    try {
        BYTE loaderData[kLoaderDataSize];
        HRESULT hr = Read(m_pebHead[3], loaderData, sizeof loaderData);
        if (FAILED(hr)) {
            DV_TRACE_ERROR(MsgLoaderDataUnreadable, m_dwProcessId, hr);
            return hr;
        }
        // The list is circular and its head lies inside the loader data, not in a module entry.
        // With entries A and B the links run head, A, B, head; an empty list's first link is the
        // head itself, and the loop body never runs.
        const ULONG_PTR head = m_pebHead[3] + kLoadOrderListOffset;
        const ULONG_PTR first = Field<ULONG_PTR>(loaderData, kLoadOrderListOffset);
        // The target keeps running while it is read: its list may change
        // under the walk and close a loop that never meets the head.
        std::set<ULONG_PTR> visited;
        for (ULONG_PTR entry = first; entry != head;) {
            if (!entry) {
                DV_TRACE_WARNING(MsgNullEntry, m_dwProcessId);
                break;
            }
            // insert reports false for an address already met, which bounds the walk by the number
            // of distinct entries.
            if (!visited.insert(entry).second) {
                DV_TRACE_WARNING(MsgLoopInList, m_dwProcessId, (ULONGLONG)entry);
                break;
            }
            BYTE record[kEntrySize];
            hr = Read(entry, record, sizeof record);
            if (FAILED(hr)) {
                DV_TRACE_WARNING(MsgEntryUnreadable, m_dwProcessId, hr);
                break;
            }
            CModuleRecord module;
            bool empty = false;
            hr = ReadCountedString(record + kEntryPathOffset, module.m_strPath, empty);
            // An empty path ends the whole walk, not just this entry; the result traced is then a
            // success code.
            if (FAILED(hr) || empty) {
                DV_TRACE_WARNING(MsgPathUnreadable, m_dwProcessId, hr);
                break;
            }
            module.m_pBaseAddress = Field<void*>(record, kEntryBaseOffset);
            // A module's handle is its base address, here one in the target's address space.
            module.m_hModule = static_cast<HMODULE>(module.m_pBaseAddress);
            module.m_dwImageSize = Field<DWORD>(record, kEntrySizeOffset);
            // Keyed by base address: a module met again at the same base replaces the earlier
            // record.
            modules[module.m_hModule] = module;
            // The links stand at offset 0 of an entry, so a link's value is also the address of
            // the next record.
            entry = Field<ULONG_PTR>(record, 0);
            // A ring that returns to its first entry without passing the head ends here, before
            // the visited check would trace it as a loop.
            if (entry == first) break;
        }
        return S_OK;
    }
    DV_CATCH_ALLOC_ATL(info)
    return E_OUTOFMEMORY;
}

} // namespace dvLib
