// A registry key's value and subkey names as an index value collection,
// against reg.exe as the outside witness: reg.exe fills a key and lists it,
// and both lists must come in reg.exe's order (the registry's own, which is
// not the same on every system), one wide string per name. Handles that
// cannot enumerate, a closed key and a missing out pointer fail with the
// system's code, leave the caller's pointer alone and keep no collection
// alive (the library's live-object count returns to its start).
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "dvIndexValueCollection.h"
#include "dvRegistry.h"
#include "registry_witness.h"

using namespace dvLib;
using brevik_test::Reg;

namespace {

std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// The collection's items as text; an item that is not a wide string fails.
std::vector<std::wstring> Names(IIndexValueCollection* names) {
    std::vector<std::wstring> out;
    for (ULONGLONG i = 0; i < names->GetCount(); ++i) {
        EXPECT_EQ(eValueStringW, names->GetType(i));
        std::vector<wchar_t> buffer((size_t)names->GetValueSize(i) / sizeof(wchar_t) + 1);
        EXPECT_TRUE(names->GetStringW(i, buffer.data(), buffer.size() * sizeof(wchar_t)));
        out.push_back(buffer.data());
    }
    return out;
}

class RegistryNames : public ::testing::Test {
protected:
    void SetUp() override {
        path = L"Software\\BrevikTest-" + brevik_test::Pid() + L"-Names";
        full = L"HKCU\\" + path;
    }
    void TearDown() override { Reg(L"delete \"" + full + L"\" /f"); }

    std::wstring path, full;
};

TEST_F(RegistryNames, NamesComeInTheRegistrysOrder) {
    const std::wstring longName(300, L'n');
    for (const std::wstring& value : {std::wstring(L"10"), std::wstring(L"9"), std::wstring(L"Alpha"),
                                      std::wstring(L"beta"), std::wstring(L"_x"), std::wstring(L"MiXeD"), longName})
        ASSERT_EQ(0u, Reg(L"add \"" + full + L"\" /v " + value + L" /t REG_SZ /d v /f"));
    ASSERT_EQ(0u, Reg(L"add \"" + full + L"\" /ve /t REG_SZ /d default /f"));
    for (const wchar_t* subkey : {L"9", L"10", L"Sub", L"alpha", L"_y"})
        ASSERT_EQ(0u, Reg(L"add \"" + full + L"\\" + subkey + L"\" /f"));
    std::string output;
    ASSERT_EQ(0u, Reg(L"query \"" + full + L"\"", &output));
    const brevik_test::RegListing listing = brevik_test::ParseRegListing(output);
    ASSERT_EQ(8u, listing.values.size()) << output;
    ASSERT_EQ(5u, listing.subkeys.size()) << output;
    std::vector<std::wstring> values, subkeys;
    for (const std::string& name : listing.values) values.push_back(name == "(Default)" ? L"" : Widen(name));
    for (const std::string& name : listing.subkeys) subkeys.push_back(Widen(name));

    CRegistry key;
    ASSERT_TRUE(key.Open(HKEY_CURRENT_USER, path.c_str(), KEY_READ, FALSE));
    IIndexValueCollection* names = nullptr;
    ASSERT_TRUE(key.GetValueNames(&names));
    EXPECT_EQ(values, Names(names));
    names->Release();
    names = nullptr;
    ASSERT_TRUE(key.GetSubKeyNames(&names));
    EXPECT_EQ(subkeys, Names(names));
    names->Release();
    EXPECT_EQ(ERROR_SUCCESS, key.GetLastError());
}

// Made here rather than by reg.exe, whose "add" gives a new key an empty
// default value under Wine.
TEST_F(RegistryNames, EmptyKeyGivesAnEmptyCollection) {
    CRegistry key;
    ASSERT_TRUE(key.Open(HKEY_CURRENT_USER, path.c_str(), KEY_READ, TRUE));
    for (bool subkeys : {false, true}) {
        IIndexValueCollection* names = nullptr;
        ASSERT_TRUE(subkeys ? key.GetSubKeyNames(&names) : key.GetValueNames(&names));
        ASSERT_NE(nullptr, names);
        EXPECT_EQ(0u, names->GetCount());
        names->Release();
    }
}

// Wine lets RegQueryInfoKeyW through on a handle without query rights, so
// these handles fail after the collection was made, in the enumeration.
TEST_F(RegistryNames, FailuresKeepNothingAndTellWhy) {
    ASSERT_EQ(0u, Reg(L"add \"" + full + L"\" /v a /t REG_SZ /d v /f"));
    ASSERT_EQ(0u, Reg(L"add \"" + full + L"\\sub\" /f"));
    struct Case {
        const char* what;
        REGSAM access;  // 0: a closed key
        bool subkeys;
        bool nullOut;
        LONG error;
    };
    const Case cases[] = {
        {"values with set-value rights only", KEY_SET_VALUE, false, false, ERROR_ACCESS_DENIED},
        {"subkeys with query-value rights only", KEY_QUERY_VALUE, true, false, ERROR_ACCESS_DENIED},
        {"values of a closed key", 0, false, false, ERROR_INVALID_HANDLE},
        {"subkeys of a closed key", 0, true, false, ERROR_INVALID_HANDLE},
        {"values without an out pointer", KEY_READ, false, true, ERROR_INVALID_PARAMETER},
        {"subkeys without an out pointer", KEY_READ, true, true, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CRegistry key;
        if (c.access) {
            ASSERT_TRUE(key.Open(HKEY_CURRENT_USER, path.c_str(), c.access, FALSE));
        }
        IIndexValueCollection* const sentinel = reinterpret_cast<IIndexValueCollection*>(0x5E17);
        IIndexValueCollection* names = sentinel;
        IIndexValueCollection** out = c.nullOut ? nullptr : &names;
        const LONG objects = GetLibraryObjectCount();
        EXPECT_FALSE(c.subkeys ? key.GetSubKeyNames(out) : key.GetValueNames(out));
        EXPECT_EQ(c.error, key.GetLastError());
        EXPECT_EQ(sentinel, names);
        EXPECT_EQ(objects, GetLibraryObjectCount());
    }
}

} // namespace
