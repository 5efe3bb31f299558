/*
 * Plays the browser for a single module: it opens the module file with dlopen, offers it C
 * function tables backed by VarStore, and takes it through initialization, interface lookup and
 * the creation of one instance. Messages go in through the module's own tables and come back
 * through PostMessage, which finds the host in g_host. The C callbacks carry no context pointer,
 * so the host and the offered PPB_Var versions are file-wide state, and a second Load fails while
 * a host is registered.
 */
#include "pepper/browser/module_host.h"

#include <dlfcn.h>

#include <cstring>

#include "pepper/browser/var_store.h"
#include "pepper/c/ppb_messaging.h"
#include "pepper/c/ppb_var.h"
#include "pepper/c/ppb_var_dictionary.h"

namespace pepper::browser {
namespace {

constexpr PP_Module kModuleId = 1;

unsigned g_var_versions = kAllVarVersions;
const ModuleHost* g_host = nullptr;  // the one loaded module, if any
// Starts at 1 because the destructor reads 0 as no instance; it keeps rising across loads, so a
// later module gets a fresh id.
PP_Instance g_next_instance = 1;

// PPB_Var

void VarAddRef(PP_Var var) { VarStore::Get().AddRef(var); }
void VarRelease(PP_Var var) { VarStore::Get().Release(var); }

PP_Var VarFromUtf8(const char* data, uint32_t len) {
  // Null data is accepted only with length 0 and then makes an empty string.
  if (!data && len != 0) return NullVar();
  return VarStore::Get().MakeString(std::string(data ? data : "", len));
}

PP_Var VarFromUtf8WithModule(PP_Module, const char* data, uint32_t len) {
  return VarFromUtf8(data, len);
}

const char* VarToUtf8(PP_Var var, uint32_t* len) {
  // The returned pointer is into the store's own string, not a copy, so it ends with the var's
  // last reference.
  const std::string* text = VarStore::Get().StringOf(var);
  if (len) *len = text ? static_cast<uint32_t>(text->size()) : 0;
  return text ? text->data() : nullptr;
}

// This browser has no resources to convert.
PP_Resource VarToResource(PP_Var) { return 0; }
PP_Var VarFromResource(PP_Resource) { return NullVar(); }

const PPB_Var_1_0 kVar10 = {VarAddRef, VarRelease, VarFromUtf8WithModule, VarToUtf8};
const PPB_Var_1_1 kVar11 = {VarAddRef, VarRelease, VarFromUtf8, VarToUtf8};
const PPB_Var_1_2 kVar12 = {VarAddRef,  VarRelease,    VarFromUtf8,
                            VarToUtf8, VarToResource, VarFromResource};

// PPB_VarDictionary

const std::string* KeyText(const PP_Var& key) { return VarStore::Get().StringOf(key); }

PP_Var DictionaryGet(PP_Var dict, PP_Var key) {
  const std::string* name = KeyText(key);
  // A key that is not a string gets the same answer as a missing one. A value that is found
  // carries a reference added by Lookup, which the caller has to release.
  return name ? VarStore::Get().Lookup(dict, *name) : UndefinedVar();
}

PP_Bool DictionarySet(PP_Var dict, PP_Var key, PP_Var value) {
  const std::string* name = KeyText(key);
  return name && VarStore::Get().Set(dict, *name, value) ? PP_TRUE : PP_FALSE;
}

const PPB_VarDictionary_1_0 kDictionary = {DictionaryGet, DictionarySet};

}  // namespace

// PPB_Messaging. Outside the anonymous namespace only to be ModuleHost's
// friend; nothing outside this file declares it.
void PostMessage(PP_Instance instance, PP_Var message) {
  if (g_host) g_host->DeliverPost(instance, message);
}

namespace {

const PPB_Messaging_1_0 kMessaging = {PostMessage};

const void* GetBrowserInterface(const char* interface_name) {
  if (!interface_name) return nullptr;
  const std::string_view name(interface_name);
  // A version left out of the mask is answered like an unknown name. With only kVar_1_0 set,
  // requests for 1.2 and 1.1 give null and a client that tries older versions ends at 1.0.
  if (name == PPB_VAR_INTERFACE_1_2) return g_var_versions & kVar_1_2 ? &kVar12 : nullptr;
  if (name == PPB_VAR_INTERFACE_1_1) return g_var_versions & kVar_1_1 ? &kVar11 : nullptr;
  if (name == PPB_VAR_INTERFACE_1_0) return g_var_versions & kVar_1_0 ? &kVar10 : nullptr;
  if (name == PPB_VAR_DICTIONARY_INTERFACE_1_0) return &kDictionary;
  if (name == PPB_MESSAGING_INTERFACE_1_0) return &kMessaging;
  return nullptr;
}

}  // namespace

std::unique_ptr<ModuleHost> ModuleHost::Load(const std::string& path, PostHandler on_post,
                                             std::string* error, unsigned var_versions) {
  std::string ignored;
  if (!error) error = &ignored;
  if (g_host) {
    *error = "a module is already loaded";
    return nullptr;
  }
  // From here on every early return destroys the host, and its destructor undoes just the steps
  // that were reached.
  std::unique_ptr<ModuleHost> host(new ModuleHost());
  host->on_post_ = std::move(on_post);
  // A name without a slash would be looked up in the library path, not here.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_LOCAL keeps
  // the module's symbols out of later lookups by other libraries.
  host->library_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!host->library_) {
    const char* reason = dlerror();
    *error = "cannot load " + path + ": " + (reason ? reason : "unknown reason");
    return nullptr;
  }
  auto symbol = [&](const char* name) { return dlsym(host->library_, name); };
  auto initialize = reinterpret_cast<PP_InitializeModule_Func>(symbol("PPP_InitializeModule"));
  auto get_interface = reinterpret_cast<PP_GetInterface_Func>(symbol("PPP_GetInterface"));
  auto shutdown = reinterpret_cast<PP_ShutdownModule_Func>(symbol("PPP_ShutdownModule"));
  if (!initialize || !get_interface || !shutdown) {
    *error = path + " is not a module: it lacks PPP_InitializeModule, PPP_GetInterface or "
                    "PPP_ShutdownModule";
    return nullptr;
  }

