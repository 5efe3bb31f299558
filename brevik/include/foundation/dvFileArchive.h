// An archive over a file. The caller opens the file through GetFile before
// the first item; every transfer is positioned, so the file pointer is the
// archive's own business until the archive is destroyed, which leaves it
// just behind the furthest item the archive read or wrote. Small reads come
// from a block the archive read ahead: a caller that changes the file
// through GetFile, or another archive that writes it, between items does so
// behind the archive's back until the caller's next seek or Reset, which
// reads afresh.
#pragma once
#include "dvArchive.h"
#include "dvFile.h"

namespace dvLib {

class CFileArchive : public CArchive {
    DV_DECLARE_ALLOCATORS();

public:
    explicit CFileArchive(LONG mode);
    ~CFileArchive() override;
    CFile& GetFile();
    bool ReadBytes(void* buffer, DWORD count) override;
    // Writing past the end extends the file.
    bool WriteBytes(const void* data, DWORD count) override;
    bool GetPosition(ULONGLONG* position) override;
    // Up to the file's size, inclusive.
    bool SetPosition(ULONGLONG position) override;
    // A store-mode window that does not fit extends the file to its end.
    bool CreateSubStream(DWORD size, bool store, IByteStream** stream) override;

private:
    void Reached(ULONGLONG position) {
        if (position > m_nHighWater) m_nHighWater = position;
    }

    CFile m_file;
    ULONGLONG m_nPosition;
    ULONGLONG m_nHighWater;  // the largest position reached
};

class CFileSubStream : public CArchiveSubStream {
public:
    CFileSubStream(CFile* file, ULONGLONG start, ULONGLONG size);
    ~CFileSubStream() override;

protected:
    bool ReadAt(void* buffer, ULONGLONG count) override;
    bool WriteAt(const void* data, ULONGLONG count) override;

private:
    CFile* m_pFile;
    ULONGLONG m_nStart;
};

} // namespace dvLib
