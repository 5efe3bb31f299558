// CSplitPath through the import library: the split table, the short and long
// forms of a real long-named file, and the system folders.
#include <gtest/gtest.h>
#include "dvSplitPath.h"
#include <string>
#include <vector>
#include "scratch_folder.h"

using dvLib::CSplitPath;
using testing_support::TempFolder;

namespace {

// One row holds the input, whether Split should accept it, and the parts expected back. Folder and
// file name have no column because the test builds them from drive plus directory and from base
// name plus extension.
struct SplitCase {
    const wchar_t* path;
    bool ok;
    const wchar_t* prefix;
    const wchar_t* uncRoot;
    const wchar_t* server;
    const wchar_t* share;
    const wchar_t* drive;
    const wchar_t* directory;
    const wchar_t* baseName;
    const wchar_t* extension;
};

const SplitCase kSplitTable[] = {
    // path                                ok     prefix       UNC root                  server  share  drive  directory                     base          ext
    {L"C:\\dir\\sub\\file.txt",            true,  L"",         L"",                      L"",    L"",   L"C:", L"\\dir\\sub\\",              L"file",      L".txt"},
    {L"file",                              true,  L"",         L"",                      L"",    L"",   L"",   L"",                          L"file",      L""},
    {L"C:",                                true,  L"",         L"",                      L"",    L"",   L"C:", L"",                          L"",          L""},
    {L"dir/a.b.c",                         true,  L"",         L"",                      L"",    L"",   L"",   L"dir/",                      L"a.b",       L".c"},
    {L"\\\\server",                        true,  L"",         L"\\\\server",            L"server", L"", L"",  L"",                          L"",          L""},
    {L"\\\\server\\share",                 true,  L"",         L"\\\\server\\share",     L"server", L"share", L"", L"",                      L"",          L""},
    {L"\\\\server\\share\\dir\\f.ext",     true,  L"",         L"\\\\server\\share",     L"server", L"share", L"", L"\\\\server\\share\\dir\\", L"f",   L".ext"},
    {L"\\\\?\\UNC\\srv\\shr\\a.b",         true,  L"\\\\?\\UNC", L"\\\\?\\UNC\\srv\\shr", L"srv", L"shr", L"",   L"\\\\?\\UNC\\srv\\shr\\",    L"a",         L".b"},
    {L"\\\\?\\UNC",                        true,  L"\\\\?\\",  L"",                      L"",    L"",   L"",   L"\\\\?\\",                   L"UNC",       L""},
    {L"\\\\?\\C:\\dir\\f.txt",             true,  L"\\\\?\\",  L"",                      L"",    L"",   L"",   L"\\\\?\\C:\\dir\\",          L"f",         L".txt"},
    {L"\\\\.\\PhysicalDrive0",             true,  L"\\\\.\\",  L"",                      L"",    L"",   L"",   L"\\\\.\\",                   L"PhysicalDrive0", L""},
    {L"\\??\\C:\\x.y",                     true,  L"\\??\\",   L"",                      L"",    L"",   L"",   L"\\??\\C:\\",                L"x",         L".y"},
    {L"\\\\",                              false, L"",         L"",                      L"",    L"",   L"",   L"",                          L"",          L""},
    {L"\\\\?x",                            false, L"",         L"",                      L"",    L"",   L"",   L"",                          L"",          L""},
    {L"\\\\.x",                            false, L"",         L"",                      L"",    L"",   L"",   L"",                          L"",          L""},
    {L"\\?x\\y",                           false, L"",         L"",                      L"",    L"",   L"",   L"",                          L"",          L""},
    {L"\\?",                               false, L"",         L"",                      L"",    L"",   L"",   L"",                          L"",          L""},
};

} // namespace

