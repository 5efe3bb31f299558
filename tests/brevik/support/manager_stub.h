// A module lifetime manager for tests that only watch the notices: every
// creation is refused, and the class that derives names its interface table
// and answers ObjectCreated and ObjectReleased itself.
#pragma once
#include "dvObject.h"

namespace testing_managers {

template <class Derived> class CManagerStub : public dvLib::CObjectImpl<Derived, dvLib::IModuleLifetimeMgr> {
public:
    HRESULT CreateInstanceFromModule(HMODULE, const GUID&, const GUID&, ULONG, void**) override {
        return dvLib::DV_E_NOTIMPL;
    }
    HRESULT CreateInstanceFromModule(HMODULE, const GUID&, const GUID&, void**) override {
        return dvLib::DV_E_NOTIMPL;
    }
    HRESULT CreateInstance(const wchar_t*, const GUID&, const GUID&, ULONG, void**) override {
        return dvLib::DV_E_NOTIMPL;
    }
    HRESULT CreateInstance(const char*, const GUID&, const GUID&, ULONG, void**) override {
        return dvLib::DV_E_NOTIMPL;
    }
    HRESULT CreateInstance(const wchar_t*, const GUID&, const GUID&, void**) override { return dvLib::DV_E_NOTIMPL; }
    HRESULT CreateInstance(const char*, const GUID&, const GUID&, void**) override { return dvLib::DV_E_NOTIMPL; }
};

} // namespace testing_managers
