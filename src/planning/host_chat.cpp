/*
 * Sends a chat request to one of three backends, a harness, a configured provider or the site
 * account, and returns one JSON shape whose source names the backend. executeHostChat merges skill
 * texts into the system message, resolves the route and checks the policy before each call; the
 * JSON fallback wraps it with a second try. attachChatMeta and stripJSONCandidate work on what
 * comes back, and hostModelsSummary narrows the model catalog for a purpose.
 */
#include "planning/host_chat.h"

#include <algorithm>
#include <set>

#include "airoute/route.h"
#include "base/json_codec.h"
#include "base/strings.h"
#include "providers/client.h"
#include "site/ai.h"
#include "site/client.h"

namespace velmora::planning {

using base::Json;

const base::FieldTable<HostChatRequest>& JsonTable(const HostChatRequest*) {
  static const base::FieldTable<HostChatRequest> t("planning.hostChatRequest", {
      base::Field("modelRef", &HostChatRequest::modelRef),
      base::Field("scene", &HostChatRequest::scene).OmitEmpty(),
      base::Field("capability", &HostChatRequest::capability),
      base::Field("system", &HostChatRequest::system),
      base::Field("skillIds", &HostChatRequest::skillIds).OmitEmpty(),
      base::Field("messages", &HostChatRequest::messages),
      base::Field("jsonMode", &HostChatRequest::jsonMode),
      base::Field("sessionKey", &HostChatRequest::sessionKey).OmitEmpty(),
  });
  return t;
}

bool RoutePolicy::allows(std::string_view kind) const {
  // An unrestricted policy ignores kinds; a restricted one with an empty list allows nothing.
  if (!restricted) return true;
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

namespace {

constexpr const char* kNoBackend =
    "请先登录Velmora账号使用官方智能文字/视觉服务，或在「设置 → 第三方接口」中添加自定义接口";

base::Error scopeDenied() {
  return base::Error("当前调用方无权使用该模型接口", base::ErrorKind::kPermission, "token_scope_denied");
}

std::string escapeAttr(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Each character is replaced once, so the ampersand of an inserted entity is not escaped
    // again.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// A skill text stays readable for the model; only the tags that would end its block or start a
// forged one are defused.
std::string defuseSkillTags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<') {
      // "</skill>" becomes "&lt;/skill>" and "<SKILL id=" is caught too, while "<b>" passes
      // unchanged. The test is on a prefix, so "<skills>" is also defused.
      std::string_view rest = s.substr(i + 1);
      if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
      if (rest.size() >= 5 && base::EqualFold(rest.substr(0, 5), "skill")) {
        out += "&lt;";
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

Json siteResult(const site::AIChatResult& r) {
  Json m = Json::object();
  m["capability"] = r.capability;
  m["content"] = r.content;
  m["service"] = r.service;
  m["source"] = "site";
  m["text"] = r.content;
  // The usage member is left out when the site reported none.
  if (!r.usage.is_null()) m["usage"] = r.usage;
  return m;
}

Json providerResult(const std::string& text, const settings::Provider& p, const std::string& model) {
  Json m = Json::object();
  m["content"] = text;
  m["model"] = model;
  m["provider"] = p.id;
  m["source"] = "provider";
  m["text"] = text;
  return m;
}

base::Result<Json> siteChat(const PlanningEnv& env, const base::Context& ctx, const std::string& capability,
                            const std::vector<providers::ChatMessage>& msgs, bool jsonMode) {
  // Checked before the request is built, so a user who is not signed in gets the login error.
  if (!signedIn(env)) return base::Fail(site::ErrLoginRequired());
  site::AIChatRequest sreq;
  sreq.capability = capability;
  sreq.messages = msgs;
  sreq.jsonMode = jsonMode;
  sreq.featureScope = "plugin_chat";
  auto r = VTRY(site::AIChat(*env.site, ctx, sreq));
  return siteResult(r);
}

}  // namespace

std::string buildSkillSystemSuffix(const std::vector<skills::Skill>& all, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  std::vector<const skills::Skill*> enabled;
  for (const auto& s : all) {
    if (s.enabled) enabled.push_back(&s);
  }
  std::set<std::string> used;
  std::string out;
  for (const auto& raw : ids) {
    // Ids are compared after sanitizing, so two spellings of one id add its block once. Unknown
    // and disabled skills are skipped without an error, and the blocks follow the order of ids.
    std::string id = skills::SanitizeID(raw);
    if (id.empty() || used.count(id)) continue;
    auto it = std::find_if(enabled.begin(), enabled.end(), [&](const skills::Skill* s) { return s->id == id; });
    if (it == enabled.end()) continue;
    used.insert(id);
    const skills::Skill& s = **it;
    std::string text = trimmed(s.body);
    if (text.empty()) text = trimmed(s.content);
    out += "\n\n<skill id=\"" + escapeAttr(s.id) + "\" name=\"" + escapeAttr(s.name) + "\">\n";
    out += defuseSkillTags(text);
    out += "\n</skill>";
  }
  return out;
}

base::Result<Json> executeHostChat(const PlanningEnv& env, const base::Context& ctx, const HostChatRequest& req,
                                   const RoutePolicy& policy) {
  // Anything but "vision" counts as text, an empty or unknown capability included.
  std::string capability = base::ToLower(base::TrimSpace(req.capability)) == "vision" ? "vision" : "text";
  std::string system = trimmed(req.system);
  std::string suffix = buildSkillSystemSuffix(env.listSkills ? env.listSkills() : std::vector<skills::Skill>{}, req.skillIds);
  if (!suffix.empty()) {
    std::string lead = "请严格遵循以下已启用的 Agent Skill 规范执行任务：";
    system = system.empty() ? lead + suffix : system + "\n\n" + lead + suffix;
  }
  auto callerMsgs = providers::ChatMessagesFromJson(req.messages);
  if (!callerMsgs) return base::Fail(badRequest("请求格式错误：", base::MismatchUnder("messages", callerMsgs.error())));
  std::vector<providers::ChatMessage> msgs;
  if (!system.empty()) msgs.push_back(providers::ChatMessage::Text("system", system));
  for (auto& m : *callerMsgs) msgs.push_back(std::move(m));
  // A system text alone is enough; this fails only when there are neither caller messages nor a
  // system text.
  if (msgs.empty()) return base::Fail(badRequest("messages 不能为空"));

  auto route = VTRY(airoute::resolveAIRouteForScene(capability, req.scene, req.modelRef));
  if (route.Kind == "harness") {
    // Once the route names a backend, a policy that forbids it ends the request; no other backend
    // is tried in its place.
    if (!policy.allows("harness")) return base::Fail(scopeDenied());
    auto r = VTRY(airoute::callHarnessText(ctx, msgs, req.jsonMode, route, req.sessionKey));
    Json m = Json::object();
    m["content"] = r.Text;
    m["driver"] = r.Driver;
    m["elapsedMs"] = r.ElapsedMs;
    m["harness"] = r.HarnessID;
    m["harnessName"] = route.Harness.name;
    // A blank model name is replaced by the harness name so that the result still has a label.
    m["model"] = base::TrimSpace(r.Model).empty() ? route.Harness.name : r.Model;
    m["source"] = "harness";
    m["text"] = r.Text;
    m["warmSession"] = r.WarmSession;
    return m;
  }
  if (route.Kind == "provider") {
    if (!policy.allows("provider")) return base::Fail(scopeDenied());
    auto text = VTRY(providers::Chat(ctx, route.Model, msgs, req.jsonMode, route.Provider));
    return providerResult(text, route.Provider, route.Model);
  }
  if (route.Kind == "site") {
    if (!policy.allows("site")) return base::Fail(scopeDenied());
    return siteChat(env, ctx, capability, msgs, req.jsonMode);
  }
  // Without a named backend the site comes first. Its error is dropped and a provider is tried
  // next, whose own error does reach the caller. If the policy or the setup leaves neither, the
  // user is told how to get one.
  if (signedIn(env) && policy.allows("site")) {
    if (auto r = siteChat(env, ctx, capability, msgs, req.jsonMode)) return r;
  }
  if (policy.allows("provider")) {
    if (auto p = airoute::findTextProviderFor(capability)) {
      auto text = VTRY(providers::Chat(ctx, p->model, msgs, req.jsonMode, p->provider));
      return providerResult(text, p->provider, p->model);
    }
  }
  return base::Fail(badRequest(kNoBackend));
}

base::Result<Json> executeHostChatWithJSONFallback(const PlanningEnv& env, const base::Context& ctx,
                                                   const HostChatRequest& req, const RoutePolicy& policy) {
  // The second try repeats the whole request, routing included, without JSON mode. If it fails as
  // well, the first error is returned, as it belongs to the request that the caller made.
  auto first = executeHostChat(env, ctx, req, policy);
  if (first || !req.jsonMode) return first;
  HostChatRequest plain = req;
  plain.jsonMode = false;
  auto second = executeHostChat(env, ctx, plain, policy);
  if (second) return second;
  return first;
}

Json& attachChatMeta(Json& dst, const Json& result) {
  auto get = [&](const char* k) -> const Json* {
    if (!result.is_object()) return nullptr;
    auto it = result.find(k);
    return it == result.end() ? nullptr : &*it;
  };
  const Json* src = get("source");
  dst["source"] = src ? *src : Json(nullptr);
  // Site results carry no model, so their service name takes its place.
  std::string model = base::FirstNonBlank({stringOf(result, "model"), stringOf(result, "service")});
  dst["model"] = model;
  for (const char* k : {"harness", "harnessName"}) {
    std::string v = stringOf(result, k);
    if (!v.empty()) dst[k] = v;
  }
  if (const Json* e = get("elapsedMs")) dst["elapsedMs"] = *e;
  // Written only when true; an absent member stands for a cold session.
  if (const Json* w = get("warmSession"); w && w->is_boolean() && w->get<bool>()) dst["warmSession"] = true;
  return dst;
}

std::string stripJSONCandidate(std::string_view text) {
  std::string s = trimmed(text);
  if (s.rfind("```", 0) == 0) {
    size_t nl = s.find('\n');
    if (nl != std::string::npos) s = s.substr(nl + 1);
    // The opening line goes together with its language tag, and the last fence cuts off whatever
    // follows it. A reply without a closing fence keeps its rest.
    size_t fence = s.rfind("```");
    if (fence != std::string::npos) s = s.substr(0, fence);
    s = trimmed(s);
  }
  // Prose around an object is cut away: "Answer: {"a":1}." gives {"a":1}. Text that already starts
  // with a brace is returned whole, and nothing here checks that the result parses.
  if (s.rfind("{", 0) != 0) {
    size_t open = s.find('{');
    size_t close = s.rfind('}');
    if (open != std::string::npos && close != std::string::npos && open < close) return s.substr(open, close - open + 1);
  }
  return s;
}

base::Result<Json> hostModelsSummary(const PlanningEnv& env, const base::Context& ctx, std::string_view purpose) {
  if (!env.modelCatalog) return base::Fail(base::Error("模型目录不可用", base::ErrorKind::kUnavailable));
  Json cat = VTRY(env.modelCatalog(ctx));
  std::string p = base::ToLower(base::TrimSpace(purpose));
  std::vector<const char*> keys;
  if (p == "image") {
    keys = {"loggedIn", "costLimitCents", "site", "providers", "defaultModel"};
  } else if (p == "text" || p == "vision") {
    keys = {"loggedIn", "costLimitCents", "siteAI", "textProviders", "harnesses", "sceneModels",
            "defaultTextModel", "defaultVisionModel"};
  } else {
    // Any other purpose, an empty one included, gets the whole catalog.
    return cat;
  }
  Json out = Json::object();
  for (const char* k : keys) {
    auto it = cat.is_object() ? cat.find(k) : cat.end();
    // Each listed key appears in the answer, as null when the catalog lacks it.
    out[k] = (cat.is_object() && it != cat.end()) ? *it : Json(nullptr);
  }
  return out;
}

}  // namespace velmora::planning
