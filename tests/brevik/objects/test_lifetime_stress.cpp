// Many threads create and release objects from several component DLLs, by
// class identifier and by path, while other threads sweep both managers: the
// sweeps contend for the managers' locks with the creations and releases but
// can never free anything, because the clock stands still within a round and
// a DLL is only idle ten minutes after its last release (a test that jumped
// the clock while objects die would free code that a dying object is still
// returning through). Between rounds the clock passes ten minutes and one
// sweep of each manager unloads everything, so the next round loads the DLLs
// again.
#include "dvInstanceFactory.h"
#include "lifetime_support.h"
#include "fresh_process.h"
#include <stdio.h>
#include <stdlib.h>
#include <atomic>
#include <deque>
#include <memory>
#include <vector>

using namespace dvLib;
using namespace lifetime_support;

namespace {

const wchar_t* const Dlls[] = {L"lifetime_stress1", L"lifetime_stress2", L"lifetime_stress3"};
const GUID Classes[] = {
    {0xB0000001, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}},
    {0xB0000002, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}},
    {0xB0000003, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}},
};

// Sweeps both managers, the clock moved past the idle time before each
// pair of sweeps, until none of the DLLs is loaded; false when some still
// are after five seconds of real time. A DLL stays loaded a moment of real
// time longer when a sweep saw its last object destroyed by a thread that
// had not reported the death yet.
bool SweepUntilUnloaded(FakeClock& clock, IModuleLifetimeClient* one, IModuleLifetimeClient* other,
                        const std::vector<std::wstring>& paths) {
    const DWORD start = GetTickCount();
    for (;;) {
        bool loaded = false;
        for (const std::wstring& path : paths) loaded = loaded || IsLoaded(path);
        if (!loaded) return true;
        if (GetTickCount() - start > 5000) return false;
        clock.Advance(CDllRecord::IdleMilliseconds + 1);
        one->FreeUnusedDlls(nullptr);
        other->FreeUnusedDlls(nullptr);
        Sleep(5);
    }
}

TEST(LifetimeStress, CreateReleaseAndSweepOnManyThreads) {
    FakeClock clock(1000);
    IModuleLifetimeMgr* library = GetLibraryModuleLifetimeMgr();
    ASSERT_NE(library, nullptr);
    IModuleLifetimeMgr* local = CModuleLifetimeMgrLocalImpl::Create();
    IModuleLifetimeClient* localSweep = nullptr;
    ASSERT_EQ(local->QueryInterface(IID_IModuleLifetimeClient, reinterpret_cast<void**>(&localSweep)), DV_S_OK);
    CModuleLifetimeClient* librarySweep = new CModuleLifetimeClient;
    librarySweep->AddRef();
    CInstanceFactoryImpl* factory = new CInstanceFactoryImpl;
    factory->AddRef();
    std::vector<std::wstring> paths;
    for (int d = 0; d < 3; ++d) {
        paths.push_back(FixturePath(Dlls[d]));
        ASSERT_EQ(factory->RegisterManagedModule(Classes[d], paths[d].c_str(), library, 0), DV_S_OK);
    }

    std::atomic<long> created{0}, failures{0}, sweeps{0}, sweepsNotFalse{0};
    int rounds = 0;
    const DWORD start = GetTickCount();
    // At least two rounds, so that DLLs unloaded by one round are loaded
    // again by the next, however slow the machine.
    while ((GetTickCount() - start < 1500 || rounds < 2) && rounds < 40) {
        ++rounds;
        std::atomic<bool> workersDone{false};
        testing_threads::Thread sweeper([&] {
            while (!workersDone) {
                for (IModuleLifetimeClient* client : {static_cast<IModuleLifetimeClient*>(librarySweep), localSweep}) {
                    ++sweeps;
                    if (client->FreeUnusedDlls(nullptr) != DV_S_FALSE) ++sweepsNotFalse;
                }
                Sleep(0);
            }
        });
        {
            std::vector<std::unique_ptr<testing_threads::Thread>> workers;
            for (int t = 0; t < 6; ++t)
                workers.emplace_back(new testing_threads::Thread([&, t] {
                    std::deque<IBase*> live;  // a few objects outlive their iteration
                    for (int i = 0; i < 150; ++i) {
                        const int d = (t + i) % 3;
                        void* object = nullptr;
                        HRESULT hr =
                            (i % 2) ? factory->CreateInstance(Classes[d], IID_IProbe, &object)
                                    : local->CreateInstance(paths[d].c_str(), CLSID_Probe, IID_IProbe, &object);
                        if (DvFailed(hr) || !object) {
                            ++failures;
                            continue;
                        }
                        ++created;
                        live.push_back(static_cast<IBase*>(object));
                        if (live.size() > 3) {
                            live.front()->Release();
                            live.pop_front();
                        }
                    }
                    for (IBase* object : live) object->Release();
                }));
        }
        workersDone = true;
        sweeper.Join(INFINITE);

        // Every object is gone: every DLL counts 0, and ten minutes later
        // one sweep of each manager unloads them all.
        for (const std::wstring& path : paths) {
            HMODULE module = GetModuleHandleW(path.c_str());
            ASSERT_NE(module, nullptr);
            auto count = reinterpret_cast<PFN_GET_OBJECT_COUNT>(
                reinterpret_cast<void*>(GetProcAddress(module, "GetObjectCount")));
            ASSERT_EQ(count(), 0u);
        }
        // The sweeps at the end of the round find them without objects.
        EXPECT_EQ(librarySweep->FreeUnusedDlls(nullptr), DV_S_FALSE);
        EXPECT_EQ(localSweep->FreeUnusedDlls(nullptr), DV_S_FALSE);
        ASSERT_TRUE(SweepUntilUnloaded(clock, librarySweep, localSweep, paths)) << "round " << rounds;
    }
    EXPECT_EQ(failures, 0);
    EXPECT_GT(sweeps, 0);
    EXPECT_EQ(sweepsNotFalse, 0) << "a sweep inside a round freed something or failed";
    EXPECT_EQ(created, rounds * 6L * 150L);

    factory->Release();
    librarySweep->Release();
    localSweep->Release();
    local->Release();
}

