// isolate.ini, the silo and the registry root. Each scenario of the cached
// process-wide state runs in its own copy of the library, loaded from a
// folder under C:\ of the test prefix, and is driven through its ordinals.
#include <gtest/gtest.h>
#include "dvIsolation.h"
#include "debug_capture.h"
#include "registry_witness.h"
#include "threads.h"
#include "trace_witness.h"
#include <memory>
#include <string>
#include <vector>

using dvLib::CIsolation;
using namespace brevik_test;

namespace {

// The process id in the name keeps two runs at the same time out of each other's folders. Every
// fixture folder lies below this one, so a single removal at the end covers them all.
const std::wstring kBase = L"C:\\brevik-iso-" + Pid();
const wchar_t kGuid[] = L"{0a1b2c3d-4e5f-6789-abcd-ef0123456789}";

typedef BOOL (*InitFn)(const wchar_t*);
typedef const wchar_t* (*TextFn)();
typedef BOOL (*SetHiveFn)(const wchar_t*);

// Each accessor looks its ordinal up in this copy's module and returns the function without
// calling it. That is why the tests write two pairs of parentheses, as in copy.GetSilo()(). The
// ordinals must match the library's exports.
struct Copy {
    HMODULE module;
    InitFn Init() const { return Ordinal<InitFn>(module, 2471); }
    TextFn GetSilo() const { return Ordinal<TextFn>(module, 2472); }
    TextFn GetRegistryRoot() const { return Ordinal<TextFn>(module, 2473); }
    SetHiveFn SetRegistryHive() const { return Ordinal<SetHiveFn>(module, 2476); }
};

// Returns a value, so it cannot use an ASSERT macro, which needs a void function. A failed load is
// recorded and the caller goes on with a null module.
Copy Place(const std::wstring& folder, const std::wstring& name) {
    Copy c{LoadLibraryCopy(folder, name)};
    EXPECT_NE(nullptr, c.module);
    return c;
}

void WriteAnsi(const std::wstring& path, const std::string& text) { WriteFileBytes(path, text.data(), text.size()); }

// The length 2 is given for the mark and the text is added by its size, so neither depends on a
// terminator and none is written to the file. The characters go out as they lie in memory, which
// on Windows is the little-endian order the mark FF FE announces.
void WriteUtf16(const std::wstring& path, const std::wstring& text) {
    std::string bytes("\xFF\xFE", 2);
    bytes.append(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
    WriteFileBytes(path, bytes.data(), bytes.size());
}

// Cuts each wide character down to one char, which is right only for ASCII. Keep fixture texts,
// folder names and keys ASCII, or the ANSI file no longer holds the same text as the UTF-16 one.
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// Each oddity here is read by a case below: a silo in a comment ahead of any section, one in
// another section, one commented out inside the right section, blanks after a header and around a
// key and its value, a key without an equals sign and one without a value. The last line has no CR
// LF and is still read, as "late".
const wchar_t kIniText[] =
    L"; silo={11111111-1111-1111-1111-111111111111}\r\n"
    L"[other]\r\n"
    L"silo=wrong\r\n"
    L"[Isolation]  \r\n"
    L"  # silo=commented\r\n"
    L"\t reghive \t=  Software\\Hive  \r\n"
    L"silo={AbCdEf01-2345-6789-abcd-ef0123456789}\r\n"
    L"novalue\r\n"
    L"empty=\r\n"
    L"[next]\r\n"
    L"silo=late";

class RemoveFixtures : public ::testing::Environment {
public:
    // Runs once after the last test, so every placed copy and its files stay on disk while any
    // test may still use them.
    void TearDown() override { RemovePlacedFiles(kBase); }
};
// The environment has to be registered before the tests are run, which the initialization of this
// constant does. Googletest takes ownership of the object, so it must not be deleted here.
const auto* const s_removeFixtures = ::testing::AddGlobalTestEnvironment(new RemoveFixtures);

TEST(Isolation, GuidText) {
    // The malformed texts each break one thing: a digit, a brace, the end, a separator. The one
    // with "abcdef-0123456789" has the same 38 characters and the same number of digits and dashes
    // as a good one, with only its last dash two places late, so a check that merely counts would
    // accept it.
    struct Case {
        const wchar_t* text;
        BOOL ok;
    } cases[] = {
        {L"{0a1b2c3d-4e5f-6789-abcd-ef0123456789}", TRUE},
        {L"{0A1B2C3D-4E5F-6789-ABCD-EF0123456789}", TRUE},
        {L"{0a1b2c3d-4e5f-6789-abcd-ef012345678g}", FALSE},
        {L"{0a1b2c3d-4e5f-6789-abcd-ef0123456789", FALSE},
        {L"0a1b2c3d-4e5f-6789-abcd-ef0123456789}", FALSE},
        {L"{0a1b2c3d-4e5f-6789-abcd-ef0123456789}x", FALSE},
        {L"{0a1b2c3d+4e5f-6789-abcd-ef0123456789}", FALSE},
        {L"{0a1b2c3d-4e5f-6789-abcdef-0123456789}", FALSE},
        {L"", FALSE},
        {NULL, FALSE},
    };
    // The NULL case needs its own message text, because Narrow would build a wstring from a null
    // pointer.
    for (const Case& c : cases) EXPECT_EQ(c.ok, CIsolation::IsGuidString(c.text)) << (c.text ? Narrow(c.text) : "NULL");
}

TEST(Isolation, IniValuesReadTheSameFromAnsiAndUtf16) {
    const std::wstring folder = kBase + L"\\ini";
    MakeFolders(folder);
    const std::wstring ansi = folder + L"\\ansi.ini", wide = folder + L"\\wide.ini";
    WriteAnsi(ansi, Narrow(kIniText));
    WriteUtf16(wide, kIniText);

    struct Case {
        // The name asked for may itself carry brackets and outer blanks: " [isolation] " finds the
        // same section as "isolation".
        const wchar_t* section;
        const wchar_t* key;
        // Expected not only for a missing section or key, but also for a key without an equals
        // sign and for an empty value. NULL acts as an empty default.
        const wchar_t* def;
        // The buffer size passed in, terminator included. A value is cut to chars - 1 but a
        // default to chars - 2: silo with 10 gives the nine characters "{AbCdEf01", while
        // "Default" with 5 gives "Def" and with 2 gives nothing.
        DWORD chars;
        const wchar_t* text;
    } cases[] = {
        {L"isolation", L"silo", L"D", 64, L"{AbCdEf01-2345-6789-abcd-ef0123456789}"},
        {L" [isolation] ", L"SILO", L"D", 64, L"{AbCdEf01-2345-6789-abcd-ef0123456789}"},
        {L"isolation", L"reghive", L"D", 64, L"Software\\Hive"},
        {L"isolation", L"novalue", L"D", 64, L"D"},
        {L"isolation", L"empty", L"D", 64, L"D"},
        {L"isolation", L"missing", L"Default", 64, L"Default"},
        {L"isolation", L"missing", L"Default", 5, L"Def"},
        {L"isolation", L"missing", NULL, 64, L""},
        {L"isolation", L"silo", L"D", 10, L"{AbCdEf01"},
        {L"other", L"silo", L"D", 64, L"wrong"},
        {L"next", L"silo", L"D", 64, L"late"},
        {L"nosuch", L"silo", L"D", 64, L"D"},
        {L"isolation", L"silo", L"Default", 1, L""},
        {L"isolation", L"missing", L"Default", 1, L""},
        {L"isolation", L"missing", L"Default", 2, L""},
    };
    for (const std::wstring& path : {ansi, wide}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(Narrow(path + L" " + c.section + L"/" + c.key) + " " + std::to_string(c.chars));
            // Must stay longer than the largest size in the table, 64, because buffer[c.chars] is
            // read below. The '#' filling makes a write beyond the stated size visible there.
            wchar_t buffer[80];
            wmemset(buffer, L'#', 80);
            DWORD n = CIsolation::ReadIniString(c.section, c.key, c.def, buffer, c.chars, path.c_str());
            EXPECT_STREQ(c.text, buffer);
            // The result counts the characters stored without the terminator, also when the text
            // was cut.
            EXPECT_EQ(wcslen(c.text), n);
            EXPECT_EQ(L'#', buffer[c.chars]) << "wrote past the buffer";
        }
        // The whole section as a list; cut lists still end in two NULs.
        const wchar_t whole[] = L"reghive=Software\\Hive\0silo={AbCdEf01-2345-6789-abcd-ef0123456789}\0novalue\0empty=\0";
        // Counts the NUL behind each entry but not the literal's own final one: 22 + 44 + 8 + 7 =
        // 81. The comparison below takes one character more and so checks the second NUL that
        // closes the list. Comments are left out of the list and blanks trimmed, but "novalue" and
        // "empty=" are in it, although reading either key gives the default.
        const DWORD wholeChars = sizeof whole / sizeof whole[0] - 1;
        wchar_t list[120];
        wmemset(list, L'#', 120);
        EXPECT_EQ(wholeChars, CIsolation::ReadIniString(L"isolation", NULL, NULL, list, 120, path.c_str()));
        EXPECT_EQ(0, wmemcmp(whole, list, wholeChars + 1));
        for (DWORD chars : {10u, 2u, 1u}) {
            SCOPED_TRACE(chars);
            wmemset(list, L'#', 120);
            // Two places are kept for the closing NULs. With 10 characters, the eight of
            // "reghive=" fit and the NULs stand at 8 and 9; with 2 only the NULs fit.
            DWORD cut = chars >= 2 ? chars - 2 : 0;
            EXPECT_EQ(cut, CIsolation::ReadIniString(L"isolation", NULL, NULL, list, chars, path.c_str()));
            EXPECT_EQ(0, wmemcmp(whole, list, cut));
            EXPECT_EQ(L'\0', list[cut]);
            // A buffer of one character has room for a single NUL, and list[1] must still hold its
            // '#'.
            if (chars >= 2) {
                EXPECT_EQ(L'\0', list[cut + 1]);
            }
            EXPECT_EQ(L'#', list[chars]);
        }
        wmemset(list, L'#', 120);
        EXPECT_EQ(0u, CIsolation::ReadIniString(L"nosuch", NULL, NULL, list, 120, path.c_str()));
        // An unknown section gives an empty list, which is still closed by two NULs although the
        // result is 0.
        EXPECT_EQ(0, wmemcmp(L"\0\0", list, 2));
    }

    // Lines must end in CR LF: a LF-only file has none; a missing file gives the default.
    const std::wstring lf = folder + L"\\lf.ini";
    WriteAnsi(lf, "[isolation]\nsilo=x\n");
    for (const std::wstring& path : {lf, folder + L"\\missing.ini"}) {
        wchar_t buffer[16];
        EXPECT_EQ(1u, CIsolation::ReadIniString(L"isolation", L"silo", L"D", buffer, 16, path.c_str()));
        EXPECT_STREQ(L"D", buffer);
    }
    // A size of zero, a null path or a null buffer is refused with 0 and nothing is stored, not
    // even a terminator. A path to a missing file differs: it stores the default.
    wchar_t untouched[4] = L"xyz";
    EXPECT_EQ(0u, CIsolation::ReadIniString(L"isolation", L"silo", L"D", untouched, 0, ansi.c_str()));
    EXPECT_EQ(0u, CIsolation::ReadIniString(L"isolation", L"silo", L"D", untouched, 4, NULL));
    EXPECT_EQ(0u, CIsolation::ReadIniString(L"isolation", L"silo", L"D", NULL, 4, ansi.c_str()));
    EXPECT_STREQ(L"xyz", untouched);
}

// A section or key whose name only begins with the one asked for is another
// one: an old section or a backup key ahead of the real one is passed over.
TEST(Isolation, IniNamesMatchWholeNotByTheirBeginning) {
    const std::wstring folder = kBase + L"\\prefixed";
    MakeFolders(folder);
    // The decoys stand ahead of the real entries, so a reader that took the first name with the
    // right beginning would return their text. [ISOLATION] and [ isolation ] are two headers of
    // one section, and the keys below both belong to it; extra lies between them under another
    // name and must not be found.
    const std::wstring text =
        L"[isolation_old]\r\n"
        L"silo={99999999-9999-9999-9999-999999999999}\r\n"
        L"[ISOLATION]\r\n"
        L"silo_backup={88888888-8888-8888-8888-888888888888}\r\n"
        L"siloX = wrong\r\n"
        L"reghive2=Software\\Wrong\r\n"
        L"  Silo  = {0a1b2c3d-4e5f-6789-abcd-ef0123456789} \r\n"
        L"reghive=Software\\Right\r\n"
        L"[isolation old]\r\n"
        L"extra=1\r\n"
        L"[ isolation ]\r\n"
        L"later=2\r\n";
    const std::wstring ansi = folder + L"\\ansi.ini", wide = folder + L"\\wide.ini";
    WriteAnsi(ansi, Narrow(text));
    WriteUtf16(wide, text);
    // "sil" and "isol" test the opposite direction: a name asked for that is only the beginning of
    // a stored one must give the default "D" too.
    struct Case {
        const wchar_t* section;
        const wchar_t* key;
        const wchar_t* text;
    } cases[] = {
        {L"isolation", L"silo", L"{0a1b2c3d-4e5f-6789-abcd-ef0123456789}"},
        {L"Isolation", L"SILO", L"{0a1b2c3d-4e5f-6789-abcd-ef0123456789}"},
        {L"isolation", L"reghive", L"Software\\Right"},
        {L"isolation", L"silo_backup", L"{88888888-8888-8888-8888-888888888888}"},
        {L"isolation", L"sil", L"D"},
        {L"isolation", L"later", L"2"},   // a header with blanks inside its brackets
        {L"isolation", L"extra", L"D"},
        {L"isolation_old", L"silo", L"{99999999-9999-9999-9999-999999999999}"},
        {L"isol", L"silo", L"D"},
    };
    for (const std::wstring& path : {ansi, wide}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(Narrow(path + L" " + c.section + L"/" + c.key));
            wchar_t buffer[64];
            EXPECT_EQ(wcslen(c.text), CIsolation::ReadIniString(c.section, c.key, L"D", buffer, 64, path.c_str()));
            EXPECT_STREQ(c.text, buffer);
        }
        // The whole section lists only its own lines.
        const wchar_t whole[] = L"silo_backup={88888888-8888-8888-8888-888888888888}\0siloX=wrong\0"
                                L"reghive2=Software\\Wrong\0Silo={0a1b2c3d-4e5f-6789-abcd-ef0123456789}\0"
                                L"reghive=Software\\Right\0later=2\0";
        // The expected list joins the lines of both blocks of the section in file order, keeps the
        // key's spelling from the file ("Silo") and leaves out extra=1.
        const DWORD wholeChars = sizeof whole / sizeof whole[0] - 1;
        wchar_t list[300];
        EXPECT_EQ(wholeChars, CIsolation::ReadIniString(L"isolation", NULL, NULL, list, 300, path.c_str()));
        EXPECT_EQ(0, wmemcmp(whole, list, wholeChars + 1));
    }
}

