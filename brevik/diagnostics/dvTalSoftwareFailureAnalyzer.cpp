/*
 * Turns a crash dump into key-value properties that describe the failure: its code, module,
 * thread, stack signature and, for user dumps, the process. Initialize has to succeed first,
 * because it creates the debugger engine client and the interfaces that the later steps call;
 * OpenDump then loads a dump and records whether it is a kernel or a user dump, and Analyze picks
 * its route by that flag. A kernel dump is read through its bug check data, a user dump through
 * its stored exception record or, if that fails, through the engine's last event. The routes meet
 * in the same module lookup and stack hashing. The engine's current thread is state shared by
 * these steps, so code that changes it has to put it back.
 */
#include "dvSoftwareFailureAnalyzerInternal.h"
#include "dvCatch.h"
#include "dvCrc32.h"
#include "dvErrorInstanceInternal.h"
#include "dvMemory.h"
#include "dvModuleInternal.h"
#include "dvPathExpansion.h"
#include "dvStreamImpl.h"
#include "dvTraceProvider.h"
#include <map>
#include <string>
#include <vector>
#include <wctype.h>

// {6d0f2a47-93c1-4b8e-a5d2-1f7c3e90b418}
DV_TRACE_UNIT(0x6d0f2a47, 0x93c1, 0x4b8e, 0xa5, 0xd2, 0x1f, 0x7c, 0x3e, 0x90, 0xb4, 0x18);
DV_SOURCE_UNIT("dvTalSoftwareFailureAnalyzer");

