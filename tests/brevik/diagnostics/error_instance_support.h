// Test support for error instances: the sink and filter objects a host
// installs, written as a host would (a counted object answering its one
// interface), whose behaviour each test supplies, and which tell whether
// they are still alive.
#pragma once
#include "dvErrorInstance.h"
#include "dvStringImpl.h"
#include "silo_support.h"
#include <atomic>
#include <functional>

namespace error_instance_support {

template <class Interface> class CountedObject : public Interface {
public:
    explicit CountedObject(const GUID& iid) : m_iid(iid) { ++Alive(); }
    HRESULT QueryInterface(const GUID& iid, void** out) override {
        if (!out) return dvLib::DV_E_INVALIDARG;
        if (iid == m_iid || iid == dvLib::IID_IBase) {
            AddRef();
            *out = static_cast<Interface*>(this);
            return dvLib::DV_S_OK;
        }
        *out = nullptr;
        return dvLib::DV_E_NOINTERFACE;
    }
    LONGLONG AddRef() override { return ++m_refs; }
    LONGLONG Release() override {
        const LONGLONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    LONGLONG References() const { return m_refs; }
    // Objects of this interface not yet destroyed, across the process.
    static std::atomic<int>& Alive() {
        static std::atomic<int> count{0};
        return count;
    }

protected:
    virtual ~CountedObject() { --Alive(); }

private:
    const GUID m_iid;
    std::atomic<LONGLONG> m_refs{1};
};

class TestSink : public CountedObject<dvLib::IErrorInstanceSink> {
public:
    typedef std::function<HRESULT(dvLib::CErrorInstance*, bool*)> Body;
    explicit TestSink(Body body = Body())
        : CountedObject<dvLib::IErrorInstanceSink>(dvLib::IID_IErrorInstanceSink), m_body(std::move(body)) {}
    HRESULT OnSubmit(dvLib::CErrorInstance* instance, bool* runCallback) override {
        ++calls;
        return m_body ? m_body(instance, runCallback) : S_OK;
    }
    std::atomic<int> calls{0};

private:
    Body m_body;
};

class TestFilter : public CountedObject<dvLib::IErrorInstanceFilter> {
public:
    typedef std::function<bool(dvLib::IKeyValueCollection*)> Body;
    explicit TestFilter(Body body = Body())
        : CountedObject<dvLib::IErrorInstanceFilter>(dvLib::IID_IErrorInstanceFilter), m_body(std::move(body)) {}
    bool Accept(dvLib::IKeyValueCollection* properties) override {
        ++calls;
        return m_body ? m_body(properties) : true;
    }
    std::atomic<int> calls{0};

private:
    Body m_body;
};

// Stores a text under the key as the library stores texts: an IString.
inline void SetText(dvLib::IKeyValueCollection* collection, DWORD key, const wchar_t* text) {
    dvLib::IString* value = dvLib::CStringImpl::CreateW(text);
    collection->SetObjectPtr(key, value);
    value->Release();
}

// The process isolated in its own silo (see silo_support.h), with the
// path-expansion map key that expanding the Directory option reads: an
// installation has it, and without it no path expands.
class ErrorClientSilo {
public:
    ErrorClientSilo() {
        m_ok = m_isolated.Ok() && brevik_test::Reg(L"add \"" + silo_support::RegKey(L"Druvan\\PathExpansionMap") +
                                                   L"\" /f /reg:32") == 0;
    }
    bool Ok() const { return m_ok; }

private:
    silo_support::Isolated m_isolated;
    bool m_ok;
};

} // namespace error_instance_support
