// The log writers' files when a file call of theirs fails, writes short or
// never comes because the writer died: a census over a seeded mix of lines
// of every length, the Nth file call hit for every N. Afterwards another
// writer appends a line, and the file must read as whole UTF-16 lines:
// every line the writer was told it wrote, none it was told failed, the
// next writer's on a line of its own. The faults are injected in this
// process (the library's code is linked in); deaths are children of this
// program. BREVIK_WIDE=1 runs a longer mix.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <vector>
#include "dvAutoCycleLogFile.h"
#include "dvDebugLog.h"
#include "log_clock.h"
#include "process_runner.h"
#include "scratch_folder.h"
#include "write_killer.h"

using namespace dvLib;
using testing_support::ReadFileBytes;
using testing_support::RunProgram;
using testing_support::ScratchFolder;
using testing_support::WriteKiller;

namespace {

const UINT kKilled = 77;
enum Kind { AutoCycle, Debug };
const char* const kKindNames[] = {"auto-cycle", "debug"};

bool Wide() { return getenv("BREVIK_WIDE") && *getenv("BREVIK_WIDE") == '1'; }

// The mix: lines of 1 to 3,000 characters, one in eight of 20,000 or more.
std::vector<std::wstring> Mix(unsigned seed, int count) {
    std::vector<std::wstring> lines;
    unsigned x = seed * 2654435761u + 7;
    auto next = [&] { return (x = x * 1103515245u + 12345u) >> 8; };
    for (int i = 0; i < count; ++i) {
        const unsigned length = next() % 8 == 0 ? 20000 + next() % 20000 : 1 + next() % 3000;
        std::wstring line = L"line " + std::to_wstring(i) + L" ";
        for (unsigned j = 0; j < length; ++j) line += (wchar_t)(L'a' + next() % 26);
        lines.push_back(line);
    }
    return lines;
}

int MixSize() { return Wide() ? 120 : 10; }

// One writer of the kind on the folder, as a host uses it.
class CWriter {
public:
    CWriter(Kind kind, const std::wstring& folder) : m_kind(kind), m_debug(L"census") {
        if (kind == AutoCycle) {
            m_opened = m_log.Open(folder.c_str(), L"census", L"log", CAutoCycleLogFile::CycleDaily, FALSE) != FALSE;
        } else {
            m_debug.SetLevel(1);
            m_debug.SetOutputToFile(TRUE);
            m_debug.SetAppendNewLine(TRUE);
            m_opened = m_debug.SetDirectory(folder.c_str()) != FALSE;
        }
    }
    bool Opened() const { return m_opened; }
    // Whether the writer answered success (the debug log answers nothing).
    bool Write(const std::wstring& line) {
        if (m_kind == AutoCycle) return m_log.WriteFormatted(L"%s", line.c_str()) != FALSE;
        m_debug.Information(L"%s", line.c_str());
        return true;
    }

private:
    Kind m_kind;
    CAutoCycleLogFile m_log;
    CDebugLog m_debug;
    bool m_opened = false;
};

std::wstring FileOf(Kind kind, const std::wstring& folder) {
    return folder + (kind == AutoCycle ? L"\\census_20240228.log" : L"\\census.log");
}

// The lines of a log file; false when it is not whole UTF-16 lines after
// the mark.
bool ReadLines(const std::string& bytes, std::vector<std::wstring>& lines, std::string& why) {
    lines.clear();
    if (bytes.size() < 2 || bytes.compare(0, 2, "\xFF\xFE") != 0) return why = "no mark", false;
    if (bytes.size() % 2) return why = "odd length", false;
    std::wstring text((bytes.size() - 2) / 2, L'\0');
    memcpy(&text[0], bytes.data() + 2, bytes.size() - 2);
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find(L"\r\n", at);
        if (end == std::wstring::npos) return why = "a last line without its end", false;
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return true;
}

// The file against what the writer answered: every line it was told it
// wrote is there whole and in order; a line it was told failed is absent
// (the auto-cycling log cuts its fragment off) or, for the debug log,
// which answers nothing, absent or cut; a dead writer's last line may be
// cut. The next writer's line comes last, on its own.
void ExpectLines(const std::string& bytes, const std::vector<std::wstring>& mix, const std::vector<int>& answers,
                 bool cutAllowed) {
    std::vector<std::wstring> lines;
    std::string why;
    ASSERT_TRUE(ReadLines(bytes, lines, why)) << why;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(L"after", lines.back()) << "the next writer's line joined another";
    lines.pop_back();
    size_t at = 0;
    int cuts = 0;
    for (size_t i = 0; i < mix.size(); ++i) {
        const int answer = i < answers.size() ? answers[i] : -1;  // -1: never written
        if (at < lines.size() && lines[at] == mix[i]) {
            EXPECT_NE(0, answer) << "line " << i << " was reported failed but is in the file";
            ++at;
            continue;
        }
        EXPECT_NE(1, answer) << "line " << i << " was reported written but is not in the file whole";
        // A cut line: a prefix of the line, whose last character may be
        // the cut one made whole with a zero byte.
        if (at < lines.size() && cutAllowed && !lines[at].empty() && lines[at].size() <= mix[i].size() &&
            mix[i].compare(0, lines[at].size() - 1, lines[at], 0, lines[at].size() - 1) == 0) {
            ++cuts;
            ++at;
        }
    }
    EXPECT_EQ(lines.size(), at) << "lines in the file that no writer wrote";
    EXPECT_GE(1, cuts);
}

struct Counts {
    int points = 0;
    int reportedFailures = 0;
};

// The faulted writer in this process, then the next one.
void FaultAt(Kind kind, WriteKiller::Fault fault, const std::vector<std::wstring>& mix, LONG nth, bool& hit,
             Counts& counts) {
    ScratchFolder folder(L"dvLogCensus");
    std::vector<int> answers;
    {
        CWriter writer(kind, folder.Path());
        ASSERT_TRUE(writer.Opened());
        ASSERT_TRUE(WriteKiller::Arm(fault, nth));
        for (const std::wstring& line : mix) {
            const bool ok = writer.Write(line);
            answers.push_back(kind == Debug ? -1 : ok ? 1 : 0);
            if (!ok) ++counts.reportedFailures;
        }
        hit = WriteKiller::Faults() != 0;
        WriteKiller::Disarm();
    }
    {
        CWriter next(kind, folder.Path());
        ASSERT_TRUE(next.Opened());
        ASSERT_TRUE(next.Write(L"after"));
    }
    ++counts.points;
    ExpectLines(ReadFileBytes(FileOf(kind, folder.Path())), mix, answers, kind == Debug);
}

// "--dv-child log <kind> <n> <folder>": writes the mix, dying before the
// nth file call; exits 0 when the mix was written first.
int RunChildIfAsked() {
    const wchar_t* marker = wcsstr(GetCommandLineW(), L"--dv-child log ");
    if (!marker) return 0;
    int kind = 0, nth = 0;
    wchar_t folder[MAX_PATH] = L"";
    if (swscanf(marker, L"--dv-child log %d %d %259l[^\n]", &kind, &nth, folder) != 3) ExitProcess(2);
    testing_support::LogClock clock(2024, 2, 28);
    CWriter writer((Kind)kind, folder);
    if (!writer.Opened() || !WriteKiller::Arm(WriteKiller::KillBefore, nth, kKilled)) ExitProcess(3);
    for (const std::wstring& line : Mix(11, MixSize())) writer.Write(line);
    ExitProcess(0);
}
const int s_child = RunChildIfAsked();

class LogCensus : public testing::TestWithParam<Kind> {
protected:
    testing_support::LogClock clock{2024, 2, 28};
};

TEST_P(LogCensus, AFailedOrShortWriteAtAnyCallLeavesWholeLines) {
    const Kind kind = GetParam();
    const std::vector<std::wstring> mix = Mix(11, MixSize());
    for (WriteKiller::Fault fault : {WriteKiller::Fail, WriteKiller::WriteShort}) {
        Counts counts;
        bool hit = true;
        for (LONG nth = 1; hit; ++nth) {
            SCOPED_TRACE(std::string(fault == WriteKiller::Fail ? "fail " : "short ") + std::to_string(nth));
            FaultAt(kind, fault, mix, nth, hit, counts);
            if (HasFatalFailure() || HasFailure()) return;
        }
        printf("%s log, %s: %d file calls hit, %d lines reported failed\n", kKindNames[kind],
               fault == WriteKiller::Fail ? "failed" : "written short", counts.points - 1, counts.reportedFailures);
        if (kind == AutoCycle) EXPECT_LT(0, counts.reportedFailures);
    }
}

TEST_P(LogCensus, AWriterKilledBeforeAnyCallLeavesWholeLines) {
    const Kind kind = GetParam();
    const std::vector<std::wstring> mix = Mix(11, MixSize());
    // Small: the first calls only; wide: every one.
    const int limit = Wide() ? 100000 : 3;
    int deaths = 0;
    bool finished = false;
    for (int nth = 1; nth <= limit && !finished; ++nth) {
        SCOPED_TRACE("killed before call " + std::to_string(nth));
        ScratchFolder folder(L"dvLogKill");
        std::string output;
        const int code = RunProgram(testing_support::ProgramPath(L"brevik_internal_log_files.exe"),
                                    L"--dv-child log " + std::to_wstring((int)kind) + L" " + std::to_wstring(nth) +
                                        L" " + folder.Path(),
                                    output);
        if (code == 0) {
            finished = true;
        } else {
            ASSERT_EQ((int)kKilled, code) << output;
        }
        deaths += code != 0;
        {
            CWriter next(kind, folder.Path());
            ASSERT_TRUE(next.Opened());
            ASSERT_TRUE(next.Write(L"after"));
        }
        // Lines before the death were written; the one it interrupted is absent.
        std::vector<int> answers(nth - 2 > 0 ? nth - 2 : 0, 1);
        if (finished) answers.assign(mix.size(), 1);
        ExpectLines(ReadFileBytes(FileOf(kind, folder.Path())), mix, answers, false);
        if (HasFailure()) return;
    }
    printf("%s log: %d writers killed%s\n", kKindNames[kind], deaths, finished ? ", the last finished" : "");
    EXPECT_LT(0, deaths);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LogCensus, testing::Values(AutoCycle, Debug),
                         [](const testing::TestParamInfo<Kind>& info) {
                             return std::string(info.param == AutoCycle ? "AutoCycle" : "Debug");
                         });

}  // namespace
