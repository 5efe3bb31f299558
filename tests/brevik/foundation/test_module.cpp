// CModule and the system DLL bindings, through the import library. A fixture
// DLL with part of WTSAPI32's exports stands in for a system DLL that lacks a
// function; the "dirload" folder beside the tests holds a DLL that imports
// another one lying only beside it.
#include <gtest/gtest.h>
#include "dvModule.h"
#include "dvPathExpansion.h"
#include "process_runner.h"

using namespace dvLib;
using testing_support::RenamedProgram;
using testing_support::TestFolder;

// An export of the test program itself: what an empty CModule must not find.
extern "C" __declspec(dllexport) int BrevikHostExport() { return 1; }

namespace {

const wchar_t kFixture[] = L"fixture_partial_wtsapi.dll";

std::wstring FixturePath() { return TestFolder() + kFixture; }
// GetModuleHandleW adds no reference, so asking does not keep the fixture alive. The tests read a
// false result as "the last reference is gone", which holds only while nothing else in the process
// has the fixture loaded.
bool FixtureLoaded() { return GetModuleHandleW(kFixture) != nullptr; }

} // namespace

TEST(Module, LooksUpByNameAndOrdinal) {
    CModule m;
    ASSERT_TRUE(m.Load(FixturePath().c_str()));
    EXPECT_TRUE(m.IsLoaded());
    EXPECT_EQ(GetModuleHandleW(kFixture), m.GetHandle());
    EXPECT_EQ(m.GetHandle(), *m.GetHandlePtr());
    EXPECT_NE(nullptr, m.GetProcAddress("WTSFreeMemory"));
    EXPECT_EQ(m.GetProcAddress("WTSFreeMemory"), m.GetProcAddress(L"WTSFreeMemory"));
    EXPECT_EQ(nullptr, m.GetProcAddress("WTSQuerySessionInformationA"));
    // Ordinal 7 leads to a fixture function that returns 4711, so the call proves the right entry
    // was found; ordinal 8 has none and must give null.
    auto byOrdinal = reinterpret_cast<int(WINAPI*)()>(reinterpret_cast<void*>(m.GetProcAddress((WORD)7)));
    ASSERT_NE(nullptr, byOrdinal);
    EXPECT_EQ(4711, byOrdinal());
    EXPECT_EQ(nullptr, m.GetProcAddress((WORD)8));
}

TEST(Module, NullNamesAndEmptyObjectsFindNothing) {
    CModule m;
    // The cast picks the overload: a bare nullptr would fit both the char and the wchar_t version
    // and not compile.
    EXPECT_EQ(nullptr, m.GetProcAddress(static_cast<const char*>(nullptr)));
    EXPECT_EQ(nullptr, m.GetProcAddress(static_cast<const wchar_t*>(nullptr)));
    // The system reads a null module as the process executable.
    ASSERT_NE(nullptr, GetProcAddress(GetModuleHandleW(nullptr), "BrevikHostExport"));
    // The export is reachable through a null module, as just shown, so a null result here means
    // the object does not hand its own empty handle to the system.
    EXPECT_EQ(nullptr, m.GetProcAddress("BrevikHostExport"));
    EXPECT_EQ(nullptr, m.GetProcAddress(L"BrevikHostExport"));
    ASSERT_TRUE(m.Load(FixturePath().c_str()));
    EXPECT_EQ(nullptr, m.GetProcAddress(static_cast<const char*>(nullptr)));
}

TEST(Module, LoadFreesThePreviousModuleEvenWhenTheNewLoadFails) {
    CModule m;
    ASSERT_TRUE(m.Load(FixturePath().c_str()));
    ASSERT_TRUE(FixtureLoaded());
    // The old module goes whatever becomes of the new one: after a failed load the object is empty
    // and does not fall back to the fixture.
    EXPECT_FALSE(m.Load(L"brevik_no_such_module.dll"));
    EXPECT_FALSE(m.IsLoaded());
    EXPECT_FALSE(FixtureLoaded());
    ASSERT_TRUE(m.LoadEx(FixturePath().c_str(), LOAD_WITH_ALTERED_SEARCH_PATH));
    EXPECT_FALSE(m.LoadEx(L"brevik_no_such_module.dll", 0));
    EXPECT_FALSE(FixtureLoaded());
}

