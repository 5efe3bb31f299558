/* The browser's dictionary interface. Keys are string vars. Get returns a
 * new reference (the undefined var for a missing key); Set takes its own
 * reference on the value and fails for a key that is not a string. */
#ifndef PEPPER_C_PPB_VAR_DICTIONARY_H_
#define PEPPER_C_PPB_VAR_DICTIONARY_H_

#include "pepper/c/pp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PPB_VAR_DICTIONARY_INTERFACE_1_0 "PPB_VarDictionary;1.0"

struct PPB_VarDictionary_1_0 {
  struct PP_Var (*Get)(struct PP_Var dict, struct PP_Var key);
  PP_Bool (*Set)(struct PP_Var dict, struct PP_Var key, struct PP_Var value);
};

#ifdef __cplusplus
}
#endif

#endif
