/*
 * Holds the module object and maps instance handles to the objects it owns. InternalInit loads the
 * interfaces, publishes the object and runs Init, undoing the first two if Init fails.
 */
#include "pepper/cpp/module.h"

#include "browser_interfaces.h"
#include "pepper/cpp/instance.h"

namespace pp {
namespace {
Module* g_module = nullptr;  // set once the module is initialized
}  // namespace

Module::Module() = default;

Module::~Module() {
  // Instances the browser never destroyed die with their module.
  for (auto& entry : instances_) delete entry.second;
  // Follows the deletions so that vars held by instances can still release their references
  // through the browser.
  if (g_module == this) {
    g_module = nullptr;
    internal::UnloadBrowserInterfaces();
  }
}

Module* Module::Get() { return g_module; }

bool Module::Init() { return true; }

Instance* Module::InstanceForPPInstance(PP_Instance instance) const {
  auto found = instances_.find(instance);
  return found == instances_.end() ? nullptr : found->second;
}

bool Module::InternalInit(PP_Module module, PPB_GetInterface get_browser_interface) {
  if (!internal::LoadBrowserInterfaces(module, get_browser_interface)) return false;
  g_module = this;  // Init() may already use vars
  if (Init()) return true;
  g_module = nullptr;
  internal::UnloadBrowserInterfaces();
  return false;
}

// The map takes ownership: whatever is still in it is deleted with the module.
void Module::AddInstance(PP_Instance instance, Instance* object) {
  instances_[instance] = object;
}

// Hands ownership back to the caller; an unknown handle gives null.
Instance* Module::RemoveInstance(PP_Instance instance) {
  auto found = instances_.find(instance);
  if (found == instances_.end()) return nullptr;
  Instance* object = found->second;
  instances_.erase(found);
  return object;
}

}  // namespace pp
