// The error-instance facade: every operation checks its arguments and the
// implementation object, then forwards to the instance or its store.
#include "dvErrorInstanceInternal.h"
#include "dvCatch.h"
#include "dvTraceProvider.h"

// {3e0b6a52-7c19-4d8e-a4f1-6b2d9c0e5a73}
DV_TRACE_UNIT(0x3e0b6a52, 0x7c19, 0x4d8e, 0xa4, 0xf1, 0x6b, 0x2d, 0x9c, 0x0e, 0x5a, 0x73);
DV_SOURCE_UNIT("dvTalErrorInstance");

namespace dvLib {

namespace {

// Numbered on from 10, so MsgNotCaptured is 11; inserting an entry before it would change its
// number in the traces.
enum : USHORT {
    MsgNoImplementation = 10,
    MsgNotCaptured,
};

} // namespace

DV_IMPLEMENT_ALLOCATORS(CErrorInstance)

CErrorInstance::CErrorInstance() : m_pImpl(nullptr) {
    CExceptionInfo info;
    try {
        // m_pImpl is still null while the implementation's constructor runs, so a call back
        // through the passed pointer at that point would find no implementation. If creation fails
        // with a caught exception, it stays null and the object exists all the same; its methods
        // then report the failure.
        m_pImpl = new CErrorInstanceImpl(this);
    }
    DV_CATCH_ALLOC_ATL(info)
    if (!m_pImpl)
        DV_TRACE_ERROR(MsgNoImplementation);
}

// Deleting a null pointer does nothing, so an object whose implementation was never created needs
// no check here.
CErrorInstance::~CErrorInstance() { delete m_pImpl; }

// The division that captures the context runs here, in the export's own
// frame, so that frame 1 of the walk from it is the reporter.
HRESULT CErrorInstance::ReportLogicalFailure(const wchar_t* description, const void* address, DWORD value1,
                                             DWORD value2, DWORD value3, bool allowTerminate, bool allowDump,
                                             DWORD divisor, const wchar_t* callerText) {
    if (!m_pImpl)
        return E_OUTOFMEMORY;
    // Runs before the capture, so a report that is turned away here costs no context. Anything but
    // S_OK ends the report, success codes such as S_FALSE included, and the caller receives that
    // code unchanged.
    HRESULT hr = m_pImpl->SampleAndCheck(divisor);
    if (hr != S_OK)
        return hr;
    CapturedContext captured;
    // Frame 0, the capture point, never enters the stack signature. Moved into a helper, this call
    // would make the helper frame 0 and this function frame 1, so every signature would begin with
    // this function instead of the reporter.
    if (!CaptureContext(&captured)) {
        DV_TRACE_ERROR(MsgNotCaptured);
        return E_UNEXPECTED;
    }
    // Without an address from the caller, the failure is placed at the return address of this
    // function, which lies in the code that called it. Taken inside a helper, level 0 would yield
    // an address in this function instead.
    if (!address)
        address = __builtin_return_address(0);
    // The context lives in this stack frame and is handed on directly, so it stays valid until the
    // implementation has returned.
    return m_pImpl->ReportLogicalFailure(captured, description, address, value1, value2, value3, allowTerminate,
                                         allowDump, divisor, callerText);
}

HRESULT CErrorInstance::AnalyzeDumpFile(const wchar_t* path) {
    // A null m_pImpl means that the constructor could not create the implementation, hence the
    // out-of-memory code here and in the other methods.
    return m_pImpl ? m_pImpl->AnalyzeDumpFile(path) : E_OUTOFMEMORY;
}

// Unlike the operations that go through WithStore, this one does not require the store to be open
// beforehand.
HRESULT CErrorInstance::Open(const wchar_t* path, DWORD mode) {
    return m_pImpl ? m_pImpl->Open(path, mode) : E_OUTOFMEMORY;
}

HRESULT CErrorInstance::SubmitPending() { return m_pImpl ? m_pImpl->SubmitPending() : E_OUTOFMEMORY; }

namespace {
// The store operations: no implementation 0x8007000E, no open file
// 0x8000FFFF, then the store's own answer to call.
template <typename Call>
HRESULT WithStore(CErrorInstanceImpl* impl, Call call) {
    if (!impl)
        return E_OUTOFMEMORY;
    // Tested only after impl, because GetStore needs the object. Callers check their own arguments
    // earlier still, so a null argument yields E_INVALIDARG even when there is no implementation.
    if (!impl->GetStore().IsOpen())
        return E_UNEXPECTED;
    // The call finishes before WithStore returns, which is why the lambdas below can capture their
    // method's parameters by reference.
    return call(impl->GetStore());
}
} // namespace

// The output is cleared before the store is asked, so a missing implementation or a closed store
// leaves null behind. On success the caller holds a reference that it must release, as Matches
// does.
HRESULT CErrorInstance::GetProperties(IKeyValueCollection** properties) {
    if (!properties)
        return E_INVALIDARG;
    *properties = nullptr;
    return WithStore(m_pImpl, [&](CErrorInstanceStore& store) { return store.GetProperties(properties); });
}

HRESULT CErrorInstance::GetExtraProperties(IKeyValueCollection** properties) {
    if (!properties)
        return E_INVALIDARG;
    *properties = nullptr;
    return WithStore(m_pImpl, [&](CErrorInstanceStore& store) { return store.GetExtraProperties(properties); });
}

// Null is refused, so it cannot serve as a request to clear the extra properties.
HRESULT CErrorInstance::SetExtraProperties(IKeyValueCollection* properties) {
    if (!properties)
        return E_INVALIDARG;
    return WithStore(m_pImpl, [&](CErrorInstanceStore& store) { return store.SetExtraProperties(properties); });
}

// The string pair methods go to the implementation rather than through WithStore, so no open store
// is demanded here, and arguments and index are passed on as given.
HRESULT CErrorInstance::AddStringPair(const wchar_t* first, const wchar_t* second) {
    return m_pImpl ? m_pImpl->AddStringPair(first, second) : E_OUTOFMEMORY;
}

HRESULT CErrorInstance::GetStringPairCount(ULONGLONG* count) {
    return m_pImpl ? m_pImpl->GetStringPairCount(count) : E_OUTOFMEMORY;
}

HRESULT CErrorInstance::GetStringPair(ULONGLONG index, CStringW& first, CStringW& second) {
    return m_pImpl ? m_pImpl->GetStringPair(index, first, second) : E_OUTOFMEMORY;
}

// Only the description is optional: null becomes an empty string, so the store receives a real
// string pointer in either case.
HRESULT CErrorInstance::AttachStream(const wchar_t* name, const wchar_t* description, IByteStream* data) {
    if (!name || !data)
        return E_INVALIDARG;
    return WithStore(m_pImpl, [&](CErrorInstanceStore& store) {
        return store.AddAttachment(name, description ? description : L"", data);
    });
}

HRESULT CErrorInstance::AttachObject(const wchar_t* name, const wchar_t* description, ISerializable* object) {
    if (!name || !object)
        return E_INVALIDARG;
    return WithStore(m_pImpl, [&](CErrorInstanceStore& store) {
        return store.AddObjectAttachment(name, description ? description : L"", object);
    });
}

HRESULT CErrorInstance::AttachFile(const wchar_t* name, const wchar_t* description, const wchar_t* path) {
    if (!name || !path)
        return E_INVALIDARG;
    return WithStore(m_pImpl, [&](CErrorInstanceStore& store) {
        return store.AddFileAttachment(name, description ? description : L"", path);
    });
}

// The count is zeroed before the store is asked, so a loop over it does nothing when there is no
// implementation or no open store.
HRESULT CErrorInstance::GetAttachmentCount(ULONGLONG* count) {
    if (!count)
        return E_INVALIDARG;
    *count = 0;
    return WithStore(m_pImpl, [&](CErrorInstanceStore& store) { return store.GetAttachmentCount(count); });
}

// The index is passed on unchecked, and name keeps its old content when WithStore stops before
// reaching the store.
HRESULT CErrorInstance::GetAttachmentName(ULONGLONG index, CStringW& name) {
    return WithStore(m_pImpl, [&](CErrorInstanceStore& store) { return store.GetAttachmentName(index, name); });
}

HRESULT CErrorInstance::GetAttachmentDescription(ULONGLONG index, CStringW& description) {
    return WithStore(m_pImpl, [&](CErrorInstanceStore& store) {
        return store.GetAttachmentDescription(index, description);
    });
}

// A literal 0 converts equally well to an index and to a null name, which makes the call
// ambiguous. An index of zero therefore has to be typed, for example 0ULL; the same holds for the
// other index and name pairs below.
HRESULT CErrorInstance::GetAttachmentDescription(const wchar_t* name, CStringW& description) {
    if (!name)
        return E_INVALIDARG;
    return WithStore(m_pImpl, [&](CErrorInstanceStore& store) {
        return store.GetAttachmentDescription(name, description);
    });
}

// The size is not cleared first, so it is meaningful only after a successful result.
HRESULT CErrorInstance::GetAttachmentSize(ULONGLONG index, ULONGLONG* size) {
    if (!size)
        return E_INVALIDARG;
    return WithStore(m_pImpl, [&](CErrorInstanceStore& store) { return store.GetAttachmentSize(index, size); });
}

HRESULT CErrorInstance::GetAttachmentSize(const wchar_t* name, ULONGLONG* size) {
    if (!name || !size)
        return E_INVALIDARG;
    return WithStore(m_pImpl, [&](CErrorInstanceStore& store) { return store.GetAttachmentSize(name, size); });
}

// The stream pointer is nulled up front, so it holds no stale value when WithStore stops early.
HRESULT CErrorInstance::GetAttachmentData(ULONGLONG index, IByteStream** data) {
    if (!data)
        return E_INVALIDARG;
    *data = nullptr;
    return WithStore(m_pImpl, [&](CErrorInstanceStore& store) { return store.GetAttachmentData(index, data); });
}

HRESULT CErrorInstance::GetAttachmentData(const wchar_t* name, IByteStream** data) {
    if (!name || !data)
        return E_INVALIDARG;
    *data = nullptr;
    return WithStore(m_pImpl, [&](CErrorInstanceStore& store) { return store.GetAttachmentData(name, data); });
}

HRESULT CErrorInstance::SaveAttachment(ULONGLONG index, const wchar_t* path) {
    if (!path)
        return E_INVALIDARG;
    return WithStore(m_pImpl, [&](CErrorInstanceStore& store) { return store.SaveAttachment(index, path); });
}

HRESULT CErrorInstance::SaveAttachment(const wchar_t* name, const wchar_t* path) {
    if (!name || !path)
        return E_INVALIDARG;
    return WithStore(m_pImpl, [&](CErrorInstanceStore& store) { return store.SaveAttachment(name, path); });
}

HRESULT CErrorInstance::Compact() {
    return WithStore(m_pImpl, [&](CErrorInstanceStore& store) {
        return store.Compact();
    });
}

HRESULT CErrorInstance::GetFilePath(CStringW& path) {
    return WithStore(m_pImpl, [&](CErrorInstanceStore& store) {
        return store.GetPath(path);
    });
}


// Makes the same checks as WithStore, in the same order and with the same codes. The result starts
// as false, so a call that fails before the comparison never reports a match.
HRESULT CErrorInstance::Matches(IKeyValueCollection* pattern, bool* result) {
    if (!result)
        return E_INVALIDARG;
    *result = false;
    if (!m_pImpl)
        return E_OUTOFMEMORY;
    if (!m_pImpl->GetStore().IsOpen())
        return E_UNEXPECTED;
    IKeyValueCollection* properties = nullptr;
    HRESULT hr = m_pImpl->GetStore().GetProperties(&properties);
    if (FAILED(hr))
        return hr;
    hr = MatchProperties(pattern, properties, result);
    // Released whether or not the comparison succeeded; hr holds its answer until then. The early
    // return above has no collection to release.
    properties->Release();
    return hr;
}

} // namespace dvLib
