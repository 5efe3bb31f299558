// The object repository and the instance factory's fallback to it, in a
// silo of this process's own: classes registered by reg.exe in the silo's
// OBJID key (32-bit view) and in the stand-in settings module's store,
// lookups through a fresh repository installed for each test, the settings
// module's factory hook on the loading thread, the factory's three bridges
// to the repository, and creations while classes are being added.
#include <gtest/gtest.h>
#include "dvObjectRepository.h"
#include "lifetime_support.h"
#include "manager_stub.h"
#include "settings_store.h"
#include "silo_support.h"
#include "trace_witness.h"
#include <atomic>
#include <memory>
#include <string>
#include <vector>

using namespace dvLib;
using brevik_test::RegImport;
using brevik_test::RegText;
using lifetime_support::FixturePath;
using lifetime_support::Held;
using lifetime_support::IsLoaded;
using settings_store::Store;
using settings_store::StoreSection;

namespace {

GUID TestClass(DWORD n) { return {0x7E5C0A00 + n, 0x1F2E, 0x4B3C, {0x9A, 0x8B, 0x7C, 0x6D, 0x5E, 0x4F, 0x30, 0x21}}; }

std::wstring Text(const GUID& clsid) {
    wchar_t text[40];
    StringFromGUID2(clsid, text, 40);
    return text;
}

// .reg lines of one class in the silo's OBJID key, and in the store.
std::wstring RegistryEntry(const std::wstring& name, const std::wstring& value) {
    return silo_support::Section(L"OBJID\\" + name) + L"\"InProc64\"=" + value + L"\r\n";
}
std::wstring StoreEntry(const std::wstring& name, const std::wstring& value) {
    return StoreSection(L"Druvan\\OBJID\\" + name) + L"\r\n\"InProc64\"=" + value + L"\r\n";
}
::testing::AssertionResult InRegistry(const std::wstring& body) {
    DWORD code = RegImport(body, L"/reg:32");
    if (code == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "reg import answered " << code;
}
::testing::AssertionResult InStore(const std::wstring& body) {
    DWORD code = Store::Seed(body);
    if (code == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "reg import answered " << code;
}

// The stand-in's own "GetObjectCount"; it must be loaded.
ULONG StandInObjects() {
    HMODULE module = GetModuleHandleW(settings_store::StandInPath().c_str());
    auto count = module ? reinterpret_cast<PFN_GET_OBJECT_COUNT>(
                              reinterpret_cast<void*>(GetProcAddress(module, "GetObjectCount")))
                        : nullptr;
    return count ? count() : 0xFFFFFFFF;
}

// The stand-in's factory hook while the object lives, on the copy of the
// module that the library loads.
class FactoryHook {
public:
    FactoryHook(PFN_DVSET_FACTORY_HOOK hook, void* context)
        : m_module(LoadLibraryW(settings_store::StandInPath().c_str())),
          m_set(m_module ? reinterpret_cast<PFN_DVSET_SET_FACTORY_HOOK>(
                               reinterpret_cast<void*>(GetProcAddress(m_module, "SetFactoryHook")))
                         : nullptr) {
        if (m_set) m_set(hook, context);
    }
    ~FactoryHook() {
        if (m_set) m_set(nullptr, nullptr);
        if (m_module) FreeLibrary(m_module);
    }
    bool Ok() const { return m_set != nullptr; }

private:
    HMODULE m_module;
    PFN_DVSET_SET_FACTORY_HOOK m_set;
};

// Loads of the repository's settings source: each makes one settings manager.
void CountLoads(void* context, const GUID& clsid) {
    if (IsEqualGUID(clsid, CLSID_SettingsManager)) static_cast<std::atomic<int>*>(context)->fetch_add(1);
}

class Factory {
public:
    Factory() : m_impl(new CInstanceFactoryImpl) { m_impl->AddRef(); }
    ~Factory() { m_impl->Release(); }
    IInstanceFactory* operator->() const { return m_impl; }

private:
    CInstanceFactoryImpl* m_impl;
};

class ObjectRepository : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_silo.Ok());
        CPathExpansion::SetCallback(settings_store::RootIsStandInFolder);
        ASSERT_EQ(&m_repository, SetObjectRepository(&m_repository));
    }
    void TearDown() override {
        SetObjectRepository(nullptr);
        SetRegistrationFlag(true);
        CPathExpansion::SetCallback(nullptr);
    }

