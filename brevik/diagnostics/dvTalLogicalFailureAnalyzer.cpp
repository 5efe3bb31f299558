/*
 * Describes a logical failure of the running process as properties and writes its minidump.
 * Initialize has to succeed first, as it loads the two helper libraries whose functions the rest
 * calls. Analyze then records the time and ids, turns the callers on the stack into a checksum,
 * and describes the process image and the module at the failure address; the module helpers near
 * the end supply names, versions, link times and debug GUIDs. WriteDump writes a temporary file
 * beside the store's file, attaches it and deletes it. Stack walks and dumps share one
 * process-wide lock, which also protects the walk's cache of memory regions.
 */
#include "dvLogicalFailureAnalyzerInternal.h"
#include "dvLockGuard.h"
#include "dvCatch.h"
#include "dvCrc32.h"
#include "dvDbgHelpModuleInternal.h"
#include "dvErrorInstanceInternal.h"
#include "dvErrorInstanceStore.h"
#include "dvStreamImpl.h"
#include "dvStringConvert.h"
#include "dvStringImpl.h"
#include "dvSync.h"
#include "dvTraceProvider.h"
#include "dvVersionInfo.h"
#include <stdlib.h>
#include <string.h>

// {9887dc93-1a7f-422e-b62d-3a437c6e1c5a}
DV_TRACE_UNIT(0x9887dc93, 0x1a7f, 0x422e, 0xb6, 0x2d, 0x3a, 0x43, 0x7c, 0x6e, 0x1c, 0x5a);
DV_SOURCE_UNIT("dvTalLogicalFailureAnalyzer");

