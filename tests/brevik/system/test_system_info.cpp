// CSystemInfo and its records, through the import library. Children that
// print their own module list (probe_process_target.exe) and Wine's wmic
// are the outside accounts the listings are checked against.
#include <gtest/gtest.h>
#include "dvSystemInfo.h"
#include "privilege_witness.h"
#include "process_target.h"
#include <algorithm>
#include <sstream>

using namespace dvLib;
using namespace testing_support;

namespace {

std::wstring FileName(const std::wstring& path) { return path.substr(path.find_last_of(L"\\/") + 1); }

// The record's modules against the child's own list; the PSAPI and Toolhelp
// ways keep the main image (the list's first entry) in the record's base
// part, the loader-list way keeps it in the map.
void ExpectModules(const CModuleMap& read, const std::vector<TargetModule>& own, bool withMainImage) {
    size_t first = withMainImage ? 0 : 1;
    EXPECT_EQ(own.size() - first, read.size());
    for (size_t i = first; i < own.size(); ++i) {
        HMODULE handle = reinterpret_cast<HMODULE>(own[i].base);
        auto found = read.find(handle);
        ASSERT_NE(read.end(), found) << i;
        EXPECT_EQ(reinterpret_cast<void*>(own[i].base), found->second.m_pBaseAddress);
        EXPECT_EQ(own[i].size, found->second.m_dwImageSize) << i;
        EXPECT_EQ(0, _wcsicmp(own[i].path.c_str(), found->second.m_strPath)) << i;
    }
}

void ExpectMainImage(const CProcessRecord& record, const ProcessTarget& child) {
    EXPECT_EQ(child.Id(), record.m_dwProcessId);
    EXPECT_EQ(GetCurrentProcessId(), record.m_dwParentProcessId);
    EXPECT_FALSE(record.m_bWow64);
    EXPECT_EQ(0, _wcsicmp(child.modules[0].path.c_str(), record.m_strPath)) << record.m_strPath.GetString();
    EXPECT_EQ(reinterpret_cast<void*>(child.modules[0].base), record.m_pBaseAddress);
    EXPECT_EQ(child.modules[0].size, record.m_dwImageSize);
}

// GetProcess in each method given, and the loader-list way, against the
// child's own account.
void ExpectEveryWayAgrees(const ProcessTarget& child, std::initializer_list<DWORD> methods) {
    CSystemInfo info;
    ASSERT_TRUE(info.Load());
    for (DWORD method : methods) {
        info.SetEnumMethod(method);
        EXPECT_EQ(method, info.GetEnumMethod());
        CProcessRecord record;
        ASSERT_TRUE(info.GetProcess(child.Id(), record)) << method;
        ExpectMainImage(record, child);
        ExpectModules(record.m_modules, child.modules, false);
    }
    CProcessRecord fromLoader;
    fromLoader.m_dwProcessId = child.Id();
    ASSERT_TRUE(CSystemInfo::FillModulesFromPEB(fromLoader));
    ExpectModules(fromLoader.m_modules, child.modules, true);
}

struct WmicProcess {
    DWORD parent;
    std::wstring name;
};

// Wine's wmic: UTF-16 text in fixed-width columns under a header line.
std::map<DWORD, WmicProcess> WmicProcesses() {
    std::string raw;
    RunProgram(L"C:\\windows\\system32\\wbem\\wmic.exe", L"process get ProcessId,ParentProcessId,Name", raw);
    std::wstring text(reinterpret_cast<const wchar_t*>(raw.data()), raw.size() / sizeof(wchar_t));
    if (!text.empty() && text[0] == 0xFEFF) text.erase(0, 1);
    std::wistringstream lines(text);
    std::wstring header, line;
    std::getline(lines, header);
    const size_t parentAt = header.find(L"ParentProcessI"), idAt = header.find(L" ProcessI") + 1;
    std::map<DWORD, WmicProcess> found;
    while (std::getline(lines, line)) {
        if (line.size() <= idAt) continue;
        std::wstring name = line.substr(0, parentAt);
        name.erase(name.find_last_not_of(L" \r") + 1);
        found[wcstoul(line.c_str() + idAt, nullptr, 10)] = {(DWORD)wcstoul(line.c_str() + parentAt, nullptr, 10), name};
    }
    return found;
}

// Whether the process was started before this one and still runs: such a
// process cannot have ended and left its id to another between two listings.
bool LongLived(DWORD id) {
    static const ULONGLONG ownStart = [] {
        FILETIME created, exited, kernel, user;
        GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
        return ((ULONGLONG)created.dwHighDateTime << 32) | created.dwLowDateTime;
    }();
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (!process) return false;
    FILETIME created, exited, kernel, user;
    DWORD code = 0;
    bool alive = GetProcessTimes(process, &created, &exited, &kernel, &user) && GetExitCodeProcess(process, &code) &&
                 code == STILL_ACTIVE &&
                 (((ULONGLONG)created.dwHighDateTime << 32) | created.dwLowDateTime) < ownStart;
    CloseHandle(process);
    return alive;
}

} // namespace

