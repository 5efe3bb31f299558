// The instance factory: creating by class identifier through each kind of
// registration, registration counts, the validation and sameness rules,
// broken component DLLs, pinning a creator's module, and the map's order.
#include "dvInstanceFactory.h"
#include "dvStringImpl.h"
#include "lifetime_support.h"
#include <atomic>
#include <memory>
#include <vector>

using namespace dvLib;
using namespace lifetime_support;

namespace {

// Taken from the library's own constant, so the clock step below stays just past the limit if the
// limit changes.
const DWORD Idle = CDllRecord::IdleMilliseconds;

// The three identifiers differ in their first field alone. Tests can reuse them with different
// registrations because those belong to the factory object a test creates for itself.
constexpr GUID CLSID_A = {0xA0000001, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID CLSID_B = {0xA0000002, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID CLSID_C = {0xA0000003, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
// {00000002-0000-0000-0000-000000000000}: an interface nothing answers
constexpr GUID IID_Unknown = {2, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// An object of the test program itself.
class CLocalProbe : public CObjectImpl<CLocalProbe, IProbe> {
public:
    // IProbe is the one interface entered here, so a request for IID_Unknown finds no match and
    // ends in DV_E_NOINTERFACE, although the object itself was created.
    DV_BEGIN_INTERFACE_TABLE(CLocalProbe)
    DV_INTERFACE_ENTRY(IID_IProbe, IProbe)
    DV_END_INTERFACE_TABLE()
    HMODULE Module() override { return ThisModule(); }
};

// A creator hands over one reference along with the pointer, so the AddRef comes before the return
// and the receiver has to release it.
IBase* CreateLocalProbe() {
    auto* probe = new CLocalProbe;
    probe->AddRef();
    return static_cast<IProbe*>(probe);
}
// A creator returns a pointer and no result code, so null is its way to report failure.
IBase* CreateNothing() { return nullptr; }

// Owns one reference to a factory separate from the process-wide one. Probes are declared after
// it, so they are destroyed first, while the registrations that created them still stand.
class Factory {
public:
    Factory() : m_impl(new CInstanceFactoryImpl) { m_impl->AddRef(); }
    ~Factory() { m_impl->Release(); }
    IInstanceFactory* operator->() const { return m_impl; }
    IInstanceFactory* Get() const { return m_impl; }

private:
    CInstanceFactoryImpl* m_impl;
};

HRESULT Create(IInstanceFactory* factory, const GUID& clsid, Held<IProbe>& probe) {
    return factory->CreateInstance(clsid, IID_IProbe, probe.Out());
}

// The registrations differ in who keeps the code loaded: for A it is the program itself, for B a
// reference held until the class is unregistered, and for C a lifetime manager that may unload the
// DLL while the class stays registered.
TEST(InstanceFactory, CreatesThroughEachKindOfRegistration) {
    const std::wstring plain = FixturePath(L"lifetime_plain");
    const std::wstring tracking = FixturePath(L"lifetime_tracking");
    // Set up before the managed module is registered, so that the idle time can pass by Advance
    // instead of by waiting.
    FakeClock clock(1000);
    Factory factory;
    IModuleLifetimeMgr* manager = GetLibraryModuleLifetimeMgr();
    ASSERT_NE(manager, nullptr);
    ASSERT_EQ(factory->RegisterCreator(CLSID_A, &CreateLocalProbe), DV_S_OK);
    ASSERT_EQ(factory->RegisterFactoryModule(CLSID_B, plain.c_str()), DV_S_OK);
    ASSERT_EQ(factory->RegisterManagedModule(CLSID_C, tracking.c_str(), manager, 0), DV_S_OK);
    EXPECT_TRUE(factory->IsRegistered(CLSID_C));
    EXPECT_TRUE(factory->IsRegisteredHere(CLSID_C));

    Held<IProbe> a, b, c;
    EXPECT_EQ(Create(factory.Get(), CLSID_A, a), DV_S_OK);
    // Module tells which module's code made the object; GetModuleHandleW with null gives the
    // running program, so this object did not come from a DLL.
    EXPECT_EQ(a->Module(), GetModuleHandleW(nullptr));
    EXPECT_EQ(Create(factory.Get(), CLSID_B, b), DV_S_OK);
    EXPECT_EQ(b->Module(), GetModuleHandleW(plain.c_str()));
    EXPECT_EQ(Create(factory.Get(), CLSID_C, c), DV_S_OK);
    EXPECT_EQ(c->Module(), GetModuleHandleW(tracking.c_str()));

    // The managed DLL goes when its object has been gone for ten minutes.
    c.Release();
    CModuleLifetimeClient* client = new CModuleLifetimeClient;
    client->AddRef();
    // The sweep at the release finds the DLL without objects; the one after
    // the idle time frees it.
    EXPECT_EQ(client->FreeUnusedDlls(nullptr), DV_S_FALSE);
    // One millisecond beyond the idle time, so the result does not depend on whether the limit
    // itself already counts as expired.
    clock.Advance(Idle + 1);
    EXPECT_EQ(client->FreeUnusedDlls(nullptr), DV_S_OK);
    client->Release();
    // CLSID_C was never unregistered, so this also shows that a managed registration does not keep
    // its DLL in memory.
    EXPECT_FALSE(IsLoaded(tracking));

    // This process is not isolated and has no settings module: the object
    // repository knows no class, and an unknown one is not found.
    Held<IProbe> none;
    EXPECT_EQ(factory->CreateInstance(CLSID_Probe, IID_IProbe, none.Out()), DV_E_INVALIDARG);
    EXPECT_FALSE(factory->IsRegistered(CLSID_Probe));
    // CLSID_A is registered, so the refusal here is about the null output pointer. In the next
    // call the class is found and the interface is what is missing, which gives a different code.
    EXPECT_EQ(factory->CreateInstance(CLSID_A, IID_IProbe, nullptr), DV_E_INVALIDARG);
    EXPECT_EQ(factory->CreateInstance(CLSID_A, IID_Unknown, none.Out()), DV_E_NOINTERFACE);
}

// Two registrations need two unregistrations: the count goes 1, 2, 1, 0. The class is still known
// at 1, and a third Unregister finds no entry and is refused.
TEST(InstanceFactory, RegistrationsAreCounted) {
    Factory factory;
    EXPECT_EQ(factory->RegisterCreator(CLSID_A, &CreateLocalProbe), DV_S_OK);
    EXPECT_EQ(factory->RegisterCreator(CLSID_A, &CreateLocalProbe), DV_S_OK);
    EXPECT_EQ(factory->Unregister(CLSID_A), DV_S_OK);
    EXPECT_TRUE(factory->IsRegisteredHere(CLSID_A));
    EXPECT_EQ(factory->Unregister(CLSID_A), DV_S_OK);
    EXPECT_FALSE(factory->IsRegisteredHere(CLSID_A));
    EXPECT_EQ(factory->Unregister(CLSID_A), DV_E_INVALIDARG);
}

TEST(InstanceFactory, CreatorsThatFail) {
    Factory factory;
    EXPECT_EQ(factory->RegisterCreator(CLSID_A, static_cast<PFN_CREATE_OBJECT>(nullptr)), DV_E_INVALIDARG);
    EXPECT_FALSE(factory->IsRegisteredHere(CLSID_A));
    ASSERT_EQ(factory->RegisterCreator(CLSID_A, &CreateNothing), DV_S_OK);
    Held<IProbe> probe;
    // The factory turns the creator's null into an out of memory result and leaves the output
    // pointer null, so a caller can test either one.
    EXPECT_EQ(Create(factory.Get(), CLSID_A, probe), DV_E_OUTOFMEMORY);
    EXPECT_EQ(probe.Get(), nullptr);
}

// What a second registration of a class identifier answers, after a first
// one that succeeded: the same thing counts again, anything else is refused.
TEST(InstanceFactory, ValidationAndSameness) {
    // Two of these paths defeat simple comparisons. plainElsewhere goes into lifetime_copy and
    // back out in capitals, so its text differs from plain but it names the same file.
    // trackingCopy has the same file name as tracking but is a separate file, and loads as a
    // separate module.
    const std::wstring folder = TestFolder();
    const std::wstring plain = FixturePath(L"lifetime_plain");
    const std::wstring plainElsewhere = folder + L"lifetime_copy\\..\\LIFETIME_PLAIN.DLL";
    const std::wstring tracking = FixturePath(L"lifetime_tracking");
    const std::wstring trackingCopy = folder + L"lifetime_copy\\lifetime_tracking.dll";
    // This reference keeps the handle valid for the whole table, even after a row's factory has
    // given up its own. It is given back at the end of the test.
    HMODULE plainModule = LoadLibraryW(plain.c_str());
    ASSERT_NE(plainModule, nullptr);
    IModuleLifetimeMgr* managerA = GetLibraryModuleLifetimeMgr();
    // A second manager, which differs from the library's own only in identity; the test owns it
    // and releases it at the end.
    IModuleLifetimeMgr* managerB = CModuleLifetimeMgrImpl::Create();

    typedef std::function<HRESULT(IInstanceFactory*)> Registration;
    // The path is captured by value because some rows build it from a temporary string; the
    // pointer from c_str must still be good when the row runs.
    auto byPath = [](std::wstring path) {
        return [path](IInstanceFactory* f) { return f->RegisterFactoryModule(CLSID_A, path.c_str()); };
    };
    auto byHandle = [](HMODULE module) {
        return [module](IInstanceFactory* f) { return f->RegisterFactoryModule(CLSID_A, module); };
    };
    // The name is kept as a bare pointer, which suits string literals and lets a row pass null.
    auto creatorByHandle = [](HMODULE module, const char* name) {
        return [module, name](IInstanceFactory* f) { return f->RegisterCreator(CLSID_A, module, name); };
    };
    auto creatorByPath = [](std::wstring path, const char* name) {
        return [path, name](IInstanceFactory* f) { return f->RegisterCreator(CLSID_A, path.c_str(), name); };
    };
    // Flags take part in validation but not in sameness: 1 after 0 counts as the same
    // registration, while 4 is refused both as a second registration and as a first one.
    auto managed = [](std::wstring path, IModuleLifetimeMgr* manager, ULONG flags) {
        return [path, manager, flags](IInstanceFactory* f) {
            return f->RegisterManagedModule(CLSID_A, path.c_str(), manager, flags);
        };
    };
    auto creator = [](PFN_CREATE_OBJECT function) {
        return [function](IInstanceFactory* f) { return f->RegisterCreator(CLSID_A, function); };
    };
    // A row's two steps both use CLSID_A. The first must succeed; expected is the answer to the
    // second.
    struct Case {
        const char* name;
        Registration first;
        Registration second;
        HRESULT expected;
    } cases[] = {
        {"factory path, same module in another folder and case", byPath(plain), byPath(plainElsewhere), DV_S_OK},
        {"factory path, same name but another module", byPath(tracking), byPath(trackingCopy), DV_E_INVALIDARG},
        {"factory path, another file name", byPath(plain), byPath(tracking), DV_E_INVALIDARG},
        {"factory path, then its handle", byPath(plain), byHandle(plainModule), DV_S_OK},
        {"factory handle, empty path", byHandle(plainModule), byPath(L""), DV_E_INVALIDARG},
        {"factory handle, null handle", byHandle(plainModule), byHandle(nullptr), DV_E_INVALIDARG},
        {"creator by handle, same export", creatorByHandle(plainModule, "CreateProbe"),
         creatorByHandle(plainModule, "CreateProbe"), DV_S_OK},
        {"creator by handle, another export", creatorByHandle(plainModule, "CreateProbe"),
         creatorByHandle(plainModule, "GetObjectCount"), DV_E_INVALIDARG},
        {"creator by handle, null name", creatorByHandle(plainModule, "CreateProbe"),
         creatorByHandle(plainModule, nullptr), DV_E_INVALIDARG},
        {"creator by path, then by handle", creatorByPath(plain, "CreateProbe"),
         creatorByHandle(plainModule, "CreateProbe"), DV_S_OK},
        {"creator by path, another case", creatorByPath(plain, "CreateProbe"),
         creatorByPath(plainElsewhere, "CreateProbe"), DV_S_OK},
        {"managed, same manager, name in another case", managed(tracking, managerA, 0),
         managed(folder + L"LIFETIME_TRACKING.dll", managerA, 1), DV_S_OK},
        {"managed, another manager", managed(tracking, managerA, 0), managed(tracking, managerB, 0), DV_E_INVALIDARG},
        {"managed, flags 4", managed(tracking, managerA, 0), managed(tracking, managerA, 4), DV_E_INVALIDARG},
        {"creator function, same", creator(&CreateLocalProbe), creator(&CreateLocalProbe), DV_S_OK},
        {"creator function, another", creator(&CreateLocalProbe), creator(&CreateNothing), DV_E_INVALIDARG},
        {"creator function, then a DLL's factory", creator(&CreateLocalProbe), byPath(plain), DV_E_INVALIDARG},
        {"DLL's factory, then a managed module", byPath(plain), managed(plain, managerA, 0), DV_E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new factory for each row, so no row starts with an entry left by the one before.
        Factory factory;
        ASSERT_EQ(c.first(factory.Get()), DV_S_OK);
        EXPECT_EQ(c.second(factory.Get()), c.expected);
        // A refused registration leaves the count as it was.
        EXPECT_EQ(factory->Unregister(CLSID_A), DV_S_OK);
        // One Unregister tells the two outcomes apart: an accepted second registration made the
        // count 2, so 1 is left and the class is still known; a refused one left it at 1, so it is
        // now gone.
        EXPECT_EQ(factory->IsRegisteredHere(CLSID_A), c.expected == DV_S_OK);
    }

    // Invalid first registrations.
    Factory factory;
    EXPECT_EQ(managed(tracking, managerA, 4)(factory.Get()), DV_E_INVALIDARG);
    EXPECT_EQ(managed(tracking, nullptr, 0)(factory.Get()), DV_E_INVALIDARG);
    EXPECT_EQ(managed(L"", managerA, 0)(factory.Get()), DV_E_INVALIDARG);
    // The casts choose the overload, since a bare null would fit both the path and the module
    // handle.
    EXPECT_EQ(factory->RegisterFactoryModule(CLSID_A, static_cast<const wchar_t*>(nullptr)), DV_E_INVALIDARG);
    EXPECT_EQ(factory->RegisterCreator(CLSID_A, static_cast<HMODULE>(nullptr), "CreateProbe"), DV_E_INVALIDARG);
    EXPECT_FALSE(factory->IsRegisteredHere(CLSID_A));
    managerB->Release();
    FreeLibrary(plainModule);
}

// Registering a factory or creator by path loads the DLL at once and looks up its export, so a bad
// DLL is refused there. A managed registration just stores the path, so a missing file shows up at
// the first creation.
TEST(InstanceFactory, BrokenDllsAndLongPaths) {
    const std::wstring longPath = TestFolder() + std::wstring(MAX_PATH, L'x') + L".dll";
    // Three characters of drive prefix and 256 of name make 259, which with the terminating null
    // fills MAX_PATH (260) exactly. One more character no longer fits.
    const std::wstring justFits = L"C:\\" + std::wstring(MAX_PATH - 1 - 3, L'y');
    const std::wstring tooLong = justFits + L"z";
    struct Case {
        const wchar_t* dll;
        HRESULT expected;
    } cases[] = {
        {L"lifetime_nofactory", DV_E_NOENTRYPOINT},
        {L"lifetime_nullfactory", DV_E_NOENTRYPOINT},
        {L"lifetime_failfactory", E_FAIL},
    };
    Factory factory;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dll);
        const std::wstring path = FixturePath(c.dll);
        EXPECT_EQ(factory->RegisterFactoryModule(CLSID_A, path.c_str()), c.expected);
        EXPECT_FALSE(factory->IsRegisteredHere(CLSID_A));
        // The load made to inspect the DLL has to be given back when the registration is refused,
        // or the DLL would stay in the process with no entry to release it.
        EXPECT_FALSE(IsLoaded(path));
    }
    const std::wstring plain = FixturePath(L"lifetime_plain");
    EXPECT_EQ(factory->RegisterCreator(CLSID_A, plain.c_str(), "NoSuchExport"), DV_E_NOENTRYPOINT);
    EXPECT_FALSE(IsLoaded(plain));
    EXPECT_EQ(factory->RegisterFactoryModule(CLSID_A, longPath.c_str()), DV_E_INVALIDARG);
    EXPECT_EQ(factory->RegisterManagedModule(CLSID_A, tooLong.c_str(), GetLibraryModuleLifetimeMgr(), 0),
              DV_E_INVALIDARG);
    // 259 characters fit; what is not there fails later, on creation.
    ASSERT_EQ(factory->RegisterManagedModule(CLSID_A, justFits.c_str(), GetLibraryModuleLifetimeMgr(), 0), DV_S_OK);
    Held<IProbe> probe;
    EXPECT_EQ(Create(factory.Get(), CLSID_A, probe), DV_E_MODULENOTFOUND);
}

// A creator function registered by address pins its module until the class
// is unregistered, whatever its caller does with the module meanwhile.
TEST(InstanceFactory, CreatorFunctionPinsItsModule) {
    const std::wstring plain = FixturePath(L"lifetime_plain");
    // The load checks below mean something only if nothing else in the process holds this DLL.
    ASSERT_FALSE(IsLoaded(plain));
    Factory factory;
    HMODULE module = LoadLibraryW(plain.c_str());
    ASSERT_NE(module, nullptr);
    auto create = reinterpret_cast<PFN_CREATE_OBJECT>(reinterpret_cast<void*>(GetProcAddress(module, "CreateProbe")));
    ASSERT_EQ(factory->RegisterCreator(CLSID_A, create), DV_S_OK);
    // This gives up the test's own reference, so from here on the registration alone keeps the
    // code behind create in memory.
    FreeLibrary(module);
    ASSERT_TRUE(IsLoaded(plain));
    {
        // The block ends the probe's life before Unregister. Its code lies in the DLL, so
        // releasing it after the unload would call into memory that is gone.
        Held<IProbe> probe;
        EXPECT_EQ(Create(factory.Get(), CLSID_A, probe), DV_S_OK);
        EXPECT_EQ(probe->Module(), module);
    }
    EXPECT_EQ(factory->Unregister(CLSID_A), DV_S_OK);
    EXPECT_FALSE(IsLoaded(plain));

    // The test program's own creators pin nothing.
    ASSERT_EQ(factory->RegisterCreator(CLSID_B, &CreateLocalProbe), DV_S_OK);
    EXPECT_EQ(factory->Unregister(CLSID_B), DV_S_OK);
}

// Checking that a path names the stored module loads it once more; that
// load is given back, so registrations and unregistrations balance.
TEST(InstanceFactory, RepeatedPathRegistrationsKeepNoExtraReference) {
    const std::wstring plain = FixturePath(L"lifetime_plain");
    ASSERT_FALSE(IsLoaded(plain));
    Factory factory;
    // Both kinds of registration by path are repeated, under two identifiers, so each has its own
    // entry and its own reference to the same DLL.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(factory->RegisterFactoryModule(CLSID_A, plain.c_str()), DV_S_OK);
        ASSERT_EQ(factory->RegisterCreator(CLSID_B, plain.c_str(), "CreateProbe"), DV_S_OK);
    }
    for (int i = 0; i < 3; ++i) {
        // Before round i each class still has 3 - i registrations, at least 1, so the DLL must be
        // loaded; after the third round both are at 0 and it must be gone.
        EXPECT_TRUE(IsLoaded(plain));
        ASSERT_EQ(factory->Unregister(CLSID_A), DV_S_OK);
        ASSERT_EQ(factory->Unregister(CLSID_B), DV_S_OK);
    }
    EXPECT_FALSE(IsLoaded(plain));
}

// Creations run on an entry outside the factory's lock; unregistering the
// class meanwhile must not pull the entry's factory from under them.
TEST(InstanceFactory, UnregisterWhileCreating) {
    const std::wstring plain = FixturePath(L"lifetime_plain");
    HMODULE pin = LoadLibraryW(plain.c_str());  // the objects' code stays
    ASSERT_NE(pin, nullptr);
    // The factory, the flag and the counters are captured by reference in the threads, so they are
    // declared outside the block that holds the threads.
    Factory factory;
    std::atomic<bool> stop{false};
    std::atomic<int> running{0};
    std::atomic<long> created{0};
    {
        std::vector<std::unique_ptr<testing_threads::Thread>> creators;
        for (int t = 0; t < 4; ++t)
            creators.emplace_back(new testing_threads::Thread([&] {
                ++running;
                while (!stop) {
                    Held<IProbe> probe;
                    // A failure is normal here, as the class is unregistered for part of the time;
                    // just the successes are counted. The probe goes out of scope on each turn, so
                    // objects do not pile up.
                    if (Create(factory.Get(), CLSID_A, probe) == DV_S_OK) ++created;
                }
            }));
        // Threads start slowly under Wine: the churn begins once every
        // creator is in its loop, and goes on until some creations went
        // through (within ten seconds).
        EXPECT_TRUE(testing_threads::WaitUntil([&] { return running == 4; }));
        const DWORD began = GetTickCount();
        // At least 300 rounds run. After that the loop continues only while nothing has been
        // created, for up to ten seconds; the unsigned subtraction stays right when the tick count
        // wraps to zero.
        for (int i = 0; i < 300 || (created == 0 && GetTickCount() - began < 10000); ++i) {
            // The count goes from 0 to 1 and back in each round, so the entry is really dropped
            // each time, and Sleep(0) offers the creators a turn while it exists.
            EXPECT_EQ(factory->RegisterFactoryModule(CLSID_A, plain.c_str()), DV_S_OK);
            Sleep(0);
            EXPECT_EQ(factory->Unregister(CLSID_A), DV_S_OK);
        }
        stop = true;
    }
    // Without a single success no creation would have met a registered class, and the test would
    // pass without having tried the race.
    EXPECT_GT(created, 0);
    FreeLibrary(pin);
}

TEST(InstanceFactory, AnswersBothInterfaceIdentifiers) {
    Factory factory;
    Held<> a, b, c, d;
    EXPECT_EQ(factory->QueryInterface(IID_IInstanceFactory, a.Out()), DV_S_OK);
    EXPECT_EQ(factory->QueryInterface(IID_IInstanceFactory2, b.Out()), DV_S_OK);
    EXPECT_EQ(factory->QueryInterface(IID_IBase, c.Out()), DV_S_OK);
    // All three identifiers lead to the same pointer, so callers may compare pointers to tell
    // whether two answers are one object.
    EXPECT_EQ(a.Get(), static_cast<IBase*>(factory.Get()));
    EXPECT_EQ(b.Get(), a.Get());
    EXPECT_EQ(c.Get(), a.Get());
    EXPECT_EQ(factory->QueryInterface(IID_IModuleLifetimeMgr, d.Out()), DV_E_NOINTERFACE);
    EXPECT_EQ(d.Get(), nullptr);
}

// A host that releases the process-wide factory it was handed (a habit from
// elsewhere), even twice, does not destroy it under the pointer that
// GetInstance keeps handing out; references that callers add are still
// theirs to give back.
TEST(InstanceFactory, ExtraReleasesLeaveTheProcessWideFactory) {
    IInstanceFactory* factory = CInstanceFactory::GetInstance();
    ASSERT_NE(factory, nullptr);
    // The test added no reference, so both releases are surplus. The answer stays at 1 or more
    // instead of reaching 0.
    EXPECT_GE(factory->Release(), 1);
    EXPECT_GE(factory->Release(), 1);
    ASSERT_EQ(CInstanceFactory::GetInstance(), factory);
    Held<IString> text;
    // Creating a string shows that the factory still works and kept its registrations, not merely
    // that its address is unchanged.
    ASSERT_EQ(CInstanceFactory::GetInstance()->CreateInstance(CLSID_StringImpl, IID_IString, text.Out()), DV_S_OK);
    ASSERT_NE(text.Get(), nullptr);
    EXPECT_TRUE(text->SetStringW(L"still here"));
    EXPECT_TRUE(factory->IsRegisteredHere(CLSID_StringImpl));

    // With the caller's reference the count is at least 2, and the release takes off exactly one:
    // the protection against surplus releases does not distort ordinary counting.
    const LONGLONG held = factory->AddRef();
    EXPECT_GE(held, 2);
    EXPECT_EQ(factory->Release(), held - 1);
}

// The map's order is the GUID's bytes in memory, not its fields' values.
TEST(InstanceFactory, GuidLessComparesBytes) {
    // Windows stores the fields with the low byte first. 0x00000100 lies in memory as 00 01 00 00
    // and 0x00000001 as 01 00 00 00, so the larger number sorts first. The same holds for the
    // second field in the third row. Equal identifiers must answer false, as std::map requires of
    // its comparison.
    struct Case {
        GUID a;
        GUID b;
        bool less;
    } cases[] = {
        {{0x00000100, 0, 0, {}}, {0x00000001, 0, 0, {}}, true},  // byte 0: 00 < 01
        {{0x00000001, 0, 0, {}}, {0x00000100, 0, 0, {}}, false},
        {{0, 0x0001, 0, {}}, {0, 0x0100, 0, {}}, false},
        {{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}}, {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}}, true},
        {{0xFFFFFFFF, 0, 0, {}}, {0, 0, 0, {1}}, false},
        {{7, 7, 7, {7}}, {7, 7, 7, {7}}, false},
    };
    GuidLess less;
    for (const Case& c : cases) EXPECT_EQ(less(c.a, c.b), c.less);
}

} // namespace
