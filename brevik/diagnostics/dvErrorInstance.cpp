// The error instance: the property helpers, the process-wide sink, filter
// and lock, sampling, the context capture, bucket identifiers and folders,
// the temporary folder, the failure callback program and the protected-mode
// test.
#define _CRT_RAND_S
#include "dvErrorInstanceInternal.h"
#include "dvCatch.h"
#include "dvCrc32.h"
#include "dvIsolation.h"
#include "dvLocks.h"
#include "dvModule.h"
#include "dvOSInfo.h"
#include "dvProcessEnding.h"
#include "dvRegistry.h"
#include "dvStreamImpl.h"
#include "dvStringConvert.h"
#include "dvStringImpl.h"
#include "dvTraceProvider.h"
#include <stdlib.h>
#include <string.h>

// {b120c6c3-b53a-439f-9ad4-2a232e000396}
DV_TRACE_UNIT(0xb120c6c3, 0xb53a, 0x439f, 0x9a, 0xd4, 0x2a, 0x23, 0x2e, 0x00, 0x03, 0x96);
DV_SOURCE_UNIT("dvTalErrorInstanceImpl");

namespace dvLib {

namespace {

enum : USHORT {
    // Numbering starts at 10 in each unit, and the trace GUID above tells the units apart. Append
    // new messages at the end: one inserted in the middle shifts the numbers of those after it.
    MsgSetterInsideSink = 10,
    MsgNullSink,
    MsgNullFilter,
    MsgSinkFailed,
    MsgRandomFallback,
    MsgNotSampled,
    MsgNoBucketKey,
    MsgBucketValueUnreadable,
    MsgBucketStreamRefused,
    MsgFindFailed,
    MsgNoRegistryRoot,
    MsgTempPathFailed,
    MsgCallbackNotStarted,
    MsgProtectedModeAnswer,
};

// Appended directly to the isolation's registry root, so the leading backslash is the only
// separator between the two.
const wchar_t kErrorClientKey[] = L"\\Druvan\\Debug\\ErrorClient";
const DWORD kDefaultMaxDumpsPerBucket = 10;

// The process-wide state, built when the library loads. The sink and the
// filter keep their references until cleared or until the library unloads;
// at process end their modules may be gone already, so they are abandoned.
CReaderWriterLock g_processLock;
IErrorInstanceSink* g_sink;
IErrorInstanceFilter* g_filter;
// Set by a host for the whole process; read under the lock held shared.
CErrorClientOptions g_processOptions;
bool g_processOptionsPresent;

// Exists for its destructor, which gives back the sink and filter references when the library
// unloads while the process lives on.
struct CProcessObjectsRelease {
    ~CProcessObjectsRelease() {
        if (IsProcessEnding())
            return;
        if (g_sink)
            g_sink->Release();
        if (g_filter)
            g_filter->Release();
        g_sink = nullptr;
        g_filter = nullptr;
    }
} g_processObjectsRelease;

// How many shared holds are nested on this thread. Only the outermost one takes the real lock, and
// a value above zero makes CExclusive refuse.
thread_local DWORD t_sharedDepth;
// Target of the capture running on this thread, null outside BeginCapture and EndCapture.
// CaptureFilter reads it to tell whether an exception concerns it at all.
thread_local CapturedContext* t_capture;
thread_local void* t_divisionAddress;

CErrorInstanceImpl::RandomSource g_randomSource;
volatile LONG g_randomSeeded;

// Points *slot at next with a reference of its own and gives back the old.
template <class T> void ReplaceHeld(T** slot, T* next) {
    // Setting the same object again changes no reference count. Otherwise the new reference is
    // taken and stored before the old one is released, so code run by that last Release already
    // finds the new pointer in the slot.
    if (next == *slot)
        return;
    if (next)
        next->AddRef();
    T* old = *slot;
    *slot = next;
    if (old)
        old->Release();
}

// The same under the process lock held exclusively; false for a thread
// that holds it shared (a sink), which would wait for itself.
template <class T> bool ReplaceUnderLock(T** slot, T* next) {
    CErrorInstanceLock::CExclusive lock;
    if (!lock.IsHeld())
        return false;
    ReplaceHeld(slot, next);
    return true;
}

// Writes the text lower-cased (A-Z only, as the C runtime folds) as UTF-16
// code units without terminator.
bool WriteLowerText(IByteStream* stream, const CStringW& text) {
    if (text.IsEmpty())
        return true;
    CStringW lower(text);
    // Folding works on a copy and keeps the length, so the length taken here serves for the buffer
    // size (plus one for the terminator), for ReleaseBuffer and for the byte count. "App.exe"
    // becomes "app.exe", 7 units, and 14 bytes are written.
    const int length = lower.GetLength();
    wchar_t* buffer = lower.GetBuffer();
    const bool folded = _wcslwr_s(buffer, length + 1) == 0;
    lower.ReleaseBuffer(length);
    return folded && stream->Write(lower.GetString(), (ULONGLONG)length * sizeof(wchar_t));
}

// Reads one kind of value under the key from both collections and compares
// its bytes: 1 equal, 0 different, -1 when either cannot be read.
template <class T>
int CompareValues(IKeyValueCollection* a, IKeyValueCollection* b, ULONGLONG key,
                  bool (IValueCollection::*get)(ULONGLONG, T*)) {
    // The comparison is bytewise, so T must be a type without padding; otherwise equal values
    // could differ in bytes that mean nothing. The types used in MatchProperties (bool, integers,
    // GUID, SYSTEMTIME) fit.
    T first{}, second{};
    if (!(a->*get)(key, &first) || !(b->*get)(key, &second))
        return -1;
    return memcmp(&first, &second, sizeof first) == 0 ? 1 : 0;
}

// CRC-32 of what was written to the stream.
bool CrcOfWritten(CMemoryStreamImpl* stream, DWORD* crc) {
    // The position, not the size, tells how much counts. The stream is sized in advance, so its
    // size can include bytes that nobody wrote, and these would change the checksum.
    ULONGLONG written = 0;
    if (!stream->GetPosition(&written))
        return false;
    *crc = Crc32(stream->GetMemory().GetData(), (DWORD)written);
    return true;
}

// Property 3 := the CRC-32 of the bucket bytes, once they were all written.
HRESULT SetBucketId(IKeyValueCollection* properties, CMemoryStreamImpl* stream, HRESULT written) {
    // Takes the outcome of the writing as a parameter so that both bucket methods can end here. A
    // failure of any kind, whether in reading a property or in writing, comes back as
    // E_UNEXPECTED, and property 3 is then left as it was.
    DWORD crc = 0;
    if (FAILED(written) || !CrcOfWritten(stream, &crc)) {
        DV_TRACE_ERROR(MsgBucketStreamRefused, written);
        return E_UNEXPECTED;
    }
    return properties->SetUInt32(ErrorPropBucketId, crc) ? S_OK : E_UNEXPECTED;
}

// A new memory stream sized as the bucket bytes usually need, at position 0.
CMemoryStreamImpl* NewBucketStream(ULONGLONG presize) {
    CMemoryStreamImpl* stream = CMemoryStreamImpl::Create();
    // Sizing may move the position, so it is set back to 0 for the first write. A stream that
    // fails either step is released here, and the caller sees null just as when creation failed.
    if (stream && (!stream->SetSize(presize) || !stream->SetPosition(0))) {
        stream->Release();
        return nullptr;
    }
    return stream;
}

// Reads properties 11 and 14 or 21 and 24 of a dump, as the pair is there.
bool HasBoth(IKeyValueCollection* properties, DWORD a, DWORD b) {
    return properties->Exists(a) && properties->Exists(b);
}

} // namespace

// ------------------------------------------------------------ properties

HRESULT UnixTimeToSystemTime(LONG seconds, SYSTEMTIME* time) {
    // The result is in UTC. The sum is formed in 64 bits and stays positive for every LONG, so
    // times before 1970 work too: -1 gives 11644473599 seconds since 1601, which is 23:59:59 on 31
    // December 1969.
    if (!time)
        return E_INVALIDARG;
    // Seconds from 1601 to 1970, in the FILETIME's 100 ns units.
    ULONGLONG ticks = ((ULONGLONG)((LONGLONG)seconds + 11644473600LL)) * 10000000ULL;
    FILETIME ft;
    ft.dwLowDateTime = (DWORD)ticks;
    ft.dwHighDateTime = (DWORD)(ticks >> 32);
    if (!FileTimeToSystemTime(&ft, time)) {
        DWORD error = GetLastError();
        return error ? DvResultFromWin32(error) : E_FAIL;
    }
    return S_OK;
}

HRESULT CErrorInstanceImpl::SetStringProperty(IKeyValueCollection* properties, DWORD key, const wchar_t* text) {
    if (!properties || !text)
        return E_INVALIDARG;
    IString* value = CStringImpl::CreateW(text);
    if (!value)
        return E_OUTOFMEMORY;
    // The collection has to take its own reference here, because the one from CreateW is given
    // back on the next line whether or not the value was stored.
    bool stored = properties->SetObjectPtr(key, value);
    value->Release();
    return stored ? S_OK : E_UNEXPECTED;
}

HRESULT CErrorInstanceImpl::GetStringProperty(IKeyValueCollection* properties, DWORD key, CStringW& text) {
    if (!properties)
        return E_INVALIDARG;
    // An absent property gets its own code, so a caller can tell it from one that is there but
    // unreadable or not a string, which ends in E_UNEXPECTED.
    if (!properties->Exists(key))
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    IBase* object = nullptr;
    if (!properties->GetObjectPtr(key, &object) || !object)
        return E_UNEXPECTED;
    // The interface pointer asks the object for IString and holds its own reference, so the one
    // from GetObjectPtr can go at once. A null value then means that the object is no string.
    CInterfacePtr<IString> value(object);
    object->Release();
    if (!value)
        return E_UNEXPECTED;
    CExceptionInfo info;
    bool copied = false;
    try {
        copied = GetStringFromIString(value.Get(), text);
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException())
        return E_OUTOFMEMORY;
    return copied ? S_OK : E_UNEXPECTED;
}

// Tells whether each property of the pattern is also in the other collection with an equal value;
// extra properties there do not matter. A missing key or a different value is a normal answer,
// S_OK with false, while unequal types or unreadable values are errors. The check stops at the
// first key that decides, so later keys are not looked at.
HRESULT MatchProperties(IKeyValueCollection* pattern, IKeyValueCollection* properties, bool* result) {
    if (result)
        *result = false;
    if (!pattern || !properties || !result)
        return E_INVALIDARG;
    const ULONGLONG count = pattern->GetCount();
    // An empty pattern is refused, since the loop would otherwise run zero times and report a
    // match with everything.
    if (count == 0)
        return E_INVALIDARG;
    for (ULONGLONG position = 0; position < count; ++position) {
        ULONGLONG key = 0;
        if (!pattern->GetKeyAt(position, &key))
            return E_FAIL;
        if (!properties->Exists(key))
            return S_OK;
        const EValueType kind = pattern->GetType(key);
        if (kind != properties->GetType(key))
            return E_INVALIDARG;
        // 1 equal, 0 different, -1 unreadable.
        int same = 1;
        switch (kind) {
        case eValueBool: same = CompareValues(pattern, properties, key, &IValueCollection::GetBool); break;
        case eValueUInt32: same = CompareValues(pattern, properties, key, &IValueCollection::GetUInt32); break;
        case eValueUInt64: same = CompareValues(pattern, properties, key, &IValueCollection::GetUInt64); break;
        case eValueGuid: same = CompareValues(pattern, properties, key, &IValueCollection::GetGuid); break;
        case eValueSystemTime: same = CompareValues(pattern, properties, key, &IValueCollection::GetTime); break;
        case eValueObject: {
            IBase* objects[2] = {nullptr, nullptr};
            const bool read = pattern->GetObjectPtr(key, &objects[0]) && properties->GetObjectPtr(key, &objects[1]);
            CInterfacePtr<IString> a(objects[0]), b(objects[1]);
            // Both raw references are given back before the first return below, so no error path
            // leaks them. The strings stay alive through a and b.
            for (IBase* object : objects)
                if (object)
                    object->Release();
            if (!read)
                return E_FAIL;
            if (!a || !b)
                return E_NOINTERFACE;
            if (a->GetType() != eStringWide || b->GetType() != eStringWide)
                return E_FAIL;
            // Whole strings are compared by code unit without regard to case, so "App.exe" matches
            // "APP.EXE". Should the comparison itself fail, its result is not CSTR_EQUAL either
            // and counts as different.
            same = CompareStringOrdinal(a->GetStringW(), -1, b->GetStringW(), -1, TRUE) == CSTR_EQUAL;
            break;
        }
        // The value stays at 1 here, so a property of another kind matches as soon as its key
        // exists with the same type.
        default:
            // Other kinds are not compared.
            break;
        }
        if (same < 0)
            return E_FAIL;
        if (same == 0)
            return S_OK;
    }
    *result = true;
    return S_OK;
}

// ------------------------------------------------------------- the lock

CErrorInstanceLock::CShared::CShared() : m_bTaken(t_sharedDepth == 0) {
    if (m_bTaken)
        g_processLock.LockShared(INFINITE, FALSE);
    ++t_sharedDepth;
}

CErrorInstanceLock::CShared::~CShared() {
    --t_sharedDepth;
    if (m_bTaken)
        g_processLock.UnlockShared();
}

// Check IsHeld after construction: on a thread with a shared hold the lock is not taken and the
// guarded state must not be touched. The destructor unlocks only what was really taken.
CErrorInstanceLock::CExclusive::CExclusive() : m_bHeld(t_sharedDepth == 0) {
    if (m_bHeld)
        m_bHeld = g_processLock.LockExclusive(INFINITE, FALSE) != FALSE;
    else
        DV_TRACE_ERROR(MsgSetterInsideSink);
}

CErrorInstanceLock::CExclusive::~CExclusive() {
    if (m_bHeld)
        g_processLock.UnlockExclusive();
}

DWORD CErrorInstanceLock::GetSharedDepth() { return t_sharedDepth; }

CReaderWriterLock& CErrorInstanceLock::GetLockForTesting() { return g_processLock; }

// -------------------------------------------------- sink and filter

bool CErrorInstanceImpl::SetSink(IErrorInstanceSink* sink) {
    if (!sink) {
        DV_TRACE_ERROR(MsgNullSink);
        return false;
    }
    return ReplaceUnderLock(&g_sink, sink);
}

bool CErrorInstanceImpl::ClearSink() { return ReplaceUnderLock<IErrorInstanceSink>(&g_sink, nullptr); }

bool CErrorInstanceImpl::SetFilter(IErrorInstanceFilter* filter) {
    if (!filter) {
        DV_TRACE_ERROR(MsgNullFilter);
        return false;
    }
    return ReplaceUnderLock(&g_filter, filter);
}

bool CErrorInstanceImpl::ClearFilter() { return ReplaceUnderLock<IErrorInstanceFilter>(&g_filter, nullptr); }

// The reference is added while the lock is still held, so a ClearFilter on another thread cannot
// release the last one in between. The caller may use the filter after the lock is gone and must
// release it.
IErrorInstanceFilter* CErrorInstanceImpl::AcquireFilter() {
    CErrorInstanceLock::CShared lock;
    IErrorInstanceFilter* filter = g_filter;
    if (filter)
        filter->AddRef();
    return filter;
}

// False means that no sink is set, and *result is then untouched. True means that the sink was
// called, even if it failed; its own code is in *result. Setting or clearing a sink or filter from
// inside OnSubmit returns false, because this thread holds the lock shared.
bool CErrorInstanceImpl::CallSink(CErrorInstance* owner, bool* runCallback, HRESULT* result) {
    // The hold lasts for the whole call, so a clear waits for a running
    // OnSubmit before it releases the sink.
    CErrorInstanceLock::CShared lock;
    if (!g_sink)
        return false;
    *result = g_sink->OnSubmit(owner, runCallback);
    if (FAILED(*result))
        DV_TRACE_ERROR(MsgSinkFailed, *result);
    return true;
}

bool CErrorInstanceImpl::SetProcessOptions(const CErrorClientOptions& options) {
    CErrorInstanceLock::CExclusive lock;
    if (!lock.IsHeld())
        return false;
    CExceptionInfo info;
    try {
        g_processOptions = options;
        g_processOptionsPresent = true;
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException()) {
        // An assignment that ran out of memory may have copied only some of the members. Clearing
        // the flag keeps CopyProcessOptions from handing out such a mixture; earlier options are
        // lost as well.
        g_processOptionsPresent = false;
        return false;
    }
    return true;
}

// Takes no lock itself, so the caller must hold the process lock shared, or a concurrent
// SetProcessOptions could change the strings during the copy. It has no catch of its own either:
// an allocation failure reaches the caller.
bool CErrorInstanceImpl::CopyProcessOptions(CErrorClientOptions& options) {
    if (!g_processOptionsPresent)
        return false;
    options = g_processOptions;
    return true;
}

bool SetProcessErrorClientOptions(const CErrorClientOptions& options) {
    return CErrorInstanceImpl::SetProcessOptions(options);
}

bool SetErrorInstanceSink(IErrorInstanceSink* sink) { return CErrorInstanceImpl::SetSink(sink); }
bool ClearErrorInstanceSink() { return CErrorInstanceImpl::ClearSink(); }
bool SetErrorInstanceFilter(IErrorInstanceFilter* filter) { return CErrorInstanceImpl::SetFilter(filter); }
bool ClearErrorInstanceFilter() { return CErrorInstanceImpl::ClearFilter(); }

// ------------------------------------------------------------- sampling

void CErrorInstanceImpl::SetRandomSourceForTesting(RandomSource source) { g_randomSource = source; }

unsigned int CErrorInstanceImpl::DrawRandom() {
    unsigned int value = 0;
    const RandomSource source = g_randomSource ? g_randomSource : rand_s;
    if (source(&value) == 0)
        return value;
    DV_TRACE_WARNING(MsgRandomFallback);
    if (InterlockedCompareExchange(&g_randomSeeded, 1, 0) == 0)
        srand(GetTickCount());
    // Each rand() yields 15 bits, and two of them are joined into 30: draws of 2 and 5 give 2 *
    // 32768 + 5 = 65541. The largest value is 1073741823, below the full range of rand_s.
    return (unsigned int)rand() * 32768u + (unsigned int)rand();
}

// Lets about one failure in divisor pass. With a divisor of 100, a draw of 300 passes and a draw
// of 250 leaves 50 and returns DV_E_NOT_SAMPLED. A divisor of 1 lets everything pass; 0 is refused
// before it reaches the modulo.
HRESULT CErrorInstanceImpl::SampleLogicalFailure(DWORD divisor) {
    if (divisor == 0)
        return E_INVALIDARG;
    if (DrawRandom() % divisor != 0) {
        DV_TRACE_INFO(MsgNotSampled, divisor);
        return DV_E_NOT_SAMPLED;
    }
    return S_OK;
}

// -------------------------------------------------------------- capture

LONG CALLBACK CErrorInstanceImpl::CaptureFilter(EXCEPTION_POINTERS* pointers) {
    CapturedContext* target = t_capture;
    EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    // Only the division of a capture running on this thread, at its address.
    if (!target || record->ExceptionCode != STATUS_INTEGER_DIVIDE_BY_ZERO ||
        record->ExceptionAddress != t_divisionAddress)
        return EXCEPTION_CONTINUE_SEARCH;
    // The record and context are copied before the instruction pointer moves, so the captured
    // context still points at the division. The link to a nested record is cut because that memory
    // is only valid while the exception is being handled.
    target->record = *record;
    target->record.ExceptionRecord = nullptr;
    target->context = *pointers->ContextRecord;
    target->captured = true;
    // Execution resumes two bytes further on, so the division whose address is in the slot must be
    // encoded in exactly two bytes. Any other length would resume in the middle of an instruction
    // or skip the next one.
    pointers->ContextRecord->Rip += 2;
    return EXCEPTION_CONTINUE_EXECUTION;
}

// Gives the capturing code the place to store the address of its division. It has to be filled
// after BeginCapture, which clears it, and before the division runs; until then CaptureFilter
// passes the exception on.
void** CErrorInstanceImpl::DivisionSlot() { return &t_divisionAddress; }

// The target must stay alive until EndCapture. There is one slot per thread, so a second
// BeginCapture replaces the first instead of nesting.
void CErrorInstanceImpl::BeginCapture(CapturedContext* target) {
    t_divisionAddress = nullptr;
    t_capture = target;
}

void CErrorInstanceImpl::EndCapture() {
    t_capture = nullptr;
    t_divisionAddress = nullptr;
}

// ---------------------------------------------------- bucket identifiers

HRESULT CErrorInstanceImpl::ComputeLogicalBucketId(IKeyValueCollection* properties) {
    if (!properties || !properties->Exists(ErrorPropModuleOffset))
        return E_INVALIDARG;
    CObjectPtr<CMemoryStreamImpl> stream(NewBucketStream(28));
    if (!stream)
        return E_OUTOFMEMORY;
    CExceptionInfo info;
    HRESULT hr = S_OK;
    try {
        CStringW module;
        if (properties->Exists(ErrorPropModuleName) &&
            FAILED(GetStringProperty(properties, ErrorPropModuleName, module)))
            hr = E_UNEXPECTED;
        ULONGLONG offset = 0;
        if (SUCCEEDED(hr) && !properties->GetUInt64(ErrorPropModuleOffset, &offset))
            hr = E_UNEXPECTED;
        if (SUCCEEDED(hr) && (!WriteLowerText(stream.Get(), module) || !stream->Write(&offset, sizeof offset)))
            hr = E_UNEXPECTED;
    }
    DV_CATCH_ALLOC_ATL(info)
    return info.HasException() ? E_OUTOFMEMORY : SetBucketId(properties, stream.Get(), hr);
}

// Hashes the failure code, the image name for hangs, the module name and the offset, in this
// order. These bytes define the identifier: a change of order, width or case folding moves the
// same failure to another bucket.
HRESULT CErrorInstanceImpl::ComputeDumpBucketId(IKeyValueCollection* properties) {
    if (!properties || !properties->Exists(ErrorPropFailureCode))
        return E_INVALIDARG;
    DWORD code = 0;
    if (!properties->GetUInt32(ErrorPropFailureCode, &code)) {
        DV_TRACE_ERROR(MsgBucketValueUnreadable, (DWORD)ErrorPropFailureCode);
        return E_UNEXPECTED;
    }
    // The module and offset of the maker's first frame, else of the
    // failure, else the offset alone.
    DWORD nameKey = 0, offsetKey = ErrorPropModuleOffset;
    // Name and offset are only used as a pair. If the maker has just one of them, the failure's
    // own pair is taken, so a name is never combined with an offset from elsewhere.
    if (HasBoth(properties, ErrorPropMakerModuleName, ErrorPropMakerModuleOffset)) {
        nameKey = ErrorPropMakerModuleName;
        offsetKey = ErrorPropMakerModuleOffset;
    } else if (HasBoth(properties, ErrorPropModuleName, ErrorPropModuleOffset)) {
        nameKey = ErrorPropModuleName;
    } else if (!properties->Exists(ErrorPropModuleOffset)) {
        return E_INVALIDARG;
    }
    CObjectPtr<CMemoryStreamImpl> stream(NewBucketStream(36));
    if (!stream)
        return E_OUTOFMEMORY;
    const bool hang = code == 0xCFFFFFFF || code == 0xDFFFFFFF || code == 0xEFFFFFFE;
    CExceptionInfo info;
    HRESULT hr = S_OK;
    try {
        CStringW image, module;
        if (hang && properties->Exists(ErrorPropImageName))
            hr = GetStringProperty(properties, ErrorPropImageName, image);
        if (SUCCEEDED(hr) && nameKey)
            hr = GetStringProperty(properties, nameKey, module);
        ULONGLONG offset = 0;
        // For 0xEFFFFFFE the offset is neither read nor written, though the selection above still
        // demands that an offset property exists. A hang 0xCFFFFFFF with image "app.exe", module
        // "a.dll" and an offset gives 4 + 14 + 10 + 8 = 36 bytes.
        if (SUCCEEDED(hr) && code != 0xEFFFFFFE && !properties->GetUInt64(offsetKey, &offset))
            hr = E_UNEXPECTED;
        if (SUCCEEDED(hr) && (!stream->Write(&code, sizeof code) || !WriteLowerText(stream.Get(), image) ||
                              !WriteLowerText(stream.Get(), module) ||
                              (code != 0xEFFFFFFE && !stream->Write(&offset, sizeof offset))))
            hr = E_UNEXPECTED;
    }
    DV_CATCH_ALLOC_ATL(info)
    return info.HasException() ? E_OUTOFMEMORY : SetBucketId(properties, stream.Get(), hr);
}

HRESULT CErrorInstanceImpl::FormatInstanceFileName(const GUID& id, CStringW& name) {
    CExceptionInfo info;
    bool formatted = false;
    try {
        // Fields are padded with zeros, so each name has the same length: a Data1 of 0x1A is
        // written as 0000001A. The .dat ending is what CountBucketFiles searches for.
        formatted = FormatString(name, L"%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X.dat", id.Data1, id.Data2,
                                 id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4],
                                 id.Data4[5], id.Data4[6], id.Data4[7]);
    }
    DV_CATCH_ALLOC_ATL(info)
    return formatted ? S_OK : E_OUTOFMEMORY;
}

