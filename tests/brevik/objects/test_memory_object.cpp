// The memory object: its persisted form against bytes made outside the
// library, the dirty flag, setters fed with the object's own bytes,
// copying and cloning, bad streams that must leave it as it was, and its
// serializer, whose IBase and module-lifetime slots are the object's.
#include <gtest/gtest.h>
#include <functional>
#include <string>
#include "dvMemoryImpl.h"
#include "dvStringImpl.h"
#include "manager_stub.h"
#include "stream_support.h"

using namespace dvLib;
using testing_support::Bytes;
using testing_support::HexBytes;
using testing_support::LoadBytes;
using testing_support::SavedBytes;

namespace {

typedef CObjectPtr<CMemoryImpl> MemoryPtr;

IBase* AsBase(CMemoryImpl* memory) { return static_cast<IMemory*>(memory); }

std::string BytesOf(IMemory* memory) {
    const void* data = memory->GetPointer();
    return data ? std::string(static_cast<const char*>(data), (size_t)memory->GetSize()) : std::string();
}

// A new object holding bytes, clean.
CMemoryImpl* Holding(const std::string& bytes) {
    CMemory block;
    if (!bytes.empty()) block.Set(CMemory::ModeNew, bytes.data(), bytes.size());
    CMemoryImpl* memory = new CMemoryImpl(block);
    memory->AddRef();
    return memory;
}

// The dirty flag, through the object's serializer.
bool IsDirty(CMemoryImpl* memory) {
    CObjectPtr<ISerializable> serializable;
    serializable.QueryFrom(AsBase(memory), IID_ISerializable);
    return serializable->IsDirty();
}
void SetDirty(CMemoryImpl* memory, bool dirty) {
    CObjectPtr<ISerializable> serializable;
    serializable.QueryFrom(AsBase(memory), IID_ISerializable);
    serializable->SetDirty(dirty);
}

std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = (char)(i * 7 + 1);
    return bytes;
}

} // namespace

// The persisted form is a version and one blob; it loads back into an
// object holding something else and leaves it clean. An empty object loads
// back empty, with no block at all.
TEST(MemoryObject, PersistsAsVersionAndBlob) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* saved;
    };
    const Case cases[] = {
        {"two bytes", "\xDE\xAD", "06 01000000 09 02000000 DEAD"},
        {"empty", "", "06 01000000 09 00000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryPtr memory(Holding(c.bytes));
        const std::string saved = SavedBytes(AsBase(memory.Get()));
        EXPECT_EQ(HexBytes(c.saved), saved);

        MemoryPtr loaded(Holding(Pattern(300)));
        SetDirty(loaded.Get(), true);
        ASSERT_TRUE(LoadBytes(AsBase(loaded.Get()), saved));
        EXPECT_EQ(c.bytes, BytesOf(loaded.Get()));
        EXPECT_EQ(c.bytes.size(), loaded->GetSize());
        EXPECT_FALSE(IsDirty(loaded.Get()));
    }
    MemoryPtr empty(Holding(""));
    ASSERT_TRUE(LoadBytes(AsBase(empty.Get()), HexBytes("06 01000000 09 00000000")));
    EXPECT_EQ(nullptr, empty->GetPointer());

    // A blob of the size the object already holds goes into its block.
    MemoryPtr same(Holding(std::string(300, 'o')));
    MemoryPtr source(Holding(Pattern(300)));
    ASSERT_TRUE(LoadBytes(AsBase(same.Get()), SavedBytes(AsBase(source.Get()))));
    EXPECT_EQ(Pattern(300), BytesOf(same.Get()));
}

