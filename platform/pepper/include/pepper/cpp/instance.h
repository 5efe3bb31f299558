// pp::Instance: one embedding of the module in a page. A module derives from
// it and overrides what it handles; the defaults do nothing.
#ifndef PEPPER_CPP_INSTANCE_H_
#define PEPPER_CPP_INSTANCE_H_

#include <cstdint>

#include "pepper/c/pp_types.h"

namespace pp {

class Var;

class Instance {
 public:
  explicit Instance(PP_Instance instance);
  virtual ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  PP_Instance pp_instance() const { return pp_instance_; }

  // The embedding's attributes; returning false refuses the instance.
  virtual bool Init(uint32_t argc, const char* argn[], const char* argv[]);
  virtual void DidChangeView(PP_Resource view);
  virtual void DidChangeFocus(bool has_focus);
  virtual bool HandleDocumentLoad(PP_Resource url_loader);
  // Every message the page posts to this instance, in arrival order.
  virtual void HandleMessage(const Var& message);

  // Sends a var to the page.
  void PostMessage(const Var& message);

 private:
  PP_Instance pp_instance_;
};

}  // namespace pp

#endif
