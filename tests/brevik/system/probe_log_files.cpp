// Writes the log files that check_log_files.py (beside it) reads on the
// Linux side: the structured lines, a size cycle, a day switch, a clock that
// steps back across midnight, a log after foreign bytes, a debug log, and
// texts that a format ends with a NUL, all under a fixed clock, in the
// folder "log_files_out" beside this program. Exit code 0 when every write
// did.
#include <string>
#include "dvDebugLog.h"
#include "dvStructuredLogFile.h"
#include "log_clock.h"
#include "scratch_folder.h"

using namespace dvLib;
using testing_support::LogClock;

int main() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path);
    folder = folder.substr(0, folder.find_last_of(L'\\')) + L"\\log_files_out";
    testing_support::RemoveTree(folder);
    CreateDirectoryW(folder.c_str(), nullptr);
    const wchar_t* dir = folder.c_str();
    int failures = 0;

    LogClock clock(2024, 2, 28, 13, 5, 9, 7);
    {
        CStructuredLogFile log;
        failures += !log.Open(dir, L"structured", L"csv", 1, FALSE);
        for (DWORD type = 1; type <= 7; ++type) failures += !log.WriteEntry(type, L"Module", L"Function", L"type %lu", type);
        failures += !log.WriteErrorP(L"Module", reinterpret_cast<void*>(0x12345678ABCull), L"pointer");
        failures += !log.WriteWarning(L"", L"", L"  tab\there\r\nand \"quotes\", commas\x00e9\x4e2d  ");
    }
    {
        // 51 characters a line; a file holds ten lines before it passes 1000 bytes.
        CAutoCycleLogFile log;
        log.SetMaxSize(1000);
        log.SetMaxCount(3);
        failures += !log.Open(dir, L"cycle", L"log", 1, FALSE);
        for (int i = 0; i < 35; ++i) failures += !log.WriteFormatted(L"line %03d %s", i, std::wstring(40, L'x').c_str());
    }
    {
        LogClock::Set(2024, 2, 28, 23, 59, 59, 999);
        CAutoCycleLogFile log;
        failures += !log.Open(dir, L"day", L"log", CAutoCycleLogFile::CycleDaily, FALSE);
        failures += !log.WriteFormatted(L"before midnight");
        LogClock::Set(2024, 2, 29, 0, 0, 0, 1);
        failures += !log.WriteFormatted(L"after midnight");
        failures += !log.WriteFormatted(L"later that day");
    }
    {
        // Back to the 28th for a while, then on to the 29th again.
        const struct {
            WORD day, hour, minute;
            const wchar_t* text;
        } steps[] = {{28, 23, 50, L"A"}, {29, 0, 5, L"B"}, {28, 23, 58, L"C"}, {29, 0, 1, L"D"}};
        LogClock::Set(2024, 2, 28, 23, 50);
        CAutoCycleLogFile log;
        failures += !log.Open(dir, L"stepback", L"log", CAutoCycleLogFile::CycleDaily, FALSE);
        for (const auto& step : steps) {
            LogClock::Set(2024, 2, step.day, step.hour, step.minute);
            failures += !log.WriteFormatted(L"%s", step.text);
        }
        LogClock::Set(2024, 2, 28, 13, 5, 9, 7);
    }
    {
        CStructuredLogFile log;
        failures += !log.Open(dir, L"nulcut", L"csv", 1, FALSE);
        failures += !log.WriteEntry(1, L"A", L"B", L"kept%cgone", L'\0');
        failures += !log.WriteDebug(L"A", L"B", L"next");
        CAutoCycleLogFile plain;
        failures += !plain.Open(dir, L"nulcut", L"log", 1, FALSE);
        failures += !plain.WriteFormatted(L"kept%cgone", L'\0');
        plain << L'\0';
        failures += !plain.WriteFormatted(L"next");
        CDebugLog debug(L"nuldebug");
        debug.SetLevel(1);
        debug.SetOutputToFile(TRUE);
        debug.SetAppendProcessId(TRUE);
        debug.SetShowTimeStamp(TRUE);
        debug.SetShowName(TRUE);
        debug.SetShowProcessId(TRUE);
        debug.SetShowThreadId(TRUE);
        debug.SetShowType(TRUE);
        debug.SetAppendNewLine(TRUE);
        failures += !debug.SetDirectory(dir);
        debug.Information(L"kept%cgone", L'\0');
        debug.Warning(L"next");
    }
    {
        HANDLE h = CreateFileW((folder + L"\\foreign.log").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        WriteFile(h, "abcdef", 6, &written, nullptr);
        CloseHandle(h);
        CAutoCycleLogFile log;
        failures += !log.Open(dir, L"foreign", L"log", 1, FALSE);
        failures += !log.WriteFormatted(L"after foreign bytes");
    }
    {
        CDebugLog log(L"debug");
        log.SetLevel(1);
        log.SetOutputToFile(TRUE);
        log.SetAppendProcessId(TRUE);
        log.SetShowTimeStamp(TRUE);
        log.SetShowName(TRUE);
        log.SetShowProcessId(TRUE);
        log.SetShowThreadId(TRUE);
        log.SetShowType(TRUE);
        log.SetAppendNewLine(TRUE);
        failures += !log.SetDirectory(dir);
        log.Information(L"information %d", 1);
        log.Warning(L"warning\r\n");
        log.Error(L"error");
    }
    return failures;
}
