// The OpenAI-style provider client: chat completions (plain, JSON mode, with tools and a prompt
// cache key), model listing, a connection test and image generation. Every call goes through the
// shared HTTP transport, so repeated calls to one provider reuse their connections.
//
// The API key is the secret "provider:" + provider id (trimmed); a provider without one (plugin
// providers are local endpoints) is called without an Authorization header.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "providers/openai.h"
#include "providers/types.h"
#include "settings/settings.h"

namespace velmora::providers {

inline constexpr auto kChatTimeout = std::chrono::seconds(180);
inline constexpr auto kImageTimeout = std::chrono::seconds(300);
inline constexpr int64_t kChatMaxBody = int64_t(16) << 20;
inline constexpr int64_t kImageMaxBody = int64_t(80) << 20;

// The stored API key of a provider, trimmed; empty when none (or the store fails).
std::string APIKey(std::string_view providerID);
// The provider's base address without trailing "/"; an error unless it is an http or https URL.
base::Result<std::string> BaseURL(const settings::Provider& p);

// One text completion (temperature 0.7): the first choice's text. In JSON mode the answer format
// is a JSON object; a provider that refuses that with 400 or 422 is asked once more without it.
// Errors: "请求文字模型失败：…" (transport), the provider's API error (status >= 400),
// "接口返回错误：…" (an error object in a 2xx answer), "文字模型返回无法解析".
base::Result<std::string> Chat(const base::Context& ctx, std::string_view model,
                               const std::vector<ChatMessage>& messages, bool jsonMode,
                               const settings::Provider& provider);

struct ToolChatResult {
  std::string text;
  std::vector<ToolCall> toolCalls;
  std::string finishReason;
  std::optional<TokenUsage> usage;
};

// One completion with tools (tool choice "auto") and a prompt-cache key. A 400 or 422 answer is
// retried once: without the cache key when one was set, else without the tools.
base::Result<ToolChatResult> ChatWithToolsCached(const base::Context& ctx, std::string_view model,
                                                 const std::vector<ChatMessage>& messages,
                                                 std::string_view cacheKey, const settings::Provider& provider,
                                                 const std::vector<ToolDef>& tools);

// GET <base>/models. `apiKey`, when given, is used instead of the stored key (a provider being
// edited is tried before it is saved).
base::Result<std::vector<ModelInfo>> ListModels(const base::Context& ctx, const settings::Provider& provider,
                                                const std::optional<std::string>& apiKey = std::nullopt);

struct TestResult {
  int64_t elapsedMs = 0;
  std::string text;   // the text model's answer; empty for a model-list check
  std::string model;  // the model that was asked (empty for a model-list check)
  int modelCount = 0; // models listed (model-list check only)
};
// A text model (given or the provider's first text model) is asked one short question; an image
// model or a provider without text models only has its model list fetched (no paid image).
base::Result<TestResult> TestProvider(const base::Context& ctx, const settings::Provider& provider,
                                      std::string_view model, std::string_view kind,
                                      const std::optional<std::string>& apiKey = std::nullopt);

struct ImageRequest {
  std::string model;   // the provider's model id
  std::string prompt;
  std::string ratio;   // "3:4", "1:1", "16:9"…; picks the size when `size` is blank
  std::string size;    // explicit "WxH", optional
  std::vector<std::string> refs;  // local reference picture files
  std::string mask;    // local mask file, optional
};

struct GeneratedImage {
  std::string data;         // the image bytes
  std::string contentType;  // sniffed from the bytes ("image/png", …)
};

// Generates one image: POST <base>/images/generations, or /images/edits (multipart) when
// references or a mask are given and the model takes them (a model record of the provider with
// neither canRefImage nor canEdit gets no references, one without canEdit no mask; a model the
// provider does not list gets both). The answer's b64_json is decoded, or its URL downloaded
// (80 MiB cap); the bytes must be an image. 300-second limit.
// Errors: "生图接口返回 %d：%s", "请求生图接口失败：…", "生图接口未返回图片",
// "生图接口返回的不是图片", "读取参考图失败：…".
base::Result<GeneratedImage> GenerateImage(const base::Context& ctx, const settings::Provider& provider,
                                           const ImageRequest& req);

// The model record of a provider with that id, when there is one.
const settings::Model* FindModel(const settings::Provider& p, std::string_view modelID);

}  // namespace velmora::providers
