/* The instance interface a module answers: the browser's calls about one
 * embedding, from its creation to its destruction. */
#ifndef PEPPER_C_PPP_INSTANCE_H_
#define PEPPER_C_PPP_INSTANCE_H_

#include "pepper/c/pp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PPP_INSTANCE_INTERFACE_1_1 "PPP_Instance;1.1"

struct PPP_Instance_1_1 {
  /* argn/argv are the embedding's attributes; PP_FALSE refuses the instance. */
  PP_Bool (*DidCreate)(PP_Instance instance, uint32_t argc, const char* argn[],
                       const char* argv[]);
  void (*DidDestroy)(PP_Instance instance);
  void (*DidChangeView)(PP_Instance instance, PP_Resource view);
  void (*DidChangeFocus)(PP_Instance instance, PP_Bool has_focus);
  PP_Bool (*HandleDocumentLoad)(PP_Instance instance, PP_Resource url_loader);
};

#ifdef __cplusplus
}
#endif

#endif
