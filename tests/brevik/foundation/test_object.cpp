// The object model through the import library, with a component DLL built
// against it (fixture_component.dll) and objects of this test program itself,
// each module counting its own objects.
#include <gtest/gtest.h>
#include "dvObject.h"
#include "../../fixtures/fixture_component.h"
#include "manager_stub.h"
#include "process_runner.h"

using namespace dvLib;

namespace {

// A module lifetime manager that records the notices it gets.
class CRecordingManager : public testing_managers::CManagerStub<CRecordingManager> {
public:
    DV_BEGIN_INTERFACE_TABLE(CRecordingManager)
    DV_INTERFACE_ENTRY(IID_IModuleLifetimeMgr, IModuleLifetimeMgr)
    DV_END_INTERFACE_TABLE()

    HRESULT ObjectReleased(HMODULE module) override {
        ++released;
        releasedModule = module;
        return DV_S_OK;
    }
    HRESULT ObjectCreated(HMODULE module) override {
        ++created;
        createdModule = module;
        return createResult;
    }
    LONGLONG References() const { return m_nRefCount; }

    int created = 0;
    int released = 0;
    HMODULE createdModule = nullptr;
    HMODULE releasedModule = nullptr;
    HRESULT createResult = DV_S_OK;
};

// A single-interface object of this program, laid out like the library's own.
int g_localDestroyed;
class CLocalWidget : public CObjectImpl<CLocalWidget, IWidget> {
public:
    DV_BEGIN_INTERFACE_TABLE(CLocalWidget)
    DV_INTERFACE_ENTRY(IID_IWidget, IWidget)
    DV_END_INTERFACE_TABLE()
    ~CLocalWidget() override { ++g_localDestroyed; }
    int Value() override { return 1; }
};

// The component DLL, loaded for one test.
class Component : public ::testing::Test {
protected:
    // The DLL is loaded afresh for each test so that its counters start at zero; the tests expect
    // exact values, such as one destruction. This needs TearDown to drop the last reference to the
    // DLL.
    void SetUp() override {
        m_module = LoadLibraryW((testing_support::TestFolder() + L"fixture_component.dll").c_str());
        ASSERT_NE(nullptr, m_module);
        GetObjectCount = Proc<PFN_GET_OBJECT_COUNT>("GetObjectCount");
        CreateWidget = Proc<PFN_CREATE_WIDGET>("CreateWidget");
        FinalReleases = Proc<PFN_COUNTER>("FinalReleases");
        Destroyed = Proc<PFN_COUNTER>("Destroyed");
        ASSERT_TRUE(GetObjectCount && CreateWidget && FinalReleases && Destroyed);
        m_manager = new CRecordingManager;
        // A new object starts with a count of 0; this makes it 1, the reference that TearDown
        // gives back.
        m_manager->AddRef();
    }
    // gtest runs TearDown even when SetUp stopped at an ASSERT, so both members may still be null.
    // Widgets must be gone by now, because their code is in the DLL being freed.
    void TearDown() override {
        if (m_manager) m_manager->Release();
        if (m_module) FreeLibrary(m_module);
    }

    template <class F> F Proc(const char* name) {
        return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m_module, name)));
    }

    HMODULE m_module = nullptr;
    CRecordingManager* m_manager = nullptr;
    PFN_GET_OBJECT_COUNT GetObjectCount = nullptr;
    PFN_CREATE_WIDGET CreateWidget = nullptr;
    PFN_COUNTER FinalReleases = nullptr;
    PFN_COUNTER Destroyed = nullptr;
};

} // namespace

