// The instance factory's fallback to the object repository, white-box: the
// class is registered as a managed module of the library's own manager (the
// one export 129 hands out, replaced here by one that records what reaches
// it) with flags 1 while the registration flag is set, else 0.
#include <gtest/gtest.h>
#include "dvObjectInternal.h"
#include "dvObjectRepository.h"
#include "lifetime_support.h"
#include <string>
#include <vector>

using namespace dvLib;
using lifetime_support::FixturePath;
using lifetime_support::Held;

namespace {

const GUID CLSID_Known = {0x7E5C0B01, 0x1F2E, 0x4B3C, {0x9A, 0x8B, 0x7C, 0x6D, 0x5E, 0x4F, 0x30, 0x21}};

// The library's manager: a real one behind a recorder of the path forms.
class CRecordingManager : public CObjectImpl<CRecordingManager, IModuleLifetimeMgr> {
public:
    DV_BEGIN_INTERFACE_TABLE(CRecordingManager)
    DV_INTERFACE_ENTRY(IID_IModuleLifetimeMgr, IModuleLifetimeMgr)
    DV_END_INTERFACE_TABLE()

    static std::vector<std::wstring>& Calls() {
        // One list for all instances: the library creates the manager itself, so the test reads
        // the calls here without needing a pointer to it.
        static std::vector<std::wstring> calls;
        return calls;
    }
    // Matches the creator callback the library takes; the caller owns the one reference added
    // here.
    static IModuleLifetimeMgr* Create() {
        auto* made = new CRecordingManager;
        made->AddRef();
        return made;
    }
    // Create's reference belongs to this object until the destructor releases it.
    CRecordingManager() : m_real(CModuleLifetimeMgrImpl::Create()) {}
    ~CRecordingManager() override { m_real->Release(); }

    HRESULT CreateInstanceFromModule(HMODULE m, const GUID& c, const GUID& i, ULONG f, void** o) override {
        return m_real->CreateInstanceFromModule(m, c, i, f, o);
    }
    HRESULT CreateInstanceFromModule(HMODULE m, const GUID& c, const GUID& i, void** o) override {
        return m_real->CreateInstanceFromModule(m, c, i, o);
    }
    HRESULT CreateInstance(const wchar_t* path, const GUID& c, const GUID& i, ULONG flags, void** o) override {
        // Noted before forwarding, so a failing creation is recorded as well. Flags 1 gives "flags
        // 1 <path>", while the overload without flags writes "no flags <path>", which lets the
        // test tell which of the two was called.
        Calls().push_back(L"flags " + std::to_wstring(flags) + L" " + path);
        return m_real->CreateInstance(path, c, i, flags, o);
    }
    HRESULT CreateInstance(const char* path, const GUID& c, const GUID& i, ULONG f, void** o) override {
        return m_real->CreateInstance(path, c, i, f, o);
    }
    HRESULT CreateInstance(const wchar_t* path, const GUID& c, const GUID& i, void** o) override {
        Calls().push_back(std::wstring(L"no flags ") + path);
        return m_real->CreateInstance(path, c, i, o);
    }
    HRESULT CreateInstance(const char* path, const GUID& c, const GUID& i, void** o) override {
        return m_real->CreateInstance(path, c, i, o);
    }
    HRESULT ObjectReleased(HMODULE module) override { return m_real->ObjectReleased(module); }
    HRESULT ObjectCreated(HMODULE module) override { return m_real->ObjectCreated(module); }

private:
    IModuleLifetimeMgr* m_real;
};

// Answers for a single class and reports any other as unregistered, leaving the path untouched.
class CFixedRepository : public IObjectRepository {
public:
    bool IsRegistered(const GUID& clsid) override { return IsEqualGUID(clsid, CLSID_Known); }
    bool GetPath(const GUID& clsid, CStringW& path) override {
        if (!IsEqualGUID(clsid, CLSID_Known)) return false;
        path = FixturePath(L"lifetime_tracking").c_str();
        return true;
    }
};

TEST(RepositoryFallback, RegistersThroughTheLibrarysManagerWithTheRegistrationFlag) {
    // The creator is swapped first and the current manager dropped second, so the next request for
    // the library's manager builds a recorder.
    detail::SetModuleLifetimeMgrCreator(&CRecordingManager::Create);
    detail::ReleaseLibraryModuleLifetimeMgr();
    CFixedRepository repository;
    SetObjectRepository(&repository);
    // Undoes the global settings even when an ASSERT leaves the test early. Being declared after
    // the repository, it is destroyed first, so the library stops pointing at the repository
    // before that goes away.
    struct Restore {
        ~Restore() {
            SetObjectRepository(nullptr);
            SetRegistrationFlag(true);
            detail::SetModuleLifetimeMgrCreator(&CModuleLifetimeMgrImpl::Create);
            detail::ReleaseLibraryModuleLifetimeMgr();
        }
    } restore;
    const std::wstring path = FixturePath(L"lifetime_tracking");
    EXPECT_TRUE(GetRegistrationFlag());
    for (bool flag : {true, false}) {
        SCOPED_TRACE(flag);
        SetRegistrationFlag(flag);
        // The list is shared, so the first round's entry would otherwise still be there in the
        // second.
        CRecordingManager::Calls().clear();
        // A new factory each round has no entry for the class yet, so creation has to go through
        // the fallback again under the new flag.
        CInstanceFactoryImpl* factory = new CInstanceFactoryImpl;
        factory->AddRef();
        // A manager of the factory's own is not the one the fallback uses.
        IModuleLifetimeMgr* own = CModuleLifetimeMgrImpl::Create();
        // The factory has to keep its own reference: the test's is released next, yet the pointer
        // is used again further down.
        factory->SetModuleLifetimeMgr(own);
        own->Release();
        {
            // The inner scope releases the probe before the registrations below and before the
            // factory goes.
            Held<IProbe> probe;
            EXPECT_EQ(DV_S_OK, factory->CreateInstance(CLSID_Known, IID_IProbe, probe.Out()));
            ASSERT_NE(nullptr, probe.Get());
            // GetModuleHandleW loads nothing, so a match shows that the object came from the
            // fixture DLL already in the process.
            EXPECT_EQ(GetModuleHandleW(path.c_str()), probe->Module());
        }
        // Comparing the whole list also proves there was exactly one creation by path. With the
        // flag cleared, the entry's flags of 0 show up as the overload that takes none.
        EXPECT_EQ(std::vector<std::wstring>{(flag ? L"flags 1 " : L"no flags ") + path}, CRecordingManager::Calls());
        // The entry holds the library's manager: registering with it again counts.
        EXPECT_EQ(DV_S_OK, factory->RegisterManagedModule(CLSID_Known, path.c_str(), GetLibraryModuleLifetimeMgr(), 0));
        // The same class and path with a different manager is refused, which confirms that the
        // entry is not tied to the factory's own one.
        EXPECT_EQ(DV_E_INVALIDARG, factory->RegisterManagedModule(CLSID_Known, path.c_str(), own, 0));
        factory->Release();
    }
}

} // namespace
