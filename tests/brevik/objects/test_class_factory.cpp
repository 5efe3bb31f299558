// The process-wide instance factory and the object values of the value
// collections that it makes loadable: one factory for all threads, the
// library's eight classes, the repository behind it, the classes a load
// registers again, loads that must fail cleanly, and what the factory does
// with a component's factory when the library or the process goes.
#include "dvDigest.h"
#include "dvInstanceFactory.h"
#include "dvMemoryImpl.h"
#include "dvStringImpl.h"
#include "../../fixtures/lifetime_component.h"
#include "by_ordinal.h"
#include "diagnostics_dictionary.h"
#include "fresh_process.h"
#include "process_runner.h"
#include "silo_support.h"
#include "threads.h"
#include "value_collections.h"
#include <vector>

using namespace dvLib;
using namespace testing_support;

namespace {

IInstanceFactory* Shared() { return CInstanceFactory::GetInstance(); }

LONG LibraryObjects() { return ByOrdinal<LONG (*)()>(128)(); }

// The library's classes: class id, main interface, and for the digests the
// kind and size the object must report.
struct LibraryClass {
    const char* name;
    GUID clsid;
    GUID iid;
    LONG digestType;
    ULONG digestSize;
};
const LibraryClass kClasses[] = {
    {"index collection", CLSID_IndexValueCollectionImpl, IID_IIndexValueCollection, 0, 0},
    {"key collection", CLSID_KeyValueCollectionImpl, IID_IKeyValueCollection, 0, 0},
    {"string", CLSID_StringImpl, IID_IString, 0, 0},
    {"memory", CLSID_MemoryImpl, IID_IMemory, 0, 0},
    {"digest 16", CLSID_Digest16, IID_IDigest16, DigestType16, 16},
    {"digest 20", CLSID_Digest20, IID_IDigest20, DigestType20, 20},
    {"digest 32", CLSID_Digest32, IID_IDigest32, DigestType32, 32},
    {"digest 64", CLSID_Digest64, IID_IDigest64, DigestType64, 64},
};
// The four a collection's load makes sure of.
const GUID kLoadable[] = {CLSID_IndexValueCollectionImpl, CLSID_KeyValueCollectionImpl, CLSID_StringImpl,
                          CLSID_MemoryImpl};

// {6D1F0E2A-8B3C-4D5E-9F60-718293A4B5C6}: nothing registers it anywhere.
constexpr GUID CLSID_Nowhere = {0x6D1F0E2A, 0x8B3C, 0x4D5E, {0x9F, 0x60, 0x71, 0x82, 0x93, 0xA4, 0xB5, 0xC6}};

std::string GuidBytes(const GUID& guid) { return std::string(reinterpret_cast<const char*>(&guid), sizeof guid); }

// A list's saved bytes with every class id from replaced by to.
std::string WithClassId(std::string bytes, const GUID& from, const GUID& to) {
    const std::string a = GuidBytes(from), b = GuidBytes(to);
    for (size_t at = bytes.find(a); at != std::string::npos; at = bytes.find(a, at + b.size())) bytes.replace(at, a.size(), b);
    return bytes;
}

// The object stored at a position, held for the length of the statement
// that asks it for an interface.
struct ObjectAt {
    ObjectAt(IIndexValueCollection* list, ULONGLONG position) : object(nullptr) {
        list->GetObjectPtr(position, &object);
    }
    ~ObjectAt() {
        if (object) object->Release();
    }
    operator IBase*() const { return object; }
    IBase* object;
};

// A list holding one string object.
std::string ListWithString() {
    IndexList list;
    CObjectPtr<CStringImpl> text(CStringImpl::Create("x"));
    EXPECT_TRUE(list->AddObjectPtr(static_cast<IString*>(text.Get())));
    return SavedBytes(static_cast<IIndexValueCollection*>(list));
}

TEST(ClassFactory, EightThreadsGetOneFactoryBuiltOnce) {
    if (!testing_support::InFreshProcess()) return;  // the factory is built at the process's first call
    const LONG before = LibraryObjects();
    // A barrier: every thread is waiting before they are let go together.
    testing_threads::Signal go;
    volatile LONG waiting = 0;
    std::vector<IInstanceFactory*> got(8, nullptr);
    {
        std::vector<std::unique_ptr<testing_threads::Thread>> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back(new testing_threads::Thread([&, i] {
                InterlockedIncrement(&waiting);
                go.Wait();
                got[i] = Shared();
            }));
        ASSERT_TRUE(testing_threads::WaitUntil([&] { return waiting == 8; }));
        go.Set();
    }
    ASSERT_NE(got[0], nullptr);
    for (IInstanceFactory* factory : got) EXPECT_EQ(factory, got[0]);
    // The factory and one entry per class, and nothing more.
    EXPECT_EQ(before + 1 + (LONG)(sizeof kClasses / sizeof kClasses[0]), LibraryObjects());
    EXPECT_EQ(got[0], Shared());
    EXPECT_EQ(got[0], ByOrdinal<IInstanceFactory* (*)()>(2341)());
}

TEST(ClassFactory, MakesEachLibraryClassByItsClassId) {
    IInstanceFactory* factory = Shared();
    ASSERT_NE(factory, nullptr);
    for (const LibraryClass& c : kClasses) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(factory->IsRegisteredHere(c.clsid));
        void* object = nullptr;
        ASSERT_EQ(DV_S_OK, factory->CreateInstance(c.clsid, c.iid, &object));
        ASSERT_NE(object, nullptr);
        IBase* base = static_cast<IBase*>(object);
        // The main interface is the object's own: asking it again gives the
        // same pointer.
        void* again = nullptr;
        EXPECT_EQ(DV_S_OK, base->QueryInterface(c.iid, &again));
        EXPECT_EQ(object, again);
        static_cast<IBase*>(again)->Release();
        if (c.digestType) {
            IDigest* digest = static_cast<IDigest*>(object);
            EXPECT_EQ(c.digestType, digest->GetType());
            CObjectPtr<ISerializable> serializable;
            serializable.QueryFrom(base, IID_ISerializable);
            ASSERT_TRUE(serializable);
            ULONGLONG size = 0;
            ASSERT_TRUE(serializable->GetSize(&size));
            // The version item, then the value's blob item.
            EXPECT_EQ(5u + 5u + c.digestSize, size);
        }
        base->Release();
    }
}

