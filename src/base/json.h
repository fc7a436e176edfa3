// JSON the way the rest of the workbench (and its peers) expect it: Go's encoding/json.
//
// Values are nlohmann::ordered_json (`Json`): objects keep insertion order, so records list their
// keys in the documented order; build maps with SortedKeys() or from a std::map to get Go's sorted
// map keys. The writer escapes < > & U+2028 U+2029, replaces invalid UTF-8 with U+FFFD, prints
// floats in Go's shortest form, and splices RawJSON values unchanged; it walks values without
// recursion, so any depth is safe. Records are read and written through their field tables
// (base/json_codec.h).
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

// Arrays and objects nested deeper than this are refused by the parsers: deep values would cost
// stack in every recursive walk over them (copies, comparisons) and no document of ours needs it.
inline constexpr size_t kMaxJSONDepth = 512;

// Parses JSON text. Invalid UTF-8 inside strings is replaced by U+FFFD first, as Go's decoder does.
// Never throws; the error carries the parser's message (also for nesting past kMaxJSONDepth).
Result<Json> ParseJSON(std::string_view text);
// As ParseJSON, but reads only the first value: what follows it is not looked at (as a streaming
// decoder reading one value does).
Result<Json> ParseFirstJSON(std::string_view text);
// Parses exactly one value and ignores nothing after it but white space.
bool LooksLikeJSON(std::string_view text);

// Helpers for optional fields in answers.
inline Json StringsToJson(const std::vector<std::string>& v) { return Json(v); }
// A nil slice encodes as null, an empty one as []: keep the distinction with optional.
Json NullableList(const std::optional<std::vector<std::string>>& v);

}  // namespace velmora::base
