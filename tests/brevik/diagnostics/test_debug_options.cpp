// The debug options in the registry, the logs and crash handlers they
// configure. Registry tests run in a silo of their own (silo_support.h), with
// reg.exe in the 32-bit view as the outside witness and seeder; a case that
// needs no isolation root runs in a process of its own (fresh_process.h),
// since isolation lasts as long as the process.
#include "dvCrashHandler.h"
#include "dvDebugOptions.h"
#include "dvDebugOptionsCrashHandler.h"
#include "fresh_process.h"
#include "process_runner.h"
#include "scratch_folder.h"
#include "silo_support.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace dvLib;
using brevik_test::Reg;
using brevik_test::RegExpandText;
using brevik_test::RegHex;
using brevik_test::RegImport;
using brevik_test::RegText;
using silo_support::Isolated;
using testing_support::FileExists;
using testing_support::ReadFileText;

namespace {

// Goes to reg.exe whenever these tests seed, read or delete the options; the one query with
// /reg:64 instead checks that the other view stays empty. Without the switch, reg.exe would use
// the view of its own bitness.
const wchar_t kView[] = L"/reg:32";

// An empty subkey gives the Debug key itself with no trailing backslash, while L"CrashHandler"
// gives Druvan\Debug\CrashHandler, in both cases placed by RegKey.
std::wstring DebugKey(const std::wstring& subkey) {
    return silo_support::RegKey(L"Druvan\\Debug" + (subkey.empty() ? L"" : L"\\" + subkey));
}
// Callers append value lines straight after the result, so they count on Section to end the header
// line itself.
std::wstring DebugSection(const std::wstring& subkey) { return silo_support::Section(L"Druvan\\Debug\\" + subkey); }

// The values reg.exe shows in one key of the silo's debug options.
std::map<std::string, std::string> RegValues(const std::wstring& subkey) {
    return brevik_test::RegKeyValues(DebugKey(subkey), kView);
}

// The result stays wide: only the string class changes. It is built from a pointer, so it would
// stop at an embedded null character.
std::wstring Narrow(const CStringW& text) { return std::wstring(text.GetString()); }

// Every value of a record as "name=value", so that a comparison names what
// differs.
std::vector<std::wstring> Describe(const CDebugOptions& o) {
    const CCrashHandlerOptions& c = o.m_crashHandler;
    const CDebugOutputOptions& d = o.m_output;
    std::vector<std::wstring> all;
    // The inner parentheses make a std::wstring first. Written as name + L"=", the expression
    // would add two pointers and not compile.
    auto number = [&all](const wchar_t* name, DWORD value) { all.push_back(name + (L"=" + std::to_wstring(value))); };
    auto text = [&all](const wchar_t* name, const CStringW& value) { all.push_back(name + (L"=" + Narrow(value))); };
    number(L"DumpOnNew", c.m_dwDumpOnNew);
    number(L"TerminateOnNew", c.m_dwTerminateOnNew);
    number(L"ThrowOnNew", c.m_dwThrowOnNew);
    number(L"DumpOnException", c.m_dwDumpOnException);
    number(L"TerminateOnException", c.m_dwTerminateOnException);
    number(L"DumpOnPurecall", c.m_dwDumpOnPurecall);
    number(L"TerminateOnPurecall", c.m_dwTerminateOnPurecall);
    number(L"DumpOnSecurity", c.m_dwDumpOnSecurity);
    number(L"TerminateOnSecurity", c.m_dwTerminateOnSecurity);
    number(L"DumpOnInvalidParameter", c.m_dwDumpOnInvalidParameter);
    number(L"TerminateOnInvalidParameter", c.m_dwTerminateOnInvalidParameter);
    text(L"CrashHandler\\Directory", c.m_strDirectory);
    number(L"DumpType", c.m_dwDumpType);
    number(L"AppendDateTimeToFile", c.m_dwAppendDateTimeToFile);
    number(L"AppendVersionToFile", c.m_dwAppendVersionToFile);
    number(L"CallbackEnabled", c.m_dwCallbackEnabled);
    text(L"CallbackPath", c.m_strCallbackPath);
    number(L"DebugType", d.m_dwDebugType);
    text(L"DebugOutput\\Directory", d.m_strDirectory);
    number(L"OutputToDebugger", d.m_dwOutputToDebugger);
    number(L"OutputToFile", d.m_dwOutputToFile);
    number(L"AppendProcessIdToFile", d.m_dwAppendProcessIdToFile);
    number(L"PrependThreadId", d.m_dwPrependThreadId);
    number(L"PrependProcessId", d.m_dwPrependProcessId);
    number(L"PrependDateTime", d.m_dwPrependDateTime);
    number(L"PrependModuleName", d.m_dwPrependModuleName);
    number(L"AppendNewLine", d.m_dwAppendNewLine);
    number(L"PrependType", d.m_dwPrependType);
    number(L"ExclusiveModules", d.m_dwExclusiveModules);
    // The modules come last, in the map's order, so a missing or extra one changes only the tail
    // of the list. The temporary string behind c_str() lives until the call to number has
    // returned.
    for (const auto& m : d.m_modules) number((L"Modules\\" + Narrow(m.first)).c_str(), m.second);
    return all;
}

std::vector<std::wstring> Defaults() {
    CDebugOptions defaults;
    return Describe(defaults);
}

// A value of every field that no default has.
void SetEveryValue(CDebugOptions& o) {
    CCrashHandlerOptions& c = o.m_crashHandler;
    // The flags default to 0 or 1 and DumpType to 0x22 (34), so counting up from 2 avoids them:
    // the crash fields get 2 to 16, with 13 for DumpType, and the output fields 17 to 27. No
    // number is used twice, so two fields swapped in Save or Load show up too.
    DWORD next = 2;
    for (DWORD* field : {&c.m_dwDumpOnNew, &c.m_dwTerminateOnNew, &c.m_dwThrowOnNew, &c.m_dwDumpOnException,
                         &c.m_dwTerminateOnException, &c.m_dwDumpOnPurecall, &c.m_dwTerminateOnPurecall,
                         &c.m_dwDumpOnSecurity, &c.m_dwTerminateOnSecurity, &c.m_dwDumpOnInvalidParameter,
                         &c.m_dwTerminateOnInvalidParameter, &c.m_dwDumpType, &c.m_dwAppendDateTimeToFile,
                         &c.m_dwAppendVersionToFile, &c.m_dwCallbackEnabled})
        *field = next++;
    c.m_strDirectory = L"D:\\Crash Dumps";
    c.m_strCallbackPath = L"C:\\Tools\\report.exe";
    CDebugOutputOptions& d = o.m_output;
    for (DWORD* field : {&d.m_dwDebugType, &d.m_dwOutputToDebugger, &d.m_dwOutputToFile, &d.m_dwAppendProcessIdToFile,
                         &d.m_dwPrependThreadId, &d.m_dwPrependProcessId, &d.m_dwPrependDateTime,
                         &d.m_dwPrependModuleName, &d.m_dwAppendNewLine, &d.m_dwPrependType, &d.m_dwExclusiveModules})
        *field = next++;
    d.m_strDirectory = L"E:\\Logs";
    d.m_modules[L"Alpha"] = 1;
    d.m_modules[L"beta"] = 0;
    // The space in the name and a number other than 0 or 1 show that Save and Load keep both as
    // they are, rather than reducing the number to a flag.
    d.m_modules[L"Gamma Ray"] = 7;
}

// Only the last extension is cut: C:\bin\a.b.exe gives a.b. Without a backslash find_last_of
// returns npos, and adding 1 wraps it to 0, so the whole text is kept.
std::wstring ExecutableBaseName() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring name(path);
    name = name.substr(name.find_last_of(L'\\') + 1);
    return name.substr(0, name.find_last_of(L'.'));
}

} // namespace

