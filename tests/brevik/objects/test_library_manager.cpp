// The library's own module lifetime manager (export 129): made once, on
// first demand, whoever asks first; a program of its own because the library
// keeps it for the life of the process.
#include "lifetime_support.h"
#include <memory>
#include <vector>

using namespace dvLib;
using namespace lifetime_support;

namespace {

TEST(LibraryModuleLifetimeMgr, EightThreadsGetOneManager) {
    std::vector<IModuleLifetimeMgr*> seen(8, nullptr);
    {
        testing_threads::Signal go;
        std::vector<std::unique_ptr<testing_threads::Thread>> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back(new testing_threads::Thread([&, t] {
                go.Wait(INFINITE);
                seen[t] = GetLibraryModuleLifetimeMgr();
            }));
        go.Set();
    }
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
    // Any holder of the front reaches the same manager: the sweep at the
    // release finds the DLL without objects, the one after the idle time
    // frees it.
    CDllLifetimeMgr front;
    EXPECT_EQ(front.FreeUnusedDlls(nullptr), DV_S_FALSE);
    clock.Advance(CDllRecord::IdleMilliseconds + 1);
    EXPECT_EQ(front.FreeUnusedDlls(nullptr), DV_S_OK);
    EXPECT_FALSE(IsLoaded(path));
}

// The process-wide sweep steps aside while a creation by path is under way.
TEST(LibraryModuleLifetimeMgr, ClientSweepDuringACreationByPath) {
    IModuleLifetimeMgr* manager = GetLibraryModuleLifetimeMgr();
    ASSERT_NE(manager, nullptr);
    CModuleLifetimeClient* client = new CModuleLifetimeClient;
    client->AddRef();
    SweepDuringABlockedCreation(
        [&](const wchar_t* path, void** out) { return manager->CreateInstance(path, CLSID_Probe, IID_IProbe, out); },
        [&] { return client->FreeUnusedDlls(nullptr); });
    client->Release();
}

} // namespace
