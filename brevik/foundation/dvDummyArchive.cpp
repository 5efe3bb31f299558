/*
 * Stands in for an archive where I/O must succeed without moving data. Reads, writes and seeks
 * report success and ignore their arguments, so a read leaves the caller's buffer as it was.
 * Sub-streams made here behave the same way and carry only the requested size.
 */
#include "dvDummyArchive.h"
#include "dvCatch.h"
#include "dvTraceProvider.h"

DV_SOURCE_UNIT("dvDummyArchive");
// {924fce9a-ffe2-4e90-b862-4fffc1aa25df}
DV_TRACE_UNIT(0x924fce9a, 0xffe2, 0x4e90, 0xb8, 0x62, 0x4f, 0xff, 0xc1, 0xaa, 0x25, 0xdf);

namespace dvLib {

namespace {
enum : USHORT {
    MsgNullArgument = 1,
};
} // namespace

DV_IMPLEMENT_ALLOCATORS(CDummyArchive)

CDummyArchive::CDummyArchive(LONG mode) : CArchive(mode) {}
CDummyArchive::~CDummyArchive() {}

bool CDummyArchive::ReadBytes(void*, DWORD) { return true; }
bool CDummyArchive::WriteBytes(const void*, DWORD) { return true; }

bool CDummyArchive::GetPosition(ULONGLONG* position) {
    if (!position) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    *position = 0;
    return true;
}

bool CDummyArchive::SetPosition(ULONGLONG) { return true; }

// The bool argument has no effect. If construction throws, the caller's pointer is not written.
bool CDummyArchive::CreateSubStream(DWORD size, bool, IByteStream** stream) {
    if (!stream) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    CExceptionInfo info;
    try {
        CDummySubStream* window = new CDummySubStream(size);
        // This reference passes to the caller through the out parameter.
        window->AddRef();
        *stream = window;
    }
    DV_CATCH_ALLOC_ATL(info)
    return !info.HasException();
}

CDummySubStream::CDummySubStream(ULONGLONG size) : CArchiveSubStream(size) {}
CDummySubStream::~CDummySubStream() {}
bool CDummySubStream::ReadAt(void*, ULONGLONG) { return true; }
bool CDummySubStream::WriteAt(const void*, ULONGLONG) { return true; }

} // namespace dvLib
