// The model catalog, price quotes and the job manager's place on the server.
#include "base/log.h"
#include "base/strings.h"
#include "harnesses/harnesses.h"
#include "jobs/sitegen.h"
#include "airoute/route.h"
#include "server/h_generate.h"
#include "server/server.h"
#include "server/server.h"
#include "site/paths.h"

namespace velmora::server {

using base::Json;

namespace {

constexpr auto kSiteModelsFresh = std::chrono::seconds(300);
constexpr auto kSiteModelsDeadline = std::chrono::seconds(5);
constexpr auto kSiteModelsRetry = std::chrono::seconds(60);
constexpr char kSiteModelsKV[] = "site_models_v1";
constexpr char kFallbackModel[] = "site:gpt-image-2.6";

std::string siteModelsKey(Server& s) {
  if (!s.Site) return "site_models:none";
  return "site_models:" + s.Site->Base() + ":" + s.Site->TokenFingerprint();
}

Json siteItem(const Json& m, bool image) {
  std::string id = base::JsonString(m, "id");
  if (id.empty()) id = base::JsonString(m, "model");
  if (id.empty()) return nullptr;
  std::string label = base::JsonString(m, "label");
  if (label.empty()) label = base::JsonString(m, "name");
  if (label.empty()) label = id;
  Json out{{"ref", "site:" + id}, {"id", id}, {"label", label}};
  if (image) {
    out["priceCents"] = base::JsonInt(m, "priceCents");
    Json sizes = Json::array();
    if (auto it = m.find("sizes"); it != m.end() && it->is_array()) {
      for (const auto& v : *it) {
        if (v.is_string()) sizes.push_back(v);
      }
    }
    out["sizes"] = sizes;
    out["canRefImage"] = base::JsonBool(m, "canRefImage");
    out["canEdit"] = base::JsonBool(m, "canEdit");
  }
  return out;
}

// {"site": [...], "siteAI": [...]} from a service answer.
Json siteLists(const Json& answer) {
  const Json& d = answer.is_object() && answer.contains("data") && answer["data"].is_object() ? answer["data"] : answer;
  Json site = Json::array(), ai = Json::array();
  auto take = [&](const char* key, bool image, Json& into) {
    auto it = d.find(key);
    if (it == d.end() || !it->is_array()) return;
    for (const auto& m : *it) {
      if (!m.is_object()) continue;
      Json item = siteItem(m, image);
      if (!item.is_null()) into.push_back(std::move(item));
    }
  };
  take("image", true, site);
  take("ai", false, ai);
  return Json{{"site", site}, {"siteAI", ai}};
}

Json emptyLists() { return Json{{"site", Json::array()}, {"siteAI", Json::array()}}; }

// Cached lists only (memory, then the stored copy): never a network call.
std::optional<Json> cachedSiteModels(Server& s, bool staleOK) {
  if (auto hit = s.getMarketCache(siteModelsKey(s), staleOK ? std::chrono::hours(24 * 365) : kSiteModelsFresh)) {
    if (auto j = base::ParseJSON(*hit); j && j->is_object()) return *j;
  }
  if (staleOK && s.DB) {
    Json stored;
    if (s.DB->GetKV(kSiteModelsKV, stored) && stored.is_object()) return stored;
  }
  return std::nullopt;
}

Json siteModels(Server& s, const base::Context& ctx) {
  if (auto fresh = cachedSiteModels(s, false)) return *fresh;
  // A service that just failed is not asked again for a minute: the catalog answers at once.
  const std::string failKey = siteModelsKey(s) + ":failed";
  bool recentlyFailed = s.getMarketCache(failKey, kSiteModelsRetry).has_value();
  if (s.Site && !recentlyFailed) {
    auto [c, cancel] = base::WithTimeout(ctx, kSiteModelsDeadline);
    Json out;
    base::Status st = s.Site->LoggedIn() ? s.Site->Do(c, "GET", site::paths::kStudioModels, nullptr, &out)
                                         : s.Site->Public(c, "GET", site::paths::kStudioModels, nullptr, &out);
    cancel();
    if (st) {
      Json lists = siteLists(out);
      s.setMarketCache(siteModelsKey(s), base::Marshal(lists));
      if (s.DB) (void)s.DB->SetKV(kSiteModelsKV, lists);
      return lists;
    }
    s.setMarketCache(failKey, "1");
  }
  if (auto stale = cachedSiteModels(s, true)) return *stale;
  return emptyLists();
}

std::vector<settings::Provider> enabledProviders(const settings::Settings& cur) {
  std::vector<settings::Provider> out;
  if (!cur.providers) return out;
  for (const auto& p : *cur.providers) {
    if (p.enabled) out.push_back(p);
  }
  return out;
}

Json providerWithModels(const settings::Provider& p, const std::vector<settings::Model>& models) {
  settings::Provider copy = p;
  copy.models = models;
  Json j = settings::ToJson(copy);
  Json list = Json::array();
  for (const auto& m : models) {
    Json mj = settings::ToJson(m);
    mj["ref"] = p.id + ":" + m.id;
    list.push_back(std::move(mj));
  }
  j["models"] = std::move(list);
  return j;
}

}  // namespace

jobs::Manager* jobsOf(Server& s) {
  return s.Jobs.get();
}

std::vector<settings::Provider> pluginProviders(Server& s) {
  std::vector<settings::Provider> out;
  Json list = s.hooks.CommunityProviders();
  if (!list.is_array()) return out;
  for (const auto& v : list) {
    if (!v.is_object()) continue;
    settings::Provider p;
    if (!settings::Decode(v, p)) continue;
    if (base::TrimSpace(p.id).empty()) continue;
    p.enabled = true;
    out.push_back(std::move(p));
  }
  return out;
}

std::shared_ptr<jobs::Manager> newJobManager(Server& s, std::function<void(const Json&)> emit) {
  auto m = std::make_shared<jobs::Manager>(s.DB, s.Site);
  Server* sp = &s;  // the server outlives its job manager
  m->PluginProviders = [sp] { return pluginProviders(*sp); };
  if (emit) m->Emit = [emit](const jobs::Event& e) { emit(e.ToJson()); };
  s.Jobs = m;
  return m;
}

std::string defaultImageModel(Server& s) {
  settings::Settings cur = settings::Get();
  std::string def(base::TrimSpace(cur.defaultModel));
  if (!def.empty()) return def;
  if (auto cached = cachedSiteModels(s, true)) {
    const Json& site = (*cached)["site"];
    if (site.is_array() && !site.empty()) {
      std::string ref = base::JsonString(site[0], "ref");
      if (!ref.empty()) return ref;
    }
  }
  for (const auto& p : enabledProviders(cur)) {
    auto imgs = p.ImageModels();
    if (!imgs.empty()) return p.id + ":" + imgs.front().id;
  }
  return kFallbackModel;
}

HandlerResult models(Server& s, http::ResponseWriter&, http::Request& r) {
  Json out = Json::object();
  settings::Settings cur = settings::Get();
  Json lists = emptyLists();
  try {
    lists = siteModels(s, r.Context());
  } catch (const std::exception& e) {
    base::Logf("读取官网模型失败：{}", e.what());
  }
  out["site"] = lists.contains("site") ? lists["site"] : Json::array();
  out["siteAI"] = lists.contains("siteAI") ? lists["siteAI"] : Json::array();

  Json providers = Json::array(), textProviders = Json::array();
  for (const auto& p : enabledProviders(cur)) {
    auto imgs = p.ImageModels();
    if (!imgs.empty()) providers.push_back(providerWithModels(p, imgs));
    auto texts = p.TextModels();
    if (!texts.empty()) textProviders.push_back(providerWithModels(p, texts));
  }
  Json plugin = s.hooks.CommunityProviders();
  if (plugin.is_array()) {
    for (const auto& p : plugin) providers.push_back(p);
  }
  out["providers"] = std::move(providers);
  out["textProviders"] = std::move(textProviders);

  Json hs = Json::array();
  try {
    for (const auto& st : harnesses::Discover(airoute::harnessConfigs(cur))) hs.push_back(harnesses::ToJson(st));
  } catch (const std::exception& e) {
    base::Logf("查找本地 Harness 失败：{}", e.what());
  }
  out["harnesses"] = std::move(hs);
  Json scenes = Json::object();
  for (const auto& [k, v] : cur.sceneModels) scenes[k] = v;
  out["sceneModels"] = std::move(scenes);
  // The default: the setting, else the first service model, else the first provider image model.
  std::string def(base::TrimSpace(cur.defaultModel));
  if (def.empty() && out["site"].is_array() && !out["site"].empty()) def = base::JsonString(out["site"][0], "ref");
  if (def.empty()) def = defaultImageModel(s);
  out["defaultModel"] = def;
  out["defaultTextModel"] = cur.defaultTextModel;
  out["defaultVisionModel"] = cur.defaultVisionModel;
  out["costLimitCents"] = cur.costLimitCents;
  out["loggedIn"] = s.Site && s.Site->LoggedIn();
  return out;
}

HandlerResult quote(Server& s, http::ResponseWriter&, http::Request& r) {
  Json body = Json::object();
  VTRY(decode(r, body));
  if (!body.is_object()) body = Json::object();
  std::string ref(base::TrimSpace(base::JsonString(body, "modelRef")));
  if (ref.empty()) ref = defaultImageModel(s);
  int64_t count = std::clamp<int64_t>(base::JsonInt(body, "count", 1), 1, 100);
  std::string resolution(base::TrimSpace(base::JsonString(body, "resolution")));
  if (resolution.empty()) resolution = "1k";
  std::string quality(base::TrimSpace(base::JsonString(body, "quality")));
  if (quality.empty()) quality = "standard";
  int64_t refCount = base::JsonInt(body, "refCount");
  if (auto it = body.find("refs"); refCount == 0 && it != body.end() && it->is_array()) {
    refCount = static_cast<int64_t>(it->size());
  }

  Json out{{"ok", true}};
  if (base::ToLower(ref).rfind("site:", 0) == 0) {
    if (!s.Site) return base::Fail(apiError(503, "官网服务不可用", "site_unavailable"));
    jobs::QuoteRequest q{ref.substr(5), resolution, quality, count, refCount};
    auto got = VTRY(jobs::RequestQuote(*s.Site, r.Context(), q));
    out["source"] = "site";
    out["modelRef"] = ref;
    out["count"] = count;
    out["totalCents"] = got.totalCents;
    out["freeCount"] = got.freeCount;
    out["unitCents"] = got.unitCents;
    out["quoteId"] = got.quoteId;
    out["expiresAt"] = got.expiresAt;
    return out;
  }
  // A provider's own price, when its model states one.
  int64_t unit = 0;
  std::string_view pid, mid;
  if (base::Cut(ref, ":", &pid, &mid)) {
    settings::Settings cur = settings::Get();
    for (const auto& p : enabledProviders(cur)) {
      if (p.id != pid) continue;
      for (const auto& m : p.models) {
        if (m.id == mid) unit = m.priceCents;
      }
    }
  }
  out["source"] = "provider";
  out["modelRef"] = ref;
  out["count"] = count;
  out["totalCents"] = unit * count;
  out["freeCount"] = 0;
  out["unitCents"] = unit;
  out["quoteId"] = "";
  out["expiresAt"] = "";
  return out;
}

}  // namespace velmora::server
