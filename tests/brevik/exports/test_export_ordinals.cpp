// Every ordinal of the export tables resolves in the loaded library, and a
// few called through their ordinals do what their names say.
#include <gtest/gtest.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "dvObject.h"
#include "dvStringConvert.h"

namespace {

// Every row of the ordinal tables in the source tree, with its aliases: the
// tables are the contract, and the loader of the running system is the
// witness that each ordinal resolves.
struct Row {
    std::string table;
    WORD ordinal;
};

std::vector<Row> TableRows() {
    std::vector<Row> rows;
    const std::string folder = std::string("Z:") + BREVIK_SOURCE_ROOT + "/brevik/exports/";
    WIN32_FIND_DATAA fd;
    HANDLE find = FindFirstFileA((folder + "*.tsv").c_str(), &fd);
    if (find == INVALID_HANDLE_VALUE) return rows;
    do {
        std::ifstream in(folder + fd.cFileName);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream fields(line);
            std::string ordinal, symbol, aliases;
            std::getline(fields, ordinal, '\t');
            std::getline(fields, symbol, '\t');
            std::getline(fields, aliases, '\t');
            rows.push_back({fd.cFileName, (WORD)std::stoul(ordinal)});
            if (aliases == "-") continue;
            std::istringstream list(aliases);
            for (std::string alias; std::getline(list, alias, ',');) rows.push_back({fd.cFileName, (WORD)std::stoul(alias)});
        }
    } while (FindNextFileA(find, &fd));
    FindClose(find);
    return rows;
}

template <class F> F ByOrdinal(WORD ordinal) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"brevik.dll"), MAKEINTRESOURCEA(ordinal))));
}

} // namespace

TEST(ExportOrdinals, EveryOrdinalResolves) {
    ASSERT_NE(nullptr, GetModuleHandleW(L"brevik.dll"));
    const std::vector<Row> rows = TableRows();
    ASSERT_GT(rows.size(), 1000u) << "the ordinal tables were not found";
    for (const Row& r : rows) EXPECT_NE(nullptr, ByOrdinal<void (*)()>(r.ordinal)) << r.table << " " << r.ordinal;
}

TEST(ExportOrdinals, CallsThroughOrdinalsReachTheRightFunctions) {
    EXPECT_EQ(dvLib::GetLibraryObjectCount(), ByOrdinal<LONG(WINAPI*)()>(128)());
    CStringW text;
    ASSERT_EQ(S_OK, ByOrdinal<HRESULT (*)(const GUID&, CStringW&)>(3284)(GUID_NULL, text));
    EXPECT_STREQ(L"{00000000-0000-0000-0000-000000000000}", text.GetString());
    CStringA narrow;
    ASSERT_EQ(S_OK, ByOrdinal<HRESULT (*)(const wchar_t*, CStringA&)>(3298)(L"\x00e9", narrow));
    EXPECT_STREQ("\xc3\xa9", narrow.GetString());
    EXPECT_TRUE(ByOrdinal<bool (*)()>(2704)());   // Is64BitWindows
    EXPECT_FALSE(ByOrdinal<bool (*)()>(2702)());  // a system a 64-bit build never meets
    VARIANT_BOOL flag = 0;
    EXPECT_EQ(S_OK, (ByOrdinal<HRESULT (*)(BOOL, VARIANT_BOOL* const&)>(2783)(5, &flag)));  // GetProperty of a BOOL
    EXPECT_EQ(VARIANT_TRUE, flag);
    EXPECT_EQ(E_FAIL, ByOrdinal<HRESULT (*)(LONG)>(1536)(7));  // CCoInitialize::InitializeApartment
    bool enabled = false;  // IsCurrentProcessPrivilegeEnabled
    EXPECT_TRUE(ByOrdinal<bool (*)(const wchar_t*, bool*)>(2774)(L"SeChangeNotifyPrivilege", &enabled));
    EXPECT_TRUE(enabled);
}
