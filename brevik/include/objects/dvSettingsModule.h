// What the library relies on in the settings module "dvSet.dll", the
// component DLL in the "%DVROOTX64%" folder that serves the components'
// shared settings store. The module is not part of the library: its objects
// are created by class id through a module lifetime manager, as any
// component's are, and only the class ids, interfaces and slots below are
// used.
//
// Every interface derives from IBase, whose three operations take slots 0 to
// 2; the slot numbers below count from there. Every operation answers a
// 32-bit code that is negative on failure. Slots the library does not call
// are declared only to keep the table's shape; nothing may be assumed about
// them.
//
// Counts: wide text in characters, ANSI text and binary values in bytes;
// strings count their terminator. A read whose buffer is null or too small
// answers DV_E_SETTINGS_MOREDATA and puts the size needed into the count.
#pragma once
#include "dvObject.h"

namespace dvLib {

constexpr HRESULT DV_E_SETTINGS_MOREDATA = (HRESULT)0x80000200;

// The settings manager, asked for ISettingsManager.
// {4F3E0BE1-5FE1-4C22-859B-A6FB7586B828}
constexpr GUID CLSID_SettingsManager = {0x4F3E0BE1, 0x5FE1, 0x4C22, {0x85, 0x9B, 0xA6, 0xFB, 0x75, 0x86, 0xB8, 0x28}};
// The second class, also asked for ISettingsManager.
// {A91C8C44-02B9-4B02-97B6-6196893C6F2B}
constexpr GUID CLSID_SettingsSecondClass = {0xA91C8C44, 0x02B9, 0x4B02, {0x97, 0xB6, 0x61, 0x96, 0x89, 0x3C, 0x6F, 0x2B}};
// The third class, asked for IID_SettingsThirdClass.
// {35B3930B-1DB9-460B-8B63-37369261267C}
constexpr GUID CLSID_SettingsThirdClass = {0x35B3930B, 0x1DB9, 0x460B, {0x8B, 0x63, 0x37, 0x36, 0x92, 0x61, 0x26, 0x7C}};

// {B0A55002-DA4A-473B-AEBB-09795F618EDF}
constexpr GUID IID_ISettingsManager = {0xB0A55002, 0xDA4A, 0x473B, {0xAE, 0xBB, 0x09, 0x79, 0x5F, 0x61, 0x8E, 0xDF}};
// {CFFED582-DAF9-4CD3-A4A0-4B3A6B1A3032}
constexpr GUID IID_SettingsThirdClass = {0xCFFED582, 0xDAF9, 0x4CD3, {0xA4, 0xA0, 0x4B, 0x3A, 0x6B, 0x1A, 0x30, 0x32}};

// A settings key: named values of three kinds (DWORD, string, binary). The
// keys that ISettingsManager::OpenKey hands out, and the object that typed
// persistence reads from and writes to. The library never asks an object
// for this interface by IID.
struct ISettings : IBase {
    virtual HRESULT ReadDWORD(const wchar_t* name, DWORD* value) = 0;                    // slot 3
    virtual HRESULT Slot4() = 0;
    virtual HRESULT WriteDWORD(const wchar_t* name, DWORD value) = 0;                    // slot 5
    virtual HRESULT Slot6() = 0;
    // buffer may be null; count: in the capacity, out the characters needed
    // or copied, terminator included.
    virtual HRESULT ReadString(const wchar_t* name, wchar_t* buffer, DWORD* count) = 0;  // slot 7
    // The name and the text in the ANSI code page; count in bytes.
    virtual HRESULT ReadStringA(const char* name, char* buffer, DWORD* count) = 0;       // slot 8
    virtual HRESULT WriteString(const wchar_t* name, const wchar_t* text) = 0;           // slot 9
    virtual HRESULT WriteStringA(const char* name, const char* text) = 0;                // slot 10
    virtual HRESULT ReadBinary(const wchar_t* name, void* buffer, DWORD* count) = 0;     // slot 11
    virtual HRESULT Slot12() = 0;
    virtual HRESULT WriteBinary(const wchar_t* name, const void* data, DWORD count) = 0; // slot 13
};

// The names of a key's subkeys.
struct ISettingsList : IBase {
    virtual HRESULT GetCount(DWORD* count) = 0;                                          // slot 3
    // count: in the buffer's capacity in characters, out the characters
    // needed or copied, terminator included.
    virtual HRESULT GetName(DWORD index, wchar_t* buffer, DWORD* count) = 0;             // slot 4
};

struct ISettingsManager : IBase {
    virtual HRESULT Slot3() = 0;
    virtual HRESULT Slot4() = 0;
    // name: keys separated by backslashes. out: a new key, one reference.
    virtual HRESULT OpenKey(const wchar_t* name, ISettings** key) = 0;                   // slot 5
    virtual HRESULT Slot6() = 0;
    virtual HRESULT Slot7() = 0;
    // The subkeys of the key named. out: a new list, one reference.
    virtual HRESULT OpenSubkeyList(const wchar_t* name, ISettingsList** list) = 0;       // slot 8
};

} // namespace dvLib
