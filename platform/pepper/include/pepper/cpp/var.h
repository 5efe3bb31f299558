// pp::Var: a module's owning handle of one browser var. Copies add a
// reference, destruction releases it; plain values need no browser.
#ifndef PEPPER_CPP_VAR_H_
#define PEPPER_CPP_VAR_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "pepper/c/pp_types.h"

namespace pp {

class Var {
 public:
  struct Null {};
  // Marks a PP_Var whose reference the caller already owns and hands over.
  enum PassRef { kPassRef };

  Var();  // the undefined var
  Var(Null);
  Var(bool value);
  Var(int32_t value);
  Var(double value);
  // A string var; the null var when the text is not valid UTF-8 (the
  // browser refuses it), so callers check is_string() before trusting it.
  Var(const char* utf8);
  Var(const std::string& utf8);
  Var(PassRef, const PP_Var& var);
  explicit Var(const PP_Var& var);  // adds its own reference
  Var(const Var& other);
  Var(Var&& other) noexcept;
  Var& operator=(const Var& other);
  Var& operator=(Var&& other) noexcept;
  ~Var();

  bool is_undefined() const { return var_.type == PP_VARTYPE_UNDEFINED; }
  bool is_null() const { return var_.type == PP_VARTYPE_NULL; }
  bool is_bool() const { return var_.type == PP_VARTYPE_BOOL; }
  bool is_int() const { return var_.type == PP_VARTYPE_INT32; }
  bool is_double() const { return var_.type == PP_VARTYPE_DOUBLE; }
  bool is_string() const { return var_.type == PP_VARTYPE_STRING; }
  bool is_array() const { return var_.type == PP_VARTYPE_ARRAY; }
  bool is_dictionary() const { return var_.type == PP_VARTYPE_DICTIONARY; }

  bool AsBool() const { return is_bool() && var_.value.as_bool == PP_TRUE; }
  int32_t AsInt() const { return is_int() ? var_.value.as_int : 0; }
  double AsDouble() const { return is_double() ? var_.value.as_double : 0.0; }
  // The text of a string var (it may hold NULs); empty for any other type.
  std::string AsString() const;
  // The same without a copy: the bytes stay the browser's and are valid as
  // long as this var lives (string vars never change).
  std::string_view AsStringView() const;

  const PP_Var& pp_var() const { return var_; }

 protected:
  PP_Var var_;
};

}  // namespace pp

#endif
