// The DLL lifetime manager, driven through module lifetime managers as the
// library's callers drive it: loading by path, counting, the idle sweep,
// broken component DLLs, one record per DLL, and calls that re-enter the
// manager from the DLLs' own code.
#include "lifetime_support.h"
#include "dvTrace.h"
#include "dvInstanceFactory.h"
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

extern "C" int DllLifetimeTestCatchesFaults(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }

// The host's part of a factory that faults: call runs in a frame that
// catches the fault and goes on. True when the fault ended the call.
__attribute__((noinline, optimize("O0"))) bool FaultCaught(void (*call)(void*), void* context) {
    volatile bool caught = true;
    __try1(DllLifetimeTestCatchesFaults) {
        call(context);
        caught = false;
    }
    __except1;
    return caught;
}

// Whatever a tracking factory does (reports births and deaths of its own on
// any thread, nests creations, throws, faults, fails), no sweep frees its
// DLL while an object it made lives, and the DLL goes once none has lived
// for the idle time: the sweep at the release finds it without objects, and
// the one just over ten minutes later frees it, not one a moment earlier.
// Run with an object made before the creation alive through it, and with
// none.
TEST(DllLifetimeMgr, EveryFactoryShapeFreesItsDllExactlyWhenNoObjectLives) {
    static const GUID IID_Missing = {2, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
    enum Outcome { Made, Failed, Faulted };
    struct Case {
        const char* what;
        FixtureFailure shape;
        const GUID* iid;
        HRESULT expected;
        Outcome outcome;
    } cases[] = {
        {"plain", FailureNone, &IID_IProbe, DV_S_OK, Made},
        {"attaching itself", FailureAttach, &IID_IProbe, DV_S_OK, Made},
        {"a nested creation in its own DLL", ShapeNestedOwn, &IID_IProbe, DV_S_OK, Made},
        {"a nested creation in another DLL", ShapeNestedOther, &IID_IProbe, DV_S_OK, Made},
        {"releasing an older object", ShapeReleaseOlder, &IID_IProbe, DV_S_OK, Made},
        {"built on another thread", ShapeOtherThread, &IID_IProbe, DV_S_OK, Made},
        {"handing out a cached object again", ShapeCached, &IID_IProbe, DV_S_OK, Made},
        {"attaching its object twice", ShapeAttachTwice, &IID_IProbe, DV_S_OK, Made},
        {"throwing a std::exception", ShapeThrowStd, &IID_IProbe, DV_E_OUTOFMEMORY, Failed},
        {"throwing an int", ShapeThrowOther, &IID_IProbe, DV_E_OUTOFMEMORY, Failed},
        {"faulting, the host catching", ShapeFault, &IID_IProbe, DV_S_OK, Faulted},
        {"the object made, then the interface missing", FailureNone, &IID_Missing, DV_E_NOINTERFACE, Failed},
        {"refused before any object", FailureRefuse, &IID_IProbe, DV_E_OUTOFMEMORY, Failed},
        {"the constructor failing", FailureConstructor, &IID_IProbe, DV_E_OUTOFMEMORY, Failed},
        {"an attached object, then the interface missing", FailureAttach, &IID_Missing, DV_E_NOINTERFACE, Failed},
    };
    const std::wstring path = FixturePath(L"lifetime_failures");
    const std::wstring other = FixturePath(L"lifetime_tracking");
    for (const Case& c : cases) {
        for (bool firstLives : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.what << (firstLives ? ", first object alive" : ", none alive"));
            const bool otherWasLoaded = IsLoaded(other);
            FakeClock clock(1000);
            LocalManager manager;
            Held<IProbe> first, second;
            ASSERT_EQ(manager.Create(path, first.Out()), DV_S_OK);
            const HMODULE module = first->Module();
            auto setFailure = reinterpret_cast<PFN_SET_FAILURE>(
                reinterpret_cast<void*>(GetProcAddress(module, "SetFailure")));
            auto hold = reinterpret_cast<PFN_HOLD>(reinterpret_cast<void*>(GetProcAddress(module, "Hold")));
            ASSERT_NE(setFailure, nullptr);
            ASSERT_NE(hold, nullptr);
            if (c.shape == ShapeReleaseOlder || c.shape == ShapeCached) {
                // The DLL keeps the only reference to an older object.
                Held<IProbe> older;
                ASSERT_EQ(manager.Create(path, older.Out()), DV_S_OK);
                hold(older.Get());
            }
            if (!firstLives) first.Release();

            setFailure(c.shape);
            struct Call {
                LocalManager* manager;
                const std::wstring* path;
                const GUID* iid;
                void** out;
                HRESULT hr;
                static void Run(void* p) {
                    Call& call = *static_cast<Call*>(p);
                    call.hr = (*call.manager)->CreateInstance(call.path->c_str(), CLSID_Probe, *call.iid, call.out);
                }
            } call{&manager, &path, c.iid, second.Out(), E_FAIL};
            const bool faulted = FaultCaught(&Call::Run, &call);
            setFailure(FailureNone);
            EXPECT_EQ(faulted, c.outcome == Faulted);
            if (c.outcome != Faulted) EXPECT_EQ(call.hr, c.expected);
            EXPECT_EQ(second.Get() != nullptr, c.outcome == Made);
            hold(nullptr);

            if (first.Get() || second.Get()) {
                // However long, and however many sweeps.
                // (The other DLL of a nested creation may go meanwhile.)
                for (int i = 0; i < 3; ++i) {
                    clock.Advance(Idle + 1);
                    manager.Sweep();
                }
                if (!IsLoaded(path)) {
                    ADD_FAILURE() << "the DLL was freed under a live object";
                    // Their code is gone: releasing them would end the program.
                    first.Detach();
                    second.Detach();
                    continue;
                }
                if (first.Get()) EXPECT_EQ(first->Module(), module);
                if (second.Get()) EXPECT_EQ(second->Module(), module);
                first.Release();
                second.Release();
            }
            EXPECT_EQ(manager.Sweep(), DV_S_FALSE);
            EXPECT_TRUE(IsLoaded(path));
            clock.Advance(Idle);
            EXPECT_EQ(manager.Sweep(), DV_S_FALSE);
            EXPECT_TRUE(IsLoaded(path));
            clock.Advance(1);
            // A record that counted more objects than the DLL had waits a
            // moment of real time as well: a thread may have destroyed an
            // object and not reported it yet.
            const bool overcounted = c.shape == ShapeCached || c.shape == ShapeAttachTwice;
            EXPECT_EQ(overcounted ? SweepUntilFreed(clock, [&] { return manager.Sweep(); }) : manager.Sweep(), DV_S_OK);
            EXPECT_FALSE(IsLoaded(path));
            if (!otherWasLoaded) EXPECT_FALSE(IsLoaded(other));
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
    EXPECT_EQ(manager.Sweep(), DV_S_FALSE);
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
        // The sweep at the release finds the DLL without objects.
        EXPECT_EQ(manager.Sweep(), DV_S_FALSE);
        clock.Set(c.sweptAt);
        EXPECT_EQ(manager.Sweep(), c.freed ? DV_S_OK : DV_S_FALSE);
        EXPECT_EQ(IsLoaded(path), !c.freed);
        clock.Set(c.sweptAt + Idle + 1);
        manager.Sweep();
        EXPECT_FALSE(IsLoaded(path));
    }
}

// A clock that goes back (the seam set back, a tick source that is not
// monotonic) is no idle time, however far back it goes: the idle time starts
// again where the clock now stands, and the DLL goes once it has passed
// from there. Both ways a sweep times the idle rule: with no object counted,
// and with the record counting an object that the DLL no longer has (a
// cached object handed out again: the DLL's own count decides after the
// idle time).
TEST(DllLifetimeMgr, AClockThatGoesBackIsNoIdleTime) {
    const DWORD releasedAt = 5 * Idle;
    const DWORD backs[] = {1, Idle / 2, Idle + 5, releasedAt - 1};
    for (bool overcounted : {false, true}) {
        const std::wstring path = FixturePath(overcounted ? L"lifetime_failures" : L"lifetime_tracking");
        for (DWORD back : backs) {
            SCOPED_TRACE(testing::Message() << (overcounted ? "overcounted" : "counted") << ", back by " << back);
            FakeClock clock(releasedAt);
            LocalManager manager;
            {
                Held<IProbe> probe;
                ASSERT_EQ(manager.Create(path, probe.Out()), DV_S_OK);
                if (overcounted) {
                    const HMODULE module = probe->Module();
                    auto setFailure = reinterpret_cast<PFN_SET_FAILURE>(
                        reinterpret_cast<void*>(GetProcAddress(module, "SetFailure")));
                    auto hold = reinterpret_cast<PFN_HOLD>(reinterpret_cast<void*>(GetProcAddress(module, "Hold")));
                    ASSERT_NE(setFailure, nullptr);
                    ASSERT_NE(hold, nullptr);
                    hold(probe.Get());
                    setFailure(ShapeCached);
                    Held<IProbe> again;
                    EXPECT_EQ(manager.Create(path, again.Out()), DV_S_OK);
                    setFailure(FailureNone);
                    EXPECT_EQ(again.Get(), probe.Get());
                    hold(nullptr);
                }
            }
            EXPECT_EQ(manager.Sweep(), DV_S_FALSE);
            clock.Set(releasedAt - back);
            EXPECT_EQ(manager.Sweep(), DV_S_FALSE);
            EXPECT_EQ(manager.Sweep(), DV_S_FALSE);
            EXPECT_TRUE(IsLoaded(path));
            clock.Advance(Idle);
            EXPECT_EQ(manager.Sweep(), DV_S_FALSE);
            EXPECT_TRUE(IsLoaded(path));
            clock.Advance(1);
            EXPECT_EQ(overcounted ? SweepUntilFreed(clock, [&] { return manager.Sweep(); }) : manager.Sweep(), DV_S_OK);
            EXPECT_FALSE(IsLoaded(path));
        }
    }
}

// The record's plain question as well.
TEST(DllRecord, AClockThatGoesBackIsNoIdleTime) {
    FakeClock clock(5 * Idle);
    g_dllAnswer = 0;
    CDllRecord record(GetModuleHandleW(nullptr), L"component.dll", &NoFactory, &DllObjectCount);
    record.ObjectCreated();
    record.ObjectReleased();
    EXPECT_TRUE(record.IsIdle(6 * Idle + 1));
    EXPECT_FALSE(record.IsIdle(5 * Idle - 1));
    EXPECT_FALSE(record.IsIdle(Idle));
    EXPECT_FALSE(record.IsIdle(0));
}

// A DLL's factory entry that sweeps the manager (through host code it
// calls, say) before any object of the DLL exists, on the road by module
// handle, where the manager holds the DLL's only reference since a creation
// by path and the DLL's idle time has passed: the sweep frees nothing while
// the DLL's code runs, on a local manager and on the library's, and the DLL
// goes once its object is gone.
TEST(DllLifetimeMgr, ASweepFromInsideAFactoryOnTheModuleRoadKeepsItsDll) {
    if (!testing_support::InFreshProcess()) return;
    const std::wstring path = FixturePath(L"lifetime_failures");
    for (bool local : {true, false}) {
        SCOPED_TRACE(local ? "local manager" : "library's manager");
        FakeClock clock(1000);
        Held<IModuleLifetimeMgr> manager;
        Held<IModuleLifetimeClient> client;
        if (local) {
            *manager.Out() = CModuleLifetimeMgrLocalImpl::Create();
            ASSERT_NE(manager.Get(), nullptr);
            ASSERT_EQ(manager->QueryInterface(IID_IModuleLifetimeClient, client.Out()), DV_S_OK);
        } else {
            *manager.Out() = GetLibraryModuleLifetimeMgr();
            ASSERT_NE(manager.Get(), nullptr);
            manager->AddRef();
            *client.Out() = static_cast<IModuleLifetimeClient*>(new CModuleLifetimeClient);
            client->AddRef();
        }
        std::function<HRESULT()> sweep = [&] { return client->FreeUnusedDlls(nullptr); };
        {
            Held<IProbe> probe;
            ASSERT_EQ(manager->CreateInstance(path.c_str(), CLSID_Probe, IID_IProbe, probe.Out()), DV_S_OK);
        }
        EXPECT_EQ(sweep(), DV_S_FALSE);
        clock.Advance(Idle + 1);
        const HMODULE module = GetModuleHandleW(path.c_str());
        ASSERT_NE(module, nullptr);
        auto setHook = reinterpret_cast<PFN_SET_FACTORY_HOOK>(
            reinterpret_cast<void*>(GetProcAddress(module, "SetFactoryHook")));
        ASSERT_NE(setHook, nullptr);
        struct Hook {
            std::function<HRESULT()>* sweep;
            HRESULT swept;
            static void Run(void* p) {
                Hook& hook = *static_cast<Hook*>(p);
                hook.swept = (*hook.sweep)();
            }
        } hook{&sweep, E_FAIL};
        setHook(&Hook::Run, &hook);
        Held<IProbe> probe;
        const HRESULT created = manager->CreateInstanceFromModule(module, CLSID_Probe, IID_IProbe, probe.Out());
        ASSERT_TRUE(IsLoaded(path));
        setHook(nullptr, nullptr);
        EXPECT_EQ(created, DV_S_OK);
        EXPECT_EQ(hook.swept, DV_S_FALSE);
        ASSERT_NE(probe.Get(), nullptr);
        EXPECT_EQ(probe->Module(), module);
        probe.Release();
        EXPECT_EQ(SweepUntilFreed(clock, sweep), DV_S_OK);
        EXPECT_FALSE(IsLoaded(path));
    }
}

// A factory on the road by module that hands work to a thread of its own and
// waits for it, the thread using the same manager (a creation by path, whose
// object dies there): the manager holds no lock of its own across the
// factory, so the thread goes through while the factory waits.
TEST(DllLifetimeMgr, AFactoryOnTheModuleRoadMayWaitForAThreadThatUsesTheManager) {
    const std::wstring path = FixturePath(L"lifetime_failures");
    const std::wstring other = FixturePath(L"lifetime_tracking");
    FakeClock clock(1000);
    LocalManager manager;
    Held<IProbe> first;
    ASSERT_EQ(manager.Create(path, first.Out()), DV_S_OK);
    const HMODULE module = first->Module();
    auto setHook = reinterpret_cast<PFN_SET_FACTORY_HOOK>(
        reinterpret_cast<void*>(GetProcAddress(module, "SetFactoryHook")));
    ASSERT_NE(setHook, nullptr);
    struct Hook {
        LocalManager* manager;
        const std::wstring* other;
        std::unique_ptr<testing_threads::Thread> worker;
        HRESULT created;
        bool finished;
        static void Run(void* p) {
            Hook& hook = *static_cast<Hook*>(p);
            if (hook.worker) return;
            hook.worker.reset(new testing_threads::Thread([&hook] {
                Held<IProbe> object;
                hook.created = hook.manager->Create(*hook.other, object.Out());
            }));
            hook.finished = hook.worker->Join(2000) == WAIT_OBJECT_0;
        }
    } hook{&manager, &other, nullptr, E_FAIL, false};
    setHook(&Hook::Run, &hook);
    Held<IProbe> probe;
    const HRESULT created = manager->CreateInstanceFromModule(module, CLSID_Probe, IID_IProbe, probe.Out());
    setHook(nullptr, nullptr);
    // Whatever the factory saw, the worker is done before the hook goes.
    ASSERT_TRUE(hook.worker);
    ASSERT_EQ(hook.worker->Join(10000), (DWORD)WAIT_OBJECT_0);
    EXPECT_TRUE(hook.finished) << "the worker waited for the factory's creation to end (deadlock)";
    EXPECT_EQ(hook.created, DV_S_OK);
    EXPECT_EQ(created, DV_S_OK);
    ASSERT_NE(probe.Get(), nullptr);
    EXPECT_EQ(probe->Module(), module);
    // Neither DLL outlives the test: the manager forgets what it still holds.
    probe.Release();
    first.Release();
    EXPECT_EQ(SweepUntilFreed(clock, [&] { return manager.Sweep(); }), DV_S_OK);
    EXPECT_EQ(SweepUntilFreed(clock, [&] { return IsLoaded(path) || IsLoaded(other) ? manager.Sweep() : DV_S_OK; }),
              DV_S_OK);
    EXPECT_FALSE(IsLoaded(path));
    EXPECT_FALSE(IsLoaded(other));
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
    EXPECT_EQ(manager.Sweep(), DV_S_FALSE);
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
    EXPECT_EQ(manager.Sweep(), DV_S_FALSE);
    clock.Advance(Idle + 1);
    EXPECT_EQ(manager.Sweep(), DV_S_OK);
    EXPECT_TRUE(IsLoaded(first));
    EXPECT_FALSE(IsLoaded(second));
    a.Release();
    EXPECT_EQ(manager.Sweep(), DV_S_FALSE);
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
    EXPECT_EQ(one.Sweep(), DV_S_FALSE);
    EXPECT_EQ(two.Sweep(), DV_S_FALSE);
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
    EXPECT_EQ(manager.Sweep(), DV_S_FALSE);
    clock.Advance(Idle + 1);
    HRESULT swept = E_FAIL;
    // On a thread of its own, which must wait until the thread that
    // reported the last death may have left the DLL.
    MustFinishWithin(10000, [&] { swept = SweepUntilFreed(clock, [&] { return manager.Sweep(); }); });
    EXPECT_EQ(swept, DV_S_OK);
    EXPECT_FALSE(IsLoaded(keeper));
    // The release was counted: the kept object's DLL is idle from then on.
    EXPECT_TRUE(IsLoaded(kept));
    EXPECT_EQ(manager.Sweep(), DV_S_FALSE);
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

// The out pointer of every creation road is written and never read: a
// caller's uninitialised pointer is neither released nor kept, whether the
// creation succeeds or fails.
TEST(DllLifetimeMgr, EveryCreationRoadTakesAnUninitialisedOutPointer) {
    if (!testing_support::InFreshProcess()) return;  // a road that still reads it crashes the process
    const std::wstring path = FixturePath(L"lifetime_tracking");
    const std::wstring absent = FixturePath(L"lifetime_absent");
    const CStringA ansi(path.c_str()), ansiAbsent(absent.c_str());
    FakeClock clock(1000);
    HMODULE module = LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr);
    IModuleLifetimeMgr* library = GetLibraryModuleLifetimeMgr();
    ASSERT_NE(library, nullptr);
    LocalManager local;
    CDllLifetimeMgr front;
    CDllLifetimeMgrLocal own;
    CDllRecord* record = nullptr;
    ASSERT_EQ(own.CreateRecord(module, path.c_str(), false, &record), DV_S_OK);
    std::unique_ptr<CDllRecord> recordOwner(record);
    Held<IInstanceFactory> factory;
    *factory.Out() = CInstanceFactory::CreateInstanceFactory();
    ASSERT_NE(factory.Get(), nullptr);
    static const GUID CLSID_ByCreator = {0xD0000001, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
    static const GUID CLSID_ByFactory = {0xD0000002, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
    static const GUID CLSID_Managed = {0xD0000003, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
    static const GUID CLSID_Unknown = {0xD0000004, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
    ASSERT_EQ(factory->RegisterCreator(CLSID_ByCreator, module, "CreateProbe"), DV_S_OK);
    ASSERT_EQ(factory->RegisterFactoryModule(CLSID_ByFactory, module), DV_S_OK);
    ASSERT_EQ(factory->RegisterManagedModule(CLSID_Managed, path.c_str(), local.Get(), 0), DV_S_OK);
    IModuleLifetimeMgr* managers[] = {library, local.Get()};

    struct Road {
        std::string what;
        std::function<HRESULT(void**)> create;
        bool made;
    };
    std::vector<Road> roads;
    for (IModuleLifetimeMgr* m : managers) {
        const std::string name = m == library ? "library manager " : "local manager ";
        roads.push_back({name + "from module, flags", [=](void** o) { return m->CreateInstanceFromModule(module, CLSID_Probe, IID_IProbe, 0u, o); }, true});
        roads.push_back({name + "from module", [=](void** o) { return m->CreateInstanceFromModule(module, CLSID_Probe, IID_IProbe, o); }, true});
        roads.push_back({name + "from no module", [=](void** o) { return m->CreateInstanceFromModule(nullptr, CLSID_Probe, IID_IProbe, o); }, false});
        roads.push_back({name + "wide path, flags", [=, &path](void** o) { return m->CreateInstance(path.c_str(), CLSID_Probe, IID_IProbe, 0u, o); }, true});
        roads.push_back({name + "ANSI path, flags", [=, &ansi](void** o) { return m->CreateInstance(ansi.GetString(), CLSID_Probe, IID_IProbe, 0u, o); }, true});
        roads.push_back({name + "wide path", [=, &path](void** o) { return m->CreateInstance(path.c_str(), CLSID_Probe, IID_IProbe, o); }, true});
        roads.push_back({name + "ANSI path", [=, &ansi](void** o) { return m->CreateInstance(ansi.GetString(), CLSID_Probe, IID_IProbe, o); }, true});
        roads.push_back({name + "absent wide path", [=, &absent](void** o) { return m->CreateInstance(absent.c_str(), CLSID_Probe, IID_IProbe, o); }, false});
        roads.push_back({name + "absent ANSI path", [=, &ansiAbsent](void** o) { return m->CreateInstance(ansiAbsent.GetString(), CLSID_Probe, IID_IProbe, o); }, false});
        roads.push_back({name + "null path", [=](void** o) { return m->CreateInstance(static_cast<const wchar_t*>(nullptr), CLSID_Probe, IID_IProbe, o); }, false});
    }
    roads.push_back({"front by path", [&](void** o) { return front.CreateInstance(path.c_str(), CLSID_Probe, IID_IProbe, false, false, library, o); }, true});
    roads.push_back({"front from module", [&](void** o) { return front.CreateInstanceFromModule(module, CLSID_Probe, IID_IProbe, false, false, nullptr, o); }, true});
    roads.push_back({"manager by path", [&](void** o) { return own.CreateInstance(path.c_str(), CLSID_Probe, IID_IProbe, false, false, nullptr, o); }, true});
    roads.push_back({"manager from module", [&](void** o) { return own.CreateInstanceFromModule(module, CLSID_Probe, IID_IProbe, false, false, nullptr, o); }, true});
    roads.push_back({"manager through a record", [&](void** o) { return own.CreateInstanceFromRecord(record, CLSID_Probe, IID_IProbe, nullptr, o); }, true});
    roads.push_back({"instance factory, creator", [&](void** o) { return factory->CreateInstance(CLSID_ByCreator, IID_IProbe, o); }, true});
    roads.push_back({"instance factory, DLL factory", [&](void** o) { return factory->CreateInstance(CLSID_ByFactory, IID_IProbe, o); }, true});
    roads.push_back({"instance factory, managed", [&](void** o) { return factory->CreateInstance(CLSID_Managed, IID_IProbe, o); }, true});
    roads.push_back({"instance factory, unknown class", [&](void** o) { return factory->CreateInstance(CLSID_Unknown, IID_IProbe, o); }, false});
    for (const Road& road : roads) {
        SCOPED_TRACE(road.what);
        void* out = reinterpret_cast<void*>(static_cast<ULONG_PTR>(0xDEADBEE0));
        const HRESULT hr = road.create(&out);
        EXPECT_EQ(DvSucceeded(hr), road.made) << std::hex << hr;
        if (road.made) {
            ASSERT_NE(out, nullptr);
            ASSERT_NE(out, reinterpret_cast<void*>(static_cast<ULONG_PTR>(0xDEADBEE0)));
            EXPECT_EQ(static_cast<IProbe*>(out)->Module(), module);
            static_cast<IProbe*>(out)->Release();
        } else {
            EXPECT_EQ(out, nullptr);
        }
    }
}

} // namespace
