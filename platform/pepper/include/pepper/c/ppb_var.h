/* The browser's var interface: reference counting and UTF-8 text.
 * VarFromUtf8 returns a string var holding one reference for the caller, or
 * the null var when the bytes are not valid UTF-8. VarToUtf8 returns the
 * var's bytes (not NUL-terminated; valid while the var lives) and their
 * length, or NULL with length 0 when the var is not a string. */
#ifndef PEPPER_C_PPB_VAR_H_
#define PEPPER_C_PPB_VAR_H_

#include "pepper/c/pp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PPB_VAR_INTERFACE_1_0 "PPB_Var;1.0"
#define PPB_VAR_INTERFACE_1_1 "PPB_Var;1.1"
#define PPB_VAR_INTERFACE_1_2 "PPB_Var;1.2"

struct PPB_Var_1_0 {
  void (*AddRef)(struct PP_Var var);
  void (*Release)(struct PP_Var var);
  struct PP_Var (*VarFromUtf8)(PP_Module module, const char* data, uint32_t len);
  const char* (*VarToUtf8)(struct PP_Var var, uint32_t* len);
};

/* 1.1 drops the module argument of VarFromUtf8. */
struct PPB_Var_1_1 {
  void (*AddRef)(struct PP_Var var);
  void (*Release)(struct PP_Var var);
  struct PP_Var (*VarFromUtf8)(const char* data, uint32_t len);
  const char* (*VarToUtf8)(struct PP_Var var, uint32_t* len);
};

/* 1.2 adds the conversions between vars and resources. */
struct PPB_Var_1_2 {
  void (*AddRef)(struct PP_Var var);
  void (*Release)(struct PP_Var var);
  struct PP_Var (*VarFromUtf8)(const char* data, uint32_t len);
  const char* (*VarToUtf8)(struct PP_Var var, uint32_t* len);
  PP_Resource (*VarToResource)(struct PP_Var var);
  struct PP_Var (*VarFromResource)(PP_Resource resource);
};

#ifdef __cplusplus
}
#endif

#endif
