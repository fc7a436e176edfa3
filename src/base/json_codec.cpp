#include "base/json_codec.h"

#include <cmath>

#include "base/strings.h"

namespace velmora::base {

bool EqualFoldKey(std::string_view field, std::string_view key) { return EqualFold(field, key); }

const Json* FindKey(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (EqualFoldKey(key, i.key())) return &i.value();
  }
  return nullptr;
}

namespace json_codec {

void State::Mismatch(std::string_view want, const Json& got) {
  if (err) return;
  std::string field;
  for (auto k : path) {
    if (!field.empty()) field.push_back('.');
    field.append(k);
  }
  std::string where(top);
  if (!field.empty()) where += "." + field;
  err = Error(fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}", JsonTypeName(got), where, want),
              ErrorKind::kInvalidArgument)
            .WithPayload(DecodeMismatch{std::move(field), std::string(want), JsonTypeName(got)});
}

void State::NotUTF8Path() {
  if (err) return;
  notUTF8 = true;
  std::string field;
  for (auto k : path) {
    if (!field.empty()) field.push_back('.');
    field.append(k);
  }
  err = Error(fmt::format("字段 {} 的文件或文件夹名不是有效的 UTF-8 文本", field), ErrorKind::kInvalidArgument);
}

bool HasReplacement(std::string_view s) { return s.find("\xEF\xBF\xBD") != std::string_view::npos; }

bool ToInt64(const Json& v, bool wholeFloat, int64_t& out) {
  // Test unsigned first: is_number_integer() is also true for unsigned values.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return true;
  }
  if (wholeFloat && v.is_number_float()) {
    double d = v.get<double>();
    // -2^63 is exact in a double; 2^63 is the first value past the range.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0 || std::trunc(d) != d) {
      return false;
    }
    out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

}  // namespace json_codec
}  // namespace velmora::base
