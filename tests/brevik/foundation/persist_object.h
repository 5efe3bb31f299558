// Test support: a COM class whose objects save themselves through
// IPersistStream (a four-byte value after the class id that OleSaveToStream
// writes), registered in-process for as long as a PersistClass lives, so
// that OleLoadFromStream can make one again. No registry, no DLL.
#pragma once
#include <windows.h>
#include <ole2.h>

namespace testing_support {

// {06900FE7-088A-4625-98EE-60DFE9F52FA6}
const CLSID CLSID_PersistObject = {0x06900fe7, 0x088a, 0x4625, {0x98, 0xee, 0x60, 0xdf, 0xe9, 0xf5, 0x2f, 0xa6}};

class PersistObject : public IPersistStream, public IDispatch {
public:
    explicit PersistObject(DWORD value = 0) : m_value(value) {}

    DWORD value() const { return m_value; }
    // From the second save on, the object writes eight bytes instead of four.
    bool changeOnSecondSave = false;
    int saves = 0;

    // The object behind an interface pointer that a load made.
    static PersistObject* From(IUnknown* unknown) {
        IPersistStream* persist = nullptr;
        if (!unknown || FAILED(unknown->QueryInterface(IID_IPersistStream, reinterpret_cast<void**>(&persist))))
            return nullptr;
        persist->Release();
        return static_cast<PersistObject*>(persist);
    }

    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IPersist || iid == IID_IPersistStream)
            *out = static_cast<IPersistStream*>(this);
        else if (iid == IID_IDispatch)
            *out = static_cast<IDispatch*>(this);
        else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return (ULONG)InterlockedIncrement(&m_refs); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG left = InterlockedDecrement(&m_refs);
        if (!left) delete this;
        return (ULONG)left;
    }

    STDMETHODIMP GetClassID(CLSID* clsid) override {
        *clsid = CLSID_PersistObject;
        return S_OK;
    }
    STDMETHODIMP IsDirty() override { return S_FALSE; }
    STDMETHODIMP Load(IStream* stream) override {
        ULONG got = 0;
        HRESULT hr = stream->Read(&m_value, sizeof m_value, &got);
        return SUCCEEDED(hr) && got == sizeof m_value ? S_OK : E_FAIL;
    }
    STDMETHODIMP Save(IStream* stream, BOOL) override {
        const DWORD bytes[2] = {m_value, m_value};
        const ULONG size = changeOnSecondSave && saves++ > 0 ? sizeof bytes : sizeof m_value;
        return stream->Write(bytes, size, nullptr);
    }
    STDMETHODIMP GetSizeMax(ULARGE_INTEGER* size) override {
        size->QuadPart = 8;
        return S_OK;
    }

    // IDispatch only so that a load may ask for it; nothing to call.
    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

private:
    virtual ~PersistObject() {}
    LONG m_refs = 1;
    DWORD m_value;
};

// Makes the class's objects for OleLoadFromStream while it lives; the
// calling thread must be in an apartment.
class PersistClass : public IClassFactory {
public:
    PersistClass() {
        m_registered = SUCCEEDED(CoRegisterClassObject(CLSID_PersistObject, this, CLSCTX_INPROC_SERVER,
                                                       REGCLS_MULTIPLEUSE, &m_cookie));
    }
    ~PersistClass() { Revoke(); }
    bool IsRegistered() const { return m_registered; }
    void Revoke() {
        if (m_registered) CoRevokeClassObject(m_cookie);
        m_registered = false;
    }

    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *out = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Lives on the stack of its test.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
        *out = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        PersistObject* object = new PersistObject();
        HRESULT hr = object->QueryInterface(iid, out);
        object->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }

private:
    PersistClass(const PersistClass&) = delete;
    PersistClass& operator=(const PersistClass&) = delete;
    DWORD m_cookie = 0;
    bool m_registered = false;
};

} // namespace testing_support
