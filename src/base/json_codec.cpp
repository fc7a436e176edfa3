/*
 * Looks up keys, converts numbers and words the errors for the field tables, which hold the
 * templated half of the decoding. While a table walks a value it pushes and pops steps on State's
 * path, and a failed conversion calls Mismatch or NotUTF8Path, which turn that path into text. The
 * first error stays in State while the walk goes on. A type error carries both its sentence and a
 * DecodeMismatch, so a caller can put an outer path before it and have the sentence built again.
 */
#include "base/json_codec.h"

#include <cmath>

#include "base/strings.h"

namespace velmora::base {

bool EqualFoldKey(std::string_view field, std::string_view key) { return EqualFold(field, key); }

// The exact match is tried over the whole object first, so "ID" wins over an earlier "id" when
// "ID" is asked for. The pointer points into obj and lasts only as long as that element.
const Json* FindKey(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (EqualFoldKey(key, i.key())) return &i.value();
  }
  return nullptr;
}

JsonKind KindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return JsonKind::kBool;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return JsonKind::kNumber;
    case Json::value_t::string: return JsonKind::kText;
    case Json::value_t::array: return JsonKind::kList;
    case Json::value_t::object: return JsonKind::kObject;
    default: return JsonKind::kNull;
  }
}

namespace {

std::string_view kindText(JsonKind k) {
  switch (k) {
    case JsonKind::kNull: return "null";
    case JsonKind::kText: return "text";
    case JsonKind::kNumber: return "a number";
    case JsonKind::kWholeNumber: return "a whole number";
    case JsonKind::kBool: return "true or false";
    case JsonKind::kList: return "a list";
    case JsonKind::kObject: return "an object";
    case JsonKind::kOutOfRange: return "a number out of range";
  }
  return "a value";
}

}  // namespace

std::string MismatchText(const DecodeMismatch& m) {
  std::string where;
  if (!m.field.empty()) {
    where = "\"" + m.field + "\"";
    if (!m.file.empty()) where += " in " + m.file;
  } else {
    where = m.file.empty() ? "the value" : m.file;
  }
  return fmt::format("{} should be {}, got {}", where, kindText(m.want), kindText(m.got));
}

namespace {

Error mismatch(DecodeMismatch m) {
  // The text must be built before m is moved into the payload.
  std::string text = MismatchText(m);
  return Error(std::move(text), ErrorKind::kInvalidArgument).WithPayload(std::move(m));
}

}  // namespace

Error MismatchError(std::string field, JsonKind want, const Json& got) {
  return mismatch({std::move(field), want, KindOf(got), {}});
}

std::string JoinFieldPath(std::string_view under, std::string_view field) {
  std::string path(under);
  if (!path.empty() && !field.empty() && field[0] != '[') path.push_back('.');
  path.append(field);
  return path;
}

Error MismatchUnder(std::string_view under, Error err) {
  const DecodeMismatch* m = err.As<DecodeMismatch>();
  // Equal text shows that nobody has added words around the error; rebuilding a wrapped one would
  // lose them.
  if (!m || err.message() != MismatchText(*m)) return err;
  DecodeMismatch moved = *m;
  moved.field = JoinFieldPath(under, moved.field);
  return mismatch(std::move(moved));
}

namespace json_codec {

namespace {

// Keys from the outermost record down, list items as "[i]".
std::string pathText(const std::vector<Step>& path) {
  std::string field;
  for (const auto& s : path) {
    if (s.index != Step::kKey) {
      field += fmt::format("[{}]", s.index);
      continue;
    }
    if (!field.empty()) field.push_back('.');
    // Map keys come from the input: a long one is cut rather than repeated whole.
    if (s.key.size() > 64) field += TruncateRunes(s.key, 40) + "…";
    else field.append(s.key);
  }
  return field;
}

}  // namespace

void State::Mismatch(JsonKind want, const Json& got, bool outOfRange) {
  // Later errors are dropped, so the report names the first wrong value in input order.
  if (err) return;
  err = mismatch({pathText(path), want, outOfRange ? JsonKind::kOutOfRange : KindOf(got), {}});
}

// Tells the two failures of ToInt64 apart: 2^63 is whole, so it is reported as out of range, while
// 1.5 is reported as a number.
bool WholeNumber(const Json& v, bool wholeFloat) {
  if (v.is_number_integer()) return true;  // also true for unsigned values
  if (!wholeFloat || !v.is_number_float()) return false;
  double d = v.get<double>();
  // Infinity equals its own trunc, so it needs the isfinite test.
  return std::isfinite(d) && std::trunc(d) == d;
}

void State::NotUTF8Path() {
  if (err) return;
  // Lets a lenient field still pass this error on, where it would swallow a type mismatch.
  notUTF8 = true;
  err = Error(fmt::format("字段 {} 的文件或文件夹名不是有效的 UTF-8 文本", pathText(path)), ErrorKind::kInvalidArgument);
}

bool HasReplacement(std::string_view s) { return s.find("\xEF\xBF\xBD") != std::string_view::npos; }

// On false, out is left as it was.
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
    // The range check has to come first, as casting a double that does not fit is undefined.
    out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

}  // namespace json_codec
}  // namespace velmora::base
