/* The messaging interface a module answers: every message the page posts.
 * The message var is the browser's; the module adds a reference to keep it. */
#ifndef PEPPER_C_PPP_MESSAGING_H_
#define PEPPER_C_PPP_MESSAGING_H_

#include "pepper/c/pp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PPP_MESSAGING_INTERFACE_1_0 "PPP_Messaging;1.0"

struct PPP_Messaging_1_0 {
  void (*HandleMessage)(PP_Instance instance, struct PP_Var message);
};

#ifdef __cplusplus
}
#endif

#endif
