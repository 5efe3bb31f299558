// The software failure analyzer on a real dump. This Wine's engine cannot
// open dumps, so the scripted engine answers from one instead: a child
// (the crash probe) faults and writes a type-0 minidump of itself through
// the library's crash handler, and the engine's class, exception record and
// context, threads, modules, process id, executable and dump time are read
// from it with DbgHelp's MiniDumpReadDumpStream (only the stack frames are
// scripted). The analysis lands in failure_dump\analysis.txt beside the
// dump, where check_failure_dump.py matches it with obj2yaml's reading of
// the dump and the probe's own PE header.
#include <gtest/gtest.h>
#include "failure_properties.h"
#include "process_runner.h"
#include "scratch_folder.h"
#include "scripted_engine.h"
#include <dbghelp.h>
#include <fstream>

using namespace dvLib;
using namespace testing_support;

namespace {

typedef BOOL(WINAPI* PFN_READ_STREAM)(PVOID, ULONG, PMINIDUMP_DIRECTORY*, PVOID*, ULONG*);

std::wstring Stem(const std::wstring& path) {
    std::wstring name = path.substr(path.find_last_of(L'\\') + 1);
    return name.substr(0, name.find_last_of(L'.'));
}

// Fills the engine's table from a mapped minidump; false with the reason.
bool EngineFromDump(const BYTE* dump, ScriptedEngine& e, std::string& why) {
    HMODULE dbghelp = LoadLibraryW(L"dbghelp.dll");
    auto read = reinterpret_cast<PFN_READ_STREAM>(
        reinterpret_cast<void*>(GetProcAddress(dbghelp, "MiniDumpReadDumpStream")));
    if (!read) return why = "no MiniDumpReadDumpStream", false;
    PVOID stream = nullptr;
    ULONG size = 0;
    PMINIDUMP_DIRECTORY directory = nullptr;
    auto get = [&](ULONG type) { return read(const_cast<BYTE*>(dump), type, &directory, &stream, &size) && stream; };

    if (!get(SystemInfoStream)) return why = "no system info", false;
    auto system = static_cast<const MINIDUMP_SYSTEM_INFO*>(stream);
    if (system->ProcessorArchitecture != PROCESSOR_ARCHITECTURE_AMD64) return why = "not an x64 dump", false;
    e.debuggeeClass = DEBUG_CLASS_USER_WINDOWS;
    e.processor = IMAGE_FILE_MACHINE_AMD64;
    e.timeDate = reinterpret_cast<const MINIDUMP_HEADER*>(dump)->TimeDateStamp;

    if (!get(MiscInfoStream)) return why = "no misc info", false;
    auto misc = static_cast<const MINIDUMP_MISC_INFO*>(stream);
    if (!(misc->Flags1 & MINIDUMP_MISC1_PROCESS_ID)) return why = "no process id", false;
    e.processId = misc->ProcessId;

    if (!get(ExceptionStream)) return why = "no exception", false;
    auto exception = static_cast<const MINIDUMP_EXCEPTION_STREAM*>(stream);
    const MINIDUMP_EXCEPTION& record = exception->ExceptionRecord;
    e.record.ExceptionCode = record.ExceptionCode;
    e.record.ExceptionFlags = record.ExceptionFlags;
    e.record.ExceptionRecord = record.ExceptionRecord;
    e.record.ExceptionAddress = record.ExceptionAddress;
    e.record.NumberParameters = record.NumberParameters;
    for (int i = 0; i < EXCEPTION_MAXIMUM_PARAMETERS; ++i) e.record.ExceptionInformation[i] = record.ExceptionInformation[i];
    e.exceptionThread = exception->ThreadId;
    const BYTE* context = dump + exception->ThreadContext.Rva;
    e.exceptionContext.assign(context, context + exception->ThreadContext.DataSize);
    e.threadContext = e.exceptionContext;
    e.contextSize = exception->ThreadContext.DataSize;

    if (!get(ThreadListStream)) return why = "no threads", false;
    auto threads = static_cast<const MINIDUMP_THREAD_LIST*>(stream);
    for (ULONG i = 0; i < threads->NumberOfThreads; ++i) {
        ScriptedThread thread = {i, threads->Threads[i].ThreadId, {}};
        // The one scripted part: the faulting thread's stack is its
        // faulting instruction.
        if (thread.systemId == e.exceptionThread) {
            thread.frames = {record.ExceptionAddress};
            e.currentThread = i;
        }
        e.threads.push_back(thread);
    }
    e.contextFrames = {record.ExceptionAddress};

    if (!get(ModuleListStream)) return why = "no modules", false;
    auto modules = static_cast<const MINIDUMP_MODULE_LIST*>(stream);
    for (ULONG i = 0; i < modules->NumberOfModules; ++i) {
        const MINIDUMP_MODULE& m = modules->Modules[i];
        auto name = reinterpret_cast<const MINIDUMP_STRING*>(dump + m.ModuleNameRva);
        ScriptedModule module = {};
        module.base = m.BaseOfImage;
        module.size = m.SizeOfImage;
        module.image.assign(reinterpret_cast<const wchar_t*>(name->Buffer), name->Length / sizeof(wchar_t));
        module.name = Stem(module.image);
        module.timeDateStamp = m.TimeDateStamp;
        // A minidump keeps the fixed version data but no string tables.
        module.hasVersion = m.VersionInfo.dwSignature == 0xFEEF04BD;
        module.fixed = m.VersionInfo;
        e.modules.push_back(module);
    }
    if (e.modules.empty()) return why = "empty module list", false;
    e.executable = e.modules[0].image;
    return true;
}

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += c < 0x80 ? (char)c : '?';
    return out;
}