// ---------------------------------------------------------------- the registry

TEST(DebugOptionsRegistry, SaveWritesEveryDefaultWithItsType) {
    Isolated silo;
    // ASSERT_TRUE leaves the test at once, so nothing below is judged without a silo.
    ASSERT_TRUE(silo.Ok());
    CDebugOptions options;
    ASSERT_TRUE(options.Save());

    // The expected values are spelled out rather than taken from a CDebugOptions, so a changed
    // default fails here. Numbers appear in hexadecimal as reg.exe prints them, and an empty text
    // is the type followed by one space.
    const std::map<std::string, std::string> crash = {
        {"DumpOnNew", "REG_DWORD 0x0"},
        {"TerminateOnNew", "REG_DWORD 0x0"},
        {"ThrowOnNew", "REG_DWORD 0x1"},
        {"DumpOnException", "REG_DWORD 0x0"},
        {"TerminateOnException", "REG_DWORD 0x0"},
        {"DumpOnPurecall", "REG_DWORD 0x0"},
        {"TerminateOnPurecall", "REG_DWORD 0x0"},
        {"DumpOnSecurity", "REG_DWORD 0x0"},
        {"TerminateOnSecurity", "REG_DWORD 0x0"},
        {"DumpOnInvalidParameter", "REG_DWORD 0x0"},
        {"TerminateOnInvalidParameter", "REG_DWORD 0x0"},
        {"Directory", "REG_SZ "},
        {"DumpType", "REG_DWORD 0x22"},
        {"AppendDateTimeToFile", "REG_DWORD 0x1"},
        {"AppendVersionToFile", "REG_DWORD 0x1"},
        {"CallbackEnabled", "REG_DWORD 0x0"},
        {"CallbackPath", "REG_SZ "},
    };
    // Comparing whole maps also catches a value that Save writes beyond the expected ones, not
    // just a missing or wrong one.
    EXPECT_EQ(crash, RegValues(L"CrashHandler"));
    const std::map<std::string, std::string> output = {
        {"DebugType", "REG_DWORD 0x0"},
        {"Directory", "REG_SZ "},
        {"OutputToDebugger", "REG_DWORD 0x1"},
        {"OutputToFile", "REG_DWORD 0x0"},
        {"AppendProcessIdToFile", "REG_DWORD 0x1"},
        {"PrependThreadId", "REG_DWORD 0x1"},
        {"PrependProcessId", "REG_DWORD 0x1"},
        {"PrependDateTime", "REG_DWORD 0x1"},
        {"PrependModuleName", "REG_DWORD 0x1"},
        {"AppendNewLine", "REG_DWORD 0x1"},
        {"PrependType", "REG_DWORD 0x1"},
        {"ExclusiveModules", "REG_DWORD 0x0"},
    };
    EXPECT_EQ(output, RegValues(L"DebugOutput"));
    // The extra parentheses around the map type keep the preprocessor from taking its comma as the
    // separator of two macro arguments.
    EXPECT_EQ((std::map<std::string, std::string>{}), RegValues(L"DebugOutput\\Modules"));
    // Only the 32-bit view holds them.
    EXPECT_EQ(1u, Reg(L"query \"" + DebugKey(L"CrashHandler") + L"\" /reg:64"));
}