TEST(ClassFactory, TheBuildFunctionAndTheCreatorsByOrdinal) {
    auto build = ByOrdinal<IInstanceFactory* (*)()>(2340);
    IInstanceFactory* own = build();
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, Shared());
    for (const LibraryClass& c : kClasses) EXPECT_TRUE(own->IsRegisteredHere(c.clsid)) << c.name;
    // The creators registered by the build are the exported ones: a second
    // registration of the same function counts as the same.
    const WORD ordinals[] = {2336, 2337, 2338, 2339};
    for (int i = 0; i < 4; ++i) {
        auto create = ByOrdinal<PFN_CREATE_OBJECT>(ordinals[i]);
        ASSERT_NE(create, nullptr);
        EXPECT_EQ(DV_S_OK, own->RegisterCreator(kLoadable[i], create));
        EXPECT_EQ(DV_S_OK, own->Unregister(kLoadable[i]));
        EXPECT_TRUE(own->IsRegisteredHere(kLoadable[i]));
        IBase* made = create();
        ASSERT_NE(made, nullptr);
        void* main = nullptr;
        EXPECT_EQ(DV_S_OK, made->QueryInterface(kLoadable[i], &main));
        EXPECT_EQ(static_cast<void*>(made), main);
        static_cast<IBase*>(main)->Release();
        made->Release();
    }
    own->Release();
}

// A class outside the library's table comes from the object repository: the
// silo's OBJID key names a fixture component, as an installer writes it.
TEST(ClassFactory, OtherClassesComeFromTheRepository) {
    silo_support::Isolated silo;
    ASSERT_TRUE(silo.Ok());
    const GUID clsid = {0x7E5C0C11, 0x1F2E, 0x4B3C, {0x9A, 0x8B, 0x7C, 0x6D, 0x5E, 0x4F, 0x30, 0x21}};
    wchar_t name[40];
    StringFromGUID2(clsid, name, 40);
    std::wstring folder = TestFolder();
    folder.pop_back();
    ASSERT_EQ(0u, brevik_test::RegImport(silo_support::Section(L"Druvan\\PathExpansionMap") + L"\"DVROOTX64\"=" +
                                             brevik_test::RegText(folder) + L"\r\n" +
                                             silo_support::Section(std::wstring(L"OBJID\\") + name) + L"\"InProc64\"=" +
                                             brevik_test::RegText(L"%DVROOTX64%\\lifetime_tracking.dll") + L"\r\n",
                                         L"/reg:32"));
    IInstanceFactory* factory = Shared();
    ASSERT_NE(factory, nullptr);
    EXPECT_FALSE(factory->IsRegisteredHere(clsid));
    void* object = nullptr;
    ASSERT_EQ(DV_S_OK, factory->CreateInstance(clsid, IID_IProbe, &object));
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(GetModuleHandleW((TestFolder() + L"lifetime_tracking.dll").c_str()), static_cast<IProbe*>(object)->Module());
    static_cast<IBase*>(object)->Release();
    EXPECT_TRUE(factory->IsRegisteredHere(clsid));
    EXPECT_EQ((HRESULT)0x80010203, factory->CreateInstance(CLSID_Nowhere, IID_IProbe, &object));
    EXPECT_EQ(object, nullptr);
}

