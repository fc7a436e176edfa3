/*
 * Answers the gallery routes from the server's one galleries::Manager and builds that manager with
 * callbacks into the server. Lookups go straight to the manager; market routes combine its market
 * client and installer with the sources kept in the settings. A change to sources or packs is made
 * first, the registry's file cache is dropped if packs were touched, and the market is then listed
 * again for the answer. Network work runs under timeouts derived from the request's context, so
 * the request ending early also ends the work.
 */
#include "server/h_galleries.h"

#include <charconv>
#include <filesystem>

#include "appdir/appdir.h"
#include "base/files.h"
#include "base/strings.h"
#include "galleries/manager.h"
#include "galleries/market_list.h"
#include "base/ids.h"
#include "market/market.h"
#include "media/content_type.h"
#include "netutil/http.h"
#include "mine/mine.h"
#include "profile/profile.h"
#include "http/static_file.h"
#include "server/local_preview.h"
#include "server/server.h"
#include "settings/settings.h"

namespace velmora::server {

namespace {

// Limits how long one picture request waits for EnsureCachedImage; the request's own context can
// end the wait sooner.
constexpr auto kPictureWait = std::chrono::seconds(25);

struct MaterializeBody {
  std::string variant;
};
const base::FieldTable<MaterializeBody>& JsonTable(const MaterializeBody*) {
  static const base::FieldTable<MaterializeBody> t("server.galleryMaterializeRequest", {
      base::Field("variant", &MaterializeBody::variant).Lenient(),
  });
  return t;
}

// Returns a borrowed pointer that s.Galleries keeps owning. JSON routes start with this and answer
// 503 without a manager; galleryItemImage tests the member itself because it answers 404.
base::Result<galleries::Manager*> manager(Server& s) {
  if (!s.Galleries) return base::Fail(apiError(503, "图库未就绪"));
  return s.Galleries.get();
}

// A decimal above 0, else 0.
int64_t positive(const std::string& v) {
  // The whole text must be digits: "12" gives 12, while "", "12px", " 5", "-3" and a number too
  // large for int64_t all give 0.
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < 1) return 0;
  return n;
}

std::string trimmedPath(const http::Request& r, std::string_view name) {
  return std::string(base::TrimSpace(r.PathValue(name)));
}

Json itemsJson(const std::vector<galleries::Item>& items) {
  Json a = Json::array();
  for (const auto& it : items) a.push_back(galleries::ToJson(it));
  return a;
}

struct SourceBody {
  std::string name, url;
};
const base::FieldTable<SourceBody>& JsonTable(const SourceBody*) {
  static const base::FieldTable<SourceBody> t("server.galleryMarketSourceRequest", {
      base::Field("name", &SourceBody::name),
      base::Field("url", &SourceBody::url),
  });
  return t;
}

// A non-blank source or url installs one pack directly, with id passed along and ids ignored.
// Otherwise id and ids name packs of the market listing.
struct InstallBody {
  std::string id;
  std::vector<std::string> ids;
  std::string source, url, mirror;
};
const base::FieldTable<InstallBody>& JsonTable(const InstallBody*) {
  static const base::FieldTable<InstallBody> t("server.galleryInstallRequest", {
      base::Field("id", &InstallBody::id),
      base::Field("ids", &InstallBody::ids),
      base::Field("source", &InstallBody::source).PathText(),
      base::Field("url", &InstallBody::url),
      base::Field("mirror", &InstallBody::mirror),
  });
  return t;
}

struct UninstallBody {
  // Optional, so that a missing key can be told from an explicit false.
  std::optional<bool> purgeCache;
};
const base::FieldTable<UninstallBody>& JsonTable(const UninstallBody*) {
  static const base::FieldTable<UninstallBody> t("server.galleryUninstallRequest", {
      base::Field("purgeCache", &UninstallBody::purgeCache).Lenient(),
  });
  return t;
}

base::Error status400(const base::Error& e) { return userError(400, e); }

// The market view every market route answers.
Json marketView(const galleries::MarketPackList& list, const std::string& mirror) {
  // mirror is only reported back as defaultMirror, it does not filter the packs: the plain listing
  // passes the mirror it chose, the routes that change something pass the one in the list.
  Json sources = Json::array(), cats = Json::array(), packs = Json::array();
  for (const auto& s : list.sources) sources.push_back(base::EncodeJSON(s));
  for (const auto& c : list.categories) cats.push_back(Json{{"id", c.ID}, {"name", c.Name}, {"count", c.Count}});
  for (const auto& p : list.packs) packs.push_back(base::EncodeJSON(p));
  return Json{{"ok", true}, {"defaultMirror", mirror}, {"sources", sources}, {"categories", cats}, {"packs", packs}};
}

}  // namespace

