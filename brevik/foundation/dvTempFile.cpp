/*
 * Makes temporary files that are deleted when their handle closes, and reports file operations on
 * them as HRESULTs. Create builds a unique name, gets the folder from GetTempDirectory and opens
 * the file through m_file. Close wipes the data before it gives up the handle; Create and the
 * destructor both run it, so an object holds one file at a time. Detach hands the open handle to
 * the caller with the data intact. CAppDataTempFile has its own GetTempDirectory, which picks a
 * folder under the user's application data.
 */
#include "dvTempFile.h"
#include "dvCatch.h"
#include "dvLayerSeams.h"
#include "dvStringConvert.h"
#include "dvTraceProvider.h"
#include <wctype.h>

DV_SOURCE_UNIT("dvTempFile");
// {356dc0dc-8865-48da-8708-64ea48f38124}
DV_TRACE_UNIT(0x356dc0dc, 0x8865, 0x48da, 0x87, 0x08, 0x64, 0xea, 0x48, 0xf3, 0x81, 0x24);

namespace dvLib {

namespace {
// Only the first value is written out and the rest count up from it, so MsgOpenFailed is 4. An id
// inserted in the middle renumbers those after it.
enum : USHORT {
    MsgTempPathFailed = 1,
    MsgGuidFailed,
    MsgDirectoryFailed,
    MsgOpenFailed,
    MsgCloseTruncateFailed,
    MsgCloseFlushFailed,
    MsgExpandFailed,
    MsgCreateDirectoryFailed,
};

// Create uses this to drop a prefix of nothing but white space, which would otherwise put spaces
// and a hyphen before the name.
bool IsBlank(const wchar_t* text) {
    if (!text) return true;
    while (*text && ::iswspace(*text)) ++text;
    return *text == 0;
}

// Delete-on-close keeps the file from outliving its handle; hidden and
// temporary keep it out of sight and, where the system honours it, in the
// cache.
const DWORD kTempFileFlags = FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN;
} // namespace

DV_IMPLEMENT_ALLOCATORS(CTempFile)

CTempFile::CTempFile() {}

CTempFile::~CTempFile() { Close(); }

// Takes the error from m_file, so it must run before another operation on m_file can replace it. A
// failed operation that left no error code would map to S_OK; E_FAIL takes its place, so failure
// is never reported as success.
HRESULT CTempFile::FromFile(BOOL ok) const {
    if (ok) return S_OK;
    HRESULT hr = DvResultFromWin32((LONG)m_file.GetLastError());
    return hr == S_OK ? E_FAIL : hr;
}

HANDLE CTempFile::GetHandle() const { return m_file.GetHandle(); }
HRESULT CTempFile::SeekToBegin() { return FromFile(m_file.SeekToBegin()); }
HRESULT CTempFile::SeekToEnd() { return FromFile(m_file.SeekToEnd()); }

// A count of 0 is an error here and in the other transfer methods, so callers with nothing to move
// must skip the call.
HRESULT CTempFile::Read(void* buffer, DWORD count) {
    if (!buffer || !count) return E_INVALIDARG;
    return FromFile(m_file.Read(buffer, count));
}

HRESULT CTempFile::ReadAt(ULONGLONG offset, void* buffer, DWORD count) {
    if (!buffer || !count) return E_INVALIDARG;
    return FromFile(m_file.ReadAt(offset, buffer, count));
}

HRESULT CTempFile::Write(const void* buffer, DWORD count) {
    if (!buffer || !count) return E_INVALIDARG;
    return FromFile(m_file.Write(buffer, count));
}

HRESULT CTempFile::WriteAt(ULONGLONG offset, const void* buffer, DWORD count) {
    if (!buffer || !count) return E_INVALIDARG;
    return FromFile(m_file.WriteAt(offset, buffer, count));
}

HRESULT CTempFile::Flush() { return FromFile(m_file.Flush()); }
HRESULT CTempFile::SetLength(ULONGLONG length) { return FromFile(m_file.SetLength(length)); }
BOOL CTempFile::IsOpen() const { return m_file.IsOpen(); }
ULONGLONG CTempFile::GetSize() { return m_file.GetSize(); }
HRESULT CTempFile::Seek(LONGLONG distance, DWORD method) { return FromFile(m_file.Seek(distance, method)); }
// The pointer leads into m_strPath, so it must not be kept across Close, Detach or Create.
const wchar_t* CTempFile::GetPath() const { return m_strPath; }

HRESULT CTempFile::GetTempDirectory(CStringW& directory) {
    CExceptionInfo info;
    try {
        // The first call gives the size with the terminator, the second the length without it: for
        // "C:\Temp\" needed is 9 and length 8. A length of needed or more means that the path grew
        // between the calls and did not fit, which counts as failure.
        DWORD needed = ::GetTempPathW(0, nullptr);
        DWORD length = needed ? ::GetTempPathW(needed, directory.GetBuffer((int)needed)) : 0;
        // Saved before ReleaseBuffer and tracing, either of which might change the thread's last
        // error.
        DWORD error = ::GetLastError();
        directory.ReleaseBuffer(length && length < needed ? (int)length : 0);
        if (!length || length >= needed) {
            DV_TRACE_ERROR(MsgTempPathFailed, error);
            HRESULT hr = DvResultFromWin32((LONG)error);
            return hr == S_OK ? E_FAIL : hr;
        }
        return S_OK;
    }
    DV_CATCH_ALLOC_ATL(info)
    return E_OUTOFMEMORY;
}

void CTempFile::Close() {
    if (m_file.IsOpen()) {
        // The data goes before the name, so that a handle someone else
        // duplicated cannot keep it readable.
        if (!m_file.SetLength(0)) DV_TRACE_WARNING(MsgCloseTruncateFailed, m_file.GetLastError());
        // Pushes the new length of 0 towards the disk while the handle is still open. If this or
        // the truncation fails, it is only traced, and closing goes on.
        if (!m_file.Flush()) DV_TRACE_WARNING(MsgCloseFlushFailed, m_file.GetLastError());
        m_file.Close();
    }
    m_strPath.Empty();
}

HANDLE CTempFile::Detach() {
    if (!m_file.IsOpen()) return INVALID_HANDLE_VALUE;
    // The handle must leave m_file before Close runs, or Close would truncate the file the caller
    // is about to receive. Delete-on-close stays with the handle, so the file still disappears
    // once the caller closes it.
    HANDLE handle = m_file.Detach();
    Close();
    return handle;
}

HRESULT CTempFile::Create(const wchar_t* prefix) {
    Close();
    CExceptionInfo info;
    try {
        CStringW name;
        // The prefix "log" gives a name that starts with "log-"; without one the name starts with
        // the GUID.
        if (!IsBlank(prefix) && !AppendFormatString(name, L"%s-", prefix)) return E_OUTOFMEMORY;
        GUID guid;
        HRESULT hr = ::CoCreateGuid(&guid);
        if (FAILED(hr)) {
            DV_TRACE_ERROR(MsgGuidFailed, (ULONG)hr);
            return hr;
        }
        if (!AppendFormatString(name, L"%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X.TMP", guid.Data1,
                                guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                                guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]))
            return E_OUTOFMEMORY;

        CStringW path;
        hr = GetTempDirectory(path);
        if (FAILED(hr)) {
            DV_TRACE_ERROR(MsgDirectoryFailed, (ULONG)hr);
            return hr;
        }
        // The system's temporary path ends in a backslash; AppendPath keeps it from being doubled.
        if (!AppendPath(path, name)) return E_OUTOFMEMORY;
        // Read and write: a temporary file is written to be read back.
        if (!m_file.Open(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, kTempFileFlags,
                         nullptr)) {
            DV_TRACE_ERROR(MsgOpenFailed, (const wchar_t*)path, m_file.GetLastError());
            return FromFile(FALSE);
        }
        // Set only once the file is open, so GetPath stays empty after a failed Create. This copy
        // can itself run out of memory, which is why the road below closes m_file.
        m_strPath = path;
        return S_OK;
    }
    DV_CATCH_ALLOC_ATL(info)
    // The file, if it was made, must not stay open under a path we lost.
    m_file.Close();
    return E_OUTOFMEMORY;
}