// What sets the dirty flag, what clears it and what leaves it; the
// failures of Assign and CopyFrom leave the object empty and dirty.
TEST(MemoryObject, DirtyFlag) {
    struct Case {
        const char* what;
        std::function<bool(CMemoryImpl*)> step;  // true when its result is as it should be
        bool before, after;
        std::string bytesAfter;
    };
    MemoryPtr other(Holding("other"));
    MemoryPtr empty(Holding(""));
    const std::string zeros(4, '\0');
    const Case cases[] = {
        {"Allocate", [](CMemoryImpl* m) { return m->Allocate(4) != nullptr; }, true, true, zeros},
        {"Allocate", [](CMemoryImpl* m) { return m->Allocate(4) != nullptr; }, false, false, zeros},
        {"Reallocate", [](CMemoryImpl* m) { return m->Reallocate(2) != nullptr; }, true, true, "st"},
        {"Reallocate", [](CMemoryImpl* m) { return m->Reallocate(2) != nullptr; }, false, false, "st"},
        {"Free", [](CMemoryImpl* m) { m->Free(); return m->GetPointer() == nullptr; }, true, false, ""},
        {"Assign", [](CMemoryImpl* m) { return m->Assign("new", 3) != nullptr; }, false, true, "new"},
        {"Assign of null data", [](CMemoryImpl* m) { return m->Assign(nullptr, 3) == nullptr; }, false, true, ""},
        {"Assign of no bytes", [](CMemoryImpl* m) { return m->Assign("new", 0) == nullptr; }, false, true, ""},
        {"assignment of a CMemory",
         [](CMemoryImpl* m) {
             CMemory block;
             block.Set(CMemory::ModeHeap, "x", 1);
             *m = block;
             return m->GetMemory().GetMode() == CMemory::ModeInline || m->GetMemory().GetMode() == CMemory::ModeHeap;
         },
         false, true, "x"},
        {"assignment of an object", [&](CMemoryImpl* m) { *m = *other.Get(); return true; }, false, true, "other"},
        {"CopyFrom", [&](CMemoryImpl* m) { return m->CopyFrom(AsBase(other.Get())); }, false, true, "other"},
        {"CopyFrom an empty object", [&](CMemoryImpl* m) { return !m->CopyFrom(AsBase(empty.Get())); }, false, true,
         ""},
        {"stream save", [](CMemoryImpl* m) { return SavedBytes(AsBase(m)) != "<failed>"; }, true, false, "start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (c.before ? " when dirty" : " when clean"));
        MemoryPtr memory(Holding("start"));
        EXPECT_FALSE(IsDirty(memory.Get()));
        SetDirty(memory.Get(), c.before);
        EXPECT_TRUE(c.step(memory.Get()));
        EXPECT_EQ(c.after, IsDirty(memory.Get()));
        EXPECT_EQ(c.bytesAfter, BytesOf(memory.Get()));
    }
}

// Every setter takes bytes of the object's own block: they are copied
// before the block they come from goes, inline blocks and larger ones.
TEST(MemoryObject, SettersTakeTheObjectsOwnBytes) {
    for (size_t size : {(size_t)50, (size_t)200}) {
        SCOPED_TRACE(size);
        const std::string bytes = Pattern(size);
        MemoryPtr memory(Holding(bytes));
        const BYTE* own = static_cast<const BYTE*>(memory->GetPointer());
        ASSERT_NE(nullptr, memory->Assign(own + 1, size - 1));
        EXPECT_EQ(bytes.substr(1), BytesOf(memory.Get()));

        *memory.Get() = memory->GetMemory();
        EXPECT_EQ(bytes.substr(1), BytesOf(memory.Get()));
        EXPECT_TRUE(IsDirty(memory.Get()));

        // Copying the object into itself changes nothing at all.
        SetDirty(memory.Get(), false);
        EXPECT_TRUE(memory->CopyFrom(AsBase(memory.Get())));
        *memory.Get() = *memory.Get();
        EXPECT_EQ(bytes.substr(1), BytesOf(memory.Get()));
        EXPECT_FALSE(IsDirty(memory.Get()));
    }
}

namespace {
// An IMemory of the tests' own, which CopyFrom reads through the interface.
class ForeignMemory : public CObjectImpl<ForeignMemory, IMemory> {
public:
    DV_BEGIN_INTERFACE_TABLE(ForeignMemory)
    DV_INTERFACE_ENTRY(IID_IMemory, IMemory)
    DV_END_INTERFACE_TABLE()
    explicit ForeignMemory(std::string bytes) : m_bytes(std::move(bytes)) {}
    void* Allocate(ULONGLONG) override { return nullptr; }
    void* Reallocate(ULONGLONG) override { return nullptr; }
    void Free() override { m_bytes.clear(); }
    ULONGLONG GetSize() override { return m_bytes.size(); }
    void* GetPointer() override { return m_bytes.empty() ? nullptr : &m_bytes[0]; }
    void* Assign(const void*, ULONGLONG) override { return nullptr; }

private:
    std::string m_bytes;
};
} // namespace

// CopyFrom takes any IMemory's bytes, of this class or another; anything
// else is refused and the bytes stay. A clone holds a copy and starts
// clean; an attached buffer is copied into a block of the object's own.
TEST(MemoryObject, CopyFromCloneAndAssignment) {
    MemoryPtr target(Holding("start"));
    CObjectPtr<ForeignMemory> foreign(new ForeignMemory(Pattern(150)));
    foreign->AddRef();
    EXPECT_TRUE(target->CopyFrom(static_cast<IMemory*>(foreign.Get())));
    EXPECT_EQ(Pattern(150), BytesOf(target.Get()));

    CObjectPtr<CStringImpl> text(CStringImpl::Create("abc"));
    EXPECT_FALSE(target->CopyFrom(static_cast<IString*>(text.Get())));
    EXPECT_FALSE(target->CopyFrom(nullptr));
    EXPECT_EQ(Pattern(150), BytesOf(target.Get()));

    IBase* clone = nullptr;
    ASSERT_TRUE(target->Clone(&clone));
    IMemoryPtr cloned(clone);
    clone->Release();
    ASSERT_TRUE(cloned);
    EXPECT_EQ(Pattern(150), BytesOf(cloned.Get()));
    EXPECT_NE(target->GetPointer(), cloned->GetPointer());
    CObjectPtr<ISerializable> serializable;
    serializable.QueryFrom(clone, IID_ISerializable);
    EXPECT_FALSE(serializable->IsDirty());

    std::string callers = Pattern(40);
    CMemory attached;
    attached.Attach(&callers[0], callers.size());
    *target.Get() = attached;
    callers.assign(40, 'z');
    EXPECT_EQ(Pattern(40), BytesOf(target.Get()));
}

// A load that fails, wherever the stream goes wrong, leaves the bytes and
// the dirty flag as they were: a following save writes the old bytes.
TEST(MemoryObject, BadStreamsLeaveTheObjectAsItWas) {
    const char* const cases[] = {
        "",
        "06 02000000 09 00000000",
        "06 01000000",
        "06 01000000 09 10000000 DEAD",
        "06 01000000 09 2C010000 DEAD",
        "06 01000000 07 02000000 6100",
    };
    for (size_t size : {(size_t)3, (size_t)300}) {
        MemoryPtr memory(Holding(Pattern(size)));
        const std::string before = SavedBytes(AsBase(memory.Get()));
        for (const char* bytes : cases) {
            SCOPED_TRACE(std::string(bytes) + " into " + std::to_string(size) + " bytes");
            SetDirty(memory.Get(), true);
            EXPECT_FALSE(LoadBytes(AsBase(memory.Get()), HexBytes(bytes)));
            EXPECT_EQ(Pattern(size), BytesOf(memory.Get()));
            EXPECT_TRUE(IsDirty(memory.Get()));
            EXPECT_EQ(before, SavedBytes(AsBase(memory.Get())));
        }
    }
}

namespace {
class CCountingManager : public testing_managers::CManagerStub<CCountingManager> {
public:
    DV_BEGIN_INTERFACE_TABLE(CCountingManager)
    DV_INTERFACE_ENTRY(IID_IModuleLifetimeMgr, IModuleLifetimeMgr)
    DV_END_INTERFACE_TABLE()
    HRESULT ObjectReleased(HMODULE) override {
        ++released;
        return DV_S_OK;
    }
    HRESULT ObjectCreated(HMODULE) override {
        ++created;
        return DV_S_OK;
    }
    int created = 0, released = 0;
};

// A slot of an interface's table, called as the table's users call it.
template <class R, class... A> R CallSlot(ISerializable* serializer, int slot, A... args) {
    void** table = *reinterpret_cast<void***>(serializer);
    return reinterpret_cast<R (*)(ISerializable*, A...)>(table[slot])(serializer, args...);
}
} // namespace

// The serializer is the object's ISerializable: its QueryInterface, AddRef
// and Release are the object's, and the three slots after GetClassId are
// the object's module-lifetime operations.
TEST(MemoryObject, TheSerializerSpeaksForTheObject) {
    const LONG before = GetLibraryObjectCount();
    CObjectPtr<CCountingManager> manager(new CCountingManager());
    manager->AddRef();
    {
        MemoryPtr memory(Holding("abc"));
        CObjectPtr<ISerializable> serializer;
        ASSERT_EQ(DV_S_OK, serializer.QueryFrom(AsBase(memory.Get()), IID_ISerializable));
        EXPECT_EQ(3, serializer->AddRef());
        EXPECT_EQ(2, serializer->Release());
        void* out = nullptr;
        ASSERT_EQ(DV_S_OK, serializer->QueryInterface(IID_IBase, &out));
        EXPECT_EQ(AsBase(memory.Get()), out);
        EXPECT_EQ(2, static_cast<IBase*>(out)->Release());
        for (const GUID* iid : {&IID_IMemory, &IID_ICloneable, &IID_ISerializable}) {
            ASSERT_EQ(DV_S_OK, serializer->QueryInterface(*iid, &out));
            static_cast<IBase*>(out)->Release();
        }
        EXPECT_EQ(DV_E_NOINTERFACE, serializer->QueryInterface(IID_IString, &out));
        GUID id = {};
        EXPECT_TRUE(serializer->GetClassId(&id));
        EXPECT_EQ(0, memcmp(&id, &IID_IMemory, sizeof id));

        // Slots 9 to 11: get, set and attach the manager.
        IModuleLifetimeMgr* stub = manager.Get();
        EXPECT_EQ(DV_S_OK, (CallSlot<HRESULT, IModuleLifetimeMgr*>(serializer.Get(), 11, stub)));
        EXPECT_EQ(1, manager->created);
        EXPECT_EQ(stub, memory->GetModuleLifetimeMgr());
        EXPECT_EQ(stub, CallSlot<IModuleLifetimeMgr*>(serializer.Get(), 9));
        CallSlot<void, IModuleLifetimeMgr*>(serializer.Get(), 10, (IModuleLifetimeMgr*)nullptr);
        EXPECT_EQ(nullptr, memory->GetModuleLifetimeMgr());
        CallSlot<void, IModuleLifetimeMgr*>(serializer.Get(), 10, stub);
    }
    EXPECT_EQ(1, manager->released);
    EXPECT_EQ(before, GetLibraryObjectCount());
}
