// The demo's component: "DemoTracker.dll", a component DLL as a product
// would ship one, with a tracking factory (its objects report their birth
// and death to the manager that creates them) and "GetObjectCount". Its one
// class keeps a running count.
#pragma once
#include "dvDllLifetimeMgr.h"

// {3B9E4C21-7A5D-4E80-9F16-2C4D8A0B6E17}
constexpr GUID CLSID_DemoTracker = {0x3B9E4C21, 0x7A5D, 0x4E80, {0x9F, 0x16, 0x2C, 0x4D, 0x8A, 0x0B, 0x6E, 0x17}};
// {3B9E4C22-7A5D-4E80-9F16-2C4D8A0B6E17}
constexpr GUID IID_IDemoTracker = {0x3B9E4C22, 0x7A5D, 0x4E80, {0x9F, 0x16, 0x2C, 0x4D, 0x8A, 0x0B, 0x6E, 0x17}};

struct IDemoTracker : dvLib::IBase {
    // The count after adding one.
    virtual LONG Track() = 0;
    // The DLL that made the object.
    virtual HMODULE Module() = 0;
};
