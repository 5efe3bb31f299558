// The module file's entry points and the plug-in interfaces behind them:
// they turn the browser's C calls into calls on the module and instance
// objects made by pp::CreateModule().
#include <cstring>
#include <memory>

#include "browser_interfaces.h"
#include "pepper/c/ppp.h"
#include "pepper/c/ppp_instance.h"
#include "pepper/c/ppp_messaging.h"
#include "pepper/cpp/instance.h"
#include "pepper/cpp/module.h"
#include "pepper/cpp/var.h"

namespace {

// Gives null both when there is no module and when the lookup finds nothing, so callers need a
// single check before they drop the call or answer PP_FALSE.
pp::Instance* FindInstance(PP_Instance instance) {
  pp::Module* module = pp::Module::Get();
  return module ? module->InstanceForPPInstance(instance) : nullptr;
}

// An id that already has an instance is refused. The new object is registered only once Init has
// succeeded, so a failed Init deletes it through the unique_ptr with nothing to unregister.
PP_Bool DidCreate(PP_Instance instance, uint32_t argc, const char* argn[],
                  const char* argv[]) {
  pp::Module* module = pp::Module::Get();
  if (!module || FindInstance(instance)) return PP_FALSE;
  std::unique_ptr<pp::Instance> object(module->CreateInstance(instance));
  if (!object || !object->Init(argc, argn, argv)) return PP_FALSE;
  // From here the module holds the object, until DidDestroy or PPP_ShutdownModule deletes it.
  module->AddInstance(instance, object.release());
  return PP_TRUE;
}

void DidDestroy(PP_Instance instance) {
  // RemoveInstance runs before the delete, so the module gives up the instance before its
  // destructor starts.
  if (pp::Module* module = pp::Module::Get()) delete module->RemoveInstance(instance);
}

void DidChangeView(PP_Instance instance, PP_Resource view) {
  if (pp::Instance* object = FindInstance(instance)) object->DidChangeView(view);
}

void DidChangeFocus(PP_Instance instance, PP_Bool has_focus) {
  if (pp::Instance* object = FindInstance(instance)) object->DidChangeFocus(has_focus == PP_TRUE);
}

PP_Bool HandleDocumentLoad(PP_Instance instance, PP_Resource url_loader) {
  pp::Instance* object = FindInstance(instance);
  return object && object->HandleDocumentLoad(url_loader) ? PP_TRUE : PP_FALSE;
}

void HandleMessage(PP_Instance instance, PP_Var message) {
  pp::Instance* object = FindInstance(instance);
  if (!object) return;
  const pp::Var held(message);  // our own reference for the handler's whole run
  object->HandleMessage(held);
}

// The initialisers are positional and must keep the order of the struct's fields. The tables are
// static, so pointers handed out by PPP_GetInterface stay valid after it returns.
const PPP_Instance_1_1 kInstanceInterface = {DidCreate, DidDestroy, DidChangeView,
                                             DidChangeFocus, HandleDocumentLoad};
const PPP_Messaging_1_0 kMessagingInterface = {HandleMessage};

}  // namespace

extern "C" {

PP_EXPORT int32_t PPP_InitializeModule(PP_Module module,
                                       PPB_GetInterface get_browser_interface) {
  if (pp::Module::Get() || !get_browser_interface) return PP_ERROR_FAILED;
  std::unique_ptr<pp::Module> object(pp::CreateModule());
  if (!object) return PP_ERROR_FAILED;
  // On failure the unique_ptr still owns the module object and deletes it on return.
  if (!object->InternalInit(module, get_browser_interface)) return PP_ERROR_NOINTERFACE;
  object.release();  // now reachable as pp::Module::Get()
  return PP_OK;
}

// Names are compared whole, version included, so a request for another version gets null.
PP_EXPORT const void* PPP_GetInterface(const char* interface_name) {
  if (!pp::Module::Get() || !interface_name) return nullptr;
  if (std::strcmp(interface_name, PPP_INSTANCE_INTERFACE_1_1) == 0) return &kInstanceInterface;
  if (std::strcmp(interface_name, PPP_MESSAGING_INTERFACE_1_0) == 0) return &kMessagingInterface;
  return nullptr;
}

PP_EXPORT void PPP_ShutdownModule(void) {
  delete pp::Module::Get();  // also deletes instances the browser left alive
}

}  // extern "C"