TEST(SoftwareFailureDump, AnalysisOfTheChildsOwnDump) {
    const std::wstring folder = TestFolder() + L"failure_dump";
    RemoveTree(folder);
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    std::string output;
    RunProgram(L"probe_crash.exe",
               L"av dump=\"" + folder + L"\\child.dmp\" dumpon=3:1 terminateon=3:1", output);
    unsigned long childId = 0;
    size_t at = output.find("pid ");
    ASSERT_NE(std::string::npos, at) << output;
    childId = strtoul(output.c_str() + at + 4, nullptr, 10);

    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((folder + L"\\*.dmp").c_str(), &found);
    ASSERT_NE(INVALID_HANDLE_VALUE, find) << output;
    FindClose(find);
    const std::wstring dumpPath = folder + L"\\" + found.cFileName;
    HANDLE file = CreateFileW(dumpPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    const BYTE* dump = static_cast<const BYTE*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(nullptr, dump);

    ScriptedEngine engine;
    std::string why;
    bool loaded = EngineFromDump(dump, engine, why);
    UnmapViewOfFile(dump);
    CloseHandle(mapping);
    CloseHandle(file);
    ASSERT_TRUE(loaded) << why;

    FailureProperties p;
    {
        UseScriptedEngine use(engine);
        CSoftwareFailureAnalyzer analyzer;
        ASSERT_EQ(S_OK, analyzer.Initialize());
        ASSERT_EQ(S_OK, analyzer.OpenDump(dumpPath.c_str()));
        EXPECT_EQ(S_OK, analyzer.Analyze(p.Get()));
        analyzer.CloseDump();
    }
    EXPECT_EQ(1u, p.U32(ErrorPropFailureClass));
    EXPECT_EQ(0xC0000005u, p.U32(ErrorPropFailureCode));
    EXPECT_EQ(childId, p.U32(ErrorPropProcessId));
    EXPECT_EQ(0, _wcsicmp(ProgramPath(L"probe_crash.exe").c_str(), p.Text(ErrorPropImagePath).c_str()))
        << Narrow(p.Text(ErrorPropImagePath));
    EXPECT_EQ(L"probe_crash", p.Text(ErrorPropImageName));
    // The dump's fixed version data; no string tables, and the probe's
    // own resource names no company.
    EXPECT_EQ(L"1.2.3.4", p.Text(ErrorPropImageVersion));
    EXPECT_EQ(L"probe_crash", p.Text(ErrorPropModuleName));
    EXPECT_TRUE(p.Has(ErrorPropStackSignature));
    EXPECT_FALSE(p.Has(ErrorPropMakerModuleName));

    // For the outside reader: one "key value" a line.
    auto time = [&](DWORD key) {
        SYSTEMTIME t = p.Time(key);
        char text[32];
        snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                 t.wSecond);
        return std::string(text);
    };
    char hex[32];
    std::ofstream facts(Narrow(folder + L"\\analysis.txt"), std::ios::binary);
    snprintf(hex, sizeof hex, "0x%08lX", (unsigned long)p.U32(ErrorPropFailureCode));
    facts << "20 " << hex << "\n";
    facts << "6 " << p.U32(ErrorPropProcessId) << "\n";
    facts << "26 " << Narrow(p.Text(ErrorPropImagePath)) << "\n";
    facts << "8 " << Narrow(p.Text(ErrorPropImageName)) << "\n";
    facts << "10 " << time(ErrorPropImageTime) << "\n";
    facts << "11 " << Narrow(p.Text(ErrorPropModuleName)) << "\n";
    snprintf(hex, sizeof hex, "0x%llX", (unsigned long long)p.U64(ErrorPropModuleOffset));
    facts << "14 " << hex << "\n";
    snprintf(hex, sizeof hex, "0x%lX", (unsigned long)p.U32(ErrorPropThreadId));
    facts << "7 " << hex << "\n";
    facts << "1 " << time(ErrorPropTime) << "\n";
    EXPECT_TRUE(facts.good());
}

} // namespace
