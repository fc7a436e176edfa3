/*
 * Serves the plugin market: lists plugins from the configured sources with their installed state,
 * edits the source list, installs and enables plugins, and delivers icons. Indexes pass through
 * FetchCachedMirror, which tries a source's mirrors in turn and caches each download under
 * "market:" plus its address. Installing goes through installer_, after which the record is
 * completed and Enable decides whether the plugin may be switched on. Settings hold the sources
 * and enabled flags, while the cache lives either in the environment's hooks or in a map guarded
 * by mu_.
 */
#include "plugins/plugin_market.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include "base/strings.h"
#include "base/timeutil.h"
#include "market/market.h"
#include "media/content_type.h"
#include "plugins/unpack.h"
#include "netutil/http.h"

namespace velmora::plugins {

namespace fs = std::filesystem;
using base::Json;

namespace {

// Both ages are applied when reading, not when storing, so changing them also affects entries that
// are already cached.
constexpr auto kIndexMaxAge = std::chrono::minutes(5);
constexpr auto kIconMaxAge = std::chrono::minutes(30);

base::Error bad(std::string msg) { return base::Error(std::move(msg), base::ErrorKind::kInvalidArgument); }
// A refusal that keeps its cause, so that the answer tells a failed download in users' words with
// the transport's text as the detail.
base::Error bad(const base::Error& cause) { return base::Error::Prefix("", cause).WithKind(base::ErrorKind::kInvalidArgument); }
base::Error missing(std::string msg) { return base::Error(std::move(msg), base::ErrorKind::kNotFound); }

int64_t nowMillis() { return base::UnixMillis(std::chrono::system_clock::now()); }

}  // namespace

const base::FieldTable<MarketInstallRequest>& JsonTable(const MarketInstallRequest*) {
  static const base::FieldTable<MarketInstallRequest> t("plugins.MarketInstallRequest", {
      base::Field("sourceId", &MarketInstallRequest::sourceId),
      base::Field("name", &MarketInstallRequest::name),
      base::Field("version", &MarketInstallRequest::version),
      base::Field("enable", &MarketInstallRequest::enable),
  });
  return t;
}

// Gives the id form of a package name: "@Scope/My_Kit.js" becomes "scope-my-kit-js". Different
// names can therefore share one id, as a.b and a_b do.
std::string NormalizePkgID(std::string_view name) {
  std::string n(base::TrimSpace(name));
  if (!n.empty() && n[0] == '@') n.erase(0, 1);
  n = base::ToLower(n);
  for (char& c : n) {
    if (c == '/' || c == '_' || c == '.') c = '-';
  }
  return n;
}

// A missing or undecodable record gives no error; callers treat an empty type or commit as
// unknown.
InstallMeta InstallOf(const Community& c) {
  InstallMeta m;
  if (c.install.is_object()) (void)base::DecodeJSON(c.install, m);
  return m;
}

// Tries the id, then the package name the plugin declares, then the one in its install record, all
// ignoring case. An empty name is refused first, since it would equal an empty package field.
bool MatchMarketName(const std::string& name, const Community& p) {
  if (name.empty()) return false;
  if (base::EqualFold(p.id, name) || base::EqualFold(p.id, NormalizePkgID(name))) return true;
  if (p.dsh && base::EqualFold(p.dsh->packageName, name)) return true;
  InstallMeta m = InstallOf(p);
  return !m.type.empty() && base::EqualFold(m.package, name);
}

std::pair<bool, std::string> MarketPluginHasUpdate(bool installed, const Community& p, const MarketVersion& latest) {
  if (!installed) return {false, ""};
  if (NewerVersion(p.version, latest.version)) return {false, ""};
  if (NewerVersion(latest.version, p.version)) return {true, "version"};
  std::string remote(base::TrimSpace(latest.source.commit));
  std::string local(base::TrimSpace(InstallOf(p).commit));
  if (latest.source.type == "git" && !remote.empty() && !local.empty() && !SameCommit(remote, local)) {
    return {true, "new_commits"};
  }
  return {false, ""};
}

// Lists addresses in the order to try them: the preferred pair, the other mirrors by name, then
// the source's own url with an empty mirror name. With gitee and github mirrors and the preference
// "github", the result is github, gitee, url.
std::vector<MarketCandidate> PluginMarketCandidateURLs(const settings::MarketSource& src, const std::string& preferred) {
  std::vector<MarketCandidate> out;
  std::set<std::string> seen;
  auto take = [&](const std::string& mirror, const std::string& raw) {
    std::string url(base::TrimSpace(raw));
    // The insert into seen comes last, so blank or non-HTTP values are not remembered. A repeated
    // address keeps its first place and mirror name.
    if (url.empty() || !market::IsHTTPAddress(url) || !seen.insert(url).second) return;
    out.push_back({mirror, url});
  };
  // Anything other than "github", including an empty preference, puts gitee first.
  std::vector<std::string> order = base::EqualFold(base::TrimSpace(preferred), "github")
                                       ? std::vector<std::string>{"github", "gitee"}
                                       : std::vector<std::string>{"gitee", "github"};
  for (const auto& name : order) {
    if (auto it = src.mirrors.find(name); it != src.mirrors.end()) take(name, it->second);
  }
  // Goes over all mirrors again; those already taken are dropped by the seen set.
  for (const auto& [name, url] : src.mirrors) take(name, url);
  take("", src.url);
  return out;
}

// The lambda that builds the guard options reads env_, so env_ must be declared before iconClient_
// in the class: members are initialised in declaration order, whatever this list says.
Market::Market(std::string pluginsDir, InstallSources sources, MarketEnv env)
    : installer_(std::move(pluginsDir), std::move(sources)),
      env_(std::move(env)),
      iconClient_(netutil::NewGuardedClient(std::chrono::seconds(10), [this] {
        netutil::GuardOptions g = env_.iconGuard;
        g.refuse_mixed_names = true;  // one private address refuses the whole name
        return g;
      }())) {}

// A hook, if set, replaces the built-in map entirely. An expired entry is reported as absent but
// stays in the map until it is overwritten or dropped.
std::optional<std::string> Market::CacheGet(const std::string& key, base::Duration maxAge) const {
  if (env_.cacheGet) return env_.cacheGet(key, maxAge);
  std::lock_guard<std::mutex> lk(mu_);
  auto it = cache_.find(key);
  if (it == cache_.end() || base::Clock::now() - it->second.at > maxAge) return std::nullopt;
  return it->second.data;
}

// Each of the three cache functions tests its own hook, so the hooks need to be supplied together;
// otherwise writes would go to one store and reads to the other.
void Market::CacheSet(const std::string& key, std::string data) const {
  if (env_.cacheSet) return env_.cacheSet(key, std::move(data));
  std::lock_guard<std::mutex> lk(mu_);
  cache_[key] = Entry{std::move(data), base::Clock::now()};
}

void Market::CacheDrop(const std::string& key) const {
  if (env_.cacheDrop) return env_.cacheDrop(key);
  std::lock_guard<std::mutex> lk(mu_);
  cache_.erase(key);
}

// An empty saved list stands for the official source alone. This default is not written to the
// settings here.
std::vector<settings::MarketSource> Market::ConfiguredSources(const settings::Settings& s) {
  if (s.pluginMarkets.empty()) return {settings::OfficialPluginMarket()};
  return s.pluginMarkets;
}

// For each candidate the cache is asked first and the network second, before the next candidate is
// considered. A later mirror's cached copy is therefore used only after the earlier ones have
// failed.
base::Result<Market::Fetched> Market::FetchCachedMirror(const base::Context& ctx, const std::string& preferred,
                                                        bool refresh, const settings::MarketSource& src) const {
  auto cands = PluginMarketCandidateURLs(src, preferred);
  if (cands.empty()) return base::Fail(bad("未配置有效的市场地址"));
  base::Error last("未配置有效的市场地址");
  for (const auto& c : cands) {
    std::string key = "market:" + c.url;
    if (!refresh) {
      if (auto hit = CacheGet(key, kIndexMaxAge)) {
        MarketIndex idx;
        // An entry that no longer decodes or has another format counts as a miss and is downloaded
        // again, so stale layouts do not cause errors.
        if (auto j = base::ParseJSON(*hit); j && base::DecodeJSON(*j, idx) && idx.format == 1) {
          return Fetched{c.mirror, c.url, std::move(idx)};
        }
      }
    }
    auto idx = FetchMarketIndex(ctx, Sources(), c.url);
    if (!idx) {
      last = idx.error();
      continue;
    }
    // Stored after a forced refresh too, so later reads without refresh see the new index.
    CacheSet(key, base::Marshal(MarketIndexJSON(*idx)));
    return Fetched{c.mirror, c.url, std::move(*idx)};
  }
  // Only the last candidate's failure is reported.
  return base::Fail(last);
}

base::Result<MarketIndex> Market::FetchCached(const base::Context& ctx, bool refresh,
                                              const settings::MarketSource& src) const {
  auto f = VTRY(FetchCachedMirror(ctx, settings::Get().preferredMarketMirror, refresh, src));
  return std::move(f.index);
}

namespace {

// Looks for the exact name, then for its id form: "@Scope/Kit" is found under "scope-kit". The
// result points at the caller's Community and is null when nothing is installed under either name.
const Community* findInstalled(const std::map<std::string, const Community*>& byName, const std::string& name) {
  if (auto it = byName.find(name); it != byName.end()) return it->second;
  std::string n = name;
  if (!n.empty() && n[0] == '@') n.erase(0, 1);
  n = base::ToLower(base::ReplaceAll(n, "/", "-"));
  if (auto it = byName.find(n); it != byName.end()) return it->second;
  return nullptr;
}

// Needs a plugin with at least one version, since front() of an empty list is undefined; List
// skips the others. The first version listed by the market is taken as the latest, without
// comparing numbers.
Json viewPlugin(const settings::MarketSource& src, const MarketPlugin& p, const Community* inst) {
  const MarketVersion& latest = p.versions.front();
  Json v = Json::object();
  v["sourceId"] = src.id;
  v["sourceName"] = src.name;
  v["officialSource"] = src.official;
  v["name"] = p.name;
  std::string title = TextLabel(p.title);
  v["title"] = title.empty() ? p.name : title;
  v["description"] = TextLabel(p.description);
  if (!p.icon.empty()) v["icon"] = p.icon;
  if (!p.author.empty()) v["author"] = p.author;
  if (!p.homepage.empty()) v["homepage"] = p.homepage;
  if (p.repository && !base::TrimSpace(p.repository->url).empty()) v["repositoryUrl"] = std::string(base::TrimSpace(p.repository->url));
  v["categories"] = p.metadata.categories;
  v["labels"] = p.metadata.labels;
  // Written even when the market gives no value, because List reads it back as a number for
  // sorting.
  double featured = 0;
  if (auto it = p.metadata.sortKeys.find("featured"); it != p.metadata.sortKeys.end()) featured = it->second;
  v["featured"] = featured;
  v["latestVersion"] = latest.version;
  if (std::string c = ShortCommit(latest.source.commit); !c.empty()) v["latestCommit"] = c;
  v["installType"] = latest.source.type;
  v["publishTimestamp"] = latest.publishTimestamp;
  v["installed"] = inst != nullptr;
  if (inst) {
    v["installedId"] = inst->id;
    if (!inst->version.empty()) v["installedVersion"] = inst->version;
    if (std::string c = ShortCommit(InstallOf(*inst).commit); !c.empty()) v["installedCommit"] = c;
  }
  v["enabled"] = inst ? inst->enabled : false;
  auto [upd, reason] = inst ? MarketPluginHasUpdate(true, *inst, latest) : std::pair<bool, std::string>{false, ""};
  v["updateAvailable"] = upd;
  if (!reason.empty()) v["updateReason"] = reason;
  if (!p.pricing.is_null()) v["pricing"] = p.pricing;
  if (!p.delivery.is_null()) v["delivery"] = p.delivery;
  Json versions = Json::array();
  for (const auto& ver : p.versions) versions.push_back(base::EncodeJSON(ver));
  v["versions"] = versions;
  return v;
}

}  // namespace

// Combines all sources into one answer. A source that cannot be fetched adds an entry to errors
// and to its own status, while the others are still listed; a disabled one appears with count 0
// and is not fetched.
Json Market::List(const base::Context& ctx, const MarketListOptions& opt) const {
  settings::Settings cur = settings::Get();
  std::string mirror = base::FirstNonBlankTrimmed({opt.mirror, cur.preferredMarketMirror, "gitee"});
  auto sources = ConfiguredSources(cur);
  auto installed = Registry(Dir()).List(cur.plugins);
  // The map points into installed, which must stay unchanged while it is used. emplace keeps the
  // first entry for a key, and ids are entered in a loop of their own beforehand, so an id wins
  // over another plugin's equal package name.
  std::map<std::string, const Community*> byName;
  for (const auto& c : installed) byName.emplace(c.id, &c);
  for (const auto& c : installed) {
    if (c.dsh && !c.dsh->packageName.empty()) byName.emplace(c.dsh->packageName, &c);
  }
  Json statuses = Json::array(), errors = Json::array(), categories = Json::object(), labels = Json::object();
  struct View {
    bool official;
    double featured;
    std::string name;
    Json v;
  };
  std::vector<View> views;
  for (const auto& src : sources) {
    Json st = Json::object();
    st["id"] = src.id;
    st["name"] = src.name;
    st["url"] = src.url;
    if (!src.enabled) {
      if (src.official) st["official"] = true;
      st["enabled"] = false;
      st["count"] = 0;
      statuses.push_back(st);
      continue;
    }
    auto f = FetchCachedMirror(ctx, mirror, opt.refresh, src);
    if (f) {
      if (!f->mirror.empty()) st["activeMirror"] = f->mirror;
      if (!f->url.empty()) st["activeUrl"] = f->url;
    }
    if (src.official) st["official"] = true;
    st["enabled"] = true;
    // Counts the entries of the index, including those without versions that are left out of the
    // plugin list below.
    st["count"] = f ? f->index.plugins.size() : 0;
    if (!f) {
      st["error"] = netutil::UserErrorText(f.error());
      errors.push_back(Json{{"sourceId", src.id}, {"name", src.name}, {"error", netutil::UserErrorText(f.error())}});
      statuses.push_back(st);
      continue;
    }
    statuses.push_back(st);
    // When several sources define the same category or label id, the title from the earliest
    // source in the list is kept.
    for (const auto& [id, item] : f->index.metadata.categories) {
      if (!categories.contains(id)) categories[id] = TextLabel(item.title);
    }
    for (const auto& [id, item] : f->index.metadata.labels) {
      if (!labels.contains(id)) labels[id] = TextLabel(item.title);
    }
    for (const auto& p : f->index.plugins) {
      if (p.versions.empty()) continue;
      Json v = viewPlugin(src, p, findInstalled(byName, p.name));
      // The braces evaluate from left to right, so featured is read before v is moved away. Moving
      // that field behind the JSON would break this.
      views.push_back({src.official, v["featured"].get<double>(), p.name, std::move(v)});
    }
  }
  // Official sources come first, then higher featured values, then names in ascending order. A
  // custom plugin with featured 100 still follows an official one with 0. The stable sort leaves
  // full ties in source order.
  std::stable_sort(views.begin(), views.end(), [](const View& a, const View& b) {
    if (a.official != b.official) return a.official;
    if (a.featured != b.featured) return a.featured > b.featured;
    return a.name < b.name;
  });
  Json plugins = Json::array();
  for (auto& v : views) plugins.push_back(std::move(v.v));
  return Json{{"defaultMirror", mirror}, {"sources", statuses}, {"categories", base::SortedKeys(categories)},
              {"labels", base::SortedKeys(labels)}, {"plugins", plugins}, {"errors", errors}};
}

namespace {

Json sourcesJSON(const std::vector<settings::MarketSource>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(base::EncodeJSON(s));
  return out;
}

}  // namespace

// The index is fetched first, so an address that does not deliver a valid one is never saved, and
// no download runs inside the settings update.
base::Result<Json> Market::AddSource(const base::Context& ctx, const std::string& rawURL, const std::string& name) const {
  std::string url(base::TrimSpace(rawURL));
  if (url.empty()) return base::Fail(bad("请填写插件市场 index.json 地址"));
  auto idx = FetchMarketIndex(ctx, Sources(), url);
  if (!idx) return base::Fail(bad(idx.error()));
  settings::MarketSource src;
  // Uses the given name, else the index's title, else a fixed default, taking the first that is
  // not blank.
  src.name = base::FirstNonBlankTrimmed({name, TextLabel(idx->title), "自定义插件市场"});
  src.id = "custom-" + std::to_string(nowMillis());
  src.url = url;
  src.enabled = true;
  auto cur = settings::Update([&](settings::Settings& st) -> base::Status {
    // An empty list means the official source, so it has to be written out before the new one is
    // appended; otherwise adding a custom source would make the official one disappear.
    if (st.pluginMarkets.empty()) st.pluginMarkets = {settings::OfficialPluginMarket()};
    for (const auto& s : st.pluginMarkets) {
      // Checked inside the update, against the list being changed. The comparison ignores case.
      if (base::EqualFold(base::TrimSpace(s.url), url)) return base::Fail(bad("该市场源已存在"));
    }
    st.pluginMarkets.push_back(src);
    return base::Ok();
  });
  if (!cur) return base::Fail(bad(cur.error()));
  // Uses the key FetchCachedMirror looks for, so the next listing can do without another download.
  // It comes after the save, so a refused source leaves the cache alone.
  CacheSet("market:" + url, base::Marshal(MarketIndexJSON(*idx)));
  return Json{{"sources", sourcesJSON(cur->pluginMarkets)}};
}

// The remaining sources are gathered in a separate list that replaces the saved one only at the
// end; an unknown id or an official source returns an error before that. Once the last source is
// gone, ConfiguredSources falls back to the official one.
base::Result<Json> Market::RemoveSource(const std::string& rawID) const {
  std::string id(base::TrimSpace(rawID));
  if (id.empty()) return base::Fail(bad("缺少市场源 ID"));
  auto cur = settings::Update([&](settings::Settings& st) -> base::Status {
    std::vector<settings::MarketSource> keep;
    bool found = false;
    for (const auto& s : st.pluginMarkets) {
      if (s.id != id) {
        keep.push_back(s);
        continue;
      }
      if (s.official) return base::Fail(bad("官方默认插件市场源不能删除"));
      found = true;
    }
    if (!found) return base::Fail(bad("未找到市场源 " + id));
    st.pluginMarkets = std::move(keep);
    return base::Ok();
  });
  if (!cur) return base::Fail(bad(cur.error()));
  return Json{{"sources", sourcesJSON(cur->pluginMarkets)}};
}

// Ok does not mean switched on: an unsupported plugin is left as it is and an unconfirmed one gets
// needsConfirmation. Callers must look at c.enabled. An error comes only from a failed syncDSH.
base::Status Market::Enable(const base::Context& ctx, Community& c) const {
  if (c.kind == "dsh" && c.dsh && c.dsh->compat == "unsupported") return base::Ok();
  if (c.kind == "dsh" && !Registry(Dir()).Trusted(c.id)) {
    // Code the user has not confirmed never runs: the caller asks and then switches it on.
    c.enabled = false;
    c.needsConfirmation = true;
    return base::Ok();
  }
  (void)settings::Update([&](settings::Settings& st) -> base::Status {
    st.plugins[EnabledKey(c.id)] = true;
    return base::Ok();
  });
  c.enabled = true;
  // The flag is saved before the sync and taken back if the sync fails, so that settings do not
  // keep claiming a plugin is on that could not be started.
  if (c.kind == "dsh" && env_.syncDSH) {
    if (auto st = env_.syncDSH(ctx); !st) {
      (void)settings::Update([&](settings::Settings& s) -> base::Status {
        s.plugins[EnabledKey(c.id)] = false;
        return base::Ok();
      });
      c.enabled = false;
      return base::Fail(bad("插件已安装，但启用失败：" + st.error().message()));
    }
  }
  return base::Ok();
}

// Installs from free text and enables on request. If Enable fails, its error is returned although
// the plugin remains installed, switched off.
base::Result<Community> Market::InstallText(const base::Context& ctx, const std::string& source, bool enable) const {
  auto c = installer_.Install(ctx, source);
  if (!c) return base::Fail(bad(c.error()));
  InvalidateUpdateSnapshot();
  if (enable) VTRY(Enable(ctx, *c));
  // The sidecar may still run the code this install replaced: it hands its routes back to what
  // the folder now holds (nothing, while the new code waits for the user's confirmation).
  const bool synced = enable && c->kind == "dsh" && c->enabled;
  // Enable has already synced when it switched a dsh plugin on, so this avoids a second run. The
  // result is ignored because the install itself has succeeded.
  if (!synced && env_.syncDSH) (void)env_.syncDSH(ctx);
  return c;
}

// Finds source, plugin and version, stops the old copy, installs, completes the record and
// restores the enabled state. All lookups come before the stop, so a wrong name or version does
// not disturb what is running.
base::Result<Json> Market::Install(const base::Context& ctx, const MarketInstallRequest& req) const {
  std::string name(base::TrimSpace(req.name));
  if (name.empty()) return base::Fail(bad("缺少插件名称"));
  settings::Settings cur = settings::Get();
  auto sources = ConfiguredSources(cur);
  const settings::MarketSource* src = nullptr;
  for (const auto& s : sources) {
    // Without a sourceId the first configured source is taken.
    if (req.sourceId.empty() || s.id == req.sourceId) {
      src = &s;
      break;
    }
  }
  if (!src) return base::Fail(missing("找不到指定的插件市场源"));
  auto idx = FetchCached(ctx, false, *src);
  if (!idx) return base::Fail(bad(idx.error()));
  // Points into idx, as version does below, so idx must live until the install is done.
  const MarketPlugin* plugin = nullptr;
  for (const auto& p : idx->plugins) {
    if (p.name == name) {
      plugin = &p;
      break;
    }
  }
  if (!plugin || plugin->versions.empty()) return base::Fail(missing("市场中未找到插件 " + name));
  // The first listed version is the default. A requested one must match exactly after trimming;
  // there is no fallback to another version.
  const MarketVersion* version = &plugin->versions.front();
  if (!base::TrimSpace(req.version).empty()) {
    version = nullptr;
    for (const auto& v : plugin->versions) {
      if (v.version == base::TrimSpace(req.version)) version = &v;
      if (version) break;
    }
    if (!version) return base::Fail(missing("未找到版本 " + req.version));
  }
  // Holds a copy, because the list it comes from exists only during the loop and the old state is
  // needed after its folder has been replaced.
  std::optional<Community> old;
  for (const auto& c : Registry(Dir()).List(cur.plugins)) {
    if (MatchMarketName(plugin->name, c)) {
      old = c;
      break;
    }
  }
  bool wasEnabled = old && old->enabled;
  // Remembers whether the sidecar was really stopped here, so that it is brought back only in that
  // case.
  bool stopped = old && old->kind == "dsh" && old->enabled && env_.stopDSH;
  if (old) {
    // Happens before the install, so the old code is not running and its galleries are
    // unregistered while the folder is replaced.
    if (stopped) env_.stopDSH();
    if (env_.unregisterGalleries) env_.unregisterGalleries(old->id);
  }
  auto c = installer_.InstallFromMarketVersion(ctx, plugin->name, *version, src->url);
  if (!c) {
    // After a failed install the settings still mark the old copy as enabled, so a sync is
    // requested to resume it.
    if (wasEnabled && env_.syncDSH) (void)env_.syncDSH(ctx);
    return base::Fail(bad(c.error()));
  }
  // Starts from the record the installer has just saved and only adds fields, so type, commit and
  // addresses survive the second save.
  InstallMeta m = InstallOf(*c);
  m.marketSource = src->id;
  if (old) {
    m.updatedAt = nowMillis();
    // Versions are preferred and short commits fill in for plugins without one: an update reads
    // 1.0.0 to 1.1.0, or else one short hash to another. On a first install these fields stay
    // unset.
    m.updatedFrom = base::FirstNonBlank({old->version, ShortCommit(InstallOf(*old).commit)});
    m.updatedTo = base::FirstNonBlank({c->version, version->version, ShortCommit(m.commit)});
  }
  if (SaveInstallMeta(Dir(), c->id, m)) {
    if (auto rec = ReadInstallMeta((fs::path(Dir()) / c->id).string(), Sources())) c->install = base::EncodeJSON(*rec);
  }
  InvalidateUpdateSnapshot();
  // A plugin that was on is switched on again even if the request does not ask for it, but Enable
  // still withholds one that lacks the user's confirmation.
  if (req.enable || wasEnabled) VTRY(Enable(ctx, *c));
  // The sidecar was stopped for the old copy; the other plugins come back without it.
  if (stopped && !c->enabled && env_.syncDSH) (void)env_.syncDSH(ctx);
  return Json{{"plugin", base::EncodeJSON(*c)}};
}

// Every failure yields nullopt and is not cached, so the next call tries again. Only a non-empty
// body with status 200 is stored.
std::optional<MarketIcon> Market::Icon(const base::Context& ctx, const std::string& raw) const {
  std::string url(base::TrimSpace(raw));
  if (!LinkAllowed(url)) return std::nullopt;
  std::string key = "market-icon:" + url;
  std::optional<std::string> body = CacheGet(key, kIconMaxAge);
  if (!body) {
    netutil::Request req;
    req.url = url;
    req.timeout = std::chrono::seconds(10);
    // The limit is 256 * 1024 = 262144 bytes; a longer icon is cut there instead of failing the
    // request.
    req.max_body = 256 * 1024;
    req.truncate_body = true;
    req.headers = {{"User-Agent", std::string(kUserAgent)}};
    // Uses the guarded client built in the constructor, not the sources' client that fetches the
    // index, because icon addresses come from index contents.
    auto resp = iconClient_->Do(ctx, req);
    if (!resp || resp->status != 200 || resp->body.empty()) return std::nullopt;
    body = resp->body;
    CacheSet(key, *body);
  }
  MarketIcon icon;
  std::string_view trimmed = base::TrimSpace(*body);
  // Looking through the first 256 bytes also finds an svg tag behind an XML declaration or
  // comment; the trimmed test covers one behind long leading white space. The minimum keeps short
  // bodies within range.
  std::string_view head = std::string_view(*body).substr(0, std::min<size_t>(256, body->size()));
  if (trimmed.rfind("<svg", 0) == 0 || base::Contains(head, "<svg")) {
    icon.contentType = "image/svg+xml; charset=utf-8";
  } else {
    // The type is judged from the bytes; the server's own header is not consulted.
    icon.contentType = media::DetectContentType(*body);
  }
  // Comes last because trimmed and head are views into body and must not be used once it has been
  // moved.
  icon.body = std::move(*body);
  return icon;
}

}  // namespace velmora::plugins
