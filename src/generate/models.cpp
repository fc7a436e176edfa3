/*
 * Turns a model reference into the model a run uses, and builds the model lists and defaults shown
 * to the user. Service lists pass from the answer through siteModelLists into the memory cache and
 * the store; cachedSiteModels reads them back, siteModels decides when to ask again.
 * defaultImageModel works from those caches alone, so it can run where waiting on the network is
 * not wanted, while modelCatalog may wait for siteModels. References have one shape throughout, a
 * prefix, a colon and the model id, built here for the lists and taken apart again in chooseModel.
 */
#include "generate/models.h"

#include "base/log.h"
#include "base/json_codec.h"
#include "base/strings.h"
#include "jobs/jobs.h"
#include "site/paths.h"

namespace velmora::generate {

using base::Json;

namespace {

constexpr auto kSiteModelsFresh = std::chrono::seconds(300);
constexpr auto kSiteModelsDeadline = std::chrono::seconds(5);
constexpr auto kSiteModelsRetry = std::chrono::seconds(60);
// One store key for the last lists fetched, whatever the service address or sign-in; the memory
// cache key does tell these apart.
constexpr char kSiteModelsKV[] = "site_models_v1";

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

base::Error invalidModel(std::string msg) {
  return base::Error(std::move(msg), base::ErrorKind::kInvalidArgument, "invalid_model");
}

// The address and the token fingerprint are part of the key, so after a change of service or
// sign-in the entries of the former one no longer match. The failure marker in siteModels is built
// from this key and follows the same rule.
std::string siteModelsKey(const ModelsEnv& env) {
  if (!env.site) return "site_models:none";
  return "site_models:" + env.site->Base() + ":" + env.site->TokenFingerprint();
}

// A model of the service's list, read leniently (a key of another type counts as absent); the
// id may come as "model" and the label as "name".
struct SiteModel {
  // sizes stays raw JSON, so a value of another type does not disturb the decode; siteItem sorts
  // it out afterwards.
  std::string id, model, label, name;
  int64_t priceCents = 0;
  Json sizes;
  bool canRefImage = false, canEdit = false;
};
const base::FieldTable<SiteModel>& JsonTable(const SiteModel*) {
  using base::Field;
  static const base::FieldTable<SiteModel> t("generate.siteModel", {
      Field("id", &SiteModel::id).Lenient(),
      Field("model", &SiteModel::model).Lenient(),
      Field("label", &SiteModel::label).Lenient(),
      Field("name", &SiteModel::name).Lenient(),
      Field("priceCents", &SiteModel::priceCents).Lenient().WholeFloat(),
      Field("sizes", &SiteModel::sizes),
      Field("canRefImage", &SiteModel::canRefImage).Lenient(),
      Field("canEdit", &SiteModel::canEdit).Lenient(),
  });
  return t;
}

// The "ref" of an entry of the models answer (built here, so always a text when present).
std::string refOf(const Json& entry) {
  const Json* ref = base::FindKey(entry, "ref");
  return ref && ref->is_string() ? ref->get<std::string>() : std::string();
}

// Returns null for an entry with neither id nor model, which siteModelLists then drops. For
// example {"model":"m1","name":"Fast"} becomes ref "site:m1", id "m1", label "Fast"; without a
// name the label would be "m1". Price, sizes and the picture flags are added for image models, not
// for text models.
Json siteItem(const Json& m, bool image) {
  SiteModel sm;
  if (m.is_object()) (void)base::DecodeJSON(m, sm);  // every key is lenient
  std::string id = sm.id.empty() ? sm.model : sm.id;
  if (id.empty()) return nullptr;
  std::string label = sm.label.empty() ? sm.name : sm.label;
  if (label.empty()) label = id;
  Json out{{"ref", "site:" + id}, {"id", id}, {"label", label}};
  if (image) {
    out["priceCents"] = sm.priceCents;
    Json sizes = Json::array();
    if (sm.sizes.is_array()) {
      // Entries that are not text are skipped, so "sizes" reaches the client as an array of
      // strings, empty when the service sent none.
      for (const auto& v : sm.sizes) {
        if (v.is_string()) sizes.push_back(v);
      }
    }
    out["sizes"] = sizes;
    out["canRefImage"] = sm.canRefImage;
    out["canEdit"] = sm.canEdit;
  }
  return out;
}

Json emptyLists() { return Json{{"site", Json::array()}, {"siteAI", Json::array()}}; }

}  // namespace

// Case and outer spaces do not matter: " Site:m1" counts. rfind with position 0 tests the start of
// the text without searching the rest.
bool isSiteRef(std::string_view ref) { return base::ToLower(base::TrimSpace(ref)).rfind("site:", 0) == 0; }

// Tries the prefixes in order: service, harness (refused), then provider. The reserved prefixes
// must come before the provider split, which would otherwise read "site" or "harness" as a
// provider id.
base::Result<ModelChoice> chooseModel(const std::string& refIn, const settings::Settings& cur,
                                      const std::vector<settings::Provider>& pluginProviders) {
  ModelChoice c;
  c.ref = trimmed(refIn);
  if (isSiteRef(c.ref)) {
    // 5 is the length of "site:". The reference is then rebuilt, so "SITE: m1 " is recorded as
    // "site:m1". The model is not looked up in the service's lists, and takesRefs keeps its
    // default of true.
    c.model = trimmed(std::string_view(c.ref).substr(5));
    if (c.model.empty()) return base::Fail(invalidModel("无效的模型：" + c.ref));
    c.ref = "site:" + c.model;
    c.source = "site";
    c.label = c.model;
    return c;
  }
  if (base::ToLower(c.ref).rfind("harness:", 0) == 0) {
    return base::Fail(invalidModel("本地 Harness 不能生成图片，请选择图像模型"));
  }
  std::string_view pid, mid;
  if (!base::Cut(c.ref, ":", &pid, &mid) || base::TrimSpace(pid).empty() || base::TrimSpace(mid).empty()) {
    return base::Fail(invalidModel("无效的模型：" + c.ref));
  }
  std::string providerID = trimmed(pid);
  c.model = trimmed(mid);
  c.source = "provider";
  // Holds a copy of the provider, so the model pointer taken from it below stays valid until the
  // return. Neither loop stops at a match: the last one wins, and a plugin provider replaces a
  // settings provider of the same id.
  std::optional<settings::Provider> found;
  if (cur.providers) {
    for (const auto& p : *cur.providers) {
      if (p.id == providerID && p.enabled) found = p;
    }
  }
  for (const auto& p : pluginProviders) {
    if (p.id == providerID) found = p;
  }
  if (!found) {
    return base::Fail(base::Error(jobs::kProviderMissingText, base::ErrorKind::kInvalidArgument, "provider_unavailable"));
  }
  c.label = c.model;
  // A provider that lists no models accepts any model id: the id serves as label and takesRefs
  // stays true. Once it lists models, the id has to be among them and of the image kind.
  if (!found->models.empty()) {
    const settings::Model* m = nullptr;
    for (const auto& x : found->models) {
      if (x.id == c.model) m = &x;
    }
    if (!m) return base::Fail(invalidModel("所选接口没有模型 " + c.model + "，请在「设置」中检查"));
    if (found->EffectiveModelKind(*m) != "image") return base::Fail(invalidModel("模型 " + c.model + " 不是图像模型"));
    if (!trimmed(m->label).empty()) c.label = m->label;
    c.takesRefs = m->canRefImage || m->canEdit;
  }
  // A provider named "Studio" with a model labelled "Fast" gives "Studio / Fast"; a blank provider
  // name falls back to its id.
  c.label = (trimmed(found->name).empty() ? found->id : found->name) + " / " + c.label;
  return c;
}

std::vector<settings::Provider> enabledProviders(const settings::Settings& cur) {
  std::vector<settings::Provider> out;
  if (!cur.providers) return out;
  for (const auto& p : *cur.providers) {
    if (p.enabled) out.push_back(p);
  }
  return out;
}

// Accepts the lists at the top level or wrapped in a "data" object. A list that is missing or not
// an array comes out empty, and unusable entries are left out one by one, so one bad entry does
// not cost the rest.
Json siteModelLists(const Json& answer) {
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

std::optional<Json> cachedSiteModels(const ModelsEnv& env, bool staleOK) {
  if (env.cacheGet) {
    // The same entry serves both uses; staleOK just raises the accepted age from five minutes to a
    // year. Text that does not parse to an object counts as a miss.
    if (auto hit = env.cacheGet(siteModelsKey(env), staleOK ? std::chrono::hours(24 * 365) : kSiteModelsFresh)) {
      if (auto j = base::ParseJSON(*hit); j && j->is_object()) return *j;
    }
  }
  // The stored copy is read without any age, so it cannot pass for fresh and is left to callers
  // that accept stale lists.
  if (staleOK && env.db) {
    Json stored;
    if (env.db->GetKV(kSiteModelsKV, stored) && stored.is_object()) return stored;
  }
  return std::nullopt;
}

Json siteModels(const ModelsEnv& env, const base::Context& ctx) {
  if (auto fresh = cachedSiteModels(env, false)) return *fresh;
  // A service that just failed is not asked again for a minute: the catalog answers at once.
  const std::string failKey = siteModelsKey(env) + ":failed";
  // The marker ends by its age: nothing here removes it, and a cacheGet limited to one minute
  // stops finding it. Without a cacheGet there is no such pause.
  bool recentlyFailed = env.cacheGet && env.cacheGet(failKey, kSiteModelsRetry).has_value();
  if (env.site && !recentlyFailed) {
    auto [c, cancel] = base::WithTimeout(ctx, kSiteModelsDeadline);
    Json out;
    // A signed-in client asks with its account, any other through the public call; both use the
    // same path and answer shape.
    base::Status st = env.site->LoggedIn() ? env.site->Do(c, "GET", site::paths::kStudioModels, nullptr, &out)
                                           : env.site->Public(c, "GET", site::paths::kStudioModels, nullptr, &out);
    cancel();
    if (st) {
      Json lists = siteModelLists(out);
      // Memory and store are written after a success only, so a failure leaves the earlier lists
      // in place for the stale read below. A failed store write is ignored, since the lists are
      // already at hand.
      if (env.cacheSet) env.cacheSet(siteModelsKey(env), base::Marshal(lists));
      if (env.db) (void)env.db->SetKV(kSiteModelsKV, lists);
      return lists;
    }
    if (env.cacheSet) env.cacheSet(failKey, "1");
  }
  if (auto stale = cachedSiteModels(env, true)) return *stale;
  return emptyLists();
}

std::string defaultImageModel(const ModelsEnv& env, const settings::Settings& cur) {
  std::string def(base::TrimSpace(cur.defaultModel));
  if (!def.empty()) return def;
  if (auto cached = cachedSiteModels(env, true)) {
    // cached is not const, so a missing "site" key yields null here instead of an invalid read,
    // and the array test then skips it.
    const Json& site = (*cached)["site"];
    if (site.is_array() && !site.empty()) {
      std::string ref = refOf(site[0]);
      if (!ref.empty()) return ref;
    }
  }
  // Settings order decides: the first enabled provider with an image model gives its first one, as
  // "p1:m1".
  for (const auto& p : enabledProviders(cur)) {
    auto imgs = p.ImageModels();
    if (!imgs.empty()) return p.id + ":" + imgs.front().id;
  }
  return kFallbackModel;
}

// The list passed in replaces the provider's own, so the same provider can be shown once with its
// image models and once with its text models. "models" is then rebuilt, because the settings form
// of a model carries no "ref".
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

Json modelCatalog(const ModelsEnv& env, const base::Context& ctx, const settings::Settings& cur,
                  const Json& plugin, Json harnesses) {
  Json out = Json::object();
  Json lists = emptyLists();
  // A failure while reading the service's lists must not cost the user the provider part of the
  // catalog; the empty lists set above then stand.
  try {
    lists = siteModels(env, ctx);
  } catch (const std::exception& e) {
    base::Logf("读取官网模型失败：{}", e.what());
  }
  // Lists from a cache are known to be an object but not to hold both keys, hence the test before
  // each read.
  out["site"] = lists.contains("site") ? lists["site"] : Json::array();
  out["siteAI"] = lists.contains("siteAI") ? lists["siteAI"] : Json::array();

  Json providers = Json::array(), textProviders = Json::array();
  for (const auto& p : enabledProviders(cur)) {
    // A provider with both kinds of models appears in both lists, one with neither in none. Plugin
    // providers are appended to the image list as given.
    auto imgs = p.ImageModels();
    if (!imgs.empty()) providers.push_back(providerWithModels(p, imgs));
    auto texts = p.TextModels();
    if (!texts.empty()) textProviders.push_back(providerWithModels(p, texts));
  }
  if (plugin.is_array()) {
    for (const auto& p : plugin) providers.push_back(p);
  }
  out["providers"] = std::move(providers);
  out["textProviders"] = std::move(textProviders);
  out["harnesses"] = std::move(harnesses);
  Json scenes = Json::object();
  for (const auto& [k, v] : cur.sceneModels) scenes[k] = v;
  out["sceneModels"] = std::move(scenes);
  // The default: the setting, else the first service model, else the first provider image model.
  std::string def(base::TrimSpace(cur.defaultModel));
  // Prefers the lists just read, so the default agrees with the "site" list in the same answer.
  // defaultImageModel ends in kFallbackModel, so "defaultModel" is not left empty.
  if (def.empty() && out["site"].is_array() && !out["site"].empty()) def = refOf(out["site"][0]);
  if (def.empty()) def = defaultImageModel(env, cur);
  out["defaultModel"] = def;
  out["defaultTextModel"] = cur.defaultTextModel;
  out["defaultVisionModel"] = cur.defaultVisionModel;
  out["costLimitCents"] = cur.costLimitCents;
  out["loggedIn"] = env.site && env.site->LoggedIn();
  return out;
}

}  // namespace velmora::generate
