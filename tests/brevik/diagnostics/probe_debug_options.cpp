// The debug-options crash handler in a process of its own, for the tests of
// the DbgHelp folder (they run it under another name with DLL overrides).
//   probe_debug_options FOLDER
// installs a handler from options that dump unhandled exceptions into
// FOLDER (type 0, no name decorations) and prints
//   install N enabled N
//   dbghelp PATH            the file the handler's DbgHelp was loaded from, or "none"
//   dump N                  what an explicit request for a dump answered
#include "dvDebugOptionsCrashHandler.h"
#include <shellapi.h>
#include <stdio.h>

using namespace dvLib;

namespace {

// The handler's DbgHelp is its own business; the probe only looks.
class CWatchedHandler : public CDebugOptionsCrashHandler {
public:
    HMODULE DbgHelp() const { return m_dbgHelp.GetHandle(); }
};

} // namespace

int main() {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (count != 2) return 2;
    CDebugOptions options;
    options.m_crashHandler.m_dwDumpOnException = 1;
    options.m_crashHandler.m_strDirectory = argv[1];
    options.m_crashHandler.m_dwDumpType = 0;
    options.m_crashHandler.m_dwAppendDateTimeToFile = 0;
    options.m_crashHandler.m_dwAppendVersionToFile = 0;

    CWatchedHandler handler;
    const BOOL installed = handler.Install(options);
    printf("install %d enabled %d\n", installed, handler.IsEnabled());
    wchar_t path[MAX_PATH] = L"none";
    if (handler.DbgHelp()) GetModuleFileNameW(handler.DbgHelp(), path, MAX_PATH);
    printf("dbghelp %ls\n", path);
    fflush(stdout);
    printf("dump %d\n", handler.HandleException(CCrashHandler::CrashExplicit, nullptr));
    return 0;
}
