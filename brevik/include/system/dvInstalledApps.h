// Where the installed components are: folders named by the values of
// HKEY_LOCAL_MACHINE "Software\Talvane\InstalledApps", the shared folder
// below the common-files folder, and the two folders of the path tokens
// "%DVROOTX64%" (the 64-bit shared components) and "%DVDATA%" (their data).
// A second set of getters copies folders into callers' buffers.
//
// view selects the registry view of the keys read: 1 the 32-bit view, 2 the
// 64-bit view, anything else the caller's own (the 64-bit view for this
// library). The getters without a view read with view 0.
//
// A folder from InstalledApps loses the run of backslashes at its end; a
// value of backslashes only gives an empty folder and counts as found. A
// missing key, a missing value or an empty value fails. No getter throws;
// a failing getter leaves the caller's string as it was.
//
// The value names of the fixed-name getters:
//   GetDruvanPath        "Druvan"
//   GetProductPath       "Talvane Product", else "Product"
//   GetProductDataPath   "Talvane Product Data", else "Product Data"
//   GetConsolePath       "Talvane Console"
//   GetAgentPath         "Talvane Agent"
//   GetUpdaterPath       "Talvane Updater"
//   GetToolsPath         "Talvane Tools"
// and GetDecomposersDirectory tries "Druvan Decomposers" first.
#pragma once
#include "dvBase.h"
#include <atl.h>

namespace dvLib {

class CInstalledApps {
public:
    // "%DVROOTX64%\" and "%DVDATA%\" expanded, ending in a backslash. The
    // view does not matter here.
    static bool GetRootDirectory(CStringW& folder, int view);
    static bool GetDataDirectory(CStringW& folder, int view);
    static bool GetRootDirectory(CStringW& folder);
    static bool GetDataDirectory(CStringW& folder);

    static bool GetInstalledAppPath(const wchar_t* valueName, CStringW& folder, int view);
    static bool GetDruvanPath(CStringW& folder, int view);
    static bool GetProductPath(CStringW& folder, int view);
    static bool GetProductDataPath(CStringW& folder, int view);
    static bool GetConsolePath(CStringW& folder, int view);
    static bool GetAgentPath(CStringW& folder, int view);
    static bool GetUpdaterPath(CStringW& folder, int view);
    static bool GetToolsPath(CStringW& folder, int view);

    static bool GetInstalledAppPath(const wchar_t* valueName, CStringW& folder);
    static bool GetDruvanPath(CStringW& folder);
    static bool GetProductPath(CStringW& folder);
    static bool GetProductDataPath(CStringW& folder);
    static bool GetConsolePath(CStringW& folder);
    static bool GetAgentPath(CStringW& folder);
    static bool GetUpdaterPath(CStringW& folder);
    static bool GetToolsPath(CStringW& folder);

    // The common-files folder + "\Talvane Shared". Views 0 and 2 ask the
    // shell first; view 1 (or a shell that fails) reads "CommonFilesDir" of
    // the CurrentVersion key in the view. An empty folder fails.
    static bool GetSharedDirectory(CStringW& folder, int view);
    // The "Druvan Decomposers" value, else the shared folder + "\Decomposers".
    static bool GetDecomposersDirectory(CStringW& folder, int view);
    static bool GetSharedDirectory(CStringW& folder);
    static bool GetDecomposersDirectory(CStringW& folder);

private:
    CInstalledApps() = delete;
};

// The buffer getters. size: the buffer's capacity in bytes on the way in,
// the bytes the folder needs with its terminator on the way out. A null
// buffer sets it to 0; a buffer too small copies nothing; a null size, or a
// folder that cannot be had, gives false and writes nothing.
bool GetRootX64Path(wchar_t* buffer, size_t* size);  // "%DVROOTX64%", no backslash added
bool GetProductPath(wchar_t* buffer, size_t* size);
bool GetDruvanPath(wchar_t* buffer, size_t* size);
bool GetConsolePath(wchar_t* buffer, size_t* size);
bool GetAgentPath(wchar_t* buffer, size_t* size);
bool GetUpdaterPath(wchar_t* buffer, size_t* size);
bool GetToolsPath(wchar_t* buffer, size_t* size);
bool GetWindowsPath(wchar_t* buffer, size_t* size);  // CSplitPath::GetWindowsDirectory
bool GetSystemPath(wchar_t* buffer, size_t* size);   // CSplitPath::GetSystemDirectory
bool GetExePath(wchar_t* buffer, size_t* size);      // CSplitPath::GetExeDirectory

} // namespace dvLib