// -------------------------------------------------------- bucket folder

HRESULT CErrorInstanceImpl::CountBucketFiles(const wchar_t* folder, DWORD* count) {
    if (!folder || !count)
        return E_INVALIDARG;
    *count = 0;
    CExceptionInfo info;
    HRESULT hr = S_OK;
    try {
        CStringW pattern(folder);
        if (!AppendPath(pattern, L"*.dat"))
            return E_OUTOFMEMORY;
        WIN32_FIND_DATAW found;
        HANDLE find = FindFirstFileW(pattern, &found);
        if (find == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            // A folder without a matching file is a valid count of 0. A folder that does not exist
            // reports another error and fails.
            if (error == ERROR_FILE_NOT_FOUND)
                return S_OK;
            DV_TRACE_ERROR(MsgFindFailed, folder, error);
            return error ? DvResultFromWin32(error) : E_FAIL;
        }
        do {
            // Only entries with the archive or normal attribute count. Two archived .dat files and
            // one that is merely hidden give 2.
            if (found.dwFileAttributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL))
                ++*count;
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException())
        hr = E_OUTOFMEMORY;
    return hr;
}

// The default of 10 is in place before anything can fail. A missing key or value is no error and
// leaves it there with S_OK, while a stored 0 is passed on as 0.
HRESULT CErrorInstanceImpl::ReadMaxDumpsPerBucket(DWORD* maximum) {
    if (!maximum)
        return E_INVALIDARG;
    *maximum = kDefaultMaxDumpsPerBucket;
    const wchar_t* root = CIsolation::GetRegistryRoot();
    if (!root) {
        DV_TRACE_ERROR(MsgNoRegistryRoot);
        return E_UNEXPECTED;
    }
    CExceptionInfo info;
    try {
        CStringW path(root);
        path += kErrorClientKey;
        CRegistry key;
        // On 64-bit Windows the 32-bit view is asked for explicitly, so 32-bit and 64-bit
        // processes read the same setting.
        const REGSAM view = COSInfo::Is64BitWindows() ? KEY_WOW64_32KEY : 0;
        // Read through a local: a value of another type must not leave its
        // bytes behind as the maximum.
        unsigned int value = 0;
        if (key.Open(HKEY_LOCAL_MACHINE, path, KEY_READ | view, FALSE) &&
            key.QueryUIntValue(L"MaxDumpsPerBucket", &value))
            *maximum = value;
    }
    DV_CATCH_ALLOC_ATL(info)
    return info.HasException() ? E_OUTOFMEMORY : S_OK;
}

