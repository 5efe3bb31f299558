/*
 * Exercises the registry wrapper against the real HKEY_LOCAL_MACHINE, so the process needs rights
 * to write below Software. Each test works on a key named after itself, and the fixture deletes
 * that key from the 32-bit and 64-bit views when the test ends. Results are checked twice where it
 * matters: through the wrapper's return value and last error, and from outside through reg.exe or
 * direct Win32 calls, so that the wrapper is not its own witness. Handles are mostly held in inner
 * scopes, whose end closes them before the next step looks at the key.
 */
#include <gtest/gtest.h>
#include "dvMemory.h"
#include "dvRegistry.h"
#include "registry_witness.h"
#include "threads.h"
#include <string>
#include <vector>

using dvLib::CRegistry;
using brevik_test::Reg;

namespace {

// These flags are ORed into the access mask and choose which of the two copies of HKLM\Software an
// open or create reaches. A call without either one gets the view that goes with the bitness of
// the process.
const REGSAM k32 = KEY_WOW64_32KEY, k64 = KEY_WOW64_64KEY;

std::wstring TestKey(const wchar_t* what) { return L"Software\\BrevikTest-" + brevik_test::Pid() + L"-" + what; }

std::wstring RegView(REGSAM view) { return view == k32 ? L" /reg:32" : L" /reg:64"; }

// reg.exe sees the value in exactly the view it was written to.
bool SeenIn(const std::wstring& key, const wchar_t* value, REGSAM view) {
    // reg.exe exits with 0 when the query finds the value and with 1 when it fails, so any other
    // failure of the query also reads as not seen.
    return Reg(L"query \"HKLM\\" + key + L"\" /v " + value + RegView(view)) == 0;
}

// Opens Software itself in each view and deletes the rest of the path as a subtree:
// Software\BrevikTest-x loses its first 9 characters and BrevikTest-x is passed on. The deletion's
// result is ignored, since a test may have created the key in one view or in neither.
void DeleteBothViews(const std::wstring& key) {
    for (REGSAM view : {k32, k64}) {
        CRegistry root;
        if (root.Open(HKEY_LOCAL_MACHINE, L"Software", KEY_ALL_ACCESS | view, FALSE)) {
            root.DeleteKeyTree(key.substr(wcslen(L"Software\\")).c_str());
        }
    }
}

// A volatile key refuses a non-volatile child.
bool IsVolatile(const std::wstring& key, REGSAM view) {
    // Windows has no direct query for volatility, so this tries to create an ordinary child and
    // looks at the refusal. The answer is false as well when the key cannot be opened, so a false
    // result does not prove that the key exists.
    HKEY parent = NULL, child = NULL;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS | view, &parent)) return false;
    LONG r = RegCreateKeyExW(parent, L"probe", 0, NULL, 0, KEY_ALL_ACCESS, NULL, &child, NULL);
    // On a non-volatile key the probe really is created. It has to go again, or it would stay
    // behind as a subkey in the key under test.
    if (r == ERROR_SUCCESS) {
        RegCloseKey(child);
        RegDeleteKeyW(parent, L"probe");
    }
    RegCloseKey(parent);
    return r == ERROR_CHILD_MUST_BE_VOLATILE;
}

// TearDown also runs after a failed ASSERT, so an aborted test still removes its key. The key
// member can use the test's name in its initializer because googletest sets the current test
// before it constructs the fixture.
class RegistryKey : public ::testing::Test {
protected:
    void TearDown() override { DeleteBothViews(key); }
    std::wstring key = TestKey(CStringW(::testing::UnitTest::GetInstance()->current_test_info()->name()).GetString());
};

TEST_F(RegistryKey, OpenAndCreateLandInTheCallersView) {
    CRegistry r;
    // With FALSE as the last argument a missing key is an error and nothing is created; the same
    // call with TRUE below creates it.
    EXPECT_FALSE(r.Open(HKEY_LOCAL_MACHINE, key.c_str(), KEY_READ | k32, FALSE));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, r.GetLastError());
    EXPECT_FALSE(r.IsOpen());

    for (REGSAM view : {k32, k64}) {
        SCOPED_TRACE(view);
        // The value has a different name in each view. If both opens landed in one view, In32 or
        // In64 would turn up where the check below expects it to be absent.
        const wchar_t* name = view == k32 ? L"In32" : L"In64";
        CRegistry w;
        ASSERT_TRUE(w.Open(HKEY_LOCAL_MACHINE, key.c_str(), KEY_ALL_ACCESS | view, TRUE));
        EXPECT_EQ(0, w.GetLastError());
        ASSERT_TRUE(w.SetStringValue(name, L"x"));
        w.Close();
        EXPECT_TRUE(SeenIn(key, name, view));
        EXPECT_FALSE(SeenIn(key, name, view == k32 ? k64 : k32));
    }
    CRegistry created;
    // A NULL path is refused as a bad parameter, and this is checked on an object that has never
    // held a key.
    EXPECT_FALSE(created.Create(HKEY_LOCAL_MACHINE, NULL, KEY_ALL_ACCESS, 0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, created.GetLastError());
}

