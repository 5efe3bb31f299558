#include "pepper/browser/var_store.h"

#include <string.h>

#include <cstring>

namespace pepper::browser {

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    // Texts are mostly ASCII and may be megabytes long: skip 16 bytes at a time.
    if (end - p >= 16) {
      uint64_t words[2];
      std::memcpy(words, p, sizeof words);
      if (((words[0] | words[1]) & 0x8080808080808080ull) == 0) {
        p += 16;
        continue;
      }
    }
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    int trail;
    uint32_t code, least;
    if ((lead & 0xE0) == 0xC0) {
      trail = 1, code = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      trail = 2, code = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      trail = 3, code = lead & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (end - p <= trail) return false;
    for (int i = 1; i <= trail; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    p += trail + 1;
  }
  return true;
}

PP_Var UndefinedVar() { return PP_MakeVar(PP_VARTYPE_UNDEFINED); }
PP_Var NullVar() { return PP_MakeVar(PP_VARTYPE_NULL); }
PP_Var BoolVar(bool value) {
  PP_Var var = PP_MakeVar(PP_VARTYPE_BOOL);
  var.value.as_bool = value ? PP_TRUE : PP_FALSE;
  return var;
}
PP_Var IntVar(int32_t value) {
  PP_Var var = PP_MakeVar(PP_VARTYPE_INT32);
  var.value.as_int = value;
  return var;
}
PP_Var DoubleVar(double value) {
  PP_Var var = PP_MakeVar(PP_VARTYPE_DOUBLE);
  var.value.as_double = value;
  return var;
}

const PP_Var* Dictionary::Find(std::string_view key) const {
  auto found = index_.find(std::string(key));
  return found == index_.end() ? nullptr : &entries_[found->second].second;
}

VarStore& VarStore::Get() {
  static VarStore store;
  return store;
}

PP_Var VarStore::Add(PP_VarType type, Entry entry) {
  PP_Var var = PP_MakeVar(type);
  var.value.as_id = next_id_++;
  vars_.emplace(var.value.as_id, std::move(entry));
  return var;
}

VarStore::Entry* VarStore::Find(const PP_Var& var) {
  if (!PP_IsCountedVar(var)) return nullptr;
  auto found = vars_.find(var.value.as_id);
  return found == vars_.end() ? nullptr : &found->second;
}

const VarStore::Entry* VarStore::Find(const PP_Var& var) const {
  return const_cast<VarStore*>(this)->Find(var);
}

PP_Var VarStore::MakeString(std::string text) {
  if (!IsValidUtf8(text)) {
    // A module's decrypted bytes are refused here too: the refused copy
    // must not go back to the heap with them.
    explicit_bzero(text.data(), text.size());
    return NullVar();
  }
  return Add(PP_VARTYPE_STRING, Entry{1, std::move(text)});
}

PP_Var VarStore::MakeArray() { return Add(PP_VARTYPE_ARRAY, Entry{1, Array()}); }

PP_Var VarStore::MakeDictionary() {
  return Add(PP_VARTYPE_DICTIONARY, Entry{1, Dictionary()});
}

void VarStore::AddRef(const PP_Var& var) {
  if (Entry* entry = Find(var)) ++entry->refs;
}

void VarStore::Release(const PP_Var& var) {
  // Runs in destructors, often while a bad_alloc unwinds, so it allocates
  // nothing; and it does not recurse, so a deeply nested value cannot
  // exhaust the stack. A container whose count reaches zero stays in the
  // map while its elements are dropped one at a time, linked to the dying
  // container that held it.
  int64_t dying = 0;  // the innermost container being emptied, 0 for none
  PP_Var current = var;
  for (;;) {
    auto found = PP_IsCountedVar(current) ? vars_.find(current.value.as_id) : vars_.end();
    // A dying container has no references left: nothing can reach it again.
    if (found != vars_.end() && found->second.refs > 0 && --found->second.refs == 0) {
      if (auto* text = std::get_if<std::string>(&found->second.value)) {
        // Pages send secrets in strings and modules return them so: a
        // string goes back to the heap wiped, as a careful browser does.
        explicit_bzero(text->data(), text->size());
        vars_.erase(found);
      } else {
        found->second.outer = dying;
        dying = found->first;
      }
    }
    // The next element of the innermost dying container; an empty one goes.
    for (;;) {
      if (dying == 0) return;
      auto container = vars_.find(dying);
      Entry& entry = container->second;
      if (auto* array = std::get_if<Array>(&entry.value); array && !array->empty()) {
        current = array->back();
        array->pop_back();
        break;
      }
      if (auto* dict = std::get_if<Dictionary>(&entry.value); dict && !dict->entries_.empty()) {
        current = dict->entries_.back().second;
        dict->entries_.pop_back();
        break;
      }
      dying = entry.outer;
      vars_.erase(container);
    }
  }
}

const std::string* VarStore::StringOf(const PP_Var& var) const {
  const Entry* entry = Find(var);
  return entry ? std::get_if<std::string>(&entry->value) : nullptr;
}

const Array* VarStore::ArrayOf(const PP_Var& var) const {
  const Entry* entry = Find(var);
  return entry ? std::get_if<Array>(&entry->value) : nullptr;
}

const Dictionary* VarStore::DictionaryOf(const PP_Var& var) const {
  const Entry* entry = Find(var);
  return entry ? std::get_if<Dictionary>(&entry->value) : nullptr;
}

bool VarStore::Append(const PP_Var& array, const PP_Var& value) {
  Entry* entry = Find(array);
  auto* items = entry ? std::get_if<Array>(&entry->value) : nullptr;
  if (!items) return false;
  items->push_back(value);  // first: it may throw, and the reference with it
  AddRef(value);
  return true;
}

bool VarStore::Set(const PP_Var& dict, std::string_view key, const PP_Var& value) {
  Entry* entry = Find(dict);
  auto* target = entry ? std::get_if<Dictionary>(&entry->value) : nullptr;
  if (!target) return false;
  std::string name(key);
  auto found = target->index_.find(name);
  if (found == target->index_.end()) {
    // Whatever can fail for want of memory comes before the dictionary
    // changes: an index entry without its element would point past the end.
    auto& entries = target->entries_;
    if (entries.size() == entries.capacity()) entries.reserve(entries.empty() ? 4 : 2 * entries.size());
    target->index_.emplace(name, entries.size());
    entries.emplace_back(std::move(name), value);
    AddRef(value);
  } else {
    AddRef(value);  // first: value may be the var being replaced
    PP_Var old = target->entries_[found->second].second;
    target->entries_[found->second].second = value;
    Release(old);  // may free other vars, but never this dictionary: it is referenced
  }
  return true;
}

PP_Var VarStore::Lookup(const PP_Var& dict, std::string_view key) {
  const Dictionary* target = DictionaryOf(dict);
  const PP_Var* value = target ? target->Find(key) : nullptr;
  if (!value) return UndefinedVar();
  AddRef(*value);
  return *value;
}

ScopedVar ScopedVar::Retain(const PP_Var& var) {
  VarStore::Get().AddRef(var);
  return ScopedVar(var);
}

ScopedVar::ScopedVar(const ScopedVar& other) : var_(other.var_) { VarStore::Get().AddRef(var_); }

ScopedVar::ScopedVar(ScopedVar&& other) noexcept : var_(other.var_) {
  other.var_ = UndefinedVar();
}

ScopedVar& ScopedVar::operator=(ScopedVar other) noexcept {
  std::swap(var_, other.var_);
  return *this;
}

ScopedVar::~ScopedVar() { VarStore::Get().Release(var_); }

}  // namespace pepper::browser