// The callbacks hold a plain Server pointer and read its members when called, so a Mine service
// set later is still picked up. s.DB is read here once and must be set before this call.
std::shared_ptr<galleries::Manager> newGalleriesManager(Server& s, std::shared_ptr<netutil::Client> http) {
  galleries::Env env;
  Server* sp = &s;  // the server outlives its managers
  env.pack = [sp] { return sp->Pack(); };
  // The data root is fixed for the process: the folder is made here once (installers and the
  // picture cache make it again when they write), so lookups do not pay a mkdir each.
  env.galleriesDir = [dir = appdir::Galleries()] { return dir; };
  env.db = s.DB;
  env.assetCategories = [sp] {
    std::vector<std::pair<std::string, std::string>> out;
    if (sp->Mine) {
      // Kept in a named local because the loop runs over a reference into it; looping over a
      // member of the temporary result would leave that reference dangling.
      Json all = sp->Mine->ListCategories();
      for (const auto& c : all["items"]) {
        mine::AssetCategory cat;
        (void)base::DecodeJSON(c, cat);  // a key of another type stays empty, the others are still read
        out.emplace_back(std::move(cat.key), std::move(cat.label));
      }
    } else {
      for (const auto& c : mine::BuiltinCategories()) out.emplace_back(c.key, c.label);
    }
    return out;
  };
  env.tukuAssets = [] { return profile::ListTukuAssets(); };
  // Worked out on each call, so the roots follow the server's current state; the upload folder of
  // the user's own assets is added only while Mine exists.
  env.allowedRoots = [sp] {
    std::vector<std::string> roots = localAllowedRoots(*sp);
    if (sp->Mine) {
      auto extra = base::AllowedRoots({sp->Mine->uploadDir()});
      roots.insert(roots.end(), extra.begin(), extra.end());
    }
    return roots;
  };
  env.http = std::move(http);
  // Reads the settings on each call instead of capturing the addresses, so a changed base is used
  // without building a new manager.
  env.poseAtlasMirrors = [] {
    auto st = settings::Get();
    return galleries::PoseAtlasMirrors(st.poseAtlasGiteeBase, st.poseAtlasGithubBase);
  };
  auto m = std::make_shared<galleries::Manager>(std::move(env));
  // Set after construction because the registry belongs to the manager. This callback turns its
  // changes into events for the front end.
  m->registry().OnChange = [sp] { sp->Emit("galleries", Json{{"updated", true}}); };
  return m;
}

HandlerResult galleryList(Server& s, http::ResponseWriter&, http::Request&) {
  auto* m = VTRY(manager(s));
  Json list = Json::array();
  for (const auto& meta : m->AllGalleriesList()) list.push_back(galleries::ToJson(meta));
  return Json{{"galleries", list}};
}

HandlerResult galleryItems(Server& s, http::ResponseWriter&, http::Request& r) {
  auto* m = VTRY(manager(s));
  std::string kind = trimmedPath(r, "kind");
  // Filled by position, so the order here must match the fields of galleries::Query. A missing or
  // malformed limit or offset arrives as 0.
  galleries::Query q{r.Query("q"), r.Query("category"), r.Query("source"), r.Query("series"),
                     positive(r.Query("limit")), positive(r.Query("offset"))};
  auto page = m->QueryItems(kind, q);
  // found separates an unknown gallery, which is a 404, from a known one without matches, which
  // answers an empty items array.
  if (!page.found) return base::Fail(apiError(404, "找不到画廊 " + kind));
  return Json{{"kind", kind}, {"items", itemsJson(page.items)}, {"total", page.total}};
}

