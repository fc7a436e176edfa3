// The OpenAI-style wire format, without any I/O: request bodies for chat completions and image
// calls, and readers for their answers. The client (client.h) sends what these build.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "providers/types.h"

namespace velmora::providers {

struct ChatCall {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<double> temperature;
  bool json_mode = false;             // response_format {"type":"json_object"}
  std::vector<ToolDef> tools;         // sent with tool_choice "auto" when not empty
  std::string prompt_cache_key;       // left out when empty
};

std::string BuildChatBody(const ChatCall& call);

struct ChatAnswer {
  std::string text;
  std::vector<ToolCall> tool_calls;
  std::string finish_reason;
  std::optional<TokenUsage> usage;
};

// The provider's API error for an answer of status 400 or more.
base::Error ProviderAPIError(int status, std::string_view body);

// Reads one chat-completions answer: status >= 400 is the provider's API error; an `error` object
// in a 2xx answer is "接口返回错误：…"; no choices (or no JSON) is "文字模型返回无法解析".
base::Result<ChatAnswer> ParseChatAnswer(int status, std::string_view body);

// One entry of a provider's model list.
struct ModelInfo {
  std::string id;
  std::string label;
};

// Reads GET /models: {"data":[{"id":…}]}, {"models":[…]} or a bare list; entries are objects with
// `id` (or `name`) or plain strings. Duplicates and blanks are dropped, order kept.
base::Result<std::vector<ModelInfo>> ParseModelList(std::string_view body);

// --- images ---

struct ImageFile {
  std::string filename;      // as sent in the multipart part
  std::string content_type;  // e.g. "image/png"
  std::string data;
};

struct MultipartBody {
  std::string content_type;  // multipart/form-data; boundary=…
  std::string body;
};

std::string BuildImageGenerationBody(std::string_view model, std::string_view prompt,
                                     std::string_view size);
// /images/edits: `image[]` for every reference, `mask` when given, then prompt, model, size, n.
MultipartBody BuildImageEditBody(std::string_view model, std::string_view prompt, std::string_view size,
                                 const std::vector<ImageFile>& images, const ImageFile* mask);

struct ImageAnswer {
  std::string b64_json;  // one of the two is set
  std::string url;
};

// Reads an image answer: status >= 400 is "生图接口返回 %d：%s"; no image is "生图接口未返回图片".
base::Result<ImageAnswer> ParseImageAnswer(int status, std::string_view body);

// The size to ask for: the model's size whose width:height is nearest the requested ratio
// ("3:4", "16:9", "1:1"…; first wins on ties); without sizes a standard square, portrait or
// landscape size. A blank or unreadable ratio counts as 3:4.
std::string PickImageSize(const std::vector<std::string>& sizes, std::string_view ratio);

// The media type of image bytes by their signature (PNG, JPEG, GIF, WebP), else empty.
std::string SniffImageType(std::string_view bytes);

}  // namespace velmora::providers
