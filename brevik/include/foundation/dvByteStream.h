// The object layer's seekable byte stream, through which every persistable
// object saves and loads itself, and which an archive hands out as a window
// over an embedded sub-object.
#pragma once
#include "dvObject.h"

namespace dvLib {

struct IByteStream : IBase {
    virtual bool GetSize(ULONGLONG* size) = 0;
    // The position becomes 0.
    virtual bool SetSize(ULONGLONG size) = 0;
    virtual bool GetPosition(ULONGLONG* position) = 0;
    virtual bool SetPosition(ULONGLONG position) = 0;
    // Writes at the position, grows the stream as needed and advances.
    virtual bool Write(const void* data, ULONGLONG length) = 0;
    // Reads exactly length bytes and advances; with fewer left it fails and
    // reads nothing.
    virtual bool Read(void* data, ULONGLONG length) = 0;
};
// {5ADE9677-53A9-4827-A659-5595C923EFE3}
constexpr GUID IID_IByteStream = {0x5ADE9677, 0x53A9, 0x4827, {0xA6, 0x59, 0x55, 0x95, 0xC9, 0x23, 0xEF, 0xE3}};

} // namespace dvLib
