// The DLL lifetime manager, driven through module lifetime managers as the
// library's callers drive it: loading by path, counting, the idle sweep,
// broken component DLLs, one record per DLL, and calls that re-enter the
// manager from the DLLs' own code.
#include "lifetime_support.h"
#include "dvTrace.h"
#include "fresh_process.h"
#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace dvLib;
using namespace lifetime_support;

namespace {

const DWORD Idle = CDllRecord::IdleMilliseconds;

// A module lifetime manager with a DLL lifetime manager of its own, so that
// every test starts without records.
class LocalManager {
public:
    // Without a manager or its client the test fails here rather than on
    // the null pointer every later use would follow.
    LocalManager() : m_manager(CModuleLifetimeMgrLocalImpl::Create()) {
        if (!m_manager) Abandon("no local manager was made");
        if (m_manager->QueryInterface(IID_IModuleLifetimeClient, reinterpret_cast<void**>(&m_client)) != DV_S_OK ||
            !m_client) {
            m_manager->Release();
            Abandon("the local manager does not answer IModuleLifetimeClient");
        }
    }
    ~LocalManager() {
        m_client->Release();
        m_manager->Release();
    }
    IModuleLifetimeMgr* operator->() const { return m_manager; }
    IModuleLifetimeMgr* Get() const { return m_manager; }
    HRESULT Sweep() { return m_client->FreeUnusedDlls(nullptr); }
    HRESULT Create(const std::wstring& path, void** out) {
        return m_manager->CreateInstance(path.c_str(), CLSID_Probe, IID_IProbe, out);
    }

private:
    // Google Test reports an exception out of the test body as the test's
    // failure, with the reason.
    [[noreturn]] static void Abandon(const char* why) { throw std::runtime_error(why); }
    IModuleLifetimeMgr* m_manager;
    IModuleLifetimeClient* m_client = nullptr;
};

ULONG g_dllAnswer;
ULONG DllObjectCount() { return g_dllAnswer; }
HRESULT NoFactory(const GUID&, IFactory** factory) {
    *factory = nullptr;
    return DV_E_FAIL;
}

// Counts trace points of level error or worse.
struct ErrorTraces {
    ErrorTraces() { SetTraceSink(&Sink, this, 2, 0xFFFFFFFF); }
    ~ErrorTraces() { SetTraceSink(nullptr, nullptr, 0, 0); }
    static void WINAPI Sink(void* self, const GUID*, USHORT, UCHAR, ULONG, ULONG, const void* const*, const ULONG*) {
        ++static_cast<ErrorTraces*>(self)->count;
    }
    std::atomic<int> count{0};
};

// A record counts itself while every object came from a tracking factory;
// after that only the DLL knows, and the record never calls it idle.
TEST(DllRecord, CountsReleaseTicksAndHandsOverToTheDll) {
    FakeClock clock(0);
    CDllRecord record(GetModuleHandleW(nullptr), L"component.dll", &NoFactory, &DllObjectCount);
    g_dllAnswer = 42;
    EXPECT_EQ(record.ObjectCreated(), 1);
    EXPECT_EQ(record.ObjectCreated(), 2);
    EXPECT_EQ(record.GetObjectCount(), 2u);
    EXPECT_EQ(record.ObjectReleased(), 1);
    EXPECT_EQ(record.GetLastReleaseTick(), 0u);
    EXPECT_EQ(record.ObjectReleased(), 0);
    EXPECT_EQ(record.GetLastReleaseTick(), 1u);  // a release at tick 0 is kept as 1
    EXPECT_FALSE(record.IsIdle(Idle + 1));
    // The DLL's own count is asked as well: an object that the record
    // missed keeps its DLL.
    EXPECT_FALSE(record.IsIdle(Idle + 2));
    g_dllAnswer = 0;
    EXPECT_TRUE(record.IsIdle(Idle + 2));
    {
        // One release too many is traced and not counted: the next object
        // still counts as one.
        ErrorTraces traces;
        EXPECT_EQ(record.ObjectReleased(), 0);
        EXPECT_EQ(traces.count, 1);
    }
    EXPECT_EQ(record.GetObjectCount(), 0u);
    EXPECT_EQ(record.GetLastReleaseTick(), 1u);
    EXPECT_EQ(record.ObjectCreated(), 1);
    EXPECT_EQ(record.GetLastReleaseTick(), 0u);
    EXPECT_FALSE(record.IsIdle(10 * Idle));
    EXPECT_EQ(record.ObjectReleased(), 0);

    record.StopCounting();
    g_dllAnswer = 42;
    EXPECT_EQ(record.GetObjectCount(), 42u);
    EXPECT_EQ(record.ObjectCreated(), 0);
    EXPECT_EQ(record.ObjectReleased(), 0);
    EXPECT_EQ(record.GetLastReleaseTick(), 0u);
    g_dllAnswer = 0;
    EXPECT_FALSE(record.IsIdle(10 * Idle));
}

// A tracking factory's creation that fails, whatever the factory did inside
// it, leaves the DLL's count as it was; one that succeeds counts its object
// once, whether or not the object reported its own birth. So no sweep frees
// the DLL while an object it made lives, and the DLL goes once all of them
// have been gone for ten minutes: with an object living through the failed
// creation, and with none.
TEST(DllLifetimeMgr, FailedTrackingCreationsLeaveTheCountAsItWas) {
    static const GUID IID_Missing = {2, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
    struct Case {
        const char* what;
        FixtureFailure failure;
        const GUID* iid;
        HRESULT expected;
    } cases[] = {
        {"the object made, then the interface missing", FailureNone, &IID_Missing, DV_E_NOINTERFACE},
        {"refused before any object", FailureRefuse, &IID_IProbe, DV_E_OUTOFMEMORY},
        {"the constructor failing", FailureConstructor, &IID_IProbe, DV_E_OUTOFMEMORY},
        {"an attached object, then the interface missing", FailureAttach, &IID_Missing, DV_E_NOINTERFACE},
        {"an attached object handed out", FailureAttach, &IID_IProbe, DV_S_OK},
    };
    const std::wstring path = FixturePath(L"lifetime_failures");
    for (const Case& c : cases) {
        for (bool firstLives : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.what << (firstLives ? ", first object alive" : ", none alive"));
            FakeClock clock(1000);
            LocalManager manager;
            Held<IProbe> first, second;
            ASSERT_EQ(manager.Create(path, first.Out()), DV_S_OK);
            const HMODULE module = first->Module();
            auto setFailure = reinterpret_cast<PFN_SET_FAILURE>(
                reinterpret_cast<void*>(GetProcAddress(module, "SetFailure")));
            ASSERT_NE(setFailure, nullptr);
            if (!firstLives) first.Release();

            setFailure(c.failure);
            EXPECT_EQ(manager->CreateInstance(path.c_str(), CLSID_Probe, *c.iid, second.Out()), c.expected);
            setFailure(FailureNone);
            EXPECT_EQ(second.Get() != nullptr, c.expected == DV_S_OK);

            clock.Advance(Idle + 1);
            if (first.Get() || second.Get()) {
                EXPECT_EQ(manager.Sweep(), DV_S_FALSE);
                if (!IsLoaded(path)) {
                    ADD_FAILURE() << "the DLL was freed under a live object";
                    // Their code is gone: releasing them would end the program.
                    first.Detach();
                    second.Detach();
                    continue;
                }
                if (first.Get()) {
                    EXPECT_EQ(first->Module(), module);
                }
                if (second.Get()) {
                    EXPECT_EQ(second->Module(), module);
                }
                first.Release();
                second.Release();
                clock.Advance(Idle + 1);
            }
            EXPECT_EQ(manager.Sweep(), DV_S_OK);
            EXPECT_FALSE(IsLoaded(path));
        }
    }
}

TEST(DllLifetimeMgr, TrackedDllIsFreedOnlyAfterTenIdleMinutes) {
    const std::wstring path = FixturePath(L"lifetime_tracking");
    FakeClock clock(5000);
    LocalManager manager;
    Held<IProbe> probe;
    ASSERT_EQ(manager.Create(path, probe.Out()), DV_S_OK);
    ASSERT_NE(probe.Get(), nullptr);
    EXPECT_EQ(probe->Module(), GetModuleHandleW(path.c_str()));

    // A live object keeps its DLL however much time passes.
    clock.Advance(10 * Idle);
    EXPECT_EQ(manager.Sweep(), DV_S_FALSE);
    EXPECT_TRUE(IsLoaded(path));

    const DWORD released = clock.Get();
    probe.Release();
    clock.Set(released + Idle - 1);
    EXPECT_EQ(manager.Sweep(), DV_S_FALSE);
    clock.Set(released + Idle);
    EXPECT_EQ(manager.Sweep(), DV_S_FALSE);
    EXPECT_TRUE(IsLoaded(path));
    clock.Set(released + Idle + 1);
    EXPECT_EQ(manager.Sweep(), DV_S_OK);
    EXPECT_FALSE(IsLoaded(path));

    // A new creation loads the DLL again.
    ASSERT_EQ(manager.Create(path, probe.Out()), DV_S_OK);
    EXPECT_TRUE(IsLoaded(path));
    probe.Release();
    clock.Advance(Idle + 1);
    EXPECT_EQ(manager.Sweep(), DV_S_OK);
    EXPECT_FALSE(IsLoaded(path));
}

// The idle rule is the elapsed time in wrapping 32-bit arithmetic: a
// release just before the tick counter wraps is not an old one.
TEST(DllLifetimeMgr, IdleRuleAcrossTheTickCounterWrap) {
    struct Case {
        DWORD releasedAt;
        DWORD sweptAt;
        bool freed;
    } cases[] = {
        {4294967000u, 1000u, false},                   // 1296 ms after the release
        {4294967000u, 4294967000u + Idle, false},      // exactly ten minutes, wrapped
        {4294967000u, 4294967000u + Idle + 1, true},   // just over, wrapped
        {0xFFFFFFFFu, Idle, true},                     // a release at the last tick
        {0u, Idle + 2, true},                          // a release at tick 0 is kept as tick 1
    };
    const std::wstring path = FixturePath(L"lifetime_tracking");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.releasedAt << " -> " << c.sweptAt);
        FakeClock clock(c.releasedAt);
        LocalManager manager;
        {
            Held<IProbe> probe;
            ASSERT_EQ(manager.Create(path, probe.Out()), DV_S_OK);
        }
        clock.Set(c.sweptAt);
        EXPECT_EQ(manager.Sweep(), c.freed ? DV_S_OK : DV_S_FALSE);
        EXPECT_EQ(IsLoaded(path), !c.freed);
        clock.Set(c.sweptAt + Idle + 1);
        manager.Sweep();
        EXPECT_FALSE(IsLoaded(path));
    }
}

