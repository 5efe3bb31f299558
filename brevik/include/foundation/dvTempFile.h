// Temporary files: hidden, removed when closed, named by a GUID in the
// user's temporary folder (CTempFile) or in "%APPDATA%\Temp"
// (CAppDataTempFile). Their operations answer HRESULTs. Beside them two
// leftovers that outside callers still import: a holder of one heap block
// and four constant truth values.
#pragma once
#include "dvFile.h"
#include <atl.h>

namespace dvLib {

class CTempFile {
    DV_DECLARE_ALLOCATORS();

public:
    HANDLE GetHandle() const;
    // The file operations forward to CFile: S_OK, or the file's Win32 error
    // as an HRESULT (E_FAIL when none was kept). A null buffer or a count of
    // 0 answers E_INVALIDARG without touching the file.
    HRESULT SeekToBegin();
    HRESULT SeekToEnd();
    HRESULT Read(void* buffer, DWORD count);
    HRESULT ReadAt(ULONGLONG offset, void* buffer, DWORD count);
    HRESULT Write(const void* buffer, DWORD count);
    HRESULT WriteAt(ULONGLONG offset, const void* buffer, DWORD count);
    HRESULT Flush();
    HRESULT SetLength(ULONGLONG length);
    BOOL IsOpen() const;
    ULONGLONG GetSize();
    HRESULT Seek(LONGLONG distance, DWORD method);
    // The full path of the open file; empty when none is.
    const wchar_t* GetPath() const;
    CTempFile();
    // The folder in which Create makes its files.
    virtual HRESULT GetTempDirectory(CStringW& directory);
    // Empties and removes the open file.
    void Close();
    // The caller takes the handle (the file goes when the caller closes it);
    // INVALID_HANDLE_VALUE when no file is open.
    HANDLE Detach();
    virtual ~CTempFile();
    // Closes any open file and makes a new one, read and write, named
    // "<prefix>-<GUID>.TMP", or "<GUID>.TMP" when the prefix is null or only
    // white space.
    HRESULT Create(const wchar_t* prefix);

private:
    CTempFile(const CTempFile&) = delete;
    CTempFile& operator=(const CTempFile&) = delete;

    HRESULT FromFile(BOOL ok) const;

    CFile m_file;
    CStringW m_strPath;
};

class CAppDataTempFile : public CTempFile {
public:
    CAppDataTempFile();
    virtual ~CAppDataTempFile();
    // "%APPDATA%\Temp", created when missing.
    virtual HRESULT GetTempDirectory(CStringW& directory);
};

// One block from operator new with its size and capacity; both constructors
// give an empty holder, and destruction is the reset that frees the block.
class COwnedBuffer {
    DV_DECLARE_ALLOCATORS();

public:
    COwnedBuffer();
    virtual ~COwnedBuffer();

private:
    COwnedBuffer(const COwnedBuffer&) = delete;
    COwnedBuffer& operator=(const COwnedBuffer&) = delete;

    BYTE* m_pData;
    ULONGLONG m_nSize;
    ULONGLONG m_nCapacity;
};

// Constant answers that outside callers ask for; the library never does.
BOOL TempFileAnswerTrue1();
BOOL TempFileAnswerTrue2();
BOOL TempFileAnswerFalse();
BOOL TempFileAnswerTrue3();

} // namespace dvLib
