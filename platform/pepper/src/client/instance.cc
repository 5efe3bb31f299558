/*
 * Supplies the default handlers, which accept creation, decline document loads and ignore other
 * events, and forwards posts to the browser's messaging table.
 */
#include "pepper/cpp/instance.h"

#include "browser_interfaces.h"
#include "pepper/cpp/var.h"

namespace pp {

Instance::Instance(PP_Instance instance) : pp_instance_(instance) {}
Instance::~Instance() = default;

bool Instance::Init(uint32_t, const char*[], const char*[]) { return true; }
void Instance::DidChangeView(PP_Resource) {}
void Instance::DidChangeFocus(bool) {}
bool Instance::HandleDocumentLoad(PP_Resource) { return false; }
void Instance::HandleMessage(const Var&) {}

void Instance::PostMessage(const Var& message) {
  const internal::BrowserInterfaces* browser = internal::Browser();
  // Without loaded interfaces or a messaging table the message is silently dropped.
  if (browser && browser->messaging) browser->messaging->PostMessage(pp_instance_, message.pp_var());
}

}  // namespace pp