// What follows a section header's closing bracket (a note an installer
// leaves there) is not part of the section's name.
TEST(Isolation, IniHeadersEndAtTheirClosingBracket) {
    const std::wstring folder = kBase + L"\\noted";
    MakeFolders(folder);
    // The notes follow the bracket after a blank, after a tab and directly. The last header opens
    // isolation a second time, so reghive is found only if both its inner blanks and its note are
    // ignored.
    const std::wstring text =
        L"[isolation_old] ; before the upgrade\r\n"
        L"silo={99999999-9999-9999-9999-999999999999}\r\n"
        L"[isolation] ; written by setup\r\n"
        L"silo={0a1b2c3d-4e5f-6789-abcd-ef0123456789}\r\n"
        L"[other]\t# not ours\r\n"
        L"silo=other\r\n"
        L"[ Isolation ]# again\r\n"
        L"reghive=Software\\Right\r\n";
    const std::wstring ansi = folder + L"\\ansi.ini", wide = folder + L"\\wide.ini";
    WriteAnsi(ansi, Narrow(text));
    WriteUtf16(wide, text);
    struct Case {
        const wchar_t* section;
        const wchar_t* key;
        const wchar_t* text;
    } cases[] = {
        {L"isolation", L"silo", L"{0a1b2c3d-4e5f-6789-abcd-ef0123456789}"},
        {L"isolation", L"reghive", L"Software\\Right"},
        {L"isolation_old", L"silo", L"{99999999-9999-9999-9999-999999999999}"},
        {L"other", L"silo", L"other"},
    };
    for (const std::wstring& path : {ansi, wide}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(Narrow(path + L" " + c.section + L"/" + c.key));
            wchar_t buffer[64];
            EXPECT_EQ(wcslen(c.text), CIsolation::ReadIniString(c.section, c.key, L"D", buffer, 64, path.c_str()));
            EXPECT_STREQ(c.text, buffer);
        }
    }
}

