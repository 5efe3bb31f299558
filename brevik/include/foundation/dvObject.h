// The object model: interfaces named by GUIDs, a 64-bit reference count, a
// live-object count per module, and a notice to the module lifetime manager
// when an object dies, so that idle component DLLs can be unloaded.
//
// Layout of every object: the root's table pointer, the reference count,
// one table pointer per interface in QueryInterface order, the manager
// pointer, then the class's own members.
//
// The root's constructor, destructor and release are inline on purpose: they
// are compiled into the module that builds the class, so a component DLL
// counts its own objects and reports its own base address, and the library
// counts only its own.
#pragma once
#include "dvBase.h"
#include <string.h>

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace dvLib {

// Result codes of the object layer; success while bit 31 is clear.
constexpr HRESULT DV_S_OK = 0x00010000;
constexpr HRESULT DV_S_FALSE = 0x00010001;  // success, nothing done
constexpr HRESULT DV_E_NOINTERFACE = (HRESULT)0x80010200;
constexpr HRESULT DV_E_OUTOFMEMORY = (HRESULT)0x80010201;
constexpr HRESULT DV_E_NOTIMPL = (HRESULT)0x80010202;
constexpr HRESULT DV_E_INVALIDARG = (HRESULT)0x80010203;
constexpr HRESULT DV_E_MODULENOTFOUND = (HRESULT)0x80010300;
constexpr HRESULT DV_E_NOENTRYPOINT = (HRESULT)0x80010302;
constexpr HRESULT DV_E_PATHTOOLONG = (HRESULT)0x80010303;
constexpr HRESULT DV_E_BUFFERTOOSMALL = (HRESULT)0x80010500;  // the size needed is returned
constexpr HRESULT DV_E_FAIL = (HRESULT)0x8001FFFF;

inline bool DvSucceeded(HRESULT hr) { return hr >= 0; }
inline bool DvFailed(HRESULT hr) { return hr < 0; }

// The base of every interface; its IID is the all-zero GUID.
struct IBase {
    virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
    virtual LONGLONG AddRef() = 0;
    virtual LONGLONG Release() = 0;
};
constexpr GUID IID_IBase = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// What objects report their birth and death to, per module.
struct IModuleLifetimeMgr : IBase {
    virtual HRESULT CreateInstanceFromModule(HMODULE module, const GUID& clsid, const GUID& iid, ULONG flags,
                                             void** out) = 0;
    virtual HRESULT CreateInstanceFromModule(HMODULE module, const GUID& clsid, const GUID& iid, void** out) = 0;
    virtual HRESULT CreateInstance(const wchar_t* path, const GUID& clsid, const GUID& iid, ULONG flags,
                                   void** out) = 0;
    virtual HRESULT CreateInstance(const char* path, const GUID& clsid, const GUID& iid, ULONG flags, void** out) = 0;
    virtual HRESULT CreateInstance(const wchar_t* path, const GUID& clsid, const GUID& iid, void** out) = 0;
    virtual HRESULT CreateInstance(const char* path, const GUID& clsid, const GUID& iid, void** out) = 0;
    virtual HRESULT ObjectReleased(HMODULE module) = 0;
    virtual HRESULT ObjectCreated(HMODULE module) = 0;
};
// {8F7C6659-5B5E-4905-AF2C-30633FD62B1A}
constexpr GUID IID_IModuleLifetimeMgr = {0x8F7C6659, 0x5B5E, 0x4905, {0xAF, 0x2C, 0x30, 0x63, 0x3F, 0xD6, 0x2B, 0x1A}};

// The live-object count of the module that compiles this (each DLL and
// program has its own copy of this function and its counter).
inline volatile LONG& ModuleObjectCount() {
    static volatile LONG s_count;
    return s_count;
}
// The base address of the module that compiles this.
inline HMODULE ThisModule() { return reinterpret_cast<HMODULE>(&__ImageBase); }

class CObjectRoot {
    DV_DECLARE_ALLOCATORS();

public:
    CObjectRoot() noexcept : m_nRefCount(0) { ::InterlockedIncrement(&ModuleObjectCount()); }
    virtual ~CObjectRoot() { ::InterlockedDecrement(&ModuleObjectCount()); }

    virtual HRESULT OnInitialize() { return DV_S_OK; }
    // Runs once, when the count reaches 0, before destruction.
    virtual void OnFinalRelease() {}
    // The manager this object reports to, without a reference.
    virtual IModuleLifetimeMgr* GetModuleLifetimeMgr() = 0;
    // Holds a reference on the new manager, gives back the old one.
    virtual void SetModuleLifetimeMgr(IModuleLifetimeMgr* manager) = 0;
    // Tells the manager that this module has one more object, then reports
    // to it.
    virtual HRESULT AttachToModule(IModuleLifetimeMgr* manager) {
        if (manager) {
            HRESULT hr = manager->ObjectCreated(ThisModule());
            if (DvFailed(hr)) return hr;
        }
        SetModuleLifetimeMgr(manager);
        return DV_S_OK;
    }

protected:
    // The steps of the last Release, shared by every interface of every
    // class: final release, destruction, then the manager's notice with this
    // module's base address. The manager is kept alive across destruction,
    // which gives back the object's own reference on it.
    static LONGLONG ReleaseObject(CObjectRoot* root, volatile LONGLONG* count, IModuleLifetimeMgr* const* manager) {
        const LONGLONG left = ::InterlockedDecrement64(count);
        if (left != 0) return left;
        root->OnFinalRelease();
        IModuleLifetimeMgr* held = *manager;
        if (held) held->AddRef();
        delete root;
        if (held) {
            held->ObjectReleased(ThisModule());
            held->Release();
        }
        return 0;
    }

    // Points a manager slot at next with a reference of its own and gives
    // back the reference on the manager held before; shared by the object
    // classes that keep the slot themselves.
    static void ReplaceManager(IModuleLifetimeMgr** slot, IModuleLifetimeMgr* next) {
        if (next == *slot) return;
        if (next) next->AddRef();
        IModuleLifetimeMgr* old = *slot;
        *slot = next;
        if (old) old->Release();
    }

    volatile LONGLONG m_nRefCount;

private:
    CObjectRoot(const CObjectRoot&) = delete;
    CObjectRoot& operator=(const CObjectRoot&) = delete;
};

// One row of a class's QueryInterface table: an IID and where its interface
// lies from the start of the object. The table ends with a null IID.
struct InterfaceEntry {
    const GUID* iid;
    ptrdiff_t offset;
};

// The QueryInterface protocol over a table: a null out pointer fails
// without writing; the all-zero GUID or an equal IID (byte for byte) picks
// the first matching row, adds a reference and hands it out.
inline HRESULT QueryInterfaceFromTable(CObjectRoot* root, const InterfaceEntry* table, const GUID& iid, void** out) {
    if (!out) return DV_E_INVALIDARG;
    for (const InterfaceEntry* e = table; e->iid; ++e) {
        if (memcmp(&iid, &IID_IBase, sizeof(GUID)) == 0 || memcmp(&iid, e->iid, sizeof(GUID)) == 0) {
            IBase* found = reinterpret_cast<IBase*>(reinterpret_cast<char*>(root) + e->offset);
            found->AddRef();
            *out = found;
            return DV_S_OK;
        }
    }
    *out = nullptr;
    return DV_E_NOINTERFACE;
}

namespace detail {
// Where interface I of class D lies from the start of the object.
template <class D, class I> ptrdiff_t InterfaceOffset() {
    D* object = reinterpret_cast<D*>(0x1000);
    return reinterpret_cast<char*>(static_cast<I*>(object)) -
           reinterpret_cast<char*>(static_cast<CObjectRoot*>(object));
}
} // namespace detail

// The root with a class's interfaces and the manager pointer after them.
// Derived is the class itself, which names its table with the macros below.
template <class Derived, class... Interfaces>
class CObjectImpl : public CObjectRoot, public Interfaces... {
public:
    CObjectImpl() noexcept : m_pModuleLifetimeMgr(nullptr) {}
    ~CObjectImpl() override {
        static_assert(sizeof...(Interfaces) > 0, "an object has at least one interface");
        if (m_pModuleLifetimeMgr) m_pModuleLifetimeMgr->Release();
    }

    HRESULT QueryInterface(const GUID& iid, void** out) override {
        return QueryInterfaceFromTable(this, Derived::GetInterfaceTable(), iid, out);
    }
    LONGLONG AddRef() override { return ::InterlockedIncrement64(&m_nRefCount); }
    LONGLONG Release() override { return ReleaseObject(this, &m_nRefCount, &m_pModuleLifetimeMgr); }

    IModuleLifetimeMgr* GetModuleLifetimeMgr() override { return m_pModuleLifetimeMgr; }
    void SetModuleLifetimeMgr(IModuleLifetimeMgr* manager) override { ReplaceManager(&m_pModuleLifetimeMgr, manager); }

protected:
    IModuleLifetimeMgr* m_pModuleLifetimeMgr;
};

#define DV_BEGIN_INTERFACE_TABLE(Class)                                   \
    static const ::dvLib::InterfaceEntry* GetInterfaceTable() {           \
        typedef Class DvTableClass;                                       \
        static const ::dvLib::InterfaceEntry table[] = {
#define DV_INTERFACE_ENTRY(iid, Interface) {&(iid), ::dvLib::detail::InterfaceOffset<DvTableClass, Interface>()},
#define DV_END_INTERFACE_TABLE() \
    {nullptr, 0}                 \
    }                            \
    ;                            \
    return table;                \
    }

// A smart pointer over one interface.
template <class T> class CObjectPtr {
public:
    CObjectPtr() noexcept : m_p(nullptr) {}
    // Takes over a reference the caller already holds.
    explicit CObjectPtr(T* p) noexcept : m_p(p) {}
    ~CObjectPtr() { Release(); }
    CObjectPtr(const CObjectPtr&) = delete;
    CObjectPtr& operator=(const CObjectPtr&) = delete;

    void Release() {
        if (T* p = m_p) {
            m_p = nullptr;
            p->Release();
        }
    }
    // Asks object for iid and holds the answer (null when there is none),
    // giving back what was held before.
    HRESULT QueryFrom(IBase* object, const GUID& iid) {
        void* answer = nullptr;
        HRESULT hr = object ? object->QueryInterface(iid, &answer) : DV_E_INVALIDARG;
        Release();
        m_p = DvSucceeded(hr) ? static_cast<T*>(answer) : nullptr;
        return hr;
    }
    T* Get() const noexcept { return m_p; }
    T* operator->() const noexcept { return m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }
    T* Detach() noexcept {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }

private:
    T* m_p;
};

// A smart pointer over an interface that knows its own IID: constructing or
// assigning from any object asks the object for T and holds the answer (null
// when it has none), giving back what was held before. The interface's
// header names the IID with an overload DvInterfaceId(const T*).
template <class T> class CInterfacePtr : public CObjectPtr<T> {
public:
    CInterfacePtr() noexcept {}
    explicit CInterfacePtr(IBase* object) { *this = object; }
    CInterfacePtr& operator=(IBase* object) {
        this->QueryFrom(object, DvInterfaceId(static_cast<const T*>(nullptr)));
        return *this;
    }
};

// The library's own live-object count (what "GetObjectCount" is for a
// component DLL).
LONG WINAPI GetLibraryObjectCount();
// The library's module lifetime manager, made on first demand; no reference
// is added. Null when it cannot be made; the next call tries again.
IModuleLifetimeMgr* WINAPI GetLibraryModuleLifetimeMgr();
// AddRef and Release of the first interface of a class with one interface,
// as the library's own classes share them.
LONGLONG WINAPI AddRefFirstInterface(IBase* firstInterface);
LONGLONG WINAPI ReleaseSingleInterface(IBase* firstInterface);

} // namespace dvLib
