// The auto-cycling and the structured log through the export table, on the
// file system of the Wine prefix, with a local time of the tests' choosing.
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "dvStructuredLogFile.h"
#include "log_clock.h"
#include "scratch_folder.h"
#include "threads.h"

using dvLib::CAutoCycleLogFile;
using dvLib::CStructuredLogFile;
using testing_support::FileExists;
using testing_support::LogClock;
using testing_support::ReadFileBytes;
using testing_support::ReadFileText;
using testing_support::ScratchFolder;

namespace {

// U+FEFF is one character in the texts compared here but two bytes, FF FE, on disk. Offsets into a
// text therefore count the mark as 1, while sizes in bytes count it as 2.
const std::wstring kMark(1, L'\xFEFF');

// A failing GetFileName is recorded as a test failure without stopping the caller. The return
// builds the std::wstring before the local CStringW is destroyed, so the result does not point
// into freed memory.
std::wstring NameOf(CAutoCycleLogFile& log) {
    CStringW name;
    EXPECT_TRUE(log.GetFileName(name));
    return name.GetString();
}

// Cuts each wide character down to one char, which keeps ASCII intact. That suffices for trace and
// failure messages; the comparisons themselves use the wide text.
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// Replaces whatever the file held and writes the characters as raw two-byte units. No byte order
// mark is added, so callers that want one put kMark in front. The share mode is 0, so no log may
// have the file open during the call.
void WriteText(const std::wstring& path, const std::wstring& text) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(h, text.data(), DWORD(text.size() * sizeof(wchar_t)), &written, nullptr);
    CloseHandle(h);
}

// GoogleTest builds a new fixture object for each test, so each starts at 13:05:09.007 on the 28th
// even if the one before moved the clock with LogClock::Set.
class LogFiles : public testing::Test {
protected:
    // A Wednesday.
    LogClock clock{2024, 2, 28, 13, 5, 9, 7};
    ScratchFolder folder{L"dvLogFiles"};
};

// Kind 2 puts the date into the name, 3 the weekday and 4 the day of the month; 1 and 9 add
// nothing. The index is padded to the number of digits in the highest count: 9 gives "7", 10 gives
// "01" and 100 gives "012". A missing extension still leaves the dot.
TEST_F(LogFiles, NamesCarryDateAndIndex) {
    struct Case {
        DWORD kind;
        ULONGLONG maxSize;
        DWORD maxCount;
        DWORD index;
        const wchar_t* extension;
        const wchar_t* name;
    } cases[] = {
        {2, 0, 1, 1, L"log", L"app_20240228.log"},
        {3, 0, 1, 1, L"log", L"app_Wednesday.log"},
        {4, 0, 1, 1, L"log", L"app_28.log"},
        {1, 0, 1, 1, L"log", L"app.log"},
        {9, 0, 1, 1, L"txt", L"app.txt"},
        // The index only under a size limit, as wide as the highest count.
        {1, 0, 10, 4, L"log", L"app.log"},
        {1, 100, 0, 1, L"log", L"app_1.log"},
        {1, 100, 9, 7, L"log", L"app_7.log"},
        {1, 100, 10, 1, L"log", L"app_01.log"},
        {1, 100, 100, 12, L"log", L"app_012.log"},
        {2, 100, 10, 3, L"log", L"app_20240228_03.log"},
        {1, 0, 1, 1, L"", L"app."},
        {1, 0, 1, 1, nullptr, L"app."},
    };
    // Limits and index are set before Open, because the name that Open creates already depends on
    // them. A new log per row keeps one row's settings out of the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.name));
        CAutoCycleLogFile log;
        log.SetMaxSize(c.maxSize);
        log.SetMaxCount(c.maxCount);
        log.SetIndex(c.index);
        // Trailing backslashes of the folder collapse into one.
        ASSERT_TRUE(log.Open((folder.Path() + L"\\\\").c_str(), L"app", c.extension, c.kind, FALSE));
        EXPECT_EQ(folder.Path(c.name), NameOf(log));
        // No line has been written yet, so the file must come from Open itself.
        EXPECT_TRUE(FileExists(folder.Path(c.name)));
    }

    const wchar_t* week[] = {L"Sunday", L"Monday", L"Tuesday", L"Wednesday", L"Thursday", L"Friday", L"Saturday"};
    for (WORD day = 0; day < 7; ++day) {
        // 3 March 2024 is a Sunday, so day 0 matches the first entry of the table and day 6, the
        // 9th, matches Saturday.
        LogClock::Set(2024, 3, WORD(3 + day));
        CAutoCycleLogFile log;
        ASSERT_TRUE(log.Open(folder.Path().c_str(), L"week", L"log", CAutoCycleLogFile::CycleWeekday, FALSE));
        EXPECT_EQ(folder.Path(L"week_" + std::wstring(week[day]) + L".log"), NameOf(log));
    }
}