TEST(Isolation, SiloIsFoundAboveTheModule) {
    // isolate.ini two folders above the module's own folder.
    const std::wstring found = kBase + L"\\found";
    // The copy is placed first because that provides the folders into which isolate.ini is then
    // written. CIsolation is called directly here, and the module handle tells it where the search
    // begins.
    Copy copy = Place(found + L"\\a\\b", L"found.dll");
    WriteUtf16(found + L"\\isolate.ini", std::wstring(L"[isolation]\r\nsilo=") + kGuid + L"\r\n");
    wchar_t silo[40];
    EXPECT_EQ(0u, CIsolation::ReadSiloFromIni(copy.module, silo, 40));
    EXPECT_STREQ(kGuid, silo);
    // A silo is 38 characters and needs 39 with its terminator. A buffer of 37 is refused as a bad
    // parameter, not filled with a cut text.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, CIsolation::ReadSiloFromIni(copy.module, silo, 37));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, CIsolation::ReadSiloFromIni(NULL, silo, 40));

    wchar_t hive[100];
    // This isolate.ini has no reghive, so the call succeeds with the default hive. The copy
    // without an isolate.ini gets the same answer below.
    EXPECT_EQ(0u, CIsolation::GetRegistryHive(copy.module, hive, 100));
    EXPECT_STREQ(L"Software\\Talvane\\Isolation", hive);

    // A malformed silo counts as none.
    Copy bad = Place(kBase + L"\\bad", L"bad.dll");
    WriteAnsi(kBase + L"\\bad\\isolate.ini", "[isolation]\r\nsilo={0a1b2c3d-4e5f-6789-abcd-ef012345678g}\r\n");
    EXPECT_EQ(ERROR_INVALID_DATA, CIsolation::ReadSiloFromIni(bad.module, silo, 40));
    EXPECT_STREQ(L"", silo);

    // The search climbs through the parent folders, so no fixture may put an isolate.ini directly
    // into kBase: this copy would find it and the test would fail.
    Copy absent = Place(kBase + L"\\absent", L"absent.dll");
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, CIsolation::ReadSiloFromIni(absent.module, silo, 40));
    EXPECT_EQ(0u, CIsolation::GetRegistryHive(absent.module, hive, 100));
    EXPECT_STREQ(L"Software\\Talvane\\Isolation", hive);
    EXPECT_EQ(nullptr, absent.GetSilo()());
    EXPECT_EQ(nullptr, absent.GetRegistryRoot()());
    // Without a silo the override is refused.
    EXPECT_FALSE(absent.SetRegistryHive()(L"Software\\Other"));
}

