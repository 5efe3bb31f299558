// Loads a module file as the browser does: resolves its entry points,
// initializes it with the browser interfaces, makes one instance and
// delivers messages to it. One module is loaded in a process at a time.
#ifndef PEPPER_BROWSER_MODULE_HOST_H_
#define PEPPER_BROWSER_MODULE_HOST_H_

#include <functional>
#include <memory>
#include <string>

#include "pepper/c/pp_types.h"
#include "pepper/c/ppp.h"
#include "pepper/c/ppp_instance.h"
#include "pepper/c/ppp_messaging.h"

namespace pepper::browser {

// Which PPB_Var versions the browser offers (a mask); a real browser offers
// them all, older ones may lack the newer versions.
enum VarVersions : unsigned {
  kVar_1_0 = 1u,
  kVar_1_1 = 2u,
  kVar_1_2 = 4u,
  kAllVarVersions = kVar_1_0 | kVar_1_1 | kVar_1_2,
};

class ModuleHost {
 public:
  // Called for each message the instance posts. The var is borrowed: a
  // handler that keeps it takes its own reference.
  using PostHandler = std::function<void(const PP_Var& message)>;

  // Null on failure, with the reason in *error.
  static std::unique_ptr<ModuleHost> Load(const std::string& path, PostHandler on_post,
                                          std::string* error,
                                          unsigned var_versions = kAllVarVersions);
  ~ModuleHost();  // destroys the instance, shuts the module down, unloads the file
  ModuleHost(const ModuleHost&) = delete;
  ModuleHost& operator=(const ModuleHost&) = delete;

  // Delivers one message through PPP_Messaging; what the module posts while
  // handling it reaches the PostHandler before this returns.
  void HandleMessage(const PP_Var& message);

 private:
  // The browser's PostMessage, which gets nothing but the instance to find
  // the host by.
  friend void PostMessage(PP_Instance instance, PP_Var message);

  ModuleHost() = default;
  void DeliverPost(PP_Instance instance, const PP_Var& message) const;
  void* library_ = nullptr;
  PP_ShutdownModule_Func shutdown_ = nullptr;
  const PPP_Instance_1_1* instance_interface_ = nullptr;
  const PPP_Messaging_1_0* messaging_interface_ = nullptr;
  PP_Instance instance_ = 0;
  bool module_initialized_ = false;
  PostHandler on_post_;
};

}  // namespace pepper::browser

#endif
