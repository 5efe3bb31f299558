// CRegistry's name lists: an index value collection of the key's value or
// subkey names. They are built here, in the object layer that has the
// collections, and not in dvRegistry.cpp, which the system layer compiles
// without them.
#include "dvRegistry.h"
#include "dvIndexValueCollection.h"
#include "dvMemory.h"
#include "dvRegistryTrace.h"

namespace dvLib {

BOOL CRegistry::GetValueNames(IIndexValueCollection** out) { return GetNames(false, out); }
BOOL CRegistry::GetSubKeyNames(IIndexValueCollection** out) { return GetNames(true, out); }

// The list is handed out whole or not at all: a name that could not be
// read or added fails the call and the list goes.
BOOL CRegistry::GetNames(bool subkeys, IIndexValueCollection** out) {
    if (!out) {
        DV_TRACE_ERROR(MsgNullOut);
        return Store(ERROR_INVALID_PARAMETER);
    }
    CObjectPtr<CIndexValueCollectionImpl> names(CIndexValueCollectionImpl::Create());
    if (!names) {
        DV_TRACE_ERROR(MsgListFailed);
        return Store(ERROR_OUTOFMEMORY);
    }
    DWORD count = 0, longest = 0;
    if (subkeys ? !Store(::RegQueryInfoKeyW(m_hKey, NULL, NULL, NULL, &count, &longest, NULL, NULL, NULL, NULL,
                                            NULL, NULL))
                : !Store(::RegQueryInfoKeyW(m_hKey, NULL, NULL, NULL, NULL, NULL, NULL, &count, &longest, NULL,
                                            NULL, NULL))) {
        DV_TRACE_ERROR(MsgQueryFailed, (ULONG)m_lLastError);
        return FALSE;
    }
    CMemory buffer;
    const ULONGLONG capacity = (ULONGLONG)longest + 1;
    if (!buffer.AllocateNew(capacity * sizeof(wchar_t))) {
        DV_TRACE_ERROR(MsgNameBufferFailed, capacity);
        return Store(ERROR_OUTOFMEMORY);
    }
    wchar_t* name = reinterpret_cast<wchar_t*>(buffer.GetData());
    for (DWORD i = 0; i < count; ++i) {
        DWORD chars = (DWORD)capacity;
        const LONG result = subkeys ? EnumKey(i, name, &chars, NULL, NULL, NULL, NULL)
                                    : EnumValue(i, name, &chars, NULL, NULL, NULL, NULL);
        if (result != ERROR_SUCCESS) {
            DV_TRACE_ERROR(MsgEnumFailed, i, (ULONG)result);
            return FALSE;
        }
        if (!names->AddStringW(name)) {
            DV_TRACE_ERROR(MsgAppendFailed, i);
            return Store(ERROR_OUTOFMEMORY);
        }
    }
    *out = names.Detach();
    return TRUE;
}

} // namespace dvLib