  // Must be set before initialize runs, since GetBrowserInterface reads the mask when the module
  // asks for its interfaces during that call.
  g_var_versions = var_versions;
  g_host = host.get();
  const int32_t result = initialize(kModuleId, GetBrowserInterface);
  if (result != PP_OK) {
    *error = "PPP_InitializeModule of " + path + " failed with " + std::to_string(result);
    return nullptr;
  }
  // Only a module that initialized successfully is owed PPP_ShutdownModule, so the flag stays
  // unset on the failure path above.
  host->module_initialized_ = true;
  host->shutdown_ = shutdown;
  host->instance_interface_ =
      static_cast<const PPP_Instance_1_1*>(get_interface(PPP_INSTANCE_INTERFACE_1_1));
  host->messaging_interface_ =
      static_cast<const PPP_Messaging_1_0*>(get_interface(PPP_MESSAGING_INTERFACE_1_0));
  if (!host->instance_interface_ || !host->messaging_interface_) {
    *error = path + " does not offer " PPP_INSTANCE_INTERFACE_1_1 " and " PPP_MESSAGING_INTERFACE_1_0;
    return nullptr;
  }
  const PP_Instance instance = g_next_instance++;
  if (host->instance_interface_->DidCreate(instance, 0, nullptr, nullptr) != PP_TRUE) {
    *error = path + " refused to create an instance";
    return nullptr;
  }
  // Stored only once DidCreate has agreed, so a refused instance gets no DidDestroy.
  host->instance_ = instance;
  return host;
}

// The order matters: the instance goes before its module, and dlclose comes last because both
// calls run code inside the library. g_host is cleared after them, so posts made while shutting
// down still reach the handler.
ModuleHost::~ModuleHost() {
  if (instance_) instance_interface_->DidDestroy(instance_);
  if (module_initialized_) shutdown_();
  if (g_host == this) g_host = nullptr;
  g_var_versions = kAllVarVersions;
  if (library_) dlclose(library_);
}

void ModuleHost::HandleMessage(const PP_Var& message) {
  messaging_interface_->HandleMessage(instance_, message);
}

void ModuleHost::DeliverPost(PP_Instance instance, const PP_Var& message) const {
  // Posts naming another instance are dropped.
  if (instance == instance_ && on_post_) on_post_(message);
}

}  // namespace pepper::browser
