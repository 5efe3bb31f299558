#include "pepper_module.h"

#include <cstdio>

#include "helper_functions.h"
#include "secure_buffer.h"

namespace coNativeClient {
namespace {

const char kCommandKey[] = "cmd";
const char kPayloadKey[] = "payload";
const char kResultKey[] = "result";
const char kValueKey[] = "newvalue";

}  // namespace

CoNaClInstance::CoNaClInstance(PP_Instance instance) : pp::Instance(instance) {}
CoNaClInstance::~CoNaClInstance() = default;

void CoNaClInstance::HandleMessage(const pp::Var& message) {
  std::printf("received message\n");
  if (!message.is_dictionary()) {
    std::printf("Invalid message\n");
    return;
  }
  pp::VarDictionary dictionary(message);
  const pp::Var command = dictionary.Get(kCommandKey);
  if (!command.is_string()) {
    std::printf("Invalid or missing cmd\n");
    return;
  }
  const std::string command_text = command.AsString();
  pp::VarDictionary payload(dictionary.Get(kPayloadKey));
  if (!payload.is_dictionary()) {
    std::printf("Invalid payload \n");
    return;
  }

  auto answer = [&](bool transformed) {
    if (transformed) {
      dictionary.Set(kPayloadKey, payload);
      dictionary.Set(kResultKey, "success");
    } else {
      dictionary.Set(kResultKey, "fail");
    }
  };
  if (command_text == "encrypt") answer(Encrypt_Data(payload, kValueKey));
  if (command_text == "decrypt") answer(Decrypt_Data(payload, kValueKey));
  // Any other command comes back as it came, without a result.
  PostMessage(dictionary);
}

bool CoNaClInstance::Encrypt_Data(pp::VarDictionary& payload, const char* key) {
  return Transform_Data(payload, key, Encrypt);
}

bool CoNaClInstance::Decrypt_Data(pp::VarDictionary& payload, const char* key) {
  return Transform_Data(payload, key, Decrypt);
}

bool CoNaClInstance::Transform_Data(pp::VarDictionary& payload, const char* key,
                                    Transform transform) {
  const pp::Var value = payload.Get(key);
  if (value.is_null()) {
    std::printf("Invalid or missing key. key = %s\n", key);
    return true;
  }
  if (!value.is_string()) return true;  // absent (undefined) or not text: nothing to do

  std::optional<std::string> result = transform(value.AsStringView());
  // A decrypted text is handed on as a copy; this one goes back to the heap
  // wiped, whether the browser took the copy or refused it.
  const fennick::WipeOnExit wipe(result ? &*result : nullptr);
  // Decrypted bytes need not be valid UTF-8, and the page cannot take a
  // string var of them: the browser refuses it with the null var.
  const pp::Var text = result ? pp::Var(*result) : pp::Var(pp::Var::Null());
  if (!text.is_string()) {
    std::printf("Failed to encrypt value associated with key = %s\n", key);
    return false;
  }
  payload.Set(key, text);
  return true;
}

CoNaClModule::CoNaClModule() = default;
CoNaClModule::~CoNaClModule() = default;

pp::Instance* CoNaClModule::CreateInstance(PP_Instance instance) {
  return new CoNaClInstance(instance);
}

}  // namespace coNativeClient

namespace pp {

Module* CreateModule() {
  std::printf("CreateModule.\n");
  return new coNativeClient::CoNaClModule();
}

}  // namespace pp
