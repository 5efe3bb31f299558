// The object layer's reference-counted string: one text held in ANSI or in
// wide form, converted to the other form on demand through the ANSI code
// page, persisted with a version and its form, copyable and clonable. Other
// components hand text across module boundaries as IString objects; the
// free helpers below move it between an IString and CStringA/CStringW.
//
// Persisted form: the version (a long, 1), the form (a long), then for form
// 1 an ANSI string item, for form 2 a wide string item, for form 0 nothing.
#pragma once
#include "dvSerializable.h"
#include <atl.h>

namespace dvLib {

// The form that holds the text; the other form is a cache.
enum EStringType : LONG {
    eStringEmpty = 0,
    eStringAnsi = 1,
    eStringWide = 2,
};

struct IString : IBase {
    // Both forms cleared, form 0, dirty flag cleared.
    virtual void Empty() = 0;
    // An EStringType value.
    virtual LONG GetType() = 0;
    // Characters of the form that holds the text (16-bit units for wide
    // text), without the terminator; 0 for the empty form.
    virtual int GetLength() = 0;
    // Never null. Valid until the next operation on the object.
    virtual const char* GetStringA() = 0;
    // A null text sets the empty ANSI text. Sets the dirty flag.
    virtual bool SetStringA(const char* text) = 0;
    virtual bool SetString(const wchar_t* text) = 0;
    virtual bool SetString(const char* text) = 0;
    // Never null. Valid until the next operation on the object.
    virtual const wchar_t* GetStringW() = 0;
    virtual bool SetStringW(const wchar_t* text) = 0;
};
// {3F05A321-43B7-4578-93C8-CDC5F64A149A}, also the class id of CStringImpl.
constexpr GUID IID_IString = {0x3F05A321, 0x43B7, 0x4578, {0x93, 0xC8, 0xCD, 0xC5, 0xF6, 0x4A, 0x14, 0x9A}};
constexpr GUID CLSID_StringImpl = IID_IString;
inline const GUID& DvInterfaceId(const IString*) { return IID_IString; }
typedef CInterfacePtr<IString> IStringPtr;

// The helpers between IString objects and ATL strings. A null object is
// traced and gives false (or null).
bool SetStringToIString(const char* text, IString* target);
bool SetStringToIString(const wchar_t* text, IString* target);
const wchar_t* GetStringWFromIString(IString* source);
// By the source's form: the text as it is, or converted through the ANSI
// code page; an empty form (or an unknown one) empties out and is true.
bool GetStringFromIString(IString* source, CStringA& out);
bool GetStringFromIString(IString* source, CStringW& out);

class CStringImpl : public CObjectImpl<CStringImpl, IString, ISerializable, ICloneable>, public CSerializableBase {
    DV_DECLARE_ALLOCATORS();

public:
    DV_BEGIN_INTERFACE_TABLE(CStringImpl)
    DV_INTERFACE_ENTRY(IID_IString, IString)
    DV_INTERFACE_ENTRY(IID_ISerializable, ISerializable)
    DV_INTERFACE_ENTRY(IID_ICloneable, ICloneable)
    DV_END_INTERFACE_TABLE()
    DV_SERIALIZABLE_BASE_SLOTS()

    enum : long { Version = 1 };

    // The assignments set the dirty flag; a failed copy leaves the object
    // empty.
    CStringImpl& operator=(const char* text);
    CStringImpl& operator=(const wchar_t* text);
    LONG GetType() override;
    bool SetStringA(const char* text) override;
    bool SetString(const char* text) override;
    bool SetStringW(const wchar_t* text) override;
    bool SetString(const wchar_t* text) override;
    bool GetClassId(GUID* id) override;
    bool Save(CArchive& archive) override;
    bool Load(CArchive& archive) override;

    // Direct access to one form, for the caller to read or fill: the form
    // becomes the one accessed; the dirty flag is left alone. The reference
    // is valid while no other operation runs on the object.
    explicit operator CStringA&();
    CStringA& AccessStringA();
    explicit operator CStringW&();
    CStringW& AccessStringW();
    CStringW& AccessString();

    CStringImpl& operator=(const CStringImpl& other);
    const char* GetStringA() override;
    const wchar_t* GetStringW() override;
    int GetLength() override;
    ~CStringImpl() override;
    // Sets the dirty flag; the same object changes nothing.
    bool CopyFrom(IBase* source) override;
    void Empty() override;
    CStringImpl();
    // Construction ends with a clear dirty flag.
    CStringImpl(const CStringImpl& other);
    explicit CStringImpl(const char* text);
    explicit CStringImpl(const wchar_t* text);
    // The clone's dirty flag is clear.
    bool Clone(IBase** out) override;
    // A new object with one reference, or null.
    static CStringImpl* Create();
    static CStringImpl* Create(const char* text);
    static CStringImpl* CreateW(const wchar_t* text);
    HRESULT QueryInterface(const GUID& iid, void** out) override;

private:
    // The text as the form that holds it, taken under the object's lock.
    bool TakeValue(LONG* type, CStringA& ansi, CStringW& wide);
    // Replaces the value by texts already copied, moving them in.
    void PutValue(LONG type, CStringA& ansi, CStringW& wide);
    // Empty, dirty flag set, then the text; form 0 when the copy failed.
    void AssignText(const char* text);
    void AssignText(const wchar_t* text);
    void AssignFrom(const CStringImpl& other);

    CStringA m_strA;
    CStringW m_strW;
    EStringType m_eStringType;
};

} // namespace dvLib