// Folder, base name and cycle kind are all required, and kind 0 counts as missing. The extension
// is not among them: the test of the names opens logs with an empty and a null one. The error code
// is read after the last refusal, the one for kind 0.
TEST_F(LogFiles, OpenRefusesMissingParts) {
    CAutoCycleLogFile log;
    EXPECT_FALSE(log.Open(L"", L"app", L"log", 2, FALSE));
    EXPECT_FALSE(log.Open(nullptr, L"app", L"log", 2, FALSE));
    EXPECT_FALSE(log.Open(folder.Path().c_str(), L"", L"log", 2, FALSE));
    EXPECT_FALSE(log.Open(folder.Path().c_str(), L"app", L"log", 0, FALSE));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), log.GetLastError());
    EXPECT_FALSE(log.IsOpen());
}

// The limit is checked before a line is written, not after it. Nine lines make 2 + 9 * 102 = 920
// bytes, the tenth brings the file to 1022, and the eleventh goes to the next index. A file can
// thus exceed the limit by part of a line.
TEST_F(LogFiles, SizeCyclesThroughTheIndexesAndOverwritesTheOldest) {
    CAutoCycleLogFile log;
    log.SetMaxSize(1000);
    log.SetMaxCount(3);
    ASSERT_TRUE(log.Open(folder.Path().c_str(), L"cyc", L"log", 1, FALSE));
    // 102 bytes a line: ten lines and the mark pass 1000 bytes.
    std::vector<std::wstring> names;
    std::vector<std::wstring> lines;
    for (int i = 0; i < 40; ++i) {
        wchar_t line[64];
        swprintf(line, 64, L"line %03d %ls", i, std::wstring(40, L'x').c_str());
        lines.push_back(std::wstring(line) + L"\r\n");
        ASSERT_TRUE(log.WriteFormatted(L"%s", line));
        if (names.empty() || names.back() != NameOf(log)) names.push_back(NameOf(log));
    }
    EXPECT_EQ((std::vector<std::wstring>{folder.Path(L"cyc_1.log"), folder.Path(L"cyc_2.log"),
                                         folder.Path(L"cyc_3.log"), folder.Path(L"cyc_1.log")}),
              names);
    auto expected = [&](int first) {
        std::wstring text = kMark;
        for (int i = first; i < first + 10; ++i) text += lines[i];
        return text;
    };
    EXPECT_EQ(expected(30), ReadFileText(folder.Path(L"cyc_1.log")));
    EXPECT_EQ(expected(10), ReadFileText(folder.Path(L"cyc_2.log")));
    EXPECT_EQ(expected(20), ReadFileText(folder.Path(L"cyc_3.log")));
    // The last file is already past the limit, yet the log still stands at index 1 with its full
    // size, since the switch waits for the next write.
    EXPECT_EQ(ULONGLONG(2 + 10 * 102), log.GetSize());
    EXPECT_EQ(1ul, log.GetIndex());

    // With no count the one file starts over at each cycle.
    CAutoCycleLogFile single;
    single.SetMaxSize(1000);
    single.SetMaxCount(0);
    ASSERT_TRUE(single.Open(folder.Path().c_str(), L"one", L"log", 1, FALSE));
    // These lines already end in CR LF. The cleaning strips that and the writer adds its own, so a
    // line stays at 102 bytes and the file still starts over after ten.
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(single.WriteFormatted(L"%s", lines[i].c_str()));
    EXPECT_EQ(folder.Path(L"one_1.log"), NameOf(single));
    EXPECT_EQ(expected(20).substr(0, 1 + 5 * 51), ReadFileText(folder.Path(L"one_1.log")));
}

