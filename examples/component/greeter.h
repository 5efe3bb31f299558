// The example component's one class and its interface, shared by the
// component DLL that implements it and the hosts that create it.
#pragma once
#include "dvDllLifetimeMgr.h"

// {6F1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C01}: the class identifier hosts create.
constexpr GUID CLSID_Greeter = {0x6F1B2C3D, 0x4E5F, 0x4A6B, {0x8C, 0x7D, 0x9E, 0x0F, 0x1A, 0x2B, 0x3C, 0x01}};
// {6F1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C02}
constexpr GUID IID_IGreeter = {0x6F1B2C3D, 0x4E5F, 0x4A6B, {0x8C, 0x7D, 0x9E, 0x0F, 0x1A, 0x2B, 0x3C, 0x02}};

// Every interface starts with IBase's three slots; its own follow.
struct IGreeter : dvLib::IBase {
    // Writes "Hello, <name>!" into text (chars characters with the NUL).
    virtual HRESULT Greet(const wchar_t* name, wchar_t* text, size_t chars) = 0;
    // How many greetings this object has made.
    virtual LONG Count() = 0;
};