    silo_support::Isolated m_silo;
    Store m_store;
    CObjectRepository m_repository;
};

// ------------------------------------------------------------ the sources

TEST_F(ObjectRepository, BothSourcesAreReadAndTheSettingsStoreWins) {
    const GUID both = TestClass(1), registryOnly = TestClass(2), storeOnly = TestClass(3);
    ASSERT_TRUE(InRegistry(RegistryEntry(Text(both), RegText(L"C:\\Registry\\both.dll")) +
                           RegistryEntry(Text(registryOnly), RegText(L"C:\\Registry\\only.dll"))));
    ASSERT_TRUE(InStore(StoreEntry(Text(both), RegText(L"C:\\Store\\both.dll")) +
                        StoreEntry(Text(storeOnly), RegText(L"C:\\Store\\only.dll"))));
    // The installer's writes are where the library looks: the 32-bit view.
    EXPECT_EQ("REG_SZ C:\\Registry\\only.dll",
              brevik_test::RegValue(silo_support::RegKey(L"OBJID\\" + Text(registryOnly)), L"InProc64", L"/reg:32"));

    const struct {
        GUID clsid;
        const wchar_t* path;
    } cases[] = {
        {both, L"C:\\Store\\both.dll"},
        {registryOnly, L"C:\\Registry\\only.dll"},
        {storeOnly, L"C:\\Store\\only.dll"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.path);
        EXPECT_TRUE(IsObjectRegistered(c.clsid));
        CStringW path;
        EXPECT_TRUE(GetObjectPath(c.clsid, path));
        EXPECT_STREQ(c.path, path);
    }
    CStringW untouched(L"untouched");
    EXPECT_FALSE(IsObjectRegistered(TestClass(4)));
    EXPECT_FALSE(GetObjectPath(TestClass(4), untouched));
    EXPECT_STREQ(L"untouched", untouched);
}

TEST_F(ObjectRepository, AClassRegisteredAfterTheFirstLookupIsFound) {
    ASSERT_TRUE(InRegistry(RegistryEntry(Text(TestClass(10)), RegText(L"C:\\first.dll"))));
    EXPECT_TRUE(IsObjectRegistered(TestClass(10)));
    EXPECT_FALSE(IsObjectRegistered(TestClass(11)));
    EXPECT_FALSE(IsObjectRegistered(TestClass(12)));
    ASSERT_TRUE(InRegistry(RegistryEntry(Text(TestClass(11)), RegText(L"C:\\later.dll"))));
    ASSERT_TRUE(InStore(StoreEntry(Text(TestClass(12)), RegText(L"C:\\later-in-store.dll"))));
    CStringW path;
    EXPECT_TRUE(GetObjectPath(TestClass(11), path));
    EXPECT_STREQ(L"C:\\later.dll", path);
    EXPECT_TRUE(GetObjectPath(TestClass(12), path));
    EXPECT_STREQ(L"C:\\later-in-store.dll", path);
    EXPECT_TRUE(IsObjectRegistered(TestClass(10)));
}