TEST(DebugOptionsRegistry, EveryValueComesBackAndTextsAreReadUnexpanded) {
    Isolated silo;
    ASSERT_TRUE(silo.Ok());
    CDebugOptions saved;
    SetEveryValue(saved);
    ASSERT_TRUE(saved.Save());
    // reg.exe looks at two of the values on its own, because a mistake made alike in Save and Load
    // would cancel out in the comparison of the two records below.
    EXPECT_EQ("REG_SZ D:\\Crash Dumps", RegValues(L"CrashHandler")["Directory"]);
    EXPECT_EQ("REG_DWORD 0x7", RegValues(L"DebugOutput\\Modules")["Gamma Ray"]);

    CDebugOptions loaded;
    ASSERT_TRUE(loaded.Load());
    EXPECT_EQ(Describe(saved), Describe(loaded));

    // An installer may write either Directory as REG_EXPAND_SZ: the text
    // comes as stored, tokens and all.
    ASSERT_EQ(0u, RegImport(DebugSection(L"CrashHandler") + L"\"Directory\"=" + RegExpandText(L"%TEMP%\\Dumps") +
                                L"\r\n\"CallbackPath\"=" + RegExpandText(L"%ProgramFiles%\\cb.exe") + L"\r\n" +
                                DebugSection(L"DebugOutput") + L"\"Directory\"=" + RegExpandText(L"%TEMP%\\Logs") +
                                L"\r\n",
                            kView));
    // This loads into the record that already holds the earlier texts, so the new ones can only
    // have come from the import.
    ASSERT_TRUE(loaded.Load());
    EXPECT_STREQ(L"%TEMP%\\Dumps", loaded.m_crashHandler.m_strDirectory);
    EXPECT_STREQ(L"%ProgramFiles%\\cb.exe", loaded.m_crashHandler.m_strCallbackPath);
    EXPECT_STREQ(L"%TEMP%\\Logs", loaded.m_output.m_strDirectory);
}

TEST(DebugOptionsRegistry, SaveMakesModulesAfreshAndLoadStartsFromTheDefaults) {
    Isolated silo;
    ASSERT_TRUE(silo.Ok());
    CDebugOptions options;
    options.m_output.m_modules[L"Kept"] = 1;
    options.m_output.m_modules[L"Dropped"] = 0;
    ASSERT_TRUE(options.Save());
    // The second Save has no entry left for Dropped. If it merely wrote the entries it has, the
    // value from the first Save would stay in the key and the module would come back with the next
    // Load.
    options.m_output.m_modules.erase(L"Dropped");
    ASSERT_TRUE(options.Save());
    EXPECT_EQ((std::map<std::string, std::string>{{"Kept", "REG_DWORD 0x1"}}), RegValues(L"DebugOutput\\Modules"));

    // Values gone from the registry are defaults again, not what the record
    // held before.
    ASSERT_EQ(0u, Reg(L"delete \"" + DebugKey(L"CrashHandler") + L"\" /v DumpType /f " + kView));
    // Deleting a key with reg.exe takes its subkeys along, so Modules goes as well and the loaded
    // module list has to be empty.
    ASSERT_EQ(0u, Reg(L"delete \"" + DebugKey(L"DebugOutput") + L"\" /f " + kView));
    CDebugOptions loaded;
    // Every field starts away from its default, so anything that Load fails to reset stands out.
    // The crash values still in the registry are the defaults saved above, which is why the whole
    // record can be compared with Defaults().
    SetEveryValue(loaded);
    ASSERT_TRUE(loaded.Load());
    EXPECT_EQ(Defaults(), Describe(loaded));
}

TEST(DebugOptionsRegistry, WithoutAnIsolationRootNothingIsReadOrWritten) {
    // The body runs only where InFreshProcess returns true. In a shared process, a silo opened by
    // an earlier test would still be in force and Load could succeed.
    if (!testing_support::InFreshProcess()) return;  // never isolated
    CDebugOptions options;
    EXPECT_FALSE(options.Load());
    EXPECT_EQ(Defaults(), Describe(options));
    // With a default record the first Load cannot tell "left alone" from "reset to defaults".
    // Repeating it with every value changed does: a Load that fails must leave the record as it
    // was, while one that succeeds starts from the defaults.
    SetEveryValue(options);
    const std::vector<std::wstring> before = Describe(options);
    EXPECT_FALSE(options.Load());
    EXPECT_EQ(before, Describe(options));
    EXPECT_FALSE(options.Save());
}

