// "DemoTracker.dll", the demo's component (demo_tracker.h).
#include "demo_tracker.h"
#include <new>

// C linkage exports the functions under their plain names, so that they can be looked up by name.
#define DEMO_EXPORT extern "C" __declspec(dllexport)

using namespace dvLib;

namespace {

class CTracker : public CObjectImpl<CTracker, IDemoTracker> {
public:
    DV_BEGIN_INTERFACE_TABLE(CTracker)
    DV_INTERFACE_ENTRY(IID_IDemoTracker, IDemoTracker)
    DV_END_INTERFACE_TABLE()
    LONG Track() override { return ::InterlockedIncrement(&m_nCount); }
    HMODULE Module() override { return ThisModule(); }

private:
    // Belongs to the one object and starts at zero, so its first Track returns 1. Concurrent
    // callers each get a different number.
    volatile LONG m_nCount = 0;
};

class CTrackerFactory : public CObjectImpl<CTrackerFactory, ITrackingFactory> {
public:
    DV_BEGIN_INTERFACE_TABLE(CTrackerFactory)
    DV_INTERFACE_ENTRY(IID_ITrackingFactory, ITrackingFactory)
    DV_END_INTERFACE_TABLE()
    HRESULT CreateInstance(const GUID& iid, void** out) override { return CreateInstance(iid, out, nullptr); }
    // The new object reports its death to manager, which counted its birth.
    HRESULT CreateInstance(const GUID& iid, void** out, IModuleLifetimeMgr* manager) override {
        if (!out) return DV_E_INVALIDARG;
        *out = nullptr;
        CTracker* tracker = new (std::nothrow) CTracker;
        if (!tracker) return DV_E_OUTOFMEMORY;
        // Holds the object through QueryInterface. The Release below then leaves the caller's
        // reference as the last one, or destroys the object if the interface was refused.
        tracker->AddRef();
        // Set before anything can release the object, so a refused interface is reported as a
        // death too. The manager is null when the two-argument overload was called.
        tracker->SetModuleLifetimeMgr(manager);
        HRESULT hr = tracker->QueryInterface(iid, out);
        tracker->Release();
        return hr;
    }
};

} // namespace

// Knows a single class id and hands the caller the factory's one reference, to be released by the
// caller.
DEMO_EXPORT HRESULT GetFactory(const GUID& clsid, IFactory** factory) {
    if (!factory) return DV_E_INVALIDARG;
    *factory = nullptr;
    if (!IsEqualGUID(clsid, CLSID_DemoTracker)) return DV_E_INVALIDARG;
    CTrackerFactory* made = new (std::nothrow) CTrackerFactory;
    if (!made) return DV_E_OUTOFMEMORY;
    made->AddRef();
    *factory = made;
    return DV_S_OK;
}

DEMO_EXPORT ULONG GetObjectCount() { return (ULONG)ModuleObjectCount(); }
