// The stand-in settings module through the library's own module lifetime
// manager, loaded from the "%DVROOTX64%" folder as the library's settings
// clients will load the real one: its classes, the manager's, lists' and
// keys' operations against a store seeded by reg.exe, the read protocol,
// and the switches that later tests rely on.
#include <gtest/gtest.h>
#include "dvInstalledApps.h"
#include "lifetime_support.h"
#include "settings_store.h"
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace dvLib;
using brevik_test::Reg;
using brevik_test::RegText;
using brevik_test::RegValue;
using lifetime_support::FakeClock;
using lifetime_support::Held;
using settings_store::Store;
using settings_store::StoreRegKey;
using settings_store::StoreSection;

namespace {

class SettingsModule : public ::testing::Test {
protected:
    void SetUp() override {
        CPathExpansion::SetCallback(settings_store::RootIsStandInFolder);
        wchar_t root[MAX_PATH];
        // The size passed is in bytes, not characters: 260 wide characters make 520.
        size_t size = sizeof root;
        ASSERT_TRUE(GetRootX64Path(root, &size));
        m_path = std::wstring(root) + L"\\dvSet.dll";
        // Guards against loading some other dvSet.dll. A fatal failure in SetUp makes gtest skip
        // the test body, while TearDown still runs.
        ASSERT_EQ(settings_store::StandInPath(), m_path);
        m_manager = GetLibraryModuleLifetimeMgr();
        ASSERT_NE(nullptr, m_manager);
    }
    // The callback is set through a static function and so outlives the fixture; it has to be
    // taken out here or later tests would expand paths through it.
    void TearDown() override { CPathExpansion::SetCallback(NULL); }

    // Hands back the raw result instead of asserting on it, since several tests expect a creation
    // to fail with a particular code.
    HRESULT Create(const GUID& clsid, const GUID& iid, void** out) {
        return m_manager->CreateInstance(m_path.c_str(), clsid, iid, 3, out);
    }
    // The manager comes back through a reference because gtest's ASSERT macros need a function
    // that returns void.
    void CreateManager(Held<ISettingsManager>& manager) {
        ASSERT_EQ(DV_S_OK, Create(CLSID_SettingsManager, IID_ISettingsManager, manager.Out()));
        ASSERT_NE(nullptr, manager.Get());
    }
    // Held gives out a void**, which suits CreateInstance; OpenKey and OpenSubkeyList take typed
    // pointers, hence the casts in these two helpers.
    static ISettings** KeyOut(Held<ISettings>& key) { return reinterpret_cast<ISettings**>(key.Out()); }
    static ISettingsList** ListOut(Held<ISettingsList>& list) { return reinterpret_cast<ISettingsList**>(list.Out()); }

    // The stand-in's own "GetObjectCount".
    ULONG StandInObjects() {
        // GetModuleHandleW adds no reference, so asking for the count does not change how long the
        // DLL stays loaded. The unload test depends on that.
        HMODULE module = GetModuleHandleW(m_path.c_str());
        auto count = reinterpret_cast<PFN_GET_OBJECT_COUNT>(
            reinterpret_cast<void*>(GetProcAddress(module, "GetObjectCount")));
        // Without the export the answer is 0xFFFFFFFF, so a check for 0 objects cannot pass by
        // accident.
        return count ? count() : 0xFFFFFFFF;
    }
    // A switch of the stand-in, set as a test would with reg.exe.
    static void SetSwitch(const wchar_t* name, DWORD value) {
        // Switches are DWORD values in the store's root key. The number is passed in decimal, so
        // 0x80004005 goes out as 2147500037, and /f overwrites without asking, which lets a test
        // set a switch again.
        ASSERT_EQ(0u, Reg(L"add \"" + StoreRegKey() + L"\" /v " + name + L" /t REG_DWORD /d " +
                          std::to_wstring(value) + L" /f"));
    }

