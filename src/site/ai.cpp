/*
 * Sends AI requests to the site: chat, style analysis, plans and the canvas assistant. Every call
 * goes through post, which wraps the caller's client in a temporary one with a longer time limit.
 * Style analysis and the canvas assistant pass through postDedicated first, which remembers
 * refused endpoints in a map shared by the whole process behind a mutex. Chat answers are parsed
 * into a record and canvas answers into JSON, while the others return the raw body.
 */
#include "site/ai.h"

#include <map>
#include <mutex>

#include "base/json_codec.h"
#include "base/strings.h"
#include "site/paths.h"

namespace velmora::site {

using base::Error;
using base::Fail;
using base::Json;
using base::Result;

namespace {

// The same client (base, token, headers, transport) with a longer overall limit for one call.
Client withLimit(const Client& c, base::Duration limit) {
  // Options are copied from the caller's transport and only the timeout changes; without a
  // transport the default options are used.
  netutil::ClientOptions o = c.HTTP() ? c.HTTP()->options() : netutil::ClientOptions{};
  o.timeout = limit;
  ClientConfig cfg;
  cfg.version = c.version();
  // Base and token are asked from c when needed, not copied. The lambdas hold a reference, so the
  // returned client must not outlive c.
  cfg.base = [&c] { return c.Base(); };
  cfg.token = [&c]() -> Result<std::string> { return c.Token(); };
  cfg.http = std::make_shared<netutil::Client>(std::move(o));
  return Client(std::move(cfg));
}

Result<std::string> post(const Client& c, const base::Context& ctx, std::string_view path, const Json& body,
                         base::Duration limit) {
  // lc lives for this one call only, which keeps it within the lifetime of c.
  Client lc = withLimit(c, limit);
  return lc.Raw(ctx, "POST", path, &body, true);
}

// Dedicated endpoints that answered 403 or 404, by base address + path.
std::mutex g_unavailable_mu;
// Call with g_unavailable_mu held. The map is never freed, so it stays usable while other statics
// are destroyed at exit.
std::map<std::string, int>& unavailable() {
  static auto* m = new std::map<std::string, int>();
  return *m;
}

// A post to an endpoint the service may not have: a remembered 403/404 fails at once.
Result<std::string> postDedicated(const Client& c, const base::Context& ctx, std::string_view path, const Json& body,
                                  base::Duration limit) {
  // The base is part of the key, so an endpoint refused by one site is still tried after switching
  // to another.
  const std::string key = c.Base() + std::string(path);
  {
    // The inner block frees the lock before the request; otherwise one slow call would hold up
    // every other dedicated call.
    std::lock_guard<std::mutex> l(g_unavailable_mu);
    auto it = unavailable().find(key);
    if (it != unavailable().end()) {
      APIError e;
      // The remembered status is repeated, while the code "endpoint_unavailable" tells this local
      // answer from one the site sent.
      e.Status = it->second;
      e.Code = "endpoint_unavailable";
      e.Message = "网站暂未开放该专用端点";
      return Fail(MakeAPIError(std::move(e)));
    }
  }
  auto r = post(c, ctx, path, body, limit);
  if (!r) {
    // A login error is not remembered, since the same call may work after signing in. Timeouts and
    // statuses such as 500 are not stored either, so the next call tries again.
    if (const APIError* e = r.error().As<APIError>(); e && (e->Status == 403 || e->Status == 404) &&
                                                        !IsLoginRequired(r.error())) {
      std::lock_guard<std::mutex> l(g_unavailable_mu);
      unavailable()[key] = e->Status;
    }
  }
  return r;
}

}  // namespace

// Unset fields are left out. The optional ones are tested for presence, not value, so a
// temperature of 0 or jsonMode false is still sent.
Json ToJson(const AIChatRequest& r) {
  Json j = Json::object();
  if (!r.capability.empty()) j["capability"] = r.capability;
  if (!r.system.empty()) j["system"] = r.system;
  if (!r.messages.empty()) j["messages"] = providers::ToJson(r.messages);
  if (!r.tools.empty()) j["tools"] = providers::ToJson(r.tools);
  if (!r.toolChoice.is_null()) j["toolChoice"] = r.toolChoice;
  if (r.jsonMode) j["jsonMode"] = *r.jsonMode;
  if (r.temperature) j["temperature"] = *r.temperature;
  if (r.maxTokens) j["maxTokens"] = *r.maxTokens;
  if (!r.featureScope.empty()) j["featureScope"] = r.featureScope;
  return j;
}

Result<AIChatResult> ParseAIChatResult(std::string_view body) {
  AIChatResult out;
  // A blank body is a success with an empty result, not a parse error.
  if (base::TrimSpace(body).empty()) return out;
  auto parsed = base::ParseJSON(body);
  if (!parsed) return Fail(Error::Prefix("网站返回无法解析：", parsed.error()));
  if (!parsed->is_object()) {
    return Fail(Error::Prefix("网站返回无法解析：", base::MismatchError("", base::JsonKind::kObject, *parsed)));
  }
  const Json& j = *parsed;
  // Tool calls have their own reader (arguments come as a text or an object).
  static const base::FieldTable<AIChatResult> kResult("site.AIChatResult", {
      base::Field("ok", &AIChatResult::ok),
      base::Field("capability", &AIChatResult::capability),
      base::Field("service", &AIChatResult::service),
      base::Field("content", &AIChatResult::content),
      base::Field("text", &AIChatResult::text),
      base::Field("finishReason", &AIChatResult::finishReason),
      base::Field("usage", &AIChatResult::usage),
      base::Field("billing", &AIChatResult::billing),
  });
  if (auto st = kResult.Decode(j, out); !st) return Fail(Error::Prefix("网站返回无法解析：", st.error()));
  // An absent key leaves the list empty; a malformed one fails the whole result.
  if (const Json* tc = base::FindKey(j, "toolCalls")) {
    auto calls = providers::ToolCallsFromJson(*tc);
    if (!calls) return Fail(Error::Prefix("网站返回无法解析：", base::MismatchUnder("toolCalls", calls.error())));
    out.toolCalls = std::move(*calls);
  }
  return out;
}

Result<AIChatResult> AIChat(const Client& c, const base::Context& ctx, const AIChatRequest& req) {
  std::string raw = VTRY(post(c, ctx, paths::kAIChat, ToJson(req), kAIChatTimeout));
  return ParseAIChatResult(raw);
}

Result<std::string> AnalyzeStyle(const Client& c, const base::Context& ctx, const std::vector<std::string>& images,
                                 std::string_view purpose, std::string_view model) {
  Json body = Json::object();
  body["images"] = images;
  body["purpose"] = std::string(purpose);
  // A blank model is left out of the request, and " m1 " is sent as "m1". images and purpose go
  // out even when empty.
  if (!base::TrimSpace(model).empty()) body["model"] = std::string(base::TrimSpace(model));
  return postDedicated(c, ctx, paths::kAnalyzeStyle, body, kAIChatTimeout);
}

// The plan calls use plain post, so a 403 or 404 here is not remembered and the next call asks the
// site again.
Result<std::string> ChatPlan(const Client& c, const base::Context& ctx, const Json& body) {
  return post(c, ctx, paths::kChatPlan, body, kPlanTimeout);
}

Result<std::string> BatchPlan(const Client& c, const base::Context& ctx, const Json& body) {
  return post(c, ctx, paths::kBatchPlan, body, kPlanTimeout);
}

Result<Json> CanvasAssistant(const Client& c, const base::Context& ctx, const Json& body) {
  std::string raw = VTRY(postDedicated(c, ctx, paths::kCanvasAssistant, body, kAIChatTimeout));
  // A blank body becomes JSON null. Any other valid JSON is accepted, not just an object as in
  // ParseAIChatResult.
  if (base::TrimSpace(raw).empty()) return Json(nullptr);
  auto parsed = base::ParseJSON(raw);
  if (!parsed) return Fail(Error::Prefix("网站返回无法解析：", parsed.error()));
  return std::move(*parsed);
}

Result<std::string> ArticlePlan(const Client& c, const base::Context& ctx, const Json& body) {
  return post(c, ctx, paths::kArticlePlan, body, kPlanTimeout);
}

// The memory otherwise lasts as long as the process, so a refusal in one test would carry over
// into the next.
void ResetEndpointMemoryForTest() {
  std::lock_guard<std::mutex> l(g_unavailable_mu);
  unavailable().clear();
}

}  // namespace velmora::site