HandlerResult galleryItem(Server& s, http::ResponseWriter&, http::Request& r) {
  auto* m = VTRY(manager(s));
  std::string kind = trimmedPath(r, "kind"), id = trimmedPath(r, "id");
  auto item = m->LookupItem(kind, id);
  if (!item) return base::Fail(apiError(404, "找不到画廊资源 " + kind + "/" + id));
  return Json{{"item", galleries::ToJson(*item)}};
}

HandlerResult galleryItemImage(Server& s, http::ResponseWriter& w, http::Request& r) {
  // This route writes to w itself, so it returns nullopt both here and after serving the file:
  // there is no JSON left to send.
  auto notFound = [&w]() -> HandlerResult {
    http::Error(w, "404 page not found", 404);
    return std::nullopt;
  };
  if (!s.Galleries) return notFound();
  std::string kind = trimmedPath(r, "kind"), id = trimmedPath(r, "id");
  std::string variant(base::TrimSpace(r.Query("variant")));
  bool thumb = base::EqualFold(base::TrimSpace(r.Query("size")), "thumb");
  auto target = s.Galleries->ResolveImageTarget(kind, id, variant, thumb);
  if (!target) return notFound();
  // The limit covers only getting the file. cancel runs before ServeFile, which works with the
  // request itself, so sending a large picture is not cut off after 25 seconds.
  auto [ctx, cancel] = base::WithTimeout(r.Context(), kPictureWait);
  auto path = s.Galleries->EnsureCachedImage(ctx, *target);
  cancel();
  if (!path || path->empty()) return notFound();
  // Set only once a picture is at hand, so the not-found answers above do not carry this lifetime
  // of one day (86400 seconds).
  w.Header().Set("Cache-Control", "public, max-age=86400");
  // Gallery files come from packs and plugins: anything that could run script on this origin
  // (HTML, SVG, unknown types) is sandboxed and offered as a download, never shown inline.
  std::string ct = media::TypeByExtension(*path);
  // The extension is tested apart from the content type, so an active document is caught even when
  // its type is unknown or counts as passive. A passive type gets neither header.
  if (isActiveDocumentExt(*path) || (!ct.empty() && !isPassiveContentType(ct))) {
    w.Header().Set("Content-Security-Policy", "sandbox");
    w.Header().Set("Content-Disposition", "attachment");
  } else if (ct.empty()) {
    w.Header().Set("Content-Security-Policy", "sandbox");
  }
  http::ServeFile(w, r, *path);
  return std::nullopt;
}

HandlerResult galleryItemMaterialize(Server& s, http::ResponseWriter&, http::Request& r) {
  auto* m = VTRY(manager(s));
  std::string kind = trimmedPath(r, "kind"), id = trimmedPath(r, "id");
  // A body that cannot be read is ignored: the query's variant is used then.
  MaterializeBody body;
  Json v;
  if (decode(r, v) && v.is_object()) (void)base::DecodeJSON(v, body);
  std::string variant(base::TrimSpace(body.variant));
  // A blank value counts as absent too: a body variant of " " with ?variant=x in the address uses
  // x.
  if (variant.empty()) variant = std::string(base::TrimSpace(r.Query("variant")));
  return VTRY(m->Materialize(r.Context(), kind, id, variant));
}

HandlerResult galleryMarketList(Server& s, http::ResponseWriter&, http::Request& r) {
  auto* m = VTRY(manager(s));
  std::string rf = r.Query("refresh");
  // "1", "true" and "TRUE" ask for a refresh; other values such as "yes" do not.
  bool refresh = rf == "1" || base::EqualFold(rf, "true");
  settings::Settings cur = settings::Get();
  // The request's mirror wins over the user's preferred one, and "gitee" is used when both are
  // blank.
  std::string mirror = base::FirstNonBlankTrimmed({r.Query("mirror"), cur.preferredMarketMirror, "gitee"});
  auto [ctx, cancel] = base::WithTimeout(r.Context(), std::chrono::seconds(15));
  auto list = galleries::ListMarketPacks(ctx, m->market(), appdir::Galleries(), cur.galleryMarkets, mirror, refresh);
  cancel();
  return marketView(list, mirror);
}

