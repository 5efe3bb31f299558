// The library's side of the object model that its own units and white-box
// tests reach: how the library's module lifetime manager gets made.
#pragma once
#include "dvObject.h"

namespace dvLib {
namespace detail {

// Makes the library's module lifetime manager with one reference, or null.
typedef IModuleLifetimeMgr* (*PFN_CREATE_MODULE_LIFETIME_MGR)();

// The manager's unit names its creating function here; until one is named,
// the library has no manager to hand out.
void SetModuleLifetimeMgrCreator(PFN_CREATE_MODULE_LIFETIME_MGR create);
// Gives back the stored manager, as the library does when it unloads.
void ReleaseLibraryModuleLifetimeMgr();

} // namespace detail
} // namespace dvLib
