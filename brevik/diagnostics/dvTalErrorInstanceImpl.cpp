// The error instance's own side: submission, opening, the logical failure
// report and the dump analysis, the bucket file, the failure callback and
// the string-pair list.
#include "dvErrorInstanceInternal.h"
#include "dvCatch.h"
#include "dvPathExpansion.h"
#include "dvStringConvert.h"
#include "dvStringImpl.h"
#include "dvTraceProvider.h"

// {c4239c2b-f729-423b-b387-fac1f7177c73}
DV_TRACE_UNIT(0xc4239c2b, 0xf729, 0x423b, 0xb3, 0x87, 0xfa, 0xc1, 0xf7, 0x17, 0x7c, 0x73);
DV_SOURCE_UNIT("dvTalErrorInstanceImpl");

namespace dvLib {

namespace {

// Numbers count up from 10 and belong to this trace unit, so the other unit's own MsgStepFailed is
// 20 while this one is 13. A name added in the middle shifts the numbers of those after it.
enum : USHORT {
    MsgListNotWritten = 10,
    MsgTerminateFailed,
    MsgOptionsNotLoaded,
    MsgStepFailed,
    MsgDirectoryNotExpanded,
    MsgBucketFull,
    MsgInstanceExists,
    MsgFolderNotCreated,
    MsgDumpNotAttached,
    MsgFilterDropped,
    MsgTempFileNotDeleted,
};

const DWORD kTerminateExitCode = 0x40010004;

// Properties 4 and 5 from the options, each when it is not empty.
HRESULT SetProductProperties(IKeyValueCollection* properties, const CErrorClientOptions& options) {
    // Starts as success: options with neither a name nor a version write nothing and still answer
    // S_OK. A failed name skips the version.
    HRESULT hr = S_OK;
    if (!options.m_strProductName.IsEmpty())
        hr = CErrorInstanceImpl::SetStringProperty(properties, ErrorPropProductName, options.m_strProductName);
    if (SUCCEEDED(hr) && !options.m_strProductVersion.IsEmpty())
        hr = CErrorInstanceImpl::SetStringProperty(properties, ErrorPropProductVersion, options.m_strProductVersion);
    return hr;
}


// Ends the engine session of a dump analysis on every way out.
class CDumpSession {
public:
    // Made after OpenDump has succeeded. It holds a reference, so the analyzer must outlive it; in
    // AnalyzeDumpFile that is a member of the instance.
    explicit CDumpSession(CSoftwareFailureAnalyzer& analyzer) : m_analyzer(analyzer) {}
    ~CDumpSession() { m_analyzer.CloseDump(); }

private:
    CSoftwareFailureAnalyzer& m_analyzer;
};

} // namespace

CErrorInstanceImpl::CErrorInstanceImpl(CErrorInstance* owner)
    : m_pOwner(owner), m_pStringPairs(nullptr), m_bOptionsLoaded(false), m_bReportPending(false), m_bInSink(false),
      m_bTerminateAtSubmit(false), m_bTempFile(false), m_bStringPairsBound(false), m_bStringPairsChanged(false),
      m_bDirectoryExpanded(false) {}

// The last chance for a pending report: its sink and callback run from here, and the process may
// end here too. The result is dropped. A list left over at this point was not bound to a file,
// since CloseStore releases a bound one.
CErrorInstanceImpl::~CErrorInstanceImpl() {
    SubmitPending();
    if (m_pStringPairs)
        m_pStringPairs->Release();
}

// ------------------------------------------------------------ submission

HRESULT CErrorInstanceImpl::CloseStore() {
    // An unbound list is left alone, so pairs collected while no file was open wait for the next
    // one. A bound list belongs to the file being closed and goes with it.
    HRESULT listResult = S_OK;
    if (m_bStringPairsBound) {
        // Pairs a sink added after the list was written, or a list whose
        // write failed, still reach the file: the caller hears how it went.
        if (m_bStringPairsChanged)
            listResult = WriteStringPairs();
        m_pStringPairs->Release();
        m_pStringPairs = nullptr;
        m_bStringPairsBound = false;
    }
    // Closed after the list is written, since that write goes through the open store.
    m_store.Close();
    m_bReportPending = false;
    return listResult;
}

// The changed mark is cleared on success alone, which is what makes CloseStore try once more after
// a failed write.
HRESULT CErrorInstanceImpl::WriteStringPairs() {
    HRESULT hr = m_store.SetStringPairs(m_pStringPairs);
    if (FAILED(hr))
        DV_TRACE_ERROR(MsgListNotWritten, hr);
    else
        m_bStringPairsChanged = false;
    return hr;
}

// Ends whatever the instance has open, in a fixed order: list, sink, close, callback program,
// engine session, process end. Open, ReportLogicalFailure and AnalyzeDumpFile call it first, so
// one instance holds at most one unfinished report.
HRESULT CErrorInstanceImpl::SubmitPending() {
    HRESULT result = S_OK;
    if (m_store.IsOpen()) {
        // A sink that submits the instance it was called for only closes it.
        if (m_bInSink) {
            // The outer call is still on the stack and does the rest, including the callback and a
            // requested process end.
            CloseStore();
            return S_OK;
        }
        // Pairs added while no file was open join this file's list first.
        // The list is written once more as the store closes when this write
        // fails: the answer is that of the last write, so that a failure
        // reported means the pairs are not in the file.
        HRESULT listResult = S_OK;
        // An unbound list without changes, such as the empty one GetStringPairCount creates with
        // no file open, is skipped and costs no read of the file's list.
        if (m_pStringPairs && (m_bStringPairsBound || m_bStringPairsChanged)) {
            listResult = BindStringPairs();
            if (SUCCEEDED(listResult) && m_bStringPairsChanged)
                listResult = WriteStringPairs();
        }
        result = listResult;
        bool runCallback = true;
        CStringW path;
        // Copied because CloseStore clears the member before the callback is decided.
        const bool pending = m_bReportPending;
        if (pending) {
            // The path is asked for while the store is open, though it is used after the close.
            // Without a path there is no callback.
            if (FAILED(m_store.GetPath(path)))
                path.Empty();
            HRESULT sinkResult = S_OK;
            m_bInSink = true;
            const bool sinkRan = CallSink(m_pOwner, &runCallback, &sinkResult);
            m_bInSink = false;
            if (sinkRan)
                result = sinkResult;
        }
        // Worked out before CloseStore, which resets both the bound mark and, after a good write,
        // the changed mark.
        const bool writtenAgain = FAILED(listResult) && m_bStringPairsBound && m_bStringPairsChanged;
        const HRESULT closeResult = CloseStore();
        // Example: the first write fails, no sink runs, and the write at close succeeds. The pairs
        // are in the file after all, so the earlier failure is withdrawn. A sink's differing
        // result stays; a failed close replaces a success.
        if (writtenAgain && SUCCEEDED(closeResult) && result == listResult)
            result = S_OK;
        else if (FAILED(closeResult) && SUCCEEDED(result))
            result = closeResult;
        if (pending && runCallback && !path.IsEmpty()) {
            // Started after the close, because the file was opened for sharing with readers alone
            // and the program may want more than to read it. Its result replaces those of the list
            // and the sink.
            result = RunFailureCallback(path);
            // The program owns a temporary file only when it ran.
            if (m_bTempFile && result != S_OK && !DeleteFileW(path))
                DV_TRACE_ERROR(MsgTempFileNotDeleted, path.GetString(), GetLastError());
        }
    }
    m_softwareAnalyzer.CloseDump();
    // Comes last, when the file is closed and the callback has been started, because a successful
    // call ends this process. The mark stays set after a failure, so the next submission tries
    // again.
    if (m_bTerminateAtSubmit && !TerminateProcess(GetCurrentProcess(), kTerminateExitCode)) {
        const DWORD error = GetLastError();
        DV_TRACE_ERROR(MsgTerminateFailed, error);
        return error ? DvResultFromWin32(error) : E_FAIL;
    }
    return result;
}

// Mode 0 reads and lets others read, mode 1 reads and writes with no sharing. The previous
// instance is submitted even when the arguments are then refused. With the temporary mark cleared,
// a later submission does not delete the opened file.
HRESULT CErrorInstanceImpl::Open(const wchar_t* path, DWORD mode) {
    SubmitPending();
    if (!path || mode > 1)
        return E_INVALIDARG;
    m_bTempFile = false;
    CErrorInstanceStoreOptions options(path);
    if (mode == 0)
        options.SetReadOnly().SetShareMode(FILE_SHARE_READ);
    else
        options.SetReadWrite().SetShareMode(0);
    return m_store.Open(options.SetOpenExisting());
}

// --------------------------------------------------------------- options

HRESULT CErrorInstanceImpl::LoadOptions(CErrorClientOptions& options) {
    CExceptionInfo info;
    HRESULT hr = S_OK;
    try {
        // The lock covers the copy out as well as the first load. The process's options are
        // preferred, and m_options.Load is the fallback. A failure is not remembered, so the next
        // call tries again; after a success later changes go unnoticed.
        CErrorInstanceLock::CShared lock;
        if (!m_bOptionsLoaded) {
            if (!CopyProcessOptions(m_options) && !m_options.Load()) {
                DV_TRACE_ERROR(MsgOptionsNotLoaded);
                hr = E_FAIL;
            } else {
                m_bOptionsLoaded = true;
            }
        }
        if (SUCCEEDED(hr))
            options = m_options;
    }
    DV_CATCH_ALLOC_ATL(info)
    return info.HasException() ? E_OUTOFMEMORY : hr;
}

// ----------------------------------------------------- logical failures

HRESULT CErrorInstanceImpl::ExpandDirectory(const CErrorClientOptions& options, CStringW& directory) {
    // An instance reads its options once, so their Directory is expanded
    // once too (the expansion reads the registry's token map each time).
    if (!m_bDirectoryExpanded) {
        // A failed expansion is not kept, so the next report tries again. Both callers hold this
        // call inside their try block, as the string copies may run out of memory.
        if (!CPathExpansion::Expand(options.m_strDirectory, m_strExpandedDirectory)) {
            DV_TRACE_ERROR(MsgDirectoryNotExpanded, options.m_strDirectory.GetString());
            return E_UNEXPECTED;
        }
        m_bDirectoryExpanded = true;
    }
    directory = m_strExpandedDirectory;
    return S_OK;
}

// Meant to come before ReportLogicalFailure, which refuses to work until the options are loaded. A
// sampling answer other than S_OK, even a success code, ends the check before the options are
// read.
HRESULT CErrorInstanceImpl::SampleAndCheck(DWORD divisor) {
    HRESULT hr = SampleLogicalFailure(divisor);
    if (hr != S_OK)
        return hr;
    CErrorClientOptions options;
    hr = LoadOptions(options);
    if (FAILED(hr))
        return hr;
    if (!options.m_bLogLogicalFailures)
        return DV_E_NOT_SAMPLED;
    return options.m_strDirectory.IsEmpty() ? E_INVALIDARG : S_OK;
}

// Collects the properties, asks the filter, opens a file in the bucket or the temporary folder,
// stores the properties and adds the dump. The sink and the callback program wait for
// SubmitPending.
HRESULT CErrorInstanceImpl::ReportLogicalFailure(CapturedContext& captured, const wchar_t* description,
                                                 const void* address, DWORD value1, DWORD value2, DWORD value3,
                                                 bool allowTerminate, bool allowDump, DWORD divisor,
                                                 const wchar_t* callerText) {
    SubmitPending();
    m_bReportPending = false;
    m_bTempFile = false;
    if (!m_bOptionsLoaded)
        return E_UNEXPECTED;
    CErrorClientOptions options;
    HRESULT hr = LoadOptions(options);
    if (SUCCEEDED(hr))
        hr = m_logicalAnalyzer.Initialize();
    if (FAILED(hr))
        return hr;
    CObjectPtr<CKeyValueCollectionImpl> properties(CKeyValueCollectionImpl::Create());
    if (!properties)
        return E_OUTOFMEMORY;
    hr = m_logicalAnalyzer.Analyze(&captured.record, &captured.context, description, address, value1, value2,
                                   value3, properties.Get());
    if (SUCCEEDED(hr))
        hr = SetProductProperties(properties.Get(), options);
    if (SUCCEEDED(hr) && !properties->SetUInt32(ErrorPropSamplingDivisor, divisor))
        hr = E_OUTOFMEMORY;
    if (SUCCEEDED(hr) && callerText)
        hr = SetStringProperty(properties.Get(), ErrorPropCallerText, callerText);
    // The bucket id must be among the properties by the time OpenBucketFile runs, which otherwise
    // answers E_INVALIDARG.
    if (SUCCEEDED(hr))
        hr = ComputeLogicalBucketId(properties.Get());
    if (FAILED(hr)) {
        DV_TRACE_ERROR(MsgStepFailed, hr);
        return hr;
    }
    if (IErrorInstanceFilter* filter = AcquireFilter()) {
        // Asked outside the lock, on a reference of this report's own.
        const bool accepted = filter->Accept(properties.Get());
        filter->Release();
        if (!accepted) {
            // A dropped report counts as success, but no file is open and nothing is pending, so
            // submission calls neither the sink nor the callback for it.
            DV_TRACE_INFO(MsgFilterDropped);
            m_bTerminateAtSubmit = false;
            return S_OK;
        }
    }
    bool maker = false;
    if (!properties->GetBool(ErrorPropMakerProcess, &maker))
        maker = false;
    // Set before a file is opened, so the next submission ends the process even if the bucket
    // turns out to be full.
    if (allowTerminate && maker)
        m_bTerminateAtSubmit = true;
    const bool protectedMode = IsProtectedModeProcess();
    CExceptionInfo info;
    try {
        CStringW directory;
        hr = ExpandDirectory(options, directory);
        if (FAILED(hr))
            return hr;
        bool inBucket = false;
        if (!protectedMode && maker) {
            hr = OpenBucketFile(directory, properties.Get(), nullptr);
            if (hr == DV_S_BUCKET_FULL)
                return hr;
            // Only a denied access leads on to the temporary folder. Another failure, such as an
            // instance file that already exists, keeps inBucket true and is returned below.
            inBucket = hr != E_ACCESSDENIED;
        }
        if (!inBucket) {
            // Not the maker's process, protected, or a bucket folder denied:
            // the user's temporary folder, for the callback program to take.
            CStringW temp;
            hr = GetTempDirectory(temp);
            if (FAILED(hr))
                return hr;
            m_bTempFile = true;
            // The real directory is passed along with the temporary one, so the bucket's limit is
            // still checked where the bucket lives.
            hr = OpenBucketFile(directory, properties.Get(), temp);
            if (hr == DV_S_BUCKET_FULL)
                return hr;
        }
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException())
        return E_OUTOFMEMORY;
    if (FAILED(hr))
        return hr;
    hr = m_store.SetProperties(properties.Get());
    if (FAILED(hr)) {
        DV_TRACE_ERROR(MsgStepFailed, hr);
        return hr;
    }
    // Set once the properties are stored. If that step fails, the open file is closed by the next
    // submission without sink or callback.
    m_bReportPending = true;
    if (options.m_bDumpOnLogicalFailure && allowDump) {
        HRESULT dump = m_logicalAnalyzer.WriteDump(&m_store, options.m_dwDumpType, &captured.record, &captured.context);
        if (FAILED(dump)) {
            // The instance stays stored without its minidump.
            DV_TRACE_ERROR(MsgDumpNotAttached, dump);
            // Reused here as a success that is not S_OK: the caller learns that something is
            // missing, while the report stays pending and is submitted as usual.
            hr = DV_S_BUCKET_FULL;
        }
    }
    return hr;
}

HRESULT CErrorInstanceImpl::OpenBucketFile(const wchar_t* directory, IKeyValueCollection* properties,
                                           const wchar_t* tempFolder) {
    DWORD bucket = 0;
    GUID id;
    if (!directory || !*directory || !properties || !properties->GetUInt32(ErrorPropBucketId, &bucket) ||
        !properties->GetGuid(ErrorPropInstanceId, &id))
        return E_INVALIDARG;
    CExceptionInfo info;
    HRESULT hr = S_OK;
    try {
        CStringW folder(directory), name;
        CStringW bucketName;
        // Eight hexadecimal digits, padded with zeros: bucket 0x1A2B gives the folder 00001A2B.
        if (!FormatString(bucketName, L"%08X", bucket) || !AppendPath(folder, bucketName))
            return E_OUTOFMEMORY;
        const DWORD attributes = GetFileAttributesW(folder);
        const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
        // A folder that does not exist holds no files, so neither the count nor the limit is read
        // for a bucket's first instance.
        if (exists) {
            DWORD count = 0, maximum = 0;
            hr = CountBucketFiles(folder, &count);
            if (SUCCEEDED(hr))
                hr = ReadMaxDumpsPerBucket(&maximum);
            if (FAILED(hr))
                return hr;
            // With a maximum of 10, a folder of 9 files takes one more and a folder of 10 is full.
            if (count >= maximum) {
                DV_TRACE_INFO(MsgBucketFull, folder.GetString(), count);
                return DV_S_BUCKET_FULL;
            }
        }
        if (tempFolder) {
            // A temporary file lies directly in the given folder under its instance name, and no
            // bucket folder is made for it. Otherwise CreateDirectoryW adds the last level alone,
            // so the directory above must exist.
            folder = tempFolder;
        } else if (!exists && !CreateDirectoryW(folder, nullptr)) {
            const DWORD error = GetLastError();
            DV_TRACE_ERROR(MsgFolderNotCreated, folder.GetString(), error);
            return error ? DvResultFromWin32(error) : E_FAIL;
        }
        hr = FormatInstanceFileName(id, name);
        if (FAILED(hr))
            return hr;
        if (!AppendPath(folder, name))
            return E_OUTOFMEMORY;
        // An instance file is never overwritten.
        if (GetFileAttributesW(folder) != INVALID_FILE_ATTRIBUTES) {
            DV_TRACE_ERROR(MsgInstanceExists, folder.GetString());
            return E_UNEXPECTED;
        }
        // Creating a new file, rather than opening what is there, also refuses one that appeared
        // after the check above.
        hr = m_store.Open(
            CErrorInstanceStoreOptions(folder).SetReadWrite().SetShareMode(FILE_SHARE_READ).SetCreateNew());
    }
    DV_CATCH_ALLOC_ATL(info)
    return info.HasException() ? E_OUTOFMEMORY : hr;
}

HRESULT CErrorInstanceImpl::RunFailureCallback(const wchar_t* path) {
    CErrorClientOptions options;
    HRESULT hr = LoadOptions(options);
    if (FAILED(hr))
        return hr;
    // With the callback switched off the answer differs from S_OK, and SubmitPending then removes
    // a temporary file that no program will take.
    if (!options.m_bCallbackOnLogicalFailure || options.m_strLogicalFailureCallback.IsEmpty())
        return DV_S_BUCKET_FULL;
    return StartCallbackProgram(options.m_strLogicalFailureCallback, path, m_bTempFile);
}

// --------------------------------------------------------- dump analysis

HRESULT CErrorInstanceImpl::AnalyzeDumpFile(const wchar_t* path) {
    // Like ReportLogicalFailure up to the stored properties, but with the facts taken from a dump.
    // The report is not marked pending, so its submission runs neither sink nor callback.
    SubmitPending();
    m_bReportPending = false;
    m_bTempFile = false;
    if (!path)
        return E_INVALIDARG;
    CErrorClientOptions options;
    HRESULT hr = LoadOptions(options);
    if (FAILED(hr))
        return hr;
    if (options.m_strDirectory.IsEmpty())
        return E_INVALIDARG;
    hr = m_softwareAnalyzer.Initialize();
    if (FAILED(hr))
        return hr;
    hr = m_softwareAnalyzer.OpenDump(path);
    if (FAILED(hr))
        return hr;
    // Declared after the successful open, so each return below closes the dump.
    CDumpSession session(m_softwareAnalyzer);
    CObjectPtr<CKeyValueCollectionImpl> properties(CKeyValueCollectionImpl::Create());
    if (!properties)
        return E_OUTOFMEMORY;
    hr = m_softwareAnalyzer.Analyze(properties.Get());
    if (SUCCEEDED(hr))
        hr = SetProductProperties(properties.Get(), options);
    if (SUCCEEDED(hr))
        hr = ComputeDumpBucketId(properties.Get());
    CExceptionInfo info;
    try {
        CStringW directory;
        if (SUCCEEDED(hr))
            hr = ExpandDirectory(options, directory);
        // No temporary folder is offered here: a denied bucket folder is the caller's failure.
        if (SUCCEEDED(hr))
            hr = OpenBucketFile(directory, properties.Get(), nullptr);
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException())
        return E_OUTOFMEMORY;
    // A full bucket is a success code but leaves no file open to hold the properties.
    if (FAILED(hr) || hr == DV_S_BUCKET_FULL)
        return hr;
    return m_store.SetProperties(properties.Get());
}

// ------------------------------------------------------ string pairs

HRESULT CErrorInstanceImpl::BindStringPairs() {
    // With no file open the list simply collects; once bound it already is the file's list. Either
    // way, success promises callers a non-null m_pStringPairs.
    if (!m_store.IsOpen() || m_bStringPairsBound) {
        if (!m_pStringPairs && !(m_pStringPairs = CIndexValueCollectionImpl::Create()))
            return E_OUTOFMEMORY;
        return S_OK;
    }
    IIndexValueCollection* stored = nullptr;
    HRESULT hr = m_store.GetStringPairs(&stored);
    if (hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) {
        stored = CIndexValueCollectionImpl::Create();
        hr = stored ? S_OK : E_OUTOFMEMORY;
    }
    // The collected pairs are still untouched and unbound here, so a later call can try again.
    if (FAILED(hr))
        return hr;
    // Pairs added while no file was open go behind the file's own.
    if (m_pStringPairs) {
        // A file with pairs A and B and a collected C end up as A, B, C.
        const ULONGLONG count = m_pStringPairs->GetCount();
        for (ULONGLONG i = 0; i < count; ++i) {
            IBase* pair = nullptr;
            const bool moved = m_pStringPairs->GetObjectPtr(i, &pair) && stored->AddObjectPtr(pair);
            if (pair)
                pair->Release();
            // Only the new list is given up; m_pStringPairs still holds its pairs, so nothing
            // added is lost.
            if (!moved) {
                stored->Release();
                return E_OUTOFMEMORY;
            }
        }
        // Joined pairs are not in the file yet, so the mark makes submission write them. Binding
        // with nothing collected leaves an unchanged list that needs no write.
        m_bStringPairsChanged = m_bStringPairsChanged || count > 0;
        m_pStringPairs->Release();
    }
    m_pStringPairs = stored;
    m_bStringPairsBound = true;
    return S_OK;
}

HRESULT CErrorInstanceImpl::AddStringPair(const wchar_t* first, const wchar_t* second) {
    if (!first || !second)
        return E_INVALIDARG;
    HRESULT hr = BindStringPairs();
    if (FAILED(hr))
        return hr;
    IKeyValueCollection* pair = nullptr;
    hr = CreateTextPair(first, second, &pair);
    if (FAILED(hr))
        return hr;
    // The list keeps its own hold on the pair, so the reference from CreateTextPair is released
    // whether or not the addition worked.
    const bool added = m_pStringPairs->AddObjectPtr(pair);
    pair->Release();
    if (!added)
        return E_OUTOFMEMORY;
    m_bStringPairsChanged = true;
    return S_OK;
}

HRESULT CErrorInstanceImpl::GetStringPairCount(ULONGLONG* count) {
    if (!count)
        return E_INVALIDARG;
    *count = 0;
    // Binding first makes the count include the pairs stored in an open file as well as those
    // added since.
    HRESULT hr = BindStringPairs();
    if (SUCCEEDED(hr))
        *count = m_pStringPairs->GetCount();
    return hr;
}

HRESULT CErrorInstanceImpl::GetStringPair(ULONGLONG index, CStringW& first, CStringW& second) {
    HRESULT hr = BindStringPairs();
    if (FAILED(hr))
        return hr;
    IBase* object = nullptr;
    if (index >= m_pStringPairs->GetCount() || !m_pStringPairs->GetObjectPtr(index, &object) || !object)
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    // The typed pointer takes its own reference, so the one from GetObjectPtr can go at once.
    CInterfacePtr<IKeyValueCollection> pair(object);
    object->Release();
    if (!pair)
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    // Keys 0 and 1 hold the two texts of a pair. If the second cannot be read, first has already
    // been filled.
    hr = GetStringProperty(pair.Get(), 0, first);
    if (SUCCEEDED(hr))
        hr = GetStringProperty(pair.Get(), 1, second);
    return hr;
}

} // namespace dvLib
