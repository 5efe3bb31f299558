// The library's own use of the DbgHelp binding beyond its exports.
#pragma once
#include "dvDbgHelpModule.h"

namespace dvLib {
namespace detail {

// What CDbgHelpModule::WriteDump does, with a callback that DbgHelp asks
// while it writes (null: none), so that a dump may leave out threads.
bool WriteProcessDump(CDbgHelpModule& dbgHelp, const wchar_t* path, DWORD dumpType, EXCEPTION_POINTERS* pointers,
                      MINIDUMP_CALLBACK_INFORMATION* callback);

} // namespace detail
} // namespace dvLib
