// The demo's host, run as tools/demo.sh runs it, from a copy of the
// installation the build lays out (build/win64/demo-layout) in a scratch
// folder of its own, with an isolate.ini that names a fresh silo: the main
// road, step by step, and nothing of the installer's entries left behind.
#include <gtest/gtest.h>
#include "process_runner.h"
#include "scratch_folder.h"
#include "silo_support.h"
#include <string>

using testing_support::ScratchFolder;

namespace {

bool CopyTree(const std::wstring& from, const std::wstring& to) {
    CreateDirectoryW(to.c_str(), nullptr);
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((from + L"\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            ok &= CopyTree(from + L"\\" + name, to + L"\\" + name);
        else
            ok &= CopyFileW((from + L"\\" + name).c_str(), (to + L"\\" + name).c_str(), FALSE) != FALSE;
    } while (FindNextFileW(find, &found));
    FindClose(find);
    return ok;
}

TEST(Demo, TheHostWalksTheMainRoadFromACopyOfTheInstallation) {
    ScratchFolder installed(L"brevik-demo");
    ASSERT_TRUE(CopyTree(testing_support::TestFolder() + L"..\\demo-layout", installed.Path()));
    const std::wstring& silo = silo_support::ProcessSilo();
    struct Cleanup {
        std::wstring silo;
        ~Cleanup() { silo_support::DeleteSiloTrees(silo); }
    } cleanup{silo};
    const std::string ini = "[isolation]\r\nsilo=" + std::string(silo.begin(), silo.end()) + "\r\n";
    brevik_test::WriteFileBytes(installed.Path(L"isolate.ini"), ini.data(), ini.size());

    std::string output;
    ASSERT_EQ(0, testing_support::RunProgram(installed.Path(L"brevik-demo.exe"), L"", output)) << output;
    const std::string folder(installed.Path().begin(), installed.Path().end());
    const std::string components = folder + "\\Components";
    const std::string expected[] = {
        "silo " + std::string(silo.begin(), silo.end()) + " (from isolate.ini)",
        "DVROOTX64 = " + components,
        "InProc64 = %DVROOTX64%\\DemoTracker.dll",
        "IsObjectRegistered: yes",
        "GetObjectPath:      " + components + "\\DemoTracker.dll",
        "IsRegisteredHere before: no",
        "DemoTracker.dll loaded before: no",
        "CreateInstance: 0x00010000",
        "IsRegisteredHere after:  yes",
        "DemoTracker.dll loaded:  yes (the object was made there: yes)",
        "the object tracks: 1, 2, 3",
        "sweep now:              0x00010001 (nothing freed), DemoTracker.dll still loaded: yes",
        "sweep 600001 ms later: 0x00010000 (a DLL freed), DemoTracker.dll still loaded: no",
        "still there: no",
    };
    size_t at = 0;
    for (const std::string& line : expected) {
        SCOPED_TRACE(line);
        const size_t found = output.find(line, at);
        ASSERT_NE(std::string::npos, found) << output;
        at = found + line.size();
    }
    // The host took away what it wrote, and the silo's keys with it.
    EXPECT_EQ(1u, brevik_test::Reg(L"query \"" + silo_support::RegKey(L"") + L"\" /reg:32"));
}

} // namespace