TEST_F(RegistryKey, VolatileCreate) {
    const REGSAM access = KEY_ALL_ACCESS | k32;
    // Missing: made volatile.
    {
        CRegistry r;
        ASSERT_TRUE(r.Create(HKEY_LOCAL_MACHINE, key.c_str(), access, REG_OPTION_VOLATILE));
        // A marker value: finding it after the second Create shows that the existing key was
        // opened and not deleted and made again.
        ASSERT_TRUE(r.SetDWORDValue(L"Kept", 7));
    }
    EXPECT_TRUE(IsVolatile(key, k32));
    // Already volatile: opened with its contents.
    {
        CRegistry r;
        ASSERT_TRUE(r.Create(HKEY_LOCAL_MACHINE, key.c_str(), access, REG_OPTION_VOLATILE));
        DWORD v = 0;
        EXPECT_TRUE(r.QueryDWORDValue(L"Kept", &v));
        EXPECT_EQ(7u, v);
    }
    // Starts over with no key at all. The next Create then makes a non-volatile one, which would
    // be refused below a key that is still volatile.
    DeleteBothViews(key);
    // Non-volatile with data below it: replaced by an empty volatile key.
    {
        CRegistry r;
        // Creating Sub makes the missing parent along the way, with the same non-volatile option.
        // The Open that follows moves the same object from Sub up to the parent, so that Lost is
        // written there.
        ASSERT_TRUE(r.Create(HKEY_LOCAL_MACHINE, (key + L"\\Sub").c_str(), access, 0));
        ASSERT_TRUE(r.Open(HKEY_LOCAL_MACHINE, key.c_str(), access, FALSE));
        ASSERT_TRUE(r.SetDWORDValue(L"Lost", 1));
    }
    // Guards the premise of the next step: were the key already volatile, Create would simply open
    // it and the replacement would go untested.
    ASSERT_FALSE(IsVolatile(key, k32));
    {
        CRegistry r;
        ASSERT_TRUE(r.Create(HKEY_LOCAL_MACHINE, key.c_str(), access, REG_OPTION_VOLATILE));
        DWORD v = 0;
        // The value went with the old key, so a missing value here, together with the missing Sub
        // below, shows that the whole tree was replaced.
        EXPECT_FALSE(r.QueryDWORDValue(L"Lost", &v));
        EXPECT_EQ(ERROR_FILE_NOT_FOUND, r.GetLastError());
    }
    EXPECT_TRUE(IsVolatile(key, k32));
    EXPECT_EQ(1u, Reg(L"query \"HKLM\\" + key + L"\\Sub\" /reg:32"));
}

TEST_F(RegistryKey, VolatileCreateLeavesTheOtherViewAlone) {
    {
        CRegistry other;
        // Puts a non-volatile key with data in the 64-bit view at the very path that is then
        // created volatile in the 32-bit view. A replacement that deleted without passing on the
        // view flag would hit this key.
        ASSERT_TRUE(other.Create(HKEY_LOCAL_MACHINE, key.c_str(), KEY_ALL_ACCESS | k64, 0));
        ASSERT_TRUE(other.SetStringValue(L"Other", L"survives"));
    }
    CRegistry r;
    ASSERT_TRUE(r.Create(HKEY_LOCAL_MACHINE, key.c_str(), KEY_ALL_ACCESS | k32, REG_OPTION_VOLATILE));
    EXPECT_TRUE(IsVolatile(key, k32));
    EXPECT_FALSE(IsVolatile(key, k64));
    EXPECT_TRUE(SeenIn(key, L"Other", k64));
}

// An empty path names the root key itself: the volatile create must not
// take it for a key to replace. reg.exe sees what the root still holds.
TEST_F(RegistryKey, VolatileCreateOfNoSubkeyLeavesTheRootWhole) {
    {
        CRegistry make;
        // Builds the state that must survive: a non-volatile key holding both a subkey and a
        // value, so that the loss of either one shows.
        ASSERT_TRUE(make.Create(HKEY_LOCAL_MACHINE, (key + L"\\Child").c_str(), KEY_ALL_ACCESS | k32, 0));
        ASSERT_TRUE(make.Open(HKEY_LOCAL_MACHINE, key.c_str(), KEY_ALL_ACCESS | k32, FALSE));
        ASSERT_TRUE(make.SetDWORDValue(L"Kept", 7));
    }
    CRegistry root;
    ASSERT_TRUE(root.Open(HKEY_LOCAL_MACHINE, key.c_str(), KEY_ALL_ACCESS | k32, FALSE));
    // Three spellings that all name no subkey: an empty path, one backslash and a run of them. A
    // check for the empty string alone would let the last two through.
    for (const wchar_t* subkey : {L"", L"\\", L"\\\\\\"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(subkey)));
        CRegistry r;
        EXPECT_FALSE(r.Create(root.GetHandle(), subkey, KEY_ALL_ACCESS, REG_OPTION_VOLATILE));
        EXPECT_EQ(ERROR_INVALID_PARAMETER, r.GetLastError());
        EXPECT_FALSE(r.IsOpen());
        // The state is checked after each spelling, so the trace names the one that did damage.
        // Value, subkey and non-volatility are checked apart, because a replaced key could keep
        // one and lose another.
        EXPECT_EQ("REG_DWORD 0x7", brevik_test::RegValue(L"HKLM\\" + key, L"Kept", L"/reg:32"));
        EXPECT_EQ(0u, Reg(L"query \"HKLM\\" + key + L"\\Child\" /reg:32"));
        EXPECT_FALSE(IsVolatile(key, k32));
    }
}

