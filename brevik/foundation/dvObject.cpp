// The library's side of the object model: its live-object count, its module
// lifetime manager, and the AddRef and Release that its own single-interface
// classes share.
#include "dvObjectInternal.h"
#include "dvLockGuard.h"
#include "dvSync.h"
#include "dvTraceProvider.h"
#include <atomic>

// {f342ad2a-c898-4d33-b6a3-2a361934c210}
DV_TRACE_UNIT(0xf342ad2a, 0xc898, 0x4d33, 0xb6, 0xa3, 0x2a, 0x36, 0x19, 0x34, 0xc2, 0x10);

namespace dvLib {

namespace {

enum : USHORT { MsgNoModuleLifetimeMgr = 10 };

// The fixed layout every class of the object layer follows, checked on a
// class with two interfaces.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
struct IProbeFirst : IBase {};
struct IProbeSecond : IBase {};
class CLayoutProbe : public CObjectImpl<CLayoutProbe, IProbeFirst, IProbeSecond> {
public:
    static void Check() {
        static_assert(offsetof(CLayoutProbe, m_nRefCount) == 8, "the count follows the root's table");
        static_assert(offsetof(CLayoutProbe, m_pModuleLifetimeMgr) == 32, "the manager follows the interfaces");
        static_assert(sizeof(CObjectRoot) == 16, "the root is a table pointer and the count");
    }
};
#pragma GCC diagnostic pop

detail::PFN_CREATE_MODULE_LIFETIME_MGR g_createManager;
CCriticalSection g_managerLock;
std::atomic<IModuleLifetimeMgr*> g_manager{nullptr};

// Gives the manager back when the library unloads.
struct ManagerOwner {
    ~ManagerOwner() { detail::ReleaseLibraryModuleLifetimeMgr(); }
} g_managerOwner;

} // namespace

DV_IMPLEMENT_ALLOCATORS(CObjectRoot)

namespace detail {

void SetModuleLifetimeMgrCreator(PFN_CREATE_MODULE_LIFETIME_MGR create) { g_createManager = create; }

void ReleaseLibraryModuleLifetimeMgr() {
    if (IModuleLifetimeMgr* manager = g_manager.exchange(nullptr)) manager->Release();
}

} // namespace detail

LONG WINAPI GetLibraryObjectCount() { return ModuleObjectCount(); }

IModuleLifetimeMgr* WINAPI GetLibraryModuleLifetimeMgr() {
    if (IModuleLifetimeMgr* manager = g_manager.load(std::memory_order_acquire)) return manager;
    CLockGuard lock(g_managerLock);
    IModuleLifetimeMgr* manager = g_manager.load(std::memory_order_acquire);
    if (!manager) {
        manager = g_createManager ? g_createManager() : nullptr;
        if (!manager) {
            DV_TRACE_ERROR(MsgNoModuleLifetimeMgr);
            return nullptr;
        }
        // The slot was null under the lock and nothing but null is stored
        // elsewhere: there is no earlier manager to give back.
        g_manager.store(manager, std::memory_order_release);
    }
    return manager;
}

// The interface pointer of a single-interface object lies 16 bytes into it:
// the count just before, the manager pointer just after.
LONGLONG WINAPI AddRefFirstInterface(IBase* firstInterface) {
    return ::InterlockedIncrement64(reinterpret_cast<volatile LONGLONG*>(reinterpret_cast<char*>(firstInterface) - 8));
}

namespace {
// Reaches the root's shared release steps from outside a class.
struct CRootAccess : CObjectRoot {
    static LONGLONG Release(CObjectRoot* root, volatile LONGLONG* count, IModuleLifetimeMgr* const* manager) {
        return ReleaseObject(root, count, manager);
    }
};
} // namespace

LONGLONG WINAPI ReleaseSingleInterface(IBase* firstInterface) {
    char* p = reinterpret_cast<char*>(firstInterface);
    return CRootAccess::Release(reinterpret_cast<CObjectRoot*>(p - 16), reinterpret_cast<volatile LONGLONG*>(p - 8),
                                reinterpret_cast<IModuleLifetimeMgr* const*>(p + 8));
}

} // namespace dvLib
