// Test support: a storable value object of the tests' own, composed as the
// library's value objects are (the object root, a primary interface,
// ISerializable, ICloneable, CSerializableBase). Its persisted form is a
// version item, a long, a wide string and a blob. It counts in the live
// objects of the program that builds it, not in the library's.
#pragma once
#include <string>
#include "dvSerializable.h"

namespace testing_support {

struct ITestValue : dvLib::IBase {
    virtual void Set(long number, const wchar_t* text, const std::string& blob) = 0;
    virtual long GetNumber() = 0;
    virtual std::wstring GetText() = 0;
    virtual std::string GetBlob() = 0;
    // The version Save writes; 1 unless a test wants a foreign one.
    virtual void SetSavedVersion(long version) = 0;
};
// {0C1E5A9B-3D47-4F62-8A1B-5C6D7E8F9012}
constexpr GUID IID_ITestValue = {0x0C1E5A9B, 0x3D47, 0x4F62, {0x8A, 0x1B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90, 0x12}};

class CTestValue : public dvLib::CObjectImpl<CTestValue, ITestValue, dvLib::ISerializable, dvLib::ICloneable>,
                   public dvLib::CSerializableBase {
public:
    DV_BEGIN_INTERFACE_TABLE(CTestValue)
    DV_INTERFACE_ENTRY(IID_ITestValue, ITestValue)
    DV_INTERFACE_ENTRY(dvLib::IID_ISerializable, dvLib::ISerializable)
    DV_INTERFACE_ENTRY(dvLib::IID_ICloneable, dvLib::ICloneable)
    DV_END_INTERFACE_TABLE()
    DV_SERIALIZABLE_BASE_SLOTS()

    // One reference.
    static CTestValue* Create(long number = 0, const wchar_t* text = L"", const std::string& blob = "") {
        CTestValue* value = new CTestValue();
        value->AddRef();
        value->Set(number, text, blob);
        value->SetDirty(false);
        return value;
    }

    // A copy's dirty flag starts clear.
    CTestValue(const CTestValue& other) : CObjectImpl(), CSerializableBase(), m_nSavedVersion(1) {
        CTestValue& source = const_cast<CTestValue&>(other);
        dvLib::CScopedLock lock(source.GetLock(), INFINITE, FALSE);
        m_nNumber = source.m_nNumber;
        m_text = source.m_text;
        m_blob = source.m_blob;
    }

    void Set(long number, const wchar_t* text, const std::string& blob) override {
        dvLib::CScopedLock lock(GetLock(), INFINITE, FALSE);
        m_nNumber = number;
        m_text = text;
        m_blob = blob;
        SetDirty(true);
    }
    long GetNumber() override { return m_nNumber; }
    std::wstring GetText() override { return m_text; }
    std::string GetBlob() override { return m_blob; }
    void SetSavedVersion(long version) override { m_nSavedVersion = version; }

    bool GetClassId(GUID* id) override {
        *id = IID_ITestValue;
        return true;
    }

    bool CopyFrom(dvLib::IBase* source) override {
        dvLib::CObjectPtr<ITestValue> value;
        value.QueryFrom(source, IID_ITestValue);
        if (!value) return false;
        Set(value->GetNumber(), value->GetText().c_str(), value->GetBlob());
        return true;
    }

    bool Clone(dvLib::IBase** out) override {
        CTestValue* copy = new (std::nothrow) CTestValue(*this);
        if (copy) copy->AddRef();
        return dvLib::StoreClone(out, copy ? static_cast<ITestValue*>(copy) : nullptr);
    }

    bool Save(dvLib::CArchive& archive) override {
        dvLib::CScopedLock lock(GetLock(), INFINITE, FALSE);
        return archive.Write(m_nSavedVersion) && archive.Write(m_nNumber) && archive.Write(m_text.c_str()) &&
               archive.Write(m_blob.data(), (DWORD)m_blob.size());
    }

    bool Load(dvLib::CArchive& archive) override {
        dvLib::CScopedLock lock(GetLock(), INFINITE, FALSE);
        long version = 0;
        if (!archive.Read(version) || version != 1) return false;
        long number = 0;
        CStringW text;
        dvLib::CMemory blob;
        if (!archive.Read(number) || !archive.Read(text) || !archive.Read(blob)) return false;
        m_nNumber = number;
        m_text = (const wchar_t*)text;
        m_blob.assign(reinterpret_cast<const char*>(blob.GetData()), (size_t)blob.GetSize());
        return true;
    }

private:
    CTestValue() : m_nNumber(0), m_nSavedVersion(1) {}

    long m_nNumber;
    std::wstring m_text;
    std::string m_blob;
    long m_nSavedVersion;
};

} // namespace testing_support
