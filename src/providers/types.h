// Records of the OpenAI-style provider API as every text-AI road of the workbench speaks it:
// chat messages (the one message type shared by providers, the web service's AI chat and the
// harness bridge), tool definitions and calls, token usage, and the provider's own API error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace velmora::providers {

using base::Json;

struct ToolCallFunction {
  std::string name;
  std::string arguments;  // a JSON text, as the model wrote it
};

struct ToolCall {
  std::string id;
  std::string type = "function";
  ToolCallFunction function;
};

// One chat message. `content` is a string or a list of content parts
// ({"type":"text","text":…} / {"type":"image_url","image_url":{"url":…}}); null when absent.
struct ChatMessage {
  std::string role;
  Json content;
  std::string name;          // left out when empty
  std::string tool_call_id;  // left out when empty
  std::vector<ToolCall> tool_calls;  // left out when empty

  static ChatMessage Text(std::string role, std::string text);
};

// A tool offered to the model.
struct ToolDef {
  std::string type = "function";
  struct Function {
    std::string name;
    std::string description;  // left out when empty
    Json parameters;          // a JSON object; left out when null or empty
  } function;
};

struct TokenUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;
  int64_t total_tokens = 0;
};

// An answer of status 400 or more from a provider. Carried as the payload of a base::Error whose
// text is "接口返回 <status>：<message>".
struct APIError {
  int status = 0;
  std::string message;  // the body's error.message, else the status text
  std::string raw;      // the whole answer body
};

// Parts of a content-part list.
Json TextPart(std::string text);
Json ImageURLPart(std::string url);

Json ToJson(const ToolCall& c);
Json ToJson(const ChatMessage& m);
Json ToJson(const ToolDef& t);
Json ToJson(const TokenUsage& u);
Json ToJson(const std::vector<ChatMessage>& msgs);
Json ToJson(const std::vector<ToolDef>& tools);
Json ToJson(const std::vector<ToolCall>& calls);

// Readers are tolerant: unknown keys are ignored, missing ones keep their defaults.
base::Result<ToolCall> ToolCallFromJson(const Json& v);
base::Result<std::vector<ToolCall>> ToolCallsFromJson(const Json& v);
base::Result<ChatMessage> ChatMessageFromJson(const Json& v);
base::Result<std::vector<ChatMessage>> ChatMessagesFromJson(const Json& v);
base::Result<ToolDef> ToolDefFromJson(const Json& v);

// The usage object of a reply (OpenAI, Anthropic-style or our own field names) mapped to the five
// counts; none when the total, cache-read and output counts are all 0.
std::optional<TokenUsage> ExtractTokenUsage(const Json& usage);

// The text of a message content: a string as it is; a list of parts joined from their `text`
// fields; anything else empty.
std::string ContentText(const Json& content);

}  // namespace velmora::providers
