/* Basic types shared by the browser and a plug-in module: handles, the
 * dynamically typed value (PP_Var) and the interface lookup function. */
#ifndef PEPPER_C_PP_TYPES_H_
#define PEPPER_C_PP_TYPES_H_

#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Only the three entry points leave a module; everything else stays hidden. */
#define PP_EXPORT __attribute__((visibility("default")))

typedef int32_t PP_Module;   /* the browser's handle of a loaded module */
typedef int32_t PP_Instance; /* one embedding of a module in a page */
typedef int32_t PP_Resource; /* a browser object other than a var; 0 is none */

typedef enum { PP_FALSE = 0, PP_TRUE = 1 } PP_Bool;

/* Result codes of the entry points. */
enum {
  PP_OK = 0,
  PP_ERROR_FAILED = -2,
  PP_ERROR_NOINTERFACE = -4
};

/* Undefined (an absent value) and null are different types on purpose:
 * a dictionary lookup of a missing key gives undefined, never null. */
typedef enum {
  PP_VARTYPE_UNDEFINED = 0,
  PP_VARTYPE_NULL = 1,
  PP_VARTYPE_BOOL = 2,
  PP_VARTYPE_INT32 = 3,
  PP_VARTYPE_DOUBLE = 4,
  PP_VARTYPE_STRING = 5,
  PP_VARTYPE_ARRAY = 6,
  PP_VARTYPE_DICTIONARY = 7
} PP_VarType;

/* Strings, arrays and dictionaries live in the browser and are reference
 * counted; the var carries only their id. The other types are held by value. */
struct PP_Var {
  PP_VarType type;
  int32_t padding;
  union {
    PP_Bool as_bool;
    int32_t as_int;
    double as_double;
    int64_t as_id;
  } value;
};

/* A var of that type with every other byte zero, so that no stale bytes
 * travel in a by-value var; the caller fills in the value. */
static inline struct PP_Var PP_MakeVar(PP_VarType type) {
  struct PP_Var var;
  memset(&var, 0, sizeof var);
  var.type = type;
  return var;
}

/* Only strings, arrays and dictionaries are counted by the browser. */
static inline PP_Bool PP_IsCountedVar(struct PP_Var var) {
  return (var.type == PP_VARTYPE_STRING || var.type == PP_VARTYPE_ARRAY ||
          var.type == PP_VARTYPE_DICTIONARY) ? PP_TRUE : PP_FALSE;
}

/* Answers the browser interface of that name ("PPB_Var;1.2", ...) or NULL. */
typedef const void* (*PPB_GetInterface)(const char* interface_name);

#ifdef __cplusplus
}
#endif

#endif
