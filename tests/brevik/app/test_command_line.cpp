// The command line: tokens, their classification as switches and values, and
// the lookups by switch name.
#include <gtest/gtest.h>
#include "dvCommandLine.h"
#include "process_runner.h"
#include <string>
#include <vector>

using dvLib::CCommandLine;

namespace {

// One entry as a case expects it. The token is the piece as it stood on the command line, quotes
// and prefix included; the text is what remains once the edge quotes or the one prefix character
// are taken off.
struct Entry {
    bool isSwitch;
    const wchar_t* text;
    const wchar_t* token;
};

// A line to parse and the entries it must give, in order. The name becomes part of the gtest test
// name, so it must be unique in the table and hold only letters and digits.
struct ParseCase {
    const char* name;
    const wchar_t* commandLine;
    std::vector<Entry> entries;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of ParseCase.
// Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Classification looks at the token before its quotes go: "/x" in quotes starts with a quote, so
// it is a value although its text starts with a slash. A quote standing alone opens a run that
// reaches to the next quote, so x " y" z gives the middle token " y" with its leading space kept
// in the text.
const ParseCase kParseCases[] = {
    {"ProgramSwitchesAndQuotedPath",
     L"C:\\svc\\app.exe /Install -m \"C:\\Program Files\\x\"",
     {{false, L"C:\\svc\\app.exe", L"C:\\svc\\app.exe"},
      {true, L"Install", L"/Install"},
      {true, L"m", L"-m"},
      {false, L"C:\\Program Files\\x", L"\"C:\\Program Files\\x\""}}},
    {"QuotedProgramPathFirst",
     L"\"C:\\Program Files\\app.exe\" /run",
     {{false, L"C:\\Program Files\\app.exe", L"\"C:\\Program Files\\app.exe\""}, {true, L"run", L"/run"}}},
    {"SpacesInsideAQuotedRunAreKept", L"\"a   b  c\"", {{false, L"a   b  c", L"\"a   b  c\""}}},
    {"SpacesBetweenTokensSeparateOnce", L"   a     b   ", {{false, L"a", L"a"}, {false, L"b", L"b"}}},
    {"TabDoesNotSeparate", L"a\tb c", {{false, L"a\tb", L"a\tb"}, {false, L"c", L"c"}}},
    {"QuotedRunFollowedByALetter",
     L"\"a b\"c d",
     {{false, L"a b", L"\"a b\""}, {false, L"c", L"c"}, {false, L"d", L"d"}}},
    {"LoneQuoteOpensARun", L"x \" y\" z", {{false, L"x", L"x"}, {false, L" y", L"\" y\""}, {false, L"z", L"z"}}},
    {"EmptyQuotedToken", L"\"\" /a", {{false, L"", L"\"\""}, {true, L"a", L"/a"}}},
    {"EveryQuoteAtTheEdgesGoes", L"\"\"\"abc\"\"\"", {{false, L"abc", L"\"\"\"abc\"\"\""}}},
    {"QuoteInsideATokenIsText", L"a\"b", {{false, L"a\"b", L"a\"b"}}},
    {"HyphenInsideIsAValue", L"file-name -x", {{false, L"file-name", L"file-name"}, {true, L"x", L"-x"}}},
    {"OnlyOnePrefixCharacterGoes", L"--verbose /-x", {{true, L"-verbose", L"--verbose"}, {true, L"-x", L"/-x"}}},
    {"QuotedSwitchIsAValue", L"\"/x\"", {{false, L"/x", L"\"/x\""}}},
    {"NonAsciiText", L"/Gr\u00f6\u00dfe \u65e5\u672c", {{true, L"Gr\u00f6\u00dfe", L"/Gr\u00f6\u00dfe"}, {false, L"\u65e5\u672c", L"\u65e5\u672c"}}},
};

void ExpectEntries(const std::vector<Entry>& expected, const CCommandLine& line) {
    const std::vector<CCommandLine::CEntry>& entries = line.GetEntries();
    // The sizes are checked first because the loop indexes both vectors by the expected count. A
    // fatal failure here leaves only this function; the calling test goes on.
    ASSERT_EQ(expected.size(), entries.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].isSwitch, entries[i].m_bSwitch) << i;
        EXPECT_STREQ(expected[i].text, entries[i].m_strText.GetString()) << i;
        EXPECT_STREQ(expected[i].token, entries[i].m_strToken.GetString()) << i;
    }
}