// A number stored with another size than its type's is not that number:
// refused with 13, and the caller's variable keeps what it held.
TEST_F(RegistryKey, NumbersOfTheWrongSizeAreRefused) {
    CRegistry r;
    ASSERT_TRUE(r.Create(HKEY_LOCAL_MACHINE, key.c_str(), KEY_ALL_ACCESS | k32, 0));
    // Numbers are stored little-endian, so the first four bytes read as 0x56781234 and the first
    // eight as 0xDEF09ABC56781234. Twelve bytes are enough for the longest entry in the table.
    const BYTE bytes[12] = {0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A, 0xF0, 0xDE, 1, 2, 3, 4};
    struct Stored {
        const wchar_t* name;
        DWORD type;
        DWORD size;
    } stored[] = {
        {L"Dword0", REG_DWORD, 0}, {L"Dword2", REG_DWORD, 2}, {L"Dword3", REG_DWORD, 3},
        {L"Dword8", REG_DWORD, 8}, {L"Qword0", REG_QWORD, 0}, {L"Qword4", REG_QWORD, 4},
        {L"Qword7", REG_QWORD, 7}, {L"Qword12", REG_QWORD, 12},
        // Another type and longer: the length answers first.
        {L"Binary8", REG_BINARY, 8}, {L"Binary12", REG_BINARY, 12},
    };
    // SetValue takes the type and the byte count separately, which makes it possible to store a
    // REG_DWORD of 3 bytes or a REG_QWORD of 12.
    for (const Stored& v : stored) ASSERT_TRUE(r.SetValue(v.name, 0, v.type, bytes, v.size));

    // The expected error follows from length first, then type. For a 4-byte read, Binary8 is too
    // long and gives ERROR_MORE_DATA whatever its type, while Qword4 fits but has the wrong type
    // and gives ERROR_INVALID_DATA. For an 8-byte read, Dword8 fits and fails on type, and
    // Binary12 is too long.
    struct Case {
        const wchar_t* name;
        LONG error;
    } dwords[] = {
        {L"Dword0", ERROR_INVALID_DATA}, {L"Dword2", ERROR_INVALID_DATA},
        {L"Dword3", ERROR_INVALID_DATA}, {L"Dword8", ERROR_MORE_DATA},
        {L"Qword4", ERROR_INVALID_DATA}, {L"Binary8", ERROR_MORE_DATA},
    }, qwords[] = {
        {L"Qword0", ERROR_INVALID_DATA}, {L"Qword4", ERROR_INVALID_DATA},
        {L"Qword7", ERROR_INVALID_DATA}, {L"Qword12", ERROR_MORE_DATA},
        {L"Dword8", ERROR_INVALID_DATA}, {L"Binary12", ERROR_MORE_DATA},
    };
    for (const Case& c : dwords) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
        // Patterns that do not occur in the stored bytes, so even a partial write into the
        // caller's variable would change them.
        DWORD d = 0xAAAAAAAA;
        unsigned u = 0xBBBBBBBB;
        int i = -5;
        EXPECT_FALSE(r.QueryDWORDValue(c.name, &d));
        EXPECT_EQ(c.error, r.GetLastError());
        EXPECT_EQ(0xAAAAAAAAu, d);
        EXPECT_FALSE(r.QueryUIntValue(c.name, &u));
        EXPECT_EQ(c.error, r.GetLastError());
        EXPECT_EQ(0xBBBBBBBBu, u);
        EXPECT_FALSE(r.QueryIntValue(c.name, &i));
        EXPECT_EQ(-5, i);
    }
    for (const Case& c : qwords) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
        ULONGLONG q = 0xAAAAAAAAAAAAAAAAull;
        EXPECT_FALSE(r.QueryQWORDValue(c.name, &q));
        EXPECT_EQ(c.error, r.GetLastError());
        EXPECT_EQ(0xAAAAAAAAAAAAAAAAull, q);
    }
    // The right sizes still read.
    ASSERT_TRUE(r.SetValue(L"Dword4", 0, REG_DWORD, bytes, 4));
    ASSERT_TRUE(r.SetValue(L"Qword8", 0, REG_QWORD, bytes, 8));
    DWORD d = 0;
    ULONGLONG q = 0;
    EXPECT_TRUE(r.QueryDWORDValue(L"Dword4", &d));
    EXPECT_EQ(0x56781234u, d);
    EXPECT_TRUE(r.QueryQWORDValue(L"Qword8", &q));
    EXPECT_EQ(0xDEF09ABC56781234ull, q);
}

