// Test support: reading back the numbered properties that a failure
// analyzer wrote into an error instance's collection.
#pragma once
#include "dvErrorInstanceInternal.h"
#include "dvKeyValueCollection.h"
#include "dvStringImpl.h"
#include <string>

namespace testing_support {

// A fresh collection, released with the object.
class FailureProperties {
public:
    FailureProperties() : m_p(dvLib::CKeyValueCollectionImpl::Create()) {}
    ~FailureProperties() {
        if (m_p) m_p->Release();
    }
    FailureProperties(const FailureProperties&) = delete;
    FailureProperties& operator=(const FailureProperties&) = delete;

    dvLib::IKeyValueCollection* Get() const { return m_p; }
    bool Has(DWORD key) const { return m_p->Exists(key); }
    ULONGLONG Count() const { return m_p->GetCount(); }

    // 0xDEADBEEF, a value no test expects, when the key is missing.
    DWORD U32(DWORD key) const {
        DWORD value = 0xDEADBEEF;
        return m_p->GetUInt32(key, &value) ? value : 0xDEADBEEF;
    }
    ULONGLONG U64(DWORD key) const {
        ULONGLONG value = 0xDEADBEEFDEADBEEFull;
        return m_p->GetUInt64(key, &value) ? value : 0xDEADBEEFDEADBEEFull;
    }
    // "<none>" when the key is missing or holds no string object.
    std::wstring Text(DWORD key) const {
        dvLib::IBase* object = nullptr;
        if (!m_p->GetObjectPtr(key, &object) || !object) return L"<none>";
        dvLib::IString* text = nullptr;
        std::wstring result = L"<none>";
        if (object->QueryInterface(dvLib::IID_IString, (void**)&text) == dvLib::DV_S_OK && text) {
            const wchar_t* value = dvLib::GetStringWFromIString(text);
            result = value ? value : L"";
            text->Release();
        }
        object->Release();
        return result;
    }
    SYSTEMTIME Time(DWORD key) const {
        SYSTEMTIME time;
        memset(&time, 0xFF, sizeof(time));
        m_p->GetTime(key, &time);
        return time;
    }

private:
    dvLib::IKeyValueCollection* m_p;
};

} // namespace testing_support
