// Side-by-side timings of CSystemInfo reading one process with 300 extra
// modules, each way against the raw system calls of that same way in the
// same run: PSAPI (method 2), Toolhelp (method 1) and the target's loader
// list (FillModulesFromPEB). The absolute times show hosts what each way
// costs under Wine.
//
//   brevik_bench_system_info.exe [repeats] [psapi repeats]
//
// Each figure is the median over the rounds, library and raw taken in turns
// after one uncounted round of each; the ratio is library / raw.
#include "dvSystemInfo.h"  // first: it fixes the PSAPI names the library uses
#include <stdio.h>
#include <stdlib.h>
#include <algorithm>
#include <map>
#include <string>
#include <vector>
#include "bench_support.h"
#include "process_target.h"

namespace {

// Works on its own copy, so the caller's rounds keep their order. An even count gives the upper
// middle value: of four sorted values, index 2 is taken. The vector must not be empty; main raises
// both round counts to at least 1 for that reason.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The counter runs in ticks of a rate the system reports per second: 25,000 ticks at 10,000,000
// per second are 2.5 ms.
double Milliseconds(const LARGE_INTEGER& start, const LARGE_INTEGER& end) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return (double)(end.QuadPart - start.QuadPart) * 1e3 / (double)frequency.QuadPart;
}

// Median milliseconds of the library's and the raw body over repeats rounds,
// taken in turns so that both meet the same load on the machine, after one
// round of each that is not counted. A body answers the number of modules
// it found, which must be `expected` every time.
struct Timing {
    double library, raw;
    // Once set it stays set, whether the uncounted round or a timed one found a different count.
    // The times are still reported, with a mark in the printed line.
    bool wrong;
};
template <typename L, typename R> Timing Measure(L library, R raw, int repeats, size_t expected) {
    // The uncounted round runs inside this initializer. A wrong count from the library settles the
    // answer, and the raw body is then not run here.
    Timing t = {0, 0, library() != expected || raw() != expected};
    std::vector<double> libraryRounds, rawRounds;
    for (int r = 0; r < repeats; ++r) {
        LARGE_INTEGER start, middle, end;
        QueryPerformanceCounter(&start);
        size_t a = library();
        // One reading ends the library's share and starts the raw one, so nothing falls between
        // the two.
        QueryPerformanceCounter(&middle);
        size_t b = raw();
        QueryPerformanceCounter(&end);
        if (a != expected || b != expected) t.wrong = true;
        libraryRounds.push_back(Milliseconds(start, middle));
        rawRounds.push_back(Milliseconds(middle, end));
    }
    t.library = Median(libraryRounds);
    t.raw = Median(rawRounds);
    return t;
}

struct Module {
    std::wstring path;
    void* base;
    DWORD size;
};
// Keyed by module handle, so a module listed twice counts once in the size that the raw bodies
// return.
typedef std::map<HMODULE, Module> Modules;

// What the library's listings do around their work: SeDebugPrivilege on for
// the duration (the thread has no token: the process token).
class RawDebugPrivilege {
public:
    RawDebugPrivilege() {
        OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &m_token);
        TOKEN_PRIVILEGES on = {1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
        LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &on.Privileges[0].Luid);
        DWORD size = 0;
        // The previous state comes back in m_before and covers only what this call changed. If the
        // privilege was already on, PrivilegeCount is 0 and the destructor leaves it on.
        AdjustTokenPrivileges(m_token, FALSE, &on, sizeof m_before, &m_before, &size);
    }
    ~RawDebugPrivilege() {
        if (m_before.PrivilegeCount) AdjustTokenPrivileges(m_token, FALSE, &m_before, 0, nullptr, nullptr);
        CloseHandle(m_token);
    }

private:
    HANDLE m_token = nullptr;
    TOKEN_PRIVILEGES m_before = {};
};

typedef LONG(NTAPI* QueryProcess)(HANDLE, ULONG, PVOID, ULONG, PULONG);
// ntdll is loaded in every Windows process, so a module handle is enough and there is nothing to
// release.
QueryProcess NtQuery() {
    return reinterpret_cast<QueryProcess>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll"), "NtQueryInformationProcess")));
}