TEST_F(RegistryKey, StrictTypeChecks) {
    CRegistry r;
    ASSERT_TRUE(r.Create(HKEY_LOCAL_MACHINE, key.c_str(), KEY_ALL_ACCESS | k32, 0));
    ASSERT_TRUE(r.SetStringValue(L"Sz", L"abc"));
    ASSERT_TRUE(r.SetStringValue(L"Expand", L"%PATH%", REG_EXPAND_SZ));
    // The literal holds a, NUL, b, c, NUL and the compiler's own closing NUL: 6 characters, which
    // is the 12 bytes expected in the table below.
    ASSERT_TRUE(r.SetStringValue(L"Multi", L"a\0bc\0", REG_MULTI_SZ));
    ASSERT_TRUE(r.SetDWORDValue(L"Dword", 5));
    // Needs more than 32 bits; a read cut down to a DWORD would give 2.
    ASSERT_TRUE(r.SetQWORDValue(L"Qword", 0x100000002ull));
    // Exactly as long as a DWORD, so the number reads below can refuse it for its type alone.
    ASSERT_TRUE(r.SetBinaryValue(L"Bin4", "\1\2\3\4", 4));
    // Six bytes of "abc" followed by a non-NUL, so that nothing adds a terminator.
    ASSERT_TRUE(r.SetValue(L"NoNul", 0, REG_SZ, L"abcX", 6));
    // Three bytes are not a whole number of wide characters, so the value cannot be a string even
    // though its type says so.
    ASSERT_TRUE(r.SetValue(L"Odd", 0, REG_SZ, "abc", 3));

    // The size column is what the call leaves in the in/out byte count: %PATH% with its NUL is 7
    // characters, thus 14 bytes. A refused value still reports its stored size, and a missing one
    // leaves the 64 that went in.
    struct Case {
        const wchar_t* name;
        DWORD bufferBytes;  // 0: no buffer
        BOOL ok;
        LONG error;
        DWORD size;
    } cases[] = {
        {L"Sz", 64, TRUE, 0, 8},
        {L"Sz", 0, TRUE, 0, 8},
        {L"Sz", 6, FALSE, ERROR_MORE_DATA, 8},
        {L"Expand", 64, TRUE, 0, 14},
        {L"Multi", 64, TRUE, 0, 12},
        {L"Dword", 64, FALSE, ERROR_INVALID_DATA, 4},
        {L"Bin4", 64, FALSE, ERROR_INVALID_DATA, 4},
        {L"NoNul", 64, FALSE, ERROR_INVALID_DATA, 6},
        {L"Odd", 64, FALSE, ERROR_INVALID_DATA, 3},
        {L"Odd", 0, FALSE, ERROR_INVALID_DATA, 3},
        {L"Missing", 64, FALSE, ERROR_FILE_NOT_FOUND, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.bufferBytes);
        wchar_t buffer[32];
        wmemset(buffer, L'#', 32);
        DWORD size = c.bufferBytes ? c.bufferBytes : 0;
        EXPECT_EQ(c.ok, r.QueryStringValue(c.name, c.bufferBytes ? buffer : NULL, &size));
        EXPECT_EQ(c.error, r.GetLastError());
        // When the buffer is too small, only the error is checked and the size in the table is not
        // compared.
        if (c.error != ERROR_MORE_DATA) {
            EXPECT_EQ(c.size, size);
        }
    }
    wchar_t one[4];
    DWORD zero = 0;
    // A size of 0 is a question about the length only when the buffer is NULL. With a real buffer
    // it is a bad parameter.
    EXPECT_FALSE(r.QueryStringValue(L"Sz", one, &zero));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, r.GetLastError());

    // The CString form: single strings only, read as stored.
    struct CCase {
        const wchar_t* name;
        BOOL ok;
        LONG error;
        const wchar_t* text;
    } ccases[] = {
        {L"Sz", TRUE, 0, L"abc"},
        {L"Expand", TRUE, 0, L"%PATH%"},
        {L"NoNul", TRUE, 0, L"abc"},
        {L"Multi", FALSE, ERROR_INVALID_DATA, L"unchanged"},
        {L"Odd", FALSE, ERROR_INVALID_DATA, L"unchanged"},
        {L"Dword", FALSE, ERROR_INVALID_DATA, L"unchanged"},
        {L"Missing", FALSE, ERROR_FILE_NOT_FOUND, L"unchanged"},
    };
    for (const CCase& c : ccases) {
        SCOPED_TRACE(testing::Message() << c.name);
        CStringW text(L"unchanged");
        // The text starts as "unchanged" so that a failed read which emptied or overwrote it would
        // show. NoNul is accepted here, where the buffer form above refuses it.
        EXPECT_EQ(c.ok, r.QueryCStringValue(c.name, text));
        EXPECT_EQ(c.error, r.GetLastError());
        EXPECT_STREQ(c.text, text.GetString());
    }

    DWORD d = 0;
    ULONGLONG q = 0;
    unsigned u = 99;
    int i = 99;
    EXPECT_TRUE(r.QueryDWORDValue(L"Dword", &d));
    EXPECT_EQ(5u, d);
    // Eight stored bytes do not fit a DWORD, so the answer is ERROR_MORE_DATA; the reverse case
    // below fits and fails on its type.
    EXPECT_FALSE(r.QueryDWORDValue(L"Qword", &d));
    EXPECT_EQ(ERROR_MORE_DATA, r.GetLastError());
    EXPECT_FALSE(r.QueryUIntValue(L"Bin4", &u));
    EXPECT_EQ(ERROR_INVALID_DATA, r.GetLastError());
    EXPECT_EQ(99u, u);
    EXPECT_FALSE(r.QueryIntValue(L"Bin4", &i));
    EXPECT_EQ(99, i);
    EXPECT_TRUE(r.QueryQWORDValue(L"Qword", &q));
    EXPECT_EQ(0x100000002ull, q);
    EXPECT_FALSE(r.QueryQWORDValue(L"Dword", &q));
    EXPECT_EQ(ERROR_INVALID_DATA, r.GetLastError());

    // A refused type leaves the last error alone.
    EXPECT_FALSE(r.QueryDWORDValue(L"Missing", &d));
    // The read before it sets ERROR_FILE_NOT_FOUND on purpose. Finding that same error afterwards
    // shows that the refused write did not touch it.
    EXPECT_FALSE(r.SetStringValue(L"Bad", L"x", REG_BINARY));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, r.GetLastError());
}