namespace dvLib {

namespace {

enum : USHORT {
    MsgDbgHelpNotLoaded = 10,
    MsgDbgHelpIncomplete,
    MsgImageHelpNotLoaded,
    MsgImageHelpIncomplete,
    MsgWalkFailed,
    MsgTooFewFrames,
    MsgSignatureStreamFailed,
    MsgMakerPropertyNotWritten,
    MsgVersionNotRead,
    MsgNoDebugGuid,
    MsgStepFailed,
    MsgDumpNotWritten,
    MsgDumpNotAttached,
    MsgDumpNotRemoved,
};

// The maker's modules name it in their CompanyName, in this letter case.
const wchar_t kMakerName[] = L"Talvane";
// GetModuleNames tries 260, 520 and so on in these steps. The last size tried is 126 * 260 =
// 32760; the next, 33020, is past the limit and ends the search.
const DWORD kPathStep = MAX_PATH;
const DWORD kPathLimit = 32768;
// A signature record is at most a name and an offset; most names are short.
const ULONGLONG kSignatureRecordGuess = 48;

// Every walk and every dump of the process goes through DbgHelp one at a
// time, whichever analyzer asks.
CCriticalSection s_dbgHelpLock;

// A failed call's last error as a result; a call that failed without
// setting one must not read as success.
HRESULT LastErrorResult() {
    const DWORD error = ::GetLastError();
    return error ? DvResultFromWin32(static_cast<LONG>(error)) : E_FAIL;
}

// ---------------------------------------------------------------- reading own memory

bool IsReadable(const MEMORY_BASIC_INFORMATION& region) {
    // Touching a guard page raises an exception and strips its guard, which would disturb the
    // growth of a thread's stack, so such a page counts as unreadable.
    if (region.State != MEM_COMMIT || (region.Protect & (PAGE_GUARD | PAGE_NOACCESS))) return false;
    // A mask, since Protect may carry modifier bits beside the access value. Pages that may be
    // executed but not read are not in the list.
    return (region.Protect & (PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                              PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)) != 0;
}

// Covers begin up to but not including end. Unreadable regions are kept too, so a bad address is
// refused from the cache as well.
struct CRegion {
    ULONG_PTR begin;
    ULONG_PTR end;
    bool readable;
};

bool QueryRegion(ULONG_PTR address, CRegion& region) {
    MEMORY_BASIC_INFORMATION info;
    // VirtualQuery returns the number of bytes it filled in; fewer than the whole structure means
    // it has no answer for this address.
    if (::VirtualQuery(reinterpret_cast<const void*>(address), &info, sizeof info) < sizeof info) return false;
    // BaseAddress is the queried address rounded down to its page, not the start of the
    // allocation. Two queries into one stack can therefore yield overlapping entries, which does
    // no harm to Find.
    region.begin = reinterpret_cast<ULONG_PTR>(info.BaseAddress);
    region.end = region.begin + info.RegionSize;
    region.readable = IsReadable(info);
    return true;
}

// The regions that one walk asked about. A walk reads the same few again and
// again (the thread's stack, the unwind data of a handful of images), and a
// query costs as much as the copy it guards many times over.
class CRegionCache {
public:
    CRegionCache() : m_count(0), m_next(0) {}
    // Forgets by count alone. Protection can change between walks, so answers from an earlier walk
    // must not be used again.
    void Reset() { m_count = m_next = 0; }
    bool Find(ULONG_PTR address, CRegion& region) {
        for (int i = 0; i < m_count; ++i) {
            if (address >= m_regions[i].begin && address < m_regions[i].end) {
                region = m_regions[i];
                return true;
            }
        }
        if (!QueryRegion(address, region)) return false;
        // Fills the eight slots in a ring: the ninth region replaces the first, while m_count
        // stays at 8.
        m_regions[m_next] = region;
        m_next = (m_next + 1) % kSize;
        if (m_count < kSize) ++m_count;
        return true;
    }

private:
    enum { kSize = 8 };
    CRegion m_regions[kSize];
    int m_count;
    int m_next;
};

// Copies from this process's own memory, but only bytes in committed,
// readable pages: a frame pointer or an image field that points elsewhere
// fails the read instead of the process.
bool CopyOwnMemory(ULONG_PTR address, void* buffer, SIZE_T size, CRegionCache* cache) {
    BYTE* out = static_cast<BYTE*>(buffer);
    while (size) {
        CRegion region;
        // Without a cache each piece asks the system anew. A false answer can come after part of
        // the buffer has been filled, so callers must not use its contents then.
        if (!(cache ? cache->Find(address, region) : QueryRegion(address, region)) || !region.readable) return false;
        // Copies up to the end of the region and queries again behind it: 0x20 bytes at 0x1FF0 in
        // a region ending at 0x2000 become two pieces of 0x10. Neighbouring pages may differ in
        // protection.
        const SIZE_T chunk = size < region.end - address ? size : region.end - address;
        memcpy(out, reinterpret_cast<const void*>(address), chunk);
        address += chunk;
        out += chunk;
        size -= chunk;
    }
    return true;
}

// Touched only under s_dbgHelpLock, and forgotten at the start of each walk.
CRegionCache s_walkRegions;

// The walk's three routines. DbgHelp's own need a symbol session to find
// unwind data and module bases, and its default reader costs a round trip
// to the system per read; the process's own tables and memory serve both.
BOOL CALLBACK ReadWalkMemory(HANDLE, DWORD64 address, PVOID buffer, DWORD size, LPDWORD read) {
    // The count stays 0 unless the whole request was copied, so a partial read is not reported as
    // usable.
    if (read) *read = 0;
    if (!CopyOwnMemory(static_cast<ULONG_PTR>(address), buffer, size, &s_walkRegions)) return FALSE;
    if (read) *read = size;
    return TRUE;
}

PVOID CALLBACK FunctionTableOf(HANDLE, DWORD64 address) {
    DWORD64 imageBase = 0;
    // Null for a leaf function, which has no unwind entry on x64. The image base is a required
    // output of the call and is not needed here.
    return ::RtlLookupFunctionEntry(address, &imageBase, nullptr);
}

DWORD64 CALLBACK ModuleBaseOf(HANDLE, DWORD64 address) {
    MEMORY_BASIC_INFORMATION info;
    if (::VirtualQuery(reinterpret_cast<const void*>(address), &info, sizeof info) < sizeof info) return 0;
    // For an address inside a mapped image the allocation starts where the image was loaded, which
    // is its module base.
    return reinterpret_cast<DWORD64>(info.AllocationBase);
}

// A match anywhere in the company name is enough, so a longer legal name counts too. An empty
// name, left by a missing version resource, does not match.
bool IsMakersCompany(const CStringW& company) { return wcsstr(company.GetString(), kMakerName) != nullptr; }

// The store keeps the dump as its attachment "Dump", described by the path
// it was written to.
HRESULT AttachToStore(void* store, const wchar_t* dumpPath) {
    // The pointer must be the CErrorInstanceStore that WriteDump passed as target; the untyped
    // parameter lets WriteDumpBeside work without knowing the store.
    return static_cast<CErrorInstanceStore*>(store)->AddFileAttachment(L"Dump", dumpPath, dumpPath);
}

// Releases what it holds when the step ends, whichever way.
typedef CObjectPtr<CMemoryStreamImpl> CStreamHolder;

} // namespace

// ---------------------------------------------------------------- the analyzer

CLogicalFailureAnalyzer::CLogicalFailureAnalyzer() : m_bInitialized(false) {}

CLogicalFailureAnalyzer::~CLogicalFailureAnalyzer() {}

// The mark is set after the last check, so a failed attempt is repeated by the next call. Loading
// alone is not enough: the functions used later must have been found as well.
HRESULT CLogicalFailureAnalyzer::Initialize() {
    if (m_bInitialized) return S_OK;
    if (!m_dbgHelp.Load()) {
        DV_TRACE_ERROR(MsgDbgHelpNotLoaded);
        return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    }
    if (!m_dbgHelp.MiniDumpWriteDump || !m_dbgHelp.StackWalk64) {
        DV_TRACE_ERROR(MsgDbgHelpIncomplete);
        return E_UNEXPECTED;
    }
    if (!m_imageHelp.Load()) {
        DV_TRACE_ERROR(MsgImageHelpNotLoaded);
        return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    }
    if (!m_imageHelp.ImageDirectoryEntryToDataEx) {
        DV_TRACE_ERROR(MsgImageHelpIncomplete);
        return E_UNEXPECTED;
    }
    m_bInitialized = true;
    return S_OK;
}

// Fills the collection step by step and leaves earlier entries in place when a later step fails,
// so a caller should discard it on failure. The exception record is not used; the context is
// required.
HRESULT CLogicalFailureAnalyzer::Analyze(const EXCEPTION_RECORD*, const CONTEXT* context, const wchar_t* description,
                                         const void* failureAddress, DWORD value17, DWORD value18, DWORD value19,
                                         IKeyValueCollection* properties) {
    if (!context || !properties) return E_INVALIDARG;
    SYSTEMTIME now;
    ::GetSystemTime(&now);
    GUID instance;
    HRESULT hr = ::CoCreateGuid(&instance);
    if (FAILED(hr)) return hr;
    const DWORD processId = ::GetCurrentProcessId();
    DWORD session = 0;
    if (!::ProcessIdToSessionId(processId, &session)) return LastErrorResult();
    if (!properties->SetUInt32(ErrorPropFailureClass, 0) || !properties->SetTime(ErrorPropTime, &now) ||
        !properties->SetGuid(ErrorPropInstanceId, &instance) || !properties->SetUInt32(ErrorPropProcessId, processId) ||
        !properties->SetUInt32(ErrorPropThreadId, ::GetCurrentThreadId()) ||
        !properties->SetUInt32(ErrorPropSessionId, session) || !properties->SetUInt32(ErrorPropValue1, value17) ||
        !properties->SetUInt32(ErrorPropValue2, value18) || !properties->SetUInt32(ErrorPropValue3, value19))
        return E_OUTOFMEMORY;

    // The three steps stop at the first failure. The module step must come before the description
    // below, which may borrow the module name it stores.
    hr = ComputeStackSignature(context, properties);
    if (SUCCEEDED(hr)) hr = AnalyzeProcessImage(properties);
    if (SUCCEEDED(hr)) hr = AnalyzeFailureModule(failureAddress, properties);
    if (FAILED(hr)) {
        DV_TRACE_ERROR(MsgStepFailed, hr);
        return hr;
    }

    // An empty text is treated like none at all and falls through to the module's name.
    if (description && *description) {
        CExceptionInfo info;
        try {
            CStringW text(description);
            return CErrorInstanceImpl::SetStringProperty(properties, ErrorPropDescription, text.GetString());
        }
        DV_CATCH_ALLOC_ATL(info)
        return E_OUTOFMEMORY;
    }
    // Without the reporter's text the module's name describes the failure:
    // the very same string object.
    IBase* moduleName = nullptr;
    // GetObjectPtr hands out a reference, released once the collection has taken the object under
    // its second key. A missing name leaves the report without a description, which is no failure.
    if (!properties->GetObjectPtr(ErrorPropModuleName, &moduleName) || !moduleName) return S_OK;
    const bool stored = properties->SetObjectPtr(ErrorPropDescription, moduleName);
    moduleName->Release();
    return stored ? S_OK : E_OUTOFMEMORY;
}

// Unwinds from the given context into frames, at most maxFrames of them. The context should belong
// to the calling thread, whose stack must still be as it was captured, because the walk reads that
// live memory.
HRESULT CLogicalFailureAnalyzer::WalkStack(const CONTEXT* context, DWORD maxFrames, STACKFRAME64* frames,
                                           CONTEXT* contexts, DWORD& count) {
    count = 0;
    if (!m_dbgHelp.StackWalk64 || !m_dbgHelp.SymFunctionTableAccess64 || !m_dbgHelp.SymGetModuleBase64)
        return E_NOINTERFACE;
    if (!context || (maxFrames && !frames)) return E_INVALIDARG;
    // StackWalk64 moves the context along as it unwinds.
    CONTEXT walked = *context;
    STACKFRAME64 frame;
    memset(&frame, 0, sizeof frame);
    // The x64 instruction, frame and stack pointers are the walk's starting point, all as flat
    // addresses.
    frame.AddrPC.Offset = walked.Rip;
    frame.AddrPC.Mode = AddrModeFlat;
    frame.AddrFrame.Offset = walked.Rbp;
    frame.AddrFrame.Mode = AddrModeFlat;
    frame.AddrStack.Offset = walked.Rsp;
    frame.AddrStack.Mode = AddrModeFlat;
    // Held until the return, as both DbgHelp and the region cache used by ReadWalkMemory are
    // shared by the whole process.
    CLockGuard lock(s_dbgHelpLock);
    s_walkRegions.Reset();
    // The walk's end and a failure both look like FALSE here, so the frames gathered so far are
    // kept. Each call advances the same frame and context, hence the copies.
    for (DWORD i = 0; i < maxFrames; ++i) {
        if (!m_dbgHelp.StackWalk64(IMAGE_FILE_MACHINE_AMD64, ::GetCurrentProcess(), ::GetCurrentThread(), &frame,
                                   &walked, ReadWalkMemory, FunctionTableOf, ModuleBaseOf, nullptr))
            break;
        frames[i] = frame;
        if (contexts) contexts[i] = walked;
        ++count;
    }
    // One frame is enough here; ComputeStackSignature asks for two. A maxFrames of 0 ends in the
    // error below.
    if (count) return S_OK;
    DV_TRACE_ERROR(MsgWalkFailed);
    return E_INVALIDARG;
}

// Reduces the callers to a CRC-32 over a record for each: the module's name, when known, then an
// eight-byte offset. On the way it looks for the first caller in one of the maker's modules and
// records that module's details.
HRESULT CLogicalFailureAnalyzer::ComputeStackSignature(const CONTEXT* context, IKeyValueCollection* properties) {
    STACKFRAME64 frames[SignatureFrames];
    DWORD count = 0;
    HRESULT hr = WalkStack(context, SignatureFrames, frames, nullptr, count);
    if (FAILED(hr)) return hr;
    // Frame 0 is left out of the signature, so a single frame would leave nothing to tell failures
    // apart.
    if (count < 2) {
        DV_TRACE_ERROR(MsgTooFewFrames, count);
        return E_UNEXPECTED;
    }
    CStreamHolder stream(CMemoryStreamImpl::Create());
    // Room is reserved ahead to spare regrowth: a name of 20 characters takes 40 bytes and its
    // offset 8, which makes the guessed 48. The position goes back to 0 so that records start at
    // the front.
    if (!stream || !stream->SetSize(count * kSignatureRecordGuess) || !stream->SetPosition(0)) {
        DV_TRACE_ERROR(MsgSignatureStreamFailed);
        return E_OUTOFMEMORY;
    }
    bool makerFound = false;
    // Modules already found not to be the maker's: their version resource is
    // read once per walk, not once per frame.
    HMODULE others[SignatureFrames];
    DWORD otherCount = 0;
    // Frame 0 is where the report captured the context, the same for every
    // failure; the callers make the difference.
    for (DWORD i = 1; i < count; ++i) {
        const ULONG_PTR pc = static_cast<ULONG_PTR>(frames[i].AddrPC.Offset);
        HMODULE module = nullptr;
        CStringW path, name;
        ULONGLONG offset = pc;
        const bool inModule = SUCCEEDED(GetModuleOfAddress(reinterpret_cast<const void*>(pc), module, path, name));
        // Relative to the module's base, so the signature survives a different load address: base
        // 0x7FF600000000 and pc 0x7FF600001234 give 0x1234. Outside a module the raw address
        // stays.
        if (inModule) offset = pc - reinterpret_cast<ULONG_PTR>(module);

        bool known = false;
        for (DWORD k = 0; k < otherCount && !known; ++k) known = others[k] == module;
        CStringW company, version;
        // The cheap tests stand first, so no version resource is read once the maker is found or
        // for a module already ruled out.
        if (!makerFound && inModule && !known && SUCCEEDED(GetModuleVersion(path, company, version)) &&
            IsMakersCompany(company)) {
            makerFound = true;
            GUID guid;
            // A module without a debug GUID is accepted, but a GUID that cannot be stored ends the
            // signature.
            if (SUCCEEDED(GetPdbGuid(reinterpret_cast<const void*>(pc), guid)) &&
                !properties->SetGuid(ErrorPropMakerModuleDebugId, &guid))
                return E_OUTOFMEMORY;
            // The rest of the maker's evidence is a bonus: a value that cannot
            // be written leaves the signature as it is.
            SYSTEMTIME linked;
            bool written = (path.IsEmpty() || SUCCEEDED(CErrorInstanceImpl::SetStringProperty(
                                                  properties, ErrorPropMakerModulePath, path))) &&
                           (name.IsEmpty() || SUCCEEDED(CErrorInstanceImpl::SetStringProperty(
                                                  properties, ErrorPropMakerModuleName, name))) &&
                           (version.IsEmpty() || SUCCEEDED(CErrorInstanceImpl::SetStringProperty(
                                                     properties, ErrorPropMakerModuleVersion, version)));
            // The earlier outcome stands last in the condition, so the time is still stored after
            // a failed string. The offset below follows the same pattern, whereas the strings
            // above stop at the first failure.
            written = SUCCEEDED(GetLinkTime(module, linked)) &&
                      properties->SetTime(ErrorPropMakerModuleTime, &linked) && written;
            written = properties->SetUInt64(ErrorPropMakerModuleOffset, offset) && written;
            if (!written) DV_TRACE_WARNING(MsgMakerPropertyNotWritten, path.GetString());
        } else if (!makerFound && inModule && !known) {
            // Also takes modules whose version could not be read. There is at most one entry for
            // each frame after the first, so the array of SignatureFrames cannot overflow.
            others[otherCount++] = module;
        }

        if (inModule && !name.IsEmpty() &&
            !stream->Write(name.GetString(), static_cast<ULONGLONG>(name.GetLength()) * sizeof(wchar_t)))
            return E_OUTOFMEMORY;
        // Little-endian, as the machine holds it.
        if (!stream->Write(&offset, sizeof offset)) return E_OUTOFMEMORY;
    }
    // The end position, not the reserved size, tells how many bytes were written; unused reserve
    // must not enter the checksum.
    ULONGLONG written = 0;
    if (!stream->GetPosition(&written)) return E_UNEXPECTED;
    const DWORD signature = Crc32(stream->GetMemory().GetData(), static_cast<DWORD>(written));
    if (!properties->SetUInt32(ErrorPropStackSignature, signature)) return E_OUTOFMEMORY;
    return S_OK;
}

HRESULT CLogicalFailureAnalyzer::AnalyzeProcessImage(IKeyValueCollection* properties) {
    // A null name asks for the program's executable.
    HMODULE image = ::GetModuleHandleW(nullptr);
    if (!image) return LastErrorResult();
    CStringW path, name, company, version;
    HRESULT hr = GetModuleNames(image, path, name);
    if (FAILED(hr)) return hr;
    SYSTEMTIME linked;
    hr = GetLinkTime(image, linked);
    if (FAILED(hr)) return hr;
    // A missing version is tolerated. The company then stays empty and the process is recorded as
    // not the maker's, which sends ReportLogicalFailure to the temporary folder and rules out
    // ending the process.
    if (FAILED(GetModuleVersion(path, company, version))) DV_TRACE_INFO(MsgVersionNotRead, path.GetString());
    if (FAILED(hr = CErrorInstanceImpl::SetStringProperty(properties, ErrorPropImagePath, path)) ||
        FAILED(hr = CErrorInstanceImpl::SetStringProperty(properties, ErrorPropImageName, name)) ||
        (!version.IsEmpty() &&
         FAILED(hr = CErrorInstanceImpl::SetStringProperty(properties, ErrorPropImageVersion, version))))
        return hr;
    if (!properties->SetTime(ErrorPropImageTime, &linked) ||
        !properties->SetBool(ErrorPropMakerProcess, IsMakersCompany(company)))
        return E_UNEXPECTED;
    return S_OK;
}

HRESULT CLogicalFailureAnalyzer::AnalyzeFailureModule(const void* failureAddress, IKeyValueCollection* properties) {
    HMODULE module = nullptr;
    CStringW path, name, company, version;
    // An address that belongs to no loaded module fails here, and with it the whole of Analyze.
    HRESULT hr = GetModuleOfAddress(failureAddress, module, path, name);
    if (FAILED(hr)) return hr;
    const ULONGLONG offset = reinterpret_cast<ULONG_PTR>(failureAddress) - reinterpret_cast<ULONG_PTR>(module);
    SYSTEMTIME linked;
    hr = GetLinkTime(module, linked);
    if (FAILED(hr)) return hr;
    if (FAILED(GetModuleVersion(path, company, version))) DV_TRACE_INFO(MsgVersionNotRead, path.GetString());
    GUID guid;
    hr = GetPdbGuid(failureAddress, guid);
    // The debug GUID is optional: its absence is traced, and the names, time and offset are stored
    // all the same.
    if (SUCCEEDED(hr)) {
        if (!properties->SetGuid(ErrorPropModuleDebugId, &guid)) return E_UNEXPECTED;
    } else {
        DV_TRACE_INFO(MsgNoDebugGuid, path.GetString(), hr);
    }
    if (FAILED(hr = CErrorInstanceImpl::SetStringProperty(properties, ErrorPropModulePath, path)) ||
        FAILED(hr = CErrorInstanceImpl::SetStringProperty(properties, ErrorPropModuleName, name)) ||
        (!version.IsEmpty() &&
         FAILED(hr = CErrorInstanceImpl::SetStringProperty(properties, ErrorPropModuleVersion, version))))
        return hr;
    if (!properties->SetTime(ErrorPropModuleTime, &linked) || !properties->SetUInt64(ErrorPropModuleOffset, offset))
        return E_UNEXPECTED;
    return S_OK;
}

// ---------------------------------------------------------------- modules

HRESULT CLogicalFailureAnalyzer::GetModuleOfAddress(const void* address, HMODULE& module, CStringW& path,
                                                    CStringW& name) {
    module = nullptr;
    path.Empty();
    name.Empty();
    MEMORY_BASIC_INFORMATION info;
    if (::VirtualQuery(address, &info, sizeof info) < sizeof info) return E_UNEXPECTED;
    // The start of the allocation serves as the module handle, which holds for mapped images. Heap
    // or stack memory also has such a start, but GetModuleNames then finds no file name for it and
    // fails.
    if (!info.AllocationBase) return E_INVALIDARG;
    HMODULE base = static_cast<HMODULE>(info.AllocationBase);
    HRESULT hr = GetModuleNames(base, path, name);
    // Set on success alone, so a failure leaves module null and both names empty.
    if (SUCCEEDED(hr)) module = base;
    return hr;
}

HRESULT CLogicalFailureAnalyzer::GetModuleNames(HMODULE module, CStringW& path, CStringW& name) {
    path.Empty();
    name.Empty();
    CExceptionInfo info;
    try {
        for (DWORD size = kPathStep;; size += kPathStep) {
            // Reached after a truncated answer at the largest size, so the last error is the one
            // GetModuleFileNameW left behind.
            if (size >= kPathLimit) return LastErrorResult();
            wchar_t* buffer = path.GetBuffer(static_cast<int>(size));
            const DWORD got = ::GetModuleFileNameW(module, buffer, size);
            if (got == 0) {
                path.ReleaseBuffer(0);
                return E_INVALIDARG;
            }
            // A result equal to the buffer size means the path was cut off, so the loop goes round
            // with a larger buffer. A smaller one is the full length.
            if (got < size) {
                buffer[got] = L'\0';
                path.ReleaseBuffer();  // up to the first NUL
                break;
            }
            path.ReleaseBuffer(0);
        }
        const int length = path.GetLength();
        // One more than the path's length leaves room for the terminator, and no part of a path is
        // longer than the whole.
        wchar_t* fileName = name.GetBuffer(length + 1);
        // Asks for the bare file name, without directory or extension: C:\Apps\tool.dll gives
        // tool. That short form is what enters the stack signature.
        const errno_t split = ::_wsplitpath_s(path.GetString(), nullptr, 0, nullptr, 0, fileName, length + 1, nullptr, 0);
        name.ReleaseBuffer(split == 0 ? -1 : 0);
        if (split != 0) {
            path.Empty();
            return E_UNEXPECTED;
        }
        return S_OK;
    }
    DV_CATCH_ALLOC_ATL(info)
    path.Empty();
    name.Empty();
    return E_OUTOFMEMORY;
}

HRESULT CLogicalFailureAnalyzer::GetModuleVersion(const wchar_t* path, CStringW& company, CStringW& version) {
    company.Empty();
    version.Empty();
    CExceptionInfo info;
    try {
        CVersionInfo resource;
        if (!resource.Load(path, 0)) return E_FAIL;
        const VS_FIXEDFILEINFO* fixed = resource.GetFixedFileInfo();
        // Each of the two values packs two 16-bit parts: 0x00020005 and 0x00010003 read as
        // 2.5.1.3.
        if (!FormatString(version, L"%u.%u.%u.%u", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                          HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS)))
            return E_OUTOFMEMORY;
        const wchar_t* maker = resource.GetCompanyName();
        // A resource without a company name is still a success and leaves company empty, so
        // callers see the module as not the maker's.
        if (maker) company = maker;
        return S_OK;
    }
    DV_CATCH_ALLOC_ATL(info)
    company.Empty();
    version.Empty();
    return E_OUTOFMEMORY;
}