    // Held for its lifetime only: it is built before SetUp and destroyed after TearDown, and the
    // tests reach the store through static and free functions.
    Store m_store;
    std::wstring m_path;
    // The fixture only uses this pointer and does not release it.
    IModuleLifetimeMgr* m_manager = nullptr;
};

// Shows the shared store by writing through one class and reading through the other two. The inner
// block releases all the objects before the final count.
TEST_F(SettingsModule, ThreeClassesServeOneStore) {
    {
        Held<ISettingsManager> first, second;
        Held<ISettings> third;
        CreateManager(first);
        ASSERT_EQ(DV_S_OK, Create(CLSID_SettingsSecondClass, IID_ISettingsManager, second.Out()));
        // The object is asked for by its own interface id but used as an ISettings, so that
        // interface has to have the same layout.
        ASSERT_EQ(DV_S_OK, Create(CLSID_SettingsThirdClass, IID_SettingsThirdClass, third.Out()));
        ASSERT_NE(nullptr, second.Get());
        ASSERT_NE(nullptr, third.Get());

        // The third class is the store's root key; the managers open it as "".
        EXPECT_EQ(S_OK, third->WriteDWORD(L"Seen", 7));
        for (ISettingsManager* manager : {first.Get(), second.Get()}) {
            Held<ISettings> root;
            ASSERT_EQ(S_OK, manager->OpenKey(L"", KeyOut(root)));
            DWORD seen = 0;
            EXPECT_EQ(S_OK, root->ReadDWORD(L"Seen", &seen));
            EXPECT_EQ(7u, seen);
        }

        // Slots the library does not rely on.
        EXPECT_EQ(DV_E_NOTIMPL, first->Slot3());
        EXPECT_EQ(DV_E_NOTIMPL, first->Slot4());
        EXPECT_EQ(DV_E_NOTIMPL, first->Slot6());
        EXPECT_EQ(DV_E_NOTIMPL, first->Slot7());
        EXPECT_EQ(DV_E_NOTIMPL, third->Slot4());
        EXPECT_EQ(DV_E_NOTIMPL, third->Slot6());
        EXPECT_EQ(DV_E_NOTIMPL, third->Slot12());

        // Another class, or an interface the class does not have.
        Held<> none;
        const GUID unknown = {0x1b2c3d4e, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
        // Two different refusals: an unknown class is an invalid argument, while a known class
        // without the interface answers "no interface". Both must leave the out pointer null.
        EXPECT_EQ(DV_E_INVALIDARG, Create(unknown, IID_IBase, none.Out()));
        EXPECT_EQ(nullptr, none.Get());
        EXPECT_EQ(DV_E_NOINTERFACE, Create(CLSID_SettingsManager, IID_SettingsThirdClass, none.Out()));
        EXPECT_EQ(nullptr, none.Get());
    }
    // Everything held has gone with the block, so a count above 0 would mean a leaked reference,
    // be it from a creation, an opened key or one of the refused calls.
    EXPECT_EQ(0u, StandInObjects());
}

TEST_F(SettingsModule, ManagerListAndKeyAnswerWhatWasSeeded) {
    const std::wstring one = L"{11111111-2222-3333-4444-555555555555}", two = L"{66666666-7777-8888-9999-AAAAAAAAAAAA}";
    // The third key is no class id and has no values. The list has to name it all the same, so
    // telling class ids from other names is left to whoever reads the list.
    ASSERT_EQ(0u, Store::Seed(StoreSection(L"Druvan\\OBJID\\" + one) + L"\r\n\"InProc64\"=" +
                              RegText(L"C:\\Components\\one.dll") + L"\r\n" +
                              StoreSection(L"Druvan\\OBJID\\" + two) + L"\r\n\"InProc64\"=" +
                              RegText(L"%DVROOTX64%\\two.dll") + L"\r\n" +
                              StoreSection(L"Druvan\\OBJID\\not a class id") + L"\r\n"));
    Held<ISettingsManager> manager;
    CreateManager(manager);

    Held<ISettingsList> list;
    ASSERT_EQ(S_OK, manager->OpenSubkeyList(L"Druvan\\OBJID", ListOut(list)));
    DWORD count = 0;
    ASSERT_EQ(S_OK, list->GetCount(&count));
    ASSERT_EQ(3u, count);
    std::vector<std::wstring> names;
    for (DWORD i = 0; i < count; ++i) {
        wchar_t name[40];
        // Set again for each name, because the call replaces the capacity with the length
        // including the NUL. A class id in braces has 38 characters, so it answers 39 and fits in
        // 40.
        DWORD chars = 40;
        ASSERT_EQ(S_OK, list->GetName(i, name, &chars));
        EXPECT_EQ(wcslen(name) + 1, chars);
        names.push_back(name);
    }
    // Sorted so that the test does not depend on the order of enumeration. "not a class id" comes
    // first because 'n' is below '{' in character order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::wstring>{L"not a class id", one, two}), names);
    wchar_t name[40];
    DWORD chars = 40;
    // Three names have the indexes 0 to 2, so 3 is the first one past the end.
    EXPECT_EQ((HRESULT)0x80070103, list->GetName(3, name, &chars));

    struct Entry {
        std::wstring key;
        const wchar_t* path;
    } entries[] = {{one, L"C:\\Components\\one.dll"}, {two, L"%DVROOTX64%\\two.dll"}};
    for (const Entry& e : entries) {
        Held<ISettings> key;
        ASSERT_EQ(S_OK, manager->OpenKey((L"Druvan\\OBJID\\" + e.key).c_str(), KeyOut(key)));
        wchar_t path[260];
        DWORD length = 260;
        EXPECT_EQ(S_OK, key->ReadString(L"InProc64", path, &length));
        // The path with %DVROOTX64% must come back just as it was stored: reading a string does
        // not expand it.
        EXPECT_STREQ(e.path, path);
        // The length counts the NUL: "C:\Components\one.dll" has 21 characters and answers 22.
        EXPECT_EQ(wcslen(e.path) + 1, length);
    }

    // A key that does not exist opens and reads as empty, creating nothing;
    // its list does not open.
    Held<ISettings> missing;
    ASSERT_EQ(S_OK, manager->OpenKey(L"Druvan\\Missing", KeyOut(missing)));
    wchar_t path[260];
    DWORD length = 260;
    EXPECT_EQ((HRESULT)0x80070002, missing->ReadString(L"InProc64", path, &length));
    // reg.exe exits with 1 when it cannot find the key, which shows that neither the opening nor
    // the read above made it.
    EXPECT_EQ(1u, Reg(L"query \"" + StoreRegKey(L"Druvan\\Missing") + L"\""));
    Held<ISettingsList> none;
    EXPECT_EQ((HRESULT)0x80070002, manager->OpenSubkeyList(L"Druvan\\Missing", ListOut(none)));
    EXPECT_EQ(nullptr, none.Get());
    // A null name is refused and does not stand for the root, which is opened with an empty
    // string.
    EXPECT_EQ(DV_E_INVALIDARG, manager->OpenKey(nullptr, KeyOut(missing)));
    EXPECT_EQ(DV_E_INVALIDARG, manager->OpenSubkeyList(nullptr, ListOut(none)));
}

// Goes both ways: values seeded by reg.exe are read through the key's methods, and values written
// through them are checked with reg.exe.
TEST_F(SettingsModule, KeySlotsReadAndWriteWhatRegExeSees) {
    ASSERT_EQ(1252u, GetACP());  // the ANSI text below is written in code page 1252
    ASSERT_EQ(0u, Store::Seed(StoreSection(L"Typed") +
                              L"\r\n\"Dword\"=dword:0000002a\r\n\"Text\"=\"seeded text\"\r\n\"Blob\"=hex:01,02,ff\r\n"));
    Held<ISettingsManager> manager;
    CreateManager(manager);
    Held<ISettings> typed, written;
    ASSERT_EQ(S_OK, manager->OpenKey(L"Typed", KeyOut(typed)));
    // Nothing is seeded under this name. The object opened now has to go on working after its
    // first write has made the key, together with the parent "New".
    ASSERT_EQ(S_OK, manager->OpenKey(L"New\\Written", KeyOut(written)));

    DWORD dword = 0;
    EXPECT_EQ(S_OK, typed->ReadDWORD(L"Dword", &dword));
    EXPECT_EQ(42u, dword);
    wchar_t wide[32];
    DWORD chars = 32;
    EXPECT_EQ(S_OK, typed->ReadString(L"Text", wide, &chars));
    EXPECT_STREQ(L"seeded text", wide);
    char ansi[32];
    DWORD bytes = 32;
    EXPECT_EQ(S_OK, typed->ReadStringA("Text", ansi, &bytes));
    EXPECT_STREQ("seeded text", ansi);
    // Eleven letters and the NUL. The binary read below has no terminator to count, so its three
    // bytes answer 3.
    EXPECT_EQ(12u, bytes);
    BYTE blob[8] = {};
    bytes = 8;
    EXPECT_EQ(S_OK, typed->ReadBinary(L"Blob", blob, &bytes));
    EXPECT_EQ(3u, bytes);
    EXPECT_EQ(std::vector<BYTE>({1, 2, 0xff}), std::vector<BYTE>(blob, blob + 3));

    // Each read wants its own type; a missing value is "not found".
    const HRESULT wrongType = (HRESULT)0x8007000D, notFound = (HRESULT)0x80070002;
    // The reads above left 12 and 3 in these counters. The capacities are put back so that a
    // refusal can only be about the type and not about the size.
    chars = 32;
    bytes = 8;
    EXPECT_EQ(wrongType, typed->ReadDWORD(L"Text", &dword));
    EXPECT_EQ(wrongType, typed->ReadString(L"Dword", wide, &chars));
    EXPECT_EQ(wrongType, typed->ReadBinary(L"Text", blob, &bytes));
    EXPECT_EQ(notFound, typed->ReadDWORD(L"Nothing", &dword));
    EXPECT_EQ(DV_E_INVALIDARG, typed->ReadDWORD(nullptr, &dword));
    // A null count is an error, unlike a null buffer, which asks for the size needed.
    EXPECT_EQ(DV_E_INVALIDARG, typed->ReadString(L"Text", wide, nullptr));

    // Writes, the first of which makes the key.
    const BYTE data[] = {0x00, 0x10, 0xAB};
    EXPECT_EQ(S_OK, written->WriteDWORD(L"D", 0xFFFFFFFF));
    EXPECT_EQ(S_OK, written->WriteString(L"W", L"wide text"));
    EXPECT_EQ(S_OK, written->WriteStringA("A", "ansi text"));
    EXPECT_EQ(S_OK, written->WriteBinary(L"B", data, sizeof data));
    // Null data is accepted when the size is 0 and stores an empty value; further down, null data
    // with a size of 4 is refused.
    EXPECT_EQ(S_OK, written->WriteBinary(L"E", nullptr, 0));
    // The escape \xe9 ends at the 't' only because 't' is no hex digit. A letter from a to f in
    // its place would become part of the escape.
    EXPECT_EQ(S_OK, written->WriteStringA("\xe9t\xe9", "caf\xe9"));
    const std::wstring key = StoreRegKey(L"New\\Written");
    EXPECT_EQ("REG_DWORD 0xffffffff", RegValue(key, L"D"));
    EXPECT_EQ("REG_SZ wide text", RegValue(key, L"W"));
    EXPECT_EQ("REG_SZ ansi text", RegValue(key, L"A"));
    EXPECT_EQ("REG_BINARY 0010AB", RegValue(key, L"B"));
    EXPECT_EQ("REG_BINARY ", RegValue(key, L"E"));
    // The ANSI name and text went through the ANSI code page.
    EXPECT_EQ(0u, Reg(L"query \"" + key + L"\" /v \u00e9t\u00e9"));
    chars = 32;
    // Written through the ANSI method and read through the wide one, so a conversion that merely
    // undid its own mistake would show here.
    EXPECT_EQ(S_OK, written->ReadString(L"\u00e9t\u00e9", wide, &chars));
    EXPECT_STREQ(L"caf\u00e9", wide);
    bytes = 32;
    EXPECT_EQ(S_OK, written->ReadStringA("\xe9t\xe9", ansi, &bytes));
    EXPECT_STREQ("caf\xe9", ansi);

    // A value written over with another type takes the new one.
    EXPECT_EQ(S_OK, written->WriteString(L"D", L"now text"));
    EXPECT_EQ("REG_SZ now text", RegValue(key, L"D"));
    EXPECT_EQ(DV_E_INVALIDARG, written->WriteBinary(L"B", nullptr, 4));
    EXPECT_EQ(DV_E_INVALIDARG, written->WriteString(L"W", nullptr));
}

// One read of the protocol: into buffer (may be null) with count in and out.
struct Read {
    const char* what;
    // One signature over four methods with different buffer types, so that a single loop can put
    // them all through the same steps.
    std::function<HRESULT(void* buffer, DWORD* count)> read;
    std::vector<BYTE> value;  // what an exact buffer receives
    // Wide text is counted in characters of 2 bytes, ANSI text and binary data in single bytes.
    size_t unit;              // bytes per counted unit
};

std::vector<BYTE> Bytes(const void* data, size_t size) {
    return std::vector<BYTE>(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + size);
}

TEST_F(SettingsModule, ReadsWithANullOrShortBufferAnswerTheSizeNeeded) {
    ASSERT_EQ(0u, Store::Seed(StoreSection(L"Sized") + L"\r\n\"Text\"=\"abcdef\"\r\n\"Blob\"=hex:01,02,03,04,05\r\n" +
                              StoreSection(L"Sized\\Sub-abc") + L"\r\n"));
    Held<ISettingsManager> manager;
    CreateManager(manager);
    Held<ISettings> key;
    Held<ISettingsList> list;
    ASSERT_EQ(S_OK, manager->OpenKey(L"Sized", KeyOut(key)));
    ASSERT_EQ(S_OK, manager->OpenSubkeyList(L"Sized", ListOut(list)));
    // The lambdas below capture these plain pointers, so key and list have to stay alive for as
    // long as the table is used.
    ISettings* k = key.Get();
    ISettingsList* l = list.Get();
    // The expected bytes include the NUL for text: "abcdef" is 7 units, which makes 14 bytes wide
    // and 7 in ANSI, and "Sub-abc" is 8 units and 16 bytes. The binary value is its 5 bytes and
    // nothing more.
    const Read reads[] = {
        {"wide string", [k](void* b, DWORD* n) { return k->ReadString(L"Text", static_cast<wchar_t*>(b), n); },
         Bytes(L"abcdef", 14), 2},
        {"ANSI string", [k](void* b, DWORD* n) { return k->ReadStringA("Text", static_cast<char*>(b), n); },
         Bytes("abcdef", 7), 1},
        {"binary", [k](void* b, DWORD* n) { return k->ReadBinary(L"Blob", b, n); },
         std::vector<BYTE>({1, 2, 3, 4, 5}), 1},
        {"list name", [l](void* b, DWORD* n) { return l->GetName(0, static_cast<wchar_t*>(b), n); },
         Bytes(L"Sub-abc", 16), 2},
    };
    for (const Read& r : reads) {
        SCOPED_TRACE(r.what);
        const DWORD needed = (DWORD)(r.value.size() / r.unit);
        // A capacity of 100 would be enough for each value, so the answer "more data" comes from
        // the null buffer alone.
        DWORD count = 100;
        EXPECT_EQ(DV_E_SETTINGS_MOREDATA, r.read(nullptr, &count));
        EXPECT_EQ(needed, count);

        // Four bytes more than the value needs, all filled with 0xCC, so that a write past the end
        // can be seen.
        std::vector<BYTE> buffer(r.value.size() + 4, 0xCC);
        // One unit short, the closest miss. The buffer must then be wholly unchanged, with no
        // partial value in it.
        count = needed - 1;
        EXPECT_EQ(DV_E_SETTINGS_MOREDATA, r.read(buffer.data(), &count));
        EXPECT_EQ(needed, count);
        EXPECT_EQ(std::vector<BYTE>(buffer.size(), 0xCC), buffer);

        count = needed;
        EXPECT_EQ(S_OK, r.read(buffer.data(), &count));
        EXPECT_EQ(needed, count);
        EXPECT_EQ(r.value, std::vector<BYTE>(buffer.begin(), buffer.begin() + r.value.size()));
        // The first byte after the value still has its filling, so the read with an exact buffer
        // stopped in time.
        EXPECT_EQ(0xCC, buffer[r.value.size()]);
    }

    // The switch for size queries that answer success.
    SetSwitch(settings_standin::kSizeQueriesSucceed, 1);
    for (const Read& r : reads) {
        SCOPED_TRACE(r.what);
        // The key and the list were opened before the switch was set, yet they follow it, so the
        // switch is looked up at the time of the read.
        DWORD count = 0;
        EXPECT_EQ(S_OK, r.read(nullptr, &count));
        EXPECT_EQ((DWORD)(r.value.size() / r.unit), count);
    }
}

// Stores the thread and a copy of the class id for each call. The context is the test's own
// vector, handed over when the hook is set.
void RecordHook(void* context, const GUID& clsid) {
    auto* calls = static_cast<std::vector<std::pair<DWORD, GUID>>*>(context);
    calls->push_back({GetCurrentThreadId(), clsid});
}

TEST_F(SettingsModule, TestSwitchesAndTheFactoryHook) {
    Held<> made;
    // A manager whose creation fails, with the code the switch names; the
    // third class is still made.
    SetSwitch(settings_standin::kFailManagerCreation, 0x80004005);
    EXPECT_EQ((HRESULT)0x80004005, Create(CLSID_SettingsManager, IID_ISettingsManager, made.Out()));
    EXPECT_EQ(nullptr, made.Get());
    EXPECT_EQ((HRESULT)0x80004005, Create(CLSID_SettingsSecondClass, IID_ISettingsManager, made.Out()));
    EXPECT_EQ(DV_S_OK, Create(CLSID_SettingsThirdClass, IID_SettingsThirdClass, made.Out()));
    // 5 has no failure bit and would look like a success if it were passed on, so a plain failure
    // is expected in its place.
    SetSwitch(settings_standin::kFailManagerCreation, 5);
    EXPECT_EQ(DV_E_FAIL, Create(CLSID_SettingsManager, IID_ISettingsManager, made.Out()));
    // Managers are made again further down, so the switch has to be off from here on.
    SetSwitch(settings_standin::kFailManagerCreation, 0);

    // A list name that fills a 40-character buffer and has no room for its NUL.
    const std::wstring longName = L"{11111111-2222-3333-4444-555555555555}-and-more";
    // The name has 47 characters: 38 for the class id and 9 for the rest.
    ASSERT_EQ(0u, Store::Seed(StoreSection(L"Druvan\\OBJID\\" + longName) + L"\r\n"));
    SetSwitch(settings_standin::kUnterminatedListNames, 1);
    Held<ISettingsManager> manager;
    CreateManager(manager);
    Held<ISettingsList> list;
    ASSERT_EQ(S_OK, manager->OpenSubkeyList(L"Druvan\\OBJID", ListOut(list)));
    // One character more than the call is told about; the last one is there to show an overrun.
    wchar_t name[41];
    std::fill(name, name + 41, L'#');
    DWORD chars = 40;
    EXPECT_EQ(S_OK, list->GetName(0, name, &chars));
    // The count equals the whole capacity and no NUL was stored. The name is cut after "-a", and
    // the text has to be built with an explicit length, since nothing ends it.
    EXPECT_EQ(40u, chars);
    EXPECT_EQ(longName.substr(0, 40), std::wstring(name, 40));
    EXPECT_EQ(L'#', name[40]);

    // The hook, called on the creating thread with the class id.
    HMODULE module = LoadLibraryW(m_path.c_str());
    ASSERT_NE(nullptr, module);
    auto setHook = reinterpret_cast<PFN_DVSET_SET_FACTORY_HOOK>(
        reinterpret_cast<void*>(GetProcAddress(module, "SetFactoryHook")));
    ASSERT_NE(nullptr, setHook);
    std::vector<std::pair<DWORD, GUID>> calls;
    setHook(RecordHook, &calls);
    EXPECT_EQ(DV_S_OK, Create(CLSID_SettingsThirdClass, IID_SettingsThirdClass, made.Out()));
    // The hook goes before the next creation, which must then leave no record: one call is
    // expected for two creations. Left in place, it would also point at a vector that dies with
    // this test.
    setHook(nullptr, nullptr);
    EXPECT_EQ(DV_S_OK, Create(CLSID_SettingsManager, IID_ISettingsManager, made.Out()));
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(GetCurrentThreadId(), calls[0].first);
    EXPECT_TRUE(IsEqualGUID(CLSID_SettingsThirdClass, calls[0].second));
    // Gives back the reference that LoadLibraryW took. If it were kept, the DLL would stay loaded,
    // and the test that waits for its unloading would fail.
    FreeLibrary(module);

    // Another process's store, named through the environment.
    const std::wstring other = std::to_wstring(GetCurrentProcessId()) + L"-other";
    const std::wstring otherKey = std::wstring(settings_standin::kStoreRoot) + L"\\" + other;
    // Cleans up in a destructor because a failed ASSERT returns from the test at once. It is set
    // up before the key and the variable are made, so it covers each exit after that.
    struct Restore {
        std::wstring key;
        ~Restore() {
            SetEnvironmentVariableW(settings_standin::kStoreIdVariable, nullptr);
            RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
        }
    } restore{otherKey};
    ASSERT_EQ(0u, brevik_test::RegImport(L"[HKEY_CURRENT_USER\\" + otherKey + L"]\r\n\"Where\"=\"other\"\r\n"));
    SetEnvironmentVariableW(settings_standin::kStoreIdVariable, other.c_str());
    Held<ISettings> root;
    // This manager was made before the variable was set and still opens the other store, so the
    // store is not fixed when the manager is created.
    ASSERT_EQ(S_OK, manager->OpenKey(L"", KeyOut(root)));
    wchar_t where[16];
    chars = 16;
    EXPECT_EQ(S_OK, root->ReadString(L"Where", where, &chars));
    EXPECT_STREQ(L"other", where);
}

// Releases the objects step by step under a clock the test controls, and checks at each step
// whether the DLL may be unloaded.
TEST_F(SettingsModule, KeysAndListsKeepTheModuleLoadedAndTheStoreOutlivesIt) {
    const DWORD idle = CDllRecord::IdleMilliseconds;
    FakeClock clock(1000);
    // A second lifetime manager, which did not load the DLL itself. It can still free it, so the
    // record of loaded DLLs is shared with the one that created the objects.
    CDllLifetimeMgr front;
    {
        Held<ISettings> key;
        Held<ISettingsList> list;
        {
            Held<ISettingsManager> manager;
            CreateManager(manager);
            ASSERT_EQ(S_OK, manager->OpenKey(L"Kept", KeyOut(key)));
            ASSERT_EQ(S_OK, key->WriteString(L"Value", L"kept across the unload"));
            ASSERT_EQ(S_OK, manager->OpenSubkeyList(L"", ListOut(list)));
        }
        // The manager is gone; its key and list still count for the DLL.
        clock.Advance(idle + 1);
        // The idle time has passed, but the objects still alive hold the DLL, so nothing is freed.
        EXPECT_EQ(DV_S_FALSE, front.FreeUnusedDlls(nullptr));
        ASSERT_TRUE(lifetime_support::IsLoaded(m_path));
        DWORD count = 0;
        EXPECT_EQ(S_OK, list->GetCount(&count));
        // "Kept" is the only subkey, made by the write above.
        EXPECT_EQ(1u, count);
    }
    EXPECT_EQ(0u, StandInObjects());
    // With no objects left the DLL is unused, but this pass does not unload it yet. It goes only
    // in a pass made after more than the idle time, hence the extra millisecond below.
    EXPECT_EQ(DV_S_FALSE, front.FreeUnusedDlls(nullptr));
    clock.Advance(idle + 1);
    EXPECT_EQ(DV_S_OK, front.FreeUnusedDlls(nullptr));
    EXPECT_FALSE(lifetime_support::IsLoaded(m_path));

    // Read by reg.exe while the DLL is not loaded, so the value is in the registry and not in the
    // module's memory.
    EXPECT_EQ("REG_SZ kept across the unload", RegValue(StoreRegKey(L"Kept"), L"Value"));
    Held<ISettingsManager> manager;
    // Creating the manager loads the DLL again, and the new instance has to find what the earlier
    // one wrote.
    CreateManager(manager);
    Held<ISettings> key;
    ASSERT_EQ(S_OK, manager->OpenKey(L"Kept", KeyOut(key)));
    wchar_t text[64];
    DWORD chars = 64;
    EXPECT_EQ(S_OK, key->ReadString(L"Value", text, &chars));
    EXPECT_STREQ(L"kept across the unload", text);
}

} // namespace