// The date is compared when a line is written, so the first write after midnight moves the log to
// the new name. 2024 is a leap year, which makes the next day the 29th and not 1 March.
TEST_F(LogFiles, SwitchesOnceToTheNewDay) {
    LogClock::Set(2024, 2, 28, 23, 59, 59, 999);
    CAutoCycleLogFile log;
    ASSERT_TRUE(log.Open(folder.Path().c_str(), L"day", L"log", CAutoCycleLogFile::CycleDaily, FALSE));
    ASSERT_TRUE(log.WriteFormatted(L"before"));
    // A file of the new day's name holds that day's lines (of an earlier
    // run, say): they stay, and the new ones follow them.
    WriteText(folder.Path(L"day_20240229.log"), kMark + L"earlier run\r\n");

    LogClock::Set(2024, 2, 29, 0, 0, 0, 1);
    ASSERT_TRUE(log.WriteFormatted(L"after %d", 1));
    // Still the same date, more than eighteen hours on: this write must stay in the file that the
    // previous one switched to.
    LogClock::Set(2024, 2, 29, 18, 30, 0, 0);
    ASSERT_TRUE(log.WriteFormatted(L"after %d", 2));
    EXPECT_EQ(kMark + L"before\r\n", ReadFileText(folder.Path(L"day_20240228.log")));
    EXPECT_EQ(kMark + L"earlier run\r\nafter 1\r\nafter 2\r\n", ReadFileText(folder.Path(L"day_20240229.log")));
}

// The local clock may step back across midnight (a manual fix, a time
// service, a daylight-saving change): a file named by its date then gets
// that day's later lines after its earlier ones. Names that come back
// (weekdays, days of the month, the size index) are reused and start over.
TEST_F(LogFiles, AClockSteppedBackLosesNoLineOfADatedFile) {
    struct Step {
        WORD day, hour, minute;
        const wchar_t* text;
    } steps[] = {{28, 23, 50, L"A"}, {29, 0, 5, L"B"}, {28, 23, 58, L"C"}, {29, 0, 1, L"D"}};
    LogClock::Set(2024, 2, 28, 23, 50);
    CAutoCycleLogFile log;
    ASSERT_TRUE(log.Open(folder.Path().c_str(), L"step", L"log", CAutoCycleLogFile::CycleDaily, FALSE));
    // Each step lands on another date than the one before, so B, C and D all force a switch. C
    // returns to the file of A and D to the file of B, and both must be opened for appending.
    for (const Step& s : steps) {
        LogClock::Set(2024, 2, s.day, s.hour, s.minute);
        EXPECT_TRUE(log.WriteFormatted(L"%s", s.text));
    }
    EXPECT_EQ(kMark + L"A\r\nC\r\n", ReadFileText(folder.Path(L"step_20240228.log")));
    EXPECT_EQ(kMark + L"B\r\nD\r\n", ReadFileText(folder.Path(L"step_20240229.log")));

    // Last week's Thursday is started over on this Thursday.
    LogClock::Set(2024, 2, 28, 23, 50);
    WriteText(folder.Path(L"week_Thursday.log"), kMark + L"last week\r\n");
    CAutoCycleLogFile week;
    // Opening on Wednesday leaves the Thursday file alone. It is emptied when the write after
    // midnight switches to it, which is where a weekday name differs from a dated one.
    ASSERT_TRUE(week.Open(folder.Path().c_str(), L"week", L"log", CAutoCycleLogFile::CycleWeekday, FALSE));
    ASSERT_TRUE(week.WriteFormatted(L"wednesday"));
    LogClock::Set(2024, 2, 29, 0, 5);
    ASSERT_TRUE(week.WriteFormatted(L"thursday"));
    EXPECT_EQ(kMark + L"thursday\r\n", ReadFileText(folder.Path(L"week_Thursday.log")));

    // A dated log under a size limit still overwrites its oldest index.
    CAutoCycleLogFile sized;
    // The mark and "one" with its line end take 2 + 10 = 12 bytes, so a single line fills a file.
    // "one" goes to index 1, "two" to index 2, and "three" comes back to index 1 and replaces
    // "one". The clock still stands on the 29th.
    sized.SetMaxSize(10);
    sized.SetMaxCount(2);
    ASSERT_TRUE(sized.Open(folder.Path().c_str(), L"sized", L"log", CAutoCycleLogFile::CycleDaily, FALSE));
    for (const wchar_t* text : {L"one", L"two", L"three"}) ASSERT_TRUE(sized.WriteFormatted(L"%s", text));
    EXPECT_EQ(kMark + L"three\r\n", ReadFileText(folder.Path(L"sized_20240229_1.log")));
    EXPECT_EQ(kMark + L"two\r\n", ReadFileText(folder.Path(L"sized_20240229_2.log")));
}