TEST(DebugOptionsRegistry, ANullOrEmptyBaseIsRefusedBeforeAnythingIsTouched) {
    // The keys that a base taken as it comes would make.
    const std::wstring strays[] = {L"HKLM\\(null)", L"HKLM\\CrashHandler", L"HKLM\\DebugOutput"};
    // Each is queried, and removed when a run left it behind.
    auto strayFound = [](const std::wstring& key) {
        if (Reg(L"query \"" + key + L"\" " + kView) != 0) return false;
        Reg(L"delete \"" + key + L"\" /f " + kView);
        return true;
    };
    // The results are ignored here: this pass only clears leftovers, so that a key found by the
    // second pass was made by the calls in between.
    for (const std::wstring& key : strays) strayFound(key);

    CDebugOptions options;
    SetEveryValue(options);
    const std::vector<std::wstring> before = Describe(options);
    CStringW crash = L"old", output = L"old";
    // The cast gives both elements the same type. A bare nullptr beside L"" would leave the type
    // of the braced list undeduced.
    for (const wchar_t* base : {static_cast<const wchar_t*>(nullptr), L""}) {
        SCOPED_TRACE(base ? "empty base" : "null base");
        EXPECT_FALSE(options.Save(base));
        EXPECT_FALSE(options.Load(base));
        EXPECT_FALSE(CDebugOptions::BuildKeyPaths(base, crash, output));
    }
    // Neither refused call may change the record, and for Load that includes not resetting it to
    // the defaults first.
    EXPECT_EQ(before, Describe(options));
    for (const std::wstring& key : strays) EXPECT_FALSE(strayFound(key)) << key.c_str();

    ASSERT_TRUE(CDebugOptions::BuildKeyPaths(L"Software\\Host", crash, output));
    EXPECT_STREQ(L"Software\\Host\\CrashHandler", crash);
    EXPECT_STREQ(L"Software\\Host\\DebugOutput", output);
}

