// Error instances: one recorded failure (numbered properties, text pairs, an
// extra collection and named attachments) kept in one instance file.
// CErrorInstance is the face hosts use: it reports logical failures (sampled,
// bucketed by their stack and stored under the error-client options'
// Directory), turns dump files into instances, and opens stored instances to
// read them back. What a host installs process-wide, a sink told of every
// submitted report and a filter that may drop a report before it is stored,
// is set and cleared by the free functions at the end.
#pragma once
#include "dvObject.h"
#include "dvByteStream.h"
#include "dvKeyValueCollection.h"
#include "dvSerializable.h"
#include <atl.h>

namespace dvLib {

class CErrorInstance;
class CErrorInstanceImpl;
class CErrorClientOptions;

// Told of each report when it is submitted, while its instance file is still
// open (the sink may read the instance through the facade). *runCallback
// arrives true; setting it false keeps the failure callback program from
// being started for this report. The sink runs under the process-wide
// error-instance lock held shared: it must not set or clear the sink, the
// filter or the process options (those calls answer false from inside it).
struct IErrorInstanceSink : IBase {
    virtual HRESULT OnSubmit(CErrorInstance* instance, bool* runCallback) = 0;
};
// {3FF2EA4C-747A-42C4-BC96-7D1CC77707D6}
constexpr GUID IID_IErrorInstanceSink = {0x3FF2EA4C, 0x747A, 0x42C4, {0xBC, 0x96, 0x7D, 0x1C, 0xC7, 0x77, 0x07, 0xD6}};

// Asked about each new report once its bucket identifier is set; false drops
// the report (nothing is stored).
struct IErrorInstanceFilter : IBase {
    virtual bool Accept(IKeyValueCollection* properties) = 0;
};
// {1A5F18F6-ACDA-4230-A753-EC649ED8D3D1}
constexpr GUID IID_IErrorInstanceFilter = {0x1A5F18F6, 0xACDA, 0x4230, {0xA7, 0x53, 0xEC, 0x64, 0x9E, 0xD8, 0xD3, 0xD1}};

// Every operation answers 0x8007000E when the instance could not be built,
// and 0x80070057 for a null out pointer or a null required argument. The
// store operations answer 0x8000FFFF while no instance file is open.
class CErrorInstance {
    DV_DECLARE_ALLOCATORS();

public:
    CErrorInstance();
    // Submits a pending report first (its sink, callback and termination run).
    virtual ~CErrorInstance();

    // Records a logical failure of the caller. address null: the address the
    // call returns to. One call in `divisor` is recorded (0: 0x80070057).
    // 0 stored (or dropped by the filter), 1 bucket full or no minidump,
    // 0x8007050C not sampled or logging off.
    HRESULT ReportLogicalFailure(const wchar_t* description, const void* address, DWORD value1, DWORD value2,
                                 DWORD value3, bool allowTerminate, bool allowDump, DWORD divisor,
                                 const wchar_t* callerText);
    // Turns a crash or hang dump into an instance in its bucket: 0 stored,
    // 1 bucket full.
    HRESULT AnalyzeDumpFile(const wchar_t* path);
    // Submits, then opens an existing instance file: mode 0 to read (others
    // may read too), 1 to read and write alone.
    HRESULT Open(const wchar_t* path, DWORD mode);
    // Closes the open file; a newly stored report runs the sink, then the
    // callback program, then the termination it asked for.
    HRESULT SubmitPending();

    HRESULT GetProperties(IKeyValueCollection** properties);
    HRESULT GetExtraProperties(IKeyValueCollection** properties);
    HRESULT SetExtraProperties(IKeyValueCollection* properties);

    HRESULT AddStringPair(const wchar_t* first, const wchar_t* second);
    HRESULT GetStringPairCount(ULONGLONG* count);
    HRESULT GetStringPair(ULONGLONG index, CStringW& first, CStringW& second);

    HRESULT AttachStream(const wchar_t* name, const wchar_t* description, IByteStream* data);
    HRESULT AttachObject(const wchar_t* name, const wchar_t* description, ISerializable* object);
    HRESULT AttachFile(const wchar_t* name, const wchar_t* description, const wchar_t* path);
    HRESULT GetAttachmentCount(ULONGLONG* count);
    HRESULT GetAttachmentName(ULONGLONG index, CStringW& name);
    HRESULT GetAttachmentDescription(ULONGLONG index, CStringW& description);
    HRESULT GetAttachmentDescription(const wchar_t* name, CStringW& description);
    HRESULT GetAttachmentSize(ULONGLONG index, ULONGLONG* size);
    HRESULT GetAttachmentSize(const wchar_t* name, ULONGLONG* size);
    HRESULT GetAttachmentData(ULONGLONG index, IByteStream** data);
    HRESULT GetAttachmentData(const wchar_t* name, IByteStream** data);
    HRESULT SaveAttachment(ULONGLONG index, const wchar_t* path);
    HRESULT SaveAttachment(const wchar_t* name, const wchar_t* path);
    HRESULT Compact();

    // Whether the stored properties agree with every entry of the pattern.
    HRESULT Matches(IKeyValueCollection* pattern, bool* result);
    HRESULT GetFilePath(CStringW& path);

private:
    CErrorInstance(const CErrorInstance&) = delete;
    CErrorInstance& operator=(const CErrorInstance&) = delete;

    CErrorInstanceImpl* m_pImpl;
};

// *result := every key of the pattern exists in properties with an equal
// value (texts compared without regard to case). 0x80070057 for a null or
// empty pattern, a null collection or result, or a key whose kinds differ.
HRESULT MatchProperties(IKeyValueCollection* pattern, IKeyValueCollection* properties, bool* result);

// Process-wide: the options every error instance uses instead of the
// registry from now on, the sink and the filter. Each answers whether it
// took effect; a null sink or filter is refused.
bool SetProcessErrorClientOptions(const CErrorClientOptions& options);
bool SetErrorInstanceSink(IErrorInstanceSink* sink);
bool ClearErrorInstanceSink();
bool SetErrorInstanceFilter(IErrorInstanceFilter* filter);
bool ClearErrorInstanceFilter();

} // namespace dvLib
