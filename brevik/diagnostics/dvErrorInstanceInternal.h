// The error instance's implementation side (internal): the numbered
// properties every producer and reader of an error instance shares, and the
// helpers through which the analyzers and the report write text and time
// values into an instance's property collection.
#pragma once
#include "dvBase.h"
#include "dvErrorClientOptions.h"
#include "dvErrorInstance.h"
#include "dvErrorInstanceStore.h"
#include "dvIndexValueCollection.h"
#include "dvKeyValueCollection.h"
#include "dvLocks.h"
#include "dvLogicalFailureAnalyzerInternal.h"
#include "dvSoftwareFailureAnalyzerInternal.h"
#include <atl.h>

namespace dvLib {

// The keys of an error instance's property collection. Text values are
// IString objects; the two time kinds are SYSTEMTIME in UTC.
enum EErrorProperty : DWORD {
    ErrorPropFailureClass = 0,       // DWORD: 0 logical, 1 or 2 read from a dump
    ErrorPropTime = 1,               // SYSTEMTIME
    ErrorPropInstanceId = 2,         // GUID, names the instance file
    ErrorPropBucketId = 3,           // DWORD
    ErrorPropProductName = 4,        // text
    ErrorPropProductVersion = 5,     // text
    ErrorPropProcessId = 6,          // DWORD
    ErrorPropThreadId = 7,           // DWORD
    ErrorPropImageName = 8,          // text
    ErrorPropImageVersion = 9,       // text
    ErrorPropImageTime = 10,         // SYSTEMTIME
    ErrorPropModuleName = 11,        // text
    ErrorPropModuleVersion = 12,     // text
    ErrorPropModuleTime = 13,        // SYSTEMTIME
    ErrorPropModuleOffset = 14,      // ULONGLONG
    ErrorPropStackSignature = 15,    // DWORD
    ErrorPropDescription = 16,       // text
    ErrorPropValue1 = 17,            // DWORD
    ErrorPropValue2 = 18,            // DWORD
    ErrorPropValue3 = 19,            // DWORD
    ErrorPropFailureCode = 20,       // DWORD
    ErrorPropMakerModuleName = 21,   // text
    ErrorPropMakerModuleVersion = 22, // text
    ErrorPropMakerModuleTime = 23,   // SYSTEMTIME
    ErrorPropMakerModuleOffset = 24, // ULONGLONG
    ErrorPropMakerProcess = 25,      // bool
    ErrorPropImagePath = 26,         // text
    ErrorPropModulePath = 27,        // text
    ErrorPropMakerModulePath = 28,   // text
    ErrorPropModuleDebugId = 29,     // GUID
    ErrorPropMakerModuleDebugId = 30, // GUID
    ErrorPropSamplingDivisor = 31,   // DWORD
    ErrorPropCallerText = 32,        // text
    ErrorPropSessionId = 33,         // DWORD
};

// A module's link time stamp (signed seconds since 1970-01-01) as a UTC
// SYSTEMTIME; a conversion the system refuses gives its error as a result.
HRESULT UnixTimeToSystemTime(LONG seconds, SYSTEMTIME* time);

// What a logical failure report captures: the record and context of a
// division by zero executed in the reporting export's own frame.
struct CapturedContext {
    bool captured;
    EXCEPTION_RECORD record;
    CONTEXT context;
};

// Result codes of the reporting steps beyond the system's own.
constexpr HRESULT DV_E_NOT_SAMPLED = (HRESULT)0x8007050C;  // not sampled, or logging off
constexpr HRESULT DV_S_BUCKET_FULL = 1;                     // nothing (or no minidump) stored

// The lock over the process-wide options copy, sink and filter. The
// reader/writer lock lets no reader in while a writer waits, so a thread
// that already holds it shared (a sink that loads options or submits
// another instance) must not queue for it again: it would wait for the
// writer, which waits for this thread. Each thread counts its own shared
// holds and takes the lock only for the first.
class CErrorInstanceLock {
public:
    class CShared {
    public:
        CShared();
        ~CShared();

    private:
        CShared(const CShared&) = delete;
        CShared& operator=(const CShared&) = delete;
        bool m_bTaken;
    };
    // Refused (IsHeld false) to a thread that holds the lock shared: it
    // would wait for itself.
    class CExclusive {
    public:
        CExclusive();
        ~CExclusive();
        bool IsHeld() const { return m_bHeld; }

