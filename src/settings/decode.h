// Go-style decoding of one JSON object into a record: keys match exactly, else ignoring letter
// case; unknown keys are ignored; null leaves texts, numbers, flags and records as they are and
// clears lists and maps; a wrong type is an error (the first one is kept, decoding goes on).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace velmora::settings::internal {

class Decoder {
 public:
  Decoder(const base::Json& obj, std::string type) : obj_(obj), type_(std::move(type)) {}

  // The value under key, or nullptr when absent.
  const base::Json* Find(std::string_view key) const;

  void Str(std::string_view key, std::string& out);
  void Bool(std::string_view key, bool& out);
  void Int(std::string_view key, int64_t& out);
  void OptBool(std::string_view key, std::optional<bool>& out);
  void Strs(std::string_view key, std::vector<std::string>& out);
  void StrMap(std::string_view key, std::map<std::string, std::string>& out);
  void BoolMap(std::string_view key, std::map<std::string, bool>& out);
  void AnyMap(std::string_view key, std::map<std::string, base::Json>& out);

  // A nested record, decoded over its current value.
  template <class T>
  void Record(std::string_view key, T& out) {
    const base::Json* v = Find(key);
    if (!v) return;
    Keep(Decode(*v, out));
  }
  // A list of records; each element starts from a zero record.
  template <class T>
  void Records(std::string_view key, std::vector<T>& out) {
    const base::Json* v = Find(key);
    if (!v) return;
    if (v->is_null()) {
      out.clear();
      return;
    }
    if (!v->is_array()) return Mismatch(key, "array", *v);
    std::vector<T> list;
    for (const auto& e : *v) {
      T item{};
      Keep(Decode(e, item));
      list.push_back(std::move(item));
    }
    out = std::move(list);
  }
  template <class T>
  void OptRecords(std::string_view key, std::optional<std::vector<T>>& out) {
    const base::Json* v = Find(key);
    if (!v) return;
    if (v->is_null()) {
      out.reset();
      return;
    }
    std::vector<T> list;
    Records(key, list);
    if (v->is_array()) out = std::move(list);
  }

  void Keep(const base::Status& st) {
    if (!st && !err_) err_ = st.error();
  }
  void Mismatch(std::string_view key, std::string_view want, const base::Json& got);
  base::Status Finish() const;

 private:
  const base::Json& obj_;
  std::string type_;
  std::optional<base::Error> err_;
};

// The error for a value that is not an object where a record is expected.
base::Status NotAnObject(const base::Json& v, std::string_view type);

}  // namespace velmora::settings::internal