// What either source may hold beside its classes: names that are no braced
// GUID (a ProgID among them, which the system would map to its own class),
// keys without a usable path, and answers of the settings module that do
// not end inside the buffer they were asked into.
TEST_F(ObjectRepository, OnlyBracedGuidsWithAReadablePathCount) {
    // The class the system would take the ProgID for.
    GUID htmlfile;
    ASSERT_EQ(S_OK, CLSIDFromString(L"htmlfile", &htmlfile));
    const GUID lowerCase = TestClass(20), noPath = TestClass(21), dwordPath = TestClass(22), good = TestClass(23),
               longName = TestClass(24), longPath = TestClass(25), storeGood = TestClass(26);
    std::wstring lower = Text(lowerCase);
    for (wchar_t& c : lower) c = towlower(c);
    ASSERT_TRUE(InRegistry(RegistryEntry(L"htmlfile", RegText(L"C:\\progid.dll")) +
                           RegistryEntry(L"not a class id", RegText(L"C:\\name.dll")) +
                           RegistryEntry(Text(TestClass(27)).substr(1, 36), RegText(L"C:\\unbraced.dll")) +
                           RegistryEntry(lower, RegText(L"C:\\lower.dll")) +
                           silo_support::Section(L"OBJID\\" + Text(noPath)) +
                           RegistryEntry(Text(dwordPath), L"dword:00000001") +
                           RegistryEntry(Text(good), RegText(L"C:\\good.dll"))));
    // In the store: a name whose first 40 characters hold a class id and
    // more, handed back without a terminator, and a path longer than the
    // 260 characters asked for, answered as a success without a copy.
    ASSERT_TRUE(InStore(StoreEntry(L"htmlfile", RegText(L"C:\\progid.dll")) +
                        StoreEntry(Text(longName) + L"-and-more", RegText(L"C:\\long-name.dll")) +
                        StoreEntry(Text(longPath), RegText(L"C:\\" + std::wstring(300, L'p') + L".dll")) +
                        StoreEntry(Text(dwordPath), L"dword:00000002") +
                        StoreEntry(Text(storeGood), RegText(L"C:\\store-good.dll")) + StoreSection(L"") +
                        L"\r\n\"UnterminatedListNames\"=dword:00000001\r\n\"SizeQueriesSucceed\"=dword:00000001\r\n"));

    const struct {
        GUID clsid;
        const wchar_t* path;  // null: not registered
    } cases[] = {
        {htmlfile, nullptr}, {TestClass(27), nullptr},         {lowerCase, L"C:\\lower.dll"},
        {noPath, nullptr},   {dwordPath, nullptr},             {good, L"C:\\good.dll"},
        {longName, nullptr}, {longPath, nullptr},              {storeGood, L"C:\\store-good.dll"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << Text(c.clsid).c_str());
        CStringW path(L"untouched");
        EXPECT_EQ(c.path != nullptr, GetObjectPath(c.clsid, path));
        EXPECT_STREQ(c.path ? c.path : L"untouched", path);
    }
}

TEST_F(ObjectRepository, PathsAreExpandedWhenHandedOut) {
    ASSERT_TRUE(InStore(StoreEntry(Text(TestClass(30)), RegText(L"%DVROOTX64%\\Components\\c.dll")) +
                        StoreEntry(Text(TestClass(31)), RegText(L"%NOSUCHTOKEN%\\c.dll"))));
    CStringW path;
    EXPECT_TRUE(GetObjectPath(TestClass(30), path));
    EXPECT_EQ(settings_store::StandInFolder() + L"\\Components\\c.dll", std::wstring(path.GetString()));
    // Known, but with a path that cannot be expanded.
    path = L"untouched";
    EXPECT_TRUE(IsObjectRegistered(TestClass(31)));
    EXPECT_FALSE(GetObjectPath(TestClass(31), path));
    EXPECT_STREQ(L"untouched", path);
}

// Every load releases what it made of the settings module.
TEST_F(ObjectRepository, LoadsLeaveNoSettingsObjectsBehind) {
    ASSERT_TRUE(InStore(StoreEntry(Text(TestClass(40)), RegText(L"C:\\x.dll"))));
    std::atomic<int> loads{0};
    FactoryHook hook(&CountLoads, &loads);
    ASSERT_TRUE(hook.Ok());
    EXPECT_TRUE(IsObjectRegistered(TestClass(40)));
    EXPECT_EQ(1, loads.load());
    EXPECT_EQ(0u, StandInObjects());
    // A miss reloads.
    EXPECT_FALSE(IsObjectRegistered(TestClass(41)));
    EXPECT_EQ(2, loads.load());
    EXPECT_EQ(0u, StandInObjects());
    EXPECT_TRUE(IsObjectRegistered(TestClass(40)));
    EXPECT_EQ(2, loads.load());
}

// The settings module's factory runs on the loading thread while the
// repository loads; from there a component may ask the repository on
// another thread and wait for it, or ask on this very thread.
struct LoadingThreadHook {
    GUID clsid;
    GUID unknown;
    std::atomic<LONG> claimed{0};
    DWORD loadingThread = 0;
    int reentries = 0;
    bool otherFinished = false;
    bool otherFound = false;
    CStringW otherPath;
    bool ownAnswer = true;
};