    private:
        CExclusive(const CExclusive&) = delete;
        CExclusive& operator=(const CExclusive&) = delete;
        bool m_bHeld;
    };
    // The number of shared holds of the calling thread.
    static DWORD GetSharedDepth();
    // The lock itself, for white-box tests that watch its queue.
    static CReaderWriterLock& GetLockForTesting();
};

class CErrorInstanceImpl {
public:
    // The instance side, owned by one facade (the sink is handed the owner).
    explicit CErrorInstanceImpl(CErrorInstance* owner);
    // Submits first, so that a pending report runs its sink, callback and
    // termination.
    virtual ~CErrorInstanceImpl();

    HRESULT SubmitPending();
    HRESULT Open(const wchar_t* path, DWORD mode);
    // Sampling and the option checks of a report, before the capture.
    HRESULT SampleAndCheck(DWORD divisor);
    HRESULT ReportLogicalFailure(CapturedContext& captured, const wchar_t* description, const void* address,
                                 DWORD value1, DWORD value2, DWORD value3, bool allowTerminate, bool allowDump,
                                 DWORD divisor, const wchar_t* callerText);
    HRESULT AnalyzeDumpFile(const wchar_t* path);
    // The options of this instance: the process copy when a host set one,
    // else the registry's, read once.
    HRESULT LoadOptions(CErrorClientOptions& options);
    // Opens a new instance file in the bucket of the properties under the
    // directory (or in the temporary folder when given): 1 when the bucket
    // is full.
    HRESULT OpenBucketFile(const wchar_t* directory, IKeyValueCollection* properties, const wchar_t* tempFolder);
    // 1 when no callback program is configured, 0 when it ran.
    HRESULT RunFailureCallback(const wchar_t* path);

    HRESULT AddStringPair(const wchar_t* first, const wchar_t* second);
    HRESULT GetStringPairCount(ULONGLONG* count);
    HRESULT GetStringPair(ULONGLONG index, CStringW& first, CStringW& second);

    CErrorInstanceStore& GetStore() { return m_store; }

    // Stores a copy of the text as a new IString under the key. Null text
    // (or collection) 0x80070057 with nothing stored; no string object
    // 0x8007000E; a refused set 0x8000FFFF.
    static HRESULT SetStringProperty(IKeyValueCollection* properties, DWORD key, const wchar_t* text);
    // The wide text of the IString under the key: 0x80070490 when the key is
    // missing, 0x8000FFFF when its value is no readable text.
    static HRESULT GetStringProperty(IKeyValueCollection* properties, DWORD key, CStringW& text);

    // Process-wide sink and filter (exports of the options family).
    static bool SetSink(IErrorInstanceSink* sink);
    static bool ClearSink();
    static bool SetFilter(IErrorInstanceFilter* filter);
    static bool ClearFilter();
    // The installed filter with a reference of the caller's, or null: a
    // clear on another thread then cannot free it while the caller asks it.
    static IErrorInstanceFilter* AcquireFilter();
    // Runs the installed sink, if any, under the shared lock: false when
    // none is installed, else true with its result.
    static bool CallSink(CErrorInstance* owner, bool* runCallback, HRESULT* result);

    // Sampling: S_OK when this call is one of `divisor`, DV_E_NOT_SAMPLED
    // when not, 0x80070057 for 0.
    static HRESULT SampleLogicalFailure(DWORD divisor);
    // A 32-bit random value from rand_s, or from rand() seeded once when
    // rand_s fails.
    static unsigned int DrawRandom();
    typedef errno_t (*RandomSource)(unsigned int* value);
    // Tests replace rand_s (null restores it).
    static void SetRandomSourceForTesting(RandomSource source);

    // The handler behind CaptureContext (installed around the division only).
    static LONG CALLBACK CaptureFilter(EXCEPTION_POINTERS* pointers);
    static void** DivisionSlot();
    static void BeginCapture(CapturedContext* target);
    static void EndCapture();