namespace {

// The listing after a change, within limit of the request's deadline.
galleries::MarketPackList relist(galleries::Manager& m, const http::Request& r, const std::string& mirror,
                                 std::chrono::seconds limit) {
  auto [ctx, cancel] = base::WithTimeout(r.Context(), limit);
  // Reads the settings again, so it must run after the update is saved; a copy taken before it
  // would list the old sources.
  auto list = galleries::ListMarketPacks(ctx, m.market(), appdir::Galleries(), settings::Get().galleryMarkets, mirror, false);
  cancel();
  return list;
}

}  // namespace

HandlerResult galleryMarketAddSource(Server& s, http::ResponseWriter&, http::Request& r) {
  auto* m = VTRY(manager(s));
  SourceBody body;
  VTRY(decodeInto(r, body));
  std::string url(base::TrimSpace(body.url));
  if (!market::IsHTTPAddress(url)) return base::Fail(apiError(400, "图库市场地址必须以 http:// 或 https:// 开头"));
  // One limit of 15 seconds covers both the index and the listing at the end: if the index takes
  // 10, the listing has 5 left. Each return after this point cancels the context first.
  auto [ctx, cancel] = base::WithTimeout(r.Context(), std::chrono::seconds(15));
  // Fetched before the settings are touched, so an address without a readable index is never
  // saved. The index also supplies the mirrors and the title used as a fallback name.
  auto idx = m->market().FetchMarketIndex(ctx, url, true);
  if (!idx) {
    cancel();
    return base::Fail(apiError(400, "无法读取图库市场索引：", idx.error()));
  }
  settings::MarketSource src;
  // The prefix plus the first 8 characters of a new UUID, for example gal_mkt_1a2b3c4d. The answer
  // carries it as id, so the caller can name the source when removing it.
  src.id = "gal_mkt_" + base::NewUUID().substr(0, 8);
  src.name = base::FirstNonBlankTrimmed({body.name, idx->title.Label(), "自定义图库市场"});
  src.url = url;
  src.mirrors = idx->mirrors;
  src.enabled = true;
  // AddSource works on the settings held by Update, and its error comes back as saved, where it
  // becomes a 400.
  auto saved = settings::Update([&](settings::Settings& cur) {
    return market::AddSource(cur.galleryMarkets, src, "已订阅过该图库市场源：");
  });
  if (!saved) {
    cancel();
    return base::Fail(status400(saved.error()));
  }
  auto list = galleries::ListMarketPacks(ctx, m->market(), appdir::Galleries(), settings::Get().galleryMarkets, "gitee", false);
  cancel();
  Json out = marketView(list, list.defaultMirror);
  out["id"] = src.id;
  return out;
}

HandlerResult galleryMarketRemoveSource(Server& s, http::ResponseWriter&, http::Request& r) {
  auto* m = VTRY(manager(s));
  std::string id(base::TrimSpace(r.PathValue("id")));
  if (id.empty()) return base::Fail(apiError(400, "缺少图库市场源 ID"));
  auto saved = settings::Update([&](settings::Settings& cur) {
    return market::RemoveSource(cur.galleryMarkets, id, "官方图库市场源不可删除", "未找到指定的图库市场源");
  });
  if (!saved) return base::Fail(status400(saved.error()));
  auto list = relist(*m, r, "gitee", std::chrono::seconds(12));
  return marketView(list, list.defaultMirror);
}

