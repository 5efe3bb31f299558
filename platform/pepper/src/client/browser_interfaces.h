// The browser interfaces the client classes call, fetched once when the
// module is initialized. PPB_Var comes in three versions; the newest one the
// browser offers is adapted to one shape here so the classes need not care.
#ifndef PEPPER_SRC_CLIENT_BROWSER_INTERFACES_H_
#define PEPPER_SRC_CLIENT_BROWSER_INTERFACES_H_

#include "pepper/c/pp_types.h"
#include "pepper/c/ppb_messaging.h"
#include "pepper/c/ppb_var.h"
#include "pepper/c/ppb_var_dictionary.h"

namespace pp::internal {

struct VarInterface {
  void (*AddRef)(PP_Var var);
  void (*Release)(PP_Var var);
  PP_Var (*FromUtf8)(const char* data, uint32_t len);
  const char* (*ToUtf8)(PP_Var var, uint32_t* len);
};

struct BrowserInterfaces {
  VarInterface var;
  const PPB_VarDictionary_1_0* dictionary;  // may be null
  const PPB_Messaging_1_0* messaging;       // may be null
};

// Null until LoadBrowserInterfaces succeeded (and after UnloadBrowserInterfaces).
const BrowserInterfaces* Browser();

// Fails only when the browser offers no version of PPB_Var.
bool LoadBrowserInterfaces(PP_Module module, PPB_GetInterface get_interface);
void UnloadBrowserInterfaces();

}  // namespace pp::internal

#endif
