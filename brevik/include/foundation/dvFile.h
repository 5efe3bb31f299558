// The library's file: one owned handle, the Win32 error of the last failing
// operation, reads and writes that succeed only for the exact byte count,
// and 64-bit positions.
#pragma once
#include "dvHandle.h"

namespace dvLib {

class CFile {
    DV_DECLARE_ALLOCATORS();

public:
    CFile();
    // Takes ownership of an open file handle.
    explicit CFile(HANDLE handle);
    virtual ~CFile();

    // CreateFileW with the arguments unchanged; a null or empty path fails
    // with ERROR_INVALID_PARAMETER.
    BOOL Open(const wchar_t* path, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES securityAttributes,
              DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
    BOOL Close();
    HANDLE GetHandle() const;
    BOOL IsValid() const;
    BOOL IsOpen() const;
    // The caller's handle becomes ours; a null or invalid one fails with
    // ERROR_INVALID_HANDLE.
    BOOL Attach(HANDLE handle);
    // Takes the other file's handle away from it.
    BOOL Attach(CFile& other);
    HANDLE Detach();
    CFile& operator=(HANDLE handle);

    // TRUE only when exactly `count` bytes moved; a short transfer keeps
    // ERROR_HANDLE_EOF.
    BOOL Read(void* buffer, DWORD count);
    BOOL Write(const void* buffer, DWORD count);
    BOOL ReadAt(ULONGLONG offset, void* buffer, DWORD count);
    BOOL WriteAt(ULONGLONG offset, const void* buffer, DWORD count);

    // method: FILE_BEGIN, FILE_CURRENT or FILE_END.
    BOOL Seek(LONGLONG distance, DWORD method);
    BOOL SeekToBegin();
    BOOL SeekToEnd();
    BOOL SetPosition(ULONGLONG offset);
    BOOL GetPosition(ULONGLONG& position);
    ULONGLONG GetPosition();
    BOOL GetSize(ULONGLONG& size);
    ULONGLONG GetSize();
    // Cuts or extends the file; the position ends at the new end.
    BOOL SetLength(ULONGLONG length);
    BOOL Flush();

    // Whether the handle was opened with read or write access.
    BOOL CanRead();
    BOOL CanWrite();

    DWORD GetLastError() const;

    // With truncateFirst the data is thrown away before the name goes; a
    // missing file then counts as deleted.
    static BOOL Delete(const wchar_t* path, BOOL truncateFirst);
    // Creates every missing directory of the path, from the root on. Knows
    // relative, drive, UNC and "\\?\" long paths.
    static BOOL CreateDirectoryPath(const wchar_t* path);
    static BOOL CreateDirectoryPath(const wchar_t* path, LPSECURITY_ATTRIBUTES securityAttributes);

private:
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    BOOL Fail(DWORD error);

    CHandle m_handle;
    DWORD m_dwLastError;
};

} // namespace dvLib
