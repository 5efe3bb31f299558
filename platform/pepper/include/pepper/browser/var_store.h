// The browser's side of vars: the store behind PPB_Var and
// PPB_VarDictionary, shared by the module and by the code that drives it.
// Strings, arrays and dictionaries are reference counted by id; a var whose
// count reaches zero is gone, with the references it held on its elements.
#ifndef PEPPER_BROWSER_VAR_STORE_H_
#define PEPPER_BROWSER_VAR_STORE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "pepper/c/pp_types.h"

namespace pepper::browser {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool IsValidUtf8(std::string_view text);

PP_Var UndefinedVar();
PP_Var NullVar();
PP_Var BoolVar(bool value);
PP_Var IntVar(int32_t value);
PP_Var DoubleVar(double value);

// A dictionary keeps its keys in insertion order, so a message goes back to
// the page with its keys where the page put them.
class Dictionary {
 public:
  using Entries = std::vector<std::pair<std::string, PP_Var>>;
  const Entries& entries() const { return entries_; }
  const PP_Var* Find(std::string_view key) const;

 private:
  friend class VarStore;
  Entries entries_;
  std::unordered_map<std::string, size_t> index_;
};

using Array = std::vector<PP_Var>;

class VarStore {
 public:
  // The browser's one store: the C interfaces carry no context to find another.
  static VarStore& Get();

  // Each Make* hands one reference to the caller.
  PP_Var MakeString(std::string text);  // the null var when not valid UTF-8
  PP_Var MakeArray();
  PP_Var MakeDictionary();

  void AddRef(const PP_Var& var);
  void Release(const PP_Var& var);

  // Views of a live var; null when the var is not of that type.
  const std::string* StringOf(const PP_Var& var) const;
  const Array* ArrayOf(const PP_Var& var) const;
  const Dictionary* DictionaryOf(const PP_Var& var) const;

  // Both take their own reference on value; false when the target is not
  // an array or dictionary.
  bool Append(const PP_Var& array, const PP_Var& value);
  bool Set(const PP_Var& dict, std::string_view key, const PP_Var& value);
  // A new reference to the value under key, or the undefined var.
  PP_Var Lookup(const PP_Var& dict, std::string_view key);

  // Strings, arrays and dictionaries still alive: a leak shows here.
  size_t live_vars() const { return vars_.size(); }

 private:
  struct Entry {
    int64_t refs;
    std::variant<std::string, Array, Dictionary> value;
    // While a container dies: the id of the dying container that held it
    // (0 for none), so that releasing needs no memory of its own.
    int64_t outer = 0;
  };
  PP_Var Add(PP_VarType type, Entry entry);
  Entry* Find(const PP_Var& var);
  const Entry* Find(const PP_Var& var) const;

  std::unordered_map<int64_t, Entry> vars_;
  int64_t next_id_ = 1;
};

// Owns one reference of the store's var.
class ScopedVar {
 public:
  ScopedVar() : var_(UndefinedVar()) {}
  explicit ScopedVar(const PP_Var& adopted) : var_(adopted) {}  // takes over a reference
  static ScopedVar Retain(const PP_Var& var);                    // adds one
  ScopedVar(const ScopedVar& other);
  ScopedVar(ScopedVar&& other) noexcept;
  ScopedVar& operator=(ScopedVar other) noexcept;
  ~ScopedVar();

  const PP_Var& get() const { return var_; }

 private:
  PP_Var var_;
};

}  // namespace pepper::browser

#endif
