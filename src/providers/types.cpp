#include "providers/types.h"

#include <charconv>
#include <cmath>

#include "base/json_codec.h"
#include "base/json_fields.h"
#include "base/strings.h"

namespace velmora::providers {

using base::Error;
using base::Fail;
using base::Result;

ChatMessage ChatMessage::Text(std::string role, std::string text) {
  ChatMessage m;
  m.role = std::move(role);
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
  p["image_url"] = Json::object({{"url", std::move(url)}});
  return p;
}

Json ToJson(const ToolCall& c) {
  Json j = Json::object();
  j["id"] = c.id;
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
  base::PutStr(j, "name", m.name);
  base::PutStr(j, "tool_call_id", m.tool_call_id);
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

Json ToJson(const TokenUsage& u) {
  Json j = Json::object();
  j["input_tokens"] = u.input_tokens;
  j["output_tokens"] = u.output_tokens;
  j["cache_read_tokens"] = u.cache_read_tokens;
  j["cache_write_tokens"] = u.cache_write_tokens;
  j["total_tokens"] = u.total_tokens;
  return j;
}

Result<ToolCall> ToolCallFromJson(const Json& v) {
  if (!v.is_object()) return Fail(Error("tool call: want object, got " + base::JsonTypeName(v)));
  ToolCall c;
  base::FieldReader r(v, "tool call");
  r.Str("id", c.id).Str("type", c.type);
  if (c.type.empty()) c.type = "function";
  if (const Json* f = r.Get("function"); f && !f->is_null()) {
    if (!f->is_object()) return Fail(Error("tool call function: want object, got " + base::JsonTypeName(*f)));
    base::FieldReader fr(*f, "tool call function");
    fr.Str("name", c.function.name);
    // Some providers send the arguments as an object instead of a JSON text.
    if (const Json* a = fr.Get("arguments"); a && !a->is_null()) {
      c.function.arguments = a->is_string() ? a->get<std::string>() : base::Marshal(*a);
    }
    VTRY(fr.Finish());
  }
  VTRY(r.Finish());
  return c;
}

Result<std::vector<ToolCall>> ToolCallsFromJson(const Json& v) {
  std::vector<ToolCall> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(Error("tool calls: want array, got " + base::JsonTypeName(v)));
  for (const auto& e : v) out.push_back(VTRY(ToolCallFromJson(e)));
  return out;
}

Result<ChatMessage> ChatMessageFromJson(const Json& v) {
  if (!v.is_object()) return Fail(Error("message: want object, got " + base::JsonTypeName(v)));
  ChatMessage m;
  base::FieldReader r(v, "message");
  r.Str("role", m.role).Any("content", m.content).Str("name", m.name).Str("tool_call_id", m.tool_call_id);
  VTRY(r.Finish());
  if (const Json* tc = r.Get("tool_calls")) m.tool_calls = VTRY(ToolCallsFromJson(*tc));
  return m;
}

Result<std::vector<ChatMessage>> ChatMessagesFromJson(const Json& v) {
  std::vector<ChatMessage> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(Error("messages: want array, got " + base::JsonTypeName(v)));
  for (const auto& e : v) out.push_back(VTRY(ChatMessageFromJson(e)));
  return out;
}

Result<ToolDef> ToolDefFromJson(const Json& v) {
  if (!v.is_object()) return Fail(Error("tool: want object, got " + base::JsonTypeName(v)));
  ToolDef t;
  base::FieldReader r(v, "tool");
  r.Str("type", t.type);
  if (t.type.empty()) t.type = "function";
  if (const Json* f = r.Get("function"); f && !f->is_null()) {
    if (!f->is_object()) return Fail(Error("tool function: want object, got " + base::JsonTypeName(*f)));
    base::FieldReader fr(*f, "tool function");
    fr.Str("name", t.function.name).Str("description", t.function.description).Any("parameters", t.function.parameters);
    VTRY(fr.Finish());
  }
  VTRY(r.Finish());
  return t;
}

namespace {

// The first present integer among the keys (numbers given as floats or numeric strings count).
int64_t firstCount(const Json& obj, std::initializer_list<const char*> keys) {
  if (!obj.is_object()) return 0;
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it == obj.end() || it->is_null()) continue;
    if (it->is_number()) {
      // Truncated like a float-to-int conversion, but a count that does not fit is no count.
      int64_t n = 0;
      Json whole = it->is_number_float() ? Json(std::trunc(it->get<double>())) : *it;
      return base::json_codec::ToInt64(whole, true, n) ? n : 0;
    }
    if (it->is_string()) {
      std::string_view text = base::TrimSpace(it->get_ref<const std::string&>());
      if (!text.empty() && text[0] == '+') text.remove_prefix(1);
      int64_t n = 0;
      if (std::from_chars(text.data(), text.data() + text.size(), n).ec == std::errc()) return n;
    }
  }
  return 0;
}

}  // namespace

std::optional<TokenUsage> ExtractTokenUsage(const Json& usage) {
  if (!usage.is_object()) return std::nullopt;
  TokenUsage u;
  u.input_tokens = firstCount(usage, {"prompt_tokens", "input_tokens"});
  u.output_tokens = firstCount(usage, {"completion_tokens", "output_tokens"});
  u.cache_read_tokens = 0;
  if (auto it = usage.find("prompt_tokens_details"); it != usage.end() && it->is_object())
    u.cache_read_tokens = firstCount(*it, {"cached_tokens"});
  if (u.cache_read_tokens == 0) u.cache_read_tokens = firstCount(usage, {"cache_read_input_tokens", "cache_read_tokens"});
  u.cache_write_tokens = firstCount(usage, {"cache_creation_input_tokens", "cache_write_tokens"});
  u.total_tokens = firstCount(usage, {"total_tokens"});
  if (u.total_tokens == 0) u.total_tokens = u.input_tokens + u.output_tokens;
  if (u.total_tokens == 0 && u.cache_read_tokens == 0 && u.output_tokens == 0) return std::nullopt;
  return u;
}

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