TEST_F(RegistryKey, BinaryValuesThroughMemory) {
    CRegistry r;
    ASSERT_TRUE(r.Create(HKEY_LOCAL_MACHINE, key.c_str(), KEY_ALL_ACCESS | k32, 0));
    dvLib::CMemory written;
    ASSERT_NE(nullptr, written.AllocateNew(200));
    // The product is cut to a byte, so i = 37 gives 259 - 256 = 3. As 7 is odd, the 200 bytes are
    // all different, and a shifted or repeated block cannot compare equal.
    for (int i = 0; i < 200; ++i) written.GetData()[i] = static_cast<BYTE>(i * 7);
    ASSERT_TRUE(r.SetBinaryValue(L"Blob", written));
    ASSERT_TRUE(r.SetStringValue(L"Sz", L"abc"));
    EXPECT_EQ(0u, Reg(L"query \"HKLM\\" + key + L"\" /v Blob /reg:32"));

    dvLib::CMemory read;
    ASSERT_TRUE(r.QueryBinaryValue(L"Blob", read));
    ASSERT_EQ(200u, read.GetSize());
    EXPECT_EQ(0, memcmp(written.GetData(), read.GetData(), 200));
    // The object still holds the 200 bytes of the read before. A refused binary read empties it,
    // unlike the string and number reads, which leave the caller's variable as it was.
    EXPECT_FALSE(r.QueryBinaryValue(L"Sz", read));
    EXPECT_EQ(ERROR_INVALID_DATA, r.GetLastError());
    EXPECT_EQ(0u, read.GetSize());
    EXPECT_FALSE(r.QueryBinaryValue(L"Missing", read));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, r.GetLastError());
}

// A host may read a value into the string that holds its name: the value
// read is the one named, never the key's default value or another.
TEST_F(RegistryKey, AValueReadIntoTheStringThatNamesIt) {
    CRegistry r;
    ASSERT_TRUE(r.Create(HKEY_LOCAL_MACHINE, key.c_str(), KEY_ALL_ACCESS | k32, 0));
    // Gives the key a default value with a text of its own. If the name were cleared before the
    // query used it, this text would come back in place of the named value.
    ASSERT_TRUE(r.SetStringValue(NULL, L"the default value"));
    // Much longer than its name Long, so the string has to grow while it also serves as the name.
    // The other extreme is Name, whose value N is shorter than the name and its first letter.
    const std::wstring longer(300, L'L');
    struct Case {
        const wchar_t* name;
        std::wstring value;
    } cases[] = {{L"Dir", L"C:\\x"}, {L"Long", longer}, {L"Name", L"N"}};
    for (const Case& c : cases) ASSERT_TRUE(r.SetStringValue(c.name, c.value.c_str()));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
        CStringW text(c.name);
        EXPECT_TRUE(r.QueryCStringValue(text, text));
        EXPECT_EQ(c.value, text.GetString());
    }
}

