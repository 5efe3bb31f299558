// The DbgHelp that a debug-options crash handler takes from its dump folder.
// Wine hands out its builtin for any DbgHelp.dll that a program loads by
// path unless the program's DLL overrides say dbghelp="native,builtin", so
// the probe (probe_debug_options.cpp) runs under a name of its own that has
// them. The project's marking DbgHelp (fixtures/fixture_marker_dbghelp.cpp)
// writes "FIXTURE-DBGHELP" where a dump would go; the system's copy writes a
// real minidump, which the outside reader checks (check_crash_dumps.py).
#include "process_runner.h"
#include "registry_witness.h"
#include "scratch_folder.h"
#include <gtest/gtest.h>
#include <string>

using namespace testing_support;

namespace {

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

TEST(DebugOptionsDbgHelpFolder, TheFoldersCopyIsLoadedWhenThereIsOne) {
    const std::wstring program = L"probe_debug_options_folder";
    RenamedProgram probe(L"probe_debug_options.exe", program + L".exe", nullptr, nullptr,
                         {{L"dbghelp", L"native,builtin"}});
    const std::wstring marker = TestFolder() + L"dbghelp_marker\\DbgHelp.dll";
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    // The folder of the system copy's case stays for the outside reader.
    const std::wstring readerFolder = TestFolder() + L"crash_dumps\\options-system";
    RemoveTree(readerFolder);
    brevik_test::MakeFolders(readerFolder);

    const struct {
        const char* name;
        const wchar_t* placed;   // where the marking DbgHelp goes in the folder
        bool notADll;            // a text file under that name instead
        const char* result;      // install and enabled
        std::wstring loaded;     // the DbgHelp in use, below the folder or a full path
        const char* dumped;
        const char* content;     // the dump's first bytes, if any
    } cases[] = {
        {"in the folder", L"DbgHelp.dll", false, "install 1 enabled 1", L"DbgHelp.dll", "dump 1", "FIXTURE-DBGHELP"},
        {"only below x64", L"x64\\DbgHelp.dll", false, "install 1 enabled 1", L"x64\\DbgHelp.dll", "dump 1",
         "FIXTURE-DBGHELP"},
        {"none there", nullptr, false, "install 1 enabled 1", std::wstring(system) + L"\\dbghelp.dll", "dump 1", "MDMP"},
        // Installed, but failed: the system copy was let go before the
        // folder's was tried, so the handler's own dumps fail.
        {"a file that is no DLL", L"DbgHelp.dll", true, "install 0 enabled 1", L"none", "dump 0", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder scratch(L"options-dbghelp");
        const std::wstring folder = c.placed ? scratch.Path() : readerFolder;
        if (c.placed) {
            const std::wstring target = folder + L"\\" + c.placed;
            brevik_test::MakeFolders(target.substr(0, target.find_last_of(L'\\')));
            if (c.notADll)
                brevik_test::WriteFileBytes(target, "not a library", 13);
            else
                ASSERT_TRUE(CopyFileW(marker.c_str(), target.c_str(), FALSE));
        }
        std::string output;
        ASSERT_EQ(0, probe.Run(L"\"" + folder + L"\"", output));
        const std::wstring loaded =
            c.loaded == L"none" || c.loaded[1] == L':' ? c.loaded : folder + L"\\" + c.loaded;
        EXPECT_EQ(std::string(c.result) + "\r\ndbghelp " + Lower(Narrow(loaded)) + "\r\n" + c.dumped + "\r\n",
                  Lower(output));
        const std::string dump = ReadFileBytes(folder + L"\\" + program + L".dmp");
        if (c.content)
            EXPECT_EQ(c.content, dump.substr(0, strlen(c.content)));
        else
            EXPECT_FALSE(FileExists(folder + L"\\" + program + L".dmp"));
    }
    // An explicit request: no exception code, raised inside the library.
    const std::string facts = "code 0x0\naddress-in brevik.dll\nfirst-module " + Narrow(program) + ".exe\n";
    brevik_test::WriteFileBytes(readerFolder + L"\\expect.txt", facts.data(), facts.size());
}
