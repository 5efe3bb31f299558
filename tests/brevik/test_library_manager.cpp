// The library's own module lifetime manager (export 129): made once, on
// first demand, whoever asks first; a program of its own because the library
// keeps it for the life of the process.
#include "lifetime_support.h"
#include <thread>
#include <vector>

using namespace dvLib;
using namespace lifetime_support;

namespace {

TEST(LibraryModuleLifetimeMgr, EightThreadsGetOneManager) {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<IModuleLifetimeMgr*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            WaitForSingleObject(go, INFINITE);
            seen[t] = GetLibraryModuleLifetimeMgr();
        });
    SetEvent(go);
    for (auto& thread : threads) thread.join();
    CloseHandle(go);
    ASSERT_NE(seen[0], nullptr);
    for (IModuleLifetimeMgr* manager : seen) EXPECT_EQ(manager, seen[0]);
    EXPECT_EQ(GetLibraryModuleLifetimeMgr(), seen[0]);

    // The manager is a module lifetime manager over the process-wide DLLs,
    // and no reference was added for any of the callers.
    void* answered = nullptr;
    ASSERT_EQ(seen[0]->QueryInterface(IID_IModuleLifetimeMgr, &answered), DV_S_OK);
    EXPECT_EQ(answered, static_cast<void*>(seen[0]));
    EXPECT_EQ(seen[0]->Release(), 1);
    void* client = nullptr;
    EXPECT_EQ(seen[0]->QueryInterface(IID_IModuleLifetimeClient, &client), DV_E_NOINTERFACE);
}

TEST(LibraryModuleLifetimeMgr, CreatesAndUnloadsThroughTheProcessWideManager) {
    const std::wstring path = FixturePath(L"lifetime_tracking");
    FakeClock clock(1000);
    IModuleLifetimeMgr* manager = GetLibraryModuleLifetimeMgr();
    ASSERT_NE(manager, nullptr);
    {
        Held<IProbe> probe;
        CStringA ansi(path.c_str());
        ASSERT_EQ(manager->CreateInstance(ansi.GetString(), CLSID_Probe, IID_IProbe, 3, probe.Out()), DV_S_OK);
        EXPECT_EQ(probe->Module(), GetModuleHandleW(path.c_str()));
    }
    clock.Advance(CDllRecord::IdleMilliseconds + 1);
    // Any holder of the front reaches the same manager.
    CDllLifetimeMgr front;
    EXPECT_EQ(front.FreeUnusedDlls(nullptr), DV_S_OK);
    EXPECT_FALSE(IsLoaded(path));
}

} // namespace


namespace {

// The process-wide sweep steps aside while a creation by path is under way.
TEST(LibraryModuleLifetimeMgr, ClientSweepDuringACreationByPath) {
    const std::wstring path = FixturePath(L"lifetime_blocking");
    FakeClock clock(1000);
    IModuleLifetimeMgr* manager = GetLibraryModuleLifetimeMgr();
    ASSERT_NE(manager, nullptr);
    {
        Held<IProbe> warmUp;
        ASSERT_EQ(manager->CreateInstance(path.c_str(), CLSID_Probe, IID_IProbe, warmUp.Out()), DV_S_OK);
    }
    auto setGate = reinterpret_cast<PFN_SET_GATE>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(path.c_str()), "SetGate")));
    ASSERT_NE(setGate, nullptr);
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE proceed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    setGate(entered, proceed);

    Held<IProbe> probe;
    HRESULT created = E_FAIL;
    std::thread creator(
        [&] { created = manager->CreateInstance(path.c_str(), CLSID_Probe, IID_IProbe, probe.Out()); });
    ASSERT_EQ(WaitForSingleObject(entered, 10000), WAIT_OBJECT_0);
    clock.Advance(CDllRecord::IdleMilliseconds + 1);
    CModuleLifetimeClient* client = new CModuleLifetimeClient;
    client->AddRef();
    EXPECT_EQ(client->FreeUnusedDlls(nullptr), DV_S_FALSE);
    EXPECT_TRUE(IsLoaded(path));
    SetEvent(proceed);
    creator.join();
    EXPECT_EQ(created, DV_S_OK);
    setGate(nullptr, nullptr);
    CloseHandle(entered);
    CloseHandle(proceed);

    probe.Reset();
    clock.Advance(CDllRecord::IdleMilliseconds + 1);
    EXPECT_EQ(client->FreeUnusedDlls(nullptr), DV_S_OK);
    EXPECT_FALSE(IsLoaded(path));
    client->Release();
}

} // namespace
