// A crash handler configured from the machine's debug options
// (dvDebugOptions.h): one call reads the options, copies them into the
// handler, enables it when some crash action is asked for, and takes DbgHelp
// from the options' dump folder when a copy lies there.
#pragma once
#include "dvCrashHandler.h"
#include "dvDebugOptions.h"

namespace dvLib {

class CDebugOptionsCrashHandler : public CCrashHandler {
    DV_DECLARE_ALLOCATORS();

public:
    CDebugOptionsCrashHandler();
    // Disables.
    virtual ~CDebugOptionsCrashHandler();

    // Copies the options into the handler. Unless some DumpOn*, TerminateOn*
    // or CallbackEnabled value is exactly 1, that is all: TRUE, and a handler
    // enabled before stays enabled with the new options. Otherwise the
    // handler is enabled, and with a dump folder set, "<folder>\DbgHelp.dll"
    // or else "<folder>\x64\DbgHelp.dll" replaces the system copy when it
    // exists. FALSE when enabling failed, or when that copy did not load: the
    // handler then stays enabled without DbgHelp, so its own dumps fail
    // while the dump service, termination and the callback still work.
    BOOL Install(const CDebugOptions& options);
    // The machine's options (CDebugOptions::Load()); FALSE, nothing applied,
    // when they cannot be read.
    BOOL Install();

private:
    CDebugOptionsCrashHandler(const CDebugOptionsCrashHandler&) = delete;
    CDebugOptionsCrashHandler& operator=(const CDebugOptionsCrashHandler&) = delete;
};

} // namespace dvLib