TEST(DllLifetimeMgr, PlainFactoryDllIsNeverFreed) {
    const std::wstring path = FixturePath(L"lifetime_plain");
    FakeClock clock(1000);
    {
        LocalManager manager;
        Held<IProbe> probe;
        ASSERT_EQ(manager.Create(path, probe.Out()), DV_S_OK);
        probe.Release();
        clock.Advance(100 * Idle);
        EXPECT_EQ(manager.Sweep(), DV_S_FALSE);
        EXPECT_TRUE(IsLoaded(path));
    }
    // Destroying the manager forgets the record without freeing the DLL.
    EXPECT_TRUE(IsLoaded(path));
}

TEST(DllLifetimeMgr, BrokenComponentDllsFailTheCreation) {
    struct Case {
        const wchar_t* dll;
        HRESULT expected;
        bool leftLoaded;
    } cases[] = {
        {L"lifetime_nocount", DV_E_NOENTRYPOINT, false},
        {L"lifetime_nofactory", DV_E_NOENTRYPOINT, false},
        // Success without a factory fails the creation instead of crashing.
        {L"lifetime_nullfactory", DV_E_NOENTRYPOINT, true},
        {L"lifetime_failfactory", E_FAIL, true},
        {L"lifetime_absent", DV_E_MODULENOTFOUND, false},
    };
    LocalManager manager;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dll);
        const std::wstring path = FixturePath(c.dll);
        void* object = nullptr;
        EXPECT_EQ(manager.Create(path, &object), c.expected);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(IsLoaded(path), c.leftLoaded);
    }
}