// An isolate.ini that yields no silo leaves the process silently without
// one; the library says so in a trace point with the file and what it read.
TEST(Isolation, AnIniWithoutAUsableSiloIsTraced) {
    // The isolation unit's trace GUID and its message for such a file.
    const GUID unit = {0xb3f1d6a2, 0x57c4, 0x4e0b, {0x8d, 0x19, 0x6a, 0x2e, 0x0f, 0x4c, 0x7b, 0x85}};
    const USHORT iniWithoutSilo = 6;
    const std::string guid = Narrow(kGuid);
    struct Case {
        const char* name;
        // In "lf" and "bom" the section is never recognised, once for want of CR LF and once
        // because three bytes stand before its bracket, so the trace has no silo text to show. In
        // "nobraces" the value is read, and substr(1, 36) drops the first and last of its 38
        // characters.
        std::string text;
        // "toolong" is 39 characters and fills the buffer of 40 exactly with its terminator. It is
        // expected to be reported as an insufficient buffer, not as invalid data, and the trace
        // still carries all 39.
        DWORD code;
        std::wstring read;  // the silo text that the trace carries ("<NULL>" for none)
    } cases[] = {
        {"lf", "[isolation]\nsilo=" + guid + "\n", ERROR_INVALID_DATA, L"<NULL>"},
        {"bom", "\xEF\xBB\xBF[isolation]\r\nsilo=" + guid + "\r\n", ERROR_INVALID_DATA, L"<NULL>"},
        {"nobraces", "[isolation]\r\nsilo=" + guid.substr(1, 36) + "\r\n", ERROR_INVALID_DATA,
         std::wstring(kGuid).substr(1, 36)},
        {"nosilo", "[isolation]\r\nreghive=Software\\Other\r\n", ERROR_INVALID_DATA, L"<NULL>"},
        {"toolong", "[isolation]\r\nsilo=" + guid + "x\r\n", ERROR_INSUFFICIENT_BUFFER, std::wstring(kGuid) + L"x"},
        {"good", "[isolation]\r\nsilo=" + guid + "\r\n", 0, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring folder = kBase + L"\\unread-" + std::wstring(c.name, c.name + strlen(c.name));
        // Each case gets a folder and a copy of its own, since a copy keeps the silo state it has
        // once worked out.
        Copy copy = Place(folder, L"unread.dll");
        const std::wstring ini = folder + L"\\isolate.ini";
        WriteAnsi(ini, c.text);
        // Must exist before the read whose events it collects. The events are taken out before
        // GetSilo runs on the copy, so nothing traced by that call can enter the count of one.
        testing_support::TraceWitness witness;
        wchar_t silo[40];
        EXPECT_EQ(c.code, CIsolation::ReadSiloFromIni(copy.module, silo, 40));
        std::vector<testing_support::TraceEvent> traced;
        for (const testing_support::TraceEvent& e : witness.Events())
            if (IsEqualGUID(e.guid, unit) && e.number == iniWithoutSilo) traced.push_back(e);
        if (c.code == 0) {
            EXPECT_STREQ(kGuid, silo);
            EXPECT_TRUE(traced.empty());
            continue;
        }
        // Fatal, as is the check of the argument count, because the lines after them index into
        // these vectors.
        ASSERT_EQ(1u, traced.size());
        EXPECT_EQ(3u, traced[0].level) << "a warning";
        ASSERT_EQ(3u, traced[0].args.size());
        // Arguments arrive as raw bytes. The two texts are read back as wide characters, and the
        // code is compared as the bytes of a DWORD, so its size is checked along with its value.
        EXPECT_EQ(ini, reinterpret_cast<const wchar_t*>(traced[0].args[0].c_str()));
        EXPECT_EQ(c.read, reinterpret_cast<const wchar_t*>(traced[0].args[1].c_str()));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&c.code), sizeof c.code), traced[0].args[2]);
        // The copy of the library beside the file runs without a silo.
        EXPECT_EQ(nullptr, copy.GetSilo()());
    }
}

