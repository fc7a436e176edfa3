#include "generate/request.h"

#include <algorithm>

#include "base/strings.h"

namespace velmora::generate {

using base::Json;

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

base::Error invalid(std::string msg) {
  return base::Error(std::move(msg), base::ErrorKind::kInvalidArgument, "invalid_request");
}

std::string firstNonBlank(std::string_view a, std::string_view def) {
  return base::TrimSpace(a).empty() ? std::string(def) : trimmed(a);
}

// The reference texts of a request: strings, or records with a local path.
std::vector<std::string> refTexts(const Json& body) {
  std::vector<std::string> out;
  auto it = body.find("refs");
  if (it == body.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) {
      if (!trimmed(v.get<std::string>()).empty()) out.push_back(v.get<std::string>());
    } else if (v.is_object()) {
      std::string p = base::JsonString(v, "localPath");
      if (p.empty()) p = base::JsonString(v, "path");
      if (!trimmed(p).empty()) out.push_back(p);
    }
  }
  return out;
}

base::Result<std::vector<Item>> parseItems(const Json& body) {
  std::vector<Json> raw;
  if (auto it = body.find("items"); it != body.end() && it->is_array() && !it->empty()) {
    for (const auto& v : *it) {
      if (!v.is_object()) return base::Fail(invalid("请求格式错误：items 的条目必须是对象"));
      raw.push_back(v);
    }
  } else if (auto in = body.find("input"); in != body.end() && in->is_object()) {
    int64_t count = std::clamp<int64_t>(base::JsonInt(body, "count", 1), 1, kMaxCount);
    for (int64_t i = 0; i < count; i++) raw.push_back(*in);
  } else {
    return base::Fail(invalid("请至少提供一个生成条目"));
  }
  std::vector<Item> items;
  for (const auto& v : raw) {
    Item item;
    auto in = prompt::Input::FromJson(v);
    if (!in) return base::Fail(invalid("请求格式错误：" + in.error().message()));
    item.in = *in;
    item.prompt = base::JsonString(v, "prompt");
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

base::Result<Request> DecodeRequest(const Json& body) {
  if (!body.is_object()) return base::Fail(invalid("请求格式错误：需要 JSON 对象"));
  Request r;
  r.modelRef = trimmed(base::JsonString(body, "modelRef"));
  r.items = VTRY(parseItems(body));
  r.directPrompt = base::JsonBool(body, "directPrompt");
  r.mode = firstNonBlank(base::JsonString(body, "mode"), "single");
  r.resolution = firstNonBlank(base::JsonString(body, "resolution"), "1k");
  r.quality = firstNonBlank(base::JsonString(body, "quality"), "standard");
  r.refs = refTexts(body);
  r.mask = trimmed(base::JsonString(body, "mask"));
  r.title = trimmed(base::JsonString(body, "title"));
  r.originalRequest = base::JsonString(body, "originalRequest");
  r.groupId = trimmed(base::JsonString(body, "groupId"));
  r.parentId = trimmed(base::JsonString(body, "parentId"));
  if (auto it = body.find("recipe"); it != body.end() && it->is_object()) r.recipe = *it;
  r.confirmed = base::JsonBool(body, "confirmed");
  r.autoShareSkip = base::JsonBool(body, "autoShareSkip");
  r.autoSharePrice = base::JsonInt(body, "autoSharePrice");
  return r;
}

QuoteRequest DecodeQuoteRequest(const Json& bodyIn) {
  const Json body = bodyIn.is_object() ? bodyIn : Json::object();
  QuoteRequest q;
  q.modelRef = trimmed(base::JsonString(body, "modelRef"));
  q.count = std::clamp<int64_t>(base::JsonInt(body, "count", 1), 1, 100);
  q.resolution = firstNonBlank(base::JsonString(body, "resolution"), "1k");
  q.quality = firstNonBlank(base::JsonString(body, "quality"), "standard");
  q.refCount = base::JsonInt(body, "refCount");
  if (auto it = body.find("refs"); q.refCount == 0 && it != body.end() && it->is_array()) {
    q.refCount = static_cast<int64_t>(it->size());
  }
  return q;
}

base::Result<PromptRequest> DecodePromptRequest(const Json& bodyIn) {
  const Json body = bodyIn.is_object() ? bodyIn : Json::object();
  auto in = prompt::Input::FromJson(body);
  if (!in) return base::Fail(invalid("请求格式错误：" + in.error().message()));
  return PromptRequest{*in, trimmed(base::JsonString(body, "modelRef"))};
}

}  // namespace velmora::generate