// One value rewritten by another writer between a reader's two queries:
// every read that answers TRUE holds exactly one of the shapes the value
// had, with that shape's size and type; a read may fail (with the last error
// set) but never hand out a block the value never held.
TEST_F(RegistryKey, ReadsBesideAWriterThatChangesTheSize) {
    struct Shape {
        DWORD type;
        std::vector<BYTE> bytes;
    };
    // Includes the closing NUL, so "ab" becomes 6 bytes. The same function builds the stored
    // shapes and converts what was read, which makes the two comparable byte for byte.
    auto text = [](const std::wstring& t) {
        const BYTE* b = reinterpret_cast<const BYTE*>(t.c_str());
        return std::vector<BYTE>(b, b + (t.size() + 1) * sizeof(wchar_t));
    };
    struct Case {
        const char* what;
        bool asText;
        std::vector<Shape> shapes;
    } cases[] = {
        {"binary 4 and 4000 bytes", false,
         {{REG_BINARY, std::vector<BYTE>(4, 0x11)}, {REG_BINARY, std::vector<BYTE>(4000, 0x22)}}},
        {"binary and a number", false, {{REG_BINARY, std::vector<BYTE>(4000, 0x33)}, {REG_DWORD, std::vector<BYTE>(4, 0x44)}}},
        {"text of 2 and 2000 characters", true,
         {{REG_SZ, text(L"ab")}, {REG_EXPAND_SZ, text(std::wstring(2000, L'z'))}}},
    };
    // 20,000 reads of each pair of shapes when a wide run asks.
    const int reads = getenv("BREVIK_WIDE") ? 20000 : 2000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CRegistry r;
        ASSERT_TRUE(r.Create(HKEY_LOCAL_MACHINE, key.c_str(), KEY_ALL_ACCESS | k32, 0));
        // Stored before the writer starts, so that the first read already finds a value.
        ASSERT_TRUE(r.SetValue(L"Flip", 0, c.shapes[0].type, c.shapes[0].bytes.data(), (DWORD)c.shapes[0].bytes.size()));
        volatile LONG stop = 0;
        LONG writes = 0;
        testing_threads::Thread writer([&] {
            // The writer uses an object and handle of its own, so the two threads share the
            // registry value but not a wrapper or its last error.
            CRegistry w;
            if (!w.Open(HKEY_LOCAL_MACHINE, key.c_str(), KEY_ALL_ACCESS | k32, FALSE)) return;
            // Shape 0 is already stored, so counting starts at 1 and the first write changes the
            // size. The exchange of 0 for 0 changes nothing and serves as an atomic read of the
            // flag.
            for (size_t i = 1; !InterlockedCompareExchange(&stop, 0, 0); ++i, ++writes) {
                const Shape& shape = c.shapes[i % c.shapes.size()];
                w.SetValue(L"Flip", 0, shape.type, shape.bytes.data(), (DWORD)shape.bytes.size());
            }
        });
        int succeeded = 0, failed = 0, wrong = 0, leftOver = 0, silent = 0;
        for (int i = 0; i < reads; ++i) {
            bool held = false;
            BOOL ok;
            if (c.asText) {
                CStringW out(L"before");
                ok = r.QueryCStringValue(L"Flip", out);
                for (const Shape& shape : c.shapes)
                    held |= text(out.GetString()) == shape.bytes;
            } else {
                dvLib::CMemory out;
                ok = r.QueryBinaryValue(L"Flip", out);
                for (const Shape& shape : c.shapes)
                    held |= shape.type == REG_BINARY && out.GetSize() == shape.bytes.size() &&
                            memcmp(out.GetData(), shape.bytes.data(), shape.bytes.size()) == 0;
                // A failed binary read must hand back an empty block; the text branch has no such
                // count.
                if (!ok && out.GetSize()) ++leftOver;
            }
            if (!ok) {
                ++failed;
                if (r.GetLastError() == ERROR_SUCCESS) ++silent;
            } else {
                ++succeeded;
                if (!held) ++wrong;
            }
        }
        // The thread uses locals of this loop by reference, so it must be joined before they go
        // out of scope. The reads above count their faults and do not ASSERT, since an early
        // return would skip this step. The write count is plain and is read only after the join.
        InterlockedExchange(&stop, 1);
        writer.Join(INFINITE);
        RecordProperty(std::string(c.what) + " failed", failed);
        RecordProperty(std::string(c.what) + " writes", (int)writes);
        EXPECT_EQ(0, wrong) << succeeded << " read, " << failed << " failed, " << writes << " writes";
        EXPECT_EQ(0, leftOver) << "failed reads that left a block";
        EXPECT_EQ(0, silent) << "failed reads without an error";
        // A changing size is asked again, a bounded number of times: a writer
        // that outruns every try still fails a read (2% on a loaded machine),
        // where a reader that never asks again failed a quarter of them.
        if (c.shapes[1].type != REG_DWORD) {
            // With 2000 reads, fewer than 200 may fail. The pair with a number is left out because
            // a binary read that meets the REG_DWORD fails on its type, however often it asks.
            EXPECT_LT(failed, reads / 10) << writes << " writes";
        }
        EXPECT_GT(succeeded, 0);
    }
}

