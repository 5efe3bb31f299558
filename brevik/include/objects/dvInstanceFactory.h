// The instance factory: creates objects by class identifier from what
// callers registered for it (a creator function, a component DLL's
// "GetFactory", or a DLL reached through a module lifetime manager). A class
// that nobody registered is looked up in the object repository
// (dvObjectRepository.h) and registered on the fly, as a DLL reached
// through the library's own manager.
#pragma once
#include "dvModuleLifetimeMgr.h"
#include <map>

namespace dvLib {

// {88E4C84C-092E-4A86-B8CA-4C3611B9A31E} and {89A94F96-90E0-4B03-8DF2-1248E42CEE96}:
// two names of one interface.
constexpr GUID IID_IInstanceFactory = {0x88E4C84C, 0x092E, 0x4A86, {0xB8, 0xCA, 0x4C, 0x36, 0x11, 0xB9, 0xA3, 0x1E}};
constexpr GUID IID_IInstanceFactory2 = {0x89A94F96, 0x90E0, 0x4B03, {0x8D, 0xF2, 0x12, 0x48, 0xE4, 0x2C, 0xEE, 0x96}};

// Makes a new object holding one reference, or null.
typedef IBase* (*PFN_CREATE_OBJECT)();

struct IInstanceFactory : IBase {
    virtual HRESULT RegisterManagedModule(const GUID& clsid, const wchar_t* path, IModuleLifetimeMgr* manager,
                                          ULONG flags) = 0;
    virtual HRESULT RegisterFactoryModule(const GUID& clsid, HMODULE module) = 0;
    virtual HRESULT RegisterFactoryModule(const GUID& clsid, const wchar_t* path) = 0;
    virtual HRESULT RegisterCreator(const GUID& clsid, HMODULE module, const char* exportName) = 0;
    virtual HRESULT RegisterCreator(const GUID& clsid, const wchar_t* path, const char* exportName) = 0;
    virtual HRESULT RegisterCreator(const GUID& clsid, PFN_CREATE_OBJECT creator) = 0;
    virtual HRESULT Unregister(const GUID& clsid) = 0;
    virtual HRESULT CreateInstance(const GUID& clsid, const GUID& iid, void** out) = 0;
    virtual bool IsRegistered(const GUID& clsid) = 0;
    virtual HRESULT RegisterFromRepository(const GUID& clsid, IModuleLifetimeMgr* manager, ULONG flags) = 0;
    virtual bool IsRegisteredHere(const GUID& clsid) = 0;
    virtual IModuleLifetimeMgr* GetModuleLifetimeMgr() = 0;
    virtual void SetModuleLifetimeMgr(IModuleLifetimeMgr* manager) = 0;
    virtual HRESULT AttachToModule(IModuleLifetimeMgr* manager) = 0;
};

// The order of the factory's map: the 16 bytes compared as bytes.
struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const;
};

struct IFactoryEntry;

class CInstanceFactoryImpl : public IInstanceFactory, public CObjectRoot {
    DV_DECLARE_ALLOCATORS();

public:
    CInstanceFactoryImpl();
    virtual ~CInstanceFactoryImpl();

    HRESULT QueryInterface(const GUID& iid, void** out) override;
    LONGLONG AddRef() override;
    LONGLONG Release() override;

    HRESULT RegisterManagedModule(const GUID& clsid, const wchar_t* path, IModuleLifetimeMgr* manager,
                                  ULONG flags) override;
    HRESULT RegisterFactoryModule(const GUID& clsid, HMODULE module) override;
    HRESULT RegisterFactoryModule(const GUID& clsid, const wchar_t* path) override;
    HRESULT RegisterCreator(const GUID& clsid, HMODULE module, const char* exportName) override;
    HRESULT RegisterCreator(const GUID& clsid, const wchar_t* path, const char* exportName) override;
    HRESULT RegisterCreator(const GUID& clsid, PFN_CREATE_OBJECT creator) override;
    HRESULT Unregister(const GUID& clsid) override;
    HRESULT CreateInstance(const GUID& clsid, const GUID& iid, void** out) override;
    bool IsRegistered(const GUID& clsid) override;
    HRESULT RegisterFromRepository(const GUID& clsid, IModuleLifetimeMgr* manager, ULONG flags) override;
    bool IsRegisteredHere(const GUID& clsid) override;
    IModuleLifetimeMgr* GetModuleLifetimeMgr() override;
    void SetModuleLifetimeMgr(IModuleLifetimeMgr* manager) override;
    HRESULT AttachToModule(IModuleLifetimeMgr* manager) override;

    // How a registration of one kind is checked, made and compared; one per
    // registering operation.
    class CRegistration;

    DV_BEGIN_INTERFACE_TABLE(CInstanceFactoryImpl)
    DV_INTERFACE_ENTRY(IID_IInstanceFactory, IInstanceFactory)
    DV_INTERFACE_ENTRY(IID_IInstanceFactory2, IInstanceFactory)
    DV_END_INTERFACE_TABLE()

private:
    CInstanceFactoryImpl(const CInstanceFactoryImpl&) = delete;
    CInstanceFactoryImpl& operator=(const CInstanceFactoryImpl&) = delete;

    // With onlyIfAbsent a class identifier already in the map is left as it
    // is and the call succeeds without counting a registration.
    HRESULT Register(const GUID& clsid, CRegistration& registration, bool onlyIfAbsent = false);
    HRESULT RegisterFromRepository(const GUID& clsid, IModuleLifetimeMgr* manager, ULONG flags, bool onlyIfAbsent);

    struct CMapItem {
        IFactoryEntry* pEntry;
        LONGLONG nRegistrations;
    };

    IModuleLifetimeMgr* m_pModuleLifetimeMgr;
    std::map<GUID, CMapItem, GuidLess> m_entries;
    CReaderWriterLock m_lock;
};

// The process-wide instance factory, on which the library registers its own
// classes (the two value collections, the string and memory objects and the
// four digests) when it is first built. For all but the digests the class
// identifier is the IID of the object's main interface.
class CInstanceFactory {
public:
    // The process-wide factory, without a reference for the caller; null
    // when it could not be built (a later call tries again). It lives until
    // the library unloads, whatever releases callers make beyond their own
    // AddRefs (those are refused); when the whole process ends it is
    // abandoned instead, since the component DLLs it may hold are gone by
    // then.
    static IInstanceFactory* GetInstance();
    // A new factory with one reference and the library's eight classes
    // registered; null when memory runs out.
    static IInstanceFactory* CreateInstanceFactory();

    // The creators registered for the library's classes: a new object with
    // one reference as its first interface, or null.
    static IBase* CreateIndexValueCollection();
    static IBase* CreateKeyValueCollection();
    static IBase* CreateString();
    static IBase* CreateMemory();

private:
    CInstanceFactory() = delete;
};

} // namespace dvLib
