/*
 * Moves property values between a class's members and the arguments of its COM-style accessors,
 * with a GetProperty and PutProperty overload for each supported type. Plain values go through the
 * Get and Put templates, where only a null out pointer can fail. Strings and variants may need
 * memory, so their copies run inside Guarded, which turns a thrown error into the returned
 * HRESULT. No state is kept between calls.
 */
#include "dvPropertyHelper.h"
#include "dvCatch.h"
#include "dvTraceProvider.h"

DV_SOURCE_UNIT("dvPropertyHelper");
// {9ff4ac5a-488b-484c-9dbc-dbe4df3bc5f1}
DV_TRACE_UNIT(0x9ff4ac5a, 0x488b, 0x484c, 0x9d, 0xbc, 0xdb, 0xe4, 0xdf, 0x3b, 0xc5, 0xf1);

namespace dvLib {

namespace {
enum : USHORT {
    MsgGetCopyFailed = 1,
    MsgPutClearFailed,
    MsgPutCopyFailed,
};

template <typename T> HRESULT Get(T value, T* out) {
    if (!out) return E_POINTER;
    *out = value;
    return S_OK;
}

template <typename T> HRESULT Put(T& member, T value) {
    member = value;
    return S_OK;
}

// Runs a copy that may throw and answers what it threw: a caller that tests
// the result with SUCCEEDED must see the failure.
template <typename F> HRESULT Guarded(F body) {
    CExceptionInfo info;
    HRESULT hr = S_OK;
    // Only these two exception types become an HRESULT; anything else a body throws passes through
    // to the caller.
    try {
        body();
    } catch (const _com_error& e) {
        // A body reports its own failures with _com_issue_error, so the code it raised there comes
        // back here unchanged.
        hr = e.Error();
        detail::RecordException(info, e, s_dvSourceFile, __LINE__);
    } catch (const std::bad_alloc& e) {
        hr = E_OUTOFMEMORY;
        detail::RecordException(info, e, s_dvSourceFile, __LINE__);
    }
    return hr;
}
} // namespace

HRESULT CPropertyHelper::GetProperty(LONG value, LONG* const& out) { return Get(value, out); }
HRESULT CPropertyHelper::PutProperty(LONG& member, LONG value) { return Put(member, value); }
HRESULT CPropertyHelper::GetProperty(double value, double* const& out) { return Get(value, out); }
HRESULT CPropertyHelper::PutProperty(double& member, double value) { return Put(member, value); }
// Only the pointer value is copied: no reference is taken and nothing it points to is freed.
HRESULT CPropertyHelper::GetProperty(void* value, void** const& out) { return Get(value, out); }
HRESULT CPropertyHelper::PutProperty(void*& member, void* value) { return Put(member, value); }

// VARIANT_TRUE is -1 while TRUE is 1, so the value is mapped and not just cast.
HRESULT CPropertyHelper::GetProperty(BOOL value, VARIANT_BOOL* const& out) {
    return Get<VARIANT_BOOL>(value ? VARIANT_TRUE : VARIANT_FALSE, out);
}

HRESULT CPropertyHelper::PutProperty(BOOL& member, VARIANT_BOOL value) { return Put<BOOL>(member, value ? TRUE : FALSE); }
HRESULT CPropertyHelper::GetProperty(SHORT value, SHORT* const& out) { return Get(value, out); }
HRESULT CPropertyHelper::PutProperty(SHORT& member, SHORT value) { return Put(member, value); }

HRESULT CPropertyHelper::GetProperty(bool value, VARIANT_BOOL* const& out) {
    return Get<VARIANT_BOOL>(value ? VARIANT_TRUE : VARIANT_FALSE, out);
}

HRESULT CPropertyHelper::PutProperty(bool& member, VARIANT_BOOL value) { return Put<bool>(member, value != 0); }

HRESULT CPropertyHelper::GetProperty(const _bstr_t& member, BSTR* const& out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    return Guarded([&] {
        BSTR held = const_cast<BSTR>(static_cast<const wchar_t*>(member));
        // An empty _bstr_t holds a null BSTR; the caller then gets null with S_OK, which COM reads
        // as an empty string.
        if (!held) return;
        // Copying by byte length keeps embedded null characters, which a copy up to the terminator
        // would cut off. The caller owns the copy.
        BSTR copy = ::SysAllocStringByteLen(reinterpret_cast<const char*>(held), ::SysStringByteLen(held));
        if (!copy) _com_issue_error(E_OUTOFMEMORY);
        *out = copy;
    });
}

HRESULT CPropertyHelper::GetProperty(const VARIANT& member, VARIANT* const& out) {
    if (!out) return E_POINTER;
    return Guarded([&] {
        ::VariantClear(out);
        // VariantCopyInd also follows a VT_BYREF variant, so the caller gets the value itself and
        // no pointer into someone else's storage.
        HRESULT hr = ::VariantCopyInd(out, const_cast<VARIANT*>(&member));
        if (FAILED(hr)) {
            DV_TRACE_ERROR(MsgGetCopyFailed, hr);
            _com_issue_error(hr);
        }
    });
}

// The new value is copied aside first: a copy that fails leaves the member
// as it was, and a member put into itself keeps its value.
HRESULT CPropertyHelper::PutProperty(VARIANT& member, const VARIANT& value) {
    return Guarded([&] {
        VARIANT copy;
        ::VariantInit(&copy);
        HRESULT hr = ::VariantCopyInd(&copy, const_cast<VARIANT*>(&value));
        if (FAILED(hr)) {
            DV_TRACE_ERROR(MsgPutCopyFailed, hr);
            _com_issue_error(hr);
        }
        hr = ::VariantClear(&member);
        if (FAILED(hr)) {
            ::VariantClear(&copy);
            DV_TRACE_ERROR(MsgPutClearFailed, hr);
            _com_issue_error(hr);
        }
        // A plain structure assignment hands over whatever copy owns. Clearing copy after this
        // would free the member's value.
        member = copy;
    });
}

// The assignment makes the member's own copy, so the caller still owns value.
HRESULT CPropertyHelper::PutProperty(_bstr_t& member, BSTR value) {
    return Guarded([&] { member = value; });
}

DV_IMPLEMENT_ALLOCATORS(CPropertyHelper)

} // namespace dvLib