// A multi-string read into a caller's buffer always ends with its empty
// string within the bytes handed back, also when the stored value lacks it.
TEST_F(RegistryKey, MultiStringsEndWithTheirEmptyString) {
    CRegistry r;
    ASSERT_TRUE(r.Create(HKEY_LOCAL_MACHINE, key.c_str(), KEY_ALL_ACCESS | k32, 0));
    struct Case {
        const char* what;
        DWORD type;
        // The tables pass an explicit length to the constructor; without it the string would end
        // at the first NUL, and the cases that differ only in their NULs would be the same.
        std::wstring stored;  // exactly the characters stored, NULs included
        DWORD room;           // characters; 0 asks for the size only
        LONG error;
        // Counts the NULs that the read adds: 3 stored characters "ab" and NUL are answered as 4,
        // thus 8 bytes, and a value of no bytes is answered as two NULs, thus 4.
        DWORD size;           // bytes answered
        std::vector<std::wstring> list;
    } cases[] = {
        {"closed list", REG_MULTI_SZ, std::wstring(L"ab\0\0", 4), 16, 0, 8, {L"ab"}},
        {"one NUL short", REG_MULTI_SZ, std::wstring(L"ab\0", 3), 16, 0, 8, {L"ab"}},
        {"two strings one NUL short", REG_MULTI_SZ, std::wstring(L"ab\0cd\0", 6), 16, 0, 14, {L"ab", L"cd"}},
        {"one NUL short, exact room", REG_MULTI_SZ, std::wstring(L"ab\0", 3), 4, 0, 8, {L"ab"}},
        {"one NUL short, no room", REG_MULTI_SZ, std::wstring(L"ab\0", 3), 3, ERROR_MORE_DATA, 8, {}},
        {"one NUL short, size only", REG_MULTI_SZ, std::wstring(L"ab\0", 3), 0, 0, 8, {}},
        {"closed list, size only", REG_MULTI_SZ, std::wstring(L"ab\0\0", 4), 0, 0, 8, {}},
        {"a lone NUL", REG_MULTI_SZ, std::wstring(L"\0", 1), 16, 0, 4, {}},
        {"no bytes", REG_MULTI_SZ, std::wstring(), 16, 0, 4, {}},
        {"no bytes, one character of room", REG_MULTI_SZ, std::wstring(), 1, ERROR_MORE_DATA, 4, {}},
        {"no NUL at all", REG_MULTI_SZ, std::wstring(L"ab"), 16, ERROR_INVALID_DATA, 4, {}},
        {"a text keeps its size", REG_SZ, std::wstring(L"ab\0", 3), 16, 0, 6, {L"ab"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A character after the data: the system counts a NUL that follows
        // unterminated text as part of it.
        const std::wstring data = c.stored + L'Z';
        // The byte count leaves out the trailing Z, which only has to sit in memory behind the
        // data.
        ASSERT_TRUE(r.SetValue(L"Multi", 0, c.type, data.data(), (DWORD)(c.stored.size() * sizeof(wchar_t))));
        // Eight characters beyond the announced room are filled with X, so that a terminator
        // written past the end is caught by the loop below.
        std::vector<wchar_t> buffer(c.room + 8, L'X');
        DWORD size = c.room * sizeof(wchar_t);
        const BOOL ok = r.QueryStringValue(L"Multi", c.room ? buffer.data() : nullptr, &size);
        EXPECT_EQ(c.error == 0, ok != FALSE);
        EXPECT_EQ(c.error, r.GetLastError());
        if (c.error != ERROR_INVALID_DATA) {
            EXPECT_EQ(c.size, size);
        }
        for (size_t i = c.room; i < buffer.size(); ++i) EXPECT_EQ(L'X', buffer[i]) << "past the buffer at " << i;
        if (!ok || !c.room) continue;
        if (c.type == REG_SZ) {
            EXPECT_EQ(c.list[0], buffer.data());
            continue;
        }
        // Walk it as a multi-string within the bytes answered.
        const DWORD chars = size / sizeof(wchar_t);
        // Must stop the test here: with fewer than two characters, the index chars - 2 below would
        // wrap around.
        ASSERT_GE(chars, 2u);
        EXPECT_EQ(0, buffer[chars - 1]);
        EXPECT_EQ(0, buffer[chars - 2]);
        std::vector<std::wstring> walked;
        // Steps over each string and its NUL until it meets the empty string. For "ab", "cd" p
        // goes from 0 to 3 to 6, where the added NUL ends the walk; a lone NUL ends it at once and
        // gives an empty list.
        for (const wchar_t* p = buffer.data(); *p && p < buffer.data() + chars; p += wcslen(p) + 1) walked.push_back(p);
        EXPECT_EQ(c.list, walked);
    }
}

// RegCloseKey of a handle already closed answers ERROR_INVALID_HANDLE.
bool StillOpen(HKEY key) {
    // Asks for no information at all, only whether the handle is accepted, so an open handle stays
    // open and can be tested again.
    return RegQueryInfoKeyW(key, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL) == ERROR_SUCCESS;
}

TEST_F(RegistryKey, EachHandleIsClosedOnce) {
    { CRegistry make; ASSERT_TRUE(make.Create(HKEY_LOCAL_MACHINE, key.c_str(), KEY_ALL_ACCESS | k32, 0)); }
    // Opens the key without the wrapper, so ownership begins only when a test hands the handle
    // over. EXPECT is used because a googletest ASSERT cannot stand in a function that returns a
    // value.
    auto open = [&] {
        HKEY h = NULL;
        EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | k32, &h));
        return h;
    };

    HKEY h = open();
    {
        CRegistry r(h);
        EXPECT_EQ(h, r.GetHandle());
        // Detach gives the handle back and leaves the object empty, so the destructor at the end
        // of this scope has nothing to close.
        EXPECT_EQ(h, r.Detach());
        EXPECT_FALSE(r.IsOpen());
    }
    ASSERT_TRUE(StillOpen(h));

    {
        CRegistry a, b;
        b = h;
        b = h;  // the same handle again: kept, not closed
        EXPECT_TRUE(StillOpen(h));
        EXPECT_TRUE(b.Attach(h));  // likewise through Attach
        EXPECT_TRUE(StillOpen(h));
        // Attaching from another object moves the handle: b is left empty, and closing it succeeds
        // without touching h, which a now owns.
        EXPECT_TRUE(a.Attach(b));
        EXPECT_FALSE(b.IsOpen());
        EXPECT_TRUE(b.Close());
        EXPECT_EQ(h, a.GetHandle());
        EXPECT_TRUE(StillOpen(h));
    }
    // The end of the scope closed h through a, so this second close is refused. It has to come
    // before the next open, because Windows may give the same handle value out again.
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(h));

    // Both are open at the same time, so they are sure to be different values.
    HKEY first = open(), second = open();
    {
        CRegistry r(first);
        // Taking a new handle closes the one held before, as the refused close of first shows.
        r.Attach(second);
        EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(first));
        EXPECT_TRUE(StillOpen(second));
        EXPECT_TRUE(r.Close());
        EXPECT_FALSE(r.IsOpen());
    }
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(second));
}

