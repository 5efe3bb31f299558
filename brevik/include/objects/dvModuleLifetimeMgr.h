// Module lifetime managers: the objects through which a module creates
// objects from component DLLs and through which objects report their birth
// and death per module.
//
// CModuleLifetimeMgrImpl works on the process-wide DLL lifetime manager (the
// library's own manager is one of these); CModuleLifetimeMgrLocalImpl keeps
// the DLLs it loads in a DLL lifetime manager of its own; CModuleLifetimeClient
// only offers the process-wide sweep.
#pragma once
#include "dvDllLifetimeMgr.h"

namespace dvLib {

// {DEF6A12B-9C3D-4221-9567-97EA16A10C7F}
constexpr GUID IID_IModuleLifetimeClient = {0xDEF6A12B, 0x9C3D, 0x4221, {0x95, 0x67, 0x97, 0xEA, 0x16, 0xA1, 0x0C, 0x7F}};

struct IModuleLifetimeClient : IBase {
    IModuleLifetimeClient();
    // DV_S_OK when a DLL was freed, DV_S_FALSE when none was or the sweep
    // was skipped.
    virtual HRESULT FreeUnusedDlls(HMODULE spare) = 0;
};

// The flags of the creating operations: bit 0 and bit 1 reach the DLL
// lifetime manager as its two options; other bits are ignored.
class CModuleLifetimeMgrImpl : public CObjectImpl<CModuleLifetimeMgrImpl, IModuleLifetimeMgr> {
    DV_DECLARE_ALLOCATORS();

public:
    CModuleLifetimeMgrImpl();
    virtual ~CModuleLifetimeMgrImpl();
    // A new manager holding one reference, or null.
    static IModuleLifetimeMgr* Create();

    HRESULT QueryInterface(const GUID& iid, void** out) override;
    HRESULT CreateInstanceFromModule(HMODULE module, const GUID& clsid, const GUID& iid, ULONG flags,
                                     void** out) override;
    HRESULT CreateInstanceFromModule(HMODULE module, const GUID& clsid, const GUID& iid, void** out) override;
    HRESULT CreateInstance(const wchar_t* path, const GUID& clsid, const GUID& iid, ULONG flags, void** out) override;
    HRESULT CreateInstance(const char* path, const GUID& clsid, const GUID& iid, ULONG flags, void** out) override;
    HRESULT CreateInstance(const wchar_t* path, const GUID& clsid, const GUID& iid, void** out) override;
    HRESULT CreateInstance(const char* path, const GUID& clsid, const GUID& iid, void** out) override;
    HRESULT ObjectReleased(HMODULE module) override;
    HRESULT ObjectCreated(HMODULE module) override;

    DV_BEGIN_INTERFACE_TABLE(CModuleLifetimeMgrImpl)
    DV_INTERFACE_ENTRY(IID_IModuleLifetimeMgr, IModuleLifetimeMgr)
    DV_END_INTERFACE_TABLE()

private:
    CDllLifetimeMgr m_dllLifetimeMgr;
};

class CModuleLifetimeMgrLocalImpl
    : public CObjectImpl<CModuleLifetimeMgrLocalImpl, IModuleLifetimeMgr, IModuleLifetimeClient> {
    DV_DECLARE_ALLOCATORS();

public:
    CModuleLifetimeMgrLocalImpl();
    // Sweeps its DLLs once and forgets the rest without freeing them.
    virtual ~CModuleLifetimeMgrLocalImpl();
    static IModuleLifetimeMgr* Create();

    HRESULT QueryInterface(const GUID& iid, void** out) override;
    void SetModuleLifetimeMgr(IModuleLifetimeMgr* manager) override;
    HRESULT CreateInstanceFromModule(HMODULE module, const GUID& clsid, const GUID& iid, ULONG flags,
                                     void** out) override;
    HRESULT CreateInstanceFromModule(HMODULE module, const GUID& clsid, const GUID& iid, void** out) override;
    HRESULT CreateInstance(const wchar_t* path, const GUID& clsid, const GUID& iid, ULONG flags, void** out) override;
    HRESULT CreateInstance(const char* path, const GUID& clsid, const GUID& iid, ULONG flags, void** out) override;
    HRESULT CreateInstance(const wchar_t* path, const GUID& clsid, const GUID& iid, void** out) override;
    HRESULT CreateInstance(const char* path, const GUID& clsid, const GUID& iid, void** out) override;
    HRESULT ObjectReleased(HMODULE module) override;
    HRESULT ObjectCreated(HMODULE module) override;
    HRESULT FreeUnusedDlls(HMODULE spare) override;

    DV_BEGIN_INTERFACE_TABLE(CModuleLifetimeMgrLocalImpl)
    DV_INTERFACE_ENTRY(IID_IModuleLifetimeMgr, IModuleLifetimeMgr)
    DV_INTERFACE_ENTRY(IID_IModuleLifetimeClient, IModuleLifetimeClient)
    DV_END_INTERFACE_TABLE()

private:
    CDllLifetimeMgrLocal m_dllLifetimeMgr;
};

class CModuleLifetimeClient : public CObjectImpl<CModuleLifetimeClient, IModuleLifetimeClient> {
    DV_DECLARE_ALLOCATORS();

public:
    CModuleLifetimeClient();
    virtual ~CModuleLifetimeClient();

    HRESULT QueryInterface(const GUID& iid, void** out) override;
    // The process-wide sweep.
    HRESULT FreeUnusedDlls(HMODULE spare) override;

    DV_BEGIN_INTERFACE_TABLE(CModuleLifetimeClient)
    DV_INTERFACE_ENTRY(IID_IModuleLifetimeClient, IModuleLifetimeClient)
    DV_END_INTERFACE_TABLE()

private:
    CDllLifetimeMgr m_dllLifetimeMgr;
};

} // namespace dvLib
