// The library's process-wide instance factory and the creators of the
// library's own classes registered on it.
#include "dvInstanceFactory.h"
#include "dvLockGuard.h"
#include "dvDigest.h"
#include "dvIndexValueCollection.h"
#include "dvKeyValueCollection.h"
#include "dvMemoryImpl.h"
#include "dvStringImpl.h"
#include "dvTalShared.h"
#include "dvTraceProvider.h"
#include <new>

DV_SOURCE_UNIT("dvInstanceFactory");
// {f38f0894-c5ce-4e3f-836c-6f127fb6e094}
DV_TRACE_UNIT(0xf38f0894, 0xc5ce, 0x4e3f, 0x83, 0x6c, 0x6f, 0x12, 0x7f, 0xb6, 0xe0, 0x94);

namespace dvLib {

namespace {

// One message per class, so that a trace tells which registration failed.
enum : USHORT {
    MsgIndexCollectionFailed = 1,
    MsgKeyCollectionFailed,
    MsgStringFailed,
    MsgMemoryFailed,
    MsgDigest16Failed,
    MsgDigest20Failed,
    MsgDigest32Failed,
    MsgDigest64Failed,
    MsgReleaseRefused,
};

IBase* CreateDigest16() { return CreateDigest(DigestType16); }
IBase* CreateDigest20() { return CreateDigest(DigestType20); }
IBase* CreateDigest32() { return CreateDigest(DigestType32); }
IBase* CreateDigest64() { return CreateDigest(DigestType64); }

struct CLibraryClass {
    const GUID* pClassId;
    PFN_CREATE_OBJECT pfnCreate;
    USHORT nFailureMessage;
};

// The library's classes in the order they are registered.
const CLibraryClass g_libraryClasses[] = {
    {&CLSID_IndexValueCollectionImpl, &CInstanceFactory::CreateIndexValueCollection, MsgIndexCollectionFailed},
    {&CLSID_KeyValueCollectionImpl, &CInstanceFactory::CreateKeyValueCollection, MsgKeyCollectionFailed},
    {&CLSID_StringImpl, &CInstanceFactory::CreateString, MsgStringFailed},
    {&CLSID_MemoryImpl, &CInstanceFactory::CreateMemory, MsgMemoryFailed},
    {&CLSID_Digest16, &CreateDigest16, MsgDigest16Failed},
    {&CLSID_Digest20, &CreateDigest20, MsgDigest20Failed},
    {&CLSID_Digest32, &CreateDigest32, MsgDigest32Failed},
    {&CLSID_Digest64, &CreateDigest64, MsgDigest64Failed},
};

// The process-wide factory holds one reference of the library's, which
// every GetInstance hands out without a reference of its own. A host that
// releases what it got anyway (a habit from elsewhere) must not destroy the
// factory under the pointer later calls hand out: a release that would take
// the count below the library's reference is refused and traced. The
// library gives its reference back when it unloads.
class CProcessWideFactory : public CInstanceFactoryImpl {
public:
    LONGLONG Release() override {
        if (m_bLibraryLetGo) return CInstanceFactoryImpl::Release();
        LONGLONG count = m_nRefCount;
        while (count > 1) {
            const LONGLONG seen = ::InterlockedCompareExchange64(&m_nRefCount, count - 1, count);
            if (seen == count) return count - 1;
            count = seen;
        }
        DV_TRACE_WARNING(MsgReleaseRefused, count);
        return count;
    }
    // At unload: the library's own reference goes; references that hosts
    // still hold keep the factory until their releases.
    void ReleaseLibraryReference() {
        m_bLibraryLetGo = true;
        CInstanceFactoryImpl::Release();
    }

private:
    volatile bool m_bLibraryLetGo = false;
};

CCriticalSection g_factoryLock;
CProcessWideFactory* g_pFactory = nullptr;
bool g_bFactorySetUp = false;

// Releases the process-wide factory when the library unloads, which closes
// its entries: component factories are released and their DLLs freed while
// those DLLs are still loaded. When the whole process ends the loader has
// already detached the components (they were loaded after the library), so
// releasing into them would run torn-down code, and freeing them would do
// it under the loader lock: the factory is abandoned to the process then.
struct CFactoryOwner {
    ~CFactoryOwner() {
        if (tal::IsProcessEnding()) return;
        CProcessWideFactory* factory = g_pFactory;
        g_pFactory = nullptr;
        if (factory) factory->ReleaseLibraryReference();
    }
} g_factoryOwner;

// Registers the library's classes on a new factory; a failed registration
// is traced and the next one still tried.
void RegisterLibraryClasses(CInstanceFactoryImpl* factory) {
    for (const CLibraryClass& item : g_libraryClasses) {
        HRESULT hr = factory->RegisterCreator(*item.pClassId, item.pfnCreate);
        if (DvFailed(hr)) DV_TRACE_ERROR(item.nFailureMessage, *item.pClassId, (ULONG)hr);
    }
}

// A new factory of the library's classes with one reference, or null when
// memory runs out.
template <typename Factory> Factory* MakeFactory() {
    CExceptionInfo info;
    try {
        Factory* factory = new Factory;
        factory->AddRef();
        RegisterLibraryClasses(factory);
        return factory;
    }
    DV_CATCH_ONE_AT_(info, std::bad_alloc, 123)
    return nullptr;
}

} // namespace

IInstanceFactory* CInstanceFactory::GetInstance() {
    CLockGuard guard(g_factoryLock);
    if (!g_bFactorySetUp) {
        g_pFactory = nullptr;
        g_bFactorySetUp = true;
    }
    if (!g_pFactory) g_pFactory = MakeFactory<CProcessWideFactory>();
    return g_pFactory;
}

IInstanceFactory* CInstanceFactory::CreateInstanceFactory() { return MakeFactory<CInstanceFactoryImpl>(); }

IBase* CInstanceFactory::CreateIndexValueCollection() {
    return static_cast<IIndexValueCollection*>(CIndexValueCollectionImpl::Create());
}

IBase* CInstanceFactory::CreateKeyValueCollection() {
    return static_cast<IKeyValueCollection*>(CKeyValueCollectionImpl::Create());
}

IBase* CInstanceFactory::CreateString() { return static_cast<IString*>(CStringImpl::Create()); }

IBase* CInstanceFactory::CreateMemory() { return static_cast<IMemory*>(CMemoryImpl::Create()); }

} // namespace dvLib
