// A program with a console of its own, for the console tests that need a
// second process or a real terminal. Modes:
//   create                    CConsole::Create in a process started with a
//                             console but no window; exit 0 when it opened
//                             with a window, else a code saying what failed
//   attach                    CConsole::Attach in such a process: it uses
//                             that console and leaves it there on Close;
//                             exit 0 when both held
//   hold EVENT TITLE TEXT     makes a console titled TITLE showing TEXT,
//                             signals the named event and waits to be ended
//   default EVENT             makes a console with the default control
//                             answers, signals the event and waits: a Ctrl+C
//                             ends it with exit code 0, else 7 after 20 s
//   terminal FILE             attaches to the terminal's console and writes
//                             every event it gets to FILE; ends (exit 0)
//                             after an Alt+F4 key-down, else 7 after 20 s
#include "console_recorder.h"
#include "console_support.h"
#include "dvConsole.h"
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>
#include <string.h>
#include <string>

using namespace testing_console;

namespace {

enum Exit { Ok = 0, Failed = 1, Usage = 2, NoWindow = 3, Freed = 4, TimedOut = 7 };

void Signal(const wchar_t* name) {
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
    if (event) {
        SetEvent(event);
        CloseHandle(event);
    }
}

// Records events and ends the wait when it sees Alt+F4.
class TerminalConsole : public RecordingConsole<dvLib::CConsole> {
public:
    TerminalConsole(FILE* file, HANDLE closed) : RecordingConsole(TRUE, file), m_closed(closed) {}

protected:
    BOOL OnClose() override {
        RecordingConsole::OnClose();
        // Ctrl+C also arrives here (through OnCtrlC); only Alt+F4 ends the run.
        std::vector<std::string> lines = Lines();
        if (lines.size() >= 2 && lines[lines.size() - 2].compare(0, 7, "key 115") == 0) SetEvent(m_closed);
        return TRUE;
    }

private:
    HANDLE m_closed;
};

} // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc < 2) return Usage;
    const std::wstring mode = argv[1];
    if (mode == L"create") {
        dvLib::CConsole console;
        if (!console.Create(0)) return Failed;
        return dvLib::CConsole::HasConsoleWindow() ? Ok : NoWindow;
    }
    if (mode == L"attach") {
        dvLib::CConsole console;
        if (!HasAnyConsole() || !console.Attach(ATTACH_PARENT_PROCESS, 0) || !console.Close()) return Failed;
        return HasAnyConsole() ? Ok : Freed;
    }
    if (mode == L"hold" && argc == 5) {
        dvLib::CConsole console;
        if (!console.Create(0) || !console.SetTitle(argv[3])) return Failed;
        DWORD written = 0;
        WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), argv[4], (DWORD)wcslen(argv[4]), &written, nullptr);
        Signal(argv[2]);
        Sleep(30000);
        return TimedOut;
    }
    if (mode == L"default" && argc == 3) {
        dvLib::CConsole console;
        if (!console.Create(0)) return Failed;
        // A new process group starts with Ctrl+C ignored; this program wants
        // what a console program of the group's first process would get.
        SetConsoleCtrlHandler(nullptr, FALSE);
        Signal(argv[2]);
        Sleep(20000);
        return TimedOut;
    }
    if (mode == L"terminal" && argc == 3) {
        FILE* file = _wfopen(argv[2], L"w");
        if (!file) return Failed;
        HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        int result = Failed;
        {
            TerminalConsole console(file, closed);
            if (console.Attach(ATTACH_PARENT_PROCESS, 0)) {
                fprintf(file, "ready\n");
                fflush(file);
                result = WaitForSingleObject(closed, 20000) == WAIT_OBJECT_0 ? Ok : TimedOut;
            }
        }
        fclose(file);
        CloseHandle(closed);
        return result;
    }
    return Usage;
}
