/*
 * Converts chat messages, tool calls, tool definitions and token counts to and from the JSON of an
 * OpenAI-style API. The ToJson overloads build on one another, from a single call up to a list of
 * messages. Reading goes through a field table first and then a repair step for what a table
 * cannot express, such as a blank type. The FromJson readers report malformed input as an error,
 * while the helpers for usage and content text fall back to empty results. The file keeps no state
 * beyond its constant tables.
 */
#include "providers/types.h"

#include <charconv>
#include <cmath>

#include "base/json_codec.h"
#include "base/strings.h"

namespace velmora::providers {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

ChatMessage ChatMessage::Text(std::string role, std::string text) {
  ChatMessage m;
  m.role = std::move(role);
  // content is a JSON value, so this stores a JSON string; the same member can instead hold an
  // array of parts made by TextPart and ImageURLPart.
  m.content = std::move(text);
  return m;
}

Json TextPart(std::string text) {
  Json p = Json::object();
  p["type"] = "text";
  p["text"] = std::move(text);
  return p;
}

Json ImageURLPart(std::string url) {
  Json p = Json::object();
  p["type"] = "image_url";
  // The address sits in an object of its own, as the format requires, not directly under
  // image_url.
  p["image_url"] = Json::object({{"url", std::move(url)}});
  return p;
}

Json ToJson(const ToolCall& c) {
  Json j = Json::object();
  j["id"] = c.id;
  // A blank type is written as "function", matching what fixToolCall fills in on reading, so a
  // call built without a type survives a round trip in the same form.
  j["type"] = c.type.empty() ? "function" : c.type;
  j["function"] = Json::object({{"name", c.function.name}, {"arguments", c.function.arguments}});
  return j;
}

Json ToJson(const std::vector<ToolCall>& calls) {
  Json a = Json::array();
  for (const auto& c : calls) a.push_back(ToJson(c));
  return a;
}

Json ToJson(const ChatMessage& m) {
  Json j = Json::object();
  j["role"] = m.role;
  // An assistant turn that only calls tools has null content; providers accept that.
  j["content"] = m.content;
  // These keys are left out when empty, so an ordinary user message consists of role and content
  // alone.
  if (!m.name.empty()) j["name"] = m.name;
  if (!m.tool_call_id.empty()) j["tool_call_id"] = m.tool_call_id;
  if (!m.tool_calls.empty()) j["tool_calls"] = ToJson(m.tool_calls);
  return j;
}

Json ToJson(const std::vector<ChatMessage>& msgs) {
  Json a = Json::array();
  for (const auto& m : msgs) a.push_back(ToJson(m));
  return a;
}

Json ToJson(const ToolDef& t) {
  Json f = Json::object();
  f["name"] = t.function.name;
  if (!t.function.description.empty()) f["description"] = t.function.description;
  // A null or {} schema says nothing about the parameters, so the key is omitted for a tool
  // without arguments.
  if (!t.function.parameters.is_null() && !(t.function.parameters.is_object() && t.function.parameters.empty()))
    f["parameters"] = t.function.parameters;
  Json j = Json::object();
  j["type"] = t.type.empty() ? "function" : t.type;
  j["function"] = std::move(f);
  return j;
}

Json ToJson(const std::vector<ToolDef>& tools) {
  Json a = Json::array();
  for (const auto& t : tools) a.push_back(ToJson(t));
  return a;
}

// These names are among the keys ExtractTokenUsage accepts, so written counts can be read back; a
// record of all zeros comes back as no usage.
Json ToJson(const TokenUsage& u) {
  Json j = Json::object();
  j["input_tokens"] = u.input_tokens;
  j["output_tokens"] = u.output_tokens;
  j["cache_read_tokens"] = u.cache_read_tokens;
  j["cache_write_tokens"] = u.cache_write_tokens;
  j["total_tokens"] = u.total_tokens;
  return j;
}

// Tables for reading; the writers above keep their own rules for blank types and empty parameters.
const base::FieldTable<ToolCallFunction>& JsonTable(const ToolCallFunction*) {
  static const base::FieldTable<ToolCallFunction> t("providers.ToolCallFunction", {
      base::Field("name", &ToolCallFunction::name),
      // Some providers send the arguments as an object instead of a JSON text (see fixToolCall).
      base::Field("arguments", &ToolCallFunction::arguments).Lenient(),
  });
  return t;
}

const base::FieldTable<ToolCall>& JsonTable(const ToolCall*) {
  static const base::FieldTable<ToolCall> t("providers.ToolCall", {
      base::Field("id", &ToolCall::id),
      base::Field("type", &ToolCall::type),
      base::Field("function", &ToolCall::function),
  });
  return t;
}

const base::FieldTable<ChatMessage>& JsonTable(const ChatMessage*) {
  static const base::FieldTable<ChatMessage> t("providers.ChatMessage", {
      base::Field("role", &ChatMessage::role),
      base::Field("content", &ChatMessage::content),
      base::Field("name", &ChatMessage::name).OmitEmpty(),
      base::Field("tool_call_id", &ChatMessage::tool_call_id).OmitEmpty(),
      base::Field("tool_calls", &ChatMessage::tool_calls).OmitEmpty(),
  });
  return t;
}

const base::FieldTable<ToolDef::Function>& JsonTable(const ToolDef::Function*) {
  static const base::FieldTable<ToolDef::Function> t("providers.ToolFunction", {
      base::Field("name", &ToolDef::Function::name),
      base::Field("description", &ToolDef::Function::description).OmitEmpty(),
      base::Field("parameters", &ToolDef::Function::parameters).OmitEmpty(),
  });
  return t;
}

const base::FieldTable<ToolDef>& JsonTable(const ToolDef*) {
  static const base::FieldTable<ToolDef> t("providers.ToolDef", {
      base::Field("type", &ToolDef::type),
      base::Field("function", &ToolDef::function),
  });
  return t;
}

namespace {

// What the table cannot say: a blank type is a function call, and arguments sent as a JSON
// value (rather than its text) are kept as their text. src is the call's own object.
void fixToolCall(ToolCall& c, const Json& src) {
  if (c.type.empty()) c.type = "function";
  const Json* a = base::FindKey(src, "function");
  if (a) a = base::FindKey(*a, "arguments");
  // Arguments sent as {"q":1} were not a string for the table, so they are marshalled to the text
  // {"q":1} here. Strings and null stay as the table left them.
  if (a && !a->is_null() && !a->is_string()) c.function.arguments = base::Marshal(*a);
}

// Null is refused here too, whereas listOf accepts a null list as an empty one.
Status wantObject(const Json& v) {
  if (v.is_object()) return {};
  return Fail(base::MismatchError("", base::JsonKind::kObject, v));
}

// A list read item by item; an item's decode error names its place ("[2].role").
template <class T>
Result<std::vector<T>> listOf(const Json& v, Result<T> (*item)(const Json&)) {
  std::vector<T> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(base::MismatchError("", base::JsonKind::kList, v));
  for (const auto& e : v) {
    auto one = item(e);
    // out.size() is the index of the failing item, because every earlier item was added and the
    // loop stops at the first error. A bad third item is reported under "[2]".
    if (!one) return Fail(base::MismatchUnder(fmt::format("[{}]", out.size()), one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace

Result<ToolCall> ToolCallFromJson(const Json& v) {
  VTRY(wantObject(v));
  ToolCall c;
  VTRY(base::DecodeJSON(v, c));
  // Has to follow the decoding, since it overwrites what the table produced, using the original
  // JSON.
  fixToolCall(c, v);
  return c;
}

Result<std::vector<ToolCall>> ToolCallsFromJson(const Json& v) { return listOf(v, ToolCallFromJson); }

Result<ChatMessage> ChatMessageFromJson(const Json& v) {
  VTRY(wantObject(v));
  ChatMessage m;
  VTRY(base::DecodeJSON(v, m));
  if (const Json* calls = base::FindKey(v, "tool_calls"); calls && calls->is_array()) {
    // Decoded calls and source items are paired by position; the double bound keeps both indexes
    // in range. This repair is needed because the table decodes nested calls without going through
    // ToolCallFromJson.
    for (size_t i = 0; i < m.tool_calls.size() && i < calls->size(); ++i) fixToolCall(m.tool_calls[i], (*calls)[i]);
  }
  return m;
}

Result<std::vector<ChatMessage>> ChatMessagesFromJson(const Json& v) { return listOf(v, ChatMessageFromJson); }

Result<ToolDef> ToolDefFromJson(const Json& v) {
  VTRY(wantObject(v));
  ToolDef t;
  VTRY(base::DecodeJSON(v, t));
  // Gives the reader the same default that ToJson applies when writing.
  if (t.type.empty()) t.type = "function";
  return t;
}

namespace {

// The first present integer among the keys (numbers given as floats or numeric strings count).
int64_t firstCount(const Json& obj, std::initializer_list<const char*> keys) {
  if (!obj.is_object()) return 0;
  for (const char* k : keys) {
    auto it = obj.find(k);
    // A null value counts as absent, so a later spelling of the key can still supply the count.
    if (it == obj.end() || it->is_null()) continue;
    if (it->is_number()) {
      // Truncated like a float-to-int conversion, but a count that does not fit is no count.
      int64_t n = 0;
      // A float such as 12.9 becomes 12.0 first, so that the conversion sees a whole number.
      Json whole = it->is_number_float() ? Json(std::trunc(it->get<double>())) : *it;
      // A number settles the search even when it does not fit: the result is then 0 and the
      // remaining keys are not tried.
      return base::json_codec::ToInt64(whole, true, n) ? n : 0;
    }
    if (it->is_string()) {
      std::string_view text = base::TrimSpace(it->get_ref<const std::string&>());
      // from_chars does not accept a leading plus sign, so " +42 " would otherwise fail to parse.
      if (!text.empty() && text[0] == '+') text.remove_prefix(1);
      int64_t n = 0;
      // Parsing stops at the first character that is not part of an integer, so "12.7" gives 12.
      // Text with no leading integer, or one that overflows, moves on to the next key.
      if (std::from_chars(text.data(), text.data() + text.size(), n).ec == std::errc()) return n;
    }
  }
  return 0;
}

}  // namespace

std::optional<TokenUsage> ExtractTokenUsage(const Json& usage) {
  if (!usage.is_object()) return std::nullopt;
  TokenUsage u;
  // For prompt_tokens 100, completion_tokens 20 and a nested cached_tokens of 64, the result is
  // input 100, output 20, cache read 64 and, without a total, a total of 120.
  u.input_tokens = firstCount(usage, {"prompt_tokens", "input_tokens"});
  u.output_tokens = firstCount(usage, {"completion_tokens", "output_tokens"});
  u.cache_read_tokens = 0;
  if (auto it = usage.find("prompt_tokens_details"); it != usage.end() && it->is_object())
    u.cache_read_tokens = firstCount(*it, {"cached_tokens"});
  // The nested count takes precedence; the top-level spellings are consulted when it is missing or
  // 0.
  if (u.cache_read_tokens == 0) u.cache_read_tokens = firstCount(usage, {"cache_read_input_tokens", "cache_read_tokens"});
  u.cache_write_tokens = firstCount(usage, {"cache_creation_input_tokens", "cache_write_tokens"});
  u.total_tokens = firstCount(usage, {"total_tokens"});
  // Cache counts are not added to the derived total, which is input plus output.
  if (u.total_tokens == 0) u.total_tokens = u.input_tokens + u.output_tokens;
  // Distinguishes a provider that reported nothing useful from one with real counts, so callers
  // get no record instead of zeros.
  if (u.total_tokens == 0 && u.cache_read_tokens == 0 && u.output_tokens == 0) return std::nullopt;
  return u;
}

// Text parts are joined in order with no separator and other parts are skipped: "a", an image, "b"
// gives "ab". Null content, as in a turn that only calls tools, gives an empty string.
std::string ContentText(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array()) {
    for (const auto& p : content) {
      if (!p.is_object()) continue;
      auto it = p.find("text");
      if (it != p.end() && it->is_string()) out += it->get<std::string>();
    }
  }
  return out;
}

}  // namespace velmora::providers