TEST(SplitPath, Table) {
    // The same object takes all rows in turn, so each row also checks that the parts of the row
    // before it were cleared.
    CSplitPath split;
    // Stale parts from an earlier split must not survive the next one.
    ASSERT_TRUE(split.Split(L"\\\\stale\\share\\D:\\old\\name.ext"));
    for (const SplitCase& c : kSplitTable) {
        // The path is narrowed one character at a time for the failure message, which is enough
        // because the table holds plain ASCII.
        SCOPED_TRACE(testing::Message() << "path " << std::string(c.path, c.path + wcslen(c.path)));
        EXPECT_EQ(c.ok, split.Split(c.path) != FALSE);
        // The path is expected back in the refused rows too: a failed Split empties the parts but
        // still remembers what it was given.
        EXPECT_STREQ(c.path, split.GetPath());
        EXPECT_STREQ(c.prefix, split.GetPrefix());
        EXPECT_STREQ(c.uncRoot, split.GetUNCRoot());
        EXPECT_STREQ(c.server, split.GetServer());
        EXPECT_STREQ(c.share, split.GetShare());
        EXPECT_STREQ(c.drive, split.GetDrive());
        EXPECT_STREQ(c.directory, split.GetDirectory());
        // The folder is the drive followed by the directory, "C:" and "\dir\sub\" giving
        // "C:\dir\sub\". In the UNC and prefixed rows the drive is empty, so the folder equals the
        // directory.
        EXPECT_STREQ((std::wstring(c.drive) + c.directory).c_str(), split.GetFolder());
        EXPECT_STREQ(c.baseName, split.GetBaseName());
        EXPECT_STREQ(c.extension, split.GetExtension());
        EXPECT_STREQ((std::wstring(c.baseName) + c.extension).c_str(), split.GetFileName());
    }
}

TEST(SplitPath, NullOrEmptySplitsTheExecutable) {
    wchar_t exe[MAX_PATH];
    // A null module handle asks Windows for the path of the running executable, which is what
    // Split should fall back to.
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    // The cast gives both list entries one type; a bare nullptr beside a string literal would
    // leave the list's element type undeducible.
    for (const wchar_t* path : {static_cast<const wchar_t*>(nullptr), L""}) {
        CSplitPath split;
        ASSERT_TRUE(split.Split(path));
        EXPECT_STREQ(exe, split.GetPath());
        // This comparison respects case, so the test program's file name has to end in a
        // lower-case ".exe".
        EXPECT_STREQ(L".exe", split.GetExtension());
    }
    CStringW folder;
    ASSERT_TRUE(CSplitPath::GetExeDirectory(folder));
    ASSERT_FALSE(folder.IsEmpty());
    // The folder comes back with its trailing backslash, so a file name can be added to it
    // directly.
    EXPECT_EQ(L'\\', folder[folder.GetLength() - 1]);
    // Comparing just the folder's length leaves out the file name that follows it in the
    // executable's path.
    EXPECT_EQ(0, wcsncmp(exe, folder.GetString(), folder.GetLength()));

    CSplitPath module;
    // kernel32.dll is loaded in every Windows process, so the handle is there without a
    // LoadLibrary, and GetModuleHandleW adds no reference that would have to be released.
    ASSERT_TRUE(module.SplitModule(GetModuleHandleW(L"kernel32.dll")));
    // Case is ignored because the system may report the module's file name in another case than
    // the one asked for.
    EXPECT_EQ(0, _wcsicmp(L"kernel32.dll", module.GetFileName()));
    // The string still holds the executable's folder here, so the call has to replace that text
    // and not add to it.
    ASSERT_TRUE(CSplitPath::GetModuleDirectory(GetModuleHandleW(L"kernel32.dll"), folder));
    EXPECT_STREQ(module.GetFolder(), folder.GetString());
}