// CR LF together becomes one space, any other control character in the table a space of its own,
// and both ends are trimmed. In "a\n\r\nb" the first LF gives one space and the CR LF pair
// another, hence two. A text with nothing left still produces an empty line.
TEST_F(LogFiles, LinesAreCleanedOfControlCharacters) {
    struct Case {
        const wchar_t* text;
        const wchar_t* line;
    } cases[] = {
        {L"x\ty\r\nz", L"x y z"},
        {L" \t\r\n\v ", L""},
        {L"\a\bkeep\f\vthis\r\n", L"keep  this"},
        {L"a\r\rb\n\nc", L"a  b  c"},
        {L"a\n\r\nb", L"a  b"},
        {L"inner  spaces stay", L"inner  spaces stay"},
    };
    CAutoCycleLogFile log;
    ASSERT_TRUE(log.Open(folder.Path().c_str(), L"clean", L"log", 1, FALSE));
    std::wstring expected = kMark;
    // All rows go through one log and the expected text grows along with it, so a missing or
    // doubled line end in any row shows up in the final comparison.
    for (const Case& c : cases) {
        ASSERT_TRUE(log.WriteFormatted(L"%s", c.text));
        expected += std::wstring(c.line) + L"\r\n";
    }
    // WriteLine writes what it is given.
    ASSERT_TRUE(log.WriteLine(L"raw\tas\r\nis"));
    // Neither cleaned nor given a line end: the tab and the inner CR LF remain, and nothing
    // follows "is".
    expected += L"raw\tas\r\nis";
    EXPECT_EQ(expected, ReadFileText(folder.Path(L"clean.log")));
}

// A log that keeps lines with a marker out of the file.
class FilteringLog : public CAutoCycleLogFile {
public:
    // Returning false drops the line and makes WriteFormatted report failure. Other lines must go
    // on to the base class, or their control characters would reach the file.
    bool SanitizeLine(CStringW& line) override {
        if (wcsstr(line, L"secret")) return false;
        return CAutoCycleLogFile::SanitizeLine(line);
    }
};

TEST_F(LogFiles, ADerivedCleanerDecidesWhatIsWritten) {
    FilteringLog log;
    ASSERT_TRUE(log.Open(folder.Path().c_str(), L"filter", L"log", 1, FALSE));
    EXPECT_TRUE(log.WriteFormatted(L"open\tline"));
    // The marker arrives as an argument and is not in the format, so the refusal shows that the
    // cleaner sees the finished text. The file afterwards has no trace of the dropped line, not
    // even a line end.
    EXPECT_FALSE(log.WriteFormatted(L"a %s one", L"secret"));
    EXPECT_EQ(kMark + L"open line\r\n", ReadFileText(folder.Path(L"filter.log")));
}

TEST_F(LogFiles, ValueWritersChain) {
    CAutoCycleLogFile log;
    ASSERT_TRUE(log.Open(folder.Path().c_str(), L"values", L"log", 1, FALSE));
    // Each value becomes a line of its own. The double is written with six decimals and L'c' as a
    // character, not as its number. The suffixes on the integers select the long and unsigned long
    // overloads.
    log << -42L << 1.5 << 7UL << L'c' << L"text";
    EXPECT_EQ(kMark + L"-42\r\n1.500000\r\n7\r\nc\r\ntext\r\n", ReadFileText(folder.Path(L"values.log")));
}

TEST_F(LogFiles, NullTextsAreRefused) {
    CAutoCycleLogFile log;
    ASSERT_TRUE(log.Open(folder.Path().c_str(), L"null", L"log", 1, FALSE));
    EXPECT_FALSE(log.WriteLine(nullptr));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), log.GetLastError());
    EXPECT_FALSE(log.WriteFormatted(nullptr));
    // The cast gives the null a text type, so that the text overload is chosen. The operator has
    // no result of its own to report a refusal, so GetLastError is the way to see it.
    log << static_cast<const wchar_t*>(nullptr);
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), log.GetLastError());
    // The mark is there although no text was accepted, and the refused calls have left no empty
    // lines behind.
    EXPECT_EQ(kMark, ReadFileText(folder.Path(L"null.log")));
}

