// The debug log through the export table: levels, prefixes, the debugger
// and file outputs, redirects, and a host's log that configures itself in
// its own Initialize.
#include <gtest/gtest.h>
#include <regex>
#include <stdarg.h>
#include <string>
#include <vector>
#include "debug_capture.h"
#include "dvDebugLog.h"
#include "scratch_folder.h"
#include "threads.h"

using dvLib::CDebugLog;
using dvLib::CDebugLogRedirect;
using testing_support::DebugCapture;
using testing_support::ReadFileText;
using testing_support::ScratchFolder;

namespace {

const std::wstring kMark(1, L'\xFEFF');

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

std::wstring Hex4(DWORD value) {
    wchar_t text[16];
    swprintf(text, 16, L"0x%04X", value);
    return text;
}

std::wstring NameOf(CDebugLog& log) {
    CStringW name;
    EXPECT_TRUE(log.GetName(name));
    return name.GetString();
}

// A log that only writes its entries to the debugger, as they are.
void ToDebuggerOnly(CDebugLog& log, DWORD level) {
    log.SetLevel(level);
    log.SetOutputToDebugger(TRUE);
}

TEST(DebugLog, LevelDecidesWhatIsWritten) {
    struct Case {
        DWORD level;
        const char* written; // one letter per type 1, 2, 3 and 4 that gets through
    } cases[] = {
        {0, ""}, {1, "IWEX"}, {2, "WEX"}, {3, "EX"}, {4, "X"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        CDebugLog log(L"levels");
        ToDebuggerOnly(log, c.level);
        DebugCapture debugger;
        log.Information(L"I");
        log.Warning(L"W");
        log.Error(L"E");
        log.OutputFormatted(4, L"X");
        std::string written;
        for (const std::string& text : debugger.Get()) written += text;
        EXPECT_EQ(c.written, written);
        for (DWORD type = 1; type <= 4; ++type)
            EXPECT_EQ(c.level != 0 && type >= c.level, log.IsEnabled(type) != FALSE) << type;
    }
}

TEST(DebugLog, PrefixesComeInOrder) {
    CDebugLog log(L"prefixed");
    ToDebuggerOnly(log, 1);
    log.SetShowTimeStamp(TRUE);
    log.SetShowName(TRUE);
    log.SetShowProcessId(TRUE);
    log.SetShowThreadId(TRUE);
    log.SetShowType(TRUE);
    log.SetAppendNewLine(TRUE);
    DebugCapture debugger;
    log.Warning(L"message %d\r\n\r\n", 5);
    log.OutputFormatted(9, L"untyped");
    log.SetShowTimeStamp(FALSE);
    log.SetShowProcessId(FALSE);
    log.SetShowThreadId(FALSE);
    log.SetAppendNewLine(FALSE);
    ASSERT_TRUE(log.SetName(L""));
    log.Error(L"bare");
    ASSERT_EQ(3u, debugger.Get().size());
    const std::string ids = Narrow(Hex4(GetCurrentProcessId()) + L" : " + Hex4(GetCurrentThreadId()) + L" : ");
    const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{2}-[0-9]{2}-[0-9]{2}-[0-9]{3} : ";
    EXPECT_TRUE(std::regex_match(debugger.Get()[0], std::regex(stamp + "prefixed : " + ids + "Warning : message 5\r\n")))
        << debugger.Get()[0];
    EXPECT_TRUE(std::regex_match(debugger.Get()[1], std::regex(stamp + "prefixed : " + ids + "untyped\r\n")))
        << debugger.Get()[1];
    // An empty name leaves its part out.
    EXPECT_EQ("Error : bare", debugger.Get()[2]);

    // The stamp is the local time of the entry.
    SYSTEMTIME now;
    GetLocalTime(&now);
    char date[16];
    sprintf(date, "%04d-%02d-%02d-", now.wYear, now.wMonth, now.wDay);
    if (now.wHour != 0 || now.wMinute != 0) {
        EXPECT_EQ(0u, debugger.Get()[0].find(date));
    }
}

TEST(DebugLog, NamesDefaultToTheExecutable) {
    CDebugLog log;
    EXPECT_EQ(L"brevik_debug_log", NameOf(log));
    CStringW directory;
    ASSERT_TRUE(log.GetDirectory(directory));
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring exe(path);
    EXPECT_EQ(exe.substr(0, exe.find_last_of(L'\\') + 1), directory.GetString());

    // A name given at construction stays; only the folder is filled in.
    CDebugLog named(L"given");
    EXPECT_EQ(L"given", NameOf(named));
    EXPECT_FALSE(named.SetName(nullptr));
    EXPECT_FALSE(named.SetDirectory(nullptr));
    EXPECT_EQ(L"given", NameOf(named));
}

// A log that writes its entries to the file in folder, as they are.
void ToFileOnly(CDebugLog& log, const ScratchFolder& folder) {
    log.SetLevel(1);
    log.SetOutputToFile(TRUE);
    ASSERT_TRUE(log.SetDirectory(folder.Path().c_str()));
}

TEST(DebugLog, FileNamesAndTheFirstEntry) {
    ScratchFolder folder(L"dvDebugLog");
    {
        CDebugLog log(L"dbg");
        ToFileOnly(log, folder);
        ASSERT_TRUE(log.SetDirectory(folder.Path().c_str()));
        // A last error left by the caller must not hide that the file is new.
        SetLastError(ERROR_ALREADY_EXISTS);
        log.Information(L"first");
        log.Warning(L" second");
        EXPECT_EQ(kMark + L"first second", ReadFileText(folder.Path(L"dbg.log")));
    }
    // Another log of the name goes on after the mark, on a line of its own.
    {
        CDebugLog again(L"dbg");
        ToFileOnly(again, folder);
        again.Error(L" third");
    }
    EXPECT_EQ(kMark + L"first second\r\n third", ReadFileText(folder.Path(L"dbg.log")));

    // The process id in the name reopens the file under its new name.
    CDebugLog log(L"dbg");
    ToFileOnly(log, folder);
    log.Information(L" fourth");
    EXPECT_FALSE(log.GetAppendProcessId());
    EXPECT_TRUE(log.SetAppendProcessId(TRUE));
    EXPECT_FALSE(log.SetAppendProcessId(TRUE));
    EXPECT_TRUE(log.GetAppendProcessId());
    log.Information(L"with pid");
    EXPECT_EQ(kMark + L"first second\r\n third\r\n fourth", ReadFileText(folder.Path(L"dbg.log")));
    EXPECT_EQ(kMark + L"with pid", ReadFileText(folder.Path(L"dbg-" + Hex4(GetCurrentProcessId()) + L".log")));
    // So does another name.
    ASSERT_TRUE(log.SetName(L"renamed"));
    log.Information(L"renamed");
    EXPECT_EQ(kMark + L"renamed", ReadFileText(folder.Path(L"renamed-" + Hex4(GetCurrentProcessId()) + L".log")));
}

// Two logs of one name and folder: two copies of one program, whose logs
// are named after it. The second finds the file held and writes to the
// name with its process id; no entry is lost, and each file holds only
// whole entries of one writer.
TEST(DebugLog, ASecondLogOfTheSameFileLosesNoEntry) {
    ScratchFolder folder(L"dvDebugLog");
    CDebugLog first(L"twice"), second(L"twice");
    for (CDebugLog* log : {&first, &second}) {
        ToFileOnly(*log, folder);
        log->SetAppendNewLine(TRUE);
    }
    first.Information(L"first 1");
    second.Information(L"second 1");
    first.Information(L"first 2");
    second.Information(L"second 2");
    EXPECT_EQ(kMark + L"first 1\r\nfirst 2\r\n", ReadFileText(folder.Path(L"twice.log")));
    EXPECT_EQ(kMark + L"second 1\r\nsecond 2\r\n",
              ReadFileText(folder.Path(L"twice-" + Hex4(GetCurrentProcessId()) + L".log")));
}

// A log file whose writer died mid-entry, perhaps mid-character: the next
// writer's first entry starts on a line of its own, on a character boundary.
TEST(DebugLog, AnEntryCutByADeadWriterIsEndedBeforeTheNext) {
    ScratchFolder folder(L"dvDebugLog");
    const std::string mark("\xFF\xFE", 2);
    struct Case {
        const char* what;
        std::string left, kept;
    } cases[] = {
        {"a cut entry", mark + std::string("c\0u\0t\0", 6), mark + std::string("c\0u\0t\0\r\0\n\0", 10)},
        {"an odd cut", mark + std::string("c\0u\0t", 5), mark + std::string("c\0u\0t\0\r\0\n\0", 10)},
        {"a whole line", mark + std::string("o\0k\0\r\0\n\0", 8), mark + std::string("o\0k\0\r\0\n\0", 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring path = folder.Path(L"cut.log");
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        WriteFile(h, c.left.data(), (DWORD)c.left.size(), &written, nullptr);
        CloseHandle(h);
        {
            CDebugLog log(L"cut");
            ToFileOnly(log, folder);
            log.SetAppendNewLine(TRUE);
            log.Information(L"next");
        }
        EXPECT_EQ(c.kept + std::string("n\0e\0x\0t\0\r\0\n\0", 12), testing_support::ReadFileBytes(path));
    }
}

TEST(DebugLog, DebuggerAndFileGetTheSameText) {
    ScratchFolder folder(L"dvDebugLog");
    CDebugLog log(L"both");
    ToDebuggerOnly(log, 2);
    log.SetOutputToFile(TRUE);
    log.SetShowType(TRUE);
    log.SetAppendNewLine(TRUE);
    ASSERT_TRUE(log.SetDirectory(folder.Path().c_str()));
    DebugCapture debugger;
    log.Error(L"code %u in %s", 42u, L"Run");
    log.Information(L"dropped");
    ASSERT_EQ(1u, debugger.Get().size());
    EXPECT_EQ("Error : code 42 in Run\r\n", debugger.Get()[0]);
    EXPECT_EQ(kMark + L"Error : code 42 in Run\r\n", ReadFileText(folder.Path(L"both.log")));
    // Null texts and formats are dropped, not crashed on.
    log.OutputFormatted(3, nullptr);
    log.Error(nullptr);
    log.Output(nullptr);
    EXPECT_EQ(1u, debugger.Get().size());
}

TEST(DebugLog, RedirectedEntriesFollowTheTarget) {
    ScratchFolder folder(L"dvDebugLog");
    CDebugLog host(L"host"), component(L"component");
    host.SetLevel(2);
    host.SetOutputToFile(TRUE);
    host.SetShowName(TRUE);
    ASSERT_TRUE(host.SetDirectory(folder.Path().c_str()));
    ToDebuggerOnly(component, 1);
    DebugCapture debugger;
    {
        CDebugLogRedirect redirect(&component, &host);
        EXPECT_EQ(&host, component.GetRedirect());
        EXPECT_FALSE(component.IsEnabled(1));
        component.Information(L"filtered by the host");
        component.Warning(L"into the host's file");
    }
    EXPECT_EQ(nullptr, component.GetRedirect());
    component.Information(L"own");
    EXPECT_EQ(kMark + L"host : into the host's file", ReadFileText(folder.Path(L"host.log")));
    ASSERT_EQ(1u, debugger.Get().size());
    EXPECT_EQ("own", debugger.Get()[0]);
}

TEST(DebugLog, ARedirectCycleEndsBeforeItComesBack) {
    CDebugLog a(L"a"), b(L"b"), self(L"self");
    ToDebuggerOnly(a, 1);
    ToDebuggerOnly(b, 3);
    b.SetShowName(TRUE);
    a.SetShowName(TRUE);
    a.SetRedirect(&b);
    b.SetRedirect(&a);
    // a -> b -> a ends at b, and b -> a -> b at a.
    EXPECT_FALSE(a.IsEnabled(2));
    EXPECT_TRUE(b.IsEnabled(2));
    ToDebuggerOnly(self, 2);
    self.SetRedirect(&self);
    EXPECT_TRUE(self.IsEnabled(2));
    EXPECT_FALSE(self.IsEnabled(1));

    DebugCapture debugger;
    a.Error(L"from a");
    b.Warning(L"from b");
    self.Warning(L"from self");
    ASSERT_EQ(3u, debugger.Get().size());
    EXPECT_EQ("b : from a", debugger.Get()[0]);
    EXPECT_EQ("a : from b", debugger.Get()[1]);
    EXPECT_EQ("from self", debugger.Get()[2]);
}

// A host's log that configures itself on first use through the setters,
// which come back into Initialize while it holds the lock.
class SelfConfiguringLog : public CDebugLog {
public:
    explicit SelfConfiguringLog(const wchar_t* directory) : m_directory(directory) {}

    BOOL Initialize() override {
        if (m_bInitialized) return TRUE;
        if (!Lock()) return FALSE;
        if (m_initializing || m_bInitialized) {
            Unlock();
            return TRUE;
        }
        m_initializing = true;
        ++m_runs;
        SetLevel(2);
        SetOutputToDebugger(TRUE);
        SetShowType(TRUE);
        SetShowName(TRUE);
        BOOL result = SetDirectory(m_directory) && InitDefaultNames();
        m_initializing = false;
        m_bInitialized = TRUE;
        Unlock();
        return result;
    }

    void Output(const wchar_t* text) override {
        m_seen += text;
        CDebugLog::Output(text);
    }

    // Starts over, as a host that reloads its options would.
    BOOL Reinitialize() {
        Lock();
        m_bInitialized = FALSE;
        BOOL result = Initialize() && CDebugLog::Initialize();
        Unlock();
        return result;
    }

    int m_runs = 0;
    std::wstring m_seen;

private:
    const wchar_t* m_directory;
    bool m_initializing = false;
};

TEST(DebugLog, ADerivedLogConfiguresItselfOnce) {
    ScratchFolder folder(L"dvDebugLog");
    SelfConfiguringLog log(folder.Path().c_str());
    EXPECT_EQ(2ul, log.GetLevel());
    EXPECT_EQ(1, log.m_runs);
    EXPECT_EQ(L"brevik_debug_log", NameOf(log));
    CStringW directory;
    ASSERT_TRUE(log.GetDirectory(directory));
    EXPECT_EQ(folder.Path(), directory.GetString());

    DebugCapture debugger;
    log.Information(L"below the level");
    log.Warning(L"kept");
    EXPECT_EQ(L"brevik_debug_log : Warning : kept", log.m_seen);
    ASSERT_EQ(1u, debugger.Get().size());
    EXPECT_EQ("brevik_debug_log : Warning : kept", debugger.Get()[0]);

    EXPECT_TRUE(log.Reinitialize());
    EXPECT_EQ(2, log.m_runs);
}

// Entries read the name while another thread replaces it: every entry
// carries one whole name.
class NameWatchingLog : public CDebugLog {
public:
    NameWatchingLog() : CDebugLog(L"first") {}
    void Output(const wchar_t* text) override {
        std::wstring entry(text);
        if (entry != L"first : x" && entry != L"a much longer second name : x") ++m_torn;
        ++m_entries;
    }
    LONG m_torn = 0, m_entries = 0;
};

TEST(DebugLog, RenamingWhileWritingKeepsEntriesWhole) {
    NameWatchingLog log;
    log.SetLevel(1);
    log.SetShowName(TRUE);
    testing_threads::Signal done;
    testing_threads::Thread writer([&] {
        for (int i = 0; i < 20000; ++i) log.Information(L"x");
        done.Set();
    });
    while (!done.IsSet()) {
        log.SetName(L"a much longer second name");
        log.SetName(L"first");
    }
    writer.Join(INFINITE);
    EXPECT_EQ(20000, log.m_entries);
    EXPECT_EQ(0, log.m_torn);
}

// A log that keeps every entry it is given, wide and whole.
class KeepingLog : public CDebugLog {
public:
    explicit KeepingLog(const wchar_t* name) : CDebugLog(name) {}
    void Output(const wchar_t* text) override { m_entries.push_back(text); }
    std::vector<std::wstring> m_entries;
};

// What the C runtime's wide formatter makes of a format, as the library's
// entries must read.
std::wstring RuntimeFormat(const wchar_t* format, ...) {
    va_list args, count;
    va_start(args, format);
    va_copy(count, args);
    const int n = _vscwprintf(format, count);
    va_end(count);
    std::wstring text(n < 0 ? 0 : n, L'\0');
    if (n > 0) _vsnwprintf(&text[0], n + 1, format, args);
    va_end(args);
    return text;
}

// Drops trailing line ends and ends with one "\r\n".
std::wstring Mended(std::wstring text) {
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.pop_back();
    return text + L"\r\n";
}

TEST(DebugLog, EntriesReadAsTheRuntimeFormatsThem) {
    const std::wstring longText(3000, L'm');
    const std::wstring longName(600, L'n');
    struct Format {
        const wchar_t* format;
        const wchar_t *a, *b, *c;
    } formats[] = {
        {L"%s", L"the text", nullptr},
        {L"%s", nullptr, nullptr},
        {L"%s", L"", nullptr},
        {L"%s", L"ends in a line end\r\n\r\n", nullptr},
        {L"", nullptr, nullptr},
        {L"no conversion at all", nullptr, nullptr},
        {L"100%% sure: %s", L"yes", nullptr},
        {L"%s and %s%%", L"one", L"two"},
        {L"%s%s", L"", nullptr},
        {L"%ls|%5s|%-4s|", L"wide", L"ab", L"c"},
        {L"%.2s", L"abc", nullptr},
        {L"a lone % at the end %", nullptr, nullptr},
        {L"%s", longText.c_str(), nullptr},
        {L"[%5s]", longText.c_str(), nullptr},
    };
    struct Setting {
        const char* what;
        const wchar_t* name;
        BOOL showNameAndType, appendNewLine;
    } settings[] = {
        {"bare", L"keep", FALSE, FALSE},
        {"name and type", L"keep", TRUE, FALSE},
        {"line end", L"keep", FALSE, TRUE},
        {"name, type and line end", L"keep", TRUE, TRUE},
        {"a name longer than most entries", longName.c_str(), TRUE, FALSE},
    };
    for (const Setting& setting : settings) {
        KeepingLog log(setting.name);
        log.SetLevel(1);
        log.SetShowName(setting.showNameAndType);
        log.SetShowType(setting.showNameAndType);
        log.SetAppendNewLine(setting.appendNewLine);
        const std::wstring prefix =
            setting.showNameAndType ? std::wstring(setting.name) + L" : Warning : " : std::wstring();
        for (const Format& f : formats) {
            SCOPED_TRACE(std::string(setting.what) + ", format " + Narrow(f.format));
            log.m_entries.clear();
            log.Warning(f.format, f.a, f.b, f.c);
            const std::wstring text = prefix + RuntimeFormat(f.format, f.a, f.b, f.c);
            ASSERT_EQ(1u, log.m_entries.size());
            EXPECT_EQ(setting.appendNewLine ? Mended(text) : text, log.m_entries[0]);
        }
        // Texts of every length around the room an entry is built in.
        for (size_t length = 480; length < 530; ++length) {
            log.m_entries.clear();
            const std::wstring text(length, L't');
            log.Error(L"<%s>", text.c_str());
            const std::wstring expected =
                (setting.showNameAndType ? std::wstring(setting.name) + L" : Error : " : std::wstring()) + L"<" +
                text + L">";
            ASSERT_EQ(1u, log.m_entries.size());
            ASSERT_EQ(setting.appendNewLine ? Mended(expected) : expected, log.m_entries[0]) << length;
        }
    }

    // Other conversions, and a formatted NUL, which ends the text: the line
    // end still follows it.
    KeepingLog log(L"keep");
    log.SetLevel(1);
    log.SetAppendNewLine(TRUE);
    log.Information(L"%d-%s-%04X", 42, L"x", 0xBEEFu);
    log.Information(L"a%cb", 0);
    ASSERT_EQ(2u, log.m_entries.size());
    EXPECT_EQ(L"42-x-BEEF\r\n", log.m_entries[0]);
    EXPECT_EQ(L"a\r\n", log.m_entries[1]);
}

} // namespace
