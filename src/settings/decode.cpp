/*
 * Reads one JSON object into C++ fields, one call per key, with errors worded like those of Go's
 * decoder. Each reader looks its key up with Find, returns at once when it is absent, and
 * otherwise handles null, writes its target or calls Mismatch. The readers return nothing, so a
 * bad value shows only through Finish, which has to be asked last. Fields read before or after the
 * bad one keep their new values.
 */
#include "settings/decode.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace velmora::settings::internal {

using base::Json;

// A JSON value that is not an object yields nullptr for every key, so the fields keep their
// values. The exact name is tried first: with both "Model" and "model" present, key "model" takes
// the latter.
const Json* Decoder::Find(std::string_view key) const {
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  if (it != obj_.end()) return &*it;
  for (auto i = obj_.begin(); i != obj_.end(); ++i) {
    if (base::EqualFold(i.key(), key)) return &i.value();
  }
  return nullptr;
}

void Decoder::Mismatch(std::string_view key, std::string_view want, const Json& got) {
  if (err_) return;
  err_ = base::Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                                 base::JsonTypeName(got), type_, key, want),
                     base::ErrorKind::kInvalidArgument);
}

base::Status Decoder::Finish() const {
  if (err_) return base::Fail(*err_);
  return {};
}

namespace {

bool asInt(const Json& v, int64_t& out) {
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return true;
  }
  return false;
}

}  // namespace

void Decoder::Str(std::string_view key, std::string& out) {
  const Json* v = Find(key);
  if (!v || v->is_null()) return;
  if (v->is_string()) out = v->get<std::string>();
  else Mismatch(key, "string", *v);
}

void Decoder::Bool(std::string_view key, bool& out) {
  const Json* v = Find(key);
  if (!v || v->is_null()) return;
  if (v->is_boolean()) out = v->get<bool>();
  else Mismatch(key, "bool", *v);
}

void Decoder::Int(std::string_view key, int64_t& out) {
  const Json* v = Find(key);
  if (!v || v->is_null()) return;
  int64_t x;
  if (asInt(*v, x)) out = x;
  else Mismatch(key, "int", *v);
}

// Unlike in Bool, null has an effect here: it returns the flag to unset.
void Decoder::OptBool(std::string_view key, std::optional<bool>& out) {
  const Json* v = Find(key);
  if (!v) return;
  if (v->is_null()) out.reset();
  else if (v->is_boolean()) out = v->get<bool>();
  else Mismatch(key, "bool", *v);
}

void Decoder::Strs(std::string_view key, std::vector<std::string>& out) {
  const Json* v = Find(key);
  if (!v) return;
  if (v->is_null()) {
    out.clear();
    return;
  }
  if (!v->is_array()) return Mismatch(key, "[]string", *v);
  // Filled aside and moved in at the end, so a wrong element leaves out untouched. A null element
  // becomes an empty text: ["a", null] gives "a" and "".
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (e.is_string()) list.push_back(e.get<std::string>());
    else if (e.is_null()) list.emplace_back();
    else return Mismatch(key, "string", e);
  }
  out = std::move(list);
}

void Decoder::StrMap(std::string_view key, std::map<std::string, std::string>& out) {
  const Json* v = Find(key);
  if (!v) return;
  if (v->is_null()) {
    out.clear();
    return;
  }
  if (!v->is_object()) return Mismatch(key, "map[string]string", *v);
  // Entries are merged into the map already there: {"b":"2"} over a=1 leaves both. A wrong value
  // ends the loop, and the entries set before it stay.
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_string()) out[it.key()] = it->get<std::string>();
    else if (it->is_null()) out[it.key()] = "";
    else return Mismatch(key, "string", *it);
  }
}

void Decoder::BoolMap(std::string_view key, std::map<std::string, bool>& out) {
  const Json* v = Find(key);
  if (!v) return;
  if (v->is_null()) {
    out.clear();
    return;
  }
  if (!v->is_object()) return Mismatch(key, "map[string]bool", *v);
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_boolean()) out[it.key()] = it->get<bool>();
    else if (it->is_null()) out[it.key()] = false;
    else return Mismatch(key, "bool", *it);
  }
}

void Decoder::AnyMap(std::string_view key, std::map<std::string, Json>& out) {
  const Json* v = Find(key);
  if (!v) return;
  if (v->is_null()) {
    out.clear();
    return;
  }
  if (!v->is_object()) return Mismatch(key, "map[string]interface {}", *v);
  // Values are stored without a type check, so a null entry stays a JSON null instead of becoming
  // a default.
  for (auto it = v->begin(); it != v->end(); ++it) out[it.key()] = *it;
}

base::Status NotAnObject(const Json& v, std::string_view type) {
  return base::Fail(base::Error(fmt::format("json: cannot unmarshal {} into Go value of type {}", base::JsonTypeName(v), type),
                                base::ErrorKind::kInvalidArgument));
}

}  // namespace velmora::settings::internal