// ---------------------------------------------------- temporary folder

HRESULT CErrorInstanceImpl::GetTempDirectoryFrom(TempPathSource source, CStringW& folder) {
    wchar_t buffer[MAX_PATH];
    const DWORD length = source(MAX_PATH, buffer);
    // On success GetTempPathW returns the length without the terminator, and for a buffer that is
    // too small the size it needs. A result of 300 therefore means that the buffer holds no usable
    // path.
    if (length == 0 || length >= MAX_PATH) {
        const DWORD error = GetLastError();
        DV_TRACE_ERROR(MsgTempPathFailed, length, error);
        // A path that needs more room without an error to show for it must
        // still not pass for an empty folder.
        return error ? DvResultFromWin32(error) : HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    }
    CExceptionInfo info;
    try {
        folder.SetString(buffer, (int)length);
    }
    DV_CATCH_ALLOC_ATL(info)
    return info.HasException() ? E_OUTOFMEMORY : S_OK;
}

HRESULT CErrorInstanceImpl::GetTempDirectory(CStringW& folder) { return GetTempDirectoryFrom(GetTempPathW, folder); }

// ------------------------------------------------ the callback program

HRESULT CErrorInstanceImpl::BuildCallbackCommandLine(const wchar_t* callback, const wchar_t* path, bool tempFile,
                                                      CStringW& commandLine) {
    if (!callback || !path)
        return E_INVALIDARG;
    CExceptionInfo info;
    bool built = false;
    // C:\cb.exe becomes "C:\cb.exe" /file "C:\d\1.dat", while "C:\cb.exe" /q keeps its own quotes
    // and arguments in front of /file. Arguments after an unquoted program would end up inside the
    // quotes and be taken as part of its name.
    try {
        // A text in quotes names the program itself and may carry arguments.
        built = FormatString(commandLine, callback[0] == L'"' ? L"%ls /file \"%ls\"" : L"\"%ls\" /file \"%ls\"",
                             callback, path);
        if (built && tempFile)
            commandLine += L" /tempfile";
    }
    DV_CATCH_ALLOC_ATL(info)
    return built && !info.HasException() ? S_OK : E_OUTOFMEMORY;
}