HandlerResult galleryPacksInstall(Server& s, http::ResponseWriter&, http::Request& r) {
  auto* m = VTRY(manager(s));
  InstallBody body;
  VTRY(decodeInto(r, body));
  std::string mirror = base::FirstNonBlankTrimmed({body.mirror, "gitee"});
  // All the packs of one request share these 90 seconds, along with the listings before and after
  // them.
  auto [ctx, cancel] = base::WithTimeout(r.Context(), std::chrono::seconds(90));
  const std::string dir = appdir::Galleries();
  std::string source = base::FirstNonBlankTrimmed({body.source, body.url});
  if (!source.empty()) {
    auto got = m->installer().InstallGalleryFromSource(ctx, dir, source, body.id, mirror);
    if (!got) {
      cancel();
      return base::Fail(status400(got.error()));
    }
    // Dropped after the install, so later lookups do not answer from gallery files read before it.
    m->registry().InvalidateFileCache();
    auto list = galleries::ListMarketPacks(ctx, m->market(), dir, settings::Get().galleryMarkets, mirror, false);
    cancel();
    Json out = marketView(list, list.defaultMirror);
    out["installed"] = Json::array({base::EncodeJSON(*got)});
    return out;
  }
  std::vector<std::string> wanted = body.ids;
  // Joins the single id to the list: ids ["a"] with id "b" installs a, then b.
  if (!base::TrimSpace(body.id).empty()) wanted.emplace_back(base::TrimSpace(body.id));
  if (wanted.empty()) {
    cancel();
    return base::Fail(apiError(400, "请选择要安装的扩展图库"));
  }
  auto listed = galleries::ListMarketPacks(ctx, m->market(), dir, settings::Get().galleryMarkets, mirror, false);
  std::map<std::string, galleries::MarketPackStatus> byID;
  for (const auto& p : listed.packs) byID[p.id] = p;
  Json installed = Json::array();
  std::vector<std::string> errors;
  for (const auto& want : wanted) {
    // Only the wanted id is trimmed and lower-cased, so " Foo " finds a pack listed as "foo". The
    // map is keyed by the ids as listed, so a listed id with capitals would not match.
    std::string key = base::ToLower(base::TrimSpace(want));
    auto it = byID.find(key);
    // A failed pack is noted and the loop goes on, so one bad id does not stop the rest.
    if (it == byID.end()) {
      errors.push_back("安装「" + want + "」失败：图库市场中未找到该扩展图库");
      continue;
    }
    auto got = m->installer().InstallMarketPack(ctx, dir, mirror, it->second);
    if (got) {
      installed.push_back(base::EncodeJSON(*got));
      continue;
    }
    // Users read the pack's name and the cause in words; the addresses tried stay in the detail.
    const std::string name = base::FirstNonBlankTrimmed({it->second.name, want});
    errors.push_back("安装「" + name + "」失败：" + netutil::UserErrorText(got.error()));
  }
  m->registry().InvalidateFileCache();
  // The request fails only when nothing was installed: one error is returned as it is, several are
  // joined into one message. With two packs wanted and one installed, the answer succeeds and
  // names the other in errors.
  if (installed.empty() && !errors.empty()) {
    cancel();
    if (errors.size() == 1) return base::Fail(apiError(400, errors.front()));
    std::string joined;
    for (const auto& e : errors) joined += (joined.empty() ? "" : "；") + e;
    return base::Fail(apiError(400, "安装图库失败：" + joined));
  }
  auto list = galleries::ListMarketPacks(ctx, m->market(), dir, settings::Get().galleryMarkets, mirror, false);
  cancel();
  Json out = marketView(list, list.defaultMirror);
  out["installed"] = installed;
  // null, not an empty array, when every pack was installed.
  out["errors"] = errors.empty() ? Json(nullptr) : Json(errors);
  return out;
}

HandlerResult galleryPackUninstall(Server& s, http::ResponseWriter&, http::Request& r) {
  auto* m = VTRY(manager(s));
  std::string id(base::TrimSpace(r.PathValue("id")));
  // Only an explicit false keeps the pack's picture cache; a body that cannot be read purges it.
  UninstallBody body;
  Json v;
  if (decode(r, v) && v.is_object()) (void)base::DecodeJSON(v, body);
  bool purge = body.purgeCache.value_or(true);
  if (auto st = m->installer().UninstallAnyPack(appdir::Galleries(), id, purge); !st) return base::Fail(status400(st.error()));
  // Runs only after a successful removal and before the new listing, so the registry does not keep
  // answering from the removed pack's files.
  m->registry().InvalidateFileCache();
  auto list = relist(*m, r, "gitee", std::chrono::seconds(12));
  return marketView(list, list.defaultMirror);
}

}  // namespace velmora::server
