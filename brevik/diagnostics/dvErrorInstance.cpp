// The error instance.
#include "dvErrorInstanceInternal.h"
#include "dvStringImpl.h"

namespace dvLib {

HRESULT UnixTimeToSystemTime(LONG seconds, SYSTEMTIME* time) {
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
    bool stored = properties->SetObjectPtr(key, value);
    value->Release();
    return stored ? S_OK : E_UNEXPECTED;
}

} // namespace dvLib