// The four loadable classes, taken off the process-wide factory, come back
// with the first load, once.
TEST(ClassFactoryLoad, RegistersTheLoadableClassesAgainOnce) {
    if (!testing_support::InFreshProcess()) return;  // takes classes from the process's factory
    IndexList saved;
    CObjectPtr<CStringImpl> text(CStringImpl::Create("x"));
    CObjectPtr<CMemoryImpl> memory(CMemoryImpl::Create());
    ASSERT_TRUE(memory->Assign("\x01\x02\x03", 3));
    KeyDictionary inner;
    ASSERT_TRUE(inner->SetInt32(5, 55));
    IndexList innerList;
    ASSERT_TRUE(innerList->AddBool(true));
    ASSERT_TRUE(saved->AddObjectPtr(static_cast<IString*>(text.Get())));
    ASSERT_TRUE(saved->AddObjectPtr(static_cast<IMemory*>(memory.Get())));
    ASSERT_TRUE(saved->AddObjectPtr(static_cast<IKeyValueCollection*>(inner)));
    ASSERT_TRUE(saved->AddObjectPtr(static_cast<IIndexValueCollection*>(innerList)));
    const std::string bytes = SavedBytes(static_cast<IIndexValueCollection*>(saved));

    IInstanceFactory* factory = Shared();
    ASSERT_NE(factory, nullptr);
    for (const GUID& clsid : kLoadable) {
        ASSERT_EQ(DV_S_OK, factory->Unregister(clsid));
        ASSERT_FALSE(factory->IsRegisteredHere(clsid));
    }
    for (int load = 0; load < 2; ++load) {
        SCOPED_TRACE(load);
        IndexList loaded;
        ASSERT_TRUE(LoadBytes(static_cast<IIndexValueCollection*>(loaded), bytes));
        for (const GUID& clsid : kLoadable) EXPECT_TRUE(factory->IsRegisteredHere(clsid));
        ASSERT_EQ(4u, loaded->GetCount());
        CInterfacePtr<IString> string(ObjectAt(loaded, 0));
        ASSERT_TRUE(string);
        EXPECT_STREQ("x", string->GetStringA());
        CInterfacePtr<IMemory> blob(ObjectAt(loaded, 1));
        ASSERT_TRUE(blob);
        ASSERT_EQ(3u, blob->GetSize());
        EXPECT_EQ(0, memcmp("\x01\x02\x03", blob->GetPointer(), 3));
        CInterfacePtr<IKeyValueCollection> dictionary(ObjectAt(loaded, 2));
        ASSERT_TRUE(dictionary);
        long value = 0;
        EXPECT_TRUE(dictionary->GetInt32(5, &value));
        EXPECT_EQ(55, value);
        CInterfacePtr<IIndexValueCollection> list(ObjectAt(loaded, 3));
        ASSERT_TRUE(list);
        EXPECT_EQ(1u, list->GetCount());
    }
    // Registered once: one Unregister takes each away again.
    for (const GUID& clsid : kLoadable) {
        EXPECT_EQ(DV_S_OK, factory->Unregister(clsid));
        EXPECT_FALSE(factory->IsRegisteredHere(clsid));
    }
}

// Loads whose object value cannot be made fail, and leave the collection
// empty: a class id nobody knows, and a component whose factory answers
// success without an object.
TEST(ClassFactoryLoad, ObjectsThatCannotBeMadeFailTheLoad) {
    // {5C7E2A10-3B1D-4E8F-A6C2-9D0F1E2B3A52}
    const GUID CLSID_Empty = {0x5C7E2A10, 0x3B1D, 0x4E8F, {0xA6, 0xC2, 0x9D, 0x0F, 0x1E, 0x2B, 0x3A, 0x52}};
    ASSERT_EQ(DV_S_OK, Shared()->RegisterFactoryModule(CLSID_Empty, (TestFolder() + L"lifetime_emptyobject.dll").c_str()));
    void* nothing = reinterpret_cast<void*>(1);
    EXPECT_EQ(DV_S_OK, Shared()->CreateInstance(CLSID_Empty, IID_IBase, &nothing));
    EXPECT_EQ(nothing, nullptr);

    const std::string list = ListWithString();
    const struct {
        const char* name;
        GUID clsid;
    } cases[] = {{"unknown class", CLSID_Nowhere}, {"success without an object", CLSID_Empty}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = WithClassId(list, CLSID_StringImpl, c.clsid);
        ASSERT_NE(bytes, list);
        IndexList loaded;
        ASSERT_TRUE(loaded->AddInt32(1));
        EXPECT_FALSE(LoadBytes(static_cast<IIndexValueCollection*>(loaded), bytes));
        EXPECT_EQ(0u, loaded->GetCount());

        // The same object value in a dictionary.
        KeyDictionary dictionary;
        CObjectPtr<CStringImpl> text(CStringImpl::Create("x"));
        ASSERT_TRUE(dictionary->SetObjectPtr(9, static_cast<IString*>(text.Get())));
        const std::string keyed =
            WithClassId(SavedBytes(static_cast<IKeyValueCollection*>(dictionary)), CLSID_StringImpl, c.clsid);
        KeyDictionary keyedLoaded;
        ASSERT_TRUE(keyedLoaded->SetInt32(1, 1));
        EXPECT_FALSE(LoadBytes(static_cast<IKeyValueCollection*>(keyedLoaded), keyed));
        EXPECT_EQ(0u, keyedLoaded->GetCount());
    }
}

