/*
 * Decides which backend answers an AI request and with which model. ParseModelRef splits a
 * reference such as "site:x" or "id:model" into a kind and its parts, and resolveAIRouteForScene
 * picks the reference to use, checks it against the settings and returns a filled AIRoute or an
 * error for the user. A harness route can then be passed to callHarnessText, which runs the chat.
 * findTextProviderFor works apart from references and takes the first suitable model among the
 * enabled providers.
 */
#include "airoute/route.h"

#include <algorithm>

#include "base/strings.h"

namespace velmora::airoute {

using base::Fail;
using base::Json;
using base::Result;

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFold(s.substr(0, prefix.size()), prefix);
}

base::Error routeError(std::string msg) { return base::Error(std::move(msg), base::ErrorKind::kInvalidArgument); }

}  // namespace

// The reserved prefixes are tested before the general "id:model" form, in any letter case, so a
// provider whose id is "site" or "harness" cannot be reached by reference. "acme:" is valid with
// an empty model, which the resolver fills in; "acme" and ":x" are invalid.
ModelRef ParseModelRef(std::string_view raw) {
  ModelRef r;
  std::string ref = trimmed(raw);
  if (ref.empty()) return r;
  if (hasPrefixFold(ref, "harness:")) {
    harnesses::Ref h = harnesses::ParseRef(ref);
    if (!h.ok) {
      r.kind = ModelRef::Kind::kInvalid;
      return r;
    }
    r.kind = ModelRef::Kind::kHarness;
    r.id = h.id;
    r.model = h.model;
    return r;
  }
  if (hasPrefixFold(ref, "site:")) {
    // Skips the 5 characters of "site:". Both "site:" and "site:AUTO" leave the choice open and
    // become kAuto.
    std::string model = trimmed(std::string_view(ref).substr(5));
    if (model.empty() || base::EqualFold(model, "auto")) {
      r.kind = ModelRef::Kind::kAuto;
      return r;
    }
    r.kind = ModelRef::Kind::kSite;
    r.model = std::move(model);
    return r;
  }
  std::string_view before, after;
  if (!base::Cut(ref, ":", &before, &after) || base::TrimSpace(before).empty()) {
    r.kind = ModelRef::Kind::kInvalid;
    return r;
  }
  r.kind = ModelRef::Kind::kProvider;
  // before and after are views into the local ref, so both are copied into the result.
  r.id = trimmed(before);
  r.model = trimmed(after);
  return r;
}

// Empty fields are left out: an auto route gives just {"kind": "auto"}.
Json routeInfo(const AIRoute& r) {
  Json j = Json::object();
  j["kind"] = r.Kind;
  if (!r.Provider.id.empty()) j["provider"] = r.Provider.id;
  if (!r.Model.empty()) j["model"] = r.Model;
  if (!r.Harness.id.empty()) {
    j["harness"] = r.Harness.id;
    j["harnessName"] = r.Harness.name;
  }
  return j;
}

const std::vector<HarnessScene>& harnessScenes() {
  static const std::vector<HarnessScene> scenes = {
      {"articleEdit", "文章撰稿与改稿", "文章编辑器里的 AI 撰稿、续写与改写"},
      {"articlePlan", "文章配图规划", "为文章规划配图位置与画面"},
      {"chat", "聊天工作台", "工作台聊天与工具调用"},
      {"studioPlan", "生图与系列规划", "主题扩写、系列规划、灵感主题与创作规划"},
      {"canvas", "画布助手", "画布助手与画布文案"},
  };
  return scenes;
}

Json ToJson(const HarnessScene& s) {
  Json j = Json::object();
  j["key"] = s.key;
  j["label"] = s.label;
  j["description"] = s.description;
  return j;
}

std::vector<harnesses::Config> harnessConfigs(const settings::Settings& s) {
  std::vector<harnesses::Config> out;
  out.reserve(s.harnesses.size());
  for (const auto& h : s.harnesses) {
    harnesses::Config c;
    c.id = h.id;
    c.name = h.name;
    c.driver = h.driver;
    c.enabled = h.enabled;
    c.command = h.command;
    c.model = h.model;
    c.extraArgs = h.extraArgs;
    c.workDir = h.workDir;
    // Clamped before the cast, so a large 64-bit setting cannot wrap in the int: 250000 becomes
    // 100000 and -30 becomes -1.
    c.timeoutSec = static_cast<int>(std::clamp<int64_t>(h.timeoutSec, -1, 100000));
    c.custom = h.custom;
    out.push_back(std::move(c));
  }
  return out;
}

Result<AIRoute> resolveAIRouteForScene(std::string_view capability, std::string_view scene,
                                       std::string_view modelRef) {
  return resolveAIRouteForScene(settings::Get(), capability, scene, modelRef);
}

