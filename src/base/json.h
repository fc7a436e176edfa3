// JSON the way the rest of the workbench (and its peers) expect it: Go's encoding/json.
//
// Values are nlohmann::ordered_json (`Json`): objects keep insertion order, so records list their
// keys in the documented order; build maps with SortedKeys() or from a std::map to get Go's sorted
// map keys. The writer escapes < > & U+2028 U+2029, replaces invalid UTF-8 with U+FFFD, prints
// floats in Go's shortest form, and splices RawJSON values unchanged. The reader is tolerant the
// way Go's decoder is; FieldReader fills a record from an object: missing keys and nulls keep the
// defaults, unknown keys are ignored, a wrong type is an error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velmora::base {

using Json = nlohmann::ordered_json;

struct MarshalOptions {
  bool escape_html = true;
  std::string_view indent;  // empty: compact
  std::string_view prefix;
};

std::string Marshal(const Json& v, const MarshalOptions& opt = {});
// Go's json.MarshalIndent(v, "", "  ").
std::string MarshalIndent(const Json& v, std::string_view indent = "  ");
void AppendJSONString(std::string& out, std::string_view s, bool escape_html = true);

// A value the writer copies out unchanged (already-encoded JSON, such as a stored document).
Json RawJSON(std::string encoded);
bool IsRawJSON(const Json& v);
std::string_view RawJSONText(const Json& v);

// A copy of an object with its keys sorted (Go's map encoding), recursively for nested objects
// when deep is true.
Json SortedKeys(const Json& v, bool deep = false);

// Parses JSON text. Invalid UTF-8 inside strings is replaced by U+FFFD first, as Go's decoder does.
Result<Json> ParseJSON(std::string_view text);
// Parses exactly one value and ignores nothing after it but white space.
bool LooksLikeJSON(std::string_view text);

// Helpers for optional fields in answers.
inline Json StringsToJson(const std::vector<std::string>& v) { return Json(v); }
// A nil slice encodes as null, an empty one as []: keep the distinction with optional.
Json NullableList(const std::optional<std::vector<std::string>>& v);

// Reads keys of one JSON object into C++ values with Go's decoding rules.
class FieldReader {
 public:
  explicit FieldReader(const Json& obj, std::string context = {});

  bool Has(std::string_view key) const;
  const Json* Get(std::string_view key) const;

  FieldReader& Str(std::string_view key, std::string& out);
  FieldReader& Bool(std::string_view key, bool& out);
  FieldReader& Int(std::string_view key, int64_t& out);
  FieldReader& Int(std::string_view key, int& out);
  FieldReader& Float(std::string_view key, double& out);
  FieldReader& Strs(std::string_view key, std::vector<std::string>& out);
  FieldReader& StrMap(std::string_view key, std::map<std::string, std::string>& out);
  FieldReader& Any(std::string_view key, Json& out);

  // The first type error, if any.
  Status Finish() const;
  bool ok() const { return !err_.has_value(); }

 private:
  void fail(std::string_view key, std::string_view want, const Json& got);
  const Json& obj_;
  std::string ctx_;
  std::optional<Error> err_;
};

// Lenient getters for places that accept whatever is there.
std::string JsonString(const Json& obj, std::string_view key, std::string def = {});
int64_t JsonInt(const Json& obj, std::string_view key, int64_t def = 0);
double JsonFloat(const Json& obj, std::string_view key, double def = 0);
bool JsonBool(const Json& obj, std::string_view key, bool def = false);
std::string JsonTypeName(const Json& v);

}  // namespace velmora::base
