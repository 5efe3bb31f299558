/*
 * Splits a path into prefix, server, share, drive, directory, base name and extension, and answers
 * each as a string. Split empties the parts, recognises the Win32 prefixes and UNC roots by hand,
 * then leaves the rest to the C runtime; a null or empty path means the running executable, which
 * SplitModule looks up and passes back to Split. The long and short forms are computed from the
 * stored path when first asked for and kept until the next split. The static folder queries stand
 * apart and fill a caller's string.
 */
#include "dvSplitPath.h"
#include "dvCatch.h"
#include "dvTraceProvider.h"
#include <stdlib.h>

// {dca11646-1ca8-4a13-bf06-312e748a0461}
DV_TRACE_UNIT(0xdca11646, 0x1ca8, 0x4a13, 0xbf, 0x06, 0x31, 0x2e, 0x74, 0x8a, 0x04, 0x61);
DV_SOURCE_UNIT("dvSplitPath.cpp");

namespace dvLib {

namespace {

enum : USHORT {
    MsgSplitFailed = 10,
    MsgModuleNameFailed = 11,
    MsgFormNameFailed = 12,
    MsgWindowsFolderFailed = 13,
    MsgSystemFolderFailed = 14,
    MsgCurrentFolderFailed = 15,
    MsgModuleFolderFailed = 16,
};

// The C runtime's split, every part buffer able to hold the whole path.
// Throws only for memory; answers the runtime's error code.
errno_t SplitParts(const CStringW& path, CStringW& drive, CStringW& directory, CStringW& baseName, CStringW& extension) {
    // No part can be longer than the path, so its length plus the terminator is enough for each
    // buffer.
    const int n = path.GetLength() + 1;
    errno_t e = ::_wsplitpath_s(path.GetString(), drive.GetBuffer(n), n, directory.GetBuffer(n), n,
                                baseName.GetBuffer(n), n, extension.GetBuffer(n), n);
    if (e) {
        // GetBuffer leaves a string open until ReleaseBuffer is called. Length 0 closes it as
        // empty, so no half-written part survives an error.
        drive.ReleaseBuffer(0);
        directory.ReleaseBuffer(0);
        baseName.ReleaseBuffer(0);
        extension.ReleaseBuffer(0);
        return e;
    }
    drive.ReleaseBuffer();
    directory.ReleaseBuffer();
    baseName.ReleaseBuffer();
    extension.ReleaseBuffer();
    return 0;
}

// One system folder into out, in a MAX_PATH buffer and no retry: a folder
// that does not fit is a failure.
template <typename Read> BOOL ReadFolder(CStringW& out, Read read, USHORT message) {
    CExceptionInfo info;
    try {
        wchar_t* buffer = out.GetBuffer(MAX_PATH);
        DWORD n = read(buffer, MAX_PATH);
        // These calls answer the length without the terminator when the folder fits, and the
        // needed size with it when it does not. A folder of 300 characters gives 301 and fails
        // here; one that fits gives at most 259.
        if (n == 0 || n > MAX_PATH) {
            // The error code is read before any other call can overwrite it.
            DWORD e = ::GetLastError();
            out.ReleaseBuffer(0);
            DV_TRACE_ERROR(message, e, n);
            return FALSE;
        }
        out.ReleaseBuffer((int)n);
        return TRUE;
    }
    DV_CATCH_ALLOC_ATL(info)
    return FALSE;
}

} // namespace

DV_IMPLEMENT_ALLOCATORS(CSplitPath)

CSplitPath::CSplitPath() {}
CSplitPath::~CSplitPath() {}

// The long and short parts must go too: ComputeForm takes a filled folder as its sign that the
// work is done, and would otherwise answer with the previous path's form.
void CSplitPath::EmptyParts() {
    CStringW* parts[] = {&m_strPath, &m_strDrive, &m_strDirectory, &m_strFolder, &m_strBaseName, &m_strExtension,
                         &m_strFileName, &m_strLongPath, &m_strLongDirectory, &m_strLongFolder, &m_strLongBaseName,
                         &m_strLongExtension, &m_strLongFileName, &m_strShortPath, &m_strShortDirectory,
                         &m_strShortFolder, &m_strShortBaseName, &m_strShortExtension, &m_strShortFileName,
                         &m_strPrefix, &m_strUNCRoot, &m_strServer, &m_strShare};
    for (CStringW* part : parts) part->Empty();
}

// Server and share from index start on; done is set when the path ends at
// the server or the share, which leaves nothing else to split.
BOOL CSplitPath::SplitUNC(int start, BOOL& done) {
    done = FALSE;
    // For \\srv\data\a.txt with start 2, i is 5 and the server is "srv"; j is then 10, the share
    // is "data" and the root is \\srv\data.
    const int i = m_strPath.Find(L'\\', start);
    if (i < 0) {
        m_strServer = m_strPath.Mid(start);
        m_strUNCRoot = m_strPath;
        done = TRUE;
        return TRUE;
    }
    m_strServer = m_strPath.Mid(start, i - start);
    const int j = m_strPath.Find(L'\\', i + 1);
    if (j < 0) {
        m_strShare = m_strPath.Mid(i + 1);
        m_strUNCRoot = m_strPath;
        done = TRUE;
        return TRUE;
    }
    m_strShare = m_strPath.Mid(i + 1, j - i - 1);
    // The root is cut from the start of the path, so it keeps the leading backslashes and a
    // \\?\UNC prefix where there is one.
    m_strUNCRoot = m_strPath.Left(j);
    return TRUE;
}

BOOL CSplitPath::Split(const wchar_t* path) {
    // This cannot recurse without end: SplitModule calls back only with a name of at least one
    // character.
    if (!path || ::lstrlenW(path) == 0) return SplitModule(nullptr);
    CExceptionInfo info;
    try {
        EmptyParts();
        // The path is stored before it is checked, so after a FALSE for a malformed prefix GetPath
        // still answers it while the other parts are empty or incomplete.
        m_strPath = path;
        const int n = m_strPath.GetLength();
        const wchar_t* p = m_strPath.GetString();
        int uncStart = -1;
        if (n >= 2 && p[0] == L'\\') {
            if (p[1] == L'?') {
                if (n < 4 || wcsncmp(p, L"\\??\\", 4) != 0) return FALSE;
                m_strPrefix = L"\\??\\";
            } else if (p[1] == L'\\') {
                if (n < 3) return FALSE;
                if (p[2] == L'.') {
                    if (n < 4 || p[3] != L'\\') return FALSE;
                    m_strPrefix = L"\\\\.\\";
                } else if (p[2] == L'?') {
                    if (n < 4 || p[3] != L'\\') return FALSE;
                    if (n > 7 && wcsncmp(p, L"\\\\?\\UNC", 7) == 0) {
                        m_strPrefix = L"\\\\?\\UNC";
                        uncStart = 8;
                    } else {
                        m_strPrefix = L"\\\\?\\";
                    }
                } else {
                    // Two backslashes followed by neither a dot nor a question mark start an
                    // ordinary UNC path, with the server at index 2.
                    uncStart = 2;
                }
            }
        }
        if (uncStart >= 0) {
            BOOL done = FALSE;
            SplitUNC(uncStart, done);
            // A path that ends at its server or share has no file part, so drive, directory,
            // folder and file name stay empty and the split still counts as a success.
            if (done) return TRUE;
        }
        // The whole path goes in, prefix and UNC root included, not just what follows them.
        if (errno_t e = SplitParts(m_strPath, m_strDrive, m_strDirectory, m_strBaseName, m_strExtension)) {
            DV_TRACE_ERROR(MsgSplitFailed, (ULONG)e, path);
            return FALSE;
        }
        m_strFolder = m_strDrive + m_strDirectory;
        m_strFileName = m_strBaseName + m_strExtension;
        return TRUE;
    }
    DV_CATCH_ALLOC_ATL(info)
    return FALSE;
}

// The name is collected in a local string because Split empties the members before it copies its
// argument. If the lookup fails, Split is not reached and the parts of an earlier split stay in
// place.
BOOL CSplitPath::SplitModule(HMODULE module) {
    CExceptionInfo info;
    try {
        CStringW name;
        // Grow until the name is not cut off; module names end at 32767.
        for (DWORD size = MAX_PATH;; size *= 2) {
            DWORD n = ::GetModuleFileNameW(module, name.GetBuffer((int)size), size);
            // Sizes run 260, 520 and so on up to 33280, which already holds the longest name. The
            // size test ends the loop should a call at 66560 still be reached.
            if (n == 0 || size > 65536) {
                DV_TRACE_ERROR(MsgModuleNameFailed, ::GetLastError());
                return FALSE;
            }
            // A name that was cut off gives n equal to size. One of 300 characters gives 260 on
            // the first round and 300 on the second, where the buffer has 520.
            if (n < size) {
                name.ReleaseBuffer((int)n);
                break;
            }
        }
        return Split(name.GetString());
    }
    DV_CATCH_ALLOC_ATL(info)
    return FALSE;
}

// The getters return pointers into the member strings, so a pointer must not be used after the
// next split or once the object is gone.
const wchar_t* CSplitPath::GetPath() const { return m_strPath; }
const wchar_t* CSplitPath::GetDrive() const { return m_strDrive; }
const wchar_t* CSplitPath::GetDirectory() const { return m_strDirectory; }
const wchar_t* CSplitPath::GetFolder() const { return m_strFolder; }
const wchar_t* CSplitPath::GetBaseName() const { return m_strBaseName; }
const wchar_t* CSplitPath::GetExtension() const { return m_strExtension; }
const wchar_t* CSplitPath::GetFileName() const { return m_strFileName; }
const wchar_t* CSplitPath::GetPrefix() const { return m_strPrefix; }
const wchar_t* CSplitPath::GetUNCRoot() const { return m_strUNCRoot; }
const wchar_t* CSplitPath::GetServer() const { return m_strServer; }
const wchar_t* CSplitPath::GetShare() const { return m_strShare; }

// The short and the long form share one computation; it answers false only
// when splitting the form failed, and leaves the parts empty (so that the
// next call asks again) when the file is missing or the system refuses.
BOOL CSplitPath::ComputeForm(BOOL shortForm) {
    CStringW& whole = shortForm ? m_strShortPath : m_strLongPath;
    CStringW& directory = shortForm ? m_strShortDirectory : m_strLongDirectory;
    CStringW& folder = shortForm ? m_strShortFolder : m_strLongFolder;
    CStringW& baseName = shortForm ? m_strShortBaseName : m_strLongBaseName;
    CStringW& extension = shortForm ? m_strShortExtension : m_strLongExtension;
    CStringW& fileName = shortForm ? m_strShortFileName : m_strLongFileName;
    // The folder marks a form as computed. A form with neither drive nor directory, such as a bare
    // file name, leaves it empty and is computed again on each call.
    if (!folder.IsEmpty()) return TRUE;
    if (::GetFileAttributesW(m_strPath) == INVALID_FILE_ATTRIBUTES) return TRUE;

    CExceptionInfo info;
    try {
        auto query = [shortForm](const wchar_t* path, wchar_t* buffer, DWORD size) {
            return shortForm ? ::GetShortPathNameW(path, buffer, size) : ::GetLongPathNameW(path, buffer, size);
        };
        // With no buffer the call answers the size it needs, terminator included.
        DWORD needed = query(m_strPath, nullptr, 0);
        if (needed == 0) {
            DV_TRACE_WARNING(MsgFormNameFailed, ::GetLastError(), m_strPath.GetString());
            return TRUE;
        }
        DWORD written = query(m_strPath, whole.GetBuffer((int)needed), needed);
        // Success answers the length without the terminator, so it is below needed. A value at or
        // above it means the name grew between the two calls.
        if (written == 0 || written >= needed) {
            whole.ReleaseBuffer(0);
            DV_TRACE_WARNING(MsgFormNameFailed, ::GetLastError(), m_strPath.GetString());
            return TRUE;
        }
        whole.ReleaseBuffer((int)written);
        // The forms keep no drive of their own; it goes only into the folder.
        CStringW drive;
        if (errno_t e = SplitParts(whole, drive, directory, baseName, extension)) {
            DV_TRACE_ERROR(MsgSplitFailed, (ULONG)e, whole.GetString());
            return FALSE;
        }
        folder = drive + directory;
        fileName = baseName + extension;
        return TRUE;
    }
    DV_CATCH_ALLOC_ATL(info)
    return FALSE;
}

BOOL CSplitPath::ComputeLongParts() { return ComputeForm(FALSE); }
BOOL CSplitPath::ComputeShortParts() { return ComputeForm(TRUE); }

// The long and short getters ignore the result of the computation, so a missing file shows as an
// empty string and not as null. The first call may go to the file system.
const wchar_t* CSplitPath::GetLongPath() { ComputeLongParts(); return m_strLongPath; }
const wchar_t* CSplitPath::GetLongDirectory() { ComputeLongParts(); return m_strLongDirectory; }
const wchar_t* CSplitPath::GetLongFolder() { ComputeLongParts(); return m_strLongFolder; }
const wchar_t* CSplitPath::GetLongBaseName() { ComputeLongParts(); return m_strLongBaseName; }
const wchar_t* CSplitPath::GetLongExtension() { ComputeLongParts(); return m_strLongExtension; }
const wchar_t* CSplitPath::GetLongFileName() { ComputeLongParts(); return m_strLongFileName; }
const wchar_t* CSplitPath::GetShortPath() { ComputeShortParts(); return m_strShortPath; }
const wchar_t* CSplitPath::GetShortDirectory() { ComputeShortParts(); return m_strShortDirectory; }
const wchar_t* CSplitPath::GetShortFolder() { ComputeShortParts(); return m_strShortFolder; }
const wchar_t* CSplitPath::GetShortBaseName() { ComputeShortParts(); return m_strShortBaseName; }
const wchar_t* CSplitPath::GetShortExtension() { ComputeShortParts(); return m_strShortExtension; }
const wchar_t* CSplitPath::GetShortFileName() { ComputeShortParts(); return m_strShortFileName; }

BOOL CSplitPath::GetWindowsDirectory(CStringW& folder) {
    return ReadFolder(folder, [](wchar_t* b, DWORD n) { return (DWORD)::GetWindowsDirectoryW(b, n); },
                      MsgWindowsFolderFailed);
}

BOOL CSplitPath::GetSystemDirectory(CStringW& folder) {
    return ReadFolder(folder, [](wchar_t* b, DWORD n) { return (DWORD)::GetSystemDirectoryW(b, n); },
                      MsgSystemFolderFailed);
}

BOOL CSplitPath::GetCurrentDirectory(CStringW& folder) {
    // GetCurrentDirectoryW takes the size before the buffer, the other way round from the two
    // calls above.
    return ReadFolder(folder, [](wchar_t* b, DWORD n) { return ::GetCurrentDirectoryW(n, b); }, MsgCurrentFolderFailed);
}

BOOL CSplitPath::GetModuleDirectory(HMODULE module, CStringW& folder) {
    CExceptionInfo info;
    try {
        CSplitPath split;
        if (!split.SplitModule(module)) {
            DV_TRACE_ERROR(MsgModuleFolderFailed, (const void*)module);
            return FALSE;
        }
        // The folder keeps its trailing backslash: C:\App\x.exe gives C:\App\. The caller's string
        // is changed only on success.
        folder = split.m_strFolder;
        return TRUE;
    }
    DV_CATCH_ALLOC_ATL(info)
    return FALSE;
}

BOOL CSplitPath::GetExeDirectory(CStringW& folder) { return GetModuleDirectory(nullptr, folder); }

} // namespace dvLib
