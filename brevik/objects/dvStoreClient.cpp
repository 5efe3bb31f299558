/*
 * Wraps a key store kept in an optional system-folder DLL whose functions are bound by ordinal at
 * run time. Open loads the module on first use, closes the key held before, and opens or creates
 * another; the value and enumeration calls then work on that one key. Load binds the full set of
 * functions or none, so a function pointer is either null or usable. Most results pass through the
 * last-error field, where zero means success. The destructor must close the key before the
 * pointers are cleared and the module is freed.
 */
#include "dvStoreClient.h"
#include "dvTraceProvider.h"
#include <string.h>
#include <wchar.h>

// {6692afb4-8859-4d58-8605-d65f8bd828f2}
DV_TRACE_UNIT(0x6692afb4, 0x8859, 0x4d58, 0x86, 0x05, 0xd6, 0x5f, 0x8b, 0xd8, 0x28, 0xf2);

namespace dvLib {

namespace {

// The numbers follow position, so a new message belongs at the end; one put in the middle would
// renumber those after it.
enum : USHORT {
    MsgNoSystemDirectory = 1,
    MsgLoadFailed,
    MsgMissingOrdinal,
    MsgIncompleteModule,
    MsgOpenFailed,
    MsgNullArgument,
};

// The leading backslash joins the name to a folder returned without one. ARRAYSIZE counts 13
// characters and the terminator, so Load's buffer holds 260 + 14 = 274.
const wchar_t kModuleName[] = L"\\TalStore.dll";
// Left as the last error by a repeated Load, which still returns TRUE: go by the return value, not
// by this code.
const LONG kAlreadyLoaded = 1627;
// What a value operation leaves when the module it needs is not bound; the
// operations that return a code answer kUnboundCode instead of false.
const LONG kNotBound = 559;
const LONG kUnboundCode = 1;

// The field is overwritten even on failure, so a missing ordinal leaves it null, which is what the
// callers' checks test for.
template <typename F> bool BindOrdinal(HMODULE module, F& field, WORD ordinal) {
    field = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, MAKEINTRESOURCEA(ordinal))));
    if (field) return true;
    DV_TRACE_WARNING(MsgMissingOrdinal, (ULONG)ordinal, ::GetLastError());
    return false;
}

} // namespace

DV_IMPLEMENT_ALLOCATORS(CStoreClient)

CStoreClient::CStoreClient() : m_hKey(0), m_lLastError(0), m_hModule(NULL) { Unbind(); }

CStoreClient::~CStoreClient() {
    // The close goes through a pointer into the module, so it must come before Unbind and
    // FreeLibrary; after Unbind, Close would return without closing the key.
    Close();
    Unbind();
    if (m_hModule) ::FreeLibrary(m_hModule);
}

void CStoreClient::Unbind() {
    m_pfnClose = NULL;
    m_pfnCreate = NULL;
    m_pfnCall4 = NULL;
    m_pfnCall5 = NULL;
    m_pfnEnumKey = NULL;
    m_pfnEnumValue = NULL;
    m_pfnOpen = NULL;
    m_pfnQuery = NULL;
    m_pfnSet = NULL;
}

BOOL CStoreClient::Store(LONG result) {
    // Success is stored as well, so a zero here replaces the code of an earlier failure.
    m_lLastError = result;
    return result == 0;
}

STOREKEY CStoreClient::GetHandle() const { return m_hKey; }
LONG CStoreClient::GetLastError() const { return m_lLastError; }

BOOL CStoreClient::Load() {
    if (m_hModule) {
        m_lLastError = kAlreadyLoaded;
        return TRUE;
    }
    // The folder may take all of MAX_PATH; the name goes after it, not into it.
    wchar_t path[MAX_PATH + ARRAYSIZE(kModuleName)];
    // On success the length leaves out the terminator: for "C:\Windows\system32" it is 19, and the
    // copy below starts at path[19], over the terminator. A result above MAX_PATH is the size
    // needed, with no usable folder in the buffer.
    const UINT length = ::GetSystemDirectoryW(path, MAX_PATH);
    if (length == 0 || length > MAX_PATH) {
        m_lLastError = ::GetLastError();
        DV_TRACE_ERROR(MsgNoSystemDirectory, m_lLastError);
        return FALSE;
    }
    ::wcscpy(path + length, kModuleName);
    m_hModule = ::LoadLibraryW(path);
    if (!m_hModule) {
        // Read before any tracing, which could change the thread's last error.
        m_lLastError = ::GetLastError();
        // The module is optional: most installations have none, and every
        // repository load asks for it.
        if (m_lLastError == ERROR_MOD_NOT_FOUND)
            DV_TRACE_INFO(MsgLoadFailed, (const wchar_t*)path, m_lLastError);
        else
            DV_TRACE_ERROR(MsgLoadFailed, (const wchar_t*)path, m_lLastError);
        return FALSE;
    }
    bool all = BindOrdinal(m_hModule, m_pfnClose, 1);
    // The bind stands left of && so that it runs even after an earlier failure; the trace then
    // names every missing ordinal, not just the first.
    all = BindOrdinal(m_hModule, m_pfnCreate, 3) && all;
    all = BindOrdinal(m_hModule, m_pfnCall4, 4) && all;
    all = BindOrdinal(m_hModule, m_pfnCall5, 5) && all;
    all = BindOrdinal(m_hModule, m_pfnEnumKey, 7) && all;
    all = BindOrdinal(m_hModule, m_pfnEnumValue, 8) && all;
    all = BindOrdinal(m_hModule, m_pfnOpen, 11) && all;
    all = BindOrdinal(m_hModule, m_pfnQuery, 14) && all;
    all = BindOrdinal(m_hModule, m_pfnSet, 18) && all;
    if (all) return TRUE;
    // A module of another make or version: none of it is trusted.
    Unbind();
    ::FreeLibrary(m_hModule);
    // Clearing the handle lets a later Load try again and keeps the destructor from freeing the
    // module twice.
    m_hModule = NULL;
    m_lLastError = kNotBound;
    DV_TRACE_ERROR(MsgIncompleteModule, (const wchar_t*)path);
    return FALSE;
}

