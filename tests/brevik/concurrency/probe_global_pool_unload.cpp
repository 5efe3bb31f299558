// Loads the component whose task pool is a global object, runs tasks on it
// and unloads it with the pool still running. Prints how long FreeLibrary
// took and how many tasks ran; exit code 0 once it has returned. With
// "exit", the process ends instead with the pool running.
#include <windows.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    HMODULE module = LoadLibraryW(L"fixture_global_pool.dll");
    if (!module) {
        printf("not loaded: %lu\n", GetLastError());
        return 1;
    }
    typedef BOOL (*Start)(LONG, LONG);
    typedef LONG (*Ran)();
    Start start = reinterpret_cast<Start>(reinterpret_cast<void*>(GetProcAddress(module, "FixtureStartGlobalPool")));
    Ran ran = reinterpret_cast<Ran>(reinterpret_cast<void*>(GetProcAddress(module, "FixtureGlobalPoolRan")));
    if (!start || !ran || !start(3, 50)) {
        printf("not started\n");
        return 1;
    }
    for (DWORD waited = 0; ran() < 50 && waited < 10000; waited += 10) Sleep(10);
    printf("ran %ld\n", ran());
    fflush(stdout);
    if (argc > 1 && strcmp(argv[1], "exit") == 0) return 0;
    const DWORD before = GetTickCount();
    BOOL freed = FreeLibrary(module);
    printf("freed %d after %lu ms\n", freed, GetTickCount() - before);
    fflush(stdout);
    return freed ? 0 : 1;
}
