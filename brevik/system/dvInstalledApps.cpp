/*
 * Finds the folders of installed applications and hands them out in two forms: CInstalledApps
 * methods fill a CStringW, and free functions copy the text into a caller's wchar_t buffer.
 * Application folders are values of one HKEY_LOCAL_MACHINE key, read in the registry view the
 * caller picks. The root and data folders come from expanding path tokens, the shared folder from
 * the shell or the registry. A failure is reported as false, and a caller's CStringW is written
 * only once a folder has been found. Nothing is cached here, so each call asks its source again.
 */
#include "dvInstalledApps.h"
#include "dvPathExpansion.h"
#include "dvRegistry.h"
#include "dvSplitPath.h"
#include "dvStringConvert.h"
#include "dvCatch.h"
#include "dvTraceProvider.h"
#include <shlobj.h>

// {bc880e3c-b558-47ca-b88d-887886b7ea58}
DV_TRACE_UNIT(0xbc880e3c, 0xb558, 0x47ca, 0xb8, 0x8d, 0x88, 0x78, 0x86, 0xb7, 0xea, 0x58);
DV_SOURCE_UNIT("dvInstalledApps");

namespace dvLib {

namespace {
// The ids after the first count up from it, so one inserted in the middle renumbers those that
// follow.
enum : USHORT {
    MsgTokenFailed = 1,
    MsgAppKeyFailed,
    MsgAppValueFailed,
    MsgAppValueEmpty,
    MsgShellFolderFailed,
    MsgCommonFilesFailed,
    MsgCommonFilesEmpty,
    MsgNoDecomposersValue,
    MsgNullSize,
    MsgFolderFailed,
    MsgNullName,
};

const wchar_t kInstalledAppsKey[] = L"Software\\Talvane\\InstalledApps";
const wchar_t kCurrentVersionKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion";

// The view picks the registry half on 64-bit Windows: 1 is the 32-bit one, 2 the 64-bit one. Any
// other number, 0 included, sets no flag, and the process then sees the half of its own bitness.
REGSAM ViewAccess(int view) {
    switch (view) {
    case 1: return KEY_READ | KEY_WOW64_32KEY;
    case 2: return KEY_READ | KEY_WOW64_64KEY;
    default: return KEY_READ;
    }
}

// Cuts text at the first backslash of its final run of backslashes.
void TrimTrailingBackslashes(CStringW& text) {
    // Works back from the end, so backslashes inside the path stay. An empty text, or one of
    // nothing but backslashes, ends with length 0.
    int length = text.GetLength();
    while (length > 0 && text[length - 1] == L'\\') --length;
    text.Truncate(length);
}

// An installation folder without its trailing backslashes, except the one
// of a drive root: "C:" alone names the current folder of drive C.
void TrimFolder(CStringW& text) {
    // Has to be noted before the cut, because afterwards "C:" and "C:\" look the same.
    const bool hadSeparator = !text.IsEmpty() && text[text.GetLength() - 1] == L'\\';
    TrimTrailingBackslashes(text);
    // "C:\\" is cut to "C:" and gets one backslash back, giving "C:\"; "D:\Apps\" just becomes
    // "D:\Apps". A value stored as plain "C:" had no separator and stays as it is.
    if (hadSeparator && text.GetLength() == 2 && text[1] == L':') text += L'\\';
}

bool ExpandToken(const wchar_t* token, CStringW& folder) {
    CExceptionInfo info;
    try {
        // Expand leaves the unexpanded text behind when it fails: the
        // caller's string only takes a folder.
        CStringW expanded;
        if (!CPathExpansion::Expand(token, expanded)) {
            DV_TRACE_WARNING(MsgTokenFailed, token);
            return false;
        }
        folder = expanded;
        return true;
    }
    DV_CATCH_ALLOC_ATL(info)
    return false;
}

// Every application getter ends up here. The folder is only read from the registry and tidied;
// whether it exists on disk is not checked.
bool ReadAppPath(const wchar_t* valueName, CStringW& folder, int view) {
    // A null name would read the key's default value, which names no
    // application.
    if (!valueName) {
        DV_TRACE_WARNING(MsgNullName);
        return false;
    }
    CExceptionInfo info;
    try {
        CRegistry key;
        if (!key.Open(HKEY_LOCAL_MACHINE, kInstalledAppsKey, ViewAccess(view), FALSE)) {
            DV_TRACE_WARNING(MsgAppKeyFailed, view, key.GetLastError());
            return false;
        }
        CStringW text;
        if (!key.QueryCStringValue(valueName, text)) {
            DV_TRACE_WARNING(MsgAppValueFailed, valueName, view, key.GetLastError());
            return false;
        }
        // Only backslashes is as empty as no text.
        TrimFolder(text);
        // Tested after the trimming, so a value such as "\\" counts as empty and lets
        // ReadEitherAppPath go on to the short name.
        if (text.IsEmpty()) {
            DV_TRACE_WARNING(MsgAppValueEmpty, valueName, view);
            return false;
        }
        // Assigned last: after a failed first read the caller's string is still untouched when the
        // second name is tried.
        folder = text;
        return true;
    }
    DV_CATCH_ALLOC_ATL(info)
    return false;
}

// Two value names of one folder: the long one wins when both are there.
bool ReadEitherAppPath(const wchar_t* longName, const wchar_t* shortName, CStringW& folder, int view) {
    // Any failure of the long name leads to the short one, be it a missing value or an empty one.
    // The short name is not read when the long one succeeds.
    return ReadAppPath(longName, folder, view) || ReadAppPath(shortName, folder, view);
}

// These are names of values under kInstalledAppsKey, not folder names, so they have to match what
// is written in the registry.
const wchar_t kDruvan[] = L"Druvan";
const wchar_t kProductLong[] = L"Talvane Product";
const wchar_t kProductShort[] = L"Product";
const wchar_t kProductDataLong[] = L"Talvane Product Data";
const wchar_t kProductDataShort[] = L"Product Data";
const wchar_t kConsole[] = L"Talvane Console";
const wchar_t kAgent[] = L"Talvane Agent";
const wchar_t kUpdater[] = L"Talvane Updater";
const wchar_t kTools[] = L"Talvane Tools";
const wchar_t kDecomposers[] = L"Druvan Decomposers";

// A folder getter's answer handed to a caller's buffer.
template <typename Get> bool CopyFolder(wchar_t* buffer, size_t* size, Get get) {
    // The size is dereferenced below, so a null one is turned away before the getter does any
    // work.
    if (!size) {
        DV_TRACE_ERROR(MsgNullSize);
        return false;
    }
    CExceptionInfo info;
    try {
        CStringW folder;
        if (!get(folder)) {
            DV_TRACE_WARNING(MsgFolderFailed);
            return false;
        }
        return CopyStringToBuffer(folder, buffer, *size);
    }
    DV_CATCH_ALLOC_ATL(info)
    return false;
}

} // namespace

// The view is ignored here, as the token alone decides the folder. The token carries a trailing
// backslash and the result is not trimmed, unlike the application folders.
bool CInstalledApps::GetRootDirectory(CStringW& folder, int) { return ExpandToken(L"%DVROOTX64%\\", folder); }
bool CInstalledApps::GetDataDirectory(CStringW& folder, int) { return ExpandToken(L"%DVDATA%\\", folder); }
bool CInstalledApps::GetRootDirectory(CStringW& folder) { return GetRootDirectory(folder, 0); }
bool CInstalledApps::GetDataDirectory(CStringW& folder) { return GetDataDirectory(folder, 0); }

bool CInstalledApps::GetInstalledAppPath(const wchar_t* valueName, CStringW& folder, int view) {
    return ReadAppPath(valueName, folder, view);
}
bool CInstalledApps::GetDruvanPath(CStringW& folder, int view) { return ReadAppPath(kDruvan, folder, view); }
bool CInstalledApps::GetProductPath(CStringW& folder, int view) {
    return ReadEitherAppPath(kProductLong, kProductShort, folder, view);
}
bool CInstalledApps::GetProductDataPath(CStringW& folder, int view) {
    return ReadEitherAppPath(kProductDataLong, kProductDataShort, folder, view);
}
bool CInstalledApps::GetConsolePath(CStringW& folder, int view) { return ReadAppPath(kConsole, folder, view); }
bool CInstalledApps::GetAgentPath(CStringW& folder, int view) { return ReadAppPath(kAgent, folder, view); }
bool CInstalledApps::GetUpdaterPath(CStringW& folder, int view) { return ReadAppPath(kUpdater, folder, view); }
bool CInstalledApps::GetToolsPath(CStringW& folder, int view) { return ReadAppPath(kTools, folder, view); }

bool CInstalledApps::GetInstalledAppPath(const wchar_t* valueName, CStringW& folder) {
    return ReadAppPath(valueName, folder, 0);
}
bool CInstalledApps::GetDruvanPath(CStringW& folder) { return GetDruvanPath(folder, 0); }
bool CInstalledApps::GetProductPath(CStringW& folder) { return GetProductPath(folder, 0); }
bool CInstalledApps::GetProductDataPath(CStringW& folder) { return GetProductDataPath(folder, 0); }
bool CInstalledApps::GetConsolePath(CStringW& folder) { return GetConsolePath(folder, 0); }
bool CInstalledApps::GetAgentPath(CStringW& folder) { return GetAgentPath(folder, 0); }
bool CInstalledApps::GetUpdaterPath(CStringW& folder) { return GetUpdaterPath(folder, 0); }
bool CInstalledApps::GetToolsPath(CStringW& folder) { return GetToolsPath(folder, 0); }

bool CInstalledApps::GetSharedDirectory(CStringW& folder, int view) {
    CExceptionInfo info;
    try {
        CStringW common;
        bool found = false;
        // The shell is asked only for views 0 and 2. View 1 goes straight to the registry, since
        // the shell call takes no view.
        if (view == 0 || view == 2) {
            wchar_t buffer[MAX_PATH] = {};
            // The shell call requires a buffer of at least MAX_PATH characters; the final FALSE
            // asks it not to create the folder.
            found = ::SHGetSpecialFolderPathW(NULL, buffer, CSIDL_PROGRAM_FILES_COMMON, FALSE) != FALSE;
            if (found)
                common = buffer;
            else
                DV_TRACE_WARNING(MsgShellFolderFailed, view);
        }
        // Reached for view 1, and as the fallback when the shell gave no folder.
        if (!found) {
            // In the 32-bit view this is the 32-bit common-files folder.
            CRegistry key;
            // The value is queried only if the key opened, so the error traced below belongs to
            // whichever step failed.
            if (!key.Open(HKEY_LOCAL_MACHINE, kCurrentVersionKey, ViewAccess(view), FALSE) ||
                !key.QueryCStringValue(L"CommonFilesDir", common)) {
                DV_TRACE_WARNING(MsgCommonFilesFailed, view, key.GetLastError());
                return false;
            }
        }
        // The drive root needs no exception here, because a backslash is added next: "C:\" becomes
        // "C:" and then "C:\Talvane Shared".
        TrimTrailingBackslashes(common);
        if (common.IsEmpty()) {
            // "\Talvane Shared" alone would name a folder at the root of
            // whatever drive is current.
            DV_TRACE_WARNING(MsgCommonFilesEmpty, view);
            return false;
        }
        common += L"\\Talvane Shared";
        folder = common;
        return true;
    }
    DV_CATCH_ALLOC_ATL(info)
    return false;
}

bool CInstalledApps::GetDecomposersDirectory(CStringW& folder, int view) {
    // A registered folder wins; otherwise the answer is the Decomposers folder below the shared
    // directory of the same view.
    if (ReadAppPath(kDecomposers, folder, view)) return true;
    DV_TRACE_INFO(MsgNoDecomposersValue, view);
    CExceptionInfo info;
    try {
        CStringW shared;
        if (!GetSharedDirectory(shared, view)) return false;
        TrimTrailingBackslashes(shared);
        shared += L"\\Decomposers";
        folder = shared;
        return true;
    }
    DV_CATCH_ALLOC_ATL(info)
    return false;
}

bool CInstalledApps::GetSharedDirectory(CStringW& folder) { return GetSharedDirectory(folder, 0); }
bool CInstalledApps::GetDecomposersDirectory(CStringW& folder) { return GetDecomposersDirectory(folder, 0); }

// Uses the token without the trailing backslash, so it does not go through GetRootDirectory, whose
// token has one.
bool GetRootX64Path(wchar_t* buffer, size_t* size) {
    return CopyFolder(buffer, size, [](CStringW& f) { return ExpandToken(L"%DVROOTX64%", f); });
}
// The buffer functions take no view and pass 0, which reads the registry as the process itself
// sees it.
bool GetProductPath(wchar_t* buffer, size_t* size) {
    return CopyFolder(buffer, size, [](CStringW& f) { return CInstalledApps::GetProductPath(f, 0); });
}
bool GetDruvanPath(wchar_t* buffer, size_t* size) {
    return CopyFolder(buffer, size, [](CStringW& f) { return CInstalledApps::GetDruvanPath(f, 0); });
}
bool GetConsolePath(wchar_t* buffer, size_t* size) {
    return CopyFolder(buffer, size, [](CStringW& f) { return CInstalledApps::GetConsolePath(f, 0); });
}
bool GetAgentPath(wchar_t* buffer, size_t* size) {
    return CopyFolder(buffer, size, [](CStringW& f) { return CInstalledApps::GetAgentPath(f, 0); });
}
bool GetUpdaterPath(wchar_t* buffer, size_t* size) {
    return CopyFolder(buffer, size, [](CStringW& f) { return CInstalledApps::GetUpdaterPath(f, 0); });
}
bool GetToolsPath(wchar_t* buffer, size_t* size) {
    return CopyFolder(buffer, size, [](CStringW& f) { return CInstalledApps::GetToolsPath(f, 0); });
}
// The Windows, system and executable folders come from CSplitPath rather than the registry;
// comparing with FALSE turns its result into the bool that CopyFolder tests.
bool GetWindowsPath(wchar_t* buffer, size_t* size) {
    return CopyFolder(buffer, size, [](CStringW& f) { return CSplitPath::GetWindowsDirectory(f) != FALSE; });
}
bool GetSystemPath(wchar_t* buffer, size_t* size) {
    return CopyFolder(buffer, size, [](CStringW& f) { return CSplitPath::GetSystemDirectory(f) != FALSE; });
}
bool GetExePath(wchar_t* buffer, size_t* size) {
    return CopyFolder(buffer, size, [](CStringW& f) { return CSplitPath::GetExeDirectory(f) != FALSE; });
}

} // namespace dvLib
