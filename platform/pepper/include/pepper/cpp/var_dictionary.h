// pp::VarDictionary: a Var known to be a dictionary (or the null var when
// made from a var of another type, so is_dictionary() tells them apart).
#ifndef PEPPER_CPP_VAR_DICTIONARY_H_
#define PEPPER_CPP_VAR_DICTIONARY_H_

#include "pepper/cpp/var.h"

namespace pp {

class VarDictionary : public Var {
 public:
  explicit VarDictionary(const Var& var);

  // The value under key; the undefined var when the key is absent.
  Var Get(const Var& key) const;
  // False when this is no dictionary or the key is not a string.
  bool Set(const Var& key, const Var& value);
};

}  // namespace pp

#endif