TEST_F(LogFiles, OnlyAnEmptyFileGetsTheByteOrderMark) {
    // A file of the log's name that holds other text keeps every byte.
    HANDLE h = CreateFileW(folder.Path(L"ansi.log").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(h, "abcdef", 6, &written, nullptr);
    CloseHandle(h);
    {
        CAutoCycleLogFile log;
        ASSERT_TRUE(log.Open(folder.Path().c_str(), L"ansi", L"log", 1, FALSE));
        // Six bytes were there and Open has already added a two-character line end, 4 bytes,
        // before any line is written. With a mark the size would have been 12.
        EXPECT_EQ(10ull, log.GetSize());
        ASSERT_TRUE(log.WriteLine(L"line"));
    }
    // The bytes do not end a line: the log's lines start on one of their own.
    EXPECT_EQ(std::string("abcdef") + std::string("\r\0\n\0l\0i\0n\0e\0", 12), ReadFileBytes(folder.Path(L"ansi.log")));

    // A failed open must not cost the next new file its mark.
    CAutoCycleLogFile log;
    const std::wstring late = folder.Path(L"late");
    // The folder does not exist yet. The same log object is used again below, so anything the
    // failed attempt left behind in it would show in the new file.
    EXPECT_FALSE(log.Open(late.c_str(), L"new", L"log", 1, FALSE));
    EXPECT_EQ(DWORD(ERROR_PATH_NOT_FOUND), log.GetLastError());
    ASSERT_TRUE(CreateDirectoryW(late.c_str(), nullptr));
    ASSERT_TRUE(log.Open(late.c_str(), L"new", L"log", 1, FALSE));
    ASSERT_TRUE(log.WriteLine(L"x"));
    EXPECT_EQ(kMark + L"x", ReadFileText(late + L"\\new.log"));
    // Opened again, the log goes on after its own mark, on a line of its own.
    ASSERT_TRUE(log.Open(late.c_str(), L"new", L"log", 1, FALSE));
    ASSERT_TRUE(log.WriteLine(L"y"));
    EXPECT_EQ(kMark + L"x\r\ny", ReadFileText(late + L"\\new.log"));
    // An emptied log starts with its mark again.
    ASSERT_TRUE(log.Truncate());
    // The mark is written back by Truncate itself, so the size is 2 at once and not 0 until the
    // next line. With "z" it becomes 4.
    EXPECT_EQ(2ull, log.GetSize());
    ASSERT_TRUE(log.WriteLine(L"z"));
    EXPECT_EQ(kMark + L"z", ReadFileText(late + L"\\new.log"));
    EXPECT_EQ(4ull, log.GetSize());
}

// A writer killed mid-line leaves a cut line, perhaps an odd number of
// bytes: the next writer's first line starts on a line of its own, and
// every character stays on its two-byte boundary.
TEST_F(LogFiles, ALineCutByADeadWriterIsEndedBeforeTheNextLine) {
    // The lengths are given explicitly because the texts contain zero bytes, at which a
    // std::string built from a plain literal would stop.
    const std::string mark("\xFF\xFE", 2), lineEnd("\r\0\n\0", 4), next("n\0e\0x\0t\0\r\0\n\0", 12);
    struct Case {
        const char* what;
        std::string left, after;
    } cases[] = {
        {"a cut line", mark + std::string("c\0u\0t\0", 6), mark + std::string("c\0u\0t\0", 6) + lineEnd + next},
        {"an odd cut", mark + std::string("c\0u\0t", 5), mark + std::string("c\0u\0t\0", 6) + lineEnd + next},
        {"a whole line", mark + std::string("o\0k\0\r\0\n\0", 8), mark + std::string("o\0k\0\r\0\n\0", 8) + next},
        {"the mark alone", mark, mark + next},
        {"half a mark", std::string("\xFF", 1), mark + next},
        {"an odd byte", std::string("A", 1), std::string("A\0", 2) + lineEnd + next},
    };
    // An odd cut first gets the zero byte that completes its last character, then a line end. A
    // lone FF is completed to the mark instead and, like a whole mark, needs no line end. After a
    // complete line nothing is added.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The name must be the one a daily log forms for the fixture's date, so that Open finds
        // these bytes and appends to them. Every row reuses the file, and CREATE_ALWAYS clears
        // what the previous row left.
        const std::wstring path = folder.Path(L"cut_20240228.log");
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        WriteFile(h, c.left.data(), (DWORD)c.left.size(), &written, nullptr);
        CloseHandle(h);
        {
            // The inner scope ends the log before the next row opens the same file with share mode
            // 0, which would fail while the log still held it.
            CAutoCycleLogFile log;
            ASSERT_TRUE(log.Open(folder.Path().c_str(), L"cut", L"log", CAutoCycleLogFile::CycleDaily, FALSE));
            ASSERT_TRUE(log.WriteFormatted(L"next"));
            // The size includes the repair. For the odd cut that is 2 for the mark, 6 for the
            // completed text, 4 for the line end and 12 for the new line, 24 in all.
            EXPECT_EQ((ULONGLONG)c.after.size(), log.GetSize());
        }
        EXPECT_EQ(c.after, ReadFileBytes(path));
    }
}