TEST(DllLifetimeMgr, NullArgumentsAndUnknownModules) {
    LocalManager manager;
    void* object = nullptr;
    EXPECT_EQ(manager->CreateInstance(static_cast<const wchar_t*>(nullptr), CLSID_Probe, IID_IProbe, &object),
              DV_E_INVALIDARG);
    EXPECT_EQ(manager->CreateInstance(FixturePath(L"lifetime_tracking").c_str(), CLSID_Probe, IID_IProbe, nullptr),
              DV_E_INVALIDARG);
    EXPECT_EQ(manager->CreateInstanceFromModule(nullptr, CLSID_Probe, IID_IProbe, &object), DV_E_INVALIDARG);
    EXPECT_EQ(manager->ObjectReleased(GetModuleHandleW(nullptr)), DV_E_INVALIDARG);
    EXPECT_EQ(manager->ObjectCreated(GetModuleHandleW(nullptr)), DV_E_INVALIDARG);
}

// ANSI, wide and differently spelled paths of one DLL reach one record that
// holds one module reference: one sweep frees the DLL for good.
TEST(DllLifetimeMgr, SpellingsOfOneDllShareOneRecordAndReference) {
    const std::wstring path = FixturePath(L"lifetime_tracking");
    const std::wstring folder = TestFolder();
    const std::wstring spellings[] = {path, folder + L".\\lifetime_tracking.dll",
                                      folder + L"lifetime_copy\\..\\LIFETIME_TRACKING.DLL"};
    FakeClock clock(1000);
    LocalManager manager;
    std::vector<Held<IProbe>> probes(4);
    for (size_t i = 0; i < 3; ++i) ASSERT_EQ(manager.Create(spellings[i], probes[i].Out()), DV_S_OK);
    CStringA ansi(path.c_str());
    ASSERT_EQ(manager->CreateInstance(ansi.GetString(), CLSID_Probe, IID_IProbe, probes[3].Out()), DV_S_OK);
    for (auto& probe : probes) EXPECT_EQ(probe->Module(), probes[0]->Module());

    // The use count is 4: three releases leave the DLL busy.
    for (size_t i = 0; i < 3; ++i) probes[i].Release();
    clock.Advance(Idle + 1);
    EXPECT_EQ(manager.Sweep(), DV_S_FALSE);
    probes[3].Release();
    clock.Advance(Idle + 1);
    EXPECT_EQ(manager.Sweep(), DV_S_OK);
    EXPECT_FALSE(IsLoaded(path));
}