HRESULT CLogicalFailureAnalyzer::GetLinkTime(HMODULE module, SYSTEMTIME& time) {
    const ULONG_PTR base = reinterpret_cast<ULONG_PTR>(module);
    IMAGE_DOS_HEADER dos;
    // The headers are copied through CopyOwnMemory rather than read in place, so a base that is no
    // image yields an error. A negative header offset would point before the image.
    if (!base || !CopyOwnMemory(base, &dos, sizeof dos, nullptr) || dos.e_magic != IMAGE_DOS_SIGNATURE ||
        dos.e_lfanew < 0)
        return E_INVALIDARG;
    // The signature and the file header lie next to each other and have the same layout in 32-bit
    // and 64-bit images, so 24 bytes suffice without knowing which kind it is.
    struct {
        DWORD signature;
        IMAGE_FILE_HEADER file;
    } nt;
    if (!CopyOwnMemory(base + dos.e_lfanew, &nt, sizeof nt, nullptr) || nt.signature != IMAGE_NT_SIGNATURE)
        return E_INVALIDARG;
    // Seconds since 1970, signed as the image format counts them.
    return UnixTimeToSystemTime(static_cast<LONG>(nt.file.TimeDateStamp), &time);
}

// Finds the GUID that ties a loaded image to its PDB file. The address may lie anywhere in the
// image, since its allocation base is looked up first. guid is written only on success.
HRESULT CLogicalFailureAnalyzer::GetPdbGuid(const void* address, GUID& guid) {
    MEMORY_BASIC_INFORMATION info;
    if (::VirtualQuery(address, &info, sizeof info) < sizeof info) return E_UNEXPECTED;
    if (!info.AllocationBase) return E_INVALIDARG;
    if (!m_imageHelp.ImageDirectoryEntryToDataEx) return E_NOINTERFACE;
    const ULONG_PTR base = reinterpret_cast<ULONG_PTR>(info.AllocationBase);
    ULONG size = 0;
    // TRUE says the image is mapped as the loader lays it out, not as a flat file, so the
    // directory is found by its virtual address.
    const IMAGE_DEBUG_DIRECTORY* entries = static_cast<const IMAGE_DEBUG_DIRECTORY*>(
        m_imageHelp.ImageDirectoryEntryToDataEx(info.AllocationBase, TRUE, IMAGE_DIRECTORY_ENTRY_DEBUG, &size, nullptr));
    // An image without a debug directory is common (a link without a build
    // id), and DbgHelp leaves no error for it.
    if (!entries) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    if (size < sizeof(IMAGE_DEBUG_DIRECTORY)) return E_UNEXPECTED;
    const DWORD rsds = 0x53445352;
    for (ULONG i = 0; i < size / sizeof(IMAGE_DEBUG_DIRECTORY); ++i) {
        IMAGE_DEBUG_DIRECTORY entry;
        if (!CopyOwnMemory(reinterpret_cast<ULONG_PTR>(entries + i), &entry, sizeof entry, nullptr)) break;
        // Debug directories hold other kinds of entries too; the search goes on until a CodeView
        // entry with the expected signature turns up.
        if (entry.Type != IMAGE_DEBUG_TYPE_CODEVIEW) continue;
        if (entry.SizeOfData < sizeof(DWORD)) return E_UNEXPECTED;
        // The record is read where the image says it is mapped, and only as
        // far as it reaches: a signature and a GUID.
        struct {
            // 4 bytes and 16 bytes with no gap between them, so sizeof is 20 and matches the start
            // of the mapped record.
            DWORD signature;
            GUID guid;
        } codeView;
        const ULONG_PTR at = base + entry.AddressOfRawData;
        // The signature is read by itself first, as a record of another format may be shorter than
        // 20 bytes. It is skipped, not treated as a failure.
        if (!CopyOwnMemory(at, &codeView.signature, sizeof codeView.signature, nullptr) ||
            codeView.signature != rsds)
            continue;
        if (entry.SizeOfData < sizeof codeView ||
            !CopyOwnMemory(at + sizeof codeView.signature, &codeView.guid, sizeof codeView.guid, nullptr))
            continue;
        guid = codeView.guid;
        return S_OK;
    }
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

// ---------------------------------------------------------------- dumps

BOOL CALLBACK CLogicalFailureAnalyzer::DumpThreadFilter(PVOID parameter, const PMINIDUMP_CALLBACK_INPUT input,
                                                        PMINIDUMP_CALLBACK_OUTPUT) {
    // Other callback kinds answer TRUE to keep the dump's normal contents. For a thread the answer
    // is TRUE just when its id is the one passed in, so the dump covers a single thread.
    if (!input || input->CallbackType != IncludeThreadCallback || !parameter) return TRUE;
    return input->IncludeThread.ThreadId == *static_cast<const DWORD*>(parameter);
}

HRESULT CLogicalFailureAnalyzer::WriteMinidump(const wchar_t* path, DWORD dumpType, EXCEPTION_POINTERS* pointers) {
    if (!path) return E_INVALIDARG;
    // Must run on the thread that reports the failure, as its id selects the thread to keep. The
    // filter points at this local, which lives until the dump call returns.
    DWORD threadId = ::GetCurrentThreadId();
    MINIDUMP_CALLBACK_INFORMATION filter = {DumpThreadFilter, &threadId};
    return detail::WriteProcessDump(m_dbgHelp, path, dumpType, pointers, &filter) ? S_OK : E_FAIL;
}

HRESULT CLogicalFailureAnalyzer::WriteDump(CErrorInstanceStore* store, DWORD dumpType, EXCEPTION_RECORD* record,
                                           CONTEXT* context) {
    if (!store) return E_INVALIDARG;
    CStringW dataPath;
    const HRESULT hr = store->GetPath(dataPath);
    if (FAILED(hr)) return hr;
    // The store is passed twice in effect: its path places the dump file, and the pointer itself
    // comes back to AttachToStore as the target.
    return WriteDumpBeside(dataPath.GetString(), dumpType, record, context, AttachToStore, store);
}

HRESULT CLogicalFailureAnalyzer::WriteDumpBeside(const wchar_t* dataPath, DWORD dumpType, EXCEPTION_RECORD* record,
                                                 CONTEXT* context, AttachDump attach, void* target) {
    if (!dataPath || !record || !context || !attach) return E_INVALIDARG;
    CExceptionInfo info;
    CStringW dumpPath;
    try {
        dumpPath = dataPath;
        // Appended to the full file name, extension included, so the temporary dump sits in the
        // same folder as the data file.
        dumpPath += L".tmp";
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException()) return E_OUTOFMEMORY;

    EXCEPTION_POINTERS pointers = {record, context};
    HRESULT hr;
    {
        // The lock covers the writing alone. Attaching needs no DbgHelp, and other threads' walks
        // should not wait for it.
        CLockGuard lock(s_dbgHelpLock);
        hr = WriteMinidump(dumpPath.GetString(), dumpType, &pointers);
    }
    if (SUCCEEDED(hr)) {
        // The attach routine must be done with the file when it returns, because the file is
        // deleted right after, whether attaching worked or not.
        hr = attach(target, dumpPath.GetString());
        if (FAILED(hr)) DV_TRACE_ERROR(MsgDumpNotAttached, dumpPath.GetString(), hr);
    } else {
        DV_TRACE_ERROR(MsgDumpNotWritten, dumpPath.GetString(), hr);
    }
    // The dump lives in the store now, or nowhere.
    if (::GetFileAttributesW(dumpPath.GetString()) != INVALID_FILE_ATTRIBUTES && !::DeleteFileW(dumpPath.GetString()))
        DV_TRACE_ERROR(MsgDumpNotRemoved, dumpPath.GetString(), ::GetLastError());
    // The result of writing or attaching. A temporary file that could not be deleted is traced and
    // does not change it.
    return hr;
}

} // namespace dvLib