TEST_F(Component, QueryInterfaceFollowsTheTable) {
    IWidget* widget = CreateWidget(nullptr);
    ASSERT_NE(nullptr, widget);
    struct Case {
        const GUID* iid;
        bool found;
        bool isWidget;
    } cases[] = {
        {&IID_IBase, true, true},  // the all-zero GUID: the first interface
        {&IID_IWidget, true, true},
        {&IID_IWidgetAlias, true, true},
        {&IID_IGadget, true, false},
        {&IID_IModuleLifetimeMgr, false, false},
    };
    // The widget arrives with one reference. Four of the five queries succeed, so the loop ends
    // with 5, the next AddRef returns 6 and the later gadget query makes 7.
    LONGLONG expectedCount = 1;
    for (const Case& c : cases) {
        // A non-null start value shows that a failed query itself writes null to the output.
        void* out = reinterpret_cast<void*>(1);
        HRESULT hr = widget->QueryInterface(*c.iid, &out);
        if (!c.found) {
            EXPECT_EQ(DV_E_NOINTERFACE, hr);
            EXPECT_EQ(nullptr, out);
            continue;
        }
        ASSERT_EQ(DV_S_OK, hr);
        ++expectedCount;
        if (c.isWidget) {
            EXPECT_EQ(static_cast<void*>(widget), out);
        } else {
            // The second interface sits at another address in the same object, so a caller must
            // query for it and not reinterpret the widget pointer.
            EXPECT_NE(static_cast<void*>(widget), out);
            EXPECT_EQ(3, static_cast<IGadget*>(out)->Size());
        }
    }
    EXPECT_EQ(DV_E_INVALIDARG, widget->QueryInterface(IID_IWidget, nullptr));
    // Every reference taken above is one count, whichever interface holds it.
    EXPECT_EQ(expectedCount + 1, widget->AddRef());
    void* gadget = nullptr;
    ASSERT_EQ(DV_S_OK, widget->QueryInterface(IID_IGadget, &gadget));
    // From 7 the loop releases six times through the gadget pointer, leaving 1. The last release
    // goes through the widget pointer, which works only if both interfaces share one count.
    for (LONGLONG n = expectedCount + 2; n > 1; --n) static_cast<IGadget*>(gadget)->Release();
    EXPECT_EQ(0, Destroyed());
    EXPECT_EQ(0, widget->Release());
    EXPECT_EQ(1, Destroyed());
}

TEST_F(Component, LastReleaseDestroysOnceAndNotifiesWithTheComponentsBase) {
    const LONG libraryCount = GetLibraryObjectCount();
    const LONG programCount = ModuleObjectCount();
    const LONGLONG managerRefs = m_manager->References();

    IWidget* widget = CreateWidget(m_manager);
    ASSERT_NE(nullptr, widget);
    EXPECT_EQ(1, m_manager->created);
    EXPECT_EQ(m_module, m_manager->createdModule);
    EXPECT_EQ(managerRefs + 1, m_manager->References()) << "the object holds its manager";
    EXPECT_EQ(1u, GetObjectCount());
    EXPECT_EQ(libraryCount, GetLibraryObjectCount());
    EXPECT_EQ(programCount, ModuleObjectCount());

    // Created with 1, the widget goes to 2 and back to 1; a Release that is not the last must send
    // no notice.
    EXPECT_EQ(2, widget->AddRef());
    EXPECT_EQ(1, widget->Release());
    EXPECT_EQ(0, m_manager->released);
    EXPECT_EQ(0, FinalReleases());
    EXPECT_EQ(0, widget->Release());
    EXPECT_EQ(1, FinalReleases());
    EXPECT_EQ(1, Destroyed());
    EXPECT_EQ(1, m_manager->released);
    EXPECT_EQ(m_module, m_manager->releasedModule);
    EXPECT_EQ(managerRefs, m_manager->References());
    EXPECT_EQ(0u, GetObjectCount());
    EXPECT_EQ(libraryCount, GetLibraryObjectCount());
}

TEST_F(Component, ObjectWithoutManagerDiesWithoutNotice) {
    IWidget* widget = CreateWidget(nullptr);
    ASSERT_NE(nullptr, widget);
    EXPECT_EQ(0, widget->Release());
    EXPECT_EQ(1, Destroyed());
    EXPECT_EQ(0, m_manager->released);
    EXPECT_EQ(0u, GetObjectCount());
}

TEST_F(Component, RefusedAttachLeavesNoObject) {
    // This must be set before the creation, since the manager is asked during CreateWidget. A
    // refusal gives a null widget, one creation notice, no release notice and a component count of
    // 0.
    m_manager->createResult = DV_E_FAIL;
    EXPECT_EQ(nullptr, CreateWidget(m_manager));
    EXPECT_EQ(1, m_manager->created);
    EXPECT_EQ(0, m_manager->released);
    EXPECT_EQ(0u, GetObjectCount());
}

TEST(ObjectModel, ProgramObjectsCountInTheProgramNotInTheLibrary) {
    const LONG libraryCount = GetLibraryObjectCount();
    const LONG programCount = ModuleObjectCount();
    // A new object is counted in its module at construction, while its own reference count is
    // still 0.
    CLocalWidget* widget = new CLocalWidget;
    EXPECT_EQ(programCount + 1, ModuleObjectCount());
    EXPECT_EQ(libraryCount, GetLibraryObjectCount());
    EXPECT_EQ(1, widget->AddRef());
    EXPECT_EQ(0, widget->Release());
    EXPECT_EQ(programCount, ModuleObjectCount());
}