TEST(Module, DetachedModuleOutlivesTheObject) {
    HMODULE detached = nullptr;
    {
        CModule m;
        ASSERT_TRUE(m.Load(FixturePath().c_str()));
        // Detach hands the object's reference to the caller and empties the object, so the
        // destructor at the end of this block has nothing to free. The caller must then free the
        // module itself.
        detached = m.Detach();
        EXPECT_FALSE(m.IsLoaded());
    }
    EXPECT_TRUE(FixtureLoaded());
    FreeLibrary(detached);
    EXPECT_FALSE(FixtureLoaded());
}

TEST(Module, AttachAndAssignmentReleaseTheHeldReference) {
    {
        CModule m(LoadLibraryW(FixturePath().c_str()));
        // A second reference to the same module: attaching it gives back
        // the first, so the object ends up owning exactly one.
        EXPECT_TRUE(m.Attach(LoadLibraryW(FixturePath().c_str())));
        // The right side loads before the assignment frees, so the count goes from 1 to 2 and back
        // to 1, and the fixture is not unmapped in between.
        m = LoadLibraryW(FixturePath().c_str());
        EXPECT_TRUE(FixtureLoaded());
    }
    EXPECT_FALSE(FixtureLoaded());
}

// The token names a folder through the expansion callback, as a host that
// knows its own root would.
class ModuleFromDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        s_root = TestFolder() + L"dirload";
        CPathExpansion::SetCallback(Root);
    }
    void TearDown() override { CPathExpansion::SetCallback(NULL); }

    // The comparison is case-sensitive while the tests write %DVROOTX64%, so it relies on the
    // expansion passing names in lower case. FALSE marks a name as unknown. The function is
    // static, like the root it reads, since the callback gets no object pointer.
    static BOOL Root(const wchar_t* name, CStringW& value) {
        if (wcscmp(name, L"dvrootx64") != 0) return FALSE;
        value = s_root.c_str();
        return TRUE;
    }
    static std::wstring Folder() { return TestFolder() + L"dirload"; }

    static inline std::wstring s_root;
};

TEST_F(ModuleFromDirectory, LoadsWithTheDllsFolderFirstInTheSearch) {
    const std::wstring outer = Folder() + L"\\dirload_outer.dll";
    // Its import lies only beside it: a plain load does not find it.
    CModule plain;
    // This failure is the control for the cases below: the outer DLL is there, but the system
    // reports the same error code when an import cannot be found.
    EXPECT_FALSE(plain.LoadEx(outer.c_str(), 0));
    EXPECT_EQ((DWORD)ERROR_MOD_NOT_FOUND, GetLastError());

    // The cases put a trailing backslash nowhere, on the root and on the directory argument; each
    // must lead to the same path.
    struct Case {
        std::wstring root;
        const wchar_t* directory;
    } cases[] = {
        {Folder(), L"%DVROOTX64%"},
        {Folder() + L"\\", L"%DVROOTX64%"},
        {Folder(), L"%DVROOTX64%\\"},
    };
    for (const Case& c : cases) {
        s_root = c.root;
        CModule m;
        ASSERT_TRUE(m.LoadFromDirectory(L"dirload_outer.dll", c.directory));
        wchar_t loaded[MAX_PATH] = L"";
        GetModuleFileNameW(m.GetHandle(), loaded, MAX_PATH);
        // The whole path is compared because a doubled backslash could still load and go
        // unnoticed.
        EXPECT_STREQ(outer.c_str(), loaded) << "one backslash at the seam";
        auto call = reinterpret_cast<int (*)()>(reinterpret_cast<void*>(m.GetProcAddress("DirloadOuter")));
        ASSERT_NE(nullptr, call);
        EXPECT_EQ(42, call());
    }
    EXPECT_EQ(nullptr, GetModuleHandleW(L"dirload_outer.dll"));
}

