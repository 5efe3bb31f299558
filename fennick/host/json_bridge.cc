#include "json_bridge.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace fennick::host {
namespace {

using Json = nlohmann::json;
using pepper::browser::ScopedVar;
using pepper::browser::VarStore;

class VarBuilder : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return Add(ScopedVar(pepper::browser::NullVar())); }
  bool boolean(bool value) override { return Add(ScopedVar(pepper::browser::BoolVar(value))); }
  bool number_integer(number_integer_t value) override {
    if (value >= INT32_MIN && value <= INT32_MAX) {
      return Add(ScopedVar(pepper::browser::IntVar(static_cast<int32_t>(value))));
    }
    return Add(ScopedVar(pepper::browser::DoubleVar(static_cast<double>(value))));
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (value <= INT32_MAX) return Add(ScopedVar(pepper::browser::IntVar(static_cast<int32_t>(value))));
    return Add(ScopedVar(pepper::browser::DoubleVar(static_cast<double>(value))));
  }
  bool number_float(number_float_t value, const string_t&) override {
    return Add(ScopedVar(pepper::browser::DoubleVar(value)));
  }
  bool string(string_t& value) override {
    // The parser has checked the UTF-8; the store checks it once more.
    return Add(ScopedVar(VarStore::Get().MakeString(std::move(value))));
  }
  bool binary(binary_t&) override { return Fail("binary values are not JSON"); }
  bool start_object(std::size_t) override {
    return Open(ScopedVar(VarStore::Get().MakeDictionary()), true);
  }
  bool key(string_t& value) override {
    open_.back().key = std::move(value);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(ScopedVar(VarStore::Get().MakeArray()), false); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& problem) override {
    return Fail(problem.what());
  }

  ScopedVar& result() { return result_; }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    ScopedVar container;
    bool is_object;
    std::string key;
  };

  bool Add(const ScopedVar& value) {
    if (++values_ > kMaxValues) return TooMany();
    if (open_.empty()) {
      result_ = value;
      return true;
    }
    Frame& top = open_.back();
    if (top.is_object) return VarStore::Get().Set(top.container.get(), top.key, value.get());
    return VarStore::Get().Append(top.container.get(), value.get());
  }
  bool Open(ScopedVar container, bool is_object) {
    // A container counts when it opens, before its items can cost anything.
    if (values_ + 1 > kMaxValues) return TooMany();
    if (open_.size() >= static_cast<size_t>(kMaxNesting)) {
      return Fail("nested deeper than " + std::to_string(kMaxNesting) + " levels");
    }
    open_.push_back({std::move(container), is_object, std::string()});
    return true;
  }
  bool Close() {
    ScopedVar done = std::move(open_.back().container);
    open_.pop_back();
    return Add(done);
  }
  bool TooMany() { return Fail("more than " + std::to_string(kMaxValues) + " values"); }
  bool Fail(std::string reason) {
    if (error_.empty()) error_ = std::move(reason);
    return false;
  }

  std::vector<Frame> open_;
  size_t values_ = 0;
  ScopedVar result_;
  std::string error_;
};

void AppendString(const std::string& text, std::string* out) {
  // The library's own escaping; a copy of the text is cheap beside the rest.
  // The store holds only valid UTF-8, so nothing is ever replaced.
  out->append(Json(text).dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Integers above 32 bits arrive as doubles; written back by the JSON
// library they would grow a ".0" (4294967296.0). A script writes an
// integral number below 10^21 with its digits only, and -0 as 0.
void AppendNumber(double value, std::string* out) {
  if (value == 0) {
    out->push_back('0');
    return;
  }
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 1e21) {
    char digits[32];
    const int len = std::snprintf(digits, sizeof digits, "%.0f", value);
    out->append(digits, static_cast<size_t>(len));
    return;
  }
  out->append(Json(value).dump());
}

// depth counts the containers around var. Containers are opened up to the
// parser's own limit, so every message it accepted comes back whole; deeper
// ones (only a module can build them, cycles included) are cut to null.
void Append(const PP_Var& var, int depth, std::string* out) {
  const VarStore& store = VarStore::Get();
  const bool may_open = depth < kMaxNesting;
  switch (var.type) {
    case PP_VARTYPE_BOOL:
      out->append(var.value.as_bool == PP_TRUE ? "true" : "false");
      return;
    case PP_VARTYPE_INT32:
      out->append(std::to_string(var.value.as_int));
      return;
    case PP_VARTYPE_DOUBLE:
      return AppendNumber(var.value.as_double, out);
    case PP_VARTYPE_STRING:
      if (const std::string* text = store.StringOf(var)) return AppendString(*text, out);
      break;
    case PP_VARTYPE_ARRAY:
      if (const auto* items = may_open ? store.ArrayOf(var) : nullptr) {
        out->push_back('[');
        for (size_t i = 0; i < items->size(); ++i) {
          if (i) out->push_back(',');
          Append((*items)[i], depth + 1, out);
        }
        out->push_back(']');
        return;
      }
      break;
    case PP_VARTYPE_DICTIONARY:
      if (const auto* dictionary = may_open ? store.DictionaryOf(var) : nullptr) {
        out->push_back('{');
        bool first = true;
        for (const auto& item : dictionary->entries()) {
          if (!first) out->push_back(',');
          first = false;
          AppendString(item.first, out);
          out->push_back(':');
          Append(item.second, depth + 1, out);
        }
        out->push_back('}');
        return;
      }
      break;
    case PP_VARTYPE_UNDEFINED:
    case PP_VARTYPE_NULL:
      break;
  }
  out->append("null");
}

}  // namespace

bool JsonToVar(std::string_view text, ScopedVar* var, std::string* error) {
  // The parser takes a NUL for the end of its input and would answer for
  // the text before it; JSON allows no raw NUL anywhere.
  if (text.find('\0') != std::string_view::npos) {
    *error = "a NUL byte in the line";
    return false;
  }
  VarBuilder builder;
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
    *error = builder.error().empty() ? "not JSON" : builder.error();
    return false;
  }
  *var = std::move(builder.result());
  return true;
}

std::string VarToJson(const PP_Var& var) {
  std::string out;
  Append(var, 0, &out);
  return out;
}

}  // namespace fennick::host
