// The body of a COM property getter or setter in one call: the out-pointer
// check, the boolean conversions and the string and VARIANT copies, with no
// exception let out.
//
//   STDMETHODIMP CWidget::get_Count(long* value) { return CPropertyHelper::GetProperty(m_nCount, value); }
//
// A getter answers E_POINTER for a null out-pointer and writes nothing. The
// string and VARIANT forms catch what their copies throw, record it and
// return the caught HRESULT (E_OUTOFMEMORY for an allocation).
#pragma once
#include "dvBase.h"
#include <comdef.h>

namespace dvLib {

class CPropertyHelper {
public:
    static HRESULT GetProperty(LONG value, LONG* const& out);
    static HRESULT PutProperty(LONG& member, LONG value);
    static HRESULT GetProperty(double value, double* const& out);
    static HRESULT PutProperty(double& member, double value);
    // The pointer is copied; no reference is taken.
    static HRESULT GetProperty(void* value, void** const& out);
    static HRESULT PutProperty(void*& member, void* value);
    // Non-zero gives VARIANT_TRUE (-1).
    static HRESULT GetProperty(BOOL value, VARIANT_BOOL* const& out);
    // Non-zero gives TRUE (1).
    static HRESULT PutProperty(BOOL& member, VARIANT_BOOL value);
    static HRESULT GetProperty(SHORT value, SHORT* const& out);
    static HRESULT PutProperty(SHORT& member, SHORT value);
    static HRESULT GetProperty(bool value, VARIANT_BOOL* const& out);
    static HRESULT PutProperty(bool& member, VARIANT_BOOL value);
    // A copy over the member's byte length, so embedded NULs and odd byte
    // lengths survive; a member without a string gives null.
    static HRESULT GetProperty(const _bstr_t& member, BSTR* const& out);
    // The out VARIANT is cleared, then receives a copy with references
    // resolved to values.
    static HRESULT GetProperty(const VARIANT& member, VARIANT* const& out);
    // The member keeps its value when the copy fails.
    static HRESULT PutProperty(VARIANT& member, const VARIANT& value);
    // A null string empties the member.
    static HRESULT PutProperty(_bstr_t& member, BSTR value);

    DV_DECLARE_ALLOCATORS();
};

} // namespace dvLib