TEST_F(LogFiles, AFailedCycleIsRetriedAtTheNextWrite) {
    CAutoCycleLogFile log;
    log.SetMaxSize(100);
    log.SetMaxCount(3);
    ASSERT_TRUE(log.Open(folder.Path().c_str(), L"held", L"log", 1, FALSE));
    // Another program holds the next index's file and lets nobody write.
    HANDLE holder = CreateFileW(folder.Path(L"held_2.log").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, holder);
    // A line is 24 bytes, so four give 98 and the fifth 122. All five succeed, and the sixth write
    // is the first that has to switch files.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(log.WriteLine(L"0123456789\r\n"));
    EXPECT_FALSE(log.WriteLine(L"lost\r\n"));
    EXPECT_EQ(DWORD(ERROR_SHARING_VIOLATION), log.GetLastError());
    // The old file is closed before the next one is opened, so a failed switch leaves the log with
    // no file and a size of 0.
    EXPECT_FALSE(log.IsOpen());
    EXPECT_EQ(0ull, log.GetSize());
    // This write tries the switch again and fails for the same reason, as the holder is still
    // there.
    EXPECT_FALSE(log.WriteLine(L"lost\r\n"));
    CloseHandle(holder);

    // With the holder gone, the retry opens the index that failed instead of moving on to 3. The
    // two refused lines were not kept, so the file has this one alone.
    ASSERT_TRUE(log.WriteLine(L"landed\r\n"));
    EXPECT_EQ(folder.Path(L"held_2.log"), NameOf(log));
    EXPECT_EQ(kMark + L"landed\r\n", ReadFileText(folder.Path(L"held_2.log")));
    EXPECT_EQ(2u, log.GetIndex());

    // Close forgets a pending retry: the log stays closed.
    holder = CreateFileW(folder.Path(L"held_3.log").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         0, nullptr);
    // The file starts at 2 + 16 = 18 bytes, and four more lines bring it to 114. The fifth write
    // tries index 3 and fails, and the rest fail in the retry, so eight writes are enough to leave
    // one pending.
    for (int i = 0; i < 8; ++i) log.WriteLine(L"0123456789\r\n");
    EXPECT_FALSE(log.IsOpen());
    log.Close();
    // The file is free again before the last write, so a pending retry would succeed now. That the
    // write still fails is therefore due to Close.
    CloseHandle(holder);
    EXPECT_FALSE(log.WriteLine(L"nowhere\r\n"));
    EXPECT_FALSE(log.IsOpen());
}