TEST(DllLifetimeMgr, TwoCopiesAtDifferentPathsAreTwoDlls) {
    const std::wstring first = FixturePath(L"lifetime_tracking");
    const std::wstring second = TestFolder() + L"lifetime_copy\\lifetime_tracking.dll";
    FakeClock clock(1000);
    LocalManager manager;
    Held<IProbe> a, b;
    ASSERT_EQ(manager.Create(first, a.Out()), DV_S_OK);
    ASSERT_EQ(manager.Create(second, b.Out()), DV_S_OK);
    EXPECT_NE(a->Module(), b->Module());
    b.Release();
    clock.Advance(Idle + 1);
    EXPECT_EQ(manager.Sweep(), DV_S_OK);
    EXPECT_TRUE(IsLoaded(first));
    EXPECT_FALSE(IsLoaded(second));
    a.Release();
    clock.Advance(Idle + 1);
    EXPECT_EQ(manager.Sweep(), DV_S_OK);
    EXPECT_FALSE(IsLoaded(first));
}

// Two local managers keep two records of one DLL; the system keeps one module
// with a reference from each. A manager whose own objects are gone still
// keeps its reference while the DLL itself reports objects (the other
// manager's): its sweep cannot tell those from objects it missed.
TEST(DllLifetimeMgr, LocalManagersKeepTheirDllsApart) {
    const std::wstring path = FixturePath(L"lifetime_tracking");
    FakeClock clock(1000);
    LocalManager one, two;
    Held<IProbe> a, b;
    ASSERT_EQ(one.Create(path, a.Out()), DV_S_OK);
    ASSERT_EQ(two.Create(path, b.Out()), DV_S_OK);
    a.Release();
    clock.Advance(Idle + 1);
    EXPECT_EQ(one.Sweep(), DV_S_FALSE);
    EXPECT_EQ(two.Sweep(), DV_S_FALSE);
    EXPECT_TRUE(IsLoaded(path));
    b.Release();
    clock.Advance(Idle + 1);
    EXPECT_EQ(one.Sweep(), DV_S_OK);
    EXPECT_TRUE(IsLoaded(path));
    EXPECT_EQ(two.Sweep(), DV_S_OK);
    EXPECT_FALSE(IsLoaded(path));
}

TEST(DllLifetimeMgr, LocalManagerAnswersBothInterfacesOnOneCount) {
    LocalManager manager;
    void* first = nullptr;
    void* client = nullptr;
    ASSERT_EQ(manager->QueryInterface(IID_IBase, &first), DV_S_OK);
    EXPECT_EQ(first, static_cast<void*>(manager.Get()));
    ASSERT_EQ(manager->QueryInterface(IID_IModuleLifetimeClient, &client), DV_S_OK);
    EXPECT_NE(client, first);
    // The fixture holds two references (its own and its client), plus these two.
    EXPECT_EQ(static_cast<IBase*>(client)->AddRef(), 5);
    EXPECT_EQ(manager->Release(), 4);
    static_cast<IBase*>(client)->Release();
    static_cast<IBase*>(first)->Release();
}

