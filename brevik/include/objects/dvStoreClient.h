// One open key of the outside store module "TalStore.dll", which lives in the
// system folder and offers a registry-like set of functions by ordinal only.
//
// The module is loaded on first Open (or Load) and bound as a whole: a module
// that lacks any of the nine functions is refused and freed at once. It stays
// loaded until the object is destroyed, which closes the key first. Key
// handles, parents, access values and value types are the module's own and
// are passed through unchanged. Every call's result code (0 for success) is
// kept for GetLastError, except QueryValueEx's and an unbound Call4/Call5.
#pragma once
#include "dvBase.h"

namespace dvLib {

typedef ULONGLONG STOREKEY;

class CStoreClient {
    DV_DECLARE_ALLOCATORS();

public:
    CStoreClient();
    virtual ~CStoreClient();

    STOREKEY GetHandle() const;
    // Without a key nothing is done: true, and the last error stays.
    BOOL Close();
    // The module's operations four and five on the key; unbound, they answer
    // false and leave the last error alone.
    BOOL Call4(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c);
    BOOL Call5(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c);
    LONG GetLastError() const;

    // The value operations need a loaded module: before that they answer
    // false with last error 559, or the code 1 for the three that return
    // codes. They never load it themselves.
    BOOL QueryValue(const char* name, void* data, DWORD* size);
    // Writes text with its terminator; a null text fails with 87.
    BOOL SetStringValue(const char* name, const char* text, DWORD type);
    // A null value fails with 87.
    BOOL QueryDWORDValue(const char* name, DWORD* value);
    BOOL SetDWORDValue(const char* name, DWORD value);
    // Return the module's code, which is also kept.
    LONG EnumValue(DWORD index, char* name, DWORD* nameChars, DWORD* reserved, DWORD* type, BYTE* data,
                   DWORD* dataSize);
    LONG EnumKey(DWORD index, char* name, DWORD* nameChars, DWORD* reserved, char* className, DWORD* classChars,
                 FILETIME* lastWrite);
    // Returns the module's code without keeping it.
    LONG QueryValueEx(const char* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);

    // Loads and binds the module; a second call answers true with 1627 and
    // changes nothing. A module lacking a function is refused with 559.
    BOOL Load();
    // Opens parent\subkey, or creates it when create is set and the open
    // fails; the key held before is closed first.
    BOOL Open(STOREKEY parent, const char* subkey, DWORD access, BOOL create);

private:
    CStoreClient(const CStoreClient&) = delete;
    CStoreClient& operator=(const CStoreClient&) = delete;
    BOOL Store(LONG result);
    void Unbind();

    // White-box tests read the bound pointers.
    friend struct CStoreClientProbe;

    typedef LONG(WINAPI* PFN_CLOSE)(STOREKEY key);
    typedef LONG(WINAPI* PFN_CREATE)(STOREKEY parent, const char* subkey, DWORD reserved, char* className,
                                     DWORD options, DWORD access, SECURITY_ATTRIBUTES* security, STOREKEY* key,
                                     DWORD* disposition);
    typedef LONG(WINAPI* PFN_CALL)(STOREKEY key, ULONG_PTR a, ULONG_PTR b, ULONG_PTR c);
    typedef LONG(WINAPI* PFN_ENUM_KEY)(STOREKEY key, DWORD index, char* name, DWORD* nameChars, DWORD* reserved,
                                       char* className, DWORD* classChars, FILETIME* lastWrite);
    typedef LONG(WINAPI* PFN_ENUM_VALUE)(STOREKEY key, DWORD index, char* name, DWORD* nameChars, DWORD* reserved,
                                         DWORD* type, BYTE* data, DWORD* dataSize);
    typedef LONG(WINAPI* PFN_OPEN)(STOREKEY parent, const char* subkey, DWORD options, DWORD access, STOREKEY* key);
    typedef LONG(WINAPI* PFN_QUERY)(STOREKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data,
                                    DWORD* size);
    typedef LONG(WINAPI* PFN_SET)(STOREKEY key, const char* name, DWORD reserved, DWORD type, const BYTE* data,
                                  DWORD size);

    STOREKEY m_hKey;
    LONG m_lLastError;
    HMODULE m_hModule;
    PFN_CLOSE m_pfnClose;           // ordinal 1
    PFN_CREATE m_pfnCreate;         // 3
    PFN_CALL m_pfnCall4;            // 4
    PFN_CALL m_pfnCall5;            // 5
    PFN_ENUM_KEY m_pfnEnumKey;      // 7
    PFN_ENUM_VALUE m_pfnEnumValue;  // 8
    PFN_OPEN m_pfnOpen;             // 11
    PFN_QUERY m_pfnQuery;           // 14
    PFN_SET m_pfnSet;               // 18
};

} // namespace dvLib