// PSAPI's functions, looked up once.
struct PsapiFunctions {
    PsapiFunctions() {
        // The library is not freed again, so the three pointers stay good until the process ends.
        HMODULE psapi = LoadLibraryW(L"psapi.dll");
        enumModules = reinterpret_cast<decltype(enumModules)>(
            reinterpret_cast<void*>(GetProcAddress(psapi, "EnumProcessModules")));
        fileName = reinterpret_cast<decltype(fileName)>(
            reinterpret_cast<void*>(GetProcAddress(psapi, "GetModuleFileNameExW")));
        information = reinterpret_cast<decltype(information)>(
            reinterpret_cast<void*>(GetProcAddress(psapi, "GetModuleInformation")));
    }
    decltype(&::EnumProcessModules) enumModules;
    decltype(&::GetModuleFileNameExW) fileName;
    decltype(&::GetModuleInformation) information;
};
const PsapiFunctions& Psapi() {
    // Built at the first call, which is normally in the uncounted round of Measure, so that
    // loading and lookup stay out of the timed rounds.
    static const PsapiFunctions functions;
    return functions;
}

// Lists the modules through PSAPI and returns how many there are besides the main program.
size_t RawPsapi(DWORD id) {
    RawDebugPrivilege debug;
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, id);
    BOOL wow64 = FALSE;
    IsWow64Process(process, &wow64);
    ULONG_PTR basic[6];
    NtQuery()(process, 0, basic, sizeof basic, nullptr);
    std::vector<HMODULE> handles(256);
    DWORD needed = 0;
    Psapi().enumModules(process, handles.data(), (DWORD)(handles.size() * sizeof(HMODULE)), &needed);
    // The size needed comes back in bytes, not handles. With 300 extra modules the first 256 slots
    // are too few, so the second call is part of each round. Doubling leaves room for modules
    // loaded in between: 310 needed handles give 620 slots.
    if (needed > handles.size() * sizeof(HMODULE)) {
        handles.resize(needed / sizeof(HMODULE) * 2);
        Psapi().enumModules(process, handles.data(), (DWORD)(handles.size() * sizeof(HMODULE)), &needed);
    }
    Modules modules;
    Module main;
    for (DWORD i = 0; i < needed / sizeof(HMODULE); ++i) {
        Module m;
        wchar_t path[MAX_PATH];
        DWORD n = Psapi().fileName(process, handles[i], path, MAX_PATH);
        // The call returns the length in characters, so the path is taken by length and not by its
        // terminator.
        m.path.assign(path, n);
        MODULEINFO info;
        Psapi().information(process, handles[i], &info, sizeof info);
        m.base = info.lpBaseOfDll;
        m.size = info.SizeOfImage;
        // PSAPI lists the program itself first. It is kept out of the map, so 310 handles give a
        // result of 309.
        if (i == 0)
            main = m;
        else
            modules[handles[i]] = m;
    }
    CloseHandle(process);
    return modules.size();
}

// Needs two snapshots: the process list gives the program's file name, and that name then tells
// the main module apart in the module list.
size_t RawToolhelp(DWORD id) {
    RawDebugPrivilege debug;
    HANDLE processes = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    // Toolhelp requires the structure's size to be filled in before the first call; the same holds
    // for the module entry below.
    PROCESSENTRY32W entry = {sizeof entry};
    std::wstring name;
    DWORD parent = 0;
    for (BOOL more = Process32FirstW(processes, &entry); more; more = Process32NextW(processes, &entry))
        if (entry.th32ProcessID == id) {
            name = entry.szExeFile;
            parent = entry.th32ParentProcessID;
        }
    CloseHandle(processes);
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, id);
    BOOL wow64 = FALSE;
    IsWow64Process(process, &wow64);
    CloseHandle(process);
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, id);
    MODULEENTRY32W module = {sizeof module};
    Modules modules;
    bool mainFound = false;
    for (BOOL more = Module32FirstW(snapshot, &module); more; more = Module32NextW(snapshot, &module)) {
        // Only the first module with the program's name is left out, whatever its case. A later
        // one of the same name is counted like the others.
        if (!mainFound && !_wcsicmp(module.szModule, name.c_str())) {
            mainFound = true;
            continue;
        }
        modules[module.hModule] = {module.szExePath, module.modBaseAddr, module.modBaseSize};
    }
    CloseHandle(snapshot);
    // The parent term is 0 either way, so the result is the number of modules without the main
    // one.
    return modules.size() + (parent ? 0 : 0);
}

// A zero address counts as a failed read, so a chain of pointers can be followed without a check
// at each step.
bool Read(HANDLE process, ULONG_PTR address, void* buffer, SIZE_T size) {
    return address && ReadProcessMemory(process, reinterpret_cast<void*>(address), buffer, size, nullptr);
}