TEST_F(RegistryKey, DeleteAndEnumerate) {
    CRegistry r;
    // Creates the key, A and B in one call. The object is then pointed at the top key, which the
    // enumeration and the deletions below refer to.
    ASSERT_TRUE(r.Create(HKEY_LOCAL_MACHINE, (key + L"\\A\\B").c_str(), KEY_ALL_ACCESS | k32, 0));
    ASSERT_TRUE(r.Open(HKEY_LOCAL_MACHINE, key.c_str(), KEY_ALL_ACCESS | k32, FALSE));
    ASSERT_TRUE(r.SetIntValue(L"V", -1));
    wchar_t name[64];
    DWORD chars = 64;
    EXPECT_EQ(ERROR_SUCCESS, r.EnumKey(0, name, &chars, NULL, NULL, NULL, NULL));
    EXPECT_STREQ(L"A", name);
    // The count is in/out: room in characters goes in, and the length without the NUL comes out.
    // After "A" it holds 1, too little for the next name, so it is set again before each call.
    chars = 64;
    EXPECT_EQ(ERROR_SUCCESS, r.EnumValue(0, name, &chars, NULL, NULL, NULL, NULL));
    EXPECT_STREQ(L"V", name);
    chars = 64;
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, r.EnumValue(1, name, &chars, NULL, NULL, NULL, NULL));
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, r.GetLastError());
    // Refused because A still contains B.
    EXPECT_FALSE(r.DeleteEmptyKey(L"A"));
    EXPECT_TRUE(r.DeleteValue(L"V"));
    // With NULL, what lies below the open key is deleted but the key itself stays, as the two
    // queries show: 1 for A and 0 for the key.
    EXPECT_TRUE(r.DeleteKeyTree(NULL));
    EXPECT_EQ(1u, Reg(L"query \"HKLM\\" + key + L"\\A\" /reg:32"));
    EXPECT_EQ(0u, Reg(L"query \"HKLM\\" + key + L"\" /reg:32"));
}

} // namespace
