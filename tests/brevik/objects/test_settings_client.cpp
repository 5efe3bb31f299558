// Settings clients through the import library, as a component derives from
// them: values that go to an archive or, through the stand-in settings
// module's manager, to the store that reg.exe sees; a client made before the
// module is there; and the shared components' version, in a silo of this
// process's own.
#include <gtest/gtest.h>
#include "dvMemoryArchive.h"
#include "dvSettingsClient.h"
#include "settings_store.h"
#include "silo_support.h"

using namespace dvLib;
using brevik_test::Reg;
using brevik_test::RegValue;
using settings_store::Store;
using settings_store::StoreRegKey;
using settings_store::StoreSection;

namespace {

// A client with one DWORD: in an archive as a version item and the value,
// in the store as "Value" of the key "Client" (the argument, when not 0,
// is added to what is written). fail makes both operations answer it.
class CTestClient : public CSettingsClient {
public:
    HRESULT WriteSettings(CArchive* archive, ISettingsManager* settings, ULONG_PTR argument) override {
        ++writes;
        if (fail) return fail;
        if (archive) {
            *archive << 1L << value;
            return 0;
        }
        ISettings* key = nullptr;
        HRESULT hr = settings->OpenKey(L"Client", &key);
        if (FAILED(hr)) return hr;
        hr = key->WriteDWORD(L"Value", value + (DWORD)argument);
        key->Release();
        return hr;
    }
    HRESULT ReadSettings(CArchive* archive, ISettingsManager* settings, ULONG_PTR) override {
        ++reads;
        if (fail) return fail;
        if (archive) {
            long version = 0;
            *archive >> version >> value;
            return 0;
        }
        ISettings* key = nullptr;
        HRESULT hr = settings->OpenKey(L"Client", &key);
        if (FAILED(hr)) return hr;
        hr = key->ReadDWORD(L"Value", &value);
        key->Release();
        return hr;
    }

    DWORD value = 0;
    HRESULT fail = 0;
    int reads = 0, writes = 0;
};

class SettingsClient : public ::testing::Test {
protected:
    void TearDown() override { CPathExpansion::SetCallback(nullptr); }
    Store m_store;
};

TEST_F(SettingsClient, ReachesTheStoreOnceTheModuleIsThere) {
    ASSERT_EQ(0u, Store::Seed(StoreSection(L"Client") + L"\r\n\"Value\"=dword:0000002a\r\n"));
    CTestClient client;
    CPathExpansion::SetCallback(&settings_store::RootHasNoModule);
    EXPECT_EQ(nullptr, client.GetSettingsManager());
    EXPECT_EQ(1, client.LoadFromSettings(0));
    EXPECT_EQ(1, client.SaveToSettings(0));
    EXPECT_EQ(0, client.reads + client.writes);

    // The module is installed: the next call makes the manager and keeps it.
    CPathExpansion::SetCallback(&settings_store::RootIsStandInFolder);
    EXPECT_EQ(0, client.LoadFromSettings(0));
    EXPECT_EQ(42u, client.value);
    ISettingsManager* manager = client.GetSettingsManager();
    ASSERT_NE(nullptr, manager);
    client.value = 7;
    EXPECT_EQ(0, client.SaveToSettings(100));
    EXPECT_EQ("REG_DWORD 0x6b", RegValue(StoreRegKey(L"Client"), L"Value"));
    EXPECT_EQ(manager, client.GetSettingsManager());

    // What the derived class answers comes back as it is.
    client.fail = (HRESULT)0x80070005;
    EXPECT_EQ((HRESULT)0x80070005, client.LoadFromSettings(0));
    EXPECT_EQ((HRESULT)0x80070005, client.SaveToSettings(0));
}

TEST_F(SettingsClient, ArchiveSaveReportsFailuresAndLoadDoesNot) {
    CTestClient written;
    written.value = 0xC0FFEE;
    CMemoryArchive store(CArchive::ModeStore);
    EXPECT_TRUE(written.Save(store));
    CTestClient read;
    CMemoryArchive load(CArchive::ModeLoad);
    load.GetMemory().Set(CMemory::ModeNew, store.GetMemory().GetData(), store.GetMemory().GetSize());
    EXPECT_TRUE(read.Load(load));
    EXPECT_EQ(0xC0FFEEu, read.value);

    // A failing write fails the save; a failing read still loads, keeping
    // the values the object had.
    written.fail = E_FAIL;
    CMemoryArchive again(CArchive::ModeStore);
    EXPECT_FALSE(written.Save(again));
    read.fail = E_FAIL;
    CMemoryArchive empty(CArchive::ModeLoad);
    EXPECT_TRUE(read.Load(empty));
    EXPECT_EQ(0xC0FFEEu, read.value);
    EXPECT_EQ(2, read.reads);
}

TEST(SettingsClientVersion, TheVersionIsAStringInTheNativeView) {
    silo_support::Isolated silo;
    ASSERT_TRUE(silo.Ok());
    const std::wstring key = silo_support::RegKey(L"Druvan");
    CStringW version(L"untouched");
    EXPECT_FALSE(GetDruvanVersion(version));
    // Written for the 32-bit view only, it is not the library's.
    ASSERT_EQ(0u, Reg(L"add \"" + key + L"\" /v Version /d 9.9 /f /reg:32"));
    EXPECT_FALSE(GetDruvanVersion(version));
    ASSERT_EQ(0u, Reg(L"add \"" + key + L"\" /v Version /d 5.2.1 /f /reg:64"));
    EXPECT_TRUE(GetDruvanVersion(version));
    EXPECT_STREQ(L"5.2.1", version);
    // Strings only.
    ASSERT_EQ(0u, Reg(L"add \"" + key + L"\" /v Version /t REG_DWORD /d 6 /f /reg:64"));
    version = L"untouched";
    EXPECT_FALSE(GetDruvanVersion(version));
    EXPECT_STREQ(L"untouched", version);
}

} // namespace
