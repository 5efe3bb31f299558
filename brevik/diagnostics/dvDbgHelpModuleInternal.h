// The library's own use of the DbgHelp binding beyond its exports.
#pragma once
#include "dvDbgHelpModule.h"

namespace dvLib {
namespace detail {

// A dump is written under its name with this added and gets its own name
// only once whole: a file under a dump name is never a cut dump, and
// collectors that take "*.dmp" pass the unfinished one by.
const wchar_t kDumpWorkSuffix[] = L".partial";

// What CDbgHelpModule::WriteDump does, with a callback that DbgHelp asks
// while it writes (null: none), so that a dump may leave out threads.
bool WriteProcessDump(CDbgHelpModule& dbgHelp, const wchar_t* path, DWORD dumpType, EXCEPTION_POINTERS* pointers,
                      MINIDUMP_CALLBACK_INFORMATION* callback);

} // namespace detail
} // namespace dvLib
