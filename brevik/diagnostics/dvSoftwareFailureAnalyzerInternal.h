// The software failure analyzer (internal): reads a crash, hang or kernel
// dump through the debugger engine and writes what it finds as an error
// instance's numbered properties, so that dumps and logical failures fall
// into the same buckets.
//
// Used by an error instance in this order: Initialize, OpenDump(path),
// Analyze(properties), the instance's own bucket and store steps, then
// CloseDump, which runs on every path once OpenDump succeeded.
//
// The analyzer takes no lock: one analyzer, with its own engine client,
// belongs to one error instance.
#pragma once
#include "dvDebugEngine.h"
#include "dvKeyValueCollection.h"
#include "dvModuleInternal.h"
#include "dvStringConvert.h"

namespace dvLib {

namespace detail {

// Tests put their own engine in place of the system's: while a hook is set,
// Initialize creates its client through it instead of the bound DebugCreate
// (both DLLs are still loaded first). Null restores the system's. Set it
// before any analyzer initializes; it is read without a lock.
void SetDebugCreateHook(engine::PFN_DEBUG_CREATE hook);

} // namespace detail

class CSoftwareFailureAnalyzer {
    DV_DECLARE_ALLOCATORS();

public:
    CSoftwareFailureAnalyzer();
    virtual ~CSoftwareFailureAnalyzer();

    // Binds the engine and VERSION.DLL and acquires every engine interface.
    // S_OK at once while a client is held. 0x80070003 when a DLL does not
    // load; E_UNEXPECTED when the engine lacks an interface.
    HRESULT Initialize();
    // Opens the dump and classes it as a kernel or a user dump. 0x80070570
    // for a file the engine does not take as a dump, E_INVALIDARG for a
    // debuggee that is neither; every failure after the open ends the session.
    HRESULT OpenDump(const wchar_t* path);
    // Fills the properties from the open dump. Keys written before a failing
    // step stay: the caller discards the collection on failure.
    HRESULT Analyze(IKeyValueCollection* properties);
    // Ends the engine session if one is open.
    void CloseDump();

    // The names (without extension, compared without regard to case) that
    // count as the maker's own plumbing rather than the failing component:
    // this library under its current and earlier names, and the maker's
    // user-interface hosts.
    static const wchar_t* const s_ownModules[7];
    static const wchar_t* const s_hostModules[2];
    static const wchar_t s_makerCompany[];

protected:
    // A module's facts, as the property writers need them.
    struct CModuleFacts {
        CStringW name;
        CStringW path;
        CStringW company;
        CStringW version;
        SYSTEMTIME time;
    };

    HRESULT WriteIdentity(IKeyValueCollection* properties);
    HRESULT AnalyzeKernelDump(IKeyValueCollection* properties);
    HRESULT AnalyzeExceptionRecord(IKeyValueCollection* properties);
    HRESULT AnalyzeLastEvent(IKeyValueCollection* properties);
    HRESULT ScoreBlockingCalls(IKeyValueCollection* properties);
    HRESULT ComputeStackSignature(PVOID context, ULONG contextSize, bool thirtyFrames,
                                  IKeyValueCollection* properties);
    HRESULT WriteFailureModule(ULONG64 address, IKeyValueCollection* properties);
    HRESULT WriteMakerFrame(ULONG64 address, IKeyValueCollection* properties);
    HRESULT WriteProcessModule(IKeyValueCollection* properties);
    HRESULT GetModuleOfOffset(ULONG64 offset, CStringW& name, ULONG64& moduleOffset);
    HRESULT GetSymbolName(ULONG64 offset, CStringW& text);
    HRESULT GetModuleVersion(ULONG index, CStringW& company, CStringW& version);
    HRESULT GetModuleInfo(ULONG index, CModuleFacts& facts);
    HRESULT GetModuleInfoOfOffset(ULONG64 offset, CModuleFacts& facts, ULONG64& moduleOffset);
    HRESULT GetCompanyOfOffset(ULONG64 offset, CStringW& company);
    HRESULT FindModuleByImageName(const wchar_t* name, ULONG& index);
    HRESULT GetThreadSystemId(ULONG engineId, ULONG& systemId);
    HRESULT RewriteKernelPath(CStringW& path);
    HRESULT SkipSystemCallReturn(PVOID context, ULONG contextSize, ULONG64& address);
    HRESULT FindFirstModuleFrame(ULONG64& address);
    HRESULT FindFirstNonKernelFrame(ULONG64& address);

    // The module name and image path of a loaded module, by index.
    HRESULT GetModuleNameString(ULONG which, ULONG index, CStringW& text);
    // Writes the three texts, the time and the offset under the given keys.
    HRESULT WriteModuleKeys(ULONG64 address, const DWORD keys[5], IKeyValueCollection* properties);
    // The instruction offset of the current thread through the registers
    // interface: S_FALSE when the engine does not offer that interface.
    HRESULT GetRegistersInstructionOffset(ULONG64& offset);

    CDbgEngModule m_dbgEng;
    CVersionModule m_version;
    IDebugClient* m_pClient;
    IDebugClient2* m_pClient2;
    IDebugClient3* m_pClient3;
    IDebugClient4* m_pClient4;
    IDebugControl* m_pControl;
    IDebugControl2* m_pControl2;
    IDebugControl3* m_pControl3;
    IDebugControl4* m_pControl4;
    IDebugSymbols* m_pSymbols;
    IDebugSymbols2* m_pSymbols2;
    IDebugSymbols3* m_pSymbols3;
    IDebugAdvanced* m_pAdvanced;
    IDebugAdvanced2* m_pAdvanced2;
    IDebugSystemObjects* m_pSystemObjects;
    IDebugSystemObjects2* m_pSystemObjects2;
    IDebugSystemObjects3* m_pSystemObjects3;
    IDebugSystemObjects4* m_pSystemObjects4;
    bool m_bSessionOpen;
    bool m_bKernelDump;

private:
    CSoftwareFailureAnalyzer(const CSoftwareFailureAnalyzer&) = delete;
    CSoftwareFailureAnalyzer& operator=(const CSoftwareFailureAnalyzer&) = delete;
};

} // namespace dvLib