TEST_F(ModuleFromDirectory, BadArgumentsKeepTheModuleHeld) {
    CModule m;
    ASSERT_TRUE(m.Load(FixturePath().c_str()));
    const HMODULE held = m.GetHandle();
    // In order: null name, empty name, null directory, empty directory, a variable the callback
    // does not know, and one without its closing percent sign. Each is refused without giving up
    // the held module, unlike a file that is not found.
    struct Case {
        const wchar_t* name;
        const wchar_t* directory;
    } cases[] = {
        {nullptr, L"%DVROOTX64%"}, {L"", L"%DVROOTX64%"},          {L"dirload_outer.dll", nullptr},
        {L"dirload_outer.dll", L""}, {L"dirload_outer.dll", L"%NOSUCH%"}, {L"dirload_outer.dll", L"%DVROOTX64"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(m.LoadFromDirectory(c.name, c.directory));
        EXPECT_EQ(held, m.GetHandle());
    }
    EXPECT_TRUE(FixtureLoaded());
    EXPECT_EQ(nullptr, GetModuleHandleW(L"dirload_outer.dll"));
}

TEST_F(ModuleFromDirectory, MissingFileEmptiesTheObject) {
    CModule m;
    ASSERT_TRUE(m.Load(FixturePath().c_str()));
    // The arguments are valid here, so the call gets as far as loading; like Load, it gives up the
    // held module and leaves the object empty on failure.
    EXPECT_FALSE(m.LoadFromDirectory(L"brevik_no_such_module.dll", L"%DVROOTX64%"));
    EXPECT_EQ((DWORD)ERROR_MOD_NOT_FOUND, GetLastError());
    EXPECT_FALSE(m.IsLoaded());
    EXPECT_FALSE(FixtureLoaded());
}

TEST(Binding, PartialDllBindsWhatIsThere) {
    CWtsApiModule wts;
    // False means "not all functions bound", not "not loaded". A caller has to look at IsLoaded
    // and at the pointer it wants to use.
    EXPECT_FALSE(wts.Load(FixturePath().c_str())) << "one function is missing";
    EXPECT_TRUE(wts.IsLoaded());
    EXPECT_NE(nullptr, wts.WTSQuerySessionInformationW);
    EXPECT_NE(nullptr, wts.WTSFreeMemory);
    EXPECT_EQ(nullptr, wts.WTSQuerySessionInformationA);
    // Unload clears the pointers along with the module; kept, they would point into unmapped code.
    wts.Unload();
    EXPECT_FALSE(wts.IsLoaded());
    EXPECT_EQ(nullptr, wts.WTSFreeMemory);
    EXPECT_FALSE(FixtureLoaded());

    EXPECT_FALSE(wts.LoadEx(L"brevik_no_such_module.dll", 0));
    EXPECT_EQ(nullptr, wts.WTSQuerySessionInformationW);
    EXPECT_FALSE(wts.IsLoaded());
}

TEST(Binding, BindingAnUnloadedObjectChangesNothing) {
    CWtsApiModule wts;
    auto marker = reinterpret_cast<decltype(wts.WTSFreeMemory)>(reinterpret_cast<void*>(&BrevikHostExport));
    wts.WTSFreeMemory = marker;
    // Without a module Bind(true) reports false and leaves the pointers as they are; Bind(false)
    // needs no module, clears them and reports true.
    EXPECT_FALSE(wts.Bind(true));
    EXPECT_EQ(marker, wts.WTSFreeMemory);
    EXPECT_TRUE(wts.Bind(false));
    EXPECT_EQ(nullptr, wts.WTSFreeMemory);
}

TEST(Binding, EverySystemBindingLoadsFromTheSystemFolder) {
    CKernel32Module kernel32;
    ASSERT_TRUE(kernel32.Load());
    EXPECT_TRUE(kernel32.Bind(true)) << "every name is spelled as the system exports it";
    EXPECT_NE(nullptr, kernel32.GetNativeSystemInfo);
    EXPECT_NE(nullptr, kernel32.SetWaitableTimerEx);
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetProductInfo")),
              reinterpret_cast<void*>(kernel32.GetProductInfo));
    kernel32.Free();
    EXPECT_EQ(nullptr, kernel32.GetNativeSystemInfo);

    CImm32Module imm32;
    EXPECT_TRUE(imm32.Load());
    EXPECT_TRUE(imm32.Bind(true));
    EXPECT_NE(nullptr, imm32.ImmDisableIME);
    COle32Module ole32;
    EXPECT_TRUE(ole32.Load());
    EXPECT_TRUE(ole32.Bind(true));
    EXPECT_NE(nullptr, ole32.CoFreeUnusedLibrariesEx);
    CPsapiModule psapi;
    EXPECT_TRUE(psapi.Load());
    EXPECT_TRUE(psapi.Bind(true));
    EXPECT_NE(nullptr, psapi.EnumProcesses);
    EXPECT_NE(nullptr, psapi.GetModuleFileNameExW);
    CToolhelpModule toolhelp;
    EXPECT_TRUE(toolhelp.Load());
    EXPECT_TRUE(toolhelp.Bind(true));
    EXPECT_NE(nullptr, toolhelp.CreateToolhelp32Snapshot);
    EXPECT_NE(nullptr, toolhelp.Process32NextW);
    CWtsApiModule wts;
    EXPECT_TRUE(wts.Load());
    EXPECT_TRUE(wts.Bind(true));
    EXPECT_NE(nullptr, wts.WTSQuerySessionInformationW);
}

