// Message-window threads in a process of their own, for what a test process
// should not do to itself:
//   delete             deletes a running subclass whose destructor does not
//                      stop the thread; prints how the thread and window ended
//   session FILE       keeps a window until the session ends (or 60 s),
//                      writing each notification to FILE as a line
//   end-session        starts "session" in a child, ends the prefix's session
//                      with wineboot and checks what the child wrote; this
//                      reaches every window of the prefix
#include "message_window_support.h"
#include "process_runner.h"
#include "scratch_folder.h"
#include <shellapi.h>
#include <stdio.h>
#include <string.h>

namespace {

using testing_support::RecordingWindowThread;

int DeleteRunning() {
    const wchar_t* kClass = L"BrevikDeletedClass";
    RecordingWindowThread* thread = new RecordingWindowThread(false);
    if (!thread->Create(kClass, L"Deleted")) {
        printf("not created\n");
        return 1;
    }
    HWND window = thread->Window();
    HANDLE handle = testing_support::DuplicateThreadHandle(thread->GetHandle());
    delete thread;
    printf("%s\n", WaitForSingleObject(handle, 0) == WAIT_OBJECT_0 ? "thread ended" : "thread running");
    printf("exit code %lu\n", testing_support::ThreadExitCode(handle));
    printf("%s\n", IsWindow(window) ? "window left" : "window gone");
    printf("%s\n", testing_support::WindowClassExists(kClass) ? "class left" : "class gone");
    CloseHandle(handle);
    return 0;
}

int Session(const wchar_t* file) {
    RecordingWindowThread thread(true, file);
    if (!thread.Create(L"BrevikSessionEndClass", L"Session end")) return 1;
    thread.Record("ready");
    // wineboot ends this process once the window has answered; the wait
    // only bounds a run in which it does not.
    thread.Wait(60000);
    return 2;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int EndSession() {
    testing_support::ScratchFolder folder(L"brevik-session-end");
    std::wstring file = folder.Path(L"notifications.txt");
    testing_support::ChildProcess child;
    if (!child.Start(L"probe_message_window.exe", L"session \"" + file + L"\"")) {
        printf("child not started\n");
        return 1;
    }
    bool ready = false;
    for (DWORD start = GetTickCount(); !ready && GetTickCount() - start < 30000; Sleep(10))
        ready = Contains(testing_support::ReadFileBytes(file), "ready\n");
    if (!ready) {
        printf("child not ready\n");
        return 1;
    }
    std::string output;
    int ended = testing_support::RunCommandLine(nullptr, L"wineboot.exe --end-session", output);
    int childCode = child.Wait(30000);
    std::string written = testing_support::ReadFileBytes(file);
    printf("wineboot %d, child %d, the child wrote:\n%s", ended, childCode, written.c_str());
    // Asked first, then told that the session ends, and not by a log-off.
    if (written != "ready\nOnQueryEndSession\nOnEndSession 1 1\n") {
        printf("FAILED: not the notifications of a session's end\n");
        return 1;
    }
    return 0;
}

} // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc == 2 && !wcscmp(argv[1], L"delete")) return DeleteRunning();
    if (argc == 3 && !wcscmp(argv[1], L"session")) return Session(argv[2]);
    if (argc == 2 && !wcscmp(argv[1], L"end-session")) return EndSession();
    printf("usage: probe_message_window delete | session FILE | end-session\n");
    return 2;
}
