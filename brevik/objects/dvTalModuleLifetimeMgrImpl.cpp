// The module lifetime manager over the process-wide DLL lifetime manager,
// and the client that only sweeps it.
#include "dvModuleLifetimeMgr.h"
#include "dvObjectInternal.h"
#include "dvTalShared.h"
#include "dvTraceProvider.h"

// Creates objects out of DLLs and passes on news of their creation and release, all through the
// m_dllLifetimeMgr member. The overloads without flags call those with flags, which go through the
// tal helpers; these hand the manager itself along with the request, so that created objects can
// report back to it. ObjectCreated and ObjectReleased take such reports to the same member. A
// second, smaller class offers the sweep of unused DLLs. A static object registers the manager's
// Create function while the module's statics are initialised.
DV_SOURCE_UNIT("dvTalModuleLifetimeMgrImpl");
DV_TRACE_UNIT(0x6af365ea, 0x57c7, 0x4d43, 0x9a, 0x30, 0x0c, 0xf5, 0x1b, 0xcc, 0x7b, 0xe9);

namespace dvLib {

namespace {
// The library's own manager (export 129) is one of these.
struct CLibraryManagerCreator {
    // Passes the address of Create without calling it. Static initialisers in other source files
    // cannot count on this registration, as the order between files is not fixed.
    CLibraryManagerCreator() { detail::SetModuleLifetimeMgrCreator(&CModuleLifetimeMgrImpl::Create); }
} g_libraryManagerCreator;
} // namespace

IModuleLifetimeClient::IModuleLifetimeClient() {}

// --------------------------------------------------- CModuleLifetimeMgrImpl

DV_IMPLEMENT_ALLOCATORS(CModuleLifetimeMgrImpl)

CModuleLifetimeMgrImpl::CModuleLifetimeMgrImpl() {}
CModuleLifetimeMgrImpl::~CModuleLifetimeMgrImpl() {}

IModuleLifetimeMgr* CModuleLifetimeMgrImpl::Create() {
    CExceptionInfo info;
    try {
        CModuleLifetimeMgrImpl* created = new CModuleLifetimeMgrImpl();
        // This reference belongs to the caller, who gives it up with Release.
        created->AddRef();
        return created;
    }
    DV_CATCH_ALLOC_ATL_AT(info, 56)
    return nullptr;
}

HRESULT CModuleLifetimeMgrImpl::QueryInterface(const GUID& iid, void** out) {
    return QueryInterfaceFromTable(this, GetInterfaceTable(), iid, out);
}

HRESULT CModuleLifetimeMgrImpl::CreateInstanceFromModule(HMODULE module, const GUID& clsid, const GUID& iid,
                                                         ULONG flags, void** out) {
    // Only the two lowest bits of flags count: 1 turns on the first option, 2 the second, 3 both,
    // and 4 neither.
    return tal::CreateFromModule(m_dllLifetimeMgr, this, module, clsid, iid, flags, out);
}

HRESULT CModuleLifetimeMgrImpl::CreateInstanceFromModule(HMODULE module, const GUID& clsid, const GUID& iid,
                                                         void** out) {
    return CreateInstanceFromModule(module, clsid, iid, 0, out);
}

HRESULT CModuleLifetimeMgrImpl::CreateInstance(const wchar_t* path, const GUID& clsid, const GUID& iid, ULONG flags,
                                               void** out) {
    return tal::CreateFromPath(m_dllLifetimeMgr, this, path, clsid, iid, flags, out);
}

HRESULT CModuleLifetimeMgrImpl::CreateInstance(const char* path, const GUID& clsid, const GUID& iid, ULONG flags,
                                               void** out) {
    // The widened path lives only until this call returns. A conversion failure that is caught
    // gives DV_E_OUTOFMEMORY, with *out already null.
    return tal::CreateFromAnsiPath(s_dvSourceFile, 97, m_dllLifetimeMgr, this, path, clsid, iid, flags, out);
}

HRESULT CModuleLifetimeMgrImpl::CreateInstance(const wchar_t* path, const GUID& clsid, const GUID& iid, void** out) {
    return CreateInstance(path, clsid, iid, 0, out);
}

HRESULT CModuleLifetimeMgrImpl::CreateInstance(const char* path, const GUID& clsid, const GUID& iid, void** out) {
    return CreateInstance(path, clsid, iid, 0, out);
}

HRESULT CModuleLifetimeMgrImpl::ObjectReleased(HMODULE module) { return m_dllLifetimeMgr.ObjectReleased(module); }
HRESULT CModuleLifetimeMgrImpl::ObjectCreated(HMODULE module) { return m_dllLifetimeMgr.ObjectCreated(module); }

// ---------------------------------------------------- CModuleLifetimeClient

DV_IMPLEMENT_ALLOCATORS(CModuleLifetimeClient)

CModuleLifetimeClient::CModuleLifetimeClient() {}
CModuleLifetimeClient::~CModuleLifetimeClient() {}

HRESULT CModuleLifetimeClient::QueryInterface(const GUID& iid, void** out) {
    return QueryInterfaceFromTable(this, GetInterfaceTable(), iid, out);
}

HRESULT CModuleLifetimeClient::FreeUnusedDlls(HMODULE spare) { return m_dllLifetimeMgr.FreeUnusedDlls(spare); }

} // namespace dvLib