// Threads create and release objects of three DLLs through a local manager
// and the library's, while a sweeper moves the clock past the idle time
// before every sweep of both. The threads work on one DLL at a time, in
// turn (a phase of real time each), so that the DLLs left alone are freed
// and loaded again all through the run, and the sweeps come just after a
// thread has reported the death of a DLL's last object and is still
// returning through the DLL's code. No thread may find code gone, no creation may fail, and
// once every object is gone the DLLs go. Small by default; BREVIK_WIDE=1
// runs more threads and many more phases.
TEST(LifetimeStress, SweeperMovingTheClockWhileThreadsCreateAndRelease) {
    if (!testing_support::InFreshProcess()) return;
    const bool wide = getenv("BREVIK_WIDE") != nullptr;
    const int threads = wide ? 8 : 4;
    const DWORD phaseMs = 200, phases = wide ? 60 : 6;
    FakeClock clock(1000);
    IModuleLifetimeMgr* library = GetLibraryModuleLifetimeMgr();
    ASSERT_NE(library, nullptr);
    Held<IModuleLifetimeMgr> local;
    *local.Out() = CModuleLifetimeMgrLocalImpl::Create();
    ASSERT_NE(local.Get(), nullptr);
    Held<IModuleLifetimeClient> localSweep;
    ASSERT_EQ(local->QueryInterface(IID_IModuleLifetimeClient, localSweep.Out()), DV_S_OK);
    Held<CModuleLifetimeClient> librarySweep;
    *librarySweep.Out() = new CModuleLifetimeClient;
    librarySweep->AddRef();
    std::vector<std::wstring> paths;
    for (const wchar_t* dll : Dlls) paths.push_back(FixturePath(dll));

    std::atomic<long> failures{0}, freed{0}, created{0};
    std::atomic<bool> workersDone{false};
    testing_threads::Thread sweeper([&] {
        while (!workersDone) {
            clock.Advance(CDllRecord::IdleMilliseconds + 1);
            if (librarySweep->FreeUnusedDlls(nullptr) == DV_S_OK) ++freed;
            clock.Advance(CDllRecord::IdleMilliseconds + 1);
            if (localSweep->FreeUnusedDlls(nullptr) == DV_S_OK) ++freed;
        }
    });
    const DWORD start = GetTickCount();
    {
        std::vector<std::unique_ptr<testing_threads::Thread>> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back(new testing_threads::Thread([&, t] {
                for (int i = 0;; ++i) {
                    const DWORD phase = (GetTickCount() - start) / phaseMs;
                    // A loaded machine may keep the sweeper from its turns
                    // (or a creation under way keeps every sweep off) for
                    // the phases asked for: up to five times as many until
                    // a DLL was freed.
                    if (phase >= phases && (freed > 0 || phase >= 5 * phases)) break;
                    const size_t d = phase % 3;
                    IModuleLifetimeMgr* manager = (i + t) % 2 ? library : local.Get();
                    void* object = nullptr;
                    HRESULT hr = manager->CreateInstance(paths[d].c_str(), CLSID_Probe, IID_IProbe, &object);
                    if (DvFailed(hr) || !object) {
                        ++failures;
                        continue;
                    }
                    ++created;
                    static_cast<IBase*>(object)->Release();
                }
            }));
    }
    workersDone = true;
    sweeper.Join(INFINITE);
    EXPECT_EQ(failures, 0);
    EXPECT_GT(created, 0);
    EXPECT_GT(freed, 0) << "the sweeper never freed a DLL while the threads ran";
    printf("%ld objects made, %ld DLLs freed while %d threads ran\n", created.load(), freed.load(), threads);

    EXPECT_TRUE(SweepUntilUnloaded(clock, librarySweep.Get(), localSweep.Get(), paths));
}