void AskFromTheLoadingThread(void* context, const GUID& clsid) {
    auto* s = static_cast<LoadingThreadHook*>(context);
    if (!IsEqualGUID(clsid, CLSID_SettingsManager)) return;
    LONG expected = 0;
    if (!s->claimed.compare_exchange_strong(expected, 1)) {
        if (GetCurrentThreadId() == s->loadingThread) ++s->reentries;
        return;
    }
    s->loadingThread = GetCurrentThreadId();
    {
        testing_threads::Thread other([s] { s->otherFound = GetObjectPath(s->clsid, s->otherPath); });
        s->otherFinished = other.Join(10000) == WAIT_OBJECT_0;
        if (!s->otherFinished) return;  // the thread is joined for good when it goes
    }
    // A miss here would reload, and so call this hook again on this thread.
    s->ownAnswer = IsObjectRegistered(s->unknown);
}

TEST_F(ObjectRepository, LookupsDuringALoadNeitherWaitForItNorStartAnother) {
    LoadingThreadHook state;
    state.clsid = TestClass(50);
    state.unknown = TestClass(51);
    ASSERT_TRUE(InStore(StoreEntry(Text(state.clsid), RegText(L"C:\\hooked.dll"))));
    FactoryHook hook(&AskFromTheLoadingThread, &state);
    ASSERT_TRUE(hook.Ok());
    bool found = false;
    lifetime_support::MustFinishWithin(30000, [&] { found = IsObjectRegistered(state.clsid); });
    EXPECT_TRUE(found);
    EXPECT_NE(0u, state.loadingThread);
    EXPECT_TRUE(state.otherFinished);
    EXPECT_TRUE(state.otherFound);
    EXPECT_STREQ(L"C:\\hooked.dll", state.otherPath);
    // Answered from the map in place, without a load of its own.
    EXPECT_FALSE(state.ownAnswer);
    EXPECT_EQ(0, state.reentries);
    EXPECT_EQ(0u, StandInObjects());
}

// ------------------------------------------------------- the installed one

class CHostRepository : public IObjectRepository {
public:
    bool IsRegistered(const GUID& clsid) override {
        ++asked;
        return IsEqualGUID(clsid, known);
    }
    bool GetPath(const GUID& clsid, CStringW& path) override {
        ++asked;
        if (!IsEqualGUID(clsid, known)) return false;
        path = FixturePath(L"lifetime_tracking").c_str();
        return true;
    }
    GUID known = TestClass(60);
    int asked = 0;
};

TEST_F(ObjectRepository, AHostsRepositoryServesUntilItIsRemoved) {
    CHostRepository host;
    ASSERT_TRUE(InRegistry(RegistryEntry(Text(TestClass(61)), RegText(L"C:\\static.dll"))));
    EXPECT_EQ(&host, SetObjectRepository(&host));
    EXPECT_TRUE(IsObjectRegistered(TestClass(60)));
    EXPECT_FALSE(IsObjectRegistered(TestClass(61)));
    {
        // The factory's bridges go to the host's repository too.
        Factory factory;
        EXPECT_TRUE(factory->IsRegistered(TestClass(60)));
        Held<IProbe> probe;
        EXPECT_EQ(DV_S_OK, factory->CreateInstance(TestClass(60), IID_IProbe, probe.Out()));
        ASSERT_NE(nullptr, probe.Get());
        EXPECT_EQ(GetModuleHandleW(FixturePath(L"lifetime_tracking").c_str()), probe->Module());
    }
    EXPECT_EQ(4, host.asked);

    // NULL puts the library's own back.
    IObjectRepository* own = SetObjectRepository(nullptr);
    ASSERT_NE(nullptr, own);
    EXPECT_NE(static_cast<IObjectRepository*>(&host), own);
    EXPECT_NE(static_cast<IObjectRepository*>(&m_repository), own);
    EXPECT_TRUE(IsObjectRegistered(TestClass(61)));
    EXPECT_FALSE(IsObjectRegistered(TestClass(60)));
    EXPECT_EQ(4, host.asked);
}

// ------------------------------------------------- not isolated (a child)