TEST(SystemInfoRecords, CopiesAreWholeAndIndependent) {
    CProcessRecord process;
    process.m_dwProcessId = 8;
    process.m_dwParentProcessId = 4;
    process.m_bWow64 = TRUE;
    process.m_strPath = L"C:\\main.exe";
    process.m_modules[reinterpret_cast<HMODULE>(0x10000)].m_strPath = L"C:\\a.dll";
    CProcessRecord copy(process);
    process.m_modules.begin()->second.m_strPath = L"changed";
    EXPECT_STREQ(L"C:\\a.dll", copy.m_modules.begin()->second.m_strPath.GetString());
    EXPECT_STREQ(L"C:\\main.exe", copy.m_strPath.GetString());
    EXPECT_EQ(4u, copy.m_dwParentProcessId);
    copy = copy;
    EXPECT_STREQ(L"C:\\main.exe", copy.m_strPath.GetString());

    CModuleRecord module;
    module.m_strPath = L"C:\\b.dll";
    module.m_dwImageSize = 0x2000;
    module = module;
    EXPECT_STREQ(L"C:\\b.dll", module.m_strPath.GetString());
    CModuleRecord moved;
    moved = static_cast<CModuleRecord&&>(module);
    EXPECT_STREQ(L"C:\\b.dll", moved.m_strPath.GetString());
    EXPECT_EQ(0x2000u, moved.m_dwImageSize);

    copy.Reset();
    EXPECT_TRUE(copy.m_modules.empty());
    EXPECT_TRUE(copy.m_strPath.IsEmpty());
    EXPECT_EQ(0u, copy.m_dwProcessId + copy.m_dwParentProcessId + copy.m_bWow64 + copy.m_dwImageSize);
    EXPECT_EQ(8u, process.m_dwProcessId);
    EXPECT_STREQ(L"changed", process.m_modules.begin()->second.m_strPath.GetString());
}

TEST(SystemInfo, EveryWayAgreesWithTheChildsOwnAccount) {
    ProcessTarget child;
    ASSERT_TRUE(child.Ready());
    ExpectEveryWayAgrees(child, {CSystemInfo::EnumToolhelp, CSystemInfo::EnumPsapi, CSystemInfo::EnumAutomatic});

    CNtDllModule ntdll;
    ASSERT_TRUE(ntdll.Load());
    DWORD parent = 99;
    EXPECT_TRUE(ntdll.GetParentProcessId(child.Id(), parent));
    EXPECT_EQ(GetCurrentProcessId(), parent);
    EXPECT_FALSE(ntdll.GetParentProcessId((DWORD)0xFFFFFFF3, parent));
    EXPECT_EQ(0u, parent);
    // Every listing enabled SeDebugPrivilege for its duration only.
    EXPECT_EQ(0, WitnessedAttributes(L"SeDebugPrivilege"));
}