TEST(ClassFactoryLoad, AListHoldingItselfFailsCleanly) {
    IndexList list;
    ASSERT_TRUE(list->AddInt32(1));
    ASSERT_TRUE(list->AddObjectPtr(static_cast<IIndexValueCollection*>(list)));
    EXPECT_EQ("<failed>", SavedBytes(static_cast<IIndexValueCollection*>(list)));
    ULONGLONG size = 0;
    EXPECT_FALSE(list.serializable()->GetSize(&size));
    ASSERT_TRUE(list->SetCloneObjects(true));
    IBase* clone = nullptr;
    EXPECT_FALSE(list.cloneable()->Clone(&clone));
    EXPECT_EQ(clone, nullptr);
    // The list lets go of itself, so that it can go.
    EXPECT_TRUE(list->Clear());
}

TEST(ClassFactoryLoad, ADiagnosticsDictionarySizesSavesAndCopies) {
    KeyDictionary d;
    ASSERT_TRUE(FillDiagnostics(d));
    ExpectSizeMatchesSave(static_cast<IKeyValueCollection*>(d));
    // A copy made as the error store hands them out.
    void* made = nullptr;
    ASSERT_EQ(DV_S_OK, Shared()->CreateInstance(CLSID_KeyValueCollectionImpl, IID_IKeyValueCollection, &made));
    CObjectPtr<IKeyValueCollection> copy(static_cast<IKeyValueCollection*>(made));
    CObjectPtr<ICloneable> cloneable;
    cloneable.QueryFrom(copy.Get(), IID_ICloneable);
    ASSERT_TRUE(cloneable);
    ASSERT_TRUE(cloneable->CopyFrom(static_cast<IKeyValueCollection*>(d)));
    EXPECT_EQ(34u, copy->GetCount());
    EXPECT_EQ(SavedBytes(static_cast<IKeyValueCollection*>(d)), SavedBytes(copy.Get()));
}

// Whether each text follows the one before it in output.
bool InOrder(const std::string& output, std::initializer_list<const char*> texts) {
    size_t at = 0;
    for (const char* text : texts) {
        at = output.find(text, at);
        if (at == std::string::npos) return false;
        ++at;
    }
    return true;
}

// The probe ends with the process-wide factory holding a component's
// factory (object_values.cmake adds Wine's loader tracing to the unload).
std::string RunExitProbe(const wchar_t* mode, int& code) {
    std::string output;
    code = RunProgram(L"probe_factory_exit.exe", mode, output);
    return output;
}

TEST(ClassFactoryExit, AtProcessEndTheComponentIsNotCalledAfterItsDetach) {
    for (const wchar_t* mode : {L"return", L"exit"}) {
        SCOPED_TRACE(testing::Message() << (mode[0] == L'r' ? "return" : "exit"));
        int code = -1;
        const std::string output = RunExitProbe(mode, code);
        EXPECT_EQ(0, code) << output;
        EXPECT_TRUE(InOrder(output, {"marker: created 0x00010000", "marker: ending", "marker: fixture detached"}))
            << output;
        EXPECT_EQ(std::string::npos, output.find("after its detach")) << output;
    }
}

TEST(ClassFactoryExit, UnloadingTheLibraryReleasesTheComponentWhileItIsLoaded) {
    int code = -1;
    const std::string output = RunExitProbe(L"unload", code);
    EXPECT_EQ(0, code) << output;
    EXPECT_TRUE(InOrder(output, {"marker: created 0x00010000", "marker: freeing the copy", "marker: fixture factory released",
                                 "marker: fixture detached", "marker: copy freed 0x00000000"}))
        << output;
    EXPECT_EQ(std::string::npos, output.find("after its detach")) << output;
}

} // namespace