TEST(ObjectModel, LibrarysSharedAddRefAndReleaseWorkOnTheFirstInterface) {
    CRecordingManager* manager = new CRecordingManager;
    manager->AddRef();
    g_localDestroyed = 0;
    CLocalWidget* widget = new CLocalWidget;
    IWidget* first = widget;
    // The library's functions get only the interface pointer and must reach the reference count
    // from it. The calls below depend on this distance, so a different layout stops the test here.
    ASSERT_EQ(16, reinterpret_cast<char*>(first) - reinterpret_cast<char*>(static_cast<CObjectRoot*>(widget)));
    widget->SetModuleLifetimeMgr(manager);
    EXPECT_EQ(1, AddRefFirstInterface(first));
    EXPECT_EQ(2, AddRefFirstInterface(first));
    EXPECT_EQ(1, ReleaseSingleInterface(first));
    EXPECT_EQ(0, g_localDestroyed);
    EXPECT_EQ(0, ReleaseSingleInterface(first));
    EXPECT_EQ(1, g_localDestroyed);
    EXPECT_EQ(1, manager->released);
    // The code of that Release lives in the library: its base is reported.
    EXPECT_EQ(GetModuleHandleW(L"brevik.dll"), manager->releasedModule);
    EXPECT_EQ(1, manager->References());
    manager->Release();
}

TEST(ObjectModel, SetModuleLifetimeMgrHoldsOneReferenceOnTheCurrentManager) {
    CRecordingManager* a = new CRecordingManager;
    CRecordingManager* b = new CRecordingManager;
    a->AddRef();
    b->AddRef();
    CLocalWidget* widget = new CLocalWidget;
    widget->AddRef();
    widget->SetModuleLifetimeMgr(a);
    // Setting the same manager twice adds no second reference: the count stays at 2, one from the
    // test and one from the widget.
    widget->SetModuleLifetimeMgr(a);
    EXPECT_EQ(2, a->References());
    EXPECT_EQ(a, widget->GetModuleLifetimeMgr());
    widget->SetModuleLifetimeMgr(b);
    EXPECT_EQ(1, a->References());
    EXPECT_EQ(2, b->References());
    widget->SetModuleLifetimeMgr(nullptr);
    EXPECT_EQ(1, b->References());
    EXPECT_EQ(nullptr, widget->GetModuleLifetimeMgr());
    widget->Release();
    // The widget had no manager when it died, so neither gets a notice. The counters only go up,
    // so a zero sum means both are zero.
    EXPECT_EQ(0, a->released + b->released);
    a->Release();
    b->Release();
}

TEST(ObjectModel, ObjectPtrReleasesAndAssignsByQuery) {
    g_localDestroyed = 0;
    CLocalWidget* widget = new CLocalWidget;
    widget->AddRef();
    {
        CObjectPtr<IWidget> p;
        EXPECT_EQ(DV_S_OK, p.QueryFrom(static_cast<IWidget*>(widget), IID_IWidget));
        ASSERT_TRUE(p);
        EXPECT_EQ(1, p->Value());
        // A failed query gives up what the pointer held before, so p ends up empty and not still
        // on the widget.
        EXPECT_EQ(DV_E_NOINTERFACE, p.QueryFrom(static_cast<IWidget*>(widget), IID_IGadget));
        EXPECT_FALSE(p);
        EXPECT_EQ(DV_E_INVALIDARG, p.QueryFrom(nullptr, IID_IWidget));
        EXPECT_EQ(DV_S_OK, p.QueryFrom(static_cast<IWidget*>(widget), IID_IBase));
        p.Release();
        EXPECT_FALSE(p);
        // This reference is left for the destructor of p. The widget's count goes from 1 to 2
        // here, back to 1 at the brace and to 0 at the final Release; a leak would show there as
        // 1.
        p.QueryFrom(static_cast<IWidget*>(widget), IID_IWidget);
    }
    EXPECT_EQ(0, g_localDestroyed);
    EXPECT_EQ(0, widget->Release());
    EXPECT_EQ(1, g_localDestroyed);
}

TEST(ObjectModel, ResultCodeOfWin32Errors) {
    EXPECT_EQ((HRESULT)0x80070005, DvResultFromWin32(ERROR_ACCESS_DENIED));
    // Only the low 16 bits survive: 0x00051234 gives 0x1234, joined to 0x80070000.
    EXPECT_EQ((HRESULT)0x80071234, DvResultFromWin32(0x00051234));
    EXPECT_EQ(0, DvResultFromWin32(0));
    // Zero and negative values pass through unchanged, so a failure code already in hand is not
    // wrapped again.
    EXPECT_EQ(-5, DvResultFromWin32(-5));
}
