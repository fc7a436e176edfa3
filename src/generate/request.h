// The typed requests of the generation routes, each decoded from its JSON body in one place.
// Fields are read leniently (a value of the wrong type counts as absent), as the front end has
// always sent them; the checks that need the model, the pack or the disk come later.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_codec.h"
#include "prompt/prompt.h"

namespace velmora::generate {

// Most images one request may ask for through "input" and "count".
inline constexpr int64_t kMaxCount = 12;
// Most "items" one request may hold: the largest set the front end plans is a canvas output,
// whose estimate stops at 200 pictures (series and chat plans stop at 12).
inline constexpr size_t kMaxItems = 200;

// One image to make: the prompt builder's input, or the prompt itself for direct prompts.
struct Item {
  prompt::Input in;
  std::string prompt;
};

// A picture of a gallery chosen as a reference ("galleryRefs": [{kind, id, variant}]).
struct GalleryRef {
  std::string kind, id, variant;
};
const base::FieldTable<GalleryRef>& JsonTable(const GalleryRef*);

// POST /api/generate.
struct Request {
  std::string modelRef;  // trimmed; empty: the default image model
  std::vector<Item> items;
  bool directPrompt = false;
  std::string mode = "single";
  std::string resolution = "1k";
  std::string quality = "standard";
  std::vector<std::string> refs;  // reference texts: paths, file addresses or data URLs
  std::vector<GalleryRef> galleryRefs;
  std::string mask;               // trimmed
  std::string title;              // trimmed
  std::string originalRequest;
  std::string groupId, parentId;  // trimmed
  std::optional<base::Json> recipe;  // an object
  bool confirmed = false;            // the user accepted a price above the limit
  bool autoShareSkip = false;
  int64_t autoSharePrice = 0;
};

// The body as a Request: "items" (objects), else "input" repeated "count" times (1..12).
// Errors (invalid argument, code invalid_request): "请求格式错误：需要 JSON 对象",
// "请求格式错误：items 的条目必须是对象", "请至少提供一个生成条目", "一次最多生成 200 张图片，
// 请分批提交", "请求格式错误：" + the input's own error.
base::Result<Request> DecodeRequest(const base::Json& body);

// POST /api/quote.
struct QuoteRequest {
  std::string modelRef;  // trimmed; empty: the default image model
  int64_t count = 1;     // 1..100
  std::string resolution = "1k";
  std::string quality = "standard";
  int64_t refCount = 0;  // "refCount", else the length of "refs"
};
QuoteRequest DecodeQuoteRequest(const base::Json& body);

// POST /api/prompt: the builder's input and the model it is meant for.
struct PromptRequest {
  prompt::Input in;
  std::vector<GalleryRef> galleryRefs;
  std::string modelRef;  // trimmed; empty: the default image model
};
base::Result<PromptRequest> DecodePromptRequest(const base::Json& body);

}  // namespace velmora::generate