// The reference comes from the first non-blank source: the caller's modelRef, the scene's entry in
// the settings, then the default model. For vision the scene entry is skipped and the default is
// the vision one. With no modelRef and "site:x" stored for scene "chat", a text request takes the
// site route with model "x".
Result<AIRoute> resolveAIRouteForScene(const settings::Settings& s, std::string_view capability,
                                       std::string_view scene, std::string_view modelRef) {
  const bool vision = base::EqualFold(base::TrimSpace(capability), "vision");
  std::string ref = trimmed(modelRef);
  if (ref.empty() && !vision) {
    auto it = s.sceneModels.find(std::string(scene));
    if (it != s.sceneModels.end()) ref = trimmed(it->second);
  }
  if (ref.empty()) ref = trimmed(vision ? s.defaultVisionModel : s.defaultTextModel);

  AIRoute route;
  ModelRef mr = ParseModelRef(ref);
  switch (mr.kind) {
    case ModelRef::Kind::kEmpty:
    case ModelRef::Kind::kAuto:
      route.Kind = "auto";
      return route;
    case ModelRef::Kind::kSite:
      route.Kind = "site";
      route.Model = mr.model;
      return route;
    case ModelRef::Kind::kInvalid:
      return Fail(routeError("模型标识格式无效：" + ref));
    case ModelRef::Kind::kHarness: {
      // The checks run from unknown to disabled to not detected, so the message names the first
      // thing the user has to put right.
      auto [h, found] = harnesses::Find(harnessConfigs(s), mr.id);
      if (!found) {
        return Fail(routeError("未找到所选本地 Harness：" + mr.id + "，请在「设置 → 本地 Harness」中检查配置"));
      }
      if (!h.enabled) return Fail(routeError(h.name + " 已停用，请在「设置 → 本地 Harness」中开启"));
      if (!h.detected) {
        return Fail(routeError("本机未检测到 " + h.name + "，请先安装或在「设置 → 本地 Harness」中指定可执行路径"));
      }
      route.Kind = "harness";
      route.HarnessModel = mr.model;
      // HarnessModel keeps only a model named in the reference, while Model falls back to the
      // configured model and then to the harness id. With none in the reference and "m1"
      // configured, HarnessModel is empty and Model is "m1". This must stay ahead of the move of h
      // below.
      route.Model = !mr.model.empty() ? mr.model : (!trimmed(h.model).empty() ? trimmed(h.model) : h.id);
      route.Harness = std::move(h);
      return route;
    }
    case ModelRef::Kind::kProvider: {
      const settings::Provider* p = nullptr;
      if (s.providers) {
        for (const auto& cand : *s.providers) {
          // The id must match exactly, including case. Disabled entries are passed over, so an
          // enabled one further down with the same id can still match.
          if (cand.enabled && trimmed(cand.id) == mr.id) {
            p = &cand;
            break;
          }
        }
      }
      if (!p) return Fail(routeError("所选自定义接口不可用或已停用，请在「设置」中重新选择"));
      std::string model = mr.model;
      // A reference without a model takes the provider's first text model, or its first model of
      // any type if it has no text models.
      if (model.empty()) {
        auto text = p->TextModels();
        if (!text.empty()) model = text.front().id;
        else if (!p->models.empty()) model = p->models.front().id;
      }
      if (trimmed(model).empty()) return Fail(routeError("所选自定义接口尚未配置可用模型"));
      route.Kind = "provider";
      // Copied, so the route stays usable after the settings it came from are gone.
      route.Provider = *p;
      route.Model = trimmed(model);
      return route;
    }
  }
  route.Kind = "auto";
  return route;
}

// A guess from the name alone: "Foo-VL-7b" is lowered to "foo-vl-7b" and matches "-vl". A model
// whose name holds none of the fragments needs its canVision flag set to be found.
bool looksLikeVisionModel(std::string_view id) {
  std::string l = base::ToLower(base::TrimSpace(id));
  for (const char* frag : {"vision", "-vl", "vl-", "4o", "gpt-4.1", "gpt-5", "gemini", "claude-3", "claude-sonnet",
                           "claude-opus", "qwen-vl", "glm-4v"}) {
    if (l.find(frag) != std::string::npos) return true;
  }
  return false;
}

std::optional<TextProviderChoice> findTextProviderFor(std::string_view capability) {
  return findTextProviderFor(settings::Get(), capability);
}

// Providers and models are tried in the order of the settings, skipping blank ids. A vision
// request that finds no match falls through to the plain text search, so a result does not prove
// that the model accepts images.
std::optional<TextProviderChoice> findTextProviderFor(const settings::Settings& s, std::string_view capability) {
  if (!s.providers) return std::nullopt;
  if (base::EqualFold(base::TrimSpace(capability), "vision")) {
    for (const auto& p : *s.providers) {
      if (!p.enabled) continue;
      for (const auto& m : p.TextModels()) {
        if (trimmed(m.id).empty()) continue;
        if (m.canVision || looksLikeVisionModel(m.id)) return TextProviderChoice{p, m.id};
      }
    }
  }
  for (const auto& p : *s.providers) {
    if (!p.enabled) continue;
    for (const auto& m : p.TextModels()) {
      if (!trimmed(m.id).empty()) return TextProviderChoice{p, m.id};
    }
  }
  return std::nullopt;
}

Result<harnesses::ChatResult> callHarnessText(const base::Context& ctx,
                                              const std::vector<providers::ChatMessage>& messages, bool jsonOnly,
                                              const AIRoute& route, std::string_view sessionKey) {
  harnesses::ChatRequest req;
  req.Harness = route.Harness;
  req.Messages.reserve(messages.size());
  for (const auto& m : messages) req.Messages.push_back(harnesses::Message{m.role, m.content});
  req.JSONOnly = jsonOnly;
  // Uses HarnessModel and not Model, because Model may hold the harness id as a stand-by name. The
  // route must be of kind "harness"; the resolver fills Harness for no other.
  req.Model = route.HarnessModel;
  req.SessionKey = trimmed(sessionKey);
  return harnesses::Chat(ctx, req);
}

}  // namespace velmora::airoute
