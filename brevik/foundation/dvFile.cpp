/*
 * Wraps one Win32 file handle with whole-count transfers and 64-bit seek and size calls, and adds
 * path helpers that need no open file. Open or Attach puts a handle into m_handle, and the
 * transfer, seek and size methods then work on it. They share its single file pointer, so ReadAt,
 * WriteAt and SetLength move it for whatever call comes next. Failures end as FALSE with the code
 * kept in m_dwLastError, while Delete and CreateDirectoryPath answer through the thread's last
 * error instead.
 */
#include "dvFile.h"
#include "dvCatch.h"
#include "dvTraceProvider.h"
#include <shlwapi.h>

DV_SOURCE_UNIT("dvFile");
// {31d8962d-3f11-43b1-801f-efa3237a4371}
DV_TRACE_UNIT(0x31d8962d, 0x3f11, 0x43b1, 0x80, 0x1f, 0xef, 0xa3, 0x23, 0x7a, 0x43, 0x71);

namespace dvLib {

namespace {
// The values count up from 1 in this order, so a message put in the middle renumbers those after
// it.
enum : USHORT {
    MsgOpenBadPath = 1,
    MsgOpenFailed,
    MsgReadFailed,
    MsgWriteFailed,
    MsgSeekFailed,
    MsgPositionFailed,
    MsgSizeFailed,
    MsgSetLengthFailed,
    MsgFlushFailed,
    MsgAttachInvalid,
    MsgDeleteBadPath,
    MsgDeleteFailed,
    MsgTruncateOpenFailed,
    MsgTruncateFailed,
    MsgPathBadArgument,
    MsgPathNoRoot,
    MsgPathCreateFailed,
    MsgPathAccessDenied,
    MsgPathQueryFailed,
    MsgPathNotDirectory,
};

// The cast to DWORD stops a negative high half from sign-extending over the result. With high = 1
// and low = 0xFFFFFFFF the answer is 0x1FFFFFFFF.
inline ULONGLONG Join(DWORD low, LONG high) { return (ULONGLONG)(DWORD)high << 32 | low; }

// SetFilePointer and GetFileSize answer 0xFFFFFFFF both for failure and for a
// legitimate low half; only a non-zero last error tells them apart, so it is
// cleared first.
inline DWORD LowHalfError(DWORD low) {
    return low == INVALID_SET_FILE_POINTER ? ::GetLastError() : (DWORD)NO_ERROR;
}
} // namespace

DV_IMPLEMENT_ALLOCATORS(CFile)

CFile::CFile() : m_dwLastError(NO_ERROR) {}
CFile::CFile(HANDLE handle) : m_handle(handle), m_dwLastError(NO_ERROR) {}
CFile::~CFile() {}

// Sets the thread's last error again because the trace that ran before may have changed it. It
// returns FALSE so that a method can fail in one statement.
BOOL CFile::Fail(DWORD error) {
    m_dwLastError = error;
    ::SetLastError(error);
    return FALSE;
}

BOOL CFile::Open(const wchar_t* path, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES securityAttributes,
                 DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
    // A bad path is refused before the close below, so the file held now stays open.
    if (!path || !*path) {
        DV_TRACE_ERROR(MsgOpenBadPath);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // The old file goes first: its share mode could otherwise block opening the same path again.
    // If CreateFileW then fails, the old file does not come back.
    m_handle.Close();
    HANDLE h = ::CreateFileW(path, desiredAccess, shareMode, securityAttributes, creationDisposition,
                             flagsAndAttributes, templateFile);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD error = ::GetLastError();
        DV_TRACE_ERROR(MsgOpenFailed, path, error);
        return Fail(error);
    }
    m_handle.Attach(h);
    return TRUE;
}

BOOL CFile::Close() {
    m_handle.Close();
    return TRUE;
}

HANDLE CFile::GetHandle() const { return m_handle; }
BOOL CFile::IsValid() const { return m_handle.IsValid(); }
BOOL CFile::IsOpen() const { return m_handle.IsValid(); }

BOOL CFile::Attach(HANDLE handle) {
    // Attaching the handle already held must not close it first.
    if (IsHandle(handle) && handle == (HANDLE)m_handle) return TRUE;
    m_handle.Close();
    if (!IsHandle(handle)) {
        DV_TRACE_ERROR(MsgAttachInvalid, handle);
        return Fail(ERROR_INVALID_HANDLE);
    }
    m_handle.Attach(handle);
    return TRUE;
}

// Detach runs before the inner Attach, so ownership moves and other is left empty. Attaching a
// file to itself therefore takes the handle out and puts it back.
BOOL CFile::Attach(CFile& other) { return Attach(other.Detach()); }

HANDLE CFile::Detach() { return m_handle.Detach(); }

CFile& CFile::operator=(HANDLE handle) {
    // Assigning the value already held does nothing, even when it is no valid handle; Attach would
    // trace that case and fail.
    if (handle != (HANDLE)m_handle) Attach(handle);
    return *this;
}

// All or nothing: TRUE means that exactly count bytes arrived. With 10 bytes left and count 16,
// ReadFile succeeds with done = 10, and the caller gets FALSE with ERROR_HANDLE_EOF, although 10
// bytes are in the buffer and the file pointer has moved. A null buffer passes only with a count
// of 0.
BOOL CFile::Read(void* buffer, DWORD count) {
    if (!buffer && count) {
        DV_TRACE_ERROR(MsgReadFailed, count, 0u, (DWORD)ERROR_INVALID_PARAMETER);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    DWORD done = 0;
    BOOL ok = ::ReadFile(m_handle, buffer, count, &done, nullptr);
    if (ok && done == count) return TRUE;
    // A short read is no Win32 error; keep one anyway so that a caller
    // turning it into a result cannot report success.
    DWORD error = ok ? (DWORD)ERROR_HANDLE_EOF : ::GetLastError();
    if (error == NO_ERROR) error = ERROR_HANDLE_EOF;
    DV_TRACE_ERROR(MsgReadFailed, count, done, error);
    return Fail(error);
}

BOOL CFile::Write(const void* buffer, DWORD count) {
    if (!buffer && count) {
        DV_TRACE_ERROR(MsgWriteFailed, count, 0u, (DWORD)ERROR_INVALID_PARAMETER);
        return Fail(ERROR_INVALID_PARAMETER);
    }
    DWORD done = 0;
    BOOL ok = ::WriteFile(m_handle, buffer, count, &done, nullptr);
    if (ok && done == count) return TRUE;
    // A short write without a Win32 error gets the same code as a short read, so FALSE comes with
    // a non-zero error.
    DWORD error = ok ? (DWORD)ERROR_HANDLE_EOF : ::GetLastError();
    if (error == NO_ERROR) error = ERROR_HANDLE_EOF;
    DV_TRACE_ERROR(MsgWriteFailed, count, done, error);
    return Fail(error);
}

// Seek and read are two calls on the shared file pointer, so threads using one CFile need a lock
// around the pair. The pointer stays behind the bytes read.
BOOL CFile::ReadAt(ULONGLONG offset, void* buffer, DWORD count) {
    return SetPosition(offset) && Read(buffer, count);
}

BOOL CFile::WriteAt(ULONGLONG offset, const void* buffer, DWORD count) {
    return SetPosition(offset) && Write(buffer, count);
}

BOOL CFile::Seek(LONGLONG distance, DWORD method) {
    LARGE_INTEGER move;
    move.QuadPart = distance;
    ::SetLastError(NO_ERROR);
    // With a high half given, SetFilePointer takes both halves as one signed 64-bit distance: -1
    // goes in as low 0xFFFFFFFF and high -1. It also overwrites HighPart with the high half of the
    // new position.
    DWORD low = ::SetFilePointer(m_handle, (LONG)move.LowPart, &move.HighPart, method);
    if (low != INVALID_SET_FILE_POINTER) return TRUE;
    m_dwLastError = LowHalfError(low);
    // The move worked and the new position merely ends in 0xFFFFFFFF, as 0x1FFFFFFFF does.
    if (m_dwLastError == NO_ERROR) return TRUE;
    DV_TRACE_ERROR(MsgSeekFailed, distance, method, m_dwLastError);
    return FALSE;
}

BOOL CFile::SeekToBegin() { return Seek(0, FILE_BEGIN); }
BOOL CFile::SeekToEnd() { return Seek(0, FILE_END); }
// An offset of 2^63 or more turns negative in the cast, and a move to before the start of the file
// fails.
BOOL CFile::SetPosition(ULONGLONG offset) { return Seek((LONGLONG)offset, FILE_BEGIN); }

BOOL CFile::GetPosition(ULONGLONG& position) {
    LONG high = 0;
    ::SetLastError(NO_ERROR);
    // A move of 0 from the current place reads the pointer without changing it.
    DWORD low = ::SetFilePointer(m_handle, 0, &high, FILE_CURRENT);
    if (DWORD error = LowHalfError(low)) {
        position = 0;
        DV_TRACE_ERROR(MsgPositionFailed, error);
        return Fail(error);
    }
    position = Join(low, high);
    return TRUE;
}

// Answers 0 both at the start of the file and on failure; use the overload with a BOOL result
// where that matters.
ULONGLONG CFile::GetPosition() {
    ULONGLONG position = 0;
    GetPosition(position);
    return position;
}

BOOL CFile::GetSize(ULONGLONG& size) {
    DWORD high = 0;
    ::SetLastError(NO_ERROR);
    DWORD low = ::GetFileSize(m_handle, &high);
    if (DWORD error = LowHalfError(low)) {
        size = 0;
        DV_TRACE_ERROR(MsgSizeFailed, error);
        return Fail(error);
    }
    size = Join(low, (LONG)high);
    return TRUE;
}

// An empty file and a failed query both give 0 here.
ULONGLONG CFile::GetSize() {
    ULONGLONG size = 0;
    GetSize(size);
    return size;
}

// Cuts or extends the file by moving the pointer to length and ending the file there. The pointer
// is not put back.
BOOL CFile::SetLength(ULONGLONG length) {
    if (!SetPosition(length)) {
        DV_TRACE_ERROR(MsgSetLengthFailed, length, m_dwLastError);
        // Seek has already stored the error, so Fail is not needed here.
        return FALSE;
    }
    if (!::SetEndOfFile(m_handle)) {
        DWORD error = ::GetLastError();
        DV_TRACE_ERROR(MsgSetLengthFailed, length, error);
        return Fail(error);
    }
    return TRUE;
}

BOOL CFile::Flush() {
    if (::FlushFileBuffers(m_handle)) return TRUE;
    DWORD error = ::GetLastError();
    DV_TRACE_ERROR(MsgFlushFailed, error);
    return Fail(error);
}

// A read of 0 bytes takes no data and leaves the pointer alone, but still fails on a handle
// without read access. The outcome is not stored in m_dwLastError.
BOOL CFile::CanRead() {
    BYTE probe;
    DWORD done = 0;
    return ::ReadFile(m_handle, &probe, 0, &done, nullptr);
}

BOOL CFile::CanWrite() {
    BYTE probe = 0;
    DWORD done = 0;
    return ::WriteFile(m_handle, &probe, 0, &done, nullptr);
}

// Success does not generally reset this value, so it has a meaning only right after a call that
// failed.
DWORD CFile::GetLastError() const { return m_dwLastError; }

BOOL CFile::Delete(const wchar_t* path, BOOL truncateFirst) {
    if (!path || !*path) {
        DV_TRACE_ERROR(MsgDeleteBadPath);
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!truncateFirst) {
        if (::DeleteFileW(path)) return TRUE;
        DWORD error = ::GetLastError();
        DV_TRACE_ERROR(MsgDeleteFailed, path, error);
        ::SetLastError(error);
        return FALSE;
    }
    // Throw the data away before the name goes; the handle removes the file
    // when it closes. A missing path is created and removed at once.
    CFile file;
    // Share mode 0 makes this fail while someone else has the file open. Write access is needed
    // for SetLength.
    if (!file.Open(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr)) {
        DV_TRACE_ERROR(MsgTruncateOpenFailed, path, file.GetLastError());
        ::SetLastError(file.GetLastError());
        return FALSE;
    }
    // Only a warning, since closing the handle removes the file whether or not it was emptied.
    if (!file.SetLength(0)) DV_TRACE_WARNING(MsgTruncateFailed, path, file.GetLastError());
    file.Close();
    return TRUE;
}

BOOL CFile::CreateDirectoryPath(const wchar_t* path) { return CreateDirectoryPath(path, nullptr); }

BOOL CFile::CreateDirectoryPath(const wchar_t* path, LPSECURITY_ATTRIBUTES securityAttributes) {
    if (!path || !*path) {
        DV_TRACE_ERROR(MsgPathBadArgument);
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BOOL result = TRUE;
    DWORD error = NO_ERROR;
    CExceptionInfo info;
    try {
        CStringW buffer(path);
        // Appended by hand: PathAddBackslashW refuses paths of MAX_PATH
        // characters or more, and the last component would go missing.
        if (buffer[buffer.GetLength() - 1] != L'\\') buffer.AppendChar(L'\\');
        wchar_t* text = buffer.GetBuffer();

        // The first split point: the first component after the root of a
        // "\\?\" path, the end of a UNC server and share, or the first
        // backslash.
        wchar_t* split;
        // The character that the cut at split overwrites. It is a backslash except at the first
        // cut of a "\\?\" path.
        wchar_t saved = L'\\';
        if (wcsncmp(text, L"\\\\?\\", 4) == 0) {
            split = ::PathSkipRootW(text);
            // Here split is the first character after the root, so that the root keeps its
            // backslash: "\\?\C:\dir" is first cut to "\\?\C:\" and the saved character is 'd'.
            if (split) saved = *split;
        } else if (::PathIsUNCW(text)) {
            split = ::PathSkipRootW(text);
            // Back onto the backslash behind the share, so that "\\server\share\dir" is first cut
            // to "\\server\share".
            if (split) --split;
        } else {
            split = wcschr(text, L'\\');
        }
        if (!split) {
            DV_TRACE_ERROR(MsgPathNoRoot, path);
            result = FALSE;
            error = ERROR_BAD_PATHNAME;
        }

        // Cuts the text at one backslash after another and makes what is missing, parents first.
        // "C:\a\b" is looked at as "C:", "C:\a" and "C:\a\b"; the appended backslash gives the
        // last cut. The first failure ends the walk, and folders made before it stay.
        while (split && result) {
            // A path rooted without a drive ("\dir") has nothing in front of
            // its first backslash to look at.
            if (split != text) {
                *split = 0;
                DWORD attributes = ::GetFileAttributesW(text);
                if (attributes == INVALID_FILE_ATTRIBUTES) {
                    error = ::GetLastError();
                    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
                        error = ::CreateDirectoryW(text, securityAttributes) ? NO_ERROR : ::GetLastError();
                        // Another thread or process may have made it since
                        // we looked: then the folder is there, as asked.
                        const DWORD made = error == ERROR_ALREADY_EXISTS ? ::GetFileAttributesW(text)
                                                                         : INVALID_FILE_ATTRIBUTES;
                        if (made != INVALID_FILE_ATTRIBUTES && (made & FILE_ATTRIBUTE_DIRECTORY)) error = NO_ERROR;
                        if (error != NO_ERROR) {
                            DV_TRACE_ERROR(MsgPathCreateFailed, (const wchar_t*)text, error);
                            result = FALSE;
                        }
                    } else if (error == ERROR_ACCESS_DENIED) {
                        // A share root or a folder that cannot be queried.
                        DV_TRACE_WARNING(MsgPathAccessDenied, (const wchar_t*)text);
                        error = NO_ERROR;
                    } else {
                        DV_TRACE_ERROR(MsgPathQueryFailed, (const wchar_t*)text, error);
                        result = FALSE;
                    }
                } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                    DV_TRACE_ERROR(MsgPathNotDirectory, (const wchar_t*)text);
                    error = ERROR_DIRECTORY;
                    result = FALSE;
                }
                *split = saved;
            }
            split = wcschr(::CharNextW(split), L'\\');
            saved = L'\\';
        }
        // Every cut was undone within its pass, also after a failure, so the buffer holds the full
        // text again.
        buffer.ReleaseBuffer();
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException()) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    // On success the last error is not reset and may still hold a code from the lookups above.
    if (!result) ::SetLastError(error);
    return result;
}

} // namespace dvLib
