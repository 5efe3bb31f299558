// The interfaces of the test component DLL, shared by the DLL and the tests.
#pragma once
#include "dvObject.h"

struct IWidget : dvLib::IBase {
    virtual int Value() = 0;
};
struct IGadget : dvLib::IBase {
    virtual int Size() = 0;
};
// {3A0C1E52-7D4B-4F0E-9C61-2B8E5A7D9F10}
constexpr GUID IID_IWidget = {0x3A0C1E52, 0x7D4B, 0x4F0E, {0x9C, 0x61, 0x2B, 0x8E, 0x5A, 0x7D, 0x9F, 0x10}};
// {3A0C1E52-7D4B-4F0E-9C61-2B8E5A7D9F11}: a second name of IWidget
constexpr GUID IID_IWidgetAlias = {0x3A0C1E52, 0x7D4B, 0x4F0E, {0x9C, 0x61, 0x2B, 0x8E, 0x5A, 0x7D, 0x9F, 0x11}};
// {3A0C1E52-7D4B-4F0E-9C61-2B8E5A7D9F12}
constexpr GUID IID_IGadget = {0x3A0C1E52, 0x7D4B, 0x4F0E, {0x9C, 0x61, 0x2B, 0x8E, 0x5A, 0x7D, 0x9F, 0x12}};

// The component's exports, looked up by name.
typedef ULONG (*PFN_GET_OBJECT_COUNT)();
typedef IWidget* (*PFN_CREATE_WIDGET)(dvLib::IModuleLifetimeMgr* manager);
typedef LONG (*PFN_COUNTER)();
