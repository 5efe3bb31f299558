#include "dvRegistry.h"
#include "dvMemory.h"
#include "dvOSInfo.h"
#include "dvCatch.h"
#include "dvRegistryTrace.h"
#include "dvTraceProvider.h"
#include <shlwapi.h>
#include <string>

DV_SOURCE_UNIT("dvRegistry");

namespace dvLib {

namespace {
const REGSAM kViewBits = KEY_WOW64_32KEY | KEY_WOW64_64KEY;

// A value that another writer keeps growing between the size query and the
// read is asked again this many times before ERROR_MORE_DATA is answered.
const int kReadAttempts = 16;

// The block cut to its leading bytes; empty and false when that fails.
bool ShrinkTo(CMemory& block, DWORD bytes) {
    if (bytes == 0) {
        return block.AllocateNew(0) != nullptr;
    }
    CMemory kept;
    if (!kept.AllocateNew(bytes)) {
        block.Free();
        return false;
    }
    ::memcpy(kept.GetData(), block.GetData(), bytes);
    return block.Take(kept) != FALSE;
}

// Bytes of a multi-string up to and including the empty string that ends it.
DWORD MultiStringBytes(const wchar_t* text) {
    const wchar_t* p = text;
    while (*p) p += ::wcslen(p) + 1;
    return static_cast<DWORD>((p - text + 1) * sizeof(wchar_t));
}

// Whether a path leads below the key it is given to: an empty one, or one of
// separators alone, names that key itself.
bool NamesASubkey(const wchar_t* subkey) {
    for (const wchar_t* p = subkey; *p; ++p)
        if (*p != L'\\') return true;
    return false;
}

// A value of the type but of another size is not the number asked for: the
// caller's variable keeps what it held.
template <typename T> LONG QueryNumber(HKEY key, const wchar_t* name, DWORD wanted, T* value) {
    T read = 0;
    DWORD type = REG_NONE, size = sizeof read;
    LONG result = ::RegQueryValueExW(key, name, NULL, &type, reinterpret_cast<BYTE*>(&read), &size);
    if (result != ERROR_SUCCESS) return result;
    if (type != wanted || size != sizeof read) return ERROR_INVALID_DATA;
    *value = read;
    return ERROR_SUCCESS;
}

// Other tools store a list without the empty string that ends it (one NUL
// where two belong, or no bytes at all); a caller walking the list would run
// past what was read. The missing NULs are added when the buffer has room;
// without a buffer the size answered has room for them.
LONG CloseMultiString(HKEY key, const wchar_t* name, wchar_t* buffer, DWORD room, DWORD* size) {
    CMemory read;
    wchar_t* text = buffer;
    DWORD bytes = *size;
    if (!buffer) {
        // The size alone doesn't tell how the list ends: read it aside.
        for (int attempt = 0;; ++attempt) {
            if (!read.AllocateNew(bytes) && bytes) return ERROR_OUTOFMEMORY;
            DWORD type = REG_NONE;
            const LONG result = ::RegQueryValueExW(key, name, NULL, &type, read.GetData(), &bytes);
            if (result == ERROR_MORE_DATA && attempt + 1 < kReadAttempts) continue;
            if (result != ERROR_SUCCESS) return result;
            if (type != REG_MULTI_SZ || bytes % sizeof(wchar_t)) return ERROR_INVALID_DATA;
            break;
        }
        text = reinterpret_cast<wchar_t*>(read.GetData());
    }
    const DWORD chars = bytes / sizeof(wchar_t);
    DWORD missing;
    if (chars == 0) missing = 2;
    else if (text[chars - 1] != 0) return ERROR_INVALID_DATA;
    else if (chars == 1 || text[chars - 2] != 0) missing = 1;
    else missing = 0;
    *size = bytes + missing * sizeof(wchar_t);
    if (!buffer) return ERROR_SUCCESS;
    if (*size > room) return ERROR_MORE_DATA;
    for (DWORD i = 0; i < missing; ++i) buffer[chars + i] = 0;
    return ERROR_SUCCESS;
}
} // namespace

DV_IMPLEMENT_ALLOCATORS(CRegistry)

CRegistry::CRegistry() : m_hKey(NULL), m_lLastError(0) {}

CRegistry::CRegistry(HKEY key) : m_hKey(NULL), m_lLastError(0) { *this = key; }

CRegistry::~CRegistry() { Close(); }

BOOL CRegistry::Store(LONG result) {
    m_lLastError = result;
    return result == ERROR_SUCCESS;
}

HKEY CRegistry::GetHandle() const { return m_hKey; }
HKEY* CRegistry::GetHandleAddress() { return &m_hKey; }
BOOL CRegistry::IsOpen() const { return m_hKey != NULL; }
LONG CRegistry::GetLastError() const { return m_lLastError; }

BOOL CRegistry::Close() {
    if (m_hKey) {
        HKEY key = m_hKey;
        m_hKey = NULL;
        Store(::RegCloseKey(key));
    }
    return m_lLastError == ERROR_SUCCESS;
}

BOOL CRegistry::Attach(HKEY key) {
    // Closing first would close the very handle we are asked to keep.
    if (key != m_hKey) {
        Close();
        m_hKey = key;
    }
    return m_hKey != NULL;
}

BOOL CRegistry::Attach(CRegistry& other) {
    if (&other == this) return IsOpen();
    return Attach(other.Detach());
}

HKEY CRegistry::Detach() {
    HKEY key = m_hKey;
    m_hKey = NULL;
    return key;
}

CRegistry& CRegistry::operator=(HKEY key) {
    if (key == m_hKey) return *this;
    if (!key) DV_TRACE_WARNING(MsgNullHandle);
    Attach(key);
    return *this;
}

BOOL CRegistry::Open(HKEY root, const wchar_t* subkey, REGSAM access, BOOL create, DWORD options) {
    Close();
    if (Store(::RegOpenKeyExW(root, subkey, 0, access, &m_hKey))) return TRUE;
    m_hKey = NULL;
    if (!create) {
        if (m_lLastError == ERROR_FILE_NOT_FOUND)
            DV_TRACE(::dvLib::trace::Verbose, MsgOpenMissing, subkey);
        else
            DV_TRACE_ERROR(MsgOpenFailed, subkey, m_lLastError);
        return FALSE;
    }
    if (!Create(root, subkey, access, NULL, options)) DV_TRACE_ERROR(MsgCreateFailed, subkey, m_lLastError);
    return m_hKey != NULL;
}

BOOL CRegistry::Open(HKEY root, const wchar_t* subkey, REGSAM access, BOOL create) {
    return Open(root, subkey, access, create, 0);
}

BOOL CRegistry::Create(HKEY root, const wchar_t* subkey, REGSAM access, LPSECURITY_ATTRIBUTES security,
                       DWORD options) {
    if (!subkey) {
        m_lLastError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    const bool mayReplace = (options & REG_OPTION_VOLATILE) && COSInfo::IsWindowsVista(true);
    // The root itself is never replaced: the probe would find it not
    // volatile and empty it whole.
    if (mayReplace && !NamesASubkey(subkey)) {
        m_lLastError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    Close();
    if (mayReplace) {
        // The probe and the delete stay in the caller's registry view: the
        // same path in the other view is another key, with other data.
        const REGSAM view = access & kViewBits;
        if (Open(root, subkey, KEY_CREATE_SUB_KEY | view, FALSE, options)) {
            HKEY probe = NULL;
            LONG probed = ::RegCreateKeyExW(m_hKey, L"__volatile_test", 0, NULL, 0, 0, security, &probe, NULL);
            Close();
            if (probed == ERROR_CHILD_MUST_BE_VOLATILE) {
                // Already volatile: open it as it is, contents and all.
            } else if (probed != ERROR_SUCCESS) {
                return Store(probed);
            } else {
                ::RegCloseKey(probe);
                HKEY doomed = NULL;
                LONG result = ::RegOpenKeyExW(root, subkey, 0, KEY_ALL_ACCESS | view, &doomed);
                if (result == ERROR_SUCCESS) {
                    result = ::RegDeleteTreeW(doomed, NULL);
                    ::RegCloseKey(doomed);
                }
                if (result == ERROR_SUCCESS) result = ::RegDeleteKeyExW(root, subkey, view, 0);
                if (!Store(result)) return FALSE;
            }
        }
    }
    if (!Store(::RegCreateKeyExW(root, subkey, 0, NULL, options, access, security, &m_hKey, NULL))) m_hKey = NULL;
    return m_hKey != NULL;
}

BOOL CRegistry::Create(HKEY root, const wchar_t* subkey, REGSAM access, DWORD options) {
    return Create(root, subkey, access, NULL, options);
}

BOOL CRegistry::DeleteKeyTree(const wchar_t* subkey) {
    return Store(static_cast<LONG>(::SHDeleteKeyW(m_hKey, subkey ? subkey : L"")));
}

BOOL CRegistry::DeleteEmptyKey(const wchar_t* subkey) {
    return Store(static_cast<LONG>(::SHDeleteEmptyKeyW(m_hKey, subkey ? subkey : L"")));
}

BOOL CRegistry::DeleteValue(const wchar_t* name) { return Store(::RegDeleteValueW(m_hKey, name)); }

BOOL CRegistry::QueryStringValue(const wchar_t* name, wchar_t* buffer, DWORD* size) {
    if (!size || (buffer && *size == 0)) {
        m_lLastError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    const DWORD room = *size;
    DWORD type = REG_NONE;
    if (!Store(::RegQueryValueExW(m_hKey, name, NULL, &type, reinterpret_cast<BYTE*>(buffer), size))) return FALSE;
    if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) {
        DV_TRACE_WARNING(MsgWrongType, name, type);
        m_lLastError = ERROR_INVALID_DATA;
        return FALSE;
    }
    if (*size % sizeof(wchar_t)) {
        m_lLastError = ERROR_INVALID_DATA;
        return FALSE;
    }
    if (type == REG_MULTI_SZ) return Store(CloseMultiString(m_hKey, name, buffer, room, size));
    if (!buffer) return TRUE;
    if (*size == 0) {
        // A value stored with no bytes at all reads as the empty text.
        if (room < sizeof(wchar_t)) {
            m_lLastError = ERROR_INVALID_DATA;
            return FALSE;
        }
        buffer[0] = 0;
        return TRUE;
    }
    if (buffer[*size / sizeof(wchar_t) - 1] != 0) {
        m_lLastError = ERROR_INVALID_DATA;
        return FALSE;
    }
    return TRUE;
}

BOOL CRegistry::SetStringValue(const wchar_t* name, const wchar_t* text, DWORD type) {
    if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) {
        DV_TRACE_ERROR(MsgBadStringType, name, type);
        return FALSE;
    }
    if (!text) {
        m_lLastError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    DWORD bytes = type == REG_MULTI_SZ ? MultiStringBytes(text)
                                       : static_cast<DWORD>((::wcslen(text) + 1) * sizeof(wchar_t));
    return Store(::RegSetValueExW(m_hKey, name, 0, type, reinterpret_cast<const BYTE*>(text), bytes));
}

BOOL CRegistry::SetStringValue(const wchar_t* name, const wchar_t* text) {
    return SetStringValue(name, text, REG_SZ);
}

BOOL CRegistry::SetCStringValue(const wchar_t* name, const CStringW& text, DWORD type) {
    return SetStringValue(name, text.GetString(), type);
}

BOOL CRegistry::SetCStringValue(const wchar_t* name, const CStringW& text) {
    return SetStringValue(name, text.GetString(), REG_SZ);
}

BOOL CRegistry::QueryCStringValue(const wchar_t* name, CStringW& out) {
    CExceptionInfo info;
    try {
        // The name may lie in out's own buffer (a value read into the string
        // that names it), which the read below clears and may move.
        std::wstring ownName;
        if (name) {
            ownName = name;
            name = ownName.c_str();
        }
        for (int attempt = 0;; ++attempt) {
            DWORD type = REG_NONE, size = 0;
            if (!Store(::RegQueryValueExW(m_hKey, name, NULL, &type, NULL, &size))) return FALSE;
            if ((type != REG_SZ && type != REG_EXPAND_SZ) || size % sizeof(wchar_t)) {
                m_lLastError = ERROR_INVALID_DATA;
                return FALSE;
            }
            // Two bytes more than stored, zeroed: a value stored without its
            // terminator still ends inside the buffer.
            const int chars = static_cast<int>((size + 2) / 2);
            wchar_t* buffer = out.GetBuffer(chars);
            ::memset(buffer, 0, (chars + 1) * sizeof(wchar_t));
            DWORD bytes = size + 2;
            const LONG read = ::RegQueryValueExW(m_hKey, name, NULL, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
            // Another writer made the value longer between the two queries.
            if (read == ERROR_MORE_DATA && attempt + 1 < kReadAttempts) {
                out.ReleaseBuffer(0);
                continue;
            }
            if (!Store(read)) {
                DV_TRACE_WARNING(MsgQueryFailed, name, m_lLastError);
                out.ReleaseBuffer(0);
                return FALSE;
            }
            // What the second query read is the value, whatever the first saw.
            if ((type != REG_SZ && type != REG_EXPAND_SZ) || bytes % sizeof(wchar_t)) {
                out.ReleaseBuffer(0);
                m_lLastError = ERROR_INVALID_DATA;
                return FALSE;
            }
            const int readChars = static_cast<int>(bytes / sizeof(wchar_t));
            out.ReleaseBuffer(static_cast<int>(::wcsnlen(buffer, readChars)));
            break;
        }
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException()) m_lLastError = ERROR_OUTOFMEMORY;
    return m_lLastError == ERROR_SUCCESS;
}

BOOL CRegistry::QueryDWORDValue(const wchar_t* name, DWORD* value) {
    if (!value) {
        m_lLastError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    return Store(QueryNumber(m_hKey, name, REG_DWORD, value));
}

BOOL CRegistry::SetDWORDValue(const wchar_t* name, DWORD value) {
    return Store(::RegSetValueExW(m_hKey, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value));
}

BOOL CRegistry::QueryUIntValue(const wchar_t* name, unsigned int* value) {
    DWORD local = 0;
    if (!QueryDWORDValue(name, &local)) return FALSE;
    if (value) *value = local;
    return TRUE;
}

BOOL CRegistry::SetUIntValue(const wchar_t* name, unsigned int value) { return SetDWORDValue(name, value); }

BOOL CRegistry::QueryIntValue(const wchar_t* name, int* value) {
    DWORD local = 0;
    if (!QueryDWORDValue(name, &local)) return FALSE;
    if (value) *value = static_cast<int>(local);
    return TRUE;
}

BOOL CRegistry::SetIntValue(const wchar_t* name, int value) { return SetDWORDValue(name, static_cast<DWORD>(value)); }

BOOL CRegistry::QueryQWORDValue(const wchar_t* name, ULONGLONG* value) {
    if (!value) {
        m_lLastError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    return Store(QueryNumber(m_hKey, name, REG_QWORD, value));
}

BOOL CRegistry::SetQWORDValue(const wchar_t* name, ULONGLONG value) {
    return Store(::RegSetValueExW(m_hKey, name, 0, REG_QWORD, reinterpret_cast<const BYTE*>(&value), sizeof value));
}

BOOL CRegistry::QueryBinaryValue(const wchar_t* name, void* data, DWORD* size) {
    return Store(::RegQueryValueExW(m_hKey, name, NULL, NULL, static_cast<BYTE*>(data), size));
}

BOOL CRegistry::SetBinaryValue(const wchar_t* name, const void* data, DWORD size) {
    return Store(::RegSetValueExW(m_hKey, name, 0, REG_BINARY, static_cast<const BYTE*>(data), size));
}

BOOL CRegistry::QueryBinaryValue(const wchar_t* name, CMemory& out) {
    out.Free();
    for (int attempt = 0;; ++attempt) {
        DWORD type = REG_NONE, size = 0;
        if (!Store(::RegQueryValueExW(m_hKey, name, NULL, &type, NULL, &size))) return FALSE;
        if (type != REG_BINARY) {
            m_lLastError = ERROR_INVALID_DATA;
            return FALSE;
        }
        if (!out.AllocateNew(size) && size) {
            m_lLastError = ERROR_OUTOFMEMORY;
            return FALSE;
        }
        DWORD bytes = size;
        const LONG read = ::RegQueryValueExW(m_hKey, name, NULL, &type, out.GetData(), &bytes);
        // Another writer made the value longer between the two queries.
        if (read == ERROR_MORE_DATA && attempt + 1 < kReadAttempts) continue;
        if (!Store(read)) {
            out.Free();
            return FALSE;
        }
        // The block is what the second query read: its type, and its size
        // when another writer made the value shorter in between.
        if (type != REG_BINARY) {
            out.Free();
            m_lLastError = ERROR_INVALID_DATA;
            return FALSE;
        }
        if (bytes < size && !ShrinkTo(out, bytes)) {
            m_lLastError = ERROR_OUTOFMEMORY;
            return FALSE;
        }
        return TRUE;
    }
}

BOOL CRegistry::SetBinaryValue(const wchar_t* name, const CMemory& data) {
    if (data.GetSize() > MAXDWORD) {
        m_lLastError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    return SetBinaryValue(name, data.GetData(), static_cast<DWORD>(data.GetSize()));
}

BOOL CRegistry::QueryValue(const wchar_t* name, DWORD* reserved, DWORD* type, void* data, DWORD* size) {
    return Store(::RegQueryValueExW(m_hKey, name, reserved, type, static_cast<BYTE*>(data), size));
}

BOOL CRegistry::SetValue(const wchar_t* name, DWORD reserved, DWORD type, const void* data, DWORD size) {
    return Store(::RegSetValueExW(m_hKey, name, reserved, type, static_cast<const BYTE*>(data), size));
}

LONG CRegistry::EnumValue(DWORD index, wchar_t* name, DWORD* nameChars, DWORD* reserved, DWORD* type, BYTE* data,
                          DWORD* dataSize) {
    Store(::RegEnumValueW(m_hKey, index, name, nameChars, reserved, type, data, dataSize));
    return m_lLastError;
}

LONG CRegistry::EnumKey(DWORD index, wchar_t* name, DWORD* nameChars, DWORD* reserved, wchar_t* className,
                        DWORD* classChars, FILETIME* lastWrite) {
    Store(::RegEnumKeyExW(m_hKey, index, name, nameChars, reserved, className, classChars, lastWrite));
    return m_lLastError;
}

} // namespace dvLib