// A system whose WTSAPI32 lacks WTSQuerySessionInformationA: the stand-in
// takes the system DLL's place in the system folder for the length of the
// test, and only a program whose DLL overrides ask for the native
// wtsapi32 loads it; any other gets Wine's builtin one and binds all three.
TEST(Binding, SystemDllThatLacksAFunctionBindsTheOthers) {
    wchar_t system[MAX_PATH] = L"";
    ASSERT_NE(0u, GetSystemDirectoryW(system, MAX_PATH));
    const std::wstring installed = std::wstring(system) + L"\\wtsapi32.dll";
    const std::wstring kept = TestFolder() + L"wtsapi_standin\\wtsapi32.system.dll";
    ASSERT_TRUE(CopyFileW(installed.c_str(), kept.c_str(), FALSE)) << GetLastError();
    // A failed ASSERT leaves the test by returning, so the restore sits in a destructor. It is set
    // up after the backup succeeded and before the system file is overwritten; the two paths it
    // refers to are declared earlier and so outlive it.
    struct Restore {
        const std::wstring& from;
        const std::wstring& to;
        ~Restore() {
            EXPECT_TRUE(CopyFileW(from.c_str(), to.c_str(), FALSE)) << GetLastError();
            DeleteFileW(from.c_str());
        }
    } restore{kept, installed};
    ASSERT_TRUE(CopyFileW((TestFolder() + L"wtsapi_standin\\wtsapi32.dll").c_str(), installed.c_str(), FALSE))
        << GetLastError();

    RenamedProgram lacking(L"probe_wtsapi_binding.exe", L"brevik_wtsapi_lacking.exe", nullptr, nullptr,
                           {{L"wtsapi32", L"native"}});
    std::string output;
    ASSERT_EQ(0, lacking.Run(L"", output));
    // Loaded, not all bound; the A form missing, the W form and WTSFreeMemory there.
    EXPECT_EQ(0u, output.find("1 0 0 1 1")) << output;
    ASSERT_EQ(0, testing_support::RunProgram(L"probe_wtsapi_binding.exe", L"", output));
    EXPECT_EQ(0u, output.find("1 1 1 1 1")) << output;
}

TEST(Binding, Kernel32LeavesTheWindows7FunctionOutOnOlderSystems) {
    // On vista "1 1 0 1" means that binding still reports success though SetWaitableTimerEx is
    // null: a function the system is too old to have does not count as a failure. Callers must
    // test that pointer even after a full bind.
    struct Case {
        const wchar_t* wineVersion;
        const char* expected;  // loaded, all bound, SetWaitableTimerEx, GetProductInfo
    } cases[] = {
        {L"vista", "1 1 0 1"},
        {L"win2008r2", "1 1 1 1"},
    };
    for (const Case& c : cases) {
        RenamedProgram probe(L"probe_kernel32_binding.exe",
                             std::wstring(L"brevik_k32probe_") + c.wineVersion + L".exe", L"Version", c.wineVersion);
        std::string output;
        ASSERT_EQ(0, probe.Run(L"", output));
        EXPECT_EQ(0u, output.find(c.expected)) << output;
    }
}
