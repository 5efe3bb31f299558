// The object layer's reference-counted memory blob: a CMemory buffer behind
// IMemory, with a lock, a dirty flag, copying and persistence. The
// persistence lives in a member object, CMemoryImpl::CSerializeImpl, which
// is the object's ISerializable and holds the lock of the whole object.
//
// Persisted form: the version (a long, 1), then one blob item of the bytes.
#pragma once
#include "dvMemory.h"
#include "dvSerializable.h"

namespace dvLib {

struct IMemory : IBase {
    // A new zero-filled block of size bytes in place of the old one; null
    // on failure. The dirty flag is left alone.
    virtual void* Allocate(ULONGLONG size) = 0;
    // Resizes keeping the leading bytes; null on failure, with the block
    // untouched. The dirty flag is left alone.
    virtual void* Reallocate(ULONGLONG size) = 0;
    // Releases the block and clears the dirty flag.
    virtual void Free() = 0;
    virtual ULONGLONG GetSize() = 0;
    // Null when empty. Valid until the next operation that changes the
    // block.
    virtual void* GetPointer() = 0;
    // A copy of size bytes in place of the contents; sets the dirty flag.
    // Null data or size 0 fail and leave the object empty. The bytes may
    // come from the object's own block.
    virtual void* Assign(const void* data, ULONGLONG size) = 0;
};
// {31324564-3B13-4533-8999-33990688F5A9}, also the class id of CMemoryImpl.
constexpr GUID IID_IMemory = {0x31324564, 0x3B13, 0x4533, {0x89, 0x99, 0x33, 0x99, 0x06, 0x88, 0xF5, 0xA9}};
constexpr GUID CLSID_MemoryImpl = IID_IMemory;
inline const GUID& DvInterfaceId(const IMemory*) { return IID_IMemory; }
typedef CInterfacePtr<IMemory> IMemoryPtr;

class CMemoryImpl : public CObjectImpl<CMemoryImpl, IMemory, ICloneable> {
    DV_DECLARE_ALLOCATORS();

public:
    // The object's ISerializable. Its IBase operations are the owner's; its
    // slots after GetClassId forward the owner's module-lifetime operations.
    class CSerializeImpl : public ISerializable, public CSerializableBase {
        DV_DECLARE_ALLOCATORS();

    public:
        enum : long { Version = 1 };

        HRESULT QueryInterface(const GUID& iid, void** out) override;
        LONGLONG AddRef() override;
        LONGLONG Release() override;
        bool GetSize(ULONGLONG* size) override;
        bool Save(IByteStream* stream) override;
        bool Load(IByteStream* stream) override;
        bool IsDirty() override;
        bool SetDirty(bool dirty) override;
        bool GetClassId(GUID* id) override;
        virtual IModuleLifetimeMgr* GetModuleLifetimeMgr();
        virtual void SetModuleLifetimeMgr(IModuleLifetimeMgr* manager);
        virtual HRESULT AttachToModule(IModuleLifetimeMgr* manager);

        ~CSerializeImpl() override;
        bool Save(CArchive& archive) override;
        bool Load(CArchive& archive) override;
        explicit CSerializeImpl(CMemoryImpl* owner);

    private:
        CMemoryImpl* m_pMemory;
    };

    // The interfaces of the object itself; QueryInterface adds the
    // serializer's ISerializable.
    DV_BEGIN_INTERFACE_TABLE(CMemoryImpl)
    DV_INTERFACE_ENTRY(IID_IMemory, IMemory)
    DV_INTERFACE_ENTRY(IID_ICloneable, ICloneable)
    DV_END_INTERFACE_TABLE()

    // A copy of the buffer (its allocation mode, size and allocator); sets
    // the dirty flag. The buffer may be the object's own.
    CMemoryImpl& operator=(const CMemory& memory);
    void* Allocate(ULONGLONG size) override;
    void* Reallocate(ULONGLONG size) override;
    void Free() override;
    ULONGLONG GetSize() override;
    void* GetPointer() override;
    void* Assign(const void* data, ULONGLONG size) override;
    // The buffer itself, for a caller that holds no other thread to it.
    CMemory& GetMemory();
    CMemoryImpl& operator=(const CMemoryImpl& other);
    CMemoryImpl();
    ~CMemoryImpl() override;
    // Construction ends with a clear dirty flag.
    CMemoryImpl(const CMemoryImpl& other);
    explicit CMemoryImpl(const CMemory& memory);
    // The clone's dirty flag is clear.
    bool Clone(IBase** out) override;
    // A new empty object with one reference, or null.
    static CMemoryImpl* Create();
    // Sets the dirty flag; an empty source fails and leaves this object
    // empty. The same object changes nothing.
    bool CopyFrom(IBase* source) override;
    HRESULT QueryInterface(const GUID& iid, void** out) override;
    LONGLONG Release() override;
    IModuleLifetimeMgr* GetModuleLifetimeMgr() override;

private:
    friend class CSerializeImpl;

    // The lock of the whole object.
    CSyncObject* GetLock();
    // A copy of a buffer that the copy owns, whatever the buffer's mode.
    static bool TakeCopy(const CMemory& source, CMemory& copy);
    // The copy in place of the bytes (none when it failed or is empty), and
    // the dirty flag set.
    void PutCopy(CMemory& copy, bool copied);

    CMemory m_Memory;
    CSerializeImpl m_Serializer;
};

} // namespace dvLib
