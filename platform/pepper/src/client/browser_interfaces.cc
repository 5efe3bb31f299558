/*
 * Fetches the browser's function tables and fits whichever PPB_Var version is found into one
 * struct, trying 1.2, then 1.1, then 1.0. The result is shared through Browser() from a successful
 * load until the unload.
 */
#include "browser_interfaces.h"

namespace pp::internal {
namespace {

BrowserInterfaces g_browser;
bool g_loaded = false;

// PPB_Var;1.0 wants the module handle in VarFromUtf8; the adapter supplies it.
const PPB_Var_1_0* g_var_1_0 = nullptr;
PP_Module g_module = 0;
// A plain function pointer cannot carry the module handle, so this reads it from g_module, which
// must be set before the first call.
PP_Var FromUtf8With10(const char* data, uint32_t len) {
  return g_var_1_0->VarFromUtf8(g_module, data, len);
}

template <typename Interface>
const Interface* Find(PPB_GetInterface get_interface, const char* name) {
  return static_cast<const Interface*>(get_interface(name));
}

}  // namespace

const BrowserInterfaces* Browser() { return g_loaded ? &g_browser : nullptr; }

bool LoadBrowserInterfaces(PP_Module module, PPB_GetInterface get_interface) {
  BrowserInterfaces found{};
  if (auto* v12 = Find<PPB_Var_1_2>(get_interface, PPB_VAR_INTERFACE_1_2)) {
    found.var = {v12->AddRef, v12->Release, v12->VarFromUtf8, v12->VarToUtf8};
  } else if (auto* v11 = Find<PPB_Var_1_1>(get_interface, PPB_VAR_INTERFACE_1_1)) {
    found.var = {v11->AddRef, v11->Release, v11->VarFromUtf8, v11->VarToUtf8};
  } else if (auto* v10 = Find<PPB_Var_1_0>(get_interface, PPB_VAR_INTERFACE_1_0)) {
    g_var_1_0 = v10;
    g_module = module;
    found.var = {v10->AddRef, v10->Release, FromUtf8With10, v10->VarToUtf8};
  } else {
    return false;
  }
  // Either lookup may give null without failing the load, so callers check these pointers before
  // use.
  found.dictionary =
      Find<PPB_VarDictionary_1_0>(get_interface, PPB_VAR_DICTIONARY_INTERFACE_1_0);
  found.messaging = Find<PPB_Messaging_1_0>(get_interface, PPB_MESSAGING_INTERFACE_1_0);
  // Published only when filled in, so a failed load leaves g_browser untouched.
  g_browser = found;
  g_loaded = true;
  return true;
}

void UnloadBrowserInterfaces() {
  g_loaded = false;
  g_browser = BrowserInterfaces{};
  g_var_1_0 = nullptr;
  g_module = 0;
}

}  // namespace pp::internal
