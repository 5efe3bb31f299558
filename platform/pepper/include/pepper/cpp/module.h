// pp::Module: the module object, made once by pp::CreateModule() when the
// browser initializes the module file, and the keeper of its instances and of
// the browser interfaces the client classes call.
#ifndef PEPPER_CPP_MODULE_H_
#define PEPPER_CPP_MODULE_H_

#include <map>

#include "pepper/c/pp_types.h"

namespace pp {

class Instance;

class Module {
 public:
  Module();
  virtual ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // The module object of this module file, or null before initialization.
  static Module* Get();

  // Called after the browser interfaces are known; false fails the load.
  virtual bool Init();
  // Makes the instance object for one embedding (null refuses it).
  virtual Instance* CreateInstance(PP_Instance instance) = 0;

  Instance* InstanceForPPInstance(PP_Instance instance) const;

  // For the entry-point glue only.
  bool InternalInit(PP_Module module, PPB_GetInterface get_browser_interface);
  void AddInstance(PP_Instance instance, Instance* object);
  Instance* RemoveInstance(PP_Instance instance);

 private:
  std::map<PP_Instance, Instance*> instances_;
};

// Defined by the module writer: returns the new module object.
Module* CreateModule();

}  // namespace pp

#endif
