/*
 * Sends chat, model-list and picture requests to a provider's OpenAI-style HTTP interface and
 * returns the parsed answers. Every request path is joined to the address BaseURL has normalised,
 * and a key is sent only when there is one. Chat calls go through postChat and may be repeated
 * once with fewer extensions if the server refuses the request. GenerateImage picks plain
 * generation or an edit, then takes the picture from the answer itself or from a second download.
 * Failures travel back as Result, and only the two HTTP clients are kept between calls.
 */
#include "providers/client.h"

#include <chrono>

#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"
#include "netutil/http.h"
#include "netutil/url.h"
#include "secrets/secrets.h"

namespace velmora::providers {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// One client for every provider call: no overall limit of its own (each call sets its own), on
// the shared transport so connections to a provider are pooled and reused.
const netutil::Client& httpClient() {
  // Created on first use and never deleted, so no destructor runs on it at program exit while a
  // call might still use it.
  static const netutil::Client* c = [] {
    netutil::ClientOptions o;
    o.max_body = kImageMaxBody;
    return new netutil::Client(o);
  }();
  return *c;
}

netutil::Request jsonPost(const std::string& url, std::string body, const std::string& key) {
  netutil::Request r;
  r.method = "POST";
  r.url = url;
  r.body = std::move(body);
  netutil::SetHeader(r.headers, "Content-Type", "application/json");
  netutil::SetHeader(r.headers, "Accept", "application/json");
  // Without a key the header is left out altogether, which suits servers that ask for none.
  if (!key.empty()) netutil::SetHeader(r.headers, "Authorization", "Bearer " + key);
  return r;
}

// An HTTP exchange that took place, whatever its status. Error statuses arrive here as ordinary
// values, which lets callers look at the status and retry before parsing.
struct Sent {
  int status = 0;
  std::string body;
};

// One chat-completions exchange; transport failures become "请求文字模型失败：…".
Result<Sent> postChat(const base::Context& ctx, const std::string& base, const std::string& key,
                      const ChatCall& call) {
  // The body is built anew from call each time, so a caller can change call and post it again.
  netutil::Request r = jsonPost(base + "/chat/completions", BuildChatBody(call), key);
  r.timeout = kChatTimeout;
  r.max_body = kChatMaxBody;
  auto res = httpClient().Do(ctx, std::move(r));
  if (!res) return Fail(Error::Prefix("请求文字模型失败：", res.error()));
  return Sent{res->status, std::move(res->body)};
}

// Statuses that can mean the server rejects a field of the body. Others, such as 401 or 429, are
// not repeated, since a smaller body would not help.
bool retryable(int status) { return status == 400 || status == 422; }

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

// A failed lookup and a missing entry both give an empty key, and the request then goes out
// without authorization.
std::string APIKey(std::string_view providerID) {
  auto v = secrets::Get("provider:" + std::string(providerID));
  if (!v) return {};
  return trimmed(*v);
}

Result<std::string> BaseURL(const settings::Provider& p) {
  std::string base = trimmed(p.baseUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string lower = base::AsciiLower(base);
  bool http = lower.rfind("http://", 0) == 0 && lower.size() > 7;
  bool https = lower.rfind("https://", 0) == 0 && lower.size() > 8;
  if (!http && !https) return Fail(Error("接口地址必须以 http:// 或 https:// 开头", base::ErrorKind::kInvalidArgument));
  return base;
}

// The id must match exactly. The pointer leads into p.models, so it is valid only while that list
// exists unchanged; null means the model is not listed.
const settings::Model* FindModel(const settings::Provider& p, std::string_view modelID) {
  for (const auto& m : p.models) {
    if (m.id == modelID) return &m;
  }
  return nullptr;
}

namespace {

// Takes the key as an argument so that TestProvider can try one that is not stored.
Result<std::string> chatWithKey(const base::Context& ctx, std::string_view model,
                                const std::vector<ChatMessage>& messages, bool jsonMode,
                                const settings::Provider& provider, const std::string& key) {
  std::string base = VTRY(BaseURL(provider));
  ChatCall call;
  call.model = std::string(model);
  call.messages = messages;
  call.temperature = 0.7;
  call.json_mode = jsonMode;
  Sent s = VTRY(postChat(ctx, base, key, call));
  // At most one repeat, and only if JSON mode was asked for. After it the caller may get text that
  // is not JSON. If the refusal had another cause, the second answer is the one reported.
  if (jsonMode && retryable(s.status)) {
    // Not every OpenAI-style server knows response_format; ask once more without it.
    call.json_mode = false;
    s = VTRY(postChat(ctx, base, key, call));
  }
  ChatAnswer a = VTRY(ParseChatAnswer(s.status, s.body));
  return a.text;
}

// A given but empty key means "send none"; only an absent one falls back to the stored key.
std::string keyFor(const settings::Provider& p, const std::optional<std::string>& apiKey) {
  return apiKey ? trimmed(*apiKey) : APIKey(p.id);
}

}  // namespace

Result<std::string> Chat(const base::Context& ctx, std::string_view model, const std::vector<ChatMessage>& messages,
                         bool jsonMode, const settings::Provider& provider) {
  return chatWithKey(ctx, model, messages, jsonMode, provider, APIKey(provider.id));
}

Result<ToolChatResult> ChatWithToolsCached(const base::Context& ctx, std::string_view model,
                                           const std::vector<ChatMessage>& messages, std::string_view cacheKey,
                                           const settings::Provider& provider, const std::vector<ToolDef>& tools) {
  std::string base = VTRY(BaseURL(provider));
  std::string key = APIKey(provider.id);
  ChatCall call;
  call.model = std::string(model);
  call.messages = messages;
  call.temperature = 0.7;
  call.tools = tools;
  // A key of mere spaces becomes empty and so counts as no cache key in the retry below.
  call.prompt_cache_key = trimmed(cacheKey);
  Sent s = VTRY(postChat(ctx, base, key, call));
  // No third request follows. With a cache key the repeat still carries the tools, so a server
  // that refuses the tools as well ends in its second answer.
  if (retryable(s.status)) {
    // One retry: first drop the cache key (the rarer extension), else the tools.
    if (!call.prompt_cache_key.empty()) call.prompt_cache_key.clear();
    else call.tools.clear();
    s = VTRY(postChat(ctx, base, key, call));
  }
  ChatAnswer a = VTRY(ParseChatAnswer(s.status, s.body));
  ToolChatResult r;
  r.text = std::move(a.text);
  r.toolCalls = std::move(a.tool_calls);
  r.finishReason = std::move(a.finish_reason);
  r.usage = a.usage;
  return r;
}

Result<std::vector<ModelInfo>> ListModels(const base::Context& ctx, const settings::Provider& provider,
                                          const std::optional<std::string>& apiKey) {
  std::string base = VTRY(BaseURL(provider));
  std::string key = keyFor(provider, apiKey);
  netutil::Request r;
  r.url = base + "/models";
  netutil::SetHeader(r.headers, "Accept", "application/json");
  if (!key.empty()) netutil::SetHeader(r.headers, "Authorization", "Bearer " + key);
  r.timeout = std::chrono::seconds(60);
  r.max_body = kChatMaxBody;
  auto res = httpClient().Do(ctx, std::move(r));
  if (!res) return Fail(Error::Prefix("请求模型列表失败：", res.error()));
  // ParseModelList sees only the body, so error statuses must be sorted out before it.
  if (res->status >= 400) return Fail(ProviderAPIError(res->status, res->body));
  return ParseModelList(res->body);
}

// Checks a provider with the cheapest request that fits: a one-word chat for a text model, the
// model list for image models or when no model can be found. No picture is generated. An explicit
// kind wins over the one derived from the model's record.
Result<TestResult> TestProvider(const base::Context& ctx, const settings::Provider& provider, std::string_view model,
                                std::string_view kind, const std::optional<std::string>& apiKey) {
  std::string m = trimmed(model);
  std::string k = base::AsciiLower(base::TrimSpace(kind));
  if (k.empty() && !m.empty()) {
    if (const settings::Model* rec = FindModel(provider, m)) k = provider.EffectiveModelKind(*rec);
  }
  // With no model named, the first text model stands in, unless the kind is "image".
  if (m.empty() && k != "image") {
    auto text = provider.TextModels();
    if (!text.empty()) m = text.front().id;
  }
  // Started after the choices above, so the time covers the exchange and its parsing. The steady
  // clock keeps it right if the system time is changed meanwhile.
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  TestResult out;
  if (k == "image" || m.empty()) {
    // On this path text and model stay unset in the result; modelCount is what shows success.
    auto models = VTRY(ListModels(ctx, provider, apiKey));
    out.elapsedMs = elapsed();
    out.modelCount = static_cast<int>(models.size());
    return out;
  }
  // JSON mode is off, so there is no repeat and the measured time is that of one request.
  std::string text =
      VTRY(chatWithKey(ctx, m, {ChatMessage::Text("user", "ping")}, false, provider, keyFor(provider, apiKey)));
  out.elapsedMs = elapsed();
  out.text = trimmed(text);
  out.model = m;
  return out;
}

namespace {

Result<ImageFile> readImageFile(const std::string& path, std::string_view field) {
  auto data = base::ReadFileLimited(path, static_cast<size_t>(kImageMaxBody));
  if (!data) return Fail(Error::Prefix("读取参考图失败：", data.error()));
  ImageFile f;
  f.filename = std::filesystem::path(path).filename().string();
  // A path that ends in a separator has no file name; the upload then gets "image.png" or
  // "mask.png", depending on the field.
  if (f.filename.empty()) f.filename = std::string(field) + ".png";
  // The type comes from the bytes, not the extension. Unlike in checkedImage, an unrecognised type
  // is still sent, under the general binary type.
  f.content_type = SniffImageType(*data);
  if (f.content_type.empty()) f.content_type = "application/octet-stream";
  f.data = std::move(*data);
  return f;
}

// A success status does not prove a picture: an error page would pass the status check, so the
// bytes themselves must be recognised. The type is read before data is moved away.
Result<GeneratedImage> checkedImage(std::string data) {
  std::string type = SniffImageType(data);
  if (type.empty()) return Fail(Error("生图接口返回的不是图片"));
  return GeneratedImage{std::move(data), std::move(type)};
}

}  // namespace

Result<GeneratedImage> GenerateImage(const base::Context& ctx, const settings::Provider& provider,
                                     const ImageRequest& req) {
  std::string base = VTRY(BaseURL(provider));
  std::string key = APIKey(provider.id);
  std::string size = trimmed(req.size);
  if (size.empty()) {
    const settings::Model* m = FindModel(provider, req.model);
    // An unlisted model offers no sizes, so the choice then rests on the ratio and an empty list.
    size = PickImageSize(m ? m->sizes : std::vector<std::string>{}, req.ratio);
  }

  // A model known not to take reference pictures (or masks) gets a plain generation.
  const settings::Model* rec = FindModel(provider, req.model);
  std::vector<std::string> refs;
  // A model without a record gets the benefit of the doubt and keeps its pictures. For listed
  // models, references need canRefImage or canEdit, while the mask needs canEdit.
  if (!rec || rec->canRefImage || rec->canEdit) {
    for (const auto& r : req.refs) {
      if (!base::TrimSpace(r).empty()) refs.push_back(trimmed(r));
    }
  }
  std::string maskPath = (!rec || rec->canEdit) ? trimmed(req.mask) : std::string();

  netutil::Request r;
  if (refs.empty() && maskPath.empty()) {
    r = jsonPost(base + "/images/generations", BuildImageGenerationBody(req.model, req.prompt, size), key);
  } else {
    std::vector<ImageFile> images;
    // References keep their order. The first unreadable file ends the call before anything is
    // sent.
    for (const auto& p : refs) images.push_back(VTRY(readImageFile(p, "image")));
    std::optional<ImageFile> mask;
    if (!maskPath.empty()) mask = VTRY(readImageFile(maskPath, "mask"));
    MultipartBody mb = BuildImageEditBody(req.model, req.prompt, size, images, mask ? &*mask : nullptr);
    r.method = "POST";
    r.url = base + "/images/edits";
    r.body = std::move(mb.body);
    // This type carries the multipart boundary used inside the body, so both must come from the
    // same MultipartBody.
    netutil::SetHeader(r.headers, "Content-Type", mb.content_type);
    netutil::SetHeader(r.headers, "Accept", "application/json");
    if (!key.empty()) netutil::SetHeader(r.headers, "Authorization", "Bearer " + key);
  }
  r.timeout = kImageTimeout;
  r.max_body = kImageMaxBody;
  auto res = httpClient().Do(ctx, std::move(r));
  if (!res) return Fail(Error::Prefix("请求生图接口失败：", res.error()));
  ImageAnswer ans = VTRY(ParseImageAnswer(res->status, res->body));
  // Inline data wins if the answer holds both data and an address, which saves the second request.
  if (!ans.b64_json.empty()) {
    std::string raw;
    std::string_view b64 = ans.b64_json;
    // Some servers send a data URL instead of bare base64.
    if (b64.rfind("data:", 0) == 0) {
      // For "data:image/png;base64,AAAA" only "AAAA" after the comma is decoded.
      size_t comma = b64.find(',');
      if (comma != std::string_view::npos) b64 = b64.substr(comma + 1);
    }
    if (!base::Base64Decode(base::TrimSpace(b64), &raw)) return Fail(Error("生图接口返回的不是图片"));
    return checkedImage(std::move(raw));
  }
  // A URL answer: download it on the same transport. A relative address is taken against the base.
  std::string url = ans.url;
  if (!url.empty() && url[0] == '/') {
    auto schemeEnd = base.find("://");
    // BaseURL guarantees the "://", so the search starts just behind it and finds the end of the
    // host. The path of the base is cut off: with a base ending in "/v1", "/files/a.png" follows
    // the host directly.
    auto hostEnd = base.find('/', schemeEnd + 3);
    url = (hostEnd == std::string::npos ? base : base.substr(0, hostEnd)) + url;
  }
  std::string lower = base::AsciiLower(url);
  // An empty address, when the answer held neither data nor a link, ends here too.
  if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0) {
    return Fail(Error("生图接口未返回图片"));
  }
  // No authorization header is set, so the provider's key does not go along with the download.
  netutil::Request g;
  g.url = url;
  g.timeout = kImageTimeout;
  g.max_body = kImageMaxBody;
  // The provider's own host may well be this machine (a local server the user set up); a picture
  // it names on any other host is an outside address and goes through the guard.
  auto sameOrigin = [](const std::string& a, const std::string& b) {
    // An omitted port equals the scheme's default one. An address that does not parse is never the
    // same origin and so takes the guarded client.
    auto x = netutil::ParseURL(a), y = netutil::ParseURL(b);
    return x && y && x->scheme == y->scheme && x->host == y->host && x->EffectivePort() == y->EffectivePort();
  };
  static const netutil::GuardedClient outside = [] {
    netutil::GuardOptions o;
    o.max_body = kImageMaxBody;
    o.refuse_mixed_names = true;
    return netutil::NewGuardedClient(kImageTimeout, o);
  }();
  auto dl = sameOrigin(url, base) ? httpClient().Do(ctx, std::move(g)) : outside->Do(ctx, std::move(g));
  if (!dl) return Fail(Error::Prefix("下载生成的图片失败：", dl.error()));
  // The status is tested first so that the message can name it; checkedImage would only report
  // that the bytes are no picture.
  if (dl->status >= 400) return Fail(Error(fmt::format("下载生成的图片失败：{}", dl->status)));
  return checkedImage(std::move(dl->body));
}

}  // namespace velmora::providers
