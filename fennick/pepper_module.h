// The module's face to the page: one instance per embedding answers
// "encrypt" and "decrypt" messages by transforming the payload's "newvalue"
// and posting the message back with "result".
#ifndef FENNICK_PEPPER_MODULE_H_
#define FENNICK_PEPPER_MODULE_H_

#include <optional>
#include <string>
#include <string_view>

#include "pepper/cpp/instance.h"
#include "pepper/cpp/module.h"
#include "pepper/cpp/var.h"
#include "pepper/cpp/var_dictionary.h"

namespace coNativeClient {

class CoNaClInstance : public pp::Instance {
 public:
  explicit CoNaClInstance(PP_Instance instance);
  ~CoNaClInstance() override;

  void HandleMessage(const pp::Var& message) override;

  // True when the payload holds what it should: the transformed value, or
  // the old one when there was nothing to transform (no string under key).
  // False when the transform failed; the payload is then unchanged.
  bool Encrypt_Data(pp::VarDictionary& payload, const char* key);
  bool Decrypt_Data(pp::VarDictionary& payload, const char* key);

 private:
  using Transform = std::optional<std::string> (*)(std::string_view);
  bool Transform_Data(pp::VarDictionary& payload, const char* key, Transform transform);
};

class CoNaClModule : public pp::Module {
 public:
  CoNaClModule();
  ~CoNaClModule() override;

  pp::Instance* CreateInstance(PP_Instance instance) override;
};

}  // namespace coNativeClient

#endif