BOOL CStoreClient::Open(STOREKEY parent, const char* subkey, DWORD access, BOOL create) {
    if (!Load() || !m_pfnOpen || !m_pfnCreate) return FALSE;
    // One client holds one key. The old one goes before the new one is opened, even if the opening
    // then fails, so parent must not be this client's own key.
    Close();
    // The key field changes only for a key the module actually handed out.
    STOREKEY key = 0;
    // A zero result with a zero key counts as a failure too, because zero in m_hKey means that no
    // key is open.
    if (Store(m_pfnOpen(parent, subkey, 0, access, &key)) && key) {
        m_hKey = key;
        return TRUE;
    }
    // Tried after any failed open, whatever the code. The last error is then the one from the
    // creation, and the open's code is lost.
    if (create) {
        key = 0;
        if (Store(m_pfnCreate(parent, subkey, 0, NULL, 0, access, NULL, &key, NULL)) && key) {
            m_hKey = key;
            return TRUE;
        }
    }
    DV_TRACE_ERROR(MsgOpenFailed, subkey, m_lLastError);
    return FALSE;
}

BOOL CStoreClient::Close() {
    if (!m_hKey || !m_pfnClose) return TRUE;
    const STOREKEY key = m_hKey;
    // Cleared before the call, so the key is given back once even when the module reports a
    // failure; a second Close finds nothing to do.
    m_hKey = 0;
    return Store(m_pfnClose(key));
}

BOOL CStoreClient::Call4(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c) {
    // Returns FALSE without changing the last error, unlike the value operations, which record
    // kNotBound.
    if (!m_pfnCall4) return FALSE;
    return Store(m_pfnCall4(m_hKey, a, b, c));
}

BOOL CStoreClient::Call5(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c) {
    if (!m_pfnCall5) return FALSE;
    return Store(m_pfnCall5(m_hKey, a, b, c));
}

BOOL CStoreClient::QueryValue(const char* name, void* data, DWORD* size) {
    if (!m_pfnQuery) return Store(kNotBound);
    return Store(m_pfnQuery(m_hKey, name, NULL, NULL, static_cast<BYTE*>(data), size));
}

BOOL CStoreClient::SetStringValue(const char* name, const char* text, DWORD type) {
    if (!m_pfnSet) return Store(kNotBound);
    // The module would read the text through the pointer, and a size that
    // does not fit its 32 bits would cut the text off before its terminator.
    const size_t length = text ? ::strlen(text) : 0;
    // The size passed on counts the terminator: "abc" goes as 4 bytes and an empty string as 1. A
    // length of MAXDWORD would make that sum wrap to 0 in 32 bits, so the largest length accepted
    // is MAXDWORD - 1.
    if (!text || length >= MAXDWORD) {
        DV_TRACE_ERROR(MsgNullArgument, name);
        return Store(ERROR_INVALID_PARAMETER);
    }
    return Store(m_pfnSet(m_hKey, name, 0, type, reinterpret_cast<const BYTE*>(text), static_cast<DWORD>(length + 1)));
}

BOOL CStoreClient::QueryDWORDValue(const char* name, DWORD* value) {
    if (!m_pfnQuery) return Store(kNotBound);
    // The module writes four bytes through the pointer.
    if (!value) {
        DV_TRACE_ERROR(MsgNullArgument, name);
        return Store(ERROR_INVALID_PARAMETER);
    }
    // Tells the module how much room there is. The type is not asked for, so the caller learns
    // only whether the call succeeded.
    DWORD size = sizeof(DWORD);
    return Store(m_pfnQuery(m_hKey, name, NULL, NULL, reinterpret_cast<BYTE*>(value), &size));
}

BOOL CStoreClient::SetDWORDValue(const char* name, DWORD value) {
    if (!m_pfnSet) return Store(kNotBound);
    return Store(m_pfnSet(m_hKey, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value));
}

LONG CStoreClient::EnumValue(DWORD index, char* name, DWORD* nameChars, DWORD* reserved, DWORD* type, BYTE* data,
                             DWORD* dataSize) {
    // The caller gets 1 while the last error holds 559, so an enumeration loop that runs until a
    // nonzero code also ends when no module is bound.
    if (!m_pfnEnumValue) {
        m_lLastError = kNotBound;
        return kUnboundCode;
    }
    m_lLastError = m_pfnEnumValue(m_hKey, index, name, nameChars, reserved, type, data, dataSize);
    return m_lLastError;
}

LONG CStoreClient::EnumKey(DWORD index, char* name, DWORD* nameChars, DWORD* reserved, char* className,
                           DWORD* classChars, FILETIME* lastWrite) {
    if (!m_pfnEnumKey) {
        m_lLastError = kNotBound;
        return kUnboundCode;
    }
    m_lLastError = m_pfnEnumKey(m_hKey, index, name, nameChars, reserved, className, classChars, lastWrite);
    return m_lLastError;
}

LONG CStoreClient::QueryValueEx(const char* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size) {
    if (!m_pfnQuery) {
        m_lLastError = kNotBound;
        return kUnboundCode;
    }
    // The code goes straight to the caller; the last error keeps what an earlier call left there.
    return m_pfnQuery(m_hKey, name, reserved, type, data, size);
}

} // namespace dvLib
