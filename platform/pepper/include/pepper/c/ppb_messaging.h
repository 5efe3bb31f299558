/* The browser's messaging interface: a module posts a var to its page. The
 * browser takes what it needs of the message before PostMessage returns. */
#ifndef PEPPER_C_PPB_MESSAGING_H_
#define PEPPER_C_PPB_MESSAGING_H_

#include "pepper/c/pp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PPB_MESSAGING_INTERFACE_1_0 "PPB_Messaging;1.0"

struct PPB_Messaging_1_0 {
  void (*PostMessage)(PP_Instance instance, struct PP_Var message);
};

#ifdef __cplusplus
}
#endif

#endif