// Walks the target's loader list in its own memory, one entry at a time. Unlike the other two raw
// ways it does not turn on the debug privilege, and it counts the main program too. The word
// indexes and byte offsets fit 64-bit processes only.
size_t RawLoaderList(DWORD id) {
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, id);
    BOOL wow64 = FALSE;
    IsWow64Process(process, &wow64);
    ULONG_PTR basic[6], peb[5], loader[11];
    NtQuery()(process, 0, basic, sizeof basic, nullptr);
    Modules modules;
    // Each read supplies the address for the next. If either fails the map stays empty, and the
    // count of 0 shows up as wrong in Measure.
    if (Read(process, basic[1], peb, sizeof peb) && Read(process, peb[3], loader, sizeof loader)) {
        // The list is circular and its head lies inside the loader data. Word 2 of 8 bytes each is
        // byte 16, so loader[2] is the head's link to the first entry, and coming back to the head
        // ends the walk.
        const ULONG_PTR head = peb[3] + 16;
        for (ULONG_PTR entry = loader[2]; entry && entry != head;) {
            BYTE record[112];
            if (!Read(process, entry, record, sizeof record)) break;
            USHORT length = *reinterpret_cast<USHORT*>(record + 72);
            // The length is in bytes with two per character, so 40 bytes make a path of 20
            // characters. A length of 0 ends the walk below before anything is read into the
            // string.
            std::wstring path(length / 2, L'\0');
            if (!length || !Read(process, *reinterpret_cast<ULONG_PTR*>(record + 80), &path[0], length)) break;
            void* base = *reinterpret_cast<void**>(record + 48);
            modules[static_cast<HMODULE>(base)] = {path, base, *reinterpret_cast<DWORD*>(record + 64)};
            entry = *reinterpret_cast<ULONG_PTR*>(record);
            // Ends the walk as well if the links lead back to the first entry without passing the
            // head.
            if (entry == loader[2]) break;
        }
    }
    CloseHandle(process);
    return modules.size();
}

void Print(const char* what, const Timing& t) {
    double ratio = t.library / t.raw;
    printf("%-30s library %9.1f ms  raw %9.1f ms  ratio %5.3f  (target <= 1.20: %s)%s\n", what, t.library, t.raw,
           ratio, ratio <= 1.2 ? "met" : "MISSED", t.wrong ? "  WRONG MODULE COUNT" : "");
    // The collected figures are in nanoseconds, so 2.5 ms goes in as 2,500,000.
    bench_support::Collect({what, t.library * 1e6, t.raw * 1e6, 1.2, true});
}

} // namespace

int main(int argc, char** argv) {
    using namespace dvLib;
    int repeats = argc > 1 ? atoi(argv[1]) : 11;
    int psapiRepeats = argc > 2 ? atoi(argv[2]) : 3;
    // atoi gives 0 for text that is no number, which becomes one round here.
    if (repeats < 1) repeats = 1;
    if (psapiRepeats < 1) psapiRepeats = 1;

    testing_support::ProcessTarget child(L"--copies 300");
    if (!child.Ready()) {
        printf("the child with 300 extra modules did not start\n");
        return 1;
    }
    const DWORD id = child.Id();
    const size_t modules = child.modules.size();
    printf("child %lu with %zu modules; median of %d rounds (PSAPI: %d)\n", id, modules, repeats, psapiRepeats);

    CSystemInfo info;
    if (!info.Load()) return 1;
    auto way = [&](DWORD method) {
        // The returned body outlives this call, so it holds its own copy of method, while info is
        // shared by reference and stays alive in main. The method is set again in every run
        // because both ways use the same object.
        return [&info, id, method]() {
            info.SetEnumMethod(method);
            CProcessRecord record;
            info.GetProcess(id, record);
            return record.m_modules.size();
        };
    };
    // Both sides leave the main program out of the list, hence one less than the child's own
    // count.
    Print("GetProcess, Toolhelp",
          Measure(way(CSystemInfo::EnumToolhelp), [id]() { return RawToolhelp(id); }, repeats, modules - 1));
    Print("FillModulesFromPEB", Measure(
                                    [id]() {
                                        // A fresh record for each round, with only the process id
                                        // filled in before the call.
                                        CProcessRecord record;
                                        record.m_dwProcessId = id;
                                        CSystemInfo::FillModulesFromPEB(record);
                                        return record.m_modules.size();
                                    },
                                    [id]() { return RawLoaderList(id); }, repeats, modules));
    // PSAPI has a round count of its own, 3 by default against 11 for the others.
    Print("GetProcess, PSAPI",
          Measure(way(CSystemInfo::EnumPsapi), [id]() { return RawPsapi(id); }, psapiRepeats, modules - 1));
    return 0;
}