// A thread that has reported the death of its DLL's last object goes on
// running the DLL's code: the rest of the release, and in a component that
// wrote its release by hand, whatever it does there, for as long as it
// takes (it may lose its turn there too). A sweeper sweeping back to back
// with the clock moved past the idle time before every sweep frees the DLL
// only once that thread is out of it, whichever manager counts the DLL;
// the DLL goes then. BREVIK_WIDE=1 runs each case many times.
TEST(LifetimeStress, NoSweepFreesADllUnderAThreadStillRunningItAfterADeathReport) {
    if (!testing_support::InFreshProcess()) return;
    struct Case {
        const char* what;
        LONG spinMs, sleepMs;
    } cases[] = {
        {"returning at once", 0, 0},
        {"spinning in the DLL's code", 10, 0},
        {"losing its turn in the DLL's code", 0, 30},
    };
    const std::wstring path = FixturePath(L"lifetime_lingering");
    const int rounds = getenv("BREVIK_WIDE") ? 20 : 1;
    for (const Case& c : cases) {
        for (bool local : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.what << (local ? ", local manager" : ", library's manager"));
            FakeClock clock(1000);
            Held<IModuleLifetimeMgr> manager;
            Held<IModuleLifetimeClient> client;
            if (local) {
                *manager.Out() = CModuleLifetimeMgrLocalImpl::Create();
                ASSERT_NE(manager.Get(), nullptr);
                ASSERT_EQ(manager->QueryInterface(IID_IModuleLifetimeClient, client.Out()), DV_S_OK);
            } else {
                *manager.Out() = GetLibraryModuleLifetimeMgr();
                manager->AddRef();
                *client.Out() = static_cast<IModuleLifetimeClient*>(new CModuleLifetimeClient);
                client->AddRef();
            }
            auto sweep = [&] { return client->FreeUnusedDlls(nullptr); };
            for (int round = 0; round < rounds; ++round) {
                Held<IProbe> probe;
                ASSERT_EQ(manager->CreateInstance(path.c_str(), CLSID_Probe, IID_IProbe, probe.Out()), DV_S_OK);
                HMODULE module = GetModuleHandleW(path.c_str());
                auto setLinger =
                    reinterpret_cast<PFN_SET_LINGER>(reinterpret_cast<void*>(GetProcAddress(module, "SetLinger")));
                ASSERT_NE(setLinger, nullptr);
                setLinger(c.spinMs, c.sleepMs);
                std::atomic<bool> released{false};
                IProbe* last = probe.Detach();
                testing_threads::Thread releaser([&] {
                    last->Release();
                    released = true;
                });
                while (!released) {
                    clock.Advance(CDllRecord::IdleMilliseconds + 1);
                    sweep();
                }
                ASSERT_EQ(releaser.Join(10000), (DWORD)WAIT_OBJECT_0);
                // Freed at the latest once the thread has ended.
                if (IsLoaded(path)) EXPECT_EQ(SweepUntilFreed(clock, sweep), DV_S_OK);
                EXPECT_FALSE(IsLoaded(path));
            }
        }
    }
}

} // namespace
