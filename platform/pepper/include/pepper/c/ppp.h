/* The three functions every module exports; the browser finds them by name
 * after loading the module file. */
#ifndef PEPPER_C_PPP_H_
#define PEPPER_C_PPP_H_

#include "pepper/c/pp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called once after loading; PP_OK lets the browser go on. */
PP_EXPORT int32_t PPP_InitializeModule(PP_Module module,
                                       PPB_GetInterface get_browser_interface);
/* Answers the module's interface of that name ("PPP_Instance;1.1", ...). */
PP_EXPORT const void* PPP_GetInterface(const char* interface_name);
/* Called once before unloading. */
PP_EXPORT void PPP_ShutdownModule(void);

typedef int32_t (*PP_InitializeModule_Func)(PP_Module, PPB_GetInterface);
typedef const void* (*PP_GetInterface_Func)(const char*);
typedef void (*PP_ShutdownModule_Func)(void);

#ifdef __cplusplus
}
#endif

#endif
