// The library's module lifetime manager slot: made once under its lock
// however many threads ask first, retried after a failed creation, and given
// back at unload. A recording manager stands in for the manager class.
#include <gtest/gtest.h>
#include "dvObjectInternal.h"
#include "manager_stub.h"
#include <atomic>
#include <thread>
#include <vector>

using namespace dvLib;

namespace {

std::atomic<int> g_made;
std::atomic<int> g_destroyed;
bool g_fail;

class CCountingManager : public testing_managers::CManagerStub<CCountingManager> {
public:
    DV_BEGIN_INTERFACE_TABLE(CCountingManager)
    DV_INTERFACE_ENTRY(IID_IModuleLifetimeMgr, IModuleLifetimeMgr)
    DV_END_INTERFACE_TABLE()
    ~CCountingManager() override { ++g_destroyed; }
    HRESULT ObjectReleased(HMODULE) override { return DV_S_OK; }
    HRESULT ObjectCreated(HMODULE) override { return DV_S_OK; }
};

IModuleLifetimeMgr* CreateCounting() {
    if (g_fail) return nullptr;
    ++g_made;
    Sleep(0);  // widen the window in which other threads arrive
    CCountingManager* manager = new CCountingManager;
    manager->AddRef();
    return manager;
}

} // namespace

TEST(LibraryModuleLifetimeMgr, MadeOnceForConcurrentCallersAndGivenBackAtUnload) {
    g_fail = true;
    detail::SetModuleLifetimeMgrCreator(CreateCounting);
    EXPECT_EQ(nullptr, GetLibraryModuleLifetimeMgr());
    g_fail = false;

    std::vector<IModuleLifetimeMgr*> seen(8, nullptr);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            seen[i] = GetLibraryModuleLifetimeMgr();
        });
    go = true;
    for (std::thread& t : threads) t.join();

    ASSERT_NE(nullptr, seen[0]);
    for (IModuleLifetimeMgr* m : seen) EXPECT_EQ(seen[0], m);
    EXPECT_EQ(1, g_made.load());
    EXPECT_EQ(seen[0], GetLibraryModuleLifetimeMgr());

    detail::ReleaseLibraryModuleLifetimeMgr();
    EXPECT_EQ(1, g_destroyed.load());
    detail::SetModuleLifetimeMgrCreator(nullptr);
    EXPECT_EQ(nullptr, GetLibraryModuleLifetimeMgr());
}