// An empty fixture that only carries the parameter type. Its cases run in the suite
// Table/CommandLineParse, so they stay apart from the plain TESTs below that use the bare suite
// name.
class CommandLineParse : public ::testing::TestWithParam<ParseCase> {};

// Copies into std::wstring so that whole lists can be compared, and printed on failure, with one
// EXPECT_EQ.
std::vector<std::wstring> Texts(const std::vector<CStringW>& values) {
    std::vector<std::wstring> out;
    for (const CStringW& v : values) out.push_back(v.GetString());
    return out;
}

} // namespace

TEST_P(CommandLineParse, GivesTheEntriesInOrder) {
    const ParseCase& c = GetParam();
    CCommandLine line;
    // Each character of the second argument is a switch prefix of its own, so both /run and -m are
    // recognised.
    ASSERT_TRUE(line.Parse(c.commandLine, L"/-"));
    ExpectEntries(c.entries, line);
}

// The generator names each case after its row instead of its index, so adding a row does not
// rename the others.
INSTANTIATE_TEST_SUITE_P(Table, CommandLineParse, ::testing::ValuesIn(kParseCases),
                         [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// Parsing has two stages: the whole line is cut into tokens, then the tokens are classified one by
// one. For "app / x" the first stage succeeds, app is stored, the lone slash fails, and x is never
// reached.
TEST(CommandLineParse, FailuresKeepWhatWasClassifiedBeforeThem) {
    struct Case {
        const char* name;
        const wchar_t* commandLine;
        std::vector<Entry> kept;
    } cases[] = {
        // Tokenizing fails as a whole: no entries.
        {"UnclosedQuote", L"app /a \"C:\\never closed", {}},
        {"UnclosedLoneQuote", L"app \"", {}},
        // The closing quote is searched after the token, so a quote inside
        // a token that opened with one does not close it.
        {"QuoteInsideAnOpeningToken", L"app \"ab\"c", {}},
        // Classification stops at a lone prefix character.
        {"LoneSlash", L"app / x", {{false, L"app", L"app"}}},
        {"LoneHyphenAtTheEnd", L"app /a v -", {{false, L"app", L"app"}, {true, L"a", L"/a"}, {false, L"v", L"v"}}},
    };
    for (const Case& c : cases) {
        CCommandLine line;
        // Filling the object first shows that a failing parse still drops the old entries: none of
        // these two may appear among the kept ones.
        ASSERT_TRUE(line.Parse(L"old /entries", L"/"));
        EXPECT_FALSE(line.Parse(c.commandLine, L"/-")) << c.name;
        ExpectEntries(c.kept, line);
    }
}

TEST(CommandLineParse, MissingArgumentsLeaveTheEntriesAlone) {
    CCommandLine line;
    ASSERT_TRUE(line.Parse(L"app /a", L"/"));
    // Parse refuses an empty prefix list, whereas AddToken accepts one and makes the token a
    // value.
    EXPECT_FALSE(line.Parse(L"x /b", L""));
    EXPECT_FALSE(line.Parse(L"x /b", nullptr));
    EXPECT_FALSE(line.Parse(L"", L"/"));
    EXPECT_FALSE(line.Parse(nullptr, L"/"));
    // Refused arguments are noticed before the old entries are dropped, unlike the failures in the
    // test above.
    ExpectEntries({{false, L"app", L"app"}, {true, L"a", L"/a"}}, line);
    // Only spaces: no tokens, and no entries.
    EXPECT_TRUE(line.Parse(L"    ", L"/"));
    EXPECT_TRUE(line.GetEntries().empty());
}

TEST(CommandLineTokens, TokenizeAppendsAndAddTokenClassifies) {
    std::vector<CStringW> tokens;
    tokens.push_back(L"kept");
    ASSERT_TRUE(CCommandLine::Tokenize(L" a  \"b c\" ", tokens));
    EXPECT_EQ((std::vector<std::wstring>{L"kept", L"a", L"\"b c\""}), Texts(tokens));
    // Tokenize itself keeps what it found before the unclosed quote, so d stays in the vector. It
    // is Parse that gives no entries in that case.
    EXPECT_FALSE(CCommandLine::Tokenize(L"d \"e", tokens));
    EXPECT_EQ((std::vector<std::wstring>{L"kept", L"a", L"\"b c\"", L"d"}), Texts(tokens));
    EXPECT_FALSE(CCommandLine::Tokenize(nullptr, tokens));

    CCommandLine line;
    // Without prefixes every token is a value.
    EXPECT_TRUE(line.AddToken(L"", L"/x"));
    EXPECT_TRUE(line.AddToken(nullptr, L"-y"));
    // Prefix characters of the caller's choosing.
    EXPECT_TRUE(line.AddToken(L"+", L"+z"));
    EXPECT_TRUE(line.AddToken(L"+", L"/w"));
    EXPECT_FALSE(line.AddToken(L"+", L"+"));
    EXPECT_FALSE(line.AddToken(L"+", nullptr));
    // Four entries from six calls: AddToken appends without clearing, and the two refused tokens
    // leave nothing behind.
    ExpectEntries({{false, L"/x", L"/x"}, {false, L"-y", L"-y"}, {true, L"z", L"+z"}, {false, L"/w", L"/w"}}, line);
}

TEST(CommandLineSwitches, PresenceIgnoresCaseAndPrefix) {
    CCommandLine line;
    ASSERT_TRUE(line.Parse(L"app.exe /Install -m C:\\dir", L"/-"));
    EXPECT_TRUE(line.HasSwitch(L"INSTALL"));
    EXPECT_TRUE(line.HasSwitch(L"install"));
    EXPECT_TRUE(line.HasSwitch(L"M"));
    // Names are compared with the entry's text, which has lost its prefix, so a name spelled with
    // one finds nothing.
    EXPECT_FALSE(line.HasSwitch(L"/Install"));
    EXPECT_FALSE(line.HasSwitch(L"Instal"));
    EXPECT_FALSE(line.HasSwitch(L"app.exe"));  // a value never matches
    EXPECT_FALSE(line.HasSwitch(L""));
    EXPECT_FALSE(line.HasSwitch(nullptr));

    const wchar_t* spellings[] = {L"Remove", L"R", L"i", L"Install"};
    EXPECT_TRUE(line.HasAnySwitch(spellings, 4));
    // Only the fourth spelling is on the line, so a count of three must stop short of it.
    EXPECT_FALSE(line.HasAnySwitch(spellings, 3));
    EXPECT_FALSE(line.HasAnySwitch(spellings, 0));
    EXPECT_FALSE(line.HasAnySwitch(nullptr, 2));
}

TEST(CommandLineSwitches, ValuesFollowEachOccurrence) {
    CCommandLine line;
    // By position: /v has one, -x meets the switch /V, /V has "two words", /a meets /b, /b has
    // three, and /c ends the line.
    ASSERT_TRUE(line.Parse(L"app /v one -x /V \"two words\" /a /b three /c", L"/-"));
    std::vector<CStringW> values;
    values.push_back(L"stale");

    // A switch given twice, each time with a value: both, in order.
    EXPECT_TRUE(line.GetSwitchValues(L"v", values));
    EXPECT_EQ((std::vector<std::wstring>{L"one", L"two words"}), Texts(values));
    // With several occurrences the single lookup answers the first value.
    EXPECT_STREQ(L"one", line.GetSwitchValue(L"V"));

    // Append keeps what the vector held.
    EXPECT_TRUE(line.AppendSwitchValues(L"b", values));
    EXPECT_EQ((std::vector<std::wstring>{L"one", L"two words", L"three"}), Texts(values));

    // A switch followed by a switch, or by nothing, has no value.
    EXPECT_FALSE(line.GetSwitchValues(L"a", values));
    // The vector is emptied even when the call fails, so no values of an earlier lookup survive.
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(nullptr, line.GetSwitchValue(L"a"));
    EXPECT_FALSE(line.GetSwitchValues(L"c", values));
    // -x is followed by the switch /V.
    EXPECT_EQ(nullptr, line.GetSwitchValue(L"x"));

    // An absent switch: no values, and that is no failure.
    values.push_back(L"stale");
    // The return value separates the two empty results: false for a switch given without its
    // value, true for a switch not given. The pointer lookup answers null for both.
    EXPECT_TRUE(line.GetSwitchValues(L"absent", values));
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(nullptr, line.GetSwitchValue(L"absent"));
    EXPECT_FALSE(line.GetSwitchValues(L"", values));
    EXPECT_EQ(nullptr, line.GetSwitchValue(static_cast<const wchar_t*>(nullptr)));
}

TEST(CommandLineSwitches, SeveralNamesReadInArrayOrder) {
    CCommandLine line;
    ASSERT_TRUE(line.Parse(L"app /m first /Mode second /b /end", L"/"));
    std::vector<CStringW> values;
    const wchar_t* modes[] = {L"absent", L"mode", L"m"};
    EXPECT_TRUE(line.GetSwitchValues(modes, 3, values));
    // The order of the names decides, not that of the command line: mode is listed before m, so
    // second comes ahead of first. The absent name is passed over without failing.
    EXPECT_EQ((std::vector<std::wstring>{L"second", L"first"}), Texts(values));
    EXPECT_STREQ(L"second", line.GetSwitchValue(modes, 3));
    EXPECT_EQ(nullptr, line.GetSwitchValue(modes, 1));

    // The first name that fails ends the reading, keeping what came before.
    const wchar_t* failing[] = {L"m", L"b", L"mode"};
    EXPECT_FALSE(line.GetSwitchValues(failing, 3, values));
    // m gives first, b fails because /end follows it, and mode is never read.
    EXPECT_EQ((std::vector<std::wstring>{L"first"}), Texts(values));
    // The single lookup fails as a whole here, although m, the first name, has a value.
    EXPECT_EQ(nullptr, line.GetSwitchValue(failing, 3));

    // Reading no names succeeds and still clears the value left by the failed call.
    EXPECT_TRUE(line.GetSwitchValues(modes, 0, values));
    EXPECT_TRUE(values.empty());
}

// The value's text is the entry's own, not a copy that dies with the call.
TEST(CommandLineSwitches, ValuePointsIntoTheEntries) {
    CCommandLine line;
    ASSERT_TRUE(line.Parse(L"app -m \"C:\\Program Files\\x\" /n 2", L"/-"));
    const wchar_t* value = line.GetSwitchValue(L"m");
    ASSERT_NE(nullptr, value);
    // Both sides are pointers, so this compares addresses, not text. The entries are app, m, the
    // path, n and 2, which puts the values at indexes 2 and 4.
    EXPECT_EQ(line.GetEntries()[2].m_strText.GetString(), value);
    const wchar_t* names[] = {L"n", L"m"};
    EXPECT_EQ(line.GetEntries()[4].m_strText.GetString(), line.GetSwitchValue(names, 2));

    // Further lookups allocate and free texts of their own.
    std::vector<CStringW> values;
    for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(line.GetSwitchValues(names, 2, values));
        EXPECT_NE(nullptr, line.GetSwitchValue(L"n"));
        EXPECT_TRUE(line.HasSwitch(L"N"));
    }
    // Had the pointer led to a temporary text, the allocations in the loop would probably have
    // overwritten it by now.
    EXPECT_STREQ(L"C:\\Program Files\\x", value);
}

// The process's own command line, in a child started with a quoted path.
TEST(CommandLineProcess, ParseReadsTheProcessCommandLine) {
    std::string output;
    // Exit code 0 also means that the child's Parse succeeded. The two spaces before -M must not
    // yield an empty token.
    ASSERT_EQ(0, testing_support::RunProgram(L"probe_command_line.exe", L"/Install  -M \"C:\\Program Files\\x\" tail",
                                             output));
    std::wstring path = testing_support::TestFolder() + L"probe_command_line.exe";
    // Narrows one character at a time, which matches the child's UTF-8 output as long as the path
    // is ASCII.
    std::string narrow(path.begin(), path.end());
    // The first entry is the program's own path, which the runner passes in quotes: bare as text,
    // quoted as token. Lines end in \r\n because the child's stdout is in text mode. The last line
    // finds -M by the name m.
    std::string expected = "value|" + narrow + "|\"" + narrow + "\"\r\n" +
                           "switch|Install|/Install\r\n"
                           "switch|M|-M\r\n"
                           "value|C:\\Program Files\\x|\"C:\\Program Files\\x\"\r\n"
                           "value|tail|tail\r\n"
                           "m=C:\\Program Files\\x\r\n";
    EXPECT_EQ(expected, output);
}