// The same program started with "--dv-child unisolated": not isolated and
// without an expansion callback, neither source can be read. Prints, for
// three lookups in a row, what each found and the failed loads of each
// source that the trace sink saw.
int RunChildIfAsked() {
    if (!wcsstr(GetCommandLineW(), L"--dv-child unisolated")) return 0;
    // {182f5ae3-dc33-4e06-b110-86fbc2a0b81c}: the repository's trace points;
    // 10 and 11 are the failed loads of the settings store and the registry.
    const GUID unit = {0x182f5ae3, 0xdc33, 0x4e06, {0xb1, 0x10, 0x86, 0xfb, 0xc2, 0xa0, 0xb8, 0x1c}};
    testing_support::TraceWitness witness;
    for (int lookup = 0; lookup < 3; ++lookup) {
        witness.Clear();
        CStringW path;
        const bool found = lookup == 1 ? GetObjectPath(TestClass(70), path) : IsObjectRegistered(TestClass(70));
        int store = 0, registry = 0;
        for (const auto& e : witness.Events()) {
            if (!IsEqualGUID(e.guid, unit)) continue;
            store += e.number == 10;
            registry += e.number == 11;
        }
        printf("lookup %d: found %d, store loads failed %d, registry loads failed %d\n", lookup, (int)found, store,
               registry);
    }
    Factory factory;
    Held<IProbe> probe;
    printf("create %08lX\n", (unsigned long)factory->CreateInstance(TestClass(70), IID_IProbe, probe.Out()));
    fflush(stdout);
    ExitProcess(0);
}
const int s_child = RunChildIfAsked();

TEST(ObjectRepositoryUnisolated, EveryLookupTriesBothSourcesAgain) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::string output;
    ASSERT_EQ(0, testing_support::RunProgram(self, L"--dv-child unisolated", output));
    EXPECT_EQ("lookup 0: found 0, store loads failed 1, registry loads failed 1\r\n"
              "lookup 1: found 0, store loads failed 1, registry loads failed 1\r\n"
              "lookup 2: found 0, store loads failed 1, registry loads failed 1\r\n"
              "create 80010203\r\n",
              output);
}

// ---------------------------------------------------- the factory's bridges

TEST_F(ObjectRepository, AFactoryRegistersARepositoryClassOnItsFirstCreation) {
    const std::wstring tracking = FixturePath(L"lifetime_tracking");
    const GUID onlyHere = TestClass(80), another = TestClass(81), unknown = TestClass(82);
    ASSERT_TRUE(InRegistry(RegistryEntry(Text(onlyHere), RegText(tracking)) +
                           RegistryEntry(Text(another), RegText(tracking))));
    std::atomic<int> loads{0};
    FactoryHook hook(&CountLoads, &loads);
    ASSERT_TRUE(hook.Ok());
    Factory factory;

    EXPECT_FALSE(factory->IsRegisteredHere(onlyHere));
    Held<IProbe> first, second;
    ASSERT_EQ(DV_S_OK, factory->CreateInstance(onlyHere, IID_IProbe, first.Out()));
    EXPECT_EQ(GetModuleHandleW(tracking.c_str()), first->Module());
    EXPECT_TRUE(factory->IsRegisteredHere(onlyHere));
    EXPECT_EQ(1, loads.load());
    // From the map now: the repository is not asked again.
    ASSERT_EQ(DV_S_OK, factory->CreateInstance(onlyHere, IID_IProbe, second.Out()));
    EXPECT_EQ(1, loads.load());

    // The entry is a managed module of the library's own manager: the same
    // registration counts once more, another kind or manager is refused.
    IModuleLifetimeMgr* other = CModuleLifetimeMgrImpl::Create();
    EXPECT_EQ(DV_E_INVALIDARG, factory->RegisterFactoryModule(onlyHere, tracking.c_str()));
    EXPECT_EQ(DV_E_INVALIDARG, factory->RegisterManagedModule(onlyHere, tracking.c_str(), other, 1));
    EXPECT_EQ(DV_S_OK, factory->RegisterManagedModule(onlyHere, tracking.c_str(), GetLibraryModuleLifetimeMgr(), 1));
    other->Release();

    // Slot 11 answers for a class the map lacks; slot 13 does not.
    EXPECT_TRUE(factory->IsRegistered(another));
    EXPECT_FALSE(factory->IsRegisteredHere(another));
    EXPECT_FALSE(factory->IsRegistered(unknown));

    // A class nobody knows fails and changes nothing.
    Held<IProbe> none;
    EXPECT_EQ(DV_E_INVALIDARG, factory->CreateInstance(unknown, IID_IProbe, none.Out()));
    EXPECT_EQ(nullptr, none.Get());
    EXPECT_FALSE(factory->IsRegisteredHere(unknown));
    EXPECT_FALSE(factory->IsRegisteredHere(another));
    EXPECT_EQ(DV_S_OK, factory->Unregister(onlyHere));
    EXPECT_EQ(DV_S_OK, factory->Unregister(onlyHere));
    EXPECT_EQ(DV_E_INVALIDARG, factory->Unregister(onlyHere));
}