// The numbers 1 to 5 stand for Information, Warning, Error, AuditSuccess and AuditFailure, and 7
// gives "Unknown". The message is cleaned like any formatted line, so "two\r\nlines" stays on one
// row.
TEST_F(LogFiles, StructuredLines) {
    CStructuredLogFile log;
    ASSERT_TRUE(log.Open(folder.Path().c_str(), L"events", L"csv", 1, FALSE));
    ASSERT_TRUE(log.WriteEntry(7, L"A", L"B", L"type %d", 7));
    ASSERT_TRUE(log.WriteInformation(L"mod", L"Run", L"two\r\nlines"));
    ASSERT_TRUE(log.WriteWarning(L"mod", L"Run", L"%s", L"warn"));
    ASSERT_TRUE(log.WriteError(L"mod", L"Run", L"err"));
    ASSERT_TRUE(log.WriteAuditSuccess(L"mod", L"Run", L"ok"));
    ASSERT_TRUE(log.WriteAuditFailure(L"mod", L"Run", L"denied"));
    ASSERT_TRUE(log.WriteDebug(L"mod", L"Run", L"said \"so\", too"));
    // The pointer forms put an address where the others have their second text: sixteen upper-case
    // hexadecimal digits padded with zeros, so a null pointer gives sixteen zeros.
    ASSERT_TRUE(log.WriteErrorP(L"mod", reinterpret_cast<void*>(0x12345678ABCull), L"at %d", 3));
    ASSERT_TRUE(log.WriteEntryP(2, L"p", nullptr, L"none"));
    // A lone literal 0 is an argument like any other.
    ASSERT_TRUE(log.WriteEntry(1, nullptr, nullptr, L"%d", 0));
    EXPECT_FALSE(log.WriteEntry(1, L"a", L"b", nullptr));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), log.GetLastError());

    // The clock stands still during the test, so one stamp fits every line. Milliseconds follow a
    // colon and are padded to three digits, 7 becoming "007".
    const std::wstring stamp = L"2024-02-28, 13:05:09:007, ";
    EXPECT_EQ(kMark + L"Unknown, " + stamp + L"A, B, \"type 7\"\r\n" +
                  L"Information, " + stamp + L"mod, Run, \"two lines\"\r\n" +
                  L"Warning, " + stamp + L"mod, Run, \"warn\"\r\n" +
                  L"Error, " + stamp + L"mod, Run, \"err\"\r\n" +
                  L"AuditSuccess, " + stamp + L"mod, Run, \"ok\"\r\n" +
                  L"AuditFailure, " + stamp + L"mod, Run, \"denied\"\r\n" +
                  L"Debug, " + stamp + L"mod, Run, \"said \"so\", too\"\r\n" +
                  L"Error, " + stamp + L"mod, 0x0000012345678ABC, \"at 3\"\r\n" +
                  L"Warning, " + stamp + L"p, 0x0000000000000000, \"none\"\r\n" +
                  L"Information, " + stamp + L", , \"0\"\r\n",
              ReadFileText(folder.Path(L"events.csv")));
}

// A host's own "..." writer hands its arguments on to the argument-list forms.
BOOL HostEntry(CStructuredLogFile& log, bool pointer, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    // Just one of the two calls runs, so the argument list is read once. After that its position
    // is undefined, and va_end is all that may be done with it.
    BOOL written = pointer ? log.WriteEntryPV(5, L"host", nullptr, format, args)
                           : log.WriteEntryV(4, L"host", L"B", format, args);
    va_end(args);
    return written;
}

// A narrow text for "%S" is an ordinary argument of the "..." forms, as
// an array or as a plain char*.
TEST_F(LogFiles, ANarrowTextIsAnArgumentLikeAnyOther) {
    CStructuredLogFile log;
    ASSERT_TRUE(log.Open(folder.Path().c_str(), L"narrow", L"csv", 1, FALSE));
    char array[] = "alice";
    char* plain = array;
    ASSERT_TRUE(log.WriteEntry(1, L"A", L"B", L"user %S", array));
    ASSERT_TRUE(log.WriteEntry(3, L"A", L"B", L"user %S", plain));
    // The number after the narrow text checks that "%S" consumes exactly one argument and leaves
    // the following ones in place.
    ASSERT_TRUE(log.WriteEntryP(2, L"A", nullptr, L"user %S of %d", plain, 2));
    ASSERT_TRUE(HostEntry(log, false, L"user %S", array));
    ASSERT_TRUE(HostEntry(log, true, L"user %S of %d", plain, 3));
    const std::wstring stamp = L"2024-02-28, 13:05:09:007, ";
    EXPECT_EQ(kMark + L"Information, " + stamp + L"A, B, \"user alice\"\r\n" +
                  L"Error, " + stamp + L"A, B, \"user alice\"\r\n" +
                  L"Warning, " + stamp + L"A, 0x0000000000000000, \"user alice of 2\"\r\n" +
                  L"AuditSuccess, " + stamp + L"host, B, \"user alice\"\r\n" +
                  L"AuditFailure, " + stamp + L"host, 0x0000000000000000, \"user alice of 3\"\r\n",
              ReadFileText(folder.Path(L"narrow.csv")));
}

