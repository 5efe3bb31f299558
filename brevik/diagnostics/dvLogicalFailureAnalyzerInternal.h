// The logical failure analyzer (internal): the evidence of a failure that the
// calling code detected and reported, gathered inside the failing process
// from the context that the report captured. It fills an error instance's
// properties (dvErrorInstanceInternal.h): who and when, the stack signature
// that groups like failures into one bucket, the process image, the module
// of the failure address and the first frame in a module of the maker (one
// whose CompanyName contains "Talvane", letter case as written). On request
// it writes a minidump of the reporting thread for the instance's store.
//
// Stack walks and dumps go through DbgHelp, which is not safe for concurrent
// use: every walk and every dump of every analyzer runs under one
// process-wide lock. The walk reads memory in-process and finds unwind data
// and module bases itself, so it needs no symbol session.
//
// Results are HRESULTs; a failing step returns at once and leaves what was
// written before it in the collection (the caller discards it).
#pragma once
#include "dvDbgHelpModule.h"
#include "dvKeyValueCollection.h"
#include "dvModuleInternal.h"
#include <atl.h>

namespace dvLib {

class CErrorInstanceStore;

class CLogicalFailureAnalyzer {
public:
    enum : DWORD {
        // Frames walked for the signature; frame 0 (the capture point) never
        // counts, so at most nine enter it.
        SignatureFrames = 10,
    };

    CLogicalFailureAnalyzer();
    virtual ~CLogicalFailureAnalyzer();

    // Loads the system's DbgHelp twice (the walking and dumping binding, and
    // the image binding) once; later calls do nothing. 0x80070003 when a copy
    // does not load, E_UNEXPECTED when a needed function is missing.
    HRESULT Initialize();

    // Fills properties from the captured context: the record is not used;
    // description null or empty makes key 16 the same string object as key
    // 11. The three values become keys 17 to 19.
    HRESULT Analyze(const EXCEPTION_RECORD* record, const CONTEXT* context, const wchar_t* description,
                    const void* failureAddress, DWORD value17, DWORD value18, DWORD value19,
                    IKeyValueCollection* properties);

    // A minidump of the process with only the calling thread, written beside
    // the store's data file (its path and ".tmp"), added to the store as the
    // attachment "Dump" and removed again whatever happened.
    HRESULT WriteDump(CErrorInstanceStore* store, DWORD dumpType, EXCEPTION_RECORD* record, CONTEXT* context);

    // The parts, for the report and for tests.

    // Walks from the context: frames[i] (and contexts[i] when given) for up
    // to maxFrames frames, count the number walked. E_NOINTERFACE when
    // DbgHelp is not bound, E_INVALIDARG when not a frame was walked.
    HRESULT WalkStack(const CONTEXT* context, DWORD maxFrames, STACKFRAME64* frames, CONTEXT* contexts, DWORD& count);
    // Key 15, and keys 21 to 24, 28 and 30 from the first frame of the
    // maker's. E_UNEXPECTED when fewer than two frames were walked.
    HRESULT ComputeStackSignature(const CONTEXT* context, IKeyValueCollection* properties);
    // The dump core: dumps into dataPath + ".tmp" and hands that path to
    // attach, whose result is the answer; the file is gone afterwards.
    typedef HRESULT (*AttachDump)(void* target, const wchar_t* dumpPath);
    HRESULT WriteDumpBeside(const wchar_t* dataPath, DWORD dumpType, EXCEPTION_RECORD* record, CONTEXT* context,
                            AttachDump attach, void* target);

    // The module whose image holds the address (its allocation base, full
    // path and file name without folder and extension); E_INVALIDARG for an
    // address in no module.
    static HRESULT GetModuleOfAddress(const void* address, HMODULE& module, CStringW& path, CStringW& name);
    static HRESULT GetModuleNames(HMODULE module, CStringW& path, CStringW& name);
    // FileVersion from the fixed information as "a.b.c.d", and CompanyName.
    static HRESULT GetModuleVersion(const wchar_t* path, CStringW& company, CStringW& version);
    // The image's link time stamp as UTC.
    static HRESULT GetLinkTime(HMODULE module, SYSTEMTIME& time);
    // The CodeView ("RSDS") GUID of the image that holds the address;
    // 0x80070490 when the image has none.
    HRESULT GetPdbGuid(const void* address, GUID& guid);

    // DbgHelp's thread callback for the dumps: with IncludeThreadCallback,
    // only the thread whose id the parameter points to; everything else
    // (and everything, without a parameter) is included.
    static BOOL CALLBACK DumpThreadFilter(PVOID parameter, const PMINIDUMP_CALLBACK_INPUT input,
                                          PMINIDUMP_CALLBACK_OUTPUT output);

    CDbgHelpModule m_dbgHelp;
    CDbgHelpImageModule m_imageHelp;
    bool m_bInitialized;

private:
    CLogicalFailureAnalyzer(const CLogicalFailureAnalyzer&) = delete;
    CLogicalFailureAnalyzer& operator=(const CLogicalFailureAnalyzer&) = delete;

    HRESULT AnalyzeProcessImage(IKeyValueCollection* properties);
    HRESULT AnalyzeFailureModule(const void* failureAddress, IKeyValueCollection* properties);
    HRESULT WriteMinidump(const wchar_t* path, DWORD dumpType, EXCEPTION_POINTERS* pointers);
};

} // namespace dvLib
