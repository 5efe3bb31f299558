// The module lifetime manager with a DLL lifetime manager of its own: the DLLs
// it loads are counted, swept and kept apart from everyone else's.
#include "dvModuleLifetimeMgr.h"
#include "dvTalShared.h"
#include "dvTraceProvider.h"

// Creates objects from a module handle or a path and keeps the loading, the counts and the sweep
// in this object's m_dllLifetimeMgr. Each creation passes this manager along as the one to report
// to, and ObjectCreated, ObjectReleased and FreeUnusedDlls act on that same member. A report must
// therefore reach the manager that made the object, since another instance keeps its own counts.
DV_SOURCE_UNIT("dvTalModuleLifetimeMgrLocalImpl");
DV_TRACE_UNIT(0x210cccb8, 0xa4e1, 0x4b01, 0x9b, 0x53, 0xea, 0x1d, 0x6b, 0x57, 0x5f, 0x89);

namespace dvLib {

DV_IMPLEMENT_ALLOCATORS(CModuleLifetimeMgrLocalImpl)

CModuleLifetimeMgrLocalImpl::CModuleLifetimeMgrLocalImpl() {}
CModuleLifetimeMgrLocalImpl::~CModuleLifetimeMgrLocalImpl() {}

// Gives null when a caught exception stops the allocation or construction, so callers must check
// the result. Otherwise the caller owns the one reference taken here.
IModuleLifetimeMgr* CModuleLifetimeMgrLocalImpl::Create() {
    CExceptionInfo info;
    try {
        CModuleLifetimeMgrLocalImpl* created = new CModuleLifetimeMgrLocalImpl();
        created->AddRef();
        return static_cast<IModuleLifetimeMgr*>(created);
    }
    DV_CATCH_ALLOC_ATL_AT(info, 56)
    return nullptr;
}

HRESULT CModuleLifetimeMgrLocalImpl::QueryInterface(const GUID& iid, void** out) {
    return QueryInterfaceFromTable(this, GetInterfaceTable(), iid, out);
}

HRESULT CModuleLifetimeMgrLocalImpl::CreateInstanceFromModule(HMODULE module, const GUID& clsid, const GUID& iid,
                                                         ULONG flags, void** out) {
    return tal::CreateFromModule(m_dllLifetimeMgr, this, module, clsid, iid, flags, out);
}

HRESULT CModuleLifetimeMgrLocalImpl::CreateInstanceFromModule(HMODULE module, const GUID& clsid, const GUID& iid,
                                                         void** out) {
    // Flags of 0 leave both of the DLL manager's options off.
    return CreateInstanceFromModule(module, clsid, iid, 0, out);
}

HRESULT CModuleLifetimeMgrLocalImpl::CreateInstance(const wchar_t* path, const GUID& clsid, const GUID& iid, ULONG flags,
                                               void** out) {
    return tal::CreateFromPath(m_dllLifetimeMgr, this, path, clsid, iid, flags, out);
}

HRESULT CModuleLifetimeMgrLocalImpl::CreateInstance(const char* path, const GUID& clsid, const GUID& iid, ULONG flags,
                                               void** out) {
    // The source file name and 97 only label the record of a caught exception; they play no part
    // in the creation.
    return tal::CreateFromAnsiPath(s_dvSourceFile, 97, m_dllLifetimeMgr, this, path, clsid, iid, flags, out);
}

HRESULT CModuleLifetimeMgrLocalImpl::CreateInstance(const wchar_t* path, const GUID& clsid, const GUID& iid, void** out) {
    return CreateInstance(path, clsid, iid, 0, out);
}

HRESULT CModuleLifetimeMgrLocalImpl::CreateInstance(const char* path, const GUID& clsid, const GUID& iid, void** out) {
    return CreateInstance(path, clsid, iid, 0, out);
}

HRESULT CModuleLifetimeMgrLocalImpl::ObjectReleased(HMODULE module) { return m_dllLifetimeMgr.ObjectReleased(module); }
HRESULT CModuleLifetimeMgrLocalImpl::ObjectCreated(HMODULE module) { return m_dllLifetimeMgr.ObjectCreated(module); }

HRESULT CModuleLifetimeMgrLocalImpl::FreeUnusedDlls(HMODULE spare) { return m_dllLifetimeMgr.FreeUnusedDlls(spare); }

// Goes straight to the base class and does not touch m_dllLifetimeMgr. The creating methods still
// pass this object on as the manager, whatever is set here.
void CModuleLifetimeMgrLocalImpl::SetModuleLifetimeMgr(IModuleLifetimeMgr* manager) {
    CObjectImpl::SetModuleLifetimeMgr(manager);
}

} // namespace dvLib