// A creation by path keeps the sweep away from its DLL until the object is
// counted, also when the sweep comes while the factory is running.
TEST(DllLifetimeMgr, SweepDuringABlockedCreationDoesNothing) {
    LocalManager manager;
    SweepDuringABlockedCreation([&](const wchar_t* path, void** out) { return manager.Create(path, out); },
                                [&] { return manager.Sweep(); });
}

// A DLL whose teardown releases an object of another DLL: the release
// reaches the manager on the sweeping thread, inside the sweep.
TEST(DllLifetimeMgr, ObjectReleasedFromADllsTeardownDuringTheSweep) {
    const std::wstring keeper = FixturePath(L"lifetime_teardown");
    const std::wstring kept = FixturePath(L"lifetime_tracking");
    FakeClock clock(1000);
    LocalManager manager;
    {
        Held<IProbe> first;
        ASSERT_EQ(manager.Create(keeper, first.Out()), DV_S_OK);
    }
    auto keep = reinterpret_cast<PFN_KEEP>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(keeper.c_str()), "Keep")));
    ASSERT_NE(keep, nullptr);
    {
        Held<IProbe> object;
        ASSERT_EQ(manager.Create(kept, object.Out()), DV_S_OK);
        keep(object.Get());
    }
    clock.Advance(Idle + 1);
    HRESULT swept = E_FAIL;
    MustFinishWithin(10000, [&] { swept = manager.Sweep(); });
    EXPECT_EQ(swept, DV_S_OK);
    EXPECT_FALSE(IsLoaded(keeper));
    // The release was counted: the kept object's DLL is idle from then on.
    EXPECT_TRUE(IsLoaded(kept));
    clock.Advance(Idle + 1);
    EXPECT_EQ(manager.Sweep(), DV_S_OK);
    EXPECT_FALSE(IsLoaded(kept));
}

// A factory that calls back into the library's manager while the manager
// holds its lock for CreateInstanceFromModule: every nested creation by path
// succeeds and loads its DLL.
TEST(DllLifetimeMgr, FactoryCallingBackIntoTheManager) {
    if (!testing_support::InFreshProcess()) return;  // the library's manager keeps the tracked DLL
    const std::wstring path = FixturePath(L"lifetime_callback");
    const std::wstring tracked = FixturePath(L"lifetime_tracking");
    ASSERT_FALSE(IsLoaded(tracked));
    HMODULE module = LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr);
    auto setPath = reinterpret_cast<PFN_SET_CALLBACK_PATH>(
        reinterpret_cast<void*>(GetProcAddress(module, "SetCallbackPath")));
    auto nested = reinterpret_cast<PFN_NESTED_CREATIONS>(
        reinterpret_cast<void*>(GetProcAddress(module, "NestedCreations")));
    ASSERT_NE(setPath, nullptr);
    ASSERT_NE(nested, nullptr);
    setPath(tracked.c_str());

    IModuleLifetimeMgr* library = GetLibraryModuleLifetimeMgr();
    ASSERT_NE(library, nullptr);
    const int callers = 4;
    std::atomic<int> done{0};
    std::vector<HRESULT> results(callers, E_FAIL);
    // From several threads at once, so that the lock is also contended.
    MustFinishWithin(20000, [&] {
        std::vector<std::unique_ptr<testing_threads::Thread>> threads;
        for (int t = 0; t < callers; ++t)
            threads.emplace_back(new testing_threads::Thread([&, t] {
                Held<IProbe> probe;
                results[t] = library->CreateInstanceFromModule(module, CLSID_Probe, IID_IProbe, probe.Out());
                if (probe.Get() && probe->Module() == module) ++done;
            }));
    });
    for (HRESULT hr : results) EXPECT_EQ(hr, DV_S_OK);
    EXPECT_EQ(done, callers);
    // Each outer creation made and released one nested object.
    EXPECT_EQ(nested(), callers);
    EXPECT_TRUE(IsLoaded(tracked));
    setPath(nullptr);
    FreeLibrary(module);
}

} // namespace