TEST(Isolation, MissingHiveIsReportedAndUsed) {
    const std::wstring folder = kBase + L"\\hive";
    Copy copy = Place(folder, L"hive.dll");
    // The process id makes a key name that should not exist in the registry, which is what the
    // test needs.
    const std::wstring hive = L"Software\\BrevikMissingHive-" + Pid();
    WriteAnsi(folder + L"\\isolate.ini", Narrow(L"[isolation]\r\nsilo=" + std::wstring(kGuid) + L"\r\nreghive=" + hive + L"\r\n"));
    // Has to be listening before the first GetRegistryRoot, since the message comes while the root
    // is being worked out. The missing key is only reported: the root is still built from the
    // configured hive.
    testing_support::DebugCapture debugger;
    const wchar_t* root = copy.GetRegistryRoot()();
    ASSERT_NE(nullptr, root);
    EXPECT_EQ(hive + L"\\" + kGuid, root);
    EXPECT_STREQ(kGuid, copy.GetSilo()());
    EXPECT_TRUE(debugger.Contains("CIsolation::GetRegistryHive(): RegOpenKeyEx() returned ERROR_FILE_NOT_FOUND"));
}

TEST(Isolation, HostGivenSiloAndOneHiveOverride) {
    Copy copy = Place(kBase + L"\\given", L"given.dll");
    // A refused text must not settle the copy's state: GetSilo answers null in between, and the
    // Init with a good GUID still succeeds.
    EXPECT_FALSE(copy.Init()(L"not a guid"));
    EXPECT_EQ(nullptr, copy.GetSilo()());
    ASSERT_TRUE(copy.Init()(kGuid));
    EXPECT_STREQ(kGuid, copy.GetSilo()());
    // Kept as the pointer, not copied, so that the comparison after the override reads the
    // library's own memory again.
    const wchar_t* before = copy.GetRegistryRoot()();
    const std::wstring expected = std::wstring(L"Software\\Talvane\\Isolation\\") + kGuid;
    ASSERT_NE(nullptr, before);
    EXPECT_EQ(expected, before);

    ASSERT_TRUE(copy.SetRegistryHive()(L"Software\\Other"));
    EXPECT_EQ(std::wstring(L"Software\\Other\\") + kGuid, copy.GetRegistryRoot()());
    // The text handed out before the override is still alive and unchanged.
    EXPECT_EQ(expected, before);
    // Only one override per process.
    EXPECT_TRUE(copy.SetRegistryHive()(L"Software\\Third"));
    // The second override answers TRUE although it changes nothing, so success does not mean that
    // the given hive is in use. The race test below relies on this, as all its threads ask for the
    // override.
    EXPECT_EQ(std::wstring(L"Software\\Other\\") + kGuid, copy.GetRegistryRoot()());
}