TEST(SystemInfo, TheListingMatchesWmic) {
    std::map<DWORD, WmicProcess> wmic = WmicProcesses();
    ASSERT_TRUE(wmic.count(GetCurrentProcessId())) << "wmic lists this process";
    CSystemInfo info;
    ASSERT_TRUE(info.Load());
    CProcessMap processes;
    // Other tests' processes come and go meanwhile: the result may be false
    // when one ended during the listing, and an ended one's id may name
    // another process by the second listing. This process and those older
    // than it that still run must agree.
    info.EnumProcesses(processes);
    size_t compared = 0;
    for (const auto& w : wmic) {
        if (w.first != GetCurrentProcessId() && !LongLived(w.first)) continue;
        auto found = processes.find(w.first);
        ASSERT_NE(processes.end(), found) << w.first;
        EXPECT_EQ(w.second.parent, found->second.m_dwParentProcessId) << w.first;
        EXPECT_EQ(0, _wcsicmp(w.second.name.c_str(), FileName(found->second.m_strPath.GetString()).c_str()))
            << found->second.m_strPath.GetString();
        ++compared;
    }
    EXPECT_GE(compared, 3u);
    for (const auto& p : processes) {
        EXPECT_EQ(p.first, p.second.m_dwProcessId);
        EXPECT_FALSE(p.second.m_strPath.IsEmpty()) << p.first;
    }
}

// The same program under names that Wine gives other settings: PSAPI hidden
// (the PSAPI way fails with nothing found, the others fill through
// Toolhelp), and Windows 2000 reported (the Toolhelp way first asks whether
// the process has run at all; this one has).
TEST(SystemInfo, ProgramsWithPsapiHiddenOrAsWindows2000ListThroughWhatTheyHave) {
    struct Case {
        const wchar_t* name;
        const wchar_t* version;
        RenamedProgram::Overrides overrides;
        const char* expected;
    } cases[] = {
        {L"brevik_nopsapi.exe", nullptr, {{L"psapi", L""}},
         "psapi 0\nwin2k 0\nload 1\nmethod 0 get 1 own 1 list 1 self 1\nmethod 1 get 1 own 1 list 1 self 1\n"
         "method 2 get 0 own 0 list 0 self 0\n"},
        {L"brevik_sysinfo_win2k.exe", L"win2k", {},
         "psapi 1\nwin2k 1\nload 1\nmethod 0 get 1 own 1 list 1 self 1\nmethod 1 get 1 own 1 list 1 self 1\n"
         "method 2 get 1 own 1 list 1 self 1\n"},
    };
    for (const Case& c : cases) {
        RenamedProgram probe(L"probe_system_info.exe", c.name, c.version ? L"Version" : nullptr, c.version, c.overrides);
        std::string output;
        ASSERT_EQ(0, probe.Run(L"", output));
        output.erase(std::remove(output.begin(), output.end(), '\r'), output.end());
        EXPECT_EQ(c.expected, output);
    }
}

TEST(SystemInfo, UnknownMethodsAndUnloadedObjectsFail) {
    CSystemInfo info;
    for (DWORD method : {0u, 1u, 2u, 3u}) {
        info.SetEnumMethod(method);
        CProcessMap processes;
        CProcessRecord record;
        EXPECT_FALSE(info.EnumProcesses(processes)) << "unloaded, method " << method;
        EXPECT_FALSE(info.GetProcess(GetCurrentProcessId(), record)) << "unloaded, method " << method;
        EXPECT_TRUE(processes.empty());
        EXPECT_TRUE(record.m_strPath.IsEmpty());
    }
    ASSERT_TRUE(info.Load());
    CProcessMap processes;
    CProcessRecord record;
    EXPECT_FALSE(info.EnumProcesses(processes));
    EXPECT_FALSE(info.GetProcess(GetCurrentProcessId(), record));
    EXPECT_TRUE(processes.empty());
    info.Unload();
    info.SetEnumMethod(CSystemInfo::EnumPsapi);
    EXPECT_FALSE(info.GetProcess(GetCurrentProcessId(), record));
}

TEST(SystemInfo, AProcessThatCannotBeOpenedIsLeftOutAndTheListingFails) {
    EmptyDaclSecurity noAccess;
    ProcessTarget guarded(L"", noAccess.Get());
    ASSERT_TRUE(guarded.Ready());
    CSystemInfo info;
    ASSERT_TRUE(info.Load());
    for (DWORD method : {CSystemInfo::EnumAutomatic, CSystemInfo::EnumToolhelp, CSystemInfo::EnumPsapi}) {
        info.SetEnumMethod(method);
        CProcessMap processes;
        EXPECT_FALSE(info.EnumProcesses(processes)) << method;
        EXPECT_EQ(0u, processes.count(guarded.Id())) << method;
        EXPECT_EQ(1u, processes.count(GetCurrentProcessId())) << method;
        CProcessRecord record;
        EXPECT_FALSE(info.GetProcess(guarded.Id(), record)) << method;
    }
}