// A NUL that a format puts into the text ends the text there, in every
// writer; the line still ends as it should and the next one starts anew.
TEST_F(LogFiles, ANulInAFormattedTextNeverCutsTheLine) {
    CStructuredLogFile log;
    ASSERT_TRUE(log.Open(folder.Path().c_str(), L"nulcut", L"csv", 1, FALSE));
    ASSERT_TRUE(log.WriteEntry(1, L"A", L"B", L"kept%cgone", L'\0'));
    // The NUL is the first character, so the message is empty, but its quotes and the line end are
    // still written.
    ASSERT_TRUE(log.WriteWarning(L"A", L"B", L"%c", L'\0'));
    ASSERT_TRUE(log.WriteErrorP(L"A", nullptr, L"%s%c%s", L"kept", L'\0', L"gone"));
    ASSERT_TRUE(log.WriteDebug(L"A", L"B", L"next"));
    const std::wstring stamp = L"2024-02-28, 13:05:09:007, ";
    EXPECT_EQ(kMark + L"Information, " + stamp + L"A, B, \"kept\"\r\n" +
                  L"Warning, " + stamp + L"A, B, \"\"\r\n" +
                  L"Error, " + stamp + L"A, 0x0000000000000000, \"kept\"\r\n" +
                  L"Debug, " + stamp + L"A, B, \"next\"\r\n",
              ReadFileText(folder.Path(L"nulcut.csv")));

    CAutoCycleLogFile plain;
    ASSERT_TRUE(plain.Open(folder.Path().c_str(), L"nulcut", L"log", 1, FALSE));
    // The CR LF of the format lies behind the NUL and is cut off with "gone". The one in the file
    // comes from the writer.
    ASSERT_TRUE(plain.WriteFormatted(L"kept%cgone\r\n", L'\0'));
    // The cut leaves "kept " with a space at the end, which the cleaning then trims.
    ASSERT_TRUE(plain.WriteFormatted(L"%s %c", L"kept", L'\0'));
    // A NUL character leaves an empty text, which still gets its line end: this is the blank line
    // before "next".
    plain << L'\0' << L"next";
    EXPECT_EQ(kMark + L"kept\r\nkept\r\n\r\nnext\r\n", ReadFileText(folder.Path(L"nulcut.log")));
}

TEST_F(LogFiles, ThreadsShareOneLogAndLoseNoLine) {
    const int kThreads = 8, kLines = 2000;
    CAutoCycleLogFile log;
    // A line is 102 bytes, so a file takes 643 of them before the limit is reached, and 16,000
    // lines need 25 files. That stays well below 99, so no index is used twice and nothing is
    // overwritten. Raising the number of lines or lowering the limit must keep this true.
    log.SetMaxSize(64 * 1024);
    log.SetMaxCount(99);
    ASSERT_TRUE(log.Open(folder.Path().c_str(), L"stress", L"log", 1, FALSE));
    const std::wstring payload(30, L'p');
    {
        // The thread objects are destroyed at the end of this scope, before the files are read;
        // the checks below rely on the writers being done by then. The log and the payload are
        // captured by reference and outlive them.
        std::vector<std::unique_ptr<testing_threads::Thread>> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back(new testing_threads::Thread([&log, &payload, t] {
                // Results are not checked here. A line that failed to be written is missing from
                // the set at the end.
                for (int i = 0; i < kLines; ++i) log.WriteFormatted(L"thread %d line %04d %s", t, i, payload.c_str());
            }));
    }
    std::set<std::pair<int, int>> seen;
    int files = 0;
    for (int index = 1; index <= 99; ++index) {
        wchar_t name[32];
        swprintf(name, 32, L"stress_%02d.log", index);
        // Indexes are used from 1 upwards without gaps, so the first missing file ends the search.
        if (!FileExists(folder.Path(name))) break;
        ++files;
        std::wstring text = ReadFileText(folder.Path(name));
        ASSERT_EQ(kMark, text.substr(0, 1)) << Narrow(name);
        size_t at = 1;
        while (at < text.size()) {
            size_t end = text.find(L"\r\n", at);
            ASSERT_NE(std::wstring::npos, end) << "a cut line in " << Narrow(name);
            std::wstring line = text.substr(at, end - at);
            int t = -1, i = -1;
            ASSERT_EQ(2, swscanf(line.c_str(), L"thread %d line %d", &t, &i)) << Narrow(line);
            wchar_t expected[96];
            // The line is rebuilt from the two numbers just read and compared as a whole, so a
            // piece of another thread's line inside it is noticed even where the numbers still
            // parse.
            swprintf(expected, 96, L"thread %d line %04d %ls", t, i, payload.c_str());
            ASSERT_EQ(std::wstring(expected), line);
            // The second member of the result is false if the pair was there already, which means
            // a line was written twice, for instance on both sides of a switch.
            EXPECT_TRUE(seen.insert({t, i}).second) << "twice: " << Narrow(line);
            at = end + 2;
        }
    }
    EXPECT_GT(files, 10);
    // With duplicates ruled out above, the full count means that no line of any thread is missing.
    EXPECT_EQ(size_t(kThreads * kLines), seen.size());
}

} // namespace