namespace dvLib {

namespace {

enum : USHORT {
    MsgDllNotLoaded = 10,
    MsgNoDebugCreate = 11,
    MsgClientNotCreated = 12,
    MsgInterfaceMissing = 13,
    MsgEngineOptions = 14,
    MsgDumpNotOpened = 15,
    MsgNoEvent = 16,
    MsgNoDebuggeeType = 17,
    MsgUnknownDebuggee = 18,
    MsgSessionNotEnded = 19,
    MsgNoTimeDate = 20,
    MsgIdentityNotWritten = 21,
    MsgStepFailed = 22,
    MsgNotAnException = 23,
    MsgVersionFailed = 24,
    MsgImageMismatch = 25,
    MsgMakerFrameFailed = 26,
    MsgThreadNotRestored = 27,
    MsgSignatureFailed = 28,
    MsgFramesClamped = 29,
};

// Win32 errors wrapped as HRESULTs: the upper half 0x8007 marks the Win32 facility and the low 16
// bits hold the code, so 0x80070032 is Win32 error 50.
const HRESULT kDllNotLoaded = 0x80070003;      // a DLL failed to load or bind
const HRESULT kNotADump = 0x80070570;          // the file is corrupt
const HRESULT kUnsupportedProcessor = 0x80070032;
const HRESULT kPathNotExpanded = 0x800700A1;
const HRESULT kBadVersionData = 0x8007000D;
const HRESULT kNotFound = 0x80070490;
// A signal rather than a failure: ScoreBlockingCalls returns it when no thread stands out, and its
// callers then go on with the ordinary analysis.
const HRESULT kNoHangThread = 0x8007050C;

// Either of these as the exception code sends the analysis to ScoreBlockingCalls before the
// exception address is looked at.
const DWORD kHangCode = 0xCFFFFFFF;
const DWORD kHangCodeToo = 0xDFFFFFFF;

// The engine options of an analysis: no network paths, no shell or
// execution commands, no managed support and no symbol loads per module.
const ULONG kEngineOptions = 0x1D008;

// The context sizes and program counter offsets belong to the CONTEXT layout of each processor:
// Eip is 4 bytes at 184 of 716, Rip is 8 bytes at 248 of 1232. A size and an offset have to be
// taken from the same processor.
const ULONG kMachineI386 = 0x14C;
const ULONG kMachineAmd64 = 0x8664;
const ULONG kContextI386 = 716;
const ULONG kContextAmd64 = 1232;
const ULONG kPcOffsetI386 = 184;
const ULONG kPcOffsetAmd64 = 248;

// 32 bytes of header fields and 15 parameters of 8 bytes make 152. The longer form has 8 bytes
// more, and its first 152 are read as the same record.
const ULONG kExceptionRecordSize = 152;
const ULONG kLongExceptionRecordSize = 160;
// The signature covers at most this many frames, 10 normally and 30 for a blocked thread, so
// another count gives deeper stacks another signature.
const ULONG kShortFrames = 10;
const ULONG kLongFrames = 30;
const ULONG kModuleFrames = 50;
// A frame's record in the signature stream: up to 20 bytes of name, 8 of
// offset. Only the first guess at the stream's size; it grows as needed.
const ULONG kSignatureBytesPerFrame = 28;

// The engine writes these records straight into buffers allocated here, so a header with another
// packing has to stop the build instead of shifting the fields.
static_assert(sizeof(DEBUG_STACK_FRAME) == 128, "the engine's frame record");
static_assert(sizeof(EXCEPTION_RECORD64) == kExceptionRecordSize, "the engine's exception record");

// The calls a thread can be stuck in, with what they score and what a maker
// frame among their callers adds. The spellings are part of the scoring:
// the buckets of dumps already filed depend on them.
struct BlockingCall {
    // In the form module!function, compared exactly and with case against the text from
    // GetSymbolName.
    const wchar_t* symbol;
    ULONG score;
    ULONG bonus;
};
// A maker frame among the callers can change the ranking: a thread in NtUserMessageCall scores 30,
// or 45 with the bonus, which beats a plain NdrClientCall2 at 40 but not a critical section at 60.
const BlockingCall kBlockingCalls[] = {
    {L"ntdll!NtReadFile", 20, 5},
    {L"ntdll!NtWriteFile", 20, 5},
    {L"user32!NtUserMessageCall", 30, 15},
    {L"user32!SendMessageWorker", 30, 15},
    {L"rpcrt4!NdrClientCall2", 40, 25},
    {L"kernel32!DeviceIOControl", 50, 25},
    {L"ntdll!RtlEnterCriticalSection", 60, 25},
};

// The stub in which a thread inside a system call shows up on 32-bit Windows. It says nothing
// about who made the call, so SkipSystemCallReturn moves on to the next frame.
const wchar_t kSystemCallReturn[] = L"ntdll!KiFastSystemCallRet";

// Replaces the engine's own entry point for every analyzer in the process that is initialized
// after it is set. Both DLLs still have to load.
engine::PFN_DEBUG_CREATE s_debugCreateHook = nullptr;

// Compares whole names without regard to case; a name that merely starts like a listed one does
// not match.
bool InList(const wchar_t* const* list, size_t count, const wchar_t* name) {
    for (size_t i = 0; i < count; ++i)
        if (_wcsicmp(list[i], name) == 0) return true;
    return false;
}

// Clears the pointer as well, so that a second call on the same member does nothing.
template <typename T> void ReleaseInterface(T*& p) {
    if (p) {
        p->Release();
        p = nullptr;
    }
}

// Each DWORD holds two 16-bit parts, high part first: 0x00060001 and 0x1DB10000 give 6.1.7601.0.
void FormatVersion(const VS_FIXEDFILEINFO& fixed, CStringW& version) {
    version.Format(L"%u.%u.%u.%u", HIWORD(fixed.dwFileVersionMS), LOWORD(fixed.dwFileVersionMS),
                   HIWORD(fixed.dwFileVersionLS), LOWORD(fixed.dwFileVersionLS));
}

// A wide text the engine fills after telling its size: a size query, then
// the fill. fill(buffer, characters, &needed) is the engine call.
template <typename F> HRESULT ReadEngineText(F fill, CStringW& text) {
    // Emptied first, so a caller that tolerates a failure sees an empty text and not the one from
    // an earlier call.
    text.Empty();
    ULONG size = 0;
    HRESULT hr = fill(nullptr, 0, &size);
    // The engine answers S_FALSE when a buffer is too short for the text, and that passes this
    // test as it should.
    if (FAILED(hr)) return hr;
    if (size == 0) return S_OK;
    // One character more than the engine is told about, so the text stays terminated even if the
    // fill uses all the room. The allocation can throw, which is why the methods built on this
    // helper are called from try blocks.
    std::vector<wchar_t> buffer(size + 1, L'\0');
    // The size goes in by value as the capacity and by address as the result, so the engine may
    // overwrite it without changing the limit it was given.
    hr = fill(buffer.data(), size, &size);
    if (FAILED(hr)) return hr;
    buffer.back() = L'\0';
    text = buffer.data();
    return S_OK;
}

} // namespace

namespace detail {

void SetDebugCreateHook(engine::PFN_DEBUG_CREATE hook) { s_debugCreateHook = hook; }

} // namespace detail

// ---------------------------------------------------------------- analyzer

const wchar_t* const CSoftwareFailureAnalyzer::s_ownModules[7] = {
    L"brevik", L"brevik64", L"dvlib", L"dvlib64", L"dvbase", L"dvbase64", L"dvshared",
};
// Host modules count as the program's own while threads are scored and in the 30-frame signature.
// In the 10-frame signature they are ordinary maker modules. The array lengths are repeated as
// literals in the InList calls and have to change with them.
const wchar_t* const CSoftwareFailureAnalyzer::s_hostModules[2] = {L"dvshell", L"dvconsole"};
// Compared exactly, case included, with the CompanyName in a module's version resource. A module
// without that entry therefore never counts as the maker's.
const wchar_t CSoftwareFailureAnalyzer::s_makerCompany[] = L"Talvane Corporation";

DV_IMPLEMENT_ALLOCATORS(CSoftwareFailureAnalyzer)

CSoftwareFailureAnalyzer::CSoftwareFailureAnalyzer()
    : m_pClient(nullptr), m_pClient2(nullptr), m_pClient3(nullptr), m_pClient4(nullptr), m_pControl(nullptr),
      m_pControl2(nullptr), m_pControl3(nullptr), m_pControl4(nullptr), m_pSymbols(nullptr), m_pSymbols2(nullptr),
      m_pSymbols3(nullptr), m_pAdvanced(nullptr), m_pAdvanced2(nullptr), m_pSystemObjects(nullptr),
      m_pSystemObjects2(nullptr), m_pSystemObjects3(nullptr), m_pSystemObjects4(nullptr), m_bSessionOpen(false),
      m_bKernelDump(false) {}

// The interfaces have to be released in the body, which runs before the members are destroyed:
// Release executes code inside the engine DLL, so that DLL must still be loaded.
CSoftwareFailureAnalyzer::~CSoftwareFailureAnalyzer() {
    ReleaseInterface(m_pSystemObjects4);
    ReleaseInterface(m_pSystemObjects3);
    ReleaseInterface(m_pSystemObjects2);
    ReleaseInterface(m_pSystemObjects);
    ReleaseInterface(m_pAdvanced2);
    ReleaseInterface(m_pAdvanced);
    ReleaseInterface(m_pSymbols3);
    ReleaseInterface(m_pSymbols2);
    ReleaseInterface(m_pSymbols);
    ReleaseInterface(m_pControl4);
    ReleaseInterface(m_pControl3);
    ReleaseInterface(m_pControl2);
    ReleaseInterface(m_pControl);
    ReleaseInterface(m_pClient4);
    ReleaseInterface(m_pClient3);
    ReleaseInterface(m_pClient2);
    ReleaseInterface(m_pClient);
    // The bindings go after, VERSION.DLL first, by member order.
}

HRESULT CSoftwareFailureAnalyzer::Initialize() {
    // Creating the client again would overwrite, and so leak, the pointers already held.
    if (m_pClient) return S_OK;
    // The second load is not tried when the first one fails, so the trace's second value says
    // nothing about VERSION.DLL in that case.
    if (!m_dbgEng.Load() || !m_version.Load()) {
        DV_TRACE_ERROR(MsgDllNotLoaded, (ULONG)m_dbgEng.IsLoaded(), (ULONG)m_version.IsLoaded());
        return kDllNotLoaded;
    }
    engine::PFN_DEBUG_CREATE create = s_debugCreateHook ? s_debugCreateHook : m_dbgEng.DebugCreate;
    // An engine without its entry point is no engine: the DLL loaded, but
    // there is nothing to call.
    if (!create) {
        DV_TRACE_ERROR(MsgNoDebugCreate);
        return kDllNotLoaded;
    }
    HRESULT hr = create(engine::IID_Client, reinterpret_cast<void**>(&m_pClient));
    if (FAILED(hr)) {
        // Whatever a failed call left in the pointer must not reach the destructor, and a null
        // lets a later Initialize try again.
        m_pClient = nullptr;
        DV_TRACE_ERROR(MsgClientNotCreated, (ULONG)hr);
        return hr;
    }
    if (!m_pClient) return E_UNEXPECTED;
    // The results of these queries are not looked at one by one. COM sets the pointer to null when
    // an interface is not supported, and the table below checks them together.
    m_pClient->QueryInterface(engine::IID_Client2, reinterpret_cast<void**>(&m_pClient2));
    m_pClient->QueryInterface(engine::IID_Client3, reinterpret_cast<void**>(&m_pClient3));
    m_pClient->QueryInterface(engine::IID_Client4, reinterpret_cast<void**>(&m_pClient4));
    m_pClient->QueryInterface(engine::IID_Control, reinterpret_cast<void**>(&m_pControl));
    m_pClient->QueryInterface(engine::IID_Control2, reinterpret_cast<void**>(&m_pControl2));
    m_pClient->QueryInterface(engine::IID_Control3, reinterpret_cast<void**>(&m_pControl3));
    m_pClient->QueryInterface(engine::IID_Control4, reinterpret_cast<void**>(&m_pControl4));
    m_pClient->QueryInterface(engine::IID_Symbols, reinterpret_cast<void**>(&m_pSymbols));
    // These two are asked of the newer clients, which may be null at this point because nothing
    // has been checked yet.
    if (m_pClient2) m_pClient2->QueryInterface(engine::IID_Symbols2, reinterpret_cast<void**>(&m_pSymbols2));
    if (m_pClient3) m_pClient3->QueryInterface(engine::IID_Symbols3, reinterpret_cast<void**>(&m_pSymbols3));
    m_pClient->QueryInterface(engine::IID_Advanced, reinterpret_cast<void**>(&m_pAdvanced));
    m_pClient->QueryInterface(engine::IID_Advanced2, reinterpret_cast<void**>(&m_pAdvanced2));
    m_pClient->QueryInterface(engine::IID_SystemObjects, reinterpret_cast<void**>(&m_pSystemObjects));
    m_pClient->QueryInterface(engine::IID_SystemObjects2, reinterpret_cast<void**>(&m_pSystemObjects2));
    m_pClient->QueryInterface(engine::IID_SystemObjects3, reinterpret_cast<void**>(&m_pSystemObjects3));
    m_pClient->QueryInterface(engine::IID_SystemObjects4, reinterpret_cast<void**>(&m_pSystemObjects4));
    // The trace reports a position in this table counted from 1, so 10 means m_pSymbols3.
    // Reordering the entries changes what the numbers in a trace mean.
    const void* const all[] = {m_pClient2,  m_pClient3,  m_pClient4,      m_pControl,       m_pControl2,
                               m_pControl3, m_pControl4, m_pSymbols,      m_pSymbols2,      m_pSymbols3,
                               m_pAdvanced, m_pAdvanced2, m_pSystemObjects, m_pSystemObjects2, m_pSystemObjects3,
                               m_pSystemObjects4};
    for (size_t i = 0; i < sizeof(all) / sizeof(all[0]); ++i) {
        if (!all[i]) {
            DV_TRACE_ERROR(MsgInterfaceMissing, (ULONG)(i + 1));
            return E_UNEXPECTED;
        }
    }
    hr = m_pControl->SetEngineOptions(kEngineOptions);
    if (FAILED(hr)) DV_TRACE_ERROR(MsgEngineOptions, (ULONG)hr);
    return hr;
}

// On success a session is open, the dump is loaded and m_bKernelDump is set. On a failure after
// the engine accepted the file, the session is ended before returning.
HRESULT CSoftwareFailureAnalyzer::OpenDump(const wchar_t* path) {
    if (!m_pClient || !m_pControl) return E_UNEXPECTED;
    if (!path) return E_INVALIDARG;
    // The engine takes the path in the thread's code page.
    int bytes = ::WideCharToMultiByte(CP_THREAD_ACP, 0, path, -1, nullptr, 0, nullptr, nullptr);
    // The length -1 makes the count include the terminator, so even an empty path gives 1 and zero
    // can only mean a failed conversion.
    if (bytes <= 0) return DvResultFromWin32(::GetLastError());
    std::vector<char> ansi;
    CExceptionInfo info;
    try {
        ansi.resize(bytes);
    }
    DV_CATCH_ALLOC(info)
    if (info.HasException()) return E_OUTOFMEMORY;
    ::WideCharToMultiByte(CP_THREAD_ACP, 0, path, -1, ansi.data(), bytes, nullptr, nullptr);

    HRESULT hr = m_pClient->OpenDumpFile(ansi.data());
    if (FAILED(hr)) {
        DV_TRACE_ERROR(MsgDumpNotOpened, path, (ULONG)hr);
        CloseDump();
        // This particular engine answer is reported to the caller as a corrupt file; other
        // failures pass through unchanged.
        return hr == E_NOINTERFACE ? kNotADump : hr;
    }
    // Set before the wait, because CloseDump does nothing without it and the failure paths below
    // rely on CloseDump to end the session.
    m_bSessionOpen = true;
    // OpenDumpFile only starts the session. The engine has the dump's threads and modules ready
    // once this wait returns, so no query may come before it.
    hr = m_pControl->WaitForEvent(0, INFINITE);
    if (FAILED(hr)) {
        DV_TRACE_ERROR(MsgNoEvent, (ULONG)hr);
        CloseDump();
        return hr;
    }
    ULONG debuggeeClass = 0, qualifier = 0;
    hr = m_pControl->GetDebuggeeType(&debuggeeClass, &qualifier);
    if (FAILED(hr)) {
        DV_TRACE_ERROR(MsgNoDebuggeeType, (ULONG)hr);
        CloseDump();
        return hr;
    }
    // The flag decides the analysis route, the failure class and whether module paths are
    // rewritten from their NT form.
    if (debuggeeClass == DEBUG_CLASS_KERNEL) {
        m_bKernelDump = true;
    } else if (debuggeeClass == DEBUG_CLASS_USER_WINDOWS) {
        m_bKernelDump = false;
    } else {
        DV_TRACE_ERROR(MsgUnknownDebuggee, debuggeeClass);
        CloseDump();
        return E_INVALIDARG;
    }
    return S_OK;
}

// Does nothing when no session is open, so error paths can call it freely. If the engine refuses
// to end the session the flag stays set and a later call tries again.
void CSoftwareFailureAnalyzer::CloseDump() {
    if (!m_pClient || !m_bSessionOpen) return;
    HRESULT hr = m_pClient->EndSession(DEBUG_END_PASSIVE);
    if (SUCCEEDED(hr))
        m_bSessionOpen = false;
    else
        DV_TRACE_ERROR(MsgSessionNotEnded, (ULONG)hr);
}

// Properties are written as they are found, so a failure can leave a partly filled collection
// behind.
HRESULT CSoftwareFailureAnalyzer::Analyze(IKeyValueCollection* properties) {
    if (!properties) return E_INVALIDARG;
    HRESULT hr = WriteIdentity(properties);
    if (FAILED(hr)) return hr;
    if (m_bKernelDump) {
        hr = AnalyzeKernelDump(properties);
    } else {
        hr = AnalyzeExceptionRecord(properties);
        // Not final for a user dump: AnalyzeLastEvent starts over from the event the engine
        // stopped at and writes the same keys.
        if (FAILED(hr)) {
            DV_TRACE_WARNING(MsgStepFailed, L"AnalyzeExceptionRecord", (ULONG)hr);
            hr = AnalyzeLastEvent(properties);
        }
    }
    if (FAILED(hr)) return hr;
    // A kernel dump gets no process part. For a user dump a failure here fails the whole analysis,
    // although the failure keys are already written.
    if (!m_bKernelDump) {
        hr = WriteProcessModule(properties);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// The class and the instance id are required, while the time is optional and its loss is only
// traced. The id is a new GUID on each call, so analyzing one dump twice gives two instances.
HRESULT CSoftwareFailureAnalyzer::WriteIdentity(IKeyValueCollection* properties) {
    if (!m_pControl2) return E_UNEXPECTED;
    GUID id;
    HRESULT hr = ::CoCreateGuid(&id);
    if (FAILED(hr)) return hr;
    if (!properties->SetUInt32(ErrorPropFailureClass, m_bKernelDump ? 2 : 1) ||
        !properties->SetGuid(ErrorPropInstanceId, &id)) {
        DV_TRACE_ERROR(MsgIdentityNotWritten);
        return E_UNEXPECTED;
    }
    ULONG seconds = 0;
    SYSTEMTIME time;
    hr = m_pControl2->GetCurrentTimeDate(&seconds);
    if (SUCCEEDED(hr)) hr = UnixTimeToSystemTime((LONG)seconds, &time);
    if (SUCCEEDED(hr) && !properties->SetTime(ErrorPropTime, &time)) hr = E_UNEXPECTED;
    if (FAILED(hr)) DV_TRACE_WARNING(MsgNoTimeDate, (ULONG)hr);
    return S_OK;
}

// Has three outcomes: S_OK with the offset, S_FALSE when the engine offers no register interface
// and the offset is left as it was, or the engine's error. S_FALSE passes a SUCCEEDED test, so
// callers compare the result itself.
HRESULT CSoftwareFailureAnalyzer::GetRegistersInstructionOffset(ULONG64& offset) {
    IDebugRegisters* registers = nullptr;
    if (!m_pClient || FAILED(m_pClient->QueryInterface(engine::IID_Registers, reinterpret_cast<void**>(&registers))) ||
        !registers) {
        return S_FALSE;
    }
    HRESULT hr = registers->GetInstructionOffset(&offset);
    registers->Release();
    // Other success codes become S_OK here, so that S_FALSE keeps its single meaning.
    return FAILED(hr) ? hr : S_OK;
}

// Takes the failure code from the bug check and the failing address from the best of three
// sources. The module and thread keys may be lost with a trace, but a missing context, an unknown
// processor or a failed signature fails the analysis.
HRESULT CSoftwareFailureAnalyzer::AnalyzeKernelDump(IKeyValueCollection* properties) {
    if (!m_pControl || !m_pAdvanced) return E_UNEXPECTED;
    ULONG code = 0;
    ULONG64 args[4] = {};
    HRESULT hr = m_pControl->ReadBugCheckData(&code, &args[0], &args[1], &args[2], &args[3]);
    if (FAILED(hr)) return hr;
    if (!properties->SetUInt32(ErrorPropFailureCode, code)) DV_TRACE_WARNING(MsgStepFailed, L"key 20", 0UL);

    ULONG processor = 0;
    hr = m_pControl->GetActualProcessorType(&processor);
    if (FAILED(hr)) return hr;
    ULONG contextSize = 0, pcOffset = 0;
    // The size chosen here is also the size of each frame context in the stack walk later, so it
    // has to match the dump's processor and not this program's.
    if (processor == kMachineI386) {
        contextSize = kContextI386;
        pcOffset = kPcOffsetI386;
    } else if (processor == kMachineAmd64) {
        contextSize = kContextAmd64;
        pcOffset = kPcOffsetAmd64;
    } else {
        return kUnsupportedProcessor;
    }
    CMemory context;
    BYTE* bytes = static_cast<BYTE*>(context.AllocateNew(contextSize));
    if (!bytes) return E_OUTOFMEMORY;
    hr = m_pAdvanced->GetThreadContext(bytes, contextSize);
    if (FAILED(hr)) return hr;

    ULONG64 address = 0;
    // A bug check is raised inside the kernel, so the first frame outside it tells more than the
    // current instruction. Only if there is none are the registers asked, and only without a
    // register interface is the program counter read from the raw context.
    if (FAILED(FindFirstNonKernelFrame(address))) {
        hr = GetRegistersInstructionOffset(address);
        if (FAILED(hr)) return hr;
        if (hr == S_FALSE) {
            if (processor == kMachineI386) {
                // Eip is 4 bytes wide. Reading 8 bytes at that offset would pull the next register
                // field into the upper half of the address.
                DWORD eip = 0;
                memcpy(&eip, bytes + pcOffset, sizeof(eip));
                address = eip;
            } else {
                memcpy(&address, bytes + pcOffset, sizeof(address));
            }
        }
    }
    hr = WriteFailureModule(address, properties);
    if (FAILED(hr)) DV_TRACE_WARNING(MsgStepFailed, L"WriteFailureModule", (ULONG)hr);

    ULONG64 handle = 0;
    ULONG threadId = 0;
    // The chain writes the thread key only when both lookups worked; any break in it costs that
    // one key and not the analysis.
    if (!m_pSystemObjects) {
        DV_TRACE_WARNING(MsgStepFailed, L"key 7", (ULONG)E_UNEXPECTED);
    } else if (FAILED(hr = m_pSystemObjects->GetCurrentThreadHandle(&handle)) ||
               FAILED(hr = m_pSystemObjects->GetThreadIdByHandle(handle, &threadId))) {
        DV_TRACE_WARNING(MsgStepFailed, L"key 7", (ULONG)hr);
    } else if (!properties->SetUInt32(ErrorPropThreadId, threadId)) {
        DV_TRACE_WARNING(MsgStepFailed, L"key 7", (ULONG)E_UNEXPECTED);
    }
    // Unlike on the user dump routes, a failed signature is returned as an error here.
    hr = ComputeStackSignature(bytes, contextSize, false, properties);
    return FAILED(hr) ? hr : S_OK;
}

// Reads the record, the context and the thread stored with the exception, each by its own request.
// An error from here makes Analyze fall back to the last event, so a step returns one when its
// data is required.
HRESULT CSoftwareFailureAnalyzer::AnalyzeExceptionRecord(IKeyValueCollection* properties) {
    if (!m_pAdvanced2) return E_UNEXPECTED;
    EXCEPTION_RECORD64 record = {};
    HRESULT hr = m_pAdvanced2->Request(engine::RequestExceptionRecord, nullptr, 0, &record, sizeof(record), nullptr);
    if (hr == E_INVALIDARG) {
        // Engines that pad the record want the longer buffer.
        BYTE longer[kLongExceptionRecordSize] = {};
        hr = m_pAdvanced2->Request(engine::RequestExceptionRecord, nullptr, 0, longer, sizeof(longer), nullptr);
        // The record sits at the front of the longer buffer; the last 8 of the 160 bytes are
        // dropped.
        if (SUCCEEDED(hr)) memcpy(&record, longer, sizeof(record));
    }
    if (FAILED(hr)) return hr;
    if (!properties->SetUInt32(ErrorPropFailureCode, record.ExceptionCode)) return E_UNEXPECTED;

    bool hang = false;
    if (record.ExceptionCode == kHangCodeToo || record.ExceptionCode == kHangCode) {
        // Success ends the analysis here because the scoring has already written the module, the
        // thread and the signature of the thread it chose. The failure code was written above,
        // since the scoring does not write it.
        hr = ScoreBlockingCalls(properties);
        if (SUCCEEDED(hr)) return hr;
        if (hr != kNoHangThread) return hr;
        hang = true;
    }

    // Sized for the larger of the two contexts and aligned to 16 bytes, as the x64 CONTEXT with
    // its XMM registers requires.
    alignas(16) BYTE context[kContextAmd64] = {};
    ULONG returned = 0;
    hr = m_pAdvanced2->Request(engine::RequestExceptionContext, nullptr, 0, context, sizeof(context), &returned);
    if (FAILED(hr)) return hr;
    // The engine tells how large the thread's context is, and that may be
    // more than was asked for (contexts with extended processor state):
    // only what the buffer holds is passed on.
    ULONG contextSize = returned < sizeof(context) ? returned : (ULONG)sizeof(context);

    ULONG64 address = record.ExceptionAddress;
    // A record without an address leaves the current instruction as the next best place. If that
    // fails too, the address stays zero, which WriteFailureModule rejects, and the stack walk
    // below takes over.
    if (address == 0) {
        hr = GetRegistersInstructionOffset(address);
        if (hr != S_OK) DV_TRACE_WARNING(MsgStepFailed, L"GetInstructionOffset", (ULONG)hr);
    }
    // The result can be ignored: the address changes only when the stub was found on top of the
    // stack.
    if (hang) SkipSystemCallReturn(context, contextSize, address);

    hr = WriteFailureModule(address, properties);
    // After a jump to an address such as 0x10 no module contains the failing address, so the
    // nearest frame that lies in a module is named instead. If that fails as well, the bare
    // exception address goes in as the offset, without a module.
    if (FAILED(hr)) {
        ULONG64 moduleFrame = 0;
        hr = FindFirstModuleFrame(moduleFrame);
        if (SUCCEEDED(hr)) hr = WriteFailureModule(moduleFrame, properties);
        if (FAILED(hr) && !properties->SetUInt64(ErrorPropModuleOffset, record.ExceptionAddress)) return E_UNEXPECTED;
    }

    ULONG thread = 0;
    // A failure here still sends Analyze to the last event, even though the module keys are
    // already written.
    hr = m_pAdvanced2->Request(engine::RequestExceptionThread, nullptr, 0, &thread, sizeof(thread), nullptr);
    if (FAILED(hr)) return hr;
    if (!properties->SetUInt32(ErrorPropThreadId, thread)) return E_UNEXPECTED;

    hr = ComputeStackSignature(context, contextSize, false, properties);
    // A report without a stack signature is still accepted, so this is only traced.
    if (FAILED(hr)) DV_TRACE_WARNING(MsgSignatureFailed, (ULONG)hr);
    return S_OK;
}

// The fallback for a user dump whose exception record could not be used. It takes the record from
// the engine's last event and the context from the current thread. Analyze has no further route
// after this one.
HRESULT CSoftwareFailureAnalyzer::AnalyzeLastEvent(IKeyValueCollection* properties) {
    if (!m_pControl || !m_pAdvanced) return E_UNEXPECTED;
    ULONG type = 0, processId = 0, threadId = 0, used = 0;
    alignas(16) BYTE extra[4096] = {};
    HRESULT hr = m_pControl->GetLastEventInformation(&type, &processId, &threadId, extra, sizeof(extra), &used,
                                                     nullptr, 0, nullptr);
    if (FAILED(hr)) return hr;
    if (type != engine::EventException) DV_TRACE_WARNING(MsgNotAnException, type);
    // This size test decides whether the extra data is an exception record, which is why the wrong
    // event type above is only traced. Both accepted sizes carry the record in their first 152
    // bytes.
    if (used != kExceptionRecordSize && used != kLongExceptionRecordSize) return E_UNEXPECTED;
    EXCEPTION_RECORD64 record;
    memcpy(&record, extra, sizeof(record));
    if (!properties->SetUInt32(ErrorPropFailureCode, record.ExceptionCode)) return E_UNEXPECTED;

    bool hang = false;
    if (record.ExceptionCode == kHangCodeToo || record.ExceptionCode == kHangCode) {
        hr = ScoreBlockingCalls(properties);
        if (SUCCEEDED(hr)) return hr;
        // A scoring that breaks down is only traced here, and the analysis continues as for an
        // ordinary exception with hang left false.
        if (hr == kNoHangThread)
            hang = true;
        else
            DV_TRACE_WARNING(MsgStepFailed, L"ScoreBlockingCalls", (ULONG)hr);
    }

    alignas(16) BYTE context[kContextAmd64] = {};
    hr = m_pAdvanced->GetThreadContext(context, sizeof(context));
    if (FAILED(hr)) return hr;
    ULONG64 address = record.ExceptionAddress;
    if (hang) SkipSystemCallReturn(context, sizeof(context), address);
    // No stack is searched for a module on this route; an address outside all modules is stored as
    // it is.
    if (FAILED(WriteFailureModule(address, properties)) &&
        !properties->SetUInt64(ErrorPropModuleOffset, record.ExceptionAddress)) {
        return E_UNEXPECTED;
    }

    ULONG systemId = 0;
    // The event carries the engine's own thread number, which has to be translated to the system's
    // id. A failed translation costs just this key.
    hr = GetThreadSystemId(threadId, systemId);
    if (FAILED(hr))
        DV_TRACE_WARNING(MsgStepFailed, L"GetThreadSystemId", (ULONG)hr);
    else if (!properties->SetUInt32(ErrorPropThreadId, systemId))
        return E_UNEXPECTED;

    hr = ComputeStackSignature(context, sizeof(context), false, properties);
    if (FAILED(hr)) DV_TRACE_WARNING(MsgSignatureFailed, (ULONG)hr);
    return S_OK;
}

// Finds the thread most likely to be stuck. Each stack is read from the innermost frame outwards:
// the first listed call sets the score and the address, and a maker frame further out adds the
// bonus. A thread without a listed call can still score 10 through a maker frame from a module on
// neither list. The winner's module, thread and 30-frame signature are then written, and the
// current thread is restored on the way out.
HRESULT CSoftwareFailureAnalyzer::ScoreBlockingCalls(IKeyValueCollection* properties) {
    if (!m_pSystemObjects || !m_pControl || !m_pSymbols3 || !properties) return E_UNEXPECTED;
    ULONG count = 0;
    HRESULT hr = m_pSystemObjects->GetNumberThreads(&count);
    if (FAILED(hr)) return hr;
    if (count == 0) return E_UNEXPECTED;

    // Puts the engine's current thread back however the scoring ends.
    struct CurrentThread {
        IDebugSystemObjects* objects;
        ULONG id;
        // Stays false until the current thread is known, so an early return does not switch the
        // engine to thread 0.
        bool remembered;
        ~CurrentThread() {
            if (!remembered) return;
            HRESULT restored = objects->SetCurrentThreadId(id);
            if (FAILED(restored)) DV_TRACE_WARNING(MsgThreadNotRestored, id, (ULONG)restored);
        }
    } current = {m_pSystemObjects, 0, false};

    CExceptionInfo info;
    try {
        std::vector<ULONG> ids(count);
        hr = m_pSystemObjects->GetThreadIdsByIndex(0, count, ids.data(), nullptr);
        if (FAILED(hr)) return hr;
        // Has to be read before the loop, which moves the engine from thread to thread.
        hr = m_pSystemObjects->GetCurrentThreadId(&current.id);
        if (FAILED(hr)) return hr;
        current.remembered = true;

        std::map<std::wstring, const BlockingCall*> calls;
        for (const BlockingCall& call : kBlockingCalls) calls[call.symbol] = &call;

        struct Candidate {
            ULONG64 address;
            ULONG thread;
            ULONG score;
        } best = {0, 0, 0};
        // One buffer serves all threads, so only the first filled entries belong to the thread at
        // hand.
        std::vector<DEBUG_STACK_FRAME> frames(kLongFrames);
        for (ULONG thread : ids) {
            ULONG filled = 0;
            // A thread that cannot be selected or walked ends the scan, and the best candidate
            // found so far stands.
            if (FAILED(m_pSystemObjects->SetCurrentThreadId(thread)) ||
                FAILED(m_pControl->GetStackTrace(0, 0, 0, frames.data(), kLongFrames, &filled))) {
                break;
            }
            if (filled > kLongFrames) filled = kLongFrames;
            ULONG64 address = 0;
            ULONG score = 0, bonus = 0;
            bool blocked = false;
            for (ULONG i = 0; i < filled; ++i) {
                const ULONG64 offset = frames[i].InstructionOffset;
                CStringW symbol;
                // A frame without a symbol ends this thread's walk, but the score it already has
                // still counts.
                if (FAILED(GetSymbolName(offset, symbol))) break;
                // Once a listed call is found the lookup is switched off, so the innermost one
                // decides and further ones out are treated as plain callers.
                auto found = blocked ? calls.end() : calls.find(symbol.GetString());
                if (found != calls.end()) {
                    score = found->second->score;
                    bonus = found->second->bonus;
                    address = offset;
                    blocked = true;
                    continue;
                }
                CStringW company;
                if (FAILED(GetCompanyOfOffset(offset, company)) || company != s_makerCompany) continue;
                // The bonus is added once. NtReadFile with a maker frame above it gives 20 + 5 =
                // 25, and the address stays that of the NtReadFile frame.
                if (blocked) {
                    score += bonus;
                    break;
                }
                CStringW name;
                // The program's own and host modules appear on many healthy stacks, so without a
                // blocking call they are passed over and the walk goes on outwards.
                ULONG64 moduleOffset = 0;
                if (FAILED(GetModuleOfOffset(offset, name, moduleOffset)) ||
                    InList(s_ownModules, 7, name.GetString()) || InList(s_hostModules, 2, name.GetString())) {
                    continue;
                }
                // Below the lowest listed score of 20, so a mere maker frame wins only if no
                // walked thread sits in a listed call.
                score = 10;
                address = offset;
                break;
            }
            // The later of two equal scores wins.
            if (score != 0 && score >= best.score) best = {address, thread, score};
        }
        if (best.score == 0) return kNoHangThread;
        if (best.address == 0) return E_UNEXPECTED;
        // If the address cannot be tied to a module it is stored alone, so the place is not lost.
        if (FAILED(WriteFailureModule(best.address, properties)) &&
            !properties->SetUInt64(ErrorPropModuleOffset, best.address)) {
            return E_UNEXPECTED;
        }
        // GetThreadContext reads the current thread, so the winner has to be selected again first;
        // the loop has left the engine on the last thread it visited.
        hr = m_pSystemObjects->SetCurrentThreadId(best.thread);
        if (FAILED(hr)) return hr;
        if (!properties->SetUInt32(ErrorPropThreadId, best.thread)) return E_UNEXPECTED;
        if (!m_pAdvanced) return E_UNEXPECTED;
        alignas(16) BYTE context[kContextAmd64] = {};
        hr = m_pAdvanced->GetThreadContext(context, sizeof(context));
        if (FAILED(hr)) return hr;
        // Success from here tells the callers that no further keys are needed. The true asks for
        // 30 frames and lets host modules count as the program's own.
        return ComputeStackSignature(context, sizeof(context), true, properties);
    }
    DV_CATCH_ALLOC_ATL(info)
    return E_UNEXPECTED;
}

// Writes one record per frame to a stream and takes the CRC-32 of the bytes. A frame in a module
// gives its name in UTF-16 without terminator and its 8-byte offset, so "foo" takes 6 + 8 = 14
// bytes; any other frame gives its 8-byte address. Offsets within a module keep the signature the
// same when the module loads elsewhere. The same pass picks the maker frame to report.
HRESULT CSoftwareFailureAnalyzer::ComputeStackSignature(PVOID context, ULONG contextSize, bool thirtyFrames,
                                                        IKeyValueCollection* properties) {
    if (!m_pClient || !m_pControl4) return E_UNEXPECTED;
    const ULONG n = thirtyFrames ? kLongFrames : kShortFrames;
    CMemory frameBuffer;
    DEBUG_STACK_FRAME* frames =
        static_cast<DEBUG_STACK_FRAME*>(frameBuffer.AllocateNew((ULONGLONG)n * sizeof(DEBUG_STACK_FRAME)));
    if (!frames) return E_OUTOFMEMORY;
    ULONG filled = 0;
    HRESULT stackResult =
        m_pControl4->GetContextStackTrace(context, contextSize, frames, n, nullptr, n * contextSize, contextSize, &filled);
    if (FAILED(stackResult)) return stackResult;
    // A single frame at address zero means the given context led nowhere. The engine's current
    // thread is walked instead, which is why that thread has to be the right one before the call.
    if (filled == 1 && frames[0].InstructionOffset == 0) {
        stackResult = m_pControl->GetStackTrace(0, 0, 0, frames, n, &filled);
        if (FAILED(stackResult)) return stackResult;
    }
    // An engine that claims more frames than there was room for gets no
    // read past the buffer.
    if (filled > n) {
        DV_TRACE_WARNING(MsgFramesClamped, filled, n);
        filled = n;
    }

    CMemoryStreamImpl* stream = CMemoryStreamImpl::Create();
    if (!stream) return E_OUTOFMEMORY;
    // Releases the stream on each way out of the loop and the checks below.
    struct Releaser {
        CMemoryStreamImpl* p;
        ~Releaser() { p->Release(); }
    } releaser = {stream};
    // Sizing may move the write position, and the number of bytes to hash is read from that
    // position at the end, so it has to start at zero.
    if (!stream->SetSize((ULONGLONG)n * kSignatureBytesPerFrame) || !stream->SetPosition(0)) return E_OUTOFMEMORY;

    // found means that some maker frame has been written; settled means that it came from a module
    // outside the own lists and is final.
    bool found = false, settled = false;
    for (ULONG i = 0; i < filled; ++i) {
        const ULONG64 offset = frames[i].InstructionOffset;
        CStringW name;
        ULONG64 moduleOffset = 0;
        HRESULT hr = E_FAIL;
        CExceptionInfo info;
        try {
            hr = GetModuleOfOffset(offset, name, moduleOffset);
        }
        DV_CATCH_ALLOC_ATL(info)
        if (info.HasException()) return E_OUTOFMEMORY;
        // A frame outside all modules is not an error, but its record is an absolute address and
        // so depends on where the code was loaded.
        const bool inModule = SUCCEEDED(hr);
        bool written = inModule ? stream->Write(name.GetString(), (ULONGLONG)name.GetLength() * sizeof(wchar_t)) &&
                                      stream->Write(&moduleOffset, sizeof(moduleOffset))
                                : stream->Write(&offset, sizeof(offset));
        if (!written) return E_OUTOFMEMORY;

        CStringW company;
        // When the maker frame is final the company lookup is skipped, since it may read a version
        // resource from disk. The loop must not stop, though: the remaining frames still belong in
        // the signature.
        if (!inModule || (found && settled) || FAILED(GetCompanyOfOffset(offset, company)) ||
            company != s_makerCompany) {
            continue;
        }
        const bool listed = InList(s_ownModules, 7, name.GetString()) ||
                            (thirtyFrames && InList(s_hostModules, 2, name.GetString()));
        // The first frame from a listed module is only provisional. Later listed ones do not
        // replace it, but the first maker frame from an unlisted module does.
        if (found && listed) continue;
        hr = WriteMakerFrame(offset, properties);
        if (FAILED(hr)) {
            DV_TRACE_WARNING(MsgMakerFrameFailed, offset, (ULONG)hr);
            // Both flags stay as they were, so the next maker frame gets its chance.
            continue;
        }
        found = true;
        if (!listed) settled = true;
    }

    // The stream was sized in advance, so just the bytes up to the write position are hashed.
    // Hashing the whole buffer would mix in the unused rest.
    ULONGLONG position = 0;
    if (!stream->GetPosition(&position)) return E_UNEXPECTED;
    const DWORD signature = Crc32(stream->GetMemory().GetData(), (DWORD)position);
    if (!properties->SetUInt32(ErrorPropStackSignature, signature)) return E_UNEXPECTED;
    return stackResult;
}

// The keys come in the fixed order name, path, version, time, offset, and the first three are
// paired by index with the texts below. Both callers have to keep their arrays in that order.
HRESULT CSoftwareFailureAnalyzer::WriteModuleKeys(ULONG64 address, const DWORD keys[5],
                                                  IKeyValueCollection* properties) {
    CExceptionInfo info;
    try {
        CModuleFacts facts;
        ULONG64 moduleOffset = 0;
        HRESULT hr = GetModuleInfoOfOffset(address, facts, moduleOffset);
        if (FAILED(hr)) return hr;
        const CStringW* texts[3] = {&facts.name, &facts.path, &facts.version};
        for (int i = 0; i < 3; ++i) {
            // An unknown text leaves its key out instead of storing an empty string.
            if (texts[i]->IsEmpty()) continue;
            hr = CErrorInstanceImpl::SetStringProperty(properties, keys[i], texts[i]->GetString());
            if (FAILED(hr)) return hr;
        }
        // Both are written even when the module's details could not be read; the time is then all
        // zeros, while the offset is still right.
        if (!properties->SetTime(keys[3], &facts.time) || !properties->SetUInt64(keys[4], moduleOffset))
            return E_UNEXPECTED;
        return S_OK;
    }
    DV_CATCH_ALLOC_ATL(info)
    return E_OUTOFMEMORY;
}

HRESULT CSoftwareFailureAnalyzer::WriteFailureModule(ULONG64 address, IKeyValueCollection* properties) {
    // Zero means that no address is known. Refusing it makes the callers take their own fallback.
    if (address == 0) return E_FAIL;
    static const DWORD keys[5] = {ErrorPropModuleName, ErrorPropModulePath, ErrorPropModuleVersion,
                                  ErrorPropModuleTime, ErrorPropModuleOffset};
    return WriteModuleKeys(address, keys, properties);
}

// Writes the same facts to the maker keys, which stand beside the failure module's keys. A later
// successful call describes a frame that is preferred to the earlier one.
HRESULT CSoftwareFailureAnalyzer::WriteMakerFrame(ULONG64 address, IKeyValueCollection* properties) {
    if (address == 0) return E_INVALIDARG;
    static const DWORD keys[5] = {ErrorPropMakerModuleName, ErrorPropMakerModulePath, ErrorPropMakerModuleVersion,
                                  ErrorPropMakerModuleTime, ErrorPropMakerModuleOffset};
    return WriteModuleKeys(address, keys, properties);
}

// Describes the program that failed: asks the engine for the executable's path, finds the module
// with that same path and writes its facts. Whatever was written before a failing step remains.
HRESULT CSoftwareFailureAnalyzer::WriteProcessModule(IKeyValueCollection* properties) {
    if (!m_pSystemObjects || !m_pSystemObjects4 || !m_pSymbols2) return E_UNEXPECTED;
    CExceptionInfo info;
    try {
        ULONG processId = 0;
        HRESULT hr = m_pSystemObjects->GetCurrentProcessSystemId(&processId);
        if (FAILED(hr)) return hr;
        if (!properties->SetUInt32(ErrorPropProcessId, processId)) return E_UNEXPECTED;

        CStringW executable;
        // A local copy for the lambda, which would otherwise have to capture this.
        IDebugSystemObjects4* objects = m_pSystemObjects4;
        hr = ReadEngineText(
            [objects](PWSTR buffer, ULONG size, PULONG needed) {
                return objects->GetCurrentProcessExecutableNameWide(buffer, size, needed);
            },
            executable);
        if (FAILED(hr)) return hr;
        // The path goes in even when empty: readers tell "no path" from
        // "no process part" by it.
        hr = CErrorInstanceImpl::SetStringProperty(properties, ErrorPropImagePath, executable.GetString());
        if (FAILED(hr)) return hr;

        ULONG index = 0;
        // The executable has to be among the dump's loaded modules under exactly this path, or the
        // method fails with the process id and path already stored.
        hr = FindModuleByImageName(executable.GetString(), index);
        if (FAILED(hr)) return hr;
        CModuleFacts facts;
        hr = GetModuleInfo(index, facts);
        if (FAILED(hr)) return hr;
        if (!facts.name.IsEmpty() &&
            FAILED(hr = CErrorInstanceImpl::SetStringProperty(properties, ErrorPropImageName, facts.name.GetString())))
            return hr;
        if (!facts.version.IsEmpty() &&
            FAILED(hr = CErrorInstanceImpl::SetStringProperty(properties, ErrorPropImageVersion,
                                                              facts.version.GetString())))
            return hr;
        // An unreadable version resource leaves the company empty, so the process is then recorded
        // as not the maker's.
        if (!properties->SetBool(ErrorPropMakerProcess, facts.company == s_makerCompany) ||
            !properties->SetTime(ErrorPropImageTime, &facts.time)) {
            return E_UNEXPECTED;
        }
        if (facts.path != executable) DV_TRACE_WARNING(MsgImageMismatch, facts.path.GetString(), executable.GetString());
        return S_OK;
    }
    DV_CATCH_ALLOC_ATL(info)
    return E_OUTOFMEMORY;
}

// Which selects the kind of name, such as the engine's short module name or the image path. The
// base passed is 0 because the index alone identifies the module.
HRESULT CSoftwareFailureAnalyzer::GetModuleNameString(ULONG which, ULONG index, CStringW& text) {
    if (!m_pSymbols3) return E_UNEXPECTED;
    IDebugSymbols3* symbols = m_pSymbols3;
    return ReadEngineText(
        [symbols, which, index](PWSTR buffer, ULONG size, PULONG needed) {
            return symbols->GetModuleNameStringWide(which, index, 0, buffer, size, needed);
        },
        text);
}

// Gives a position that does not depend on where the module was loaded: 0x10001234 in a module
// based at 0x10000000 becomes 0x1234. The name can already be filled in when a later step fails,
// so callers check the result first.
HRESULT CSoftwareFailureAnalyzer::GetModuleOfOffset(ULONG64 offset, CStringW& name, ULONG64& moduleOffset) {
    if (!m_pSymbols) return E_UNEXPECTED;
    ULONG index = 0;
    ULONG64 base = 0;
    HRESULT hr = m_pSymbols->GetModuleByOffset(offset, 0, &index, &base);
    if (FAILED(hr)) return hr;
    hr = GetModuleNameString(DEBUG_MODNAME_MODULE, index, name);
    if (FAILED(hr)) return hr;
    if (offset < base) return E_UNEXPECTED;
    moduleOffset = offset - base;
    return S_OK;
}

// No displacement is asked for, so any address inside one function gives the same text. The
// comparisons with the listed calls and the system call stub depend on that.
HRESULT CSoftwareFailureAnalyzer::GetSymbolName(ULONG64 offset, CStringW& text) {
    if (!m_pSymbols3) return E_UNEXPECTED;
    IDebugSymbols3* symbols = m_pSymbols3;
    return ReadEngineText(
        [symbols, offset](PWSTR buffer, ULONG size, PULONG needed) {
            return symbols->GetNameByOffsetWide(offset, buffer, size, needed, nullptr);
        },
        text);
}

// The image path and the module parameters are required. A bad link time or unreadable version
// data is traced, and the facts come back without them.
HRESULT CSoftwareFailureAnalyzer::GetModuleInfo(ULONG index, CModuleFacts& facts) {
    if (!m_pSymbols) return E_UNEXPECTED;
    HRESULT hr = GetModuleNameString(DEBUG_MODNAME_IMAGE, index, facts.path);
    if (FAILED(hr)) return hr;
    if (m_bKernelDump) {
        hr = RewriteKernelPath(facts.path);
        if (FAILED(hr)) return hr;
    }
    // The name is the file name without folder and extension, so C:\app\tool.exe becomes tool. If
    // the path cannot be split, for instance because the name is too long, the whole path serves
    // as the name.
    wchar_t name[MAX_PATH] = L"";
    if (_wsplitpath_s(facts.path.GetString(), nullptr, 0, nullptr, 0, name, MAX_PATH, nullptr, 0) == 0)
        facts.name = name;
    else
        facts.name = facts.path;

    DEBUG_MODULE_PARAMETERS parameters = {};
    // With no base addresses given, the engine takes the index as the first module to describe,
    // and the count of 1 limits it to that one.
    hr = m_pSymbols->GetModuleParameters(1, nullptr, index, &parameters);
    if (FAILED(hr)) return hr;
    memset(&facts.time, 0, sizeof(facts.time));
    HRESULT converted = UnixTimeToSystemTime((LONG)parameters.TimeDateStamp, &facts.time);
    if (FAILED(converted)) DV_TRACE_WARNING(MsgStepFailed, L"link time", (ULONG)converted);

    hr = GetModuleVersion(index, facts.company, facts.version);
    if (FAILED(hr)) DV_TRACE_WARNING(MsgVersionFailed, index, (ULONG)hr);
    return S_OK;
}

// Fails only if the address lies in no module. If the module's details cannot be read it still
// succeeds with the offset and empty facts, so the caller can at least record the position.
HRESULT CSoftwareFailureAnalyzer::GetModuleInfoOfOffset(ULONG64 offset, CModuleFacts& facts, ULONG64& moduleOffset) {
    if (!m_pSymbols) return E_UNEXPECTED;
    ULONG index = 0;
    ULONG64 base = 0;
    HRESULT hr = m_pSymbols->GetModuleByOffset(offset, 0, &index, &base);
    if (FAILED(hr)) return hr;
    if (offset < base) return E_UNEXPECTED;
    moduleOffset = offset - base;
    hr = GetModuleInfo(index, facts);
    if (FAILED(hr)) {
        DV_TRACE_WARNING(MsgStepFailed, L"GetModuleInfo", (ULONG)hr);
        // GetModuleInfo may have filled some fields before it failed, and a half-read description
        // must not be written.
        facts.name.Empty();
        facts.path.Empty();
        facts.version.Empty();
        memset(&facts.time, 0, sizeof(facts.time));
    }
    return S_OK;
}

// Repeats the whole version lookup on each call and keeps nothing, so it is costly inside a loop
// over frames.
HRESULT CSoftwareFailureAnalyzer::GetCompanyOfOffset(ULONG64 offset, CStringW& company) {
    if (!m_pSymbols) return E_UNEXPECTED;
    ULONG index = 0;
    ULONG64 base = 0;
    HRESULT hr = m_pSymbols->GetModuleByOffset(offset, 0, &index, &base);
    if (FAILED(hr)) return hr;
    CStringW version;
    return GetModuleVersion(index, company, version);
}

// Looks in the dump first and then in the image file on this machine. Missing version data is not
// an error: the method returns S_OK with empty texts, and callers that need the company have to
// compare the text and not only the result.
HRESULT CSoftwareFailureAnalyzer::GetModuleVersion(ULONG index, CStringW& company, CStringW& version) {
    company.Empty();
    version.Empty();
    if (!m_pSymbols3) return E_UNEXPECTED;
    CExceptionInfo info;
    try {
        // The dump's own copy of the version resource, when it kept one.
        VS_FIXEDFILEINFO fixed = {};
        DWORD translation = 0;
        if (SUCCEEDED(m_pSymbols3->GetModuleVersionInformationWide(index, 0, L"\\", &fixed, sizeof(fixed), nullptr))) {
            FormatVersion(fixed, version);
            // Without a translation in the dump the company cannot be looked up there. The code
            // then falls through to the file but keeps the version already found.
            if (SUCCEEDED(m_pSymbols3->GetModuleVersionInformationWide(index, 0, L"\\VarFileInfo\\Translation",
                                                                       &translation, sizeof(translation), nullptr))) {
                CStringW item;
                // The language is in the low word and the code page in the high word, while the
                // resource path wants the language first: 0x04B00409 gives 040904B0.
                item.Format(L"\\StringFileInfo\\%04X%04X\\CompanyName", LOWORD(translation), HIWORD(translation));
                IDebugSymbols3* symbols = m_pSymbols3;
                HRESULT hr = ReadEngineText(
                    [symbols, index, &item](PWSTR buffer, ULONG size, PULONG needed) {
                        // The engine counts this item in bytes.
                        HRESULT r = symbols->GetModuleVersionInformationWide(index, 0, item.GetString(), buffer,
                                                                             size * sizeof(wchar_t), needed);
                        // ReadEngineText counts in characters, so the engine's byte count is
                        // halved and rounded up: 26 bytes make 13 characters, and so do 25.
                        if (needed) *needed = (*needed + sizeof(wchar_t) - 1) / sizeof(wchar_t);
                        return r;
                    },
                    company);
                // The version number is already known, so an unreadable company name costs just
                // that text.
                if (FAILED(hr)) DV_TRACE_WARNING(MsgVersionFailed, index, (ULONG)hr);
                return S_OK;
            }
        }

        // Otherwise the image file on this machine.
        CStringW path;
        HRESULT hr = GetModuleNameString(DEBUG_MODNAME_IMAGE, index, path);
        if (FAILED(hr)) return hr;
        if (m_bKernelDump) {
            hr = RewriteKernelPath(path);
            if (FAILED(hr)) return hr;
        }
        if (!m_version.GetFileVersionInfoSizeW) return S_OK;
        DWORD handle = 0;
        DWORD size = m_version.GetFileVersionInfoSizeW(path.GetString(), &handle);
        // The file may not exist on the machine that analyzes the dump, or may carry no version
        // resource.
        if (size == 0) return S_OK;
        // VerQueryValueW returns pointers into this block, so it has to outlive the copies made
        // into the texts below.
        CMemory block;
        void* data = block.AllocateNew(size);
        if (!data) return E_OUTOFMEMORY;
        if (!m_version.GetFileVersionInfoW(path.GetString(), 0, size, data)) return S_OK;
        void* value = nullptr;
        UINT length = 0;
        // A version from the dump wins over the one in the file, because the file here may be
        // another build.
        if (version.IsEmpty() && m_version.VerQueryValueW(data, L"\\", &value, &length)) {
            // Checked before the cast, since a block of another size does not hold the structure
            // that FormatVersion reads.
            if (length != sizeof(VS_FIXEDFILEINFO)) return kBadVersionData;
            FormatVersion(*static_cast<VS_FIXEDFILEINFO*>(value), version);
        }
        // The resource may list several language and code page pairs; the first is used, and the
        // length test makes sure that there is one.
        if (m_version.VerQueryValueW(data, L"\\VarFileInfo\\Translation", &value, &length) &&
            length >= sizeof(DWORD)) {
            const WORD* pair = static_cast<const WORD*>(value);
            CStringW item;
            item.Format(L"\\StringFileInfo\\%04X%04X\\CompanyName", pair[0], pair[1]);
            if (m_version.VerQueryValueW(data, item.GetString(), &value, &length) && value) {
                const wchar_t* text = static_cast<const wchar_t*>(value);
                // For a string the length counts characters. The copy ends at the terminator or at
                // that length, whichever comes first, so it does not depend on the text being
                // terminated.
                company = CStringW(text, (int)wcsnlen(text, length));
            }
        }
        return S_OK;
    }
    DV_CATCH_ALLOC_ATL(info)
    return E_OUTOFMEMORY;
}

HRESULT CSoftwareFailureAnalyzer::RewriteKernelPath(CStringW& path) {
    if (path.IsEmpty()) return E_INVALIDARG;
    CExceptionInfo info;
    try {
        // Kernel dumps name modules by NT paths: "\??\C:\..." and
        // "\SystemRoot\system32\...".
        std::wstring text(path.GetString());
        const std::wstring prefix = L"\\??\\";
        // The search starts from the beginning after each removal, which also catches a prefix
        // formed by joining the two ends. The text shrinks every time, so the loop ends.
        for (size_t at; (at = text.find(prefix)) != std::wstring::npos;) text.erase(at, prefix.size());
        std::wstring lower(text);
        // Lowered so that the marker is found in any spelling. This comes before the replacement,
        // which lets the inserted token keep its capitals.
        for (wchar_t& c : lower) c = (wchar_t)towlower(c);
        const std::wstring marker = L"\\systemroot\\", token = L"%CSIDL_WINDOWS%\\";
        if (lower.find(marker) == std::wstring::npos) {
            path = text.c_str();
            return S_OK;
        }
        // Moves past the inserted token, so the search does not go over replaced text again.
        for (size_t at = 0; (at = lower.find(marker, at)) != std::wstring::npos; at += token.size())
            lower.replace(at, marker.size(), token);
        CStringW expanded;
        if (!CPathExpansion::Expand(lower.c_str(), expanded)) return kPathNotExpanded;
        path = expanded;
        return S_OK;
    }
    DV_CATCH_ALLOC_ATL(info)
    return E_OUTOFMEMORY;
}

// Compares the full image name exactly, case included, and looks at loaded modules only. The index
// is set only when a match is found.
HRESULT CSoftwareFailureAnalyzer::FindModuleByImageName(const wchar_t* name, ULONG& index) {
    if (!m_pSymbols || !name) return E_UNEXPECTED;
    ULONG loaded = 0, unloaded = 0;
    HRESULT hr = m_pSymbols->GetNumberModules(&loaded, &unloaded);
    if (FAILED(hr)) return hr;
    for (ULONG i = 0; i < loaded; ++i) {
        CStringW image;
        // A module whose name cannot be read is passed over, since a later one may still match.
        if (FAILED(GetModuleNameString(DEBUG_MODNAME_IMAGE, i, image))) continue;
        if (wcscmp(image.GetString(), name) == 0) {
            index = i;
            return S_OK;
        }
    }
    return kNotFound;
}

// The engine numbers threads by itself, and this finds the operating system's id for such a
// number. The two arrays run in parallel, so the position of one id gives the other.
HRESULT CSoftwareFailureAnalyzer::GetThreadSystemId(ULONG engineId, ULONG& systemId) {
    if (!m_pSystemObjects) return E_UNEXPECTED;
    ULONG count = 0;
    HRESULT hr = m_pSystemObjects->GetNumberThreads(&count);
    if (FAILED(hr)) return hr;
    if (count == 0) return E_UNEXPECTED;
    CExceptionInfo info;
    try {
        std::vector<ULONG> ids(count), systemIds(count);
        hr = m_pSystemObjects->GetThreadIdsByIndex(0, count, ids.data(), systemIds.data());
        if (FAILED(hr)) return hr;
        for (ULONG i = 0; i < count; ++i) {
            if (ids[i] == engineId) {
                systemId = systemIds[i];
                return S_OK;
            }
        }
        return E_INVALIDARG;
    }
    DV_CATCH_ALLOC_ATL(info)
    return E_OUTOFMEMORY;
}

// Moves the address to the caller when the top frame is the system call stub, so that the report
// names the code that made the call. In all other cases the address stays as it was, and kNotFound
// merely says that there was nothing to skip.
HRESULT CSoftwareFailureAnalyzer::SkipSystemCallReturn(PVOID context, ULONG contextSize, ULONG64& address) {
    if (!m_pControl4) return E_UNEXPECTED;
    DEBUG_STACK_FRAME frames[2] = {};
    ULONG filled = 0;
    HRESULT hr = m_pControl4->GetContextStackTrace(context, contextSize, frames, 2, nullptr, 2 * contextSize,
                                                   contextSize, &filled);
    if (FAILED(hr)) return hr;
    // With a single frame there is no caller to move on to.
    if (filled < 2) return E_UNEXPECTED;
    CExceptionInfo info;
    try {
        CStringW symbol;
        if (SUCCEEDED(GetSymbolName(frames[0].InstructionOffset, symbol)) && symbol == kSystemCallReturn) {
            address = frames[1].InstructionOffset;
            return S_OK;
        }
        return kNotFound;
    }
    DV_CATCH_ALLOC_ATL(info)
    return E_OUTOFMEMORY;
}

// Searches up to 50 frames of the current thread for the innermost one that lies in any module,
// system modules included. It helps when the failing address itself belongs to no module.
HRESULT CSoftwareFailureAnalyzer::FindFirstModuleFrame(ULONG64& address) {
    if (!m_pControl || !m_pSymbols) return E_UNEXPECTED;
    CMemory buffer;
    DEBUG_STACK_FRAME* frames =
        static_cast<DEBUG_STACK_FRAME*>(buffer.AllocateNew(kModuleFrames * sizeof(DEBUG_STACK_FRAME)));
    if (!frames) return E_OUTOFMEMORY;
    ULONG filled = 0;
    HRESULT hr = m_pControl->GetStackTrace(0, 0, 0, frames, kModuleFrames, &filled);
    if (FAILED(hr)) return hr;
    // The loop must not run past the buffer, whatever count the engine reports.
    if (filled > kModuleFrames) filled = kModuleFrames;
    for (ULONG i = 0; i < filled; ++i) {
        ULONG index = 0;
        ULONG64 base = 0;
        // Walks can contain frames with address zero, and those are skipped without asking the
        // engine.
        if (frames[i].InstructionOffset != 0 &&
            SUCCEEDED(m_pSymbols->GetModuleByOffset(frames[i].InstructionOffset, 0, &index, &base))) {
            address = frames[i].InstructionOffset;
            return S_OK;
        }
    }
    return kNotFound;
}

// Looks for the innermost frame outside the kernel among the first 10. The engine names the kernel
// module nt whatever its file is called, so that one name is enough. If all frames are in the
// kernel, kNotFound makes the caller use the registers.
HRESULT CSoftwareFailureAnalyzer::FindFirstNonKernelFrame(ULONG64& address) {
    if (!m_pControl) return E_UNEXPECTED;
    DEBUG_STACK_FRAME frames[kShortFrames] = {};
    ULONG filled = 0;
    HRESULT hr = m_pControl->GetStackTrace(0, 0, 0, frames, kShortFrames, &filled);
    if (FAILED(hr)) return hr;
    if (filled > kShortFrames) filled = kShortFrames;
    CExceptionInfo info;
    try {
        for (ULONG i = 0; i < filled; ++i) {
            CStringW name;
            ULONG64 moduleOffset = 0;
            // A frame in no module is passed over as well, because its address could not be turned
            // into a failure module.
            if (frames[i].InstructionOffset != 0 &&
                SUCCEEDED(GetModuleOfOffset(frames[i].InstructionOffset, name, moduleOffset)) &&
                _wcsicmp(name.GetString(), L"nt") != 0) {
                address = frames[i].InstructionOffset;
                return S_OK;
            }
        }
        return kNotFound;
    }
    DV_CATCH_ALLOC_ATL(info)
    return E_OUTOFMEMORY;
}

} // namespace dvLib