namespace {

// PSAPI stand-ins for a process whose module list grows while it is read:
// each EnumProcessModules call finds `growth` more modules than the last
// one's array could hold (0: a list that grows once, from 300 to 700).
struct GrowingList {
    static int calls;
    static DWORD growth;
    static DWORD total;
    static std::vector<HMODULE> asked;

    static HMODULE Handle(DWORD i) { return reinterpret_cast<HMODULE>((ULONG_PTR)(i + 1) << 16); }
    static BOOL WINAPI EnumProcessModules(HANDLE, HMODULE* modules, DWORD bytes, DWORD* needed) {
        const DWORD room = bytes / sizeof(HMODULE);
        ++calls;
        total = growth ? room + growth : (calls == 1 ? 300 : 700);
        for (DWORD i = 0; i < total && i < room; ++i) modules[i] = Handle(i);
        *needed = total * sizeof(HMODULE);
        return TRUE;
    }
    static DWORD WINAPI GetModuleFileNameExW(HANDLE, HMODULE module, LPWSTR name, DWORD size) {
        asked.push_back(module);
        return (DWORD)swprintf(name, size, L"C:\\m%p.dll", (void*)module);
    }
    static BOOL WINAPI GetModuleInformation(HANDLE, HMODULE module, LPMODULEINFO info, DWORD) {
        info->lpBaseOfDll = module;
        info->SizeOfImage = 0x1000;
        info->EntryPoint = nullptr;
        return TRUE;
    }
    static BOOL WINAPI EnumProcesses(DWORD*, DWORD, DWORD*) { return FALSE; }
};
int GrowingList::calls;
DWORD GrowingList::growth;
DWORD GrowingList::total;
std::vector<HMODULE> GrowingList::asked;

class SystemInfoOverStandIns : public CSystemInfo {
public:
    SystemInfoOverStandIns() {
        m_psapi.EnumProcessModules = &GrowingList::EnumProcessModules;
        m_psapi.GetModuleFileNameExW = &GrowingList::GetModuleFileNameExW;
        m_psapi.GetModuleInformation = &GrowingList::GetModuleInformation;
        m_psapi.EnumProcesses = &GrowingList::EnumProcesses;
    }
};

} // namespace

// Modules loaded between two EnumProcessModules calls made the second
// answer larger than its array; the handles past the array's end were read
// all the same. A list that keeps growing is taken as far as the array holds.
TEST(SystemInfo, AModuleListThatGrowsWhileReadIsTakenOnlyFromTheArray) {
    struct Case {
        DWORD growth;
        int calls;
    } cases[] = {{0, 3}, {1, 5}};
    for (const Case& c : cases) {
        GrowingList::calls = 0;
        GrowingList::growth = c.growth;
        GrowingList::asked.clear();
        SystemInfoOverStandIns info;
        CProcessRecord record;
        EXPECT_TRUE(info.FillModulesPsapi(GetCurrentProcess(), record)) << c.growth;
        EXPECT_EQ(c.calls, GrowingList::calls) << c.growth;
        const DWORD read = c.growth ? GrowingList::total - c.growth : GrowingList::total;
        ASSERT_EQ(read, GrowingList::asked.size()) << c.growth;
        for (DWORD i = 0; i < read; ++i) ASSERT_EQ(GrowingList::Handle(i), GrowingList::asked[i]) << i;
        EXPECT_EQ(GrowingList::Handle(0), record.m_hModule);
        EXPECT_EQ(read - 1, record.m_modules.size());
    }
}

// The PSAPI way asks the target once per module and walks its loader list
// each time: slow under Wine, so it meets the big child once.
TEST(SystemInfo, AChildWithThreeHundredExtraModulesIsListedWhole) {
    ProcessTarget child(L"--copies 300");
    ASSERT_TRUE(child.Ready()) << child.Output();
    ASSERT_GT(child.modules.size(), 300u);
    ExpectEveryWayAgrees(child, {CSystemInfo::EnumToolhelp, CSystemInfo::EnumPsapi});
}
