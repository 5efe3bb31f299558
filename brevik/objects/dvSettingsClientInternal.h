// The library's own side of the settings module, shared by the object
// repository and the settings clients: making the module's objects, telling
// whether the module and its manager's device are there, and asking the
// manager process to end. Not exported.
#pragma once
#include "dvSettingsModule.h"
#include <atl.h>

namespace dvLib {
namespace settings {

// The settings module's file name in the "%DVROOTX64%" folder.
extern const wchar_t kModuleName[];

// manager's CreateInstance by wide path with flags; *out is written, never
// read. A null path, manager or out: DV_E_INVALIDARG.
HRESULT CreateObjectFromModule(const wchar_t* path, const GUID& clsid, const GUID& iid, ULONG flags,
                               IModuleLifetimeMgr* manager, void** out);
// The "%DVROOTX64%" folder, a backslash and moduleName: DV_E_MODULENOTFOUND
// when the folder cannot be had or is no absolute path (drive or UNC),
// DV_E_INVALIDARG for a name that could lead out of it (a drive, a leading
// slash, ".."), DV_E_PATHTOOLONG when the path does not fit 260 characters
// with its terminator.
HRESULT ModulePathFromRoot(const wchar_t* moduleName, CStringW& path);

// The three classes, each with both option bits set (flags | 3): from a
// path, from a module of the "%DVROOTX64%" folder, and from "dvSet.dll"
// there through manager (null: the library's own manager).
HRESULT CreateSettingsObject(const wchar_t* path, ULONG flags, IModuleLifetimeMgr* manager, void** out);
HRESULT CreateSettingsObjectFromRoot(const wchar_t* moduleName, ULONG flags, IModuleLifetimeMgr* manager,
                                     void** out);
HRESULT CreateSecondSettingsObject(const wchar_t* path, ULONG flags, IModuleLifetimeMgr* manager, void** out);
HRESULT CreateSecondSettingsObjectFromRoot(const wchar_t* moduleName, ULONG flags, IModuleLifetimeMgr* manager,
                                           void** out);
HRESULT CreateSecondSettingsObjectFromRoot(IModuleLifetimeMgr* manager, void** out);
HRESULT CreateThirdSettingsObject(const wchar_t* path, ULONG flags, IModuleLifetimeMgr* manager, void** out);
HRESULT CreateThirdSettingsObjectFromRoot(const wchar_t* moduleName, ULONG flags, IModuleLifetimeMgr* manager,
                                          void** out);
HRESULT CreateThirdSettingsObjectFromRoot(IModuleLifetimeMgr* manager, void** out);

// The settings manager from "dvSet.dll" in the "%DVROOTX64%" folder through
// the library's module lifetime manager.
HRESULT CreateSettingsManager(ISettingsManager** out);

// Whether the settings device of this silo ("\\.\dvSet_<silo>") opens;
// false without touching any device when the process is not isolated.
bool IsSettingsServicePresent();
// Whether "dvSet.dll" is in the installed root folder.
bool IsSettingsModulePresent();
// Sets the manager's terminate event ("dvSetMgr_Terminate_Lock", global and
// in this silo). False with the Win32 error left as the thread's last error
// when the event cannot be opened.
bool SignalSettingsManagerTerminate();

} // namespace settings
} // namespace dvLib
