// An archive that stores nothing. In store mode it takes every item, and its
// byte count is exactly what the same writes take in any other kind: this
// is how a save is measured before it is made. In load mode every item
// fails, because its tag reads as 0.
#pragma once
#include "dvArchive.h"

namespace dvLib {

class CDummyArchive : public CArchive {
    DV_DECLARE_ALLOCATORS();

public:
    explicit CDummyArchive(LONG mode);
    ~CDummyArchive() override;
    // Succeed without touching the buffer or storing anything.
    bool ReadBytes(void* buffer, DWORD count) override;
    bool WriteBytes(const void* data, DWORD count) override;
    // Always 0.
    bool GetPosition(ULONGLONG* position) override;
    // Takes any position and stays at 0.
    bool SetPosition(ULONGLONG position) override;
    // A window of the size asked for, which stores nothing either.
    bool CreateSubStream(DWORD size, bool store, IByteStream** stream) override;
};

class CDummySubStream : public CArchiveSubStream {
public:
    explicit CDummySubStream(ULONGLONG size);
    ~CDummySubStream() override;

protected:
    bool ReadAt(void* buffer, ULONGLONG count) override;
    bool WriteAt(const void* data, ULONGLONG count) override;
};

} // namespace dvLib
