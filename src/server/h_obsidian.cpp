/*
 * Serves the routes for Obsidian plugins: listing, market, installation, state, plugin data and
 * secrets, and the calls a running plugin makes to the vault, the network, local files and
 * processes. Handlers obtain the shared manager from obsidianMgr, which creates it on first use,
 * while the vault routes work on the active vault folder instead. Install paths converge on one
 * result that maybeEnable may switch on and pluginAnswer wraps. Loading a bundle, using local
 * files and spawning a process need a plugin trusted for the desktop; the network proxy needs an
 * enabled one. Most store errors are turned into 400 by bad or or400.
 */
#include "server/h_obsidian.h"

#include <mutex>

#include "appdir/appdir.h"
#include "base/ids.h"
#include "netutil/http.h"
#include "base/strings.h"
#include "market/market.h"
#include "obsidian/discover.h"
#include "obsidian/market.h"
#include "obsidian/shim.h"
#include "obsidian/store.h"
#include "obsidian/vault_adapter.h"
#include "http/multipart.h"
#include "server/server.h"
#include "server/vault_env.h"
#include "settings/settings.h"
#include "vault/roots.h"

namespace velmora::server {

namespace {

using obsidian::Manager;


// The store's own errors are the caller's fault here (400), whatever their kind.
base::Error bad(const base::Error& e) { return userError(400, e, e.code()); }
// Passes a success through and remaps a failure to 400, so VTRY(or400(...)) either unwraps the
// value or leaves with an error meant for the client.
template <class T>
base::Result<T> or400(base::Result<T> r) {
  if (!r) return base::Fail(bad(r.error()));
  return r;
}

std::string pathID(const http::Request& r) { return std::string(base::TrimSpace(r.PathValue("id"))); }

std::vector<settings::MarketSource> marketSources() { return settings::Get().obsidianMarkets; }

// Order of choice: the request's mirror, then the saved preference, then "gitee". Blank values
// fall through, so a request holding only spaces uses the saved preference.
std::string preferredMirror(std::string_view fromRequest) {
  if (!base::TrimSpace(fromRequest).empty()) return std::string(base::TrimSpace(fromRequest));
  std::string s(base::TrimSpace(settings::Get().preferredMarketMirror));
  return s.empty() ? "gitee" : s;
}

Json itemsJson(const std::vector<obsidian::CatalogItem>& items) {
  Json a = Json::array();
  for (auto& it : items) a.push_back(base::EncodeJSON(it));
  return a;
}

// Holds what the market answers have in common. Items and total are left to the callers, because
// the search route filters and counts while the source routes send the whole list.
Json listingJson(const obsidian::MarketCatalogResult& res) {
  Json out = Json::object();
  out["ok"] = true;
  out["defaultMirror"] = res.defaultMirror;
  Json src = Json::array();
  for (auto& s : res.sources) src.push_back(obsidian::ToJson(s));
  out["sources"] = src;
  Json cats = Json::array();
  for (auto& c : res.categories) cats.push_back(obsidian::ToJson(c));
  out["categories"] = cats;
  return out;
}

struct AddSourceBody {
  std::string name, url;
};
// As with the other JsonTable overloads here, the pointer is never read; its type selects the
// table, which is a static built on first use.
const base::FieldTable<AddSourceBody>& JsonTable(const AddSourceBody*) {
  static const base::FieldTable<AddSourceBody> t("obsidian.AddSourceBody", {
      base::Field("name", &AddSourceBody::name),
      base::Field("url", &AddSourceBody::url),
  });
  return t;
}

// Serves the JSON install forms; sourceType decides which fields matter. copyData is optional so
// that an absent field can default to true while an explicit false is kept.
struct InstallBody {
  std::string sourceType, id, repo, dir, mirror;
  std::map<std::string, std::string> downloadMirrors;
  std::vector<std::string> files;
  std::optional<bool> copyData;
  bool enable = false;
};
const base::FieldTable<InstallBody>& JsonTable(const InstallBody*) {
  static const base::FieldTable<InstallBody> t("obsidian.InstallBody", {
      base::Field("sourceType", &InstallBody::sourceType),
      base::Field("id", &InstallBody::id),
      base::Field("repo", &InstallBody::repo),
      base::Field("dir", &InstallBody::dir).PathText(),
      base::Field("mirror", &InstallBody::mirror),
      base::Field("downloadMirrors", &InstallBody::downloadMirrors),
      base::Field("files", &InstallBody::files).PathText(),
      base::Field("copyData", &InstallBody::copyData),
      base::Field("enable", &InstallBody::enable),
  });
  return t;
}

// copyData is chosen for each plugin, whereas enable in BatchBody covers the whole batch.
struct BatchItem {
  std::string dir;
  std::optional<bool> copyData;
};
const base::FieldTable<BatchItem>& JsonTable(const BatchItem*) {
  static const base::FieldTable<BatchItem> t("obsidian.BatchItem", {
      base::Field("dir", &BatchItem::dir).PathText(),
      base::Field("copyData", &BatchItem::copyData),
  });
  return t;
}
struct BatchBody {
  std::vector<BatchItem> items;
  bool enable = false;
};
const base::FieldTable<BatchBody>& JsonTable(const BatchBody*) {
  static const base::FieldTable<BatchBody> t("obsidian.BatchBody", {
      base::Field("items", &BatchBody::items),
      base::Field("enable", &BatchBody::enable),
  });
  return t;
}

// Optional fields let a request change one setting alone: absent ones reach SetPluginState as
// empty optionals. An empty localPorts list is a value and differs from leaving the field out.
struct PatchBody {
  std::optional<bool> enabled, trustedDesktop;
  std::optional<std::vector<int64_t>> localPorts;
};
const base::FieldTable<PatchBody>& JsonTable(const PatchBody*) {
  static const base::FieldTable<PatchBody> t("obsidian.PatchBody", {
      base::Field("enabled", &PatchBody::enabled),
      base::Field("trustedDesktop", &PatchBody::trustedDesktop),
      base::Field("localPorts", &PatchBody::localPorts),
  });
  return t;
}

// Kept as a plain JSON value, since this route sets no rules for the shape of a plugin's data.
struct DataBody {
  Json data;
};
const base::FieldTable<DataBody>& JsonTable(const DataBody*) {
  static const base::FieldTable<DataBody> t("obsidian.DataBody", {base::Field("data", &DataBody::data)});
  return t;
}

struct SecretBody {
  std::string key, value;
};
const base::FieldTable<SecretBody>& JsonTable(const SecretBody*) {
  static const base::FieldTable<SecretBody> t("obsidian.SecretBody", {
      base::Field("key", &SecretBody::key),
      base::Field("value", &SecretBody::value),
  });
  return t;
}

// pluginId says on whose behalf the inner request runs. Here and in FSBody and SpawnBody the
// handler checks that plugin before it passes the inner request on.
struct ProxyBody {
  std::string pluginId;
  obsidian::ProxyRequest request;
};
const base::FieldTable<ProxyBody>& JsonTable(const ProxyBody*) {
  static const base::FieldTable<ProxyBody> t("obsidian.ProxyBody", {
      base::Field("pluginId", &ProxyBody::pluginId),
      base::Field("request", &ProxyBody::request),
  });
  return t;
}

struct FSBody {
  std::string pluginId;
  obsidian::DesktopFSRequest req;
};
const base::FieldTable<FSBody>& JsonTable(const FSBody*) {
  static const base::FieldTable<FSBody> t("obsidian.FSBody", {
      base::Field("pluginId", &FSBody::pluginId),
      base::Field("req", &FSBody::req),
  });
  return t;
}

struct SpawnBody {
  std::string pluginId;
  obsidian::SpawnRequest req;
};
const base::FieldTable<SpawnBody>& JsonTable(const SpawnBody*) {
  static const base::FieldTable<SpawnBody> t("obsidian.SpawnBody", {
      base::Field("pluginId", &SpawnBody::pluginId),
      base::Field("req", &SpawnBody::req),
  });
  return t;
}

// After an install that asked for it: enabled unless unsupported or not yet trusted.
obsidian::InstalledPlugin maybeEnable(const Manager& m, obsidian::InstalledPlugin p, bool enable) {
  if (!enable || p.compat.level == "unsupported") return p;
  // A refused enable does not undo or fail the install: the error is dropped and the record from
  // before the attempt is returned, so clients have to read the plugin's state and not rely on ok.
  if (auto e = m.SetPluginState(p.id, true, std::nullopt, std::nullopt)) return *e;
  return p;
}

Json pluginAnswer(const obsidian::InstalledPlugin& p) { return Json{{"ok", true}, {"plugin", obsidian::ToJson(p)}}; }

// Resolved on each call, so the vault routes follow a change of the active vault.
base::Result<std::string> vaultRoot(Server& s) { return vault::ActiveVaultDir(vaultEnv(s)); }

}  // namespace

std::shared_ptr<obsidian::Manager> obsidianMgr(Server& s) {
  static std::mutex mu;
  // The lock covers both the test and the assignment, so two simultaneous first requests cannot
  // build two managers. The returned copy is also made under the lock; go through this function
  // instead of reading s.Obsidian directly.
  std::lock_guard lock(mu);
  if (!s.Obsidian) s.Obsidian = std::make_shared<obsidian::Manager>(appdir::ObsidianPlugins());
  return s.Obsidian;
}

HandlerResult obsidianPlugins(Server& s, http::ResponseWriter&, http::Request&) {
  auto m = obsidianMgr(s);
  Json list = Json::array();
  for (auto& p : m->List()) list.push_back(obsidian::ToJson(p));
  return Json{{"dir", m->Dir().string()},
              {"env", obsidian::ToJson(obsidian::GetDesktopEnv())},
              {"plugins", list},
              {"secretKeys", m->ListSecretKeys()}};
}

HandlerResult obsidianDiscover(Server& s, http::ResponseWriter&, http::Request& r) {
  auto st = settings::Get();
  std::vector<std::string> dirs = vault::DedupeVaultDirs(st.articleVaultDirs);
  // Having no active vault is not an error: the scan goes on with the configured folders. The
  // active vault is put in front, and the second dedupe is needed because it may be configured as
  // well.
  if (auto active = vaultRoot(s); active && !active->empty()) {
    dirs.insert(dirs.begin(), *active);
    dirs = vault::DedupeVaultDirs(dirs);
  }
  Json vaults = Json::array();
  for (auto& v : obsidian::DiscoverObsidianVaults(*obsidianMgr(s), dirs, std::string(base::TrimSpace(r.Query("dir"))))) {
    vaults.push_back(obsidian::ToJson(v));
  }
  return Json{{"vaults", vaults}};
}

HandlerResult obsidianMarket(Server& s, http::ResponseWriter&, http::Request& r) {
  const bool refresh = r.Query("refresh") == "1", featured = r.Query("featured") == "1";
  const std::string q = base::ToLower(base::TrimSpace(r.Query("q")));
  const std::string category(base::TrimSpace(r.Query("category")));
  int64_t limit = qint(r, "limit", 80);
  // An out-of-range limit falls back to 80 and not to the nearest bound: 0 and 500 both give 80,
  // while 300 stands.
  if (limit < 1 || limit > 300) limit = 80;
  // A text search turns the community flag on by itself unless only featured items are wanted:
  // q=kanban sets it, but q=kanban with featured=1 needs community=1 too.
  const bool community = r.Query("community") == "1" || (!q.empty() && !featured);
  auto [ctx, cancel] = base::WithTimeout(r.Context(), std::chrono::seconds(18));
  auto res = obsidian::ListMarketCatalog(*obsidianMgr(s), ctx, marketSources(), preferredMirror(r.Query("mirror")),
                                         community, refresh);
  // The 18 seconds bound the catalog call alone; the filtering below works on the result already
  // in hand.
  cancel();
  const auto words = base::Fields(q);
  Json items = Json::array();
  int64_t total = 0;
  for (auto& it : res.items) {
    if (featured && !it.featured) continue;
    if (!category.empty()) {
      bool hit = false;
      // One matching category is enough, and letter case is ignored.
      for (auto& c : it.categories) hit = hit || base::EqualFold(c, category);
      if (!hit) continue;
    }
    if (!words.empty()) {
      // Both sides are lower-cased, as q was above. The spaces between the fields keep a word from
      // matching across the end of one and the start of the next.
      std::string hay = base::ToLower(it.id + " " + it.name + " " + it.author + " " + it.description + " " + it.repo +
                                      " " + it.featuredTag + " " + it.featuredSummary);
      bool all = true;
      // Every word has to occur, but each may sit in a different field: "dark theme" finds an item
      // with "dark" in its name and "theme" in its description.
      for (auto& w : words) all = all && hay.find(w) != std::string::npos;
      if (!all) continue;
    }
    // total counts every match while items stops at the limit: five matches with limit=2 give two
    // items and a total of 5.
    if (total++ < limit) items.push_back(base::EncodeJSON(it));
  }
  Json out = listingJson(res);
  out["items"] = items;
  out["total"] = total;
  out["offline"] = res.offline;
  out["warning"] = res.warning;
  return out;
}

HandlerResult obsidianMarketAddSource(Server& s, http::ResponseWriter&, http::Request& r) {
  AddSourceBody b;
  VTRY(decodeInto(r, b));
  std::string url(base::TrimSpace(b.url));
  if (!market::IsHTTPAddress(url)) return base::Fail(apiError(400, "写作插件市场地址必须以 http:// 或 https:// 开头"));
  // One budget of 15 seconds covers both the index check and the listing further down, so a slow
  // index leaves less time for the listing. Each way out from here has to call cancel.
  auto [ctx, cancel] = base::WithTimeout(r.Context(), std::chrono::seconds(15));
  // The index is read before anything is saved, so an address that yields no readable index never
  // becomes a source.
  auto idx = obsidian::FetchMarketIndex(*obsidianMgr(s), ctx, url, true);
  if (!idx) {
    cancel();
    return base::Fail(apiError(400, "无法读取写作插件市场索引：", idx.error()));
  }
  // Name by order of choice: the one in the request, the title in the index, then a fixed default,
  // so a source is not saved without a name.
  std::string name(base::TrimSpace(b.name));
  if (name.empty()) name = idx->env.title.Label();
  if (name.empty()) name = "自定义写作插件市场";
  settings::MarketSource src;
  src.id = "obs_mkt_" + base::NewUUID().substr(0, 8);
  src.name = name;
  src.url = url;
  src.mirrors = idx->env.mirrors;
  src.enabled = true;
  // The source is added inside the update callback, on the settings being saved. An error returned
  // there, such as one for an address already subscribed, comes back in saved and answers 400.
  auto saved = settings::Update([&](settings::Settings& st) -> base::Status {
    return market::AddSource(st.obsidianMarkets, src, "已订阅过该写作插件市场源：");
  });
  if (!saved) {
    cancel();
    return base::Fail(apiError(400, "", saved.error()));
  }
  // Lists from the settings just returned by the update, so the new source already takes part in
  // this answer.
  auto res = obsidian::ListMarketCatalog(*obsidianMgr(s), ctx, saved->obsidianMarkets, preferredMirror(""), false, false);
  cancel();
  Json out = listingJson(res);
  out["id"] = src.id;
  out["items"] = itemsJson(res.items);
  out["total"] = res.items.size();
  return out;
}

HandlerResult obsidianMarketRemoveSource(Server& s, http::ResponseWriter&, http::Request& r) {
  std::string id = pathID(r);
  if (id.empty()) return base::Fail(apiError(400, "缺少写作插件市场源 ID"));
  // RemoveSource gets the two messages for its refusals, an official source and an unknown id;
  // either one comes back through saved as 400.
  auto saved = settings::Update([&](settings::Settings& st) -> base::Status {
    return market::RemoveSource(st.obsidianMarkets, id, "官方写作插件市场源不可删除", "未找到指定的写作插件市场源");
  });
  if (!saved) return base::Fail(apiError(400, "", saved.error()));
  auto [ctx, cancel] = base::WithTimeout(r.Context(), std::chrono::seconds(12));
  auto res = obsidian::ListMarketCatalog(*obsidianMgr(s), ctx, saved->obsidianMarkets, preferredMirror(""), false, false);
  cancel();
  Json out = listingJson(res);
  out["items"] = itemsJson(res.items);
  out["total"] = res.items.size();
  return out;
}

HandlerResult obsidianInstall(Server& s, http::ResponseWriter&, http::Request& r) {
  auto m = obsidianMgr(s);
  // Lower-cased only for the comparison. The parser below gets the header as it was sent, because
  // a multipart boundary is case-sensitive.
  const std::string ct = base::ToLower(r.headers.Get("Content-Type"));
  if (ct.rfind("multipart/form-data", 0) == 0) {
    if (r.body_over_limit) return base::Fail(apiError(400, "ZIP 文件超过 64MB 限制"));
    auto parts = http::ParseMultipart(r.headers.Get("Content-Type"), r.body);
    if (!parts) return base::Fail(apiError(400, "解析上传文件失败：", parts.error()));
    auto file = http::FormFile(*parts, "file");
    if (!file) return base::Fail(apiError(400, "请选择要导入的 Obsidian 插件 ZIP 文件"));
    // The file is measured on its own as well, because the body limit applies to the whole form
    // and not to this part.
    if (file->data.size() > kObsidianZipBytes) return base::Fail(apiError(400, "ZIP 文件超过 64MB 限制"));
    bool enable = false;
    for (auto& p : *parts) {
      // Only a plain form field counts, not an uploaded file that happens to be named enable. The
      // text must be exactly "true", and if the field is repeated the last one wins.
      if (p.name == "enable" && p.filename.empty()) enable = p.data == "true";
    }
    auto p = VTRY(or400(m->InstallFromZip(file->data, file->filename)));
    return pluginAnswer(maybeEnable(*m, p, enable));
  }
  InstallBody b;
  VTRY(decodeInto(r, b));
  const bool copyData = b.copyData.value_or(true);
  const std::string type(base::TrimSpace(b.sourceType));
  const std::string repo(base::TrimSpace(b.repo));
  // Each branch below either assigns this or returns, so the unwrapping after the chain sees a
  // real outcome. Keep to that when adding a source type.
  base::Result<obsidian::InstalledPlugin> res;
  if (type == "github") {
    res = m->InstallFromGitHub(r.Context(), b.repo, "github");
  } else if (type == "market") {
    auto mirrors = b.downloadMirrors;
    auto files = b.files;
    std::string itemRepo = repo;
    const std::string id(base::TrimSpace(b.id));
    // Mirrors sent by the client are used as they are. Without them the item is looked up by id in
    // the catalog, within 12 seconds, and its mirrors and files replace those of the request.
    if (mirrors.empty() && !id.empty()) {
      auto [ctx, cancel] = base::WithTimeout(r.Context(), std::chrono::seconds(12));
      auto listing = obsidian::ListMarketCatalog(*m, ctx, marketSources(), preferredMirror(b.mirror), false, false);
      cancel();
      for (auto& it : listing.items) {
        if (!base::EqualFold(it.id, id)) continue;
        mirrors = it.downloadMirrors;
        files = it.files;
        // A repository named in the request takes precedence over the one in the catalog.
        if (itemRepo.empty()) itemRepo = it.repo;
        break;
      }
    }
    // Mirrors are preferred when known. If the lookup found no item, or an item without mirrors,
    // GitHub is the fallback.
    if (!mirrors.empty()) res = obsidian::InstallFromMirrors(*m, r.Context(), itemRepo, mirrors, files, preferredMirror(b.mirror));
    else res = m->InstallFromGitHub(r.Context(), itemRepo, "market");
  } else if (type == "local" || type == "obsidian-vault") {
    res = m->ImportLocalPlugin(b.dir, copyData, type);
  } else if (!repo.empty()) {
    // With a missing or unknown sourceType the fields decide, repo before dir: a body with only
    // repo goes to GitHub, one with only dir is a local import, and one with neither gives 400.
    res = m->InstallFromGitHub(r.Context(), repo, "github");
  } else if (base::TrimSpace(b.dir).empty()) {
    return base::Fail(apiError(400, "请提供 GitHub 仓库地址或本地插件目录"));
  } else {
    res = m->ImportLocalPlugin(b.dir, copyData, "local");
  }
  auto p = VTRY(or400(std::move(res)));
  return pluginAnswer(maybeEnable(*m, p, b.enable));
}

HandlerResult obsidianImportBatch(Server& s, http::ResponseWriter&, http::Request& r) {
  BatchBody b;
  VTRY(decodeInto(r, b));
  if (b.items.empty()) return base::Fail(apiError(400, "请至少选择一个要导入的 Obsidian 插件"));
  auto m = obsidianMgr(s);
  Json installed = Json::array(), errors = Json::array();
  for (auto& it : b.items) {
    // Items stand alone: a failed import is recorded with its folder and the loop goes on, so
    // earlier installs are kept.
    auto p = m->ImportLocalPlugin(it.dir, it.copyData.value_or(true), "obsidian-vault");
    if (!p) {
      errors.push_back(Json{{"dir", it.dir}, {"error", p.error().message()}});
      continue;
    }
    installed.push_back(obsidian::ToJson(maybeEnable(*m, *p, b.enable)));
  }
  // One success is enough for ok: three items with one failure give ok true, two installed and one
  // error. If all fail, the answer is still a normal one with ok false. Empty lists are sent as
  // null, not as [].
  const bool ok = !installed.empty();
  return Json{{"ok", ok},
              {"installed", installed.empty() ? Json(nullptr) : installed},
              {"errors", errors.empty() ? Json(nullptr) : errors}};
}

HandlerResult obsidianPatch(Server& s, http::ResponseWriter&, http::Request& r) {
  PatchBody b;
  VTRY(decodeInto(r, b));
  auto p = obsidianMgr(s)->SetPluginState(pathID(r), b.enabled, b.trustedDesktop, b.localPorts);
  if (!p) {
    // This case gets 409 and a code of its own, so a client can tell a plugin that still needs
    // full access from a faulty request, which gets 400.
    if (obsidian::IsNeedsFullAccess(p.error())) return base::Fail(apiError(409, "", p.error(), "needs_full_access"));
    return base::Fail(bad(p.error()));
  }
  return pluginAnswer(*p);
}

HandlerResult obsidianDelete(Server& s, http::ResponseWriter&, http::Request& r) {
  std::string id = pathID(r);
  if (auto st = obsidianMgr(s)->Uninstall(id); !st) return base::Fail(bad(st.error()));
  return Json{{"ok", true}, {"id", id}};
}

HandlerResult obsidianBundle(Server& s, http::ResponseWriter&, http::Request& r) {
  auto m = obsidianMgr(s);
  std::string id = pathID(r);
  // Checked before the bundle is loaded, so a plugin's code is not handed out until it is trusted.
  // The code matches the one obsidianPatch uses.
  if (!m->IsTrustedDesktop(id)) return base::Fail(apiError(403, "插件未启用或尚未确认完全权限", "needs_full_access"));
  auto b = m->LoadBundle(id);
  if (!b) return base::Fail(apiError(404, "", b.error()));
  return obsidian::ToJson(*b);
}

HandlerResult obsidianReadData(Server& s, http::ResponseWriter&, http::Request& r) {
  auto d = obsidianMgr(s)->ReadData(pathID(r));
  // A file that is there but cannot be read is a fault of the store, not of the request.
  if (!d && d.error().code() == "plugin_data_unreadable") return base::Fail(apiError(500, "", d.error(), d.error().code()));
  if (!d) return base::Fail(bad(d.error()));
  // The stored text is placed in the answer as it is, without being parsed and encoded again.
  return Json{{"data", base::RawJSON(*d)}};
}

HandlerResult obsidianWriteData(Server& s, http::ResponseWriter&, http::Request& r) {
  DataBody b;
  VTRY(decodeInto(r, b));
  if (auto st = obsidianMgr(s)->WriteData(pathID(r), base::Marshal(b.data)); !st) return base::Fail(bad(st.error()));
  return okResult();
}

HandlerResult obsidianSecretGet(Server& s, http::ResponseWriter&, http::Request& r) {
  auto m = obsidianMgr(s);
  std::string key(base::TrimSpace(r.Query("key")));
  // Without a key only the names are listed; a value is sent only when its key is asked for.
  if (key.empty()) return Json{{"keys", m->ListSecretKeys()}};
  return Json{{"key", key}, {"value", m->GetSecret(key)}};
}

HandlerResult obsidianSecretSet(Server& s, http::ResponseWriter&, http::Request& r) {
  SecretBody b;
  VTRY(decodeInto(r, b));
  if (auto st = obsidianMgr(s)->SetSecret(b.key, b.value); !st) return base::Fail(bad(st.error()));
  return okResult();
}

HandlerResult obsidianVaultList(Server& s, http::ResponseWriter&, http::Request&) {
  return obsidian::VaultList(VTRY(vaultRoot(s)));
}

HandlerResult obsidianVaultRead(Server& s, http::ResponseWriter&, http::Request& r) {
  // The inner VTRY leaves first when the active vault cannot be resolved, so the read does not
  // start without a root. The write and delete routes work the same way.
  return VTRY(obsidian::VaultRead(VTRY(vaultRoot(s)), r.Query("path"), r.Query("binary") == "1"));
}

HandlerResult obsidianVaultWrite(Server& s, http::ResponseWriter&, http::Request& r) {
  obsidian::VaultWriteRequest b;
  VTRY(decodeInto(r, b));
  return VTRY(obsidian::VaultWrite(VTRY(vaultRoot(s)), b));
}

HandlerResult obsidianVaultDelete(Server& s, http::ResponseWriter&, http::Request& r) {
  return VTRY(obsidian::VaultDelete(VTRY(vaultRoot(s)), r.Query("path")));
}

HandlerResult obsidianRequest(Server& s, http::ResponseWriter&, http::Request& r) {
  ProxyBody b;
  VTRY(decodeInto(r, b));
  auto m = obsidianMgr(s);
  std::string id(base::TrimSpace(b.pluginId));
  // The id comes from the body, so its form is checked before it is used for a lookup.
  if (auto st = obsidian::ValidatePluginID(id); !st) return base::Fail(bad(st.error()));
  auto p = m->Get(id);
  // An unknown plugin and a disabled one get the same 403, before any request goes out.
  if (!p || !p->enabled) return base::Fail(apiError(403, "插件未启用，无法发起网络请求"));
  // The local ports come from the manager's record for this plugin and not from the request body.
  auto resp = obsidian::ProxyHTTPRequest(r.Context(), m->AllowedLocalPorts(id), b.request);
  if (!resp) return base::Fail(bad(resp.error()));
  return base::EncodeJSON(*resp);
}

HandlerResult obsidianDesktopFS(Server& s, http::ResponseWriter&, http::Request& r) {
  FSBody b;
  VTRY(decodeInto(r, b));
  std::string id(base::TrimSpace(b.pluginId));
  // Trust is tested before the operation runs, and the 403 message tells the user which plugin and
  // which setting are concerned.
  if (!obsidianMgr(s)->IsTrustedDesktop(id)) {
    return base::Fail(apiError(403, "该插件需要本地文件系统权限：请在文章插件管理中为「" + id + "」开启「信任本地桌面权限」"));
  }
  auto out = obsidian::ExecDesktopFS(b.req, {appdir::Root()});
  if (!out) return base::Fail(bad(out.error()));
  return *out;
}

HandlerResult obsidianDesktopSpawn(Server& s, http::ResponseWriter&, http::Request& r) {
  SpawnBody b;
  VTRY(decodeInto(r, b));
  std::string id(base::TrimSpace(b.pluginId));
  if (!obsidianMgr(s)->IsTrustedDesktop(id)) {
    return base::Fail(apiError(403, "该插件需要调用本地命令行工具：请在文章插件管理中为「" + id + "」开启「信任本地桌面权限」"));
  }
  // Reached only after the trust check above. The process is started under the request's context,
  // and a failure to run it answers 400.
  auto out = obsidian::SpawnProcess(r.Context(), b.req);
  if (!out) return base::Fail(bad(out.error()));
  return obsidian::ToJson(*out);
}

}  // namespace velmora::server