// Threads racing to make the first object of a class that only the
// repository knows register it once between them: one Unregister takes it
// away again, as after a creation on one thread.
TEST_F(ObjectRepository, RacingFirstCreationsRegisterTheClassOnce) {
    const std::wstring tracking = FixturePath(L"lifetime_tracking");
    const GUID clsid = TestClass(95);
    ASSERT_TRUE(InRegistry(RegistryEntry(Text(clsid), RegText(tracking))));
    const int creators = 8;
    Factory factory;
    testing_threads::Signal go;
    std::atomic<int> created{0};
    lifetime_support::MustFinishWithin(60000, [&] {
        std::vector<std::unique_ptr<testing_threads::Thread>> threads;
        for (int t = 0; t < creators; ++t)
            threads.emplace_back(new testing_threads::Thread([&] {
                Held<IProbe> probe;
                if (go.Wait() && factory->CreateInstance(clsid, IID_IProbe, probe.Out()) == DV_S_OK && probe.Get())
                    ++created;
            }));
        go.Set();
    });
    EXPECT_EQ(creators, created.load());
    EXPECT_TRUE(factory->IsRegisteredHere(clsid));
    EXPECT_EQ(DV_S_OK, factory->Unregister(clsid));
    EXPECT_FALSE(factory->IsRegisteredHere(clsid));
    EXPECT_EQ(DV_E_INVALIDARG, factory->Unregister(clsid));
}

// A manager that records which of its path forms a managed entry calls.
class CRecordingManager : public testing_managers::CManagerStub<CRecordingManager> {
public:
    DV_BEGIN_INTERFACE_TABLE(CRecordingManager)
    DV_INTERFACE_ENTRY(IID_IModuleLifetimeMgr, IModuleLifetimeMgr)
    DV_END_INTERFACE_TABLE()
    using CManagerStub::CreateInstance;
    HRESULT CreateInstance(const wchar_t* path, const GUID&, const GUID&, ULONG flags, void**) override {
        calls.push_back(L"flags " + std::to_wstring(flags) + L" " + path);
        return DV_E_NOTIMPL;
    }
    HRESULT CreateInstance(const wchar_t* path, const GUID&, const GUID&, void**) override {
        calls.push_back(std::wstring(L"no flags ") + path);
        return DV_E_NOTIMPL;
    }
    HRESULT ObjectReleased(HMODULE) override { return DV_S_OK; }
    HRESULT ObjectCreated(HMODULE) override { return DV_S_OK; }
    std::vector<std::wstring> calls;
};

TEST_F(ObjectRepository, RegisterFromRepositoryUsesTheGivenManagerAndFlags) {
    const GUID clsid = TestClass(90);
    ASSERT_TRUE(InStore(StoreEntry(Text(clsid), RegText(L"%DVROOTX64%\\component.dll"))));
    const std::wstring expanded = settings_store::StandInFolder() + L"\\component.dll";
    CRecordingManager* manager = new CRecordingManager;
    manager->AddRef();
    for (ULONG flags : {0ul, 1ul}) {
        SCOPED_TRACE(flags);
        Factory factory;
        ASSERT_EQ(DV_S_OK, factory->RegisterFromRepository(clsid, manager, flags));
        Held<IProbe> probe;
        EXPECT_EQ(DV_E_NOTIMPL, factory->CreateInstance(clsid, IID_IProbe, probe.Out()));
        ASSERT_FALSE(manager->calls.empty());
        EXPECT_EQ((flags ? L"flags 1 " : L"no flags ") + expanded, manager->calls.back());
        EXPECT_EQ(DV_E_INVALIDARG, factory->RegisterFromRepository(TestClass(91), manager, flags));
        EXPECT_FALSE(factory->IsRegisteredHere(TestClass(91)));
    }
    EXPECT_EQ(2u, manager->calls.size());
    manager->Release();
}