TEST(DebugOptionsRegistry, AValueOfAnotherTypeKeepsItsDefault) {
    Isolated silo;
    ASSERT_TRUE(silo.Ok());
    const ULONGLONG qword = 3;
    // Read as a raw DWORD these bytes would give 0xFFFFFFFF, and the other two cases would give 3
    // if converted or truncated. The four fields under test default to 0x22, 1, 0 and 1, so a
    // value taken despite its type cannot pass for a default.
    const BYTE binary[] = {0xFF, 0xFF, 0xFF, 0xFF};
    const struct {
        const char* type;
        std::wstring data;
    } cases[] = {
        {"REG_SZ", RegText(L"3")},
        {"REG_BINARY of four bytes", RegHex(REG_BINARY, binary, sizeof binary)},
        {"REG_QWORD", RegHex(REG_QWORD, &qword, sizeof qword)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // A DWORD beside them shows that the key was read.
        ASSERT_EQ(0u, RegImport(DebugSection(L"CrashHandler") + L"\"DumpType\"=" + c.data + L"\r\n\"ThrowOnNew\"=" +
                                    c.data + L"\r\n\"DumpOnNew\"=dword:00000001\r\n" + DebugSection(L"DebugOutput") +
                                    L"\"DebugType\"=" + c.data + L"\r\n\"OutputToDebugger\"=" + c.data +
                                    L"\r\n\"OutputToFile\"=dword:00000001\r\n",
                                kView));
        // A new record each round; the import has overwritten the same values in the same silo, so
        // no round depends on what an earlier one loaded.
        CDebugOptions options;
        ASSERT_TRUE(options.Load());
        EXPECT_EQ(0x22u, options.m_crashHandler.m_dwDumpType);
        EXPECT_EQ(1u, options.m_crashHandler.m_dwThrowOnNew);
        EXPECT_EQ(0u, options.m_output.m_dwDebugType);
        EXPECT_EQ(1u, options.m_output.m_dwOutputToDebugger);
        EXPECT_EQ(1u, options.m_crashHandler.m_dwDumpOnNew);
        EXPECT_EQ(1u, options.m_output.m_dwOutputToFile);
    }
}

TEST(DebugOptionsRegistry, ModulesSkipsOtherTypesAndNamesTooLongToRead) {
    Isolated silo;
    ASSERT_TRUE(silo.Ok());
    // A name of 259 characters is the longest that is still read, and with its terminating null it
    // takes 260. The next test passes over a name of 260.
    const std::wstring longest(259, L'M');
    const std::wstring modules = DebugSection(L"DebugOutput\\Modules");
    ASSERT_EQ(0u, RegImport(modules + L"\"Alpha\"=dword:00000001\r\n\"Text\"=\"1\"\r\n\"" + longest +
                                L"\"=dword:00000000\r\n",
                            kView));
    CDebugOptions options;
    ASSERT_TRUE(options.Load());
    // Text holds "1" as REG_SZ and must be absent: it is neither converted to a number nor listed
    // with 0. The long name has the value 0 and must still be listed, since a 0 entry switches a
    // log off.
    const CDebugOutputOptions::ModuleMap expected = {{L"Alpha", 1}, {longest.c_str(), 0}};
    EXPECT_EQ(expected, options.m_output.m_modules);
}

// A name too long to be a module's, wherever it falls among 2,000 module
// values, is passed over and every other module is read.
TEST(DebugOptionsRegistry, ANameTooLongToReadHidesNoOtherModule) {
    struct Case {
        const char* where;
        std::wstring name;
    } cases[] = {
        {"first", std::wstring(300, L'A')},
        {"among them", L"mod1000" + std::wstring(293, L'x')},
        {"last", std::wstring(300, L'z')},
        {"one past the longest", std::wstring(260, L'N')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        // The silo is opened inside the loop so that each round starts without the long name, and
        // the modules, of the round before.
        Isolated silo;
        ASSERT_TRUE(silo.Ok());
        std::wstring body = DebugSection(L"DebugOutput\\Modules");
        CDebugOutputOptions::ModuleMap expected;
        for (int i = 0; i < 2000; ++i) {
            wchar_t name[16];
            swprintf_s(name, 16, L"mod%04d", i);
            // A .reg dword takes up to eight hexadecimal digits. The remainder is a single digit
            // from 0 to 7, so it completes the seven zeros: for i = 1999 the line is
            // "mod1999"=dword:00000007.
            body += L"\"" + std::wstring(name) + L"\"=dword:0000000" + std::to_wstring(i % 8) + L"\r\n";
            expected[name] = i % 8;
        }
        body += L"\"" + c.name + L"\"=dword:00000001\r\n";
        ASSERT_EQ(0u, RegImport(body, kView));
        CDebugOptions options;
        EXPECT_TRUE(options.Load());
        // The count tells how many modules were lost or added, which the plain true or false of
        // the next comparison does not.
        EXPECT_EQ(expected.size(), options.m_output.m_modules.size());
        EXPECT_TRUE(expected == options.m_output.m_modules);
    }
}

// ---------------------------------------------------------------- debug logs

namespace {

// What a log shows of each output value, as "name=0|1", beside what the
// options hold.
std::vector<std::string> LogFlags(CDebugLog& log) {
    return {"OutputToDebugger=" + std::to_string(!!log.GetOutputToDebugger()),
            "OutputToFile=" + std::to_string(!!log.GetOutputToFile()),
            "AppendProcessIdToFile=" + std::to_string(!!log.GetAppendProcessId()),
            "PrependThreadId=" + std::to_string(!!log.GetShowThreadId()),
            "PrependProcessId=" + std::to_string(!!log.GetShowProcessId()),
            "PrependDateTime=" + std::to_string(!!log.GetShowTimeStamp()),
            "PrependModuleName=" + std::to_string(!!log.GetShowName()),
            "PrependType=" + std::to_string(!!log.GetShowType()),
            "AppendNewLine=" + std::to_string(!!log.GetAppendNewLine())};
}
// The counterpart of LogFlags, with the same labels in the same order. A flag added to one must be
// added to the other at the same place.
std::vector<std::string> OptionFlags(const CDebugOutputOptions& o) {
    return {"OutputToDebugger=" + std::to_string(!!o.m_dwOutputToDebugger),
            "OutputToFile=" + std::to_string(!!o.m_dwOutputToFile),
            "AppendProcessIdToFile=" + std::to_string(!!o.m_dwAppendProcessIdToFile),
            "PrependThreadId=" + std::to_string(!!o.m_dwPrependThreadId),
            "PrependProcessId=" + std::to_string(!!o.m_dwPrependProcessId),
            "PrependDateTime=" + std::to_string(!!o.m_dwPrependDateTime),
            "PrependModuleName=" + std::to_string(!!o.m_dwPrependModuleName),
            "PrependType=" + std::to_string(!!o.m_dwPrependType),
            "AppendNewLine=" + std::to_string(!!o.m_dwAppendNewLine)};
}

} // namespace

TEST(DebugOptionsApplied, TheLogTakesEveryOutputValue) {
    CDebugLog log(L"Worker");
    CDebugOptions options;
    CDebugOutputOptions& o = options.m_output;
    DWORD* const flags[] = {&o.m_dwOutputToDebugger, &o.m_dwOutputToFile,    &o.m_dwAppendProcessIdToFile,
                            &o.m_dwPrependThreadId,  &o.m_dwPrependProcessId, &o.m_dwPrependDateTime,
                            &o.m_dwPrependModuleName, &o.m_dwPrependType,     &o.m_dwAppendNewLine};
    // Two rounds with every flag flipped between them; a directory in the
    // first only: without one the log keeps what it has.
    DWORD on = 0;
    // The nine flags become 1, 0, 1 and so on up to 1, so neighbours differ and a setter fed from
    // the field next to its own is noticed.
    for (DWORD* flag : flags) *flag = (on = !on);
    o.m_dwDebugType = 2;
    o.m_strDirectory = L"C:\\Logs";
    for (DWORD level : {2u, 3u}) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        o.m_dwDebugType = level;
        ASSERT_TRUE(options.ApplyToDebugLog(&log));
        EXPECT_EQ(level, log.GetLevel());
        EXPECT_EQ(OptionFlags(o), LogFlags(log));
        CStringW directory;
        log.GetDirectory(directory);
        EXPECT_STREQ(L"C:\\Logs", directory);
        // Prepares the second round, in which each flag has the opposite value; together the
        // rounds show each one both set and cleared. The log is the same object, so its directory
        // is still the one from round one when the options no longer name any.
        for (DWORD* flag : flags) *flag = !*flag;
        o.m_strDirectory.Empty();
    }

    // A null log is reported as a failure and not dereferenced.
    EXPECT_FALSE(options.ApplyToDebugLog(nullptr));
}

TEST(DebugOptionsApplied, ModulesSwitchListedLogsAndExclusiveListsSilenceTheRest) {
    // The level is what a log named Worker ends up with when DebugType is 2: 2 if it may write, 0
    // if it is silenced. Names match regardless of case, any non-zero module value means on
    // without becoming the level itself (5 still gives 2), and an exclusive list silences unlisted
    // logs only when it has entries.
    const struct {
        DWORD exclusive;
        std::vector<std::pair<const wchar_t*, DWORD>> modules;
        DWORD level;
    } cases[] = {
        {0, {}, 2},
        {0, {{L"Worker", 1}}, 2},
        {0, {{L"Worker", 0}}, 0},
        {0, {{L"wORKER", 0}}, 0},
        {0, {{L"Other", 0}}, 2},
        {1, {}, 2},
        {1, {{L"Worker", 1}}, 2},
        {1, {{L"Worker", 0}}, 0},
        {1, {{L"WORKER", 5}}, 2},
        {1, {{L"Other", 1}}, 0},
        // The first match in the map's order decides.
        {1, {{L"WORKER", 1}, {L"Worker", 0}}, 2},
    };
    for (const auto& c : cases) {
        CDebugOptions options;
        options.m_output.m_dwDebugType = 2;
        options.m_output.m_dwExclusiveModules = c.exclusive;
        std::wstring listed;
        for (const auto& m : c.modules) {
            // The map keeps WORKER and Worker as two keys, although matching a log's name ignores
            // case. Capitals sort first, so in the last case WORKER with 1 is met before Worker
            // with 0 and the level stays 2.
            options.m_output.m_modules[m.first] = m.second;
            listed += std::wstring(m.first) + L"=" + std::to_wstring(m.second) + L" ";
        }
        SCOPED_TRACE(testing::Message() << "exclusive " << c.exclusive << ", modules " << listed.c_str());
        CDebugLog log(L"Worker");
        ASSERT_TRUE(options.ApplyToDebugLog(&log));
        EXPECT_EQ(c.level, log.GetLevel());
        // A log that the list does not name is left as the rule says too.
        CDebugLog other(L"Other");
        ASSERT_TRUE(options.ApplyToDebugLog(&other));
        // An exact-case lookup is enough, since the table spells Other only one way. For example,
        // exclusive 1 with only Worker listed leaves Other unnamed and expects 0, while exclusive
        // 0 with Other set to 0 also expects 0, this time because it is listed.
        const auto named = options.m_output.m_modules.find(L"Other");
        const DWORD otherLevel = named != options.m_output.m_modules.end() ? (named->second ? 2 : 0)
                                 : c.exclusive && !c.modules.empty() ? 0
                                                                     : 2;
        EXPECT_EQ(otherLevel, other.GetLevel());
    }
}

TEST(DebugOptionsLog, ReadsTheOptionsOnceUntilReinitialized) {
    Isolated silo;
    ASSERT_TRUE(silo.Ok());
    CDebugOptions options;
    options.m_output.m_dwDebugType = 2;
    options.m_output.m_dwOutputToDebugger = 0;
    ASSERT_TRUE(options.Save());

    // Initialize is not called here, yet the level and the debugger flag checked next are already
    // those of the saved options.
    CDebugOptionsLog log(L"Worker");
    EXPECT_EQ(2u, log.GetLevel());
    EXPECT_FALSE(log.GetOutputToDebugger());
    options.m_output.m_dwDebugType = 3;
    // Two changes are saved that would each show if the options were read again: the new DebugType
    // alone would give 3, and the module entry, matched without regard to case, would give 0. The
    // level stays at 2 even after Initialize, which returns TRUE without reading anew.
    options.m_output.m_modules[L"worker"] = 0;
    ASSERT_TRUE(options.Save());
    EXPECT_EQ(2u, log.GetLevel());
    EXPECT_TRUE(log.Initialize());
    EXPECT_EQ(2u, log.GetLevel());

    // The entry for worker has to go first, or Reinitialize would silence the log and the new
    // level 3 would not be seen.
    options.m_output.m_modules.clear();
    ASSERT_TRUE(options.Save());
    EXPECT_TRUE(log.Reinitialize());
    EXPECT_EQ(3u, log.GetLevel());
}

TEST(DebugOptionsLog, AnUnnamedLogIsLookedUpUnderTheEmptyNameAndThenNamedAfterTheProgram) {
    Isolated silo;
    ASSERT_TRUE(silo.Ok());
    const std::wstring program = ExecutableBaseName();
    const struct {
        const wchar_t* listed;
        DWORD level;
    } cases[] = {
        {L"", 0},
        {program.c_str(), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "listed \"" << c.listed << "\"");
        CDebugOptions options;
        options.m_output.m_dwDebugType = 2;
        // An empty name addresses the key's default value in the registry. Save rebuilds Modules,
        // so the second case does not inherit the empty entry of the first.
        options.m_output.m_modules[c.listed] = 0;
        ASSERT_TRUE(options.Save());
        CDebugOptionsLog log;
        // Listing the empty name silences the log, but listing the program's name does not,
        // because the log gets that name only after the modules have been looked up.
        EXPECT_EQ(c.level, log.GetLevel());
        CStringW name;
        ASSERT_TRUE(log.GetName(name));
        EXPECT_EQ(program, Narrow(name));
    }
}

TEST(DebugOptionsLog, ACallersOptionsReplaceTheMachinesForGood) {
    Isolated silo;
    ASSERT_TRUE(silo.Ok());
    CDebugOptions machine;
    machine.m_output.m_dwDebugType = 1;
    ASSERT_TRUE(machine.Save());

    CDebugOptions own;
    own.m_output.m_dwDebugType = 3;
    own.m_output.m_strDirectory = L"C:\\Own Logs";
    CDebugOptionsLog log(L"Worker");
    EXPECT_TRUE(log.ApplyOptions(own));
    // Level 1 here would mean that the machine's options had been read after ApplyOptions and had
    // overwritten the caller's.
    EXPECT_EQ(3u, log.GetLevel());
    CStringW directory;
    log.GetDirectory(directory);
    EXPECT_STREQ(L"C:\\Own Logs", directory);
}

TEST(DebugOptionsLog, WithoutOptionsTheLogStillWritesBesideTheProgramUnderItsName) {
    if (!testing_support::InFreshProcess()) return;  // never isolated
    const std::wstring program = ExecutableBaseName();
    // The expected name carries no process id. The default of AppendProcessIdToFile would ask for
    // one, but no options are applied here.
    const std::wstring file = testing_support::TestFolder() + program + L".log";
    // A file left by an earlier run would otherwise satisfy the search for the text below.
    DeleteFileW(file.c_str());
    {
        CDebugOptionsLog log;
        // The first call fails, yet it counts as the one attempt, so the second returns TRUE
        // without trying again. The order of these two lines matters.
        EXPECT_FALSE(log.Initialize()) << "no isolation root, no options";
        EXPECT_TRUE(log.Initialize()) << "tried once";
        CStringW name;
        ASSERT_TRUE(log.GetName(name));
        EXPECT_EQ(program, Narrow(name));
        log.SetOutputToFile(TRUE);
        log.SetOutputToDebugger(FALSE);
        log.SetLevel(CDebugLog::TypeInformation);
        log.Information(L"written %d", 1);
    }
    // The log has gone out of scope by now, so the file is read only after its destructor has run.
    const std::wstring text = ReadFileText(file);
    DeleteFileW(file.c_str());
    EXPECT_NE(std::wstring::npos, text.find(L"written 1")) << "in " << std::string(file.begin(), file.end());
    // This is the path that an empty folder and an empty name would produce, in the root of the
    // current drive.
    EXPECT_FALSE(FileExists(L"\\.log"));
}

// ---------------------------------------------------------------- crash handlers

TEST(DebugOptionsCrashHandler, EveryCrashValueIsCopiedIntoTheHandler) {
    // Each value differs from the handler's own default.
    CDebugOptions options;
    CCrashHandlerOptions& c = options.m_crashHandler;
    for (DWORD* dump : {&c.m_dwDumpOnNew, &c.m_dwDumpOnException, &c.m_dwDumpOnPurecall, &c.m_dwDumpOnSecurity,
                        &c.m_dwDumpOnInvalidParameter})
        *dump = 0;
    for (DWORD* terminate : {&c.m_dwTerminateOnNew, &c.m_dwTerminateOnException, &c.m_dwTerminateOnPurecall,
                             &c.m_dwTerminateOnSecurity, &c.m_dwTerminateOnInvalidParameter})
        *terminate = 1;
    c.m_dwThrowOnNew = 1;
    c.m_dwAppendDateTimeToFile = 0;
    c.m_dwAppendVersionToFile = 0;
    c.m_dwDumpType = 7;
    c.m_dwCallbackEnabled = 1;
    c.m_strCallbackPath = L"C:\\Tools\\report.exe";
    CCrashHandler handler;
    ASSERT_TRUE(options.ApplyToCrashHandler(&handler));
    // Types 2 to 6 cover the five events that have a dump and a terminate flag; the tests below
    // use 2 for DumpOnNew and 3 for DumpOnException. The five flags of a group share one value
    // here, so this loop would not notice two events swapped.
    for (int type = 2; type <= 6; ++type) {
        EXPECT_FALSE(handler.GetDumpOn(type)) << type;
        EXPECT_TRUE(handler.GetTerminateOn(type)) << type;
    }
    EXPECT_TRUE(handler.GetThrowOnNew());
    EXPECT_FALSE(handler.GetAppendDateTime());
    EXPECT_FALSE(handler.GetAppendVersion());
    EXPECT_EQ(7u, handler.GetDumpType());
    EXPECT_TRUE(handler.GetCallbackEnabled());
    EXPECT_STREQ(L"C:\\Tools\\report.exe", handler.GetCallbackPath());
    // ApplyToCrashHandler only copies: even with all terminate flags and the callback at 1 the
    // handler stays off. Enabling it is left to Install.
    EXPECT_FALSE(handler.IsEnabled());

    EXPECT_FALSE(options.ApplyToCrashHandler(nullptr));
}

TEST(DebugOptionsCrashHandler, TheDumpGoesIntoTheFolderUnderTheProgramsName) {
    const std::wstring dump = L"D:\\Dumps\\" + ExecutableBaseName() + L".dmp";
    const struct {
        const wchar_t* directory;
        std::wstring path;
    } cases[] = {
        {L"D:\\Dumps", dump},
        {L"D:\\Dumps\\", dump},
        {L"D:\\Dumps\\\\\\", dump},
        // No folder: Enable chooses.
        {L"", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "Directory \"" << c.directory << "\"");
        CDebugOptions options;
        options.m_crashHandler.m_strDirectory = c.directory;
        CCrashHandler handler;
        // The earlier path makes the last case meaningful: an empty Directory must clear it. This
        // differs from the debug log, which keeps its directory when the options have none.
        handler.SetDumpPath(L"C:\\earlier.dmp");
        ASSERT_TRUE(options.ApplyToCrashHandler(&handler));
        EXPECT_EQ(c.path, handler.GetDumpPath());
    }
}

TEST(DebugOptionsCrashHandler, InstallWithoutOptionsOrWithTheDefaultsEnablesNothing) {
    if (!testing_support::InFreshProcess()) return;  // never isolated
    {
        // No isolation root: nothing is applied either.
        CDebugOptionsCrashHandler handler;
        EXPECT_FALSE(handler.Install());
        EXPECT_FALSE(handler.IsEnabled());
        // The handler's own default is to dump on type 3, while the options default to 0, so TRUE
        // shows that a failed Install has not copied even the defaults.
        EXPECT_TRUE(handler.GetDumpOn(3));
    }
    // The part without a silo has to come first, because isolation cannot be undone within the
    // process.
    Isolated silo;
    ASSERT_TRUE(silo.Ok());
    CDebugOptionsCrashHandler handler;
    // Nothing has been saved in this silo, so Install works from the default record. It succeeds
    // without enabling the handler: ThrowOnNew is 1 by default but is not among the values that
    // enable it.
    EXPECT_TRUE(handler.Install());
    EXPECT_FALSE(handler.IsEnabled());
    // Copied all the same.
    EXPECT_FALSE(handler.GetDumpOn(3));
    EXPECT_TRUE(handler.GetThrowOnNew());
}

TEST(DebugOptionsCrashHandler, OnlyAnActionOfExactlyOneEnablesTheHandler) {
    const struct {
        const char* name;
        // Pointers to members let a row name the fields it sets to 1 or 2; the loops below apply
        // them to the row's own record.
        std::vector<DWORD CCrashHandlerOptions::*> ones;
        std::vector<DWORD CCrashHandlerOptions::*> twos;
        BOOL enabled;
    } cases[] = {
        {"throw on new alone", {&CCrashHandlerOptions::m_dwThrowOnNew}, {}, FALSE},
        {"a dump flag of 2 alone", {}, {&CCrashHandlerOptions::m_dwDumpOnException}, FALSE},
        {"a 2 beside a 1",
         {&CCrashHandlerOptions::m_dwDumpOnPurecall},
         {&CCrashHandlerOptions::m_dwDumpOnException},
         TRUE},
        {"terminate on security", {&CCrashHandlerOptions::m_dwTerminateOnSecurity}, {}, TRUE},
        {"the callback", {&CCrashHandlerOptions::m_dwCallbackEnabled}, {}, TRUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CDebugOptions options;
        // ThrowOnNew is the one action that defaults to 1. Clearing it leaves only the fields
        // named in the row set, so the first row tests it by itself.
        options.m_crashHandler.m_dwThrowOnNew = 0;
        for (auto field : c.ones) options.m_crashHandler.*field = 1;
        for (auto field : c.twos) options.m_crashHandler.*field = 2;
        CDebugOptionsCrashHandler handler;
        EXPECT_TRUE(handler.Install(options));
        // A single 1 is enough, even beside a 2, but a 2 alone leaves the handler off although the
        // flag is still copied.
        EXPECT_EQ(c.enabled, handler.IsEnabled());
        // A 2 is copied as it is: the handler tests non-zero.
        EXPECT_EQ(c.twos.empty() ? 0 : 2, handler.GetDumpOn(3));
    }
}

TEST(DebugOptionsCrashHandler, AnEnabledHandlerStaysEnabledWhenNewOptionsAskForNothing) {
    CDebugOptions asking;
    asking.m_crashHandler.m_dwDumpOnNew = 1;
    CDebugOptionsCrashHandler handler;
    ASSERT_TRUE(handler.Install(asking));
    ASSERT_TRUE(handler.IsEnabled());
    CDebugOptions quiet;
    // The default options contain no action that enables a handler, so this Install copies their
    // values but does not turn off what the first one turned on. The handler stays installed with
    // its dump flag for type 2 back at 0.
    EXPECT_TRUE(handler.Install(quiet));
    EXPECT_TRUE(handler.IsEnabled());
    EXPECT_FALSE(handler.GetDumpOn(2)) << "with the new options";
}
