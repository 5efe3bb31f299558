// Side-by-side timings of the log writers against raw WriteFile of the same
// bytes, and of the debug log's debugger output against raw
// OutputDebugStringW, as a host sees them through the import library.
//
//   brevik_bench_logs.exe [lines] [repeats]
//
// Each measurement runs `repeats` rounds of `lines` lines (a tenth of them
// for the debugger, which costs far more per call) and reports the median
// nanoseconds per line; the ratio is library / raw.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include "bench_support.h"
#include "dvDebugLog.h"
#include "dvStructuredLogFile.h"
#include "scratch_folder.h"

using namespace bench_support;
using namespace dvLib;

namespace {

const int kLineChars = 90;

// A text of n characters ending "\r\n".
std::wstring Line(size_t n) { return std::wstring(n - 2, L'x') + L"\r\n"; }

class RawFile {
public:
    explicit RawFile(const std::wstring& path) {
        m_handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    }
    ~RawFile() { CloseHandle(m_handle); }
    void Rewind() {
        SetFilePointer(m_handle, 0, nullptr, FILE_BEGIN);
        SetEndOfFile(m_handle);
    }
    void Write(const std::wstring& text) {
        DWORD written = 0;
        WriteFile(m_handle, text.data(), DWORD(text.size() * sizeof(wchar_t)), &written, nullptr);
    }
    HANDLE Handle() const { return m_handle; }

private:
    HANDLE m_handle;
};

LONG CALLBACK SwallowDebugText(EXCEPTION_POINTERS* e) {
    return e->ExceptionRecord->ExceptionCode == DBG_PRINTEXCEPTION_C ? EXCEPTION_CONTINUE_EXECUTION
                                                                      : EXCEPTION_CONTINUE_SEARCH;
}

} // namespace

int main(int argc, char** argv) {
    long lines = argc > 1 ? atol(argv[1]) : 100000;
    int repeats = argc > 2 ? atoi(argv[2]) : 7;
    if (lines < 1000) lines = 1000;
    if (repeats < 3) repeats = 3;
    printf("%ld lines of %d characters per round, median of %d rounds\n", lines, kLineChars, repeats);

    testing_support::ScratchFolder folder(L"dvBenchLogs");
    const std::wstring line = Line(kLineChars);
    RawFile raw(folder.Path(L"raw.log"));
    auto rawLines = [&](long n) {
        raw.Rewind();
        for (long i = 0; i < n; ++i) raw.Write(line);
    };
    // Each writer in turn with the raw lines, so that both meet the same disk.
    auto sideBySide = [&](const char* what, double target, auto library) {
        double libraryNs = 0, rawNs = 0;
        MeasureInTurn(library, rawLines, lines, repeats, libraryNs, rawNs);
        Print({what, libraryNs, rawNs, target, true});
    };

    CAutoCycleLogFile sized;
    sized.SetMaxSize(1ull << 40);
    sized.SetMaxCount(9);
    sized.Open(folder.Path().c_str(), L"sized", L"log", 1, TRUE);
    sideBySide("WriteLine, size limit", 1.3, [&](long n) {
        sized.Truncate();
        for (long i = 0; i < n; ++i) sized.WriteLine(line.c_str());
    });
    // Daily files read the local time at every line to see the day change.
    CAutoCycleLogFile daily;
    daily.SetMaxSize(1ull << 40);
    daily.SetMaxCount(9);
    daily.Open(folder.Path().c_str(), L"daily", L"log", CAutoCycleLogFile::CycleDaily, TRUE);
    sideBySide("WriteLine, size limit and daily files", 1.3, [&](long n) {
        daily.Truncate();
        for (long i = 0; i < n; ++i) daily.WriteLine(line.c_str());
    });

    // Type, date, time, two fields and the quoted message make 90 characters.
    const size_t frame = wcslen(L"Information, 2024-02-28, 13:05:09:007, mod, fn, \"\"\r\n");
    const std::wstring message(kLineChars - frame, L'm');
    CStructuredLogFile structured;
    structured.Open(folder.Path().c_str(), L"structured", L"csv", 1, TRUE);
    sideBySide("WriteEntry (structured)", 2.0, [&](long n) {
        structured.Truncate();
        for (long i = 0; i < n; ++i) structured.WriteInformation(L"mod", L"fn", L"%s", message.c_str());
    });

    // A time stamp, the type word and a line end around the message.
    const size_t prefix = wcslen(L"2024-02-28-13-05-09-007 : Information : \r\n");
    const std::wstring debugMessage(kLineChars - prefix, L'd');
    CDebugLog debugFile(L"bench");
    debugFile.SetLevel(1);
    debugFile.SetOutputToFile(TRUE);
    debugFile.SetShowTimeStamp(TRUE);
    debugFile.SetShowType(TRUE);
    debugFile.SetAppendNewLine(TRUE);
    debugFile.SetDirectory(folder.Path().c_str());
    sideBySide("debug entry to the file", 2.0, [&](long n) {
        for (long i = 0; i < n; ++i) debugFile.Information(L"%s", debugMessage.c_str());
    });

    // What keeping the size saves: the raw write with a size query per line.
    double queriedNs = 0, rawNs = 0;
    MeasureInTurn(
        [&](long n) {
            raw.Rewind();
            for (long i = 0; i < n; ++i) {
                LARGE_INTEGER size;
                GetFileSizeEx(raw.Handle(), &size);
                raw.Write(line);
            }
        },
        rawLines, lines, repeats, queriedNs, rawNs);
    printf("%-44s raw+size %7.2f ns  raw %8.2f ns  ratio %5.3f  (for comparison)\n",
           "raw write with a size query per line", queriedNs, rawNs, queriedNs / rawNs);

    // The debugger: the entry's text as it is, against the same text raw;
    // once with nobody listening and once with a vectored handler taking it.
    const long calls = lines / 10;
    const std::wstring text = Line(kLineChars);
    CDebugLog debugger(L"bench");
    debugger.SetLevel(1);
    debugger.SetOutputToDebugger(TRUE);
    for (int listened = 0; listened < 2; ++listened) {
        PVOID handler = listened ? AddVectoredExceptionHandler(1, &SwallowDebugText) : nullptr;
        double debugNs = 0, rawDebugNs = 0;
        MeasureInTurn(
            [&](long n) {
                for (long i = 0; i < n; ++i) debugger.Information(L"%s", text.c_str());
            },
            [&](long n) {
                for (long i = 0; i < n; ++i) OutputDebugStringW(text.c_str());
            },
            calls, repeats * 3, debugNs, rawDebugNs);
        Print({listened ? "debugger entry, a handler listening" : "debugger entry, nobody listening", debugNs,
               rawDebugNs, 1.1, true});
        if (handler) RemoveVectoredExceptionHandler(handler);
    }
    return 0;
}
