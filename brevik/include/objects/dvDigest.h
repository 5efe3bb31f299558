// Digest objects: a fixed-size digest value (16, 20, 32 or 64 bytes)
// carried between components as a reference-counted object that persists
// and clones. They hold and move the value only: nothing is computed,
// compared or printed.
//
// Persisted form: the version (a long, 1), then one blob item of exactly
// the kind's size.
#pragma once
#include "dvSerializable.h"

namespace dvLib {

// The common interface: every digest answers it with its size interface.
struct IDigest : IBase {
    // The kind: DigestType16 to DigestType64.
    virtual LONG GetType() = 0;
    // Copies the kind's size of bytes and sets the dirty flag; a null value
    // is refused and the value kept.
    virtual bool SetValue(const BYTE* value) = 0;
    // The value's bytes; no lock is taken for them.
    virtual const BYTE* GetValue() = 0;
};
// The size interfaces: IDigest under the IID of one kind.
struct IDigest16 : IDigest {};
struct IDigest20 : IDigest {};
struct IDigest32 : IDigest {};
struct IDigest64 : IDigest {};

enum : LONG {
    DigestType16 = 1,
    DigestType20 = 2,
    DigestType32 = 3,
    DigestType64 = 4,
};

// {ED2A74D7-92B5-46B2-A409-AAD3F9B369C7}
constexpr GUID IID_IDigest = {0xED2A74D7, 0x92B5, 0x46B2, {0xA4, 0x09, 0xAA, 0xD3, 0xF9, 0xB3, 0x69, 0xC7}};
// {ED2A74D8-...} to {ED2A74DB-...}
constexpr GUID IID_IDigest16 = {0xED2A74D8, 0x92B5, 0x46B2, {0xA4, 0x09, 0xAA, 0xD3, 0xF9, 0xB3, 0x69, 0xC7}};
constexpr GUID IID_IDigest20 = {0xED2A74D9, 0x92B5, 0x46B2, {0xA4, 0x09, 0xAA, 0xD3, 0xF9, 0xB3, 0x69, 0xC7}};
constexpr GUID IID_IDigest32 = {0xED2A74DA, 0x92B5, 0x46B2, {0xA4, 0x09, 0xAA, 0xD3, 0xF9, 0xB3, 0x69, 0xC7}};
constexpr GUID IID_IDigest64 = {0xED2A74DB, 0x92B5, 0x46B2, {0xA4, 0x09, 0xAA, 0xD3, 0xF9, 0xB3, 0x69, 0xC7}};
// The class ids: {4FDA34C1-9899-494C-A33D-72BA6BB0F4FD} to {4FDA34C4-...}
constexpr GUID CLSID_Digest16 = {0x4FDA34C1, 0x9899, 0x494C, {0xA3, 0x3D, 0x72, 0xBA, 0x6B, 0xB0, 0xF4, 0xFD}};
constexpr GUID CLSID_Digest20 = {0x4FDA34C2, 0x9899, 0x494C, {0xA3, 0x3D, 0x72, 0xBA, 0x6B, 0xB0, 0xF4, 0xFD}};
constexpr GUID CLSID_Digest32 = {0x4FDA34C3, 0x9899, 0x494C, {0xA3, 0x3D, 0x72, 0xBA, 0x6B, 0xB0, 0xF4, 0xFD}};
constexpr GUID CLSID_Digest64 = {0x4FDA34C4, 0x9899, 0x494C, {0xA3, 0x3D, 0x72, 0xBA, 0x6B, 0xB0, 0xF4, 0xFD}};

inline const GUID& DvInterfaceId(const IDigest*) { return IID_IDigest; }
inline const GUID& DvInterfaceId(const IDigest16*) { return IID_IDigest16; }
inline const GUID& DvInterfaceId(const IDigest20*) { return IID_IDigest20; }
inline const GUID& DvInterfaceId(const IDigest32*) { return IID_IDigest32; }
inline const GUID& DvInterfaceId(const IDigest64*) { return IID_IDigest64; }
typedef CInterfacePtr<IDigest> IDigestPtr;
typedef CInterfacePtr<IDigest16> IDigest16Ptr;
typedef CInterfacePtr<IDigest20> IDigest20Ptr;
typedef CInterfacePtr<IDigest32> IDigest32Ptr;
typedef CInterfacePtr<IDigest64> IDigest64Ptr;

// A new digest of the type (DigestType16 to DigestType64), all zero, as its
// size interface with one reference; null for any other type or when it
// cannot be made.
IDigest* CreateDigest(int type);

// What the four kinds share: their allocation operators and GetValue.
class CDigest {
    DV_DECLARE_ALLOCATORS();

public:
    const BYTE* GetValue();

protected:
    CDigest(BYTE* value, ULONG size) : m_pValue(value), m_nSize(size) {}
    ~CDigest() {}

    BYTE* const m_pValue;
    const ULONG m_nSize;

private:
    CDigest(const CDigest&) = delete;
    CDigest& operator=(const CDigest&) = delete;
};

// One kind: Class is built on its size interface ISize and holds Size bytes.
// The destructor overwrites the value with zeros.
#define DV_DIGEST_CLASS(Class, ISize, Size)                                                                   \
    class Class : public CObjectImpl<Class, ISize, ISerializable, ICloneable>,                                \
                  public CSerializableBase,                                                                   \
                  public CDigest {                                                                            \
    public:                                                                                                   \
        using CDigest::operator new;                                                                          \
        using CDigest::operator new[];                                                                        \
        using CDigest::operator delete;                                                                       \
        using CDigest::operator delete[];                                                                     \
        DV_BEGIN_INTERFACE_TABLE(Class)                                                                       \
        DV_INTERFACE_ENTRY(IID_##ISize, ISize)                                                                \
        DV_INTERFACE_ENTRY(IID_IDigest, ISize)                                                                \
        DV_INTERFACE_ENTRY(IID_ISerializable, ISerializable)                                                  \
        DV_INTERFACE_ENTRY(IID_ICloneable, ICloneable)                                                        \
        DV_END_INTERFACE_TABLE()                                                                              \
        DV_SERIALIZABLE_BASE_SLOTS()                                                                          \
        enum : ULONG { ValueSize = Size };                                                                    \
                                                                                                              \
        Class();                                                                                              \
        HRESULT QueryInterface(const GUID& iid, void** out) override;                                         \
        LONG GetType() override;                                                                              \
        bool SetValue(const BYTE* value) override;                                                            \
        const BYTE* GetValue() override { return CDigest::GetValue(); }                                       \
        bool GetClassId(GUID* id) override;                                                                   \
        bool Save(CArchive& archive) override;                                                                \
        bool Load(CArchive& archive) override;                                                                \
        ~Class() override;                                                                                    \
        /* A source of another kind, or none, is refused. The dirty flag stays. */                            \
        bool CopyFrom(IBase* source) override;                                                                \
        /* The clone holds the value and is dirty. */                                                         \
        bool Clone(IBase** out) override;                                                                     \
        /* A new zero digest with one reference, or null. */                                                  \
        static ISize* Create();                                                                               \
                                                                                                              \
    private:                                                                                                  \
        BYTE m_value[Size];                                                                                   \
    }

DV_DIGEST_CLASS(CDigest16, IDigest16, 16);
DV_DIGEST_CLASS(CDigest20, IDigest20, 20);
DV_DIGEST_CLASS(CDigest32, IDigest32, 32);
DV_DIGEST_CLASS(CDigest64, IDigest64, 64);

} // namespace dvLib
