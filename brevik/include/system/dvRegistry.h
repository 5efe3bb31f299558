// One registry key, owned: every open, create and attach closes the key held
// before, and the destructor closes the last one. The key's registry view is
// the caller's choice, carried in the access mask (KEY_WOW64_32KEY or
// KEY_WOW64_64KEY). Typed reads check the stored type strictly; every
// failure leaves its Win32 code for GetLastError.
#pragma once
#include "dvBase.h"
#include <atl.h>

namespace dvLib {

class CMemory;
struct IIndexValueCollection;

class CRegistry {
    DV_DECLARE_ALLOCATORS();

public:
    CRegistry();
    explicit CRegistry(HKEY key);
    virtual ~CRegistry();

    HKEY GetHandle() const;
    HKEY* GetHandleAddress();
    BOOL IsOpen() const;
    LONG GetLastError() const;

    BOOL Open(HKEY root, const wchar_t* subkey, REGSAM access, BOOL create, DWORD options);
    BOOL Open(HKEY root, const wchar_t* subkey, REGSAM access, BOOL create);
    // With REG_OPTION_VOLATILE an existing non-volatile key is deleted with
    // everything below it and made again, volatile and empty; an empty
    // subkey (or one of backslashes alone), which names root itself, is
    // then refused with ERROR_INVALID_PARAMETER.
    BOOL Create(HKEY root, const wchar_t* subkey, REGSAM access, LPSECURITY_ATTRIBUTES security, DWORD options);
    BOOL Create(HKEY root, const wchar_t* subkey, REGSAM access, DWORD options);
    BOOL Close();
    BOOL Attach(HKEY key);
    BOOL Attach(CRegistry& other);
    HKEY Detach();
    CRegistry& operator=(HKEY key);

    // NULL subkey: the key's own values and subkeys.
    BOOL DeleteKeyTree(const wchar_t* subkey);
    BOOL DeleteEmptyKey(const wchar_t* subkey);
    BOOL DeleteValue(const wchar_t* name);

    // size: bytes, in and out. A NULL buffer asks for the size only.
    BOOL QueryStringValue(const wchar_t* name, wchar_t* buffer, DWORD* size);
    // REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ.
    BOOL SetStringValue(const wchar_t* name, const wchar_t* text, DWORD type);
    BOOL SetStringValue(const wchar_t* name, const wchar_t* text);
    // REG_SZ or REG_EXPAND_SZ (not expanded).
    BOOL QueryCStringValue(const wchar_t* name, CStringW& out);
    BOOL SetCStringValue(const wchar_t* name, const CStringW& text, DWORD type);
    BOOL SetCStringValue(const wchar_t* name, const CStringW& text);

    // Each reads a value of its type stored with exactly its size (4 or 8
    // bytes). A value longer than that fails with ERROR_MORE_DATA, whatever
    // its type (the length is found before the type is looked at); any other
    // mismatch, of type or of a shorter size, fails with ERROR_INVALID_DATA.
    // value is written only on success.
    BOOL QueryDWORDValue(const wchar_t* name, DWORD* value);
    BOOL SetDWORDValue(const wchar_t* name, DWORD value);
    BOOL QueryUIntValue(const wchar_t* name, unsigned int* value);
    BOOL SetUIntValue(const wchar_t* name, unsigned int value);
    BOOL QueryIntValue(const wchar_t* name, int* value);
    BOOL SetIntValue(const wchar_t* name, int value);
    BOOL QueryQWORDValue(const wchar_t* name, ULONGLONG* value);
    BOOL SetQWORDValue(const wchar_t* name, ULONGLONG value);

    BOOL QueryBinaryValue(const wchar_t* name, void* data, DWORD* size);
    BOOL SetBinaryValue(const wchar_t* name, const void* data, DWORD size);
    // REG_BINARY only; out is emptied first.
    BOOL QueryBinaryValue(const wchar_t* name, CMemory& out);
    BOOL SetBinaryValue(const wchar_t* name, const CMemory& data);

    BOOL QueryValue(const wchar_t* name, DWORD* reserved, DWORD* type, void* data, DWORD* size);
    BOOL SetValue(const wchar_t* name, DWORD reserved, DWORD type, const void* data, DWORD size);

    // Return the Win32 code, which is also kept.
    LONG EnumValue(DWORD index, wchar_t* name, DWORD* nameChars, DWORD* reserved, DWORD* type, BYTE* data,
                   DWORD* dataSize);
    LONG EnumKey(DWORD index, wchar_t* name, DWORD* nameChars, DWORD* reserved, wchar_t* className,
                 DWORD* classChars, FILETIME* lastWrite);

    // The names of all values (the default value as an empty name), or of
    // all subkeys, in the registry's enumeration order, one wide-string item
    // each, in a new collection whose reference passes to *out. A failure
    // leaves *out as it was and the Win32 code in GetLastError
    // (ERROR_OUTOFMEMORY when the list could not be made or a name not
    // added, ERROR_INVALID_PARAMETER for a null out).
    BOOL GetValueNames(IIndexValueCollection** out);
    BOOL GetSubKeyNames(IIndexValueCollection** out);

private:
    CRegistry(const CRegistry&) = delete;
    CRegistry& operator=(const CRegistry&) = delete;
    BOOL Store(LONG result);
    BOOL GetNames(bool subkeys, IIndexValueCollection** out);

    HKEY m_hKey;
    LONG m_lLastError;
};

} // namespace dvLib