HRESULT CErrorInstanceImpl::StartCallbackProgram(const wchar_t* callback, const wchar_t* path, bool tempFile) {
    CStringW commandLine;
    HRESULT hr = BuildCallbackCommandLine(callback, path, tempFile, commandLine);
    if (FAILED(hr))
        return hr;
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started;
    ZeroMemory(&started, sizeof started);
    // Without an application name, Windows takes the program from the start of the command line.
    // CreateProcessW may write into that text, which is why it gets the string's own buffer and
    // not a constant.
    if (!CreateProcessW(nullptr, commandLine.GetBuffer(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &started)) {
        const DWORD error = GetLastError();
        DV_TRACE_ERROR(MsgCallbackNotStarted, commandLine.GetString(), error);
        return error ? DvResultFromWin32(error) : E_FAIL;
    }
    CHandle process, thread;
    process.Attach(started.hProcess);
    thread.Attach(started.hThread);
    // Blocks the calling thread until the program ends, with no time limit. The exit code is not
    // read: S_OK says that the program ran, not that it succeeded.
    WaitForSingleObject(process, INFINITE);
    return S_OK;
}

// ------------------------------------------------------ protected mode

bool CErrorInstanceImpl::IsProtectedModeProcess() {
    // -1 until asked; a race only asks twice.
    static volatile LONG s_answer = -1;
    if (s_answer >= 0)
        return s_answer != 0;
    BOOL isProtected = FALSE;
    // Loaded only when the browser's frame is already in the process.
    if (GetModuleHandleW(L"IEFRAME")) {
        CModule frame;
        if (frame.Load(L"IEFRAME.DLL")) {
            typedef HRESULT(WINAPI * Query)(BOOL*);
            Query query = reinterpret_cast<Query>(reinterpret_cast<void*>(frame.GetProcAddress("IEIsProtectedModeProcess")));
            BOOL answer = FALSE;
            // A missing export, a failed query or a negative answer all count as not protected.
            // The call happens while frame is in scope, which keeps the module loaded for it.
            isProtected = query && SUCCEEDED(query(&answer)) && answer;
        }
    }
    DV_TRACE_INFO(MsgProtectedModeAnswer, isProtected);
    // The first answer is kept for the life of the process, and later calls return it without
    // looking at the module again.
    s_answer = isProtected ? 1 : 0;
    return isProtected != FALSE;
}

} // namespace dvLib