    // Property 3 from properties 11 and 14 (logical failures) or from 20,
    // 8, 21/24 or 11/14 (dumps).
    static HRESULT ComputeLogicalBucketId(IKeyValueCollection* properties);
    static HRESULT ComputeDumpBucketId(IKeyValueCollection* properties);
    // The instance file name: the GUID without braces, upper case, ".dat".
    static HRESULT FormatInstanceFileName(const GUID& id, CStringW& name);
    // The bucket folder's stored instances ("*.dat" files); a missing folder
    // holds none.
    static HRESULT CountBucketFiles(const wchar_t* folder, DWORD* count);
    // MaxDumpsPerBucket of the ErrorClient key, 10 when the key or a DWORD
    // value is missing; 0x8000FFFF without an isolation root.
    static HRESULT ReadMaxDumpsPerBucket(DWORD* maximum);
    // The user's temporary folder, ending in a backslash.
    static HRESULT GetTempDirectory(CStringW& folder);
    typedef DWORD(WINAPI* TempPathSource)(DWORD chars, wchar_t* buffer);
    static HRESULT GetTempDirectoryFrom(TempPathSource source, CStringW& folder);
    // The failure callback program's command line, and its run: 0 when it
    // ran (waited for), else the Win32 error of its start.
    static HRESULT BuildCallbackCommandLine(const wchar_t* callback, const wchar_t* path, bool tempFile,
                                            CStringW& commandLine);
    static HRESULT StartCallbackProgram(const wchar_t* callback, const wchar_t* path, bool tempFile);
    // Whether this process runs in the browser's protected mode; asked once.
    static bool IsProtectedModeProcess();
    // The options every instance takes from now on instead of the registry.
    static bool SetProcessOptions(const CErrorClientOptions& options);
    // Copies the process options when a host set them (false when not); the
    // caller holds the lock shared.
    static bool CopyProcessOptions(CErrorClientOptions& options);

private:
    CErrorInstanceImpl(const CErrorInstanceImpl&) = delete;
    CErrorInstanceImpl& operator=(const CErrorInstanceImpl&) = delete;

    // Closes the open file. The string-pair list read from it goes with it
    // (written first when pairs were added since), and so does a report's
    // pending state.
    // The result of the list write it makes, S_OK when none was due.
    HRESULT CloseStore();
    // Makes the string-pair list current: the open file's list, with the
    // pairs added while no file was open appended; without an open file,
    // the list of those pairs.
    HRESULT BindStringPairs();
    HRESULT WriteStringPairs();
    // The Directory option with its path tokens expanded.
    HRESULT ExpandDirectory(const CErrorClientOptions& options, CStringW& directory);

    CErrorInstance* m_pOwner;
    CLogicalFailureAnalyzer m_logicalAnalyzer;
    CSoftwareFailureAnalyzer m_softwareAnalyzer;
    CErrorInstanceStore m_store;
    IIndexValueCollection* m_pStringPairs;
    CErrorClientOptions m_options;
    bool m_bOptionsLoaded;
    bool m_bReportPending;
    bool m_bInSink;
    bool m_bTerminateAtSubmit;
    bool m_bTempFile;
    // The list is the open file's (read from it), not pairs waiting for one.
    bool m_bStringPairsBound;
    // Pairs were added since the list was last written.
    bool m_bStringPairsChanged;
    bool m_bDirectoryExpanded;
    CStringW m_strExpandedDirectory;
};

// Executes a division by zero here, in the caller's frame (so that frame 1
// of a walk from the context is the caller's caller), and captures its
// record and context; the code reads as a breakpoint afterwards. False when
// the handler did not run.
__attribute__((always_inline)) inline bool CaptureContext(CapturedContext* target) {
    ZeroMemory(target, sizeof *target);
    PVOID handler = AddVectoredExceptionHandler(1, CErrorInstanceImpl::CaptureFilter);
    if (!handler)
        return false;
    CErrorInstanceImpl::BeginCapture(target);
    // divl %ecx is two bytes, which the handler steps over.
    __asm__ __volatile__(
        "leaq 1f(%%rip), %%rax\n\t"
        "movq %%rax, (%[slot])\n\t"
        "xorl %%ecx, %%ecx\n\t"
        "movl $1, %%eax\n\t"
        "xorl %%edx, %%edx\n"
        "1:\n\t"
        "divl %%ecx\n\t"
        :
        : [slot] "r"(CErrorInstanceImpl::DivisionSlot())
        : "rax", "rcx", "rdx", "cc", "memory");
    CErrorInstanceImpl::EndCapture();
    RemoveVectoredExceptionHandler(handler);
    if (!target->captured)
        return false;
    target->record.ExceptionCode = STATUS_BREAKPOINT;
    return true;
}

} // namespace dvLib
