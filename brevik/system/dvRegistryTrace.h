// The registry's trace unit and its message numbers, shared by the two files
// that implement CRegistry: dvRegistry.cpp, and the name lists, which are
// built in the object layer (objects/dvRegistryNames.cpp). Append new
// numbers, never reuse one.
#pragma once
#include "dvTraceProvider.h"

// {4e8a27c1-9d36-4b70-a5e2-1f93c60d8e4a}
DV_TRACE_UNIT(0x4e8a27c1, 0x9d36, 0x4b70, 0xa5, 0xe2, 0x1f, 0x93, 0xc6, 0x0d, 0x8e, 0x4a);

namespace dvLib {
namespace {
enum : USHORT {
    MsgOpenMissing = 1,
    MsgOpenFailed,
    MsgCreateFailed,
    MsgBadStringType,
    MsgWrongType,
    MsgNullHandle,
    MsgQueryFailed,
    MsgNullOut,
    MsgListFailed,
    MsgNameBufferFailed,
    MsgEnumFailed,
    MsgAppendFailed,
};
} // namespace
} // namespace dvLib