// -------------------------------------------------------------- the stress

// Creations of classes that only the repository knows, each through a
// factory of its own so that every one asks the repository, while other
// threads register more classes in both sources: the classes registered
// before a creation asks for them are always found.
TEST_F(ObjectRepository, CreationsWhileClassesAreAddedAllSucceed) {
    const std::wstring dlls[] = {FixturePath(L"lifetime_stress1"), FixturePath(L"lifetime_stress2"),
                                 FixturePath(L"lifetime_stress3")};
    const DWORD initial = 12, added = 12;
    std::wstring registry, store;
    for (DWORD i = 0; i < initial; ++i)
        (i % 2 ? registry : store) +=
            i % 2 ? RegistryEntry(Text(TestClass(100 + i)), RegText(dlls[i % 3]))
                  : StoreEntry(Text(TestClass(100 + i)), RegText(dlls[i % 3]));
    ASSERT_TRUE(InRegistry(registry));
    ASSERT_TRUE(InStore(store));

    CCriticalSection lock;
    std::vector<DWORD> available;
    for (DWORD i = 0; i < initial; ++i) available.push_back(i);
    std::atomic<int> created{0}, failed{0};
    auto add = [&](DWORD first) {
        for (DWORD i = first; i < initial + added; i += 2) {
            const std::wstring name = Text(TestClass(100 + i));
            const std::wstring key = i % 2 ? silo_support::RootKey() + L"\\OBJID\\" + name
                                           : settings_store::StoreKey() + L"\\Druvan\\OBJID\\" + name;
            HKEY written = nullptr;
            if (RegCreateKeyExW(i % 2 ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0,
                                KEY_SET_VALUE | (i % 2 ? KEY_WOW64_32KEY : 0), nullptr, &written,
                                nullptr) != ERROR_SUCCESS)
                continue;
            const std::wstring& dll = dlls[i % 3];
            RegSetValueExW(written, L"InProc64", 0, REG_SZ, reinterpret_cast<const BYTE*>(dll.c_str()),
                           (DWORD)((dll.size() + 1) * sizeof(wchar_t)));
            RegCloseKey(written);
            CScopedLock guard(&lock, INFINITE, FALSE);
            available.push_back(i);
        }
    };
    auto create = [&](DWORD seed) {
        for (int n = 0; n < 30; ++n) {
            DWORD i;
            {
                CScopedLock guard(&lock, INFINITE, FALSE);
                seed = seed * 1103515245 + 12345;
                i = available[(seed >> 8) % available.size()];
            }
            Factory factory;
            Held<IProbe> probe;
            if (factory->CreateInstance(TestClass(100 + i), IID_IProbe, probe.Out()) == DV_S_OK && probe.Get() &&
                probe->Module() == GetModuleHandleW(dlls[i % 3].c_str()))
                ++created;
            else
                ++failed;
        }
    };
    lifetime_support::MustFinishWithin(60000, [&] {
        std::vector<std::unique_ptr<testing_threads::Thread>> threads;
        for (DWORD t = 0; t < 2; ++t) threads.emplace_back(new testing_threads::Thread([&, t] { add(initial + t); }));
        for (DWORD t = 0; t < 4; ++t) threads.emplace_back(new testing_threads::Thread([&, t] { create(t + 1); }));
    });
    EXPECT_EQ(0, failed.load());
    EXPECT_EQ(120, created.load());
    for (const std::wstring& dll : dlls) {
        SCOPED_TRACE(testing::Message() << dll.c_str());
        HMODULE module = GetModuleHandleW(dll.c_str());
        ASSERT_NE(nullptr, module);
        auto count = reinterpret_cast<PFN_GET_OBJECT_COUNT>(
            reinterpret_cast<void*>(GetProcAddress(module, "GetObjectCount")));
        EXPECT_EQ(0u, count());
    }
    EXPECT_EQ(0u, StandInObjects());
}

} // namespace
