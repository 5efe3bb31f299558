// ExampleGreeter.dll: a component DLL of the class library. It exports the
// two functions the library looks for, "GetFactory" and "GetObjectCount",
// and makes one class, the greeter, through a tracking factory: each new
// object is handed the module lifetime manager that counts it (the library
// counts the birth once the factory hands the object out) and reports its
// death there, so the manager knows when the DLL is idle.
#include "greeter.h"
#include <stdlib.h>
#include <wchar.h>

using namespace dvLib;

namespace {

class CGreeter : public CObjectImpl<CGreeter, IGreeter> {
public:
    // QueryInterface's table: the all-zero IID also finds the first row.
    DV_BEGIN_INTERFACE_TABLE(CGreeter)
    DV_INTERFACE_ENTRY(IID_IGreeter, IGreeter)
    DV_END_INTERFACE_TABLE()

    HRESULT Greet(const wchar_t* name, wchar_t* text, size_t chars) override {
        if (!name || !text || chars == 0) return DV_E_INVALIDARG;
        const int written = _snwprintf(text, chars, L"Hello, %ls!", name);
        if (written < 0 || (size_t)written >= chars) {
            text[chars - 1] = L'\0';
            return DV_E_BUFFERTOOSMALL;
        }
        ::InterlockedIncrement(&m_nCount);
        return DV_S_OK;
    }
    LONG Count() override { return m_nCount; }

private:
    volatile LONG m_nCount = 0;
};

class CGreeterFactory : public CObjectImpl<CGreeterFactory, ITrackingFactory> {
public:
    DV_BEGIN_INTERFACE_TABLE(CGreeterFactory)
    DV_INTERFACE_ENTRY(IID_ITrackingFactory, ITrackingFactory)
    DV_END_INTERFACE_TABLE()

    HRESULT CreateInstance(const GUID& iid, void** out) override { return CreateInstance(iid, out, nullptr); }
    HRESULT CreateInstance(const GUID& iid, void** out, IModuleLifetimeMgr* manager) override {
        if (!out) return DV_E_INVALIDARG;
        *out = nullptr;
        CGreeter* greeter = new (std::nothrow) CGreeter;
        if (!greeter) return DV_E_OUTOFMEMORY;
        // Created with count 0: the first reference is the creator's.
        greeter->AddRef();
        greeter->SetModuleLifetimeMgr(manager);
        const HRESULT hr = greeter->QueryInterface(iid, out);
        greeter->Release();
        return hr;
    }
};

} // namespace

extern "C" {

__declspec(dllexport) HRESULT GetFactory(const GUID& clsid, IFactory** factory) {
    if (!factory) return DV_E_INVALIDARG;
    *factory = nullptr;
    if (!IsEqualGUID(clsid, CLSID_Greeter)) return DV_E_INVALIDARG;
    CGreeterFactory* made = new (std::nothrow) CGreeterFactory;
    if (!made) return DV_E_OUTOFMEMORY;
    made->AddRef();
    *factory = made;
    return DV_S_OK;
}

// The objects of this DLL alive now (CObjectRoot counts them); 0 lets the
// library free the DLL once it has been idle for ten minutes.
__declspec(dllexport) ULONG GetObjectCount() { return (ULONG)ModuleObjectCount(); }

// GCC's code calls this on a pure virtual call. It refers to it only weakly,
// and the static runtime's definition is not pulled in, so without this one
// the virtual table's slot holds address 0 and such a call jumps there (an
// access violation). The C runtime's _purecall reports the call and ends
// the process.
int __cdecl _purecall();
[[noreturn]] void __cxa_pure_virtual() {
    _purecall();
    abort();
}

} // extern "C"