CAppDataTempFile::CAppDataTempFile() {}
CAppDataTempFile::~CAppDataTempFile() {}

HRESULT CAppDataTempFile::GetTempDirectory(CStringW& directory) {
    if (!detail::ExpandPath(L"%APPDATA%\\Temp", directory)) {
        DV_TRACE_ERROR(MsgExpandFailed);
        return E_FAIL;
    }
    // Opening a file does not create its folders, so the directory has to be there before Create
    // goes on.
    if (!CFile::CreateDirectoryPath(directory)) {
        DV_TRACE_ERROR(MsgCreateDirectoryFailed, (const wchar_t*)directory, ::GetLastError());
        // The caller gets this one code whatever the cause; the actual error goes to the trace
        // alone.
        return DvResultFromWin32(ERROR_PATH_NOT_FOUND);
    }
    return S_OK;
}

DV_IMPLEMENT_ALLOCATORS(COwnedBuffer)

COwnedBuffer::COwnedBuffer() : m_pData(nullptr), m_nSize(0), m_nCapacity(0) {}

// The block is released with delete[], so m_pData must be null or come from new[].
COwnedBuffer::~COwnedBuffer() {
    delete[] m_pData;
    m_pData = nullptr;
    m_nSize = 0;
    m_nCapacity = 0;
}

BOOL TempFileAnswerTrue1() { return TRUE; }
BOOL TempFileAnswerTrue2() { return TRUE; }
BOOL TempFileAnswerFalse() { return FALSE; }
BOOL TempFileAnswerTrue3() { return TRUE; }

} // namespace dvLib