TEST(Isolation, ThreadsRacingTheFirstInitShareOneRoot) {
    // The first Init and the hive override fill the process's cached texts;
    // threads arriving together must find them filled once, under the lock.
    Copy copy = Place(kBase + L"\\race", L"race.dll");
    // The ordinals are looked up before any thread starts, so that the threads race in the
    // library's calls and not in the lookup.
    auto init = copy.Init();
    auto root = copy.GetRegistryRoot();
    auto hive = copy.SetRegistryHive();
    testing_threads::Signal go;
    const wchar_t* roots[8] = {};
    BOOL results[8] = {};
    {
        // The inner block destroys the threads before the arrays are read; the checks below rely
        // on their having finished by then.
        std::vector<std::unique_ptr<testing_threads::Thread>> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back(new testing_threads::Thread([&, i] {
                go.Wait();
                // Each thread writes only its own slot, so the arrays need no lock. It asks for
                // the root after its own override call, so even the slowest or first thread must
                // see the overridden hive, not the default.
                results[i] = init(kGuid) && hive(L"Software\\Other");
                roots[i] = root();
            }));
        go.Set();
    }
    const std::wstring expected = std::wstring(L"Software\\Other\\") + kGuid;
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(results[i]) << i;
        ASSERT_NE(nullptr, roots[i]) << i;
        // Compares the addresses, not the texts: every thread must be given the same stored
        // string. The next check compares the text.
        EXPECT_EQ(roots[0], roots[i]) << i;
        EXPECT_EQ(expected, roots[i]) << i;
    }
}

} // namespace
