/*
 * Wraps a PP_Var so that a counted value is kept alive by one reference per Var. Copies add a
 * reference, moves hand it over and the destructor gives it back, while uncounted values skip all
 * this. Strings and dictionaries are reached through the browser's function tables, so without
 * Browser() new strings become null and reads come back empty.
 */
#include "pepper/cpp/var.h"

#include <cstring>
#include <utility>

#include "browser_interfaces.h"
#include "pepper/cpp/var_dictionary.h"

namespace pp {
namespace {

using internal::Browser;

void AddRef(const PP_Var& var) {
  if (PP_IsCountedVar(var) && Browser()) Browser()->var.AddRef(var);
}

void Release(const PP_Var& var) {
  if (PP_IsCountedVar(var) && Browser()) Browser()->var.Release(var);
}

// Without the length check, 4294967296 would be cast to 0 and ask for an empty string.
PP_Var StringVar(const char* data, size_t len) {
  // Lengths beyond 32 bits cannot be passed; the browser would refuse them anyway.
  if (!Browser() || len > UINT32_MAX) return PP_MakeVar(PP_VARTYPE_NULL);
  return Browser()->var.FromUtf8(data, static_cast<uint32_t>(len));
}

}  // namespace

Var::Var() : var_(PP_MakeVar(PP_VARTYPE_UNDEFINED)) {}
Var::Var(Null) : var_(PP_MakeVar(PP_VARTYPE_NULL)) {}
Var::Var(bool value) : var_(PP_MakeVar(PP_VARTYPE_BOOL)) {
  var_.value.as_bool = value ? PP_TRUE : PP_FALSE;
}
Var::Var(int32_t value) : var_(PP_MakeVar(PP_VARTYPE_INT32)) { var_.value.as_int = value; }
Var::Var(double value) : var_(PP_MakeVar(PP_VARTYPE_DOUBLE)) { var_.value.as_double = value; }
Var::Var(const char* utf8)
    : var_(utf8 ? StringVar(utf8, std::strlen(utf8)) : PP_MakeVar(PP_VARTYPE_NULL)) {}
// Passes the size, so the three bytes a, NUL, b go over whole, where the const char* constructor
// would stop after one.
Var::Var(const std::string& utf8) : var_(StringVar(utf8.data(), utf8.size())) {}
Var::Var(PassRef, const PP_Var& var) : var_(var) {}
Var::Var(const PP_Var& var) : var_(var) { AddRef(var_); }
Var::Var(const Var& other) : var_(other.var_) { AddRef(var_); }
Var::Var(Var&& other) noexcept : var_(other.var_) {
  other.var_ = PP_MakeVar(PP_VARTYPE_UNDEFINED);
}

Var& Var::operator=(const Var& other) {
  if (this != &other) {
    AddRef(other.var_);  // before releasing ours, in case both name one var
    Release(var_);
    var_ = other.var_;
  }
  return *this;
}

Var& Var::operator=(Var&& other) noexcept {
  if (this != &other) {
    Release(var_);
    var_ = other.var_;
    other.var_ = PP_MakeVar(PP_VARTYPE_UNDEFINED);
  }
  return *this;
}

Var::~Var() { Release(var_); }

std::string Var::AsString() const { return std::string(AsStringView()); }

// The view points at the var's own bytes without copying them, so it must not outlive the
// reference held here.
std::string_view Var::AsStringView() const {
  if (!is_string() || !Browser()) return std::string_view();
  uint32_t len = 0;
  const char* data = Browser()->var.ToUtf8(var_, &len);
  return data ? std::string_view(data, len) : std::string_view();
}

namespace {

const PPB_VarDictionary_1_0* Dictionaries() {
  return Browser() ? Browser()->dictionary : nullptr;
}

}  // namespace

// Shares the same dictionary rather than copying it; any other type becomes null, which Get and
// Set then turn away.
VarDictionary::VarDictionary(const Var& var)
    : Var(var.is_dictionary() ? var : Var(Null())) {}

Var VarDictionary::Get(const Var& key) const {
  if (!is_dictionary() || !Dictionaries()) return Var();
  // The result arrives with a reference already counted for us, so kPassRef adopts it; the plain
  // PP_Var constructor would add a second that nobody releases.
  return Var(kPassRef, Dictionaries()->Get(var_, key.pp_var()));
}

bool VarDictionary::Set(const Var& key, const Var& value) {
  if (!is_dictionary() || !Dictionaries()) return false;
  return Dictionaries()->Set(var_, key.pp_var(), value.pp_var()) == PP_TRUE;
}

}  // namespace pp