TEST(SplitPath, ShortAndLongFormsOfAnExistingLongNamedFile) {
    // The blanks and the extension of more than three letters cannot occur in an 8.3 name, so the
    // short form has to differ from the long one. The checks below need a volume that makes short
    // names.
    const std::wstring longName = L"brevik split path long name.textfile";
    const std::wstring longPath = TempFolder() + longName;
    // The file just has to exist, so the handle is closed at once. CREATE_ALWAYS also copes with a
    // file left by an interrupted run.
    HANDLE file = CreateFileW(longPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    CloseHandle(file);

    CSplitPath fromLong;
    ASSERT_TRUE(fromLong.Split(longPath.c_str()));
    const std::wstring shortName = fromLong.GetShortFileName();
    EXPECT_FALSE(shortName.empty());
    // Eight characters, a dot and three more make twelve, the longest 8.3 name.
    EXPECT_LE(shortName.size(), 12u);
    EXPECT_EQ(std::wstring::npos, shortName.find(L' '));
    EXPECT_STREQ((std::wstring(fromLong.GetShortBaseName()) + fromLong.GetShortExtension()).c_str(), shortName.c_str());
    // The short folder ends in a backslash of its own, so folder and name join without a
    // separator.
    EXPECT_EQ(std::wstring(fromLong.GetShortFolder()) + shortName, fromLong.GetShortPath());

    CSplitPath fromShort;
    // The short path is now the input, so the long name cannot come from the text and has to be
    // looked up in the file system.
    ASSERT_TRUE(fromShort.Split(fromLong.GetShortPath()));
    EXPECT_EQ(longName, fromShort.GetLongFileName());
    EXPECT_STREQ(L"brevik split path long name", fromShort.GetLongBaseName());
    EXPECT_STREQ(L".textfile", fromShort.GetLongExtension());
    EXPECT_EQ(0, _wcsicmp(longPath.c_str(), fromShort.GetLongPath()));

    // Computed once: the answers stay after the file is gone.
    ASSERT_TRUE(DeleteFileW(longPath.c_str()));
    EXPECT_EQ(shortName, fromLong.GetShortFileName());
    EXPECT_EQ(longName, fromShort.GetLongFileName());
}

// The same object is asked before and after the file appears, with no second Split between. An
// empty answer is therefore not kept, while a found one is, as the test above shows.
TEST(SplitPath, FormsOfAMissingFileStayEmptyAndAreAskedForAgain) {
    const std::wstring path = TempFolder() + L"brevik split path appears later.textfile";
    // Clears what an interrupted run may have left; the call simply fails when there is no such
    // file, so its result is ignored.
    DeleteFileW(path.c_str());
    CSplitPath split;
    // Splitting works on the text alone and succeeds for a missing file, whereas the short and
    // long forms need the file to exist.
    ASSERT_TRUE(split.Split(path.c_str()));
    EXPECT_STREQ(L"", split.GetShortPath());
    EXPECT_STREQ(L"", split.GetLongFileName());
    EXPECT_STREQ(L"", split.GetShortFolder());

    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    CloseHandle(file);
    EXPECT_STRNE(L"", split.GetShortFileName());
    EXPECT_STREQ(L"brevik split path appears later.textfile", split.GetLongFileName());
    DeleteFileW(path.c_str());
}

TEST(SplitPath, SystemFoldersMatchTheSystem) {
    wchar_t expected[MAX_PATH];
    CStringW folder(L"stale");
    GetWindowsDirectoryW(expected, MAX_PATH);
    ASSERT_TRUE(CSplitPath::GetWindowsDirectory(folder));
    // The text must equal the system's answer exactly, so no trailing backslash is added here,
    // unlike GetExeDirectory.
    EXPECT_STREQ(expected, folder.GetString());
    GetSystemDirectoryW(expected, MAX_PATH);
    ASSERT_TRUE(CSplitPath::GetSystemDirectory(folder));
    EXPECT_STREQ(expected, folder.GetString());
    // This system call takes the size first and the buffer second, the reverse of the two calls
    // above.
    GetCurrentDirectoryW(MAX_PATH, expected);
    ASSERT_TRUE(CSplitPath::GetCurrentDirectory(folder));
    EXPECT_STREQ(expected, folder.GetString());
}

TEST(SplitPath, CurrentFolderLongerThanMaxPathFails) {
    wchar_t previous[MAX_PATH];
    // The current folder belongs to the whole process, so it is saved here and put back before any
    // check can end the test.
    GetCurrentDirectoryW(MAX_PATH, previous);
    std::wstring deep = TempFolder() + L"brevik_deep";
    // Holds the path of every level, outermost first, because CreateDirectoryW makes one level per
    // call.
    std::vector<std::wstring> made{deep};
    // Each pass adds 41 characters, a backslash and forty letters. A start of 60 grows to 306
    // after six passes, well past MAX_PATH (260), while each single name stays short enough for
    // the file system.
    while (deep.size() < 300) {
        deep += L"\\" + std::wstring(40, L'd');
        made.push_back(deep);
    }
    for (const std::wstring& folder : made) CreateDirectoryW((L"\\\\?\\" + folder).c_str(), nullptr);

    // The plain form is tried just when the prefixed one is refused; either will do, as long as
    // the process ends up in the deep folder.
    bool entered = SetCurrentDirectoryW((L"\\\\?\\" + deep).c_str()) || SetCurrentDirectoryW(deep.c_str());
    CStringW folder;
    // When the folder could not be entered, TRUE is a mere filler: the test is skipped further
    // down before the value is looked at.
    BOOL result = entered ? CSplitPath::GetCurrentDirectory(folder) : TRUE;
    // Windows keeps the current folder open, so the process must leave it before the deepest level
    // can be removed.
    SetCurrentDirectoryW(previous);
    // Goes from the innermost level outwards because RemoveDirectoryW refuses a folder that is not
    // empty.
    for (auto it = made.rbegin(); it != made.rend(); ++it) RemoveDirectoryW((L"\\\\?\\" + *it).c_str());
    // GTEST_SKIP returns from the test, so it has to come after the cleanup.
    if (!entered) GTEST_SKIP() << "the system refuses a current folder this long";
    EXPECT_FALSE(result);
}
