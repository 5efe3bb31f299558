// Temporary files through the export table: names, attributes, removal on
// every path, handing the handle over, and the leftovers of the same block.
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <string>
#include "dvPathExpansion.h"
#include "dvTempFile.h"
#include "scratch_folder.h"

namespace {

using namespace dvLib;
using testing_support::FileExists;
using testing_support::TempFolder;

// For a path without a backslash find_last_of gives npos, npos + 1 wraps to 0, and the whole text
// is returned.
std::wstring NameOf(const std::wstring& path) { return path.substr(path.find_last_of(L'\\') + 1); }

// A GUID in upper-case hex without braces, then ".TMP"; the dot is escaped so that it matches
// nothing else.
const wchar_t kGuid[] = L"[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.TMP";

TEST(TempFile, NamesHiddenFilesInTheTempFolder) {
    struct Case {
        const wchar_t* prefix;
        std::wstring pattern;
    };
    // A prefix is followed by a hyphen. Blanks at its end are dropped and those in front kept, so
    // " x " becomes " x-". A prefix that is blank, empty or null leaves the bare GUID without a
    // hyphen.
    const Case cases[] = {
        {L"log", std::wstring(L"log-") + kGuid},
        {L" x ", std::wstring(L" x -") + kGuid},
        {L" \t ", kGuid},
        {L"", kGuid},
        {nullptr, kGuid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix ? c.prefix : L"(null)");
        CTempFile file;
        ASSERT_EQ(S_OK, file.Create(c.prefix));
        const std::wstring path = file.GetPath();
        // The part compared keeps its last backslash because TempFolder ends in one as well.
        EXPECT_EQ(TempFolder(), path.substr(0, path.find_last_of(L'\\') + 1));
        EXPECT_TRUE(std::regex_match(NameOf(path), std::wregex(c.pattern))) << NameOf(path).c_str();
        const DWORD attributes = GetFileAttributesW(path.c_str());
        // INVALID_FILE_ATTRIBUTES has all bits set, so without this check a missing file would
        // pass as hidden.
        ASSERT_NE(INVALID_FILE_ATTRIBUTES, attributes);
        EXPECT_TRUE(attributes & FILE_ATTRIBUTE_HIDDEN);
        EXPECT_TRUE(file.IsOpen());
    }
}

TEST(TempFile, WritesAndReadsBack) {
    CTempFile file;
    ASSERT_EQ(S_OK, file.Create(L"rw"));
    ASSERT_EQ(S_OK, file.Write("hello, world", 12));
    // Offset 7 is the "w" of "world"; five characters are replaced in place, so the size stays 12.
    ASSERT_EQ(S_OK, file.WriteAt(7, "there", 5));
    EXPECT_EQ(12u, file.GetSize());
    char text[12];
    // The position is set explicitly, so the read does not depend on where WriteAt left it.
    ASSERT_EQ(S_OK, file.SeekToBegin());
    ASSERT_EQ(S_OK, file.Read(text, 12));
    EXPECT_EQ(0, memcmp(text, "hello, there", 12));
    ASSERT_EQ(S_OK, file.ReadAt(7, text, 5));
    EXPECT_EQ(0, memcmp(text, "there", 5));
    // Five bytes before the end of 12 is offset 7, the start of "there".
    ASSERT_EQ(S_OK, file.Seek(-5, FILE_END));
    ASSERT_EQ(S_OK, file.Read(text, 5));
    EXPECT_EQ(0, memcmp(text, "there", 5));
    ASSERT_EQ(S_OK, file.Flush());
    // Leaves "hello". Reading five bytes from offset 3 further down finds just two, and such a
    // short read is an end-of-file error, not a partial success.
    ASSERT_EQ(S_OK, file.SetLength(5));
    ASSERT_EQ(S_OK, file.SeekToEnd());
    EXPECT_EQ(5u, file.GetSize());

    // Failures are HRESULTs of the file's error, arguments are checked first.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_HANDLE_EOF), file.ReadAt(3, text, 5));
    EXPECT_EQ(E_INVALIDARG, file.Read(nullptr, 5));
    EXPECT_EQ(E_INVALIDARG, file.Write(text, 0));
    EXPECT_EQ(E_INVALIDARG, file.ReadAt(0, text, 0));
    EXPECT_EQ(E_INVALIDARG, file.WriteAt(0, nullptr, 1));
    file.Close();
    // The arguments are valid this time, so the error comes from the closed file itself.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE), file.Write(text, 1));
}

TEST(TempFile, GoesOnCloseOnANewFileAndWithTheObject) {
    // The paths are copied because GetPath changes with a new file and is empty after Close.
    std::wstring first, second;
    {
        CTempFile file;
        ASSERT_EQ(S_OK, file.Create(nullptr));
        first = file.GetPath();
        ASSERT_TRUE(FileExists(first));
        file.Close();
        EXPECT_FALSE(FileExists(first));
        EXPECT_STREQ(L"", file.GetPath());
        EXPECT_FALSE(file.IsOpen());

        ASSERT_EQ(S_OK, file.Create(L"a"));
        first = file.GetPath();
        ASSERT_EQ(S_OK, file.Write("data", 4));
        // Creating on an object that is still open gives up the file it had, so one object owns
        // one file at a time.
        ASSERT_EQ(S_OK, file.Create(L"b"));
        second = file.GetPath();
        EXPECT_FALSE(FileExists(first));
        EXPECT_TRUE(FileExists(second));
    }
    EXPECT_FALSE(FileExists(second));
}

TEST(TempFile, DetachHandsTheFileToTheCaller) {
    CTempFile file;
    // With nothing open there is nothing to hand over, and the object stays usable for the Create
    // that follows.
    EXPECT_EQ(INVALID_HANDLE_VALUE, file.Detach());
    ASSERT_EQ(S_OK, file.Create(L"detach"));
    const std::wstring path = file.GetPath();
    ASSERT_EQ(S_OK, file.Write("kept", 4));
    // From here on the caller owns the handle and must close it; the object forgets both file and
    // path.
    HANDLE handle = file.Detach();
    ASSERT_NE(INVALID_HANDLE_VALUE, handle);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_STREQ(L"", file.GetPath());
    EXPECT_TRUE(FileExists(path));
    char text[4];
    DWORD got = 0;
    // Writing "kept" left the position at 4, so the handle has to be rewound before reading.
    SetFilePointer(handle, 0, nullptr, FILE_BEGIN);
    EXPECT_TRUE(ReadFile(handle, text, 4, &got, nullptr));
    EXPECT_EQ(4u, got);
    EXPECT_EQ(0, memcmp(text, "kept", 4));
    CloseHandle(handle);
    // The removal is tied to the handle, not to the object: the file outlives Detach and goes when
    // the caller closes it.
    EXPECT_FALSE(FileExists(path));
}

// Global because the callback has no context parameter through which the folder could reach it.
std::wstring g_appData;
BOOL AppDataOnly(const wchar_t* name, CStringW& value) {
    // The comparison respects case, so the name has to arrive in lower case and without its
    // percent signs.
    if (wcscmp(name, L"appdata") != 0) return FALSE;
    value = g_appData.c_str();
    return TRUE;
}

TEST(AppDataTempFile, MakesItsFolderUnderAppData) {
    testing_support::ScratchFolder scratch(L"dvAppData");
    g_appData = scratch.Path();
    CPathExpansion::SetCallback(&AppDataOnly);
    {
        // Its own block ends before the callback is replaced, so this file is closed and removed
        // while the first callback is still in place.
        CAppDataTempFile file;
        ASSERT_EQ(S_OK, file.Create(L"app"));
        const std::wstring path = file.GetPath();
        // The file goes into a Temp folder below the directory the callback supplied, not into the
        // system's temp folder.
        EXPECT_EQ(scratch.Path() + L"\\Temp\\", path.substr(0, path.find_last_of(L'\\') + 1));
        EXPECT_TRUE(std::regex_match(NameOf(path), std::wregex(std::wstring(L"app-") + kGuid)));
        EXPECT_TRUE(FileExists(path));
    }
    // Nothing to expand "%APPDATA%" with: the creation fails, nothing opens.
    CPathExpansion::SetCallback([](const wchar_t*, CStringW&) -> BOOL { return FALSE; });
    CAppDataTempFile file;
    EXPECT_EQ(E_FAIL, file.Create(L"app"));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_STREQ(L"", file.GetPath());
    // The callback outlives this test, so it is reset for whatever runs afterwards.
    CPathExpansion::SetCallback(nullptr);
}

TEST(TempFileLeftovers, OwnedBufferAndConstantAnswers) {
    // One object on the heap and one on the stack; creating and destroying them is the whole
    // check.
    std::unique_ptr<COwnedBuffer> heap(new COwnedBuffer);
    COwnedBuffer local;
    EXPECT_TRUE(TempFileAnswerTrue1());
    EXPECT_TRUE(TempFileAnswerTrue2());
    EXPECT_FALSE(TempFileAnswerFalse());
    EXPECT_TRUE(TempFileAnswerTrue3());
}

} // namespace
